// Fusion part placement: puts the unaligned parts of reads (long soft clips,
// parts below the mapping-quality floor, short clips pooled by class) on the
// annotated exons of other genes, and on request refines the junctions of
// split reads.
//
// This unit owns the read-only search structure built from the run
// database's known transcripts (`ExonSeedIndex`), the shared aligners, the two
// exon searches, the genome tests, the per-(BAM, chromosome) jobs and the
// driver `place_unaligned_parts`. It reads the run database (postdb/), the
// genome through io/genome_fasta.h and the rescue BAMs through htslib (kept
// in the job and driver sources); it writes nothing but its returned records,
// log lines and the process-wide `PlacementStats` counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/hash_maps.h"
#include "core/interval_tree.h"
#include "core/types.h"
#include "io/genome_fasta.h"
#include "postdb/post_processing.h"

namespace quilvane {

// ---------------------------------------------------------------------------
// Settings and counters
// ---------------------------------------------------------------------------

struct PlacementParams {
  std::vector<std::pair<std::string, std::string>> bams;  // (dataset, BAM path)
  uint64_t min_part_length = 25;
  uint64_t window_length = 150;
  uint64_t end_window = 10;
  uint64_t shift_slack = 3;
  double min_fit_fraction = 0.9;
  uint64_t junction_slack = 30;
  uint32_t min_score_boundary = 32;
  uint32_t min_score_inside = 40;
  uint32_t score_unit = 8;
  uint8_t min_mapq = 20;
};

// Process-wide, only ever added to, so the summary figures add up over the
// calls of one process.
struct PlacementStats {
  std::atomic<uint64_t> adapter_pieces{0};
  std::atomic<uint64_t> pieces_read{0};
  std::atomic<uint64_t> boundary_searches{0};
  std::atomic<uint64_t> exon_searches{0};
  std::atomic<uint64_t> seed_hits{0};
  std::atomic<uint64_t> extensions{0};
  std::atomic<uint64_t> own_locus_alignments{0};
  std::atomic<uint64_t> search_ns{0};
  std::atomic<uint64_t> seeding_ns{0};
  std::atomic<uint64_t> extension_ns{0};
  std::atomic<uint64_t> flank_tests{0};
  std::atomic<uint64_t> own_locus_ns{0};
  std::atomic<uint64_t> class_parts{0};
  std::atomic<uint64_t> class_short_parts{0};
  std::atomic<uint64_t> short_classes{0};
};
PlacementStats& placement_stats();

inline void count_stat(std::atomic<uint64_t>& counter, uint64_t amount = 1) {
  counter.fetch_add(amount, std::memory_order_relaxed);
}

// The worker sets this per read (traced reads with the locate-debug switch);
// the searches and tests then write "[Locate debug]" lines. It is on only
// when the logger also admits info records.
void set_locate_debug(bool on);
bool locate_debug();

// Genome reads that failed inside a test whose answer then stands as "no":
// counted so that the driver can say that a verdict was not really tested.
struct PlacementFailures {
  uint64_t count = 0;
  std::string first_reason;
  void note(std::string_view reason) {
    if (count++ == 0) first_reason = std::string(reason);
  }
};

// ---------------------------------------------------------------------------
// Exon seed index
// ---------------------------------------------------------------------------

using GenomeInterval = std::pair<int64_t, int64_t>;  // 1-based, inclusive

// One annotated exon boundary read outward over up to 164 transcript bases.
struct BoundaryWindow {
  std::vector<GenomeInterval> intervals;  // in reading order
  std::string sequence;                   // reading order; empty when a fetch failed
  uint32_t gene = 0;
  uint32_t chromosome = 0;
  bool plus_strand = false;
  bool downstream = false;      // read downstream from an exon's 5' boundary
  bool transcript_end = false;  // a transcript's first or last base, not a splice site
};

struct MergedExon {
  int64_t start = 0;  // 1-based, inclusive
  int64_t end = 0;
  uint32_t gene = 0;
  uint32_t chromosome = 0;
  uint32_t text_offset = 0;  // first base in `exon_text`
};

struct BoundaryEntry {
  uint32_t gene = 0;
  uint8_t plus_strand = 0;
  uint8_t side = 0;  // 1: the exon's 5' boundary in transcript sense, 0: its 3' boundary
};

// Direct-addressed words: the words of code c are positions[counters[c] ..
// counters[c + 1]).
struct SeedWordTable {
  std::vector<uint32_t> counters;
  std::vector<uint32_t> positions;
  // The occurrences of `code`, as a [begin, end) range of `positions`.
  std::pair<const uint32_t*, const uint32_t*> bucket(uint32_t code) const {
    if (counters.empty()) return {nullptr, nullptr};
    return {positions.data() + counters[code], positions.data() + counters[code + 1]};
  }
};

inline constexpr uint32_t kBoundaryWordLength = 10;
inline constexpr uint32_t kExonWordLength = 12;
inline constexpr uint64_t kBoundaryWindowLength = 164;
inline constexpr uint64_t kBoundaryWordSpan = 48;  // window bases covered by words
// A boundary word position is (window << 6) | offset.
inline constexpr uint64_t kMaxBoundaryWindows = uint64_t{1} << 26;
inline constexpr uint64_t kMaxExonText = 0xFFFFFFFEu;
inline constexpr uint8_t kNoGeneStrand = 2;

struct ExonSeedIndex {
  std::vector<std::string> chromosome_names;
  std::vector<BoundaryWindow> boundary_windows;
  SeedWordTable boundary_words_downstream;  // 10-mers of direction-1 windows
  SeedWordTable boundary_words_upstream;    // 10-mers of direction-0 windows
  std::vector<MergedExon> merged_exons;     // in text order
  std::string exon_text;                    // every merged exon followed by "N"
  SeedWordTable exon_words;                 // 12-mers of `exon_text` (seed_counts, seed_positions)
  std::vector<uint8_t> gene_strands;        // by gene index: 1 plus, 0 minus, kNoGeneStrand unknown
  TextMap<IntervalTree> exon_trees;         // payload: merged exon ordinal
  TextMap<IntMap<std::vector<BoundaryEntry>>> boundary_map;

