// The run's model stages: renumbering, the annotation id rewrite,
// unique-parent ISM assignment, end anchoring, the end check, the read-count
// limit of a run and the run's own small tables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "classify/transcript_utils.h"
#include "core/attribute_interner.h"
#include "core/logger.h"
#include "engine_support.h"
#include "index_fixture.h"
#include "io/annotation_rows.h"
#include "io/observed_table.h"
#include "io/parquet_io.h"
#include "run/annotation_engine.h"

namespace {

using namespace quilvane;
using index_fixture::Annotation;
using index_fixture::TempDir;

SharedText text(const std::string& value) { return std::make_shared<const std::string>(value); }

NovelTranscript transcript(int64_t id, int64_t gene, int64_t start_exon, std::optional<std::string> jn_path,
                           int64_t end_exon, int64_t start_pos, int64_t end_pos, int32_t n_exons,
                           const std::string& chromosome = "chr1") {
  NovelTranscript t;
  t.transcript_id = id;
  t.gene_id = gene;
  t.start_exon = start_exon;
  t.jn_path = std::move(jn_path);
  t.end_exon = end_exon;
  t.start_pos = start_pos;
  t.end_pos = end_pos;
  t.n_exons = n_exons;
  t.chromosome = chromosome;
  return t;
}

// ---------------------------------------------------------------------------
// Renumbering

TEST(Renumbering, EmptyModelSetGivesEmptyMaps) {
  NovelModelSet models;
  const RenumberMaps maps = renumber_novel_transcripts(models, IdBases{10, 20, 30, 40}, {}, {});
  EXPECT_TRUE(maps.vertex_ids.empty() && maps.edge_ids.empty() && maps.gene_ids.empty() &&
              maps.transcript_ids.empty());
}

TEST(Renumbering, StableOrderFromTheBases) {
  const IdBases bases{100, 200, 300, 400};
  NovelModelSet models;
  // Vertices: chr1:500, chr1:100 twice (one object), chr0:900.
  models.novel_locations = {{330, "chr1", 500}, {320, "chr1", 100}, {320, "chr1", 100}, {325, "chr0", 900}};
  // Edges over the new vertices (301 chr0:900, 302 chr1:100, 303 chr1:500):
  // an intron and an exon with the same ends, and a reference-vertex edge.
  models.novel_edges = {{450, 320, 330, true, false}, {440, 320, 330, false, false}, {460, 325, 7, false, true}};
  models.novel_genes = {{150, "chr1", 10, 20, true}, {160, "chr1", 500, 900, false}, {170, "chr0", 5, 6, true}};
  // Two transcripts with one structure: the earlier first read wins; a third
  // without a junction path sorts before an otherwise equal one with a path;
  // a transcript without reads sorts last.
  models.novel_transcripts = {
      transcript(210, 150, 440, std::string("450,bad,,7"), 460, 100, 900, 3),
      transcript(211, 150, 440, std::string("450,bad,,7"), 460, 100, 900, 3),
      transcript(212, 160, 440, std::nullopt, 460, 100, 900, 3),
      transcript(213, 160, 5, std::nullopt, 5, 50, 60, 1),
  };
  const FirstReadIndex first = {{210, 9}, {211, 4}, {212, 20}};
  models.abundance_counts[AbundanceKey{150, 210, text("ds")}] = 3;
  models.abundance_counts[AbundanceKey{7, 5, text("ds")}] = 2;  // reference ids stay
  const std::vector<NovelTranscript> dropped = {transcript(214, 170, 440, std::nullopt, 440, 1, 2, 1, "chr0")};

  const RenumberMaps maps = renumber_novel_transcripts(models, bases, dropped, first);

  EXPECT_EQ(maps.vertex_ids.to_map(), (IdMap{{325, 301}, {320, 302}, {330, 303}}));
  // Edge order: (301, 7), then exon before intron for (302, 303).
  EXPECT_EQ(maps.edge_ids.to_map(), (IdMap{{460, 401}, {440, 402}, {450, 403}}));
  // Genes: chr0 first, then on chr1 the plus gene before the minus one.
  EXPECT_EQ(maps.gene_ids.to_map(), (IdMap{{170, 101}, {160, 102}, {150, 103}}));
  // Transcripts: 213 (start 50) first; 212 (no path) before 211 and 210,
  // 211 (first read 4) before 210; the dropped one above them all.
  EXPECT_EQ(maps.transcript_ids.to_map(), (IdMap{{213, 201}, {212, 202}, {211, 203}, {210, 204}, {214, 205}}));

  // The model set now names final ids and is ordered by them.
  std::vector<int64_t> location_ids;
  for (const NovelLocation& location : models.novel_locations) location_ids.push_back(location.location_id);
  EXPECT_EQ(location_ids, (std::vector<int64_t>{301, 302, 302, 303}));
  ASSERT_EQ(models.novel_edges.size(), 3u);
  EXPECT_EQ(models.novel_edges[0].edge_id, 401);
  EXPECT_EQ(models.novel_edges[0].v1, 301);
  EXPECT_EQ(models.novel_edges[0].v2, 7);
  EXPECT_EQ(models.novel_edges[2].edge_id, 403);
  EXPECT_TRUE(models.novel_edges[2].intron);
  EXPECT_EQ(models.novel_genes.front().gene_id, 101);
  ASSERT_EQ(models.novel_transcripts.size(), 4u);
  const NovelTranscript& last = models.novel_transcripts.back();
  EXPECT_EQ(last.transcript_id, 204);
  EXPECT_EQ(last.gene_id, 103);
  EXPECT_EQ(last.start_exon, 402);
  EXPECT_EQ(last.end_exon, 401);
  EXPECT_EQ(last.jn_path, std::optional<std::string>("403,bad,,7"));
  EXPECT_EQ(models.abundance_counts.size(), 2u);
  EXPECT_EQ((models.abundance_counts[AbundanceKey{103, 204, text("ds")}]), 3);
  EXPECT_EQ((models.abundance_counts[AbundanceKey{7, 5, text("ds")}]), 2);
}

TEST(Renumbering, JunctionPathPieces) {
  const DenseIdMap edges = {{17, 1017}, {-3, 3}};
  EXPECT_EQ(rewrite_junction_path(std::nullopt, edges), std::nullopt);
  EXPECT_EQ(rewrite_junction_path(std::string("17,18,19"), edges), std::optional<std::string>("1017,18,19"));
  EXPECT_EQ(rewrite_junction_path(std::string(" 17 ,+17,-3,,x1,007"), edges),
            std::optional<std::string>("1017,1017,3,,x1,7"));
  EXPECT_EQ(rewrite_junction_path(std::string(",\xC2\xA0" "17\xE3\x80\x80,"), edges),
            std::optional<std::string>(",1017,"));
  EXPECT_EQ(rewrite_junction_path(std::string("99999999999999999999"), edges),
            std::optional<std::string>("99999999999999999999"));
}

// ---------------------------------------------------------------------------
// Annotation id rewrite

TEST(AnnotationRemap, FinalIdsAndDroppedModels) {
  TempDir dir;
  const std::string path = dir.file("annotations.parquet");
  auto row = [](int64_t id, const std::string& attribute, const std::string& value) {
    return AnnotationRow{id, text("run"), text("Quilvane"), text(attribute), text(value)};
  };
  const std::vector<AnnotationRow> rows = {
      row(5, "gene_name", "ALPHA"),                         // a reference gene: unchanged
      row(150, "gene_id", "QUILVAG000000150"),              // renumbered gene
      row(150, "gene_name", "QUILVAT000000150"),            // other letter: value unchanged
      row(210, "transcript_id", "QUILVAT000000210"),        // renumbered transcript
      row(210, "NIC_transcript", "TRUE"),
      row(211, "ISM-prefix_transcript", "TRUE"),            // novel, not renumbered: dropped
      row(212, "transcript_status", "NOVEL"),               // dropped for lack of reads
      row(213, "transcript_name", "QUILVAT000000213"),      // merged into 210
      row(440, "exon_status", "NOVEL"),                     // renumbered edge
      row(441, "exon_status", "NOVEL"),                     // novel edge without a number: dropped
      row(12, "exon_status", "NOVEL"),                      // reference edge kept
      row(999, "fusion_novel", "TRUE"),                     // other class
      row(170, "intergenic_novel", "TRUE"),                 // gene class, not renumbered: dropped
  };
  ASSERT_TRUE(write_annotation_table(path, rows).ok());
  RenumberMaps maps;
  maps.gene_ids = {{150, 101}};
  maps.transcript_ids = {{210, 201}};
  maps.edge_ids = {{440, 401}};
  ASSERT_TRUE(remap_annotation_ids(path, maps, {212}, IdMap{{213, 210}}, IdBases{100, 200, 300, 400}, "QUILVA", 9)
                  .ok());
  Result<Table> table = read_parquet_table(path);
  ASSERT_TRUE(table.ok());
  std::vector<std::string> got;
  for (size_t r = 0; r < static_cast<size_t>(table->num_rows()); ++r)
    got.push_back(std::to_string((*table)[0].int64s[r]) + " " + (*table)[3].strings[r] + " " + (*table)[4].strings[r]);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "5 gene_name ALPHA", "101 gene_id QUILVAG000000101", "101 gene_name QUILVAT000000150",
                     "201 transcript_id QUILVAT000000201", "201 NIC_transcript TRUE",
                     "201 transcript_name QUILVAT000000201", "401 exon_status NOVEL", "12 exon_status NOVEL",
                     "999 fusion_novel TRUE"}));
  EXPECT_NE(::access(dir.file("annotations.parquet.remap").c_str(), F_OK), 0);

  // Every row dropped: a valid file with the schema and no rows.
  ASSERT_TRUE(write_annotation_table(path, std::vector{row(211, "transcript_status", "NOVEL")}).ok());
  ASSERT_TRUE(remap_annotation_ids(path, RenumberMaps{}, {}, {}, IdBases{100, 200, 300, 400}, "QUILVA", 9).ok());
  Result<Table> empty = read_parquet_table(path);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->num_rows(), 0);
  EXPECT_EQ(empty->schema(), annotations_schema());
  // No file: nothing to do.
  EXPECT_TRUE(remap_annotation_ids(dir.file("none.parquet"), RenumberMaps{}, {}, {}, IdBases{}, "QUILVA", 9).ok());
  EXPECT_NE(::access(dir.file("none.parquet").c_str(), F_OK), 0);
}

