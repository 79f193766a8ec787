// The index's building blocks on their own: the interval trees, the sharded
// concurrent map, edge-id list parsing and the transcript key.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "core/attribute_interner.h"
#include "core/hash_maps.h"
#include "core/interval_tree.h"
#include "index/annotation_tables.h"
#include "run/annotation_engine.h"

using namespace quilvane;

namespace {

std::vector<uint32_t> overlapping(const IntervalTree& tree, int32_t lo, int32_t hi) {
  std::vector<uint32_t> hits;
  visit_overlaps(tree, lo, hi, [&](uint32_t payload) { hits.push_back(payload); });
  std::sort(hits.begin(), hits.end());
  return hits;
}

}  // namespace

TEST(IntervalTree, ClosedIntervalsTouchingAtOneBaseOverlap) {
  const IntervalTree tree = build_interval_tree({{100, 200, 0}, {300, 300, 1}});
  struct Case {
    int32_t lo, hi;
    std::vector<uint32_t> hits;
  };
  const Case cases[] = {
      {200, 250, {0}},    // touches the end
      {50, 100, {0}},     // touches the start
      {201, 299, {}},     // the gap between them
      {0, 99, {}},        // just before
      {300, 300, {1}},    // a one-base interval
      {200, 300, {0, 1}},
      {150, 150, {0}},
  };
  for (const Case& c : cases) EXPECT_EQ(overlapping(tree, c.lo, c.hi), c.hits) << c.lo << ".." << c.hi;
  EXPECT_TRUE(overlapping(build_interval_tree({}), 0, 1000).empty());
}

TEST(IntervalTree, AgreesWithBruteForceOnRandomIntervals) {
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    const int n = 1 + static_cast<int>(random() % 700);
    std::vector<TreeInterval> intervals;
    for (int i = 0; i < n; ++i) {
      const int32_t start = static_cast<int32_t>(random() % 10000) - 5000;
      const int32_t length = static_cast<int32_t>(random() % (round % 2 == 0 ? 50 : 3000));
      intervals.push_back({start, start + length, static_cast<uint32_t>(i)});
    }
    const IntervalTree tree = build_interval_tree(intervals);
    for (int q = 0; q < 200; ++q) {
      const int32_t lo = static_cast<int32_t>(random() % 12000) - 6000;
      const int32_t hi = lo + static_cast<int32_t>(random() % 400);
      std::vector<uint32_t> expected;
      for (const TreeInterval& interval : intervals)
        if (interval.first <= hi && interval.last >= lo) expected.push_back(interval.payload);
      ASSERT_EQ(overlapping(tree, lo, hi), expected) << "round " << round << " query " << lo << ".." << hi;
    }
  }
}

TEST(KeyedIntervalTrees, KeysAreSeparateAndOnlyBuiltIntervalsAnswer) {
  KeyedIntervalTrees<int> trees;
  trees.add("chr1", 500, 100, 1);  // given high-to-low, stored as [100, 500]
  trees.add("chr2", 100, 500, 2);
  EXPECT_FALSE(trees.built());
  EXPECT_TRUE(trees.query("chr1", 0, 1000).empty());  // not built yet
  trees.build();
  EXPECT_TRUE(trees.built());
  EXPECT_EQ(trees.query("chr1", 100, 100), std::vector<int>{1});
  EXPECT_EQ(trees.query("chr1", 600, 450), std::vector<int>{1});  // query given high-to-low
  EXPECT_EQ(trees.query("chr2", 500, 501), std::vector<int>{2});
  EXPECT_TRUE(trees.query("chr3", 0, 1000).empty());
  // Query bounds beyond the 32-bit range still find what they cover.
  EXPECT_EQ(trees.query("chr1", -(int64_t{1} << 40), int64_t{1} << 40), std::vector<int>{1});
  EXPECT_TRUE(trees.query("chr1", int64_t{1} << 33, int64_t{1} << 34).empty());

  trees.add("chr1", 1000, 2000, 3);
  EXPECT_FALSE(trees.built());
  EXPECT_TRUE(trees.query("chr1", 1500, 1500).empty());  // waits for the next build
  trees.build();
  EXPECT_EQ(trees.query("chr1", 1500, 1500), std::vector<int>{3});
  EXPECT_EQ(trees.interval_count("chr1"), 2u);
}

