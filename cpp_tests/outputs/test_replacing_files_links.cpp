// What an output's name stands for: a link that points nowhere has its file
// created and stays a link; another user's link is never followed, in their
// folder or a shared one, nor one planted after the check, nor one on the
// way to the file; a link of /proc is read whole; an output standing for a
// deleted open file is refused; a named pipe at an output's name is written
// only while read and never waited on.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/strfmt.h"
#include "fault_injection.h"
#include "output_fixture.h"
#include "outputs/own_links.h"
#include "outputs/replacing_files.h"
#include "test_support.h"

namespace {

using namespace quilvane;
using namespace output_fixture;
using fault_injection::Call;
using test_support::TempDir;

TEST(ReplacingFiles, ALinkThatPointsNowhereHasItsFileCreatedAndStaysALink) {
  // Relative links are read from their own folder, not the working one; a
  // chain is followed to its end; a loop is refused naming the output.
  TempDir dir;
  std::filesystem::create_directories(dir.file("runs/data"));
  const std::string direct = dir.file("runs/counts.tsv");
  std::filesystem::create_symlink("data/counts_real.tsv", direct);
  const std::string chained = dir.file("runs/chained.tsv");
  std::filesystem::create_symlink("counts.tsv", chained);
  const std::string looped = dir.file("runs/loop.tsv");
  std::filesystem::create_symlink("loop.tsv", looped);
  const std::filesystem::path working = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const Status direct_written = stage_and_commit({direct}, "first\n");
  const Status chained_written = stage_and_commit({chained}, "second\n");
  const Status loop_written = stage_and_commit({looped}, "third\n");
  std::filesystem::current_path(working);
  ASSERT_TRUE(direct_written.ok()) << format_core_error(direct_written.error());
  ASSERT_TRUE(chained_written.ok()) << format_core_error(chained_written.error());
  EXPECT_TRUE(std::filesystem::is_symlink(direct));
  EXPECT_TRUE(std::filesystem::is_symlink(chained));
  EXPECT_EQ(read_whole_file(dir.file("runs/data/counts_real.tsv")).value(), "second\n");
  ASSERT_FALSE(loop_written.ok());
  EXPECT_EQ(format_core_error(loop_written.error()), "IO error: " + looped + ": Too many levels of symbolic links");
  EXPECT_TRUE(std::filesystem::is_symlink(looped));
  EXPECT_EQ(names_in(dir.file("runs")), (std::vector<std::string>{"chained.tsv", "counts.tsv", "data", "loop.tsv"}));
  EXPECT_EQ(names_in(dir.file("runs/data")), std::vector<std::string>{"counts_real.tsv"});
}

// The folder "root_only" in `dir`, which only root may enter.
void make_root_only(const TempDir& dir) {
  std::filesystem::create_directory(dir.file("root_only"));
  ASSERT_EQ(::chmod(dir.file("root_only").c_str(), 0700), 0);
}

TEST(ReplacingFiles, AnotherUsersLinkIsNeverFollowedInTheirFolderOrASharedOne) {
  // User 65534 plants links at an output's name: to a file of root's, and
  // to a missing file in a folder only root may enter. Root's write is
  // refused before anything is written, naming the link and its owner;
  // root's own link is followed as ever.
  for (const bool sticky : {false, true}) {
    SCOPED_TRACE(sticky ? "a sticky folder of root's" : "a folder of the other user");
    TempDir dir;
    const std::string folder = sticky ? sticky_folder(dir) : users_folder(dir, "shared", 65534);
    ASSERT_NO_FATAL_FAILURE(make_root_only(dir));
    const std::string secret = dir.file("root_only/secret");
    ASSERT_TRUE(write_whole_file(secret, "root's\n").ok());
    const std::string missing = dir.file("root_only/made");
    const std::string to_file = folder + "/o_summary.tsv";
    const std::string to_missing = folder + "/o_counts.tsv";
    ASSERT_TRUE(as_user(65534, [&] {
      return ::symlink(secret.c_str(), to_file.c_str()) == 0 && ::symlink(missing.c_str(), to_missing.c_str()) == 0;
    }));
    for (const std::string& output : {to_file, to_missing}) {
      ReplacingFiles staged;
      Result<int> fd = staged.add(output);
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(fd.error().kind, ErrorKind::Configuration);
      EXPECT_EQ(fd.error().text, output + ": a symbolic link of user nobody (uid 65534), another user, which is "
                                          "never followed: only the caller's own links and root's are");
    }
    EXPECT_EQ(read_whole_file(secret).value(), "root's\n");
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"o_counts.tsv", "o_summary.tsv"}));
    // A link of root's own in the same folder leads where it points.
    const std::string own = folder + "/o_own.tsv";
    std::filesystem::create_symlink(dir.file("root_only/own.tsv"), own);
    ASSERT_TRUE(stage_and_commit({own}, "root's own\n").ok());
    EXPECT_EQ(read_whole_file(dir.file("root_only/own.tsv")).value(), "root's own\n");
  }
}