// ---------------------------------------------------------------------------
// Stages that read the engine

class RunEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    init_logger();
    g1 = a.add_gene("chr1", "+", 1000, 4400);
    t1 = a.add_transcript(g1, "chr1", "+", {{1000, 1200}, {2000, 2200}, {3000, 3500}});
    t2 = a.add_transcript(g1, "chr1", "+", {{1000, 1200}, {3000, 3500}});
    ASSERT_TRUE(index_fixture::write_directory(a, annot.path()).ok());
    testing::internal::CaptureStderr();
    Result<EngineState> loaded = load_engine_state(annot.path(), EngineConfig{}, out.path());
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded.ok()) << format_core_error(loaded.error());
    state = std::make_unique<EngineState>(std::move(loaded).value());
  }
  CompactRead compact(int64_t gene, int64_t transcript_id, uint8_t hint_flags, int64_t start = 0, int64_t end = 0) {
    CompactRead read;
    read.gene_id = gene;
    read.transcript_id = transcript_id;
    read.hint_flags = hint_flags;
    read.set_start_pos(start);
    read.set_end_pos(end);
    read.set_dataset(interned_name("ds"));
    read.set_chromosome(interned_name("chr1"));
    return read;
  }

  Annotation a;
  TempDir annot;
  TempDir out;
  int64_t g1 = 0, t1 = 0, t2 = 0;
  std::unique_ptr<EngineState> state;
};

