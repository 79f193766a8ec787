// Indexed reference FASTA.
#include "io/genome_fasta.h"

#include <fcntl.h>
#include <htslib/bgzf.h>
#include <htslib/faidx.h>
#include <htslib/hfile.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <utility>
#include <vector>

#include "core/base_evidence.h"
#include "core/hash_maps.h"
#include "core/strfmt.h"
#include "core/text_io.h"

namespace quilvane {

// Where each sequence lies in the FASTA (uncompressed bytes), as its index says.
struct IndexedFasta::LineLayout {
  struct Entry {
    int64_t length = 0;
    int64_t offset = 0;
    int64_t line_bases = 0;
    int64_t line_bytes = 0;
  };
  // The sequences by name, in the index's order (the sequence after the one
  // last read is then found without hashing its name), and where each stands.
  std::vector<std::pair<std::string, Entry>> in_order;
  TextMap<size_t> rank;

  const Entry* find(std::string_view name) const {
    const auto found = rank.find(name);
    return found == rank.end() ? nullptr : &in_order[found->second].second;
  }
};

// The index of a FASTA as read once and the genome opened once, with what
// the files were when checked: every handle on the same unchanged files reads
// through them. htslib's names and lengths are looked up only.
struct IndexedFasta::SharedIndex {
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified_s = 0;
    int64_t modified_ns = 0;
    int64_t changed_s = 0;
    int64_t changed_ns = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  static FileIdentity identity_of(const struct stat& status) {
    return {status.st_dev,          status.st_ino,           status.st_size,         status.st_mtim.tv_sec,
            status.st_mtim.tv_nsec, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
  }
  std::string path;
  FileIdentity fasta;  // the file `fd` (or `packed`) reads, as fstat gave it
  FileIdentity index;
  faidx_t* names = nullptr;
  bool compressed = false;                  // the FASTA starts as gzip
  std::shared_ptr<const LineLayout> layout;
  // An uncompressed genome, read with pread from any thread; a bgzip one is
  // read through `packed`, which owns the descriptor.
  int fd = -1;
  BGZF* packed = nullptr;
  int64_t packed_size = 0;  // its uncompressed bytes
  // `packed` and `whole` move their place in the file as they read: one
  // read at a time.
  mutable std::mutex reads;
  // htslib's own handle for the names the layout leaves to it, loaded at
  // the first such fetch.
  mutable faidx_t* whole = nullptr;
  mutable bool whole_tried = false;

  SharedIndex() = default;
  SharedIndex(const SharedIndex&) = delete;
  SharedIndex& operator=(const SharedIndex&) = delete;
  ~SharedIndex() {
    if (whole != nullptr) fai_destroy(whole);
    if (packed != nullptr) bgzf_close(packed);
    if (fd >= 0) ::close(fd);
    if (names != nullptr) fai_destroy(names);
  }

  // Up to `count` bytes of the (uncompressed) FASTA from `at` into `to`;
  // how many, 0 at its end, -1 on a failed read.
  ssize_t read_at(char* to, size_t count, int64_t at) const {
    if (packed == nullptr) {
      ssize_t got = -1;
      do got = ::pread(fd, to, count, at);
      while (got < 0 && errno == EINTR);
      return got;
    }
    if (at >= packed_size) return 0;
    std::lock_guard<std::mutex> lock(reads);
    if (bgzf_useek(packed, at, SEEK_SET) < 0) return -1;
    return bgzf_read(packed, to, count);
  }

  // htslib's bases of [start, end) of a name the layout lacks, upper-cased,
  // or nullopt when it fails.
  std::optional<std::string> fetch_whole(const std::string& name, int64_t start, int64_t end) const;
};

IndexedFasta::IndexedFasta() = default;

IndexedFasta::~IndexedFasta() = default;

IndexedFasta::IndexedFasta(IndexedFasta&& other) noexcept
    : path_(std::move(other.path_)),
      index_(std::move(other.index_)),
      layout_(std::exchange(other.layout_, nullptr)),
      blocks_(std::move(other.blocks_)),
      block_uses_(other.block_uses_),
      span_window_(std::move(other.span_window_)),
      block_window_(std::move(other.block_window_)) {}

IndexedFasta& IndexedFasta::operator=(IndexedFasta&& other) noexcept {
  if (this != &other) {
    path_ = std::move(other.path_);
    index_ = std::move(other.index_);
    layout_ = std::exchange(other.layout_, nullptr);
    blocks_ = std::move(other.blocks_);
    block_uses_ = other.block_uses_;
    span_window_ = std::move(other.span_window_);
    block_window_ = std::move(other.block_window_);
  }
  return *this;
}

namespace {

// gzip that is not BGZF, from the file's first bytes: its header lacks the
// "BC" extra field that bgzip writes. htslib can neither index nor load such
// a file.
bool plain_gzip_header(const unsigned char* header, size_t got) {
  if (got < 2 || header[0] != 0x1f || header[1] != 0x8b) return false;
  const bool bgzf = got >= 14 && (header[3] & 0x04) != 0 && header[12] == 'B' && header[13] == 'C';
  return !bgzf;
}

bool starts_as_plain_gzip(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  unsigned char header[14] = {};
  const size_t got = std::fread(header, 1, sizeof header, file);
  std::fclose(file);
  return plain_gzip_header(header, got);
}

// `samtools faidx` refuses a genome compressed with plain gzip, so the hint
// for one is a BGZF copy made with what the set-up installs (pysam; it
// installs no `bgzip` command). Every call named writes a new file and
// refuses one that exists: the user's only copy is never overwritten.
std::string recompress_hint(const std::string& path) {
  const std::string plain = path.ends_with(".gz") ? path.substr(0, path.size() - 3) : path + ".fa";
  const std::string bgzf = plain + ".bgz";
  return strfmt("{} is compressed with gzip, which `samtools faidx` cannot index: make a BGZF copy of it, which "
                "leaves {} as it is: from Python, unless you have its uncompressed copy {}, write it with `import "
                "gzip, shutil; shutil.copyfileobj(gzip.open(\"{}\"), open(\"{}\", \"xb\"))`, then "
                "`pysam.tabix_compress(\"{}\", \"{}\")` and `pysam.faidx(\"{}\")`, and give `genome_fasta` {}",
                path, path, plain, path, plain, plain, bgzf, bgzf, bgzf);
}

// Loads the block index of a bgzip genome into `packed`, read through one
// descriptor, and gives the genome's uncompressed size: the bytes from the
// last block the index lists to the end. htslib's seek aborts the process at
// a place past the end, so every read is kept short of it. Nothing when the
// index or the genome cannot be read.
std::optional<int64_t> load_block_index(BGZF* packed, const std::string& block_index_path) {
  const int fd = ::open(block_index_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // A count, then (compressed, uncompressed) offset pairs of the blocks after
  // the first, little-endian 64-bit numbers.
  auto number_at = [&](int64_t at, uint64_t& value) {
    unsigned char bytes[8] = {};
    ssize_t got = -1;
    do got = ::pread(fd, bytes, sizeof bytes, at);
    while (got < 0 && errno == EINTR);
    value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
    return got == static_cast<ssize_t>(sizeof bytes);
  };
  struct stat status {};
  uint64_t count = 0, last_packed = 0, last_unpacked = 0;
  bool listed = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && number_at(0, count) &&
                count <= static_cast<uint64_t>(status.st_size) / 16;
  if (listed && count > 0) {
    const auto last = static_cast<int64_t>(8 + (count - 1) * 16);
    listed = number_at(last, last_packed) && number_at(last + 8, last_unpacked) && last_packed < (uint64_t{1} << 47) &&
             last_unpacked <= static_cast<uint64_t>(INT64_MAX);
  }
  hFILE* file = hdopen(fd, "r");
  if (file == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  listed = listed && bgzf_index_load_hfile(packed, file, block_index_path.c_str()) == 0;
  hclose_abruptly(file);
  if (!listed || bgzf_seek(packed, static_cast<int64_t>(last_packed << 16), SEEK_SET) < 0) return std::nullopt;
  auto size = static_cast<int64_t>(last_unpacked);
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t got = bgzf_read(packed, buffer.data(), buffer.size());
    if (got < 0) return std::nullopt;
    if (got == 0) return size;
    size += got;
  }
}

// The index's lines whose five leading fields parse, each kept where htslib
// agrees on the sequence's length (a duplicate or a line htslib read
// otherwise is left to htslib).
std::shared_ptr<IndexedFasta::LineLayout> read_line_layout(const std::string& index_path, const faidx_t* handle) {
  std::ifstream index(index_path);
  if (!index) return nullptr;
  auto layout = std::make_shared<IndexedFasta::LineLayout>();
  TextMap<IndexedFasta::LineLayout::Entry> entries;
  TextMap<int> seen;
  std::string line;
  while (std::getline(index, line)) {
    std::string_view rest = line;
    const size_t tab = rest.find('\t');
    if (tab == std::string_view::npos || tab == 0) continue;
    const std::string name(rest.substr(0, tab));
    rest.remove_prefix(tab + 1);
    int64_t fields[4] = {};
    bool parsed = true;
    for (int64_t& field : fields) {
      const char* end = rest.data() + rest.size();
      const auto [stop, error] = std::from_chars(rest.data(), end, field);
      if (error != std::errc() || field < 0 || (stop != end && *stop != '\t')) {
        parsed = false;
        break;
      }
      rest.remove_prefix(static_cast<size_t>(stop - rest.data()) + (stop != end ? 1 : 0));
    }
    if (++seen[name] > 1) entries.erase(name);
    if (!parsed || seen[name] > 1) continue;
    IndexedFasta::LineLayout::Entry entry{fields[0], fields[1], fields[2], fields[3]};
    if (entry.line_bases < 1 || entry.line_bytes < entry.line_bases) continue;
    if (faidx_seq_len(handle, name.c_str()) != entry.length) continue;
    entries.emplace(name, entry);
  }
  layout->in_order.assign(entries.begin(), entries.end());
  std::sort(layout->in_order.begin(), layout->in_order.end(),
            [](const auto& a, const auto& b) { return a.second.offset < b.second.offset; });
  for (size_t at = 0; at < layout->in_order.size(); ++at) layout->rank.emplace(layout->in_order[at].first, at);
  return layout;
}

// The indexes read and still held by a handle, by FASTA path: a handle
// opened on the same unchanged files shares one.
std::shared_ptr<const IndexedFasta::SharedIndex> held_index(const std::string& path,
                                                           const IndexedFasta::SharedIndex::FileIdentity& fasta,
                                                           const IndexedFasta::SharedIndex::FileIdentity& index,
                                                           std::shared_ptr<const IndexedFasta::SharedIndex> made) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::weak_ptr<const IndexedFasta::SharedIndex>> held;
  std::lock_guard<std::mutex> lock(mutex);
  if (made == nullptr) {
    const auto found = held.find(path);
    if (found == held.end()) return nullptr;
    std::shared_ptr<const IndexedFasta::SharedIndex> index_held = found->second.lock();
    if (index_held == nullptr || !(index_held->fasta == fasta) || !(index_held->index == index)) return nullptr;
    return index_held;
  }
  std::erase_if(held, [](const auto& entry) { return entry.second.expired(); });
  held[path] = made;
  return made;
}

// One number of an index line as htslib's scanf reads it: blanks, an
// optional sign, digits; nothing when no digit follows.
std::optional<__int128> scan_index_number(std::string_view line, size_t& at) {
  while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
  bool negative = false;
  if (at < line.size() && (line[at] == '+' || line[at] == '-')) negative = line[at++] == '-';
  const size_t digits = at;
  __int128 value = 0;
  constexpr __int128 kCeiling = __int128{1} << 100;  // far past any 64-bit value, kept there
  for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at)
    value = std::min(kCeiling, value * 10 + (line[at] - '0'));
  if (at == digits) return std::nullopt;
  return negative ? -value : value;
}

// htslib reads the index in pieces of this many bytes (the line feed
// included) and takes the rest of a longer line as an entry of its own.
constexpr size_t kIndexPieceBytes = 65535;

// The index lines as htslib will take them: the name up to the first blank,
// then length, offset, bases per line and bytes per line. htslib divides by
// the bases per line and seeks to the offsets unchecked, so a line of the
// index that would send a fetch astray is refused here, naming it.
// An index that cannot be opened is left to htslib, which words that failure.
Status check_index_lines(const std::string& fasta_path, const std::string& index_path, int64_t fasta_bytes) {
  auto refuse = [&](uint64_t line, const std::string& reason) {
    return CoreError::make(ErrorKind::Hts, strfmt("Failed to open FASTA: {} line {}: {}", index_path, line, reason));
  };
  Result<LineReader> opened = LineReader::open(index_path, /*gzip=*/false);
  if (!opened.ok()) return ok_status();
  LineReader reader = std::move(opened).value();
  std::string line;
  for (uint64_t number = 1;; ++number) {
    QV_ASSIGN_OR_RETURN(const bool more, reader.next(line));
    if (!more) break;
    // Checking the whole line would pass what htslib reads as two entries.
    if (line.size() + 1 > kIndexPieceBytes)
      return refuse(number, strfmt("the line is longer than {} bytes", kIndexPieceBytes - 1));
    size_t at = 0;
    while (at < line.size() && !std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    std::optional<__int128> fields[4];
    for (std::optional<__int128>& field : fields) field = scan_index_number(line, at);
    // A line htslib cannot read at all is its own to refuse.
    if (!fields[0] || !fields[1] || !fields[2] || !fields[3]) continue;
    const __int128 length = *fields[0], offset = *fields[1], bases = *fields[2], width = *fields[3];
    if (length < 0 || length > INT64_MAX) return refuse(number, "the length is out of range");
    if (offset < 0 || offset > INT64_MAX) return refuse(number, "the offset is out of range");
    if (bases < 0 || bases > INT32_MAX || width < 0 || width > INT32_MAX)
      return refuse(number, "bases or bytes per line out of range");
    if (length == 0) continue;  // never fetched from
    if (bases == 0) return refuse(number, "0 bases per line");
    if (width < bases)
      return refuse(number, strfmt("{} bases per line exceed the line's {} bytes", static_cast<int64_t>(bases),
                                   static_cast<int64_t>(width)));
    // The first base inside the file's (uncompressed) bytes (a file cut
    // short later fails the fetches that reach the cut); the last one within
    // htslib's 64-bit arithmetic.
    if (offset >= fasta_bytes)
      return refuse(number, strfmt("offset {} lies past the end of {} ({} bytes)", static_cast<int64_t>(offset),
                                   fasta_path, fasta_bytes));
    if (offset + (length - 1) / bases * width + (length - 1) % bases > INT64_MAX)
      return refuse(number, "its bases run past the 64-bit offsets");
  }
  return ok_status();
}

}  // namespace

Result<IndexedFasta> open_indexed_fasta(std::string path) {
  IndexedFasta fasta;
  fasta.path_ = std::move(path);
  const std::string index_path = fasta.path_ + ".fai";
  auto not_found = [&] {
    return CoreError::make(ErrorKind::Hts, strfmt("Failed to open FASTA: file not found: {}", fasta.path_));
  };
  // A named pipe would block the first read and a device never end, so each
  // file is looked at by name before anything opens it (through links: a
  // genome linked to its file is read as that file).
  auto not_a_file = [&](const std::string& name, const struct stat& found) {
    return CoreError::make(ErrorKind::Hts,
                           strfmt("Failed to open FASTA: {}: not a regular file ({}); the genome must be a plain or "
                                  "bgzip FASTA file with its `.fai` index beside it",
                                  name, special_file_type(found.st_mode)));
  };
  struct stat info {};
  const bool genome_found = ::stat(fasta.path_.c_str(), &info) == 0;
  // Without the genome itself, advice to index it would fail in turn.
  if (!genome_found && (errno == ENOENT || errno == ENOTDIR)) return not_found();
  if (genome_found && !S_ISREG(info.st_mode)) return not_a_file(fasta.path_, info);
  struct stat index_info {};
  if (::stat(index_path.c_str(), &index_info) != 0) {
    if (starts_as_plain_gzip(fasta.path_))
      return CoreError::make(ErrorKind::Io,
                             strfmt("FASTA index not found: {}. {}", index_path, recompress_hint(fasta.path_)));
    return CoreError::make(ErrorKind::Io, strfmt("FASTA index not found: {}. Run `samtools faidx {}`", index_path,
                                                 fasta.path_));
  }
  if (!S_ISREG(index_info.st_mode)) return not_a_file(index_path, index_info);
  if (!genome_found) return not_found();
  using SharedIndex = IndexedFasta::SharedIndex;
  const std::string block_index_path = fasta.path_ + ".gzi";
  // htslib opens the bgzip block index beside a compressed genome when there is one.
  auto check_block_index = [&](bool compressed) -> Status {
    struct stat block_index_info {};
    if (compressed && ::stat(block_index_path.c_str(), &block_index_info) == 0 && !S_ISREG(block_index_info.st_mode))
      return not_a_file(block_index_path, block_index_info);
    return ok_status();
  };
  std::shared_ptr<const SharedIndex> shared =
      held_index(fasta.path_, SharedIndex::identity_of(info), SharedIndex::identity_of(index_info), nullptr);
  if (shared != nullptr) {
    QV_TRY(check_block_index(shared->compressed));
  } else {
    auto made = std::make_shared<SharedIndex>();
    made->path = fasta.path_;
    // The genome is opened here once for every handle that shares this index,
    // and is from now on the file this descriptor holds. Not blocking: a pipe
    // put at its name since it was looked at is refused below, unread.
    made->fd = ::open(fasta.path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (made->fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return not_found();
      return CoreError::make(ErrorKind::Hts, strfmt("Failed to open FASTA: {}: {}", fasta.path_, std::strerror(errno)));
    }
    struct stat opened {};
    if (::fstat(made->fd, &opened) != 0)
      return CoreError::make(ErrorKind::Hts, strfmt("Failed to open FASTA: {}: {}", fasta.path_, std::strerror(errno)));
    if (!S_ISREG(opened.st_mode)) return not_a_file(fasta.path_, opened);
    made->fasta = SharedIndex::identity_of(opened);
    made->index = SharedIndex::identity_of(index_info);
    unsigned char header[18] = {};
    const ssize_t got = made->read_at(reinterpret_cast<char*>(header), sizeof header, 0);
    const size_t header_bytes = got > 0 ? static_cast<size_t>(got) : 0;
    made->compressed = header_bytes >= 2 && header[0] == 0x1f && header[1] == 0x8b;
    QV_TRY(check_block_index(made->compressed));
    auto load_failure = [&] {
      if (plain_gzip_header(header, header_bytes))
        return CoreError::make(ErrorKind::Hts, strfmt("Failed to open FASTA: {}", recompress_hint(fasta.path_)));
      return CoreError::make(ErrorKind::Hts,
                             strfmt("Failed to open FASTA: failed to load the index of {}", fasta.path_));
    };
    // The index's offsets count the genome's uncompressed bytes.
    int64_t fasta_bytes = static_cast<int64_t>(opened.st_size);
    if (made->compressed) {
      // The descriptor becomes the bgzip reader's, with the block index
      // beside the genome that htslib's own load requires.
      hFILE* file = hdopen(made->fd, "r");
      if (file == nullptr) return load_failure();
      made->fd = -1;
      made->packed = bgzf_hopen(file, "r");
      if (made->packed == nullptr) {
        hclose_abruptly(file);
        return load_failure();
      }
      if (made->packed->is_gzip) return load_failure();
      const std::optional<int64_t> unpacked = load_block_index(made->packed, block_index_path);
      if (!unpacked) return load_failure();
      made->packed_size = *unpacked;
      fasta_bytes = *unpacked;
    }
    QV_TRY(check_index_lines(fasta.path_, index_path, fasta_bytes));
    // htslib's names and lengths only: it is given an empty file in the
    // genome's place, so that it does not open the genome again. No
    // FAI_CREATE: a missing or unreadable index is never rebuilt here.
    made->names = fai_load3("/dev/null", index_path.c_str(), nullptr, 0);
    if (made->names == nullptr) return load_failure();
    made->layout = read_line_layout(index_path, made->names);
    const SharedIndex::FileIdentity fasta_identity = made->fasta, index_identity = made->index;
    shared = held_index(fasta.path_, fasta_identity, index_identity, std::move(made));
  }
  fasta.index_ = shared;
  fasta.layout_ = shared->layout.get();
  return fasta;
}

namespace {

// Fetches no longer than this come from a block; a block starts on a
// multiple of kBlockAlign at or before the fetch and holds kBlockBases.
constexpr int64_t kCachedFetch = 16 * 1024;
constexpr int64_t kBlockAlign = 16 * 1024;
constexpr int64_t kBlockBases = 128 * 1024;

// htslib's bases of [start, end) upper-cased, or nullopt when it fails.
std::optional<std::string> fetch_bases(faidx_t* handle, const std::string& name, int64_t start, int64_t end) {
  hts_pos_t length = 0;
  char* sequence = faidx_fetch_seq64(handle, name.c_str(), start, end - 1, &length);
  if (sequence == nullptr) return std::nullopt;
  std::string out(sequence);
  std::free(sequence);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Whether a FASTA line keeps the byte as a base: printable, not blank.
bool kept_byte(unsigned char c) { return c > 0x20 && c < 0x7f; }

// The byte upper-cased (a-z to A-Z).
char upper_byte(unsigned char c) { return static_cast<char>(c - ((c >= 'a' && c <= 'z') ? 'a' - 'A' : 0)); }

// A kept byte as it is put out: upper-cased, or as its base's code (A 1,
// C 2, G 4, T 8, either case) where it is an evidence base, 0 for any other
// (the lanes below code the same bases sixteen or thirty-two at a time).
template <bool kCodes>
char put_byte(unsigned char c) {
  if constexpr (kCodes) {
    if (!is_evidence_base(static_cast<char>(c))) return 0;
    switch (c) {
      case 'A': case 'a': return 1;
      case 'C': case 'c': return 2;
      case 'G': case 'g': return 4;
      case 'T': case 't': return 8;
      default: return 0;
    }
  }
  return upper_byte(c);
}

// The leading bytes of from[0, count) that a FASTA line keeps as bases
// (printable, not blank), put out (put_byte) to `to`; how many. Sixteen at
// a time while all are kept, on vector lanes.
template <bool kCodes>
size_t copy_kept_narrow(const unsigned char* from, size_t count, char* to) {
  using Lanes = unsigned char __attribute__((vector_size(16)));
  using Halves = uint64_t __attribute__((vector_size(16)));
  constexpr size_t kLanes = sizeof(Lanes);
  // The sixteen bytes at `at`, put out when all are kept.
  auto copy_lanes = [&](size_t at) {
    Lanes bytes;
    std::memcpy(&bytes, from + at, kLanes);
    const auto kept = reinterpret_cast<Halves>((bytes > 0x20) & (bytes < 0x7f));
    if ((kept[0] & kept[1]) != ~uint64_t{0}) return false;
    Lanes out;
    if constexpr (kCodes) {
      const Lanes letters = bytes & static_cast<unsigned char>(0xdf);  // upper case
      out = (reinterpret_cast<Lanes>(letters == 'A') & 1) | (reinterpret_cast<Lanes>(letters == 'C') & 2) |
            (reinterpret_cast<Lanes>(letters == 'G') & 4) | (reinterpret_cast<Lanes>(letters == 'T') & 8);
    } else {
      const auto lower = reinterpret_cast<Lanes>((bytes >= 'a') & (bytes <= 'z'));
      out = bytes - (lower & static_cast<unsigned char>('a' - 'A'));
    }
    std::memcpy(to + at, &out, kLanes);
    return true;
  };
  size_t i = 0;
  while (i + kLanes <= count && copy_lanes(i)) i += kLanes;
  // The last few of a run of sixteen or more: its last sixteen, once more.
  if (i < count && i + kLanes > count && count >= kLanes && copy_lanes(count - kLanes)) return count;
  for (; i < count && kept_byte(from[i]); ++i) to[i] = put_byte<kCodes>(from[i]);
  return i;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The constants of the 32-byte lanes, made once a call.
struct WideLanes {
  __m256i kept_low, kept_high;    // printable and not blank: (byte - 0x21) ^ 0x80 below 0x5e ^ 0x80, signed
  __m256i lower_low, lower_high;  // a-z: (byte - 'a') ^ 0x80 below 26 ^ 0x80, signed
  __m256i to_upper, low_nibble;
  // Per low nibble of an upper-cased letter: the one of A, C, G and T it
  // may be (0xff where none), and that base's code.
  __m256i letters, codes;

  __attribute__((target("avx2"))) WideLanes()
      : kept_low(_mm256_set1_epi8(0x21)),
        kept_high(_mm256_set1_epi8(static_cast<char>((0x7f - 0x21) ^ 0x80))),
        lower_low(_mm256_set1_epi8('a')),
        lower_high(_mm256_set1_epi8(static_cast<char>(26 ^ 0x80))),
        to_upper(_mm256_set1_epi8(static_cast<char>(0xdf))),
        low_nibble(_mm256_set1_epi8(0x0f)),
        letters(_mm256_setr_epi8(-1, 'A', -1, 'C', 'T', -1, -1, 'G', -1, -1, -1, -1, -1, -1, -1, -1,  //
                                 -1, 'A', -1, 'C', 'T', -1, -1, 'G', -1, -1, -1, -1, -1, -1, -1, -1)),
        codes(_mm256_setr_epi8(0, 1, 0, 2, 8, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0,  //
                               0, 1, 0, 2, 8, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0)) {}
};

// A bit per lane of `bytes` that a FASTA line keeps as a base.
__attribute__((target("avx2"))) inline uint32_t kept_lanes(__m256i bytes, const WideLanes& lanes) {
  const __m256i shifted = _mm256_xor_si256(_mm256_sub_epi8(bytes, lanes.kept_low), _mm256_set1_epi8(-128));
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(lanes.kept_high, shifted)));
}

// The lanes of `bytes` put out as copy_kept_narrow puts them.
template <bool kCodes>
__attribute__((target("avx2"))) inline __m256i put_lanes(__m256i bytes, const WideLanes& lanes) {
  if constexpr (kCodes) {
    const __m256i letters = _mm256_and_si256(bytes, lanes.to_upper);
    const __m256i nibbles = _mm256_and_si256(letters, lanes.low_nibble);
    const __m256i wanted = _mm256_cmpeq_epi8(letters, _mm256_shuffle_epi8(lanes.letters, nibbles));
    return _mm256_and_si256(wanted, _mm256_shuffle_epi8(lanes.codes, nibbles));
  } else {
    const __m256i shifted = _mm256_xor_si256(_mm256_sub_epi8(bytes, lanes.lower_low), _mm256_set1_epi8(-128));
    const __m256i lower = _mm256_cmpgt_epi8(lanes.lower_high, shifted);
    return _mm256_sub_epi8(bytes, _mm256_and_si256(lower, _mm256_set1_epi8('a' - 'A')));
  }
}

// Thirty-two bytes at `at` put out as copy_kept_narrow does, when all are
// kept; whether they were.
template <bool kCodes>
__attribute__((target("avx2"))) inline bool copy_kept_lanes_wide(const unsigned char* from, size_t at, char* to,
                                                                 const WideLanes& lanes) {
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + at));
  if (kept_lanes(bytes, lanes) != ~uint32_t{0}) return false;
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + at), put_lanes<kCodes>(bytes, lanes));
  return true;
}

