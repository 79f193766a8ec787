// The abundance table of `post_abundance`: reads counted per reported model
// and dataset, the values taken from the hypergraph quantification with its
// re-selection of the whitelist (the default), from the EM over equivalence
// classes, or from the plain counts; the model lengths of the table.
//
// Reads the run database and never changes it; writes the table and, when
// the re-selection removes models, the whitelist and its ".unread.tsv".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"
#include "core/hash_maps.h"
#include "core/text_io.h"
#include "outputs/replacing_files.h"
#include "postdb/post_processing.h"
#include "quant/hyper_core.h"
#include "quant/quant_em.h"

namespace quilvane {

struct AbundanceOptions {
  std::string output_prefix;
  std::optional<std::string> whitelist_file;
  double max_frac_a = 0.35;
  bool quant_requires_end_support = true;
  int64_t frac_a_annotated_end_window = 30;
  bool quant_reassign = false;
  bool quant_partial_reads = false;
  bool quant_hypergraph = true;
};

// Writes "{prefix}_quilvane_abundance{_filtered}.tsv" and returns its path.
Result<std::string> post_abundance(const PostDB& db, const AbundanceOptions& options);

// Per transcript row: the summed length of its exons, the spans of its first
// and last exon, and its own strand (that of its path's first known exon,
// else its gene's). Independent of the reads' end sites, so gathered once
// however often the lengths are recomputed.
struct EndExonSpan {
  int64_t low = 0;
  int64_t high = 0;
  bool present = false;
};
struct ModelExonSpans {
  std::vector<int64_t> exon_sum;
  std::vector<EndExonSpan> first;
  std::vector<EndExonSpan> last;
  std::vector<uint8_t> minus;
};
ModelExonSpans model_exons(const PostDB& db);

// Transcript id -> summed exon length, shortened at either end to the TSS or
// poly(A) site of `info` that lies inside its end exon; one entry per
// transcript of the run database.
IntMap<int64_t> abundance_model_rows(const PostDB& db, const IntMap<TssTesInfo>& info);
IntMap<int64_t> abundance_model_rows(const PostDB& db, const ModelExonSpans& exons, const IntMap<TssTesInfo>& info);

// A table value: the nearest integer (halves away from zero) when within
// 0.005 of it, else two decimals.
std::string format_abundance_value(double value);

// The child -> parent pairs of a "{}.siblings.tsv" text: the first two
// tab-separated fields as signed decimals; other lines skipped, later
// lines of a child winning.
IntMap<int64_t> parse_siblings(std::string_view text);

// Read counts: transcript id -> one count per dataset of the run database.
using ReadCountTable = IntMap<std::vector<uint64_t>>;

// What the hypergraph passes change besides the quantified table.
struct ReselectionState {
  ModelExonSpans exons;
  std::optional<IntSet> whitelist;  // ids are removed in place
  IntMap<TssTesInfo> info;
  IntMap<int64_t> lengths;
  // The rewritten whitelist and its unread table, renamed into place with
  // the abundance table once that is written.
  ReplacingFiles outputs;
};

// The hypergraph quantification and, with a whitelist, up to three passes of
// its re-selection, the rewritten whitelist and "{}.unread.tsv". Nothing
// (with a warning naming the reason and `fallback`) when observed.parquet
// has no `introns` column or not one row per observed read.
Result<std::optional<DatasetCounts>> hypergraph_passes(const PostDB& db, const std::optional<std::string>& whitelist_file,
                                                       ReselectionState& state, const FracAGate& gate,
                                                       const ReadCountTable& read_counts, const QuantReads& quant_reads,
                                                       std::string_view fallback);
// The passes themselves over loaded chains, `trace` naming the traced ids.
// `fitted`, when given, is the read hypergraph of `chains` with the
// abundance's fit settings and no alternative ends: each pass sets its ends
// on it for its length instead of fitting the reads again.
Result<DatasetCounts> reselection_passes(const PostDB& db, const ReadChains& chains,
                                         const std::optional<std::string>& whitelist_file, ReselectionState& state,
                                         const FracAGate& gate, const ReadCountTable& read_counts,
                                         const QuantReads& quant_reads, std::span<const int64_t> trace,
                                         ReadHypergraph* fitted = nullptr);

}  // namespace quilvane
