// Reading alignment files: the file handle, record chunks, the bounded
// channel and reader thread of a threaded pass, and the parallel conversion
// of a chunk.
#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/sam.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/pool.h"
#include "core/strfmt.h"
#include "ingest/bam_reader.h"
#include "ingest/genome_judge.h"
#include "io/alignment_input.h"

namespace quilvane {

namespace {
htsFile* as_file(void* file) { return static_cast<htsFile*>(file); }
sam_hdr_t* as_header(void* header) { return static_cast<sam_hdr_t*>(header); }

// Follows symbolic links, so a link counts by its target, and a directory counts as existing too.
// A failure of stat for another reason, such as a parent directory without search permission, also
// reads as absent.
bool path_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}
}  // namespace

// ---------------------------------------------------------------------------
// BamFile

BamFile::BamFile() = default;

BamFile::~BamFile() { close(); }

// Goes through the assignment, which closes what this object holds before taking the other's
// handles; the handle members therefore have to be null when a BamFile is constructed.
BamFile::BamFile(BamFile&& other) noexcept { *this = std::move(other); }

// Takes over the other's handles and leaves null in their place, so the moved-from object's
// destructor releases nothing. Assigning to itself is skipped, since close() would destroy the
// very handles about to be kept.
BamFile& BamFile::operator=(BamFile&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    genome_ = std::move(other.genome_);
    file_ = std::exchange(other.file_, nullptr);
    header_ = std::exchange(other.header_, nullptr);
    buffer_ = std::exchange(other.buffer_, nullptr);
    target_names_ = std::move(other.target_names_);
    target_lengths_ = std::move(other.target_lengths_);
    coordinate_sorted_ = other.coordinate_sorted_;
  }
  return *this;
}

// Can be called repeatedly: each handle is released if set and then nulled, so the destructor
// after an explicit close() finds nothing to do. No record can be read afterwards, because read()
// hands file_ to htslib without a check.
void BamFile::close() {
  if (buffer_ != nullptr) bam_destroy1(buffer_);
  if (header_ != nullptr) sam_hdr_destroy(as_header(header_));
  if (file_ != nullptr) hts_close(as_file(file_));
  buffer_ = nullptr;
  header_ = nullptr;
  file_ = nullptr;
}

namespace {

// The SO field of the header's @HD line, read from its text: asking htslib
// for a tag parses every line of the header, a cost of each opening that
// grows with the reference sequences.
std::string_view header_sort_order(const char* text) {
  if (text == nullptr) return {};
  std::string_view rest(text);
  // The tab and, past the first line, the leading newline tie the match to the start of a line, so
  // "@HD" inside a comment or another field is not taken for it. The prefix removed is one more
  // than the match's place, to drop that newline.
  if (!rest.starts_with("@HD\t")) {
    const size_t at = rest.find("\n@HD\t");
    if (at == std::string_view::npos) return {};
    rest.remove_prefix(at + 1);
  }
  // Cut to its one line, so an SO: further down cannot answer. From "@HD\tVN:1.6\tSO:coordinate"
  // the loop tries "@HD", then "VN:1.6", then returns "coordinate". The result is a view into the
  // header's text, valid no longer than that text.
  rest = rest.substr(0, rest.find('\n'));
  while (!rest.empty()) {
    const size_t tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.starts_with("SO:")) return field.substr(3);
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  return {};
}

}  // namespace

