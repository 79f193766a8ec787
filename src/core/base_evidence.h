// Which genome bases are evidence. A genome base is evidence only when it
// names one nucleotide (A, C, G or T, either case); N and the ambiguity codes
// (R, Y, K, M, S, W, B, D, H, V) and any other byte say nothing of what the
// reads should hold there. Every stage that weighs genome bases (the genome
// check, the MD rebuilt for a record, the junction groups' site priors, the
// internal-priming A fraction, the corrections) asks this one question.
#pragma once

#include <cstdint>

namespace quilvane {

// True for A, C, G, T in either case.
constexpr bool is_evidence_base(char base) {
  switch (base) {
    case 'A': case 'C': case 'G': case 'T':
    case 'a': case 'c': case 'g': case 't':
      return true;
    default:
      return false;
  }
}

// True for A in either case: the base the internal-priming fraction counts.
constexpr bool is_adenine(char base) { return base == 'A' || base == 'a'; }

}  // namespace quilvane