// copy_kept_narrow thirty-two at a time, on processors that have the lanes;
// `readable` bytes (count or more) may be read from `from` on, so that a
// count under thirty-two is read as thirty-two and put out in part.
template <bool kCodes>
__attribute__((target("avx2"))) size_t copy_kept_wide(const unsigned char* from, size_t count, size_t readable,
                                                      char* to) {
  constexpr size_t kLanes = 32;
  const WideLanes lanes;
  if (count < kLanes && readable >= kLanes) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
    // The kept ones up to the first that is not, within count.
    const uint32_t within = count == 0 ? 0 : ~uint32_t{0} >> (kLanes - count);
    const uint32_t not_kept = ~kept_lanes(bytes, lanes) & within;
    const size_t taken = not_kept == 0 ? count : static_cast<size_t>(std::countr_zero(not_kept));
    alignas(32) char put[kLanes];
    _mm256_store_si256(reinterpret_cast<__m256i*>(put), put_lanes<kCodes>(bytes, lanes));
    std::memcpy(to, put, taken);
    return taken;
  }
  size_t i = 0;
  while (i + kLanes <= count && copy_kept_lanes_wide<kCodes>(from, i, to, lanes)) i += kLanes;
  // The last few of a run of thirty-two or more: its last thirty-two, once more.
  if (i < count && i + kLanes > count && count >= kLanes &&
      copy_kept_lanes_wide<kCodes>(from, count - kLanes, to, lanes))
    return count;
  return i + copy_kept_narrow<kCodes>(from + i, count - i, to + i);
}

