// Shared by the align unit's stages only (align*.cpp and their tests): the
// minimap2 and htslib types the stages hand to each other. Nothing outside
// the unit includes it.
#pragma once

#include <htslib/sam.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "align/align.h"
#include "bseq.h"
#include "core/core_error.h"
#include "minimap.h"

namespace quilvane {

class WorkerPool;

struct BamRecordFree {
  void operator()(bam1_t* record) const { bam_destroy1(record); }
};
using BamRecord = std::unique_ptr<bam1_t, BamRecordFree>;

struct BamHeaderFree {
  void operator()(sam_hdr_t* header) const { sam_hdr_destroy(header); }
};
using BamHeader = std::unique_ptr<sam_hdr_t, BamHeaderFree>;

struct MinimapIndexFree {
  void operator()(mm_idx_t* index) const { mm_idx_destroy(index); }
};

// Built once per call and shared read-only by every mapping and parsing
// worker: the index, the final mapping options and the unsorted header
// (whose name table is built before any worker parses against it).
struct MappingContext {
  std::unique_ptr<mm_idx_t, MinimapIndexFree> index;
  mm_mapopt_t mapping_options{};
  std::string header_text;
  BamHeader header;
};

// Options, index (with junctions and splice scores) and header, in that order.
// The saved index is written from its resolution by the call's check, where
// `checked` holds one.
Result<std::unique_ptr<MappingContext>> build_mapping_context(const std::string& genome,
                                                               const AlignOptions& options, uint64_t threads,
                                                               const CheckedOutputs& checked = {});

// "@HD", one "@SQ" per index sequence, "@PG"; each line ends in "\n".
std::string build_header_text(const mm_idx_t& index, const AlignOptions& options);


// A path as a C string; an interior NUL byte is a `Configuration` error.
Result<std::string> path_to_cstring(const std::string& path);

// ---------------------------------------------------------------------------
// Read input

struct ReadArena;

// One batch of reads as minimap2 takes them; the strings live in `storage`.
struct ReadBatch {
  std::vector<mm_bseq1_t> reads;
  std::shared_ptr<ReadArena> storage;
  int64_t first_read_number = 0;
};

// A FASTA/FASTQ file, plain or gzipped, read in batches of at least
// `min_bases` bases (the last batch may hold fewer). A stream that ends early
// or a cut last record is an error, never a short file.
class ReadFile {
 public:
  static Result<std::unique_ptr<ReadFile>> open(const std::string& path);
  ~ReadFile();
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  // An empty batch means the end of the file.
  Result<ReadBatch> read_batch(int64_t min_bases, bool with_comment);

 private:
  struct Impl;
  explicit ReadFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Mapping

// Receives each batch's records in read order (minimap2's region order
// within a read) and takes them over.
using BatchConsumer = std::function<Status(std::vector<BamRecord>& records)>;

// Reads, maps, formats and parses the read file batch by batch (the next
// batch is read while the current one is mapped) and hands the records on.
Result<AlignmentCounts> run_batch_loop(const MappingContext& context, const std::string& reads_path,
                                       WorkerPool& pool, const BatchConsumer& consume);

// Where a job's bytes go when not to its output's own name: the staged
// files that take the output's and its index's places once the job is whole.
struct AlignTargets {
  std::string bam;
  std::string index;
};

// Writes the records unsorted, in read order, with the "SO:unsorted" header,
// to `targets->bam` where given, else to the job's output.
Result<AlignmentCounts> run_unsorted_job(const MappingContext& context, uint64_t threads, const AlignJob& job,
                                         WorkerPool& pool, const AlignTargets* targets = nullptr);

// ---------------------------------------------------------------------------
// BAM output

// An htslib file opened for writing with its header written.
struct BamWriter {
  samFile* file = nullptr;
  BamHeader header;
  std::string path;
  ~BamWriter();
  BamWriter() = default;
  BamWriter(BamWriter&& other) noexcept;
  BamWriter& operator=(BamWriter&& other) noexcept;

  Status write(const bam1_t* record);
  // Closes the file; a failed close (the final flush) is an error.
  Status close();
};

// Opens `path` (mode "wb") with the header given as text, not written yet.
// The error carries htslib's open message without the path prefix.
Result<BamWriter> open_bam_writer(const std::string& path, const std::string& header_text);
// Compression threads; set before the header is written.
Status set_writer_threads(BamWriter& writer, int threads);
Status write_bam_header(BamWriter& writer);

// ---------------------------------------------------------------------------
// Coordinate sort

// A record with its coordinate key: reference id, then position (each taken
// as unsigned, so unplaced records sort last), then forward before reverse.
struct SortEntry {
  uint32_t reference = 0;
  uint32_t reverse = 0;
  uint64_t position = 0;
  BamRecord record;
};

SortEntry make_sort_entry(BamRecord record);
inline bool sort_key_less(const SortEntry& a, const SortEntry& b) {
  if (a.reference != b.reference) return a.reference < b.reference;
  if (a.position != b.position) return a.position < b.position;
  return a.reverse < b.reverse;
}

// 96 bytes plus the record's variable data.
uint64_t record_size_estimate(const bam1_t* record);

// Stable sort by the coordinate key on the pool.
void stable_sort_entries(std::vector<SortEntry>& entries, WorkerPool& pool);

// The header text with every "SO:unsorted" turned into "SO:coordinate".
std::string sorted_header_text(const std::string& header_text);

// Sorts the buffer and writes it as one BAM (compression level 1 when
// `fast_compression`); the buffer is emptied.
Status sort_and_write_records(const std::string& header_text, uint64_t threads, std::vector<SortEntry>& buffer,
                              const std::string& path, bool fast_compression, WorkerPool& pool);

// k-way merge of sorted chunk files into `output_path`; the chunks are
// deleted afterwards.
Status merge_sorted_chunks(const std::vector<std::string>& chunk_paths, const std::string& header_text,
                           uint64_t threads, const std::string& output_path);

// Builds the index of the BAM `path` into `index_path` ("{path}.bai" when
// empty).
Status build_bam_index(const std::string& path, const std::string& index_path, uint64_t threads);

struct SortJobStats {
  size_t chunks_written = 0;
};

// The sorted job with the budget already in bytes; its BAM and index go to
// `targets` where given, else to the job's output and "{output}.bai".
Result<AlignmentCounts> run_sorted_job(const MappingContext& context, uint64_t threads, const AlignJob& job,
                                       const std::optional<std::string>& tmp_dir, uint64_t budget_bytes,
                                       WorkerPool& pool, SortJobStats* stats = nullptr,
                                       const AlignTargets* targets = nullptr);

// Thread counts of the htslib writers: min(threads, cap), 0 counting as 1.
inline int capped_threads(uint64_t threads, uint64_t cap) {
  const uint64_t n = threads == 0 ? 1 : (threads < cap ? threads : cap);
  return static_cast<int>(n);
}

}  // namespace quilvane
