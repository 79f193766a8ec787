// Quantification-only reads and the compatibility questions of the EM.
#include <gtest/gtest.h>

#include <limits>

#include "io/parquet_io.h"
#include "quant/quant_em.h"
#include "test_support.h"

namespace {

using namespace quilvane;

// An empty optional becomes a null in the table, which lets a test tell an absent value from 0 or
// false.
struct QuantRow {
  std::optional<std::string> dataset;
  std::optional<std::string> positions;
  std::optional<double> fraction_as;
  std::optional<bool> has_pas_signal;
};

// Chromosome and strand are the same for every row. The column order matters to the callers: Load
// removes or replaces columns by index, 4 for fraction_as and 5 for has_pas_signal.
Table quant_table(const std::vector<QuantRow>& rows) {
  Table table(TableSchema{{"dataset", ColumnType::Utf8, true},
                          {"chromosome", ColumnType::Utf8, true},
                          {"strand", ColumnType::Utf8, true},
                          {"positions", ColumnType::Utf8, true},
                          {"fraction_as", ColumnType::Float64, true},
                          {"has_pas_signal", ColumnType::Boolean, true}});
  for (const QuantRow& row : rows) {
    table[0].append_optional_string(row.dataset);
    table[1].append_string("chr1");
    table[2].append_string("-");
    table[3].append_optional_string(row.positions);
    // Each row must add exactly one entry to every column, a null where there is no value, or the
    // columns would end up with different lengths.
    if (row.fraction_as) table[4].append_float64(*row.fraction_as);
    else table[4].append_null();
    if (row.has_pas_signal) table[5].append_bool(*row.has_pas_signal);
    else table[5].append_null();
  }
  return table;
}

TEST(QuantReads, Load) {
  test_support::TempDir dir("quant_reads");
  // A file that does not exist is no error and gives an empty set of reads. This has to run before
  // the write below, which creates the same path.
  auto missing = load_quant_reads(dir.file("quant_reads.parquet"));
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->reads.empty());

  const std::string path = dir.file("quant_reads.parquet");
  ASSERT_TRUE(write_batch_to_parquet(path, quant_table({
                                               {"a", "100", 0.5, true},             // one value: dropped
                                               {"a", "100,200", std::nullopt, std::nullopt},
                                               {"b", "100,x,200,300,400", 0.0, false},
                                               {std::nullopt, "1,2,3,4", 0.25, true},
                                               {"a", std::nullopt, 0.1, true},      // no positions
                                           }))
                  .ok());
  auto loaded = load_quant_reads(path);
  ASSERT_TRUE(loaded.ok()) << format_core_error(loaded.error());
  const QuantReads& reads = loaded.value();
  // Two of the five rows are dropped, the one with a single position and the one with null
  // positions, so the indices shift: reads[0] is the second row written, reads[1] the third and
  // reads[2] the fourth, whose dataset is null.
  ASSERT_EQ(reads.reads.size(), 3u);
  EXPECT_EQ(reads.reads[0].positions, (std::vector<int64_t>{100, 200}));
  EXPECT_FALSE(reads.reads[0].fraction_as.has_value()) << "null is absent, not 0";
  EXPECT_FALSE(reads.reads[0].has_pas_signal.has_value()) << "null is absent, not false";
  // The piece "x" is skipped and the numbers around it are kept in order, so one bad piece does
  // not cost the whole read.
  EXPECT_EQ(reads.reads[1].positions, (std::vector<int64_t>{100, 200, 300, 400}));
  EXPECT_EQ(reads.reads[1].has_pas_signal, false);
  EXPECT_EQ(reads.reads[1].fraction_as, 0.0);
  EXPECT_EQ(reads.text(reads.reads[2].dataset), "");
  EXPECT_EQ(reads.text(reads.reads[1].strand), "-");
  EXPECT_EQ(reads.reads[0].chromosome, reads.reads[2].chromosome) << "texts are shared";

