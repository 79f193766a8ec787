// The annotation directory's basic tables as the loaded index keeps them:
// vertex positions per chromosome, the known edges, the transcript table and
// the vertex-to-gene links; the flat id lookups derived from them; and the
// span records that the index's interval trees hold.
//
// Strand and edge-type texts: in edges.parquet, vertex_2_gene.parquet and
// genes.parquet a strand is plus exactly when it is "+"; an edge is an exon
// exactly when its type is "exon".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/core_error.h"
#include "core/hash_maps.h"
#include "core/interval_tree.h"
#include "core/types.h"
#include "io/table_integrity.h"

namespace quilvane {

enum class EdgeKind : uint8_t { Exon = 0, Intron = 1 };

struct VertexPosition {
  int64_t position = 0;
  int64_t vertex_id = 0;
};
// Chromosome -> its (position, vertex id) pairs, ascending by position, one per position.
using VertexPositions = TextMap<std::vector<VertexPosition>>;

struct KnownEdge {
  int64_t edge_id = 0;
  int64_t v1 = 0;
  int64_t v2 = 0;
  EdgeKind edge_type = EdgeKind::Exon;
  Strand strand = Strand::Plus;
};

// (v1, v2, kind): the key of the known edges and of the run's novel edges.
struct EdgeKey {
  int64_t v1 = 0;
  int64_t v2 = 0;
  EdgeKind kind = EdgeKind::Exon;
  bool operator==(const EdgeKey&) const = default;
};
struct EdgeKeyHash {
  size_t operator()(const EdgeKey& key) const {
    return static_cast<size_t>(hash_combine(hash_combine(static_cast<uint64_t>(key.v1), static_cast<uint64_t>(key.v2)),
                                            static_cast<uint64_t>(key.kind)));
  }
};
// The index's known edges: a hash map for iteration and `find` (its order is
// what the edge-ordered consumers have always seen), plus a flat
// open-addressing table of (key, edge id) that classification probes for
// every edge of every read; one cache line holds the key and the id, where
// the node map needs a bucket and a node. About 50 bytes more per edge.
class KnownEdges {
 public:
  using Map = std::unordered_map<EdgeKey, KnownEdge, EdgeKeyHash>;
  using value_type = Map::value_type;
  using const_iterator = Map::const_iterator;
  using iterator = Map::const_iterator;

  KnownEdges() = default;

  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator find(const EdgeKey& key) const { return map_.find(key); }
  const KnownEdge& at(const EdgeKey& key) const { return map_.at(key); }
  bool contains(const EdgeKey& key) const { return edge_id(key).has_value(); }
  size_t count(const EdgeKey& key) const { return contains(key) ? 1 : 0; }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  void reserve(size_t count);
  // Adds the edge, or replaces the one stored under `key`.
  void insert_or_assign(const EdgeKey& key, const KnownEdge& edge);

  // `edges[key] = edge` as on a map; reading through it needs the key present.
  class Assignment {
   public:
    Assignment& operator=(const KnownEdge& edge) {
      edges_.insert_or_assign(key_, edge);
      return *this;
    }
    operator const KnownEdge&() const { return edges_.at(key_); }

   private:
    friend class KnownEdges;
    Assignment(KnownEdges& edges, const EdgeKey& key) : edges_(edges), key_(key) {}
    KnownEdges& edges_;
    EdgeKey key_;
  };
  Assignment operator[](const EdgeKey& key) { return Assignment(*this, key); }

  // The id of the edge under `key`, or nothing: the classification's probe.
  std::optional<int64_t> edge_id(const EdgeKey& key) const {
    if (slots_.empty()) return std::nullopt;
    const size_t mask = slots_.size() - 1;
    for (size_t at = slot_of(key) & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (!slot.used) return std::nullopt;
      if (slot.v1 == key.v1 && slot.v2 == key.v2 && slot.kind == key.kind) return slot.edge_id;
    }
  }
  // Fetches the slot where a probe for `key` starts, ahead of the probe.
  void prefetch(const EdgeKey& key) const {
    if (slots_.empty()) return;
    const Slot* slot = slots_.data() + (slot_of(key) & (slots_.size() - 1));
#if defined(__x86_64__)
    asm volatile("prefetcht0 %0" : : "m"(*reinterpret_cast<const char*>(slot)));
#else
    __builtin_prefetch(slot);
#endif
  }

