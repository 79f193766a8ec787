#include "core/text_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "core/strfmt.h"

namespace quilvane {

// ---------------------------------------------------------------------------
// UTF-8

namespace {

// The length of the valid UTF-8 sequence at `i` (1 to 4), or, when the bytes
// there are not one, the length of its longest valid prefix (at least 1) as
// a negative number: the span one replacement character stands for.
int sequence_at(std::string_view bytes, size_t i) {
  const auto lead = static_cast<unsigned char>(bytes[i]);
  if (lead < 0x80) return 1;
  int length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  if (length == 0) return -1;
  int valid = 1;
  for (; valid < length && i + static_cast<size_t>(valid) < bytes.size(); ++valid) {
    const auto next = static_cast<unsigned char>(bytes[i + static_cast<size_t>(valid)]);
    // The second byte's range excludes overlong forms, surrogates and values
    // above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (valid == 1) {
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (next < low || next > high) break;
  }
  return valid == length ? length : -valid;
}

}  // namespace

size_t invalid_utf8_at(std::string_view text) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // Most text is ASCII: skip eight bytes at a time while no high bit is set.
    while (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, data + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (data[i] < 0x80) {
      ++i;
      continue;
    }
    const int length = sequence_at(text, i);
    if (length < 0) return i;
    i += static_cast<size_t>(length);
  }
  return std::string_view::npos;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const int length = sequence_at(bytes, i);
    if (length > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(length)));
      i += static_cast<size_t>(length);
    } else {
      out += kReplacement;
      i += static_cast<size_t>(-length);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Writing

Result<int> create_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return CoreError::from_errno(errno, path);
  return fd;
}

TextWriter::~TextWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

TextWriter::TextWriter(TextWriter&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), path_(std::move(other.path_)) {}

