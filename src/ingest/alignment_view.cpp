#include "ingest/alignment_view.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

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
      if (length >= (1u << 28)) return std::nullopt;
      digits = true;
      continue;
    }
    const size_t op = kOps.find(c);
    if (op == std::string_view::npos || !digits) return std::nullopt;
    cigar.push_back(make_cigar_entry(static_cast<uint32_t>(op), static_cast<uint32_t>(length)));
    length = 0;
    digits = false;
  }
  if (digits) return std::nullopt;
  return cigar;
}

void SequenceView::append(int64_t from, int64_t to, std::string& out) const {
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
      denominator += 1.0;
      in_deletion = false;
    }
  }
  if (in_number) matches += number;
  if (denominator == 0.0) return 0.0;
  return matches / denominator;
}

namespace {

// Adds to `agreement` the read's bases [from, from + count) (4-bit codes,
// two to a byte, as the BAM stores them) set beside the genome's letters.
// Thirty-two bases at a time on vector lanes (a byte of codes gives two
// bases), the few left one by one. A genome letter's code is one of A 1,
// C 2, G 4, T 8, or 0 when it is no base; equal codes are then a base of the
// read matched.
void add_block_agreement(const uint8_t* packed, int64_t from, const unsigned char* letters, int64_t count,
                         BaseAgreement& agreement) {
  using Lanes = uint8_t __attribute__((vector_size(16)));
  auto add_one = [&](uint8_t read_code, unsigned char letter) {
    const uint8_t genome_code = letter == 'A' ? 1 : letter == 'C' ? 2 : letter == 'G' ? 4 : letter == 'T' ? 8 : 0;
    if (read_code == 0 || (read_code & (read_code - 1)) != 0) return;
    ++agreement.aligned;
    if (genome_code == 0) return;
    ++agreement.compared;
    agreement.matching += genome_code == read_code ? 1 : 0;
  };
  if ((from & 1) != 0 && count > 0) {  // a lone low half first
    add_one(packed[from >> 1] & 0xf, *letters++);
    ++from;
    --count;
  }
  // Per lane, counts of up to 255 rounds, then added up.
  Lanes aligned{}, compared{}, matching{};
  auto add_up = [&] {
    for (size_t k = 0; k < sizeof(Lanes); ++k) {
      agreement.aligned += aligned[k];
      agreement.compared += compared[k];
      agreement.matching += matching[k];
    }
    aligned = compared = matching = Lanes{};
  };
  auto count_lanes = [&](Lanes read_codes, const unsigned char* at) {
    Lanes genome;
    std::memcpy(&genome, at, sizeof(genome));
    const Lanes genome_codes = (reinterpret_cast<Lanes>(genome == 'A') & 1) | (reinterpret_cast<Lanes>(genome == 'C') & 2) |
                               (reinterpret_cast<Lanes>(genome == 'G') & 4) | (reinterpret_cast<Lanes>(genome == 'T') & 8);
    const Lanes base = reinterpret_cast<Lanes>(read_codes != 0) &
                       reinterpret_cast<Lanes>((read_codes & (read_codes - 1)) == 0) & 1;
    const Lanes known = reinterpret_cast<Lanes>(genome_codes != 0) & 1;
    aligned += base;
    compared += base & known;
    matching += reinterpret_cast<Lanes>(genome_codes == read_codes) & known;
  };
  const uint8_t* bytes = packed + (from >> 1);
  int rounds = 0;
  for (; count >= 32; count -= 32, bytes += 16, letters += 32) {
    Lanes pairs;
    std::memcpy(&pairs, bytes, sizeof(pairs));
    const Lanes high = pairs >> 4, low = pairs & 0xf;
    count_lanes(__builtin_shufflevector(high, low, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23), letters);
    count_lanes(__builtin_shufflevector(high, low, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31),
                letters + 16);
    if (++rounds == 127) {  // two counts a round per lane
      add_up();
      rounds = 0;
    }
  }
  add_up();
  for (int64_t i = 0; i < count; ++i) add_one((bytes[i >> 1] >> ((~i & 1) << 2)) & 0xf, letters[i]);
}

}  // namespace

void add_base_agreement(const AlignmentView& alignment, std::string_view reference, BaseAgreement& agreement) {
  const int64_t reference_length = static_cast<int64_t>(reference.size());
  const auto* letters = reinterpret_cast<const unsigned char*>(reference.data());
  int64_t on_reference = 0, on_read = 0;
  for (uint32_t entry : alignment.cigar) {
    const uint32_t op = cigar_op(entry);
    const int64_t length = cigar_len(entry);
    if (cigar_is_aligned_match(op)) {
      const int64_t stop = std::min({length, reference_length - on_reference, alignment.sequence.length - on_read});
      if (stop > 0)
        add_block_agreement(alignment.sequence.packed, on_read, letters + on_reference, stop, agreement);
    }
    if (cigar_consumes_reference(op)) on_reference += length;
    if (op == kCigarMatch || op == kCigarIns || op == kCigarSoftClip || op == kCigarEqual || op == kCigarDiff)
      on_read += length;
  }
}

void append_cigar_introns(CigarView cigar, int64_t start, std::vector<int64_t>& out) {
  int64_t position = start;
  for (uint32_t entry : cigar) {
    const uint32_t op = cigar_op(entry);
    const int64_t len = cigar_len(entry);
    if (op == kCigarRefSkip) {
      out.push_back(position);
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
  for (size_t i = 0; i < introns.size(); ++i) out[i] = (i % 2 == 0) ? introns[i] - 1 : introns[i] + 1;
  return out;
}

uint64_t intron_boundary_mask(std::span<const uint8_t> flags, bool minus) {
  const uint64_t n = flags.size();
  uint64_t mask = 0;
  for (uint64_t k = 0; k < n; ++k) {
    if (flags[k] != 1) continue;
    const uint64_t first = minus ? 2 * n - 2 * k - 2 : 2 * k;
    if (first < 64) mask |= uint64_t{1} << first;
    if (first + 1 < 64) mask |= uint64_t{1} << (first + 1);
  }
  return mask;
}

void append_cigar_text(CigarView cigar, std::string& out) {
  static constexpr char kOps[] = "MIDNSHP=X";
  char buffer[16];
  for (uint32_t entry : cigar) {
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