TEST(KeyedIntervalTrees, MonoExonSpansAreKeyedByStrand) {
  MonoExonTrees trees;
  MonoExonSpan span;
  span.chromosome = "chrX";
  span.transcript_id = 9;
  span.lo = 100;
  span.hi = 200;
  span.minus = true;
  ASSERT_TRUE(add_mono_exon_span(trees, span).ok());
  trees.build();
  EXPECT_EQ(mono_exon_key("chrX", true), "chrX_-");
  EXPECT_EQ(trees.interval_count("chrX_-"), 1u);
  std::vector<int64_t> minus_hits;
  std::vector<int64_t> plus_hits;
  visit_mono_exon_spans(trees, "chrX", true, 150, 160, [&](const MonoExonSpan& s) { minus_hits.push_back(s.transcript_id); });
  visit_mono_exon_spans(trees, "chrX", false, 150, 160, [&](const MonoExonSpan& s) { plus_hits.push_back(s.transcript_id); });
  EXPECT_EQ(minus_hits, std::vector<int64_t>{9});
  EXPECT_TRUE(plus_hits.empty());
}

TEST(KeyedIntervalTrees, CoordinatesBeyondTheSupportedRangeAreRefused) {
  GeneTrees genes;
  const Status fine = insert_named_range(genes, GeneSpan{"chr1", 1, 2147483647, 2147483000, Strand::Plus});
  EXPECT_TRUE(fine.ok());
  const Status too_far = insert_named_range(genes, GeneSpan{"chr1", 2, 100, 2147483648, Strand::Plus});
  ASSERT_FALSE(too_far.ok());
  EXPECT_EQ(too_far.error().kind, ErrorKind::Configuration);
  EXPECT_NE(too_far.error().text.find("2147483648"), std::string::npos) << too_far.error().text;
  TranscriptTrees transcripts;
  EXPECT_FALSE(add_transcript_span(transcripts, TranscriptSpan{"chr1", 1, 1, -2147483649LL, 5, false}).ok());
  genes.build();
  EXPECT_EQ(genes.query("chr1", 0, int64_t{1} << 40).size(), 1u);  // the refused gene was not added
}

TEST(ShardedMap, ConcurrentRegistrationsOfEqualKeysShareOneId) {
  NovelVertexMap vertices;
  std::atomic<int64_t> counter{100};
  constexpr int kKeys = 2000;
  constexpr int kThreads = 8;
  std::vector<std::vector<int64_t>> seen(kThreads, std::vector<int64_t>(kKeys));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        const int key = (k * 7 + t * 13) % kKeys;  // each thread in its own order
        seen[t][key] =
            vertices.find_or_insert(VertexSiteKey{interned_name("chr1"), key}, [&] { return next_id(counter); }).first;
      }
    });
  for (auto& thread : threads) thread.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
  std::set<int64_t> ids(seen[0].begin(), seen[0].end());
  EXPECT_EQ(ids.size(), static_cast<size_t>(kKeys));
  EXPECT_EQ(*ids.begin(), 101);  // consecutive, no gaps
  EXPECT_EQ(*ids.rbegin(), 100 + kKeys);
  EXPECT_EQ(vertices.size(), static_cast<size_t>(kKeys));
  EXPECT_EQ(vertices.find(VertexSiteView{"chr1", 5}), seen[0][5]);  // looked up by view
  EXPECT_FALSE(vertices.contains(VertexSiteView{"chr2", 5}));
}