  bool gene_plus(uint32_t gene) const { return gene < gene_strands.size() && gene_strands[gene] == 1; }
  // The boundary entries at a 1-based position, or null.
  const std::vector<BoundaryEntry>* boundaries_at(std::string_view chromosome, int64_t position) const;
};

// Never fails: a genome that cannot be read gives empty sequences, so an
// empty text and no trees.
ExonSeedIndex build_exon_seed_index(const PostDB& db, const std::string& genome_path);

// The line logged after the build.
std::string exon_seed_index_summary(const ExonSeedIndex& index);

// Parallel leaves of the build; each opens its own genome handle.
void fetch_window_sequences(std::vector<BoundaryWindow>& windows, const std::string& genome_path,
                            const std::vector<std::string>& chromosome_names);
std::vector<std::string> fetch_merged_exon_sequences(const std::vector<MergedExon>& exons,
                                                     const std::string& genome_path,
                                                     const std::vector<std::string>& chromosome_names);
SeedWordTable build_boundary_word_index(const std::vector<BoundaryWindow>& windows, bool downstream);
// 12-mer table of a text of A, C, G, T broken by any other byte.
SeedWordTable build_exon_word_index(std::string_view text);

// 2-bit code of an upper-case base, or -1 for any other byte.
inline int base_code(char base) {
  switch (base) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return -1;
  }
}
// Calls visit(code, start) for every word of kLength bases A, C, G, T in
// `text`, packed two bits a base with the first base highest; a word never
// spans another byte.
template <uint32_t kLength, typename Visit>
void for_each_word(std::string_view text, Visit&& visit) {
  static_assert(kLength >= 1 && kLength < 16);
  constexpr uint32_t kMask = (1u << (2 * kLength)) - 1;
  uint32_t run = 0;
  uint32_t code = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int base = base_code(text[i]);
    if (base < 0) {
      run = 0;
      code = 0;
      continue;
    }
    code = ((code << 2) | static_cast<uint32_t>(base)) & kMask;
    if (++run >= kLength) visit(code, i + 1 - kLength);
  }
}
char complement_base(char base);
void complement_in_place(std::string& bases);
// Other bytes than A, C, G and T stay as they are.
std::string reverse_complement_bases(std::string_view bases);

