// Sequence helpers.
#include "io/data_structures.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "core/base_evidence.h"

namespace quilvane {

// The output starts as all 'N', so a byte outside the eight handled letters needs no work of its
// own. Output position i reads input position n - 1 - i: "AACg" becomes "cGTT", and an empty input
// gives an empty string.
std::string reverse_complement(std::string_view sequence) {
  std::string out(sequence.size(), 'N');
  const size_t n = sequence.size();
  for (size_t i = 0; i < n; ++i) {
    char c = 'N';
    switch (sequence[n - 1 - i]) {
      case 'A': c = 'T'; break;
      case 'T': c = 'A'; break;
      case 'C': c = 'G'; break;
      case 'G': c = 'C'; break;
      case 'a': c = 't'; break;
      case 't': c = 'a'; break;
      case 'c': c = 'g'; break;
      case 'g': c = 'c'; break;
      default: break;
    }
    out[i] = c;
  }
  return out;
}

namespace {

struct MotifPair {
  const char* start;
  const char* end;
};
// The position in the table is the motif_class that intron_splice_motif reports, so the order must
// stay and must match between the two tables.
constexpr MotifPair kPlusMotifs[3] = {{"GT", "AG"}, {"GC", "AG"}, {"AT", "AC"}};
// The same pairs as seen on the forward genome strand: each end is reverse-complemented and the
// two ends trade places, so GT..AG becomes CT..AC.
constexpr MotifPair kMinusMotifs[3] = {{"CT", "AC"}, {"CT", "GC"}, {"GT", "AT"}};

char fold_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Of a window of genome bases, those that are evidence and how many of them
// `wanted` picks. Nothing when fewer than half of the window are evidence:
// a fraction over the few bases seen would speak for a window mostly unseen.
struct EvidenceCount {
  int64_t evidence = 0;
  int64_t hits = 0;
};
template <typename Wanted>
std::optional<EvidenceCount> count_evidence(std::string_view bases, Wanted wanted) {
  EvidenceCount count;
  for (char base : bases) {
    if (!is_evidence_base(base)) continue;
    ++count.evidence;
    if (wanted(base)) ++count.hits;
  }
  // The zero test is needed for an empty window, where 0 < 0 would let a count through and callers
  // would divide by zero. Of 40 bases, 20 that are evidence suffice and 19 do not.
  if (count.evidence == 0 || 2 * count.evidence < static_cast<int64_t>(bases.size())) return std::nullopt;
  return count;
}

}  // namespace

Result<SpliceMotif> intron_splice_motif(IndexedFasta& fasta, std::string_view chromosome, int64_t intron_start,
                                        int64_t intron_end, bool minus) {
  // For an intron at 101..200 the two fetches are [100, 102) and [198, 200), its first and last
  // two bases in genome order on either strand.
  QV_ASSIGN_OR_RETURN(std::string first, fetch_reference_region(fasta, chromosome, intron_start - 1, intron_start + 1));
  QV_ASSIGN_OR_RETURN(std::string last, fetch_reference_region(fasta, chromosome, intron_end - 2, intron_end));
  SpliceMotif motif;
  if (first.size() < 2 || last.size() < 2) return motif;  // class 4, "NN", "NN"
  motif.start_bases[0] = first[0];
  motif.start_bases[1] = first[1];
  motif.end_bases[0] = last[0];
  motif.end_bases[1] = last[1];
  // Both dinucleotides are known here, so class 3 means that no pair in the table matched, as
  // opposed to the default returned above.
  motif.motif_class = 3;
  const MotifPair* table = minus ? kMinusMotifs : kPlusMotifs;
  for (uint8_t k = 0; k < 3; ++k) {
    if (first.compare(0, 2, table[k].start) == 0 && last.compare(0, 2, table[k].end) == 0) {
      motif.motif_class = k;
      motif.canonical = true;
      break;
    }
  }
  return motif;
}

PolyASignal find_polya_signal(IndexedFasta& fasta, std::string_view chromosome, int64_t three_prime_end, bool minus) {
  const int64_t e = three_prime_end;
  PolyASignal none;
  // Both ranges include the 3'-terminal base and reach 99 bases upstream of it. After the minus
  // strand is reverse-complemented, that base is the last of the window on either strand, so
  // distances are measured from the window's end. Clamping at 0 shortens only the far side.
  Result<std::string> fetched = minus ? fetch_reference_region(fasta, chromosome, e - 1, e + 99)
                                      : fetch_reference_region(fasta, chromosome, std::max<int64_t>(e - 100, 0), e);
  if (!fetched.ok()) return none;
  std::string window = minus ? reverse_complement(fetched.value()) : std::move(fetched).value();
  if (window.empty()) return none;

  const int64_t n = static_cast<int64_t>(window.size());
  int best_hexamer = -1;
  int64_t best_d = 0;
  for (int64_t i = 0; i + 6 <= n; ++i) {
    // Counts from the hexamer's first base through the terminal base. In a 100-base window a
    // hexamer at i = 76 has d = 24, and 18 bases follow it.
    const int64_t d = n - i;
    if (d < 16 || d > 46) continue;
    for (size_t h = 0; h < POLYA_SIGNAL_HEXAMERS.size(); ++h) {
      const std::string_view hexamer = POLYA_SIGNAL_HEXAMERS[h];
      bool match = true;
      for (size_t k = 0; k < 6 && match; ++k) match = fold_upper(window[static_cast<size_t>(i) + k]) == hexamer[k];
      if (!match) continue;
      const bool strong = h < kStrongPolyASignals;
      if (d > 30 && !strong) break;  // matched but does not count
      const bool best_strong = best_hexamer >= 0 && static_cast<size_t>(best_hexamer) < kStrongPolyASignals;
      // A strong hexamer replaces a weak one at whatever distance; between equals the one nearer
      // to d = 24 wins. As d falls while i rises, a tie such as 26 against 22 keeps the first
      // seen, the one farther upstream.
      if (best_hexamer < 0 || (strong && !best_strong) ||
          (strong == best_strong && std::llabs(d - 24) < std::llabs(best_d - 24))) {
        best_hexamer = static_cast<int>(h);
        best_d = d;
      }
      break;  // the hexamers are distinct: at most one matches here
    }
  }
  if (best_hexamer >= 0) {
    PolyASignal signal;
    signal.found = true;
    signal.motif = std::string(POLYA_SIGNAL_HEXAMERS[static_cast<size_t>(best_hexamer)]);
    // Leaves out the hexamer's own six bases, so the accepted d of 16 to 46 is reported as 10 to
    // 40.
    signal.distance = best_d - 6;
    return signal;
  }

  // Downstream U-rich element: 40 bases beyond the 3' end, strand-oriented.
  Result<std::string> downstream = minus ? fetch_reference_region(fasta, chromosome, std::max<int64_t>(e - 41, 0), e - 1)
                                         : fetch_reference_region(fasta, chromosome, e, e + 40);
  if (!downstream.ok()) return none;
  // Brought to the transcript's strand, so that counting T serves both strands.
  std::string bases = minus ? reverse_complement(downstream.value()) : std::move(downstream).value();
  if (bases.empty()) return none;
  const std::optional<EvidenceCount> t_count = count_evidence(bases, [](char c) { return c == 'T' || c == 't'; });
  // In integers, to avoid rounding: with 40 evidence bases, 16 T pass (80 >= 80) and 15 do not (75
  // < 80).
  if (t_count && t_count->hits * 5 >= t_count->evidence * 2) {  // count >= 0.4 x the bases that are evidence
    PolyASignal signal;
    signal.found = true;
    signal.motif = std::string("DSE");
    signal.distance = 0;
    return signal;
  }
  return none;
}

std::optional<double> downstream_a_fraction(IndexedFasta& fasta, std::string_view chromosome,
                                            int64_t three_prime_end, bool minus, int64_t window) {
  if (window <= 0) return 0.0;
  const int64_t e = three_prime_end;
  // The terminal base itself is excluded. With e = 500 and a window of 20, minus reads bases
  // 480..499 and plus reads 501..520.
  Result<std::string> fetched = minus ? fetch_reference_region(fasta, chromosome, std::max<int64_t>(e - window - 1, 0), e - 1)
                                      : fetch_reference_region(fasta, chromosome, e, e + window);
  if (!fetched.ok()) return std::nullopt;
  const std::string& bases = fetched.value();
  if (bases.empty()) return 0.0;
  const std::optional<EvidenceCount> count =
      minus ? count_evidence(bases, [](char c) { return c == 'T' || c == 't'; }) : count_evidence(bases, is_adenine);
  if (!count) return std::nullopt;
  return static_cast<double>(count->hits) / static_cast<double>(count->evidence);
}

InternalPrimingCheck assess_internal_priming(IndexedFasta& fasta, std::string_view chromosome,
                                             int64_t three_prime_end, bool minus, double threshold, int64_t window) {
  InternalPrimingCheck check;
  // An unmeasurable fraction becomes 0.0, which cannot exceed a threshold of zero or more, so such
  // an end is not called internal priming.
  check.a_fraction = downstream_a_fraction(fasta, chromosome, three_prime_end, minus, window).value_or(0.0);
  PolyASignal signal = find_polya_signal(fasta, chromosome, three_prime_end, minus);
  check.has_pas_signal = signal.found;
  check.pas_motif = std::move(signal.motif);
  check.pas_distance = signal.distance;
  check.is_internal_priming = check.a_fraction > threshold && !check.has_pas_signal;
  return check;
}

}  // namespace quilvane
