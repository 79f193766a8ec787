// Read chains against one small annotation: every structural category with
// its flags, rows and end offsets, and the configuration switches that flip
// a decision at its threshold.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "classify/approximate_chain_assignment.h"
#include "classify/transcript_classifier.h"
#include "classify/transcript_utils.h"
#include "classify_fixture.h"
#include "core/strfmt.h"

namespace {

using namespace quilvane;
using namespace classify_fixture;

// The engine is loaded from this object's directory and expected ids are looked up in its GTF, so
// the names used in the cases and the ids in the index come from one source.
const CategoryAnnotation& annotation() { return category_annotation(); }

// Switches are read from the config given here, so a test sets them before the call and loads a
// second engine when it needs another setting.
EngineState engine(const EngineConfig& config = default_config()) {
  return load_engine(annotation().annot_dir, config);
}

// Expected outcome; names refer to the GTF, "novel" to an id above the
// annotation's counters. Row values may hold {T:name}, {G:name}, {gene_text}
// and {tx_text} (the id texts of the result's gene and transcript).
using RowList = std::vector<std::pair<std::string, std::string>>;
// The trailing members have defaults, so a case may stop after the exon row count and leave the
// end offsets unchecked. Both row lists are compared as ordered vectors, which makes the order of
// rows part of the expectation.
struct CategoryCase {
  std::string label;
  Chain chain;
  std::string gene;
  std::string transcript;
  // Compared as a whole number, so a missing bit and an extra bit both fail the case.
  uint8_t flags = 0;
  std::string ism_parent;  // empty: none
  RowList gene_rows;
  RowList transcript_rows;
  size_t exon_rows = 0;
  // There are three states: an empty outer optional skips the check, a filled outer one holding an
  // empty inner one demands that the result has no offset, and a value demands that offset.
  std::optional<std::optional<int64_t>> start_match;  // outer nullopt: not checked
  std::optional<std::optional<int64_t>> end_match;
};

// Positions come in pairs, one pair per exon, in transcript order; on the plus strand they
// therefore ascend.
Chain plus(std::vector<int64_t> positions, const std::string& chromosome = "chr1") {
  return Chain{chromosome, std::move(positions), false};
}
// Transcript order on the minus strand means descending coordinates: the read's 5' end is the
// first and largest position.
Chain minus(std::vector<int64_t> positions) { return Chain{"chr1", std::move(positions), true}; }
// The flag only has an effect when the engine was also configured for small RNA; the last case of
// the default table checks that it is otherwise ignored.
Chain small_rna_read(std::vector<int64_t> positions) {
  Chain chain = plus(std::move(positions));
  chain.small_rna = 1;
  return chain;
}

// Name and id share one placeholder because a novel object has no name other than its id text. The
// text itself is filled in later by substitute(), once the classification has produced the ids.
RowList status_rows(const char* kind) {
  const std::string key(kind);
  const std::string text = key == "gene" ? "{gene_text}" : "{tx_text}";
  return {{key + "_status", "NOVEL"}, {key + "_name", text}, {key + "_id", text}};
}
// The status rows go after the category rows, the order in which the results are expected to list
// them.
RowList with_status(RowList rows, const char* kind) {
  for (auto& row : status_rows(kind)) rows.push_back(row);
  return rows;
}

// Turns the placeholders of an expected row value into text for this result. Novel ids are known
// only after classification, so this runs on the result and not while the table is built.
std::string substitute(std::string text, const ChainClassification& result, const EngineConfig& config) {
  const GtfText& gtf = annotation().gtf;
  // Built with the engine's own prefix and padding, so a test that changes either still gets
  // matching expectations.
  const auto [gene_text, tx_text] = format_novel_ids(config.id_prefix, result.gene_id, result.transcript_id,
                                                     config.n_places);
  // The two text placeholders must go first: the last loop takes any remaining brace for a letter,
  // a colon and a name. The lengths 11 and 9 are those of the placeholders with their braces.
  for (size_t at; (at = text.find("{gene_text}")) != std::string::npos;) text.replace(at, 11, gene_text);
  for (size_t at; (at = text.find("{tx_text}")) != std::string::npos;) text.replace(at, 9, tx_text);
  // For {T:TA1} the name starts three characters after the brace, giving TA1, and the whole
  // placeholder is replaced by the decimal id. Each round removes one brace pair, so a
  // comma-separated list is worked off from left to right.
  for (size_t at; (at = text.find('{')) != std::string::npos;) {
    const size_t close = text.find('}', at);
    const std::string name = text.substr(at + 3, close - at - 3);
    // Any letter other than T is looked up as a gene.
    const int64_t id = text[at + 1] == 'T' ? gtf.transcript_id(name) : gtf.gene_id(name);
    text.replace(at, close - at + 1, std::to_string(id));
  }
  return text;
}

// Classifies one chain and checks the result along with what it appended to outputs. State and
// outputs may already hold the traces of earlier cases, so novel ids are only checked to lie above
// the annotated counters, never for an exact value. The chain needs at least two positions,
// because the inner positions are taken as the range between the first and the last.
void expect_case(const CategoryCase& c, const EngineState& state, ClassificationOutputs& outputs) {
  SCOPED_TRACE(c.label);
  const GtfText& gtf = annotation().gtf;
  const AnnotationIndex& index = *state.index;
  NovelRegistry& registry = *state.registry;
  // Outputs is appended to across cases, so this call's links are the ones from this index on.
  const size_t links_before = outputs.vertex_gene_links.size();
  const ChainClassification result = classify(state, outputs, c.chain);

  // Annotated ids end at the counters stored in the index, so a larger id can only have been
  // handed out during classification.
  if (c.gene == "novel")
    EXPECT_GT(result.gene_id, index.annotated_id_counters.genes);
  else
    EXPECT_EQ(result.gene_id, gtf.gene_id(c.gene));
  if (c.transcript == "novel")
    EXPECT_GT(result.transcript_id, index.annotated_id_counters.transcripts);
  else
    EXPECT_EQ(result.transcript_id, gtf.transcript_id(c.transcript));
  EXPECT_EQ(result.category_flags, c.flags);
  // An empty name asserts that there is no parent; it does not skip the check.
  if (c.ism_parent.empty())
    EXPECT_FALSE(result.ism_parent.has_value());
  else
    EXPECT_EQ(result.ism_parent, gtf.transcript_id(c.ism_parent));

  // Every expected row carries the id of the result's own gene or transcript, so a row attached to
  // a different object fails even when its text is right.
  auto expected_rows = [&](const RowList& rows, int64_t id) {
    std::vector<RowTriple> triples;
    for (const auto& [attribute, value] : rows) triples.emplace_back(id, attribute, substitute(value, result, index.config));
    return triples;
  };
  EXPECT_EQ(row_triples(result.gene_rows), expected_rows(c.gene_rows, result.gene_id));
  EXPECT_EQ(row_triples(result.transcript_rows), expected_rows(c.transcript_rows, result.transcript_id));
  // Exon rows are given only as a count in the case; their content is uniform, a NOVEL status on
  // an edge id above the annotated ones.
  EXPECT_EQ(result.exon_rows.size(), c.exon_rows);
  for (const AnnotationRow& row : result.exon_rows) {
    EXPECT_EQ(*row.attribute, "exon_status");
    EXPECT_EQ(*row.value, "NOVEL");
    EXPECT_GT(row.id, index.annotated_id_counters.edge);
  }
  // The comparison is between two optionals, so an expected empty value passes only if the result
  // is empty too.
  if (c.start_match) EXPECT_EQ(result.start_match, *c.start_match);
  if (c.end_match) EXPECT_EQ(result.end_match, *c.end_match);

  // One vertex-to-gene link is expected per position, end positions included, and all of them must
  // name the gene the read was assigned to, also when that gene is novel.
  const size_t n = c.chain.positions.size();
  EXPECT_EQ(outputs.vertex_gene_links.size() - links_before, n);
  for (size_t i = links_before; i < outputs.vertex_gene_links.size(); ++i)
    EXPECT_EQ(outputs.vertex_gene_links[i].gene_id, result.gene_id);
  EXPECT_EQ(result.n_exons, static_cast<int32_t>(n / 2));
  EXPECT_EQ(result.five_prime_pos, c.chain.positions.front());
  EXPECT_EQ(result.three_prime_pos, c.chain.positions.back());
  // With two positions this range is empty, which is the expected value for a one-exon read.
  EXPECT_EQ(result.inner_positions, std::vector<int64_t>(c.chain.positions.begin() + 1, c.chain.positions.end() - 1));
  // A one-exon read has a single edge that serves as its first and last exon, and it has no splice
  // site that could have been shifted.
  if (n == 2) {
    EXPECT_EQ(result.start_edge, result.end_edge);
    EXPECT_EQ(result.max_site_shift, 0);
  }
}

using Opt = std::optional<int64_t>;
// As a typed optional this fills the outer optional of a case with an empty inner one, so absence
// is asserted. A bare std::nullopt in the same place leaves the outer one empty and switches the
// check off.
const Opt kAbsent = std::nullopt;

// Runs the table on one engine with default settings. Several neighbouring cases differ by a
// single base, to pin a threshold from both sides: a start at 500 passes and one at 499 adds the
// FSM_novel_5p rows.
TEST(ClassifyCategories, DefaultConfigurationTable) {
  // Shared by the prefix case whose first two exons fit TA1, TA2 and TA3 alike; the parents are
  // listed in the order TA1, TA2, TA3 and their number is a row of its own.
  const RowList ism_all = {{"ISM_transcript", "TRUE"},
                           {"ISM_to_IDs", "{T:TA1},{T:TA2},{T:TA3}"},
                           {"ISM-prefix_transcript", "TRUE"},
                           {"ISM-prefix_to_IDs", "{T:TA1},{T:TA2},{T:TA3}"},
                           {"ISM_consistent_parents", "3"}};
  // Offsets run in transcript direction from the annotated end: a start of 500 against 1000 is
  // -500, an end of 4250 against 4200 is 50, and on the minus strand a start of 81193 against
  // 81200 is 7. Exon rows count only new exons: the NNC read with 3000-3100 has one, the
  // skipped-exon read none, since all its exons are annotated. The flags 0x95 equal 1 + 4 + 16 +
  // 128, the same sum as in the spliced suffix case with a unique parent.
  const std::vector<CategoryCase> cases = {
      {"FSM, exact ends", plus({1000, 1200, 2000, 2200, 3000, 3200, 4000, 4200}), "GA", "TA1", 8, "", {}, {}, 0,
       Opt(0), Opt(0)},
      {"FSM, 5' end exactly max_5p_dist upstream", plus({500, 1200, 2000, 2200, 3000, 3200, 4000, 4200}), "GA",
       "TA1", 8, "", {}, {}, 0, Opt(-500), Opt(0)},
      {"FSM, 5' end one base beyond max_5p_dist", plus({499, 1200, 2000, 2200, 3000, 3200, 4000, 4200}), "GA", "TA1",
       8, "", {},
       with_status({{"FSM_transcript", "TRUE"}, {"FSM_to_IDs", "{T:TA1}"}, {"FSM_novel_5p", "TRUE"}}, "transcript"), 0,
       Opt(-501), Opt(0)},
      {"FSM, plus read starting 7 bp inside", plus({1007, 1200, 2000, 2200, 3000, 3200, 4000, 4200}), "GA", "TA1", 8,
       "", {}, {}, 0, Opt(7), Opt(0)},
      {"FSM, minus strand", minus({81200, 81000, 80200, 80000}), "GH", "TH1", 8, "", {}, {}, 0, Opt(0), Opt(0)},
      {"FSM, minus read starting 7 bp inside", minus({81193, 81000, 80200, 80000}), "GH", "TH1", 8, "", {}, {}, 0,
       Opt(7), Opt(0)},
      {"FSM, two candidates at the same 3' distance: smaller id",
       plus({1000, 1200, 2000, 2200, 3000, 3200, 4000, 4250}), "GA", "TA1", 8, "", {}, {}, 0, Opt(0), Opt(50)},
      {"ISM prefix with three consistent parents", plus({1050, 1200, 2000, 2150}), "GA", "novel", 1 + 2 + 32, "", {},
       with_status(ism_all, "transcript"), 0, Opt(50), Opt(-50)},
      {"ISM prefix, unique parent", plus({10000, 10200, 11000, 11200, 12000, 12210}), "GB", "novel", 1 + 2 + 16 + 64,
       "TB1", {},
       with_status({{"ISM_transcript", "TRUE"},
                    {"ISM_to_IDs", "{T:TB1}"},
                    {"ISM-prefix_transcript", "TRUE"},
                    {"ISM-prefix_to_IDs", "{T:TB1}"},
                    {"ISM_unique_parent", "{T:TB1}"}},
                   "transcript"),
       0, Opt(0), Opt(10)},
      {"ISM prefix, 3' end 26 bp past the parent's exon", plus({10000, 10200, 11000, 11200, 12000, 12226}), "GB",
       "novel", 1 + 2, "", {},
       with_status({{"ISM_transcript", "TRUE"},
                    {"ISM_to_IDs", "{T:TB1}"},
                    {"ISM-prefix_transcript", "TRUE"},
                    {"ISM-prefix_to_IDs", "{T:TB1}"}},
                   "transcript"),
       0, std::nullopt, std::nullopt},
      {"ISM suffix, unique parent", plus({11000, 11200, 12000, 12200, 13000, 13200}), "GB", "novel",
       1 + 4 + 16 + 128, "TB1", {},
       with_status({{"ISM_transcript", "TRUE"},
                    {"ISM_to_IDs", "{T:TB1}"},
                    {"ISM-suffix_transcript", "TRUE"},
                    {"ISM-suffix_to_IDs", "{T:TB1}"},
                    {"ISM_unique_parent", "{T:TB1}"}},
                   "transcript"),
       0, Opt(0), Opt(0)},
      {"NIC: exon 2 skipped", plus({1000, 1200, 3000, 3200, 4000, 4200}), "GA", "novel", 0, "", {},
       with_status({{"NIC_transcript", "TRUE"}}, "transcript"), 0, Opt(0), Opt(0)},
      {"NNC: donor 100 bp from the annotated one", plus({1000, 1200, 2000, 2200, 3000, 3100, 4000, 4200}), "GA",
       "novel", 0, "", {}, with_status({{"NNC_transcript", "TRUE"}}, "transcript"), 1, Opt(0), Opt(0)},
      {"approximate FSM: donor 40 bp off", plus({1000, 1240, 2000, 2200, 3000, 3200, 4000, 4200}), "GA", "TA1", 8,
       "", {},
       with_status({{"approximate_FSM", "TRUE"},
                    {"approximate_FSM_to_IDs", "{T:TA1}"},
                    {"approximate_FSM_max_offset", "40"}},
                   "transcript"),
       0, Opt(0), Opt(0)},
      {"approximate tie declined, then NNC", plus({1000, 1240, 2000, 2200, 3000, 3200, 4000, 4250}), "GA", "novel",
       0, "", {}, with_status({{"NNC_transcript", "TRUE"}}, "transcript"), 1, Opt(0), Opt(50)},
      {"antisense by the splice sites of a plus gene", minus({4200, 4000, 3200, 3000, 2200, 2000, 1200, 1000}),
       "novel", "novel", 0, "",
       with_status({{"antisense_gene", "TRUE"}, {"gene_antisense_to_IDs", "{G:GA}"}}, "gene"),
       with_status({{"antisense_transcript", "TRUE"}}, "transcript"), 4, Opt(0), Opt(0)},
      {"genomic: new sites inside a gene", plus({1500, 1600, 1700, 1800, 1900, 1950}), "GA", "novel", 0, "", {},
       with_status({{"genomic_transcript", "TRUE"}}, "transcript"), 3, Opt(500), Opt(-50)},
      {"antisense by overlap, spliced", plus({30100, 30200, 30300, 30400, 31100, 31200}), "novel", "novel", 0, "",
       with_status({{"antisense_gene", "TRUE"}, {"gene_antisense_to_IDs", "{G:GE}"}}, "gene"),
       with_status({{"antisense_transcript", "TRUE"}}, "transcript"), 3, std::nullopt, kAbsent},
      {"two genes' sites: genomic of the nearest gene", plus({1000, 1200, 2000, 2200, 11000, 11200, 12000, 12200}),
       "GA", "novel", 0, "", {}, with_status({{"genomic_transcript", "TRUE"}}, "transcript"), 0, Opt(0), Opt(0)},
      {"intergenic one-exon read", plus({1000, 1500}, "chr2"), "novel", "novel", 0, "",
       with_status({{"intergenic_novel", "TRUE"}}, "gene"), with_status({{"intergenic_transcript", "TRUE"}}, "transcript"),
       1, kAbsent, kAbsent},
      {"one-exon FSM", plus({40010, 40990}), "GF", "TF1", 8, "", {}, {}, 0, Opt(10), Opt(-10)},
      {"one-exon read starting 50 bp inside: still FSM", plus({40050, 40990}), "GF", "TF1", 8, "", {}, {}, 0,
       Opt(50), Opt(-10)},
      {"one-exon read starting 51 bp inside: suffix", plus({40051, 40990}), "GF", "TF1", 0x95, "TF1", {}, {}, 0,
       Opt(51), Opt(-10)},
      {"one-exon, two contained at equal distance: longer", plus({50010, 51010}), "GG", "TG2", 8, "", {}, {}, 0,
       std::nullopt, std::nullopt},
      {"one-exon inside exon 2 of 4", plus({11050, 11150}), "GB", "TB1", 1 + 2 + 4 + 16, "TB1", {}, {}, 0, Opt(50),
       Opt(-50)},
      {"one-exon antisense", plus({30100, 30400}), "novel", "novel", 0, "",
       with_status({{"antisense_gene", "TRUE"}}, "gene"), with_status({{"antisense_transcript", "TRUE"}}, "transcript"),
       1, std::nullopt, std::nullopt},
      {"small-RNA flag ignored without the small-RNA table", small_rna_read({70106, 70250}), "GS2", "TS2", 8, "", {},
       {}, 0, std::nullopt, std::nullopt},
  };
  // All cases share this engine, so later ones meet a registry already holding novel sites, edges
  // and genes from earlier ones. A case added here should not depend on being the first to
  // register something.
  const EngineState state = engine();
  ClassificationOutputs outputs;
  for (const CategoryCase& c : cases) expect_case(c, state, outputs);
}

TEST(ClassifyCategories, RowsCarryThePrefixAndSource) {
  const EngineState state = engine();
  ClassificationOutputs outputs;
  // An intergenic read is used because it produces rows in all three lists, gene, transcript and
  // exon, so the loop below has something to check in each.
  const ChainClassification result = classify(state, outputs, plus({1000, 1500}, "chr2"));
  // Stops the test here on an empty list, since the first gene row is read by index further down.
  ASSERT_FALSE(result.gene_rows.empty());
  for (const auto* rows : {&result.gene_rows, &result.transcript_rows, &result.exon_rows})
    for (const AnnotationRow& row : *rows) {
      EXPECT_EQ(*row.annot_name, "QUILVA");
      EXPECT_EQ(*row.source, "Quilvane");
      // Compares pointers, not text: a row holding its own copy of an equal string would fail.
      EXPECT_EQ(row.source.get(), state.index->config.interner->source_text.get());
    }
  // The fixed vocabulary is shared, not copied per row.
  EXPECT_EQ(result.gene_rows[0].value.get(), result.transcript_rows[0].value.get());
}

// Each limit is tested on its last accepted and first refused base. The small RNA of GS spans
// 60000 to 60150, so a start of 59985 is 15 bases early and matches, while 59984 does not; an end
// of 60250 is 100 past and matches, while 60251 does not.
TEST(ClassifyCategories, SmallRnaRules) {
  EngineConfig config = default_config();
  config.small_rna = true;
  const EngineState state = engine(config);
  // The table exists only with the switch on; without it the cases below would be decided by the
  // ordinary one-exon rules.
  ASSERT_TRUE(state.index->small_rna_table);
  // A read that misses the small RNA still lands in gene GS by overlap, but with a novel
  // transcript.
  const RowList genomic = with_status({{"genomic_transcript", "TRUE"}}, "transcript");
  // The nested small RNA starts at 70100: a start at 70105 still belongs to it, and one at 70106
  // goes to the host exon of TN1. The same 6 bases inside the small RNA of GS change nothing, as
  // that one has no host, and neither do they for a read without the flag.
  const std::vector<CategoryCase> cases = {
      {"starts 15 bp before the small RNA", small_rna_read({59985, 60150}), "GS", "TS1", 8, "", {}, {}, 0},
      {"starts 16 bp before: not matched", small_rna_read({59984, 60150}), "GS", "novel", 0, "", {}, genomic, 0},
      {"ends 100 bp past", small_rna_read({60000, 60250}), "GS", "TS1", 8, "", {}, {}, 0},
      {"ends 101 bp past: not matched", small_rna_read({60000, 60251}), "GS", "novel", 0, "", {}, genomic, 0},
      {"6 bp inside a nested small RNA: its host exon", small_rna_read({70106, 70250}), "GN", "TN1",
       1 + 2 + 16 + 64, "TN1", {}, {}, 0},
      {"5 bp inside a nested small RNA", small_rna_read({70105, 70250}), "GS2", "TS2", 8, "", {}, {}, 0},
      {"6 bp inside a small RNA that is not nested", small_rna_read({60006, 60150}), "GS", "TS1", 8, "", {}, {}, 0},
      {"a read without the flag", plus({70106, 70250}), "GS2", "TS2", 8, "", {}, {}, 0},
  };
  ClassificationOutputs outputs;
  for (const CategoryCase& c : cases) expect_case(c, state, outputs);
}

TEST(ClassifyCategories, NestedFsmAmbiguity) {
  // TK2 starts at 91300, so this read begins 150 bases upstream and the next one 100. Both starts
  // lie inside the other transcript's exon 91000-91600 and the remaining positions are equal, so
  // only the distance can explain a different outcome.
  const Chain upstream_150 = plus({91150, 91600, 92000, 92200, 93000, 93200});
  const Chain upstream_100 = plus({91200, 91600, 92000, 92200, 93000, 93200});
  EngineConfig config = default_config();
  config.nested_fsm_ambiguous = true;
  const EngineState nested = engine(config);
  ClassificationOutputs outputs;
  // The read keeps its assignment to TK2; the ambiguity shows only as the extra 32 in the flags.
  expect_case({"150 bp upstream of V, inside W's exon", upstream_150, "GK", "TK2", 8 + 32, "", {}, {}, 0, Opt(-150)},
              nested, outputs);
  expect_case({"100 bp upstream", upstream_100, "GK", "TK2", 8, "", {}, {}, 0, Opt(-100)}, nested, outputs);
  // The same read on an engine without the switch must come out as a plain FSM. Sharing outputs
  // between two engines is fine here, because expect_case() looks only at what its own call
  // appended.
  const EngineState plain = engine();
  expect_case({"switched off", upstream_150, "GK", "TK2", 8, "", {}, {}, 0}, plain, outputs);
}

// The read is the one from the default table that starts one base beyond the limit. There its rows
// are attached to TA1; with the switch on the same rows move to a novel transcript, while the gene
// and the FSM flag 8 stay.
TEST(ClassifyCategories, FsmTerminalNewIdMovesRowsToANovelTranscript) {
  EngineConfig config = default_config();
  config.fsm_terminal_new_id = true;
  const EngineState state = engine(config);
  ClassificationOutputs outputs;
  expect_case({"5' end beyond the limit", plus({499, 1200, 2000, 2200, 3000, 3200, 4000, 4200}), "GA", "novel", 8,
               "", {},
               with_status({{"FSM_transcript", "TRUE"}, {"FSM_to_IDs", "{T:TA1}"}, {"FSM_novel_5p", "TRUE"}},
                           "transcript"),
               0},
              state, outputs);
  ASSERT_EQ(outputs.new_transcripts.size(), 1u);
  // The new transcript takes the read's own start, 499, and not the annotated start at 1000.
  EXPECT_EQ(outputs.new_transcripts[0].transcript.start_pos, 499);
}

// Uses the read that the default table assigns to GA as genomic. With the switch on it gets a gene
// of its own; its exons are all annotated, so there are still no exon rows.
TEST(ClassifyCategories, CreateNovelSplicedGenesMakesFusions) {
  EngineConfig config = default_config();
  config.create_novel_spliced_genes = true;
  const EngineState state = engine(config);
  ClassificationOutputs outputs;
  expect_case({"two genes' sites", plus({1000, 1200, 2000, 2200, 11000, 11200, 12000, 12200}), "novel", "novel", 0,
               "", with_status({{"fusion_novel", "TRUE"}}, "gene"),
               with_status({{"fusion_transcript", "TRUE"}}, "transcript"), 0},
              state, outputs);
}

// All splice sites annotated, but the middle exon joins the start of one
// annotated exon to the end of another: NIC, or an approximate match of TX2
// (one site 30 bp off) when that runs first and sites are not locked.
TEST(ClassifyCategories, ChainFirstDecidesBetweenApproximateAndNic) {
  const Chain read = plus({100000, 100200, 101000, 101240, 102000, 102200});
  EngineConfig config = default_config();
  // The site that is 30 bases off is itself annotated. With locking on it would have to match
  // exactly, and TX2 could not be chosen.
  config.approx_chain_lock_annotated = false;
  ClassificationOutputs outputs;
  expect_case({"chain_first", read, "GX", "TX2", 8, "", {},
               with_status({{"approximate_FSM", "TRUE"},
                            {"approximate_FSM_to_IDs", "{T:TX2}"},
                            {"approximate_FSM_max_offset", "30"}},
                           "transcript"),
               0},
              engine(config), outputs);
  // Now the NIC test comes before the approximate match. It accepts the read, because each site is
  // annotated and only the pairing in the middle exon is new, which is also the one exon row
  // expected.
  config.chain_first = false;
  // Tracing is turned on so that the empty trace checked below means that the stage did not run,
  // and not that nothing was recorded.
  config.chain_trace = true;
  const EngineState after_nic = engine(config);
  expect_case({"after NIC", read, "GX", "novel", 0, "", {}, with_status({{"NIC_transcript", "TRUE"}}, "transcript"), 1},
              after_nic, outputs);
  EXPECT_TRUE(outputs.chain_trace_rows.empty());  // the post_nic stage did not run
}

// Checks the whole tab-separated trace line for an assigned, a declined and a tied read. Rows
// accumulate in one outputs object, so each step first asserts the new count and then reads the
// last row.
TEST(ClassifyCategories, ApproximateChainTraceRows) {
  const GtfText& gtf = annotation().gtf;
  const int64_t td1 = gtf.transcript_id("TD1");
  const int64_t td2 = gtf.transcript_id("TD2");
  EngineConfig config = default_config();
  config.chain_trace = true;
  const EngineState state = engine(config);
  ClassificationOutputs outputs;
  // Middle exon start 30 bp from TD1's and 40 bp from TD2's.
  Chain read = plus({20000, 20200, 21030, 21200, 22000, 22200});
  ChainClassification result = classify(state, outputs, read);
  EXPECT_EQ(result.transcript_id, td1);
  EXPECT_EQ(result.category_flags, 8);
  ASSERT_EQ(outputs.chain_trace_rows.size(), 1u);
  // The digits 1011 mark which inner sites are locked: 21030 is new and stays free, the other
  // three are annotated. TD1 needs offsets 0,30,0,0, so its largest is 30; the runner-up TD2 needs
  // 40, which leaves a margin of 10.
  EXPECT_EQ(outputs.chain_trace_rows[0],
            strfmt("chain_first\tchr1\t+\t3\t20200,21030,21200,22000\t1011\tassigned\t{}\t{}\t0,30,0,0\t30\t1\t{}\t40\t10",
                   td1, gtf.gene_id("GD"), td2));

  // Snapped in this batch: the site must match exactly, so nothing does.
  read.settled_mask = 0b10;
  result = classify(state, outputs, read);
  EXPECT_GT(result.transcript_id, state.index->annotated_id_counters.transcripts);
  ASSERT_EQ(outputs.chain_trace_rows.size(), 2u);
  EXPECT_EQ(outputs.chain_trace_rows[1],
            "chain_first\tchr1\t+\t3\t20200,21030,21200,22000\t1111\tdeclined_none\t.\t.\t.\t.\t.\t.\t.\t.");

  // A realigned site is not locked even where it sits on an annotated site.
  read = plus({1000, 1240, 2000, 2200, 3000, 3200, 4000, 4250});
  // Bit 2 is the third inner site, 2200. It shows as 0 in 010111 although it is annotated, next to
  // the new site 1240; TA1 and TA3 then tie with a margin of 0.
  read.realigned_mask = 0b100;
  classify(state, outputs, read);
  ASSERT_EQ(outputs.chain_trace_rows.size(), 3u);
  EXPECT_EQ(outputs.chain_trace_rows[2],
            strfmt("chain_first\tchr1\t+\t4\t1240,2000,2200,3000,3200,4000\t010111\tdeclined_tie\t{}\t.\t.\t.\t.\t{}\t.\t0",
                   gtf.transcript_id("TA1"), gtf.transcript_id("TA3")));
}

// A tolerance of zero means that the approximate lookup is not even built. The read used here is
// the one that the trace test assigns to TD1 with an offset of 30.
TEST(ClassifyCategories, ToleranceZeroSwitchesApproximateAssignmentOff) {
  EngineConfig config = default_config();
  config.chain_trace = true;
  config.approx_chain_tolerance = 0;
  const EngineState state = engine(config);
  EXPECT_FALSE(state.index->approximate_chains.has_value());
  ClassificationOutputs outputs;
  // Its only inner exon is new, so it is no NNC: genomic in its gene.
  expect_case({"approximate read is decided by overlap", plus({20000, 20200, 21030, 21200, 22000, 22200}), "GD",
               "novel", 0, "", {}, with_status({{"genomic_transcript", "TRUE"}}, "transcript"), 1},
              state, outputs);
  // Tracing is on, so an empty list shows that no approximate stage was entered.
  EXPECT_TRUE(outputs.chain_trace_rows.empty());
}

// Calls the approximate matcher directly instead of going through classify(), to see the vertices,
// edges and offsets it returns.
TEST(ClassifyCategories, ApproximateAssignmentMatchesAFarFivePrimeEnd) {
  const GtfText& gtf = annotation().gtf;
  const EngineState state = engine();
  const AnnotationIndex& index = *state.index;
  NovelRegistry& registry = *state.registry;
  ClassificationOutputs outputs;
  // The start lies 800 bases before the annotated 20000, beyond the 5' limit of 500, while the
  // inner sites match TD1 exactly.
  const std::vector<int64_t> positions = {19200, 20200, 21000, 21200, 22000, 22200};
  std::optional<ApproximateChainMatch> match = assign_approximate_chain(
      index, registry, chromosome_view(index, "chr1"), positions, false, kStageChainFirst, outputs, 0, 0);
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->transcript_id, gtf.transcript_id("TD1"));
  EXPECT_EQ(match->five_prime_offset, -800);  // matched to the annotated start inward
  EXPECT_EQ(match->three_prime_offset, 0);
  EXPECT_FALSE(match->start_edge_novel);
  // One vertex per position, and one edge for each of the three exons and two introns.
  EXPECT_EQ(match->vertices.size(), 6u);
  EXPECT_EQ(match->edges.size(), 5u);
  std::vector<std::string> attributes;
  for (const AnnotationRow& row : match->rows) attributes.push_back(*row.attribute);
  // The last row is there because the 5' end is beyond its limit; it follows the approximate rows.
  EXPECT_EQ(attributes, (std::vector<std::string>{"approximate_FSM", "approximate_FSM_to_IDs",
                                                  "approximate_FSM_max_offset", "FSM_novel_5p"}));
  // The largest offset covers splice sites only, so the 800 bases at the 5' end do not count.
  EXPECT_EQ(*match->rows[2].value, "0");
  EXPECT_TRUE(outputs.chain_trace_rows.empty());  // trace off
}