// ---------------------------------------------------------------------------
// Aligners (match +2, mismatch -3, gap -4 per base)
// ---------------------------------------------------------------------------

inline constexpr int32_t kMatchScore = 2;
inline constexpr int32_t kMismatchScore = -3;
inline constexpr int32_t kGapScore = -4;
inline constexpr int32_t kXDrop = 30;

struct ExtensionResult {
  uint64_t a_start = 0;
  uint64_t a_end = 0;  // exclusive
  uint64_t b_start = 0;
  int32_t score = 0;
  uint64_t b_end = 0;  // exclusive
};

// Banded extension of `a` (rows) against `b` (columns); the alignment may
// begin up to `slack` bases into either sequence.
ExtensionResult extend_alignment(std::string_view a, std::string_view b, uint64_t slack, uint64_t band);

struct AnchoredScore {
  uint32_t score = 0;
  uint64_t end = 0;  // exclusive end in `anchored`
};
// Local score of an alignment that begins within the first `anchor` bases
// of `anchored` and anywhere in `other`.
AnchoredScore anchored_local_score(std::string_view anchored, std::string_view other, uint64_t anchor);

// The parts of a BAM record that pairing needs, so that htslib stays with
// whoever reads the records.
struct AlignedRecord {
  int64_t position = 0;         // 1-based first aligned base
  bool reverse = false;
  std::vector<uint32_t> cigar;  // BAM encoding: length << 4 | operation
  std::string sequence;         // stored sequence
};

struct AlignedPair {
  int64_t reference_position = -1;  // 1-based; -1 for an inserted base
  int32_t query_position = 0;       // in the read as sequenced, hard clips counted
  uint8_t matches = 0;
};

// `genome` may be null: every pair then has matches 0.
std::vector<AlignedPair> aligned_read_pairs(const AlignedRecord& record, IndexedFasta* genome,
                                            std::string_view chromosome);

enum class RefineOutcome : uint8_t { None = 0, OverlapCut = 1, GapClosed = 2 };
const char* refine_outcome_label(RefineOutcome outcome);  // "overlap cut", "gap closed", "" for none

// Repairs the junction between two consecutive alignments of one read, A
// before B in read order; both change only when an outcome is returned.
RefineOutcome refine_junction(ChimericSegment& a, const std::vector<AlignedPair>* pairs_a, ChimericSegment& b,
                              const std::vector<AlignedPair>* pairs_b, std::string_view read_bases,
                              IndexedFasta* genome, uint64_t junction_slack, uint64_t min_part_length);

// ---------------------------------------------------------------------------
// Exon searches
// ---------------------------------------------------------------------------

enum class SearchVerdict : uint8_t { Placed = 0, Repeat = 1, NoExon = 2, Weak = 3, TwoGenes = 4 };
const char* search_verdict_label(SearchVerdict verdict);  // "repeat", "no exon", "weak", "two genes"

struct ExonHit {
  int64_t query_start = 0;
  int64_t query_end = 0;  // exclusive
  int64_t genomic_start = 0;
  int64_t genomic_end = 0;  // 1-based, inclusive
  uint32_t exon = 0;        // merged exon ordinal
  int32_t score = 0;
  bool far_edge = false;
};

struct ExonSearchResult {
  SearchVerdict verdict = SearchVerdict::NoExon;
  ExonHit hit;  // the placement; meaningful only when placed
  bool on_listed_gene = false;
};

using SeedHit = uint64_t;

ExonSearchResult search_inside_exons(const ExonSeedIndex& index, std::string_view piece, bool sense_order,
                                     const std::vector<uint32_t>& listed_genes, bool partner_only,
                                     uint32_t partner_gene, const PlacementParams& params, std::vector<SeedHit>& hits);

struct WindowHit {
  int64_t query_start = 0;
  int64_t query_end = 0;  // exclusive
  int64_t window_start = 0;
  int64_t window_end = 0;  // exclusive
  uint32_t window = 0;
  int32_t score = 0;
};

