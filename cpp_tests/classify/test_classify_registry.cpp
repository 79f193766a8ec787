// The novel registry, vertex matching and the id texts, against the
// category annotation; and the whole-item prefix/suffix test of ISMs.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <random>
#include <thread>
#include <unordered_map>

#include "classify/transcript_classifier.h"
#include "classify/transcript_utils.h"
#include "classify/vertex_matching.h"
#include "classify_fixture.h"
#include "core/strfmt.h"
#include "engine_support.h"

namespace {

using namespace quilvane;
using namespace classify_fixture;

EngineState engine(const EngineConfig& config = default_config()) {
  return load_engine(category_annotation().annot_dir, config);
}

int64_t vertex_at(const AnnotationIndex& index, int64_t position) {
  for (const VertexPosition& pair : chromosome_view(index, "chr1").vertices)
    if (pair.position == position) return pair.vertex_id;
  ADD_FAILURE() << "no vertex at " << position;
  return 0;
}

TEST(ClassifyRegistry, VerticesAreRegisteredOnce) {
  const EngineState state = engine();
  const AnnotationIndex& index = *state.index;
  NovelRegistry& registry = *state.registry;
  ClassificationOutputs outputs;
  const int64_t first = register_novel_vertex(registry, "chr1", 1000000, outputs);
  EXPECT_EQ(first, index.annotated_id_counters.vertex + 1);
  EXPECT_EQ(register_novel_vertex(registry, "chr1", 1000000, outputs), first);
  EXPECT_EQ(register_novel_vertex(registry, "chr2", 1000000, outputs), first + 1);
  ASSERT_EQ(outputs.new_locations.size(), 2u);
  EXPECT_EQ(outputs.new_locations[0].location_id, first);
  EXPECT_EQ(outputs.new_locations[0].chromosome, "chr1");
  EXPECT_EQ(outputs.new_locations[0].position, 1000000);
}

TEST(ClassifyRegistry, EdgesKnownOrNovelKeepTheEarliestReadsStrand) {
  const EngineState state = engine();
  const AnnotationIndex& index = *state.index;
  NovelRegistry& registry = *state.registry;
  ClassificationOutputs late;
  ClassificationOutputs early;
  const int64_t v1000 = vertex_at(index, 1000);
  const int64_t v1200 = vertex_at(index, 1200);

  const EdgeRegistration known = lookup_or_add_edge(index, registry, v1000, v1200, EdgeKind::Exon, true, late);
  EXPECT_FALSE(known.novel);
  EXPECT_LE(known.edge_id, index.annotated_id_counters.edge);
  EXPECT_TRUE(late.new_edges.empty());

  // The same vertices as an intron are another edge.
  late.read_ordinal = 7;
  const EdgeRegistration novel = lookup_or_add_edge(index, registry, v1000, v1200, EdgeKind::Intron, true, late);
  EXPECT_TRUE(novel.novel);
  EXPECT_EQ(novel.edge_id, index.annotated_id_counters.edge + 1);
  early.read_ordinal = 3;
  EXPECT_EQ(lookup_or_add_edge(index, registry, v1000, v1200, EdgeKind::Intron, false, early).edge_id, novel.edge_id);
  late.read_ordinal = 9;
  EXPECT_TRUE(lookup_or_add_edge(index, registry, v1000, v1200, EdgeKind::Intron, true, late).novel);

  ASSERT_EQ(late.new_edges.size(), 1u);
  EXPECT_TRUE(late.new_edges[0].minus);  // the creating read's strand
  EXPECT_TRUE(late.new_edges[0].intron);
  EXPECT_TRUE(early.new_edges.empty());
  const std::optional<NovelEdgeEntry> entry = registry.novel_edges.find(EdgeKey{v1000, v1200, EdgeKind::Intron});
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->first_ordinal, 3u);
  EXPECT_EQ(entry->strand, Strand::Plus);
}

