// Alignment corrections against the genome: the MD text rebuilt from the
// reference, the cap signature of a 5' clip, intron moves across small indels
// beside them, micro-indel counting and the correction of non-canonical
// splice junctions to known or nearby canonical ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"
#include "ingest/alignment_view.h"
#include "io/genome_fasta.h"

namespace quilvane {

struct KnownJunctionSet;

// An MD text rebuilt from the reference bases.
Result<std::string> rebuild_md_tag(IndexedFasta& genome, std::string_view chromosome, int64_t start, CigarView cigar,
                                   SequenceView sequence);

// The 5' soft clip ends in GG that the reference does not have before the
// aligned 5' end: the mark of the cap. A clip reaching past the stored
// sequence (a record without bases) never shows one.
bool detect_cap_signature(const AlignmentView& alignment, bool minus, IndexedFasta* genome,
                          std::string_view chromosome);

// ---------------------------------------------------------------------------
// Junction and micro-indel correction

struct MicroindelCount {
  Cigar simplified;
  uint32_t insertions = 0;
  uint32_t deletions = 0;
};

// Drops insertions and fills deletions of at most `max_size` bases, merging
// the match runs this creates.
MicroindelCount count_microindels(CigarView cigar, uint32_t max_size);

// Moves an intron across a small indel right beside it when a slide of the
// junction inside its repeat gives a canonical motif; returns the moves.
uint32_t correct_junction_indels(const AlignmentView& alignment, std::string_view chromosome, bool minus,
                                 IndexedFasta& genome, std::vector<int64_t>& introns, uint32_t min_size,
                                 uint32_t max_size);

struct SpliceJunctionCorrection {
  std::vector<int64_t> introns;
  uint32_t corrected = 0;
  uint32_t noncanonical = 0;
  uint32_t canonical = 0;
};

// Moves every non-canonical intron to a known junction, or to the nearest
// canonical motif, within `window`; fails only on the first motif read. A
// move that would leave an exon around the intron no base (the read's aligned
// bases run from `read_start` to `read_end`, 1-based) is not made.
Result<SpliceJunctionCorrection> correct_splice_junctions(IndexedFasta& genome, const KnownJunctionSet* known,
                                                          std::string_view chromosome,
                                                          std::span<const int64_t> introns, int64_t read_start,
                                                          int64_t read_end, bool minus, bool correct, int64_t window);

}  // namespace quilvane
