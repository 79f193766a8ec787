// The pair-HMM model file, read and written, and the junction-group table.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "ingest_support.h"
#include "junctions/junction_groups.h"

namespace quilvane {
namespace {

// Returns the whole file as one string. A file that cannot be opened gives an empty string rather
// than a failure.
std::string read_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a reader opens it. Earlier content is replaced.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

constexpr const char* kSix = "[0.1, 0.1, 0.1, 0.1, 0.1, 0.1]";

std::string object_with(const std::string& members) { return "{" + members + "}"; }

TEST(JunctionModelFile, DecodingForms) {
  const std::string all = std::string(R"("mismatch": 0.05, "open_ins": )") + kSix + R"(, "open_del": )" + kSix +
                          R"(, "extend_ins": 0.4, "extend_del": 0.2)";
  HmmParams expected;
  expected.mismatch = 0.05;
  expected.open_ins.fill(0.1);
  expected.open_del.fill(0.1);
  expected.extend_ins = 0.4;
  expected.extend_del = 0.2;
  struct Accepted {
    const char* name;
    std::string text;
  };
  // A params member takes precedence: once it is present, fields beside it are ignored, even
  // repeated ones. If params itself repeats, the last one counts. Without it the top-level object
  // is the record, and an array gives the five fields in the order mismatch, open_ins, open_del,
  // extend_ins, extend_del.
  const Accepted accepted[] = {
      {"params member", R"({"params": )" + object_with(all) + R"(, "source": "trained", "training_pairs": 7})"},
      {"bare object", object_with(all)},
      {"other names skipped", object_with(R"("note": [1, {"x": null}], )" + all)},
      {"five-element array", std::string("[0.05, ") + kSix + ", " + kSix + ", 0.4, 0.2]"},
      // Only the record's own fields may not repeat.
      {"other names repeated", object_with(R"("note": 1, "note": 2, "x": {"mismatch": 1, "mismatch": 2}, )" + all)},
      {"fields repeated beside the params member",
       R"({"mismatch": 1, "mismatch": 2, "params": )" + object_with(all) + "}"},
      {"a repeated params member, the last one whole",
       R"({"params": {"mismatch": 1, "mismatch": 2}, "params": )" + object_with(all) + "}"},
  };
  for (const Accepted& c : accepted) {
    SCOPED_TRACE(c.name);
    Result<HmmParams> params = parse_hmm_params(c.text);
    ASSERT_TRUE(params.ok()) << params.error().text;
    EXPECT_EQ(*params, expected);
  }
  // JSON integers are accepted where a floating-point number is expected, both as plain members
  // and inside an array.
  Result<HmmParams> integers = parse_hmm_params(R"({"mismatch": 0, "open_ins": [1, 0, 0, 0, 0, 0], "open_del": )" +
                                               std::string(kSix) + R"(, "extend_ins": 1, "extend_del": 0})");
  ASSERT_TRUE(integers.ok());
  EXPECT_EQ(integers->mismatch, 0.0);
  EXPECT_EQ(integers->open_ins[0], 1.0);
  EXPECT_EQ(integers->extend_ins, 1.0);

  struct Refused {
    const char* name;
    std::string text;
    std::string message;
  };
  // Which complaint wins matters as much as the refusal. A bad value or a repeated field is
  // reported ahead of fields that are missing, so "open_ins of five" names the length although
  // four other fields are absent. Among several missing fields the first in record order is named,
  // mismatch before extend_del. A params member that is no record is an error and does not fall
  // back to the fields beside it.
  const Refused refused[] = {
      {"sixth element", std::string("[0.05, ") + kSix + ", " + kSix + ", 0.4, 0.2, 1]",
       "invalid length 6, expected fewer elements in array"},
      {"four elements", std::string("[0.05, ") + kSix + ", " + kSix + ", 0.4]",
       "invalid length 4, expected struct HmmParams with 5 elements"},
      {"open_ins of five", object_with(R"("open_ins": [0.1, 0.1, 0.1, 0.1, 0.1])"),
       "invalid length 5, expected an array of length 6"},
      {"open_del of seven", object_with(R"("open_del": [0, 0, 0, 0, 0, 0, 0])"),
       "invalid length 7, expected fewer elements in array"},
      {"missing extend_del",
       object_with(std::string(R"("mismatch": 0.05, "open_ins": )") + kSix + R"(, "open_del": )" + kSix +
                   R"(, "extend_ins": 0.4)"),
       "missing field `extend_del`"},
      {"missing mismatch and extend_del",
       object_with(std::string(R"("open_ins": )") + kSix + R"(, "open_del": )" + kSix + R"(, "extend_ins": 0.4)"),
       "missing field `mismatch`"},
      {"string value", object_with(R"("mismatch": "x")"), "invalid type: string \"x\", expected f64"},
      {"null value", object_with(R"("extend_ins": null)"), "invalid type: null, expected f64"},
      {"map for an array", object_with(R"("open_ins": {})"), "invalid type: map, expected an array of length 6"},
      {"number for an array", object_with(R"("open_ins": 2)"),
       "invalid type: integer `2`, expected an array of length 6"},
      {"sequence for a number", object_with(R"("mismatch": [])"), "invalid type: sequence, expected f64"},
      {"boolean in an array", object_with(R"("open_del": [0.1, true])"), "invalid type: boolean `true`, expected f64"},
      {"top-level true", "true", "invalid type: boolean `true`, expected struct HmmParams"},
      {"top-level string", R"("model")", "invalid type: string \"model\", expected struct HmmParams"},
      {"top-level number", "0.5", "invalid type: floating point `0.5`, expected struct HmmParams"},
      {"params member not a record", R"({"params": false, "mismatch": 0.1})",
       "invalid type: boolean `false`, expected struct HmmParams"},
      {"repeated field", object_with(R"("mismatch": 0.9, )" + all), "duplicate field `mismatch`"},
      {"repeated field of the params member",
       R"({"params": )" + object_with(all + R"(, "open_del": )" + kSix) + "}", "duplicate field `open_del`"},
      {"repeated field before a missing one", object_with(R"("extend_ins": 0.4, "extend_ins": 0.4)"),
       "duplicate field `extend_ins`"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    Result<HmmParams> params = parse_hmm_params(c.text);
    ASSERT_FALSE(params.ok());
    EXPECT_EQ(params.error().text, c.message);
  }
  // Text that is not JSON: the reader's message with its line and column.
  for (const char* text : {"", "{\n  \"mismatch\": 0.1,\n}", "[1] x"}) {
    // The three texts break off in different ways: nothing at all, a trailing comma before the
    // closing brace, and extra text after a complete value. The exact position is left open, since
    // just the wording around it is compared.
    Result<HmmParams> params = parse_hmm_params(text);
    ASSERT_FALSE(params.ok());
    EXPECT_NE(params.error().text.find("parse error at line "), std::string::npos) << params.error().text;
    EXPECT_NE(params.error().text.find(", column "), std::string::npos);
  }
}

TEST(JunctionModelFile, ReadingFailsAsAConfigurationError) {
  ingest_test::ScratchDir dir;
  const std::string path = dir.file("model.json");
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::string cause;  // empty: accepted
  };
  // The value is pasted in as a raw JSON token, so "1e999" reaches the reader as a number and not
  // as a string.
  auto with_mismatch = [](const std::string& value) {
    return std::string(R"({"mismatch": )") + value + R"(, "open_ins": )" + kSix + R"(, "open_del": )" + kSix +
           R"(, "extend_ins": 0.3, "extend_del": 0.3})";
  };
  // Bounds are inclusive: 0 is accepted, while 1.5 and -0.1 are refused. An array is named as a
  // whole, so the 2 in third place of open_ins is reported without its index. The byte 0xff cannot
  // occur in UTF-8, and that complaint comes ahead of the one about a string where a number
  // belongs.
  const Case cases[] = {
      {"missing file", std::nullopt, "No such file or directory"},
      {"not UTF-8", std::string("{\"mismatch\": \"\xff\"}"), "stream did not contain valid UTF-8"},
      {"missing field", R"({"params": {"mismatch": 0.1}})", "missing field `open_ins`"},
      {"probability above 1", with_mismatch("1.5"), "`mismatch` must be a probability in [0, 1]"},
      {"negative", with_mismatch("-0.1"), "`mismatch` must be a probability in [0, 1]"},
      {"overflowing number", with_mismatch("1e999"), "number overflow parsing '1e999'"},
      {"array entry", R"({"mismatch": 0.1, "open_ins": [0.1, 0.1, 2, 0.1, 0.1, 0.1], "open_del": )" +
                          std::string(kSix) + R"(, "extend_ins": 0.3, "extend_del": 0.3})",
       "`open_ins` must be a probability in [0, 1]"},
      {"zero is a probability", with_mismatch("0"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the file, so a case with no text really meets a missing one instead
    // of the previous case's content.
    std::remove(path.c_str());
    if (c.text) write_file(path, *c.text);
    Result<HmmParams> params = read_junction_hmm_model(path);
    if (c.cause.empty()) {
      ASSERT_TRUE(params.ok()) << params.error().text;
      EXPECT_EQ(params->mismatch, 0.0);
      continue;
    }
    ASSERT_FALSE(params.ok());
    EXPECT_EQ(params.error().kind, ErrorKind::Configuration);
    EXPECT_EQ(params.error().text, "--junction_hmm_model " + path + ": " + c.cause);
  }
  write_file(path, "{\"params\": [1, 2");
  Result<HmmParams> broken = read_junction_hmm_model(path);
  ASSERT_FALSE(broken.ok());
  // Searching backwards from position 0 can match just at the start, so this compares a prefix and
  // leaves the column number and the rest of the message free.
  EXPECT_EQ(broken.error().text.rfind("--junction_hmm_model " + path + ": parse error at line 1, column ", 0), 0u)
      << broken.error().text;
}

TEST(JunctionModelFile, WrittenModelAndItsRoundTrip) {
  // A fresh set carries the default parameters, and its model is rendered with source "default"
  // and no training pairs. Members come out in alphabetical order, not in record order, with
  // extend_del first.
  auto set = make_junction_group_set(5, 2, {}, false);
  EXPECT_EQ(render_junction_hmm_json(*set),
            "{\n"
            "  \"params\": {\n"
            "    \"extend_del\": 0.3,\n"
            "    \"extend_ins\": 0.3,\n"
            "    \"mismatch\": 0.03,\n"
            "    \"open_del\": [\n"
            "      0.02,\n"
            "      0.032,\n"
            "      0.044,\n"
            "      0.056,\n"
            "      0.068,\n"
            "      0.08\n"
            "    ],\n"
            "    \"open_ins\": [\n"
            "      0.015,\n"
            "      0.024,\n"
            "      0.033,\n"
            "      0.042,\n"
            "      0.051,\n"
            "      0.06\n"
            "    ]\n"
            "  },\n"
            "  \"source\": \"default\",\n"
            "  \"training_pairs\": 0\n"
            "}\n");

  HmmParams trained;
  // Sums to a double that needs 17 significant digits. The writer must print enough of them for
  // the value to read back equal, so a fixed short precision would fail the comparison below.
  trained.mismatch = 0.1 + 0.2;  // 0.30000000000000004
  // A whole number keeps its fraction in the output, "1.0" and not "1".
  trained.open_ins[3] = 1.0;
  trained.extend_del = 1.0 / 3.0;
  set->params = trained;
  set->training_pair_count = 1234;
  std::string text = render_junction_hmm_json(*set);
  EXPECT_NE(text.find("\"mismatch\": 0.30000000000000004,"), std::string::npos);
  EXPECT_NE(text.find("      1.0,\n"), std::string::npos);
  EXPECT_NE(text.find("\"source\": \"trained\",\n  \"training_pairs\": 1234\n}\n"), std::string::npos);
  Result<HmmParams> back = parse_hmm_params(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, trained);

  // The same values handed over through set_hmm_params are labelled "given", whereas assigning
  // params together with a pair count of 1234 gave "trained".
  set_hmm_params(*set, trained);
  // JSON has no NaN, so the writer puts null in its place. Such a file does not read back, as
  // parse_hmm_params refuses null for a number.
  set->params.extend_ins = std::numeric_limits<double>::quiet_NaN();
  text = render_junction_hmm_json(*set);
  EXPECT_NE(text.find("\"extend_ins\": null,"), std::string::npos);
  EXPECT_NE(text.find("\"source\": \"given\""), std::string::npos);
}

TEST(JunctionGroupTable, RowsByGroupIndexWithTheirFormats) {
  ingest_test::ScratchDir dir;
  auto set = make_junction_group_set(5, 2, {}, false);
  set->chrom_ids["chr1"] = 0;
  set->chrom_ids["chr2"] = 1;
  JunctionGroup first;
  first.sites = {{100, 500}, {103, 500}};
  first.priors = {5.0, 0.5};
  first.annotated = {1, 0};
  // An index that the writer turns back into a name through chrom_ids: 1 prints as chr2, and the 0
  // of the second group as chr1.
  first.chrom = 1;
  JunctionGroup second;
  second.sites = {{2000, 2600}, {2004, 2600}, {2004, 2610}};
  second.priors = {1e-9, 0.002, 0.1};
  second.annotated = {0, 0, 1};
  second.chrom = 0;
  // A group without a fit. It gets no rows but still takes index 1 in groups, so the table goes
  // from group 0 straight to group 2.
  JunctionGroup unscored = first;
  set->groups = {first, unscored, second};
  // The first list counts reads aligned at each site, the second those decided for it, and the
  // last three numbers are group, chromosome and reads from elsewhere. The counts balance: for
  // group 2, 3 + 1 + 0 aligned plus 1 from elsewhere equals 4 + 0 + 1 decided. Group 2 stands
  // before group 0 on purpose, as the table must come out by group index.
  set->group_fits = {
      GroupFit{{3, 1, 0}, {4, 0, 1}, {0.62571, 0.0, 0.37429}, 2, 0, 1},
      GroupFit{{10, 2}, {12, 0}, {1.0, 0.0}, 0, 1, 0},
  };
  const std::string json = dir.file("run1_junction_hmm.json");
  const std::string tsv = dir.file("run1_junction_groups.tsv");
  ASSERT_TRUE(write_junction_outputs(*set, json, tsv).ok());
  EXPECT_EQ(read_file(json), render_junction_hmm_json(*set));
  // Weights are printed to four decimals, 0.62571 as 0.6257. Priors are printed in their shortest
  // form without an exponent, so 5.0 becomes 5 and 1e-9 becomes 0.000000001. The reads_elsewhere
  // count belongs to the group and is repeated on each of its rows.
  EXPECT_EQ(read_file(tsv),
            "group\tchromosome\tintron_start\tintron_end\tannotated\tprior\tweight\treads_aligned\treads_decided\t"
            "reads_elsewhere\n"
            "0\tchr2\t100\t500\ttrue\t5\t1.0000\t10\t12\t0\n"
            "0\tchr2\t103\t500\tfalse\t0.5\t0.0000\t2\t0\t0\n"
            "2\tchr1\t2000\t2600\tfalse\t0.000000001\t0.6257\t3\t4\t1\n"
            "2\tchr1\t2004\t2600\tfalse\t0.002\t0.0000\t1\t0\t1\n"
            "2\tchr1\t2004\t2610\ttrue\t0.1\t0.3743\t0\t1\t1\n");
  // The write orders the fits inside the set itself: the fit of group 0 was stored second and is
  // now first. Code that holds an index into group_fits across the call would find another group
  // there.
  EXPECT_EQ(set->group_fits[0].group, 0u);

  // No fitted group: the header alone.
  set->group_fits.clear();
  ASSERT_TRUE(write_junction_outputs(*set, json, tsv).ok());
  // With the header alone, the first newline is the last character, so its index plus one is the
  // size of the file.
  EXPECT_EQ(read_file(tsv).find('\n') + 1, read_file(tsv).size());

  // A JSON that cannot be written leaves the table alone.
  std::remove(tsv.c_str());
  // The JSON goes first and its failure ends the call before the table is opened. The table was
  // removed above, so finding it afterwards would show that the order had changed.
  Status failed = write_junction_outputs(*set, dir.file("missing/junction_hmm.json"), tsv);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, ErrorKind::Io);
  EXPECT_EQ(failed.error().text, "No such file or directory");
  EXPECT_FALSE(std::ifstream(tsv).good());
}

}  // namespace
}  // namespace quilvane
