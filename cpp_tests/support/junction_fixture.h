// Fixtures of the junction-group tests: aligned reads built from CIGAR text
// and bases, reads spliced out of a genome text, and a set driven through
// its phases.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "junctions/junction_groups.h"

namespace junction_test {

// An aligned read that owns what its `JunctionRead` view points at.
struct OwnedRead {
  std::string name;
  int64_t pos0 = 0;
  std::vector<uint32_t> cigar;
  std::vector<uint8_t> packed;
  int64_t length = 0;

  quilvane::JunctionRead view() const;
  // The flat intron list of the CIGAR's N operations, 1-based.
  std::vector<int64_t> introns() const;
};

OwnedRead make_read(std::string name, int64_t pos0, std::string_view cigar_text, std::string_view bases);

// A read with `flank` aligned bases of `genome` (the chromosome's text) on
// each side of the intron (start, end), spliced there by its CIGAR.
OwnedRead spliced_read(const std::string& genome, std::string name, int64_t start, int64_t end, int64_t flank = 60);

// The same bases as spliced_read(start, end), with a CIGAR that splices at
// (cigar_start, cigar_end) instead (the two introns must have equal length).
OwnedRead misaligned_read(const std::string& genome, std::string name, int64_t start, int64_t end,
                          int64_t cigar_start, int64_t cigar_end, int64_t flank = 60);

// Hands `reads` copies of the read through the hook under distinct names.
void hook_reads(quilvane::JunctionGroupSet& set, quilvane::IndexedFasta& genome, const std::string& dataset,
                const std::string& chromosome, const OwnedRead& read, int reads);

}  // namespace junction_test
