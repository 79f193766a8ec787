// Read ingestion: BAM records become `ReadRecord`s. This header holds the
// record's fields, the read record builder, the threaded and sequential BAM
// readers and the alignment segments of chimeric reads; the alignment views
// are in alignment_view.h, the corrections in their own units. htslib stays
// inside bam_reader*.cpp; outside them a record is only ever seen through
// `AlignmentView`/`RecordFields`.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/channel.h"
#include "core/core_error.h"
#include "core/engine_config.h"
#include "core/text_io.h"
#include "core/types.h"
#include "ingest/alignment_view.h"
#include "ingest/junction_correction.h"
#include "io/genome_fasta.h"

struct bam1_t;  // htslib's record, opaque outside the BAM unit

namespace quilvane {

class WorkerPool;
class PassGenomeJudge;
struct AnnotationIndex;
struct MicroexonRepairIndex;
struct SpliceRealignmentIndex;
struct TerminalExonIndex;
struct TailStrandEvidence;
struct StrandCounters;
struct SmallRnaTable;
struct KnownJunctionSet;
struct JunctionGroupSet;

// Packs a text of bases with the BAM 4-bit code table (unknown letters become
// N); the owner of the bytes for a `SequenceView` built in tests and tools.
std::vector<uint8_t> pack_sequence(std::string_view bases);

// The scalar fields of a record and its views; valid while the record lives.
struct RecordFields {
  int32_t tid = -1;
  int64_t pos0 = 0;
  uint16_t flag = 0;
  uint8_t mapq = 0;
  std::string_view query_name;
  CigarView cigar;
  SequenceView sequence;

