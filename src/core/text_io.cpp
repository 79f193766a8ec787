/*
 * Checks and repairs UTF-8, writes files through descriptors or a buffered stream, and reads them
 * whole or line by line, plain or gzip. The whole-file readers share read_blocks, which owns the
 * descriptor and passes blocks to a callback that can stop the read by returning an error.
 * LineReader instead keeps one buffer: next() scans it for newlines and calls fill() to move the
 * unread part to the front and read more behind it. Where a descriptor is closed on an error path,
 * errno is saved first, since close may overwrite it.
 */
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
  // C0, C1 and F5 to FF are left out because they could only start overlong forms or values above
  // U+10FFFF; a stray continuation byte (80 to BF) also keeps length 0.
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
  // E2 82 41 stops at 41 with two valid bytes and gives -2, so E2 82 is replaced as one unit and
  // 41 is read afresh. A sequence cut off by the end of the text is counted the same way.
  return valid == length ? length : -valid;
}

}  // namespace

// Returns the offset where the first bad sequence starts, not the byte inside it that broke the
// rule; npos means the text is valid, as an empty one is.
size_t invalid_utf8_at(std::string_view text) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // Most text is ASCII: skip eight bytes at a time while no high bit is set.
    while (n - i >= 8) {
      uint64_t word;
      // memcpy allows the load at any alignment. The mask tests the top bit of each of the eight
      // bytes, so byte order does not matter.
      std::memcpy(&word, data + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The skip can land exactly on the end, as with 16 ASCII bytes, and reading data[i] there
    // would be out of bounds.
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
  // Names are mostly ASCII throughout: copied at once up to the first byte
  // past it, eight bytes looked at a time.
  size_t ascii = 0;
  for (uint64_t word; ascii + sizeof(word) <= bytes.size(); ascii += sizeof(word)) {
    std::memcpy(&word, bytes.data() + ascii, sizeof(word));
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
  if (ascii == bytes.size()) return std::string(bytes);
  std::string out;
  // Only a starting size: a single bad byte becomes three bytes of replacement, so the output may
  // outgrow the input.
  out.reserve(bytes.size());
  out.append(bytes.substr(0, ascii));
  size_t i = ascii;
  while (i < bytes.size()) {
    const int length = sequence_at(bytes, i);
    if (length > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(length)));
      i += static_cast<size_t>(length);
    } else {
      out += kReplacement;
      // The negated length is at least 1, so the loop moves on past whatever bytes it meets.
      i += static_cast<size_t>(-length);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Writing

Result<int> create_file(const std::string& path) {
  // An existing file is emptied at once, before anything is written; the mode 0666 is narrowed by
  // the process's umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return CoreError::from_errno(errno, path);
  return fd;
}

TextWriter::~TextWriter() {
  // An error from this last flush is lost, so a caller that must know its data was written has to
  // call close() first.
  if (file_ != nullptr) std::fclose(file_);
}

TextWriter::TextWriter(TextWriter&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), path_(std::move(other.path_)) {}

TextWriter& TextWriter::operator=(TextWriter&& other) noexcept {
  if (this != &other) {
    if (file_ != nullptr) std::fclose(file_);
    // Clearing the source's pointer leaves one owner of the stream; otherwise both destructors
    // would close it.
    file_ = std::exchange(other.file_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<TextWriter> TextWriter::create(const std::string& path, size_t buffer_size) {
  QV_ASSIGN_OR_RETURN(const int fd, create_file(path));
  return from_descriptor(fd, path, buffer_size);
}

// Takes over `fd` whatever the outcome: the stream closes it later, or it is closed here when
// fdopen fails.
Result<TextWriter> TextWriter::from_descriptor(int fd, const std::string& path, size_t buffer_size) {
  std::FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    return CoreError::from_errno(error, path);
  }
  // The buffering must be set before the first write to the stream.
  std::setvbuf(file, nullptr, _IOFBF, buffer_size);
  TextWriter writer;
  writer.file_ = file;
  writer.path_ = path;
  return writer;
}

Status TextWriter::write(std::string_view text) {
  if (file_ == nullptr) return CoreError::make(ErrorKind::Io, path_ + ": not open for writing");
  // Success may mean only that the text reached the stream's buffer; a full disk can show up as
  // late as close().
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) return CoreError::from_errno(errno, path_);
  return ok_status();
}

Status TextWriter::close() {
  // Clearing the member first makes a second close() succeed without effect, makes a later write()
  // fail as not open, and leaves the destructor nothing to close.
  std::FILE* file = std::exchange(file_, nullptr);
  if (file == nullptr) return ok_status();
  // Flushing apart from closing keeps the errno of a failed write, while fclose still runs to
  // release the stream. The flush error is the one reported when both fail.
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
    // write may take fewer bytes than asked, so each round resumes after those already accepted:
    // 10 bytes with 6 taken leaves 4 for the next call.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return CoreError::from_errno(error, path);
    }
    written += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return CoreError::from_errno(errno, path);
  return ok_status();
}

}  // namespace

Status write_whole_file(const std::string& path, std::string_view text) {
  QV_ASSIGN_OR_RETURN(const int fd, create_file(path));
  return write_all_and_close(fd, path, text);
}

Status append_to_file(const std::string& path, std::string_view text) {
  // With O_APPEND the kernel puts each write at the file's current end, so existing content is
  // kept.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return CoreError::from_errno(errno, path);
  return write_all_and_close(fd, path, text);
}

// ---------------------------------------------------------------------------
// Reading

const char* special_file_type(unsigned mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "of another type";
}

Result<int> open_regular_input(const std::string& path) {
  // Opening a named pipe for reading would otherwise wait until a writer appears. With O_NONBLOCK
  // it returns at once, and fstat on the open descriptor then refuses it, so the file checked is
  // the file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return CoreError::from_errno(errno, path);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return CoreError::from_errno(error, path);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return CoreError::make(ErrorKind::NotRegularFile,
                           strfmt("{}: not a regular file ({})", path, special_file_type(info.st_mode)));
  }
  // Reads of the file itself wait as they would without the flag.
  const int flags = ::fcntl(fd, F_GETFL);
  // Only this one flag is cleared; the others read from the descriptor are written back unchanged.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    return CoreError::from_errno(error, path);
  }
  return fd;
}

