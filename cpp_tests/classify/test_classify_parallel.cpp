// Classifying a batch on a worker pool gives what a serial pass over the
// same reads in the same order gives, whatever the pool size and grain:
// the same categories, rows, ends, and the same novel objects shared by the
// same reads. Novel ids are numbered by whoever registers first, so the two
// runs are compared through the registry keys that the ids stand for.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <random>

#include "classify/transcript_classifier.h"
#include "classify/transcript_utils.h"
#include "classify_fixture.h"
#include "core/pool.h"

namespace {

using namespace quilvane;
using namespace classify_fixture;

// Base chains in transcript order (plus unless the flag says minus).
struct BaseChain {
  const char* chromosome;
  // Two positions per exon, so the length is even; make_reads() cuts sub-chains at these pairs.
  std::vector<int64_t> positions;
  bool minus;
};

// Some entries are near copies of one another, such as the exon starting at 21000 or 21070, and
// one locus is present on both strands. Reads drawn from them therefore compete for the same or
// neighbouring sites.
std::vector<BaseChain> base_chains() {
  return {
      {"chr1", {1000, 1200, 2000, 2200, 3000, 3200, 4000, 4200}, false},
      {"chr1", {1000, 1200, 2000, 2200, 3000, 3200, 5000, 5200}, false},
      {"chr1", {10000, 10200, 11000, 11200, 12000, 12200, 13000, 13200}, false},
      {"chr1", {20000, 20200, 21000, 21200, 22000, 22200}, false},
      {"chr1", {20000, 20200, 21070, 21200, 22000, 22200}, false},
      {"chr1", {90000, 90300, 91000, 91600, 92000, 92200, 93000, 93200}, false},
      {"chr1", {100000, 100200, 101000, 101240, 102000, 102200}, false},
      {"chr1", {31500, 31000, 30500, 30000}, true},
      {"chr1", {30000, 30500, 31000, 31500}, false},
      {"chr1", {81200, 81000, 80200, 80000}, true},
      {"chr1", {1000, 1200, 2000, 2200, 11000, 11200, 12000, 12200}, false},
      {"chr1", {40000, 41000}, false},
      {"chr1", {50000, 51000}, false},
      {"chr1", {11000, 11200}, false},
      {"chr1", {60000, 60150}, false},
      {"chr2", {5000, 5400, 6000, 6300}, false},
  };
}

// Reads drawn from the base chains: sub-chains, shifted ends, and splice
// sites moved by a few recurring offsets, so that novel sites, edges and
// transcripts are shared by several reads.
std::vector<Chain> make_reads(size_t count, uint32_t seed) {
  const std::vector<BaseChain> bases = base_chains();
  // Half of the entries are zero, so many sites stay where they are, and the few other offsets
  // recur often enough for different reads to make the same novel site.
  const std::vector<int64_t> site_shifts = {0, 0, 0, 0, 0, 0, 2, -3, 9, -13, 33, -40};
  const std::vector<int64_t> end_shifts = {0, 0, 7, -30, 120, -260, 510, -700};
  // The generator's sequence is fixed by the standard, and values are reduced with a plain modulo
  // instead of a library distribution, whose results may differ between implementations. A seed
  // thus gives the same reads everywhere.
  std::mt19937 random(seed);
  auto pick = [&](const std::vector<int64_t>& values) { return values[random() % values.size()]; };
  std::vector<Chain> reads;
  // Loops on the number of reads kept, because a draw may be thrown away below.
  while (reads.size() < count) {
    const BaseChain& base = bases[random() % bases.size()];
    const size_t exons = base.positions.size() / 2;
    const size_t first = random() % exons;
    // Last is at least first and below the exon count. With four exons, first 1 and last 2 the
    // copy takes positions 2 to 5, for the first base chain 2000, 2200, 3000, 3200.
    const size_t last = first + random() % (exons - first);
    std::vector<int64_t> positions(base.positions.begin() + 2 * first, base.positions.begin() + 2 * last + 2);
    bool minus = base.minus;
    const int64_t along = minus ? -1 : 1;  // genomic direction of transcript order
    for (size_t k = 1; k + 1 < positions.size(); ++k) positions[k] += pick(site_shifts);
    // A positive shift lengthens the read at either end on both strands: 7 moves a plus start from
    // 1000 to 993 and a minus start from 81200 to 81207.
    positions.front() -= along * pick(end_shifts);
    positions.back() += along * pick(end_shifts);
    // Reversing the positions together with the strand flag keeps them in transcript order.
    if (random() % 10 == 0) {  // the same exons read from the other strand
      std::reverse(positions.begin(), positions.end());
      minus = !minus;
    }
    // Shifts can turn an exon inside out: a start of 1000 shortened by 260 becomes 1260, past the
    // exon's end at 1200. Such a draw is dropped and another one made.
    bool ordered = true;
    for (size_t k = 0; k + 1 < positions.size(); ++k)
      ordered &= minus ? positions[k] > positions[k + 1] : positions[k] < positions[k + 1];
    if (!ordered) continue;
    reads.push_back(Chain{base.chromosome, std::move(positions), minus});
  }
  return reads;
}

// Results and links are indexed by read, so two runs can be compared element by element. New
// transcripts are in the order the ranges finished and have to be matched by key.
struct BatchRun {
  EngineState engine;
  std::vector<ChainClassification> results;
  std::vector<std::vector<ChainVertexGene>> links;
  // Each transcript the registry made: its key's edge ids, sorted, and its id.
  std::vector<std::pair<std::vector<int64_t>, int64_t>> new_transcripts;
};

// The edge ids of a new transcript's registry key: its edges but the two end
// exons of a spliced chain, sorted.
std::vector<int64_t> transcript_key_edges(const NewTranscriptRecord& record) {
  // Erasing keeps the order of the rest, so the result is sorted only if the record's edge ids
  // are. Both end exons must be among them. A three-exon chain has five edges and keeps three; a
  // one-exon chain keeps its only edge.
  std::vector<int64_t> edges = record.edge_ids;
  if (edges.size() > 2) {
    edges.erase(std::find(edges.begin(), edges.end(), record.transcript.start_exon));
    edges.erase(std::find(edges.begin(), edges.end(), record.transcript.end_exon));
  }
  return edges;
}

// Two batches, as the run driver classifies them: before each, novel
// vertices registered so far become visible to splice matching.
BatchRun classify_batches(const std::vector<Chain>& reads, WorkerPool* pool, size_t grain) {
  // Each run loads its own engine, so both start from the same annotation with a registry of their
  // own.
  BatchRun run{load_engine(category_annotation().annot_dir, default_config()), {}, {}, {}};
  std::mutex transcripts_mutex;
  // Sized before any work starts: each read writes only its own element, which needs no lock as
  // long as the vectors do not grow.
  run.results.resize(reads.size());
  run.links.resize(reads.size());
  const AnnotationIndex& index = *run.engine.index;
  auto classify_range = [&](size_t begin, size_t end) {
    // Local to the range, so workers append without sharing; only the new transcripts are merged,
    // under the lock at the end.
    ClassificationOutputs outputs;
    for (size_t i = begin; i < end; ++i) {
      // The read's index in the whole input, not in the range. The registry's first ordinals are
      // compared between runs, so it must not depend on how the work was split.
      outputs.read_ordinal = static_cast<uint32_t>(i);
      const size_t before = outputs.vertex_gene_links.size();
      run.results[i] = classify(run.engine, outputs, reads[i]);
      run.links[i].assign(outputs.vertex_gene_links.begin() + static_cast<std::ptrdiff_t>(before),
                          outputs.vertex_gene_links.end());
    }
    std::lock_guard<std::mutex> lock(transcripts_mutex);
    for (const NewTranscriptRecord& record : outputs.new_transcripts)
      run.new_transcripts.emplace_back(transcript_key_edges(record), record.transcript.transcript_id);
  };
  const size_t half = reads.size() / 2;
  for (auto [begin, end] : {std::pair{size_t{0}, half}, std::pair{half, reads.size()}}) {
    // Set between the batches and left alone while one runs. Otherwise a read could match a novel
    // site or not, depending on which worker came first. This relies on parallel_for() returning
    // only once its ranges are done.
    run.engine.registry->novel_vertex_id_limit.store(run.engine.registry->id_counters.vertex.load());
    if (pool == nullptr)
      classify_range(begin, end);
    else
      pool->parallel_for(begin, end, grain, classify_range);
  }
  return run;
}

// Maps the novel ids of one run to those of another through the registry
// keys, checking on the way that both registries hold the same objects.
struct IdMap {
  std::map<int64_t, int64_t> vertices, edges, genes, transcripts;
  // Points into the index of the run being mapped from, so the map must not outlive that run, and
  // it has to be set before any lookup.
  const IndexCounters* annotated = nullptr;