bool wide_lanes() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

// The regular lines of keep_bases's bytes thirty-two at a time: from column
// `column` of a line, each line's bases all kept and its end's bytes none,
// into out[filled, wanted) and within bytes[0, count). Stops before the
// first byte it is not sure of, for keep_bases to take as it takes any:
// how many bytes were taken; `filled` and `column` moved on.
template <bool kCodes>
__attribute__((target("avx2"))) size_t keep_regular_lines_wide(const IndexedFasta::LineLayout::Entry& entry,
                                                               const unsigned char* bytes, size_t count, char* out,
                                                               size_t& filled, size_t wanted, int64_t& column) {
  constexpr size_t kLanes = 32;
  const WideLanes lanes;
  size_t i = 0;
  // A whole line of 64 bytes or fewer (its end's included) from its start,
  // read as 64 bytes at once: its bases all kept and its end's bytes none,
  // put out as 64 (those past its bases put out again by what follows).
  // Mostly a genome's lines hold 60 or so bases.
  const bool short_lines = entry.line_bytes <= static_cast<int64_t>(2 * kLanes) && entry.line_bases < entry.line_bytes;
  while (i < count && filled < wanted) {
    if (column == 0 && short_lines && count - i >= 2 * kLanes && wanted - filled >= 2 * kLanes) {
      const uint64_t bases_mask = (uint64_t{1} << entry.line_bases) - 1;  // fewer than 64
      const uint64_t line_mask = entry.line_bytes == 64 ? ~uint64_t{0} : (uint64_t{1} << entry.line_bytes) - 1;
      while (count - i >= 2 * kLanes && wanted - filled >= 2 * kLanes) {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i + kLanes));
        const uint64_t kept = kept_lanes(low, lanes) | (uint64_t{kept_lanes(high, lanes)} << kLanes);
        if ((kept & line_mask) != bases_mask) break;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + filled), put_lanes<kCodes>(low, lanes));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + filled + kLanes), put_lanes<kCodes>(high, lanes));
        i += static_cast<size_t>(entry.line_bytes);
        filled += static_cast<size_t>(entry.line_bases);
      }
      if (i == count || filled == wanted) break;
    }
    if (column < entry.line_bases) {
      const size_t run = std::min({static_cast<size_t>(entry.line_bases - column), count - i, wanted - filled});
      if (run < kLanes) {
        // Read as thirty-two where that many may be, put out in part.
        if (count - i < kLanes) return i;
        const __m256i read = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
        const uint32_t within = ~uint32_t{0} >> (kLanes - run);
        if ((~kept_lanes(read, lanes) & within) != 0) return i;
        alignas(32) char put[kLanes];
        _mm256_store_si256(reinterpret_cast<__m256i*>(put), put_lanes<kCodes>(read, lanes));
        std::memcpy(out + filled, put, run);
      } else {
        size_t j = 0;
        for (; j + kLanes <= run; j += kLanes)
          if (!copy_kept_lanes_wide<kCodes>(bytes + i, j, out + filled, lanes)) return i;
        // The last few: the run's last thirty-two, once more.
        if (j < run && !copy_kept_lanes_wide<kCodes>(bytes + i, run - kLanes, out + filled, lanes)) return i;
      }
      i += run;
      filled += run;
      column += static_cast<int64_t>(run);
      continue;
    }
    // The line's end, none of its bytes kept.
    for (; column < entry.line_bytes; ++column, ++i)
      if (i == count || kept_byte(bytes[i])) return i;
    column = 0;
  }
  return i;
}
#endif