namespace {

// Reads the file in blocks, handing each to `take`; stops at the first error.
Status read_blocks(const std::string& path, bool side_file, const std::function<Status(std::string_view)>& take) {
  int fd = -1;
  if (side_file) {
    // Side files must be regular files; the plain open below also accepts pipes and devices, and
    // may wait on them.
    QV_ASSIGN_OR_RETURN(fd, open_regular_input(path));
  } else {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return CoreError::from_errno(errno, path);
  }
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
    // The callback's error is passed on unchanged, after the descriptor is closed.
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

namespace {

Result<std::string> read_whole(const std::string& path, size_t max_bytes, bool side_file) {
  std::string text;
  QV_TRY(read_blocks(path, side_file, [&](std::string_view block) -> Status {
    // The text never exceeds the limit, so this subtraction cannot wrap, while adding the sizes
    // could when the limit is SIZE_MAX. With a limit of 100 and 90 bytes held, a block of 10 is
    // taken and one of 11 refused.
    if (block.size() > max_bytes - text.size())
      return CoreError::make(ErrorKind::FileTooLarge, strfmt("{}: {}", path, file_too_large(max_bytes)));
    text.append(block);
    return Ok{};
  }));
  return text;
}

}  // namespace

Result<std::string> read_whole_file(const std::string& path, size_t max_bytes) {
  return read_whole(path, max_bytes, false);
}

Result<std::string> read_side_file(const std::string& path, size_t max_bytes) {
  return read_whole(path, max_bytes, true);
}

CoreError line_too_long(const std::string& path, uint64_t line) {
  return CoreError::make(ErrorKind::Io, strfmt("{}: line {} is longer than {} bytes", path, line, kMaxLineBytes));
}

Result<std::string> read_lines_file(const std::string& path) {
  std::string text;
  uint64_t line = 1;
  size_t line_bytes = 0;  // of the line read so far
  QV_TRY(read_blocks(path, false, [&](std::string_view block) -> Status {
    for (size_t from = 0; from < block.size();) {
      const size_t newline = block.find('\n', from);
      const size_t stop = newline == std::string_view::npos ? block.size() : newline;
      line_bytes += stop - from;
      // Testing unfinished lines too stops a file without newlines soon after the limit, instead
      // of loading all of it.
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
  // A file named just ".gz" does not count, and the match is case-sensitive.
  return name.size() > 3 && name.substr(name.size() - 3) == ".gz";
}

LineReader::~LineReader() { release(); }

// Clearing both handles makes a repeated call harmless, as when the destructor runs on a reader
// that was moved from.
void LineReader::release() {
  if (gz_ != nullptr) gzclose(static_cast<gzFile>(gz_));
  if (plain_ != nullptr) std::fclose(plain_);
  gz_ = nullptr;
  plain_ = nullptr;
}

LineReader::LineReader(LineReader&& other) noexcept { *this = std::move(other); }

LineReader& LineReader::operator=(LineReader&& other) noexcept {
  if (this != &other) {
    // The file held so far is closed before its handle is overwritten; the self-check above keeps
    // a reader from closing its own file here. The source ends with no handle, so its next()
    // reports the end.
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
    // zlib accepts a buffer size only before the first read from the file.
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
    // The two ranges can overlap, which memmove allows and memcpy does not.
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Doubles only when one unfinished line fills the whole buffer. There is then always room to
  // read into; a request for zero bytes would return 0 and pass for the end of the file.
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
      // gzread hands over data that is not gzip as it stands, and gzdirect tells that this is
      // happening. The test waits for the first bytes and is made once.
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
  // fread returns 0 both at the end and on failure; only ferror tells them apart.
  if (got == 0 && std::ferror(plain_)) return CoreError::from_errno(errno, path_);
  end_ += got;
  return got;
}

Result<bool> LineReader::next(std::string& line) {
  if (gz_ == nullptr && plain_ == nullptr) return false;
  // Marks where the search resumes, so that a long line arriving over several fills is not scanned
  // again from its start.
  size_t searched = begin_;
  while (true) {
    const void* found = std::memchr(buffer_.data() + searched, '\n', end_ - searched);
    if (found != nullptr) {
      const size_t newline = static_cast<size_t>(static_cast<const char*>(found) - buffer_.data());
      if (newline - begin_ > kMaxLineBytes) return line_too_long(path_, lines_ + 1);
      // The newline is dropped, but a carriage return before it stays in the line.
      line.assign(buffer_.data() + begin_, newline - begin_);
      begin_ = newline + 1;
      ++lines_;
      return true;
    }
    // An unfinished line is held to the limit as well, which also bounds how far fill() can grow
    // the buffer.
    if (end_ - begin_ > kMaxLineBytes) return line_too_long(path_, lines_ + 1);
    if (at_end_) break;
    const size_t unread = end_ - begin_;
    QV_ASSIGN_OR_RETURN(const size_t got, fill());
    // fill() may have moved the unread bytes, so the position is worked out anew: with begin_ 900
    // and end_ 1000, the 100 unread bytes move to the front and the search goes on at 100.
    searched = begin_ + unread;
    if (got == 0) at_end_ = true;
  }
  // A file ending in a newline gives no extra empty line, and a last line without one is still
  // returned: "a\n" gives one line, "a\nb" two.
  if (begin_ == end_) return false;
  line.assign(buffer_.data() + begin_, end_ - begin_);
  begin_ = end_;
  ++lines_;
  return true;
}

}  // namespace quilvane
