// The compact read's narrow and wide forms, and the process's numbers for
// the dataset and chromosome names the compact reads hold.
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "core/types.h"

namespace quilvane {

namespace {

// Numbers 1..limit for interned names, in the order they are first asked
// for; 0 means no name, or a full table. A slot is written before its number
// is handed out and never changes, and the slot lists never move, so a
// number's name is read without the lock.
class NameNumbers {
 public:
  explicit NameNumbers(uint32_t limit) : limit_(limit), chunks_((limit >> kChunkBits) + 1) {}

  uint32_t number(const std::string* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = numbers_.find(name);
    if (found != numbers_.end()) return found->second;
    if (count_ == limit_) return 0;
    const uint32_t number = ++count_;
    std::unique_ptr<const std::string*[]>& chunk = chunks_[number >> kChunkBits];
    if (!chunk) chunk = std::make_unique<const std::string*[]>(kChunk);
    chunk[number & (kChunk - 1)] = name;
    numbers_.emplace(name, number);
    return number;
  }

  const std::string* name(uint32_t number) const { return chunks_[number >> kChunkBits][number & (kChunk - 1)]; }

 private:
  static constexpr uint32_t kChunkBits = 12, kChunk = uint32_t{1} << kChunkBits;

  const uint32_t limit_;
  std::mutex mutex_;
  std::unordered_map<const std::string*, uint32_t> numbers_;
  std::vector<std::unique_ptr<const std::string*[]>> chunks_;
  uint32_t count_ = 0;
};

// Leaked on purpose, as the interned names are: reads outliving static
// destruction still find their names.
NameNumbers& dataset_numbers() {
  static auto* numbers = new NameNumbers(CompactRead::kNarrowDatasets);
  return *numbers;
}

NameNumbers& chromosome_numbers() {
  static auto* numbers = new NameNumbers(CompactRead::kNarrowChromosomes);
  return *numbers;
}

// A thread's last name and number: reads come in runs of one dataset and
// one chromosome, so the table's lock is seldom taken.
struct LastNumber {
  const std::string* name = nullptr;
  uint32_t number = 0;
};

uint32_t number_of(NameNumbers& numbers, LastNumber& last, const std::string* name) {
  if (name != last.name) last = {name, numbers.number(name)};
  return last.number;
}

// The ids a CompactId cannot hold as they are, numbered in the order they
// are first asked for. A slot is written before its number is handed out
// and never changes, and the slot lists never move, so an id is read
// without the lock.
class WideIds {
 public:
  WideIds() : chunks_(kChunks) {}

  uint32_t number(int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = numbers_.find(id);
    if (found != numbers_.end()) return found->second;
    if (count_ == kLimit) throw std::length_error("more than 2^30 distinct ids outside 32 bits");
    const uint32_t number = count_++;
    std::unique_ptr<int64_t[]>& chunk = chunks_[number >> kChunkBits];
    if (!chunk) chunk = std::make_unique<int64_t[]>(kChunk);
    chunk[number & (kChunk - 1)] = id;
    numbers_.emplace(id, number);
    return number;
  }

  int64_t id(uint32_t number) const { return chunks_[number >> kChunkBits][number & (kChunk - 1)]; }

