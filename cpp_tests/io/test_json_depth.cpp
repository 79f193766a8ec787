// The nesting bound every JSON reader applies before it walks a document:
// 127 levels, the document the first; brackets inside strings do not count.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "io/json_io.h"

namespace quilvane {
namespace {

std::string nested(int levels, const std::string& inner = "") {
  return std::string(static_cast<size_t>(levels), '[') + inner + std::string(static_cast<size_t>(levels), ']');
}

TEST(JsonDepth, RefusesTheLevelPastTheBound) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"127 levels", nested(127), std::nullopt},
      {"128 levels", nested(128), "recursion limit exceeded at line 1 column 128"},
      {"objects count", "{\"a\": " + nested(126) + "}", std::nullopt},
      {"objects count past the bound", "{\"a\": " + nested(127) + "}", "recursion limit exceeded at line 1 column 133"},
      {"siblings do not add up", "[" + nested(126) + ", " + nested(126) + "]", std::nullopt},
      {"brackets in strings", "[\"" + std::string(300, '[') + "\"]", std::nullopt},
      {"an escaped quote keeps the string open", "[\"\\\"" + std::string(300, '{') + "\"]", std::nullopt},
      {"an escaped backslash closes it", "[\"\\\\\"" + nested(127) + "]", "recursion limit exceeded at line 1 column 132"},
      {"line and column", "{\n  \"x\":\n" + nested(127) + "}", "recursion limit exceeded at line 3 column 127"},
      {"unbalanced closers do not lend depth", "]]]]" + nested(128), "recursion limit exceeded at line 1 column 132"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_depth_failure(c.text), c.failure) << c.name;
}

TEST(JsonDepth, DeepMembersOfARunCounterFileAreRefusedBeforeTheParser) {
  Result<std::vector<std::pair<std::string, JsonValue>>> members =
      parse_json_object_members("{\"genes\": 3, \"x\": " + nested(1000000) + "}");
  ASSERT_FALSE(members.ok());
  EXPECT_EQ(format_core_error(members.error()), "IO error: recursion limit exceeded at line 1 column 145");
  Result<std::vector<std::pair<std::string, JsonValue>>> shallow =
      parse_json_object_members("{\"genes\": 3, \"x\": " + nested(126) + "}");
  ASSERT_TRUE(shallow.ok());
  EXPECT_EQ(shallow->at(1).second.text, nested(126));
}

}  // namespace
}  // namespace quilvane
