// The admission model file: decoding with its messages and positions, the
// loader's format check and its refusal of trees that cannot be walked, the
// resolution of input names and the evaluation of small hand-written models.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "admission/admission.h"
#include "test_support.h"

namespace {

using namespace quilvane;

// The quotes are part of the constant, so it can be pasted into a document as a finished JSON
// string.
const std::string kTag = "\"quilvane-admission-trees-1\"";
// A stump: node 0 tests input 0 against 9.5, leaves −3 (left) and +3 (right).
const std::string kStump =
    R"({"feature":[0,-1,-1],"threshold":[9.5,0,0],"left":[1,-1,-1],"right":[2,-1,-1],)"
    R"("missing_left":[0,0,0],"leaf":[0,1,1],"value":[0,-3,3]})";

// The arguments are pasted in as raw JSON, not quoted or checked. That lets a case put null, a
// record or a broken list where another type belongs.
std::string model_text(const std::string& features, const std::string& trees, const std::string& baseline = "0") {
  return "{\"format\":" + kTag + ",\"features\":" + features + ",\"baseline\":" + baseline + ",\"trees\":" + trees +
         "}";
}

// Column after the first `count` bytes of a one-line document.
std::string at_column(size_t column) { return " at line 1 column " + std::to_string(column); }

TEST(AdmissionDecoder, AcceptedForms) {
  {
    // Members may come in any order, and an unknown one is skipped with all that is nested in it.
    const std::string text = R"({"trees":[], "comment":{"a":[1,{"b":null}],"c":"x"}, "baseline":-1.25,)"
                             R"( "features":["reads"], "format":"quilvane-admission-trees-1"})";
    Result<ModelJson> model = decode_model_document(text);
    ASSERT_TRUE(model.ok()) << model.error().text;
    EXPECT_EQ(model->format, "quilvane-admission-trees-1");
    EXPECT_EQ(model->features, std::vector<std::string>{"reads"});
    EXPECT_EQ(model->baseline, -1.25);
    EXPECT_TRUE(model->trees.empty());
  }
  {
    // The record may also be an array, with its values in the order format, features, baseline,
    // trees. Line breaks, blanks and tabs after the document are allowed.
    Result<ModelJson> model = decode_model_document("[" + kTag + ",[\"reads\"],-1.25,[]]\n \r\n\t");
    ASSERT_TRUE(model.ok()) << model.error().text;
    EXPECT_EQ(model->features, std::vector<std::string>{"reads"});
    EXPECT_EQ(model->baseline, -1.25);
  }
  {
    // A tree in array form, fields in declaration order; an integer threshold reads as a double.
    const std::string tree = "[[0,-1,-1],[3,0,0],[1,-1,-1],[2,-1,-1],[1,0,0],[0,1,1],[0,-2,2.5]]";
    Result<ModelJson> model = decode_model_document(model_text("[\"reads\"]", "[" + tree + "]"));
    ASSERT_TRUE(model.ok()) << model.error().text;
    ASSERT_EQ(model->trees.size(), 1u);
    const TreeJson& t = model->trees[0];
    // The seven lists are told apart by position alone: feature, threshold, left, right,
    // missing_left, leaf, value. The distinct numbers would show two lists that were swapped.
    EXPECT_EQ(t.feature, (std::vector<int64_t>{0, -1, -1}));
    EXPECT_EQ(t.threshold, (std::vector<double>{3.0, 0, 0}));
    EXPECT_EQ(t.left, (std::vector<int64_t>{1, -1, -1}));
    EXPECT_EQ(t.right, (std::vector<int64_t>{2, -1, -1}));
    EXPECT_EQ(t.missing_left, (std::vector<int64_t>{1, 0, 0}));
    EXPECT_EQ(t.leaf, (std::vector<int64_t>{0, 1, 1}));
    EXPECT_EQ(t.value, (std::vector<double>{0, -2, 2.5}));
  }
  {
    // Escapes and the extremes of the integer range.
    const std::string tree = R"({"feature":[-9223372036854775808, 9223372036854775807],"threshold":[1e-400, 2E+2],)"
                             R"("left":[0,0],"right":[0,0],"missing_left":[0,0],"leaf":[1,1],"value":[0,0]})";
    Result<ModelJson> model = decode_model_document(model_text(R"(["a\"\\\/\u00e9\ud83d\ude00\n"])", "[" + tree + "]"));
    ASSERT_TRUE(model.ok()) << model.error().text;
    EXPECT_EQ(model->features[0], "a\"\\/\xC3\xA9\xF0\x9F\x98\x80\n");
    // Both ends of int64_t must come through exactly, which a detour through a double would not
    // allow for the upper one. The next integer up is among the refusals.
    EXPECT_EQ(model->trees[0].feature[0], std::numeric_limits<int64_t>::min());
    EXPECT_EQ(model->trees[0].feature[1], std::numeric_limits<int64_t>::max());
    EXPECT_EQ(model->trees[0].threshold[0], 0.0);
    EXPECT_EQ(model->trees[0].threshold[1], 200.0);
  }
}

TEST(AdmissionDecoder, Refusals) {
  // The whole text is compared, so a change in the wording or in the way a position is counted
  // fails here.
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // the whole message, position included
  };
  // Too few elements show only at the closing bracket, so the column is the length of the text.
  const std::string short_array = "[" + kTag + ",[\"reads\"],-1.25]";
  const std::string no_trees = "{\"format\":" + kTag + ",\"features\":[],\"baseline\":0}";
  const std::string duplicate = "{\"format\":" + kTag + ",\"baseline\":1,\"features\":[],\"baseline\":2,\"trees\":[]}";
  // The position is the end of the second key, before its value is read: the quoted name is 10
  // characters long.
  const size_t second_baseline = duplicate.rfind("\"baseline\"") + 10;
  // Names are compared with their case. "Trees" is skipped like any unknown member, and then
  // `trees` is missing.
  const std::string capital = "{\"format\":" + kTag + ",\"features\":[],\"baseline\":0,\"Trees\":[]}";
  // A list of integers takes no 1.0, although the value is whole, and no true, although the list
  // is used as a flag.
  const std::string leaf_float = model_text("[]", "[" + std::string(R"({"feature":[0],"threshold":[0],"left":[0],)"
                                                                     R"("right":[0],"missing_left":[0],"leaf":[1.0],"value":[0]})") + "]");
  // find counts from 0 and columns from 1, so adding the length of the number gives the column of
  // its last character.
  const size_t leaf_end = leaf_float.find("1.0]") + 3;
  const std::string leaf_bool = model_text("[]", "[" + std::string(R"({"feature":[0],"threshold":[0],"left":[0],)"
                                                                    R"("right":[0],"missing_left":[0],"leaf":[true],"value":[0]})") + "]");
  const size_t bool_end = leaf_bool.find("true]") + 4;
  const std::string feature_float = model_text("[]", "[" + std::string(R"({"feature":[2.0],"threshold":[0],"left":[0],)"
                                                                        R"("right":[0],"missing_left":[0],"leaf":[1],"value":[0]})") + "]");
  // One more than the largest int64_t. It has to be refused as it is, not wrapped or rounded to a
  // double.
  const std::string too_large = model_text("[]", "[" + std::string(R"({"feature":[9223372036854775808],"threshold":[0],)"
                                                                    R"("left":[0],"right":[0],"missing_left":[0],"leaf":[1],"value":[0]})") + "]");
  const size_t large_end = too_large.find("808]") + 3;
  // null is a value of the wrong type, not a missing baseline and not 0.
  const std::string null_baseline = model_text("[]", "[]", "null");
  const size_t null_end = null_baseline.find("null") + 4;
  const std::string trailing = model_text("[]", "[]") + " x";
  const std::string trailing_comma = model_text("[\"a\",]", "[]");
  // Four elements complete the record, so a fifth counts as trailing text, unlike the array that
  // is too short. The column is that of the 1 before the closing bracket.
  const std::string long_array = "[" + kTag + ",[],0,[],1]";
  const std::string wrong_record = "[1,2]";
  // Puts the arrays into an unknown member, so the depth limit has to hold for skipped values too.
  // The outer record is a level of its own: 127 arrays make 128 levels.
  auto nested = [&](int arrays) {
    return "{\"comment\":" + std::string(static_cast<size_t>(arrays), '[') + std::string(static_cast<size_t>(arrays), ']') +
           ",\"format\":" + kTag + ",\"features\":[],\"baseline\":0,\"trees\":[]}";
  };
  const std::string deep = nested(127);
  // The column of the innermost opening bracket, where the limit is passed, not of any closing
  // one.
  const size_t deepest = deep.find('[') + 127;
  // Columns count the bytes read so far. The record given for a list is noticed before its brace
  // is consumed, so the column is that of the colon ahead of it, and the empty document is refused
  // at column 0.
  const Case cases[] = {
      {"3-element array", short_array,
       "invalid length 3, expected struct ModelJson with 4 elements" + at_column(short_array.size())},
      {"missing trees", no_trees, "missing field `trees`" + at_column(no_trees.size())},
      {"duplicate baseline", duplicate, "duplicate field `baseline`" + at_column(second_baseline)},
      {"Trees is another member", capital, "missing field `trees`" + at_column(capital.size())},
      {"leaf 1.0", leaf_float, "invalid type: floating point `1.0`, expected i64" + at_column(leaf_end)},
      {"leaf true", leaf_bool, "invalid type: boolean `true`, expected i64" + at_column(bool_end)},
      {"feature 2.0", feature_float,
       "invalid type: floating point `2.0`, expected i64" + at_column(feature_float.find("2.0]") + 3)},
      {"beyond i64", too_large, "invalid value: integer `9223372036854775808`, expected i64" + at_column(large_end)},
      {"null baseline", null_baseline, "invalid type: null, expected f64" + at_column(null_end)},
      {"trailing text", trailing, "trailing characters" + at_column(trailing.size())},
      {"trailing comma", trailing_comma, "trailing comma" + at_column(trailing_comma.find(",]") + 2)},
      {"fifth array element", long_array, "trailing characters" + at_column(long_array.size() - 1)},
      {"number for a string", wrong_record, "invalid type: integer `1`, expected a string" + at_column(2)},
      {"not a record", "\"x\"", "invalid type: string \"x\", expected struct ModelJson" + at_column(3)},
      {"record for a list", model_text("{}", "[]"), "invalid type: map, expected a sequence" + at_column(model_text("{}", "[]").find("{}"))},
      {"128 levels", deep, "recursion limit exceeded" + at_column(deepest)},
      {"empty document", "", "EOF while parsing a value" + at_column(0)},
      {"broken JSON", "{\"format\" 1}", "expected `:`" + at_column(11)},
  };
  for (const Case& c : cases) {
    Result<ModelJson> model = decode_model_document(c.text);
    ASSERT_FALSE(model.ok()) << c.name;
    EXPECT_EQ(model.error().kind, ErrorKind::Configuration) << c.name;
    EXPECT_EQ(model.error().text, c.message) << c.name;
  }
  // One level less is within the limit.
  EXPECT_TRUE(decode_model_document(nested(126)).ok());
  // Lines are counted.
  Result<ModelJson> multi = decode_model_document("{\n  \"format\": " + kTag + ",\n  \"features\": []\n}");
  ASSERT_FALSE(multi.ok());
  EXPECT_EQ(multi.error().text, "missing field `baseline` at line 4 column 1");
}

