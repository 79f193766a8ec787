// Record access over htslib, the alignment measures and the junction and
// micro-indel corrections.
#include "ingest/bam_reader.h"

#include <htslib/sam.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/strfmt.h"
#include "index/annotation_index.h"
#include "ingest/strand_evidence.h"
#include "io/data_structures.h"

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

std::vector<uint8_t> pack_sequence(std::string_view bases) {
  std::vector<uint8_t> packed((bases.size() + 1) / 2, 0);
  for (size_t i = 0; i < bases.size(); ++i) {
    const uint8_t code = seq_nt16_table[static_cast<unsigned char>(bases[i])];
    packed[i >> 1] |= static_cast<uint8_t>(code << ((~i & 1) << 2));
  }
  return packed;
}

RecordFields record_fields(const bam1_t& record) {
  RecordFields fields;
  fields.tid = record.core.tid;
  fields.pos0 = record.core.pos;
  fields.flag = record.core.flag;
  fields.mapq = record.core.qual;
  fields.query_name = std::string_view(bam_get_qname(&record));
  fields.cigar = CigarView(bam_get_cigar(&record), record.core.n_cigar);
  fields.sequence = SequenceView{bam_get_seq(&record), record.core.l_qseq};
  return fields;
}

void find_aux_tags(const bam1_t& record, std::span<const char* const> tags, std::span<const uint8_t*> found) {
  for (const uint8_t*& slot : found) slot = nullptr;
  const uint8_t* at = bam_get_aux(&record);
  const uint8_t* end = record.data + record.l_data;
  size_t missing = tags.size();
  while (missing > 0 && end - at >= 3) {
    const uint8_t* type = at + 2;
    for (size_t i = 0; i < tags.size(); ++i) {
      if (found[i] == nullptr && at[0] == static_cast<uint8_t>(tags[i][0]) && at[1] == static_cast<uint8_t>(tags[i][1])) {
        found[i] = type;
        --missing;
      }
    }
    const uint8_t* value = type + 1;
    size_t size;
    switch (*type) {
      case 'A': case 'c': case 'C': size = 1; break;
      case 's': case 'S': size = 2; break;
      case 'i': case 'I': case 'f': size = 4; break;
      case 'd': size = 8; break;
      case 'Z':
      case 'H': {
        const void* nul = std::memchr(value, 0, static_cast<size_t>(end - value));
        if (nul == nullptr) return;
        size = static_cast<size_t>(static_cast<const uint8_t*>(nul) - value) + 1;
        break;
      }
      case 'B': {
        if (end - value < 5) return;
        size_t element;
        switch (value[0]) {
          case 'c': case 'C': element = 1; break;
          case 's': case 'S': element = 2; break;
          case 'i': case 'I': case 'f': element = 4; break;
          default: return;
        }
        uint32_t count;
        std::memcpy(&count, value + 1, 4);
        size = 5 + element * count;
        break;
      }
      default:
        return;
    }
    if (static_cast<size_t>(end - value) < size) return;
    at = value + size;
  }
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

Result<std::string> rebuild_md_tag(IndexedFasta& genome, std::string_view chromosome, int64_t start, CigarView cigar,
                                   SequenceView sequence) {
  int64_t ref = start - 1, query = 0;
  uint64_t count = 0;
  std::string md;
  auto flush = [&] { md += std::to_string(count); };
  for (uint32_t entry : cigar) {
    const uint32_t op = cigar_op(entry);
    const int64_t len = cigar_len(entry);
    switch (op) {
      case kCigarIns:
      case kCigarSoftClip:
        query += len;
        break;
      case kCigarDel: {
        flush();
        md.push_back('^');
        QV_ASSIGN_OR_RETURN(std::string bases, fetch_reference_region(genome, chromosome, ref, ref + len));
        md += bases;
        count = 0;
        ref += len;
        break;
      }
      case kCigarRefSkip:
        ref += len;
        break;
      case kCigarMatch:
      case kCigarEqual:
      case kCigarDiff: {
        QV_ASSIGN_OR_RETURN(std::string bases, fetch_reference_region(genome, chromosome, ref, ref + len));
        for (int64_t i = 0; i < len; ++i) {
          const bool in_query = query + i < sequence.length;
          const bool in_reference = i < static_cast<int64_t>(bases.size());
          if (in_query && in_reference) {
            char read_base = sequence.base(query + i);
            if (read_base >= 'a' && read_base <= 'z') read_base = static_cast<char>(read_base - 32);
            if (read_base == bases[i]) {
              ++count;
              continue;
            }
          }
          flush();
          md.push_back(in_reference ? bases[i] : 'N');
          count = 0;
        }
        query += len;
        ref += len;
        break;
      }
      default:
        break;
    }
  }
  flush();
  return md;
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

namespace {
inline bool is_base(char base, char upper_letter) {
  return base == upper_letter || base == static_cast<char>(upper_letter + 32);
}
}  // namespace

bool detect_cap_signature(const AlignmentView& alignment, bool minus, IndexedFasta* genome,
                          std::string_view chromosome) {
  const CigarView cigar = alignment.cigar;
  const SequenceView& sequence = alignment.sequence;
  if (cigar.empty()) return false;
  const uint32_t edge = minus ? cigar.back() : cigar.front();
  if (cigar_op(edge) != kCigarSoftClip) return false;
  const int64_t clip = cigar_len(edge);
  // A clip longer than the stored bases (no sequence stored) has nothing to read.
  if (clip < 2 || clip > sequence.length) return false;
  if (!minus) {
    if (!is_base(sequence.base(clip - 2), 'G') || !is_base(sequence.base(clip - 1), 'G')) return false;
  } else {
    // Reverse-complemented, the clip's last two bases are the complement of
    // the first two stored bases of the trailing clip.
    const int64_t first = sequence.length - clip;
    if (!is_base(sequence.base(first), 'C') || !is_base(sequence.base(first + 1), 'C')) return false;
  }
  if (genome == nullptr) return true;
  Result<std::string> bases = minus ? fetch_reference_region(*genome, chromosome,
                                                             alignment.pos0 + cigar_reference_span(cigar),
                                                             alignment.pos0 + cigar_reference_span(cigar) + 2)
                                    : fetch_reference_region(*genome, chromosome, alignment.pos0 - 2, alignment.pos0);
  if (!bases.ok() || bases.value().size() != 2) return true;
  const char templated = minus ? 'C' : 'G';
  const bool gg = is_base(bases.value()[0], templated) && is_base(bases.value()[1], templated);
  return !gg;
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

// ---------------------------------------------------------------------------
// Junction and micro-indel correction

MicroindelCount count_microindels(CigarView cigar, uint32_t max_size) {
  MicroindelCount result;
  for (uint32_t entry : cigar) {
    uint32_t op = cigar_op(entry);
    const uint32_t len = cigar_len(entry);
    if (op == kCigarIns && len <= max_size) {
      ++result.insertions;
      continue;
    }
    if (op == kCigarDel && len <= max_size) {
      ++result.deletions;
      op = kCigarMatch;
    }
    if (cigar_is_aligned_match(op)) op = kCigarMatch;
    if (op == kCigarMatch && !result.simplified.empty() && cigar_op(result.simplified.back()) == kCigarMatch) {
      result.simplified.back() = make_cigar_entry(kCigarMatch, cigar_len(result.simplified.back()) + len);
    } else {
      result.simplified.push_back(make_cigar_entry(op, len));
    }
  }
  return result;
}

namespace {

// Motif class of a slid junction: 0 to 2 canonical, 3 otherwise.
int junction_motif_class(std::string_view donor, std::string_view acceptor, bool minus) {
  auto is = [](std::string_view pair, const char* text) { return pair[0] == text[0] && pair[1] == text[1]; };
  static const char* const kPlus[3][2] = {{"GT", "AG"}, {"GC", "AG"}, {"AT", "AC"}};
  static const char* const kMinus[3][2] = {{"CT", "AC"}, {"CT", "GC"}, {"GT", "AT"}};
  const auto& table = minus ? kMinus : kPlus;
  for (int c = 0; c < 3; ++c)
    if (is(donor, table[c][0]) && is(acceptor, table[c][1])) return c;
  return 3;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

struct Slide {
  bool found = false;
  int64_t first = 0;
  int64_t last = 0;
};

// The best canonical slide of the candidate intron (a, b) within ±12 bases
// that keeps the spliced sequence.
Slide best_canonical_slide(IndexedFasta& genome, std::string_view chromosome, int64_t a, int64_t b, bool minus) {
  auto donor_window = fetch_reference_region(genome, chromosome, a - 13, a + 11);
  auto acceptor_window = fetch_reference_region(genome, chromosome, b - 12, b + 12);
  if (!donor_window.ok() || !acceptor_window.ok()) return {};
  const std::string& donor = donor_window.value();
  const std::string& acceptor = acceptor_window.value();
  if (donor.size() != 24 || acceptor.size() != 24) return {};
  int best_class = 4;
  int best_slide = 0;
  for (int s = -12; s <= 12; ++s) {
    bool keeps = true;
    if (s > 0) keeps = donor.compare(12, s, acceptor, 12, s) == 0;
    if (s < 0) keeps = donor.compare(12 + s, -s, acceptor, 12 + s, -s) == 0;
    if (!keeps) continue;
    auto donor_pair = fetch_reference_region(genome, chromosome, a + s - 1, a + s + 1);
    auto acceptor_pair = fetch_reference_region(genome, chromosome, b + s - 2, b + s);
    if (!donor_pair.ok() || !acceptor_pair.ok()) continue;
    if (donor_pair.value().size() < 2 || acceptor_pair.value().size() < 2) continue;
    const int motif = junction_motif_class(donor_pair.value(), acceptor_pair.value(), minus);
    if (motif == 3) continue;
    const bool better = motif < best_class ||
                        (motif == best_class && (std::abs(s) < std::abs(best_slide) ||
                                                 (std::abs(s) == std::abs(best_slide) && s > best_slide)));
    if (better) {
      best_class = motif;
      best_slide = s;
    }
  }
  if (best_class > 2) return {};
  return {true, a + best_slide, b + best_slide};
}

}  // namespace

uint32_t correct_junction_indels(const AlignmentView& alignment, std::string_view chromosome, bool minus,
                                 IndexedFasta& genome, std::vector<int64_t>& introns, uint32_t min_size,
                                 uint32_t max_size) {
  if (introns.empty() || min_size == 0) return 0;
  const CigarView cigar = alignment.cigar;
  const int64_t read_end = alignment.pos0 + cigar_reference_span(cigar);
  std::vector<int64_t> ref_at(cigar.size()), query_at(cigar.size());
  int64_t ref = alignment.pos0 + 1, query = 0;
  for (size_t i = 0; i < cigar.size(); ++i) {
    ref_at[i] = ref;
    query_at[i] = query;
    const uint32_t op = cigar_op(cigar[i]);
    const int64_t len = cigar_len(cigar[i]);
    if (op == kCigarIns || op == kCigarSoftClip) query += len;
    else if (op == kCigarDel || op == kCigarRefSkip) ref += len;
    else if (cigar_is_aligned_match(op)) ref += len, query += len;
  }

  uint32_t moved = 0;
  for (size_t n = 0; n < cigar.size(); ++n) {
    if (cigar_op(cigar[n]) != kCigarRefSkip) continue;
    const int64_t f = ref_at[n];
    const int64_t l = f + cigar_len(cigar[n]) - 1;
    size_t index = introns.size();
    for (size_t i = 0; i + 1 < introns.size(); i += 2)
      if (introns[i] == f && introns[i + 1] == l) {
        index = i;
        break;
      }
    if (index == introns.size()) continue;

    for (int side = 0; side < 2; ++side) {
      const bool before = side == 0;
      if (before && n == 0) continue;
      if (!before && n + 1 >= cigar.size()) continue;
      const size_t neighbour = before ? n - 1 : n + 1;
      const uint32_t op = cigar_op(cigar[neighbour]);
      const int64_t k = cigar_len(cigar[neighbour]);
      if ((op != kCigarIns && op != kCigarDel) || k < min_size || k > max_size) continue;

      std::vector<std::pair<int64_t, int64_t>> candidates;
      if (op == kCigarIns) {
        const int64_t at = query_at[neighbour];
        // Inserted bases past the stored sequence (none stored) never match.
        if (at + k <= alignment.sequence.length) {
          const std::string inserted = alignment.sequence.decode(at, at + k);
          auto head = fetch_reference_region(genome, chromosome, f - 1, f - 1 + k);
          if (head.ok() && equal_ignoring_case(inserted, head.value())) candidates.emplace_back(f + k, l);
          auto tail = fetch_reference_region(genome, chromosome, l - k, l);
          if (tail.ok() && equal_ignoring_case(inserted, tail.value())) candidates.emplace_back(f, l - k);
        }
      } else {
        candidates.emplace_back(before ? f - k : f, before ? l : l + k);
      }

      Slide slide;
      for (const auto& [a, b] : candidates) {
        slide = best_canonical_slide(genome, chromosome, a, b, minus);
        if (slide.found) break;
      }
      if (!slide.found) continue;
      const int64_t prev = index == 0 ? alignment.pos0 : introns[index - 1];
      const int64_t next = index + 2 >= introns.size() ? read_end : introns[index + 2] - 1;
      if (prev + 1 < slide.first && slide.last < next && (slide.first != f || slide.last != l)) {
        introns[index] = slide.first;
        introns[index + 1] = slide.last;
        ++moved;
      }
      break;
    }
  }
  return moved;
}

Result<SpliceJunctionCorrection> correct_splice_junctions(IndexedFasta& genome, const KnownJunctionSet* known,
                                                          std::string_view chromosome,
                                                          std::span<const int64_t> introns, bool minus, bool correct,
                                                          int64_t window) {
  SpliceJunctionCorrection result;
  result.introns.assign(introns.begin(), introns.end());
  for (size_t i = 0; i + 1 < result.introns.size(); i += 2) {
    const int64_t f = result.introns[i], l = result.introns[i + 1];
    QV_ASSIGN_OR_RETURN(SpliceMotif motif, intron_splice_motif(genome, chromosome, f, l, minus));
    if (motif.canonical) {
      ++result.canonical;
      continue;
    }
    if (!correct) {
      ++result.noncanonical;
      continue;
    }
    if (known != nullptr && window >= 0) {
      bool have_best = false;
      int64_t best_i = 0, best_j = 0, best_cost = 0;
      for (int64_t di = -window; di <= window; ++di) {
        for (int64_t dj = -window; dj <= window; ++dj) {
          if (f + di <= 0 || l + dj <= f + di) continue;
          const KnownJunction* hit = find_known_junction(*known, chromosome, f + di, l + dj);
          if (!hit) continue;
          const int64_t cost = std::abs(di) + std::abs(dj);
          if (!have_best || cost < best_cost || (cost == best_cost && hit->unique_reads + hit->multi_reads > 0)) {
            have_best = true;
            best_i = di, best_j = dj, best_cost = cost;
          }
        }
      }
      if (have_best) {
        result.introns[i] = f + best_i;
        result.introns[i + 1] = l + best_j;
        ++result.corrected;
        ++result.canonical;
        continue;
      }
    }
    auto again = intron_splice_motif(genome, chromosome, f, l, minus);
    const bool canonical_now = again.ok() && again.value().canonical;
    bool found = false;
    if (window >= 0 && !canonical_now) {
      int64_t best_i = 0, best_j = 0, best_cost = 0;
      for (int64_t di = -window; di <= window; ++di) {
        for (int64_t dj = -window; dj <= window; ++dj) {
          if (di == 0 && dj == 0) continue;
          if (f + di <= 0 || f + di >= l + dj) continue;
          const int64_t cost = std::abs(di) + std::abs(dj);
          if (found && cost >= best_cost) continue;
          auto candidate = intron_splice_motif(genome, chromosome, f + di, l + dj, minus);
          if (!candidate.ok() || !candidate.value().canonical) continue;
          found = true;
          best_i = di, best_j = dj, best_cost = cost;
        }
      }
      if (found) {
        result.introns[i] = f + best_i;
        result.introns[i + 1] = l + best_j;
      }
    }
    if (found) {
      ++result.corrected;
      ++result.canonical;
    } else {
      ++result.noncanonical;
    }
  }
  return result;
}

}  // namespace quilvane