TEST_F(RunEngine, UniqueParentCandidatesRepeatedAndDissolved) {
  state->config.assign_unique_ism = UniqueIsmMode::Always;
  // Reads 0 and 1 leave model 50, read 2 stays on it; model 51 loses its only
  // read; read 3 names a parent that is not annotated; read 4 is on its parent.
  std::vector<CompactRead> reads = {compact(9, 50, 1), compact(9, 50, 1), compact(9, 50, 1), compact(9, 51, 1),
                                    compact(g1, t2, 1), compact(9, 52, 1)};
  const std::vector<UniqueParentCandidate> candidates = {{0, t1}, {0, t1}, {1, t2}, {3, 777}, {4, t2},
                                                                 {5, t1}};
  UniqueIsmResult result = assign_unique_parent_isms(*state, reads, candidates);
  EXPECT_EQ(result.moved, 3u);  // reads 0, 1 and 5; the repeat of read 0 finds it on its parent
  EXPECT_EQ(result.dissolved, 1u);  // 52; 50 keeps read 2
  EXPECT_EQ(reads[0].transcript_id, t1);
  EXPECT_EQ(reads[0].gene_id, g1);
  EXPECT_EQ(reads[0].hint_flags, 9);
  EXPECT_EQ(reads[1].transcript_id, t2);
  EXPECT_EQ(reads[3].transcript_id, 51);
  EXPECT_EQ(reads[4].hint_flags, 1);  // not moved, not marked

  // The support set is taken before the moves: moving onto t1 does not
  // block the next candidate of t1.
  state->config.assign_unique_ism = UniqueIsmMode::NoFsmParent;
  std::vector<CompactRead> again = {compact(9, 60, 1), compact(9, 61, 1), compact(g1, t2, 8)};
  result = assign_unique_parent_isms(*state, again, std::vector<UniqueParentCandidate>{{0, t1}, {1, t1}, {1, t2}});
  EXPECT_EQ(result.moved, 2u);
  EXPECT_EQ(again[1].transcript_id, t1);
}