// copy_kept_narrow, or the same thirty-two at a time where the processor
// has the lanes; `readable` bytes (count or more) may be read from `from`.
template <bool kCodes>
size_t copy_kept_prefix(const unsigned char* from, size_t count, size_t readable, char* to) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (wide_lanes()) return copy_kept_wide<kCodes>(from, count, readable, to);
#endif
  (void)readable;
  return copy_kept_narrow<kCodes>(from, count, to);
}

// Keeps the bases among bytes[0, count), the file's bytes from offset `at`,
// in out[filled, wanted) (put out by put_byte); how many bytes were taken.
// A byte is kept when it is printable and not blank; line ends and any
// other byte are left out, wherever they stand.
template <bool kCodes>
size_t keep_bases(const IndexedFasta::LineLayout::Entry& entry, int64_t at, const unsigned char* bytes,
                  size_t count, char* out, size_t& filled, size_t wanted) {
  // Where the bytes stand in their line, as the index lays the lines out.
  int64_t column = (at - entry.offset) % entry.line_bytes;
  auto step = [&](size_t taken) {
    column += static_cast<int64_t>(taken);
    if (column == entry.line_bytes) column = 0;
  };
  size_t i = 0;
  while (i < count && filled < wanted) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (wide_lanes()) {
      i += keep_regular_lines_wide<kCodes>(entry, bytes + i, count - i, out, filled, wanted, column);
      if (i == count || filled == wanted) break;
    }
#endif
    if (column < entry.line_bases) {
      // The rest of the line's bases, as long as they are bases.
      const size_t run = std::min({static_cast<size_t>(entry.line_bases - column), count - i, wanted - filled});
      const size_t copied = copy_kept_prefix<kCodes>(bytes + i, run, count - i, out + filled);
      i += copied;
      filled += copied;
      step(copied);
      if (copied == run) continue;
    }
    // A byte past the line's bases, or one within them that is no base.
    const unsigned char c = bytes[i++];
    if (kept_byte(c)) out[filled++] = put_byte<kCodes>(c);
    step(1);
  }
  return i;
}

