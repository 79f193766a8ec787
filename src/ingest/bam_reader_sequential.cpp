// The pass without a genome: every record through the record gates only, no
// strand inference or corrections; the records are read on a thread of their
// own, built in batches on the pool and handed on in file order.
#include <htslib/sam.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "core/channel.h"
#include "core/interrupt.h"
#include "core/pool.h"
#include "core/strfmt.h"
#include "ingest/bam_reader.h"
#include "ingest/bam_record_tags.h"

namespace quilvane {

namespace {

// Builds the record as a read record, in the one `slot()` gives, when it
// passes the gates; returns whether it did. A record that reaches the
// identity gate adds one to `identity_reached`, one it removes to
// `identity_removed`.
template <typename Slot>
bool add_gated_record(const bam1_t& record, const std::vector<std::string>& target_names, const EngineConfig& config,
                      bool keep_cigar_text, Slot&& slot, uint64_t& identity_reached, uint64_t& identity_removed) {
  const RecordFields fields = record_fields(record);
  if (fields.flag != 0 && fields.flag != 16) return false;
  if (fields.mapq < config.min_mapq) return false;
  if (fields.tid < 0 || static_cast<size_t>(fields.tid) >= target_names.size()) return false;
  const int64_t qlen = fields.sequence.length;
  if (qlen < config.min_length) return false;
  const SoftClipCheck clips =
      check_soft_clips(fields.sequence, fields.cigar, config.max_soft_clip, config.coverage_excludes_polya);
  if (!clips.verdict) return false;
  const double coverage = aligned_coverage(fields.cigar, clips.clip_total);
  if (coverage < config.min_coverage) return false;
  ++identity_reached;
  const uint8_t* tags[kTagCount];
  find_aux_tags(record, kRecordTags, tags);
  std::optional<double> identity;
  if (auto md = text_tag(tags[kMd])) {
    identity = md_identity(*md, static_cast<uint64_t>(qlen));
    if (*identity < config.min_identity) {
      ++identity_removed;
      return false;
    }
  }

  ReadRecord& read = slot();
  read.identity = identity;
  read.coverage = coverage;
  read.read_name = utf8_lossy(fields.query_name);
  if (auto dataset = text_tag(tags[config.use_cb_tag ? kCb : kRg])) read.dataset = utf8_lossy(*dataset);
  read.chromosome = target_names[fields.tid];
  read.start = fields.pos0 + 1;
  read.end = fields.pos0 + cigar_reference_span(fields.cigar);
  // Start, both sides of every intron, end: built in place.
  size_t introns = 0;
  for (uint32_t entry : fields.cigar) introns += cigar_op(entry) == kCigarRefSkip;
  read.positions.reserve(2 * introns + 2);
  read.positions.push_back(read.start);
  int64_t position = read.start;
  for (uint32_t entry : fields.cigar) {
    const uint32_t op = cigar_op(entry);
    const int64_t len = cigar_len(entry);
    if (op == kCigarRefSkip) {
      read.positions.push_back(position - 1);
      read.positions.push_back(position + len);
    }
    if (cigar_consumes_reference(op)) position += len;
  }
  read.positions.push_back(read.end);
  if (fields.flag == 16) std::reverse(read.positions.begin(), read.positions.end());
  read.n_exons = static_cast<uint32_t>(read.positions.size() / 2);
  read.canonical_junctions = static_cast<uint32_t>(introns);
  if (keep_cigar_text) {
    read.cigar.reserve(fields.cigar.size() * 6);
    append_cigar_text(fields.cigar, read.cigar);
  }
  read.read_length = qlen;
  read.flag = fields.flag;
  read.strand = fields.flag == 16 ? 1 : 0;

  read.end_a_fraction = float_tag(tags[kFa]);
  read.custom_label = label_tag(tags[kLc]);
  read.allelic_label = label_tag(tags[kLa]);
  read.start_support = label_tag(tags[kTs]);
  read.end_support = label_tag(tags[kTe]);
  read.pt_length = int_tag(tags[kPt]);
  return true;
}

}  // namespace

namespace {
constexpr uint64_t kSizingSample = 4096;
// Records between two checks for Ctrl-C.
constexpr uint64_t kInterruptEvery = 1 << 16;
// Batches queued between two stages: each stage has the next batch at hand
// while the batches in flight stay a few megabytes.
constexpr size_t kQueuedBatches = 2;
// Records per pool chunk: a chunk's work (tens of microseconds) well above
// the cost of handing it out.
constexpr size_t kBuildGrain = 16;
}

Result<BamFileTargets> open_bam_file(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0)
    return CoreError::make(ErrorKind::BamSamIo, strfmt("BAM file does not exist: {}", path));
  auto opened = BamFile::open(path);
  if (!opened.ok()) return CoreError::make(ErrorKind::Hts, strfmt("Failed to open BAM: {}", opened.error().text));
  return BamFileTargets{path, opened.value().target_names(), opened.value().coordinate_sorted()};
}