TEST_F(RunEngine, AnchoringMovesEndsToPeaksAndReads) {
  const AnnotationIndex& index = *state->index;
  NovelRegistry& registry = *state->registry;
  const int64_t v1000 = a.vertex("chr1", 1000), v1200 = a.vertex("chr1", 1200);
  const int64_t v2000 = a.vertex("chr1", 2000), v3500 = a.vertex("chr1", 3500), v3000 = a.vertex("chr1", 3000);
  const int64_t exon_first = a.edge(v1000, v1200, "exon", "+");
  const int64_t exon_last = a.edge(v3000, v3500, "exon", "+");
  const int64_t intron = a.edge(v1200, v3000, "intron", "+");
  const int64_t vertex_base = registry.id_counters.vertex.load();
  const int64_t edge_base = registry.id_counters.edge.load();

  NovelModelSet models;
  // A two-exon novel model on annotated edges, and a one-exon model.
  models.novel_transcripts = {transcript(100, g1, exon_first, std::to_string(intron), exon_last, 1000, 3500, 2),
                              transcript(101, g1, exon_first, std::nullopt, exon_first, 1000, 1200, 1)};
  models.novel_transcripts[0].start_vertex = v1000;
  models.novel_transcripts[0].end_vertex = v3500;
  models.novel_transcripts[1].start_vertex = v1000;
  models.novel_transcripts[1].end_vertex = v1200;
  std::vector<CompactRead> reads = {compact(g1, 100, 0, 1010, 3480), compact(g1, 100, 0, 1010, 3490),
                                    compact(g1, 100, 0, 1020, 3490), compact(g1, 100, 0, 1020, 3460),
                                    compact(g1, 101, 0, 2000, 1150), compact(g1, 101, 0, 999, 1150)};
  std::vector<ReadEndSupport> ends(reads.size());
  for (ReadEndSupport& end : ends) end.supported = true;
  // Model 100: TSS peaks 1010 and 1005 with two reads each (the smaller
  // wins); no TES peak, so the most common read end (3490).
  ends[0].tss_peak = 1010;
  ends[1].tss_peak = 1010;
  ends[2].tss_peak = 1005;
  ends[3].tss_peak = 1005;
  ends[5].supported = false;  // read 5 does not count
  const std::vector<uint8_t> flags(reads.size(), 1);
  const FirstReadIndex first = {{100, 0}, {101, 4}};

  // Without end support nothing moves.
  NovelModelSet unchanged = models;
  EXPECT_EQ(anchor_novel_ends(*state, unchanged, reads, flags, {}, first), 0u);
  EXPECT_EQ(unchanged.novel_transcripts[0].start_pos, 1000);

  const uint64_t moved = anchor_novel_ends(*state, models, reads, flags, ends, first);
  EXPECT_EQ(moved, 3u);  // model 100 both ends; model 101 its end only
  const NovelTranscript& two = models.novel_transcripts[0];
  EXPECT_EQ(two.start_pos, 1005);
  EXPECT_EQ(two.end_pos, 3490);
  EXPECT_EQ(two.start_vertex, vertex_base + 1);
  EXPECT_EQ(two.end_vertex, vertex_base + 2);
  EXPECT_EQ(two.start_exon, edge_base + 1);
  EXPECT_EQ(two.end_exon, edge_base + 2);
  // The one-exon model's start target (2000) lies past its kept end vertex
  // (1200): the start stays, and the end moves to the reads' end at 1150 with
  // a new edge from the kept start vertex that both exon ends name.
  const NovelTranscript& one = models.novel_transcripts[1];
  EXPECT_EQ(one.start_pos, 1000);
  EXPECT_EQ(one.start_vertex, v1000);
  EXPECT_EQ(one.end_pos, 1150);
  EXPECT_EQ(one.end_vertex, vertex_base + 3);
  EXPECT_EQ(one.start_exon, one.end_exon);
  ASSERT_EQ(models.novel_locations.size(), 3u);
  EXPECT_EQ(models.novel_locations[0].position, 1005);
  EXPECT_EQ(models.novel_locations[1].position, 3490);
  EXPECT_EQ(models.novel_locations[2].position, 1150);
  ASSERT_EQ(models.novel_edges.size(), 3u);
  EXPECT_EQ(models.novel_edges[0].v1, vertex_base + 1);
  EXPECT_EQ(models.novel_edges[0].v2, v1200);
  EXPECT_FALSE(models.novel_edges[0].intron);
  EXPECT_EQ(models.novel_edges[2].v1, v1000);
  EXPECT_EQ(models.novel_edges[2].v2, vertex_base + 3);
}