TEST(ReplacingFiles, ALinkPlantedAfterTheOwnerCheckIsNeverWrittenThrough) {
  // The output's name is missing when it is checked; user 65534 then puts
  // there a link to a named pipe only root may open. Root's bytes never go
  // into the pipe, in a folder of that user's or a sticky one: the link is
  // replaced by root's file.
  for (const bool sticky : {false, true}) {
    SCOPED_TRACE(sticky ? "a sticky folder of root's" : "a folder of the other user");
    TempDir dir;
    const std::string folder = sticky ? sticky_folder(dir) : users_folder(dir, "shared", 65534);
    ASSERT_NO_FATAL_FAILURE(make_root_only(dir));
    const std::string pipe = dir.file("root_only/pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string output = folder + "/o_summary.tsv";
    bool planted = false;
    Status written = ok_status();
    {
      fault_injection::Scoped faults([&](Call call, const std::string& from, const std::string&) {
        if (call == Call::Stat && from == output && !planted)
          planted = as_user(65534, [&] { return ::symlink(pipe.c_str(), output.c_str()) == 0; });
        return 0;
      }, {}, true);
      ReplacingFiles staged;
      Result<int> fd = staged.add(output);
      written = fd.ok() ? (send(*fd, "root's summary\n"), staged.commit()) : Status(fd.error());
    }
    ASSERT_TRUE(planted);
    char buffer[64];
    EXPECT_LE(::read(reader, buffer, sizeof buffer), 0);
    ::close(reader);
    ASSERT_TRUE(written.ok()) << format_core_error(written.error());
    EXPECT_FALSE(std::filesystem::is_symlink(output));
    EXPECT_EQ(read_whole_file(output).value(), "root's summary\n");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"o_summary.tsv"});
  }
}

TEST(ReplacingFiles, ALinksContentsAreFollowedOnlyThroughOwnLinks) {
  // Root's own link "o.tsv -> sub/real.tsv" in a folder of user 65534, who
  // turns "sub" into a link to a folder only root may enter: the write is
  // refused naming that link, and root's file there keeps its bytes. Links
  // of root's own on the way, relative and absolute, lead where they point.
  TempDir dir;
  const std::string folder = users_folder(dir, "theirs", 65534);
  ASSERT_NO_FATAL_FAILURE(make_root_only(dir));
  const std::string real = dir.file("root_only/real.tsv");
  ASSERT_TRUE(write_whole_file(real, "root's\n").ok());
  const std::string output = folder + "/o.tsv";
  std::filesystem::create_symlink("sub/real.tsv", output);
  ASSERT_TRUE(as_user(65534, [&] { return ::symlink(dir.file("root_only").c_str(), (folder + "/sub").c_str()) == 0; }));
  Status written = stage_and_commit({output}, "new\n");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, ErrorKind::Configuration);
  EXPECT_EQ(written.error().text, folder + "/sub: a symbolic link of user nobody (uid 65534), another user, which is "
                                           "never followed: only the caller's own links and root's are");
  EXPECT_EQ(read_whole_file(real).value(), "root's\n");
  EXPECT_EQ(follow_own_links(output).ok(), false);

  // Root's own links: "mine/o.tsv -> in/real.tsv", "in" -> "../root_only"
  // and, deeper, "root_only/deep" -> the absolute "…/root_only".
  std::filesystem::create_directory(dir.file("mine"));
  std::filesystem::create_symlink("in/deep/real.tsv", dir.file("mine/o.tsv"));
  std::filesystem::create_symlink("../root_only", dir.file("mine/in"));
  std::filesystem::create_symlink(dir.file("root_only"), dir.file("root_only/deep"));
  written = stage_and_commit({dir.file("mine/o.tsv")}, "through root's own\n");
  ASSERT_TRUE(written.ok()) << format_core_error(written.error());
  EXPECT_EQ(read_whole_file(real).value(), "through root's own\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("mine/o.tsv")));
  EXPECT_EQ(names_in(dir.file("root_only")), (std::vector<std::string>{"deep", "real.tsv"}));
}

