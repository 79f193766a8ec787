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

void write_gzip(const std::string& path, const std::string& text, const char* mode = "wb") {
  gzFile file = gzopen(path.c_str(), mode);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(gzwrite(file, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
  gzclose(file);
}

}  // namespace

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
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(TextIo, FirstInvalidUtf8Byte) {
  EXPECT_EQ(invalid_utf8_at("plain ascii text, longer than eight bytes"), std::string_view::npos);
  EXPECT_EQ(invalid_utf8_at("0123456789\xC3\xA9"), std::string_view::npos);
  EXPECT_EQ(invalid_utf8_at("0123456789\xC3"), 10u);          // cut at the end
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

  Result<TextWriter> writer = TextWriter::create(path);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->write("a\t").ok());
  ASSERT_TRUE(writer->write("b\n").ok());
  ASSERT_TRUE(writer->close().ok());
  EXPECT_EQ(read_whole_file(path).value(), "a\tb\n");

  const std::string missing = dir.file("no/such/dir/out.txt");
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
  EXPECT_EQ(read_whole_file(path, text.size()).value(), text);
  Result<std::string> over = read_whole_file(path, text.size() - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(format_core_error(over.error()), "IO error: " + path + ": the file is larger than 99999 bytes");
  // A device that never ends fails at the bound, not when memory runs out.
  EXPECT_EQ(format_core_error(read_whole_file("/dev/zero", 1000).error()),
            "IO error: /dev/zero: the file is larger than 1000 bytes");
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TextIo, ReplacingWriterSwapsTheWholeFileOrNothing) {
  TempDir dir;
  const std::string path = dir.file("list.txt");
  ASSERT_TRUE(write_whole_file(path, "old\n").ok());

  {  // abandoned before commit: the earlier file stays, no temporary is left
    Result<ReplacingWriter> writer = ReplacingWriter::create(path);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer->write("half").ok());
    EXPECT_EQ(names_in(dir.path()).size(), 2u);
  }
  EXPECT_EQ(read_whole_file(path).value(), "old\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.txt"});

  Result<ReplacingWriter> writer = ReplacingWriter::create(path, 8192);
  ASSERT_TRUE(writer.ok());
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(writer->write("line\n").ok());
  EXPECT_EQ(read_whole_file(path).value(), "old\n");  // not yet visible
  ASSERT_TRUE(writer->commit().ok());
  EXPECT_EQ(read_whole_file(path).value().size(), 25000u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.txt"});

  // A rename that cannot happen (the target is a directory) fails naming
  // the target and removes the temporary file.
  const std::string blocked = dir.file("blocked");
  std::filesystem::create_directory(blocked);
  Result<ReplacingWriter> onto_dir = ReplacingWriter::create(blocked);
  ASSERT_TRUE(onto_dir.ok());
  ASSERT_TRUE(onto_dir->write("x").ok());
  Status committed = onto_dir->commit();
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error().kind, ErrorKind::Io);
  EXPECT_EQ(format_core_error(committed.error()).rfind("IO error: " + blocked + ": ", 0), 0u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"blocked", "list.txt"}));

  const std::string missing = dir.file("no/such/dir/out.txt");
  EXPECT_EQ(format_core_error(ReplacingWriter::create(missing).error()),
            "IO error: " + missing + ": No such file or directory");
}

TEST(TextIo, ReplacingFilesRenameTheSetOnlyWhenAllAreWritten) {
  TempDir dir;
  const std::string table = dir.file("a.tsv");
  const std::string other = dir.file("b.parquet");
  ASSERT_TRUE(write_whole_file(table, "old a\n").ok());
  ASSERT_TRUE(write_whole_file(other, "old b\n").ok());

  {  // the second file fails to be written: neither is replaced, no temporary is left
    ReplacingFiles staged;
    Result<TextWriter> first = staged.add_text(table);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first->write("new a\n").ok());
    ASSERT_TRUE(first->close().ok());
    Result<std::string> second = staged.add(other);
    ASSERT_TRUE(second.ok());
    EXPECT_NE(second.value(), other);
    EXPECT_EQ(names_in(dir.path()).size(), 4u);
  }
  EXPECT_EQ(read_whole_file(table).value(), "old a\n");
  EXPECT_EQ(read_whole_file(other).value(), "old b\n");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.tsv", "b.parquet"}));

  // A link keeps pointing at the file it named, which takes the new bytes.
  const std::string link = dir.file("link.tsv");
  std::filesystem::create_symlink(table, link);
  ReplacingFiles staged;
  Result<TextWriter> first = staged.add_text(link);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->write("new a\n").ok());
  ASSERT_TRUE(first->close().ok());
  Result<std::string> second = staged.add(other);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(write_whole_file(second.value(), "new b\n").ok());
  // A device is written in place, never renamed over.
  Result<TextWriter> device = staged.add_text("/dev/null");
  ASSERT_TRUE(device.ok());
  ASSERT_TRUE(device->write("gone\n").ok());
  ASSERT_TRUE(device->close().ok());
  EXPECT_EQ(read_whole_file(table).value(), "old a\n");  // nothing visible before the commit
  ASSERT_TRUE(staged.commit().ok());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_whole_file(table).value(), "new a\n");
  EXPECT_EQ(read_whole_file(other).value(), "new b\n");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.tsv", "b.parquet", "link.tsv"}));
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