TEST_F(RunEngine, AnchoringNeverPassesTheKeptVertex) {
  // A 20-bp first exon 1180-1200 on a novel vertex; the TSS peak target lies
  // past the kept vertex (1210) or outside the exon (1170), on either strand.
  const int64_t v1200 = a.vertex("chr1", 1200), v3000 = a.vertex("chr1", 3000), v3500 = a.vertex("chr1", 3500);
  const int64_t intron = a.edge(v1200, v3000, "intron", "+");
  const int64_t exon_last = a.edge(v3000, v3500, "exon", "+");
  struct Case {
    int64_t peak;
    int64_t expected_start;
    uint64_t expected_moved;
  };
  for (const Case& c : {Case{1210, 1180, 0}, Case{1200, 1180, 0}, Case{1170, 1170, 1}}) {
    NovelModelSet models;
    const int64_t v1180 = 900001;
    models.novel_locations = {{v1180, "chr1", 1180}};
    models.novel_edges = {{800001, v1180, v1200, false, false}};
    models.novel_transcripts = {transcript(100, g1, 800001, std::to_string(intron), exon_last, 1180, 3500, 2)};
    models.novel_transcripts[0].start_vertex = v1180;
    models.novel_transcripts[0].end_vertex = v3500;
    std::vector<CompactRead> reads = {compact(g1, 100, 0, 1185, 3500), compact(g1, 100, 0, 1185, 3500)};
    std::vector<ReadEndSupport> ends(reads.size());
    for (ReadEndSupport& end : ends) {
      end.supported = true;
      end.tss_peak = c.peak;
      end.tes_peak = 3500;
    }
    const std::vector<uint8_t> flags(reads.size(), 1);
    EXPECT_EQ(anchor_novel_ends(*state, models, reads, flags, ends, {{100, 0}}), c.expected_moved) << c.peak;
    EXPECT_EQ(models.novel_transcripts[0].start_pos, c.expected_start) << c.peak;
    if (c.expected_moved == 0) EXPECT_EQ(models.novel_transcripts[0].start_exon, 800001) << c.peak;
  }
  // Minus strand: the 5' end lies at the high side, so a target below the
  // kept vertex stays and one above it moves.
  for (const Case& c : {Case{3000, 3520, 0}, Case{3530, 3530, 1}}) {
    NovelModelSet models;
    const int64_t v3520 = 900002;
    models.novel_locations = {{v3520, "chr1", 3520}};
    models.novel_edges = {{800002, v3520, v3500, false, true}, {800003, v3500, v1200, true, true},
                          {800004, v1200, a.vertex("chr1", 1000), false, true}};
    models.novel_transcripts = {transcript(100, g1, 800002, "800003", 800004, 3520, 1000, 2)};
    models.novel_transcripts[0].start_vertex = v3520;
    models.novel_transcripts[0].end_vertex = a.vertex("chr1", 1000);
    std::vector<CompactRead> reads = {compact(g1, 100, 0, 3515, 1000), compact(g1, 100, 0, 3515, 1000)};
    std::vector<ReadEndSupport> ends(reads.size());
    for (ReadEndSupport& end : ends) {
      end.supported = true;
      end.tss_peak = c.peak;
      end.tes_peak = 1000;
    }
    const std::vector<uint8_t> flags(reads.size(), 1);
    EXPECT_EQ(anchor_novel_ends(*state, models, reads, flags, ends, {{100, 0}}), c.expected_moved) << c.peak;
    EXPECT_EQ(models.novel_transcripts[0].start_pos, c.expected_start) << c.peak;
  }
}