namespace {

Result<BamFile> open_for_loading(const BamFileTargets& targets, const EngineConfig& config) {
  auto opened = BamFile::open(targets.bam_path);
  if (!opened.ok()) return CoreError::make(ErrorKind::Hts, strfmt("Failed to open BAM: {}", opened.error().text));
  BamFile file = std::move(opened).value();
  const uint64_t threads = std::clamp<uint64_t>(config.threads, 1, std::numeric_limits<int>::max());
  Status threads_set = file.set_threads(static_cast<int>(threads));
  if (!threads_set.ok())
    return CoreError::make(ErrorKind::Hts, strfmt("Failed to set threads: {}", threads_set.error().text));
  return file;
}

// A batch of records as the reader thread read them, packed: each record's
// fixed fields, and its variable data back to back in one buffer (at offsets
// kept 8-byte aligned, as htslib's views of the CIGAR need), so that a batch
// takes what its records take and is released whole. The batch holding the
// file's `sample_at`-th record carries the compressed offset right after it
// and the record's place in the batch.
struct RawBatch {
  std::vector<bam1_core_t> cores;
  std::vector<size_t> starts;
  std::vector<uint32_t> lengths;
  std::vector<uint8_t> data;
  int64_t sample_offset = -1;
  size_t sample_index = 0;

  size_t size() const { return cores.size(); }
  void clear() {
    cores.clear();
    starts.clear();
    lengths.clear();
    data.clear();
    sample_offset = -1;
    sample_index = 0;
  }
  void add(const bam1_t& record) {
    const size_t start = (data.size() + 7) & ~size_t{7};
    const uint32_t length = static_cast<uint32_t>(record.l_data);
    data.resize(start + length);
    if (length > 0) std::memcpy(data.data() + start, record.data, length);
    cores.push_back(record.core);
    starts.push_back(start);
    lengths.push_back(length);
  }
  // Record i as htslib sees a record; it only reads the batch's bytes.
  bam1_t record(size_t i) {
    bam1_t view{};
    view.core = cores[i];
    view.data = data.data() + starts[i];
    view.l_data = static_cast<int>(lengths[i]);
    view.m_data = lengths[i];
    return view;
  }
};

// The same batch built: `reads[i]` is record i's read record when `kept[i]`;
// `targets[i]` its reference number.
struct BuiltBatch {
  std::vector<ReadRecord> reads;
  std::vector<int32_t> targets;
  std::vector<uint8_t> kept;
  size_t size = 0;
  int64_t sample_offset = -1;
  size_t sample_index = 0;
};

// A batch, or the error that ends the stream after the batches before it.
template <typename Batch>
using BatchChannel = BoundedChannel<std::variant<Batch, CoreError>>;

// Batches handed back by the stage done with them to the stage that fills
// them, so that their buffers are reused instead of allocated per batch.
template <typename Batch>
class SpareBatches {
 public:
  void give(Batch batch) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spares_.size() < kQueuedBatches + 2) spares_.push_back(std::move(batch));
  }
  std::optional<Batch> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spares_.empty()) return std::nullopt;
    Batch batch = std::move(spares_.back());
    spares_.pop_back();
    return batch;
  }

 private:
  std::mutex mutex_;
  std::vector<Batch> spares_;
};

