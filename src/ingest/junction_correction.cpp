#include "ingest/junction_correction.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/strfmt.h"
#include "index/annotation_index.h"
#include "ingest/strand_evidence.h"
#include "io/data_structures.h"

namespace quilvane {

// ---------------------------------------------------------------------------
// MD rebuild and the cap signature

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