TEST_F(RunEngine, AnchoringAOneExonModelThroughAnEdgeThereBefore) {
  // A one-exon model 1100-1200 whose start moves onto an exon edge that was
  // there before (annotated, or the run's own and no model's outer edge):
  // its end then moves from that edge's start vertex.
  const int64_t v1000 = a.vertex("chr1", 1000), v1200 = a.vertex("chr1", 1200);
  const int64_t exon_first = a.edge(v1000, v1200, "exon", "+");
  const int64_t v1100 = 900001, v950 = 900002;
  struct Case {
    int64_t peak;
    int64_t start_vertex;
    int64_t start_exon;
  };
  for (const Case& c : {Case{1000, v1000, exon_first}, Case{950, v950, 800002}}) {
    const int64_t vertex_base = state->registry->id_counters.vertex.load();
    const int64_t edge_base = state->registry->id_counters.edge.load();
    NovelModelSet models;
    models.novel_locations = {{v1100, "chr1", 1100}, {v950, "chr1", 950}};
    models.novel_edges = {{800001, v1100, v1200, false, false}, {800002, v950, v1200, false, false}};
    models.novel_transcripts = {transcript(102, g1, 800001, std::nullopt, 800001, 1100, 1200, 1)};
    models.novel_transcripts[0].start_vertex = v1100;
    models.novel_transcripts[0].end_vertex = v1200;
    std::vector<CompactRead> reads = {compact(g1, 102, 0, 1105, 1150), compact(g1, 102, 0, 1105, 1150)};
    std::vector<ReadEndSupport> ends(reads.size());
    for (ReadEndSupport& end : ends) {
      end.supported = true;
      end.tss_peak = c.peak;
    }
    const std::vector<uint8_t> flags(reads.size(), 1);
    EXPECT_EQ(anchor_novel_ends(*state, models, reads, flags, ends, {{102, 0}}), 2u) << c.peak;
    const NovelTranscript& one = models.novel_transcripts[0];
    EXPECT_EQ(one.start_pos, c.peak);
    EXPECT_EQ(one.start_vertex, c.start_vertex);
    EXPECT_EQ(one.end_pos, 1150) << c.peak;
    EXPECT_EQ(one.end_vertex, vertex_base + 1) << c.peak;
    EXPECT_EQ(one.start_exon, edge_base + 1) << c.peak;
    EXPECT_EQ(one.end_exon, one.start_exon);
    ASSERT_EQ(models.novel_edges.size(), 3u) << c.peak;
    EXPECT_EQ(models.novel_edges[2].v1, c.start_vertex);
    EXPECT_EQ(models.novel_edges[2].v2, vertex_base + 1);
  }
}

