// Read records set aside on disk: each block is its byte length and its
// records, every field written in declaration order.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "core/strfmt.h"
#include "ingest/bam_reader.h"

namespace quilvane {

namespace {

// A new field of ReadRecord must be written and read below.
static_assert(sizeof(ReadRecord) == 560, "ReadRecord changed: update the spill's fields");

// Appends values to a string it doesn't own, as raw bytes in the machine's own byte order with no
// field names or type marks. Decoder can only make sense of them by reading the same types in the
// same order.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}
  template <typename T>
  void pod(const T& value) {
    // Copying the raw bytes of a type that owns memory, such as a string, would store its pointers
    // and not its contents.
    static_assert(std::is_trivially_copyable_v<T>);
    out_.append(reinterpret_cast<const char*>(&value), sizeof(T));
  }
  // The size goes first as 8 bytes, so "chr1" takes 12 bytes and an empty string 8.
  void text(const std::string& value) {
    pod(static_cast<uint64_t>(value.size()));
    out_.append(value);
  }
  // A presence byte, then the value only when there is one: an absent double takes 1 byte, a
  // present one 9.
  template <typename T>
  void optional_pod(const std::optional<T>& value) {
    pod(static_cast<uint8_t>(value.has_value()));
    if (value) pod(*value);
  }
  void optional_text(const std::optional<std::string>& value) {
    pod(static_cast<uint8_t>(value.has_value()));
    if (value) text(*value);
  }

 private:
  std::string& out_;
};

// Reads back what Encoder wrote, taking bytes off the front of a view. The viewed block must
// outlive it; strings are copied out. A read that runs short doesn't throw but sets a flag that
// stays set, so a caller may decode a whole record and check once at the end.
class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}
  bool failed() const { return failed_; }
  template <typename T>
  void pod(T& value) {
    // On a short read the value keeps what it held, which is why callers set their counts and
    // presence bytes to 0 first.
    if (in_.size() < sizeof(T)) {
      failed_ = true;
      return;
    }
    // Fields lie at any offset in the block, so the value is copied out and not read through a
    // cast pointer that might be misaligned.
    std::memcpy(&value, in_.data(), sizeof(T));
    in_.remove_prefix(sizeof(T));
  }
  void text(std::string& value) {
    uint64_t size = 0;
    pod(size);
    // The size is compared in its full 64 bits before it is used, so a wrong one never reaches the
    // assignment.
    if (failed_ || in_.size() < size) {
      failed_ = true;
      return;
    }
    value.assign(in_.data(), static_cast<size_t>(size));
    in_.remove_prefix(static_cast<size_t>(size));
  }
  template <typename T>
  void optional_pod(std::optional<T>& value) {
    uint8_t present = 0;
    pod(present);
    // An absent value leaves the optional as it was, not reset: the target must start out empty.
    if (present == 0 || failed_) return;
    T held{};
    pod(held);
    value = held;
  }
  void optional_text(std::optional<std::string>& value) {
    uint8_t present = 0;
    pod(present);
    if (present == 0 || failed_) return;
    text(value.emplace());
  }

 private:
  std::string_view in_;
  bool failed_ = false;
};

// Must match decode call for call. A swapped pair of same-sized fields would still decode without
// an error, each into the other's place.
void encode(const ReadRecord& read, Encoder& out) {
  out.optional_pod(read.end_a_fraction);
  out.optional_pod(read.identity);
  out.optional_pod(read.pt_length);
  out.optional_pod(read.clip_tail_length);
  out.pod(static_cast<uint8_t>(read.priming.has_value()));
  if (read.priming) {
    out.pod(read.priming->a_fraction);
    out.pod(read.priming->has_pas_signal);
    out.optional_text(read.priming->pas_motif);
    out.optional_pod(read.priming->pas_distance);
    out.pod(read.priming->is_internal_priming);
  }
  out.text(read.read_name);
  out.text(read.dataset);
  out.text(read.chromosome);
  out.pod(static_cast<uint64_t>(read.positions.size()));
  for (int64_t position : read.positions) out.pod(position);
  out.text(read.cigar);
  out.optional_text(read.custom_label);
  out.optional_text(read.allelic_label);
  out.optional_text(read.start_support);
  out.optional_text(read.end_support);
  out.pod(read.start);
  out.pod(read.end);
  out.pod(read.read_length);
  out.pod(read.ambiguous_mask);
  out.pod(read.supported_mask);
  out.pod(read.coverage);
  out.pod(read.read_index);
  out.pod(read.n_exons);
  out.pod(read.corrections);
  out.pod(read.noncanonical_junctions);
  out.pod(read.canonical_junctions);
  out.pod(read.micro_insertions);
  out.pod(read.micro_deletions);
  out.pod(read.clip5);
  out.pod(read.clip3);
  out.pod(read.flag);
  out.pod(read.strand);
  out.pod(read.cap_signature);
  out.pod(read.remote_tail);
  out.pod(read.quant_only);
  out.pod(read.small_rna);
}

