// Terminal-exon rescue: a read whose alignment ends within a few bases of an
// annotated exon boundary may carry the next exon's bases as a soft clip.
// The clip is aligned against the exon across each such annotated intron,
// and a good fit adds that intron and exon to the read.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash_maps.h"
#include "ingest/bam_reader.h"
#include "ingest/splice_realignment.h"

namespace quilvane {

// The introns next to a terminal exon: for an exon starting at x, the first
// bases s of the introns [s, x − 1] (`starts_by_end` of x − 1); for one
// ending at y, the last bases e of the introns [y + 1, e] (`ends_by_start`
// of y + 1).
struct TerminalExonIndex {
  std::shared_ptr<const AnnotatedIntronLists> introns;
};

TerminalExonIndex build_terminal_exon_index(std::span<const AnnotatedIntron> introns);
TerminalExonIndex build_terminal_exon_index(const AnnotationIndex& index);

// How far back the rescue can move the start of reads: a read aligned from
// a position on can start, once rescued, just before the first base of any
// annotated intron that ends near or after that position, so the reads of a
// coordinate-sorted file keep their order only up to this reach.
class RescueReach {
 public:
  // The reach on the BAM's reference sequences, by target id.
  RescueReach(const TerminalExonIndex& index, std::span<const std::string> target_names);
  // The lowest start that any read of target `target` aligned from
  // `aligned_start` (1-based) or later can have after the rescue; no higher
  // than `aligned_start`.
  int64_t lowest_start(int32_t target, int64_t aligned_start) const;

 private:
  struct Chromosome {
    std::vector<int64_t> ends;    // the introns' last bases, ascending
    std::vector<int64_t> lowest;  // the lowest first base of the introns ending at ends[k] or after
  };
  std::vector<Chromosome> by_target_;  // empty lists for a sequence without annotated introns
};

inline constexpr uint8_t kCapNotRecomputed = 2;

struct TerminalRescueResult {
  uint32_t leading_clip = 0;
  uint32_t trailing_clip = 0;
  uint8_t cap_verdict = kCapNotRecomputed;  // 0 no cap signature, 1 one, 2 not recomputed
  bool low_end_rescued = false;
  bool high_end_rescued = false;
};

// Adds at most one terminal exon at each genomic end; `introns`, `start` and
// `end` change in place.
TerminalRescueResult rescue_terminal_exon(const TerminalExonIndex& index, const AlignmentView& alignment,
                                          std::string_view chromosome, uint8_t minus, IndexedFasta& genome,
                                          std::vector<int64_t>& introns, int64_t& start, int64_t& end);

struct ClipAlignment {
  uint64_t query_used = 0;
  int32_t score = 0;
  uint64_t reference_used = 0;
};

// Anchored at the junction, free at the far end: +1 match, −2 mismatch or
// gap; a query N never matches.
ClipAlignment align_clip_to_exon(std::string_view query, std::string_view reference);

// A clip alignment adds an exon when it places at least 12 new exon bases
// (`extra`) with a score of at least 10 over at most twice that many
// reference bases.
bool clip_alignment_accepted(const ClipAlignment& alignment, int64_t extra);

// Reads that received an exon at the low and at the high genomic end, since
// the module was loaded.
std::atomic<uint64_t>& low_end_rescue_count();
std::atomic<uint64_t>& high_end_rescue_count();

}  // namespace quilvane
