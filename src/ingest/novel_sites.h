// Novel splice sites of a batch: the reads' inner splice sites that no
// annotated boundary explains are pooled per chromosome, strand and side;
// well-supported sites with good splice-site scores absorb weaker ones near
// them, and sites a little away from an annotated boundary stay put only
// with a clearly good score of their own. The decisions are then applied to
// every read, and the sites that match no vertex are collected for
// registration.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/hash_maps.h"
#include "core/strfmt.h"
#include "ingest/bam_reader.h"
#include "ingest/splice_scores.h"

namespace quilvane {

struct IntronSites;

// 2 × minus + side; side 0 donor (odd position index), 1 acceptor (even).
using SiteKind = uint8_t;
inline SiteKind site_kind(bool minus, bool acceptor) { return static_cast<SiteKind>((minus ? 2 : 0) + (acceptor ? 1 : 0)); }

struct SiteSnapContext {
  std::optional<IndexedFasta> genome;
  // Whether the genome holds the reads' bases over [first, last) (0-based)
  // of a sequence, as the run judged it; unset, everywhere.
  std::function<bool(std::string_view chromosome, int64_t first, int64_t last)> genome_held;
  std::shared_ptr<const SpliceScoreTable> scores;
  int64_t novel_site_window = 20;
  int64_t max_extended_snap = 25;
  int64_t max_splice_dist = 6;
  double settle_min_score = 11.0;
  double settle_margin = 0.0;
  double minor_share = 0.5;
  double minor_share_strong = 0.2;
  double site_score_weight = 0.25;
  double implausible_site_score = -6.0;
  double implausible_share = 0.1;
  double settled_min_score = 6.0;
  int8_t protected_min_score = 8;
  std::optional<std::string> trace_path;  // where decide_site_snaps appends its trace
};

// The run's context: the loaded table, the genome when one is configured,
// and the windows of the configuration.
SiteSnapContext make_site_snap_context(std::shared_ptr<const SpliceScoreTable> scores,
                                       std::optional<IndexedFasta> genome, const EngineConfig& config);

struct SiteScore {
  bool plausible = false;
  double score = 0.0;  // meaningful only when plausible
};

// The table's score for the site, else one read from its dinucleotide.
SiteScore score_candidate_site(SiteSnapContext& context, std::string_view chromosome, bool minus, bool donor,
                               int64_t position);

struct SiteDecision {
  int64_t target = 0;
  bool settled = false;
};
struct SiteKey {
  int64_t position = 0;
  SiteKind kind = 0;
  bool operator==(const SiteKey&) const = default;
};
struct SiteKeyHash {
  size_t operator()(const SiteKey& key) const {
    return static_cast<size_t>(hash_combine(static_cast<uint64_t>(key.position), key.kind));
  }
};
// One chromosome's decisions: (position, kind) -> (target, settled). A
// target equal to its own position only marks the site settled.
using SiteSnapEntry = std::unordered_map<SiteKey, SiteDecision, SiteKeyHash>;
using SiteSnapMap = TextMap<SiteSnapEntry>;

struct NearCandidate {
  double reads = 0.0;
  int64_t nearest = 0;  // nearest annotated boundary
};
struct SiteCandidatePools {
  // chromosome -> kind -> position -> ...
  TextMap<std::array<std::unordered_map<int64_t, NearCandidate>, 4>> near;
  TextMap<std::array<std::unordered_map<int64_t, double>, 4>> remote;
};

struct SiteCandidate {
  int64_t position = 0;
  double reads = 0.0;
  double score = 0.0;
  bool plausible = false;
  double site_score = 0.0;
};

// Appends the batch's decision lines to the file named by
// QUILVANE_NOVEL_SITE_TRACE; inactive when the variable is absent or the
// file cannot be opened. Flushed and closed when dropped.
class NovelSiteTrace {
 public:
  NovelSiteTrace() = default;  // traces nothing
  explicit NovelSiteTrace(const std::string& path);
  ~NovelSiteTrace();
  NovelSiteTrace(const NovelSiteTrace&) = delete;
  NovelSiteTrace& operator=(const NovelSiteTrace&) = delete;
  bool active() const { return file_ != nullptr; }
  void line(const std::string& text);

 private:
  void* file_ = nullptr;  // FILE*
};

SiteCandidatePools collect_site_candidates(const SiteSnapContext& context, std::span<const ReadRecord> batch,
                                           const TextMap<IntronSites>& intron_sites);
void decide_remote_sites(SiteSnapContext& context, const SiteCandidatePools& pools, SiteSnapMap& map,
                         NovelSiteTrace* trace);
void decide_near_sites(SiteSnapContext& context, const SiteCandidatePools& pools, SiteSnapMap& map,
                       NovelSiteTrace* trace);

// The batch's decisions in the driver's order: collect, open the trace,
// remote sites, near sites, close the trace.
SiteSnapMap decide_site_snaps(SiteSnapContext& context, std::span<const ReadRecord> batch,
                              const TextMap<IntronSites>& intron_sites);

// shortest_decimal (core/strfmt.h) writes the numbers of the trace.

// ---------------------------------------------------------------------------
// Applying the decisions

struct ConsensusSite {
  int64_t position = 0;
  uint32_t count = 0;
};
// One chromosome's splice positions of the batch -> their consensus position.
using SiteConsensusEntry = std::unordered_map<int64_t, ConsensusSite>;
using SiteConsensusMap = TextMap<SiteConsensusEntry>;

// Per chromosome, the reads at each inner-site position of the batch's
// spliced reads; each position's consensus is the most-read position within
// `window` (ties: nearest, then lower).
SiteConsensusMap build_site_consensus_map(std::span<const ReadRecord> batch, int64_t window);

// The consensus of the position at `at` of `sorted` (distinct positions with
// their read counts, ascending).
ConsensusSite site_consensus_at(std::span<const std::pair<int64_t, uint32_t>> sorted, size_t at, int64_t window);

// The consensus of many positions of one sorted list (as site_consensus_at):
// a window holding few positions is scanned, a wider one answered from a
// tree of range maxima built on first need, so a window as wide as the
// chromosome costs a few lookups per position rather than a pass over the
// list. The list must outlive the finder unchanged.
class SiteConsensusFinder {
 public:
  SiteConsensusFinder(std::span<const std::pair<int64_t, uint32_t>> sorted, int64_t window)
      : sorted_(sorted), window_(window) {}
  ConsensusSite at(size_t at);