struct LoadCase {
  const char* name;
  std::string text;
  std::string reason;  // after "admission model {path}: "
};

// A tree of one leaf, and a stump on input 0 at 9.5 with the two leaf values.
std::string leaf_tree(const std::string& value) {
  // The root is itself the leaf, so every row gets this value. It is passed as text, so that 1e308
  // enters the document exactly as written.
  return R"({"feature":[0],"threshold":[0],"left":[0],"right":[0],"missing_left":[0],"leaf":[1],"value":[)" + value +
         "]}";
}
std::string stump(const std::string& low, const std::string& high) {
  return R"({"feature":[0,-1,-1],"threshold":[9.5,0,0],"left":[1,-1,-1],"right":[2,-1,-1],)"
         R"("missing_left":[0,0,0],"leaf":[0,1,1],"value":[0,)" + low + "," + high + "]}";
}
// Shared by the three cases in which each leaf is finite but a sum along the trees is not.
const std::string kBeyondRange =
    "its leaf values added to the baseline and the trees before it can exceed the range of a number";

TEST(AdmissionModelFile, LoaderRefusals) {
  test_support::TempDir dir("admission_model");
  const std::string path = dir.file("model.json");
  auto tree = [](const std::string& feature, const std::string& threshold, const std::string& left,
                 const std::string& right, const std::string& leaf) {
    // missing_left follows the leaf list: empty for "[]", otherwise three zeros. value repeats the
    // threshold text, so a threshold of two entries makes both lists too short, as the message for
    // unequal lists shows.
    return "{\"feature\":" + feature + ",\"threshold\":" + threshold + ",\"left\":" + left + ",\"right\":" + right +
           ",\"missing_left\":" + std::string(leaf.size() > 2 ? "[0,0,0]" : "[]") + ",\"leaf\":" + leaf +
           ",\"value\":" + threshold + "}";
  };
  const std::string t3 = "[0,0,0]";
  const std::string no_baseline = "{\"format\":" + kTag + ",\"features\":[],\"trees\":[]}";
  // Trees and nodes are numbered from 0 in the messages. Children and features are checked on
  // inner nodes only, so -1 is fine on a leaf and refused on node 0. In the last case the high
  // leaves add up to 2 while the low ones reach -2e308, past the limit of about 1.8e308, so both
  // bounds have to be tracked.
  const LoadCase cases[] = {
      {"format case", "{\"format\":\"Quilvane-admission-trees-1\",\"features\":[],\"baseline\":0,\"trees\":[]}",
       "unknown format Quilvane-admission-trees-1"},
      {"missing baseline", no_baseline, "missing field `baseline`" + at_column(no_baseline.size())},
      {"unequal lists", model_text("[\"reads\"]", "[" + tree("[0,-1,-1]", "[0,0]", "[1,-1,-1]", "[2,-1,-1]", "[0,1,1]") + "]"),
       "tree 0: node lists of unequal length (feature 3, threshold 2, left 3, right 3, missing_left 3, leaf 3, value 2)"},
      {"no nodes", model_text("[\"reads\"]", "[" + tree("[]", "[]", "[]", "[]", "[]") + "]"), "tree 0: no nodes"},
      {"-1 child of an inner node", model_text("[\"reads\"]", "[" + tree("[0,-1,-1]", t3, "[-1,-1,-1]", "[2,-1,-1]", "[0,1,1]") + "]"),
       "tree 0: node 0: left -1 is not in [0, 3)"},
      {"child past the nodes", model_text("[\"reads\"]", "[" + tree("[0,-1,-1]", t3, "[1,-1,-1]", "[3,-1,-1]", "[0,1,1]") + "]"),
       "tree 0: node 0: right 3 is not in [0, 3)"},
      {"feature past the names", model_text("[\"reads\"]", "[" + tree("[1,-1,-1]", t3, "[1,-1,-1]", "[2,-1,-1]", "[0,1,1]") + "]"),
       "tree 0: node 0: feature 1 is not in [0, 1)"},
      {"negative feature", model_text("[\"reads\"]", "[" + tree("[-1,-1,-1]", t3, "[1,-1,-1]", "[2,-1,-1]", "[0,1,1]") + "]"),
       "tree 0: node 0: feature -1 is not in [0, 1)"},
      {"two-node cycle in the second tree",
       model_text("[\"reads\"]", "[" + kStump + "," + tree("[0,0,-1]", t3, "[1,0,-1]", "[2,2,-1]", "[0,0,1]") + "]"),
       "tree 1: node 1: child 0 closes a cycle"},
      {"self loop", model_text("[\"reads\"]", "[" + tree("[0,0,-1]", t3, "[0,-1,-1]", "[2,-1,-1]", "[0,1,1]") + "]"),
       "tree 0: node 0: child 0 closes a cycle"},
      {"bad inner node below the root",
       model_text("[\"reads\"]", "[" + tree("[0,0,-1]", t3, "[1,2,-1]", "[2,7,-1]", "[0,0,1]") + "]"),
       "tree 0: node 1: right 7 is not in [0, 3)"},
      // leaf values whose sum leaves the range of a double, in either direction
      {"two leaves of 1e308", model_text("[\"reads\"]", "[" + leaf_tree("1e308") + "," + leaf_tree("1e308") + "]"),
       "tree 1: " + kBeyondRange},
      {"a baseline and a leaf of -1e308", model_text("[\"reads\"]", "[" + leaf_tree("-1e308") + "]", "-1e308"),
       "tree 0: " + kBeyondRange},
      {"the low side of a stump", model_text("[\"reads\"]", "[" + leaf_tree("0") + "," + stump("-1e308", "1") + "," +
                                                                 stump("-1e308", "1") + "]"),
       "tree 2: " + kBeyondRange},
  };
  for (const LoadCase& c : cases) {
    // All cases write to the same path, so each document replaces the one before.
    test_support::write_text_file(path, c.text);
    Result<AdmissionModel> model = load_admission_model(path);
    ASSERT_FALSE(model.ok()) << c.name;
    EXPECT_EQ(model.error().kind, ErrorKind::Configuration) << c.name;
    // Every reason comes behind the path of the model, so the user can tell which file was
    // refused.
    EXPECT_EQ(model.error().text, "admission model " + path + ": " + c.reason) << c.name;
  }

  const std::string missing = dir.file("absent.json");
  Result<AdmissionModel> absent = load_admission_model(missing);
  ASSERT_FALSE(absent.ok());
  // A file that cannot be opened gives a configuration error too, as the formatted text shows,
  // with the system's message as the reason.
  EXPECT_EQ(absent.error().text, "admission model " + missing + ": No such file or directory");
  EXPECT_EQ(format_core_error(absent.error()), "Configuration error: admission model " + missing + ": No such file or directory");
  // The byte 0xff cannot occur in UTF-8. The reason comes without line and column, unlike those of
  // the decoder.
  test_support::write_text_file(path, "{\"format\":\"\xff\"}");
  Result<AdmissionModel> bytes = load_admission_model(path);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().text, "admission model " + path + ": stream did not contain valid UTF-8");
}

