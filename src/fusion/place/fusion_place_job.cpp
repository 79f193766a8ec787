// One placement job: the reads of one rescue BAM on one chromosome, read in
// up to three passes. The first gathers the clip statistics, the second
// places the parts beyond each confident read's clipped ends (and refines
// and emits the read's segments), then the classes are resolved and a third
// pass emits the short parts placed with their class. htslib stays in here.
#include <htslib/sam.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "core/strfmt.h"
#include "core/text_io.h"
#include "fusion/place/fusion_place.h"
#include "io/alignment_input.h"

namespace quilvane {

namespace {

// Every pass over the chromosome uses this mask, so only primary alignments drive the work.
// Supplementary records are reached through the run's segments or by segment_pairs.
constexpr uint16_t kSkipFlags = BAM_FUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY;  // 0x904

// Owns the three htslib handles of one open alignment file. It cannot be copied, because two
// owners would free the same handles, and open is meant to be called once per object since it
// overwrites the pointers without freeing them.
struct Bam {
  samFile* file = nullptr;
  sam_hdr_t* header = nullptr;
  hts_idx_t* index = nullptr;
  Bam() = default;
  Bam(const Bam&) = delete;
  Bam& operator=(const Bam&) = delete;
  ~Bam() {
    if (index != nullptr) hts_idx_destroy(index);
    if (header != nullptr) sam_hdr_destroy(header);
    if (file != nullptr) hts_close(file);
  }
  // On failure, whatever was opened so far stays in the members and is released by the destructor.
  bool open(const std::string& path, std::string_view genome) {
    Result<htsFile*> opened = open_alignment_input(path, genome);
    if (!opened.ok()) return false;
    file = opened.value();
    header = sam_hdr_read(file);
    if (header == nullptr) return false;
    index = load_alignment_index(file, path);
    return index != nullptr;
  }
};

// Owns one region iterator, which reset lets the passes replace without leaking the previous one.
struct Iterator {
  hts_itr_t* iterator = nullptr;
  Iterator() = default;
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;
  ~Iterator() { reset(); }
  void reset() {
    if (iterator != nullptr) hts_itr_destroy(iterator);
    // Clearing the pointer keeps a second reset, or the destructor, from freeing it again.
    iterator = nullptr;
  }
};

// One record buffer reused for a whole pass. Each read overwrites it, so anything needed after the
// next record has to be copied out.
struct Record {
  bam1_t* record = bam_init1();
  Record() = default;
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  ~Record() { bam_destroy1(record); }
};

// Positions the iterator on the whole chromosome (or the given region).
bool query(const Bam& bam, Iterator& iterator, int tid, int64_t begin, int64_t end) {
  iterator.reset();
  // A negative id means the name is not in the header. It must stop here because htslib gives some
  // negative ids a meaning of their own.
  if (tid < 0) return false;
  iterator.iterator = sam_itr_queryi(bam.index, tid, begin, end);
  return iterator.iterator != nullptr;
}

// Next record; false at the end of the region and on a read error (noted).
bool next_record(const Bam& bam, Iterator& iterator, Record& record, bool& failed) {
  const int status = sam_itr_next(bam.file, iterator.iterator, record.record);
  if (status >= 0) return true;
  // The value -1 is the normal end of the region and anything lower is an error. The flag is
  // written only when the loop ends, so callers check it after the loop.
  failed = status < -1;
  return false;
}

// The view points into the record and becomes invalid with the next read.
std::string_view query_name(const bam1_t* record) { return bam_get_qname(record); }

// Unpacks the 4-bit bases in the order the record stores them, which is reference orientation even
// for a reverse read. A record without stored bases gives an empty string.
std::string record_sequence(const bam1_t* record) {
  const int32_t length = record->core.l_qseq;
  std::string out(static_cast<size_t>(std::max(length, 0)), 'N');
  const uint8_t* packed = bam_get_seq(record);
  for (int32_t i = 0; i < length; ++i) out[static_cast<size_t>(i)] = seq_nt16_str[bam_seqi(packed, i)];
  return out;
}

std::string upper(std::string_view bases) {
  std::string out(bases);
  for (char& base : out) {
    if (base >= 'a' && base <= 'z') base = static_cast<char>(base - 'a' + 'A');
  }
  return out;
}

// Clip lengths in the record's own orientation: left is at the low reference end and right at the
// high end, whatever the read's strand.
struct Clips {
  uint64_t left = 0;
  uint64_t right = 0;
};

// Soft clips only; hard clips count as no clip.
Clips soft_clips(const bam1_t* record) {
  Clips clips;
  const uint32_t count = record->core.n_cigar;
  // Without this return, the last operation would be looked up before the start of the array.
  if (count == 0) return clips;
  const uint32_t* cigar = bam_get_cigar(record);
  if (bam_cigar_op(cigar[0]) == BAM_CSOFT_CLIP) clips.left = bam_cigar_oplen(cigar[0]);
  if (bam_cigar_op(cigar[count - 1]) == BAM_CSOFT_CLIP) clips.right = bam_cigar_oplen(cigar[count - 1]);
  return clips;
}

// The last aligned reference base, 1-based. The 0-based start plus the reference length gives it
// directly: a start of 99 with 50 matched bases ends at 149.
int64_t high_end(const bam1_t* record) {
  return record->core.pos + bam_cigar2rlen(static_cast<int>(record->core.n_cigar), bam_get_cigar(record));
}
int64_t low_end(const bam1_t* record) { return record->core.pos + 1; }

// The record as a chimeric segment, as the run builds its segments.
std::optional<ChimericSegment> alignment_segment(const bam1_t* record, const std::vector<std::string>& names,
                                                 std::string_view dataset) {
  if ((record->core.flag & (BAM_FUNMAP | BAM_FSECONDARY)) != 0) return std::nullopt;
  if (record->core.tid < 0 || static_cast<size_t>(record->core.tid) >= names.size()) return std::nullopt;
  ChimericSegment segment;
  segment.read_name = utf8_lossy(query_name(record));
  // A named dataset wins over the record's read group, which is used only when it is stored as a
  // string. With neither, the field keeps its default.
  if (!dataset.empty()) {
    segment.dataset = std::string(dataset);
  } else if (const uint8_t* rg = bam_aux_get(record, "RG"); rg != nullptr && *rg == 'Z') {
    segment.dataset = utf8_lossy(reinterpret_cast<const char*>(rg + 1));
  }
  segment.chromosome = names[static_cast<size_t>(record->core.tid)];
  segment.reverse = (record->core.flag & BAM_FREVERSE) != 0;
  segment.supplementary = (record->core.flag & BAM_FSUPPLEMENTARY) != 0;
  segment.mapq = record->core.qual;
  uint64_t leading = 0;
  uint64_t trailing = 0;
  uint64_t aligned = 0;
  // Set by the first aligned or inserted base; it decides whether a clip belongs to the leading or
  // the trailing side.
  bool begun = false;
  int64_t reference = record->core.pos + 1;
  segment.ref_start = reference;
  const uint32_t* cigar = bam_get_cigar(record);
  for (uint32_t i = 0; i < record->core.n_cigar; ++i) {
    const uint32_t op = bam_cigar_op(cigar[i]);
    const int64_t length = bam_cigar_oplen(cigar[i]);
    switch (op) {
      case BAM_CMATCH:
      case BAM_CEQUAL:
      case BAM_CDIFF:
        reference += length;
        aligned += static_cast<uint64_t>(length);
        begun = true;
        break;
      case BAM_CINS:
        // Inserted bases use up the read but not the reference, so only the read length grows.
        // Deletions do the opposite.
        aligned += static_cast<uint64_t>(length);
        begun = true;
        break;
      case BAM_CDEL:
        reference += length;
        break;
      case BAM_CREF_SKIP:
        // Introns are kept as a flat list of first and last base. Starting at 100 with 10 matched,
        // 100 skipped and 20 matched bases, the intron is 110-209 and the segment ends at 229.
        segment.introns.push_back(reference);
        segment.introns.push_back(reference + length - 1);
        reference += length;
        break;
      case BAM_CSOFT_CLIP:
      // Hard clips count here, unlike in soft_clips, so the read length is that of the whole read
      // even when a supplementary record stores only part of it.
      case BAM_CHARD_CLIP:
        (begun ? trailing : leading) += static_cast<uint64_t>(length);
        break;
      default:
        break;
    }
  }
  segment.ref_end = reference - 1;
  const uint64_t read_length = leading + aligned + trailing;
  segment.read_length = static_cast<int32_t>(read_length);
  // Query coordinates follow the read as sequenced, so a reverse alignment swaps its clips. With 5
  // leading, 90 aligned and 10 trailing bases, a forward segment covers 5-95 and a reverse one
  // 10-100.
  segment.query_start = static_cast<int32_t>(segment.reverse ? trailing : leading);
  segment.query_end = static_cast<int32_t>(segment.reverse ? read_length - leading : leading + aligned);
  return segment;
}

// Copies the CIGAR and the bases out of the record, so the result outlives the next read into the
// same buffer.
AlignedRecord aligned_record(const bam1_t* record) {
  AlignedRecord out;
  out.position = record->core.pos + 1;
  out.reverse = (record->core.flag & BAM_FREVERSE) != 0;
  const uint32_t* cigar = bam_get_cigar(record);
  out.cigar.assign(cigar, cigar + record->core.n_cigar);
  out.sequence = record_sequence(record);
  return out;
}

// Without a configured prefix no name matches, which keeps tracing off.
bool begins_with(std::string_view name, const std::optional<std::string>& prefix) {
  return prefix && name.substr(0, prefix->size()) == *prefix;
}

// What the first pass gathers.
struct ChromosomeStats {
  std::vector<ShortClip> short_clips;
  ClippedEnds clipped;
  RecurringWords words;
};

// Carries the state of one job through its passes: the readers, the statistics, the growing output
// and the failure notes. An object serves a single run, because run moves the result out at the
// end.
class Job {
 public:
  Job(const PlacementContext& context, const PlacementJob& job)
      : context_(context),
        index_(*context.index),
        params_(context.params),
        dataset_(context.params.bams[job.dataset_index].first),
        bam_path_(context.params.bams[job.dataset_index].second),
        chromosome_(job.chromosome) {}

