// The loaded annotation index: the annotation directory's tables in memory
// (vertex positions, known edges, transcripts, vertex genes, gene
// boundaries), the hypergraph, interval trees, chain and consistency
// indexes, the loaded id counters, and the known splice junctions. Built
// once per engine and read-only from then on; what a run adds lives in the
// `NovelRegistry` below, passed to the calls that register.
//
// Files:
//   annotation_index.cpp            loading
//   annotation_index_junctions.cpp  known splice junctions
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/core_error.h"
#include "core/engine_config.h"
#include "core/hash_maps.h"
#include "core/types.h"
#include "index/annotation_hypergraph.h"
#include "index/annotation_tables.h"
#include "index/approximate_chain.h"
#include "index/consistent_assignment.h"
#include "io/json_io.h"
#include "io/loaded_directory.h"
#include "io/model_tables.h"
#include "io/parquet_io.h"

namespace quilvane {

// ---------------------------------------------------------------------------
// Identifier counters
// ---------------------------------------------------------------------------

// Each counter holds the last identifier issued of its kind.
struct IdCounters {
  std::atomic<int64_t> genes{0};
  std::atomic<int64_t> transcripts{0};
  std::atomic<int64_t> vertex{0};
  std::atomic<int64_t> edge{0};
  std::atomic<int64_t> observed{0};
  std::atomic<int64_t> dataset{0};
};

// The next identifier of a kind: the counter plus one, taken atomically.
inline int64_t next_id(std::atomic<int64_t>& counter) { return counter.fetch_add(1, std::memory_order_relaxed) + 1; }

// The largest ids of the loaded tables (genes and transcripts from the
// transcript table); observed and dataset are 0.
IndexCounters counters_from_tables(const TranscriptTable& transcript_table, const VertexPositions& vertex_positions,
                                   const KnownEdges& known_edges);

// From counters.json when the file exists (with its progress line), else from
// the tables.
Result<IndexCounters> seed_id_counters(const std::string& annot_dir, const TranscriptTable& transcript_table,
                                       const VertexPositions& vertex_positions, const KnownEdges& known_edges);

// ---------------------------------------------------------------------------
// The novel registry's maps
// ---------------------------------------------------------------------------

// (chromosome, position) of a novel vertex, the chromosome's name interned
// (`interned_name`); looked up by view.
struct VertexSiteKey {
  const std::string* chromosome = nullptr;
  int64_t position = 0;
};
struct VertexSiteView {
  std::string_view chromosome;
  int64_t position = 0;
};
inline std::string_view site_chromosome(const VertexSiteKey& key) { return *key.chromosome; }
inline std::string_view site_chromosome(const VertexSiteView& key) { return key.chromosome; }
struct VertexSiteHash {
  using is_transparent = void;
  template <typename K>
  size_t operator()(const K& key) const {
    return static_cast<size_t>(hash_combine(hash_text(site_chromosome(key)), static_cast<uint64_t>(key.position)));
  }
};
struct VertexSiteEqual {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return a.position == b.position && site_chromosome(a) == site_chromosome(b);
  }
};

struct NovelEdgeEntry {
  int64_t edge_id = 0;
  uint32_t first_ordinal = 0;  // the smallest read ordinal that used the edge so far
  Strand strand = Strand::Plus;  // the strand of that read
};

// A novel gene's identity: antisense to an annotated gene (gene id, strand),
// or an intergenic locus (chromosome, bin, strand).
enum class GeneKeyKind : uint8_t { Antisense = 0, Locus = 1 };
struct GeneKey {
  GeneKeyKind kind = GeneKeyKind::Antisense;
  int64_t gene_id = 0;     // antisense
  std::string chromosome;  // locus
  int64_t bin = 0;         // locus
  Strand strand = Strand::Plus;
  bool operator==(const GeneKey& other) const {
    if (kind != other.kind || strand != other.strand) return false;
    return kind == GeneKeyKind::Antisense ? gene_id == other.gene_id
                                          : bin == other.bin && chromosome == other.chromosome;
  }
};
inline GeneKey antisense_gene_key(int64_t gene_id, Strand strand) {
  return GeneKey{GeneKeyKind::Antisense, gene_id, {}, 0, strand};
}
inline GeneKey locus_gene_key(std::string chromosome, int64_t bin, Strand strand) {
  return GeneKey{GeneKeyKind::Locus, 0, std::move(chromosome), bin, strand};
}
struct GeneKeyHash {
  size_t operator()(const GeneKey& key) const {
    uint64_t h = static_cast<uint64_t>(key.kind) * 2 + static_cast<uint64_t>(key.strand);
    if (key.kind == GeneKeyKind::Antisense) return static_cast<size_t>(hash_combine(h, static_cast<uint64_t>(key.gene_id)));
    return static_cast<size_t>(hash_combine(hash_combine(h, hash_text(key.chromosome)), static_cast<uint64_t>(key.bin)));
  }
};

