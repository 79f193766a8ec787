// Loading an annotation directory into the index: the order and text of the
// progress lines for each kind of directory, what the index holds afterwards,
// the id counters, broken directories, and the two refusals (positions beyond
// 32 bits, hyperedge records with too few positions).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/logger.h"
#include "engine_support.h"
#include "index_fixture.h"
#include "run/annotation_engine.h"

using namespace quilvane;
using index_fixture::Annotation;
using index_fixture::TempDir;
using index_fixture::write_directory;
using index_fixture::write_text_file;

namespace {

// Three genes, five transcripts: on chr1 a plus gene with a three-exon, a
// two-exon (skipping the middle exon) and a one-exon transcript, a minus gene
// with a two-exon transcript; on chr2 a one-exon transcript.
Annotation basic_annotation() {
  // The counts expected throughout come from this layout. Distinct positions are vertices: eight
  // for the first gene, four for the second and two on chr2 make 14. Edges join neighbouring
  // positions of a transcript: 5 for the first, 1 more for the second, 1 for the third, 3 for the
  // fourth and 1 for the fifth make 11. Changing a coordinate here changes those numbers.
  Annotation a;
  const int64_t g1 = a.add_gene("chr1", "+", 1000, 4400);
  a.add_transcript(g1, "chr1", "+", {{1000, 1200}, {2000, 2200}, {3000, 3500}});
  // Both exons are shared with the transcript above, so this one adds no vertex and a single new
  // edge, 1200 to 3000.
  a.add_transcript(g1, "chr1", "+", {{1000, 1200}, {3000, 3500}});
  a.add_transcript(g1, "chr1", "+", {{4000, 4400}});
  const int64_t g2 = a.add_gene("chr1", "-", 10000, 12000);
  // Exons are listed by ascending coordinate on the minus strand too; the transcript's start
  // vertex is still the one at 12000.
  a.add_transcript(g2, "chr1", "-", {{10000, 10500}, {11500, 12000}});
  // The type matters to the small-RNA case, which selects transcripts by it.
  const int64_t g3 = a.add_gene("chr2", "+", 100, 300, "snRNA");
  a.add_transcript(g3, "chr2", "+", {{100, 300}});
  return a;
}

struct LoadOutcome {
  Result<EngineState> state;
  std::vector<std::string> lines;  // progress lines as written; log records as "info: {message}"
};

// Progress lines and log records both go to stderr, so a single capture keeps their relative
// order. The logger is set to Info first, otherwise the gene tree record would be missing from the
// lines.
LoadOutcome load(const std::string& dir, EngineConfig config = {}) {
  init_logger();
  set_log_level(LogLevel::Info);
  testing::internal::CaptureStderr();
  Result<EngineState> state = load_engine_state(dir, std::move(config), "/tmp/out");
  const std::string captured = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  std::istringstream stream(captured);
  for (std::string line; std::getline(stream, line);) {
    const size_t record = line.find(" INFO ] ");
    // The prefix is tested first, so a plain progress line is kept as it is. A log record also
    // contains [Quilvane] but does not begin with it, and it gets the "info: " mark in place of
    // its header.
    if (line.rfind("[Quilvane]", 0) == 0) lines.push_back(line);
    else if (record != std::string::npos) lines.push_back("info: " + line.substr(record + 8));
    else lines.push_back(line);
  }
  return {std::move(state), std::move(lines)};
}

// The reference points into `outcome`, so the outcome has to outlive whatever is read through it.
// Callers keep it in a named variable for that reason.
const EngineState& loaded(const LoadOutcome& outcome) {
  EXPECT_TRUE(outcome.state.ok()) << (outcome.state.ok() ? "" : format_core_error(outcome.state.error()));
  return outcome.state.value();
}

// The first number counts hyperedges, the second those whose chain was read from the file. They
// differ when the file is absent or a record is unusable.
const char* const kHypergraphAll = "[Quilvane] Annotation hypergraph: 5 hyperedges (5 chains from hyperedges.parquet)";
// This line comes through the logger, unlike its neighbours, hence the "info: " mark that load
// adds.
const char* const kGeneTree = "info: [Quilvane] Built gene interval tree (3 genes)";
// Transcripts 1, 2 and 4 have several exons; 3 and 5 have one.
const char* const kTrees = "[Quilvane] Built transcript trees (3 multi-exon, 2 mono-exon)";
const char* const kCounters = "[Quilvane] Loaded counters: genes=3, transcripts=5, vertices=14, edges=11";
// This and the next constant spell out the default settings of EngineConfig. A changed default
// shows up here first, and cases that override a setting write their own text.
const char* const kApproximate =
    "[Quilvane] Approximate chain assignment enabled (tolerance 50 bp, chain-first, annotated sites locked)";
const char* const kConsistency =
    "[Quilvane] Consistency-based assignment: 3 annotated multi-exon chains indexed (unique-parent ISM "
    "BelowNovelFloor, nested FSM ambiguity off)";

}  // namespace