struct BoundarySearchResult {
  SearchVerdict verdict = SearchVerdict::NoExon;
  std::optional<WindowHit> hit;  // the placement, or the best rejected hit
  bool on_listed_gene = false;
};

using BoundarySeedHit = uint64_t;

BoundarySearchResult search_boundary_windows(const ExonSeedIndex& index, std::string_view piece, bool downstream,
                                             const std::vector<uint32_t>& listed_genes, bool partner_only,
                                             uint32_t partner_gene, const PlacementParams& params,
                                             std::vector<BoundarySeedHit>& hits);

// ---------------------------------------------------------------------------
// Genome tests
// ---------------------------------------------------------------------------

inline constexpr int64_t kOwnLocusWindow = 200000;

// One placed stretch of an outward piece.
struct PieceHit {
  std::vector<GenomeInterval> blocks;  // ascending
  uint64_t window_offset = 0;
  uint64_t match_start = 0;
  uint64_t match_end = 0;
  int32_t score = 0;
  uint32_t gene = 0;
  uint32_t chromosome = 0;
  uint8_t plus_strand = 0;
  uint8_t own_gene = 0;
  uint8_t next_at_boundary = 0;
  uint8_t at_exon_boundary = 0;
};

// True when the piece (genome-forward) also aligns beyond the read's own
// aligned end about as well as on the other gene. A failed genome read
// answers false and is noted in `failures` (may be null).
bool own_locus_test(const ExonSeedIndex& index, IndexedFasta& genome, std::string_view chromosome, int64_t position,
                    bool high, uint8_t strand, std::string_view piece, const std::vector<uint32_t>& listed_genes,
                    int32_t other_score, const PlacementParams& params, PlacementFailures* failures = nullptr);

int32_t class_own_locus_score(const ExonSeedIndex& index, IndexedFasta& genome, std::string_view chromosome,
                              int64_t position, bool high, uint8_t strand, const std::vector<std::string>& pieces,
                              const std::vector<uint32_t>& listed_genes, uint32_t extra_gene, uint64_t shift_slack,
                              PlacementFailures* failures = nullptr);

// True when the read's bases before the placed part (read back toward the
// aligned part) continue in the genome beside it: a copy of the placed gene.
bool genome_beside_test(const std::vector<std::string>& chromosome_names, IndexedFasta& genome,
                        std::string_view bases, bool sense, const PieceHit& hit, const PlacementParams& params,
                        PlacementFailures* failures = nullptr);

// ---------------------------------------------------------------------------
// Steps of the placement worker that need no BAM records
// ---------------------------------------------------------------------------

// Per chromosome, the ends (high side) and starts (low side) of the run's
// chimeric segments with at least `min_part_length` unaligned read bases
// beyond them; both lists ascending.
struct ClippedEnds {
  std::vector<int64_t> ends;
  std::vector<int64_t> starts;
};
using ClippedEndIndex = TextMap<ClippedEnds>;
ClippedEndIndex build_clipped_end_index(const std::vector<ChimericSegment>& segments, uint64_t min_part_length);

// Entries of a sorted list in [low, high], both included.
size_t count_in_range(const std::vector<int64_t>& sorted, int64_t low, int64_t high);

// One fixed 64-bit hash of the name bytes, the same in every job and run.
uint64_t read_name_hash(std::string_view name);

// 12-base words that recur in many clipped ends (adapters and the like):
// counted once per piece, canonical over both strands.
struct RecurringWords {
  std::unordered_map<uint32_t, uint32_t> counts;  // word -> pieces holding it
  uint32_t pieces = 0;
  std::unordered_set<uint32_t> recurring;
};
uint32_t canonical_word(uint32_t code);
void count_piece_words(RecurringWords& words, std::string_view piece, std::vector<uint32_t>& scratch);
// max(20, ceil(pieces x 0.005)).
uint32_t recurring_word_threshold(uint64_t pieces);
// Keeps the words at or above the threshold; the counts are dropped.
void finish_recurring_words(RecurringWords& words);