 private:
  static constexpr uint32_t kLimit = uint32_t{1} << 30, kChunkBits = 16, kChunk = uint32_t{1} << kChunkBits,
                            kChunks = kLimit >> kChunkBits;
  std::mutex mutex_;
  std::unordered_map<int64_t, uint32_t> numbers_;
  std::vector<std::unique_ptr<int64_t[]>> chunks_;
  uint32_t count_ = 0;
};

// Leaked on purpose, as the interned names are.
WideIds& wide_ids() {
  static auto* ids = new WideIds();
  return *ids;
}

bool fits_int32(int64_t value) {
  return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

}  // namespace

int32_t CompactId::table_code(int64_t id) {
  return std::numeric_limits<int32_t>::min() + static_cast<int32_t>(wide_ids().number(id));
}

int64_t CompactId::table_id(int32_t code) {
  return wide_ids().id(static_cast<uint32_t>(static_cast<int64_t>(code) - std::numeric_limits<int32_t>::min()));
}

const std::string* CompactRead::dataset() const {
  if (is_wide()) return ends_.wide->dataset;
  const uint32_t number = names_ >> kChromosomeBits;
  return number == 0 ? nullptr : dataset_numbers().name(number);
}

const std::string* CompactRead::chromosome() const {
  if (is_wide()) return ends_.wide->chromosome;
  const uint32_t number = names_ & kNarrowChromosomes;
  return number == 0 ? nullptr : chromosome_numbers().name(number);
}

void CompactRead::set_polya_length(std::optional<uint32_t> value) {
  set_flag(kHasPolyaLength, value.has_value());
  const uint32_t length = value.value_or(0);
  if (is_wide())
    ends_.wide->polya_length = length;
  else if (length <= kNarrowPolyaLength)
    polya_length_ = static_cast<uint16_t>(length);
  else
    widen().polya_length = length;
}

void CompactRead::set_polya_softclip(std::optional<uint32_t> value) {
  set_flag(kHasPolyaSoftclip, value.has_value());
  const uint32_t length = value.value_or(0);
  if (is_wide())
    ends_.wide->polya_softclip = length;
  else if (length <= kNarrowPolyaSoftclip)
    small_ = (small_ & ~kSoftclipMask) | length;
  else
    widen().polya_softclip = length;
}

void CompactRead::set_dataset(const std::string* name) {
  if (is_wide()) {
    ends_.wide->dataset = name;
    return;
  }
  uint32_t number = 0;
  if (name != nullptr) {
    thread_local LastNumber last;
    number = number_of(dataset_numbers(), last, name);
    if (number == 0) {
      widen().dataset = name;
      return;
    }
  }
  names_ = (names_ & kNarrowChromosomes) | (number << kChromosomeBits);
}

void CompactRead::set_chromosome(const std::string* name) {
  if (is_wide()) {
    ends_.wide->chromosome = name;
    return;
  }
  uint32_t number = 0;
  if (name != nullptr) {
    thread_local LastNumber last;
    number = number_of(chromosome_numbers(), last, name);
    if (number == 0) {
      widen().chromosome = name;
      return;
    }
  }
  names_ = (names_ & ~kNarrowChromosomes) | number;
}

void CompactRead::set_start_pos(int64_t value) {
  if (is_wide())
    ends_.wide->start_pos = value;
  else if (fits_int32(value))
    ends_.narrow.start = static_cast<int32_t>(value);
  else
    widen().start_pos = value;
}

void CompactRead::set_end_pos(int64_t value) {
  if (is_wide())
    ends_.wide->end_pos = value;
  else if (fits_int32(value))
    ends_.narrow.end = static_cast<int32_t>(value);
  else
    widen().end_pos = value;
}

void CompactRead::set_n_exons(int32_t value) {
  if (is_wide())
    ends_.wide->n_exons = value;
  else if (value >= 0 && static_cast<uint32_t>(value) <= kNarrowExons)
    small_ = (small_ & ~(kExonsMask << kExonsShift)) | (static_cast<uint32_t>(value) << kExonsShift);
  else
    widen().n_exons = value;
}

void CompactRead::set_max_splice_shift(int32_t value) {
  if (is_wide())
    ends_.wide->max_splice_shift = value;
  else if (value >= 0 && static_cast<uint32_t>(value) <= kNarrowSpliceShift)
    small_ = (small_ & ~(kNarrowSpliceShift << kSpliceShiftShift)) | (static_cast<uint32_t>(value) << kSpliceShiftShift);
  else
    widen().max_splice_shift = value;
}

CompactRead::Wide& CompactRead::widen() {
  if (is_wide()) return *ends_.wide;
  auto* wide = new Wide{start_pos(), end_pos(), dataset(), chromosome(), polya_length_, small_ & kSoftclipMask,
                        n_exons(), max_splice_shift()};
  ends_.wide = wide;
  flags_ |= kWide;
  polya_length_ = 0;
  names_ = 0;
  small_ = 0;
  return *wide;
}

void CompactRead::copy_fields(const CompactRead& other) noexcept {
  fraction_as_value = other.fraction_as_value;
  gene_id = other.gene_id;
  transcript_id = other.transcript_id;
  read_idx = other.read_idx;
  hint_flags = other.hint_flags;
  flags_ = other.flags_;
  polya_length_ = other.polya_length_;
  ends_ = other.ends_;
  names_ = other.names_;
  small_ = other.small_;
}

void CompactRead::copy_from(const CompactRead& other) {
  copy_fields(other);
  if (is_wide()) ends_.wide = new Wide(*other.ends_.wide);
}

void CompactRead::take_from(CompactRead& other) noexcept {
  copy_fields(other);
  if (other.is_wide()) {
    other.flags_ &= static_cast<uint8_t>(~kWide);
    other.ends_ = {};
  }
}

void CompactRead::release() noexcept {
  if (!is_wide()) return;
  delete ends_.wide;
  flags_ &= static_cast<uint8_t>(~kWide);
  ends_ = {};
}

}  // namespace quilvane