mode_t permission_bits(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Stages `text` for each target in one set.
Status stage_and_commit(const std::vector<std::string>& targets, const std::string& text) {
  ReplacingFiles staged;
  for (const std::string& target : targets) {
    QV_ASSIGN_OR_RETURN(TextWriter writer, staged.add_text(target));
    QV_TRY(writer.write(text));
    QV_TRY(writer.close());
  }
  return staged.commit();
}

TEST(TextIo, ReplacingFilesCommitTheWholeSetOrNone) {
  TempDir dir;
  const std::string first = dir.file("a.tsv");
  const std::string fresh = dir.file("b.tsv");
  const std::string blocked = dir.file("c.tsv");
  ASSERT_TRUE(write_whole_file(first, "old a\n").ok());
  ASSERT_EQ(::chmod(first.c_str(), 0440), 0);
  const std::string linked = dir.file("kept.tsv");
  std::filesystem::create_hard_link(first, linked);
  // The last rename fails (a directory that is not empty sits at its
  // target): the files renamed before it are put back, a new one removed.
  std::filesystem::create_directories(blocked + "/inside");
  Status failed = stage_and_commit({first, fresh, blocked}, "new\n");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(format_core_error(failed.error()).rfind("IO error: " + blocked + ": ", 0), 0u)
      << format_core_error(failed.error());
  EXPECT_EQ(read_whole_file(first).value(), "old a\n");
  EXPECT_EQ(permission_bits(first), 0440u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.tsv", "c.tsv", "kept.tsv"}));

  // Once it can, the set is replaced: new files that take the earlier
  // permission bits, while a hard link to the earlier file keeps its bytes.
  std::filesystem::remove_all(blocked);
  ASSERT_TRUE(stage_and_commit({first, fresh, blocked}, "new\n").ok());
  for (const std::string& path : {first, fresh, blocked}) EXPECT_EQ(read_whole_file(path).value(), "new\n");
  EXPECT_EQ(permission_bits(first), 0440u);
  EXPECT_EQ(read_whole_file(linked).value(), "old a\n");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.tsv", "b.tsv", "c.tsv", "kept.tsv"}));
}

TEST(TextIo, TemporaryNamesStayWithinTheNameLimitAndKilledStepsLeaveNoDebris) {
  TempDir dir;
  // A name of 255 bytes, the most a directory entry holds, with characters
  // of two bytes where the stem may be cut.
  std::string long_name;
  while (long_name.size() < 254) long_name += long_name.size() < 150 ? "p" : "\xC3\xA9";
  long_name.resize(255, 'q');
  ASSERT_EQ(long_name.size(), 255u);
  const std::string long_target = dir.file(long_name);
  const std::string target = dir.file("t.tsv");

  // A process that has ended: its temporary files are debris.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  int child_status = 0;
  ASSERT_EQ(::waitpid(ended, &child_status, 0), ended);
  const std::string dead = "." + std::string("tmp.") + std::to_string(ended) + ".3";
  const std::string alive = ".tmp." + std::to_string(::getppid()) + ".4";
  std::string long_stem;  // what the long name is cut to in its temporary names
  {
    ReplacingFiles probe;
    Result<std::string> temporary = probe.add(long_target);
    ASSERT_TRUE(temporary.ok()) << format_core_error(temporary.error());
    const std::string name = std::filesystem::path(*temporary).filename();
    long_stem = name.substr(0, name.rfind(".tmp."));
  }
  EXPECT_TRUE(long_name.starts_with(long_stem));
  const std::vector<std::string> debris{"t.tsv" + dead, long_stem + dead};
  const std::vector<std::string> kept{"t.tsv" + alive, "t.tsv.tmp.x.1", "u.tsv" + dead, "t.tsv" + dead + ".x"};
  for (const std::string& name : debris) ASSERT_TRUE(write_whole_file(dir.file(name), "debris").ok());
  for (const std::string& name : kept) ASSERT_TRUE(write_whole_file(dir.file(name), "kept").ok());

  ReplacingFiles staged;
  for (const std::string& path : {target, long_target}) {
    Result<std::string> temporary = staged.add(path);
    ASSERT_TRUE(temporary.ok()) << format_core_error(temporary.error());
    const std::string name = std::filesystem::path(*temporary).filename();
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(is_valid_utf8(name));
  }
  ASSERT_TRUE(staged.commit().ok());
  std::vector<std::string> expected = kept;
  expected.push_back(long_name);
  expected.push_back("t.tsv");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(TextIo, LinesOfPlainAndGzipFiles) {
  TempDir dir;
  const std::string text = "one\ntwo\r\n\nlast without a line feed";
  const std::vector<std::string> expected = {"one", "two\r", "", "last without a line feed"};
  write_text_file(dir.file("plain.txt"), text);
  EXPECT_EQ(all_lines(dir.file("plain.txt"), false), expected);
  write_gzip(dir.file("one.gz"), text);
  EXPECT_EQ(all_lines(dir.file("one.gz"), true), expected);

  // Two gzip members read as one stream; a line longer than the buffer.
  const std::string long_line(3 << 20, 'x');
  write_gzip(dir.file("two.gz"), "a\nb");
  write_gzip(dir.file("two.gz"), "c\n" + long_line + "\n", "ab");
  EXPECT_EQ(all_lines(dir.file("two.gz"), true), (std::vector<std::string>{"a", "bc", long_line}));

  write_text_file(dir.file("empty.txt"), "");
  EXPECT_TRUE(all_lines(dir.file("empty.txt"), false).empty());

  // A plain file read as gzip fails at its first line.
  Result<LineReader> not_gzip = LineReader::open(dir.file("plain.txt"), true);
  ASSERT_TRUE(not_gzip.ok());
  std::string line;
  Result<bool> first = not_gzip->next(line);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(format_core_error(first.error()), "IO error: invalid gzip header");
}

TEST(TextIo, ReadersOfLinesStopAtAnOverlongLine) {
  TempDir dir;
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
    Result<std::string> whole = read_lines_file(path);
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(format_core_error(whole.error()), expected);
  }
}

TEST(TextIo, GzipDataCutShortIsAnError) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 20000; ++i) text += strfmt("line {} of a file cut short\n", i * 7919 % 10007);
  write_gzip(dir.file("whole.gz"), text);
  Result<std::string> compressed = read_whole_file(dir.file("whole.gz"));
  ASSERT_TRUE(compressed.ok());
  // Cut in the data, in the trailer and inside the header.
  for (const size_t keep : {compressed->size() / 2, compressed->size() - 4, size_t{5}}) {
    const std::string path = dir.file("cut.gz");
    write_text_file(path, compressed->substr(0, keep));
    Result<LineReader> reader = LineReader::open(path, true);
    ASSERT_TRUE(reader.ok());
    std::string line;
    size_t lines = 0;
    Result<bool> more = reader->next(line);
    while (more.ok() && *more) {
      ++lines;
      more = reader->next(line);
    }
    ASSERT_FALSE(more.ok()) << keep << " bytes kept, " << lines << " lines read";
    EXPECT_EQ(format_core_error(more.error()),
              strfmt("IO error: {}: unexpected end of file (the gzip data is cut short)", path));
  }
  EXPECT_EQ(all_lines(dir.file("whole.gz"), true).size(), 20000u);
}

TEST(TextIo, GzipSuffix) {
  EXPECT_TRUE(has_gzip_suffix("peaks.bed.gz"));
  EXPECT_TRUE(has_gzip_suffix("dir.d/a.gz"));
  EXPECT_FALSE(has_gzip_suffix(".gz"));
  EXPECT_FALSE(has_gzip_suffix("dir.gz/peaks.bed"));
  EXPECT_FALSE(has_gzip_suffix("peaks.GZ"));
}
