/*
 * Runs a table of paths through split_path and compares the folder and name it returns.
 */
#include <gtest/gtest.h>

#include "core/path_parts.h"

namespace quilvane {
namespace {

TEST(PathParts, CutsAtTheLastEntry) {
  struct Case {
    const char* path;
    const char* folder;
    const char* name;
  };
  // A path ending in . or .. has an empty name and itself plus /.. as folder: a/.. gives a/../..
  // here.
  const Case cases[] = {
      {"a/b/c", "a/b", "c"}, {"c", ".", "c"},          {"/c", "/", "c"},         {"a/b/", "a", "b"},
      {"a//b", "a/", "b"},   {"/", "/", ""},           {".", "./..", ""},        {"a/..", "a/../..", ""},
      {"a/./", "a/./..", ""}, {"..", "../..", ""},     {"/a/b//", "/a", "b"},    {"./x", ".", "x"},
  };
  for (const Case& c : cases) {
    const PathParts parts = split_path(c.path);
    EXPECT_EQ(parts.folder, c.folder) << c.path;
    EXPECT_EQ(parts.name, c.name) << c.path;
  }
}

}  // namespace
}  // namespace quilvane
