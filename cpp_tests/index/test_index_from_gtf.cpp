// Loading directories written by the reference index builder: every chain of
// its hyperedges.parquet is taken as written, the chains derived from its
// tables are the same ones, and each optional file may be missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/logger.h"
#include "engine_support.h"
#include "index_build/gtf_to_parquet.h"
#include "index_fixture.h"
#include "run/annotation_engine.h"

using namespace quilvane;
using index_fixture::TempDir;
using index_fixture::write_text_file;

namespace {

std::string gtf_line(const char* chromosome, const char* feature, int64_t start, int64_t end, const char* strand,
                     const std::string& attributes) {
  std::ostringstream line;
  line << chromosome << "\ttest\t" << feature << "\t" << start << "\t" << end << "\t.\t" << strand << "\t.\t"
       << attributes << "\n";
  return line.str();
}

// A plus gene with two isoforms, a one-exon snRNA gene inside its last exon,
// a minus gene with two isoforms (one skipping an exon), and a one-exon gene
// on a second chromosome.
std::string small_gtf() {
  std::string gtf = "#!genome-build test\n";
  auto gene = [&](const char* chromosome, const char* id, const char* type, const char* strand, int64_t start,
                  int64_t end) {
    gtf += gtf_line(chromosome, "gene", start, end, strand,
                    std::string("gene_id \"") + id + "\"; gene_type \"" + type + "\"; gene_name \"" + id + "\";");
  };
  auto transcript = [&](const char* chromosome, const char* gene_id, const char* id, const char* strand,
                        std::vector<std::pair<int64_t, int64_t>> exons) {
    const std::string common =
        std::string("gene_id \"") + gene_id + "\"; transcript_id \"" + id + "\"; transcript_name \"" + id + "\";";
    gtf += gtf_line(chromosome, "transcript", exons.front().first, exons.back().second, strand, common);
    // GTF exons of a minus transcript are written here from the 5' end, highest first. The
    // reversal must follow the transcript line, which takes its start and end from the ascending
    // list.
    if (std::string(strand) == "-") std::reverse(exons.begin(), exons.end());
    for (auto [start, end] : exons) gtf += gtf_line(chromosome, "exon", start, end, strand, common);
  };
  gene("chr1", "GA", "protein_coding", "+", 1000, 5000);
  transcript("chr1", "GA", "TA1", "+", {{1000, 1200}, {2000, 2300}, {4000, 5000}});
  transcript("chr1", "GA", "TA2", "+", {{1100, 1200}, {4000, 4800}});
  // 4200-4300 lies inside the last exons of both TA1 (4000-5000) and TA2 (4000-4800), which is
  // what makes the snRNA nested.
  gene("chr1", "GS", "snRNA", "+", 4200, 4300);
  transcript("chr1", "GS", "TS1", "+", {{4200, 4300}});
  gene("chr1", "GB", "lncRNA", "-", 8000, 12000);
  transcript("chr1", "GB", "TB1", "-", {{8000, 8500}, {9000, 9100}, {11000, 12000}});
  transcript("chr1", "GB", "TB2", "-", {{8200, 8500}, {11000, 11800}});
  gene("chr2", "GC", "protein_coding", "-", 300, 900);
  transcript("chr2", "GC", "TC1", "-", {{300, 900}});
  return gtf;
}

// Keeps the temporary directory together with the path of the index inside it, so that the path is
// not used beyond the directory's lifetime.
struct Built {
  TempDir dir;
  std::string annot;
};

// Fills a reference instead of returning a value because ASSERT_TRUE can only be used in a
// function returning void. A failure leaves this helper but not the calling test.
void build_directory(Built& built) {
  write_text_file(built.dir.file("in.gtf"), small_gtf());
  built.annot = built.dir.file("annot");
  testing::internal::CaptureStderr();
  const Status status = build_reference_index(built.dir.file("in.gtf"), "test", "test", built.annot, 0);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status.ok()) << format_core_error(status.error());
}

struct LoadOutcome {
  Result<EngineState> state;
  std::vector<std::string> progress;  // lines written straight to standard error
};