// Transcript strand of a record with a short clip: from a "ts" tag of '+' or
// '-' when there is one, else from a poly(A) right clip or poly(T) left clip.
int8_t clip_transcript_strand(std::optional<char> ts_tag, bool reverse, std::string_view right_clip,
                              std::string_view left_clip);

struct BoundaryHit {
  uint32_t gene = 0;
  uint8_t plus_strand = 0;
  uint8_t side = 0;
  int64_t position = 0;
};
struct ContainingGene {
  uint32_t gene = 0;
  uint8_t plus_strand = 0;
};
// Boundary entries at position - window .. position + window, in that order.
std::vector<BoundaryHit> boundaries_near(const IntMap<std::vector<BoundaryEntry>>* positions, int64_t window,
                                         int64_t position);
// Genes one of whose merged exons holds the position, each (gene, strand) once.
std::vector<ContainingGene> containing_genes(const ExonSeedIndex& index, std::string_view chromosome,
                                             int64_t position);

// The bases reversed unless `forward`, complemented unless `plus`.
std::string orient_piece(std::string_view bases, bool forward, bool plus);
// A poly(A)/poly(T) stretch or a low-complexity repeat, judged on the first 48 bases.
bool is_tail_or_simple_repeat(std::string_view bases);
// Where a tail (10 A or T in a row, or 17 of 24 bases) begins in an outward
// piece; its length when there is none.
uint64_t bases_before_tail(std::string_view outward);
// Two lookups of the piece's 12-mers (over its first 60 bases) hit recurring words.
bool holds_recurring_words(std::string_view bases, const std::unordered_set<uint32_t>& recurring);

// The genome blocks under [start, end) of a window's sequence, ascending.
std::vector<GenomeInterval> boundary_window_blocks(const BoundaryWindow& window, uint64_t start, uint64_t end);

// ---------------------------------------------------------------------------
// Placing the unaligned part beyond one aligned end of a read
// ---------------------------------------------------------------------------

struct SupersededSegment {
  std::string dataset;
  std::string read_name;
  int32_t query_start = 0;
  int32_t query_end = 0;
};

// An aligned end of a read with unaligned bases beyond it.
struct EndCandidate {
  uint8_t source = 0;  // 0: the record's own alignment, 1: a chimeric segment of the run
  uint64_t segment_index = 0;
  std::string chromosome;
  std::vector<BoundaryHit> boundary_hits;
  std::vector<ContainingGene> containing_genes;
  int64_t end_position = 0;
  uint64_t part_start = 0;  // the unaligned part, record orientation
  uint64_t part_end = 0;
  uint8_t high = 0;       // the alignment's higher genome end
  uint8_t read_side = 0;  // the part lies after the aligned bases in the record
  uint8_t same_orientation = 1;
  uint8_t reverse = 0;
};

struct OutwardShift {
  int64_t shift = 0;
  uint8_t at_boundary = 0;
};

// Where the part should begin on the aligned gene of strand `strand` (1 plus):
// none when nothing of that strand lies at the end. `genome` may be null.
std::optional<std::vector<OutwardShift>> outward_shifts(const ExonSeedIndex& index, IndexedFasta* genome,
                                                        const EndCandidate& candidate, uint8_t strand,
                                                        std::string_view sequence, const PlacementParams& params);

struct EndPlacement {
  std::vector<PieceHit> hits;
  uint64_t piece_start = 0;
  uint64_t piece_end = 0;
  uint8_t gene_strand = 0;
  int64_t shifted_end = 0;
};

// What one job keeps while its reads are placed.
struct JobState {
  std::vector<SeedHit> exon_hits;
  std::vector<BoundarySeedHit> boundary_hits;
  std::vector<std::pair<uint8_t, int64_t>> searched_ends;  // (high, end position) of own ends searched
  PlacementFailures genome_failures;
};

struct ReadView {
  std::string_view name;      // as decoded for output
  std::string_view sequence;  // record orientation
  bool reverse = false;
  bool traced = false;
};

