// Splice realignment: a read intron that shares one end with annotated
// introns whose other end lies within a small window is compared, base by
// base, with the reference spliced at each annotated alternative; it moves
// to the best one when that fits as well or nearly as well as its own
// junction, and is flagged ambiguous or sequence-supported otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash_maps.h"
#include "core/keyed_lists.h"
#include "ingest/bam_reader.h"

namespace quilvane {

// An annotated intron (first and last intronic base), in the traversal order
// of the annotation's edges.
struct AnnotatedIntron {
  std::string chromosome;
  int64_t first = 0;
  int64_t last = 0;
  bool minus = false;
};

// Every intron edge of the index whose vertices have positions and that
// holds at least one base; the chromosome is that of its first vertex.
std::vector<AnnotatedIntron> annotated_introns(const AnnotationIndex& index);


// Every annotated intron [start, end] of a strand once, by either side, in
// the order the introns came; the splice-site realignment and the terminal
// exon rescue share one.
struct AnnotatedIntronLists {
  struct Strand {
    KeyedLists ends_by_start;
    KeyedLists starts_by_end;
  };
  TextMap<std::array<Strand, 2>> by_chromosome;  // strand 0 plus, 1 minus
};
std::shared_ptr<const AnnotatedIntronLists> build_annotated_intron_lists(std::span<const AnnotatedIntron> introns);

struct SpliceRealignmentIndex {
  std::shared_ptr<const AnnotatedIntronLists> introns;
  int64_t window = 30;
};

SpliceRealignmentIndex build_splice_realignment_index(std::span<const AnnotatedIntron> introns, int64_t window);
SpliceRealignmentIndex build_splice_realignment_index(const AnnotationIndex& index, int64_t window);

struct RealignedIntrons {
  std::vector<int64_t> introns;
  std::vector<uint8_t> ambiguous;           // one flag per intron
  std::vector<uint8_t> sequence_supported;  // one flag per intron
  uint64_t moved = 0;
};

RealignedIntrons realign_read_splice_sites(const SpliceRealignmentIndex& index, const AlignmentView& alignment,
                                           std::string_view chromosome, uint8_t minus, IndexedFasta& genome,
                                           std::span<const int64_t> introns);

// Reference bases [lo, start − 1) joined to [end, hi): the exonic bases on
// both sides of the intron [start, end]. Nothing when a fetch fails.
std::optional<std::string> spliced_reference_sequence(IndexedFasta& genome, std::string_view chromosome, int64_t lo,
                                                      int64_t hi, int64_t start, int64_t end);

struct ScoredIntron {
  uint64_t distance = 0;
  int64_t start = 0;
  int64_t end = 0;
};

// Edit distance of the segment to each candidate's spliced reference, in
// candidate order; candidates without a sequence are left out.
std::vector<ScoredIntron> score_candidate_introns(std::string_view segment,
                                                  std::span<const std::pair<int64_t, int64_t>> candidates,
                                                  IndexedFasta& genome, std::string_view chromosome, int64_t lo,
                                                  int64_t hi);

}  // namespace quilvane
