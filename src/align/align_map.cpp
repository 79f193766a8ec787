// Batch mapping: each batch of reads is mapped in parallel, every kept region
// formatted as a SAM line by minimap2 and parsed at once into a BAM record
// against the shared header; records come out in read order. Also the BAM
// writer and the unsorted job.
#include <htslib/sam.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/interrupt.h"
#include "align/align_internal.h"
#include "core/pool.h"
#include "core/strfmt.h"
#include "mmpriv.h"

namespace quilvane {
namespace {

// Reads per mapping task: never fewer than 16, small enough to balance
// reads of very different lengths across the workers.
constexpr size_t kReadsPerTask = 16;

// The longest query name a BAM record holds (its length byte counts the NUL).
constexpr size_t kLongestReadName = 254;

CoreError hts_error(std::string text) { return CoreError::make(ErrorKind::Hts, std::move(text)); }

// What one task produced: its reads' records in read order and their counts,
// or the first read whose SAM text did not parse.
struct TaskOutput {
  std::vector<BamRecord> records;
  AlignmentCounts counts;
  std::optional<CoreError> error;
};

// One minimap2 thread buffer and one SAM line buffer per task.
struct TaskBuffers {
  mm_tbuf_t* thread_buffer = mm_tbuf_init();
  kstring_t line{0, 0, nullptr};
  ~TaskBuffers() {
    mm_tbuf_destroy(thread_buffer);
    std::free(line.s);
  }
  TaskBuffers() = default;
  TaskBuffers(const TaskBuffers&) = delete;
  TaskBuffers& operator=(const TaskBuffers&) = delete;
};

struct RegionsFree {
  mm_reg1_t* regions;
  int count;
  ~RegionsFree() {
    for (int i = 0; i < count; ++i) std::free(regions[i].p);
    std::free(regions);
  }
};

Status parse_line(const MappingContext& context, kstring_t& line, std::vector<BamRecord>& records) {
  BamRecord record(bam_init1());
  if (!record) return hts_error("out of memory for a BAM record");
  if (sam_parse1(&line, context.header.get(), record.get()) < 0) {
    // The parser cuts fields at their tabs in place; put them back.
    for (size_t i = 0; i < line.l; ++i) {
      if (line.s[i] == '\0') line.s[i] = '\t';
    }
    const std::string_view text(line.s, line.l);
    std::string cause;
    // htslib only prints this cause; the usual one for reads of a FASTQ.
    if (const size_t name = std::min(text.find('\t'), text.size()); name > kLongestReadName)
      cause = strfmt(" (the read name is {} bytes long; a BAM record holds at most {}: shorten the read names)", name,
                     kLongestReadName);
    return hts_error(strfmt("SAM record from minimap2: error parsing SAM record: {}{}", text, cause));
  }
  records.push_back(std::move(record));
  return ok_status();
}

Status map_one_read(const MappingContext& context, const mm_bseq1_t& read, TaskBuffers& buffers,
                    TaskOutput& out) {
  const mm_idx_t* index = context.index.get();
  const mm_mapopt_t& options = context.mapping_options;
  const int64_t flag = options.flag;
  int region_count = 0;
  mm_reg1_t* regions = nullptr;
  const int length = read.l_seq;
  const char* bases = read.seq;
  mm_map_frag(index, 1, &length, &bases, &region_count, &regions, buffers.thread_buffer, &options, read.name);
  const RegionsFree free_regions{regions, region_count};
  const int repetitive_length = buffers.thread_buffer->rep_len;

  uint64_t primary = 0, supplementary = 0, secondary = 0;
  for (int i = 0; i < region_count; ++i) {
    const mm_reg1_t& region = regions[i];
    const bool is_secondary = region.id != region.parent;
    if ((flag & MM_F_NO_PRINT_2ND) && is_secondary) continue;
    if (is_secondary) ++secondary;
    else if (region.sam_pri) ++primary;
    else ++supplementary;
    mm_write_sam3(&buffers.line, index, &read, 0, i, 1, &region_count, &regions, nullptr, flag, repetitive_length);
    QV_TRY(parse_line(context, buffers.line, out.records));
  }
  if (region_count == 0) {
    mm_write_sam3(&buffers.line, index, &read, 0, -1, 1, &region_count, &regions, nullptr, flag, repetitive_length);
    QV_TRY(parse_line(context, buffers.line, out.records));
  }
  out.counts.primary += primary;
  out.counts.supplementary += supplementary;
  out.counts.secondary += secondary;
  if (primary == 0 && supplementary == 0 && secondary == 0) ++out.counts.unmapped;
  return ok_status();
}

// Maps and parses one batch; the records of all its reads in read order.
Status map_batch(const MappingContext& context, const ReadBatch& batch, WorkerPool& pool,
                 std::vector<BamRecord>& records, AlignmentCounts& counts) {
  const size_t reads = batch.reads.size();
  const size_t tasks = (reads + kReadsPerTask - 1) / kReadsPerTask;
  std::vector<TaskOutput> outputs(tasks);
  // The tasks go to the pool in rounds, with a check for Ctrl-C between
  // them, so that a large batch of long reads stops within a round.
  const size_t round = std::max<size_t>(1, pool.size() * 8);
  for (size_t begin = 0; begin < tasks; begin += round) {
    QV_TRY(check_interrupt());
    pool.parallel_for(begin, std::min(tasks, begin + round), 1, [&](size_t first_task, size_t end_task) {
      TaskBuffers buffers;
      for (size_t task = first_task; task < end_task; ++task) {
        TaskOutput& out = outputs[task];
        const size_t end_read = std::min(reads, (task + 1) * kReadsPerTask);
        for (size_t r = task * kReadsPerTask; r < end_read; ++r) {
          Status status = map_one_read(context, batch.reads[r], buffers, out);
          if (!status.ok()) {
            out.error = std::move(status).error();
            break;
          }
        }
      }
    });
  }

  size_t total = 0;
  for (TaskOutput& out : outputs) {
    if (out.error) return std::move(*out.error);
    total += out.records.size();
  }
  counts.reads += reads;
  records.clear();
  records.reserve(total);
  for (TaskOutput& out : outputs) {
    counts.unmapped += out.counts.unmapped;
    counts.primary += out.counts.primary;
    counts.supplementary += out.counts.supplementary;
    counts.secondary += out.counts.secondary;
    for (BamRecord& record : out.records) records.push_back(std::move(record));
    std::vector<BamRecord>().swap(out.records);
  }
  return ok_status();
}

// Joins the read-ahead thread however the batch ends.
struct ThreadJoin {
  std::thread& thread;
  ~ThreadJoin() {
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

BamWriter::~BamWriter() {
  if (file != nullptr) sam_close(file);
}

BamWriter::BamWriter(BamWriter&& other) noexcept
    : file(other.file), header(std::move(other.header)), path(std::move(other.path)) {
  other.file = nullptr;
}

BamWriter& BamWriter::operator=(BamWriter&& other) noexcept {
  if (this != &other) {
    if (file != nullptr) sam_close(file);
    file = other.file;
    other.file = nullptr;
    header = std::move(other.header);
    path = std::move(other.path);
  }
  return *this;
}

Status BamWriter::write(const bam1_t* record) {
  if (sam_write1(file, header.get(), record) < 0) return hts_error("failed to write BAM/BCF record (out of disk space?)");
  return ok_status();
}

Status BamWriter::close() {
  samFile* closing = file;
  file = nullptr;
  if (closing != nullptr && sam_close(closing) < 0) return hts_error(strfmt("Failed to close {}", path));
  return ok_status();
}

Result<BamWriter> open_bam_writer(const std::string& path, const std::string& header_text) {
  QV_ASSIGN_OR_RETURN(const std::string c_path, path_to_cstring(path));
  BamWriter writer;
  writer.path = path;
  writer.header.reset(sam_hdr_parse(header_text.size(), header_text.c_str()));
  if (!writer.header) return hts_error("cannot parse the BAM header");
  writer.file = sam_open(c_path.c_str(), "wb");
  if (writer.file == nullptr) return hts_error(strfmt("unable to open SAM/BAM/CRAM file at {}", path));
  return writer;
}

Status set_writer_threads(BamWriter& writer, int threads) {
  if (hts_set_threads(writer.file, threads) != 0) {
    return hts_error("error setting threads for file reading");
  }
  return ok_status();
}

Status write_bam_header(BamWriter& writer) {
  if (sam_hdr_write(writer.file, writer.header.get()) < 0) {
    return hts_error(strfmt("failed to write the BAM header of {}", writer.path));
  }
  return ok_status();
}

Result<AlignmentCounts> run_batch_loop(const MappingContext& context, const std::string& reads_path,
                                       WorkerPool& pool, const BatchConsumer& consume) {
  QV_ASSIGN_OR_RETURN(std::unique_ptr<ReadFile> file, ReadFile::open(reads_path));
  const int64_t batch_bases = context.mapping_options.mini_batch_size;
  const bool with_comment = (context.mapping_options.flag & MM_F_COPY_COMMENT) != 0;

  AlignmentCounts counts;
  std::vector<BamRecord> records;
  std::optional<Result<ReadBatch>> next(file->read_batch(batch_bases, with_comment));
  while (true) {
    if (!next->ok()) return std::move(*next).error();
    QV_TRY(check_interrupt());
    ReadBatch batch = std::move(*next).value();
    next.reset();
    if (batch.reads.empty()) break;

    // The next batch is read while this one is mapped and handed on.
    std::thread reader([&] { next.emplace(file->read_batch(batch_bases, with_comment)); });
    ThreadJoin join{reader};
    Status mapped = map_batch(context, batch, pool, records, counts);
    if (!mapped.ok()) {
      // A record that cannot be written quotes the read: say whose it is.
      CoreError error = std::move(mapped).error();
      if (error.kind == ErrorKind::Hts) error.text = strfmt("{}: {}", reads_path, error.text);
      return error;
    }
    batch = ReadBatch{};
    QV_TRY(consume(records));
    records.clear();
    reader.join();
  }
  return counts;
}

Result<AlignmentCounts> run_unsorted_job(const MappingContext& context, uint64_t threads, const AlignJob& job,
                                         WorkerPool& pool, const AlignTargets* targets) {
  // The header as htslib renders the shared one.
  const char* rendered = sam_hdr_str(context.header.get());
  if (rendered == nullptr) return hts_error("cannot render the BAM header");
  const std::string header_text = rendered;
  Result<BamWriter> opened = open_bam_writer(targets != nullptr ? targets->bam : job.output_path, header_text);
  if (!opened.ok()) {
    CoreError error = std::move(opened).error();
    if (error.kind == ErrorKind::Hts) error.text = strfmt("{}: {}", job.output_path, error.text);
    return error;
  }
  BamWriter writer = std::move(opened).value();
  QV_TRY(set_writer_threads(writer, capped_threads(threads, 8)));
  QV_TRY(write_bam_header(writer));

  Result<AlignmentCounts> counts =
      run_batch_loop(context, job.reads_path, pool, [&](std::vector<BamRecord>& records) -> Status {
        for (BamRecord& record : records) {
          QV_TRY(writer.write(record.get()));
          record.reset();
        }
        return ok_status();
      });
  if (!counts.ok()) return counts;  // the writer closes as it goes out of scope
  QV_TRY(writer.close());
  return counts;
}

}  // namespace quilvane