// The bases [start, end) of a sequence read from the file into out[0, end -
// start) through `window` (put out by put_byte): what the window holds is
// used, and the file is read at most 256 kB (uncompressed) at a time from
// where it ends. A span that begins a little past where the last one ended
// (the next sequence of the file) reads a window of 64 kB ahead; any other
// reads what it needs.
template <bool kCodes>
bool fetch_layout_into(const IndexedFasta::SharedIndex& file, const IndexedFasta::LineLayout::Entry& entry,
                       int64_t start, int64_t end, IndexedFasta::FileWindow& window, char* out) {
  constexpr int64_t kMostRead = 256 * 1024;
  constexpr int64_t kAhead = 64 * 1024;
  constexpr int64_t kNear = 8 * 1024;  // a span this close past the last is read ahead
  const size_t wanted = static_cast<size_t>(end - start);
  size_t filled = 0;
  int64_t at = entry.offset + start / entry.line_bases * entry.line_bytes + start % entry.line_bases;
  const bool following = window.last_end >= 0 && at >= window.last_end && at - window.last_end <= kNear;
  while (filled < wanted) {
    const int64_t held = static_cast<int64_t>(window.held);
    if (window.at < 0 || at < window.at || at >= window.at + held) {
      const int64_t lines = static_cast<int64_t>(wanted - filled) / entry.line_bases + 1;
      int64_t ask = std::min(lines * entry.line_bytes, kMostRead);
      if (following) ask = std::max(ask, kAhead);
      window.at = -1;
      window.held = 0;
      if (window.room < static_cast<size_t>(ask)) {
        window.bytes = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(ask));
        window.room = static_cast<size_t>(ask);
      }
      const ssize_t got = file.read_at(window.bytes.get(), static_cast<size_t>(ask), at);
      if (got <= 0) return false;
      window.held = static_cast<size_t>(got);
      window.at = at;
    }
    const size_t offset = static_cast<size_t>(at - window.at);
    at += static_cast<int64_t>(keep_bases<kCodes>(entry, at,
                                                  reinterpret_cast<const unsigned char*>(window.bytes.get()) + offset,
                                                  window.held - offset, out, filled, wanted));
  }
  window.last_end = at;
  return true;
}

