// Read alignment: maps read files (FASTA or FASTQ, plain or gzipped) to one
// genome with minimap2, each job into its own BAM, written in mapping order or
// coordinate-sorted and indexed. One index serves every job of a call.
// Also the in-memory junction aligner of the fusion paralog tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <utility>

#include "core/core_error.h"
#include "outputs/same_file.h"

namespace quilvane {

class WorkerPool;

// The aligner's settings besides the genome, the jobs and the thread count.
struct AlignOptions {
  std::string preset = "splice";          // minimap2 preset name
  std::optional<int32_t> k;               // index k-mer length; absent: the preset's
  bool forward_only = false;              // splice on the forward transcript strand only
  bool secondary = false;                 // write secondary alignments
  bool md = true;                         // write the MD tag
  std::optional<std::string> splice_scores;  // splice-site score file loaded into the index
  float splice_score_scale = 0.7f;
  std::optional<std::string> junc_bed;    // annotated junctions (BED) loaded into the index
  bool copy_comment = false;              // copy the read comment into the record
  std::optional<std::string> index_out;   // where to save the index built from a FASTA
};

// Per job: reads read, reads without any hit (one unmapped record each), and
// the records written by kind.
struct AlignmentCounts {
  uint64_t reads = 0;
  uint64_t unmapped = 0;
  uint64_t primary = 0;
  uint64_t supplementary = 0;
  uint64_t secondary = 0;
};

struct AlignJob {
  std::string reads_path;
  std::string output_path;
};

// Builds the index once, then runs the jobs in order; stops at the first
// failing job. `threads` 0 counts as 1. Must run inside `pool` (its
// data-parallel steps use it); `tmp_dir` absent means each output's directory.
Result<std::vector<AlignmentCounts>> align_reads(const std::string& genome, const AlignOptions& options,
                                                 uint64_t threads, const std::vector<AlignJob>& jobs, bool sort,
                                                 const std::optional<std::string>& tmp_dir, double sort_mem_gb,
                                                 WorkerPool& pool);

// Refuses (the `Configuration` kind, naming both) an output of the call (a
// BAM, its ".bai" when sorting, the saved index) that is the same file as one
// of its inputs (genome, reads, junction BED, splice scores) or as another
// output: by resolved path, and by device and inode for existing files.
// Returns the outputs as the check resolved them, for the jobs' writers.
Result<CheckedOutputs> check_output_paths(const std::string& genome, const AlignOptions& options,
                                          const std::vector<AlignJob>& jobs, bool sort);

// The "@PG" command line's arguments after "quilvane align -x ".
std::string align_command_line(const AlignOptions& options);

// The sort's memory budget: max(sort_mem_gb, 0.01) x 10^9 bytes, NaN counting
// as 0.01 and values past the 64-bit range as the largest value.
uint64_t sort_budget_bytes(double sort_mem_gb);

// The name chunk files are made from: the output's file name less its last
// extension, "quilvane" when the path names no file.
std::string sort_chunk_stem(const std::string& output_path);

// "{stem}.sort.{:04}.bam".
std::string sort_chunk_name(const std::string& stem, size_t chunk_number);

}  // namespace quilvane

namespace quilvane {

class IndexedFasta;

// ---------------------------------------------------------------------------
// In-memory junction aligner: does one gene's part of a fusion also align
// inside the other gene's locus? Used by fusion calling's paralog tests.

struct RealignSettings {
  int64_t flank = 1000;         // bases added on each side of the target gene
  double min_coverage = 0.75;   // of the query covered by primary chains
  double min_identity = 0.9;    // matching bases over the covered bases
};

// Fetches that failed during realignments (the answer treats them as
// missing bases); the caller reports them.
struct RealignFailures {
  uint64_t failed_fetches = 0;
  std::string first;  // "{chromosome}: {reason}" of the first
};

// Maps the query (the bases of `query_blocks` on `query_chromosome`, 1-based
// inclusive, in the order given) against the target gene [target_start,
// target_end] ± flank; bases of the query blocks inside the window are masked
// when both lie on one chromosome. True when primary chains cover at least
// min_coverage of the query with at least min_identity matching bases. Never
// fails: a short query (< 50 bases), an empty target or a refused index build
// answer false. Builds and frees its own index; safe to call concurrently
// with one `fasta` per thread.
bool realign_junction_sequences(IndexedFasta& fasta, const std::string& query_chromosome,
                                const std::vector<std::pair<int64_t, int64_t>>& query_blocks,
                                const std::string& target_chromosome, int64_t target_start, int64_t target_end,
                                const RealignSettings& settings, RealignFailures* failures = nullptr);

}  // namespace quilvane
