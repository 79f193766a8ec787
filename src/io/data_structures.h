// Sequence helpers: reverse complement, splice-site motifs,
// poly(A) signal search, downstream A fraction and the internal-priming
// verdict. Stateless; each uses the IndexedFasta handed to it (one thread at
// a time per handle). Positions are 1-based and inclusive; the helpers turn
// them into the 0-based half-open ranges of fetch_reference_region.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.h"
#include "core/types.h"
#include "io/genome_fasta.h"

namespace quilvane {

// The 24 poly(A) signal hexamers in table order; the first two are strong.
inline constexpr std::array<std::string_view, 24> POLYA_SIGNAL_HEXAMERS = {
    "AATAAA", "ATTAAA", "AGTAAA", "TATAAA", "CATAAA", "GATAAA", "AATATA", "AATACA",
    "AATAGA", "AATGAA", "ACTAAA", "AATAAT", "AATAAG", "ATTACA", "ATTATA", "AACAAG",
    "AAGAAA", "AACAAA", "AAAACA", "AATTAA", "ATGAAA", "ATAAAA", "AATCAA", "AATAAC",
};
inline constexpr size_t kStrongPolyASignals = 2;

// A<->T, C<->G in either case (case kept), walked from the last byte to the
// first; every other byte becomes 'N'.
std::string reverse_complement(std::string_view sequence);

// Class and dinucleotides of the intron whose first and last bases (1-based,
// intron_start the lower) are given. A fetch error is returned unchanged.
Result<SpliceMotif> intron_splice_motif(IndexedFasta& fasta, std::string_view chromosome, int64_t intron_start,
                                        int64_t intron_end, bool minus);

// The best poly(A) hexamer 10 to 40 bases upstream of the 3'-terminal base
// `three_prime_end` (1-based), else the "DSE" fallback (T at 40 % of the
// bases beyond the end that are evidence, when at least half are), else
// nothing. Never fails.
PolyASignal find_polya_signal(IndexedFasta& fasta, std::string_view chromosome, int64_t three_prime_end, bool minus);

// Fraction of A (plus) or T (minus) among the `window` genome bases beyond the
// 3' end that are evidence (not N or an ambiguity code); 0.0 for an empty
// window; absent when the fetch fails or fewer than half the window's bases
// are evidence.
std::optional<double> downstream_a_fraction(IndexedFasta& fasta, std::string_view chromosome,
                                            int64_t three_prime_end, bool minus, int64_t window);

// a_fraction > threshold (strictly) and no poly(A) signal ("DSE" included).
InternalPrimingCheck assess_internal_priming(IndexedFasta& fasta, std::string_view chromosome,
                                             int64_t three_prime_end, bool minus, double threshold, int64_t window);

}  // namespace quilvane