  AlignmentView alignment() const { return {pos0, cigar, sequence}; }
};

RecordFields record_fields(const bam1_t& record);

// One pass over the record's auxiliary data: found[i] points at the type
// byte of the first field named tags[i] (as htslib's lookup gives it), or is
// null. Malformed data ends the pass.
void find_aux_tags(const bam1_t& record, std::span<const char* const> tags, std::span<const uint8_t*> found);


// ---------------------------------------------------------------------------
// Read records

inline constexpr uint32_t kUnassignedReadIndex = 4294967295u;

// One ingested read.
struct ReadRecord {
  std::optional<double> end_a_fraction;
  std::optional<double> identity;
  std::optional<int64_t> pt_length;
  std::optional<uint64_t> clip_tail_length;
  std::optional<InternalPrimingCheck> priming;
  std::string read_name;
  std::string dataset;
  std::string chromosome;
  // Start, both sides of every intron, end; transcript order (descending on minus).
  std::vector<int64_t> positions;
  std::string cigar;
  std::optional<std::string> custom_label;   // lC
  std::optional<std::string> allelic_label;  // lA
  std::optional<std::string> start_support;  // tS
  std::optional<std::string> end_support;    // tE
  int64_t start = 0;
  int64_t end = 0;
  int64_t read_length = 0;
  uint64_t ambiguous_mask = 0;
  uint64_t supported_mask = 0;
  double coverage = 0.0;
  uint32_t read_index = kUnassignedReadIndex;
  uint32_t n_exons = 0;
  uint32_t corrections = 0;
  uint32_t noncanonical_junctions = 0;
  uint32_t canonical_junctions = 0;
  uint32_t micro_insertions = 0;
  uint32_t micro_deletions = 0;
  uint32_t clip5 = 0;
  uint32_t clip3 = 0;
  uint16_t flag = 0;
  uint8_t strand = 0;  // 0 plus, 1 minus
  bool cap_signature = false;
  bool remote_tail = false;
  bool quant_only = false;
  bool small_rna = false;
};

// Terminal exons placed from soft clips, per genomic end; a run counts its own.
struct TerminalExonCounters {
  std::atomic<uint64_t> low_end{0};
  std::atomic<uint64_t> high_end{0};
};

// What the identity gate removed of a run's records (main passes only).
struct IdentityGateCounts {
  std::atomic<uint64_t> records{0};  // through the gates before it (secondary, unmapped, ... never reach it)
  std::atomic<uint64_t> removed{0};  // of those, below min_identity
};

// The read-building context of one BAM pass; every worker holds a copy, the
// indexes are shared.
struct ReadSettings {
  std::string genome_path;
  std::shared_ptr<const MicroexonRepairIndex> microexon_index;
  std::shared_ptr<const SpliceRealignmentIndex> realign_index;
  std::shared_ptr<const TerminalExonIndex> rescue_index;
  // The run's junction groups while they are built (pre-passes) or applied
  // (main passes); none with `junction_hmm` off or without a genome.
  std::shared_ptr<JunctionGroupSet> junction_groups;
  std::shared_ptr<const SmallRnaTable> small_rna_table;
  std::shared_ptr<const KnownJunctionSet> known_junctions;
  std::shared_ptr<TailStrandEvidence> strand_evidence;
  // Where the strand decisions are counted: a run's own counters, or the
  // process-wide ones when null.
  StrandCounters* strand_counts = nullptr;
  TerminalExonCounters* terminal_exon_counts = nullptr;  // the run's own, when set
  IdentityGateCounts* identity_gate = nullptr;           // the run's own, when set
  bool strand_trace = false;  // one "[strand] " line per read on standard error
  int64_t sj_window = 6;
  int64_t a_fraction_window = 20;
  uint32_t max_indel_size = 5;
  bool correct_sj = true;
  bool rebuild_md = true;
  bool correct_microindels = true;
};

// The settings a pass builds from the configuration, without the indexes and
// evidence, which the pass adds itself.
ReadSettings default_read_settings(const EngineConfig& config, std::string genome_path);

// The full settings of a pass: the correction indexes the configuration asks
// for, built from `index`, the index's small-RNA table, the engine's known
// junctions and the BAM's strand evidence.
ReadSettings build_read_settings(const EngineConfig& config, std::string genome_path, const AnnotationIndex& index,
                                 std::shared_ptr<const KnownJunctionSet> known_junctions,
                                 std::shared_ptr<TailStrandEvidence> strand_evidence);

// One record to one read record: nothing when a gate filters it, an error
// only when the genome cannot be read during splice-junction correction.
// `keep_cigar_text` off leaves `cigar` empty (the threaded pass drops it).
// With `genome_judge`, the record is built with `genome` only where the
// judge holds its span (PassGenomeJudge::holds, given the end the builder
// reckons anyway).
Result<std::optional<ReadRecord>> build_read_record(const bam1_t& record, std::span<const std::string> target_names,
                                                    IndexedFasta* genome, const ReadSettings& settings,
                                                    const EngineConfig& config, std::string_view dataset,
                                                    bool keep_cigar_text = true,
                                                    const PassGenomeJudge* genome_judge = nullptr);

// ---------------------------------------------------------------------------
// BAM files

// An alignment file open for reading in file order, with its header. Owns
// the htslib handles.
class BamFile {
 public:
  BamFile();
  ~BamFile();
  BamFile(BamFile&& other) noexcept;
  BamFile& operator=(BamFile&& other) noexcept;
  BamFile(const BamFile&) = delete;
  BamFile& operator=(const BamFile&) = delete;

  // Opens the file (BAM, SAM or CRAM as detected) through
  // open_alignment_input, a CRAM with `genome` (empty for none) as its
  // reference, and reads its header. The error is `Hts` with the cause
  // alone; callers word their own message.
  static Result<BamFile> open(const std::string& path, std::string_view genome = {});

  // htslib decompression threads; `Hts` with htslib's text on refusal.
  Status set_threads(int threads);

  const std::string& path() const { return path_; }
  const std::vector<std::string>& target_names() const { return target_names_; }
  const std::vector<int64_t>& target_lengths() const { return target_lengths_; }
  // The header declares coordinate order (@HD SO:coordinate).
  bool coordinate_sorted() const { return coordinate_sorted_; }

  // Reads the next record into `record`: true on a record, false at the end
  // of the file, the read error otherwise ("{path}: Failed to read record:
  // {}", for a CRAM with the reference sequence whose bases are not the ones
  // it was written with, where one is found).
  Result<bool> read(bam1_t* record);
  // Same, into the file's own record buffer, seen through `fields`.
  Result<bool> next(RecordFields& fields);
  // The record `next` read last (for `read_alignment_segment` and the
  // like); null before the first.
  const bam1_t* current_record() const { return buffer_; }

