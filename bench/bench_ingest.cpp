// Read ingestion rate over simulated long reads: a synthetic genome with
// spliced genes (GT-AG introns, a few micro-exons), reads drawn from the
// transcripts with substitutions, poly(A) tails, clips and shifted
// junctions, written as a BAM with MD tags. Measures plain decoding
// (`samtools view -c -@N`), the sequential pass without a genome, and the
// threaded pass with a genome and every correction on.
//
//   bench_ingest [reads (default 2000000)] [threads (default 8)] [work dir (default bench/out/ingest)]
//                [phase: all | plain | decode | sequential | threaded (default all)]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/pool.h"
#include "index/annotation_tables.h"
#include "ingest/bam_reader.h"
#include "ingest/microexon_repair.h"
#include "ingest/splice_realignment.h"
#include "ingest/strand_evidence.h"
#include "ingest/terminal_rescue.h"
#include "io/genome_fasta.h"

using namespace quilvane;
namespace fs = std::filesystem;

namespace {

// A small xorshift generator whose draws depend on the seed alone. The state must start nonzero,
// since zero only yields zero.
struct Rng {
  uint64_t state;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // Both ends are included: range(3, 10) takes the remainder by 8 and adds 3. hi must not be below
  // lo.
  int64_t range(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1)); }
  // The top 53 bits divided by 2^53, which a double holds exactly, so the result is at least 0 and
  // below 1.
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

// Exons stay in ascending genome order on either strand; code that needs the order of
// transcription has to reverse them for minus transcripts, as main does for the chains.
struct Transcript {
  int chromosome = 0;
  bool minus = false;
  std::vector<std::pair<int64_t, int64_t>> exons;  // 1-based inclusive, ascending
};

constexpr int kChromosomes = 4;
constexpr int64_t kChromosomeLength = 5'000'000;

// Also serves as the sequencing error of write_reads: for A, C, G and T the result differs from
// the input, so a substitution is sure to be a mismatch. T is handled by the default.
char complement(char base) {
  switch (base) {
    case 'A': return 'T';
    case 'C': return 'G';
    case 'G': return 'C';
    default: return 'A';
  }
}

struct Simulation {
  std::vector<std::string> chromosomes;
  std::vector<Transcript> transcripts;
};

// Builds the same genome and transcripts on every run. main depends on that: it reuses the FASTA
// and BAM already on disk but rebuilds this annotation, so any change to the draws or their order
// needs new file names there.
Simulation make_annotation() {
  Simulation sim;
  Rng rng{0x9e3779b97f4a7c15ULL};
  static constexpr char kBases[] = "ACGT";
  for (int c = 0; c < kChromosomes; ++c) {
    std::string sequence(kChromosomeLength, 'A');
    for (char& base : sequence) base = kBases[rng.next() & 3];
    sim.chromosomes.push_back(std::move(sequence));
  }
  for (int c = 0; c < kChromosomes; ++c) {
    // Genes start every 25,000 bases and can't overlap: the longest has ten exons of 400 and nine
    // introns of 2000 bases, 22,000 in all. The bounds give 199 genes a chromosome, 796
    // transcripts over the four.
    for (int64_t gene = 10'000; gene + 30'000 < kChromosomeLength; gene += 25'000) {
      Transcript t;
      t.chromosome = c;
      t.minus = rng.next() & 1;
      int64_t position = gene;
      // One gene in five is a single exon of 1 to 3 kb.
      const bool single = rng.unit() < 0.2;
      const int exons = single ? 1 : static_cast<int>(rng.range(3, 10));
      for (int e = 0; e < exons; ++e) {
        // Only an exon with neighbours on both sides can become a micro-exon of 15 to 30 bases;
        // one in ten does. First and last exons of spliced genes keep 80 to 400 bases.
        const bool internal = e > 0 && e + 1 < exons;
        const int64_t length =
            single ? rng.range(1000, 3000) : internal && rng.unit() < 0.1 ? rng.range(15, 30) : rng.range(80, 400);
        // With inclusive ends, a start of 10,000 and a length of 100 give 10,000 to 10,099. The
        // random gap added next is the length of the intron.
        t.exons.emplace_back(position, position + length - 1);
        position += length + rng.range(300, 2000);
      }
      std::string& chr = sim.chromosomes[c];
      // The splice sites overwrite random bases once the exons are settled. A single-exon
      // transcript has no intron and skips the loop.
      for (size_t e = 0; e + 1 < t.exons.size(); ++e) {
        const int64_t first = t.exons[e].second + 1, last = t.exons[e + 1].first - 1;
        // The sequence is that of the plus strand, where the GT-AG of a minus gene reads CT at the
        // low end of the intron and AC at the high end.
        const char* donor = t.minus ? "CT" : "GT";
        const char* acceptor = t.minus ? "AC" : "AG";
        // Positions are 1-based and the string 0-based: for an intron at 101 to 500, the pairs go
        // to indexes 100, 101 and 498, 499. Introns have at least 300 bases, so the two never
        // meet.
        chr[first - 1] = donor[0], chr[first] = donor[1];
        chr[last - 2] = acceptor[0], chr[last - 1] = acceptor[1];
      }
      sim.transcripts.push_back(std::move(t));
    }
  }
  return sim;
}