  // A missing or mistyped column is named.
  Table without = quant_table({{"a", "1,2", 0.1, true}});
  without.columns.erase(without.columns.begin() + 4);
  ASSERT_TRUE(write_batch_to_parquet(dir.file("without.parquet"), without).ok());
  auto absent = load_quant_reads(dir.file("without.parquet"));
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().kind, ErrorKind::Arrow);
  EXPECT_NE(absent.error().text.find("column fraction_as is missing"), std::string::npos) << absent.error().text;
  Table mistyped = quant_table({{"a", "1,2", 0.1, true}});
  // The replacement column starts without entries, so it needs one value of its own to match the
  // table's single row. The name stays the same, which leaves the type as the only thing wrong.
  mistyped.columns[5] = TableColumn("has_pas_signal", ColumnType::Int64, true);
  mistyped.columns[5].append(1);
  ASSERT_TRUE(write_batch_to_parquet(dir.file("mistyped.parquet"), mistyped).ok());
  auto wrong = load_quant_reads(dir.file("mistyped.parquet"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind, ErrorKind::Arrow);
  EXPECT_NE(wrong.error().text.find("column has_pas_signal must be boolean, found int64"), std::string::npos)
      << wrong.error().text;
}

// The first and last positions are the read's ends, and the ones between them pair up into
// introns. A minus-strand read lists its positions downwards: 900, 800, 700, 600 has the intron
// 800 to 700, negated to (-800, -700) so that the first value is again the smaller. With the plus
// flag the same positions are paired as they stand. Two positions leave nothing between the ends
// and so no intron.
TEST(QuantReads, SignedIntrons) {
  const std::vector<int64_t> minus = {900, 800, 700, 600};
  EXPECT_EQ(signed_read_introns(minus, false), (std::vector<Intron>{{-800, -700}}));
  EXPECT_EQ(signed_read_introns(minus, true), (std::vector<Intron>{{800, 700}}));
  const std::vector<int64_t> two = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(signed_read_introns(two, true), (std::vector<Intron>{{2, 3}, {4, 5}}));
  const std::vector<int64_t> unspliced = {1, 2};
  EXPECT_TRUE(signed_read_introns(unspliced, true).empty());
}

// Signed exons (lo, hi) of plus-strand models on chr1.
EmModelIndex index_of(const std::vector<std::vector<Intron>>& models, const EmIndexParams& params) {
  std::vector<EmModelInput> inputs;
  for (const auto& exons : models) inputs.push_back({"chr1", true, exons});
  return build_em_model_index(inputs, params);
}

// A hit is a model's place in the list and the index, from 0, of its intron where the read's chain
// begins. Each read intron settles on one model junction, the closest within the tolerance, and
// only models holding that junction count. So (203, 300) goes to (204, 301) and misses model 0,
// although (200, 300) is also within 5.
TEST(EmModelIndex, SplicedCompatibility) {
  EmIndexParams params;
  params.junction_tolerance = 5;
  // Model 0 introns (200, 300), (400, 500); model 1 (204, 301), (400, 500);
  // model 2 starts with (100, 150), then (200, 300), (400, 500).
  const EmModelIndex index = index_of({{{100, 200}, {300, 400}, {500, 600}},
                                       {{100, 204}, {301, 400}, {500, 600}},
                                       {{50, 100}, {150, 200}, {300, 400}, {500, 600}}},
                                      params);
  using Hits = std::vector<std::pair<uint32_t, uint32_t>>;
  // (203, 300): 3 from (200, 300), 2 from (204, 301) in summed distance.
  EXPECT_EQ(compatible_spliced_models(index, "chr1", true, std::vector<Intron>{{203, 300}}), (Hits{{1, 0}}));
  EXPECT_EQ(compatible_spliced_models(index, "chr1", true, std::vector<Intron>{{200, 300}, {400, 500}}),
            (Hits{{0, 0}, {2, 1}})) << "model 2 holds the chain from its second intron";
  // An end 6 away from (400, 500) is refused, while the next check shows that exactly 5 is still
  // accepted.
  EXPECT_TRUE(compatible_spliced_models(index, "chr1", true, std::vector<Intron>{{400, 506}}).empty());
  EXPECT_EQ(compatible_spliced_models(index, "chr1", true, std::vector<Intron>{{400, 505}}),
            (Hits{{0, 1}, {1, 1}, {2, 2}}));
  // Every intron of the read has to be found. The first one matches all three models, but no model
  // has (600, 700), so there is no hit at all.
  EXPECT_TRUE(compatible_spliced_models(index, "chr1", true, std::vector<Intron>{{400, 500}, {600, 700}}).empty());
  EXPECT_TRUE(compatible_spliced_models(index, "chr1", false, std::vector<Intron>{{200, 300}}).empty());
  EXPECT_TRUE(compatible_spliced_models(index, "chr2", true, std::vector<Intron>{{200, 300}}).empty());
  // Equal distances: the first junction in (first, second) order wins.
  const EmModelIndex tie = index_of({{{100, 202}, {300, 400}}, {{100, 200}, {300, 400}}}, params);
  // Both junctions are 1 away from (201, 300). Model 0 is listed first, yet (200, 300) sorts
  // before (202, 300), so model 1 wins: the tie goes by junction and not by model order.
  EXPECT_EQ(compatible_spliced_models(tie, "chr1", true, std::vector<Intron>{{201, 300}}), (Hits{{1, 0}}));
}