// The reads starting at 1000 and 1999 fall into bin 1 and the one at 2000 into the next. The last
// two reads end at the same base, so it is the start that decides.
TEST(ClassifyCategories, NovelGenesAreBinnedAndShared) {
  const EngineState state = engine();
  ClassificationOutputs outputs;
  const ChainClassification at_1000 = classify(state, outputs, plus({1000, 1500}, "chr2"));
  const ChainClassification at_1999 = classify(state, outputs, plus({1999, 2400}, "chr2"));
  const ChainClassification at_2000 = classify(state, outputs, plus({2000, 2400}, "chr2"));
  EXPECT_EQ(at_1000.gene_id, at_1999.gene_id);
  EXPECT_NE(at_1999.gene_id, at_2000.gene_id);
  const std::optional<NovelGene> gene =
      state.registry->novel_genes.find(locus_gene_key("chr2", 1, Strand::Plus));
  ASSERT_TRUE(gene.has_value());
  // The shared gene grows with its reads: 1000-1500 joined by 1999-2400 gives 1000 to 2400.
  EXPECT_EQ(gene->start, 1000);
  EXPECT_EQ(gene->end, 2400);

  // Both antisense reads of one annotated gene and strand share its novel gene.
  const ChainClassification first = classify(state, outputs, plus({30100, 30400}));
  // This read starts 1000 bases after the first, which would separate them by bin; the antisense
  // gene is shared because of the annotated gene opposite.
  const ChainClassification second = classify(state, outputs, plus({31100, 31400}));
  EXPECT_EQ(first.gene_id, second.gene_id);
}

