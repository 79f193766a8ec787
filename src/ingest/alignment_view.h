// How the ingestion units see an alignment without htslib: CIGAR operations
// and views, the query sequence as BAM packs it, the record view the
// corrections work on, and the measures taken from them (clips, coverage,
// identity from MD, introns, CIGAR text).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base_evidence.h"
#include "core/types.h"

namespace quilvane {

// ---------------------------------------------------------------------------
// CIGAR and sequence views

// CIGAR operations with their BAM codes.
enum CigarOpCode : uint32_t {
  kCigarMatch = 0,     // M
  kCigarIns = 1,       // I
  kCigarDel = 2,       // D
  kCigarRefSkip = 3,   // N
  kCigarSoftClip = 4,  // S
  kCigarHardClip = 5,  // H
  kCigarPad = 6,       // P
  kCigarEqual = 7,     // =
  kCigarDiff = 8,      // X
};

// One operation as BAM stores it: length << 4 | code.
inline uint32_t cigar_op(uint32_t entry) { return entry & 0xfu; }
inline uint32_t cigar_len(uint32_t entry) { return entry >> 4; }
inline uint32_t make_cigar_entry(uint32_t op, uint32_t length) { return length << 4 | op; }
inline bool cigar_consumes_reference(uint32_t op) {
  return op == kCigarMatch || op == kCigarDel || op == kCigarRefSkip || op == kCigarEqual || op == kCigarDiff;
}
inline bool cigar_is_aligned_match(uint32_t op) { return op == kCigarMatch || op == kCigarEqual || op == kCigarDiff; }

using CigarView = std::span<const uint32_t>;
using Cigar = std::vector<uint32_t>;

// Sum of the M, D, N, = and X lengths.
int64_t cigar_reference_span(CigarView cigar);

// Parses "10S90M500N40M"; for tests and tools. Returns nothing on bad text.
std::optional<Cigar> parse_cigar_text(std::string_view text);

// The query sequence as BAM packs it (two 4-bit codes a byte, first base in
// the high nibble), in stored (reference-forward) orientation. A record that
// stores no sequence has length 0; nothing may be read at or past `length`.
struct SequenceView {
  const uint8_t* packed = nullptr;
  int64_t length = 0;

  char base(int64_t index) const {
    static constexpr char kLetters[] = "=ACMGRSVTWYHKDBN";
    return kLetters[(packed[index >> 1] >> ((~index & 1) << 2)) & 0xf];
  }
  // Bases [from, to) clipped to the stored sequence, appended to `out`.
  void append(int64_t from, int64_t to, std::string& out) const;
  std::string decode(int64_t from, int64_t to) const {
    std::string out;
    append(from, to, out);
    return out;
  }
  std::string decode() const { return decode(0, length); }
};


// What the corrections read of a record: where it starts, how it aligns and
// its bases.
struct AlignmentView {
  int64_t pos0 = 0;  // 0-based leftmost reference position
  CigarView cigar;
  SequenceView sequence;
};

// ---------------------------------------------------------------------------
// Alignment measures

struct ClipLengths {
  uint32_t leading = 0;
  uint32_t trailing = 0;
};

// Leading/trailing soft clip: the first (last) operation when it is S; a hard
// clip outside a soft clip hides it.
ClipLengths soft_clip_lengths(CigarView cigar);

struct SoftClipCheck {
  bool verdict = false;
  uint32_t clip_total = 0;  // leading + trailing soft clip, tails included
};

// Soft-clip gate: each end's clip, less the poly(A)/poly(T) run found in it
// when `exclude_tails`, must not exceed `max_clip`.
SoftClipCheck check_soft_clips(SequenceView sequence, CigarView cigar, uint32_t max_clip, bool exclude_tails);

// Aligned (M, I, D, =, X) over aligned plus clipped, less `clip_total`.
double aligned_coverage(CigarView cigar, uint32_t clip_total);

// Identity from an MD text: match runs over the read length plus one per
// deletion run.
double md_identity(std::string_view md, uint64_t read_length);

// The aligned bases (M, =, X) of alignments set beside a genome's: those
// where the read and the genome both give A, C, G or T, and how many of them
// are the same letter.
struct BaseAgreement {
  uint64_t compared = 0;  // read and genome both A, C, G or T
  uint64_t matching = 0;
  uint64_t aligned = 0;   // read base A, C, G or T beside any genome letter (N included)
};

// Whether genome bases hold one that is no evidence (N, an ambiguity code):
// nothing for or against a read, so a correction that would weigh them
// makes none.
inline bool holds_unknown_base(std::string_view bases) {
  for (char base : bases)
    if (!is_evidence_base(base)) return true;
  return false;
}

// Flat intron list [first base, last base, ...], 1-based, from the N operations.
std::vector<int64_t> cigar_introns(CigarView cigar, int64_t start);
void append_cigar_introns(CigarView cigar, int64_t start, std::vector<int64_t>& out);

// Exon-side neighbours of the intron ends: first − 1, last + 1 per intron.
std::vector<int64_t> exon_boundaries(std::span<const int64_t> introns);

// Bits 2j and 2j + 1 for the j-th flagged intron in transcript order.
uint64_t intron_boundary_mask(std::span<const uint8_t> flags, bool minus);

std::string cigar_text(CigarView cigar);
void append_cigar_text(CigarView cigar, std::string& out);
inline Cigar copy_cigar(CigarView cigar) { return Cigar(cigar.begin(), cigar.end()); }

}  // namespace quilvane
