// The bounds every JSON reader applies before it walks a document: 127
// levels, the document the first, and, for the documents parsed into a tree,
// 2^20 values; brackets and commas inside strings do not count.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/strfmt.h"
#include "io/json_io.h"

namespace quilvane {
namespace {

// Builds JSON texts that sit exactly at a bound or one step past it, and compares the exact
// failure message, line and column included. Most cases call json_bounds_failure directly, where
// no value means the text is within bounds. The others go through parse_json_object_members and
// show that it applies the same bounds and reports them as an IO error. The helpers produce texts
// of regular shape, so the expected columns can be worked out by arithmetic.
std::string nested(int levels, const std::string& inner = "") {
  return std::string(static_cast<size_t>(levels), '[') + inner + std::string(static_cast<size_t>(levels), ']');
}

TEST(JsonDepth, RefusesTheLevelPastTheBound) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> failure;
  };
  // The column is that of the bracket opening level 128. In the object case the brace is level 1
  // and the prefix takes 6 characters, so the 127th bracket after it is level 128 at column 6 +
  // 127 = 133. Stray closers leave the depth at zero but still take up columns: 4 + 128 = 132.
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
  for (const Case& c : cases) EXPECT_EQ(json_bounds_failure(c.text), c.failure) << c.name;
}

TEST(JsonDepth, DeepMembersOfARunCounterFileAreRefusedBeforeTheParser) {
  Result<std::vector<std::pair<std::string, JsonValue>>> members =
      parse_json_object_members("{\"genes\": 3, \"x\": " + nested(1000000) + "}");
  ASSERT_FALSE(members.ok());
  // The text before the brackets is 18 characters long and its brace is level 1, so the 127th
  // bracket breaks the bound at column 18 + 127 = 145.
  EXPECT_EQ(format_core_error(members.error()), "IO error: recursion limit exceeded at line 1 column 145");
  Result<std::vector<std::pair<std::string, JsonValue>>> shallow =
      parse_json_object_members("{\"genes\": 3, \"x\": " + nested(126) + "}");
  ASSERT_TRUE(shallow.ok());
  // The member's value is kept as its JSON text, brackets included.
  EXPECT_EQ(shallow->at(1).second.text, nested(126));
}

// An array of `elements` elements, each `element`, joined by `separator`.
std::string array_of(size_t elements, const std::string& element, const std::string& separator = ",") {
  std::string text = "[";
  for (size_t k = 0; k < elements; ++k) {
    if (k > 0) text += separator;
    text += element;
  }
  return text + "]";
}

TEST(JsonValues, RefusesTheValuePastTheBound) {
  // The document counts one, so an array holds at most kMaxJsonValues - 1 elements.
  const size_t most = kMaxJsonValues - 1;
  // Columns count from 1 and point at the first character of the value that breaks the bound.
  auto past = [](size_t line, size_t column) {
    return strfmt("value limit exceeded: the document holds more than {} values at line {} column {}",
                  kMaxJsonValues, line, column);
  };
  auto object_of = [](size_t members) {
    // Reuses array_of for the member list and swaps the outer brackets for braces. Every member
    // has the same key, so repeated keys must each count.
    const std::string list = array_of(members, "\"k\":{}");
    return "{" + list.substr(1, list.size() - 2) + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> failure;
  };
  // With `most` odd, most / 2 copies of [0] count 1 + 2 * (most / 2) = kMaxJsonValues - 1 values.
  // One more copy fits its array as the last allowed value, and the 0 inside it is refused. A
  // member takes 7 characters with its comma, so the refused one is named at its key, column 7 *
  // most + 2.
  const Case cases[] = {
      {"numbers at the bound", array_of(most, "0"), std::nullopt},
      // The element past the bound follows the bracket and `most` elements of two bytes.
      {"numbers past it", array_of(most + 1, "0"), past(1, 2 * most + 2)},
      {"empty objects past it", array_of(most + 1, "{}"), past(1, 3 * most + 2)},
      {"empty arrays count, nothing in them does", array_of(most, "[ ]"), std::nullopt},
      {"the value, not its comma, is named", array_of(most + 1, "0", ", "), past(1, 3 * most + 2)},
      {"a member counts one, its value included", object_of(most), std::nullopt},
      {"members past it", object_of(most + 1), past(1, 7 * most + 2)},
      {"nested values count", array_of(most / 2, "[0]"), std::nullopt},
      // The inner value of the last element is the first past the bound.
      {"nested values past it", array_of(most / 2 + 1, "[0]"), past(1, 4 * (most / 2) + 3)},
      {"commas in strings do not count", "[\"" + std::string(2 * kMaxJsonValues, ',') + "\"]", std::nullopt},
      {"line and column", "[\n" + array_of(most + 1, "0", ",\n").substr(1), past(most + 2, 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(json_bounds_failure(c.text), c.failure) << c.name;
}

TEST(JsonValues, ARunCounterFileOfManyValuesIsRefusedBeforeTheParser) {
  Result<std::vector<std::pair<std::string, JsonValue>>> members =
      parse_json_object_members("{\"genes\": 3, \"x\": " + array_of(kMaxJsonValues, "{}") + "}");
  // The document and its two members count three values, the array being part of member x, so
  // kMaxJsonValues - 3 elements still fit. The array opens at column 19 and each element takes 3
  // characters with its comma, which puts the refused one at 20 + 3 * (kMaxJsonValues - 3).
  ASSERT_FALSE(members.ok());
  EXPECT_EQ(format_core_error(members.error()),
            strfmt("IO error: value limit exceeded: the document holds more than {} values at line 1 column {}",
                   kMaxJsonValues, 20 + 3 * (kMaxJsonValues - 3)));
}

}  // namespace
}  // namespace quilvane
