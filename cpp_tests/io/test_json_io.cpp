// counters.json of the annotation directory.
#include <gtest/gtest.h>

#include <string>

#include "core/core_error.h"
#include "io/json_io.h"
#include "table_test_support.h"
#include "test_support.h"

using namespace quilvane;
using test_support::TempDir;
using test_support::must;

// ---------------------------------------------------------------------------
// counters.json
// ---------------------------------------------------------------------------

namespace {

// Checks how read_counters turns the text of a counters file into an IndexCounters, or into an
// error with exact wording and position. Each text is written to counters.json in a temporary
// directory and read back from there, so the file reading is covered as well as the parsing.
// Accepted texts are unwrapped with must, while most rejected ones go through counters_error,
// which makes its own directory and returns the formatted message. Cases that share a directory
// reuse one path, which works because each result is read before the next text is written.
Result<IndexCounters> counters_from(const TempDir& dir, const std::string& content) {
  const std::string path = dir.file("counters.json");
  test_support::write_text_file(path, content);
  return read_counters(path);
}

// An unexpected success is recorded here and gives an empty string, which matches none of the
// expected messages, so the caller's comparison fails as well. The early return also keeps error()
// from being called on a result that holds a value.
std::string counters_error(const std::string& content) {
  TempDir dir;
  Result<IndexCounters> counters = counters_from(dir, content);
  EXPECT_FALSE(counters.ok()) << content;
  if (counters.ok()) return "";
  EXPECT_EQ(counters.error().kind, ErrorKind::Io);
  return format_core_error(counters.error());
}

}  // namespace

TEST(CountersJson, EmptyObjectGivesZeros) {
  TempDir dir;
  EXPECT_EQ(must(counters_from(dir, "{}")), IndexCounters{});
  EXPECT_EQ(must(counters_from(dir, "  \n{ }\n\n")), IndexCounters{});
}

TEST(CountersJson, WrittenFileIsRead) {
  TempDir dir;
  const std::string content =
      "{\n  \"dataset\": 0,\n  \"edge\": 120,\n  \"genes\": 7,\n  \"genome_build\": 1,\n  \"observed\": 0,\n"
      "  \"transcripts\": 15,\n  \"vertex\": -3\n}";
  IndexCounters counters = must(counters_from(dir, content));
  EXPECT_EQ(counters.genes, 7);
  EXPECT_EQ(counters.transcripts, 15);
  EXPECT_EQ(counters.vertex, -3);
  EXPECT_EQ(counters.edge, 120);
  EXPECT_EQ(counters.observed, 0);
  EXPECT_EQ(counters.dataset, 0);
  // A repeated key keeps its last value; unknown keys are ignored.
  IndexCounters repeated = must(counters_from(dir, "{\"genes\": 1, \"other\": 5, \"genes\": 9223372036854775807}"));
  EXPECT_EQ(repeated.genes, 9223372036854775807LL);
  // The least i64 has a magnitude one above the largest, so a parser that first read the digits as
  // a positive i64 would reject it.
  EXPECT_EQ(must(counters_from(dir, "{\"edge\": -9223372036854775808}")).edge, INT64_MIN);
}

TEST(CountersJson, OnlyIntegersAreAccepted) {
  // The column is that of the last character of the rejected value: 5.0 fills columns 11 to 13, so
  // the error says 13, while true ends at column 14.
  EXPECT_EQ(counters_error("{\"genes\": 5.0}"),
            "IO error: invalid type: floating point `5.0`, expected i64 at line 1 column 13");
  EXPECT_EQ(counters_error("{\"genes\": \"5\"}"),
            "IO error: invalid type: string \"5\", expected i64 at line 1 column 13");
  EXPECT_EQ(counters_error("{\"genes\": true}"),
            "IO error: invalid type: boolean `true`, expected i64 at line 1 column 14");
  EXPECT_EQ(counters_error("{\"genes\": null}"), "IO error: invalid type: null, expected i64 at line 1 column 14");
  EXPECT_EQ(counters_error("{\"genes\": [1]}"),
            "IO error: invalid type: sequence, expected i64 at line 1 column 13");
  // One more than the largest i64 is still an integer, so the message speaks of an invalid value
  // and not of an invalid type.
  EXPECT_EQ(counters_error("{\"genes\": 9223372036854775808}"),
            "IO error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 29");
  EXPECT_EQ(counters_error("{\"genes\": 1e3}"),
            "IO error: invalid type: floating point `1000.0`, expected i64 at line 1 column 13");
  // A string value anywhere makes the file invalid, even under an unused key.
  EXPECT_NE(counters_error("{\"id_prefix\": \"QUILVA\"}"), "");
}

TEST(CountersJson, TrailingCharactersAndMalformedText) {
  EXPECT_EQ(counters_error("{} x"), "IO error: trailing characters at line 1 column 4");
  EXPECT_EQ(counters_error("{\"genes\": 1}\n}"), "IO error: trailing characters at line 2 column 1");
  EXPECT_EQ(counters_error(""), "IO error: EOF while parsing a value at line 1 column 0");
  // Where the text ends too early, the column is the number of characters read: 11 here and 0 for
  // the empty file.
  EXPECT_EQ(counters_error("{\"genes\": 1"), "IO error: EOF while parsing an object at line 1 column 11");
  EXPECT_EQ(counters_error("{\"genes\" 1}"), "IO error: expected `:` at line 1 column 10");
  EXPECT_EQ(counters_error("{\"genes\": 1,}"), "IO error: trailing comma at line 1 column 13");
  EXPECT_EQ(counters_error("{genes: 1}"), "IO error: key must be a string at line 1 column 2");
  EXPECT_EQ(counters_error("[]"), "IO error: invalid type: sequence, expected a map at line 1 column 2");
  EXPECT_EQ(counters_error("5"), "IO error: invalid type: integer `5`, expected a map at line 1 column 1");
  EXPECT_EQ(counters_error("{\"genes\": 01}"), "IO error: invalid number at line 1 column 12");
  EXPECT_EQ(counters_error("{\n  \"genes\": 1,\n  \"edge\": x\n}"), "IO error: expected value at line 3 column 11");
}

TEST(CountersJson, MissingFileAndInvalidUtf8AreIoErrors) {
  TempDir dir;
  Result<IndexCounters> missing = read_counters(dir.file("none.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
  EXPECT_EQ(format_core_error(missing.error()), "IO error: " + dir.file("none.json") + ": No such file or directory");
  // The byte 0xff cannot occur in UTF-8. It follows a complete object, so the message also shows
  // that the encoding is checked before trailing characters are reported.
  Result<IndexCounters> bad = counters_from(dir, std::string("{\"genes\": 1}\xff"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::Io);
  EXPECT_EQ(format_core_error(bad.error()), "IO error: stream did not contain valid UTF-8");
}
