// The value checks shared by the engine's index load and the run database's
// load: a model row's exon count, junction path and span, and a hyperedge
// row's lists.
#include <gtest/gtest.h>

#include <string>

#include "io/table_integrity.h"

namespace {

using namespace quilvane;

// Runs each row through check_model_row as row 4 of a table named "t", so an expected text carries
// that prefix and then the column at fault. A null error means the row must be accepted; otherwise
// both the error kind and the whole text must match.
TEST(TableIntegrity, ModelRows) {
  struct Case {
    const char* name;
    int32_t n_exons;
    // An absent path becomes a null pointer in ModelRow. An empty string counts as no path too: it
    // is accepted for one exon and for none.
    std::optional<std::string> jn_path;
    int64_t start_vertex;
    int64_t start_pos;
    int64_t end_pos;
    // When true, a start after the end is refused, as with 1200 and 1000. When false that order
    // passes, as for the minus-strand model running from 3000 to 1000.
    bool ordered;
    const char* error;  // null: accepted
  };
  // For n exons above one, jn_path may hold n-1 introns, or 2n-3 ids when the inner exons are
  // listed too: three exons take 2 or 3 ids, so 4 are refused. With no exons the start vertex must
  // be 0 and the path absent or empty, though the positions may stay set. A piece must be plain
  // digits that fit 64 bits, which rules out "+7" and the empty piece after a trailing comma.
  const Case cases[] = {
      {"no exons, as the builder writes a transcript without exon lines", 0, std::nullopt, 0, 1500, 3500, true,
       nullptr},
      {"no exons but a start vertex", 0, std::nullopt, 3, 1500, 3500, true,
       "t: column n_exons, row 4: 0 exons, but vertices, exon edges or a junction path"},
      {"one exon, no path", 1, std::nullopt, 3, 1000, 1200, true, nullptr},
      {"three exons, inner edges", 3, "2,3,4", 3, 1000, 3000, true, nullptr},
      {"three exons, introns alone", 3, "2,4", 3, 1000, 3000, true, nullptr},
      {"three exons, no path", 3, std::nullopt, 3, 1000, 3000, true, nullptr},
      {"three exons, four ids", 3, "2,3,4,5", 3, 1000, 3000, true,
       "t: column n_exons, row 4: 3 exons, but 4 edge ids in jn_path (expected 3 or 2)"},
      {"one exon with a path", 1, "7", 3, 1000, 1200, true,
       "t: column n_exons, row 4: 1 exons, but 1 edge ids in jn_path (expected 0)"},
      {"a piece that is no id", 2, "x", 3, 1000, 3000, true, "t: column jn_path, row 4: piece 0 of \"x\" is no edge id"},
      {"an empty piece", 3, "2,,4", 3, 1000, 3000, true, "t: column jn_path, row 4: piece 1 of \"2,,4\" is no edge id"},
      {"exons beyond the span's bases", 5, std::nullopt, 3, 1000, 1003, true,
       "t: column n_exons, row 4: 5 exons in 1000..1003"},
      {"2^31-1 exons", 2147483647, std::nullopt, 3, 0, 2147483647, true, nullptr},
      {"an annotation row ending before its start", 1, std::nullopt, 3, 1200, 1000, true,
       "t: column start_pos, row 4: start 1200 after end 1000"},
      {"a run's minus-strand model from its 5' end", 2, "9", 3, 3000, 1000, false, nullptr},
      {"a position beyond 32 bits", 1, std::nullopt, 3, 1000, int64_t{1} << 32, false,
       "t: column end_pos, row 4: position 4294967296 outside the supported range 0..2147483647"},
      {"a negative vertex", 1, std::nullopt, -3, 1000, 1200, true, "t: column start_vertex, row 4: negative id -3"},
      {"a piece of 19 digits", 2, "1000000000000000000", 3, 1000, 3000, true, nullptr},
      {"a piece beyond 64 bits", 2, "99999999999999999999", 3, 1000, 3000, true,
       "t: column jn_path, row 4: piece 0 of \"99999999999999999999\" is no edge id"},
      {"a signed piece", 2, "+7", 3, 1000, 3000, true, "t: column jn_path, row 4: piece 0 of \"+7\" is no edge id"},
      {"a trailing comma", 3, "2,", 3, 1000, 3000, true, "t: column jn_path, row 4: piece 1 of \"2,\" is no edge id"},
      {"an empty path of one exon", 1, "", 3, 1000, 1200, true, nullptr},
      {"no exons and an empty path", 0, "", 0, 1500, 3500, true, nullptr},
  };
  for (const Case& c : cases) {
    ModelRow model;
    model.n_exons = c.n_exons;
    // The model points at the string inside the case and does not own it, so the case has to
    // outlive the check.
    model.jn_path = c.jn_path ? &*c.jn_path : nullptr;
    model.start_vertex = c.start_vertex;
    model.start_pos = c.start_pos;
    model.end_pos = c.end_pos;
    const Status status = check_model_row({"t", 4}, model, c.ordered);
    // The loads skip the check for a row the quick test passes.
    EXPECT_TRUE(status.ok() || !model_row_passes(model, c.ordered)) << c.name;
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().text;
    } else {
      // A failed assertion leaves the whole test, which keeps the two lines below from reading the
      // error of a status that is ok.
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error().kind, ErrorKind::DatabaseIntegrity) << c.name;
      EXPECT_EQ(status.error().text, c.error) << c.name;
    }
  }
}

