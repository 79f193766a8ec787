// The abundance table's model lengths, value forms and siblings companion.
#include <gtest/gtest.h>

#include "core/logger.h"
#include "core/text_io.h"
#include "hyper_fixture.h"
#include "quant/quant_abundance.h"
#include "test_support.h"

namespace {

using namespace quilvane;

// Exon edges by id: 1 = 100-199, 2 = 300-399, 3 = 500-599 (100 bp each) on
// "+", 11 and 13 the same spans as 1 and 3 on "-"; edge 9 is an intron.
// Gene 1 is plus, gene 2 minus, gene 3 has no row.
PostDB length_db() {
  PostDB db;
  int64_t location = 0;
  const auto edge = [&](int64_t id, int64_t a, int64_t b, const char* type, const char* strand) {
    db.location_positions[++location] = a;
    db.location_positions[++location] = b;
    PostEdge row;
    row.edge_id = id;
    row.v1 = location - 1;
    row.v2 = location;
    row.edge_type = type;
    row.strand = strand;
    db.edges.push_back(row);
  };
  edge(1, 100, 199, "exon", "+");
  edge(2, 300, 399, "exon", "+");
  edge(3, 599, 500, "exon", "+");
  edge(11, 100, 199, "exon", "-");
  edge(13, 599, 500, "exon", "-");
  edge(9, 199, 300, "intron", "+");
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
      {"minus: TSS below the first exon's high end", 2, 11, std::nullopt, 13, 150, {}, true, 151},
      {"minus: poly(A) site above the last exon's low end", 2, 11, std::nullopt, 13, {}, 520, true, 180},
      {"a gene without a row: the exons' strand", 3, 11, std::nullopt, 13, 150, {}, true, 151},
      // A gene holding both strands: each model is trimmed along its own
      // exons' strand. Along the gene's, a one-exon model whose sites are
      // its exon's ends would be trimmed to 1.
      {"plus model of a minus gene, sites at its exon's ends", 2, 1, std::nullopt, 1, 100, 199, true, 100},
      {"plus model of a minus gene", 2, 1, std::nullopt, 3, 120, 550, true, 131},
      {"minus model of a plus gene", 1, 11, std::nullopt, 13, 150, 520, true, 131},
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

// Three loci, each an annotated model P (reads at its start, a few with a
// TSS 60 bases upstream) and a one-read model X starting there that shares
// one read with P. Child end variants hold P's upstream site back until
// they are removed: C1 of P1 (no read passes the gate), X2 of P2 and X3 of
// P3. Removing C1 moves P1's site upstream, so P1 takes X2's shared read;
// removing X2 moves P2's, so P2 takes X3's; removing X3 moves P3's.
TEST(Reselection, ThreePassesAtMost) {
  using hyper_fixture::RunDb;
  RunDb run;
  run.db.datasets = {"a"};
  run.model(1, true, {1000, 1200, 2000, 2200});
  run.model(2, true, {5000, 5200, 6000, 6200});
  run.model(3, true, {9000, 9200, 10000, 10200});
  run.model(11, true, {20000, 20300});
  run.model(12, true, {940, 1200, 2000, 2200});
  run.model(13, true, {4940, 5200, 6000, 6200});
  run.db.dicts.known_tx = {1, 2, 3};
  for (const auto& [child, parent] : {std::pair<int64_t, int64_t>{11, 1}, {12, 2}, {13, 3}})
    run.db.end_variants[child] = EndVariant{child, parent, true};
  std::vector<uint32_t> read_chain;
  const auto add = [&](int64_t id, int64_t start, int64_t end, uint32_t chain, std::optional<int64_t> tss,
                       bool primed = false) {
    PostObservedRead& read = run.read(id, true, start, end);
    read.dataset = intern_text(run.db.observed_texts, "a");
    read.set_number(PostObservedRead::kTssSite, tss);
    if (primed) read.set_fraction_as(0.9);
    read_chain.push_back(chain);
  };
  const int64_t starts[] = {1000, 5000, 9000};
  for (uint32_t locus = 0; locus < 3; ++locus) {
    const int64_t start = starts[locus];
    for (int k = 0; k < 12; ++k) add(locus + 1, start, start + 1200, locus + 1, k < 10 ? start : start - 60);
    if (locus < 2) add(999, start - 60, start + 1200, locus + 1, std::nullopt);  // the shared read
  }
  add(11, 20000, 20300, 0, 940, true);
  add(12, 940, 2200, 1, 4940, true);
  add(13, 4940, 6200, 2, 8940, true);
  const ReadChains chains =
      hyper_fixture::chains_of({{{1200, 2000}}, {{5200, 6000}}, {{9200, 10000}}}, std::move(read_chain));

  test_support::TempDir dir("reselection");
  const std::string whitelist_path = dir.file("whitelist.csv");
  test_support::write_text_file(whitelist_path, "the filter's list\n");
  ReselectionState state;
  state.whitelist = IntSet{1, 2, 3, 11, 12, 13};
  state.exons = model_exons(run.db);
  state.info = collect_tss_tes_info(run.db, *state.whitelist);
  const ReadCountTable read_counts = {{12, {5}}};

  const LogLevel before = log_level();
  init_logger();
  set_log_level(LogLevel::Info);
  testing::internal::CaptureStderr();
  auto quantified = reselection_passes(run.db, chains, whitelist_path, state, FracAGate{}, read_counts, QuantReads{}, {});
  const std::string log = testing::internal::GetCapturedStderr();
  set_log_level(before);
  ASSERT_TRUE(quantified.ok());

  std::vector<std::string> lines;
  for (size_t at = log.find("[Post] Hypergraph quantification: "); at != std::string::npos;
       at = log.find("[Post] Hypergraph quantification: ", at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    if (line.find("left with") != std::string::npos || line.find("counting again") != std::string::npos)
      lines.push_back(line);
  }
  const std::string removed =
      "[Post] Hypergraph quantification: 1 reported models left with less than half a read, removed from the report";
  const std::string again =
      "[Post] Hypergraph quantification: the removal moves a site of 1 models that stay; counting again";
  EXPECT_EQ(lines, (std::vector<std::string>{removed, again, removed, again, removed})) << log;
  EXPECT_EQ(*state.whitelist, (IntSet{1, 2, 3}));
  // The third count is the one written: it still holds X3, with little of its read.
  ASSERT_TRUE(quantified->contains(13));
  EXPECT_LT(quantified->at(13)[0], 0.5);
  EXPECT_NEAR(quantified->at(2)[0], 13.0, 0.01);
  ASSERT_TRUE(state.outputs.commit().ok()) << "the rewrites wait for the abundance table";
  EXPECT_EQ(read_whole_file(whitelist_path).value(), "101,1\n102,2\n103,3\n");
  EXPECT_EQ(read_whole_file(whitelist_path + ".unread.tsv").value(), "transcript_id\treads\n11\t0\n12\t5\n13\t0\n");
}

}  // namespace