TEST(ClassifyRegistry, TranscriptsAreKeyedByTheirInnerEdges) {
  const EngineState state = engine();
  const AnnotationIndex& index = *state.index;
  NovelRegistry& registry = *state.registry;
  NovelTranscriptMap& transcripts = state.registry->novel_transcripts;
  ClassificationOutputs outputs;

  const NovelTranscript one_exon =
      lookup_or_add_novel_transcript(registry, "chr1", 50, 10, 3, std::vector<int64_t>{9, 4},
                                     std::vector<int64_t>{17}, outputs);
  EXPECT_EQ(one_exon.transcript_id, index.annotated_id_counters.transcripts + 1);
  EXPECT_FALSE(one_exon.jn_path.has_value());
  EXPECT_EQ(one_exon.start_exon, 17);
  EXPECT_EQ(one_exon.end_exon, 17);
  EXPECT_EQ(one_exon.start_vertex, 9);
  EXPECT_EQ(one_exon.end_vertex, 4);
  EXPECT_EQ(one_exon.n_exons, 1);
  EXPECT_TRUE(transcripts.contains(novel_chain_key(std::vector<int64_t>{17})));

  const NovelTranscript three_exon = lookup_or_add_novel_transcript(
      registry, "chr1", 100, 900, 3, std::vector<int64_t>{1, 2, 3, 4, 5, 6}, std::vector<int64_t>{5, 8, 6, 9, 7},
      outputs);
  EXPECT_EQ(three_exon.jn_path, "8,6,9");
  EXPECT_EQ(three_exon.n_exons, 3);
  EXPECT_TRUE(transcripts.contains(novel_chain_key(std::vector<int64_t>{6, 8, 9})));
  // Same inner edges, other ends, strand-free and gene-free key: same id.
  const NovelTranscript other_ends = lookup_or_add_novel_transcript(
      registry, "chr1", 120, 950, 4, std::vector<int64_t>{11, 2, 3, 4, 5, 12}, std::vector<int64_t>{1, 9, 6, 8, 2},
      outputs);
  EXPECT_EQ(other_ends.transcript_id, three_exon.transcript_id);
  EXPECT_EQ(other_ends.gene_id, 4);
  EXPECT_EQ(other_ends.start_pos, 120);
  EXPECT_EQ(other_ends.jn_path, "9,6,8");

  ASSERT_EQ(outputs.new_transcripts.size(), 2u);
  EXPECT_EQ(outputs.new_transcripts[1].edge_ids, (std::vector<int64_t>{5, 6, 7, 8, 9}));
  EXPECT_EQ(outputs.new_transcripts[1].transcript.start_pos, 100);
}

TEST(ClassifyRegistry, LocusGenesWidenAndBinTowardMinusInfinity) {
  const EngineState state = engine();
  const AnnotationIndex& index = *state.index;
  NovelRegistry& registry = *state.registry;
  const GeneKey key = locus_gene_key("chr9", 1, Strand::Minus);
  const int64_t gene = register_novel_gene(registry, key, "chr9", 1800, 1500, true);
  EXPECT_EQ(gene, index.annotated_id_counters.genes + 1);
  EXPECT_EQ(register_novel_gene(registry, key, "chr9", 1200, 2100, true), gene);
  const std::optional<NovelGene> stored = registry.novel_genes.find(key);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->start, 1200);
  EXPECT_EQ(stored->end, 2100);
  EXPECT_TRUE(stored->minus);
  EXPECT_NE(register_novel_gene(registry, antisense_gene_key(1, Strand::Minus), "chr9", 1, 2, true), gene);

  EXPECT_EQ(novel_gene_bin(1999, 1000), 1);
  EXPECT_EQ(novel_gene_bin(2000, 1000), 2);
  EXPECT_EQ(novel_gene_bin(-1, 1000), -1);
  EXPECT_EQ(novel_gene_bin(-1000, 1000), -1);
  EXPECT_EQ(novel_gene_bin(1234, 0), 1234);
}