// Opens the file, reads its header and copies the sequence names and lengths out, leaving the
// handle at the first record. A failure to open is reported as an Hts error whatever kind it had,
// its text kept.
Result<BamFile> BamFile::open(const std::string& path, std::string_view genome) {
  Result<htsFile*> opened = open_alignment_input(path, genome);
  if (!opened.ok()) {
    CoreError error = std::move(opened).error();
    error.kind = ErrorKind::Hts;
    return error;
  }
  htsFile* file = opened.value();
  sam_hdr_t* header = sam_hdr_read(file);
  if (header == nullptr) {
    // No BamFile owns the handle yet, so it is closed by hand here. Once file_ and header_ are set
    // below, the object's destructor does it.
    hts_close(file);
    return CoreError::make(ErrorKind::Hts, strfmt("failed to read the header of {}", path));
  }
  BamFile bam;
  bam.path_ = path;
  bam.genome_ = std::string(genome);
  bam.file_ = file;
  bam.header_ = header;
  const int targets = sam_hdr_nref(header);
  bam.target_names_.reserve(targets);
  bam.target_lengths_.reserve(targets);
  // Both lists are indexed by target id, the number records carry in core.tid. A sequence without
  // a name is therefore stored as an empty string rather than skipped, which would shift the ones
  // after it.
  for (int tid = 0; tid < targets; ++tid) {
    const char* name = sam_hdr_tid2name(header, tid);
    bam.target_names_.push_back(utf8_lossy(name != nullptr ? name : ""));
    bam.target_lengths_.push_back(static_cast<int64_t>(sam_hdr_tid2len(header, tid)));
  }
  // The value has to match exactly: a header without text, @HD line or SO field gives an empty
  // view, and the file counts as unsorted even if its records happen to be in order.
  bam.coordinate_sorted_ = header_sort_order(sam_hdr_str(header)) == "coordinate";
  return bam;
}

Status check_alignment_format(const std::string& path, std::string_view genome) {
  Result<htsFile*> opened = open_alignment_input(path, genome);
  if (!opened.ok()) {
    // Not a file, or a CRAM whose reference only a server holds: refused
    // before any read. The pass reports a file it cannot open.
    const ErrorKind kind = opened.error().kind;
    if (kind == ErrorKind::NotRegularFile || kind == ErrorKind::Configuration) return std::move(opened).error();
    return ok_status();
  }
  htsFile* file = opened.value();
  const htsFormat* format = hts_get_format(file);
  // Content htslib cannot name is left to the header read, which reports it.
  const bool alignments = format->format == sam || format->format == bam || format->format == cram ||
                          format->format == empty_format || format->format == unknown_format ||
                          format->format == text_format;
  std::string description;
  if (!alignments) {
    // The description is allocated by htslib and freed here once copied. It has to be made before
    // hts_close, because the format it is read from lies inside the file handle.
    char* text = hts_format_description(format);
    description = text != nullptr ? text : "unknown";
    std::free(text);
  }
  hts_close(file);
  if (alignments) return ok_status();
  return CoreError::make(ErrorKind::Hts, strfmt("{}: not a SAM/BAM/CRAM file ({})", path, description));
}

// Requests below one are raised to one. A closed file and a refusal by htslib give the same error.
Status BamFile::set_threads(int threads) {
  if (file_ == nullptr || hts_set_threads(as_file(file_), std::max(threads, 1)) != 0)
    return CoreError::make(ErrorKind::Hts, "error setting threads for file reading");
  return ok_status();
}

namespace {

// Mapped plus unmapped records of every reference and the records without a
// position, from the index's statistics; nothing when the index cannot be
// loaded.
std::optional<uint64_t> index_statistics_total(const std::string& path, const std::string& index_path) {
  // Opened without a genome: the counts come from the index, and no record is decoded.
  Result<htsFile*> opened = open_alignment_input(path, {});
  if (!opened.ok()) return std::nullopt;
  htsFile* file = opened.value();
  hts_idx_t* index = load_alignment_index(file, path, index_path);
  std::optional<uint64_t> total;
  if (index != nullptr) {
    // Set before the loop, which adds to it. With 7 records without a position and two references
    // of 100 mapped and 2 unmapped, and 50 and 0, the total is 159. A reference for which the
    // index has no statistics adds nothing.
    total = hts_idx_get_n_no_coor(index);
    const int references = hts_idx_nseq(index);
    for (int tid = 0; tid < references; ++tid) {
      uint64_t mapped = 0, unmapped = 0;
      if (hts_idx_get_stat(index, tid, &mapped, &unmapped) == 0) *total += mapped + unmapped;
    }
    hts_idx_destroy(index);
  }
  hts_close(file);
  return total;
}

// A file that cannot be opened also answers false. The format comes from what htslib detected in
// the content, not from the file's extension.
bool is_bam_file(const std::string& path) {
  Result<htsFile*> opened = open_alignment_input(path, {});
  if (!opened.ok()) return false;
  htsFile* file = opened.value();
  const bool is_bam = hts_get_format(file)->format == htsExactFormat::bam;
  hts_close(file);
  return is_bam;
}

}  // namespace