// Covers two stages: check_hyperedge_row judges a row by itself, while TableLinks compares its ids
// with the locations and edges added beforehand. One exon takes two vertices, two positions and
// one edge; two exons take 4, 4 and 3.
TEST(TableIntegrity, HyperedgeRowsAndLinks) {
  TableLinks links;
  ASSERT_TRUE(links.add_location({"l", 0}, 1, "chr1", 1000).ok());
  ASSERT_TRUE(links.add_location({"l", 1}, 2, "chr1", 1200).ok());
  const Status twice = links.add_location({"l", 2}, 2, "chr1", 1300);
  // The id alone makes the duplicate: the second listing is refused although its position, 1300,
  // differs from the first one's 1200.
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().text, "l: column location_id, row 2: location 2 listed twice");
  links.add_edge(7);
  ASSERT_TRUE(links.check_edge({"e", 0}, 1, 2).ok());
  EXPECT_EQ(links.check_edge({"e", 1}, 1, 3).error().text, "e: column v2, row 1: vertex 3 is in no locations table");

  const int64_t vertices[] = {1, 2};
  const int64_t positions[] = {1000, 1200};
  const int64_t edges[] = {7};
  // The row holds views of the three arrays, so they must outlive it and its copies. The copies
  // below share those arrays until a view is replaced.
  HyperedgeRow row{1, true, vertices, positions, edges};
  EXPECT_TRUE(check_hyperedge_row({"h", 0}, row).ok());
  EXPECT_TRUE(links.check_hyperedge({"h", 0}, row, "chr1").ok());
  EXPECT_TRUE(hyperedge_row_passes(row) && links.hyperedge_passes(row, "chr1"));
  EXPECT_FALSE(links.hyperedge_passes(row, "chr2"));
  EXPECT_EQ(links.check_hyperedge({"h", 0}, row, "chr2").error().text,
            "h: column chromosome, row 0: chromosome chr2 holds no location");

  HyperedgeRow empty{0, true, {}, {}, {}};
  EXPECT_TRUE(check_hyperedge_row({"h", 1}, empty).ok()) << "a transcript without exons";
  HyperedgeRow odd = row;
  odd.vertices = odd.vertices.first(1);
  EXPECT_EQ(check_hyperedge_row({"h", 2}, odd).error().text, "h: column vertices, row 2: 1 vertices, not two per exon");
  HyperedgeRow null_lists = row;
  null_lists.lists_present = false;
  EXPECT_EQ(check_hyperedge_row({"h", 3}, null_lists).error().text, "h: column vertices, row 3: a null list");
  const int64_t far[] = {1000, int64_t{1} << 40};
  HyperedgeRow off = row;
  off.positions = far;
  EXPECT_EQ(check_hyperedge_row({"h", 4}, off).error().text,
            "h: column positions, row 4: position 1099511627776 outside the supported range 0..2147483647");
  const int64_t inner_unknown[] = {1, 9, 9, 2};
  const int64_t inner_positions[] = {1000, 1100, 1150, 1200};
  const int64_t three_edges[] = {7, 7, 7};
  // Both inner vertices are 9, which no location has, while the ends 1 and 2 are known. An unknown
  // inner vertex is refused here; the unknown end further down is accepted.
  HyperedgeRow inner{2, true, inner_unknown, inner_positions, three_edges};
  EXPECT_EQ(links.check_hyperedge({"h", 6}, inner, "chr1").error().text,
            "h: column vertices, row 6: vertex 9 is in no locations table");
  const int64_t unknown_end[] = {1, 9};
  HyperedgeRow end = row;
  end.vertices = unknown_end;
  EXPECT_TRUE(links.check_hyperedge({"h", 7}, end, "chr1").ok()) << "an end the chains compare with the model's";
  const int64_t unknown_edge[] = {8};
  HyperedgeRow dangling = row;
  dangling.edges = unknown_edge;
  EXPECT_EQ(links.check_hyperedge({"h", 5}, dangling, "chr1").error().text,
            "h: column edges, row 5: edge 8 is in no edges table");
  for (const HyperedgeRow* refused : {&odd, &null_lists, &off})
    EXPECT_FALSE(hyperedge_row_passes(*refused)) << "the loads skip the check of a row that passes";
  for (const HyperedgeRow* refused : {&inner, &dangling}) EXPECT_FALSE(links.hyperedge_passes(*refused, "chr1"));

  EXPECT_TRUE(links.check_vertex({"g", 0}, "vertex_id", 0, true).ok()) << "the boundary of a transcript without exons";
  // The same vertex 0 is refused once the last argument is false, so the caller has to ask for the
  // exemption.
  EXPECT_EQ(links.check_vertex({"g", 1}, "vertex_id", 0, false).error().text,
            "g: column vertex_id, row 1: vertex 0 is in no locations table");
}

