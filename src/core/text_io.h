// Plain files of text: creating or truncating a file for writing, whole-file
// reads and writes, a line reader over plain or gzip-compressed files, and
// UTF-8 checking and lossy conversion. Every error that comes from the file
// system names the path ("{path}: {system message}", kind `Io`); callers that
// word their own message wrap it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"

namespace quilvane {

// ---------------------------------------------------------------------------
// UTF-8

// Where the first byte that does not start or continue a valid UTF-8
// sequence lies (overlong forms, surrogates and values above U+10FFFF are
// invalid), or npos when the whole text is valid.
size_t invalid_utf8_at(std::string_view text);
inline bool is_valid_utf8(std::string_view text) { return invalid_utf8_at(text) == std::string_view::npos; }

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// ---------------------------------------------------------------------------
// Writing

// Opens `path` for writing, created with mode 0666 (before the umask) or
// truncated; returns the descriptor.
Result<int> create_file(const std::string& path);

// Buffered output to a file created or truncated by create(). close() flushes
// and reports the first error; the destructor closes without reporting.
class TextWriter {
 public:
  TextWriter() = default;
  ~TextWriter();
  TextWriter(TextWriter&& other) noexcept;
  TextWriter& operator=(TextWriter&& other) noexcept;
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  static Result<TextWriter> create(const std::string& path, size_t buffer_size = kDefaultBufferSize);
  // Takes over an open descriptor; errors name `path`.
  static Result<TextWriter> from_descriptor(int fd, const std::string& path, size_t buffer_size = kDefaultBufferSize);

  static constexpr size_t kDefaultBufferSize = size_t{1} << 16;

  Status write(std::string_view text);
  Status close();
  bool is_open() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
};

// Creates or truncates `path` and writes `text` to it.
Status write_whole_file(const std::string& path, std::string_view text);

// Appends `text` to `path`, creating it when missing (traces that runs add to).
Status append_to_file(const std::string& path, std::string_view text);

// ---------------------------------------------------------------------------
// Reading

Result<std::string> read_whole_file(const std::string& path);

// Opens `path` for reading without waiting for a writer, so that a named
// pipe in a file's place cannot hold the call; anything but a regular file
// is refused ("{path}: not a regular file ({kind})", kind `NotRegularFile`).
// Reads of the descriptor then wait as they would without the flag.
Result<int> open_regular_input(const std::string& path);

// The largest JSON side file read whole (counters.json, the small-RNA list,
// the admission and junction models): far past any real one, and small
// enough that the document parsed from it stays within memory (/dev/zero).
inline constexpr size_t kMaxJsonFileBytes = size_t{32} << 20;

// "the file is larger than {max_bytes} bytes".
std::string file_too_large(size_t max_bytes);

// The whole file. Every failure is `Io` "{path}: " followed by the system's
// message, or `FileTooLarge` with file_too_large as soon as the file runs
// past `max_bytes`; a caller that reports another kind keeps the text.
Result<std::string> read_whole_file(const std::string& path, size_t max_bytes);

// What a file of `st_mode` `mode` that is not a regular file is: "a named
// pipe", "a character device", "a block device", "a socket", "a directory",
// "a symbolic link" (as an entry's own status gives it), or "of another
// type".
const char* special_file_type(unsigned mode);

// read_whole_file for a small file that sits beside a directory's tables (a
// run stamp, a counters file): never waits on a named pipe, and refuses
// anything but a regular file, links followed, with `NotRegularFile`
// "{path}: not a regular file ({what it is})".
Result<std::string> read_side_file(const std::string& path, size_t max_bytes);

// The longest line a file of lines may hold: far beyond any line of the
// tables read here, and small enough that an endless line (/dev/zero) fails
// before it takes the memory.
inline constexpr size_t kMaxLineBytes = size_t{1} << 24;

// `Io` "{path}: line {line} is longer than {kMaxLineBytes} bytes".
CoreError line_too_long(const std::string& path, uint64_t line);

// read_whole_file for a file of lines: fails with line_too_long as soon as a
// line runs past kMaxLineBytes.
Result<std::string> read_lines_file(const std::string& path);

// The lines of a file, plain or through gzip (concatenated members are read
// one after another). A file opened as gzip that is not gzip fails at the
// first read with "invalid gzip header"; one whose compressed data ends
// before its stream does fails at the end with "{path}: unexpected end of
// file (the gzip data is cut short)". A line longer than kMaxLineBytes fails
// with line_too_long.
class LineReader {
 public:
  LineReader() = default;
  ~LineReader();
  LineReader(LineReader&& other) noexcept;
  LineReader& operator=(LineReader&& other) noexcept;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  static Result<LineReader> open(const std::string& path, bool gzip);

  // The next line without its line feed (a carriage return before it is
  // kept); false at the end. A last line without a line feed is a line.
  Result<bool> next(std::string& line);

 private:
  Result<size_t> fill();
  void release();

  void* gz_ = nullptr;  // gzFile
  std::FILE* plain_ = nullptr;
  std::string path_;
  std::string buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t lines_ = 0;  // lines handed out
  bool checked_header_ = false;
  bool at_end_ = false;
};

// True when the name of `path` ends in ".gz".
bool has_gzip_suffix(std::string_view path);

}  // namespace quilvane
