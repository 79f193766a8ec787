// observed.parquet (and its spill): one row per read a run kept. The schema,
// the writer of the run's rows, and the observed reads as the run database
// loads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/core_error.h"
#include "core/types.h"
#include "io/parquet_io.h"

namespace quilvane {

// The 36 columns of observed.spill.parquet and observed.parquet, read_name to
// introns; the first 14 not nullable.
const TableSchema& observed_schema();
inline constexpr size_t kObservedColumnCount = 36;

// Appends one record batch of the rows, in order, to a writer opened with
// observed_schema() (built straight into the columnar form).
Status append_observed_rows(StreamedTableWriter& writer, std::span<const ObservedRead> rows);

// ---------------------------------------------------------------------------
// Run database: the observed reads as the post-processing steps hold them
// (observed_load.cpp)
// ---------------------------------------------------------------------------

// A text of a TextTable, by number; kNoText stands for an absent text.
inline constexpr uint32_t kNoText = 0xFFFFFFFFu;

// The texts of one load, each stored once and named by a 32-bit number, so
// that millions of reads share a handful of dataset, chromosome and strand
// texts.
class TextTable {
 public:
  TextTable() = default;
  TextTable(TextTable&&) noexcept = default;
  TextTable& operator=(TextTable&&) noexcept = default;
  TextTable(const TextTable&) = delete;
  TextTable& operator=(const TextTable&) = delete;

  std::string_view text(uint32_t id) const { return id == kNoText ? std::string_view() : texts_[id]; }
  std::optional<std::string_view> optional_text(uint32_t id) const {
    if (id == kNoText) return std::nullopt;
    return std::string_view(texts_[id]);
  }
  // The text is exactly "-" (the strand test of the post-processing steps).
  bool is_minus(uint32_t id) const { return id != kNoText && minus_[id] != 0; }
  size_t size() const { return texts_.size(); }

 private:
  friend uint32_t intern_text(TextTable& table, std::string_view text);
  std::deque<std::string> texts_;  // a deque keeps the keys' bytes in place
  std::vector<uint8_t> minus_;
  std::unordered_map<std::string_view, uint32_t> ids_;
};

// The number of `text` in the table, storing it when new.
uint32_t intern_text(TextTable& table, std::string_view text);

// One row of observed.parquet as the run database keeps it (read_name and
// introns are re-read from the file when needed). 192 bytes: the optional
// numbers carry presence bits, the optional flags a presence and a value bit,
// and the texts are numbers into the load's TextTable (kNoText when absent).
struct PostObservedRead {
  int64_t gene_id = 0;
  int64_t transcript_id = 0;  // the model the read is credited to
  int64_t start_pos = 0;
  int64_t end_pos = 0;
  int64_t read_length = 0;
  int64_t start_vertex = 0;
  int64_t end_vertex = 0;
  int64_t start_exon = 0;
  int64_t end_exon = 0;

  // The optional numbers, by position in `numbers_`.
  enum Number : uint8_t {
    kStartDelta, kEndDelta, kPasDistance, kTssSite, kPolyaSite, kPolyaLength, kPolyaSoftclip, kNumberCount
  };
  // The optional flags, by pair of bits in `flags_` (presence, value).
  enum Flag : uint8_t { kHasPasSignal, kIsInternalPriming, kClusterSupported, kCapSignature };

  // Storage of the optional values; read and written through the accessors.
  int64_t numbers_[kNumberCount] = {};
  double fraction_as_ = 0.0;

  int32_t n_exons = 0;
  uint32_t dataset = kNoText;
  uint32_t chromosome = kNoText;
  uint32_t strand = kNoText;
  uint32_t custom_label = kNoText;
  uint32_t allelic_label = kNoText;
  uint32_t start_support = kNoText;
  uint32_t end_support = kNoText;
  uint32_t pas_motif = kNoText;
  uint32_t tss_feature = kNoText;
  uint32_t polya_feature = kNoText;
  uint32_t polya_signal = kNoText;