// The reader thread: the file's records in batches of `batch_records`, then
// the end of the stream or the read error, after the records read before it.
void read_raw_batches(BamFile& file, size_t batch_records, uint64_t sample_at, BatchChannel<RawBatch>& channel,
                      SpareBatches<RawBatch>& spares) {
  auto fresh_batch = [&] {
    RawBatch batch = spares.take().value_or(RawBatch{});
    batch.clear();
    return batch;
  };
  bam1_t* record = bam_init1();
  uint64_t records_read = 0;
  RawBatch batch = fresh_batch();
  while (true) {
    Result<bool> read = file.read(record);
    if (!read.ok()) {
      if (batch.size() == 0 || channel.send(std::move(batch))) channel.send(std::move(read).error());
      break;
    }
    if (!read.value()) {
      if (batch.size() > 0) channel.send(std::move(batch));
      break;
    }
    if (++records_read == sample_at) {
      batch.sample_offset = file.compressed_offset();
      batch.sample_index = batch.size();
    }
    batch.add(*record);
    if (batch.size() >= batch_records) {
      if (!channel.send(std::move(batch))) break;
      batch = fresh_batch();
    }
  }
  bam_destroy1(record);
  file.close();
  channel.close_sender();
}

// The builder thread: each batch's read records built on the pool, every
// chunk writing only its own records' slots, and sent on in file order.
void build_batches(BatchChannel<RawBatch>& input, BatchChannel<BuiltBatch>& output,
                   SpareBatches<RawBatch>& raw_spares, SpareBatches<BuiltBatch>& built_spares,
                   const std::vector<std::string>& target_names, const EngineConfig& config, bool keep_cigar_text,
                   WorkerPool& pool, IdentityGateCounts* identity_gate, PassCounters* counts) {
  while (std::optional<std::variant<RawBatch, CoreError>> message = input.receive()) {
    if (CoreError* error = std::get_if<CoreError>(&*message)) {
      output.send(std::move(*error));
      break;
    }
    RawBatch& raw = std::get<RawBatch>(*message);
    const size_t count = raw.size();
    BuiltBatch built = built_spares.take().value_or(BuiltBatch{});
    if (built.reads.size() < count) built.reads.resize(count);
    built.targets.resize(count);
    built.kept.assign(count, 0);
    built.size = count;
    built.sample_offset = raw.sample_offset;
    built.sample_index = raw.sample_index;
    pool.parallel_for(0, count, kBuildGrain, [&](size_t begin, size_t end) {
      uint64_t identity_reached = 0, identity_removed = 0, passed = 0, unmapped = 0;
      for (size_t i = begin; i < end; ++i) {
        const bam1_t record = raw.record(i);
        ReadRecord& read = built.reads[i];
        built.targets[i] = record.core.tid;
        built.kept[i] = add_gated_record(
            record, target_names, config, keep_cigar_text,
            [&]() -> ReadRecord& {
              read = ReadRecord{};
              return read;
            },
            identity_reached, identity_removed);
        passed += built.kept[i];
        unmapped += !built.kept[i] && (record.core.flag & BAM_FUNMAP) != 0;
      }
      if (identity_gate) {
        identity_gate->records.fetch_add(identity_reached, std::memory_order_relaxed);
        identity_gate->removed.fetch_add(identity_removed, std::memory_order_relaxed);
      }
      if (counts) {
        counts->records_read.fetch_add(end - begin, std::memory_order_relaxed);
        counts->passed.fetch_add(passed, std::memory_order_relaxed);
        counts->filtered.fetch_add(end - begin - passed, std::memory_order_relaxed);
        counts->unmapped.fetch_add(unmapped, std::memory_order_relaxed);
      }
    });
    raw_spares.give(std::move(raw));
    if (!output.send(std::move(built))) break;
  }
  output.close_sender();
}

