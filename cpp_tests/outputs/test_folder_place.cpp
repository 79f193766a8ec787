// Mount points as the builds that replace a directory see them: every mount
// point this process can see (from /proc/self/mountinfo) is one, a folder or
// a file inside one is not, and the refusal names the directory. The mounts
// a mount table places inside a folder, and where a folder stands to the
// working directory and to a path, by any spelling or link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "outputs/folder_place.h"
#include "test_support.h"

namespace quilvane {
namespace {

// The mount points of the process's mount table that are directories it can
// reach (names with escaped characters left out, and mounts hidden by a later
// mount over a folder above them).
std::vector<std::string> visible_mount_points() {
  std::vector<std::string> points;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    // Mount id, parent id, device and root are read only to reach the fifth field, the mount
    // point; a line with fewer than five fields is passed over.
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    points.push_back(point);
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < points.size(); ++i) {
    const std::string& point = points[i];
    // The table writes a space in a name as \040 and a backslash as \134. Nothing here undoes
    // these escapes, so such a name would not match the real path and is left out.
    if (point.find('\\') != std::string::npos) continue;
    bool hidden = false;
    // Rows further down are taken as later mounts, so only those can hide this one: a mount on
    // /data after one on /data/res makes the earlier one unreachable by its path.
    for (size_t j = i + 1; j < points.size(); ++j) {
      const std::string& later = points[j];
      // The closing slash keeps the comparison to whole path components: /data/re must not hide
      // /data/res. The root already ends in one, and "//" would match nothing.
      const std::string above = later == "/" ? later : later + "/";
      // The inequality matters for the root alone: a second mount at "/" would otherwise count as
      // lying above the first. Any other equal name is shorter than its own form with a slash and
      // cannot match.
      if (later != point && point.compare(0, above.size(), above) == 0) hidden = true;
    }
    struct stat status {};
    // A mount point can also be a single file, and some cannot be reached by this process; neither
    // is of use to the test.
    if (hidden || ::stat(point.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) continue;
    out.push_back(point);
  }
  return out;
}

TEST(MountPoint, EveryVisibleMountPointIsOneAndAFolderInsideIsNot) {
  // Checked ahead of the skip, so the root is tested even where no mount table can be read; the
  // skip leaves the test, temporary folder checks included.
  EXPECT_TRUE(is_mount_point("/"));
  const std::vector<std::string> points = visible_mount_points();
  if (points.empty()) GTEST_SKIP() << "no mount table to read";
  for (const std::string& point : points) EXPECT_TRUE(is_mount_point(point)) << point;

  test_support::TempDir dir("mount_point");
  EXPECT_FALSE(is_mount_point(dir.path()));
  // A path that does not exist gives a plain false, not an error.
  EXPECT_FALSE(is_mount_point(dir.file("missing")));
  test_support::write_text_file(dir.file("file"), "x");
  EXPECT_FALSE(is_mount_point(dir.file("file")));
  EXPECT_TRUE(check_not_mount_point(dir.path(), "results directory").ok());
}

TEST(MountPoint, TheRefusalNamesTheDirectoryAndWhatToDo) {
  // The root serves as the example because it is a mount point on every system, so the test needs
  // no mount of its own.
  const Status refused = check_not_mount_point("/", "results directory");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(format_core_error(refused.error()),
            "Configuration error: the results directory / is a mount point, which cannot be replaced as a whole: use "
            "a folder inside it");
}

TEST(MountPoint, TheMountsInsideAFolderAreReadFromTheTableWithTheirEscapesUndone) {
  // Mount id, parent id, device, root, mount point, then options.
  const std::string table =
      "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n"
      "30 22 0:30 / /data/res rw - tmpfs tmpfs rw\n"
      "31 30 0:31 / /data/res/vol rw - tmpfs tmpfs rw\n"
      "32 30 0:32 / /data/res/sub/my\\040vol rw - tmpfs tmpfs rw\n"
      "33 22 0:33 / /data/res2 rw - tmpfs tmpfs rw\n"
      "34 22 0:34 / /data/re rw - tmpfs tmpfs rw\n"
      "35 22 0:35 /x /data/res/back\\134slash rw - tmpfs tmpfs rw\n"
      "36 22 0:36 / /data/res/odd\\9z rw - tmpfs tmpfs rw";  // no line feed at the end
  // The expected lists follow the order of the table, and the folder asked about is not in its own
  // list. /data/res2 and /data/re share letters with /data/res but lie beside it, and /data/r
  // begins several names without being a folder above them. In odd\9z the backslash starts no
  // octal escape, so it stays as it is.
  const struct {
    std::string folder;
    std::vector<std::string> inside;
  } cases[] = {
      {"/data/res",
       {"/data/res/vol", "/data/res/sub/my vol", "/data/res/back\\slash", "/data/res/odd\\9z"}},
      {"/data/res/sub", {"/data/res/sub/my vol"}},
      {"/data/res/vol", {}},
      {"/data/r", {}},
      {"/elsewhere", {}},
      {"/",
       {"/data/res", "/data/res/vol", "/data/res/sub/my vol", "/data/res2", "/data/re", "/data/res/back\\slash",
        "/data/res/odd\\9z"}},
  };
  for (const auto& [folder, inside] : cases) EXPECT_EQ(mount_points_inside(table, folder), inside) << folder;
  EXPECT_TRUE(mount_points_inside("", "/").empty());
  EXPECT_TRUE(check_holds_no_mount_point(test_support::TempDir("no_mounts").path(), "results directory").ok());
}

// The working directory for the length of a test.
class InFolder {
 public:
  // The earlier directory is stored before the body changes it. If the change throws, the
  // destructor does not run, and the working directory is still the earlier one.
  explicit InFolder(const std::string& folder) : earlier_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~InFolder() { std::filesystem::current_path(earlier_); }
  // A copy would go back to the earlier directory a second time, at the end of its own life.
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::filesystem::path earlier_;
};

TEST(FolderPlace, TheWorkingDirectoryIsFoundUnderEverySpellingAndLink) {
  test_support::TempDir dir("working_place");
  const std::string outer = dir.file("outer");
  const std::string work = outer + "/wd";
  std::filesystem::create_directories(work + "/inner");
  std::filesystem::create_directories(dir.file("beside"));
  // Relative link targets are resolved from the folder that holds the link: self leads back to wd,
  // and up leads to outer.
  std::filesystem::create_directory_symlink(".", work + "/self");
  std::filesystem::create_directory_symlink("..", work + "/up");
  std::filesystem::create_directory_symlink(work, dir.file("alias"));
  // Declared after the TempDir and so destroyed before it: the process has left the folder by the
  // time the TempDir goes. The relative spellings below all start from here.
  InFolder inside(work);
  using Place = WorkingDirectoryPlace;
  // Links and dots are followed before the comparison, so inner/.. is the working directory
  // itself. A folder below it is Apart, as are names that do not exist, even ../wd2, which begins
  // like ../wd.
  const struct {
    std::string directory;
    Place place;
  } cases[] = {
      {".", Place::Itself},         {"./", Place::Itself},           {"../wd", Place::Itself},
      {work, Place::Itself},        {"self", Place::Itself},         {dir.file("alias"), Place::Itself},
      {"inner/..", Place::Itself},  {"..", Place::Holds},            {"up", Place::Holds},
      {outer, Place::Holds},        {dir.path(), Place::Holds},      {"/", Place::Holds},
      {"inner", Place::Apart},      {dir.file("beside"), Place::Apart}, {"missing", Place::Apart},
      {"../wd2", Place::Apart},
  };
  for (const auto& [directory, place] : cases) EXPECT_EQ(working_directory_place(directory), place) << directory;

  // The message repeats the directory as the caller spelled it, here the link's name and not the
  // path it leads to.
  const Status itself = check_not_working_directory("self", "results directory");
  ASSERT_FALSE(itself.ok());
  EXPECT_EQ(format_core_error(itself.error()),
            "Configuration error: the results directory self is the working directory, which cannot be replaced as a "
            "whole: use a folder of its own");
  const Status holds = check_not_working_directory("up", "output directory");
  ASSERT_FALSE(holds.ok());
  EXPECT_EQ(format_core_error(holds.error()),
            "Configuration error: the output directory up holds the working directory " +
                std::filesystem::current_path().string() +
                ", which cannot be replaced with it: use a folder outside it");
  EXPECT_TRUE(check_not_working_directory("inner", "results directory").ok());
}

TEST(FolderPlace, AFolderHoldsWhatLiesInItOrLinksIntoIt) {
  test_support::TempDir dir("holds");
  const std::string res = dir.file("res");
  std::filesystem::create_directories(res + "/sub");
  std::filesystem::create_directories(dir.file("res2"));
  std::filesystem::create_directories(dir.file("data"));
  for (const std::string& file : {res + "/in.bam", res + "/sub/deep.bam", dir.file("res2/near.bam"),
                                  dir.file("data/out.bam")})
    test_support::write_text_file(file, "x");
  // A link inside to a file outside moves with the folder; a link outside to
  // a file inside names what the folder holds.
  std::filesystem::create_symlink(dir.file("data/out.bam"), res + "/link.bam");
  std::filesystem::create_symlink(res + "/in.bam", dir.file("data/into.bam"));
  std::filesystem::create_directory_symlink(res, dir.file("res_alias"));
  // data/gone is never created, so following this link fails; the link itself is still an entry of
  // the folder.
  std::filesystem::create_symlink(dir.file("data/gone"), res + "/dangling.bam");
  // An entry counts by where it lies as well as by where it leads: link.bam is held though its
  // file is outside, while that file under its own name, data/out.bam, is not. The dangling link
  // is held, but missing.bam, with no entry at all, is not. res/.. is the parent, despite
  // beginning with the folder's path.
  const struct {
    std::string path;
    bool held;
  } cases[] = {
      {res, true},
      {res + "/", true},
      {res + "/in.bam", true},
      {res + "/sub/deep.bam", true},
      {res + "/sub", true},
      {res + "/sub/..", true},
      {res + "/link.bam", true},
      {dir.file("data/into.bam"), true},
      {dir.file("res_alias/sub/deep.bam"), true},
      {res + "/dangling.bam", true},
      {dir.file("res2/near.bam"), false},
      {dir.file("data/out.bam"), false},
      {res + "/..", false},
      {dir.path(), false},
      {res + "/missing.bam", false},
      {"", false},
  };
  for (const auto& [path, held] : cases) EXPECT_EQ(is_or_holds(res, path), held) << path;
  EXPECT_FALSE(is_or_holds(dir.file("missing"), res + "/in.bam"));
  EXPECT_FALSE(is_or_holds(res + "/in.bam", res + "/in.bam"));  // a file holds nothing
  {
    // Both arguments may be relative, and both are taken from the working directory: with res as
    // the current folder, ".." is its parent, which holds sub/deep.bam two levels further down.
    InFolder inside(res);
    EXPECT_TRUE(is_or_holds(".", "in.bam"));
    EXPECT_TRUE(is_or_holds("..", "sub/deep.bam"));
    EXPECT_FALSE(is_or_holds("sub", "in.bam"));
  }
}

}  // namespace
}  // namespace quilvane
