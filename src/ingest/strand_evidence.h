// A read's transcript strand: poly(A) tails left in its soft clips, the
// splice motifs of its introns, and, for reads with neither, the tailed reads
// and annotated genes around it, collected by a pre-pass over the BAM.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/core_error.h"
#include "index/annotation_tables.h"
#include "ingest/alignment_view.h"
#include "io/genome_fasta.h"

namespace quilvane {

struct AnnotationIndex;

// ---------------------------------------------------------------------------
// Poly(A) tail scans

enum TailVerdict : uint8_t { kTailPlus = 0, kTailMinus = 1, kTailNone = 2 };

// A run of A in the trailing clip only (plus), of T in the leading clip only
// (minus), or neither/both (none).
TailVerdict scan_polya_tail(SequenceView sequence, uint32_t leading_clip, uint32_t trailing_clip);

struct ClipTail {
  bool found = false;
  uint64_t length = 0;  // best-scoring prefix of the run
};

// The tail on the read's 3' side: A in the trailing clip for plus, T in the
// leading clip for minus.
ClipTail measure_clip_tail(SequenceView sequence, bool minus, uint32_t leading_clip, uint32_t trailing_clip);

// Offset inside the 3'-side clip of the first 10-base window with at least 9
// tail bases; 0 when the tail starts at the alignment or there is none.
uint32_t tail_window_offset(SequenceView sequence, bool minus, uint32_t leading_clip, uint32_t trailing_clip);

// ---------------------------------------------------------------------------
// Tail strand-evidence pre-pass

inline constexpr int64_t kStrandBinWidth = 250;

struct StrandBinCounts {
  std::vector<uint32_t> plus;
  std::vector<uint32_t> minus;
};

struct StrandBinFlags {
  std::vector<uint8_t> plus;
  std::vector<uint8_t> minus;
};

// A BAM's strandedness verdict and, for unstranded libraries, the per-locus
// evidence of tailed reads and annotated genes in 250-bp bins.
struct TailStrandEvidence {
  std::unordered_map<std::string, StrandBinCounts> tail_bins;
  std::unordered_map<std::string, StrandBinFlags> gene_bins;
  uint64_t tailed_unspliced = 0;
  double agreement = 0.0;
  std::atomic<uint64_t> stranded_by_tails{0};
  std::atomic<uint64_t> stranded_by_genes{0};
  std::atomic<uint64_t> locus_ambiguous{0};
  bool alignment_trusted = true;
};

// Reads the BAM once (stopping early in a stranded library) with
// min(threads, 4) decompression threads (at least 1); the gene flags come
// from the annotated genes of `gene_trees`. A CRAM is decoded with `genome`
// (empty for none) as its reference.
Result<std::shared_ptr<TailStrandEvidence>> collect_tail_strand_evidence(const std::string& bam_path,
                                                                         uint64_t threads, uint8_t min_mapq,
                                                                         const GeneTrees& gene_trees,
                                                                         std::string_view genome = {});
Result<std::shared_ptr<TailStrandEvidence>> collect_tail_strand_evidence(const std::string& bam_path,
                                                                         uint64_t threads, uint8_t min_mapq,
                                                                         const AnnotationIndex& index,
                                                                         std::string_view genome = {});

// ---------------------------------------------------------------------------
// Strand inference

// Strand decisions: reads stranded by a tail or by splice motifs, and of
// those the ones against their alignment orientation. A run counts its own
// and adds them to the process-wide set at its end.
struct StrandCounters {
  std::atomic<uint64_t> tail_stranded{0};
  std::atomic<uint64_t> tail_flipped{0};
  std::atomic<uint64_t> motif_stranded{0};
  std::atomic<uint64_t> motif_flipped{0};
  std::atomic<uint64_t> examined{0};  // reads whose strand was inferred: what the decisions are shares of
};
// The process-wide set; each run adds its own counts (main passes only, the
// junction pre-passes count apart) once its passes are done.
StrandCounters& strand_counters();
void reset_strand_counters();
void add_strand_counts(StrandCounters& into, const StrandCounters& from);

// 0 plus, 1 minus, nothing when undecided. Without `infer` the alignment
// orientation, untraced and uncounted. Decisions are counted in `counters`,
// or in the process-wide set when it is null.
std::optional<uint8_t> infer_read_strand(std::string_view query_name, bool reverse, SequenceView sequence,
                                         CigarView cigar, std::string_view chromosome, int64_t start, int64_t end,
                                         IndexedFasta* genome, TailStrandEvidence* evidence, bool infer,
                                         StrandCounters* counters = nullptr, bool trace = false);

// The locus decision alone (reads without tail or motif evidence).
std::optional<uint8_t> locus_strand(TailStrandEvidence& evidence, std::string_view chromosome, int64_t start,
                                    int64_t end);

}  // namespace quilvane