// Workers registering the same keys at once get one id per key, and the
// vertex and edge numbers have no gaps.
TEST(ClassifyRegistry, ConcurrentRegistrationsAgree) {
  const EngineState state = engine();
  const AnnotationIndex& index = *state.index;
  NovelRegistry& registry = *state.registry;
  constexpr int kThreads = 8;
  constexpr int kKeys = 500;
  std::vector<std::vector<int64_t>> vertex_ids(kThreads), edge_ids(kThreads), transcript_ids(kThreads);
  std::vector<ClassificationOutputs> outputs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      outputs[t].read_ordinal = static_cast<uint32_t>(t);
      for (int k = 0; k < kKeys; ++k) {
        const int key = (k * 7 + t * 13) % kKeys;  // each thread in its own order
        const int64_t v = register_novel_vertex(registry, "chrC", 1000 + key, outputs[t]);
        const int64_t e = lookup_or_add_edge(index, registry, v, v + 1, EdgeKind::Exon, t % 2 == 1, outputs[t]).edge_id;
        const int64_t tx = lookup_or_add_novel_transcript(registry, "chrC", 0, 1, 1,
                                                          std::vector<int64_t>{v, v + 1}, std::vector<int64_t>{e},
                                                          outputs[t])
                               .transcript_id;
        vertex_ids[t].resize(kKeys);
        edge_ids[t].resize(kKeys);
        transcript_ids[t].resize(kKeys);
        vertex_ids[t][key] = v;
        edge_ids[t][key] = e;
        transcript_ids[t][key] = tx;
      }
    });
  for (std::thread& thread : threads) thread.join();
  size_t locations = 0, edges = 0, transcripts = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(vertex_ids[t], vertex_ids[0]);
    EXPECT_EQ(edge_ids[t], edge_ids[0]);
    EXPECT_EQ(transcript_ids[t], transcript_ids[0]);
    locations += outputs[t].new_locations.size();
    edges += outputs[t].new_edges.size();
    transcripts += outputs[t].new_transcripts.size();
  }
  EXPECT_EQ(locations, static_cast<size_t>(kKeys));
  EXPECT_EQ(edges, static_cast<size_t>(kKeys));
  EXPECT_EQ(transcripts, static_cast<size_t>(kKeys));
  EXPECT_EQ(registry.id_counters.vertex.load(), index.annotated_id_counters.vertex + kKeys);
  EXPECT_EQ(registry.id_counters.edge.load(), index.annotated_id_counters.edge + kKeys);
  // Strand of the lowest ordinal (thread 0, plus) on every edge.
  registry.novel_edges.for_each([](const EdgeKey&, const NovelEdgeEntry& entry) {
    EXPECT_EQ(entry.first_ordinal, 0u);
    EXPECT_EQ(entry.strand, Strand::Plus);
  });
}

struct TestConsensus {
  int64_t position;
  uint32_t count;
};

TEST(ClassifyVertexMatching, SpliceSiteLayers) {
  const EngineState state = engine();
  const AnnotationIndex& index = *state.index;
  NovelRegistry& registry = *state.registry;
  const ChromosomeView chr1 = chromosome_view(index, "chr1");
  const SiteConsensusLookup none;
  ClassificationOutputs outputs;

  // On an annotated vertex, even when snapped.
  VertexMatch match = match_splice_vertex(index, registry, chr1, 1200, 0, 1, none);
  EXPECT_EQ(match.kind, VertexMatchKind::Vertex);
  EXPECT_EQ(match.value, vertex_at(index, 1200));
  EXPECT_EQ(match.distance, 0);
  // Snapped and off any vertex: kept where it is.
  match = match_splice_vertex(index, registry, chr1, 1203, 0, 1, none);
  EXPECT_EQ(match.kind, VertexMatchKind::Position);
  EXPECT_EQ(match.value, 1203);
  // Annotated vertices 3 bp either side: the lower one.
  match = match_splice_vertex(index, registry, chr1, 110103, 0, 0, none);
  EXPECT_EQ(match.value, vertex_at(index, 110100));
  EXPECT_EQ(match.distance, 3);
  EXPECT_FALSE(match.novel);

  // Novel vertices 2 bp either side: the lower one.
  const int64_t below = register_novel_vertex(registry, "chr1", 114998, outputs);
  register_novel_vertex(registry, "chr1", 115002, outputs);
  match = match_splice_vertex(index, registry, chr1, 115000, 0, 0, none);
  EXPECT_EQ(match.kind, VertexMatchKind::Vertex);
  EXPECT_TRUE(match.novel);
  EXPECT_EQ(match.value, below);
  EXPECT_EQ(match.distance, 2);

  // A site that three reads of the batch put exactly here stays here.
  std::unordered_map<int64_t, TestConsensus> consensus{{115000, {115000, 3}}};
  match = match_splice_vertex(index, registry, chr1, 115000, 0, 0, SiteConsensusLookup(&consensus));
  EXPECT_EQ(match.kind, VertexMatchKind::Position);
  EXPECT_EQ(match.value, 115000);
  consensus[115000].count = 2;
  EXPECT_EQ(match_splice_vertex(index, registry, chr1, 115000, 0, 0, SiteConsensusLookup(&consensus)).value, below);

  // Novel vertices made after the limit was set are not seen.
  registry.novel_vertex_id_limit.store(registry.id_counters.vertex.load());
  register_novel_vertex(registry, "chr1", 116001, outputs);
  match = match_splice_vertex(index, registry, chr1, 116000, 0, 0, none);
  EXPECT_EQ(match.kind, VertexMatchKind::Position);
  EXPECT_EQ(match.value, 116000);
  match = match_splice_vertex(index, registry, chr1, 116001, 0, 0, none);
  EXPECT_EQ(match.kind, VertexMatchKind::Position);
  // A position result moves to the batch's consensus position.
  std::unordered_map<int64_t, TestConsensus> moved{{116000, {116004, 1}}};
  match = match_splice_vertex(index, registry, chr1, 116000, 0, 0, SiteConsensusLookup(&moved));
  EXPECT_EQ(match.value, 116004);
  EXPECT_EQ(match.distance, 4);

  // The extended snap reaches an annotated vertex 10 bp away.
  match = match_splice_vertex(index, registry, chr1, 1210, 0, 0, none);
  EXPECT_EQ(match.kind, VertexMatchKind::Vertex);
  EXPECT_EQ(match.value, vertex_at(index, 1200));
  EXPECT_EQ(match.distance, 10);
}