// Each shard is an open-addressing table that grows while keys arrive and a
// bit filter answers absent keys first: neither may lose a key.
TEST(ShardedMap, EveryKeyStaysFoundThroughGrowth) {
  NovelVertexMap vertices;
  constexpr int64_t kKeys = 60000;
  for (int64_t k = 0; k < kKeys; ++k)
    vertices.find_or_insert(VertexSiteKey{interned_name(k % 3 == 0 ? "chr1" : "chrX"), k * 17}, [&] { return k + 1; });
  EXPECT_EQ(vertices.size(), static_cast<size_t>(kKeys));
  for (int64_t k = 0; k < kKeys; ++k) {
    const std::string_view chromosome = k % 3 == 0 ? "chr1" : "chrX";
    ASSERT_EQ(vertices.find(VertexSiteView{chromosome, k * 17}), k + 1) << k;
    ASSERT_TRUE(vertices.may_contain(VertexSiteView{chromosome, k * 17})) << k;
    ASSERT_FALSE(vertices.find(VertexSiteView{chromosome, k * 17 + 1}).has_value()) << k;
    ASSERT_FALSE(vertices.contains(VertexSiteView{k % 3 == 0 ? "chrX" : "chr1", k * 17})) << k;
  }
  std::vector<int64_t> seen;
  vertices.for_each([&](const VertexSiteKey&, int64_t id) { seen.push_back(id); });
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), static_cast<size_t>(kKeys));
  for (int64_t k = 0; k < kKeys; ++k) ASSERT_EQ(seen[static_cast<size_t>(k)], k + 1);

  // Transcripts under the fingerprints of their edge lists: lists that share
  // all but one id, or a prefix, or differ in length, stay apart.
  NovelTranscriptMap transcripts;
  for (int64_t k = 0; k < 5000; ++k) {
    transcripts.find_or_insert(novel_chain_key(std::vector<int64_t>{k, k + 1, k + 2}), [&] { return k; });
    transcripts.find_or_insert(novel_chain_key(std::vector<int64_t>{k, k + 1}), [&] { return -k - 1; });
  }
  EXPECT_EQ(transcripts.size(), 10000u);
  for (int64_t k = 0; k < 5000; ++k) {
    ASSERT_EQ(transcripts.find(novel_chain_key(std::vector<int64_t>{k, k + 1, k + 2})), k);
    ASSERT_EQ(transcripts.find(novel_chain_key(std::vector<int64_t>{k, k + 1})), -k - 1);
    ASSERT_FALSE(transcripts.contains(novel_chain_key(std::vector<int64_t>{k, k + 2, k + 3})));
  }
  EXPECT_FALSE(transcripts.contains(novel_chain_key(std::vector<int64_t>{})));
}

// The flat probe table beside the known-edge map: the same answers after
// replacements and growth, and `edges[key] = edge` as on a map.
TEST(AnnotationTables, KnownEdgeProbesAgreeWithTheMap) {
  KnownEdges edges;
  EXPECT_FALSE(edges.edge_id(EdgeKey{1, 2, EdgeKind::Exon}).has_value());
  for (int64_t v = 1; v <= 5000; ++v) {
    edges[EdgeKey{v, v + 1, EdgeKind::Exon}] = KnownEdge{v, v, v + 1, EdgeKind::Exon, Strand::Plus};
    edges.insert_or_assign(EdgeKey{v, v + 1, EdgeKind::Intron}, KnownEdge{-v, v, v + 1, EdgeKind::Intron, Strand::Minus});
  }
  edges[EdgeKey{7, 8, EdgeKind::Exon}] = KnownEdge{70000, 7, 8, EdgeKind::Exon, Strand::Plus};  // replaced
  EXPECT_EQ(edges.size(), 10000u);
  size_t visited = 0;
  for (const auto& [key, edge] : edges) {
    ++visited;
    ASSERT_EQ(edges.edge_id(key), edge.edge_id);
    ASSERT_EQ(edges.find(key)->second.edge_id, edge.edge_id);
  }
  EXPECT_EQ(visited, 10000u);
  EXPECT_EQ(edges.edge_id(EdgeKey{7, 8, EdgeKind::Exon}), 70000);
  EXPECT_EQ(edges.at(EdgeKey{9, 10, EdgeKind::Intron}).edge_id, -9);
  EXPECT_FALSE(edges.edge_id(EdgeKey{8, 7, EdgeKind::Exon}).has_value());  // direction counts
  EXPECT_FALSE(edges.edge_id(EdgeKey{5001, 5002, EdgeKind::Exon}).has_value());
  EXPECT_TRUE(edges.find(EdgeKey{8, 7, EdgeKind::Exon}) == edges.end());
}

