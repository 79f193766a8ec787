// The pass without a genome: every record read on the calling thread, with
// the record gates only and no strand inference or corrections.
#include <htslib/sam.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "bam_reader.h"
#include "strfmt.h"

namespace quilvane {

namespace {

// The view points into the record's own data, just past the type byte, so it goes stale once the
// record is read into again or freed. Text that must last is copied, as label_tag does through
// utf8_lossy. A tag stored with a type other than Z counts as absent.
std::optional<std::string_view> text_tag(const bam1_t& record, const char tag[2]) {
  const uint8_t* data = bam_aux_get(&record, tag);
  if (data == nullptr || *data != 'Z') return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(data + 1));
}

std::optional<std::string> label_tag(const bam1_t& record, const char tag[2]) {
  const std::optional<std::string_view> text = text_tag(record, tag);
  if (!text) return std::nullopt;
  return utf8_lossy(*text);
}

// The record as a read record, or nothing when a gate fails.
std::optional<ReadRecord> gated_record(const bam1_t& record, const std::vector<std::string>& target_names,
                                       const EngineConfig& config) {
  const RecordFields fields = record_fields(record);
  // Only a bare forward or reverse alignment passes: any further bit, such as unmapped, paired,
  // secondary or supplementary, makes the flag differ from both 0 and 16.
  if (fields.flag != 0 && fields.flag != 16) return std::nullopt;
  if (fields.mapq < config.min_mapq) return std::nullopt;
  // tid indexes target_names further down, so a negative or too large value has to be turned away
  // first.
  if (fields.tid < 0 || static_cast<size_t>(fields.tid) >= target_names.size()) return std::nullopt;
  const int64_t qlen = fields.sequence.length;
  if (qlen < config.min_length) return std::nullopt;
  const SoftClipCheck clips =
      check_soft_clips(fields.sequence, fields.cigar, config.max_soft_clip, config.coverage_excludes_polya);
  if (!clips.verdict) return std::nullopt;
  const double coverage = aligned_coverage(fields.cigar, clips.clip_total);
  if (coverage < config.min_coverage) return std::nullopt;
  std::optional<double> identity;
  // The identity gate binds only records that carry MD. Without the tag, identity stays empty and
  // the record passes.
  if (auto md = text_tag(record, "MD")) {
    identity = md_identity(*md, static_cast<uint64_t>(qlen));
    if (*identity < config.min_identity) return std::nullopt;
  }

  ReadRecord read;
  read.identity = identity;
  read.coverage = coverage;
  read.read_name = utf8_lossy(fields.query_name);
  if (auto dataset = text_tag(record, config.use_cb_tag ? "CB" : "RG")) read.dataset = utf8_lossy(*dataset);
  read.chromosome = target_names[fields.tid];
  // The 0-based pos0 becomes a 1-based closed interval: pos0 99 with a reference span of 50 gives
  // start 100 and end 149.
  read.start = fields.pos0 + 1;
  read.end = fields.pos0 + cigar_reference_span(fields.cigar);
  std::vector<int64_t> introns = cigar_introns(fields.cigar, read.start);
  read.positions.reserve(introns.size() + 2);
  read.positions.push_back(read.start);
  // Introns come as a flat list of first and last base in turn. Stepping one base outwards gives
  // the exon bounds: an intron 201 to 300 adds 200 and 301.
  for (size_t i = 0; i < introns.size(); ++i) read.positions.push_back(i % 2 == 0 ? introns[i] - 1 : introns[i] + 1);
  read.positions.push_back(read.end);
  // Positions run 5' to 3', so a reverse read lists them from the highest coordinate down.
  if (fields.flag == 16) std::reverse(read.positions.begin(), read.positions.end());
  read.n_exons = static_cast<uint32_t>(read.positions.size() / 2);
  read.canonical_junctions = static_cast<uint32_t>(introns.size() / 2);
  read.cigar = cigar_text(fields.cigar);
  read.read_length = qlen;
  read.flag = fields.flag;
  read.strand = fields.flag == 16 ? 1 : 0;

  if (const uint8_t* fa = bam_aux_get(&record, "fA"); fa != nullptr && (*fa == 'f' || *fa == 'd'))
    read.end_a_fraction = bam_aux2f(fa);
  read.custom_label = label_tag(record, "lC");
  read.allelic_label = label_tag(record, "lA");
  read.start_support = label_tag(record, "tS");
  read.end_support = label_tag(record, "tE");
  // Only integer-typed values are taken; with another type pt_length keeps its default.
  if (const uint8_t* pt = bam_aux_get(&record, "pt"); pt != nullptr) {
    switch (*pt) {
      case 'c': case 'C': case 's': case 'S': case 'i': case 'I':
        read.pt_length = bam_aux2i(pt);
        break;
      default:
        break;
    }
  }
  return read;
}

}  // namespace

Result<BamFileTargets> open_bam_file(const std::string& path) {
  // Checking the path first lets a missing file be reported as an I/O error, apart from a file
  // that exists but cannot be opened as BAM.
  struct stat info;
  if (::stat(path.c_str(), &info) != 0)
    return CoreError::make(ErrorKind::BamSamIo, strfmt("BAM file does not exist: {}", path));
  auto opened = BamFile::open(path);
  if (!opened.ok()) return CoreError::make(ErrorKind::Hts, strfmt("Failed to open BAM: {}", opened.error().text));
  return BamFileTargets{path, opened.value().target_names()};
}

Result<std::vector<ReadRecord>> load_read_records(const BamFileTargets& targets, const EngineConfig& config) {
  auto opened = BamFile::open(targets.bam_path);
  if (!opened.ok()) return CoreError::make(ErrorKind::Hts, strfmt("Failed to open BAM: {}", opened.error().text));
  BamFile file = std::move(opened).value();
  // Zero threads becomes one, and the upper bound keeps the cast to int from overflowing.
  const uint64_t threads = std::clamp<uint64_t>(config.threads, 1, std::numeric_limits<int>::max());
  Status threads_set = file.set_threads(static_cast<int>(threads));
  if (!threads_set.ok())
    return CoreError::make(ErrorKind::Hts, strfmt("Failed to set threads: {}", threads_set.error().text));

  std::vector<ReadRecord> reads;
  bam1_t* record = bam_init1();
  // Frees the record on every way out, including an early return from inside the loop.
  struct Release {
    bam1_t* record;
    ~Release() { bam_destroy1(record); }
  } release{record};
  while (true) {
    QV_ASSIGN_OR_RETURN(bool more, file.read(record));
    if (!more) break;
    // One record buffer serves the whole loop, so a kept read must own its data before the next
    // pass overwrites the buffer.
    if (std::optional<ReadRecord> read = gated_record(*record, targets.target_names, config))
      reads.push_back(std::move(*read));
  }
  return reads;
}

}  // namespace quilvane
