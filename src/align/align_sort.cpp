// Coordinate sorting of a job's records: an in-memory buffer sorted and
// written at once when it stays under the budget, otherwise sorted chunk
// files (in a directory of the job's own) merged k-way into the output; then
// the BAI index.
#include <fcntl.h>
#include <htslib/hts.h>
#include <htslib/sam.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <limits>
#include <queue>
#include <system_error>
#include <utility>

#include "align/align_internal.h"
#include "core/descriptor.h"
#include "core/pool.h"
#include "core/strfmt.h"
#include "outputs/folder_entries.h"

namespace quilvane {
namespace fs = std::filesystem;

namespace {

// Turns the stream of mapped records into a coordinate-sorted, indexed BAM within a memory budget.
// The job buffers each batch with its sort keys; when the estimated size reaches the budget, the
// buffer is sorted and written as a chunk, and at the end the chunks are merged through a heap
// holding one head record per chunk. A job that never reaches the budget writes its buffer
// straight to the output. Chunks are numbered in input order and each sort is stable, so records
// with equal keys keep their input order on either path. The index is built last, from the closed
// BAM.
constexpr size_t kSequentialSortLimit = 2000;  // also the slice of the parallel sort
constexpr uint64_t kRecordOverhead = 96;
constexpr int kChunkReaderThreads = 2;

CoreError hts_error(std::string text) { return CoreError::make(ErrorKind::Hts, std::move(text)); }

// The chunk files of one job live in a directory made for that job alone, so
// that jobs writing outputs of the same name into one temporary directory
// cannot overwrite each other's chunks. The chunks are reached through the
// directory's descriptor, never by its name: whoever may write the folder
// it lies in can rename it, but cannot send a chunk elsewhere. It goes away
// with the job, whatever the outcome.
class ChunkDirectory {
 public:
  ChunkDirectory(fs::path root, std::string stem) : root_(std::move(root)), stem_(std::move(stem)) {}
  ~ChunkDirectory() {
    // The descriptor is set only once a directory has been made, so a job without chunks has
    // nothing to remove. The contents go first, through the directory's own descriptor, and then
    // its entry in the parent folder.
    if (made_.fd) {
      empty_directory_at(made_.fd.get());
      remove_tree_at(folder_.get(), made_.name, made_.status);
    }
  }
  ChunkDirectory(const ChunkDirectory&) = delete;
  ChunkDirectory& operator=(const ChunkDirectory&) = delete;

  // Created on the first chunk: jobs sorted in memory leave no trace. The
  // path the chunks are written under.
  Result<fs::path> path() {
    // Later chunks share the directory made for the first one.
    if (made_.fd) return through_;
    const std::string shown = strfmt("cannot create a sort directory in {}", root_.string());
    if (!folder_) folder_.reset(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder_) return CoreError::from_errno(errno, shown);
    QV_ASSIGN_OR_RETURN(made_, make_private_folder_at(folder_.get(), shown, stem_ + ".sort-"));
    // htslib opens files by path, so the descriptor is offered as one. The path works only in this
    // process and only while made_.fd stays open, so chunks must be written and merged during this
    // object's lifetime.
    through_ = strfmt("/proc/self/fd/{}", made_.fd.get());
    return through_;
  }
  // `error` with the chunks named under the directory's place.
  CoreError shown_in_place(CoreError error) const {
    if (!made_.fd) return error;
    // A message would otherwise name /proc/self/fd and a number, which means nothing to the user
    // once the job has ended.
    return quilvane::shown_in_place(std::move(error), through_.string() + "/", (root_ / made_.name).string() + "/");
  }