 private:
  struct alignas(32) Slot {
    int64_t v1 = 0;
    int64_t v2 = 0;
    int64_t edge_id = 0;
    EdgeKind kind = EdgeKind::Exon;
    bool used = false;
  };
  static size_t slot_of(const EdgeKey& key) { return EdgeKeyHash{}(key); }
  void grow(size_t min_slots);
  void place(const EdgeKey& key, int64_t edge_id);

  Map map_;
  ZeroedArray<Slot> slots_;  // a power of two in size, at most 3/4 used; all zero = empty
};

// One row of transcripts.parquet as the index keeps it.
struct AnnotatedTranscript {
  std::string chromosome;
  std::optional<std::string> jn_path;  // comma-separated edge ids between the first and last exon
  int64_t transcript_id = 0;
  int64_t gene_id = 0;
  int64_t start_exon = 0;
  int64_t end_exon = 0;
  int64_t start_vertex = 0;
  int64_t end_vertex = 0;
  int64_t start_pos = 0;  // genomic start, start_pos <= end_pos
  int64_t end_pos = 0;
  int32_t n_exons = 0;
};
// Sorted edge-id list (start exon, the jn_path ids, end exon) -> transcript.
using TranscriptTable = std::unordered_map<std::vector<int64_t>, AnnotatedTranscript, IdListHash, IdListEqual>;

struct GeneStrand {
  int64_t gene_id = 0;
  Strand strand = Strand::Plus;
  bool operator==(const GeneStrand&) const = default;
};
// Vertex id -> its distinct (gene id, strand) pairs, sorted by gene id then strand.
using VertexGenes = IntMap<std::vector<GeneStrand>>;

// Readers of locations.parquet, edges.parquet, transcripts.parquet and
// vertex_2_gene.parquet in `annot_dir`; columns are taken by position. Each
// row's values pass the table checks of io/table_integrity (a fault fails
// with `DatabaseIntegrity` naming the file, column and row); the locations
// go into `links`, and, given `links`, the edges' and the vertex-to-gene
// links' vertices are checked against it (and the edges added), so the
// readers run in this order.
Result<VertexPositions> read_vertex_positions(const std::string& annot_dir, TableLinks* links = nullptr);
Result<KnownEdges> read_known_edges(const std::string& annot_dir, TableLinks* links = nullptr);
Result<TranscriptTable> read_transcript_table(const std::string& annot_dir);
Result<VertexGenes> read_vertex_genes(const std::string& annot_dir, const TableLinks* links = nullptr);

// The strand of `gene_id` at the vertex; else the strand of the vertex's
// smallest gene id; plus when the vertex lists no gene.
Strand lookup_exact_or_lowest(const VertexGenes& vertex_genes, int64_t gene_id, int64_t vertex_id);

// A signed 64-bit decimal: optional "+" or "-", then digits only, in range.
std::optional<int64_t> parse_signed_decimal(std::string_view item);
// Appends every item of a comma-separated list that parses as an edge id;
// other items (empty, lone sign, other characters, overflow) are skipped.
void append_edge_ids(std::string_view list, std::vector<int64_t>& out);
// The key of the transcript table: start exon, jn_path ids, end exon, sorted.
std::vector<int64_t> transcript_table_key(const AnnotatedTranscript& transcript);

// Vertex id -> position and chromosome over every listed pair; a vertex id
// listed twice keeps the pair seen last. Ids written by the index builder
// are dense, so they index a plain array; scattered ids fall back to a hash map.
struct VertexLocation {
  int64_t position = 0;
  const std::string* chromosome = nullptr;  // a key of the VertexPositions it was built from
};
class VertexLocations {
 public:
  explicit VertexLocations(const VertexPositions& vertex_positions);
  const VertexLocation* find(int64_t vertex_id) const {
    if (!dense_.empty()) {
      const uint64_t slot = static_cast<uint64_t>(vertex_id) - static_cast<uint64_t>(first_id_);
      if (slot >= dense_.size() || dense_[slot].chromosome == nullptr) return nullptr;
      return &dense_[slot];
    }
    auto it = sparse_.find(vertex_id);
    return it == sparse_.end() ? nullptr : &it->second;
  }
  bool empty() const { return dense_.empty() && sparse_.empty(); }