// A splice distance or extended snap as wide as an int64 means the whole
// chromosome: each site gets what a window of the chromosome's length gives,
// from the nearest annotated vertex on each side or, on a chromosome without
// annotation, the nearest novel vertex however far.
TEST(ClassifyVertexMatching, WindowsAsWideAsAnInt64MatchTheChromosomesLength) {
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  constexpr int64_t kChromosome = int64_t{1} << 21;  // past every position below
  struct Windows {
    const char* name;
    int64_t splice_dist;
    int64_t extended_snap;
  };
  const Windows tables[][2] = {
      {{"splice distance", kHuge, kHuge}, {"splice distance", kChromosome, kChromosome}},
      {{"extended snap", 6, kHuge}, {"extended snap", 6, kChromosome}},
      {{"splice distance, no snap", kHuge, 0}, {"splice distance, no snap", kChromosome, 0}},
  };
  struct Query {
    const char* chromosome;
    int64_t position;
  };
  const Query queries[] = {{"chr1", 1203}, {"chr1", 500000}, {"chr1", 1}, {"chrN", 5100},
                           {"chrN", 9000}, {"chrN", 5000}, {"chrN", 1}, {"chrEmpty", 700}};
  auto matches = [&](const Windows& windows) {
    EngineConfig config = default_config();
    config.max_splice_dist = windows.splice_dist;
    config.max_extended_snap = windows.extended_snap;
    EngineState state = engine(config);
    ClassificationOutputs outputs;
    // Novel vertices on a chromosome the annotation lacks, the far one past
    // the distances looked up one by one.
    register_novel_vertex(*state.registry, "chrN", 5000, outputs);
    register_novel_vertex(*state.registry, "chrN", 5200, outputs);
    register_novel_vertex(*state.registry, "chrN", 1000000, outputs);
    std::vector<VertexMatch> found;
    for (const Query& query : queries) {
      const ChromosomeView view = chromosome_view(*state.index, query.chromosome);
      found.push_back(match_splice_vertex(*state.index, *state.registry, view, query.position, 0, 0, {}));
    }
    return std::pair{std::move(found), vertex_at(*state.index, 1200)};
  };
  for (const auto& [huge, chromosome] : tables) {
    const auto [wide, annotated] = matches(huge);
    const auto [expected, unused] = matches(chromosome);
    ASSERT_EQ(wide.size(), expected.size());
    for (size_t q = 0; q < wide.size(); ++q) {
      EXPECT_EQ(wide[q].kind, expected[q].kind) << huge.name << " " << queries[q].position;
      EXPECT_EQ(wide[q].novel, expected[q].novel) << huge.name << " " << queries[q].position;
      EXPECT_EQ(wide[q].value, expected[q].value) << huge.name << " " << queries[q].position;
      EXPECT_EQ(wide[q].distance, expected[q].distance) << huge.name << " " << queries[q].position;
    }
    // What the chromosome-wide windows give, that the comparison is not of two failures.
    EXPECT_EQ(wide[0].value, annotated) << huge.name;
    EXPECT_EQ(wide[0].distance, 3) << huge.name;
    if (huge.splice_dist == kHuge) {
      EXPECT_TRUE(wide[4].novel) << huge.name;
      EXPECT_EQ(wide[4].distance, 3800) << huge.name;  // the vertex at 5200
      EXPECT_EQ(wide[3].distance, 100) << huge.name;   // 5000 and 5200 equally near: the lower
      EXPECT_EQ(wide[6].distance, 4999) << huge.name;
      EXPECT_EQ(wide[7].kind, VertexMatchKind::Position) << huge.name;
    }
  }
}

