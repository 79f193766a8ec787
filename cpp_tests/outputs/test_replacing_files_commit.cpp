// Files replaced beside their places: a writer swaps the whole file or
// nothing, a set is renamed whole or not at all (with links offered or
// refused, and under a low limit of open files), every file is on the disk
// before its rename and every folder after the set, and an earlier file that
// cannot be put back is kept, named, and never collected. Failures come from
// the test program's own link(), rename(), renameat2(), unlink() and fsync().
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
#include "outputs/build_records.h"
#include "outputs/own_links.h"
#include "outputs/replacing_files.h"
#include "test_support.h"

namespace {

using namespace quilvane;
using namespace output_fixture;
using fault_injection::Call;
using test_support::TempDir;

TEST(ReplacingFiles, AWriterSwapsTheWholeFileOrNothing) {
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

TEST(ReplacingFiles, TheSetIsRenamedOnlyWhenAllAreWritten) {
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
    Result<int> second = staged.add(other);
    ASSERT_TRUE(second.ok());
    EXPECT_NE(name_of(*second), other);
    // Both temporaries lie in the set's one private folder there.
    EXPECT_EQ(names_in(dir.path()).size(), 3u);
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
  Result<int> second = staged.add(other);
  ASSERT_TRUE(second.ok());
  send(*second, "new b\n");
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

// Refuses every link, as FAT, SMB without unix extensions or protected hard
// links do, when `refused`; counts the renames after which
// `watched` is missing.
struct LinkRefusal {
  LinkRefusal(bool refused, const std::string& watched)
      : scoped(
            [refused](Call call, const std::string&, const std::string&) {
              return refused && call == Call::Link ? EPERM : 0;
            },
            [this, watched] {
              struct stat status {};
              if (::lstat(watched.c_str(), &status) != 0) ++renames_leaving_it_missing;
            }) {}
  int renames_leaving_it_missing = 0;
  fault_injection::Scoped scoped;
};

// A set of many text files, one a dataset, holds no descriptor per file: it
// commits under a limit of open files far below its size.
TEST(ReplacingFiles, ASetOfManyTextFilesCommitsUnderALowLimitOfOpenFiles) {
  TempDir dir;
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; i += 2) ASSERT_TRUE(write_whole_file(dir.file(strfmt("s{}.bed", i)), "old\n").ok());
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit low = before;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Status status = ok_status();
  {
    ReplacingFiles staged;
    for (int i = 0; i < kFiles && status.ok(); ++i) {
      Result<TextWriter> writer = staged.add_text(dir.file(strfmt("s{}.bed", i)));
      status = writer.ok() ? writer->write(strfmt("new {}\n", i)) : Status(writer.error());
      if (status.ok()) status = writer->close();
    }
    if (status.ok()) status = staged.commit();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(status.ok()) << format_core_error(status.error());
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(read_whole_file(dir.file(strfmt("s{}.bed", i))).value(), strfmt("new {}\n", i));
  EXPECT_EQ(names_in(dir.path()).size(), static_cast<size_t>(kFiles));
}

TEST(ReplacingFiles, TheSetIsCommittedWholeOrNotAtAllWithOrWithoutLinks) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "links refused" : "links offered");
    TempDir dir;
    const std::string first = dir.file("a.tsv");
    const std::string fresh = dir.file("b.tsv");
    const std::string blocked = dir.file("c.tsv");
    const FileState earlier = make_earlier(first, "old a\n", 0440);
    const std::string linked = dir.file("kept.tsv");
    std::filesystem::create_hard_link(first, linked);
    LinkRefusal links(refused, first);
    // The last rename fails (a directory that is not empty sits at its
    // target): the files renamed before it are put back, a new one removed.
    std::filesystem::create_directories(blocked + "/inside");
    Status failed = stage_and_commit({first, fresh, blocked}, "new\n");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(format_core_error(failed.error()).rfind("IO error: " + blocked + ": ", 0), 0u)
        << format_core_error(failed.error());
    EXPECT_FALSE(contains(failed.error().text, "kept as"));
    EXPECT_EQ(state_of(first), earlier);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.tsv", "c.tsv", "kept.tsv"}));

    // Once it can, the set is replaced by new files that keep the earlier
    // owner and bits, while a hard link to the earlier file keeps its bytes.
    std::filesystem::remove_all(blocked);
    ASSERT_TRUE(stage_and_commit({first, fresh, blocked}, "new\n").ok());
    for (const std::string& path : {first, fresh, blocked}) EXPECT_EQ(read_whole_file(path).value(), "new\n");
    EXPECT_EQ(state_of(first), (FileState{"new\n", 1234, 5678, 0440}));
    EXPECT_EQ(read_whole_file(linked).value(), "old a\n");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.tsv", "b.tsv", "c.tsv", "kept.tsv"}));
    // The target is replaced by one rename, never missing in between.
    EXPECT_EQ(links.renames_leaving_it_missing, 0);
  }
}

// The kept copy named in a message of `text`, "... is kept as {name}".
std::string kept_name_in(const std::string& text) {
  const size_t at = text.rfind(" is kept as ");
  return at == std::string::npos ? std::string() : text.substr(at + 12);
}