TextWriter& TextWriter::operator=(TextWriter&& other) noexcept {
  if (this != &other) {
    if (file_ != nullptr) std::fclose(file_);
    file_ = std::exchange(other.file_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<TextWriter> TextWriter::create(const std::string& path, size_t buffer_size) {
  QV_ASSIGN_OR_RETURN(const int fd, create_file(path));
  return from_descriptor(fd, path, buffer_size);
}

Result<TextWriter> TextWriter::from_descriptor(int fd, const std::string& path, size_t buffer_size) {
  std::FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    return CoreError::from_errno(error, path);
  }
  std::setvbuf(file, nullptr, _IOFBF, buffer_size);
  TextWriter writer;
  writer.file_ = file;
  writer.path_ = path;
  return writer;
}

Status TextWriter::write(std::string_view text) {
  if (file_ == nullptr) return CoreError::make(ErrorKind::Io, path_ + ": not open for writing");
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) return CoreError::from_errno(errno, path_);
  return ok_status();
}

Status TextWriter::close() {
  std::FILE* file = std::exchange(file_, nullptr);
  if (file == nullptr) return ok_status();
  const bool flushed = std::fflush(file) == 0;
  const int flush_error = errno;
  const bool closed = std::fclose(file) == 0;
  if (!flushed) return CoreError::from_errno(flush_error, path_);
  if (!closed) return CoreError::from_errno(errno, path_);
  return ok_status();
}

namespace {

// Writes all of `text` to the descriptor and closes it; errors name `path`.
Status write_all_and_close(int fd, const std::string& path, std::string_view text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return CoreError::from_errno(error, path);
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return CoreError::from_errno(errno, path);
  return ok_status();
}

}  // namespace

// ---------------------------------------------------------------------------
// Replacing a file

ReplacingWriter::~ReplacingWriter() = default;
ReplacingWriter::ReplacingWriter(ReplacingWriter&& other) noexcept = default;
ReplacingWriter& ReplacingWriter::operator=(ReplacingWriter&& other) noexcept = default;

Result<ReplacingWriter> ReplacingWriter::create(const std::string& path, size_t buffer_size) {
  ReplacingWriter writer;
  writer.path_ = path;
  QV_ASSIGN_OR_RETURN(writer.writer_, writer.files_.add_text(path, buffer_size));
  return writer;
}

Status ReplacingWriter::write(std::string_view text) {
  Status status = writer_.write(text);
  if (!status.ok()) discard();
  return status;
}

Status ReplacingWriter::commit() {
  if (!writer_.is_open()) return CoreError::make(ErrorKind::Io, path_ + ": not open for writing");
  Status closed = writer_.close();
  if (!closed.ok()) {
    discard();
    return closed;
  }
  return files_.commit();
}

void ReplacingWriter::discard() {
  (void)writer_.close();
  files_ = ReplacingFiles();
}

ReplacingFiles::~ReplacingFiles() { discard(); }

ReplacingFiles::ReplacingFiles(ReplacingFiles&& other) noexcept : files_(std::exchange(other.files_, {})) {}

ReplacingFiles& ReplacingFiles::operator=(ReplacingFiles&& other) noexcept {
  if (this != &other) {
    discard();
    files_ = std::exchange(other.files_, {});
  }
  return *this;
}

namespace {

constexpr std::string_view kTemporaryMark = ".tmp.";

// The temporary name "{stem}.tmp.{pid}.{n}" beside `target`. The stem is
// the target's name, cut where the whole name could pass the 255-byte limit
// of a directory entry (at a UTF-8 character boundary), so that any target
// with a legal name can be staged.
std::string temporary_stem(const std::string& target) {
  const size_t slash = target.rfind('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  // The longest suffix: the mark, a pid and a counter of 20 digits each.
  constexpr size_t kLongestSuffix = kTemporaryMark.size() + 20 + 1 + 20;
  constexpr size_t kNameMax = 255;
  size_t length = target.size() - name_at;
  if (length > kNameMax - kLongestSuffix) {
    length = kNameMax - kLongestSuffix;
    while (length > 0 && (static_cast<unsigned char>(target[name_at + length]) & 0xC0) == 0x80) --length;
  }
  return target.substr(0, name_at + length);
}

// The process id of a temporary name "{stem}.tmp.{pid}.{n}" of `stem`'s
// directory entry, or 0 when `name` is not one.
pid_t temporary_owner(std::string_view name, std::string_view stem_name) {
  if (!name.starts_with(stem_name)) return 0;
  name.remove_prefix(stem_name.size());
  if (!name.starts_with(kTemporaryMark)) return 0;
  name.remove_prefix(kTemporaryMark.size());
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return 0;
  const std::string_view counter = name.substr(dot + 1);
  if (!std::all_of(counter.begin(), counter.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  pid_t pid = 0;
  const char* end = name.data() + dot;
  const auto [stop, error] = std::from_chars(name.data(), end, pid);
  if (error != std::errc() || stop != end || pid <= 0) return 0;
  return pid;
}

// Removes the temporary files of `stem` left by processes that no longer
// exist (a killed step). Only a cleaning: a directory that cannot be listed
// or a file that cannot be removed is left as it is.
void remove_stale_temporaries(const std::string& stem) {
  const size_t slash = stem.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : stem.substr(0, slash == 0 ? 1 : slash);
  const std::string_view stem_name = std::string_view(stem).substr(slash == std::string::npos ? 0 : slash + 1);
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return;
  const pid_t self = ::getpid();
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    const pid_t owner = temporary_owner(entry->d_name, stem_name);
    if (owner == 0 || owner == self) continue;
    if (::kill(owner, 0) != 0 && errno == ESRCH) stale.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : stale) ::unlink((directory + "/" + name).c_str());
}

// Creates an empty file under a new temporary name of `stem` (mode 0666
// before the umask); O_EXCL keeps a stale file of that name from being
// reused.
Result<std::string> create_temporary(const std::string& stem, const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0;; ++attempt) {
    std::string temporary =
        stem + std::string(kTemporaryMark) + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      return CoreError::from_errno(errno, path);
    }
    ::close(fd);
    return temporary;
  }
}

}  // namespace

Result<std::string> ReplacingFiles::add(const std::string& path) {
  // A device or a pipe takes the bytes as they come: nothing to replace.
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return path;
  // A symbolic link stays one: the file it points to is replaced.
  std::string target = path;
  if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    if (!error) target = resolved.string();
  }
  const std::string stem = temporary_stem(target);
  remove_stale_temporaries(stem);
  QV_ASSIGN_OR_RETURN(std::string temporary, create_temporary(stem, path));
  files_.push_back({temporary, target});
  return temporary;
}

Result<TextWriter> ReplacingFiles::add_text(const std::string& path, size_t buffer_size) {
  QV_ASSIGN_OR_RETURN(const std::string name, add(path));
  const int fd = ::open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return CoreError::from_errno(errno, path);
  return TextWriter::from_descriptor(fd, path, buffer_size);
}