  // Annotated ids are the same in both runs and pass unchanged. A novel id without a counterpart
  // is reported and becomes -1, so the comparison can go on.
  static int64_t through(const std::map<int64_t, int64_t>& map, int64_t id, int64_t annotated_limit) {
    if (id <= annotated_limit) return id;
    auto it = map.find(id);
    EXPECT_NE(it, map.end()) << "novel id " << id << " has no counterpart";
    return it == map.end() ? -1 : it->second;
  }
  int64_t vertex(int64_t id) const { return through(vertices, id, annotated->vertex); }
  int64_t edge(int64_t id) const { return through(edges, id, annotated->edge); }
  int64_t gene(int64_t id) const { return through(genes, id, annotated->genes); }
  int64_t transcript(int64_t id) const { return through(transcripts, id, annotated->transcripts); }
};

// The order matters: edge keys contain vertex ids and transcript keys contain edge ids, so each
// map has to be filled before the next kind of key can be translated.
IdMap map_registries(const BatchRun& from, const BatchRun& to) {
  const NovelRegistry& a = *from.engine.registry;
  const NovelRegistry& b = *to.engine.registry;
  IdMap map;
  map.annotated = &from.engine.index->annotated_id_counters;
  // Equal counters also show that workers racing to register one object did not use up more ids
  // than the serial pass.
  EXPECT_EQ(a.id_counters.vertex.load(), b.id_counters.vertex.load());
  EXPECT_EQ(a.id_counters.edge.load(), b.id_counters.edge.load());
  EXPECT_EQ(a.id_counters.genes.load(), b.id_counters.genes.load());

  // Equal sizes, together with finding each key of one registry in the other, mean that the key
  // sets are the same.
  EXPECT_EQ(a.novel_vertices.size(), b.novel_vertices.size());
  a.novel_vertices.for_each([&](const VertexSiteKey& key, int64_t id) {
    const std::optional<int64_t> other = b.novel_vertices.find(VertexSiteView{*key.chromosome, key.position});
    EXPECT_TRUE(other.has_value()) << *key.chromosome << ":" << key.position;
    if (other) map.vertices[id] = *other;
  });
  EXPECT_EQ(a.novel_edges.size(), b.novel_edges.size());
  a.novel_edges.for_each([&](const EdgeKey& key, const NovelEdgeEntry& entry) {
    const std::optional<NovelEdgeEntry> other = b.novel_edges.find(EdgeKey{map.vertex(key.v1), map.vertex(key.v2), key.kind});
    EXPECT_TRUE(other.has_value());
    if (!other) return;
    map.edges[entry.edge_id] = other->edge_id;
    // In the serial run this is the earliest read to use the edge, so the parallel run must keep
    // the lowest ordinal and not that of the worker that got there first.
    EXPECT_EQ(entry.first_ordinal, other->first_ordinal);
    EXPECT_EQ(entry.strand, other->strand);
  });
  EXPECT_EQ(a.novel_genes.size(), b.novel_genes.size());
  a.novel_genes.for_each([&](const GeneKey& key, const NovelGene& gene) {
    // Gene keys are looked up without translation, so they must not contain novel ids.
    const std::optional<NovelGene> other = b.novel_genes.find(key);
    EXPECT_TRUE(other.has_value());
    if (!other) return;
    map.genes[gene.gene_id] = other->gene_id;
    EXPECT_EQ(gene.start, other->start);
    EXPECT_EQ(gene.end, other->end);
  });
  EXPECT_EQ(a.novel_transcripts.size(), b.novel_transcripts.size());
  // Each novel transcript must have been reported once: a record from two workers, or from none,
  // would break the count.
  EXPECT_EQ(from.new_transcripts.size(), a.novel_transcripts.size());
  for (const auto& [key, id] : from.new_transcripts) {
    EXPECT_EQ(a.novel_transcripts.find(novel_chain_key(key)), id);
    std::vector<int64_t> other_key;
    for (int64_t edge : key) other_key.push_back(map.edge(edge));
    // Translation can change the order, as when edges 101 and 102 become 205 and 203, and the key
    // is built from sorted ids.
    std::sort(other_key.begin(), other_key.end());
    const std::optional<int64_t> other = b.novel_transcripts.find(novel_chain_key(other_key));
    EXPECT_TRUE(other.has_value());
    if (other) map.transcripts[id] = *other;
  }
  return map;
}

// Rows of the first list are translated by map_id before comparing. Name and id values contain the
// novel number itself, so they are checked against texts built from the second run's ids; other
// values must be equal as they stand.
void expect_same_rows(const std::vector<AnnotationRow>& a, const std::vector<AnnotationRow>& b,
                      const std::function<int64_t(int64_t)>& map_id, const std::string& gene_text,
                      const std::string& transcript_text) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(map_id(a[i].id), b[i].id);
    EXPECT_EQ(*a[i].attribute, *b[i].attribute);
    const std::string& attribute = *a[i].attribute;
    if (attribute == "gene_name" || attribute == "gene_id")
      EXPECT_EQ(*b[i].value, gene_text);
    else if (attribute == "transcript_name" || attribute == "transcript_id")
      EXPECT_EQ(*b[i].value, transcript_text);
    else
      EXPECT_EQ(*a[i].value, *b[i].value);
  }
}