// Gives the index only if it is a regular file and not older than the alignments; anything that
// cannot be checked counts as no index. Times are compared in whole seconds and equal ones pass,
// so an index written within the same second as its file is accepted.
std::optional<std::string> current_alignment_index(const std::string& path) {
  const std::optional<std::string> index = find_alignment_index(path);
  if (!index) return std::nullopt;
  // A named pipe or a device would block or never end the index's read.
  struct stat index_info {}, file_info {};
  if (::stat(index->c_str(), &index_info) != 0 || !S_ISREG(index_info.st_mode)) return std::nullopt;
  if (::stat(path.c_str(), &file_info) != 0) return std::nullopt;
  if (index_info.st_mtime < file_info.st_mtime) return std::nullopt;
  return index;
}

// Zero stands for an unknown count as well as for an empty file: no index, a file that will not
// open and a read error all return it, so a caller cannot tell these apart.
uint64_t indexed_record_count(const std::string& path, uint64_t threads, std::string_view genome) {
  const std::optional<std::string> index = find_alignment_index(path);
  if (!index) return 0;
  Result<BamFile> opened = BamFile::open(path, genome);
  if (!opened.ok()) return 0;
  if (is_bam_file(path)) return index_statistics_total(path, *index).value_or(0);
  // Other formats keep no statistics in their index: every record counted.
  BamFile file = std::move(opened).value();
  // Between one and four decompression threads: a request for 0 gives 1, and one for 16 gives 4.
  if (!file.set_threads(static_cast<int>(std::clamp<uint64_t>(threads, 1, 4))).ok()) return 0;
  uint64_t count = 0;
  RecordFields fields;
  while (true) {
    Result<bool> more = file.next(fields);
    // An error part way gives up the records counted so far, so a partial count is never returned
    // as the total.
    if (!more.ok()) return 0;
    if (!more.value()) break;
    ++count;
  }
  return count;
}

std::string read_error_text(int result) {
  switch (result) {
    case -2:
      return "Failed to read record: truncated record in SAM/BAM/CRAM file";
    case -4:
      return "Failed to read record: invalid record in SAM/BAM/CRAM file";
    default:
      return strfmt("Failed to read record: htslib error {}", result);
  }
}

// Three outcomes: true with the record filled, false at the end of the file, or an error. htslib
// returns −1 at a regular end, which is why that code alone goes on to the check of the stream
// below.
Result<bool> BamFile::read(bam1_t* record) {
  // Every result below −1 is a read error, whatever its code.
  htsFile* file = as_file(file_);
  const int result = sam_read1(file, as_header(header_), record);
  if (result >= 0) return true;
  if (result < -1) return read_error(result);
  // With decompression threads a block cut short ends the stream as if the
  // file had ended; only the stream's error state tells them apart.
  if (file->is_bgzf && file->fp.bgzf != nullptr && file->fp.bgzf->errcode != 0) return read_error(-2);
  return false;
}

CoreError BamFile::read_error(int result) const {
  std::string text = strfmt("{}: {}", path_, read_error_text(result));
  // htslib reports a CRAM decoded against other bases than its own as a
  // truncated record (its checksum line above says more): the cause named.
  htsFile* file = as_file(file_);
  // Asked for CRAM alone, because its records are stored as differences from a reference, while
  // SAM and BAM carry their own bases.
  if (file != nullptr && hts_get_format(file)->format == htsExactFormat::cram)
    if (std::optional<std::string> cause = cram_reference_mismatch(path_, as_header(header_), genome_))
      text += "; " + *cause;
  return CoreError::make(ErrorKind::Hts, text);
}

// A BGZF position holds the block's place in the file in its upper bits and the place within the
// unpacked block in its lower 16. The shift keeps the first: 0x12340005 gives 0x1234, or 4660. The
// result moves a block at a time, and is 0 for a closed file or one not in BGZF.
int64_t BamFile::compressed_offset() const {
  htsFile* file = as_file(file_);
  if (file == nullptr || !file->is_bgzf || file->fp.bgzf == nullptr) return 0;
  return static_cast<int64_t>(bgzf_tell(file->fp.bgzf) >> 16);
}

