// Consistency-based assignment's annotated side: per multi-exon transcript its
// inner chain, ends and strand, with the exons they imply; and the small-RNA
// table (annotated one-exon transcripts of small-RNA biotypes).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine_config.h"
#include "core/hash_maps.h"
#include "index/annotation_hypergraph.h"
#include "index/annotation_tables.h"
#include "io/annotation_rows.h"

namespace quilvane {

struct ConsistencyEntry {
  std::vector<int64_t> edges;      // inner edge ids, 2n-3 for n exons
  std::vector<int64_t> positions;  // inner positions, 2(n-1), transcript order
  int64_t gene_id = 0;
  int64_t five_prime_pos = 0;
  int64_t three_prime_pos = 0;
  bool minus = false;
};

struct ConsistencyIndex {
  IntMap<ConsistencyEntry> entries;  // by transcript_id
};

ConsistencyIndex build_consistency_index(const TranscriptTable& transcript_table, const AnnotationHypergraph& hypergraph);

const ConsistencyEntry* find_consistency_entry(const ConsistencyIndex& index, int64_t transcript_id);

// Exon j of an entry as a closed interval, low to high whatever the strand:
// exon 0 from the 5' end to the first inner position, exon j between inner
// positions 2j-1 and 2j, the last exon from the last inner position to the 3' end.
struct ExonInterval {
  int64_t lo = 0;
  int64_t hi = 0;
};
size_t exon_count(const ConsistencyEntry& entry);
ExonInterval exon_interval(const ConsistencyEntry& entry, size_t exon);

// A span may overhang an exon by this many bases on either side and still lie in it.
inline constexpr int64_t kExonParentSlack = 25;

struct ExonParent {
  int64_t transcript_id = 0;
  size_t exon_index = 0;  // the first exon, in exon order, holding the span
  size_t exon_count = 0;
};

// Walks the candidates in the caller's order, yielding those of the index one
// of whose exons holds [lo, hi] with the slack; others are passed over.
class ExonParentIterator {
 public:
  ExonParentIterator(const ConsistencyIndex& index, std::span<const int64_t> candidates, int64_t lo, int64_t hi)
      : index_(&index), candidates_(candidates), lo_(lo), hi_(hi) {}
  std::optional<ExonParent> next();

 private:
  const ConsistencyIndex* index_;
  std::span<const int64_t> candidates_;
  size_t at_ = 0;
  int64_t lo_;
  int64_t hi_;
};

inline ExonParentIterator find_exon_parent(const ConsistencyIndex& index, std::span<const int64_t> candidates,
                                           int64_t lo, int64_t hi) {
  return ExonParentIterator(index, candidates, lo, hi);
}

// ---------------------------------------------------------------------------
// Small-RNA table
// ---------------------------------------------------------------------------

struct SmallRna {
  int64_t lo = 0;
  int64_t hi = 0;
  bool minus = false;   // strand of the transcript's gene
  bool nested = false;  // inside an exon of another gene's transcript on the same strand
};

struct SmallRnaTable {
  TextMap<std::vector<SmallRna>> by_chromosome;  // each sorted by (lo, hi)
  IntMap<SmallRna> by_transcript;
  int64_t max_span = 0;  // largest hi - lo + 1; 0 when empty
};

struct SmallRnaCandidate {
  const AnnotatedTranscript* transcript = nullptr;
  Strand gene_strand = Strand::Plus;
};

// One-exon transcripts no longer than `small_rna_max_length` whose gene has a
// listed biotype (exact text) and a strand, in the table's iteration order.
std::vector<SmallRnaCandidate> small_rna_candidates(const TranscriptTable& transcript_table,
                                                    const IntMap<Strand>& gene_strands, const GeneBiotypes& biotypes,
                                                    const EngineConfig& config);

SmallRnaTable build_small_rna_table(const TranscriptTable& transcript_table, const TranscriptTrees& transcript_trees,
                                    const ConsistencyIndex& consistency_index, const IntMap<Strand>& gene_strands,
                                    const GeneBiotypes& biotypes, const EngineConfig& config);

size_t count_nested_small_rnas(const SmallRnaTable& table);

}  // namespace quilvane