// The same into `out`, upper-cased.
bool fetch_layout_bases(const IndexedFasta::SharedIndex& file, const IndexedFasta::LineLayout::Entry& entry,
                        int64_t start, int64_t end, IndexedFasta::FileWindow& window, std::string& out) {
  out.resize(static_cast<size_t>(end - start));
  return fetch_layout_into<false>(file, entry, start, end, window, out.data());
}

// The entry of sequence `name`; the one last read through `window` and the
// one after it are looked at first.
const IndexedFasta::LineLayout::Entry* find_layout_entry(const IndexedFasta::LineLayout& layout,
                                                         std::string_view name, IndexedFasta::FileWindow& window) {
  for (size_t rank : {window.sequence, window.sequence + 1})
    if (rank < layout.in_order.size() && layout.in_order[rank].first == name) {
      window.sequence = rank;
      return &layout.in_order[rank].second;
    }
  const auto found = layout.rank.find(name);
  if (found == layout.rank.end()) return nullptr;
  window.sequence = found->second;
  return &layout.in_order[found->second].second;
}

// The bases of [start, end) within the sequence (0 <= start < end <= its
// length) into `out`, whose room is reused: read at its entry of the layout
// through `window`, through htslib for a name the layout lacks.
bool fetch_within(const IndexedFasta::SharedIndex& file, const IndexedFasta::LineLayout::Entry* entry,
                  const std::string& name, int64_t start, int64_t end, IndexedFasta::FileWindow& window,
                  std::string& out) {
  if (entry != nullptr) return fetch_layout_bases(file, *entry, start, end, window, out);
  std::optional<std::string> bases = file.fetch_whole(name, start, end);
  if (!bases) return false;
  out = std::move(*bases);
  return true;
}

}  // namespace