TEST_F(RunEngine, EndCheckCountsEdgesOffTheirVertices) {
  const int64_t v1000 = a.vertex("chr1", 1000), v1200 = a.vertex("chr1", 1200), v3500 = a.vertex("chr1", 3500);
  const int64_t exon_first = a.edge(v1000, v1200, "exon", "+");
  NovelModelSet models;
  models.novel_transcripts = {transcript(100, g1, exon_first, std::nullopt, exon_first, 1000, 1200, 1),
                              transcript(101, g1, exon_first, std::nullopt, 9999, 1000, 1200, 1),
                              transcript(102, g1, 9000, std::nullopt, 9001, 1000, 1200, 1)};
  models.novel_transcripts[0].start_vertex = v3500;  // off at both ends
  models.novel_transcripts[0].end_vertex = v3500;
  models.novel_edges = {{9000, v1000, v1200, false, false}};
  models.novel_transcripts[2].start_vertex = v1000;
  testing::internal::CaptureStderr();
  check_novel_model_ends("before end anchoring", models, *state->index);
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line, "[Quilvane] End check before end anchoring: 3 novel models, start edge off its vertex 1, end edge "
                  "off its vertex 1, edges missing 2\n");
}

ReadRecord mono_read(const std::string& name, int64_t start, int64_t end) {
  ReadRecord read;
  read.read_name = name;
  read.chromosome = "chr1";
  read.positions = {start, end};
  read.start = start;
  read.end = end;
  read.read_length = end - start + 1;
  read.n_exons = 1;
  return read;
}

// Read indexes must not wrap: the run refuses the batch that would pass
// 2^31 - 1 reads before numbering any of it.
TEST_F(RunEngine, RunFailsBeforeReadIndexesWrap) {
  PipelineRun run;
  Result<StreamedTableWriter> annotations = open_table_writer(out.file("annotations.parquet"), annotations_schema());
  Result<StreamedTableWriter> spill = open_table_writer(out.file("observed.spill.parquet"), observed_schema());
  ASSERT_TRUE(annotations.ok() && spill.ok());
  run.annotation_writer = std::move(annotations).value();
  run.spill_writer = std::move(spill).value();
  run.total_reads = kMaxRunReads - 1;
  uint64_t loaded = 0;
  BatchContext context{run, *state, text("ds"), loaded};

  testing::internal::CaptureStderr();
  Status refused = annotate_batch(context, {mono_read("a", 1000, 1200), mono_read("b", 1000, 1200)});
  const std::string quiet = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Configuration);
  EXPECT_NE(refused.error().text.find("2147483647"), std::string::npos);
  EXPECT_EQ(quiet, "");  // nothing was annotated
  EXPECT_EQ(run.total_reads, kMaxRunReads - 1);
  EXPECT_EQ(run.spill_writer.rows_written(), 0u);

  // One more read reaches the limit exactly; its index still fits.
  testing::internal::CaptureStderr();
  Status accepted = annotate_batch(context, {mono_read("c", 1000, 1200)});
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(accepted.ok()) << format_core_error(accepted.error());
  ASSERT_EQ(run.reads.size(), 1u);
  EXPECT_EQ(run.reads[0].read_idx, 2147483646u);
  EXPECT_EQ(run.total_reads, kMaxRunReads);
  EXPECT_EQ(loaded, 1u);
}