// The FASTA, the BAM header, the records and the annotation in main all take their names from
// here, which keeps them in agreement.
std::string chromosome_name(int c) { return "chr" + std::to_string(c + 1); }

void write_genome(const Simulation& sim, const std::string& path) {
  std::ofstream out(path);
  for (int c = 0; c < kChromosomes; ++c) {
    out << '>' << chromosome_name(c) << '\n';
    const std::string& s = sim.chromosomes[c];
    for (size_t i = 0; i < s.size(); i += 80) out << s.substr(i, 80) << '\n';
  }
}

// Writes `reads` SAM records to samtools, which writes the BAM.
void write_reads(const Simulation& sim, size_t reads, int threads, const std::string& bam_path) {
  // samtools reads SAM text from standard input, hence the final dash.
  const std::string command = "samtools view -b --no-PG -@" + std::to_string(threads) + " -o " + bam_path + " -";
  FILE* pipe = popen(command.c_str(), "w");
  if (pipe == nullptr) {
    std::perror("samtools");
    std::exit(1);
  }
  std::string header = "@HD\tVN:1.6\tSO:unsorted\n";
  for (int c = 0; c < kChromosomes; ++c)
    header += "@SQ\tSN:" + chromosome_name(c) + "\tLN:" + std::to_string(kChromosomeLength) + "\n";
  std::fwrite(header.data(), 1, header.size(), pipe);

  // With a fixed seed the reads depend only on their number and the simulation, not on the thread
  // count.
  Rng rng{12345};
  std::string line, bases, cigar, md;
  struct Block {
    int64_t start;  // 1-based
    int64_t length;
  };
  std::vector<Block> blocks;
  for (size_t r = 0; r < reads; ++r) {
    const Transcript& t = sim.transcripts[rng.next() % sim.transcripts.size()];
    const std::string& chr = sim.chromosomes[t.chromosome];
    int64_t total = 0;
    for (const auto& [a, b] : t.exons) total += b - a + 1;
    // A read is no longer than its transcript. The shortest possible one, with exons of 80, 15 and
    // 80 bases, gives a read of 175.
    const int64_t length = std::min<int64_t>(total, rng.range(300, 2000));
    // An offset along the spliced transcript, introns not counted, chosen so that the whole read
    // fits behind it.
    int64_t skip = rng.range(0, total - length);
    // One read in ten starts on an exon start and keeps 15 bases of the
    // exon before it as a soft clip, as when the aligner misses a short
    // terminal exon.
    std::string missed_exon;
    if (t.exons.size() > 2 && rng.unit() < 0.1) {
      // Picks an internal exon, so there is an exon before it to clip from and one after it.
      const size_t e = 1 + rng.next() % (t.exons.size() - 2);
      int64_t before = 0;
      for (size_t k = 0; k < e; ++k) before += t.exons[k].second - t.exons[k].first + 1;
      // Applied only if the read still fits when moved to this start and the exon before has 15
      // bases to give; otherwise the random offset stands.
      if (before + length <= total && t.exons[e - 1].second - t.exons[e - 1].first + 1 >= 15) {
        skip = before;
        // The last 15 bases of the previous exon: for an exon ending at position 200, the indexes
        // 185 to 199.
        missed_exon = chr.substr(t.exons[e - 1].second - 15, 15);
      }
    }
    blocks.clear();
    int64_t left = length;
    // Turns the transcript offset into genome blocks. With an offset of 120 and exons of 100 and
    // 200 bases, the first is passed over, 20 remain, and the read starts 20 bases into the
    // second; later exons are taken from their start until the length is used up.
    for (const auto& [a, b] : t.exons) {
      const int64_t exon = b - a + 1;
      if (skip >= exon) {
        skip -= exon;
        continue;
      }
      const int64_t take = std::min(exon - skip, left);
      blocks.push_back({a + skip, take});
      left -= take;
      skip = 0;
      if (left == 0) break;
    }
    bases.clear();
    for (const Block& block : blocks) bases.append(chr, block.start - 1, block.length);
    for (char& base : bases)
      if (rng.unit() < 0.01) base = complement(base);
    // Now and then a junction placed two bases off.
    if (blocks.size() >= 2 && rng.unit() < 0.05 && blocks[1].length > 10) {
      // The read's bases stay as they are and only the alignment moves: the first block reaches
      // two bases into the intron and the second starts two bases late. The total length and the
      // length of the gap don't change, and the two displaced bases show up as mismatches in MD
      // wherever they differ from the intron.
      blocks[0].length += 2;
      blocks[1].start += 2;
      blocks[1].length -= 2;
    }
    std::string leading = missed_exon, trailing;
    // SAM stores bases in genome orientation, so the poly(A) tail of a minus transcript appears as
    // T before the alignment and that of a plus transcript as A after it.
    if (rng.unit() < 0.5) (t.minus ? leading : trailing) = std::string(rng.range(15, 30), t.minus ? 'T' : 'A');
    // One in five of the reads without a missed exon gets 5 to 20 random bases clipped at the end
    // opposite the tail.
    if (missed_exon.empty() && rng.unit() < 0.2) {
      std::string& other = t.minus ? trailing : leading;
      for (int64_t i = rng.range(5, 20); i > 0; --i) other.push_back("ACGT"[rng.next() & 3]);
    }
    cigar.clear();
    md.clear();
    if (!leading.empty()) cigar += std::to_string(leading.size()) + "S";
    uint64_t matches = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
      // The skipped length runs from the end of one block to the start of the next: a block of 100
      // bases at 101 followed by one at 501 gives 300N.
      if (b > 0) cigar += std::to_string(blocks[b].start - (blocks[b - 1].start + blocks[b - 1].length)) + "N";
      cigar += std::to_string(blocks[b].length) + "M";
    }
    if (!trailing.empty()) cigar += std::to_string(trailing.size()) + "S";
    // Counts aligned bases only, since `bases` doesn't hold the clips.
    size_t q = 0;
    for (const Block& block : blocks) {
      for (int64_t i = 0; i < block.length; ++i, ++q) {
        const char ref = chr[block.start - 1 + i];
        if (bases[q] == ref) {
          ++matches;
        } else {
          // MD alternates match counts with reference bases: ten matches, a mismatch over A and
          // five matches give 10A5. Two mismatches in a row have a 0 between them. The count isn't
          // reset between blocks, because MD takes no notice of introns.
          md += std::to_string(matches);
          md.push_back(ref);
          matches = 0;
        }
      }
    }
    // Written even when it is 0, as an MD string has to end with a number.
    md += std::to_string(matches);
    // The strand flag is drawn without regard to the transcript's strand, so it says nothing about
    // the gene; that has to come from the tail or the splice sites.
    const int flag = (rng.next() & 1) ? 16 : 0;
    line.assign(1, 'r');
    line += std::to_string(r) + "\t" + std::to_string(flag) + "\t" + chromosome_name(t.chromosome) + "\t" +
            std::to_string(blocks.front().start) + "\t60\t" + cigar + "\t*\t0\t0\t" + leading + bases + trailing +
            "\t*\tMD:Z:" + md + "\n";
    std::fwrite(line.data(), 1, line.size(), pipe);
  }
  // pclose waits for samtools to finish and returns its status, so the BAM is complete before main
  // opens it.
  if (pclose(pipe) != 0) {
    std::fprintf(stderr, "samtools failed\n");
    std::exit(1);
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t reads = argc > 1 ? std::stoull(argv[1]) : 2'000'000;
  const int threads = argc > 2 ? std::stoi(argv[2]) : 8;
  const fs::path dir = argc > 3 ? fs::path(argv[3]) : fs::path("bench/out/ingest");
  const std::string phase = argc > 4 ? argv[4] : "all";
  // "all" turns on every phase; any other word turns on just the phase of that name.
  auto runs = [&](const char* name) { return phase == "all" || phase == name; };
  fs::create_directories(dir);
  const std::string fasta = (dir / "genome_v2.fa").string();
  // The read count in the name lets data sets of different sizes stand side by side.
  const std::string bam = (dir / ("reads_v2_" + std::to_string(reads) + ".bam")).string();

  auto start = std::chrono::steady_clock::now();
  const Simulation sim = make_annotation();
  // samtools writes the index after the FASTA is finished, so its presence marks a genome that can
  // be reused.
  if (!fs::exists(fasta + ".fai")) {
    write_genome(sim, fasta);
    if (std::system(("samtools faidx " + fasta).c_str()) != 0) return 1;
  }
  if (!fs::exists(bam)) write_reads(sim, reads, threads, bam);
  std::printf("data: %zu reads, %zu transcripts, BAM %.1f MiB, prepared in %.1f s\n", reads, sim.transcripts.size(),
              static_cast<double>(fs::file_size(bam)) / (1 << 20), seconds_since(start));

  // Plain decoding by htslib on the same threads.
  double plain = 0.0;
  if (runs("plain") || phase == "all") {
    start = std::chrono::steady_clock::now();
    const std::string count = "samtools view -c -@" + std::to_string(threads) + " " + bam + " > /dev/null";
    if (std::system(count.c_str()) != 0) return 1;
    plain = seconds_since(start);
    std::printf("samtools view -c -@%d: %.2f s, %.0f records/s\n", threads, plain, reads / plain);
  }
  if (runs("decode")) {
    // The same decoding in process: every record read, nothing built.
    start = std::chrono::steady_clock::now();
    BamFile file = BamFile::open(bam).value();
    (void)file.set_threads(threads);
    // One object is refilled for each record, so the loop measures decoding and no building of
    // reads.
    RecordFields fields;
    size_t records = 0;
    while (file.next(fields).value()) ++records;
    const double decode = seconds_since(start);
    std::printf("htslib decoding in process (%d threads): %.2f s, %.0f records/s\n", threads, decode, records / decode);
  }

  EngineConfig config;
  config.threads = static_cast<uint64_t>(threads);
  config.min_length = 100;

  // Sequential pass without a genome.
  if (runs("sequential")) {
  start = std::chrono::steady_clock::now();
  auto loaded = load_read_records(open_bam_file(bam).value(), config);
  const double sequential = seconds_since(start);
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s\n", format_core_error(loaded.error()).c_str());
    return 1;
  }
  std::printf("without genome (sequential): %.2f s, %.0f records/s, %zu read records, %.2fx plain decoding\n",
              sequential, reads / sequential, loaded.value().size(), sequential / plain);
  }
  if (!runs("threaded")) return 0;

  // Threaded pass with the genome and every correction.
  request_global_pool(static_cast<size_t>(threads));
  // These corrections are switched on only now, after the sequential pass has used the same config
  // without them.
  config.repair_microexons = true;
  config.junction_indel_min = 1;
  std::vector<AnnotatedIntron> introns;
  std::vector<std::vector<int64_t>> chain_positions;
  std::vector<AnnotatedChain> chains;
  GeneTrees genes;
  uint32_t gene_id = 0;
  for (const Transcript& t : sim.transcripts) {
    const std::string name = chromosome_name(t.chromosome);
    // An intron runs from the base after one exon to the base before the next: exons ending at 200
    // and starting at 501 give 201 to 500.
    for (size_t e = 0; e + 1 < t.exons.size(); ++e)
      introns.push_back({name, t.exons[e].second + 1, t.exons[e + 1].first - 1, t.minus});
    std::vector<int64_t> positions;
    for (const auto& [a, b] : t.exons) positions.push_back(a), positions.push_back(b);
    // Puts the exon ends in order of transcription: a minus transcript with exons 100-200 and
    // 300-400 becomes 400, 300, 200, 100.
    if (t.minus) std::reverse(positions.begin(), positions.end());
    chain_positions.push_back(std::move(positions));
    (void)insert_named_range(genes, GeneSpan{name, ++gene_id, t.exons.front().first, t.exons.back().second,
                                             t.minus ? Strand::Minus : Strand::Plus});
  }
  // Called once every gene has been inserted and before the strand pre-pass looks at the trees.
  genes.build();
  std::vector<std::string> chain_names;
  for (const Transcript& t : sim.transcripts) chain_names.push_back(chromosome_name(t.chromosome));
  // The chains are made in a loop of their own, after the names and positions have stopped
  // growing, so that a reference into either vector can't be invalidated by a reallocation.
  for (size_t i = 0; i < sim.transcripts.size(); ++i)
    chains.push_back({chain_names[i], sim.transcripts[i].minus, chain_positions[i]});

  // The clock covers the strand pre-pass, the building of the three indexes and the reading
  // itself.
  start = std::chrono::steady_clock::now();
  auto evidence = collect_tail_strand_evidence(bam, config.threads, config.min_mapq, genes).value();
  const double prepass = seconds_since(start);
  ReadSettings settings = default_read_settings(config, fasta);
  // The indexes are shared as const, so workers can read the same copy without being able to
  // change it.
  settings.microexon_index = std::make_shared<const MicroexonRepairIndex>(build_microexon_repair_index(chains));
  settings.realign_index =
      std::make_shared<const SpliceRealignmentIndex>(build_splice_realignment_index(introns, config.splice_realign_window));
  settings.rescue_index = std::make_shared<const TerminalExonIndex>(build_terminal_exon_index(introns));
  settings.strand_evidence = evidence;
  BamPassReader reader = open_bam_reader(bam, settings).value();
  // One slot for each worker of the pool, made before streaming and used again for every chunk.
  std::vector<WorkerSlot> slots = make_worker_slots(reader, global_pool().size()).value();
  PassCounters counters;
  size_t kept = 0;
  Status status = stream_record_chunks(open_pass_records(bam, config.threads).value(), 5000, 3, [&](RecordChunk& chunk) {
    counters.records_read += chunk.size();
    // Each entry is empty where no read came through; has_value adds 0 or 1. The sum is taken in
    // the callback once the chunk has been annotated.
    for (const auto& read : annotate_record_chunk(chunk, slots, config, "bench", counters)) kept += read.has_value();
    return ok_status();
  });
  const double threaded = seconds_since(start);
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", format_core_error(status.error()).c_str());
    return 1;
  }
  // Two million reads in 20 s, 4 s of them in the pre-pass, print as 100,000 records/s and 125,000
  // without it.
  std::printf(
      "with genome, all corrections (%zu workers): %.2f s including the %.2f s strand pre-pass, %.0f records/s "
      "(%.0f records/s without the pre-pass); %zu passed, %llu filtered, %llu errors, %llu junctions corrected, "
      "%llu non-canonical left; %.2fx plain decoding\n",
      global_pool().size(), threaded, prepass, reads / threaded, reads / (threaded - prepass), kept,
      static_cast<unsigned long long>(counters.filtered.load()), static_cast<unsigned long long>(counters.errors.load()),
      static_cast<unsigned long long>(counters.corrections.load()),
      static_cast<unsigned long long>(counters.noncanonical_remaining.load()), threaded / plain);
  std::printf("tailed unspliced reads %llu, agreement %.3f, alignment trusted %d; terminal exons placed %llu + %llu\n",
              static_cast<unsigned long long>(evidence->tailed_unspliced), evidence->agreement,
              evidence->alignment_trusted ? 1 : 0, static_cast<unsigned long long>(low_end_rescue_count().load()),
              static_cast<unsigned long long>(high_end_rescue_count().load()));
  return 0;
}