TEST(ClassifyVertexMatching, LayerSwitchesAndShortReadSites) {
  EngineConfig config = default_config();
  config.max_splice_dist = 0;
  EngineState state = engine(config);
  ChromosomeView chr1 = chromosome_view(*state.index, "chr1");
  // Without layers 1 and 2 the extended snap still finds a vertex 3 bp away.
  VertexMatch match = match_splice_vertex(*state.index, *state.registry, chr1, 1203, 0, 0, {});
  EXPECT_EQ(match.kind, VertexMatchKind::Vertex);
  EXPECT_EQ(match.distance, 3);

  config.max_splice_dist = 6;
  config.max_extended_snap = 6;
  state = engine(config);
  chr1 = chromosome_view(*state.index, "chr1");
  EXPECT_EQ(match_splice_vertex(*state.index, *state.registry, chr1, 1210, 0, 0, {}).kind, VertexMatchKind::Position);

  // A short-read junction end at the site keeps it off the annotated vertex.
  TempDir dir;
  std::ofstream(dir.file("sj.tab")) << "chr1\t1210\t1900\t1\t1\t0\t5\t0\t20\n";
  Result<EngineState> with_junctions = with_known_junctions(engine(), {dir.file("sj.tab")});
  ASSERT_TRUE(with_junctions.ok());
  const AnnotationIndex& index = *with_junctions->index;
  const NovelRegistry& registry = *with_junctions->registry;
  ASSERT_TRUE(index.short_read_splice_sites.has_value());
  chr1 = chromosome_view(index, "chr1");
  match = match_splice_vertex(index, registry, chr1, 1210, 0, 0, {});
  EXPECT_EQ(match.kind, VertexMatchKind::Position);
  EXPECT_EQ(match.value, 1210);
  // Within layer 1 the short-read sites do not matter.
  EXPECT_EQ(match_splice_vertex(index, registry, chr1, 1205, 0, 0, {}).kind, VertexMatchKind::Vertex);
}

// Searches reuse the position of the previous one; any order of queries
// must find what a plain scan finds.
TEST(ClassifyVertexMatching, NearestVertexMatchesAScanInAnyQueryOrder) {
  std::mt19937 random(5);
  std::vector<VertexPosition> vertices;
  for (int64_t position = 0, id = 1; vertices.size() < 2000; ++id) {
    position += 1 + random() % 40;
    vertices.push_back({position, id});
  }
  const ChromosomeView view{"chrT", vertices};
  for (int query = 0; query < 20000; ++query) {
    const int64_t p = static_cast<int64_t>(random() % 42000) - 500;
    const int64_t reach = random() % 60;
    std::optional<VertexPosition> expected;
    for (const VertexPosition& pair : vertices)
      if (pair.position >= p - reach && pair.position <= p + reach &&
          (!expected || std::llabs(pair.position - p) < std::llabs(expected->position - p)))
        expected = pair;
    const std::optional<VertexPosition> found = nearest_vertex_in_window(view, p, p - reach, p + reach);
    ASSERT_EQ(found.has_value(), expected.has_value()) << p << " " << reach;
    if (found) ASSERT_EQ(found->vertex_id, expected->vertex_id) << p << " " << reach;
  }
}

// A view's first search starts where the position would fall if vertices
// were spread evenly; clustered vertices and positions outside the list's
// span must still find what a scan finds.
TEST(ClassifyVertexMatching, FirstSearchOfAViewOverUnevenVertices) {
  std::vector<VertexPosition> vertices;
  int64_t position = 1000;
  for (int64_t id = 1; id <= 300; ++id) {
    position += id % 50 == 0 ? 100000 : 1 + id % 7;  // dense clusters far apart
    vertices.push_back({position, id});
  }
  for (const int64_t p : {int64_t{-5}, int64_t{1000}, vertices.front().position, vertices.front().position + 3,
                          int64_t{120000}, vertices[149].position, vertices[150].position - 1,
                          vertices.back().position - 1, vertices.back().position, vertices.back().position + 2,
                          int64_t{1} << 40}) {
    for (const int64_t reach : {int64_t{0}, int64_t{2}, int64_t{30}}) {
      std::optional<VertexPosition> expected;
      for (const VertexPosition& pair : vertices)
        if (pair.position >= p - reach && pair.position <= p + reach &&
            (!expected || std::llabs(pair.position - p) < std::llabs(expected->position - p)))
          expected = pair;
      const ChromosomeView fresh{"chrT", vertices, kNoHint};
      const std::optional<VertexPosition> found = nearest_vertex_in_window(fresh, p, p - reach, p + reach);
      ASSERT_EQ(found.has_value(), expected.has_value()) << p << " " << reach;
      if (found) EXPECT_EQ(found->vertex_id, expected->vertex_id) << p << " " << reach;
    }
  }
  const ChromosomeView empty{"chrT", {}, kNoHint};
  EXPECT_FALSE(nearest_vertex_in_window(empty, 5, 0, 10).has_value());
}

