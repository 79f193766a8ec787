// Mount points as the builds that replace a directory see them: every mount
// point this process can see (from /proc/self/mountinfo) is one, a folder or
// a file inside one is not, and the refusal names the directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/same_file.h"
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
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    points.push_back(point);
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < points.size(); ++i) {
    const std::string& point = points[i];
    if (point.find('\\') != std::string::npos) continue;
    bool hidden = false;
    for (size_t j = i + 1; j < points.size(); ++j) {
      const std::string& later = points[j];
      const std::string above = later == "/" ? later : later + "/";
      if (later != point && point.compare(0, above.size(), above) == 0) hidden = true;
    }
    struct stat status {};
    if (hidden || ::stat(point.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) continue;
    out.push_back(point);
  }
  return out;
}

TEST(MountPoint, EveryVisibleMountPointIsOneAndAFolderInsideIsNot) {
  EXPECT_TRUE(is_mount_point("/"));
  const std::vector<std::string> points = visible_mount_points();
  if (points.empty()) GTEST_SKIP() << "no mount table to read";
  for (const std::string& point : points) EXPECT_TRUE(is_mount_point(point)) << point;

  test_support::TempDir dir("mount_point");
  EXPECT_FALSE(is_mount_point(dir.path()));
  EXPECT_FALSE(is_mount_point(dir.file("missing")));
  test_support::write_text_file(dir.file("file"), "x");
  EXPECT_FALSE(is_mount_point(dir.file("file")));
  EXPECT_TRUE(check_not_mount_point(dir.path(), "results directory").ok());
}

TEST(MountPoint, TheRefusalNamesTheDirectoryAndWhatToDo) {
  const Status refused = check_not_mount_point("/", "results directory");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(format_core_error(refused.error()),
            "Configuration error: the results directory / is a mount point, which cannot be replaced as a whole: use "
            "a folder inside it");
}

}  // namespace
}  // namespace quilvane
