// Pipes and devices at an output's name: another user's named pipe is never
// written, a Parquet table never goes into a pipe, and an output that files
// are named after must be a file or named pipe in a folder, not a device nor
// an open file of the process reached through /proc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "output_fixture.h"
#include "outputs/replacing_files.h"
#include "outputs/same_file.h"
#include "test_support.h"

namespace quilvane {
namespace {

using output_fixture::as_user;

constexpr const char* kOthersPipe = ": a named pipe of user ";
constexpr const char* kParquetPipe = " is a pipe: a Parquet table is written to a file it can seek in";
constexpr const char* kIndexedPipe = " is a pipe: a sorted BAM is read back from its file to be indexed";
constexpr const char* kOpenFile = " is an open file of the process (through /proc), not a file in a folder: the files "
                                  "this step names after it cannot be made beside it";
constexpr const char* kDevice = " is a device, not a file in a folder: the files this step names after it cannot be "
                                "made beside it";

TEST(OutputPipes, EachOutputIsJudgedByWhatItIsAndWhatItsWriterNeeds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test_support::TempDir dir("output_pipes");
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  ASSERT_EQ(::mkfifo(dir.file("own.pipe").c_str(), 0600), 0);
  ASSERT_TRUE(as_user(65534, [&] { return ::mkfifo(dir.file("their.pipe").c_str(), 0666) == 0; }));
  std::filesystem::create_symlink(dir.file("their.pipe"), dir.file("to_their.pipe"));
  test_support::write_text_file(dir.file("file.tsv"), "earlier\n");
  // The process's own pipe and file, reached through /proc as /dev/stdout is.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const Descriptor read_end(ends[0]);
  const Descriptor write_end(ends[1]);
  const Descriptor open_file(::open(dir.file("file.tsv").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(open_file);
  const std::string own_pipe_fd = "/proc/self/fd/" + std::to_string(write_end.get());
  const std::string open_file_fd = "/proc/self/fd/" + std::to_string(open_file.get());
  std::filesystem::create_symlink(own_pipe_fd, dir.file("to_stdout"));
  const auto path = [&](const std::string& name) { return name.starts_with('/') ? name : dir.file(name); };

  enum Demand { None, Parquet, Indexed, SideFiles };
  const struct {
    std::string output;
    Demand demand;
    std::string refusal;  // the message's text after the path; "" where written
    std::string named;    // the path the message begins with, where not the output
  } cases[] = {
      {"new.tsv", None, "", ""},
      {"new.tsv", Parquet, "", ""},
      {"new.tsv", SideFiles, "", ""},
      {"file.tsv", SideFiles, "", ""},
      // The caller's own named pipe is written, side files made beside it.
      {"own.pipe", None, "", ""},
      {"own.pipe", SideFiles, "", ""},
      {"own.pipe", Parquet, kParquetPipe, ""},
      {"own.pipe", Indexed, kIndexedPipe, ""},
      {"file.tsv", Indexed, "", ""},
      // Another user's, at the name or through the caller's link, never.
      {"their.pipe", None, kOthersPipe, ""},
      {"their.pipe", SideFiles, kOthersPipe, ""},
      {"to_their.pipe", None, kOthersPipe, "their.pipe"},
      // The process's own pipe (standard output on a pipe) takes text only.
      {own_pipe_fd, None, "", ""},
      {"to_stdout", None, "", ""},
      {own_pipe_fd, Parquet, kParquetPipe, ""},
      {"to_stdout", SideFiles, kOpenFile, ""},
      {own_pipe_fd, SideFiles, kOpenFile, ""},
      {open_file_fd, None, "", ""},
      {open_file_fd, SideFiles, kOpenFile, ""},
      {"/dev/null", Parquet, "", ""},
      {"/dev/null", SideFiles, kDevice, ""},
  };
  for (const auto& [output, demand, refusal, named] : cases) {
    const std::vector<std::string> outputs{path(output)};
    OutputDemands demands;
    if (demand == Parquet) demands.parquet = outputs;
    if (demand == Indexed) demands.indexed_bams = outputs;
    if (demand == SideFiles) demands.with_side_files = outputs;
    const auto checked = check_outputs_apart(outputs, {}, demands);
    const std::string where = output + (demand == Parquet     ? " as Parquet"
                                        : demand == Indexed   ? " as a sorted BAM"
                                        : demand == SideFiles ? " with side files"
                                                              : "");
    if (refusal.empty()) {
      EXPECT_TRUE(checked.ok()) << where << ": " << format_core_error(checked.error());
      continue;
    }
    ASSERT_FALSE(checked.ok()) << where;
    EXPECT_EQ(checked.error().kind, ErrorKind::Configuration) << where;
    const std::string begins = refusal == kOthersPipe ? path(named.empty() ? output : named) : "the output " + path(output);
    EXPECT_TRUE(checked.error().text.starts_with(begins + refusal)) << where << ": " << checked.error().text;
  }
}

TEST(OutputPipes, AnotherUsersPipeIsNeverOpenedEvenWhenRead) {
  // Staged without a check, another user's pipe with a reader is refused
  // rather than written; the caller's own is written while read.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test_support::TempDir dir("output_pipes");
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  for (const bool theirs : {true, false}) {
    SCOPED_TRACE(theirs ? "another user's pipe" : "the caller's own pipe");
    const std::string output = dir.file(theirs ? "their.tsv" : "own.tsv");
    ASSERT_TRUE(theirs ? as_user(65534, [&] { return ::mkfifo(output.c_str(), 0666) == 0; })
                       : ::mkfifo(output.c_str(), 0600) == 0);
    const Descriptor reader(::open(output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    ReplacingFiles staged;
    Result<TextWriter> out = staged.add_text(output);
    if (theirs) {
      ASSERT_FALSE(out.ok());
      EXPECT_TRUE(out.error().text.starts_with(output + kOthersPipe)) << out.error().text;
      continue;
    }
    ASSERT_TRUE(out.ok()) << format_core_error(out.error());
    ASSERT_TRUE(out->write("rows\n").ok());
    ASSERT_TRUE(out->close().ok());
    ASSERT_TRUE(staged.commit().ok());
    char buffer[16];
    const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0))), "rows\n");
  }
}

}  // namespace
}  // namespace quilvane
