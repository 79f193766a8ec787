// The chain structures of the loaded index: the hypergraph (file chains and
// derived ones), annotated intron sites, the approximate-chain buckets, the
// consistency index with its exon test, and the small-RNA table.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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

namespace {

// chr1: a plus gene with a three-exon, a two-exon and a one-exon transcript,
// a minus gene with a two-exon transcript; chr2: a one-exon transcript.
Annotation basic_annotation() {
  // Transcripts get the ids 1 to 5 in the order they are added, and hyperedges[id - 1] is the
  // record of transcript id. The tests below rely on those numbers: 1 has three exons, 2 has two,
  // 3 has one, 4 is the minus transcript and 5 is on chr2.
  Annotation a;
  const int64_t g1 = a.add_gene("chr1", "+", 1000, 4400);
  a.add_transcript(g1, "chr1", "+", {{1000, 1200}, {2000, 2200}, {3000, 3500}});
  a.add_transcript(g1, "chr1", "+", {{1000, 1200}, {3000, 3500}});
  a.add_transcript(g1, "chr1", "+", {{4000, 4400}});
  const int64_t g2 = a.add_gene("chr1", "-", 10000, 12000);
  a.add_transcript(g2, "chr1", "-", {{10000, 10500}, {11500, 12000}});
  const int64_t g3 = a.add_gene("chr2", "+", 100, 300);
  a.add_transcript(g3, "chr2", "+", {{100, 300}});
  return a;
}

// Loads quietly; fails the test on an error.
std::shared_ptr<const AnnotationIndex> load_index(const Annotation& annotation, EngineConfig config = {}) {
  TempDir dir;
  EXPECT_TRUE(write_directory(annotation, dir.path()).ok());
  // Only one standard-error capture can be open at a time, so it is closed right after the load,
  // before any expectation can print. The progress text is dropped here.
  testing::internal::CaptureStderr();
  Result<EngineState> state = load_engine_state(dir.path(), std::move(config), "out");
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(state.ok()) << (state.ok() ? "" : format_core_error(state.error()));
  // EXPECT_TRUE does not stop the caller, so a failed load returns null and the tests assert on
  // the pointer before using it.
  return state.ok() ? state.value().index : nullptr;
}

std::vector<uint32_t> edge_entries(const AnnotationHypergraph& hypergraph, int64_t edge) {
  // Copied into a vector because std::span has no equality operator for EXPECT_EQ to use.
  auto span = entries_with_edge(hypergraph, edge);
  return {span.begin(), span.end()};
}

}  // namespace

