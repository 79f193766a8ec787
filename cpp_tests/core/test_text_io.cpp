// Plain text files: UTF-8 checks and lossy conversion, file creation with the
// path in its errors, whole-file reads and writes, and the line reader over
// plain and gzip files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/strfmt.h"
#include "core/text_io.h"
#include "test_support.h"

namespace {

using namespace quilvane;
using test_support::TempDir;
using test_support::write_text_file;

// Collects lines until next reports the end or an error. An error is recorded as a test failure
// and also ends the loop, so the lines read before it are still returned. The checks are EXPECT
// because ASSERT can only be used in a function returning void.
std::vector<std::string> all_lines(const std::string& path, bool gzip) {
  Result<LineReader> reader = LineReader::open(path, gzip);
  EXPECT_TRUE(reader.ok()) << format_core_error(reader.error());
  std::vector<std::string> lines;
  std::string line;
  while (true) {
    Result<bool> more = reader->next(line);
    EXPECT_TRUE(more.ok()) << format_core_error(more.error());
    if (!more.ok() || !*more) break;
    lines.push_back(line);
  }
  return lines;
}

// Mode "ab" appends a further gzip member to an existing file instead of replacing it. gzclose has
// to run before the file is read, since it writes out the remaining data and the trailer.
void write_gzip(const std::string& path, const std::string& text, const char* mode = "wb") {
  gzFile file = gzopen(path.c_str(), mode);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(gzwrite(file, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
  gzclose(file);
}

}  // namespace

// The bytes EF BF BD are U+FFFD, the replacement character. A prefix that could still have become
// a valid character counts as one break, so E2 82 before z gives one replacement. ED A0 can't
// start any valid character, so ED, A0 and 80 are replaced one by one, giving three.
TEST(TextIo, LossyUtf8ReplacesEachBrokenSequenceOnce) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"chr1", "chr1"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"a\xE2\x82z", "a\xEF\xBF\xBDz"},          // cut three-byte sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: not valid UTF-8
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form
      {"end\xE2", "end\xEF\xBF\xBD"},
      // Past eight plain bytes, where words of them are looked at at once.
      {"contig_000001_of_many", "contig_000001_of_many"},
      {"contig_0\xFF", "contig_0\xEF\xBF\xBD"},
      {"contig_000\xC3\xA9_\xFF", "contig_000\xC3\xA9_\xEF\xBF\xBD"},
      {"abcdefghijklmno\xE2\x82", "abcdefghijklmno\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

// The result is the offset where the broken sequence starts, not where it goes wrong: in F4 90 80
// 80 the second byte breaks the rule, yet the answer is 0. Valid text gives npos.
TEST(TextIo, FirstInvalidUtf8Byte) {
  EXPECT_EQ(invalid_utf8_at("plain ascii text, longer than eight bytes"), std::string_view::npos);
  EXPECT_EQ(invalid_utf8_at("0123456789\xC3\xA9"), std::string_view::npos);
  EXPECT_EQ(invalid_utf8_at("0123456789\xC3"), 10u);          // cut at the end
  // The literal is split because a hex escape takes in every hex digit that follows, and d, e and
  // f are hex digits.
  EXPECT_EQ(invalid_utf8_at("abc\xC0\xAF" "def"), 3u);           // overlong
  EXPECT_EQ(invalid_utf8_at("abcdefghij\xED\xA0\x80"), 10u);  // surrogate
  EXPECT_EQ(invalid_utf8_at("\xF4\x90\x80\x80"), 0u);          // above U+10FFFF
  EXPECT_TRUE(is_valid_utf8(""));
}

TEST(TextIo, WritersNameThePathInTheirErrors) {
  TempDir dir;
  const std::string path = dir.file("out.txt");
  ASSERT_TRUE(write_whole_file(path, "first\n").ok());
  ASSERT_TRUE(write_whole_file(path, "second").ok());  // truncates
  EXPECT_EQ(read_whole_file(path).value(), "second");

  // Creating a writer on an existing path also truncates: afterwards the file holds only the two
  // writes, joined in order, and nothing of "second".
  Result<TextWriter> writer = TextWriter::create(path);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->write("a\t").ok());
  ASSERT_TRUE(writer->write("b\n").ok());
  ASSERT_TRUE(writer->close().ok());
  EXPECT_EQ(read_whole_file(path).value(), "a\tb\n");

  // The parent folders are absent, so creating fails with the same system error as reading, and
  // one expected text fits all five calls.
  const std::string missing = dir.file("no/such/dir/out.txt");
  // The braced list holds copies of the errors, so they outlive the temporary results they were
  // taken from.
  for (const CoreError& error : {write_whole_file(missing, "x").error(), TextWriter::create(missing).error(),
                                 read_whole_file(missing).error(), LineReader::open(missing, false).error(),
                                 LineReader::open(missing, true).error()}) {
    EXPECT_EQ(error.kind, ErrorKind::Io);
    EXPECT_EQ(format_core_error(error), "IO error: " + missing + ": No such file or directory");
  }
}

TEST(TextIo, WholeFileReadStopsPastItsBound) {
  TempDir dir;
  const std::string path = dir.file("side.json");
  const std::string text(100000, ' ');  // more than one read block
  ASSERT_TRUE(write_whole_file(path, text).ok());
  // The bound is inclusive: 100000 bytes pass with a bound of 100000 and fail with 99999, the
  // number the message then shows.
  EXPECT_EQ(read_whole_file(path, text.size()).value(), text);
  Result<std::string> over = read_whole_file(path, text.size() - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, ErrorKind::FileTooLarge);
  EXPECT_EQ(format_core_error(over.error()), "IO error: " + path + ": the file is larger than 99999 bytes");
  // A device that never ends fails at the bound, not when memory runs out.
  EXPECT_EQ(format_core_error(read_whole_file("/dev/zero", 1000).error()),
            "IO error: /dev/zero: the file is larger than 1000 bytes");
  // A file that cannot be read at all is no file too large.
  EXPECT_EQ(read_whole_file(dir.file("missing.json"), 10).error().kind, ErrorKind::Io);
}

// Checks that read_side_file judges what a path leads to: a link to a regular file is read, a link
// to a pipe is refused. The size bound applies as in read_whole_file.
TEST(TextIo, SideFilesAreRegularFilesReadWithoutWaiting) {
  TempDir dir;
  const std::string text(100000, 'x');
  write_text_file(dir.file("counters.json"), text);
  ASSERT_EQ(::symlink(dir.file("counters.json").c_str(), dir.file("linked.json").c_str()), 0);
  EXPECT_EQ(read_side_file(dir.file("counters.json"), text.size()).value(), text);
  EXPECT_EQ(read_side_file(dir.file("linked.json"), text.size()).value(), text);  // links are followed
  Result<std::string> over = read_side_file(dir.file("counters.json"), 10);
  EXPECT_EQ(over.error().kind, ErrorKind::FileTooLarge);
  EXPECT_EQ(format_core_error(over.error()),
            "IO error: " + dir.file("counters.json") + ": the file is larger than 10 bytes");
  EXPECT_EQ(read_side_file(dir.file("missing.json"), 10).error().kind, ErrorKind::Io);

  // A named pipe without a writer would hold a plain open until one came.
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(dir.file("pipe").c_str(), dir.file("pipe_link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
  const struct {
    std::string path;
    const char* what;
  } refused[] = {
      {dir.file("pipe"), "a named pipe"},
      {dir.file("pipe_link"), "a named pipe"},
      {"/dev/zero", "a character device"},
      {"/dev/null", "a character device"},
      {dir.file("folder"), "a directory"},
  };
  // The refusal rests on the kind of file, not its content: /dev/null would otherwise read as
  // empty, and /dev/zero would run into the size bound with FileTooLarge. The pipes have no
  // writer, so a read that waited would hang the test here. The message names the path as given,
  // so pipe_link appears under its own name.
  for (const auto& c : refused) {
    Result<std::string> read = read_side_file(c.path, kMaxJsonFileBytes);
    ASSERT_FALSE(read.ok()) << c.path;
    EXPECT_EQ(read.error().kind, ErrorKind::NotRegularFile) << c.path;
    EXPECT_EQ(format_core_error(read.error()), strfmt("IO error: {}: not a regular file ({})", c.path, c.what));
  }
}

TEST(TextIo, LinesOfPlainAndGzipFiles) {
  TempDir dir;
  // Only the line feed is cut off, so the carriage return stays in "two\r". An empty line counts
  // as a line, and so does a last one without a line feed.
  const std::string text = "one\ntwo\r\n\nlast without a line feed";
  const std::vector<std::string> expected = {"one", "two\r", "", "last without a line feed"};
  write_text_file(dir.file("plain.txt"), text);
  EXPECT_EQ(all_lines(dir.file("plain.txt"), false), expected);
  write_gzip(dir.file("one.gz"), text);
  EXPECT_EQ(all_lines(dir.file("one.gz"), true), expected);

  // Two gzip members read as one stream; a line longer than the buffer.
  const std::string long_line(3 << 20, 'x');
  write_gzip(dir.file("two.gz"), "a\nb");
  // The member boundary falls inside a line: the first member ends in "b" and the second starts
  // with "c", so the reader has to join them to "bc". The long line is 3 << 20 = 3145728 bytes.
  write_gzip(dir.file("two.gz"), "c\n" + long_line + "\n", "ab");
  EXPECT_EQ(all_lines(dir.file("two.gz"), true), (std::vector<std::string>{"a", "bc", long_line}));

  // An empty file has no lines at all, rather than one empty line.
  write_text_file(dir.file("empty.txt"), "");
  EXPECT_TRUE(all_lines(dir.file("empty.txt"), false).empty());

  // A plain file read as gzip fails at its first line.
  Result<LineReader> not_gzip = LineReader::open(dir.file("plain.txt"), true);
  // Opening succeeds even though the content is not gzip; the error comes from the first call of
  // next, and its text carries no path.
  ASSERT_TRUE(not_gzip.ok());
  std::string line;
  Result<bool> first = not_gzip->next(line);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(format_core_error(first.error()), "IO error: invalid gzip header");
}

TEST(TextIo, ReadersOfLinesStopAtAnOverlongLine) {
  TempDir dir;
  // The limit counts the bytes of a line without its line feed, so a line of exactly kMaxLineBytes
  // passes in both readers even with a line feed behind it.
  const std::string longest(kMaxLineBytes, 'x');
  write_text_file(dir.file("longest.txt"), "a\n" + longest + "\nb");
  EXPECT_EQ(all_lines(dir.file("longest.txt"), false), (std::vector<std::string>{"a", longest, "b"}));
  EXPECT_TRUE(read_lines_file(dir.file("longest.txt")).ok());

  // One byte more, with or without a line feed after it, names the file and the line.
  for (const std::string& tail : {std::string("\n"), std::string()}) {
    const std::string path = dir.file("long.txt");
    write_text_file(path, "a\n\n" + longest + "x" + tail);
    const std::string expected = strfmt("IO error: {}: line 3 is longer than {} bytes", path, kMaxLineBytes);
    Result<LineReader> reader = LineReader::open(path, false);
    ASSERT_TRUE(reader.ok());
    std::string line;
    Result<bool> more = reader->next(line);
    while (more.ok() && *more) more = reader->next(line);
    ASSERT_FALSE(more.ok());
    EXPECT_EQ(format_core_error(more.error()), expected);
    // read_lines_file applies the same limit to the whole text and must report it in the same
    // words as LineReader.
    Result<std::string> whole = read_lines_file(path);
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(format_core_error(whole.error()), expected);
  }
}

TEST(TextIo, GzipDataCutShortIsAnError) {
  TempDir dir;
  std::string text;
  // The multiplication scatters the numbers, 0, 7919, 5831 and so on, so neighbouring lines
  // differ. The largest product, 19999 * 7919 = 158372081, fits an int.
  for (int i = 0; i < 20000; ++i) text += strfmt("line {} of a file cut short\n", i * 7919 % 10007);
  write_gzip(dir.file("whole.gz"), text);
  Result<std::string> compressed = read_whole_file(dir.file("whole.gz"));
  ASSERT_TRUE(compressed.ok());
  // Cut in the data, in the trailer and inside the header.
  for (const size_t keep : {compressed->size() / 2, compressed->size() - 4, size_t{5}}) {
    const std::string path = dir.file("cut.gz");
    // A gzip header takes at least 10 bytes and the trailer 8, a checksum and then the length.
    // Keeping 5 bytes therefore ends inside the header, and dropping the last 4 removes the length
    // but leaves the checksum.
    write_text_file(path, compressed->substr(0, keep));
    Result<LineReader> reader = LineReader::open(path, true);
    ASSERT_TRUE(reader.ok());
    std::string line;
    size_t lines = 0;
    Result<bool> more = reader->next(line);
    // Lines decoded ahead of the cut may be handed out first, so the loop reads on until next
    // stops. What counts is that it stops with an error and not with the false of a normal end.
    while (more.ok() && *more) {
      ++lines;
      more = reader->next(line);
    }
    ASSERT_FALSE(more.ok()) << keep << " bytes kept, " << lines << " lines read";
    EXPECT_EQ(format_core_error(more.error()),
              strfmt("IO error: {}: unexpected end of file (the gzip data is cut short)", path));
  }
  // The uncut file gives all 20000 lines, so the errors above come from the cuts and not from the
  // data.
  EXPECT_EQ(all_lines(dir.file("whole.gz"), true).size(), 20000u);
}

TEST(TextIo, GzipSuffix) {
  EXPECT_TRUE(has_gzip_suffix("peaks.bed.gz"));
  EXPECT_TRUE(has_gzip_suffix("dir.d/a.gz"));
  EXPECT_FALSE(has_gzip_suffix(".gz"));
  EXPECT_FALSE(has_gzip_suffix("dir.gz/peaks.bed"));
  EXPECT_FALSE(has_gzip_suffix("peaks.GZ"));
}