TEST(ClassifyVertexMatching, ReadEnds) {
  const EngineState state = engine();
  const AnnotationIndex& index = *state.index;
  NovelRegistry& registry = *state.registry;
  const ChromosomeView chr1 = chromosome_view(index, "chr1");
  // Vertices 3 bp either side: the outward one wins, by strand.
  TerminalMatch match = match_terminal_vertex(chr1, 110103, false, 110300, ChainEnd::Start, 500, 200);
  EXPECT_EQ(match.vertex, vertex_at(index, 110100));
  EXPECT_EQ(match.offset, 3);
  match = match_terminal_vertex(chr1, 110103, true, 110000, ChainEnd::Start, 500, 200);
  EXPECT_EQ(match.vertex, vertex_at(index, 110106));
  EXPECT_EQ(match.offset, 3);
  match = match_terminal_vertex(chr1, 110103, false, 110000, ChainEnd::End, 500, 200);
  EXPECT_EQ(match.vertex, vertex_at(index, 110106));
  EXPECT_EQ(match.offset, -3);
  // Nothing outward within the distance, nothing inward before the other end.
  EXPECT_FALSE(match_terminal_vertex(chr1, 39000, false, 39900, ChainEnd::Start, 500, 200).vertex.has_value());

  // The only vertex lies 600 bp inward: the window's inward side has no
  // limit, the gene's own starts are limited to max_5p_dist.
  const int64_t gf = category_annotation().gtf.gene_id("GF");
  match = match_read_end_to_gene(chr1, 39400, false, 40990, ChainEnd::Start, gf, index.gene_starts, 500, 200);
  EXPECT_EQ(match.vertex, vertex_at(index, 40000));
  EXPECT_EQ(match.offset, -600);
  EXPECT_FALSE(match.gene_end);
  match = match_read_end_to_gene(chr1, 39600, false, 40990, ChainEnd::Start, gf, index.gene_starts, 500, 200);
  EXPECT_EQ(match.vertex, vertex_at(index, 40000));
  EXPECT_EQ(match.offset, -400);
  EXPECT_TRUE(match.gene_end);
  // On the gene's vertex itself.
  match = match_read_end_to_gene(chr1, 40000, false, 40990, ChainEnd::Start, gf, index.gene_starts, 500, 200);
  EXPECT_EQ(match.offset, 0);
  EXPECT_TRUE(match.gene_end);
  match = match_read_end_to_gene(chr1, 40000, false, 40990, ChainEnd::Start, std::nullopt, index.gene_starts, 500, 200);
  EXPECT_FALSE(match.gene_end);
}

// A gene with transcripts on both strands, as some annotations hold: a gene
// start row of a '-' transcript pairs its leftmost base with its 5' vertex at
// the right end, so a '+' read's start near that base was matched to a
// vertex past the read's first splice site (and its end likewise).
GtfText two_strand_gtf() {
  GtfText gtf;
  gtf.gene("GM", "chr1", "+", 1000, 3500);
  gtf.transcript("GM", "TM1", {{1000, 1200}, {2000, 2200}, {3000, 3200}});
  gtf.transcript("GM", "TM2", {{2700, 2800}, {3400, 3500}}, "-");  // rows (2700, v3500), (3500, v2700)
  gtf.transcript("GM", "TM3", {{1380, 1400}, {1800, 1900}}, "-");  // rows (1380, v1900), (1900, v1380)
  // Long first exons: a read end far inside one has only its own splice
  // site's vertex within reach.
  gtf.gene("GW", "chr1", "+", 10000, 11200);
  gtf.transcript("GW", "TW1", {{10000, 10800}, {11000, 11200}});
  gtf.gene("GY", "chr1", "-", 20000, 21200);
  gtf.transcript("GY", "TY1", {{20000, 20200}, {20400, 21200}});
  // A donor 21 bp before a read's own, where that read's site is snapped to.
  gtf.gene("GZ", "chr1", "+", 29000, 31200);
  gtf.transcript("GZ", "TZ1", {{29000, 30238}, {31000, 31200}});
  return gtf;
}