// One buffer is allocated at the first call, reused for each record and freed by close(). At the
// end of the file or on an error, `fields` keeps its earlier content.
Result<bool> BamFile::next(RecordFields& fields) {
  if (buffer_ == nullptr) buffer_ = bam_init1();
  QV_ASSIGN_OR_RETURN(bool more, read(buffer_));
  if (more) fields = record_fields(*buffer_);
  return more;
}

// ---------------------------------------------------------------------------
// RecordChunk

RecordChunk::RecordChunk(size_t capacity)
    : records_(static_cast<bam1_t*>(std::calloc(std::max<size_t>(capacity, 1), sizeof(bam1_t)))),
      capacity_(std::max<size_t>(capacity, 1)) {}

// Frees over the whole capacity, not the size: a slot handed out by next_slot() may have been
// given room by a read that then failed or met the end, and was never committed. Slots not used
// hold null from calloc, which free accepts.
RecordChunk::~RecordChunk() {
  if (records_ == nullptr) return;
  for (size_t i = 0; i < capacity_; ++i) std::free(records_[i].data);
  std::free(records_);
}

RecordChunk::RecordChunk(RecordChunk&& other) noexcept { *this = std::move(other); }

// The source is left with no slots and a capacity of zero, so it has to be given a new chunk
// before next_slot() is called on it again, as the reader thread does after each send.
RecordChunk& RecordChunk::operator=(RecordChunk&& other) noexcept {
  if (this != &other) {
    this->~RecordChunk();
    records_ = std::exchange(other.records_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

const bam1_t& RecordChunk::operator[](size_t index) const { return records_[index]; }

int32_t RecordChunk::target(size_t index) const { return records_[index].core.tid; }

// One-based, where htslib counts from zero: a stored 0 gives 1, and the −1 of a record without a
// position gives 0.
int64_t RecordChunk::position(size_t index) const { return records_[index].core.pos + 1; }

// The slot lies just past the records held, so the chunk must not be full. Asking again without
// commit() returns the same slot, and the next read overwrites it.
bam1_t* RecordChunk::next_slot() { return &records_[size_]; }

// ---------------------------------------------------------------------------
// Reader thread

void bam_record_reader(RecordChannel& channel, BamFile& file, size_t chunk_size) {
  // Fills one chunk at a time and sends it when full: 2500 records in chunks of 1000 go out as
  // 1000, 1000 and 500, and an empty file sends no chunk at all.
  RecordChunk chunk(chunk_size);
  while (true) {
    Result<bool> read = file.read(chunk.next_slot());
    if (!read.ok()) {
      // The error travels through the channel as text, behind the chunks already sent. Records in
      // the unfinished chunk are not sent.
      channel.send(std::move(read).error().text);
      break;
    }
    if (!read.value()) {
      if (!chunk.empty()) channel.send(std::move(chunk));
      break;
    }
    chunk.commit();
    if (chunk.full()) {
      // A failed send means the receiver has closed its side, so reading stops instead of going
      // through the rest of the file.
      if (!channel.send(std::move(chunk))) break;
      chunk = RecordChunk(chunk_size);
    }
  }
  // Reached from every exit of the loop. The file is closed first, so it is already released when
  // the receiver sees the end; without close_sender() the receiver would wait for another message.
  file.close();
  channel.close_sender();
}

// Reads on a thread of its own while `consume` runs on the caller's, one chunk at a time and in
// file order. The first error, from the reading or from `consume`, ends the pass and is returned.
Status stream_record_chunks(BamFile file, size_t chunk_size, size_t capacity,
                            const std::function<Status(RecordChunk&)>& consume) {
  RecordChannel channel(capacity);

  std::thread reader;
  try {
    reader = std::thread([&] {
      name_current_thread("qv-bam-read");
      bam_record_reader(channel, file, chunk_size);
    });
  } catch (const std::system_error& error) {
    return CoreError::make(ErrorKind::Io, strfmt("cannot start the BAM reader: {}", error.what()));
  }
  // The reader thread is stopped (its next send fails) and joined on every
  // way out, so neither it nor the file outlives this call.
  struct Join {
    RecordChannel& channel;
    std::thread& thread;
    ~Join() {
      // Closed before the join: a reader waiting for room in a full channel would otherwise never
      // return. As `join` is declared after the channel and the thread, it is destroyed before
      // them.
      channel.close_receiver();
      if (thread.joinable()) thread.join();
    }
  } join{channel, reader};

  Status status = ok_status();
  while (std::optional<std::variant<RecordChunk, std::string>> message = channel.receive()) {
    if (std::holds_alternative<std::string>(*message)) {
      status = CoreError::make(ErrorKind::Hts, std::get<std::string>(std::move(*message)));
      break;
    }
    RecordChunk& chunk = std::get<RecordChunk>(*message);
    status = consume(chunk);
    if (!status.ok()) break;
    // The chunk goes here rather than back to the reader: a chunk keeps the
    // room of the largest records it has held, and a spare beside the ones
    // in the channel would only add to the peak.
  }
  return status;
}

// ---------------------------------------------------------------------------
// Pass reader and worker slots

Result<BamPassReader> open_bam_reader(const std::string& path, ReadSettings settings) {
  // Checked apart from the opening so that a missing file gets its own error kind. The BamFile
  // opened below serves for the header alone and closes on return; the records are read through a
  // separate handle.
  if (!path_exists(path)) return CoreError::make(ErrorKind::BamSamIo, strfmt("BAM/SAM file does not exist: {}", path));
  auto opened = BamFile::open(path, settings.genome_path);
  if (!opened.ok()) return CoreError::make(ErrorKind::Hts, strfmt("Failed to open BAM: {}", opened.error().text));
  BamPassReader reader;
  reader.bam_path = path;
  reader.target_names = opened.value().target_names();
  reader.target_lengths = opened.value().target_lengths();
  if (!settings.genome_path.empty()) {
    QV_ASSIGN_OR_RETURN(IndexedFasta genome, open_indexed_fasta(settings.genome_path));
    reader.genome = std::move(genome);
  }
  // Moved last, since the genome's path is still read from the settings above.
  reader.read_settings = std::move(settings);
  return reader;
}

Result<BamFile> open_pass_records(const std::string& path, uint64_t threads, std::string_view genome) {
  auto opened = BamFile::open(path, genome);
  if (!opened.ok()) return CoreError::make(ErrorKind::Hts, strfmt("Failed to open BAM: {}", opened.error().text));
  BamFile file = std::move(opened).value();
  QV_TRY(set_pass_threads(file, threads));
  return file;
}

Status set_pass_threads(BamFile& file, uint64_t threads) {
  // A quarter of the threads goes to decompression, kept between one and four: 3 threads give 1, 8
  // give 2, and 40 give 4.
  const int decompression = static_cast<int>(std::clamp<uint64_t>(threads / 4, 1, 4));
  Status threads_set = file.set_threads(decompression);
  if (!threads_set.ok())
    return CoreError::make(ErrorKind::Hts, strfmt("Failed to set threads: {}", threads_set.error().text));
  return ok_status();
}

// Makes at least one slot, and gives each its own open genome, so that workers on different slots
// fetch bases without sharing a handle. A genome that cannot be opened fails the whole call.
Result<std::vector<WorkerSlot>> make_worker_slots(const BamPassReader& reader, size_t workers) {
  std::vector<WorkerSlot> slots(std::max<size_t>(workers, 1));
  std::vector<int64_t> genome_targets;
  for (WorkerSlot& slot : slots) {
    slot.target_names = reader.target_names;
    slot.read_settings = reader.read_settings;
    if (!reader.read_settings.genome_path.empty()) {
      QV_ASSIGN_OR_RETURN(IndexedFasta genome, open_indexed_fasta(reader.read_settings.genome_path));
      slot.genome = std::move(genome);
      // Worked out from the first slot's genome and copied to the others, as they open the same
      // path. A sequence the genome lacks gets −1, which no record's end is within; one of
      // matching length gets the largest integer, and one of another length the genome's own
      // length.
      if (genome_targets.empty())
        for (size_t t = 0; t < slot.target_names.size(); ++t) {
          genome_targets.push_back(genome_reach(fasta_sequence_length(*slot.genome, slot.target_names[t]),
                                                t < reader.target_lengths.size() ? reader.target_lengths[t] : -1));
        }
      slot.genome_targets = genome_targets;
    }
  }
  return slots;
}

// Stops at the first mapped record that ends too far along its sequence and names it in the error.
// Ending exactly at the limit is accepted.
Status check_record_positions(const RecordChunk& chunk, std::span<const std::string> target_names) {
  for (size_t i = 0; i < chunk.size(); ++i) {
    const bam1_t& record = chunk[i];
    if ((record.core.flag & BAM_FUNMAP) != 0 || record.core.tid < 0) continue;
    // The excluded 0-based end is also the 1-based last position: a record at 0-based 99 with 50
    // aligned bases ends at 149 either way, so it can be compared and printed as it is.
    const int64_t last = static_cast<int64_t>(bam_endpos(&record));  // 0-based end, excluded
    if (last <= kLastRecordPosition) continue;
    const std::string chromosome =
        static_cast<size_t>(record.core.tid) < target_names.size() ? target_names[record.core.tid] : "?";
    return CoreError::make(ErrorKind::BamSamIo,
                           strfmt("record {} on {} reaches position {}, beyond the largest supported position {}",
                                  utf8_lossy(bam_get_qname(&record)), chromosome, last, kLastRecordPosition));
  }
  return ok_status();
}

std::vector<std::vector<std::optional<ReadRecord>>> annotate_record_chunks(std::span<const RecordChunk> chunks,
                                                                           std::vector<WorkerSlot>& slots,
                                                                           const EngineConfig& config,
                                                                           std::string_view dataset,
                                                                           PassCounters& counters, WorkerPool& pool) {
  std::vector<std::vector<std::optional<ReadRecord>>> output(chunks.size());
  // first[c]: the place of chunk c's first record in the one range.
  std::vector<size_t> first(chunks.size() + 1, 0);
  // Each result has its place before the workers start, so they write to different elements
  // without a lock and nothing is reallocated under them. Records filtered out or failed stay
  // empty, which keeps results and records at the same index.
  for (size_t c = 0; c < chunks.size(); ++c) {
    output[c].resize(chunks[c].size());
    first[c + 1] = first[c] + chunks[c].size();
  }
  // Without slots the modulo below would divide by zero; the results then come back empty and no
  // counter changes.
  if (first.back() == 0 || slots.empty()) return output;
  pool.parallel_for(0, first.back(), 4, [&](size_t begin, size_t end) {
    const int worker = current_worker_slot();
    // A thread outside the pool has no worker number and takes slot 0. With more workers than
    // slots the modulo makes some share one, hence the lock held for the whole run of records.
    WorkerSlot& slot = slots[worker < 0 ? 0 : static_cast<size_t>(worker) % slots.size()];
    std::lock_guard<std::mutex> lock(*slot.mutex);
    IndexedFasta* genome = slot.genome ? &*slot.genome : nullptr;
    // Finds the chunk holding `begin`: sizes 3, 0 and 5 give first = {0, 3, 3, 8}, and for 3 the
    // first larger entry is at index 3, so c is 2 and the empty chunk is passed over. The loop
    // below moves on in the same way.
    size_t c = static_cast<size_t>(std::upper_bound(first.begin(), first.end(), begin) - first.begin()) - 1;
    for (size_t at = begin; at < end; ++at) {
      while (at >= first[c + 1]) ++c;
      const size_t i = at - first[c];
      const bam1_t& record = chunks[c][i];
      const int32_t tid = record.core.tid;
      // A judged pass's builder asks the judge once it knows the record's
      // span; otherwise the genome serves the records within its lengths.
      bool genome_holds = genome != nullptr;
      if (genome_holds && slot.genome_judge == nullptr)
        genome_holds = tid >= 0 && static_cast<size_t>(tid) < slot.genome_targets.size() &&
                       static_cast<int64_t>(bam_endpos(&record)) <= slot.genome_targets[static_cast<size_t>(tid)];
      Result<std::optional<ReadRecord>> built =
          build_read_record(chunks[c][i], slot.target_names, genome_holds ? genome : nullptr, slot.read_settings,
                            config, dataset, false, slot.genome_judge);
      if (!built.ok()) {
        // A record that cannot be built is counted and left empty; the rest of the chunk goes on.
        // The counters are plain totals that order nothing between threads, so relaxed additions
        // are enough.
        counters.errors.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (!built.value()) {
        counters.filtered.fetch_add(1, std::memory_order_relaxed);
        // Counted within the filtered records, not beside them: adding the two would count an
        // unmapped record twice.
        if ((record.core.flag & BAM_FUNMAP) != 0) counters.unmapped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      ReadRecord& read = *built.value();
      counters.passed.fetch_add(1, std::memory_order_relaxed);
      if (read.small_rna) counters.small_rna_reads.fetch_add(1, std::memory_order_relaxed);
      counters.corrections.fetch_add(read.corrections, std::memory_order_relaxed);
      counters.noncanonical_remaining.fetch_add(read.noncanonical_junctions, std::memory_order_relaxed);
      counters.micro_insertions.fetch_add(read.micro_insertions, std::memory_order_relaxed);
      counters.micro_deletions.fetch_add(read.micro_deletions, std::memory_order_relaxed);
      // Moved out last, since the counters above still read from it.
      output[c][i] = std::move(read);
    }
  });
  return output;
}

std::vector<std::optional<ReadRecord>> annotate_record_chunk(const RecordChunk& chunk,
                                                             std::vector<WorkerSlot>& slots,
                                                             const EngineConfig& config, std::string_view dataset,
                                                             PassCounters& counters, WorkerPool& pool) {
  // The result has one entry per chunk even when there are no records or slots, so front() is
  // valid here.
  return std::move(annotate_record_chunks(std::span<const RecordChunk>(&chunk, 1), slots, config, dataset, counters,
                                          pool)
                       .front());
}

std::vector<std::optional<ReadRecord>> annotate_record_chunk(const RecordChunk& chunk,
                                                             std::vector<WorkerSlot>& slots,
                                                             const EngineConfig& config, std::string_view dataset,
                                                             PassCounters& counters) {
  return annotate_record_chunk(chunk, slots, config, dataset, counters, global_pool());
}

std::vector<AlignmentSegment> collect_chunk_segments(const RecordChunk& chunk, const BamPassReader& reader,
                                                     std::string_view dataset) {
  // One list per record, filled in parallel and joined in order afterwards, so the segments come
  // out in file order however the workers were scheduled.
  std::vector<std::vector<AlignmentSegment>> per_record(chunk.size());
  global_pool().parallel_for(0, chunk.size(), 64, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      // With gene spans every record is looked at, and one may give several segments. Without them
      // a record gives at most one, and only if it carries an SA tag, which lists the read's other
      // alignments; the pointer returned is to the tag's type, Z for text.
      if (reader.gene_spans) {
        per_record[i] = split_alignment_segments(chunk[i], reader.target_names, dataset, *reader.gene_spans);
      } else if (const uint8_t* sa = bam_aux_get(&chunk[i], "SA"); sa != nullptr && *sa == 'Z') {
        if (auto segment = read_alignment_segment(chunk[i], reader.target_names, dataset))
          per_record[i].push_back(std::move(*segment));
      }
    }
  });
  std::vector<AlignmentSegment> segments;
  for (auto& part : per_record)
    for (AlignmentSegment& segment : part) segments.push_back(std::move(segment));
  return segments;
}

// The lock lets several threads add to one reader. A call's segments stay together and in order,
// while those of different calls follow in the order the lock was taken.
void append_pass_segments(BamPassReader& reader, std::vector<AlignmentSegment> segments) {
  if (segments.empty()) return;
  std::lock_guard<std::mutex> lock(*reader.segments_mutex);
  for (AlignmentSegment& segment : segments) reader.segments.push_back(std::move(segment));
}

std::vector<AlignmentSegment> take_pass_segments(BamPassReader& reader) {
  std::lock_guard<std::mutex> lock(*reader.segments_mutex);
  // Leaves an empty list behind, so each segment is handed out once and a second call returns just
  // what was appended in between.
  return std::exchange(reader.segments, {});
}

}  // namespace quilvane