TEST(ReplacingFiles, ALinkIsReadWholeWhereItsSizeFallsShort) {
  // A link of /proc says 64 bytes whatever it holds: an output linked to
  // the process's open file at a longer path replaces that very file.
  TempDir dir;
  const std::string deep = dir.file(std::string(60, 'd'));
  std::filesystem::create_directory(deep);
  const std::string file = deep + "/" + std::string(40, 'f') + ".tsv";
  ASSERT_GT(file.size(), 100u);
  ASSERT_TRUE(write_whole_file(file, "old\n").ok());
  const int open_file = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(open_file, 0);
  const std::string output = dir.file("out.tsv");
  std::filesystem::create_symlink("/proc/self/fd/" + std::to_string(open_file), output);
  const Status written = stage_and_commit({output}, "new\n");
  ::close(open_file);
  ASSERT_TRUE(written.ok()) << format_core_error(written.error());
  EXPECT_EQ(read_whole_file(file).value(), "new\n");
  EXPECT_EQ(names_in(deep), std::vector<std::string>{std::string(40, 'f') + ".tsv"});
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{std::string(60, 'd'), "out.tsv"}));

  // The same through /dev/stdout, with standard output that file.
  const std::string to_stdout = dir.file("to_stdout.tsv");
  std::filesystem::create_symlink("/dev/stdout", to_stdout);
  const std::string outcome = in_child([&](int out) {
    const int file_fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (file_fd < 0 || ::dup2(file_fd, STDOUT_FILENO) < 0) return send(out, "no stdout");
    const Status status = stage_and_commit({to_stdout}, "through stdout\n");
    send(out, status.ok() ? "written" : status.error().text);
  });
  EXPECT_EQ(outcome, "written");
  EXPECT_EQ(read_whole_file(file).value(), "through stdout\n");
  EXPECT_EQ(names_in(deep), std::vector<std::string>{std::string(40, 'f') + ".tsv"});
  EXPECT_TRUE(std::filesystem::is_symlink(to_stdout));
}

TEST(ReplacingFiles, APipeAtAnOutputsNameIsWrittenOnlyWhileReadAndNeverWaitedOn) {
  // The caller's own named pipe at an output's name (another user's is
  // never written). With no reader the call fails at once naming it; with
  // one, the bytes go into the pipe.
  TempDir dir;
  const std::string output = dir.file("o_summary.tsv");
  ASSERT_EQ(::mkfifo(output.c_str(), 0600), 0);
  const std::string outcome = in_child([&](int out) {
    ::alarm(20);  // a call that waits on the pipe ends here
    const Status status = stage_and_commit({output}, "summary\n");
    send(out, status.ok() ? "written" : format_core_error(status.error()));
  });
  EXPECT_EQ(outcome, "IO error: " + output + ": a named pipe that no process reads");

  const int reader = ::open(output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const Status written = stage_and_commit({output}, "summary\n");
  ASSERT_TRUE(written.ok()) << format_core_error(written.error());
  char buffer[64];
  const ssize_t n = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0))), "summary\n");
  struct stat status {};
  ASSERT_EQ(::lstat(output.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

TEST(ReplacingFiles, AnOutputStandingForADeletedOpenFileIsRefusedNamingIt) {
  // An output linked to an open file removed meanwhile (standard output
  // sent to a log since deleted): no file "… (deleted)" is made.
  TempDir dir;
  const std::string log = dir.file("run.log");
  ASSERT_TRUE(write_whole_file(log, "earlier\n").ok());
  const int open_log = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(open_log, 0);
  ASSERT_EQ(::unlink(log.c_str()), 0);
  const std::string direct = dir.file("direct.tsv");
  std::filesystem::create_symlink("/proc/self/fd/" + std::to_string(open_log), direct);
  const std::string to_stdout = dir.file("to_stdout.tsv");
  std::filesystem::create_symlink("/dev/stdout", to_stdout);
  const std::string outcome = in_child([&](int out) {
    if (::dup2(open_log, STDOUT_FILENO) < 0) return send(out, "no stdout");
    for (const std::string& output : {direct, to_stdout}) {
      const Status status = stage_and_commit({output}, "summary\n");
      send(out, (status.ok() ? std::string("written") : format_core_error(status.error())) + "\n");
    }
  });
  ::close(open_log);
  const std::string refused = ": it stands for an open file that has been deleted, which cannot be replaced\n";
  EXPECT_EQ(outcome, "IO error: " + direct + refused + "IO error: " + to_stdout + refused);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"direct.tsv", "to_stdout.tsv"}));
}

}  // namespace
