/*
 * Measures alignments given as packed CIGAR entries, each holding an operation code and a length:
 * reference span, clips, coverage, introns, and identity from an MD string. The parser and the
 * printer use the same letter order, in which the index of a letter is its operation code. Introns
 * travel as a flat list of start and end positions in turn, and exon_boundaries relies on that
 * alternation. The soft clip check also yields the total clip length, the kind of figure
 * aligned_coverage takes off its denominator.
 */
#include "ingest/alignment_view.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "ingest/strand_evidence.h"

namespace quilvane {

// ---------------------------------------------------------------------------
// Views

int64_t cigar_reference_span(CigarView cigar) {
  int64_t span = 0;
  for (uint32_t entry : cigar)
    if (cigar_consumes_reference(cigar_op(entry))) span += cigar_len(entry);
  return span;
}

std::optional<Cigar> parse_cigar_text(std::string_view text) {
  static constexpr std::string_view kOps = "MIDNSHP=X";
  Cigar cigar;
  uint64_t length = 0;
  bool digits = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      length = length * 10 + static_cast<uint64_t>(c - '0');
      // A packed entry leaves 28 bits for the length. Testing after each digit also keeps the
      // running value from overflowing on a long run of digits.
      if (length >= (1u << 28)) return std::nullopt;
      digits = true;
      continue;
    }
    const size_t op = kOps.find(c);
    // An operation needs a length before it, so "10M5S" parses and "M" doesn't. Empty text gives
    // an empty CIGAR.
    if (op == std::string_view::npos || !digits) return std::nullopt;
    cigar.push_back(make_cigar_entry(static_cast<uint32_t>(op), static_cast<uint32_t>(length)));
    length = 0;
    digits = false;
  }
  if (digits) return std::nullopt;
  return cigar;
}

void SequenceView::append(int64_t from, int64_t to, std::string& out) const {
  // Clamping to the sequence means a range partly or wholly outside it appends fewer bases or
  // none.
  from = std::max<int64_t>(from, 0);
  to = std::min(to, length);
  for (int64_t i = from; i < to; ++i) out.push_back(base(i));
}

// ---------------------------------------------------------------------------
// Alignment measures

ClipLengths soft_clip_lengths(CigarView cigar) {
  ClipLengths clips;
  if (cigar.empty()) return clips;
  if (cigar_op(cigar.front()) == kCigarSoftClip) clips.leading = cigar_len(cigar.front());
  // A CIGAR of a single soft clip counts as leading only, so its length isn't counted twice.
  if (cigar.size() > 1 && cigar_op(cigar.back()) == kCigarSoftClip) clips.trailing = cigar_len(cigar.back());
  return clips;
}

SoftClipCheck check_soft_clips(SequenceView sequence, CigarView cigar, uint32_t max_clip, bool exclude_tails) {
  const ClipLengths clips = soft_clip_lengths(cigar);
  uint64_t t_part = 0, a_part = 0;
  if (exclude_tails) {
    const ClipTail t_tail = measure_clip_tail(sequence, true, clips.leading, clips.trailing);
    if (t_tail.found) t_part = t_tail.length;
    const ClipTail a_tail = measure_clip_tail(sequence, false, clips.leading, clips.trailing);
    if (a_tail.found) a_part = a_tail.length;
  }
  auto within = [&](uint32_t clip, uint64_t tail) {
    // Signed, so a tail longer than the clip gives a negative rest instead of wrapping. A clip of
    // 30 with a tail of 22 leaves 8, which passes a limit of 10.
    const int64_t rest = static_cast<int64_t>(clip) - static_cast<int64_t>(tail);
    return rest <= static_cast<int64_t>(max_clip);
  };
  SoftClipCheck check;
  check.verdict = within(clips.leading, t_part) && within(clips.trailing, a_part);
  check.clip_total = clips.leading + clips.trailing;
  return check;
}