 private:
  int64_t first_id_ = 0;
  std::vector<VertexLocation> dense_;
  IntMap<VertexLocation> sparse_;
};

// Flat id lookups over the index's vertices and edges; the run driver extends
// them with the run's novel locations and edges.
struct EdgeVertices {
  int64_t v1 = 0;
  int64_t v2 = 0;
  bool minus = false;
};
struct EdgeLookup {
  FlatIdMap<int64_t> vertex_positions;     // vertex id -> position
  FlatIdMap<EdgeVertices> edge_vertices;   // edge id -> its vertices and strand
};
EdgeLookup build_edge_lookup(const VertexPositions& vertex_positions, const KnownEdges& known_edges);

// Annotated intron sites.
// Positions of the first (v1) and second (v2) vertex of the annotated introns
// of one chromosome, per strand; ascending, without repeats.
struct IntronSites {
  std::vector<int64_t> plus_first;
  std::vector<int64_t> plus_second;
  std::vector<int64_t> minus_first;
  std::vector<int64_t> minus_second;
};

// Chromosome (of v1) -> its intron sites; edges with a vertex without a
// position are left out.
TextMap<IntronSites> build_intron_sites(const VertexPositions& vertex_positions, const KnownEdges& known_edges);

// ---------------------------------------------------------------------------
// Spans held by the index's interval trees
// ---------------------------------------------------------------------------

// One row of genes.parquet; start and end as stored, not reordered.
struct GeneSpan {
  std::string chromosome;
  int64_t gene_id = 0;
  int64_t start = 0;
  int64_t end = 0;
  Strand strand = Strand::Plus;
};

// An annotated transcript, both strands, keyed by chromosome.
struct TranscriptSpan {
  std::string chromosome;
  int64_t gene_id = 0;
  int64_t transcript_id = 0;
  int64_t lo = 0;  // min(start_pos, end_pos)
  int64_t hi = 0;  // max(start_pos, end_pos)
  bool minus = false;
};

// A one-exon annotated transcript, keyed by chromosome and strand ("chr1_+").
struct MonoExonSpan {
  std::string chromosome;
  int64_t gene_id = 0;
  int64_t transcript_id = 0;
  int64_t lo = 0;
  int64_t hi = 0;
  int64_t start_vertex = 0;
  int64_t end_vertex = 0;
  int64_t start_exon = 0;
  bool minus = false;
};

using GeneTrees = KeyedIntervalTrees<GeneSpan>;
using TranscriptTrees = KeyedIntervalTrees<TranscriptSpan>;
using MonoExonTrees = KeyedIntervalTrees<MonoExonSpan>;

// "{chromosome}_{+|-}"
std::string mono_exon_key(std::string_view chromosome, bool minus);

// Each adds the span under its key with [min, max] of its two bounds; a bound
// outside the signed 32-bit range fails with the `Configuration` kind and
// adds nothing.
Status insert_named_range(GeneTrees& trees, GeneSpan span);
Status add_transcript_span(TranscriptTrees& trees, TranscriptSpan span);
Status add_mono_exon_span(MonoExonTrees& trees, MonoExonSpan span);

// Copies of every transcript of `chromosome` (both strands) overlapping
// [min(a, b), max(a, b)].
std::vector<TranscriptSpan> transcripts_overlapping(const TranscriptTrees& trees, std::string_view chromosome,
                                                    int64_t a, int64_t b);

// The one-exon transcripts on `chromosome` and strand overlapping
// [min(a, b), max(a, b)], visited in place (no copies, no allocation once the
// calling thread has formed a key of that length).
template <typename Visit>
void visit_mono_exon_spans(const MonoExonTrees& trees, std::string_view chromosome, bool minus, int64_t a, int64_t b,
                           Visit&& visit) {
  thread_local std::string key;
  key.assign(chromosome);
  key += '_';
  key += minus ? '-' : '+';
  trees.visit(key, a, b, visit);
}

}  // namespace quilvane