// Where a vertex of chr1 lies: an annotated one, or one the read made.
int64_t vertex_position(const EngineState& state, const ClassificationOutputs& outputs, int64_t vertex) {
  for (const VertexPosition& pair : chromosome_view(*state.index, "chr1").vertices)
    if (pair.vertex_id == vertex) return pair.position;
  for (const NovelLocation& location : outputs.new_locations)
    if (location.location_id == vertex) return location.position;
  ADD_FAILURE() << "no position for vertex " << vertex;
  return 0;
}

TEST(ClassifyVertexMatching, ReadEndsKeepTheirTerminalExons) {
  const TempDir dir;
  build_annotation(two_strand_gtf(), dir);
  const EngineState state = load_engine(dir.file("annot"), default_config());
  struct Case {
    const char* what;
    std::vector<int64_t> positions;
    bool minus;
    int64_t start;  // where the chain's end vertices lie afterwards
    int64_t end;
  };
  const std::vector<Case> cases = {
      // A novel donor: the gene's start at 1380 is TM3's vertex at 1900;
      // TM1's start at 1000 is the nearest one that keeps the exon.
      {"plus start, gene row of a minus transcript", {1390, 1500, 2000, 2200, 3000, 3200}, false, 1000, 3200},
      // 280 bp past TM1's end: the gene's end at 3500 is TM2's vertex at
      // 2700; the nearest annotated vertex outward is 3500 itself.
      {"plus end, gene row of a minus transcript", {1000, 1200, 2000, 2200, 3000, 3480}, false, 1000, 3500},
      // 700 bp into the first exon: only the read's own donor lies in reach.
      {"plus start on its own donor", {10700, 10800, 11000, 11200}, false, 10700, 11200},
      {"minus start on its own donor", {20500, 20400, 20200, 20000}, true, 20500, 20000},
      // The donor at 30259 is snapped to 30238, one base from the read's
      // start: the start keeps clear of the snapped donor too.
      {"plus start on its snapped donor", {30237, 30259, 31000, 31200}, false, 30237, 31200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClassificationOutputs outputs;
    const ChainClassification result = classify(state, outputs, Chain{"chr1", c.positions, c.minus});
    auto position = [&](int64_t vertex) { return vertex_position(state, outputs, vertex); };
    EXPECT_EQ(position(result.start_vertex), c.start);
    EXPECT_EQ(position(result.end_vertex), c.end);
  }
}

// Annotated sites a read's splice sites are snapped to (up to 25 bp away):
// each lies on or past a neighbouring site or end of some read below.
GtfText snap_gtf() {
  GtfText gtf;
  gtf.gene("GL", "chr1", "+", 40000, 40800);
  gtf.transcript("GL", "TL1", {{40000, 40200}, {40600, 40800}});
  gtf.gene("GF", "chr1", "-", 50000, 51400);
  gtf.transcript("GF", "TF1", {{50000, 50200}, {50600, 51400}});
  gtf.gene("GI", "chr1", "+", 60000, 61200);
  gtf.transcript("GI", "TI1", {{60000, 60200}, {60600, 60800}, {61000, 61200}});
  return gtf;
}

TEST(ClassifyVertexMatching, SnappedSitesKeepEveryExon) {
  const TempDir dir;
  build_annotation(snap_gtf(), dir);
  const EngineState state = load_engine(dir.file("annot"), default_config());
  struct Case {
    const char* what;
    std::vector<int64_t> positions;
    bool minus;
  };
  const std::vector<Case> cases = {
      // The acceptor at 40580 lies 20 bp from 40600, past the read's end.
      {"last exon", {40000, 40200, 40580, 40595}, false},
      // The donor at 50585 lies 15 bp from 50600, past the read's start.
      {"first exon", {50598, 50585, 50200, 50000}, true},
      // Both sites of a 10 bp exon are nearest to the acceptor at 60600.
      {"inner exon", {60000, 60200, 60585, 60595, 61000, 61200}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClassificationOutputs outputs;
    const ChainClassification result = classify(state, outputs, Chain{"chr1", c.positions, c.minus});
    auto position = [&](int64_t vertex) { return vertex_position(state, outputs, vertex); };
    const auto before = [&](int64_t a, int64_t b) { return c.minus ? a > b : a < b; };
    // The read's model is novel: every edge it made runs forward, on a base
    // of its own at each end.
    ASSERT_FALSE(outputs.new_edges.empty());
    for (const NovelEdge& edge : outputs.new_edges)
      EXPECT_TRUE(before(position(edge.v1), position(edge.v2)))
          << (edge.intron ? "intron " : "exon ") << position(edge.v1) << " to " << position(edge.v2);
    EXPECT_TRUE(before(position(result.start_vertex), position(result.end_vertex)));
  }
}

TEST(ClassifyIdTexts, PaddingAndPrefix) {
  EXPECT_EQ(format_novel_ids("QUILVA", 42, 7, 9), std::make_pair(std::string("QUILVAG000000042"), std::string("QUILVAT000000007")));
  EXPECT_EQ(format_novel_ids("QUILVA", 42, 7, 0).first, "QUILVAG42");
  EXPECT_EQ(format_novel_ids("", 42, 7, 9).first, "G000000042");
  EXPECT_EQ(format_novel_ids("P", 1234567890123, 1, 3).first, "PG1234567890123");
  EXPECT_EQ(format_novel_ids("P", 1, 1, 100000).first.size(), 2 + kMaxIdPadding);
  EXPECT_EQ(join_numbers(std::vector<int64_t>{}), "");
  EXPECT_EQ(join_numbers(std::vector<int64_t>{12}), "12");
  EXPECT_EQ(join_numbers(std::vector<int64_t>{3, -1, 20}), "3,-1,20");
}

// The intron "2" of T1 is also W's last inner edge, and W's inner edges
// begin with "28": item by item, W is a suffix match only.
TEST(ClassifyIsm, PrefixAndSuffixCompareWholeItems) {
  GtfText gtf;
  gtf.gene("GM", "chr1", "+", 100, 1100);
  gtf.transcript("GM", "T1", {{400, 500}, {700, 800}, {1000, 1100}});
  gtf.gene("GFILL", "chr1", "+", 10000, 17400);
  for (int k = 0; k < 7; ++k)
    gtf.transcript("GFILL", strfmt("F{}", k), {{10000 + k * 1000, 10100 + k * 1000}, {10300 + k * 1000, 10400 + k * 1000}});
  gtf.transcript("GM", "W", {{100, 200}, {300, 500}, {700, 900}});
  TempDir dir;
  build_annotation(gtf, dir);
  const EngineState state = load_engine(dir.file("annot"), default_config());
  const AnnotationIndex& index = *state.index;
  NovelRegistry& registry = *state.registry;

  const int64_t t1 = gtf.transcript_id("T1");
  const int64_t w = gtf.transcript_id("W");
  const std::optional<std::string>& w_path = find_hypergraph_entry(index.hypergraph, w)->transcript.jn_path;
  const int64_t intron = index.known_edges.at(EdgeKey{vertex_at(index, 500), vertex_at(index, 700), EdgeKind::Intron}).edge_id;
  ASSERT_TRUE(w_path.has_value());
  ASSERT_TRUE(w_path->starts_with(std::to_string(intron)));  // as plain text it would be a prefix
  ASSERT_FALSE(w_path->starts_with(std::to_string(intron) + ","));

  ClassificationOutputs outputs;
  const ChainClassification result = classify(state, outputs, Chain{"chr1", {450, 500, 700, 780}});
  const int64_t id = result.transcript_id;
  const std::vector<RowTriple> expected = {
      {id, "ISM_transcript", "TRUE"},
      {id, "ISM_to_IDs", strfmt("{},{}", t1, w)},
      {id, "ISM-prefix_transcript", "TRUE"},
      {id, "ISM-prefix_to_IDs", std::to_string(t1)},
      {id, "ISM-suffix_transcript", "TRUE"},
      {id, "ISM-suffix_to_IDs", std::to_string(w)},
      {id, "ISM_consistent_parents", "2"},
  };
  std::vector<RowTriple> rows = row_triples(result.transcript_rows);
  rows.resize(std::min(rows.size(), expected.size()));
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(result.category_flags, 1 + 2 + 4 + 32);
}

}  // namespace