// Translates the novel ids of the serial run and compares each read. Flags, offsets, the site
// shift and the ISM parent are compared directly, so a parent has to be an annotated transcript.
void expect_same_run(const BatchRun& serial, const BatchRun& parallel) {
  const IdMap map = map_registries(serial, parallel);
  const EngineConfig& config = parallel.engine.index->config;
  for (size_t i = 0; i < serial.results.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "read " << i);
    const ChainClassification& a = serial.results[i];
    const ChainClassification& b = parallel.results[i];
    EXPECT_EQ(map.gene(a.gene_id), b.gene_id);
    EXPECT_EQ(map.transcript(a.transcript_id), b.transcript_id);
    EXPECT_EQ(map.vertex(a.start_vertex), b.start_vertex);
    EXPECT_EQ(map.vertex(a.end_vertex), b.end_vertex);
    EXPECT_EQ(map.edge(a.start_edge), b.start_edge);
    EXPECT_EQ(map.edge(a.end_edge), b.end_edge);
    EXPECT_EQ(a.category_flags, b.category_flags);
    EXPECT_EQ(a.ism_parent, b.ism_parent);
    EXPECT_EQ(a.start_match, b.start_match);
    EXPECT_EQ(a.end_match, b.end_match);
    EXPECT_EQ(a.max_site_shift, b.max_site_shift);
    const auto [gene_text, transcript_text] = format_novel_ids(config.id_prefix, b.gene_id, b.transcript_id, config.n_places);
    expect_same_rows(a.gene_rows, b.gene_rows, [&](int64_t id) { return map.gene(id); }, gene_text, transcript_text);
    expect_same_rows(a.transcript_rows, b.transcript_rows, [&](int64_t id) { return map.transcript(id); }, gene_text,
                     transcript_text);
    expect_same_rows(a.exon_rows, b.exon_rows, [&](int64_t id) { return map.edge(id); }, gene_text, transcript_text);
    // Ends the comparison if the counts differ, as the loop below indexes both lists by the serial
    // one's size.
    ASSERT_EQ(serial.links[i].size(), parallel.links[i].size());
    for (size_t k = 0; k < serial.links[i].size(); ++k) {
      EXPECT_EQ(map.vertex(serial.links[i][k].vertex_id), parallel.links[i][k].vertex_id);
      EXPECT_EQ(map.gene(serial.links[i][k].gene_id), parallel.links[i][k].gene_id);
    }
  }
}