Status ReplacingFiles::commit() {
  // Every earlier target is kept under a temporary name of its own (a hard
  // link, or the file moved aside where the file system refuses links)
  // until the whole set is in place: when a rename fails, the files renamed
  // before it are put back and the caller sees the earlier set whole.
  std::vector<std::string> kept(files_.size());
  Status status = ok_status();
  size_t renamed = 0;
  for (; renamed < files_.size(); ++renamed) {
    const Staged& file = files_[renamed];
    struct stat earlier {};
    if (::lstat(file.target.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode)) {
      // The new file is a new inode: it takes the earlier one's permissions.
      if (::chmod(file.temporary.c_str(), earlier.st_mode & 07777) != 0) {
        status = CoreError::from_errno(errno, file.target);
        break;
      }
      Result<std::string> keeping = create_temporary(temporary_stem(file.target), file.target);
      if (!keeping.ok()) {
        status = keeping.error();
        break;
      }
      kept[renamed] = *keeping;
      if (::unlink(kept[renamed].c_str()) != 0 ||
          (::link(file.target.c_str(), kept[renamed].c_str()) != 0 &&
           ::rename(file.target.c_str(), kept[renamed].c_str()) != 0)) {
        status = CoreError::from_errno(errno, file.target);
        ::unlink(kept[renamed].c_str());
        kept[renamed].clear();
        break;
      }
    }
    if (::rename(file.temporary.c_str(), file.target.c_str()) != 0) {
      status = CoreError::from_errno(errno, file.target);
      break;
    }
  }
  if (!status.ok()) {
    // Back to the earlier set, the last renamed first. Renaming a kept link
    // over its own target does nothing, so the file where the failure came
    // is put back the same way whether it was linked or moved aside.
    const size_t last = std::min(renamed, files_.size() - 1);
    for (size_t i = last + 1; i-- > 0;) {
      const Staged& file = files_[i];
      if (kept[i].empty()) {
        if (i < renamed) ::unlink(file.target.c_str());
        continue;
      }
      if (::rename(kept[i].c_str(), file.target.c_str()) == 0 || errno == ENOENT) {
        ::unlink(kept[i].c_str());
      } else {
        // Never lose the earlier bytes: they stay under the kept name.
        status = CoreError::make(status.error().kind,
                                 strfmt("{}; the earlier {} is kept as {}", status.error().text, file.target,
                                        kept[i]));
      }
    }
    discard();
    return status;
  }
  for (const std::string& name : kept)
    if (!name.empty()) ::unlink(name.c_str());
  files_.clear();
  return ok_status();
}

void ReplacingFiles::discard() {
  for (const Staged& file : files_) ::unlink(file.temporary.c_str());
  files_.clear();
}

Status write_whole_file(const std::string& path, std::string_view text) {
  QV_ASSIGN_OR_RETURN(const int fd, create_file(path));
  return write_all_and_close(fd, path, text);
}

Status append_to_file(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return CoreError::from_errno(errno, path);
  return write_all_and_close(fd, path, text);
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// Reads the file in blocks, handing each to `take`; stops at the first error.
Status read_blocks(const std::string& path, const std::function<Status(std::string_view)>& take) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return CoreError::from_errno(errno, path);
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return CoreError::from_errno(error, path);
    }
    if (n == 0) break;
    Status taken = take(std::string_view(buffer, static_cast<size_t>(n)));
    if (!taken) {
      ::close(fd);
      return taken;
    }
  }
  ::close(fd);
  return Ok{};
}

}  // namespace

Result<std::string> read_whole_file(const std::string& path) { return read_whole_file(path, SIZE_MAX); }

std::string file_too_large(size_t max_bytes) { return strfmt("the file is larger than {} bytes", max_bytes); }

Result<std::string> read_whole_file(const std::string& path, size_t max_bytes) {
  std::string text;
  QV_TRY(read_blocks(path, [&](std::string_view block) -> Status {
    if (block.size() > max_bytes - text.size())
      return CoreError::make(ErrorKind::Io, strfmt("{}: {}", path, file_too_large(max_bytes)));
    text.append(block);
    return Ok{};
  }));
  return text;
}

CoreError line_too_long(const std::string& path, uint64_t line) {
  return CoreError::make(ErrorKind::Io, strfmt("{}: line {} is longer than {} bytes", path, line, kMaxLineBytes));
}