std::optional<std::string> IndexedFasta::SharedIndex::fetch_whole(const std::string& name, int64_t start,
                                                                 int64_t end) const {
  std::lock_guard<std::mutex> lock(reads);
  if (!whole_tried) {
    whole_tried = true;
    // Only the files checked: a genome or index changed since is not read as them.
    const std::string index_path = path + ".fai";
    struct stat genome_status {}, index_status {};
    if (::stat(path.c_str(), &genome_status) == 0 && identity_of(genome_status) == fasta &&
        ::stat(index_path.c_str(), &index_status) == 0 && identity_of(index_status) == index)
      whole = fai_load3(path.c_str(), index_path.c_str(), nullptr, 0);
  }
  if (whole == nullptr) return std::nullopt;
  return fetch_bases(whole, name, start, end);
}

Result<std::string> fetch_reference_region(IndexedFasta& fasta, std::string_view chromosome, int64_t start,
                                           int64_t end) {
  if (start < 0 || start >= end) return std::string();
  auto failure = [&]() {
    return CoreError::make(ErrorKind::Hts, strfmt("Failed to fetch {}:{}-{}: bad conversion of sequence name",
                                                  chromosome, start, end));
  };
  if (fasta.index_ == nullptr || chromosome.find('\0') != std::string_view::npos) return failure();
  const faidx_t* names = fasta.index_->names;
  for (IndexedFasta::Block& block : fasta.blocks_) {
    if (block.chromosome_length < 0 || chromosome != block.chromosome) continue;
    // A range starting at or beyond the chromosome end is empty (htslib
    // itself would return the last base for it).
    if (start >= block.chromosome_length) return std::string();
    const int64_t last = std::min(end, block.chromosome_length);
    if (start >= block.start && last <= block.start + static_cast<int64_t>(block.bases.size())) {
      block.used = ++fasta.block_uses_;
      return block.bases.substr(static_cast<size_t>(start - block.start), static_cast<size_t>(last - start));
    }
  }
  const std::string name(chromosome);
  const int chrom_length = faidx_seq_len(names, name.c_str());
  // A name the index lacks fails here: htslib would print a line for each fetch.
  if (chrom_length < 0 && !faidx_has_seq(names, name.c_str())) return failure();
  if (chrom_length >= 0 && start >= chrom_length) return std::string();
  const IndexedFasta::SharedIndex& file = *fasta.index_;
  // An entry of the layout agrees with htslib's length, so chrom_length >= 0 there.
  const IndexedFasta::LineLayout::Entry* entry = fasta.layout_ != nullptr ? fasta.layout_->find(name) : nullptr;
  if (chrom_length >= 0 && end - start <= kCachedFetch) {
    // The block around the fetch, in place of the one used longest ago and
    // into its room (a block's bases are not cleared before they are read);
    // the fetch is then cut from it as above.
    const int64_t first = start / kBlockAlign * kBlockAlign;
    const int64_t stop = std::min<int64_t>(first + kBlockBases, chrom_length);
    IndexedFasta::Block& block = *std::min_element(
        fasta.blocks_.begin(), fasta.blocks_.end(),
        [](const IndexedFasta::Block& a, const IndexedFasta::Block& b) { return a.used < b.used; });
    block.chromosome_length = -1;  // until its bases are in
    if (fetch_within(file, entry, name, first, stop, fasta.block_window_, block.bases) &&
        static_cast<int64_t>(block.bases.size()) == stop - first) {
      block.chromosome = name;
      block.chromosome_length = chrom_length;
      block.start = first;
      block.used = ++fasta.block_uses_;
      const int64_t last = std::min<int64_t>(end, chrom_length);
      return block.bases.substr(static_cast<size_t>(start - first), static_cast<size_t>(last - start));
    }
  }
  // A range past the end is cut there, as htslib cuts it.
  if (entry != nullptr) end = std::min(end, entry->length);
  std::string bases;
  if (!fetch_within(file, entry, name, start, end, fasta.block_window_, bases)) return failure();
  return bases;
}