// Ids past a few times the rows are held in maps: they link as the ids of
// the arrays do, on their own chromosomes, and are told apart from those.
TEST(TableIntegrity, LinksOfIdsFarBeyondTheRows) {
  TableLinks links;
  links.expect_locations(3);
  links.expect_edges(1);
  links.expect_genes(1);
  // This is 67108863, while three locations, one edge and one gene were announced, so the id lies
  // far beyond what the row counts suggest.
  const int64_t far = (int64_t{1} << 26) - 1;
  ASSERT_TRUE(links.add_location({"l", 0}, 5, "chr1", 1000).ok());
  ASSERT_TRUE(links.add_location({"l", 1}, far, "chr2", 2000).ok());
  // The neighbouring ids far and far - 1 sit on different chromosomes, so mixing them up would
  // change the results below.
  ASSERT_TRUE(links.add_location({"l", 2}, far - 1, "chr1", 1200).ok());
  EXPECT_EQ(links.add_location({"l", 3}, far, "chr1", 1300).error().text,
            "l: column location_id, row 3: location 67108863 listed twice");
  links.add_edge(far);
  links.add_gene(far);
  links.add_gene(3);

  EXPECT_TRUE(links.check_edge({"e", 0}, 5, far).ok());
  EXPECT_EQ(links.check_edge({"e", 1}, far - 2, 5).error().text,
            "e: column v1, row 1: vertex 67108861 is in no locations table");
  const int64_t vertices[] = {5, far - 1};
  const int64_t positions[] = {1000, 1200};
  const int64_t edges[] = {far};
  const HyperedgeRow row{1, true, vertices, positions, edges};
  EXPECT_TRUE(links.check_hyperedge({"h", 0}, row, "chr1").ok());
  // Vertex far is known but lies on chr2, so a row for chr1 is refused as "not on chr1" rather
  // than as an unknown id.
  const int64_t across[] = {5, far, far, far - 1};
  const int64_t across_positions[] = {1000, 2000, 2000, 1200};
  const int64_t across_edges[] = {far, far, far};
  EXPECT_EQ(links.check_hyperedge({"h", 1}, {2, true, across, across_positions, across_edges}, "chr1").error().text,
            "h: column vertices, row 1: vertex 67108863 is not on chr1");
  // far - 1 is a known location yet no edge: the two kinds of id are looked up separately.
  const int64_t near_edge[] = {far - 1};
  HyperedgeRow unknown_edge = row;
  unknown_edge.edges = near_edge;
  EXPECT_EQ(links.check_hyperedge({"h", 2}, unknown_edge, "chr1").error().text,
            "h: column edges, row 2: edge 67108862 is in no edges table");

  EXPECT_TRUE(links.check_gene({"v", 0}, "gene_id", far).ok());
  EXPECT_TRUE(links.check_gene({"v", 1}, "gene_id", 3).ok());
  // Id 4 is next to the small gene 3, far - 1 is next to the large one, and -3 is negative; each
  // must be reported as unknown rather than match a neighbour.
  for (const int64_t gene : {int64_t{4}, far - 1, int64_t{-3}})
    EXPECT_EQ(links.check_gene({"v", 2}, "gene_id", gene).error().text,
              strfmt("v: column gene_id, row 2: gene {} is in no genes or transcripts table", gene));
}

}  // namespace