// Every record of the file through the gates, built on the pool in batches
// and handed to `consume` in file order on the calling thread: the file is
// read on one thread and the batches built from another, so reading,
// building and consuming overlap. `on_sample` sees the compressed offset
// right after the `sample_at`-th record, before that record is consumed.
Status build_records_in_order(const BamFileTargets& targets, const EngineConfig& config, bool keep_cigar_text,
                              size_t batch_records, uint64_t sample_at,
                              const std::function<void(int64_t)>& on_sample, const ReadRecordConsumer& consume,
                              IdentityGateCounts* identity_gate, PassCounters* counts) {
  QV_ASSIGN_OR_RETURN(BamFile file, open_for_loading(targets, config));
  batch_records = std::max<size_t>(batch_records, 1);
  WorkerPool& pool = global_pool();
  BatchChannel<RawBatch> raw_channel(kQueuedBatches);
  BatchChannel<BuiltBatch> built_channel(kQueuedBatches);
  SpareBatches<RawBatch> raw_spares;
  SpareBatches<BuiltBatch> built_spares;
  std::thread reader, builder;
  // Both threads are stopped (their next send fails) and joined on every way
  // out, so neither outlives the file, the channels or the caller's state.
  struct Join {
    BatchChannel<RawBatch>& raw_channel;
    BatchChannel<BuiltBatch>& built_channel;
    std::thread& reader;
    std::thread& builder;
    ~Join() {
      built_channel.close_receiver();
      raw_channel.close_receiver();
      if (builder.joinable()) builder.join();
      if (reader.joinable()) reader.join();
    }
  } join{raw_channel, built_channel, reader, builder};
  try {
    reader = std::thread([&] {
      name_current_thread("qv-bam-read");
      read_raw_batches(file, batch_records, sample_at, raw_channel, raw_spares);
    });
  } catch (const std::system_error& error) {
    return CoreError::make(ErrorKind::Io, strfmt("cannot start the BAM reader: {}", error.what()));
  }
  try {
    builder = std::thread([&] {
      name_current_thread("qv-bam-build");
      build_batches(raw_channel, built_channel, raw_spares, built_spares, targets.target_names, config,
                    keep_cigar_text, pool, identity_gate, counts);
    });
  } catch (const std::system_error& error) {
    return CoreError::make(ErrorKind::Io, strfmt("cannot start the read record builder: {}", error.what()));
  }

  uint64_t records_seen = 0;
  while (std::optional<std::variant<BuiltBatch, CoreError>> message = built_channel.receive()) {
    if (CoreError* error = std::get_if<CoreError>(&*message)) return std::move(*error);
    BuiltBatch& batch = std::get<BuiltBatch>(*message);
    for (size_t i = 0; i < batch.size; ++i) {
      if (records_seen++ % kInterruptEvery == 0) QV_TRY(check_interrupt());
      if (batch.sample_offset >= 0 && i == batch.sample_index && on_sample) on_sample(batch.sample_offset);
      if (batch.kept[i]) QV_TRY(consume(batch.reads[i], batch.targets[i]));
    }
    built_spares.give(std::move(batch));
  }
  return ok_status();
}

}  // namespace

Status stream_read_records(const BamFileTargets& targets, const EngineConfig& config, bool keep_cigar_text,
                           const ReadRecordConsumer& consume, size_t batch_records, IdentityGateCounts* identity_gate,
                           PassCounters* counts) {
  return build_records_in_order(targets, config, keep_cigar_text, batch_records, 0, {}, consume, identity_gate,
                                counts);
}

Result<std::vector<ReadRecord>> load_read_records(const BamFileTargets& targets, const EngineConfig& config,
                                                  bool keep_cigar_text, size_t batch_records,
                                                  IdentityGateCounts* identity_gate, PassCounters* counts) {
  struct stat info;
  const int64_t file_size = ::stat(targets.bam_path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
  std::vector<ReadRecord> reads;
  // Once a few thousand records show the file's bytes per record, room for
  // the whole file is taken at once instead of by repeated doubling. The
  // margin is generous: pages of room never used are never touched, while
  // an estimate a little short would double the whole list.
  auto size_from_sample = [&](int64_t consumed) {
    if (consumed <= 0 || file_size <= consumed) return;
    const double expected = static_cast<double>(reads.size()) * static_cast<double>(file_size) /
                            static_cast<double>(consumed) * 1.3 + static_cast<double>(kSizingSample);
    reads.reserve(static_cast<size_t>(std::min(expected, 1e9)));
  };
  QV_TRY(build_records_in_order(targets, config, keep_cigar_text, batch_records, kSizingSample, size_from_sample,
                                [&](ReadRecord& read, int32_t) {
                                  reads.push_back(std::move(read));
                                  return ok_status();
                                },
                                identity_gate, counts));
  return reads;
}

}  // namespace quilvane