  // Runs the passes in a fixed order, since each one uses what the earlier ones gathered. A BAM or
  // chromosome that cannot be read ends the job early with a note in the result instead of an
  // exception.
  JobOutput run() {
    // Stays null when the chromosome has no annotated boundary, and is handed on to
    // boundaries_near in that form.
    positions_ = nullptr;
    if (auto found = index_.boundary_map.find(chromosome_); found != index_.boundary_map.end()) {
      positions_ = &found->second;
    }
    if (!reader_.open(bam_path_, context_.genome_path)) {
      note(result_.issues.not_opened, "the BAM or its index cannot be opened");
      return std::move(result_);
    }
    // A second reader lets segment_pairs jump to other places while the main reader is in the
    // middle of the second pass. If it does not open, only the refining step is left out.
    has_reader2_ = reader2_.open(bam_path_, context_.genome_path);
    // Names are stored in header order, so a record's tid can index them directly.
    for (int i = 0; i < sam_hdr_nref(reader_.header); ++i) names_.push_back(utf8_lossy(sam_hdr_tid2name(reader_.header, i)));
    tid_ = sam_hdr_name2tid(reader_.header, chromosome_.c_str());
    if (!query(reader_, iterator_, tid_, 0, HTS_POS_MAX)) {
      note(result_.issues.not_opened, "the chromosome cannot be read from the BAM");
      return std::move(result_);
    }
    // A genome that fails to open is noted but does not stop the job; genome() then returns null
    // to the steps that take it.
    if (!context_.genome_path.empty()) {
      auto opened = open_indexed_fasta(context_.genome_path);
      if (opened) {
        genome_ = std::move(opened).value();
        has_genome_ = true;
      } else {
        note(result_.issues.without_genome, format_core_error(opened.error()));
      }
    }
    first_pass();
    // The first pass has used up the iterator, so the region is queried again from its start.
    if (!query(reader_, iterator_, tid_, 0, HTS_POS_MAX)) {
      note(result_.issues.not_opened, "the chromosome cannot be read from the BAM");
      return std::move(result_);
    }
    second_pass();
    const ClassJob classes{index_,
                           params_,
                           genome(),
                           chromosome_,
                           dataset_,
                           context_.gene_texts,
                           *context_.segments,
                           context_.trace_prefix,
                           state_,
                           result_.output};
    // This has to follow the second pass, which is where collect_floor_parts fills the classes.
    resolve_floor_classes(classes, floor_classes_);
    ShortPlacements short_placements;
    resolve_short_classes(classes, stats_.short_clips, short_placements);
    emit_class_short_parts(short_placements);
    // The searched ends are moved out here, so state_ must not be asked for them afterwards.
    count_end_support(result_.output, std::move(state_.searched_ends), own_end_placements_, params_.end_window);
    if (state_.genome_failures.count > 0) {
      // One failure is held back from the sum because the note that follows stands for it and
      // carries the first reason.
      result_.issues.genome_reads.count += state_.genome_failures.count - 1;
      note(result_.issues.genome_reads, state_.genome_failures.first_reason);
    }
    // second_pass leaves this switch as the last examined read set it, so it is turned off before
    // the job ends.
    set_locate_debug(false);
    return std::move(result_);
  }

