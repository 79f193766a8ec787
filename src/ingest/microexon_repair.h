// Micro-exon repair: a read intron that spans an annotated micro-exon (an
// internal exon of at most 30 bases) is split into the two annotated introns
// around it when the read's own bases fit the version with the micro-exon
// clearly better than the one without it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash_maps.h"
#include "ingest/bam_reader.h"

namespace quilvane {

inline constexpr int64_t kMicroexonMaxLength = 30;

// An annotated micro-exon with its flanks: the upstream intron is
// [upstream_exon_end + 1, upstream_intron_end], the micro-exon
// [upstream_intron_end + 1, microexon_end], the downstream intron
// [microexon_end + 1, downstream_intron_end].
struct MicroexonSite {
  int64_t upstream_exon_end = 0;
  int64_t upstream_intron_end = 0;
  int64_t microexon_end = 0;
  int64_t downstream_intron_end = 0;
  bool operator==(const MicroexonSite&) const = default;
};

// Per chromosome and strand (0 plus, 1 minus): sites keyed by their
// upstream_exon_end, in insertion order.
struct MicroexonRepairIndex {
  using SitesByStart = std::map<int64_t, std::vector<MicroexonSite>>;
  std::map<std::string, std::array<SitesByStart, 2>, std::less<>> by_chromosome;
  size_t site_count = 0;
};

// One annotated transcript chain: exon boundary positions in transcript order.
struct AnnotatedChain {
  std::string_view chromosome;
  bool minus = false;
  std::span<const int64_t> positions;
};

MicroexonRepairIndex build_microexon_repair_index(std::span<const AnnotatedChain> chains);
MicroexonRepairIndex build_microexon_repair_index(const AnnotationIndex& index);

// The read's introns with repaired micro-exons; a copy of the input whenever
// nothing fits or the result would not be strictly increasing.
std::vector<int64_t> repair_read_microexons(const MicroexonRepairIndex& index, const AlignmentView& alignment,
                                            std::string_view chromosome, uint8_t minus, IndexedFasta& genome,
                                            std::span<const int64_t> introns);

// Unit-cost edit distance, ASCII letters compared without regard to case.
uint64_t edit_distance(std::string_view first, std::string_view second);

// Read offset of a reference position inside an aligned (M, =, X) operation,
// walking the CIGAR from `pos0`; nothing when no aligned operation covers it.
std::optional<int64_t> aligned_read_offset(CigarView cigar, int64_t pos0, int64_t position);

}  // namespace quilvane
