/*
 * Derives exon intervals from the inner chains of annotated multi-exon transcripts, and uses them
 * to find which exons can hold a span and which small RNAs lie inside another gene's exon. The
 * consistency index is built first, since the small-RNA table looks up its entries to test
 * nesting. Exons are not stored: exon_interval computes them on demand from the two transcript
 * ends and the inner positions. Lookups return pointers into the index, which must therefore
 * outlive them and any iterator over it.
 */
#include "index/consistent_assignment.h"

#include <algorithm>
#include <unordered_set>

namespace quilvane {

ConsistencyIndex build_consistency_index(const TranscriptTable& transcript_table,
                                         const AnnotationHypergraph& hypergraph) {
  ConsistencyIndex index;
  for (const auto& [key, transcript] : transcript_table) {
    if (transcript.n_exons <= 1) continue;
    std::optional<InnerChain> inner = annotated_inner_chain(hypergraph, transcript.transcript_id);
    if (!inner) continue;
    // Guarantees the position count that exon_interval indexes by: 4 exons need 6 inner positions.
    // A transcript that fails this gets no entry, and later lookups treat it as absent.
    if (2 * static_cast<int64_t>(transcript.n_exons) != static_cast<int64_t>(inner->positions.size()) + 2) continue;
    ConsistencyEntry entry;
    entry.edges = std::move(inner->edges);
    entry.positions = std::move(inner->positions);
    entry.gene_id = transcript.gene_id;
    entry.five_prime_pos = inner->minus ? transcript.end_pos : transcript.start_pos;
    entry.three_prime_pos = inner->minus ? transcript.start_pos : transcript.end_pos;
    entry.minus = inner->minus;
    // If a transcript_id occurs twice in the table, the later row replaces the earlier one.
    index.entries.insert_or_assign(transcript.transcript_id, std::move(entry));
  }
  return index;
}

const ConsistencyEntry* find_consistency_entry(const ConsistencyIndex& index, int64_t transcript_id) {
  auto it = index.entries.find(transcript_id);
  return it == index.entries.end() ? nullptr : &it->second;
}

// The intron count is taken from the positions (two per intron), which for
// every chain the index builds equals (edges + 1) / 2; counting from the
// edges could read past the positions of an inconsistent chain.
size_t exon_count(const ConsistencyEntry& entry) { return entry.positions.size() / 2 + 1; }

ExonInterval exon_interval(const ConsistencyEntry& entry, size_t exon) {
  // Minus-strand example with 5' end 900, positions 800, 600, 500, 300 and 3' end 100: there are 2
  // introns, so exon 0 is 800-900, exon 1 takes p[1] and p[2] for 500-600, and exon 2 is 100-300.
  const size_t introns = exon_count(entry) - 1;
  const auto& p = entry.positions;
  int64_t a = 0;
  int64_t b = 0;
  // Without inner positions the whole transcript is one exon; this case must come first because
  // the next branch reads p[0].
  if (introns == 0) {
    a = entry.five_prime_pos;
    b = entry.three_prime_pos;
  } else if (exon == 0) {
    a = entry.five_prime_pos;
    b = p[0];
  } else if (exon < introns) {
    a = p[2 * exon - 1];
    b = p[2 * exon];
  } else {
    a = p[2 * introns - 1];
    b = entry.three_prime_pos;
  }
  // Transcript order runs downwards on the minus strand, so the pair is put in ascending order
  // here and callers can compare without knowing the strand.
  return {std::min(a, b), std::max(a, b)};
}

std::optional<ExonParent> ExonParentIterator::next() {
  while (at_ < candidates_.size()) {
    // The cursor moves on before the candidate is tested, so the next call resumes after a match
    // and a candidate yields at most one parent, even if several exons would fit.
    const int64_t candidate = candidates_[at_++];
    const ConsistencyEntry* entry = find_consistency_entry(*index_, candidate);
    if (entry == nullptr) continue;
    const size_t count = exon_count(*entry);
    for (size_t exon = 0; exon < count; ++exon) {
      const ExonInterval interval = exon_interval(*entry, exon);
      // For an exon 500-600 the slack of 25 admits spans within 475-625: 480-620 fits, 470-590
      // does not.
      if (lo_ >= interval.lo - kExonParentSlack && hi_ <= interval.hi + kExonParentSlack)
        return ExonParent{candidate, exon, count};
    }
  }
  return std::nullopt;
}

std::vector<SmallRnaCandidate> small_rna_candidates(const TranscriptTable& transcript_table,
                                                    const IntMap<Strand>& gene_strands, const GeneBiotypes& biotypes,
                                                    const EngineConfig& config) {
  std::vector<SmallRnaCandidate> candidates;
  for (const auto& [key, transcript] : transcript_table) {
    if (transcript.n_exons != 1) continue;
    // Both ends are inclusive, hence the + 1: 100 to 121 is 22 bases. Taking min and max makes the
    // length independent of the order of the two ends.
    const int64_t length = std::max(transcript.start_pos, transcript.end_pos) -
                           std::min(transcript.start_pos, transcript.end_pos) + 1;
    if (length > config.small_rna_max_length) continue;
    auto biotype = biotypes.find(transcript.gene_id);
    if (biotype == biotypes.end()) continue;
    if (std::find(config.small_rna_types.begin(), config.small_rna_types.end(), biotype->second) ==
        config.small_rna_types.end())
      continue;
    auto strand = gene_strands.find(transcript.gene_id);
    if (strand == gene_strands.end()) continue;
    // Keeps a pointer to the table's own record, so the transcript table must outlive the
    // candidates.
    candidates.push_back({&transcript, strand->second});
  }
  return candidates;
}

SmallRnaTable build_small_rna_table(const TranscriptTable& transcript_table, const TranscriptTrees& transcript_trees,
                                    const ConsistencyIndex& consistency_index, const IntMap<Strand>& gene_strands,
                                    const GeneBiotypes& biotypes, const EngineConfig& config) {
  SmallRnaTable table;
  const std::vector<SmallRnaCandidate> candidates =
      small_rna_candidates(transcript_table, gene_strands, biotypes, config);
  if (candidates.empty()) return table;

  // Lets the nesting test skip hits that are themselves small-RNA candidates, so one small RNA
  // never counts as the host of another.
  std::unordered_set<int64_t, IntHash> candidate_ids;
  for (const SmallRnaCandidate& candidate : candidates) candidate_ids.insert(candidate.transcript->transcript_id);

  std::vector<TranscriptSpan> hits;
  for (const SmallRnaCandidate& candidate : candidates) {
    const AnnotatedTranscript& transcript = *candidate.transcript;
    const bool minus = candidate.gene_strand == Strand::Minus;
    const int64_t lo = std::min(transcript.start_pos, transcript.end_pos);
    const int64_t hi = std::max(transcript.start_pos, transcript.end_pos);
    transcript_trees.query_into(transcript.chromosome, lo, hi, hits);

    bool nested = false;
    for (const TranscriptSpan& hit : hits) {
      // A host must be on the gene's strand and belong to a different gene; a transcript of the
      // small RNA's own gene doesn't make it nested.
      if (hit.minus != minus || hit.gene_id == transcript.gene_id || candidate_ids.contains(hit.transcript_id))
        continue;
      // With an entry, the small RNA must fit wholly inside one exon, so lying in an intron is not
      // enough. Unlike ExonParentIterator, this test allows no slack.
      if (const ConsistencyEntry* entry = find_consistency_entry(consistency_index, hit.transcript_id)) {
        const size_t count = exon_count(*entry);
        for (size_t exon = 0; exon < count && !nested; ++exon) {
          const ExonInterval interval = exon_interval(*entry, exon);
          nested = lo >= interval.lo && hi <= interval.hi;
        }
      } else {
        // A hit without an entry, such as a one-exon transcript, is judged by its full span as if
        // that were a single exon.
        nested = lo >= hit.lo && hi <= hit.hi;
      }
      if (nested) break;
    }

    const SmallRna entry{lo, hi, minus, nested};
    table.by_chromosome[transcript.chromosome].push_back(entry);
    table.by_transcript.insert_or_assign(transcript.transcript_id, entry);
    table.max_span = std::max(table.max_span, hi - lo + 1);
  }
  // Sorted once all candidates are in, as they arrive in the transcript table's iteration order.
  for (auto& [chromosome, list] : table.by_chromosome)
    std::sort(list.begin(), list.end(), [](const SmallRna& a, const SmallRna& b) {
      return a.lo != b.lo ? a.lo < b.lo : a.hi < b.hi;
    });
  return table;
}

size_t count_nested_small_rnas(const SmallRnaTable& table) {
  size_t nested = 0;
  // Counts the per-chromosome lists, which hold one record per candidate.
  for (const auto& [chromosome, list] : table.by_chromosome)
    for (const SmallRna& entry : list) nested += entry.nested ? 1 : 0;
  return nested;
}

}  // namespace quilvane