 private:
  IndexedFasta* genome() { return has_genome_ ? &genome_ : nullptr; }

  // Puts the BAM path and chromosome before the reason, so that a message remains clear once the
  // jobs' results are brought together.
  void note(PlacementFailures& tally, std::string_view reason) {
    tally.note(strfmt("{}:{}: {}", bam_path_, chromosome_, reason));
  }

  // An unknown read and a read with an empty list both give null, so a non-null result has at
  // least one segment.
  const std::vector<size_t>* read_segments(const std::string& name) const {
    auto found = context_.segment_lookup.find({dataset_, name});
    return found == context_.segment_lookup.end() || found->second.empty() ? nullptr : &found->second;
  }

  // Gathers three things from confident primary records: short clips for the class step, the
  // positions where long clips begin, and the words found next to the alignment in long clips.
  // Nothing is emitted here.
  void first_pass() {
    Record record;
    bool failed = false;
    std::vector<uint32_t> scratch;
    while (next_record(reader_, iterator_, record, failed)) {
      const bam1_t* b = record.record;
      if ((b->core.flag & kSkipFlags) != 0 || b->core.qual < params_.min_mapq) continue;
      const Clips clips = soft_clips(b);
      const uint64_t length = static_cast<uint64_t>(std::max(b->core.l_qseq, 0));
      // A CIGAR made of a single soft clip counts on both sides, so the two clips can add up to
      // more than the stored bases. The check also covers records without bases; the substrings
      // below would otherwise start out of range.
      const bool fits = length >= clips.left + clips.right;
      // Both limits are included, so clips of 8 to 40 bases count as short.
      const bool right_short = clips.right >= 8 && clips.right <= 40;
      const bool left_short = clips.left >= 8 && clips.left <= 40;
      std::string sequence;
      // Unpacking the bases is put off until a clip needs them, and each later use of the sequence
      // repeats one of these conditions.
      if (fits && (right_short || left_short || clips.left >= params_.min_part_length ||
                   clips.right >= params_.min_part_length)) {
        sequence = record_sequence(b);
      }
      if ((right_short || left_short) && fits) {
        const std::string_view name = query_name(b);
        const uint64_t hash = read_name_hash(name);
        const uint8_t trace = begins_with(name, context_.trace_prefix) ? 1 : 0;
        std::optional<char> ts;
        if (const uint8_t* tag = bam_aux_get(b, "ts"); tag != nullptr && *tag == 'A') ts = static_cast<char>(bam_aux2A(tag));
        const std::string right_bases = upper(std::string_view(sequence).substr(length - clips.right));
        const std::string left_bases = upper(std::string_view(sequence).substr(0, clips.left));
        const int8_t strand = clip_transcript_strand(ts, (b->core.flag & BAM_FREVERSE) != 0, right_bases, left_bases);
        if (right_short) {
          // The name hash together with the 0-based start is what the third pass uses to find this
          // read again. The 1 marks a clip at the high end and the 0 further down one at the low
          // end.
          stats_.short_clips.push_back({right_bases, high_end(b), length - clips.right, length, hash, b->core.pos, 1,
                                        trace, strand});
        }
        if (left_short) {
          stats_.short_clips.push_back({left_bases, low_end(b), 0, clips.left, hash, b->core.pos, 0, trace, strand});
        }
      }
      // The end is counted even when the bases are missing or do not fit, because the position
      // alone is enough for the later counts.
      if (clips.left >= params_.min_part_length) stats_.clipped.starts.push_back(low_end(b));
      if (clips.right >= params_.min_part_length) stats_.clipped.ends.push_back(high_end(b));
      if (fits && clips.left >= params_.min_part_length) {
        // Only the 60 bases next to the alignment are counted. A left clip of 100 bases is read
        // from offset 40, while a right clip is read from its first base.
        const uint64_t from = clips.left >= 60 ? clips.left - 60 : 0;
        count_piece_words(stats_.words, upper(std::string_view(sequence).substr(from, clips.left - from)), scratch);
      }
      if (fits && clips.right >= params_.min_part_length) {
        const uint64_t from = length - clips.right;
        count_piece_words(stats_.words, upper(std::string_view(sequence).substr(from, std::min<uint64_t>(60, clips.right))),
                          scratch);
      }
    }
    if (failed) note(result_.issues.unreadable, "a truncated or invalid record ended the first pass");
    finish_recurring_words(stats_.words);
    // The positions are in ascending order before the second pass begins to count ranges in them.
    std::sort(stats_.clipped.ends.begin(), stats_.clipped.ends.end());
    std::sort(stats_.clipped.starts.begin(), stats_.clipped.starts.end());
  }

  // Explains in the log why a traced read was not placed. Callers build the reason text even when
  // nothing is logged.
  void trace_passed_over(const bam1_t* record, const std::string& name, std::string_view reason) {
    if (!begins_with(name, context_.trace_prefix) || !log_enabled(LogLevel::Info)) return;
    log_info("[Place trace] {} passed over at {}:{}: {}", name, chromosome_, record->core.pos + 1, reason);
  }