TEST(ReplacingFiles, AnEarlierFileThatCannotBePutBackIsKeptAndNeverCollected) {
  // A rename fails, and so does the rename that would put the first file
  // back: the error names where the earlier file is, and it stays there
  // after its writer has ended, through the next call to the same output.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "links refused" : "links offered");
    TempDir dir;
    const std::string first = dir.file("f.reads.parquet");
    const std::string second = dir.file("f.classes.parquet");
    const FileState earlier = make_earlier(first, "old reads\n");
    make_earlier(second, "old classes\n");
    const std::string message = in_child([&](int out) {
      fault_injection::Scoped faults([&](Call call, const std::string& from, const std::string& to) {
        if (refused && call == Call::Link) return EPERM;
        if (call == Call::Rename && to == second) return EIO;
        if ((call == Call::Rename || call == Call::Exchange) && to == first && is_kept_copy(from, first)) return EIO;
        return 0;
      });
      const Status status = stage_and_commit({first, second}, "new\n");
      send(out, status.ok() ? "committed" : status.error().text);
    });
    const std::string kept = kept_name_in(message);
    ASSERT_FALSE(kept.empty()) << message;
    EXPECT_EQ(message.rfind(second + ": Input/output error; the earlier " + first + " is kept as ", 0), 0u) << message;
    EXPECT_EQ(state_of(kept), earlier);
    EXPECT_EQ(read_whole_file(first).value(), "new\n");
    EXPECT_EQ(read_whole_file(second).value(), "old classes\n");

    ASSERT_TRUE(stage_and_commit({first, second}, "newer\n").ok());
    EXPECT_EQ(state_of(kept), earlier);
    EXPECT_EQ(names_in(dir.path()).size(), 3u);
  }
}

TEST(ReplacingFiles, EachFileIsOnTheDiskBeforeItsRenameAndEachFolderAfterTheSet) {
  TempDir dir;
  const std::string first = dir.file("a.tsv");
  const std::string second = dir.file("sub/b.tsv");
  std::filesystem::create_directory(dir.file("sub"));
  make_earlier(first, "old a\n");
  std::vector<std::string> calls;
  // The set's records, kept elsewhere, are in place before any file is
  // flushed: one for the private folder in each folder.
  const std::string records = build_records_folder();
  ASSERT_FALSE(records.empty());
  std::vector<std::string> records_written;
  {
    fault_injection::Scoped faults([&](Call call, const std::string& from, const std::string& to) {
      if (from.starts_with(records)) {
        if (call == Call::Rename && calls.empty()) records_written.push_back(to);
        return 0;
      }
      if (call == Call::Fsync) calls.push_back("fsync " + from);
      if (call == Call::Rename && from.find(".tmp.") != std::string::npos) calls.push_back("rename " + to);
      return 0;
    });
    ASSERT_TRUE(stage_and_commit({first, second}, "new\n").ok());
  }
  ASSERT_EQ(calls.size(), 6u) << ::testing::PrintToString(calls);
  EXPECT_EQ(records_written.size(), 2u) << ::testing::PrintToString(records_written);
  for (size_t i : {0, 1}) EXPECT_TRUE(calls[i].starts_with("fsync " + (i == 0 ? first : second) + ".tmp.")) << calls[i];
  EXPECT_EQ(calls[2], "rename " + first);
  EXPECT_EQ(calls[3], "rename " + second);
  std::vector<std::string> folders{calls[4], calls[5]};
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"fsync " + dir.path(), "fsync " + dir.file("sub")}));

  // A file that cannot be flushed (the disk fails) fails the commit naming
  // it, before any rename: the earlier set stays whole, nothing is left.
  Status failed = ok_status();
  {
    fault_injection::Scoped faults([&](Call call, const std::string& from, const std::string&) {
      return call == Call::Fsync && from.starts_with(second + ".tmp.") ? EIO : 0;
    });
    failed = stage_and_commit({first, second}, "newer\n");
  }
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(format_core_error(failed.error()), "IO error: " + second + ": Input/output error");
  EXPECT_EQ(read_whole_file(first).value(), "new\n");
  EXPECT_EQ(read_whole_file(second).value(), "new\n");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.tsv", "sub"}));
  EXPECT_EQ(names_in(dir.file("sub")), std::vector<std::string>{"b.tsv"});

  // Many files are flushed side by side; any that fails fails the set.
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back(dir.file(strfmt("sub/cell{}.bed", i)));
  {
    fault_injection::Scoped faults([&](Call call, const std::string& from, const std::string&) {
      return call == Call::Fsync && contains(from, "/cell29.bed.tmp.") ? EIO : 0;
    });
    failed = stage_and_commit(many, "peak\n");
  }
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(format_core_error(failed.error()), "IO error: " + many[29] + ": Input/output error");
  EXPECT_EQ(names_in(dir.file("sub")), std::vector<std::string>{"b.tsv"});
  ASSERT_TRUE(stage_and_commit(many, "peak\n").ok());
  for (const std::string& path : many) EXPECT_EQ(read_whole_file(path).value(), "peak\n");
  for (const std::string& path : many) ASSERT_EQ(::unlink(path.c_str()), 0);

  // A folder that cannot be flushed after the renames: the set goes back.
  {
    fault_injection::Scoped faults([&](Call call, const std::string& from, const std::string&) {
      return call == Call::Fsync && from == dir.file("sub") ? EIO : 0;
    });
    failed = stage_and_commit({first, second}, "newer\n");
  }
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(format_core_error(failed.error()), "IO error: " + dir.file("sub") + ": Input/output error");
  EXPECT_EQ(read_whole_file(first).value(), "new\n");
  EXPECT_EQ(read_whole_file(second).value(), "new\n");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.tsv", "sub"}));
}

}  // namespace