// Runs the load under a standard-error capture and keeps the lines that begin with the
// "[Quilvane]" tag, in the order printed. Other output is dropped, so it cannot disturb the
// comparisons. The state is handed back even when it holds an error; callers check it first.
LoadOutcome load(const std::string& dir, EngineConfig config = {}) {
  testing::internal::CaptureStderr();
  Result<EngineState> state = load_engine_state(dir, std::move(config), "out");
  std::istringstream stream(testing::internal::GetCapturedStderr());
  std::vector<std::string> progress;
  for (std::string line; std::getline(stream, line);)
    if (line.rfind("[Quilvane]", 0) == 0) progress.push_back(line);
  return {std::move(state), std::move(progress)};
}

}  // namespace

TEST(IndexFromGtf, FileChainsAreTakenAndDerivedChainsMatchThem) {
  Built built;
  build_directory(built);
  EngineConfig config;
  config.small_rna = true;
  const LoadOutcome with_file = load(built.annot, config);
  ASSERT_TRUE(with_file.state.ok()) << format_core_error(with_file.state.error());
  // Both references point into with_file, which therefore has to outlive the second load and the
  // comparisons.
  const AnnotationIndex& index = *with_file.state.value().index;
  const NovelRegistry& registry = *with_file.state.value().registry;
  EXPECT_EQ(index.hypergraph.entries.size(), 6u);
  EXPECT_EQ(index.hypergraph.chains_from_file, 6u);

  // Without the file every chain is derived from the tables, and is the same.
  std::filesystem::remove(built.annot + "/hyperedges.parquet");
  const LoadOutcome derived = load(built.annot, config);
  ASSERT_TRUE(derived.state.ok());
  const AnnotationIndex& rebuilt = *derived.state.value().index;
  EXPECT_EQ(rebuilt.hypergraph.chains_from_file, 0u);
  // Asserted, not just expected, because the loop uses one index for both vectors.
  ASSERT_EQ(rebuilt.hypergraph.entries.size(), index.hypergraph.entries.size());
  for (size_t i = 0; i < index.hypergraph.entries.size(); ++i) {
    const HypergraphEntry& a = index.hypergraph.entries[i];
    const HypergraphEntry& b = rebuilt.hypergraph.entries[i];
    SCOPED_TRACE(a.transcript.transcript_id);
    ASSERT_TRUE(a.hyperedge && b.hyperedge);
    EXPECT_EQ(a.hyperedge->vertices, b.hyperedge->vertices);
    EXPECT_EQ(a.hyperedge->positions, b.hyperedge->positions);
    EXPECT_EQ(a.hyperedge->edges, b.hyperedge->edges);
    EXPECT_EQ(a.hyperedge->minus, b.hyperedge->minus);
    EXPECT_EQ(a.hyperedge->chromosome, b.hyperedge->chromosome);
  }

  // The chains run 5' to 3': descending on the minus strand.
  for (const HypergraphEntry& entry : index.hypergraph.entries) {
    const auto& positions = entry.hyperedge->positions;
    if (entry.hyperedge->minus)
      EXPECT_TRUE(std::is_sorted(positions.rbegin(), positions.rend())) << entry.transcript.transcript_id;
    else
      EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << entry.transcript.transcript_id;
  }

  // The rest of the index agrees with the annotation.
  EXPECT_EQ(index.consistency_index.entries.size(), 4u);
  ASSERT_TRUE(index.approximate_chains);
  // The minus bucket with three exons holds TB1, the plus bucket with two holds TA2.
  EXPECT_EQ(chain_bucket(*index.approximate_chains, "chr1", true, 3).size(), 1u);
  EXPECT_EQ(chain_bucket(*index.approximate_chains, "chr1", false, 2).size(), 1u);
  const IntronSites& chr1 = index.intron_sites.at("chr1");
  // TA1 has the introns 1200-2000 and 2300-4000, TA2 has 1200-4000, and the shared sites are
  // listed once. On the minus strand TB1 runs 11000 to 9100 and 9000 to 8500, and TB2 runs 11000
  // to 8500, so the first sites are the higher ends.
  EXPECT_EQ(chr1.plus_first, (std::vector<int64_t>{1200, 2300}));
  EXPECT_EQ(chr1.plus_second, (std::vector<int64_t>{2000, 4000}));
  EXPECT_EQ(chr1.minus_first, (std::vector<int64_t>{9000, 11000}));
  EXPECT_EQ(chr1.minus_second, (std::vector<int64_t>{8500, 9100}));
  ASSERT_TRUE(index.small_rna_table);
  ASSERT_EQ(index.small_rna_table->by_transcript.size(), 1u);
  EXPECT_TRUE(index.small_rna_table->by_transcript.begin()->second.nested);  // inside the last exon of GA
  // New ids continue from the registry's counters, so these must agree with what the tables
  // themselves contain.
  const IndexCounters tables = counters_from_tables(index.transcript_table, index.vertex_positions, index.known_edges);
  EXPECT_EQ(registry.id_counters.genes.load(), tables.genes);
  EXPECT_EQ(registry.id_counters.transcripts.load(), tables.transcripts);
  EXPECT_EQ(registry.id_counters.vertex.load(), tables.vertex);
  EXPECT_EQ(registry.id_counters.edge.load(), tables.edge);
  std::vector<bool> minus;
  for (const TranscriptSpan& span : transcripts_overlapping(index.transcript_trees, "chr2", 0, 1000))
    minus.push_back(span.minus);
  EXPECT_EQ(minus, std::vector<bool>{true});
  // The key joins chromosome and strand. The point query at 500 falls inside TC1, which spans 300
  // to 900.
  EXPECT_EQ(index.mono_exon_trees.query("chr2_-", 500, 500).size(), 1u);
}