TEST(ClassifyParallel, SameAsSerialForAnyPoolAndGrain) {
  const std::vector<Chain> reads = make_reads(4000, 17);
  const BatchRun serial = classify_batches(reads, nullptr, 0);
  // The batch is varied enough to exercise the registry.
  std::map<uint8_t, size_t> flags;
  // Guards against a comparison that passes because little happened: more than 1000 of the 4000
  // reads must get a novel transcript, with at least six different flag values among all reads.
  size_t novel = 0;
  for (const ChainClassification& result : serial.results) {
    ++flags[result.category_flags];
    novel += result.transcript_id > serial.engine.index->annotated_id_counters.transcripts;
  }
  EXPECT_GE(flags.size(), 6u);
  EXPECT_GT(novel, reads.size() / 4);
  EXPECT_GT(serial.engine.registry->novel_transcripts.size(), 50u);

  // A grain of 1 mixes the reads among the workers most finely, while 7 and 64 hand out longer
  // runs, the former not dividing a batch of 2000 evenly.
  for (const auto [workers, grain] : {std::pair{size_t{2}, size_t{1}}, std::pair{size_t{3}, size_t{7}},
                                      std::pair{size_t{8}, size_t{1}}, std::pair{size_t{8}, size_t{64}}}) {
    SCOPED_TRACE(testing::Message() << workers << " workers, grain " << grain);
    WorkerPool pool(workers);
    const BatchRun parallel = classify_batches(reads, &pool, grain);
    expect_same_run(serial, parallel);
    // One difference in the registry can show up in very many reads, so the remaining combinations
    // are skipped after a failure.
    if (HasFailure()) break;
  }
}

}  // namespace