// ---------------------------------------------------------------------------
// The run's own tables

TEST(RunOwnTables, AbundanceOrder) {
  TempDir dir;
  AbundanceCounts counts;
  counts[AbundanceKey{2, 5, text("ab")}] = 1;
  counts[AbundanceKey{2, 5, text("a")}] = 4;
  counts[AbundanceKey{2, 3, text("z")}] = 2;
  counts[AbundanceKey{-1, 9, text("a")}] = 7;
  counts[AbundanceKey{1, 1, text("a")}] = 0;  // skipped
  ASSERT_TRUE(write_abundance(dir.file("abundance.parquet"), counts).ok());
  Result<Table> table = read_parquet_table(dir.file("abundance.parquet"));
  ASSERT_TRUE(table.ok());
  EXPECT_EQ((*table)[0].int64s, (std::vector<int64_t>{-1, 2, 2, 2}));
  EXPECT_EQ((*table)[1].int64s, (std::vector<int64_t>{9, 3, 5, 5}));
  EXPECT_EQ((*table)[2].strings, (std::vector<std::string>{"a", "z", "a", "ab"}));
  EXPECT_EQ((*table)[3].int64s, (std::vector<int64_t>{7, 2, 4, 1}));
}

TEST(RunOwnTables, SmallRnaJsonInTranscriptOrder) {
  TempDir dir;
  SmallRnaTable table;
  table.by_transcript[12] = SmallRna{500, 600, true, false};
  table.by_transcript[3] = SmallRna{-5, 90, false, true};
  ASSERT_TRUE(write_small_rna_transcripts(table, dir.path()).ok());
  std::ifstream in(dir.file("small_rna_transcripts.json"));
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "[[3,{\"lo\":-5,\"hi\":90,\"minus\":false,\"nested\":true}],"
                           "[12,{\"lo\":500,\"hi\":600,\"minus\":true,\"nested\":false}]]");
  ASSERT_TRUE(write_small_rna_transcripts(SmallRnaTable{}, dir.path()).ok());
  std::ifstream again(dir.file("small_rna_transcripts.json"));
  std::stringstream empty;
  empty << again.rdbuf();
  EXPECT_EQ(empty.str(), "[]");
}

TEST(RunOwnTables, SideFileBesideTheOutputDirectory) {
  EXPECT_EQ(output_path("/data/run1_quilvane_db", "junction_hmm.json"), "/data/run1_junction_hmm.json");
  EXPECT_EQ(output_path("/data/out", "junction_groups.tsv"), "/data/out_junction_groups.tsv");
  EXPECT_EQ(output_path("/data/_quilvane_db", "junction_hmm.json"), "/data/_junction_hmm.json");
  EXPECT_EQ(output_path("run1_quilvane_db", "junction_hmm.json"), "run1_junction_hmm.json");
  EXPECT_EQ(output_path("/data/run1_quilvane_db/", "x"), "/data/run1_x");
  EXPECT_EQ(output_path("/out", "x"), "/out_x");
  EXPECT_EQ(output_path("/", "x"), "/_x");
  // A name that is not UTF-8 gives the empty prefix, as for the cluster directory.
  EXPECT_EQ(output_path("/data/run\xff_quilvane_db", "junction_hmm.json"), "/data/_junction_hmm.json");
  EXPECT_EQ(output_path("/data/run\xff_quilvane_db", "TSS_TES_Clusters"),
            cluster_directory("/data/run\xff_quilvane_db"));
}

}  // namespace