TEST(IndexLoad, ProgressLinesOfEachKindOfDirectory) {
  // `shape` alters the annotation before it is written, `configure` alters the settings before the
  // load. The expected lines are compared as a whole, so a missing, extra or reordered line fails
  // the case.
  struct Case {
    const char* name;
    std::function<void(Annotation&)> shape;
    std::function<void(EngineConfig&)> configure;
    std::vector<std::string> lines;
  };
  // A generic lambda, so the same object converts to both function types.
  auto none = [](auto&) {};
  const std::vector<Case> cases = {
      {"complete", none, none, {kHypergraphAll, kGeneTree, kTrees, kCounters, kApproximate, kConsistency}},
      {"without genes.parquet", [](Annotation& a) { a.with_genes = false; }, none,
       {kHypergraphAll, kTrees, kCounters, kApproximate, kConsistency}},
      {"without counters.json", [](Annotation& a) { a.with_counters = false; }, none,
       {kHypergraphAll, kGeneTree, kTrees, kApproximate, kConsistency}},
      {"without hyperedges.parquet", [](Annotation& a) { a.with_hyperedges = false; }, none,
       {"[Quilvane] Annotation hypergraph: 5 hyperedges (0 chains from hyperedges.parquet)", kGeneTree, kTrees,
        kCounters, kApproximate, kConsistency}},
      {"without all three",
       [](Annotation& a) { a.with_genes = a.with_counters = a.with_hyperedges = false; }, none,
       {"[Quilvane] Annotation hypergraph: 5 hyperedges (0 chains from hyperedges.parquet)", kTrees, kApproximate,
        kConsistency}},
      {"no approximate chains", none,
       [](EngineConfig& c) {
         // A tolerance of 0 switches approximate chains off, and their line disappears instead of
         // reporting 0 bp.
         c.approx_chain_tolerance = 0;
         c.assign_unique_ism = UniqueIsmMode::NoFsmParent;
         c.nested_fsm_ambiguous = true;
       },
       {kHypergraphAll, kGeneTree, kTrees, kCounters,
        "[Quilvane] Consistency-based assignment: 3 annotated multi-exon chains indexed (unique-parent ISM "
        "NoFsmParent, nested FSM ambiguity on)"}},
      {"approximate chains after NIC, unlocked", none,
       [](EngineConfig& c) {
         // Any tolerance above 0 would keep the line; 12 differs from the default of 50, which
         // shows that the setting is what gets printed.
         c.approx_chain_tolerance = 12;
         c.chain_first = false;
         c.approx_chain_lock_annotated = false;
         c.assign_unique_ism = UniqueIsmMode::Off;
       },
       {kHypergraphAll, kGeneTree, kTrees, kCounters,
        "[Quilvane] Approximate chain assignment enabled (tolerance 12 bp, after NIC, annotated sites unlocked)",
        "[Quilvane] Consistency-based assignment: 3 annotated multi-exon chains indexed (unique-parent ISM Off, "
        "nested FSM ambiguity off)"}},
      {"small-RNA rule", none,
       [](EngineConfig& c) {
         // One transcript qualifies, the chr2 one: its gene is an snRNA and 100 to 300 is 201
         // bases counting both ends, within 250. The other one-exon transcript, 4000 to 4400, is
         // too long. No other gene lies on chr2, so 0 are inside an exon of another gene.
         c.small_rna = true;
         c.assign_unique_ism = UniqueIsmMode::Always;
         // Y_RNA matches nothing in this annotation, but the line still lists both types in the
         // order given.
         c.small_rna_types = {"snRNA", "Y_RNA"};
         c.small_rna_max_length = 250;
         c.small_rna_min_read_length = 40;
       },
       {kHypergraphAll, kGeneTree, kTrees, kCounters, kApproximate,
        "[Quilvane] Consistency-based assignment: 3 annotated multi-exon chains indexed (unique-parent ISM Always, "
        "nested FSM ambiguity off)",
        "[Quilvane] Small-RNA rule: 1 annotated one-exon transcripts of snRNA, Y_RNA (up to 250 nt), 0 of them "
        "inside an exon of another gene; their reads are kept from 40 bases at any mapping quality, count for them "
        "and build no model"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Annotation annotation = basic_annotation();
    c.shape(annotation);
    ASSERT_TRUE(write_directory(annotation, dir.path()).ok());
    EngineConfig config;
    c.configure(config);
    const LoadOutcome outcome = load(dir.path(), config);
    // Called for its expectation alone: a failed load reports the error text before the lines are
    // compared.
    loaded(outcome);
    EXPECT_EQ(outcome.lines, c.lines);
  }
}

// A read's end is matched to its gene's boundaries on its own chromosome:
// one gene id with models on two chromosomes has its boundaries filed under
// each, and a row of vertex 0 (a model of no exons) is no boundary at all.
TEST(IndexLoad, GeneBoundariesAreFiledUnderTheChromosomeOfTheirVertex) {
  TempDir dir;
  Annotation annotation = basic_annotation();
  // Gene 1 gets a second model on chr2 whose ends, 1010 and 3490, occur nowhere on chr1, so a
  // boundary filed under the wrong chromosome cannot pass unnoticed.
  annotation.add_transcript(1, "chr2", "+", {{1010, 1200}, {3000, 3490}});
  // The row reads gene, position, vertex. Vertex 0 gives no chromosome to file the position under,
  // so 1500 must not turn up as a start, nor 3600 as an end.
  annotation.gene_starts.push_back({1, 1500, 0});
  annotation.gene_ends.push_back({1, 3600, 0});
  const int64_t chr2_start = annotation.vertex("chr2", 1010);
  const int64_t chr2_end = annotation.vertex("chr2", 3490);
  ASSERT_TRUE(write_directory(annotation, dir.path()).ok());
  const LoadOutcome outcome = load(dir.path());
  const AnnotationIndex& index = *loaded(outcome).index;
  using Positions = std::map<int64_t, int64_t>;
  EXPECT_EQ(index.gene_starts.on("chr1").at(1),
            (Positions{{1000, annotation.vertex("chr1", 1000)}, {4000, annotation.vertex("chr1", 4000)}}));
  // The whole map is compared, which also shows that the chr1 starts of the same gene did not leak
  // in.
  EXPECT_EQ(index.gene_starts.on("chr2").at(1), (Positions{{1010, chr2_start}}));
  EXPECT_EQ(index.gene_ends.on("chr2").at(1), (Positions{{3490, chr2_end}}));
  // Gene 1 does have ends on chr1, so at(1) succeeds and the count speaks for the vertex 0 row
  // alone.
  EXPECT_EQ(index.gene_ends.on("chr1").at(1).count(3600), 0u);
  // Asking for a chromosome without boundaries gives an empty result, not an error.
  EXPECT_TRUE(index.gene_starts.on("chr3").empty());
}

// A repeated (gene, position) keeps its last row, wherever the earlier one
// was filed: a start moved to another chromosome leaves the first, and a
// later row of vertex 0 takes the start with it, and the gene off a
// chromosome it keeps no boundary on.
TEST(IndexLoad, ARepeatedGeneBoundaryKeepsItsLastRowWhereverTheEarlierWasFiled) {
  TempDir dir;
  Annotation annotation = basic_annotation();
  // The new model starts at 1000, as gene 1 already does on chr1. The key is gene and position
  // without the chromosome, so this later row replaces the earlier one.
  annotation.add_transcript(1, "chr2", "+", {{1000, 1200}, {3000, 3490}});
  // Repeats the start of the one-exon transcript with vertex 0, which removes it.
  annotation.gene_starts.push_back({1, 4000, 0});
  ASSERT_TRUE(write_directory(annotation, dir.path()).ok());
  const LoadOutcome outcome = load(dir.path());
  const AnnotationIndex& index = *loaded(outcome).index;
  using Positions = std::map<int64_t, int64_t>;
  EXPECT_EQ(index.gene_starts.on("chr2").at(1), (Positions{{1000, annotation.vertex("chr2", 1000)}}));
  // Gene 1 had two starts on chr1. The one at 1000 moved to chr2 and the one at 4000 was removed,
  // so the gene's entry itself must go, not stay behind as an empty map. Gene 2 below is
  // untouched.
  EXPECT_FALSE(index.gene_starts.on("chr1").contains(1));
  EXPECT_TRUE(index.gene_starts.on("chr1").contains(2));
  EXPECT_EQ(index.gene_ends.on("chr2").at(1), (Positions{{3490, annotation.vertex("chr2", 3490)}}));
}

TEST(IndexLoad, TheIndexHoldsTheDirectoryAndTheStateStartsEmpty) {
  TempDir dir;
  ASSERT_TRUE(write_directory(basic_annotation(), dir.path()).ok());
  EngineConfig config;
  // Set to a value of its own so that the checks can follow it into both copies of the settings,
  // the one in the state and the one in the index.
  config.id_prefix = "TESTX";
  const LoadOutcome outcome = load(dir.path(), config);
  const EngineState& state = loaded(outcome);
  ASSERT_TRUE(state.index);
  const AnnotationIndex& index = *state.index;
  NovelRegistry& registry = *state.registry;

  EXPECT_EQ(state.output_dir, "/tmp/out");
  EXPECT_EQ(state.config.id_prefix, "TESTX");
  EXPECT_EQ(index.config.id_prefix, "TESTX");
  // These parts are not filled by the load. Known junctions, for instance, come from a later call
  // to with_known_junctions.
  EXPECT_FALSE(state.annot_dir || state.genome_path || state.clustering || state.known_junctions);
  ASSERT_TRUE(state.registry);
  EXPECT_TRUE(state.registry->novel_transcripts.empty());

  // Vertices per chromosome, ascending.
  ASSERT_EQ(index.vertex_positions.size(), 2u);
  const auto& chr1 = index.vertex_positions.at("chr1");
  // Eight positions from the first gene and four from the second; a position shared by several
  // transcripts appears once.
  ASSERT_EQ(chr1.size(), 12u);
  EXPECT_TRUE(std::is_sorted(chr1.begin(), chr1.end(),
                             [](const VertexPosition& a, const VertexPosition& b) { return a.position < b.position; }));
  EXPECT_EQ(chr1.front().position, 1000);
  EXPECT_EQ(chr1.back().position, 12000);
  EXPECT_EQ(index.known_edges.size(), 11u);
  EXPECT_EQ(index.transcript_table.size(), 5u);
  EXPECT_EQ(index.vertex_genes.size(), 14u);
  // Three transcripts give two starts, because the first two share 1000.
  EXPECT_EQ(index.gene_starts.on("chr1").at(1).size(), 2u);  // positions 1000 and 4000
  // On the minus strand the gene's end is its lowest coordinate, 10000. The expected vertex id is
  // looked up by position in the chr1 list, so the check does not depend on how ids are numbered.
  EXPECT_EQ(index.gene_ends.on("chr1").at(2).at(10000), chr1[std::find_if(chr1.begin(), chr1.end(), [](auto& p) {
                                                 return p.position == 10000;
                                               }) - chr1.begin()]
                                                 .vertex_id);

  // Trees: gene, transcript (both strands) and one-exon per strand.
  EXPECT_EQ(index.gene_trees.query("chr1", 4400, 10000).size(), 2u);  // touches both genes
  // The bounds are given in reverse on purpose and are still taken as 3400 to 12000. Transcripts 1
  // and 2 reach to 3500, and 3 and 4 lie inside, which makes four.
  const auto around = transcripts_overlapping(index.transcript_trees, "chr1", 12000, 3400);
  EXPECT_EQ(around.size(), 4u);
  // One-exon trees are keyed by chromosome and strand joined with an underscore, so the same
  // position under chr1_- finds nothing.
  EXPECT_EQ(index.mono_exon_trees.query("chr1_+", 4100, 4100).size(), 1u);
  EXPECT_TRUE(index.mono_exon_trees.query("chr1_-", 4100, 4100).empty());
  // Intervals include their ends: a query that stops at 100 meets a transcript that starts at 100.
  EXPECT_EQ(index.mono_exon_trees.query("chr2_+", 0, 100).size(), 1u);
  EXPECT_TRUE(index.mono_exon_trees.query("chr1_+", 1000, 3500).empty());  // multi-exon transcripts are not there

  // Counters, the empty novel maps and the open vertex limit.
  EXPECT_EQ(registry.id_counters.genes.load(), 3);
  EXPECT_EQ(registry.id_counters.transcripts.load(), 5);
  EXPECT_EQ(registry.id_counters.vertex.load(), 14);
  EXPECT_EQ(registry.id_counters.edge.load(), 11);
  // The index has its own plain copy of the counters, while those in the registry are read through
  // load().
  EXPECT_EQ(index.annotated_id_counters.vertex, 14);
  EXPECT_TRUE(registry.novel_vertices.empty());
  EXPECT_TRUE(registry.novel_edges.empty());
  EXPECT_TRUE(registry.novel_genes.empty());
  // The largest int64_t value means that no limit on novel vertex ids is in force after a load.
  EXPECT_EQ(registry.novel_vertex_id_limit.load(), std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(index.short_read_splice_sites);
  // The small-RNA rule is off by default, so its table is not built; approximate chains are on by
  // default, hence the next check.
  EXPECT_FALSE(index.small_rna_table);
  EXPECT_TRUE(index.approximate_chains);
  // One entry for each transcript with several exons: 1, 2 and 4.
  EXPECT_EQ(index.consistency_index.entries.size(), 3u);
  EXPECT_EQ(index.intron_sites.size(), 1u);  // only chr1 has introns
}

TEST(IndexLoad, ChainTraceFollowsTheEnvironmentEvenWhenEmpty) {
  TempDir dir;
  ASSERT_TRUE(write_directory(basic_annotation(), dir.path()).ok());
  ::setenv("QUILVANE_CHAIN_TRACE", "", 1);
  // The variable must be set while the load runs. Being present is what counts, so the empty value
  // turns tracing on, and removing it afterwards keeps it from reaching the next load.
  const LoadOutcome traced = load(dir.path());
  ::unsetenv("QUILVANE_CHAIN_TRACE");
  const LoadOutcome untraced = load(dir.path());
  EXPECT_TRUE(loaded(traced).config.chain_trace);
  EXPECT_TRUE(loaded(traced).index->config.chain_trace);
  EXPECT_FALSE(loaded(untraced).config.chain_trace);
}

TEST(IndexLoad, WithoutGenesTheStrandComesFromTheStartVertex) {
  TempDir dir;
  Annotation annotation = basic_annotation();
  annotation.with_genes = false;
  // The minus transcript's start vertex (position 12000) lists no gene: plus.
  const int64_t start_vertex = annotation.transcripts[3].start_vertex;
  // Vertex ids begin at 1, so id n is row n - 1. This confirms that the chosen vertex is the
  // highest position of the minus transcript before its links are removed.
  ASSERT_EQ(annotation.locations[start_vertex - 1].position, 12000);
  // Only the links of this one vertex go. The other vertices of the transcript still name their
  // gene, which shows that the start vertex alone decides the strand.
  std::erase_if(annotation.vertex_genes,
                [&](const index_fixture::VertexGeneRow& link) { return link.vertex_id == start_vertex; });
  ASSERT_TRUE(write_directory(annotation, dir.path()).ok());
  const LoadOutcome outcome = load(dir.path());
  const AnnotationIndex& index = *loaded(outcome).index;
  // Without genes.parquet the gene tree has no keys at all, so the strand cannot come from there.
  EXPECT_EQ(index.gene_trees.key_count(), 0u);
  std::map<int64_t, bool> minus;
  for (const TranscriptSpan& span : transcripts_overlapping(index.transcript_trees, "chr1", 0, 20000))
    minus[span.transcript_id] = span.minus;
  // Transcript 4 was written as minus and is expected as plus: with no gene linked to its start
  // vertex, plus is the fallback. Transcript 5 is on chr2 and stays out of the query.
  EXPECT_EQ(minus, (std::map<int64_t, bool>{{1, false}, {2, false}, {3, false}, {4, false}}));

  // With its link back, the vertex-to-gene table gives minus.
  TempDir linked;
  Annotation with_links = basic_annotation();
  with_links.with_genes = false;
  ASSERT_TRUE(write_directory(with_links, linked.path()).ok());
  const LoadOutcome second = load(linked.path());
  // Position 11000 lies in the intron between 10500 and 11500. The trees hold whole transcript
  // spans, so the minus transcript is found there as well.
  for (const TranscriptSpan& span : transcripts_overlapping(loaded(second).index->transcript_trees, "chr1", 11000, 11000))
    EXPECT_TRUE(span.minus);
}

TEST(IndexLoad, CountersComeFromTheFileAsWrittenOrFromTheTables) {
  struct Case {
    const char* name;
    std::optional<std::string> counters_json;  // none: no counters.json
    int64_t genes, transcripts, vertex, edge, observed, dataset;
  };
  // Without a file the counters are the largest ids in the tables, and `observed` and `dataset`,
  // which no table supplies, are 0. With a file its numbers win even when they are far above the
  // tables. The extra key genome_build is accepted and changes nothing checked here.
  const Case cases[] = {
      {"from the tables", std::nullopt, 3, 5, 14, 11, 0, 0},
      {"from the file", std::string(R"({"genes": 10, "transcripts": 25, "vertex": 500, "edge": 40, "observed": 7,
                                        "dataset": 2, "genome_build": 1})"),
       10, 25, 500, 40, 7, 2},
      {"missing keys are 0", std::string(R"({"genes": 10, "transcripts": 25, "vertex": 14, "edge": 11})"), 10, 25,
       14, 11, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Annotation annotation = basic_annotation();
    // The file is written only for cases that carry text, so the first case exercises the fallback
    // to the tables.
    annotation.with_counters = c.counters_json.has_value();
    annotation.counters_json = c.counters_json;
    ASSERT_TRUE(write_directory(annotation, dir.path()).ok());
    const LoadOutcome outcome = load(dir.path());
    const AnnotationIndex& index = *loaded(outcome).index;
    NovelRegistry& registry = *loaded(outcome).registry;
    EXPECT_EQ(registry.id_counters.genes.load(), c.genes);
    EXPECT_EQ(registry.id_counters.transcripts.load(), c.transcripts);
    EXPECT_EQ(registry.id_counters.vertex.load(), c.vertex);
    EXPECT_EQ(registry.id_counters.edge.load(), c.edge);
    EXPECT_EQ(registry.id_counters.observed.load(), c.observed);
    EXPECT_EQ(registry.id_counters.dataset.load(), c.dataset);
    // After loading, the copy in the index agrees with the registry; the two part ways once ids
    // are handed out.
    EXPECT_EQ(index.annotated_id_counters.genes, c.genes);
    EXPECT_EQ(index.annotated_id_counters.edge, c.edge);
    // A new id continues the numbering.
    EXPECT_EQ(next_id(registry.id_counters.genes), c.genes + 1);
    // next_id advances the counter and returns the new value: with 25 transcripts loaded the next
    // id is 26.
    EXPECT_EQ(next_id(registry.id_counters.transcripts), c.transcripts + 1);
    // Taking an id from the registry leaves the annotated copy where it was.
    EXPECT_EQ(index.annotated_id_counters.genes, c.genes);
  }

  // Counters behind their tables, or so large that a run could overflow
  // them, are refused with the file named: new ids would repeat old ones.
  const struct {
    // In the second text the vertex key is missing, reads as 0 and so falls below id 14; a missing
    // `observed` or `dataset` is accepted above. The third has one less than the largest int64_t
    // value, which leaves a single id before overflow. Counters equal to the largest id, such as
    // genes 3, are accepted.
    const char* counters_json;
    const char* message;
  } refused[] = {
      {R"({"genes": 1, "transcripts": 5, "vertex": 14, "edge": 11})", "genes is 1, below the largest id 3"},
      {R"({"genes": 10, "transcripts": 25})", "vertex is 0, below the largest id 14"},
      {R"({"genes": 3, "transcripts": 5, "vertex": 14, "edge": 9223372036854775806})",
       "edge is 9223372036854775806, above"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.counters_json);
    TempDir dir;
    Annotation annotation = basic_annotation();
    annotation.with_counters = true;
    annotation.counters_json = std::string(c.counters_json);
    ASSERT_TRUE(write_directory(annotation, dir.path()).ok());
    const LoadOutcome outcome = load(dir.path());
    ASSERT_FALSE(outcome.state.ok());
    // These files parse correctly, so the error is of kind Configuration; a counters.json that is
    // not JSON gives Io in the test of broken directories.
    EXPECT_EQ(outcome.state.error().kind, ErrorKind::Configuration);
    const std::string text = format_core_error(outcome.state.error());
    EXPECT_NE(text.find(dir.path() + "/counters.json: "), std::string::npos) << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }

  // An empty transcript table gives gene and transcript counters of 0.
  TranscriptTable empty;
  // With no rows there is no largest id to take, so the counters must fall back to 0.
  const IndexCounters counters = counters_from_tables(empty, {}, {});
  EXPECT_EQ(counters.genes, 0);
  EXPECT_EQ(counters.transcripts, 0);
}

TEST(IndexLoad, BrokenDirectoriesFailWithTheReadersError) {
  // The steps run in this order: `shape` edits the annotation, it is written, `damage` changes
  // files on disk, `configure` edits the settings, and the load follows.
  struct Case {
    const char* name;
    std::function<void(Annotation&)> shape;
    std::function<void(const TempDir&)> damage;
    std::function<void(EngineConfig&)> configure;
    ErrorKind kind;
    std::string fragment;  // expected in the message
  };
  // Used for three different parameter types, which the generic lambda covers.
  auto none = [](auto&) {};
  auto remove = [](const char* name) {
    // Captures just the pointer, which is enough because the names passed in are string literals
    // and live as long as the program.
    return [name](const TempDir& dir) { std::filesystem::remove(dir.file(name)); };
  };
  auto garble = [](const char* name) {
    return [name](const TempDir& dir) { write_text_file(dir.file(name), "not a parquet file at all"); };
  };
  auto replace_table = [](const char* name, Table table) {
    // The table is captured by value, so each stored case owns its copy. The file is overwritten
    // with a valid parquet table, so the load gets past parsing and fails on the columns.
    return [name, table](const TempDir& dir) { ASSERT_TRUE(write_batch_to_parquet(dir.file(name), table).ok()); };
  };
  Table text_positions;
  text_positions.columns.emplace_back("location_id", ColumnType::Int64);
  text_positions.columns.emplace_back("chromosome", ColumnType::Utf8);
  // The column names are right and only the type of `position` is wrong, which separates this
  // error from that of a missing column.
  text_positions.columns.emplace_back("position", ColumnType::Utf8);
  text_positions[0].append(1);
  text_positions[1].append_string("chr1");
  text_positions[2].append_string("100");
  Table short_edges;
  short_edges.columns.emplace_back("edge_id", ColumnType::Int64);
  short_edges.columns.emplace_back("v1", ColumnType::Int64);
  short_edges[0].append(1);
  short_edges[1].append(1);
  Table hyperedges_without_positions = hyperedges_to_table(basic_annotation().hyperedges);
  // Starts from a good table and drops one column, so nothing but the missing `positions` can
  // cause the failure.
  std::erase_if(hyperedges_without_positions.columns, [](const TableColumn& c) { return c.name == "positions"; });

  // Hyperedges, genes and counters may be absent, as the progress line test shows, but a damaged
  // copy of any of them still fails the load. An absent file is Io and an unreadable table is
  // Parquet. For a table that reads well, a missing column is Configuration and a wrong column
  // type has a kind of its own.
  const std::vector<Case> cases = {
      {"no edges.parquet", none, remove("edges.parquet"), none, ErrorKind::Io, "No such file"},
      {"no locations.parquet", none, remove("locations.parquet"), none, ErrorKind::Io, "No such file"},
      {"no vertex_2_gene.parquet", none, remove("vertex_2_gene.parquet"), none, ErrorKind::Io, "No such file"},
      {"no gene_ends.parquet", none, remove("gene_ends.parquet"), none, ErrorKind::Io, "No such file"},
      {"transcripts.parquet not a table", none, garble("transcripts.parquet"), none, ErrorKind::Parquet, ""},
      {"hyperedges.parquet not a table", none, garble("hyperedges.parquet"), none, ErrorKind::Parquet, ""},
      {"genes.parquet not a table", none, garble("genes.parquet"), none, ErrorKind::Parquet, ""},
      {"counters.json not JSON", none,
       [](const TempDir& dir) { write_text_file(dir.file("counters.json"), "{\"genes\": "); }, none, ErrorKind::Io,
       "line"},
      {"positions as text", none, replace_table("locations.parquet", text_positions), none,
       ErrorKind::InvalidPositionType, "expected Int64Array for position"},
      {"edges with two columns", none, replace_table("edges.parquet", short_edges), none, ErrorKind::Configuration,
       "no column v2"},
      {"hyperedges without positions", none, replace_table("hyperedges.parquet", hyperedges_without_positions), none,
       ErrorKind::Configuration, "hyperedges.parquet: no column positions"},
      {"small-RNA rule without gene_annotations.parquet", [](Annotation& a) { a.with_gene_annotations = false; },
       none, [](EngineConfig& c) { c.small_rna = true; }, ErrorKind::Io, "No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Annotation annotation = basic_annotation();
    c.shape(annotation);
    ASSERT_TRUE(write_directory(annotation, dir.path()).ok());
    // Runs after the directory is written, since it removes or overwrites finished files.
    c.damage(dir);
    EngineConfig config;
    c.configure(config);
    const LoadOutcome outcome = load(dir.path(), config);
    ASSERT_FALSE(outcome.state.ok());
    EXPECT_EQ(outcome.state.error().kind, c.kind) << format_core_error(outcome.state.error());
    // An empty fragment is found in any text, so the cases that leave it empty check the error
    // kind alone.
    EXPECT_NE(format_core_error(outcome.state.error()).find(c.fragment), std::string::npos)
        << format_core_error(outcome.state.error());
  }

  // Without the small-RNA rule a missing gene_annotations.parquet is never opened.
  TempDir dir;
  Annotation annotation = basic_annotation();
  annotation.with_gene_annotations = false;
  ASSERT_TRUE(write_directory(annotation, dir.path()).ok());
  loaded(load(dir.path()));
}

TEST(IndexLoad, PositionsBeyondThirtyOneBitsFailTheLoad) {
  struct Case {
    const char* name;
    std::function<void(Annotation&)> shape;
    std::string fragment;
  };
  // The values sit just outside the range or would look valid once cut to 32 bits: 4294967296 +
  // 300 would become 300, the transcript's real end, and -2147483649 would become 2147483647. The
  // check therefore has to see the full 64-bit number. Row numbers in the messages start at 0.
  const std::vector<Case> cases = {
      {"a location", [](Annotation& a) { a.locations[0].position = 2147483648LL; },
       "locations.parquet: column position, row 0: position 2147483648"},
      {"a transcript end", [](Annotation& a) { a.transcripts[4].end_pos = 4294967296LL + 300; },
       "transcripts.parquet: column end_pos, row 4: position 4294967596"},
      {"a gene end", [](Annotation& a) { a.genes[2].end = 2147483648LL; },
       "genes.parquet: column end, row 2: position 2147483648"},
      {"a negative start", [](Annotation& a) { a.genes[2].start = -2147483649LL; },
       "genes.parquet: column start, row 2: position -2147483649"},
      {"a negative location", [](Annotation& a) { a.locations[0].position = -1; },
       "locations.parquet: column position, row 0: position -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Annotation annotation = basic_annotation();
    c.shape(annotation);
    ASSERT_TRUE(write_directory(annotation, dir.path()).ok());
    const LoadOutcome outcome = load(dir.path());
    ASSERT_FALSE(outcome.state.ok());
    // The files are well formed here and the data in them is not acceptable, so the kind is
    // DatabaseIntegrity, not Parquet or Io.
    EXPECT_EQ(outcome.state.error().kind, ErrorKind::DatabaseIntegrity);
    const std::string message = format_core_error(outcome.state.error());
    EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
    EXPECT_NE(message.find("outside the supported range 0..2147483647"), std::string::npos) << message;
  }

  // The largest supported position loads.
  TempDir dir;
  Annotation annotation;
  // 2147483647 is the largest signed 32-bit value. One more would not fit, so this guards against
  // code that computes end + 1 in 32 bits.
  const int64_t gene = annotation.add_gene("chrL", "+", 2147483000, 2147483647);
  annotation.add_transcript(gene, "chrL", "+", {{2147483000, 2147483647}});
  ASSERT_TRUE(write_directory(annotation, dir.path()).ok());
  const LoadOutcome outcome = load(dir.path());
  // The query is the last position alone, which also shows that the end of a span belongs to it.
  EXPECT_EQ(transcripts_overlapping(loaded(outcome).index->transcript_trees, "chrL", 2147483647, 2147483647).size(), 1u);
}

TEST(IndexLoad, AHyperedgeRecordWithTooFewPositionsIsDerivedInstead) {
  TempDir dir;
  Annotation annotation = basic_annotation();
  // The record keeps its six vertices while three positions remain, so the two lists no longer
  // match.
  annotation.hyperedges[0].positions.resize(3);  // the three-exon transcript has six vertices
  // An empty list is the extreme case and is handled like a short one.
  annotation.hyperedges[3].positions.clear();    // the minus transcript
  ASSERT_TRUE(write_directory(annotation, dir.path()).ok());
  const LoadOutcome outcome = load(dir.path());
  // Five hyperedges are still reported, but two of the five records were rejected, so three chains
  // come from the file.
  EXPECT_EQ(outcome.lines.front(), "[Quilvane] Annotation hypergraph: 5 hyperedges (3 chains from hyperedges.parquet)");
  const AnnotationIndex& index = *loaded(outcome).index;
  // Ids begin at 1, so transcripts 1 and 4 are the records 0 and 3 changed above.
  for (int64_t id : {1, 4}) {
    const HypergraphEntry* entry = find_hypergraph_entry(index.hypergraph, id);
    ASSERT_TRUE(entry && entry->hyperedge);
    // The derived vertices must equal those in the record, in the same order, and each must have a
    // position again.
    EXPECT_EQ(entry->hyperedge->vertices, annotation.hyperedges[id - 1].vertices);
    EXPECT_EQ(entry->hyperedge->positions.size(), entry->hyperedge->vertices.size());
  }
  const std::optional<InnerChain> inner = annotated_inner_chain(index.hypergraph, 1);
  ASSERT_TRUE(inner);
  // The inner chain leaves out the outermost positions, 1000 and 3500, so the six of the
  // three-exon transcript become four. None of them could come from the shortened record past
  // 2000.
  EXPECT_EQ(inner->positions, (std::vector<int64_t>{1200, 2000, 2200, 3000}));
  EXPECT_EQ(index.consistency_index.entries.size(), 3u);  // the derived chains are indexed as usual
}