TEST(EmModelIndex, UnsplicedVisitor) {
  EmIndexParams params;
  const EmModelIndex strict = index_of({{{1000, 1500}}, {{900, 1200}, {1400, 1600}}, {{1000, 1400}}}, params);
  std::vector<uint32_t> out;
  // Model 0 fits with both ends 40 off. Model 2 also has one exon and the same start, but its end
  // at 1400 is 60 away from 1460. Model 1 has two exons and cannot match in this mode.
  query_unspliced_models(strict, "chr1", true, 1040, 1460, out);
  EXPECT_EQ(out, std::vector<uint32_t>{0}) << "one exon, both ends within 50";
  out.clear();
  query_unspliced_models(strict, "chr1", true, 1051, 1460, out);
  EXPECT_TRUE(out.empty());

  params.accept_all = true;
  // The mode is fixed when the index is built, since the query takes no parameters, so the changed
  // setting needs a new index. Now a read fits a model when one of its padded exons holds the
  // read.
  const EmModelIndex all = index_of({{{1000, 1500}}, {{900, 1200}, {1400, 1600}}, {{1000, 1400}}}, params);
  out.clear();
  query_unspliced_models(all, "chr1", true, 1150, 1220, out);
  // The hits are sorted first, so the check does not depend on the order in which the query finds
  // them.
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 1, 2})) << "model 1's first exon padded by 20 at its inner end";
  out.clear();
  query_unspliced_models(all, "chr1", true, 1150, 1221, out);
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 2}));
  out.clear();
  query_unspliced_models(all, "chr2", true, 1150, 1220, out);
  EXPECT_TRUE(out.empty());

  // Exons ending within 100 of the 32-bit edge, on either strand: the padded
  // bounds do not wrap.
  constexpr int64_t kEdge = std::numeric_limits<int32_t>::max();
  // Exons are given as signed (lo, hi) pairs, so the minus-strand model has its ends negated and
  // swapped to keep the lower value first. Both queries lie 20 and 10 away from the exon's ends,
  // within the limit of 50.
  const std::vector<EmModelInput> edge = {{"chr1", true, {{kEdge - 500, kEdge - 50}}},
                                          {"chr1", false, {{-(kEdge - 50), -(kEdge - 500)}}}};
  params.accept_all = false;
  const EmModelIndex edge_index = build_em_model_index(edge, params);
  out.clear();
  query_unspliced_models(edge_index, "chr1", true, kEdge - 480, kEdge - 40, out);
  EXPECT_EQ(out, std::vector<uint32_t>{0});
  out.clear();
  // The result is 1 because models are numbered through the whole input list and not separately
  // for each strand.
  query_unspliced_models(edge_index, "chr1", false, -(kEdge - 40), -(kEdge - 480), out);
  EXPECT_EQ(out, std::vector<uint32_t>{1});
}

}  // namespace