  // Gathers the read's supplementary segments whose mapping quality is below the limit and groups
  // them by class, so that reads with like parts can be resolved together after the pass. It works
  // on the record's stored orientation, while the segments are given in read orientation.
  void collect_floor_parts(const bam1_t* b, const std::string& sequence_bases, const std::vector<size_t>& segments,
                           const Clips& clips) {
    const int64_t length = b->core.l_qseq;
    const bool reverse = (b->core.flag & BAM_FREVERSE) != 0;
    for (const size_t index : segments) {
      const ChimericSegment& segment = (*context_.segments)[index];
      if (!segment.supplementary || segment.mapq >= params_.min_mapq || segment.placed) continue;
      const int64_t qs = std::max<int64_t>(segment.query_start, 0);
      const int64_t qe = std::max<int64_t>(segment.query_end, 0);
      // A reverse record has its coordinates mirrored: on a read of 1000 bases, query 100-300
      // becomes 700-900.
      const int64_t start = reverse ? length - std::min(qe, length) : qs;
      const int64_t end = reverse ? length - qs : std::min(qe, length);
      if (start < 0 || end > length || end - start < static_cast<int64_t>(params_.min_part_length)) continue;
      // Ten bases of slack allow for aligners that disagree slightly about where a part ends. With
      // 1000 bases and a right clip of 300 the edge is 700, so a part starting at 695 still counts
      // as lying in the clip.
      const int64_t right_edge = length - static_cast<int64_t>(clips.right);
      const int64_t left_edge = static_cast<int64_t>(clips.left) + 10;
      const bool in_right = start + 10 >= right_edge && end > left_edge;
      const bool in_left = start + 10 < right_edge && end <= left_edge;
      // A part that meets both edge conditions cannot be assigned to one side and is dropped like
      // one that meets neither.
      if (!in_right && !in_left) continue;
      FloorPart part;
      part.bases = upper(std::string_view(sequence_bases).substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
      part.read_name = utf8_lossy(query_name(b));
      if (in_right) {
        // The flank is up to 80 bases on the side facing the read's own alignment: before the part
        // in a right clip, after it in a left clip.
        const int64_t from = std::max<int64_t>(start - 80, 0);
        part.flank = upper(std::string_view(sequence_bases).substr(static_cast<size_t>(from), static_cast<size_t>(start - from)));
      } else {
        const int64_t to = std::min<int64_t>(end + 80, length);
        part.flank = upper(std::string_view(sequence_bases).substr(static_cast<size_t>(end), static_cast<size_t>(to - end)));
      }
      part.segment_index = index;
      part.part_start = static_cast<uint64_t>(start);
      part.read_length = static_cast<uint64_t>(length);
      // This is the reference position at which the read's own alignment stops on the side of the
      // part.
      part.end_position = in_right ? high_end(b) : low_end(b);
      part.reverse = reverse ? 1 : 0;
      part.in_right_clip = in_right ? 1 : 0;
      // The key is computed from the part before push_back moves its contents away.
      floor_classes_[floor_class_key(part)].push_back(std::move(part));
    }
  }

  // The part of the read beyond an aligned interval, up to the next aligned part.
  static std::pair<int64_t, int64_t> part_beyond(const std::vector<std::pair<int64_t, int64_t>>& intervals, int64_t a,
                                                 int64_t b, bool after, int64_t length) {
    if (after) {
      int64_t m = length;
      for (const auto& [s, e] : intervals) {
        // Another part limits this one if it starts no more than 10 bases before the edge and
        // reaches more than 10 past it. With an edge at 400, a part at 600-900 leaves 400-600,
        // while one at 395-700 leaves nothing.
        if (s + 10 >= b && e > b + 10) m = std::min(m, std::max(s, b));
      }
      return {b, m};
    }
    int64_t m = 0;
    // The mirrored rule for the low side: the other part may end up to 10 bases past the edge and
    // must start more than 10 before it.
    for (const auto& [s, e] : intervals) {
      if (e <= a + 10 && s + 10 < a) m = std::max(m, std::min(e, a));
    }
    return {m, a};
  }

  // Lists the read ends from which a search can start. The record's own ends come first, using the
  // gates worked out by the caller, followed by both ends of each confident supplementary segment,
  // which are gated here.
  std::vector<EndCandidate> end_candidates(const bam1_t* b, const Clips& clips, const std::vector<size_t>* segments,
                                           bool high_flagged, bool low_flagged,
                                           const std::vector<BoundaryHit> gate_hits[2],
                                           const std::vector<ContainingGene> gate_genes[2]) {
    const int64_t length = b->core.l_qseq;
    const bool reverse = (b->core.flag & BAM_FREVERSE) != 0;
    std::vector<std::pair<int64_t, int64_t>> intervals;
    if (segments != nullptr) {
      for (const size_t index : *segments) {
        const ChimericSegment& segment = (*context_.segments)[index];
        // Clamping to the read keeps odd query ranges from producing parts outside the stored
        // bases.
        const int64_t qs = std::min<int64_t>(std::max<int64_t>(segment.query_start, 0), length);
        const int64_t qe = std::min<int64_t>(std::max<int64_t>(segment.query_end, 0), length);
        intervals.emplace_back(reverse ? length - qe : qs, reverse ? length - qs : qe);
      }
    }
    const int64_t own_start = static_cast<int64_t>(clips.left);
    const int64_t own_end = length - static_cast<int64_t>(clips.right);
    // The record's own interval goes last, so the interval at a given position still belongs to
    // the segment at that position.
    intervals.emplace_back(own_start, own_end);

    std::vector<EndCandidate> candidates;
    for (const bool high : {true, false}) {
      const int side = high ? 0 : 1;
      // An own end needs both support from other reads and an annotated boundary or gene; the
      // arrays hold the high end at 0 and the low end at 1.
      if (!(high ? high_flagged : low_flagged) || (gate_hits[side].empty() && gate_genes[side].empty())) continue;
      const auto [start, end] = part_beyond(intervals, own_start, own_end, high, length);
      EndCandidate candidate;
      candidate.chromosome = chromosome_;
      candidate.boundary_hits = gate_hits[side];
      candidate.containing_genes = gate_genes[side];
      candidate.end_position = high ? high_end(b) : low_end(b);
      candidate.part_start = static_cast<uint64_t>(std::max<int64_t>(start, 0));
      candidate.part_end = static_cast<uint64_t>(std::max<int64_t>(end, 0));
      candidate.high = high ? 1 : 0;
      candidate.read_side = high ? 1 : 0;
      candidate.same_orientation = 1;
      candidate.reverse = reverse ? 1 : 0;
      candidates.push_back(std::move(candidate));
    }
    if (segments == nullptr) return candidates;
    const int64_t window = static_cast<int64_t>(params_.end_window);
    for (size_t position = 0; position < segments->size(); ++position) {
      const size_t index = (*segments)[position];
      const ChimericSegment& segment = (*context_.segments)[index];
      if (!segment.supplementary || segment.mapq < params_.min_mapq || segment.placed) continue;
      const auto [a, bb] = intervals[position];
      for (const bool after : {true, false}) {
        const auto [start, end] = part_beyond(intervals, a, bb, after, length);
        if (end - start < static_cast<int64_t>(params_.min_part_length)) continue;
        const int64_t edge = after ? bb : a;
        // An interval that runs more than 10 bases past the edge on both sides already explains
        // the read there, so the edge is not an open end.
        const bool spanned = std::any_of(intervals.begin(), intervals.end(), [&](const auto& interval) {
          return interval.first + 10 < edge && interval.second > edge + 10;
        });
        if (spanned) continue;
        const bool same = segment.reverse == reverse;
        // Tells which reference end of the segment lies at this edge of the read. If the segment
        // runs opposite to the record, the edge after it is its low end and ref_start is used.
        const bool high = same ? after : !after;
        const int64_t x = high ? segment.ref_end : segment.ref_start;
        // The segment may lie on another chromosome, so its end is checked against the context's
        // lists by name and not against this job's own statistics.
        auto lists = context_.clipped_ends.find(segment.chromosome);
        if (lists == context_.clipped_ends.end()) continue;
        const std::vector<int64_t>& list = high ? lists->second.ends : lists->second.starts;
        if (count_in_range(list, x - window, x + window) < 2) continue;
        const IntMap<std::vector<BoundaryEntry>>* positions = nullptr;
        if (auto found = index_.boundary_map.find(segment.chromosome); found != index_.boundary_map.end()) {
          positions = &found->second;
        }
        EndCandidate candidate;
        candidate.boundary_hits = boundaries_near(positions, window, x);
        candidate.containing_genes = containing_genes(index_, segment.chromosome, x);
        if (candidate.boundary_hits.empty() && candidate.containing_genes.empty()) continue;
        candidate.source = 1;
        candidate.segment_index = index;
        candidate.chromosome = segment.chromosome;
        candidate.end_position = x;
        candidate.part_start = static_cast<uint64_t>(std::max<int64_t>(start, 0));
        candidate.part_end = static_cast<uint64_t>(std::max<int64_t>(end, 0));
        // high names the end on the reference and read_side the end on the record; the two differ
        // exactly when the orientations do.
        candidate.high = high ? 1 : 0;
        candidate.read_side = after ? 1 : 0;
        candidate.same_orientation = same ? 1 : 0;
        candidate.reverse = segment.reverse ? 1 : 0;
        candidates.push_back(std::move(candidate));
      }
    }
    return candidates;
  }

  // Takes each primary record through a series of gates, with the costly steps left for the reads
  // that pass. A traced read turned away at one of the reported gates gets its reason logged.
  void second_pass() {
    Record record;
    bool failed = false;
    const int64_t window = static_cast<int64_t>(params_.end_window);
    while (next_record(reader_, iterator_, record, failed)) {
      const bam1_t* b = record.record;
      if ((b->core.flag & kSkipFlags) != 0) continue;
      const Clips clips = soft_clips(b);
      const std::string name = utf8_lossy(query_name(b));
      const std::vector<size_t>* segments = read_segments(name);
      const int64_t length = b->core.l_qseq;
      const bool confident = b->core.qual >= params_.min_mapq;

      std::string sequence;
      // Floor parts are collected before the clip gates, because they depend on the read's
      // segments and apply their own length test.
      if (confident && segments != nullptr) {
        sequence = record_sequence(b);
        collect_floor_parts(b, sequence, *segments, clips);
      }
      // Read-end gates.
      if (clips.left < params_.min_part_length && clips.right < params_.min_part_length) continue;
      if (!confident) {
        trace_passed_over(b, name,
                          strfmt("mapping quality {} with {} and {} unaligned bases", static_cast<int>(b->core.qual),
                                 clips.left, clips.right));
        continue;
      }
      const int64_t high = high_end(b);
      const int64_t low = low_end(b);
      // The first pass recorded this read's own end under the same quality and length conditions,
      // so a count of 2 means at least one other read ends nearby.
      const bool high_flagged = clips.right >= params_.min_part_length &&
                                count_in_range(stats_.clipped.ends, high - window, high + window) >= 2;
      const bool low_flagged = clips.left >= params_.min_part_length &&
                               count_in_range(stats_.clipped.starts, low - window, low + window) >= 2;
      // A read with segments goes on even if neither of its own ends is flagged, since its
      // supplementary segments can still offer ends.
      if (segments == nullptr && !high_flagged && !low_flagged) {
        trace_passed_over(b, name,
                          strfmt("no other read's alignment ends there with unaligned bases beyond ({} and {} unaligned)",
                                 clips.left, clips.right));
        continue;
      }
      std::vector<BoundaryHit> gate_hits[2];
      std::vector<ContainingGene> gate_genes[2];
      if (high_flagged) {
        gate_hits[0] = boundaries_near(positions_, window, high);
        gate_genes[0] = containing_genes(index_, chromosome_, high);
      }
      if (low_flagged) {
        gate_hits[1] = boundaries_near(positions_, window, low);
        gate_genes[1] = containing_genes(index_, chromosome_, low);
      }
      if (segments == nullptr && gate_hits[0].empty() && gate_hits[1].empty() && gate_genes[0].empty() &&
          gate_genes[1].empty()) {
        trace_passed_over(b, name,
                          strfmt("the alignment does not end in an annotated exon ({} and {} unaligned)", clips.left,
                                 clips.right));
        continue;
      }
      const bool traced = begins_with(name, context_.trace_prefix);
      // Set for every read that gets this far, so the switch also goes off again after a traced
      // one.
      set_locate_debug(traced && context_.locate_debug);
      // Reads without segments have not had their bases unpacked yet.
      if (sequence.empty()) sequence = record_sequence(b);
      if (sequence.empty() || static_cast<uint64_t>(length) < clips.left + clips.right) continue;
      const std::vector<EndCandidate> candidates =
          end_candidates(b, clips, segments, high_flagged, low_flagged, gate_hits, gate_genes);
      if (candidates.empty()) continue;
      std::optional<ChimericSegment> own = alignment_segment(b, names_, dataset_);
      if (!own) continue;
      place_read(b, name, sequence, traced, segments, candidates, std::move(*own));
    }
    if (failed) note(result_.issues.unreadable, "a truncated or invalid record ended the second pass");
  }

  // Handles one read from search to output. Candidates are tried in order and their effects build
  // up in parts; the junctions are refined next, and emit_read finally compares the outcome with
  // the run's segments.
  void place_read(const bam1_t* b, const std::string& name, const std::string& sequence, bool traced,
                  const std::vector<size_t>* segments, const std::vector<EndCandidate>& candidates,
                  ChimericSegment own) {
    const ReadView read{name, sequence, (b->core.flag & BAM_FREVERSE) != 0, traced};
    const EndSearch search{index_, params_, genome(), stats_.words.recurring, context_.gene_texts};
    const SegmentSink sink{index_,       params_,        *context_.segments, context_.clipped_ends,
                           dataset_,     result_.output, own_end_placements_};
    ReadParts parts;
    parts.own = std::move(own);
    // The original query range is saved before placing or refining can change it, because
    // emit_read uses it to name the entry being replaced.
    const int32_t own_query_start = parts.own.query_start;
    const int32_t own_query_end = parts.own.query_end;
    for (const EndCandidate& candidate : candidates) {
      // The test is written as a sum because the positions are unsigned and a subtraction would
      // wrap if the part ended before it started.
      if (candidate.part_end < candidate.part_start + params_.min_part_length) {
        if (traced && log_enabled(LogLevel::Info)) {
          const uint64_t bases = candidate.part_end > candidate.part_start ? candidate.part_end - candidate.part_start : 0;
          log_info("[Place trace] {} {} end: {} unaligned bases before the read's next part", name,
                   candidate.high ? "high" : "low", bases);
        }
        continue;
      }
      // A stretch already dealt with from another end is not searched twice. An overlap of up to
      // 10 bases is tolerated.
      const bool overlaps_handled = std::any_of(parts.handled.begin(), parts.handled.end(), [&](const auto& handled) {
        return std::min(handled.second, candidate.part_end) > std::max(handled.first, candidate.part_start) + 10;
      });
      if (overlaps_handled) continue;
      std::vector<uint32_t> aligned_genes;
      for (const BoundaryHit& hit : candidate.boundary_hits) aligned_genes.push_back(hit.gene);
      for (const ContainingGene& gene : candidate.containing_genes) aligned_genes.push_back(gene.gene);
      // The same gene can appear in both lists, or for several boundaries, so the numbers are
      // sorted and made unique.
      std::sort(aligned_genes.begin(), aligned_genes.end());
      aligned_genes.erase(std::unique(aligned_genes.begin(), aligned_genes.end()), aligned_genes.end());
      const std::optional<EndPlacement> placement =
          place_end_candidate(search, state_, read, candidate, aligned_genes);
      if (placement) apply_end_placement(sink, *placement, candidate, read, parts);
    }
    // Refining works on junctions between the read's known segments and also needs the genome and
    // the second reader; if any of these is missing, the parts are emitted as they are.
    if (context_.refine && segments != nullptr && has_genome_ && has_reader2_) refine_read(b, read, *segments, parts);
    emit_read(b, name, segments, parts, own_query_start, own_query_end);
  }

  // Aligned pairs of a supplementary record of the read found through reader 2.
  std::optional<std::vector<AlignedPair>> segment_pairs(const ChimericSegment& segment, std::string_view raw_name) {
    const int tid = sam_hdr_name2tid(reader2_.header, segment.chromosome.c_str());
    Iterator iterator;
    // The query covers one base, the segment's start, but also returns records that merely overlap
    // it. The start and the name are therefore compared again below.
    if (!query(reader2_, iterator, tid, segment.ref_start - 1, segment.ref_start)) return std::nullopt;
    Record record;
    bool failed = false;
    while (next_record(reader2_, iterator, record, failed)) {
      const bam1_t* b = record.record;
      if ((b->core.flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) != BAM_FSUPPLEMENTARY) continue;
      // The raw name is compared, not the segment's stored one, which has been through the UTF-8
      // conversion.
      if (b->core.pos + 1 != segment.ref_start || query_name(b) != raw_name) continue;
      return aligned_read_pairs(aligned_record(b), genome(), segment.chromosome);
    }
    return std::nullopt;
  }

  // Walks the read's parts in query order and lets refine_junction settle each neighbouring pair
  // that shares bases or leaves a small gap. Segments are taken from parts, changed and put back,
  // so a part in the middle carries its first change into its second junction.
  void refine_read(const bam1_t* b, const ReadView& read, const std::vector<size_t>& segments, ReadParts& parts) {
    struct Entry {
      int32_t query_start;
      int32_t query_end;
      int64_t index;  // -1: the record's own alignment
    };
    const std::vector<ChimericSegment>& run = *context_.segments;
    std::vector<Entry> entries;
    bool has_own = false;
    for (const size_t index : segments) {
      const ChimericSegment& segment = run[index];
      if (segment.supplementary) {
        auto copy = parts.copies.find(index);
        // Placement may already have altered a segment, in which case the copy holds its current
        // range and the run's version is out of date.
        const ChimericSegment& current = copy == parts.copies.end() ? segment : copy->second;
        entries.push_back({current.query_start, current.query_end, static_cast<int64_t>(index)});
      } else {
        entries.push_back({parts.own.query_start, parts.own.query_end, -1});
        has_own = true;
      }
    }
    if (!has_own) entries.push_back({parts.own.query_start, parts.own.query_end, -1});
    std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
      if (x.query_start != y.query_start) return x.query_start < y.query_start;
      if (x.query_end != y.query_end) return x.query_end < y.query_end;
      // Breaking ties by index gives equal ranges a fixed order from one run to the next.
      return x.index < y.index;
    });
    const bool reverse = read.reverse;
    // The query ranges follow the read as sequenced, so the stored bases of a reverse record are
    // turned back to match them.
    const std::string bases =
        reverse ? reverse_complement_bases(upper(read.sequence)) : upper(read.sequence);
    const int64_t length = static_cast<int64_t>(read.sequence.size());
    // Each lookup needs a query of the BAM, so results are kept, failures included. A map is used
    // because its elements stay in place: the first pointer taken below remains valid when the
    // second lookup adds an entry.
    std::map<int64_t, std::optional<std::vector<AlignedPair>>> pairs_cache;
    auto pairs_of = [&](int64_t index) -> const std::vector<AlignedPair>* {
      auto found = pairs_cache.find(index);
      if (found == pairs_cache.end()) {
        std::optional<std::vector<AlignedPair>> pairs;
        if (index < 0) {
          pairs = aligned_read_pairs(aligned_record(b), genome(), chromosome_);
        } else {
          pairs = segment_pairs(run[static_cast<size_t>(index)], query_name(b));
        }
        found = pairs_cache.emplace(index, std::move(pairs)).first;
      }
      return found->second ? &*found->second : nullptr;
    };
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
      Entry& first = entries[i];
      Entry& second = entries[i + 1];
      // Negative means shared bases and positive means bases between the parts. If the first part
      // ends at 500, a second starting at 480 gives -20 and one starting at 530 gives 30.
      const int64_t gap = int64_t{second.query_start} - first.query_end;
      const int64_t size = gap < 0 ? -gap : gap;
      // Gaps above 300 bases and differences within the slack are left alone; shared stretches
      // have no upper limit here.
      if (gap > 300 || size <= static_cast<int64_t>(params_.junction_slack)) continue;
      if (gap > 0) {
        // Handled stretches are in the record's orientation, so the gap is mirrored first: on a
        // reverse read of 1000 bases, 400-430 becomes 570-600.
        const int64_t from = reverse ? length - second.query_start : first.query_end;
        const int64_t to = reverse ? length - first.query_end : second.query_start;
        const bool covered = std::any_of(parts.handled.begin(), parts.handled.end(), [&](const auto& handled) {
          return std::min<int64_t>(static_cast<int64_t>(handled.second), to) -
                     std::max<int64_t>(static_cast<int64_t>(handled.first), from) >
                 10;
        });
        if (covered) continue;
      }
      // Taking an altered copy removes it from parts, so every path from here on must reach
      // put_back, or the change made by the placement would be lost.
      auto take = [&](int64_t index) {
        if (index < 0) return parts.own;
        auto copy = parts.copies.find(static_cast<size_t>(index));
        if (copy != parts.copies.end()) {
          ChimericSegment out = std::move(copy->second);
          parts.copies.erase(copy);
          return out;
        }
        return run[static_cast<size_t>(index)];
      };
      ChimericSegment a = take(first.index);
      ChimericSegment b_segment = take(second.index);
      // Aligned pairs are looked up only when bases are shared.
      const std::vector<AlignedPair>* pairs_a = gap < 0 ? pairs_of(first.index) : nullptr;
      const std::vector<AlignedPair>* pairs_b = gap < 0 ? pairs_of(second.index) : nullptr;
      const Entry before_first = first;
      const Entry before_second = second;
      const RefineOutcome outcome = refine_junction(a, pairs_a, b_segment, pairs_b, bases, genome(),
                                                    params_.junction_slack, params_.min_part_length);
      if (read.traced && log_enabled(LogLevel::Info)) {
        log_info("[Place trace] {} parts {}-{} and {}-{} on the read, {} bases {}: {}", read.name,
                 before_first.query_start, before_first.query_end, before_second.query_start, before_second.query_end,
                 size, gap < 0 ? "shared" : "between",
                 outcome == RefineOutcome::None ? "left as aligned" : refine_outcome_label(outcome));
      }
      if (outcome != RefineOutcome::None) {
        // The entries are kept in step with the changed segments, because the second one is the
        // first of the next pair.
        first.query_end = a.query_end;
        second.query_start = b_segment.query_start;
        if (first.index < 0 || second.index < 0) parts.own_changed = true;
      }
      auto put_back = [&](int64_t index, ChimericSegment segment) {
        if (index < 0) {
          parts.own = std::move(segment);
        } else {
          // Segments are put back even when nothing changed, which leaves unchanged copies in the
          // map; emit_read sorts those out.
          parts.copies[static_cast<size_t>(index)] = std::move(segment);
        }
      };
      put_back(first.index, std::move(a));
      put_back(second.index, std::move(b_segment));
    }
  }