struct EndSearch {
  const ExonSeedIndex& index;
  const PlacementParams& params;
  IndexedFasta* genome = nullptr;  // may be null
  const std::unordered_set<uint32_t>& recurring_words;
  const std::vector<std::string>& gene_texts;
};

// Tries both gene strands and every outward shift of the candidate and keeps
// the best placement of its unaligned part, if any.
std::optional<EndPlacement> place_end_candidate(const EndSearch& search, JobState& job, const ReadView& read,
                                                const EndCandidate& candidate,
                                                const std::vector<uint32_t>& aligned_genes);

// The read's segments as its end placements change them.
struct ReadParts {
  ChimericSegment own;                         // the record's own alignment
  std::map<size_t, ChimericSegment> copies;    // working copies of the run's segments, by index
  std::vector<std::pair<uint64_t, uint64_t>> handled;  // placed stretches, record orientation
  bool own_changed = false;
  bool part_placed = false;
};

struct OwnEndPlacement {
  size_t part = 0;  // index in the job's placed parts
  uint8_t high = 0;
  int64_t end_position = 0;
};

struct PlacementOutput {
  std::vector<ChimericSegment> parts;
  std::vector<SupersededSegment> superseded;
};

struct SegmentSink {
  const ExonSeedIndex& index;
  const PlacementParams& params;
  const std::vector<ChimericSegment>& run_segments;
  const ClippedEndIndex& clipped_ends;
  std::string_view dataset;
  PlacementOutput& output;
  std::vector<OwnEndPlacement>& own_end_placements;
};

// Own-gene stretches extend the alignment whose end it is; every other
// stretch becomes a placed part.
void apply_end_placement(const SegmentSink& sink, const EndPlacement& placement, const EndCandidate& candidate,
                         const ReadView& read, ReadParts& parts);

// ---------------------------------------------------------------------------
// Classes of parts placed together
// ---------------------------------------------------------------------------

// A supplementary part below the mapping-quality floor in a clip of a
// confident primary alignment.
struct FloorPart {
  std::string bases;  // record orientation, upper-cased
  std::string read_name;
  std::string flank;  // up to 80 read bases between the part and the aligned bases
  uint64_t segment_index = 0;
  uint64_t part_start = 0;
  uint64_t read_length = 0;
  int64_t end_position = 0;
  uint8_t reverse = 0;
  uint8_t in_right_clip = 0;
};
// (side, end position / 10); an ordered map, so that classes are resolved in
// one fixed order.
using FloorClassKey = std::pair<uint8_t, int64_t>;
using FloorClasses = std::map<FloorClassKey, std::vector<FloorPart>>;
inline FloorClassKey floor_class_key(const FloorPart& part) { return {part.in_right_clip, part.end_position / 10}; }

struct MemberPlacement {
  int64_t genome_start = 0;
  int64_t genome_end = 0;
  uint64_t match_start = 0;
  uint64_t match_end = 0;
  uint32_t gene = 0;
  uint32_t chromosome = 0;
  int32_t score = 0;
  uint8_t orientation = 0;  // 1: the bases as stored match the plus strand
};
// The part searched on the merged exon text, as stored, then reverse-complemented.
std::vector<MemberPlacement> search_member_part(std::string_view bases, const ExonSeedIndex& index,
                                                const PlacementParams& params);

struct ClassJob {
  const ExonSeedIndex& index;
  const PlacementParams& params;
  IndexedFasta* genome = nullptr;
  std::string_view chromosome;
  std::string_view dataset;
  const std::vector<std::string>& gene_texts;
  const std::vector<ChimericSegment>& run_segments;
  const std::optional<std::string>& trace_prefix;
  JobState& job;
  PlacementOutput& output;
};
// Names each class after the gene its members' parts fit best, when that
// gene stands out, and places the fitting members there.
void resolve_floor_classes(const ClassJob& context, FloorClasses& classes);

// A soft clip of 8 to 40 bases, gathered by a job's first pass.
struct ShortClip {
  std::string bases;  // record orientation, upper-cased
  int64_t end_position = 0;
  uint64_t query_start = 0;  // record sequence
  uint64_t query_end = 0;
  uint64_t read_name_hash = 0;
  int64_t alignment_start = 0;  // 0-based BAM position
  uint8_t side = 0;             // 1: right clip
  uint8_t trace = 0;
  int8_t transcript_strand = 0;
};