  bool is_open() const { return file_ != nullptr; }
  void close();

  // Compressed bytes read so far (BGZF files; 0 otherwise), for sizing
  // the output of a whole-file read.
  int64_t compressed_offset() const;

 private:
  CoreError read_error(int result) const;

  std::string path_;
  std::string genome_;
  void* file_ = nullptr;    // htsFile*
  void* header_ = nullptr;  // sam_hdr_t*
  bam1_t* buffer_ = nullptr;
  std::vector<std::string> target_names_;
  std::vector<int64_t> target_lengths_;
  bool coordinate_sorted_ = false;
};

// `Hts` "{path}: not a SAM/BAM/CRAM file ({format})" when htslib recognises
// the file as something other than alignments (a FASTQ would read as
// unaligned records). A file that cannot be opened, or whose content htslib
// cannot name, passes: its pass reports it. One that is not a regular file,
// or a CRAM whose reference neither `genome` nor this machine holds, is
// refused with open_alignment_input's error.
Status check_alignment_format(const std::string& path, std::string_view genome = {});

// The records an alignment file's index counts (mapped plus unmapped of every
// reference, plus those without a position); a file that is not BAM is read
// through instead (a CRAM with `genome` as its reference). 0 without an index
// next to the file, or on any failure.
uint64_t indexed_record_count(const std::string& path, uint64_t threads, std::string_view genome = {});

// The index htslib would load for the alignment file at `path` ("{path}.csi",
// ".bai" or ".crai", else the same beside the path without its extension),
// when it is a regular file written no earlier than the alignments were last
// changed, as samtools judges an index: an older one may describe other
// records. Nothing otherwise.
std::optional<std::string> current_alignment_index(const std::string& path);


// The error text of a failed `sam_read1` result (below −1).
std::string read_error_text(int result);

// A block of up to `capacity` records read in file order; each record's
// buffer is freed with the chunk.
class RecordChunk {
 public:
  RecordChunk() = default;
  explicit RecordChunk(size_t capacity);
  ~RecordChunk();
  RecordChunk(RecordChunk&& other) noexcept;
  RecordChunk& operator=(RecordChunk&& other) noexcept;
  RecordChunk(const RecordChunk&) = delete;
  RecordChunk& operator=(const RecordChunk&) = delete;

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == capacity_; }
  const bam1_t& operator[](size_t index) const;
  int32_t target(size_t index) const;  // the record's reference id
  int64_t position(size_t index) const;  // the record's first aligned base, 1-based
  bam1_t* next_slot();  // the record at size(), to read into
  void commit() { ++size_; }

 private:
  bam1_t* records_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// What the reader thread sends the pass: a chunk of records, or the text of
// the first read error.
using RecordChannel = BoundedChannel<std::variant<RecordChunk, std::string>>;

// Body of the reader thread: reads `file` in chunks of `chunk_size`, sends
// each full chunk and the last non-empty one, or the first read error, then
// closes the file and the sending side.
void bam_record_reader(RecordChannel& channel, BamFile& file, size_t chunk_size);

// Runs `bam_record_reader` on its own thread over `file` with a channel of
// `capacity` messages and hands every chunk to `consume` on the calling
// thread, in file order. The first error (a read error as `Hts` carrying the
// reader's text, or the error of `consume`) ends the stream. The reader
// thread is joined before this returns, whatever happened. A reader thread
// that cannot be started is an `Io` error and nothing is consumed.
Status stream_record_chunks(BamFile file, size_t chunk_size, size_t capacity,
                            const std::function<Status(RecordChunk&)>& consume);

// ---------------------------------------------------------------------------
// Alignment segments

// One alignment of a read, or one gene-to-gene piece of a spliced alignment.
struct AlignmentSegment {
  std::string read_name;
  std::string dataset;
  std::string chromosome;
  bool reverse = false;
  bool supplementary = false;
  uint8_t mapq = 0;
  int64_t ref_start = 0;
  int64_t ref_end = 0;
  uint32_t query_start = 0;
  uint32_t query_end = 0;
  uint32_t read_length = 0;
  std::vector<int64_t> introns;
  // Kept for fusion part placement; the readers here leave them at zero.
  uint32_t support = 0;
  int32_t margin = 0;
  bool placed = false;
  bool short_part = false;
};

// Per chromosome, the annotated gene spans with a distinct ordinal each,
// answering which genes contain a position.
struct GeneSpanIndex {
  struct Span {
    int64_t lo = 0;
    int64_t hi = 0;
    uint32_t ordinal = 0;
  };
  struct Chromosome {
    std::vector<Span> spans;       // sorted by lo
    std::vector<int64_t> max_hi;   // running maximum of hi over `spans`
  };
  std::unordered_map<std::string, Chromosome> by_chromosome;

