// Edge paths, model chains, fragment marks and identifier text of the run
// database.
#include <gtest/gtest.h>

#include "postdb/post_processing.h"

namespace {

using namespace quilvane;

PostTranscript transcript(int64_t start_exon, std::optional<std::string> jn_path, int64_t end_exon) {
  PostTranscript t;
  t.transcript_id = 1;
  t.start_exon = start_exon;
  t.jn_path = std::move(jn_path);
  t.end_exon = end_exon;
  return t;
}

// The edge path is the start exon, the usable pieces of the comma-separated text, then the end
// exon, which is left out when it equals the start and no piece was added. Of two usable pieces
// the model path keeps the second: 7, 8, 9, 7 becomes 7, 9, 7. In the last row "+5" parses, while
// "+-7", " 8" with its leading space and the overflowing number are skipped.
TEST(PostChains, EdgePaths) {
  struct Case {
    const char* name;
    int64_t start;
    std::optional<std::string> jn_path;
    int64_t end;
    std::vector<int64_t> edge_path;
    std::vector<int64_t> model_path;
  };
  const Case cases[] = {
      {"one exon", 7, std::nullopt, 7, {7}, {7}},
      {"end appended once pieces were added", 7, "8,9", 7, {7, 8, 9, 7}, {7, 9, 7}},
      {"bad pieces skipped", 1, "8,,x,9", 2, {1, 8, 9, 2}, {1, 9, 2}},
      {"empty text", 3, "", 3, {3}, {3}},
      {"end differs", 3, std::nullopt, 4, {3, 4}, {3, 4}},
      {"signs and overflow", 1, "+5,-6,+-7, 8,99999999999999999999", 2, {1, 5, -6, 2}, {1, -6, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transcript_edge_path(transcript(c.start, c.jn_path, c.end)), c.edge_path) << c.name;
    EXPECT_EQ(model_edge_path(transcript(c.start, c.jn_path, c.end)), c.model_path) << c.name;
  }
}

// Edges lead to vertices and vertices to positions: 7, 8, 9 runs through 70, 71, 80, 81 and gives
// 100, 200, 300, 400. An exon edge or vertex that cannot be resolved yields no result, not a
// shortened list; an empty path yields an empty list.
TEST(PostChains, PositionsFromEdgesAndHyperedges) {
  const EdgeEnds edges = {{7, {70, 71}}, {8, {71, 80}}, {9, {80, 81}}, {10, {90, 91}}};
  const IntMap<int64_t> positions = {{70, 100}, {71, 200}, {80, 300}, {81, 400}, {90, 500}};
  EXPECT_EQ(edge_path_positions({7}, edges, positions), (std::vector<int64_t>{100, 200}));
  EXPECT_EQ(edge_path_positions({7, 8, 9}, edges, positions), (std::vector<int64_t>{100, 200, 300, 400}));
  EXPECT_EQ(edge_path_positions({}, edges, positions), std::vector<int64_t>{});
  EXPECT_FALSE(edge_path_positions({7, 8, 11}, edges, positions)) << "missing exon edge";
  EXPECT_FALSE(edge_path_positions({10}, edges, positions)) << "vertex without a location";

  // Positions 1 to 4 are not in the location table, so a match shows that they come from the
  // record itself.
  Hyperedge record;
  record.edges = {7, 8, 9};
  record.vertices = {70, 71, 80, 81};
  record.positions = {1, 2, 3, 4};
  EXPECT_EQ(match_hyperedge_chain(&record, {7, 8, 9}, 70, 81), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_FALSE(match_hyperedge_chain(&record, {7, 8, 9}, 70, 99)) << "last vertex differs";
  EXPECT_FALSE(match_hyperedge_chain(&record, {7, 9}, 70, 81)) << "other edges";
  EXPECT_FALSE(match_hyperedge_chain(nullptr, {7, 8, 9}, 70, 81));
  Hyperedge short_positions = record;
  short_positions.positions = {1, 2, 3};
  EXPECT_FALSE(match_hyperedge_chain(&short_positions, {7, 8, 9}, 70, 81)) << "one position per vertex";

  // Transcript 5 has a stored chain, which wins over the 100, 200 that its edge 7 would give.
  // Transcript 6 has none, so its chain is derived; edge 9 is both its last junction piece and its
  // end exon, yet 300, 400 appear once.
  PostDB db;
  db.location_positions = positions;
  db.model_chains[5] = {1, 2};
  PostTranscript stored = transcript(7, std::nullopt, 7);
  stored.transcript_id = 5;
  PostTranscript derived = transcript(7, "8,9", 9);
  derived.transcript_id = 6;
  EXPECT_EQ(lookup_model_chain(db, stored, edges), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(lookup_model_chain(db, derived, edges), (std::vector<int64_t>{100, 200, 300, 400}));
}

TEST(PostChains, FragmentMarks) {
  // A five-exon model: chain 100-200, 300-400, ..., 900-1000 (plus) and its
  // mirror on the minus strand.
  TextTable texts;
  // Reads carry the strand as an id into this table, so the marking must be given the same table.
  const uint32_t plus = intern_text(texts, "+");
  const uint32_t minus = intern_text(texts, "-");
  std::vector<PostTranscript> transcripts(3);
  transcripts[0].transcript_id = 1;
  transcripts[0].n_exons = 5;
  transcripts[1].transcript_id = 2;
  transcripts[1].n_exons = 5;
  transcripts[2].transcript_id = 3;
  transcripts[2].n_exons = 5;
  const IntMap<size_t> index = {{1, 0}, {2, 1}, {3, 2}};
  const IntMap<std::vector<int64_t>> chains = {
      {1, {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}},
      {2, {1000, 900, 800, 700, 600, 500, 400, 300, 200, 100}},
  };
  struct Case {
    const char* name;
    int64_t transcript_id;
    int32_t n_exons;
    int64_t start;
    int64_t end;
    uint32_t strand;
    uint8_t marks;
  };
  // Value 1 marks a read that misses the model's first exon, value 2 one that misses the last. For
  // transcript 1 the inner boundaries are 200 and 900: 350-750 misses both and gives 3, while
  // 150-750 reaches the first and gives 2. A read with fewer exons than its model also gets 3 when
  // it reaches both ends or the model has no chain.
  const Case cases[] = {
      {"inside both end exons' inner boundaries", 1, 2, 350, 750, plus, 3},
      {"reaches the first exon only", 1, 2, 150, 750, plus, 2},
      {"reaches the last exon only", 1, 2, 350, 950, plus, 1},
      {"covers both end exons", 1, 2, 150, 950, plus, 3},
      {"as many exons as the model", 1, 5, 350, 750, plus, 0},
      {"more exons than the model", 1, 6, 350, 750, plus, 0},
      {"ends given reversed", 1, 2, 750, 150, plus, 2},
      {"minus: reaches the first exon only", 2, 2, 950, 250, minus, 2},
      {"minus: reaches the last exon only", 2, 2, 650, 150, minus, 1},
      {"model without a chain", 3, 2, 150, 950, plus, 3},
      {"model not in the table", 4, 1, 150, 950, plus, 0},
  };
  std::vector<PostObservedRead> reads;
  size_t expected_fragments = 0;
  for (const Case& c : cases) {
    PostObservedRead read;
    read.transcript_id = c.transcript_id;
    read.n_exons = c.n_exons;
    read.start_pos = c.start;
    read.end_pos = c.end;
    read.strand = c.strand;
    read.fragment_ends = 7;  // reset by the marking
    reads.push_back(read);
    if (c.marks != 0) ++expected_fragments;
  }
  EXPECT_EQ(mark_fragment_reads(reads, texts, transcripts, index, chains), expected_fragments);
  for (size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(reads[i].fragment_ends, cases[i].marks) << cases[i].name;
}

TEST(PostChains, IdentifierText) {
  PostDB db;
  db.id_prefix = "QUILVA";
  db.id_width = 9;
  // The sign counts towards the padded width, so -42 at width 9 becomes -00000042; a number longer
  // than the width is printed whole. A name in the optional map replaces the whole identifier,
  // prefix included.
  EXPECT_EQ(format_gene_id(db, 42), "QUILVAG000000042");
  EXPECT_EQ(format_transcript_id(db, 1234), "QUILVAT000001234");
  EXPECT_EQ(format_gene_id(db, -42), "QUILVAG-00000042");
  EXPECT_EQ(format_transcript_id(db, 1234567890), "QUILVAT1234567890");
  EXPECT_EQ(format_gene_id(db, 42, {{42, "GENE42"}}), "GENE42");
  db.id_prefix = "";
  db.id_width = 11;
  EXPECT_EQ(format_transcript_id(db, 7), "T00000000007");

  struct Width {
    int64_t genes;
    int64_t transcripts;
    size_t width;
  };
  // The rows fit the longer number's text plus one, sign included, with a floor of 9: 1234567890
  // has ten characters and gives 11, -1234567890 has eleven and gives 12.
  const Width widths[] = {{12345, 123456, 9}, {0, 0, 9}, {99999999, 1, 9}, {1, 1234567890, 11}, {-1234567890, -1234567890, 12}};
  for (const Width& w : widths) EXPECT_EQ(identifier_width(w.genes, w.transcripts), w.width) << w.transcripts;
}

}  // namespace
