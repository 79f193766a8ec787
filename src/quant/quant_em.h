// The EM over equivalence classes and its inputs: the quantification-only
// reads of quant_reads.parquet, a read's introns in signed coordinates, the
// model index that answers which models may hold a read (spliced reads by
// snapping their introns to known junctions, unspliced reads through an
// interval tree of padded exons), and `run_quant_em`, which fills and asks it.
//
// Reads quant_reads.parquet through io/; the EM reads the run database.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/core_error.h"
#include "core/hash_maps.h"
#include "core/interval_tree.h"
#include "io/observed_table.h"
#include "io/parquet_io.h"
#include "quant/hyper_core.h"

namespace quilvane {

// One row of quant_reads.parquet; the texts are numbers into the load's
// TextTable, so the many reads of one dataset, chromosome and strand share them.
struct QuantRead {
  std::optional<double> fraction_as;
  std::vector<int64_t> positions;  // 5' end, inner exon boundaries in pairs, 3' end
  uint32_t dataset = kNoText;
  uint32_t chromosome = kNoText;
  uint32_t strand = kNoText;
  std::optional<bool> has_pas_signal;
};

struct QuantReads {
  TextTable texts;
  std::vector<QuantRead> reads;

  std::string_view text(uint32_t id) const { return texts.text(id); }
};

// The six columns are read by name (dataset, chromosome, strand, positions
// as text, fraction_as Float64, has_pas_signal Boolean); a missing or
// mistyped one fails with `Arrow` naming it. A missing file gives no reads;
// a row with fewer than two parsable positions is dropped; a null text
// counts as empty.
Result<QuantReads> load_quant_reads(const std::string& path);

// (s·p1, s·p2), (s·p3, s·p4), ... of positions p0 .. pn, s = −1 off the
// plus strand. For an even count above two; a last unpaired inner value is
// left out.
std::vector<Intron> signed_read_introns(std::span<const int64_t> positions, bool plus);

// A model of the EM as the index takes it: its exons as signed (lo, hi).
struct EmModelInput {
  std::string chromosome;
  bool plus = true;
  std::vector<Intron> exons;
};

struct EmIndexParams {
  int64_t junction_tolerance = 10;
  int64_t slack = 20;       // padding of an inner exon boundary
  int64_t end_slack = 100;  // padding of the model's first and last boundary
  int64_t end_tolerance = 50;
  bool accept_all = false;  // unspliced reads: every model whose padded exon holds them
};

struct EmExonInterval {
  uint32_t model = 0;
  uint32_t exon = 0;
  int64_t low = 0;   // padded bounds, kept whole: the tree holds them clamped to 32 bits
  int64_t high = 0;
};

struct EmChainStartKey {
  uint32_t key = 0;  // 2 × chromosome + plus
  int64_t first = 0;
  int64_t second = 0;
  bool operator==(const EmChainStartKey&) const = default;
};
struct EmChainStartHash {
  size_t operator()(const EmChainStartKey& key) const {
    return static_cast<size_t>(hash_combine(hash_combine(key.key, static_cast<uint64_t>(key.first)),
                                            static_cast<uint64_t>(key.second)));
  }
};

struct EmModelIndex {
  TextMap<uint32_t> chromosome_ids;
  std::vector<std::vector<Intron>> junctions;  // by key, sorted by (first, second), each once
  int64_t junction_tolerance = 10;
  std::unordered_map<EmChainStartKey, std::vector<std::pair<uint32_t, uint32_t>>, EmChainStartHash> chain_starts;
  std::vector<std::vector<Intron>> model_introns;  // signed
  std::vector<std::vector<Intron>> model_exons;    // signed (lo, hi)
  std::vector<IntervalTree> unspliced_trees;       // by key, payload into exon_intervals
  std::vector<std::vector<EmExonInterval>> exon_intervals;
  int64_t end_tolerance = 50;
  bool accept_all = false;

  std::optional<size_t> key_of(std::string_view chromosome, bool plus) const;
};

EmModelIndex build_em_model_index(std::span<const EmModelInput> models, const EmIndexParams& params);

// (model, intron index) of every model whose introns from that index on
// equal the read's introns once each is snapped to its nearest known
// junction; empty when an intron snaps to none.
std::vector<std::pair<uint32_t, uint32_t>> compatible_spliced_models(const EmModelIndex& index,
                                                                     std::string_view chromosome, bool plus,
                                                                     std::span<const Intron> introns);

// Appends every model the EM's visitor accepts for the unspliced read
// [low, high]: a padded exon holding the whole read, and with accept_all
// off a one-exon model whose ends lie within the end tolerance of the read's.
void query_unspliced_models(const EmModelIndex& index, std::string_view chromosome, bool plus, int64_t low,
                            int64_t high, std::vector<uint32_t>& out);

// ---------------------------------------------------------------------------
// The EM over equivalence classes (quant_em_run.cpp): the reads left over by
// the whole-read counts (reads of unreported models, of reported models
// without end support, quantification-only reads) shared among the reported
// models they are compatible with, per dataset, the whole-read counts fixed.
// ---------------------------------------------------------------------------

struct QuantEmParams {
  int64_t tol = 10;
  int64_t slack = 20;
  int64_t end_slack = 100;
  uint64_t max_iter = 200;
  int64_t end_tol = 50;
  bool partial_reads = false;
};

struct QuantEmResult {
  DatasetCounts estimates;  // only positive estimates, one amount per dataset
  uint64_t unreported_reads = 0;
  uint64_t unreported_fit = 0;
  uint64_t unsupported_reads = 0;
  uint64_t unsupported_fit = 0;
  uint64_t quant_only_reads = 0;
  uint64_t quant_only_fit = 0;
  uint64_t multi_fit = 0;
};

// `fixed` holds one amount per dataset of the run database's list under each
// transcript id; `siblings` maps a child transcript to its parent.
QuantEmResult run_quant_em(const PostDB& db, std::span<const int64_t> reported, const DatasetCounts& fixed,
                           const IntMap<int64_t>& siblings, const FracAGate& gate, const QuantReads& quant_reads,
                           const QuantEmParams& params);

}  // namespace quilvane