Result<std::string> read_lines_file(const std::string& path) {
  std::string text;
  uint64_t line = 1;
  size_t line_bytes = 0;  // of the line read so far
  QV_TRY(read_blocks(path, [&](std::string_view block) -> Status {
    for (size_t from = 0; from < block.size();) {
      const size_t newline = block.find('\n', from);
      const size_t stop = newline == std::string_view::npos ? block.size() : newline;
      line_bytes += stop - from;
      if (line_bytes > kMaxLineBytes) return line_too_long(path, line);
      if (newline == std::string_view::npos) break;
      ++line;
      line_bytes = 0;
      from = newline + 1;
    }
    text.append(block);
    return Ok{};
  }));
  return text;
}

bool has_gzip_suffix(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.size() > 3 && name.substr(name.size() - 3) == ".gz";
}

LineReader::~LineReader() { release(); }

void LineReader::release() {
  if (gz_ != nullptr) gzclose(static_cast<gzFile>(gz_));
  if (plain_ != nullptr) std::fclose(plain_);
  gz_ = nullptr;
  plain_ = nullptr;
}

LineReader::LineReader(LineReader&& other) noexcept { *this = std::move(other); }

LineReader& LineReader::operator=(LineReader&& other) noexcept {
  if (this != &other) {
    release();
    gz_ = std::exchange(other.gz_, nullptr);
    plain_ = std::exchange(other.plain_, nullptr);
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    begin_ = other.begin_;
    end_ = other.end_;
    lines_ = other.lines_;
    checked_header_ = other.checked_header_;
    at_end_ = other.at_end_;
  }
  return *this;
}

Result<LineReader> LineReader::open(const std::string& path, bool gzip) {
  LineReader reader;
  reader.path_ = path;
  if (gzip) {
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) return CoreError::from_errno(errno != 0 ? errno : ENOMEM, path);
    gzbuffer(file, 1 << 16);
    reader.gz_ = file;
  } else {
    reader.plain_ = std::fopen(path.c_str(), "rb");
    if (reader.plain_ == nullptr) return CoreError::from_errno(errno, path);
  }
  reader.buffer_.resize(1 << 20);
  return reader;
}

Result<size_t> LineReader::fill() {
  // Keep the unread part at the front, then read behind it.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
  char* into = buffer_.data() + end_;
  const size_t room = buffer_.size() - end_;
  if (gz_ != nullptr) {
    auto file = static_cast<gzFile>(gz_);
    const int got = gzread(file, into, static_cast<unsigned>(room));
    if (got < 0) {
      int code = 0;
      const char* message = gzerror(file, &code);
      return CoreError::make(ErrorKind::Io, message != nullptr ? message : "gzip read error");
    }
    if (got > 0 && !checked_header_) {
      checked_header_ = true;
      if (gzdirect(file)) return CoreError::make(ErrorKind::Io, "invalid gzip header");
    }
    if (got == 0) {
      // zlib gives what it decoded and keeps Z_BUF_ERROR when the file ends
      // inside a compressed stream: a cut file must not pass for a short one.
      int code = Z_OK;
      gzerror(file, &code);
      if (code == Z_BUF_ERROR)
        return CoreError::make(ErrorKind::Io,
                               strfmt("{}: unexpected end of file (the gzip data is cut short)", path_));
    }
    end_ += static_cast<size_t>(got);
    return static_cast<size_t>(got);
  }
  const size_t got = std::fread(into, 1, room, plain_);
  if (got == 0 && std::ferror(plain_)) return CoreError::from_errno(errno, path_);
  end_ += got;
  return got;
}

Result<bool> LineReader::next(std::string& line) {
  if (gz_ == nullptr && plain_ == nullptr) return false;
  size_t searched = begin_;
  while (true) {
    const void* found = std::memchr(buffer_.data() + searched, '\n', end_ - searched);
    if (found != nullptr) {
      const size_t newline = static_cast<size_t>(static_cast<const char*>(found) - buffer_.data());
      if (newline - begin_ > kMaxLineBytes) return line_too_long(path_, lines_ + 1);
      line.assign(buffer_.data() + begin_, newline - begin_);
      begin_ = newline + 1;
      ++lines_;
      return true;
    }
    if (end_ - begin_ > kMaxLineBytes) return line_too_long(path_, lines_ + 1);
    if (at_end_) break;
    const size_t unread = end_ - begin_;
    QV_ASSIGN_OR_RETURN(const size_t got, fill());
    searched = begin_ + unread;
    if (got == 0) at_end_ = true;
  }
  if (begin_ == end_) return false;
  line.assign(buffer_.data() + begin_, end_ - begin_);
  begin_ = end_;
  ++lines_;
  return true;
}

}  // namespace quilvane