// Each case damages or extends the hyperedge records and states how many chains are still taken
// from them. A rejected record costs only the count: the chain is then derived from the tables, so
// the loop at the end expects the same five chains in each case.
TEST(Hypergraph, FileChainsAreTakenOnlyWhenTheyAreTheTranscriptsChain) {
  struct Case {
    const char* name;
    std::function<void(Annotation&)> shape;
    size_t chains_from_file;
  };
  // Element i belongs to transcript i + 1. The edges of transcript 1 run exon, intron, exon,
  // intron, exon, so swapping elements 1 and 2 keeps the same set of edges and breaks only their
  // order, which is enough for rejection.
  const std::vector<Case> cases = {
      {"all agree", [](Annotation&) {}, 5},
      {"wrong start vertex", [](Annotation& a) { a.hyperedges[1].vertices.front() = 999; }, 4},
      {"wrong end vertex", [](Annotation& a) { a.hyperedges[3].vertices.back() = 999; }, 4},
      {"other edges", [](Annotation& a) { std::swap(a.hyperedges[0].edges[1], a.hyperedges[0].edges[2]); }, 4},
      {"no vertices", [](Annotation& a) { a.hyperedges[4].vertices.clear(); }, 4},
      {"a record for a transcript the table lacks",
       [](Annotation& a) {
         // A perfectly good chain under an unknown id: it must neither raise the count above 5 nor
         // create an entry for 77.
         Hyperedge stray = a.hyperedges[0];
         stray.transcript_id = 77;
         a.hyperedges.push_back(stray);
       },
       5},
      {"a bad later duplicate replaces the good record",
       [](Annotation& a) {
         // For records with the same transcript id the last one counts. The good record at the
         // front is therefore lost, and transcript 1 falls back to its derived chain, leaving 4.
         Hyperedge bad = a.hyperedges[0];
         bad.vertices.back() = 999;
         a.hyperedges.push_back(bad);
       },
       4},
      {"a good later duplicate replaces the bad record",
       [](Annotation& a) {
         // The good copy has to be made before the original is damaged in the next statement.
         Hyperedge good = a.hyperedges[0];
         a.hyperedges[0].vertices.back() = 999;
         a.hyperedges.push_back(good);
       },
       5},
  };
  // Kept apart from the annotation that a case alters, so that the comparison is with undamaged
  // chains.
  const Annotation reference = basic_annotation();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Annotation annotation = basic_annotation();
    c.shape(annotation);
    auto index = load_index(annotation);
    ASSERT_TRUE(index);
    const AnnotationHypergraph& hypergraph = index->hypergraph;
    EXPECT_EQ(hypergraph.chains_from_file, c.chains_from_file);
    ASSERT_EQ(hypergraph.entries.size(), 5u);
    EXPECT_EQ(find_hypergraph_entry(hypergraph, 77), nullptr);
    // Accepted or derived, every chain is the transcript's own.
    for (int64_t id = 1; id <= 5; ++id) {
      const HypergraphEntry* entry = find_hypergraph_entry(hypergraph, id);
      ASSERT_TRUE(entry && entry->hyperedge);
      EXPECT_EQ(entry->transcript.transcript_id, id);
      EXPECT_EQ(entry->hyperedge->vertices, reference.hyperedges[id - 1].vertices);
      EXPECT_EQ(entry->hyperedge->positions, reference.hyperedges[id - 1].positions);
      EXPECT_EQ(entry->hyperedge->edges, reference.hyperedges[id - 1].edges);
      EXPECT_EQ(entry->hyperedge->minus, id == 4);
    }
  }
}

TEST(Hypergraph, StrandTextsOfTheFile) {
  TempDir dir;
  Annotation annotation = basic_annotation();
  Table table = hyperedges_to_table(annotation.hyperedges);
  // One text per row. Just the exact text "-" means minus; a dot, an empty text and even the word
  // "minus" are read as plus.
  table.find("strand")->strings = {"-", ".", "", "+", "minus"};
  ASSERT_TRUE(write_batch_to_parquet(dir.file("hyperedges.parquet"), table).ok());
  Result<std::vector<Hyperedge>> read = read_hyperedges_table(dir.file("hyperedges.parquet"));
  ASSERT_TRUE(read.ok());
  std::vector<bool> minus;
  for (const Hyperedge& hyperedge : read.value()) minus.push_back(hyperedge.minus);
  EXPECT_EQ(minus, (std::vector<bool>{true, false, false, false, false}));
  // The row with the empty strand text keeps its place and its positions.
  EXPECT_EQ(read.value()[2].positions, annotation.hyperedges[2].positions);
}

