// The pass without a genome: every record read on the calling thread, with
// the record gates only and no strand inference or corrections.
#include <htslib/sam.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "core/interrupt.h"
#include "core/strfmt.h"
#include "ingest/bam_reader.h"
#include "ingest/bam_record_tags.h"

namespace quilvane {

namespace {

// Builds the record as a read record, in the one `slot()` gives, when it
// passes the gates; returns whether it did.
template <typename Slot>
bool add_gated_record(const bam1_t& record, const std::vector<std::string>& target_names, const EngineConfig& config,
                      bool keep_cigar_text, Slot&& slot) {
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
  const uint8_t* tags[kTagCount];
  find_aux_tags(record, kRecordTags, tags);
  std::optional<double> identity;
  if (auto md = text_tag(tags[kMd])) {
    identity = md_identity(*md, static_cast<uint64_t>(qlen));
    if (*identity < config.min_identity) return false;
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

}  // namespace

Status stream_read_records(const BamFileTargets& targets, const EngineConfig& config, bool keep_cigar_text,
                           const ReadRecordConsumer& consume) {
  QV_ASSIGN_OR_RETURN(BamFile file, open_for_loading(targets, config));
  uint64_t records_read = 0;
  bam1_t* record = bam_init1();
  struct Release {
    bam1_t* record;
    ~Release() { bam_destroy1(record); }
  } release{record};
  ReadRecord read;
  while (true) {
    QV_ASSIGN_OR_RETURN(bool more, file.read(record));
    if (!more) break;
    if (records_read++ % kInterruptEvery == 0) QV_TRY(check_interrupt());
    read = ReadRecord{};
    if (add_gated_record(*record, targets.target_names, config, keep_cigar_text, [&]() -> ReadRecord& { return read; }))
      QV_TRY(consume(read, record->core.tid));
  }
  return ok_status();
}

Result<std::vector<ReadRecord>> load_read_records(const BamFileTargets& targets, const EngineConfig& config,
                                                  bool keep_cigar_text) {
  QV_ASSIGN_OR_RETURN(BamFile file, open_for_loading(targets, config));

  struct stat info;
  const int64_t file_size = ::stat(targets.bam_path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
  std::vector<ReadRecord> reads;
  uint64_t records_read = 0;
  bam1_t* record = bam_init1();
  struct Release {
    bam1_t* record;
    ~Release() { bam_destroy1(record); }
  } release{record};
  while (true) {
    QV_ASSIGN_OR_RETURN(bool more, file.read(record));
    if (!more) break;
    if (records_read % kInterruptEvery == 0) QV_TRY(check_interrupt());
    // Once a few thousand records show the file's bytes per record, room for
    // the whole file is taken at once instead of by repeated doubling. The
    // margin is generous: pages of room never used are never touched, while
    // an estimate a little short would double the whole list.
    if (++records_read == kSizingSample) {
      const int64_t consumed = file.compressed_offset();
      if (consumed > 0 && file_size > consumed) {
        const double expected = static_cast<double>(reads.size()) * static_cast<double>(file_size) /
                                static_cast<double>(consumed) * 1.3 + static_cast<double>(kSizingSample);
        reads.reserve(static_cast<size_t>(std::min(expected, 1e9)));
      }
    }
    add_gated_record(*record, targets.target_names, config, keep_cigar_text,
                     [&]() -> ReadRecord& { return reads.emplace_back(); });
  }
  return reads;
}

}  // namespace quilvane
