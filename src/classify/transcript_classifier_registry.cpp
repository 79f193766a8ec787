// The novel registry: run-wide ids for novel vertices, edges, genes and
// transcripts. Every map is sharded with a reader-writer lock per shard;
// a registration holds at most one shard lock and appends its creation
// record to the worker's outputs only after releasing it. Lookups of keys
// already present take only the read lock.
#include <algorithm>
#include <charconv>

#include "core/attribute_interner.h"
#include "classify/transcript_classifier.h"

namespace quilvane {

int64_t register_novel_vertex(NovelRegistry& registry, std::string_view chromosome, int64_t position,
                              ClassificationOutputs& outputs) {
  if (std::optional<int64_t> id = registry.novel_vertices.find(VertexSiteView{chromosome, position})) return *id;
  const ChromosomeName name(chromosome);
  const auto [id, inserted] = registry.novel_vertices.find_or_insert(
      VertexSiteKey{&name.text(), position}, [&] { return next_id(registry.id_counters.vertex); });
  if (inserted) outputs.new_locations.push_back(NovelLocation{id, name, position});
  return id;
}

EdgeRegistration lookup_or_add_edge(const AnnotationIndex& index, NovelRegistry& registry, int64_t v1, int64_t v2, EdgeKind kind, bool minus,
                                    ClassificationOutputs& outputs) {
  const EdgeKey key{v1, v2, kind};
  if (std::optional<int64_t> known = index.known_edges.edge_id(key)) return {*known, false};

  const uint32_t ordinal = outputs.read_ordinal;
  const Strand strand = minus ? Strand::Minus : Strand::Plus;
  // Most uses find the edge registered by an earlier read; only a lower
  // ordinal needs the write lock to take over the entry's strand.
  if (std::optional<NovelEdgeEntry> entry = registry.novel_edges.find(key); entry && entry->first_ordinal <= ordinal)
    return {entry->edge_id, true};
  const auto [entry, inserted] = registry.novel_edges.insert_or_update(
      key, [&] { return NovelEdgeEntry{next_id(registry.id_counters.edge), ordinal, strand}; },
      [&](NovelEdgeEntry& stored) {
        if (ordinal < stored.first_ordinal) {
          stored.first_ordinal = ordinal;
          stored.strand = strand;
        }
      });
  if (inserted) outputs.new_edges.push_back(NovelEdge{entry.edge_id, v1, v2, kind == EdgeKind::Intron, minus});
  return {entry.edge_id, true};
}

int64_t register_novel_gene(NovelRegistry& registry, const GeneKey& key, std::string_view chromosome, int64_t a,
                            int64_t b, bool minus) {
  const int64_t lo = std::min(a, b);
  const int64_t hi = std::max(a, b);
  // Most reads of a novel gene lie inside the extent earlier reads gave it;
  // then the update would change nothing and the read lock suffices, which
  // keeps workers from queueing on the write lock of a busy gene.
  if (std::optional<NovelGene> known = registry.novel_genes.find(key); known && known->start <= lo && hi <= known->end)
    return known->gene_id;
  const auto [gene, inserted] = registry.novel_genes.insert_or_update(
      key,
      [&] { return NovelGene{next_id(registry.id_counters.genes), std::string(chromosome), lo, hi, minus}; },
      [&](NovelGene& stored) {
        stored.start = std::min(stored.start, lo);
        stored.end = std::max(stored.end, hi);
      });
  return gene.gene_id;
}

namespace {

std::optional<std::string> inner_edge_path(std::span<const int64_t> edges) {
  if (edges.size() < 3) return std::nullopt;
  std::string path;
  char digits[24];
  for (size_t i = 1; i + 1 < edges.size(); ++i) {
    if (i > 1) path.push_back(',');
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, edges[i]);
    path.append(digits, end);
  }
  return path;
}

}  // namespace

namespace {

NovelTranscript transcript_model(std::string_view chromosome, int64_t start_pos, int64_t end_pos, int64_t gene_id,
                                 std::span<const int64_t> vertices, std::span<const int64_t> edges) {
  NovelTranscript transcript;
  transcript.gene_id = gene_id;
  transcript.start_exon = edges.front();
  transcript.end_exon = edges.back();
  transcript.start_vertex = vertices.front();
  transcript.end_vertex = vertices.back();
  transcript.start_pos = start_pos;
  transcript.end_pos = end_pos;
  transcript.n_exons = static_cast<int32_t>((edges.size() + 1) / 2);
  transcript.chromosome = ChromosomeName(chromosome);
  transcript.jn_path = inner_edge_path(edges);
  return transcript;
}

}  // namespace

int64_t novel_transcript_id(NovelRegistry& registry,
                            std::string_view chromosome, int64_t start_pos, int64_t end_pos, int64_t gene_id,
                            std::span<const int64_t> vertices, std::span<const int64_t> edges,
                            ClassificationOutputs& outputs) {
  // The key leaves out the end exons of a spliced chain: reads sharing every
  // inner edge are one transcript whatever their ends.
  thread_local std::vector<int64_t> key;
  if (edges.size() <= 2)
    key.assign(edges.begin(), edges.end());
  else
    key.assign(edges.begin() + 1, edges.end() - 1);
  std::sort(key.begin(), key.end());

  const NovelChainKey fingerprint = novel_chain_key(key);
  if (std::optional<int64_t> id = registry.novel_transcripts.find(fingerprint)) return *id;
  // The number is reserved outside the lock; a worker that loses the race
  // to insert the same key leaves its number unused.
  const int64_t reserved = next_id(registry.id_counters.transcripts);
  const auto [id, inserted] = registry.novel_transcripts.find_or_insert(fingerprint, [&] { return reserved; });
  if (inserted) {
    NewTranscriptRecord record;
    record.edge_ids.assign(edges.begin(), edges.end());
    std::sort(record.edge_ids.begin(), record.edge_ids.end());
    record.transcript = transcript_model(chromosome, start_pos, end_pos, gene_id, vertices, edges);
    record.transcript.transcript_id = id;
    outputs.new_transcripts.push_back(std::move(record));
  }
  return id;
}

NovelTranscript lookup_or_add_novel_transcript(NovelRegistry& registry,
                                               std::string_view chromosome, int64_t start_pos, int64_t end_pos,
                                               int64_t gene_id, std::span<const int64_t> vertices,
                                               std::span<const int64_t> edges, ClassificationOutputs& outputs) {
  NovelTranscript transcript = transcript_model(chromosome, start_pos, end_pos, gene_id, vertices, edges);
  transcript.transcript_id = novel_transcript_id(registry, chromosome, start_pos, end_pos, gene_id,
                                                 vertices, edges, outputs);
  return transcript;
}

int64_t novel_gene_bin(int64_t lo, int64_t bin_width) {
  if (bin_width <= 0) return lo;
  int64_t bin = lo / bin_width;
  if (lo % bin_width != 0 && lo < 0) --bin;  // round toward minus infinity
  return bin;
}

}  // namespace quilvane