TEST(Hypergraph, AMultiExonTranscriptWithoutJunctionPath) {
  Annotation annotation = basic_annotation();
  annotation.transcripts[1].jn_path.reset();  // the two-exon plus transcript
  // Without a junction path nothing names the intron between the two exons, so the edge chain
  // shrinks from exon, intron, exon to the two exon ids. The ids are saved here to serve as the
  // expected chain and, later, as a file chain.
  const std::vector<int64_t> exons_only = {annotation.transcripts[1].start_exon, annotation.transcripts[1].end_exon};

  // Its file chain (with the intron) no longer matches, and none can be derived.
  auto index = load_index(annotation);
  ASSERT_TRUE(index);
  const HypergraphEntry* entry = find_hypergraph_entry(index->hypergraph, 2);
  ASSERT_TRUE(entry);
  EXPECT_EQ(transcript_edge_chain(entry->transcript), exons_only);
  // The transcript keeps its entry but has no hyperedge, so code that walks the entries must test
  // for one before reading it. The inner chain and the consistency entry are missing for the same
  // reason.
  EXPECT_FALSE(entry->hyperedge);
  EXPECT_FALSE(annotated_inner_chain(index->hypergraph, 2));
  EXPECT_EQ(index->hypergraph.entries.size(), 5u);
  EXPECT_FALSE(index->consistency_index.entries.contains(2));

  // A file chain with exactly the two exon edges and the right ends is taken.
  annotation.hyperedges[1].edges = exons_only;
  index = load_index(annotation);
  ASSERT_TRUE(index);
  entry = find_hypergraph_entry(index->hypergraph, 2);
  ASSERT_TRUE(entry && entry->hyperedge);
  EXPECT_EQ(index->hypergraph.chains_from_file, 5u);
}