double aligned_coverage(CigarView cigar, uint32_t clip_total) {
  uint64_t aligned = 0, clipped = 0;
  for (uint32_t entry : cigar) {
    const uint32_t op = cigar_op(entry);
    if (op == kCigarMatch || op == kCigarIns || op == kCigarDel || op == kCigarEqual || op == kCigarDiff)
      aligned += cigar_len(entry);
    else if (op == kCigarSoftClip || op == kCigarHardClip)
      clipped += cigar_len(entry);
  }
  // For 10S90M, a clip_total of 10 gives 90 / 90, and a clip_total of 0 gives 90 / 100.
  const double denominator =
      static_cast<double>(aligned) + static_cast<double>(clipped) - static_cast<double>(clip_total);
  if (denominator <= 0.0) return 0.0;
  return static_cast<double>(aligned) / denominator;
}

double md_identity(std::string_view md, uint64_t read_length) {
  double matches = 0.0;
  double denominator = static_cast<double>(read_length);
  double number = 0.0;
  bool in_number = false, in_deletion = false;
  for (char c : md) {
    if (c >= '0' && c <= '9') {
      number = number * 10.0 + (c - '0');
      in_number = true;
      in_deletion = false;
      continue;
    }
    if (in_number) matches += number;
    number = 0.0;
    in_number = false;
    if (c == '^') {
      in_deletion = true;
    } else if (in_deletion) {
      // Only the first base after '^' adds to the denominator, so a deletion counts once whatever
      // its length. "10A5^AC6" with a read length of 22 gives 21 / 23.
      denominator += 1.0;
      in_deletion = false;
    }
  }
  if (in_number) matches += number;
  if (denominator == 0.0) return 0.0;
  return matches / denominator;
}

void append_cigar_introns(CigarView cigar, int64_t start, std::vector<int64_t>& out) {
  int64_t position = start;
  for (uint32_t entry : cigar) {
    const uint32_t op = cigar_op(entry);
    const int64_t len = cigar_len(entry);
    if (op == kCigarRefSkip) {
      out.push_back(position);
      // Both ends are inclusive: 50M200N50M from 100 gives 150 and 349.
      out.push_back(position + len - 1);
      position += len;
    } else if (cigar_consumes_reference(op)) {
      position += len;
    }
  }
}

std::vector<int64_t> cigar_introns(CigarView cigar, int64_t start) {
  std::vector<int64_t> introns;
  append_cigar_introns(cigar, start, introns);
  return introns;
}

std::vector<int64_t> exon_boundaries(std::span<const int64_t> introns) {
  std::vector<int64_t> out(introns.size());
  // Steps outward from each intron to the neighbouring exon bases, so 150 and 349 become 149 and
  // 350.
  for (size_t i = 0; i < introns.size(); ++i) out[i] = (i % 2 == 0) ? introns[i] - 1 : introns[i] + 1;
  return out;
}

uint64_t intron_boundary_mask(std::span<const uint8_t> flags, bool minus) {
  const uint64_t n = flags.size();
  uint64_t mask = 0;
  for (uint64_t k = 0; k < n; ++k) {
    if (flags[k] != 1) continue;
    // Each flag owns two adjacent bits, and minus reverses the pairs: with three flags, flag 0
    // sets bits 4 and 5.
    const uint64_t first = minus ? 2 * n - 2 * k - 2 : 2 * k;
    // Shifting a 64-bit value by 64 or more is undefined, so bits beyond the mask are dropped.
    if (first < 64) mask |= uint64_t{1} << first;
    if (first + 1 < 64) mask |= uint64_t{1} << (first + 1);
  }
  return mask;
}

void append_cigar_text(CigarView cigar, std::string& out) {
  static constexpr char kOps[] = "MIDNSHP=X";
  char buffer[16];
  for (uint32_t entry : cigar) {
    // One byte of the buffer is held back for the operation letter written after the digits.
    const auto written = std::to_chars(buffer, buffer + sizeof(buffer) - 1, cigar_len(entry));
    const uint32_t op = cigar_op(entry);
    *written.ptr = op < 9 ? kOps[op] : '?';
    out.append(buffer, written.ptr + 1);
  }
}

std::string cigar_text(CigarView cigar) {
  std::string text;
  text.reserve(cigar.size() * 6);
  append_cigar_text(cigar, text);
  return text;
}

}  // namespace quilvane