 private:
  fs::path root_;
  std::string stem_;
  Descriptor folder_;  // O_PATH
  PrivateFolder made_;
  fs::path through_;
};

// One open chunk in the merge, with head holding its next unwritten record. The destructor closes
// the file, so copying is disabled, and code that closes the file itself must first set the
// pointer to null.
struct ChunkReader {
  samFile* file = nullptr;
  BamHeader header;
  BamRecord head;
  std::string path;
  ~ChunkReader() {
    if (file != nullptr) sam_close(file);
  }
  ChunkReader() = default;
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;
};

// Reads the chunk's next record into its head; false at the end.
Result<bool> advance(ChunkReader& reader) {
  // The head's storage is reused for each read, so the previous record must be written out before
  // this call. htslib returns -1 at a proper end of file and lower values for damaged data, which
  // must not pass for the end of a chunk.
  const int status = sam_read1(reader.file, reader.header.get(), reader.head.get());
  if (status >= 0) return true;
  if (status == -1) return false;
  if (status == -2) return hts_error("truncated record in SAM/BAM/CRAM file");
  return hts_error("invalid record in SAM/BAM/CRAM file");
}

// Leaves head allocated but unread; advance must be called before it is used. If a step fails, the
// file stays with the reader, whose destructor closes it.
Status open_chunk(const std::string& path, ChunkReader& reader) {
  reader.path = path;
  reader.file = sam_open(path.c_str(), "rb");
  if (reader.file == nullptr) return hts_error(strfmt("unable to open SAM/BAM/CRAM file at {}", path));
  if (hts_set_threads(reader.file, kChunkReaderThreads) != 0) return hts_error("error setting threads for file reading");
  reader.header.reset(sam_hdr_read(reader.file));
  if (!reader.header) return hts_error(strfmt("cannot read the header of {}", path));
  reader.head.reset(bam_init1());
  if (!reader.head) return hts_error("out of memory for a BAM record");
  return ok_status();
}

// The members are not in comparison order: position is compared before reverse. The braced return
// in heap_entry depends on the order here.
struct HeapEntry {
  uint32_t reference;
  uint32_t reverse;
  uint64_t position;
  size_t chunk;
};

// Orders the heap smallest first: coordinate key, then the lower chunk.
struct HeapAfter {
  // std::priority_queue keeps the greatest element on top, so the comparisons are turned round to
  // bring up the smallest key.
  bool operator()(const HeapEntry& a, const HeapEntry& b) const {
    if (a.reference != b.reference) return a.reference > b.reference;
    if (a.position != b.position) return a.position > b.position;
    if (a.reverse != b.reverse) return a.reverse > b.reverse;
    // Lower chunks hold earlier input, so this tie-break keeps the merge stable.
    return a.chunk > b.chunk;
  }
};

// Negative values become the largest unsigned ones, which puts reads without a reference after all
// the others, as a coordinate-sorted BAM needs. A reverse read with tid 0 and pos 99 gets
// reference 0, position 99, reverse 1; one with tid -1 gets reference 4294967295.
HeapEntry heap_entry(const bam1_t* record, size_t chunk) {
  const uint32_t reference = record->core.tid < 0 ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(record->core.tid);
  const uint64_t position = record->core.pos < 0 ? std::numeric_limits<uint64_t>::max()
                                                 : static_cast<uint64_t>(record->core.pos);
  return {reference, (record->core.flag & BAM_FREVERSE) ? 1u : 0u, position, chunk};
}

Status open_sorted_writer(const std::string& path, const std::string& header_text, uint64_t threads,
                          bool fast_compression, BamWriter& writer) {
  QV_ASSIGN_OR_RETURN(writer, open_bam_writer(path, header_text));
  QV_TRY(set_writer_threads(writer, capped_threads(threads, 16)));
  // Set before the header, which is the first data to be compressed. Chunks are read back once and
  // then deleted, so speed matters more than size for them.
  if (fast_compression && hts_set_opt(writer.file, HTS_OPT_COMPRESSION_LEVEL, 1) != 0) {
    return hts_error("invalid compression level 1");
  }
  return write_bam_header(writer);
}

}  // namespace

// NaN is tested apart because std::max would return it unchanged. The floor of 0.01 makes zero or
// negative settings 10,000,000 bytes. Values from 2^64 up, infinity included, are capped first,
// since converting them to uint64_t is undefined.
uint64_t sort_budget_bytes(double sort_mem_gb) {
  const double gigabytes = std::isnan(sort_mem_gb) ? 0.01 : std::max(sort_mem_gb, 0.01);
  const double bytes = gigabytes * 1e9;
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bytes);
}

