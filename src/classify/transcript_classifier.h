// Classification of read chains against the loaded annotation index: which
// annotated or novel transcript and gene a read belongs to, its structural
// category, and the annotation rows of whatever novel it produced. Also the
// novel registry's operations, which hand out run-wide ids for novel
// vertices, edges, genes and transcripts, and the gene lookups the
// classification shares.
//
// Files:
//   transcript_classifier.cpp           dispatch, the one-exon branch, the
//                                       spliced branch (splice chain, FSM,
//                                       ISM, fallback) and the common tail
//   transcript_classifier_registry.cpp  the novel registry
//   transcript_classifier_genes.cpp     gene votes and overlapping genes
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "classify/vertex_matching.h"
#include "core/types.h"
#include "index/annotation_index.h"
#include "index/annotation_tables.h"

namespace quilvane {

// TranscriptCategory: the flag bits of ChainClassification::category_flags.
enum TranscriptCategory : uint8_t {
  kCategoryIsm = 1,              // incomplete splice match
  kCategoryPrefix = 2,           // lacks the 3' part of a candidate (one-exon: not in the parent's last exon)
  kCategorySuffix = 4,           // lacks the 5' part (one-exon: not in the first exon, or starts > 50 bp inside)
  kCategoryFsm = 8,              // full splice match, exact or approximate
  kCategoryUniqueParent = 16,    // one consistent annotated parent
  kCategorySeveralParents = 32,  // several consistent parents; with FSM: nested, ambiguous
  kCategoryFirstExon = 64,       // the read's first exon lies in the parent's first exon
  kCategoryLastExon = 128,       // the read's last exon lies in the parent's last exon
};

// ---------------------------------------------------------------------------
// A worker's collector
// ---------------------------------------------------------------------------

struct NewTranscriptRecord {
  std::vector<int64_t> edge_ids;  // every edge of the creating chain, ascending
  NovelTranscript transcript;     // the model as returned to the creating read
};

struct ChainVertexGene {
  int64_t vertex_id = 0;
  int64_t gene_id = 0;
  bool minus = false;
};

// What one worker's classifications created; owned by that worker, merged by
// the run driver after the batch. `read_ordinal` is set before each read.
struct ClassificationOutputs {
  std::vector<NovelLocation> new_locations;
  std::vector<NovelEdge> new_edges;  // strand: the creating read's
  std::vector<NewTranscriptRecord> new_transcripts;
  std::vector<std::string> chain_trace_rows;  // rows of chain_assignment.tsv, without line feeds
  std::vector<ChainVertexGene> vertex_gene_links;
  uint32_t read_ordinal = 0;
};

// ---------------------------------------------------------------------------
// The novel registry
// ---------------------------------------------------------------------------

// The vertex id of (chromosome, position), registered when new.
int64_t register_novel_vertex(NovelRegistry& registry, std::string_view chromosome, int64_t position,
                              ClassificationOutputs& outputs);

struct EdgeRegistration {
  int64_t edge_id = 0;
  bool novel = false;  // not an annotated edge (also when registered earlier)
};

// The annotated edge (v1, v2, kind), or the novel one, registered when new.
// A novel edge keeps the strand of the lowest read ordinal that used it.
EdgeRegistration lookup_or_add_edge(const AnnotationIndex& index, NovelRegistry& registry, int64_t v1, int64_t v2, EdgeKind kind, bool minus,
                                    ClassificationOutputs& outputs);

// The gene id of `key`, registered when new; otherwise its extent widens to
// cover [min(a, b), max(a, b)].
int64_t register_novel_gene(NovelRegistry& registry, const GeneKey& key, std::string_view chromosome, int64_t a,
                            int64_t b, bool minus);

// The chain's novel transcript: keyed by its sorted inner edges (a one-exon
// chain by its exon edge), so reads sharing every inner edge share the id
// whatever their ends, strand or gene. `edges` holds the chain's edges in
// order (at least one), `vertices` its vertices (at least two).
NovelTranscript lookup_or_add_novel_transcript(NovelRegistry& registry,
                                               std::string_view chromosome, int64_t start_pos, int64_t end_pos,
                                               int64_t gene_id, std::span<const int64_t> vertices,
                                               std::span<const int64_t> edges, ClassificationOutputs& outputs);

// The same registration for callers that need only the id; the model is
// built only for the creation record of a new transcript.
int64_t novel_transcript_id(NovelRegistry& registry,
                            std::string_view chromosome, int64_t start_pos, int64_t end_pos, int64_t gene_id,
                            std::span<const int64_t> vertices, std::span<const int64_t> edges,
                            ClassificationOutputs& outputs);

// The locus bin of a span starting at `lo`: floor(lo / bin_width), or lo
// itself when the width is not positive.
int64_t novel_gene_bin(int64_t lo, int64_t bin_width);

// ---------------------------------------------------------------------------
// Chain genes
// ---------------------------------------------------------------------------

enum class GeneVoteKind : uint8_t { None = 0, Single = 1, Candidates = 2, Several = 3 };

struct GeneVote {
  GeneVoteKind kind = GeneVoteKind::None;
  int64_t gene = 0;                 // Single
  std::vector<int64_t> candidates;  // Candidates: every voted gene, ascending
};

// The genes of the given strand at the chain's vertices. Several genes are
// `Candidates` when some vertex belongs to two of them, else `Several`.
GeneVote vote_chain_genes(const AnnotationIndex& index, std::span<const int64_t> vertex_ids, bool minus);

struct OverlappingGene {
  int64_t gene_id = 0;
  bool minus = false;  // the strand of the chosen transcript
};

// The gene of the annotated transcript overlapping [min(a, b), max(a, b)]
// whose ends are nearest the span's, preferring the given strand; with
// `candidates`, only transcripts of those genes count.
std::optional<OverlappingGene> nearest_overlapping_gene(const AnnotationIndex& index, std::string_view chromosome,
                                                        int64_t a, int64_t b, bool minus,
                                                        const std::vector<int64_t>* candidates);

struct ChainGene {
  std::optional<int64_t> gene;
  bool several_genes = false;
};

ChainGene assign_chain_gene(const AnnotationIndex& index, std::span<const int64_t> vertex_ids, bool minus,
                            std::string_view chromosome, int64_t first_position, int64_t last_position);

// ---------------------------------------------------------------------------
// Classification
// ---------------------------------------------------------------------------

struct ChainClassification {
  std::optional<int64_t> start_match;  // along the transcript: positive = read starts inside the reference end
  std::optional<int64_t> end_match;    // positive = read ends beyond the reference end
  std::optional<int64_t> ism_parent;
  std::vector<AnnotationRow> gene_rows;        // keyed by gene_id
  std::vector<AnnotationRow> transcript_rows;  // keyed by transcript_id
  std::vector<AnnotationRow> exon_rows;        // keyed by exon edge id
  int64_t gene_id = 0;
  int64_t transcript_id = 0;
  int64_t start_vertex = 0;
  int64_t end_vertex = 0;
  int64_t start_edge = 0;  // first exon edge of the final chain
  int64_t end_edge = 0;    // last exon edge (the same edge for a one-exon read)
  int64_t five_prime_pos = 0;
  int64_t three_prime_pos = 0;
  std::vector<int64_t> inner_positions;
  int32_t n_exons = 0;
  int32_t max_site_shift = 0;
  uint8_t minus = 0;
  uint8_t category_flags = 0;
};

// One read chain: positions in transcript order (5' end, the two exon
// boundaries around each intron, 3' end), an even count of at least two.
struct ReadChain {
  std::string_view chromosome;
  std::span<const int64_t> positions;
  bool minus = false;
  SiteConsensusLookup consensus;  // the batch's consensus entry for the chromosome, if any
  uint64_t realigned_mask = 0;    // bit k: splice realignment flagged inner site k
  uint64_t settled_mask = 0;      // bit k: site snapping moved inner site k to its decided site
  uint8_t small_rna = 0;
};

// Classifies one read, registering what is novel. Safe to call from many
// workers at once, each with its own `outputs`. A chain of fewer than two or
// an odd number of positions breaks the caller's contract and is not
// classified: the result is empty and nothing is registered.
ChainClassification classify_read_chain(const ReadChain& read, const AnnotationIndex& index,
                                        NovelRegistry& registry, ClassificationOutputs& outputs);

// The one-exon candidates whose small-RNA entry satisfies the small-RNA end
// rule for a read spanning [lo, hi], in their order; candidates without an
// entry are dropped.
std::vector<const MonoExonSpan*> filter_overlap_candidates(std::span<const MonoExonSpan* const> candidates,
                                                           const SmallRnaTable& table, int64_t lo, int64_t hi);

}  // namespace quilvane
