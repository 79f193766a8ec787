// The abundance table's model lengths, value forms and siblings companion.
#include <gtest/gtest.h>

#include "quant/quant_abundance.h"

namespace {

using namespace quilvane;

// Exon edges by id: 1 = 100-199, 2 = 300-399, 3 = 500-599 (100 bp each);
// edge 9 is an intron. Gene 1 is plus, gene 2 minus, gene 3 has no row.
PostDB length_db() {
  PostDB db;
  int64_t location = 0;
  const auto edge = [&](int64_t id, int64_t a, int64_t b, const char* type) {
    db.location_positions[++location] = a;
    db.location_positions[++location] = b;
    PostEdge row;
    row.edge_id = id;
    row.v1 = location - 1;
    row.v2 = location;
    row.edge_type = type;
    db.edges.push_back(row);
  };
  edge(1, 100, 199, "exon");
  edge(2, 300, 399, "exon");
  edge(3, 599, 500, "exon");
  edge(9, 199, 300, "intron");
  for (const auto& [id, strand] : {std::pair<int64_t, const char*>{1, "+"}, {2, "Minus"}}) {
    PostGene gene;
    gene.gene_id = id;
    gene.strand = strand;
    db.genes.push_back(gene);
  }
  return db;
}

void add_transcript(PostDB& db, int64_t id, int64_t gene, int64_t start_exon, std::optional<std::string> jn_path,
                    int64_t end_exon) {
  PostTranscript transcript;
  transcript.transcript_id = id;
  transcript.gene_id = gene;
  transcript.start_exon = start_exon;
  transcript.jn_path = std::move(jn_path);
  transcript.end_exon = end_exon;
  db.transcript_index[id] = db.transcripts.size();
  db.transcripts.push_back(transcript);
}

TEST(AbundanceModelRows, Lengths) {
  struct Case {
    const char* name;
    int64_t gene;
    int64_t start_exon;
    std::optional<std::string> jn_path;
    int64_t end_exon;
    std::optional<int64_t> tss;  // a TssTesInfo entry when either site is given or `info` is set
    std::optional<int64_t> polya;
    bool info;
    int64_t length;
  };
  const Case cases[] = {
      {"one exon counted once", 1, 1, std::nullopt, 1, {}, {}, false, 100},
      {"three exons through jn_path", 1, 1, "9,2,9", 3, {}, {}, false, 300},
      {"jn_path pieces that are no ids add nothing", 1, 1, "9,+,9,x,9,+2,9,99999999999999999999", 3, {}, {}, false, 300},
      {"an intron edge adds nothing", 1, 1, "2,9", 3, {}, {}, false, 200},
      {"TSS on the first exon's low end: no trim", 1, 1, "9,2,9", 3, 100, {}, true, 300},
      {"TSS one base in trims one", 1, 1, "9,2,9", 3, 101, {}, true, 299},
      {"poly(A) site inside the last exon", 1, 1, "9,2,9", 3, {}, 550, true, 251},
      {"poly(A) site on the high end: no trim", 1, 1, "9,2,9", 3, {}, 599, true, 300},
      {"a site outside its exon trims nothing", 1, 1, "9,2,9", 3, 250, 450, true, 300},
      {"trims beyond the exon sum leave 1", 1, 1, std::nullopt, 1, 190, 110, true, 1},
      {"minus: TSS below the first exon's high end", 2, 1, std::nullopt, 3, 150, {}, true, 151},
      {"minus: poly(A) site above the last exon's low end", 2, 1, std::nullopt, 3, {}, 520, true, 180},
      {"a gene without a row is plus", 3, 1, std::nullopt, 3, 150, {}, true, 150},
      {"no entry in the TSS/TES information: untrimmed", 1, 1, "9,2,9", 3, {}, {}, false, 300},
  };
  for (const Case& c : cases) {
    PostDB db = length_db();
    add_transcript(db, 50, c.gene, c.start_exon, c.jn_path, c.end_exon);
    IntMap<TssTesInfo> info;
    if (c.info) {
      TssTesInfo entry;
      entry.tss_site = c.tss;
      entry.polya_site = c.polya;
      info[50] = entry;
    }
    const IntMap<int64_t> lengths = abundance_model_rows(db, info);
    ASSERT_EQ(lengths.size(), 1u) << c.name;
    EXPECT_EQ(lengths.at(50), c.length) << c.name;
  }
}

TEST(AbundanceTable, ValueForms) {
  const std::pair<double, const char*> cases[] = {
      {2.996, "3"},  {2.994, "2.99"}, {0.5, "0.50"},  {0.003, "0"},    {7.0, "7"},
      {-0.003, "0"}, {2.5, "2.50"},   {12.346, "12.35"}, {1e30, "9223372036854775807"},
      {std::nan(""), "0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_abundance_value(value), text) << value;
}

TEST(AbundanceTable, Siblings) {
  const IntMap<int64_t> siblings =
      parse_siblings("transcript_ID\tparent_transcript_ID\tedit\n5\t3\tx\n+6\t-4\n7 \t1\n8\t2x\n9\n5\t10\n11\t12");
  EXPECT_EQ(siblings, (IntMap<int64_t>{{5, 10}, {6, -4}, {11, 12}}));
}

}  // namespace
