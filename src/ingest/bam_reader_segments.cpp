// Alignment segments of chimeric reads: one per alignment record, or one per
// piece of a spliced alignment cut at introns that join two genes.
#include <htslib/sam.h>

#include <algorithm>

#include "ingest/bam_reader.h"

namespace quilvane {

// Accepts the bounds in either order. After the last add, build must run before ordinals_at is
// called, because the lookup relies on the sort and on max_hi.
void GeneSpanIndex::add(std::string_view chromosome, int64_t start, int64_t end, uint32_t ordinal) {
  auto found = by_chromosome.find(std::string(chromosome));
  if (found == by_chromosome.end()) found = by_chromosome.emplace(std::string(chromosome), Chromosome{}).first;
  found->second.spans.push_back({std::min(start, end), std::max(start, end), ordinal});
}

// Sorts the spans by start and sets max_hi[i] to the largest end among spans 0 to i. Spans
// 100-900, 200-300 and 400-500 give 900, 900, 900, which tells a lookup that an early long span
// may still reach far to the right. It can run again after further adds.
void GeneSpanIndex::build() {
  for (auto& [name, chromosome] : by_chromosome) {
    std::sort(chromosome.spans.begin(), chromosome.spans.end(),
              [](const Span& a, const Span& b) { return a.lo < b.lo || (a.lo == b.lo && a.ordinal < b.ordinal); });
    chromosome.max_hi.resize(chromosome.spans.size());
    int64_t running = std::numeric_limits<int64_t>::min();
    for (size_t i = 0; i < chromosome.spans.size(); ++i) {
      running = std::max(running, chromosome.spans[i].hi);
      chromosome.max_hi[i] = running;
    }
  }
}

bool GeneSpanIndex::has_chromosome(std::string_view chromosome) const {
  auto found = by_chromosome.find(std::string(chromosome));
  return found != by_chromosome.end() && !found->second.spans.empty();
}

// Appends to out without clearing it, so the caller empties the buffer between lookups. Several
// spans with the same ordinal at the position add it more than once.
void GeneSpanIndex::ordinals_at(std::string_view chromosome, int64_t position, std::vector<uint32_t>& out) const {
  auto found = by_chromosome.find(std::string(chromosome));
  if (found == by_chromosome.end()) return;
  const Chromosome& spans = found->second;
  // Spans starting at or before the position, walked back while any of them
  // can still reach it.
  size_t i = static_cast<size_t>(std::upper_bound(spans.spans.begin(), spans.spans.end(), position,
                                                  [](int64_t p, const Span& span) { return p < span.lo; }) -
                                 spans.spans.begin());
  // Stops as soon as no remaining span ends at or after the position. For 100-900, 200-300 and
  // 400-500 at position 600, the walk passes over the last two and reports the first; at 950 it
  // stops at once.
  while (i > 0 && spans.max_hi[i - 1] >= position) {
    --i;
    if (spans.spans[i].hi >= position) out.push_back(spans.spans[i].ordinal);
  }
}

namespace {

std::string segment_dataset(const bam1_t& record, std::string_view dataset) {
  if (!dataset.empty()) return std::string(dataset);
  const uint8_t* rg = bam_aux_get(&record, "RG");
  // The first byte of an aux field is its type, so the text begins one byte later.
  if (rg != nullptr && *rg == 'Z') return utf8_lossy(reinterpret_cast<const char*>(rg + 1));
  return {};
}

// An SA tag lists a read's other alignments. split_alignment_segments takes it as the sign that
// the read is already chimeric across records.
bool has_text_sa(const bam1_t& record) {
  const uint8_t* sa = bam_aux_get(&record, "SA");
  return sa != nullptr && *sa == 'Z';
}

struct Piece {
  int64_t ref_start = 0;
  int64_t ref_end = 0;
  // Offsets count matched and inserted bases only, without clips, and form a half-open range, so
  // one piece's read_to is the next piece's read_from.
  uint64_t read_from = 0;  // aligned read bases before the piece
  uint64_t read_to = 0;    // aligned read bases at its end
  std::vector<int64_t> introns;
};

// Clips and aligned read bases of a CIGAR walk.
struct Walk {
  // Clips before the first aligned base count as leading and later ones as trailing. Hard clips
  // are included, so the three totals add up to the full read length even where the record leaves
  // bases out.
  uint64_t leading = 0;
  uint64_t trailing = 0;
  uint64_t aligned = 0;
};

AlignmentSegment make_segment(const bam1_t& record, std::string_view chromosome, std::string_view dataset,
                              const Walk& walk, const Piece& piece) {
  AlignmentSegment segment;
  segment.read_name = utf8_lossy(bam_get_qname(&record));
  segment.dataset = segment_dataset(record, dataset);
  segment.chromosome = std::string(chromosome);
  segment.reverse = (record.core.flag & BAM_FREVERSE) != 0;
  segment.supplementary = (record.core.flag & BAM_FSUPPLEMENTARY) != 0;
  segment.mapq = record.core.qual;
  segment.ref_start = piece.ref_start;
  segment.ref_end = piece.ref_end;
  // Needs the totals of the finished walk, as the trailing clip is known only after the last CIGAR
  // entry.
  const uint64_t read_length = walk.leading + walk.aligned + walk.trailing;
  segment.read_length = static_cast<uint32_t>(read_length);
  if (!segment.reverse) {
    segment.query_start = static_cast<uint32_t>(walk.leading + piece.read_from);
    segment.query_end = static_cast<uint32_t>(walk.leading + piece.read_to);
  } else {
    // A reverse record stores the read backwards, so the range is mirrored back to the read's own
    // direction. With 100 leading, 600 aligned and 300 trailing bases, an uncut piece covers 300
    // to 900 of 1000.
    segment.query_start = static_cast<uint32_t>(read_length - (walk.leading + piece.read_to));
    segment.query_end = static_cast<uint32_t>(read_length - (walk.leading + piece.read_from));
  }
  segment.introns = piece.introns;
  return segment;
}

// Walks the CIGAR; `cut_at(p, length)` decides whether the intron starting
// at reference position p cuts the current piece.
template <typename CutAt>
std::vector<Piece> walk_pieces(const bam1_t& record, Walk& walk, CutAt cut_at) {
  const CigarView cigar(bam_get_cigar(&record), record.core.n_cigar);
  std::vector<Piece> pieces;
  Piece current;
  // Moves from the 0-based BAM position to 1-based; from here on, reference is the next base not
  // yet consumed.
  int64_t reference = record.core.pos + 1;
  current.ref_start = reference;
  bool begun = false;
  for (uint32_t entry : cigar) {
    const uint32_t op = cigar_op(entry);
    const int64_t len = cigar_len(entry);
    if (cigar_is_aligned_match(op)) {
      reference += len;
      walk.aligned += len;
      begun = true;
    } else if (op == kCigarIns) {
      walk.aligned += len;
      begun = true;
    } else if (op == kCigarDel) {
      reference += len;
    } else if (op == kCigarRefSkip) {
      // A cutting intron belongs to neither piece. At reference 2000 with length 1000, the piece
      // ends at 1999 and the next starts at 3000; if it is not cut, the intron is stored as 2000,
      // 2999.
      if (cut_at(reference, len)) {
        current.ref_end = reference - 1;
        current.read_to = walk.aligned;
        pieces.push_back(std::move(current));
        current = Piece{};
        current.ref_start = reference + len;
        current.read_from = walk.aligned;
      } else {
        current.introns.push_back(reference);
        current.introns.push_back(reference + len - 1);
      }
      reference += len;
    } else if (op == kCigarSoftClip || op == kCigarHardClip) {
      (begun ? walk.trailing : walk.leading) += len;
    }
  }
  current.ref_end = reference - 1;
  current.read_to = walk.aligned;
  // The last piece is pushed unconditionally, so the result is never empty; read_alignment_segment
  // relies on this when it takes the front.
  pieces.push_back(std::move(current));
  return pieces;
}

}  // namespace

std::optional<AlignmentSegment> read_alignment_segment(const bam1_t& record,
                                                       std::span<const std::string> target_names,
                                                       std::string_view dataset) {
  // Supplementary records pass, so each part of a chimeric read gives its own segment.
  if ((record.core.flag & (BAM_FUNMAP | BAM_FSECONDARY)) != 0) return std::nullopt;
  if (record.core.tid < 0 || static_cast<size_t>(record.core.tid) >= target_names.size()) return std::nullopt;
  Walk walk;
  std::vector<Piece> pieces = walk_pieces(record, walk, [](int64_t, int64_t) { return false; });
  return make_segment(record, target_names[record.core.tid], dataset, walk, pieces.front());
}

std::vector<AlignmentSegment> split_alignment_segments(const bam1_t& record,
                                                       std::span<const std::string> target_names,
                                                       std::string_view dataset, const GeneSpanIndex& gene_spans) {
  std::vector<AlignmentSegment> segments;
  if ((record.core.flag & (BAM_FUNMAP | BAM_FSECONDARY)) != 0) return segments;
  const bool sa = has_text_sa(record);
  // A supplementary record without a text SA tag names no partner alignments and is left out.
  if (!sa && (record.core.flag & BAM_FSUPPLEMENTARY) != 0) return segments;
  if (record.core.tid < 0 || static_cast<size_t>(record.core.tid) >= target_names.size()) return segments;
  const std::string& chromosome = target_names[record.core.tid];
  const bool has_genes = gene_spans.has_chromosome(chromosome);
  std::vector<uint32_t> before, after;
  // Compares the genes at the last base before the intron with those at the first base after it.
  // Genes {3, 7} and {7, 9} share 7, so there is no cut; {3} and {9} do cut. A side without any
  // gene never cuts.
  auto joins_two_genes = [&](int64_t position, int64_t length) {
    if (!has_genes) return false;
    before.clear();
    after.clear();
    gene_spans.ordinals_at(chromosome, position - 1, before);
    if (before.empty()) return false;
    gene_spans.ordinals_at(chromosome, position + length, after);
    if (after.empty()) return false;
    for (uint32_t ordinal : before)
      if (std::find(after.begin(), after.end(), ordinal) != after.end()) return false;
    return true;
  };
  Walk walk;
  std::vector<Piece> pieces = walk_pieces(record, walk, joins_two_genes);
  // Without an SA tag, an alignment that was not cut is an ordinary read and yields no segments.
  // With the tag, even a single piece is reported.
  if (!sa && pieces.size() == 1) return segments;
  for (const Piece& piece : pieces) segments.push_back(make_segment(record, chromosome, dataset, walk, piece));
  return segments;
}

}  // namespace quilvane