TEST(AdmissionModelFile, LeafValuesMustKeepEverySumFinite) {
  test_support::TempDir dir("admission_model");
  const std::string path = dir.file("model.json");
  // Large leaves that cancel, and a huge leaf no walk reaches, load.
  const std::string unreached = R"({"feature":[0,-1,-1,-1],"threshold":[9.5,0,0,0],"left":[1,-1,-1,-1],)"
                                R"("right":[2,-1,-1,-1],"missing_left":[0,0,0,0],"leaf":[0,1,1,1],)"
                                R"("value":[0,1,2,1e308]})";
  // The bounds after each tree: 1e308, then 0, then -1e308 to 1e308, and the last tree adds only 1
  // or 2. Order matters, since the running sum has to stay finite after every tree, not only at
  // the end.
  test_support::write_text_file(path, model_text("[\"reads\"]", "[" + leaf_tree("1e308") + "," + leaf_tree("-1e308") +
                                                                 "," + stump("-1e308", "1e308") + "," + unreached + "]"));
  Result<AdmissionModel> model = load_admission_model(path);
  ASSERT_TRUE(model.ok()) << model.error().text;
  EXPECT_EQ(model->trees.size(), 4u);

  // A value the decoder cannot produce, built in memory.
  ModelJson document;
  document.features = {"reads"};
  // The lists stand in declaration order. Only the last entry of the last one, the value of the
  // right leaf, is replaced in the loop.
  TreeJson tree{{0, -1, -1}, {9.5, 0, 0}, {1, -1, -1}, {2, -1, -1}, {0, 0, 0}, {0, 1, 1}, {0, 1, 0}};
  for (const double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    tree.value[2] = bad;
    document.trees = {tree};
    const std::optional<std::string> reason = check_model_trees(document);
    ASSERT_TRUE(reason.has_value());
    // Only the start and the end of the message are fixed, so the way infinity or NaN is printed
    // is left open.
    EXPECT_EQ(reason->rfind("tree 0: node 2: leaf value ", 0), 0u) << *reason;
    EXPECT_NE(reason->find("is not finite"), std::string::npos) << *reason;
  }
}

