// A set of replaced files working from the resolution the call's check made
// of its outputs: what is swapped in at a name between the check and the
// write is never followed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "outputs/same_file.h"
#include "outputs/replacing_files.h"
#include "test_support.h"

namespace quilvane {
namespace {

using test_support::TempDir;

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t open_descriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

Status write_and_commit(ReplacingFiles& staged, const std::string& path, const std::string& text) {
  QV_ASSIGN_OR_RETURN(const int fd, staged.add(path));
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return CoreError::from_errno(errno, path);
  return staged.commit();
}

// Between the check and the write, the output's folder is renamed away and
// something else put at its name, or a link put at the output's own name:
// the file lands in the folder the check resolved, as a file of its own.
TEST(CheckedOutputs, AFolderOrLinkSwappedInAfterTheCheckIsNeverWrittenThrough) {
  struct Swap {
    const char* what;
    void (*make)(const std::string& out, const std::string& decoy, const std::string& moved);
  };
  const Swap swaps[] = {
      {"another user's link at the folder's name",
       [](const std::string& out, const std::string& decoy, const std::string& moved) {
         std::filesystem::rename(out, moved);
         ASSERT_EQ(::symlink(decoy.c_str(), out.c_str()), 0);
         ASSERT_EQ(::lchown(out.c_str(), 65534, 65534), 0);
       }},
      {"a caller's own link at the folder's name",
       [](const std::string& out, const std::string& decoy, const std::string& moved) {
         std::filesystem::rename(out, moved);
         ASSERT_EQ(::symlink(decoy.c_str(), out.c_str()), 0);
       }},
      {"another folder renamed to the folder's name",
       [](const std::string& out, const std::string& decoy, const std::string& moved) {
         std::filesystem::rename(out, moved);
         std::filesystem::rename(decoy, out);
         std::filesystem::create_directory(decoy);  // the decoy's place, for the check below
       }},
  };
  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.what);
    TempDir dir;
    const std::string out = dir.file("out");
    const std::string decoy = dir.file("decoy");
    const std::string moved = dir.file("moved");
    std::filesystem::create_directory(out);
    std::filesystem::create_directory(decoy);
    const std::string path = out + "/result.tsv";
    Result<CheckedOutputs> checked = check_outputs_apart(std::vector<std::string>{path}, std::vector<std::string>{});
    ASSERT_TRUE(checked.ok()) << format_core_error(checked.error());
    swap.make(out, decoy, moved);

    ReplacingFiles staged;
    ASSERT_TRUE(staged.take_resolutions(std::move(checked).value()).ok());
    const Status written = write_and_commit(staged, path, "new\n");
    ASSERT_TRUE(written.ok()) << format_core_error(written.error());
    EXPECT_EQ(contents(moved + "/result.tsv"), "new\n");
    EXPECT_FALSE(std::filesystem::exists(out + "/result.tsv")) << "written where the name leads now";
  }

  // A link put at the output's name itself is replaced by the rename.
  TempDir dir;
  const std::string path = dir.file("result.tsv");
  const std::string elsewhere = dir.file("elsewhere.tsv");
  test_support::write_text_file(elsewhere, "theirs\n");
  Result<CheckedOutputs> checked = check_outputs_apart(std::vector<std::string>{path}, std::vector<std::string>{});
  ASSERT_TRUE(checked.ok()) << format_core_error(checked.error());
  ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
  ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
  ReplacingFiles staged;
  ASSERT_TRUE(staged.take_resolutions(std::move(checked).value()).ok());
  const Status written = write_and_commit(staged, path, "new\n");
  ASSERT_TRUE(written.ok()) << format_core_error(written.error());
  EXPECT_EQ(std::filesystem::symlink_status(path).type(), std::filesystem::file_type::regular);
  EXPECT_EQ(contents(path), "new\n");
  EXPECT_EQ(contents(elsewhere), "theirs\n");
}

// Thousands of outputs in one folder hold one descriptor between the check
// and the writes; an output whose folder the check found missing fails as
// the check found it, even once the folder is made (its path is never walked
// a second time): a check made after the folder resolves it.
TEST(CheckedOutputs, OutputsOfOneFolderShareItsDescriptorAndAMissingFolderIsResolvedByACheckOfItsOwn) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 3000; ++i) paths.push_back(dir.file("cluster_" + std::to_string(i) + ".bed"));
  const std::string later = dir.file("made/later.bam");
  paths.push_back(later);
  const size_t before = open_descriptors();
  Result<CheckedOutputs> checked = check_outputs_apart(paths, std::vector<std::string>{});
  ASSERT_TRUE(checked.ok()) << format_core_error(checked.error());
  EXPECT_LE(open_descriptors(), before + 2);

  std::filesystem::create_directory(dir.file("made"));
  ReplacingFiles staged;
  ASSERT_TRUE(staged.take_resolutions(std::move(checked).value()).ok());
  const Result<int> unresolved = staged.add(later);
  ASSERT_FALSE(unresolved.ok());
  EXPECT_EQ(unresolved.error().text, later + ": " + std::strerror(ENOENT));
  Result<CheckedOutputs> made = check_outputs_apart(std::vector<std::string>{later}, std::vector<std::string>{});
  ASSERT_TRUE(made.ok()) << format_core_error(made.error());
  ASSERT_TRUE(staged.take_resolutions(std::move(made).value()).ok());
  for (const std::string& path : {paths[0], paths[2999], later}) {
    Result<int> fd = staged.add(path);
    ASSERT_TRUE(fd.ok()) << format_core_error(fd.error());
    ASSERT_EQ(::write(*fd, "x\n", 2), 2);
  }
  const Status committed = staged.commit();
  ASSERT_TRUE(committed.ok()) << format_core_error(committed.error());
  for (const std::string& path : {paths[0], paths[2999], later}) EXPECT_EQ(contents(path), "x\n") << path;
}

}  // namespace
}  // namespace quilvane