  int32_t max_splice_shift_ = 0;
  uint16_t present_ = 0;  // one bit per optional number, then fraction_as and max_splice_shift
  uint8_t flags_ = 0;

  // Bit 0: the read cannot place its model's 5' end; bit 1: its 3' end.
  uint8_t fragment_ends = 0;

  std::optional<int64_t> number(Number which) const {
    if (!(present_ & (1u << which))) return std::nullopt;
    return numbers_[which];
  }
  void set_number(Number which, std::optional<int64_t> value) {
    numbers_[which] = value.value_or(0);
    if (value) present_ |= static_cast<uint16_t>(1u << which);
    else present_ &= static_cast<uint16_t>(~(1u << which));
  }
  std::optional<bool> flag(Flag which) const {
    if (!(flags_ & (1u << (2 * which)))) return std::nullopt;
    return (flags_ & (2u << (2 * which))) != 0;
  }
  void set_flag(Flag which, std::optional<bool> value) {
    flags_ &= static_cast<uint8_t>(~(3u << (2 * which)));
    if (value) flags_ |= static_cast<uint8_t>((*value ? 3u : 1u) << (2 * which));
  }

  std::optional<int64_t> start_delta() const { return number(kStartDelta); }
  std::optional<int64_t> end_delta() const { return number(kEndDelta); }
  std::optional<int64_t> pas_distance() const { return number(kPasDistance); }
  std::optional<int64_t> tss_site() const { return number(kTssSite); }
  std::optional<int64_t> polya_site() const { return number(kPolyaSite); }
  std::optional<int64_t> polya_length() const { return number(kPolyaLength); }
  std::optional<int64_t> polya_softclip() const { return number(kPolyaSoftclip); }
  std::optional<double> fraction_as() const {
    if (!(present_ & kFractionAsBit)) return std::nullopt;
    return fraction_as_;
  }
  void set_fraction_as(std::optional<double> value) {
    fraction_as_ = value.value_or(0.0);
    if (value) present_ |= kFractionAsBit;
    else present_ &= static_cast<uint16_t>(~kFractionAsBit);
  }
  std::optional<int32_t> max_splice_shift() const {
    if (!(present_ & kMaxSpliceShiftBit)) return std::nullopt;
    return max_splice_shift_;
  }
  void set_max_splice_shift(std::optional<int32_t> value) {
    max_splice_shift_ = value.value_or(0);
    if (value) present_ |= kMaxSpliceShiftBit;
    else present_ &= static_cast<uint16_t>(~kMaxSpliceShiftBit);
  }
  std::optional<bool> has_pas_signal() const { return flag(kHasPasSignal); }
  std::optional<bool> is_internal_priming() const { return flag(kIsInternalPriming); }
  std::optional<bool> cluster_supported() const { return flag(kClusterSupported); }
  std::optional<bool> cap_signature() const { return flag(kCapSignature); }
  // cluster_supported present and true.
  bool is_cluster_supported() const { return flag(kClusterSupported).value_or(false); }

  static constexpr uint16_t kFractionAsBit = 1u << kNumberCount;
  static constexpr uint16_t kMaxSpliceShiftBit = 2u << kNumberCount;
};
static_assert(sizeof(PostObservedRead) == 192, "the loaded observed read is sized for tens of millions of rows");

// observed.parquet read by column position into PostObservedRead rows, in
// file order, the texts interned into `texts`. A missing file gives no rows.
// Columns 1 to 30 must be present with the observed table's types and hold
// no null in a column that is not nullable ("{path}: column {i} ({name})
// must be {type}, found {type}" / "... holds a null in row {r}", kind
// `ParquetIo`); columns 31 to 34 are read when present with their type.
// A read position (start_pos, end_pos, tss_site, polya_site) outside the
// supported range or n_exons below 1 fails with `DatabaseIntegrity`
// naming the column and row. Errors: open `Io`, reader `Parquet`, a batch that cannot be decoded `Arrow`.
Result<std::vector<PostObservedRead>> load_observed_reads(const std::string& path, TextTable& texts);

}  // namespace quilvane