namespace {

// The bases of [start, end) within a sequence (cut at its end) put out by
// put_byte into the room `room(count)` gives for them: how many. Read at
// the sequence's entry of the layout through the span window, through
// htslib for a name the layout lacks.
template <bool kCodes, typename Room>
Result<size_t> fetch_span_into(const IndexedFasta::SharedIndex* file, const IndexedFasta::LineLayout* layout,
                               IndexedFasta::FileWindow& window, std::string_view chromosome, int64_t start,
                               int64_t end, Room&& room) {
  if (start < 0 || start >= end) return size_t{0};
  auto failure = [&]() {
    return CoreError::make(ErrorKind::Hts, strfmt("Failed to fetch {}:{}-{}: bad conversion of sequence name",
                                                  chromosome, start, end));
  };
  if (file == nullptr || chromosome.find('\0') != std::string_view::npos) return failure();
  if (layout != nullptr) {
    // A sequence of the layout: its index line holds its length.
    const IndexedFasta::LineLayout::Entry* entry = find_layout_entry(*layout, chromosome, window);
    if (entry != nullptr) {
      end = std::min(end, entry->length);
      if (start >= end) return size_t{0};
      const size_t count = static_cast<size_t>(end - start);
      if (!fetch_layout_into<kCodes>(*file, *entry, start, end, window, room(count))) return failure();
      return count;
    }
  }
  const std::string name(chromosome);
  const int chrom_length = faidx_seq_len(file->names, name.c_str());
  if (chrom_length < 0) return failure();
  end = std::min<int64_t>(end, chrom_length);
  if (start >= end) return size_t{0};
  std::optional<std::string> bases = file->fetch_whole(name, start, end);  // upper-cased
  if (!bases) return failure();
  char* to = room(bases->size());
  for (size_t i = 0; i < bases->size(); ++i)
    to[i] = kCodes ? put_byte<true>(static_cast<unsigned char>((*bases)[i])) : (*bases)[i];
  return bases->size();
}

}  // namespace

Status fetch_reference_span(IndexedFasta& fasta, std::string_view chromosome, int64_t start, int64_t end,
                            std::string& out) {
  out.clear();
  Result<size_t> fetched = fetch_span_into<false>(fasta.index_.get(), fasta.layout_, fasta.span_window_, chromosome,
                                                  start, end, [&](size_t count) {
                                                    out.resize(count);
                                                    return out.data();
                                                  });
  if (!fetched.ok()) return std::move(fetched).error();
  return ok_status();
}

Result<size_t> fetch_reference_codes(IndexedFasta& fasta, std::string_view chromosome, int64_t start, int64_t end,
                                     uint8_t* codes) {
  return fetch_span_into<true>(fasta.index_.get(), fasta.layout_, fasta.span_window_, chromosome, start, end,
                               [&](size_t) { return reinterpret_cast<char*>(codes); });
}

bool fasta_has_sequence(const IndexedFasta& fasta, std::string_view name) {
  if (fasta.index_ == nullptr || name.find('\0') != std::string_view::npos) return false;
  return faidx_has_seq(fasta.index_->names, std::string(name).c_str()) != 0;
}

std::optional<int64_t> fasta_sequence_length(const IndexedFasta& fasta, std::string_view name) {
  // A sequence of the layout without making its name a string (the checks
  // ask for every reference sequence of every BAM).
  if (fasta.layout_ != nullptr)
    if (const IndexedFasta::LineLayout::Entry* entry = fasta.layout_->find(name))
      return static_cast<int64_t>(static_cast<uint32_t>(entry->length));
  if (!fasta_has_sequence(fasta, name)) return std::nullopt;
  const int length = faidx_seq_len(fasta.index_->names, std::string(name).c_str());
  return static_cast<int64_t>(static_cast<uint32_t>(length));
}

bool same_sequence_length(int64_t genome_length, int64_t bam_length) {
  return static_cast<uint32_t>(genome_length) == static_cast<uint32_t>(bam_length);
}

}  // namespace quilvane