struct ShortPartPlacement {
  ExtensionResult alignment;  // the anchor on the window
  uint64_t start = 0;         // on the read, record orientation
  uint64_t end = 0;
  uint32_t window = 0;
  uint32_t pieces = 0;
  int32_t margin = 0;
  uint8_t strand = 0;
};
// By (read-name hash, 0-based alignment start) of the clip.
using ShortPlacements = std::map<std::pair<uint64_t, int64_t>, ShortPartPlacement>;

std::vector<uint32_t> canonical_10mers(std::string_view bases);
// max(20, floor(0.002 x clips)).
uint32_t short_word_threshold(uint64_t clips);
// Kept length of a piece read toward its 3' end: cut before a poly(A) run.
uint64_t poly_a_cut(std::string_view bases);
// Too few characters, one character dominating, or few distinct 3-character words.
bool short_piece_low_complexity(std::string_view bases);

struct ClassCall {
  int32_t margin = 0;
  uint32_t window = 0;
  uint8_t mode = 0;
  uint32_t pooled = 0;
};
// The largest margin, the later call on equal margins.
std::optional<ClassCall> best_class_call(const std::vector<ClassCall>& calls);
// Indices of the pieces searched: all of up to 24, else 24 spread evenly.
std::vector<size_t> select_class_pieces(size_t pieces);

// Pools the short clips that end together into classes and records the
// parts of those whose pooled pieces fit one exon boundary of another gene.
void resolve_short_classes(const ClassJob& context, const std::vector<ShortClip>& clips, ShortPlacements& placements);

// The support of parts placed from reads' own ends: the ends searched in the
// job on the same side within `end_window` of theirs.
void count_end_support(PlacementOutput& output, std::vector<std::pair<uint8_t, int64_t>> searched_ends,
                       const std::vector<OwnEndPlacement>& own_end_placements, uint64_t end_window);

// ---------------------------------------------------------------------------
// Jobs and the driver
// ---------------------------------------------------------------------------

// One rescue BAM's reads aligned to one chromosome.
struct PlacementJob {
  uint64_t dataset_index = 0;  // position in `PlacementParams::bams`
  std::string chromosome;
};

// Shared read-only by every job of one call.
struct PlacementContext {
  PlacementParams params;
  const ExonSeedIndex* index = nullptr;
  std::string genome_path;
  std::optional<std::string> trace_prefix;
  bool locate_debug = false;  // read once with the other switches
  bool refine = false;
  const std::vector<ChimericSegment>* segments = nullptr;
  // (dataset, read name) -> the read's segments, by (query_start, query_end).
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> segment_lookup;
  ClippedEndIndex clipped_ends;
  std::vector<std::string> gene_texts;
};

// Inputs a job could not use as a whole; the outcome stays as it is, but the
// driver says so once.
struct JobIssues {
  PlacementFailures unreadable;      // a record pass ended at a truncated or invalid record
  PlacementFailures not_opened;      // a BAM, its index or its chromosome could not be opened
  PlacementFailures without_genome;  // the genome could not be opened
  PlacementFailures genome_reads;    // a genome read failed inside a test, which answered no
};

struct JobOutput {
  PlacementOutput output;
  JobIssues issues;
};

// The worker of one job; never fails.
JobOutput place_read_part(const PlacementContext& context, const PlacementJob& job);
// An order-preserving map of the jobs on the process-wide pool.
std::vector<JobOutput> place_parts_in_parallel(const PlacementContext& context, const std::vector<PlacementJob>& jobs);

// Places the unaligned parts of the rescue BAMs' reads; logs the index line,
// the summary lines and any warnings. Never fails.
PlacementOutput place_unaligned_parts(const PostDB& db, const std::string& genome_fasta,
                                      const std::vector<std::pair<std::string, std::string>>& rescue_bams,
                                      uint8_t min_mapq, const std::vector<ChimericSegment>& segments);

}  // namespace quilvane