using NovelVertexMap = ShardedMap<VertexSiteKey, int64_t, VertexSiteHash, VertexSiteEqual>;
using NovelEdgeMap = ShardedMap<EdgeKey, NovelEdgeEntry, EdgeKeyHash>;
using NovelGeneMap = ShardedMap<GeneKey, NovelGene, GeneKeyHash>;
// A transcript's key (its sorted inner edge ids; a one-exon chain's exon
// edge) as a 128-bit fingerprint of two independent hashes: 16 bytes where
// the list took a vector and its heap block; two different keys share one
// with a chance below 1e-20 even at a billion transcripts.
struct NovelChainKey {
  uint64_t first = 0;
  uint64_t second = 0;
  bool operator==(const NovelChainKey&) const = default;
};
NovelChainKey novel_chain_key(std::span<const int64_t> sorted_edge_ids);
struct NovelChainKeyHash {
  size_t operator()(const NovelChainKey& key) const { return static_cast<size_t>(key.first); }
};
// Transcript key -> transcript id.
using NovelTranscriptMap = ShardedMap<NovelChainKey, int64_t, NovelChainKeyHash>;

struct AnnotationIndex;

// ---------------------------------------------------------------------------
// The novel registry
// ---------------------------------------------------------------------------

// What a run adds to the annotation: novel vertices, edges, genes and
// transcripts with their id counters. The maps are sharded and concurrent, so
// the workers of a batch register through one shared reference; two reads
// with the same novel chain receive the same id.
struct NovelRegistry {
  IdCounters id_counters;
  NovelVertexMap novel_vertices;
  NovelEdgeMap novel_edges;
  NovelGeneMap novel_genes;
  NovelTranscriptMap novel_transcripts;
  // Vertex matching takes a novel vertex only when its id is not above this;
  // the run driver moves it around each batch's registration of open sites.
  std::atomic<int64_t> novel_vertex_id_limit{std::numeric_limits<int64_t>::max()};
  // A dataset annotated in windows keeps the limit of its start; the
  // vertices its windows registered for their open sites are visible besides
  // while `window_vertices_visible` is set. Changed only between batches.
  FlatIdSet window_vertices;
  std::atomic<bool> window_vertices_visible{false};
};

// Empties the registry and sets its id counters to the index's loaded ones,
// so a run starts from the annotation alone: an earlier run's novel models
// are not in the new results directory, and its reads must not be given their
// ids. Only while no run uses the registry.
void reset_novel_registry(NovelRegistry& registry, const AnnotationIndex& index);

// ---------------------------------------------------------------------------
// Known splice junctions
// ---------------------------------------------------------------------------

struct KnownJunction {
  int64_t unique_reads = 0;
  int64_t multi_reads = 0;
  int8_t strand_code = 0;  // not interpreted
  int8_t motif_code = 0;   // not interpreted
  bool annotated = false;
};

struct JunctionSpan {
  int64_t start = 0;  // first intron base, 1-based
  int64_t end = 0;    // last intron base
  bool operator==(const JunctionSpan&) const = default;
};
struct JunctionSpanHash {
  size_t operator()(const JunctionSpan& span) const {
    return static_cast<size_t>(hash_combine(static_cast<uint64_t>(span.start), static_cast<uint64_t>(span.end)));
  }
};