  // Writes the read's changes as replacements. A changed part comes with a superseded entry that
  // names the old one by dataset, read and original query range.
  void emit_read(const bam1_t* b, const std::string& name, const std::vector<size_t>* segments, ReadParts& parts,
                 int32_t own_query_start, int32_t own_query_end) {
    PlacementOutput& output = result_.output;
    if (segments != nullptr) {
      if (parts.own_changed) {
        output.superseded.push_back({dataset_, name, own_query_start, own_query_end});
        output.parts.push_back(parts.own);
      }
    } else if (parts.part_placed) {
      // A read without segments had no entry in the run, so its own alignment is added with
      // nothing to supersede. Remembering it here stops the third pass from adding it again.
      own_added_.insert({read_name_hash(query_name(b)), b->core.pos});
      output.parts.push_back(parts.own);
    }
    const std::vector<ChimericSegment>& run = *context_.segments;
    for (auto& [index, copy] : parts.copies) {
      const ChimericSegment& original = run[index];
      // Copies that still equal the run's segment in range and introns are skipped, so they
      // neither supersede it nor duplicate it.
      if (copy.introns == original.introns && copy.query_start == original.query_start &&
          copy.query_end == original.query_end && copy.ref_start == original.ref_start &&
          copy.ref_end == original.ref_end) {
        continue;
      }
      output.superseded.push_back({dataset_, name, original.query_start, original.query_end});
      output.parts.push_back(std::move(copy));
    }
  }