  void add(std::string_view chromosome, int64_t start, int64_t end, uint32_t ordinal);
  void build();  // after the last add
  // Ordinals of the spans containing `position`, appended to `out`.
  void ordinals_at(std::string_view chromosome, int64_t position, std::vector<uint32_t>& out) const;
  bool has_chromosome(std::string_view chromosome) const;
};

std::optional<AlignmentSegment> read_alignment_segment(const bam1_t& record,
                                                       std::span<const std::string> target_names,
                                                       std::string_view dataset);
std::vector<AlignmentSegment> split_alignment_segments(const bam1_t& record,
                                                       std::span<const std::string> target_names,
                                                       std::string_view dataset, const GeneSpanIndex& gene_spans);

// ---------------------------------------------------------------------------
// Threaded BAM pass

// The reader state of one threaded pass.
struct BamPassReader {
  std::string bam_path;
  std::vector<std::string> target_names;
  std::vector<int64_t> target_lengths;
  std::optional<IndexedFasta> genome;
  ReadSettings read_settings;
  std::unique_ptr<std::mutex> segments_mutex = std::make_unique<std::mutex>();
  std::vector<AlignmentSegment> segments;
  std::shared_ptr<const GeneSpanIndex> gene_spans;
  bool collect_segments = false;
};

// Checks and opens the file, takes its reference names and opens the genome.
Result<BamPassReader> open_bam_reader(const std::string& path, ReadSettings settings);

// Opens the file for the reader thread with min(max(threads / 4, 1), 4)
// decompression threads; a CRAM with `genome` as its reference.
Result<BamFile> open_pass_records(const std::string& path, uint64_t threads, std::string_view genome = {});
// The same decompression threads for a file opened already (its header read
// once for more than the pass).
Status set_pass_threads(BamFile& file, uint64_t threads);

// The largest position a mapped record may reach: annotation positions and
// the trees that answer queries about them are 32-bit.
inline constexpr int64_t kLastRecordPosition = 2147483647;

// Fails with the `BamSamIo` kind on the first mapped record of the chunk
// whose last reference base lies beyond kLastRecordPosition.
Status check_record_positions(const RecordChunk& chunk, std::span<const std::string> target_names);

// One worker's private read-building state: names, genome handle, settings.
struct WorkerSlot {
  std::unique_ptr<std::mutex> mutex = std::make_unique<std::mutex>();
  std::vector<std::string> target_names;
  std::optional<IndexedFasta> genome;
  // Per reference sequence: how many of its bases the genome holds for the
  // reads by the lengths alone (genome_reach), for a pass without a judge. A
  // record that ends past them is built without the genome.
  std::vector<int64_t> genome_targets;
  // The pass's judge, once set (PassGenomeJudge::apply): a record is then
  // built with the genome only where the judge holds its span.
  const PassGenomeJudge* genome_judge = nullptr;
  ReadSettings read_settings;
};

// One slot per worker, each with its own genome handle when the settings
// name a genome. A handle that fails to open fails the whole set: a worker
// without one would skip the genome's corrections for whichever records the
// scheduler happened to give it.
Result<std::vector<WorkerSlot>> make_worker_slots(const BamPassReader& reader, size_t workers);


struct PassCounters {
  std::atomic<uint64_t> records_read{0};
  std::atomic<uint64_t> passed{0};
  std::atomic<uint64_t> small_rna_reads{0};
  std::atomic<uint64_t> corrections{0};
  std::atomic<uint64_t> noncanonical_remaining{0};
  std::atomic<uint64_t> micro_insertions{0};
  std::atomic<uint64_t> micro_deletions{0};
  std::atomic<uint64_t> filtered{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<uint64_t> unmapped{0};  // of `filtered`, the records flagged unmapped
};

// Converts a chunk in parallel on `pool`: entry i is the read record of
// record i, or nothing when it was filtered or failed.
std::vector<std::optional<ReadRecord>> annotate_record_chunk(const RecordChunk& chunk,
                                                             std::vector<WorkerSlot>& slots,
                                                             const EngineConfig& config, std::string_view dataset,
                                                             PassCounters& counters, WorkerPool& pool);
// Converts several chunks at once on `pool`, their records spread over the
// workers as one range: entry c is chunk c's as above.
std::vector<std::vector<std::optional<ReadRecord>>> annotate_record_chunks(std::span<const RecordChunk> chunks,
                                                                           std::vector<WorkerSlot>& slots,
                                                                           const EngineConfig& config,
                                                                           std::string_view dataset,
                                                                           PassCounters& counters, WorkerPool& pool);
std::vector<std::optional<ReadRecord>> annotate_record_chunk(const RecordChunk& chunk,
                                                             std::vector<WorkerSlot>& slots,
                                                             const EngineConfig& config, std::string_view dataset,
                                                             PassCounters& counters);

// The segments of every record of the chunk, in chunk order.
std::vector<AlignmentSegment> collect_chunk_segments(const RecordChunk& chunk, const BamPassReader& reader,
                                                     std::string_view dataset);
// Appends under the reader's mutex.
void append_pass_segments(BamPassReader& reader, std::vector<AlignmentSegment> segments);
std::vector<AlignmentSegment> take_pass_segments(BamPassReader& reader);

// ---------------------------------------------------------------------------
// Sequential loading (no genome)

struct BamFileTargets {
  std::string bam_path;
  std::vector<std::string> target_names;
  bool coordinate_sorted = false;  // as the header declares it
};

// Records per batch of the loaders below: the file is read on a thread of
// its own and each batch's read records are built on the process-wide pool,
// then handed on in file order. A batch is about a megabyte of records.
inline constexpr size_t kRecordBatch = 1024;

Result<BamFileTargets> open_bam_file(const std::string& path);
// Every record that passes the gates, in file order, without corrections.
// `keep_cigar_text` off leaves `cigar` empty (the run has no use for it).
// With `identity_gate` the records that reach the identity gate and those
// min_identity removed are added to it; with `counts` the records read, those
// that passed the gates, those filtered and, of these, the unmapped ones.
Result<std::vector<ReadRecord>> load_read_records(const BamFileTargets& targets, const EngineConfig& config,
                                                  bool keep_cigar_text = true, size_t batch_records = kRecordBatch,
                                                  IdentityGateCounts* identity_gate = nullptr,
                                                  PassCounters* counts = nullptr);
// The same records handed one by one to `consume` with their reference
// number, on the calling thread, so that the caller holds only what it
// keeps; the first error of `consume`, or the read error after the records
// before it, ends the read.
using ReadRecordConsumer = std::function<Status(ReadRecord& read, int32_t target)>;
Status stream_read_records(const BamFileTargets& targets, const EngineConfig& config, bool keep_cigar_text,
                           const ReadRecordConsumer& consume, size_t batch_records = kRecordBatch,
                           IdentityGateCounts* identity_gate = nullptr, PassCounters* counts = nullptr);

// ---------------------------------------------------------------------------
// Read records set aside on disk

// A first-in, first-out file of read records, for a pass that must hold more
// records than it keeps in memory. The file is removed from its directory as
// soon as it is opened, so nothing is left behind whatever happens.
class ReadRecordSpill {
 public:
  ReadRecordSpill() = default;
  ReadRecordSpill(const ReadRecordSpill&) = delete;
  ReadRecordSpill& operator=(const ReadRecordSpill&) = delete;
  ~ReadRecordSpill();

  // Appends the records as one block (opening the file in `directory` on
  // first use); the records are left empty.
  Status push(const std::string& directory, std::vector<ReadRecord>& records);
  // The oldest block not yet taken.
  Result<std::vector<ReadRecord>> pop();

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  int64_t read_offset_ = 0;
  int64_t write_offset_ = 0;
};

}  // namespace quilvane