// (chromosome, intron start, intron end) -> KnownJunction.
struct KnownJunctionSet {
  TextMap<std::unordered_map<JunctionSpan, KnownJunction, JunctionSpanHash>> by_chromosome;
  size_t size = 0;
};
const KnownJunction* find_known_junction(const KnownJunctionSet& set, std::string_view chromosome, int64_t start,
                                         int64_t end);

// Positions within 2 bases of a known junction's ends, per chromosome,
// ascending and distinct.
struct ShortReadSpliceSites {
  TextMap<std::vector<int64_t>> by_chromosome;
  size_t size = 0;
};
bool has_short_read_splice_site(const ShortReadSpliceSites& sites, std::string_view chromosome, int64_t position);

// One nine-column junction table. Fails with the `Io` kind when the file
// cannot be read or is not UTF-8 text; malformed lines never fail.
Result<KnownJunctionSet> read_sj_file(const std::string& path);

// Merges the tables in order: counts add up, `annotated` is true when any
// table says so, the codes come from the first table holding the key.
Result<KnownJunctionSet> merge_known_junction_files(const std::vector<std::string>& paths);

ShortReadSpliceSites build_short_read_splice_sites(const KnownJunctionSet& junctions);

// ---------------------------------------------------------------------------
// The annotation index
// ---------------------------------------------------------------------------

// Gene boundaries filed under the chromosome of their vertex: one gene id
// may hold models on several chromosomes, and a read's end is matched only
// to boundaries on its own. A row whose vertex lies on no chromosome (a
// model of no exons gives vertex 0) is no boundary and is left out.
// A row pairs a boundary's position with its transcript's end vertex, which
// on a '-' transcript lies at the transcript's other end: where each filed
// vertex really lies is kept beside them.
struct ChromosomeGeneBoundaries {
  TextMap<GeneBoundaries> by_chromosome;
  IntMap<int64_t> vertex_positions;  // vertex id -> position, for the filed vertices
  const GeneBoundaries& on(std::string_view chromosome) const;
  std::optional<int64_t> position_of(int64_t vertex) const;
};

struct AnnotationIndex {
  EngineConfig config;  // the index's own copy, chain_trace already set
  // The annotation directory the index was read from (not present for one
  // built in memory): a later read of its files must find this one at its
  // name, not a build swapped in since.
  DirectoryIdentity directory;

  VertexPositions vertex_positions;
  KnownEdges known_edges;
  TranscriptTable transcript_table;
  VertexGenes vertex_genes;
  ChromosomeGeneBoundaries gene_starts;
  ChromosomeGeneBoundaries gene_ends;

  AnnotationHypergraph hypergraph;
  GeneTrees gene_trees;
  TranscriptTrees transcript_trees;  // every annotated transcript, per chromosome
  MonoExonTrees mono_exon_trees;     // one-exon transcripts, per chromosome and strand

  // The counters as counters.json or the tables gave them; ids not above
  // them are annotated ones.
  IndexCounters annotated_id_counters;

  // Set by load_known_junctions while the engine is built, before the index
  // is shared.
  std::optional<ShortReadSpliceSites> short_read_splice_sites;

  TextMap<IntronSites> intron_sites;
  std::optional<ApproximateChainIndex> approximate_chains;  // when approx_chain_tolerance > 0
  ConsistencyIndex consistency_index;
  std::shared_ptr<const SmallRnaTable> small_rna_table;  // when small_rna is set
};


// Loads `annot_dir` into a new index with the configuration (the chain trace
// as `chain_trace_requested` says), every table from one version of the
// directory (io/loaded_directory.h: read again where a build swapped
// another in meanwhile). Writes the load's progress lines to standard
// error. Runs on the calling thread and starts no threads.
Result<std::shared_ptr<AnnotationIndex>> load_annotation_index(const std::string& annot_dir, EngineConfig config,
                                                               bool chain_trace_requested);

// The mode as the load's consistency line and the run's assignment line name it
// (capitalised, unlike unique_ism_mode_name).
const char* unique_ism_mode_label(UniqueIsmMode mode);

// Reads the junction tables and, when max_splice_dist < max_extended_snap,
// sets the index's short-read splice sites. An empty list gives no set.
Result<std::shared_ptr<const KnownJunctionSet>> load_known_junctions(AnnotationIndex& index,
                                                                     const std::vector<std::string>& paths);

}  // namespace quilvane