  // Rereads the chromosome to find the reads whose short clips were placed with their class. Each
  // placement is erased when its read turns up, and the pass stops as soon as none are left.
  void emit_class_short_parts(ShortPlacements& placements) {
    if (placements.empty()) return;
    if (!query(reader_, iterator_, tid_, 0, HTS_POS_MAX)) return;
    Record record;
    bool failed = false;
    while (!placements.empty() && next_record(reader_, iterator_, record, failed)) {
      const bam1_t* b = record.record;
      // Mapping quality is not tested again, because the keys come from clips that passed that
      // test in the first pass.
      if ((b->core.flag & kSkipFlags) != 0) continue;
      const std::string_view raw_name = query_name(b);
      const uint64_t hash = read_name_hash(raw_name);
      auto found = placements.find({hash, b->core.pos});
      if (found == placements.end()) continue;
      // The placement is copied because erasing it invalidates the iterator.
      const ShortPartPlacement placement = found->second;
      placements.erase(found);
      const uint64_t length = static_cast<uint64_t>(std::max(b->core.l_qseq, 0));
      const BoundaryWindow& window = index_.boundary_windows[placement.window];
      const std::vector<GenomeInterval> blocks =
          boundary_window_blocks(window, placement.alignment.b_start, placement.alignment.b_end);
      // The placement has to lie within the read, since the mirrored coordinates below subtract
      // its end from an unsigned length.
      if (blocks.empty() || length < placement.end) continue;
      const std::string name = utf8_lossy(raw_name);
      const bool reverse = (b->core.flag & BAM_FREVERSE) != 0;
      if (begins_with(name, context_.trace_prefix) && log_enabled(LogLevel::Info)) {
        std::string listed = "[";
        for (size_t i = 0; i < blocks.size(); ++i) {
          listed += strfmt("{}({}, {})", i == 0 ? "" : ", ", blocks[i].first, blocks[i].second);
        }
        listed += "]";
        log_info("[Place trace] {} short part of {} bases placed with its class ({} pieces) on {} {}:{} score {}", name,
                 placement.end - placement.start, placement.pieces,
                 window.gene < context_.gene_texts.size() ? context_.gene_texts[window.gene] : std::to_string(window.gene),
                 index_.chromosome_names[window.chromosome], listed, placement.alignment.score);
      }
      ChimericSegment part;
      part.read_name = name;
      part.dataset = dataset_;
      part.chromosome = index_.chromosome_names[window.chromosome];
      for (size_t i = 0; i + 1 < blocks.size(); ++i) {
        // Each intron is the space between neighbouring blocks: blocks 100-149 and 300-349 give
        // 150 and 299.
        part.introns.push_back(blocks[i].second + 1);
        part.introns.push_back(blocks[i + 1].first - 1);
      }
      part.ref_start = blocks.front().first;
      part.ref_end = blocks.back().second;
      part.query_start = static_cast<int32_t>(reverse ? length - placement.end : placement.start);
      part.query_end = static_cast<int32_t>(reverse ? length - placement.start : placement.end);
      part.read_length = static_cast<int32_t>(length);
      part.support = placement.pieces;
      part.margin = placement.margin;
      // Two flips are combined: the strand the placement was made on against the window's strand,
      // then the record's own orientation. Strand 1 on a plus-strand window gives forward for a
      // forward record and reverse for a reverse one; on a minus-strand window both results
      // switch.
      part.reverse = ((placement.strand == 1) != window.plus_strand) != reverse;
      part.supplementary = true;
      part.placed = true;
      part.short_part = true;
      // A fixed value, not a measured quality; support and margin carry the evidence for the
      // placement.
      part.mapq = 60;
      result_.output.parts.push_back(std::move(part));
      count_stat(placement_stats().class_short_parts);
      // As in emit_read, the read's own alignment is added only if the run has no segments for it.
      // The set then keeps a read already added in either pass from being written twice.
      if (read_segments(name) != nullptr) continue;
      if (!own_added_.insert({hash, b->core.pos}).second) continue;
      if (std::optional<ChimericSegment> own = alignment_segment(b, names_, dataset_)) {
        result_.output.parts.push_back(std::move(*own));
      }
    }
    if (failed) note(result_.issues.unreadable, "a truncated or invalid record ended the third pass");
  }

  // The context, index and parameters are held by reference, so they must outlive the job.
  const PlacementContext& context_;
  const ExonSeedIndex& index_;
  const PlacementParams& params_;
  std::string dataset_;
  std::string bam_path_;
  std::string chromosome_;
  Bam reader_;
  Bam reader2_;
  bool has_reader2_ = false;
  Iterator iterator_;
  int tid_ = -1;
  std::vector<std::string> names_;
  const IntMap<std::vector<BoundaryEntry>>* positions_ = nullptr;
  IndexedFasta genome_;
  bool has_genome_ = false;
  ChromosomeStats stats_;
  FloorClasses floor_classes_;
  JobState state_;
  std::vector<OwnEndPlacement> own_end_placements_;
  // Keys of reads whose own alignment has been emitted, as name hash and 0-based start; shared by
  // the second and third pass.
  std::set<std::pair<uint64_t, int64_t>> own_added_;
  JobOutput result_;
};

}  // namespace

// Each call builds its own Job with its own readers and genome handle, so calls have only the
// context in common.
JobOutput place_read_part(const PlacementContext& context, const PlacementJob& job) {
  Job worker(context, job);
  return worker.run();
}

}  // namespace quilvane