TEST(ClassifyCategories, IdTextsFollowPrefixAndPadding) {
  EngineConfig config = default_config();
  config.id_prefix = "";
  config.n_places = 0;
  const EngineState state = engine(config);
  ClassificationOutputs outputs;
  const ChainClassification result = classify(state, outputs, plus({1000, 1500}, "chr2"));
  const auto rows = row_triples(result.gene_rows);
  ASSERT_EQ(rows.size(), 4u);
  // Index 2 is the gene_name row, after the category row and gene_status. With no places to pad
  // to, the number follows the letter directly.
  EXPECT_EQ(std::get<2>(rows[2]), strfmt("G{}", result.gene_id));
  EXPECT_EQ(*result.gene_rows[0].annot_name, "");
}

// A chain needs complete position pairs, so zero, one and three positions are refused: the
// transcript id stays 0 and nothing is written. classify() is called directly because
// expect_case() needs at least two positions.
TEST(ClassifyCategories, OddChainsAreNotClassified) {
  const EngineState state = engine();
  ClassificationOutputs outputs;
  for (const std::vector<int64_t>& positions : std::vector<std::vector<int64_t>>{{}, {1000}, {1000, 1200, 2000}}) {
    const ChainClassification result = classify(state, outputs, plus(positions));
    EXPECT_EQ(result.transcript_id, 0);
    EXPECT_TRUE(result.transcript_rows.empty());
  }
  // Checked once after the loop, as outputs is shared and would keep a trace of any of the three.
  EXPECT_TRUE(outputs.vertex_gene_links.empty());
  EXPECT_TRUE(outputs.new_locations.empty());
}

}  // namespace