// Expects a newly made record, as pop gives it: positions are appended and absent optionals are
// not cleared.
void decode(Decoder& in, ReadRecord& read) {
  in.optional_pod(read.end_a_fraction);
  in.optional_pod(read.identity);
  in.optional_pod(read.pt_length);
  in.optional_pod(read.clip_tail_length);
  uint8_t priming = 0;
  in.pod(priming);
  if (priming != 0) {
    InternalPrimingCheck& check = read.priming.emplace();
    in.pod(check.a_fraction);
    in.pod(check.has_pas_signal);
    in.optional_text(check.pas_motif);
    in.optional_pod(check.pas_distance);
    in.pod(check.is_internal_priming);
  }
  in.text(read.read_name);
  in.text(read.dataset);
  in.text(read.chromosome);
  uint64_t positions = 0;
  in.pod(positions);
  if (in.failed()) return;
  // Grown one by one without reserving, so that a wrong count ends at the block's end instead of
  // asking for that much room.
  for (uint64_t k = 0; k < positions && !in.failed(); ++k) in.pod(read.positions.emplace_back());
  in.text(read.cigar);
  in.optional_text(read.custom_label);
  in.optional_text(read.allelic_label);
  in.optional_text(read.start_support);
  in.optional_text(read.end_support);
  in.pod(read.start);
  in.pod(read.end);
  in.pod(read.read_length);
  in.pod(read.ambiguous_mask);
  in.pod(read.supported_mask);
  in.pod(read.coverage);
  in.pod(read.read_index);
  in.pod(read.n_exons);
  in.pod(read.corrections);
  in.pod(read.noncanonical_junctions);
  in.pod(read.canonical_junctions);
  in.pod(read.micro_insertions);
  in.pod(read.micro_deletions);
  in.pod(read.clip5);
  in.pod(read.clip3);
  in.pod(read.flag);
  in.pod(read.strand);
  in.pod(read.cap_signature);
  in.pod(read.remote_tail);
  in.pod(read.quant_only);
  in.pod(read.small_rna);
}

// Reads errno, so it must be called right after the call that failed.
CoreError spill_error(const std::string& path, std::string_view what) {
  return CoreError::make(ErrorKind::Io,
                         strfmt("cannot {} the read records set aside in {}: {}", what, path, std::strerror(errno)));
}

}  // namespace

ReadRecordSpill::~ReadRecordSpill() {
  if (file_ != nullptr) std::fclose(file_);
}

// Adds the records as one block at the end and leaves the vector empty. They are released before
// the write, so after a write error the caller no longer has them; after a failed create they are
// untouched.
Status ReadRecordSpill::push(const std::string& directory, std::vector<ReadRecord>& records) {
  // The file is made at the first push, and its name removed once it is open: the open handle
  // keeps the data reachable, and the system frees the space when it is closed, even if the
  // process dies.
  if (file_ == nullptr) {
    path_ = directory + "/.read_records.spill";
    file_ = std::fopen(path_.c_str(), "w+b");
    if (file_ == nullptr) return spill_error(path_, "create");
    ::unlink(path_.c_str());
  }
  std::string block;
  Encoder out(block);
  out.pod(static_cast<uint64_t>(records.size()));
  for (const ReadRecord& read : records) encode(read, out);
  std::vector<ReadRecord>().swap(records);  // its room as well
  const uint64_t length = block.size();
  // Push and pop share one stream, so each seeks to its own offset first. The flush brings out a
  // full disk here and not at some later call.
  if (std::fseek(file_, static_cast<long>(write_offset_), SEEK_SET) != 0 ||
      std::fwrite(&length, sizeof(length), 1, file_) != 1 ||
      std::fwrite(block.data(), 1, block.size(), file_) != block.size() || std::fflush(file_) != 0)
    return spill_error(path_, "write");
  // Moved only after the whole block is written, so the next push overwrites a partial one. A
  // 100-byte block at 0 puts the next at 108.
  write_offset_ += static_cast<int64_t>(sizeof(length) + block.size());
  return ok_status();
}

// Gives the blocks back oldest first, each once. Popping more often than was pushed is an error,
// not an empty result; an empty vector pushed comes back as an empty vector.
Result<std::vector<ReadRecord>> ReadRecordSpill::pop() {
  uint64_t length = 0;
  if (file_ == nullptr || read_offset_ >= write_offset_ ||
      std::fseek(file_, static_cast<long>(read_offset_), SEEK_SET) != 0 ||
      std::fread(&length, sizeof(length), 1, file_) != 1)
    return spill_error(path_, "read");
  std::string block(static_cast<size_t>(length), '\0');
  if (std::fread(block.data(), 1, block.size(), file_) != block.size()) return spill_error(path_, "read");
  // Moved before decoding, so a block that fails to decode is not given again.
  read_offset_ += static_cast<int64_t>(sizeof(length) + length);
  Decoder in(block);
  uint64_t count = 0;
  in.pod(count);
  std::vector<ReadRecord> records;
  records.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count && !in.failed(); ++i) decode(in, records.emplace_back());
  if (in.failed())
    return CoreError::make(ErrorKind::Io, strfmt("the read records set aside in {} are cut short", path_));
  return records;
}

}  // namespace quilvane