TEST(AdmissionModelFile, LeavesStayUncheckedAndDagsLoad) {
  test_support::TempDir dir("admission_model");
  const std::string path = dir.file("model.json");
  // Node 0 splits on reads at 5, node 2 on length at 100; leaf 1 is shared.
  const std::string dag = R"({"feature":[0,1000,1,-1],"threshold":[5,0,100,0],"left":[1,-1,1,-1],"right":[2,99,3,-1],)"
                          R"("missing_left":[1,0,0,0],"leaf":[0,1,0,1],"value":[0,-1,0,2]})";
  test_support::write_text_file(path, model_text("[\"reads\",\"length\"]", "[" + kStump + "," + dag + "]", "0.5"));
  Result<AdmissionModel> model = load_admission_model(path);
  ASSERT_TRUE(model.ok()) << model.error().text;
  ASSERT_EQ(model->trees.size(), 2u);
  EXPECT_EQ(model->baseline, 0.5);
  const AdmissionNode& leaf = model->trees[0].nodes[1];
  EXPECT_TRUE(leaf.leaf);
  EXPECT_EQ(leaf.left, 0u);  // −1 on a leaf reads as 0
  EXPECT_EQ(leaf.value, -3.0);
  EXPECT_TRUE(model->trees[1].nodes[0].missing_left);

  // Resolved once and reused for every row. Entry i belongs to name i of the model, which is what
  // a node's feature number points to.
  const std::vector<ResolvedFeature> inputs = resolve_admission_features(model->feature_names);
  AdmissionRow row;
  // Everything but reads and length stays NaN, so an input resolved to the wrong position would
  // send the walk down the missing branch.
  row.features.fill(std::numeric_limits<double>::quiet_NaN());
  // Changes the shared row and sets both features on every call, so nothing is left over from the
  // call before.
  auto p = [&](double reads, double length) {
    row.features[2] = reads;
    row.features[1] = length;
    return admission_probability(*model, inputs, row);
  };
  auto logistic = [](double margin) { return 1.0 / (1.0 + std::exp(-margin)); };
  // reads 4: stump −3, dag left to the shared leaf −1.
  EXPECT_DOUBLE_EQ(p(4, 50), logistic(0.5 - 3 - 1));
  // reads 6, length 100: stump −3, dag right, then left (≤) to the shared leaf.
  EXPECT_DOUBLE_EQ(p(6, 100), logistic(0.5 - 3 - 1));
  // reads 10, length 101: stump +3, dag right, right to +2.
  EXPECT_DOUBLE_EQ(p(10, 101), logistic(0.5 + 3 + 2));
  // NaN reads: the stump goes right (missing_left 0), the dag left (missing_left 1).
  EXPECT_DOUBLE_EQ(p(std::numeric_limits<double>::quiet_NaN(), 0), logistic(0.5 + 3 - 1));

  // Scoring many rows gives each row's own probability; the leaf's feature
  // 1000 is never read.
  std::vector<AdmissionRow> rows;
  // Rows 0, 3, 6 and 9 have NaN reads, the others 2 to 20, and the lengths 95 to 105 cross the
  // split at 100. Eleven rows do not divide evenly among three workers.
  for (int i = 0; i < 11; ++i) {
    rows.push_back(row);
    rows.back().features[2] = i % 3 == 0 ? std::nan("") : 2.0 * i;
    rows.back().features[1] = 95.0 + i;
  }
  WorkerPool pool(3);
  const std::vector<double> scores = score_admission_rows(*model, inputs, rows, pool);
  ASSERT_EQ(scores.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(scores[i], admission_probability(*model, inputs, rows[i])) << i;
  // No rows gives an empty list of scores, not an error.
  EXPECT_TRUE(score_admission_rows(*model, inputs, {}, pool).empty());
}

TEST(AdmissionModelFile, InputNamesAndEvaluation) {
  // margin is the expected sum of the baseline and the leaves reached. Each case sets one text or
  // number of the row and leaves the other features at 0.
  struct Case {
    const char* name;
    std::string features;
    std::string tree;
    std::string novelty;
    std::string rel_kind;
    double reads;
    double margin;
  };
  // A name such as "novelty=NIC" gives 1 on an exact match and 0 otherwise, so a split at 0.5
  // sends a match right to +3 and "nic" left to -3. "novelty" without the equals sign is no known
  // input and counts as missing, hence left by missing_left 1.
  const Case cases[] = {
      {"no trees, baseline 0", "[]", "", "NNC", "other", 1, 0},
      {"stump: 9 goes left", "[\"reads\"]", kStump, "NNC", "other", 9, -3},
      {"stump: 9.5 is the threshold, left", "[\"reads\"]", kStump, "NNC", "other", 9.5, -3},
      {"stump: 10 goes right", "[\"reads\"]", kStump, "NNC", "other", 10, 3},
      {"stump: NaN without missing_left goes right", "[\"reads\"]", kStump, "NNC", "other",
       std::numeric_limits<double>::quiet_NaN(), 3},
      {"novelty=NIC on NIC", "[\"novelty=NIC\"]", kStump, "NIC", "other", 0, -3},
      {"novelty=NIC: one-hot 1.0 still left of 9.5", "[\"novelty=NIC\"]",
       R"({"feature":[0,-1,-1],"threshold":[0.5,0,0],"left":[1,-1,-1],"right":[2,-1,-1],"missing_left":[1,0,0],"leaf":[0,1,1],"value":[0,-3,3]})",
       "NIC", "other", 0, 3},
      {"novelty=NIC on nic", "[\"novelty=NIC\"]",
       R"({"feature":[0,-1,-1],"threshold":[0.5,0,0],"left":[1,-1,-1],"right":[2,-1,-1],"missing_left":[1,0,0],"leaf":[0,1,1],"value":[0,-3,3]})",
       "nic", "other", 0, -3},
      {"rel_kind=shift", "[\"rel_kind=shift\"]",
       R"({"feature":[0,-1,-1],"threshold":[0.5,0,0],"left":[1,-1,-1],"right":[2,-1,-1],"missing_left":[1,0,0],"leaf":[0,1,1],"value":[0,-3,3]})",
       "NNC", "shift", 0, 3},
      {"bare prefix matches only an empty novelty", "[\"novelty=\"]",
       R"({"feature":[0,-1,-1],"threshold":[0.5,0,0],"left":[1,-1,-1],"right":[2,-1,-1],"missing_left":[1,0,0],"leaf":[0,1,1],"value":[0,-3,3]})",
       "", "other", 0, 3},
      {"unknown name follows missing_left", "[\"novelty\"]",
       R"({"feature":[0,-1,-1],"threshold":[0.5,0,0],"left":[1,-1,-1],"right":[2,-1,-1],"missing_left":[1,0,0],"leaf":[0,1,1],"value":[0,-3,3]})",
       "", "other", 0, -3},
      {"root leaf adds its value", "[]",
       R"({"feature":[-1],"threshold":[0],"left":[-1],"right":[-1],"missing_left":[0],"leaf":[1],"value":[1.5]})", "NNC",
       "other", 0, 1.5},
  };
  test_support::TempDir dir("admission_model");
  const std::string path = dir.file("model.json");
  for (const Case& c : cases) {
    // A case without a tree needs an empty list; wrapping the empty text in brackets as for the
    // others gives the same "[]", so the choice only spells it out.
    test_support::write_text_file(path, model_text(c.features, c.tree.empty() ? "[]" : "[" + c.tree + "]"));
    Result<AdmissionModel> model = load_admission_model(path);
    ASSERT_TRUE(model.ok()) << c.name << ": " << model.error().text;
    const std::vector<ResolvedFeature> inputs = resolve_admission_features(model->feature_names);
    AdmissionRow row;
    row.features.fill(0.0);
    row.features[2] = c.reads;
    row.novelty = c.novelty;
    row.rel_kind = c.rel_kind;
    // Exact equality holds only if the code uses this same formula; another form of the logistic
    // function could differ in the last bit.
    EXPECT_EQ(admission_probability(*model, inputs, row), 1.0 / (1.0 + std::exp(-c.margin))) << c.name;
  }
  // p = 0.5 exactly for a margin of 0; a large negative margin gives about 0.
  AdmissionModel empty;
  AdmissionRow row;
  // Without trees no input is looked up, so the empty list of inputs is enough.
  EXPECT_EQ(admission_probability(empty, {}, row), 0.5);
  empty.baseline = -1000;
  // exp(1000) overflows to infinity, and 1 / infinity is exactly 0, so a margin this far out gives
  // no NaN.
  EXPECT_EQ(admission_probability(empty, {}, row), 0.0);

  // Covers a feature name, the three prefixes with and without a value, and a name one letter
  // short of a prefix.
  const std::vector<std::string> names = {"reads", "novelty=", "decision=pass", "rel_kind=", "novelt", "chain_reported"};
  const std::vector<ResolvedFeature> resolved = resolve_admission_features(names);
  EXPECT_EQ(resolved[0].kind, ResolvedFeature::Kind::Numeric);
  EXPECT_EQ(resolved[0].index, 2u);
  EXPECT_EQ(resolved[1].kind, ResolvedFeature::Kind::Novelty);
  // The text after the equals sign is kept even when empty. Such an input matches only a row whose
  // text is empty as well.
  EXPECT_EQ(resolved[1].value, "");
  EXPECT_EQ(resolved[2].kind, ResolvedFeature::Kind::Decision);
  EXPECT_EQ(resolved[2].value, "pass");
  EXPECT_EQ(resolved[3].kind, ResolvedFeature::Kind::RelKind);
  EXPECT_EQ(resolved[4].kind, ResolvedFeature::Kind::Unknown);
  // chain_reported is the last of the 43 features, so this would also show a list of names that
  // has shifted.
  EXPECT_EQ(resolved[5].index, 42u);
}

}  // namespace