// Only the last extension is dropped: "out/a.sorted.bam" gives "a.sorted". A name whose only dot
// leads it, such as ".bam", is kept whole, and a path ending in a slash has no file name and gets
// the fallback.
std::string sort_chunk_stem(const std::string& output_path) {
  const std::string name = fs::path(output_path).filename().string();
  if (name.empty() || name == "." || name == "..") return "quilvane";
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Pads to at least four digits: stem "a" with chunk 7 gives "a.sort.0007.bam", while 12345 stays
// as it is.
std::string sort_chunk_name(const std::string& stem, size_t chunk_number) {
  std::string number = std::to_string(chunk_number);
  if (number.size() < 4) number.insert(0, 4 - number.size(), '0');
  return stem + ".sort." + number + ".bam";
}

// Searches the input and builds a separate copy, so replaced text is not scanned again. A header
// without the tag comes back unchanged.
std::string sorted_header_text(const std::string& header_text) {
  static constexpr std::string_view kFrom = "SO:unsorted";
  static constexpr std::string_view kTo = "SO:coordinate";
  std::string out;
  size_t from = 0;
  for (size_t at = header_text.find(kFrom); at != std::string::npos; at = header_text.find(kFrom, from)) {
    out.append(header_text, from, at - from);
    out += kTo;
    from = at + kFrom.size();
  }
  out.append(header_text, from, std::string::npos);
  return out;
}

// Shares heap_entry with the merge so that both order records by the same key values. The chunk
// number 0 is a filler and is dropped. The key is read before the record is moved away.
SortEntry make_sort_entry(BamRecord record) {
  const HeapEntry key = heap_entry(record.get(), 0);
  return SortEntry{key.reference, key.reverse, key.position, std::move(record)};
}

// l_data covers only the variable-length part of a record, so a fixed overhead is added: 400 data
// bytes count as 496. The clamp keeps a negative length from becoming a huge unsigned one.
uint64_t record_size_estimate(const bam1_t* record) {
  return kRecordOverhead + static_cast<uint64_t>(std::max(record->l_data, 0));
}

void stable_sort_entries(std::vector<SortEntry>& entries, WorkerPool& pool) {
  const size_t count = entries.size();
  if (count <= kSequentialSortLimit) {
    std::stable_sort(entries.begin(), entries.end(), sort_key_less);
    return;
  }
  // Rounds up, so 5000 entries make three slices: 0-2000, 2000-4000 and 4000-5000. The slices do
  // not overlap, so the tasks need no locking.
  const size_t slices = (count + kSequentialSortLimit - 1) / kSequentialSortLimit;
  pool.parallel_for(0, slices, 1, [&](size_t first, size_t end) {
    for (size_t slice = first; slice < end; ++slice) {
      const auto begin = entries.begin() + static_cast<ptrdiff_t>(slice * kSequentialSortLimit);
      const auto stop = entries.begin() + static_cast<ptrdiff_t>(std::min(count, (slice + 1) * kSequentialSortLimit));
      std::stable_sort(begin, stop, sort_key_less);
    }
  });
  // Rounds of pairwise merges, each round's pairs in parallel; std::merge
  // keeps the left run first among equal keys, so the sort stays stable.
  std::vector<SortEntry> scratch(count);
  std::vector<SortEntry>* from = &entries;
  std::vector<SortEntry>* to = &scratch;
  // With 5000 entries, the round of width 2000 merges the first two slices and moves the third
  // across alone, its right run being empty. The round of width 4000 merges 0-4000 with 4000-5000,
  // and width 8000 ends the loop.
  for (size_t width = kSequentialSortLimit; width < count; width *= 2) {
    const size_t pairs = (count + 2 * width - 1) / (2 * width);
    pool.parallel_for(0, pairs, 1, [&](size_t first, size_t end) {
      for (size_t pair = first; pair < end; ++pair) {
        const size_t low = pair * 2 * width;
        const size_t middle = std::min(count, low + width);
        const size_t high = std::min(count, low + 2 * width);
        auto source = from->begin();
        // Entries are moved, not copied, so after a round the source vector holds only moved-from
        // records. Each pair writes the same index range it reads, so pairs running in parallel
        // stay apart.
        std::merge(std::make_move_iterator(source + static_cast<ptrdiff_t>(low)),
                   std::make_move_iterator(source + static_cast<ptrdiff_t>(middle)),
                   std::make_move_iterator(source + static_cast<ptrdiff_t>(middle)),
                   std::make_move_iterator(source + static_cast<ptrdiff_t>(high)),
                   to->begin() + static_cast<ptrdiff_t>(low), sort_key_less);
      }
    });
    std::swap(from, to);
  }
  // After an odd number of rounds the result lies in scratch and must be handed back to the
  // caller's vector.
  if (from != &entries) entries.swap(scratch);
}

// On success the buffer is left empty and its memory released. After a failed write, the entries
// already written have lost their records, so the buffer cannot be written again.
Status sort_and_write_records(const std::string& header_text, uint64_t threads, std::vector<SortEntry>& buffer,
                              const std::string& path, bool fast_compression, WorkerPool& pool) {
  stable_sort_entries(buffer, pool);
  BamWriter writer;
  QV_TRY(open_sorted_writer(path, header_text, threads, fast_compression, writer));
  for (SortEntry& entry : buffer) {
    QV_TRY(writer.write(entry.record.get()));
    entry.record.reset();
  }
  // Swapping with an empty vector frees the capacity too, which clear() would keep.
  std::vector<SortEntry>().swap(buffer);
  // Closing flushes the last data; the writer's destructor would drop an error raised here.
  return writer.close();
}

Status merge_sorted_chunks(const std::vector<std::string>& chunk_paths, const std::string& header_text,
                           uint64_t threads, const std::string& output_path) {
  // Sized once, because readers can be neither copied nor moved. All chunks stay open together, so
  // file descriptors and decoding threads grow with their number: 50 chunks use 100 reader
  // threads.
  std::vector<ChunkReader> readers(chunk_paths.size());
  std::priority_queue<HeapEntry, std::vector<HeapEntry>, HeapAfter> heap;
  for (size_t chunk = 0; chunk < chunk_paths.size(); ++chunk) {
    QV_TRY(open_chunk(chunk_paths[chunk], readers[chunk]));
    QV_ASSIGN_OR_RETURN(const bool has_record, advance(readers[chunk]));
    // An empty chunk never enters the heap. A chunk has at most one entry there, standing for the
    // record in its reader's head.
    if (has_record) heap.push(heap_entry(readers[chunk].head.get(), chunk));
  }

  BamWriter writer;
  QV_TRY(open_sorted_writer(output_path, header_text, threads, false, writer));
  while (!heap.empty()) {
    const size_t chunk = heap.top().chunk;
    heap.pop();
    ChunkReader& reader = readers[chunk];
    // Must come before advance, which overwrites the head. With positions 5, 9 in chunk 0 and 7, 9
    // in chunk 1, the output is 5, 7, then the 9 of chunk 0 and the 9 of chunk 1.
    QV_TRY(writer.write(reader.head.get()));
    QV_ASSIGN_OR_RETURN(const bool has_record, advance(reader));
    if (has_record) heap.push(heap_entry(reader.head.get(), chunk));
  }
  // The output is closed before any chunk is removed, so a failure here returns with the chunks
  // still in place.
  QV_TRY(writer.close());

  for (ChunkReader& reader : readers) {
    samFile* file = reader.file;
    // Cleared before closing so that the reader's destructor does not close the file a second
    // time.
    reader.file = nullptr;
    if (sam_close(file) < 0) return hts_error(strfmt("Failed to close {}", reader.path));
  }
  for (const std::string& path : chunk_paths) {
    std::error_code ignored;
    // A failed removal does not spoil the finished output, so it is not reported.
    fs::remove(path, ignored);
  }
  return ok_status();
}

Status build_bam_index(const std::string& path, const std::string& index_path, uint64_t threads) {
  // A null index path lets htslib derive the name from the BAM's; the 0 for min_shift selects the
  // BAI format.
  const int status = sam_index_build3(path.c_str(), index_path.empty() ? nullptr : index_path.c_str(), 0,
                                      capped_threads(threads, 16));
  switch (status) {
    case 0: return ok_status();
    case -2: return hts_error(strfmt("unable to open SAM/BAM/CRAM file at {}", path));
    case -3:
      return hts_error("format not indexable by htslib (format is detected as something else than SAM/BAM/CRAM)");
    case -4: return hts_error("failed to write BAM/CRAM index (out of disk space?)");
    default: return hts_error("failed to build BAM/CRAM index");
  }
}

Result<AlignmentCounts> run_sorted_job(const MappingContext& context, uint64_t threads, const AlignJob& job,
                                       const std::optional<std::string>& tmp_dir, uint64_t budget_bytes,
                                       WorkerPool& pool, SortJobStats* stats, const AlignTargets* targets) {
  const std::string& bam_path = targets != nullptr ? targets->bam : job.output_path;
  const fs::path output(job.output_path);
  const fs::path temp_root = tmp_dir ? fs::path(*tmp_dir)
                                     : (output.has_parent_path() ? output.parent_path() : fs::path("."));

  // The sorted header as htslib renders it.
  const std::string wanted = sorted_header_text(context.header_text);
  BamHeader parsed(sam_hdr_parse(wanted.size(), wanted.c_str()));
  const char* rendered = parsed ? sam_hdr_str(parsed.get()) : nullptr;
  if (rendered == nullptr) return hts_error("cannot parse the sorted BAM header");
  // Copied because the rendered text belongs to the parsed header, which is released next.
  const std::string header_text = rendered;
  parsed.reset();

  std::error_code made;
  fs::create_directories(temp_root, made);
  if (made) return CoreError::make(ErrorKind::Io, made.message());

  const std::string stem = sort_chunk_stem(job.output_path);
  // Lives until the function returns, so the chunks outlast the merge and are cleaned up on each
  // early return too.
  ChunkDirectory chunk_directory(temp_root, stem);
  std::vector<std::string> chunks;
  std::vector<SortEntry> buffer;
  uint64_t estimate = 0;

  auto write_chunk = [&]() -> Status {
    QV_ASSIGN_OR_RETURN(const fs::path directory, chunk_directory.path());
    // The number is taken before the path is added, so chunks count from 0 in input order.
    const std::string chunk = (directory / sort_chunk_name(stem, chunks.size())).string();
    chunks.push_back(chunk);
    Status written = sort_and_write_records(header_text, threads, buffer, chunk, true, pool);
    if (!written.ok()) return chunk_directory.shown_in_place(std::move(written).error());
    estimate = 0;
    return ok_status();
  };

  QV_ASSIGN_OR_RETURN(
      const AlignmentCounts counts,
      run_batch_loop(context, job.reads_path, pool, [&](std::vector<BamRecord>& records) -> Status {
        buffer.reserve(buffer.size() + records.size());
        for (BamRecord& record : records) {
          // Measured before the record is moved into the buffer.
          estimate += record_size_estimate(record.get());
          buffer.push_back(make_sort_entry(std::move(record)));
        }
        // Checked once per batch, never inside one.
        if (estimate >= budget_bytes) return write_chunk();
        return ok_status();
      }));

  // Also taken when there were no records at all, giving a BAM with just a header.
  if (chunks.empty()) {
    QV_TRY(sort_and_write_records(header_text, threads, buffer, bam_path, false, pool));
  } else {
    // The remaining records become the last chunk. The buffer is empty here if the final batch
    // itself triggered a chunk. Even a single chunk goes through the merge, which rewrites it
    // without the fast compression setting.
    if (!buffer.empty()) QV_TRY(write_chunk());
    Status merged = merge_sorted_chunks(chunks, header_text, threads, bam_path);
    if (!merged.ok()) return chunk_directory.shown_in_place(std::move(merged).error());
  }
  if (stats != nullptr) stats->chunks_written = chunks.size();
  // Both paths above have closed the BAM by now, so the index is built from a complete file.
  QV_TRY(build_bam_index(bam_path, targets != nullptr ? targets->index : std::string(), threads));
  return counts;
}

}  // namespace quilvane