TEST(IndexFromGtf, EachOptionalFileMayBeMissing) {
  const std::string hypergraph_all = "[Quilvane] Annotation hypergraph: 6 hyperedges (6 chains from hyperedges.parquet)";
  const std::string hypergraph_none = "[Quilvane] Annotation hypergraph: 6 hyperedges (0 chains from hyperedges.parquet)";
  const std::string trees = "[Quilvane] Built transcript trees (4 multi-exon, 2 mono-exon)";
  const std::string approximate =
      "[Quilvane] Approximate chain assignment enabled (tolerance 50 bp, chain-first, annotated sites locked)";
  const std::string consistency =
      "[Quilvane] Consistency-based assignment: 4 annotated multi-exon chains indexed (unique-parent ISM "
      "BelowNovelFloor, nested FSM ambiguity off)";
  Built built;
  build_directory(built);
  const LoadOutcome complete = load(built.annot);
  ASSERT_TRUE(complete.state.ok());
  // Must hold before the third line is read by index just below.
  ASSERT_EQ(complete.progress.size(), 5u);
  // The vertex and edge totals are not spelled out. Only the start of the line is checked, for
  // four genes and six transcripts, and the whole line then serves as the expected text for the
  // reduced directories.
  const std::string counters = complete.progress[2];
  EXPECT_EQ(counters.rfind("[Quilvane] Loaded counters: genes=4, transcripts=6, vertices=", 0), 0u) << counters;
  EXPECT_EQ(complete.progress, (std::vector<std::string>{hypergraph_all, trees, counters, approximate, consistency}));

  struct Case {
    const char* removed;
    std::vector<std::string> progress;
  };
  // Removing genes.parquet changes no line, removing counters.json drops the counter line alone,
  // and removing hyperedges.parquet still gives six hyperedges but none from the file.
  const Case cases[] = {
      {"genes.parquet", {hypergraph_all, trees, counters, approximate, consistency}},
      {"counters.json", {hypergraph_all, trees, approximate, consistency}},
      {"hyperedges.parquet", {hypergraph_none, trees, counters, approximate, consistency}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    // A new directory for each case, so that exactly one file is missing at a time.
    Built variant;
    build_directory(variant);
    std::filesystem::remove(variant.annot + "/" + c.removed);
    const LoadOutcome outcome = load(variant.annot);
    ASSERT_TRUE(outcome.state.ok()) << format_core_error(outcome.state.error());
    EXPECT_EQ(outcome.progress, c.progress);
    // Without genes.parquet the strands come from the vertex-to-gene table, to the same effect here.
    std::vector<bool> minus;
    for (const TranscriptSpan& span :
         transcripts_overlapping(outcome.state.value().index->transcript_trees, "chr1", 0, 20000))
      minus.push_back(span.minus);
    // Sorting makes the check independent of the order in which the tree reports its spans. False
    // sorts before true: TA1, TA2 and TS1 are plus, TB1 and TB2 are minus.
    std::sort(minus.begin(), minus.end());
    EXPECT_EQ(minus, (std::vector<bool>{false, false, false, true, true}));
  }
}