TEST(Hypergraph, EdgeChainsInnerChainsAndTheEdgeIndex) {
  auto index = load_index(basic_annotation());
  ASSERT_TRUE(index);
  const AnnotationHypergraph& hypergraph = index->hypergraph;

  // Built by hand, with no junction path. The exon count stays 1 throughout, so the second result
  // shows that the edge ids decide: 8 and 8 give one edge, 8 and 9 give two.
  AnnotatedTranscript one_exon;
  one_exon.n_exons = 1;
  one_exon.start_exon = one_exon.end_exon = 8;
  EXPECT_EQ(transcript_edge_chain(one_exon), std::vector<int64_t>{8});
  one_exon.end_exon = 9;
  EXPECT_EQ(transcript_edge_chain(one_exon), (std::vector<int64_t>{8, 9}));

  // The inner chain is the full chain without the transcript's two ends. From 1000, 1200, 2000,
  // 2200, 3000, 3500 the four middle positions remain, joined by three edges: intron, exon,
  // intron.
  const std::optional<InnerChain> three = annotated_inner_chain(hypergraph, 1);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->positions, (std::vector<int64_t>{1200, 2000, 2200, 3000}));
  EXPECT_EQ(three->vertices.size(), 4u);
  EXPECT_EQ(three->edges.size(), 3u);
  EXPECT_FALSE(three->minus);
  // On the minus strand the chain runs 12000, 11500, 10500, 10000, so the inner positions come out
  // descending.
  const std::optional<InnerChain> minus = annotated_inner_chain(hypergraph, 4);
  ASSERT_TRUE(minus);
  EXPECT_EQ(minus->positions, (std::vector<int64_t>{11500, 10500}));
  EXPECT_TRUE(minus->minus);
  EXPECT_FALSE(annotated_inner_chain(hypergraph, 3));   // one exon
  EXPECT_FALSE(annotated_inner_chain(hypergraph, 42));  // no such transcript

  // The shared first and last exons list both transcripts, ascending; the
  // middle exon only the first.
  const HypergraphEntry& first = hypergraph.entries[0];
  const HypergraphEntry& second = hypergraph.entries[1];
  // The edge index stores places in the entries vector, not transcript ids: 0 and 1 stand for
  // transcripts 1 and 2.
  EXPECT_EQ(edge_entries(hypergraph, first.transcript.start_exon), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(edge_entries(hypergraph, second.transcript.end_exon), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(edge_entries(hypergraph, first.hyperedge->edges[2]), std::vector<uint32_t>{0});
  // An edge that no transcript uses gives an empty span rather than an error.
  EXPECT_TRUE(edge_entries(hypergraph, 12345).empty());
  EXPECT_EQ(hypergraph_entry_index(hypergraph, 5), 4u);
}

TEST(IntronSites, DistinctSortedPositionsPerChromosomeAndStrand) {
  VertexPositions positions;
  // Each pair is a position and its vertex id, so vertex 1 is at 100 and vertex 4 is at 50 on
  // chr2.
  positions["chr1"] = {{100, 1}, {200, 2}, {300, 3}};
  positions["chr2"] = {{50, 4}};
  KnownEdges edges;
  auto add = [&](int64_t id, int64_t v1, int64_t v2, EdgeKind kind, Strand strand) {
    // The kind is part of the key, which lets exon edge 6 stand beside intron edge 2 although both
    // join vertices 1 and 3.
    edges[EdgeKey{v1, v2, kind}] = KnownEdge{id, v1, v2, kind, strand};
  };
  add(1, 1, 2, EdgeKind::Intron, Strand::Plus);
  add(2, 1, 3, EdgeKind::Intron, Strand::Plus);   // shares its first site with edge 1
  add(3, 3, 2, EdgeKind::Intron, Strand::Minus);  // minus lists only
  add(4, 2, 4, EdgeKind::Intron, Strand::Plus);   // v2 on chr2: filed under chr1
  add(5, 9, 1, EdgeKind::Intron, Strand::Plus);   // v1 without a position: nothing
  add(6, 1, 3, EdgeKind::Exon, Strand::Plus);     // exons never count
  const TextMap<IntronSites> sites = build_intron_sites(positions, edges);
  // Edge 4 ends on chr2 but is filed by its first vertex, so chr2 gets no entry of its own.
  ASSERT_EQ(sites.size(), 1u);
  const IntronSites& chr1 = sites.at("chr1");
  // Edges 1 and 2 both start at 100, which is listed once; edge 4 adds 200. The second sites 200,
  // 300 and 50 come out sorted, with 50 being the chr2 position of edge 4.
  EXPECT_EQ(chr1.plus_first, (std::vector<int64_t>{100, 200}));
  EXPECT_EQ(chr1.plus_second, (std::vector<int64_t>{50, 200, 300}));
  // Edge 3 runs from vertex 3 to vertex 2, so on the minus strand the first site, 300, is the
  // higher one.
  EXPECT_EQ(chr1.minus_first, std::vector<int64_t>{300});
  EXPECT_EQ(chr1.minus_second, std::vector<int64_t>{200});

  KnownEdges exons_only;
  exons_only[EdgeKey{1, 2, EdgeKind::Exon}] = KnownEdge{1, 1, 2, EdgeKind::Exon, Strand::Plus};
  // With no intron there is not even an empty chromosome entry, so lookups must allow for an
  // absent key.
  EXPECT_TRUE(build_intron_sites(positions, exons_only).empty());
  EXPECT_TRUE(build_intron_sites({}, edges).empty());
}

TEST(ApproximateChains, BucketsOrderedByFirstSiteThenTranscript) {
  Annotation annotation = basic_annotation();
  annotation.add_transcript(1, "chr1", "+", {{1000, 1200}, {2500, 3500}});  // 6: first inner site 1200, like 2
  annotation.add_transcript(1, "chr1", "+", {{900, 1100}, {3000, 3500}});   // 7: first inner site 1100
  auto index = load_index(annotation);
  ASSERT_TRUE(index && index->approximate_chains);
  const ApproximateChainIndex& chains = *index->approximate_chains;
  EXPECT_TRUE(chains.lock_annotated);

  auto ids = [](std::span<const ApproximateChainEntry> entries) {
    std::vector<int64_t> out;
    for (const auto& entry : entries) out.push_back(entry.transcript_id);
    return out;
  };
  // A bucket is chosen by chromosome, minus flag and exon count; false here means the plus strand.
  const auto two_exon = chain_bucket(chains, "chr1", false, 2);
  // Transcript 7 leads with its first inner site 1100. Transcripts 2 and 6 tie at 1200, and the
  // lower id goes first.
  EXPECT_EQ(ids(two_exon), (std::vector<int64_t>{7, 2, 6}));
  // The window includes both bounds: 1150 with tolerance 50 covers 1100 to 1200 and finds all
  // three. At 1160 it starts at 1110 and loses transcript 7; at 1149 it ends at 1199 and loses the
  // other two.
  EXPECT_EQ(ids(chains_near(two_exon, 1150, 50)), (std::vector<int64_t>{7, 2, 6}));
  EXPECT_EQ(ids(chains_near(two_exon, 1160, 50)), (std::vector<int64_t>{2, 6}));
  EXPECT_EQ(ids(chains_near(two_exon, 1149, 50)), std::vector<int64_t>{7});
  // The lookup by bucket key bisects the bucket's own first positions and
  // must give the same runs, bounds included.
  for (const int64_t p : {1049, 1050, 1100, 1149, 1150, 1160, 1250, 1251, 0, 5000})
    EXPECT_EQ(ids(chains_near(chains, "chr1", false, 2, p, 50)), ids(chains_near(two_exon, p, 50))) << p;
  // A missing bucket gives an empty run, whether the strand and exon count or the chromosome is
  // unknown.
  EXPECT_TRUE(chains_near(chains, "chr1", true, 3, 1150, 50).empty());
  EXPECT_TRUE(chains_near(chains, "chr9", false, 2, 1150, 50).empty());
  EXPECT_EQ(ids(chain_bucket(chains, "chr1", false, 3)), std::vector<int64_t>{1});
  EXPECT_TRUE(chain_bucket(chains, "chr1", true, 3).empty());
  EXPECT_TRUE(chain_bucket(chains, "chr2", false, 1).empty());  // one-exon transcripts have no chain

  const auto minus = chain_bucket(chains, "chr1", true, 2);
  ASSERT_EQ(minus.size(), 1u);
  // The ends follow the direction of transcription, so on the minus strand the 5' end is the
  // larger coordinate.
  EXPECT_EQ(minus[0].five_prime_pos, 12000);
  EXPECT_EQ(minus[0].three_prime_pos, 10000);
  EXPECT_EQ(minus[0].positions, (std::vector<int64_t>{11500, 10500}));
  EXPECT_EQ(two_exon[1].five_prime_pos, 1000);

  // Annotated sites: introns shared by several transcripts count once; exon
  // boundaries that start no intron are not sites.
  const AnnotatedSiteLists& plus = chains.sites.at(StrandSiteKey{"chr1", false});
  // The introns are 1200-2000 and 2200-3000 from transcript 1, 1200-3000 from 2, 1200-2500 from 6
  // and 1100-3000 from 7. Their starts and ends, each listed once, give the two lists.
  EXPECT_EQ(plus.first_sites, (std::vector<int64_t>{1100, 1200, 2200}));
  EXPECT_EQ(plus.second_sites, (std::vector<int64_t>{2000, 2500, 3000}));
  // The last argument picks the list: 0 for the first site of an intron, 1 for the second. The
  // minus intron runs from 11500 to 10500, so each position is a site in one role only, and on the
  // plus strand 11500 is no site at all.
  EXPECT_TRUE(is_annotated_site(chains, "chr1", true, 11500, 0));
  EXPECT_FALSE(is_annotated_site(chains, "chr1", true, 11500, 1));
  EXPECT_TRUE(is_annotated_site(chains, "chr1", true, 10500, 1));
  EXPECT_FALSE(is_annotated_site(chains, "chr1", false, 11500, 0));
  // 1000 is where transcripts start, not where an intron does.
  EXPECT_FALSE(is_annotated_site(chains, "chr1", false, 1000, 0));

  // A transcript without a chain is in no bucket.
  annotation.transcripts[5].jn_path.reset();
  index = load_index(annotation);
  ASSERT_TRUE(index);
  EXPECT_EQ(ids(chain_bucket(*index->approximate_chains, "chr1", false, 2)), (std::vector<int64_t>{7, 2}));

  EngineConfig off;
  // A tolerance of 0 turns approximate chains off, and the index then holds none, so users must
  // check before dereferencing.
  off.approx_chain_tolerance = 0;
  EXPECT_FALSE(load_index(annotation, off)->approximate_chains);
}

TEST(ConsistencyIndex, ExonParentsWithTwentyFiveBasesOfSlack) {
  Annotation annotation = basic_annotation();
  const int64_t near = annotation.add_gene("chr3", "+", 5000, 5200);
  annotation.add_transcript(near, "chr3", "+", {{5000, 5100}, {5120, 5200}});  // 6: exons 19 bases apart
  auto index = load_index(annotation);
  ASSERT_TRUE(index);
  const ConsistencyIndex& consistency = index->consistency_index;
  // The four are transcripts 1, 2, 4 and 6; 3 and 5 have a single exon.
  EXPECT_EQ(consistency.entries.size(), 4u);
  EXPECT_FALSE(consistency.entries.contains(3));  // one exon

  const ConsistencyEntry& minus = consistency.entries.at(4);
  EXPECT_EQ(exon_count(minus), 2u);
  // Exons are numbered from the 5' end, so on the minus strand exon 0 is the one with the higher
  // coordinates. The bounds themselves stay in ascending order, lo before hi.
  EXPECT_EQ(exon_interval(minus, 0).lo, 11500);
  EXPECT_EQ(exon_interval(minus, 0).hi, 12000);
  EXPECT_EQ(exon_interval(minus, 1).lo, 10000);
  EXPECT_EQ(exon_interval(minus, 1).hi, 10500);

  struct Case {
    const char* name;
    std::vector<int64_t> candidates;
    int64_t lo, hi;
    std::vector<std::array<int64_t, 3>> parents;  // transcript, exon, exon count
  };
  // Both ends of the query must lie within the exon widened by 25 bases. Exon 1000-1200 thus
  // accepts 975 to 1225: the query 1175-1225 fits and 1176-1226 does not. For transcript 6 the
  // widened exons are 4975-5125 and 5095-5225; the query 5100-5120 fits both, yet the transcript
  // is reported once, with exon 0. Parents come in the order of the candidate list, not by id, as
  // the last case shows with 2 before 1.
  const std::vector<Case> cases = {
      {"25 bases past the exon end", {2}, 1175, 1225, {{2, 0, 2}}},
      {"26 bases past the exon end", {2}, 1176, 1226, {}},
      {"25 bases before the exon start", {2}, 975, 1100, {{2, 0, 2}}},
      {"26 bases before the exon start", {2}, 974, 1100, {}},
      {"the last exon", {2}, 3400, 3525, {{2, 1, 2}}},
      {"the middle exon of three", {1}, 2050, 2150, {{1, 1, 3}}},
      {"in the intron", {1, 2}, 1500, 1600, {}},
      {"minus strand, 5' exon", {4}, 11600, 11700, {{4, 0, 2}}},
      {"in both exons' slack: the lower one", {6}, 5100, 5120, {{6, 0, 2}}},
      {"missing and one-exon candidates are passed over", {99, 3, 2, 1}, 1050, 1150, {{2, 0, 2}, {1, 0, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::array<int64_t, 3>> parents;
    ExonParentIterator it = find_exon_parent(consistency, c.candidates, c.lo, c.hi);
    while (auto parent = it.next())
      parents.push_back({parent->transcript_id, static_cast<int64_t>(parent->exon_index),
                         static_cast<int64_t>(parent->exon_count)});
    EXPECT_EQ(parents, c.parents);
    // An exhausted iterator keeps answering with nothing.
    EXPECT_FALSE(it.next());
  }
}

TEST(SmallRnaTable, CandidatesAndTheNestedFlag) {
  Annotation a;
  // Gives each transcript a gene of its own, so that nesting is tested across genes, and returns
  // the transcript id.
  auto one_exon = [&](const char* biotype, const char* strand, int64_t lo, int64_t hi) {
    const int64_t gene = a.add_gene("chr3", strand, lo, hi, biotype);
    return a.add_transcript(gene, "chr3", strand, {{lo, hi}});
  };
  const int64_t host = a.add_gene("chr3", "+", 1000, 4000);
  a.add_transcript(host, "chr3", "+", {{1000, 2000}, {3000, 4000}});
  // Nested means lying inside an exon of another gene on the same strand. 1200-1300 is inside the
  // host's exon 1000-2000; 2200-2300 falls into the intron, and 3200-3300 is inside an exon but on
  // the other strand.
  const int64_t in_exon = one_exon("snRNA", "+", 1200, 1300);
  const int64_t in_intron = one_exon("snRNA", "+", 2200, 2300);
  const int64_t opposite = one_exon("snoRNA", "-", 3200, 3300);
  const int64_t own = a.add_gene("chr3", "+", 6000, 9000, "snRNA");
  a.add_transcript(own, "chr3", "+", {{6000, 7000}, {8000, 9000}});
  // Lies inside exon 6000-7000 of its own gene, which does not make it nested. The two-exon
  // transcript of that gene is no candidate itself, small-RNA type or not.
  const int64_t own_exon = a.add_transcript(own, "chr3", "+", {{6100, 6200}});
  // These two share 10050 to 10100, but neither contains the other, so a partial overlap does not
  // count as nesting.
  const int64_t overlapping_a = one_exon("snRNA", "+", 10000, 10100);
  const int64_t overlapping_b = one_exon("snRNA", "+", 10050, 10150);
  one_exon("protein_coding", "+", 12000, 13000);
  // A one-exon host counts as well: 12100-12200 lies within 12000-13000.
  const int64_t in_mono = one_exon("snRNA", "+", 12100, 12200);
  // Both ends count towards the length: 20499 - 20000 + 1 is 500, the longest span accepted.
  const int64_t longest = one_exon("snRNA", "+", 20000, 20499);  // 500 bases
  one_exon("snRNA", "+", 21000, 21500);                          // 501 bases
  one_exon("SNRNA", "+", 22000, 22100);                          // another case is another type

  EngineConfig config;
  config.small_rna = true;
  auto index = load_index(a, config);
  ASSERT_TRUE(index && index->small_rna_table);
  const SmallRnaTable& table = *index->small_rna_table;
  // Comparing a whole map checks membership as well as the flag, so an unwanted candidate fails
  // the test too.
  std::map<int64_t, bool> nested;
  for (const auto& [id, entry] : table.by_transcript) nested[id] = entry.nested;
  EXPECT_EQ(nested, (std::map<int64_t, bool>{{in_exon, true},
                                             {in_intron, false},
                                             {opposite, false},
                                             {own_exon, false},
                                             {overlapping_a, false},
                                             {overlapping_b, false},
                                             {in_mono, true},
                                             {longest, false}}));
  EXPECT_TRUE(table.by_transcript.at(opposite).minus);
  // The maximum comes from the accepted candidates, so the 501-base transcript leaves no trace in
  // it.
  EXPECT_EQ(table.max_span, 500);
  EXPECT_EQ(count_nested_small_rnas(table), 2u);
  const std::vector<SmallRna>& list = table.by_chromosome.at("chr3");
  ASSERT_EQ(list.size(), 8u);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const SmallRna& x, const SmallRna& y) {
    return x.lo != y.lo ? x.lo < y.lo : x.hi < y.hi;
  }));
  // The rejected transcripts at 21000 and 22000 would have sorted after this one.
  EXPECT_EQ(list.back().lo, 20000);

  // Without genes.parquet no gene has a strand, so nothing is a candidate.
  a.with_genes = false;
  index = load_index(a, config);
  ASSERT_TRUE(index && index->small_rna_table);
  EXPECT_TRUE(index->small_rna_table->by_transcript.empty());
  EXPECT_EQ(index->small_rna_table->max_span, 0);
}