TEST(ShardedMap, UpdateRunsOnThePresentValueOnly) {
  NovelEdgeMap edges;
  const EdgeKey key{1, 2, EdgeKind::Intron};
  auto keep_earliest = [](uint32_t ordinal, Strand strand) {
    return [=](NovelEdgeEntry& entry) {
      if (ordinal < entry.first_ordinal) {
        entry.first_ordinal = ordinal;
        entry.strand = strand;
      }
    };
  };
  auto [first, inserted] =
      edges.insert_or_update(key, [] { return NovelEdgeEntry{50, 7, Strand::Minus}; }, keep_earliest(7, Strand::Minus));
  EXPECT_TRUE(inserted);
  auto [second, inserted_again] =
      edges.insert_or_update(key, [] { return NovelEdgeEntry{51, 3, Strand::Plus}; }, keep_earliest(3, Strand::Plus));
  EXPECT_FALSE(inserted_again);
  EXPECT_EQ(second.edge_id, 50);
  EXPECT_EQ(second.first_ordinal, 3u);
  EXPECT_EQ(second.strand, Strand::Plus);

  NovelGeneMap genes;
  genes.find_or_insert(locus_gene_key("chr1", 2, Strand::Plus), [] { return NovelGene{1, "chr1", 0, 0, false}; });
  EXPECT_TRUE(genes.contains(locus_gene_key("chr1", 2, Strand::Plus)));
  EXPECT_FALSE(genes.contains(locus_gene_key("chr1", 2, Strand::Minus)));
  EXPECT_FALSE(genes.contains(antisense_gene_key(2, Strand::Plus)));
  EXPECT_EQ(genes.snapshot().size(), 1u);
}

TEST(AnnotationTables, EdgeIdListsParseOnlyWholeNumbers) {
  struct Case {
    const char* text;
    std::vector<int64_t> ids;
  };
  const Case cases[] = {
      {"12,,x,-3,+7", {12, -3, 7}},
      {"", {}},
      {"+,-,5", {5}},
      {"1 ,2", {2}},
      {"9223372036854775807,9223372036854775808", {9223372036854775807LL}},
      {"-9223372036854775808,-9223372036854775809", {std::numeric_limits<int64_t>::min()}},
      {"0x10,1e3,007", {7}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> ids;
    append_edge_ids(c.text, ids);
    EXPECT_EQ(ids, c.ids) << c.text;
  }

  AnnotatedTranscript transcript;
  transcript.start_exon = 20;
  transcript.end_exon = 1;
  transcript.jn_path = "12,,x,-3,+7";
  EXPECT_EQ(transcript_table_key(transcript), (std::vector<int64_t>{-3, 1, 7, 12, 20}));
  transcript.jn_path.reset();
  transcript.end_exon = 20;  // a one-exon transcript keys on its exon twice
  EXPECT_EQ(transcript_table_key(transcript), (std::vector<int64_t>{20, 20}));
}

TEST(AnnotationTables, StrandAtAVertexFallsBackToTheLowestGene) {
  VertexGenes vertex_genes;
  vertex_genes[5] = {{7, Strand::Minus}, {9, Strand::Plus}};
  EXPECT_EQ(lookup_exact_or_lowest(vertex_genes, 9, 5), Strand::Plus);
  EXPECT_EQ(lookup_exact_or_lowest(vertex_genes, 8, 5), Strand::Minus);
  EXPECT_EQ(lookup_exact_or_lowest(vertex_genes, 8, 6), Strand::Plus);
}