 private:
  uint32_t range_max(size_t first, size_t last) const;  // over [first, last)
  std::span<const std::pair<int64_t, uint32_t>> sorted_;
  int64_t window_ = 0;
  size_t leaves_ = 0;
  std::vector<uint32_t> tree_;  // leaves_ leaves from index leaves_ on
};

// ---------------------------------------------------------------------------
// The site sweep: one chromosome of a coordinate-ordered dataset annotated in
// windows of any size. Every site decision of a batch is a function of the
// batch's inner-site counts near the site, so the sweep tallies the sites of
// every read as it arrives and hands each window the decisions of the one
// batch once no read still to come can have a site where they look.

// How the reads hold an inner site: settled by their sequence, open, or both.
inline constexpr uint8_t kSiteHeldSettled = 1;
inline constexpr uint8_t kSiteHeldOpen = 2;

struct SweptSite {
  int64_t position = 0;
  uint8_t held = 0;  // kSiteHeld* bits
};

// What a window needs of the dataset's sites, per chromosome of its reads:
// the consensus at its reads' sites and at its candidates (no entry when the
// consensus is off), and the distinct sites whose registration falls to it,
// ascending.
struct WindowSites {
  SiteConsensusMap consensus;
  std::vector<std::pair<std::string, std::vector<SweptSite>>> candidates;
};

class SiteSweep {
 public:
  explicit SiteSweep(int64_t consensus_window) : window_(consensus_window) {}

  // A spliced read's inner sites; bit k of `settled_mask` settles site k.
  void add(std::span<const int64_t> positions, uint64_t settled_mask);
  // Adds to `into` the decisions for `sites` (ascending, distinct, each
  // added) and for the candidates in [from, to) of `chromosome`, the
  // chromosome swept. Every read with a site below to + consensus window
  // must have been added.
  void decide(const std::string& chromosome, std::span<const int64_t> sites, int64_t from, int64_t to,
              WindowSites& into);
  // Drops the counts below `position`: no decision still to come looks there.
  void forget_below(int64_t position);
  void clear();

 private:
  void merge_fresh();
  int64_t window_ = 0;
  std::vector<std::pair<int64_t, uint8_t>> fresh_;    // added since the last merge
  std::vector<std::pair<int64_t, uint32_t>> counts_;  // distinct positions, ascending
  std::vector<uint8_t> held_;                         // beside counts_
  std::optional<SiteConsensusFinder> finder_;         // over counts_, until they change
};

struct SnappedPositions {
  std::optional<std::vector<int64_t>> moved;  // present only when a site moved
  std::span<const int64_t> original;          // the read's own list
  size_t count = 0;
  uint64_t settled_mask = 0;

  // `moved` when a site moved, else the read's list; chosen on each call so
  // that a copy reads its own `moved`, never the one it was copied from.
  std::span<const int64_t> positions() const { return moved ? std::span<const int64_t>(*moved) : original; }
};

// Moves the read's flagged sites; a target that would not stay strictly
// between its neighbours is ignored.
SnappedPositions apply_site_snaps(const ReadRecord& read, const SiteSnapEntry* entry, bool sequence_settled_sites);

struct OpenSite {
  std::string_view chromosome;  // the read's
  int64_t position = 0;
  bool settled = false;
};

// Vertex matching of one inner splice site: the position to register when
// it matches no annotated or registered vertex, nothing when it matched one.
using SpliceVertexMatcher = std::function<std::optional<int64_t>(
    std::string_view chromosome, int64_t position, size_t site_index, uint64_t settled_mask,
    const SiteConsensusEntry* consensus)>;

// Applies the decisions to every spliced read, in parallel over chunks of
// `chunk_size` reads, and returns the open sites in read order.
std::vector<OpenSite> snap_novel_sites_chunk(std::span<const ReadRecord> batch, size_t chunk_size,
                                             const SiteConsensusMap* consensus, const SiteSnapMap& snaps,
                                             bool sequence_settled_sites, const SpliceVertexMatcher& match,
                                             WorkerPool& pool);

// Registration order: chromosome bytes, position, settled before unsettled;
// the first of each (chromosome, position) kept, so a site that any read
// locked is registered as locked.
void order_open_sites(std::vector<OpenSite>& sites);

}  // namespace quilvane
