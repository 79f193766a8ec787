/*
 * Builds genomes, run databases and seed indexes out of values a test passes in, so that every
 * coordinate can be worked out by hand. Bases depend only on a length and a seed, and a genome
 * goes to disk with an index whose offsets are measured on the very text being written. Databases
 * and seed indexes stay in memory and come back by value. No function keeps state between calls,
 * so the order of calls does not matter.
 */
#include "place_fixture.h"

#include <fstream>
#include <stdexcept>

namespace place_fixture {

std::string random_bases(size_t length, uint64_t seed) {
  static const char kBases[] = "ACGT";
  std::string out(length, 'A');
  uint64_t state = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  for (char& base : out) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes bits 33 and 34 of the state, since the low bits of a generator modulo 2^64 repeat
    // after very short periods.
    base = kBases[(state >> 33) & 3u];
  }
  return out;
}

char other_base(char base) {
  switch (base) {
    case 'A': return 'T';
    case 'T': return 'A';
    case 'C': return 'G';
    case 'G': return 'C';
    default: return 'A';
  }
}

std::string write_genome(const test_support::TempDir& dir, const std::vector<Chromosome>& chromosomes,
                         const std::string& name) {
  const std::string path = dir.file(name);
  std::string fasta;
  std::string fai;
  for (const Chromosome& chromosome : chromosomes) {
    fasta += ">" + chromosome.name + "\n";
    // Measured after the header and before the bases, as the index needs the byte where the
    // sequence starts. For a first chromosome "chr1" of 10 bases the header takes 6 bytes, giving
    // the fields 10, 6, 10 and 11, the last counting the newline.
    const size_t offset = fasta.size();
    fasta += chromosome.bases + "\n";
    const size_t length = chromosome.bases.size();
    fai += chromosome.name + "\t" + std::to_string(length) + "\t" + std::to_string(offset) + "\t" +
           std::to_string(length) + "\t" + std::to_string(length + 1) + "\n";
  }
  test_support::write_text_file(path, fasta);
  test_support::write_text_file(path + ".fai", fai);
  return path;
}

std::string bases_at(const std::string& bases, int64_t first, int64_t last) {
  // Positions 2 to 3 of "ACGT" become substr(1, 2), "CG". A `last` past the end is cut short,
  // while a `first` of 0 wraps to a huge offset and throws.
  return bases.substr(static_cast<size_t>(first - 1), static_cast<size_t>(last - first + 1));
}

quilvane::PostDB make_database(const std::vector<KnownTranscript>& transcripts) {
  quilvane::PostDB db;
  int64_t next_transcript = 100;
  for (const KnownTranscript& known : transcripts) {
    bool listed = false;
    // The first transcript of a gene sets the gene's chromosome and strand; later ones with the
    // same id leave them as they are.
    for (const auto& gene : db.genes) listed = listed || gene.gene_id == known.gene_id;
    if (!listed) {
      quilvane::PostGene gene;
      gene.gene_id = known.gene_id;
      gene.chromosome = known.chromosome;
      gene.strand = known.strand;
      db.genes.push_back(gene);
    }
    quilvane::PostTranscript transcript;
    transcript.transcript_id = next_transcript++;
    transcript.gene_id = known.gene_id;
    transcript.chromosome = known.chromosome;
    transcript.n_exons = static_cast<int32_t>(known.exons.size());
    std::vector<int64_t> chain;
    for (const auto& [start, end] : known.exons) {
      // The chain holds each exon's ends in transcript direction.
      if (known.strand == "+") {
        chain.push_back(start);
        chain.push_back(end);
      } else {
        // Minus-strand exons (500, 600), (100, 200) give 600, 500, 200, 100, descending
        // throughout.
        chain.push_back(end);
        chain.push_back(start);
      }
    }
    db.model_chains[transcript.transcript_id] = chain;
    db.dicts.known_tx.insert(transcript.transcript_id);
    db.transcripts.push_back(transcript);
  }
  return db;
}

quilvane::ExonSeedIndex make_index(std::vector<quilvane::BoundaryWindow> windows, const std::vector<HandExon>& exons,
                                   const std::vector<uint8_t>& gene_strands, size_t chromosomes) {
  quilvane::ExonSeedIndex index;
  for (size_t c = 0; c < chromosomes; ++c) index.chromosome_names.push_back("chr" + std::to_string(c + 1));
  index.boundary_windows = std::move(windows);
  // Built from the member, because the parameter `windows` has been moved from.
  index.boundary_words_downstream = quilvane::build_boundary_word_index(index.boundary_windows, true);
  index.boundary_words_upstream = quilvane::build_boundary_word_index(index.boundary_windows, false);
  index.gene_strands = gene_strands;
  std::vector<std::vector<quilvane::TreeInterval>> intervals(chromosomes);
  for (const HandExon& exon : exons) {
    quilvane::MergedExon merged;
    merged.start = exon.start;
    merged.end = exon.start + static_cast<int64_t>(exon.bases.size()) - 1;
    merged.gene = exon.gene;
    merged.chromosome = exon.chromosome;
    merged.text_offset = static_cast<uint32_t>(index.exon_text.size());
    // The interval carries the index this exon is about to get, so it must be made before the push
    // into `merged_exons`. Ends are inclusive: 10 bases from 100 end at 109.
    intervals[exon.chromosome].push_back({static_cast<int32_t>(merged.start), static_cast<int32_t>(merged.end),
                                          static_cast<uint32_t>(index.merged_exons.size())});
    index.merged_exons.push_back(merged);
    index.exon_text += exon.bases;
    // Keeps the bases of neighbouring exons from touching in the shared text.
    index.exon_text.push_back('N');
  }
  index.exon_words = quilvane::build_exon_word_index(index.exon_text);
  for (size_t c = 0; c < chromosomes; ++c) {
    if (!intervals[c].empty())
      index.exon_trees.emplace(index.chromosome_names[c], quilvane::build_interval_tree(intervals[c]));
  }
  return index;
}

}  // namespace place_fixture
