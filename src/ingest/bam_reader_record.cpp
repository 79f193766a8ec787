// The read record builder: record gates, strand, alignment corrections, end
// measures and tags, in that order.
#include <htslib/sam.h>

#include <algorithm>

#include "core/intron_list.h"
#include "index/annotation_index.h"
#include "ingest/bam_reader.h"
#include "ingest/bam_record_tags.h"
#include "ingest/genome_judge.h"
#include "ingest/microexon_repair.h"
#include "ingest/splice_realignment.h"
#include "ingest/strand_evidence.h"
#include "ingest/terminal_rescue.h"
#include "io/data_structures.h"
#include "junctions/junction_groups.h"

namespace quilvane {

namespace {

bool has_intron(CigarView cigar) {
  return std::any_of(cigar.begin(), cigar.end(), [](uint32_t entry) { return cigar_op(entry) == kCigarRefSkip; });
}

// Both flags can be set at once, since small RNAs annotated on opposite strands may overlap the
// same read. The strand is chosen only later, in pass_record_gates.
struct SmallRnaMatch {
  bool plus = false;
  bool minus = false;
};

// Which strands' annotated small RNAs the unspliced read [start, end] lies on.
SmallRnaMatch match_small_rnas(const SmallRnaTable& table, std::string_view chromosome, int64_t pos0, int64_t start,
                               int64_t end) {
  SmallRnaMatch match;
  // A chromosome without annotated small RNAs leaves both flags false.
  auto found = table.by_chromosome.find(chromosome);
  if (found == table.by_chromosome.end()) return match;
  const std::vector<SmallRna>& entries = found->second;
  // Equals start - max_span + 1, so the search can begin past entries too far left to reach the
  // read. With pos0 999 and max_span 150, from is 851: a 150-base entry starting at 850 ends at
  // 999, one base before the read's start at 1000. The binary search needs the entries sorted by
  // lo.
  const int64_t from = pos0 - table.max_span + 2;
  auto it = std::lower_bound(entries.begin(), entries.end(), from,
                             [](const SmallRna& entry, int64_t value) { return entry.lo < value; });
  const int64_t rlo = std::min(start, end), rhi = std::max(start, end);
  for (; it != entries.end() && it->lo <= end; ++it) {
    const SmallRna& entry = *it;
    // d5 and d3 say how far the read sticks out past the entry's 5' and 3' ends, following the
    // entry's own strand. Negative values mean the read stops inside the entry.
    const int64_t d5 = entry.minus ? rhi - entry.hi : entry.lo - rlo;
    const int64_t d3 = entry.minus ? entry.lo - rlo : rhi - entry.hi;
    // The read may run up to 100 bases past the 3' end but only 15 past the 5' end.
    if (d3 > 100 || d5 > 15) continue;
    // This is one less than the number of shared bases, which the + 2 in the next test makes up
    // for. A read over 1000-1099 and an entry over 1050-1200 give 49, and 2 * 49 + 2 = 100 is not
    // below the span of 100, so exactly half is enough. Without any overlap the value is negative
    // and the entry is skipped.
    const int64_t overlap = std::min(entry.hi, rhi) - std::max(entry.lo, rlo);
    if (2 * overlap + 2 < (rhi - rlo) + 1) continue;
    // A nested entry does not match a read that begins six or more bases inside it.
    if (d5 <= -6 && entry.nested) continue;
    (entry.minus ? match.minus : match.plus) = true;
  }
  return match;
}

// Used by both the junction group gate and the junction scoring, so the two steps see the same
// view of a read.
JunctionRead junction_read(const RecordFields& fields) {
  JunctionRead read;
  read.pos0 = fields.pos0;
  read.cigar = fields.cigar;
  read.name = fields.query_name;
  read.packed_bases = fields.sequence.packed;
  read.length = fields.sequence.length;
  return read;
}

}  // namespace

ReadSettings default_read_settings(const EngineConfig& config, std::string genome_path) {
  ReadSettings settings;
  settings.genome_path = std::move(genome_path);
  // Without an explicit correction window, the splice distance limit serves as the window.
  settings.sj_window = config.sj_correction_window.value_or(config.max_splice_dist);
  settings.a_fraction_window = 20;
  settings.max_indel_size = config.max_indel_size;
  settings.correct_sj = config.correct_sj;
  // Only permits the rebuild: pass_record_gates still needs a missing MD tag, a usable genome and
  // a use for the identity.
  settings.rebuild_md = true;
  settings.correct_microindels = config.correct_microindels;
  return settings;
}

// Adds the optional indexes to the defaults. A null index pointer is how a correction is switched
// off: correct_alignment tests each pointer, not the config flag it came from.
ReadSettings build_read_settings(const EngineConfig& config, std::string genome_path, const AnnotationIndex& index,
                                 std::shared_ptr<const KnownJunctionSet> known_junctions,
                                 std::shared_ptr<TailStrandEvidence> strand_evidence) {
  ReadSettings settings = default_read_settings(config, std::move(genome_path));
  if (config.repair_microexons)
    settings.microexon_index = std::make_shared<const MicroexonRepairIndex>(build_microexon_repair_index(index));
  // The realignment and the rescue look up the same annotated introns.
  std::shared_ptr<const AnnotatedIntronLists> introns;
  // This condition has to cover both blocks below, because each stores the shared list in its
  // index. If it were narrower, an index could be built around a null list.
  if (config.splice_realign_window >= 1 || config.terminal_exon_rescue)
    introns = build_annotated_intron_lists(annotated_introns(index));
  if (config.splice_realign_window >= 1)
    settings.realign_index =
        std::make_shared<const SpliceRealignmentIndex>(SpliceRealignmentIndex{introns, config.splice_realign_window});
  if (config.terminal_exon_rescue)
    settings.rescue_index = std::make_shared<const TerminalExonIndex>(TerminalExonIndex{introns});
  settings.small_rna_table = index.small_rna_table;
  settings.known_junctions = std::move(known_junctions);
  settings.strand_evidence = std::move(strand_evidence);
  return settings;
}

namespace {

// A record that passed every gate, with what the later steps read of it.
struct GatedRecord {
  ReadRecord read;
  // Filled first; the later steps take the CIGAR, sequence, flag and mapping quality from here
  // rather than decoding the record again.
  RecordFields fields;
  // Stay null until find_aux_tags runs, which happens only after the mapping quality and junction
  // phase gates.
  const uint8_t* tags[kTagCount] = {};
  // Points into the caller's target_names, so that array must outlive this struct.
  const std::string* chromosome = nullptr;
  int64_t start = 0;  // 1-based, first aligned base
  int64_t end = 0;    // last aligned base
  // Same fact as read.strand == 1, kept as a bool for the many orientation choices later on.
  bool minus = false;
  bool low_mapq = false;         // below min_mapq and not kept for quantification
  bool small_on_strand = false;  // an annotated small RNA on the read's strand
  IndexedFasta* genome = nullptr;  // the genome where it serves the record, else null
};

// The record and quality gates in order: flags, reference, small-RNA match,
// mapping quality, length, soft clips, coverage, strand, identity. Nothing
// when one of them filters the record. The genome serves it (`genome` of
// the result) where `genome_judge`, when given, holds its span.
std::optional<GatedRecord> pass_record_gates(const bam1_t& record, std::span<const std::string> target_names,
                                             IndexedFasta* genome, const PassGenomeJudge* genome_judge,
                                             const ReadSettings& settings, const EngineConfig& config,
                                             std::string_view dataset) {
  GatedRecord gated;
  gated.fields = record_fields(record);
  const RecordFields& fields = gated.fields;
  const CigarView cigar = fields.cigar;

  // Any flag bit other than reverse strand (0x10) filters the record, which drops unmapped,
  // secondary, supplementary and paired reads. Flag 16 passes, while 2064 (2048 + 16) does not.
  if ((fields.flag & ~0x10u) != 0) return std::nullopt;
  if (fields.tid < 0 || static_cast<size_t>(fields.tid) >= target_names.size()) return std::nullopt;
  gated.chromosome = &target_names[fields.tid];
  const std::string& chromosome = *gated.chromosome;
  gated.start = fields.pos0 + 1;
  // Inclusive end: pos0 999 with a reference span of 100 gives start 1000 and end 1099.
  gated.end = fields.pos0 + cigar_reference_span(cigar);
  // Clearing the local pointer makes the strand inference and MD rebuild below go without a genome
  // too, and gated.genome passes the same decision on to the corrections.
  if (genome != nullptr && genome_judge != nullptr && !genome_judge->holds(record, gated.end)) genome = nullptr;
  gated.genome = genome;

  SmallRnaMatch small;
  if (settings.small_rna_table && !has_intron(cigar))
    small = match_small_rnas(*settings.small_rna_table, chromosome, fields.pos0, gated.start, gated.end);
  const bool small_any = small.plus || small.minus;

  const uint8_t mapq = fields.mapq;
  // The quantification threshold counts only when it lies below min_mapq. With min_mapq 20 and
  // quant_min_mapq 5, a quality of 10 is not low and a quality of 3 is.
  gated.low_mapq =
      mapq < config.min_mapq && !(config.quant_min_mapq < config.min_mapq && mapq >= config.quant_min_mapq);
  // The strand is still unknown here, so a match on either strand keeps a low-quality read for
  // now. The test after the strand inference settles it.
  if (gated.low_mapq && !small_any) return std::nullopt;

  // The pre-passes only look at spliced reads, and the scoring one only at
  // reads with an intron near a group.
  if (settings.junction_groups) {
    const JunctionPhase phase = junction_phase(*settings.junction_groups);
    if (phase == kJunctionCollect && !has_intron(cigar)) return std::nullopt;
    if (phase == kJunctionScore &&
        !read_near_junction_group(*settings.junction_groups, chromosome, junction_read(fields)))
      return std::nullopt;
  }

  find_aux_tags(record, kRecordTags, gated.tags);

  ReadRecord& read = gated.read;
  read.read_name = utf8_lossy(fields.query_name);
  // A dataset name from the caller wins over the tags. Without one the CB or RG tag names it, and
  // if that tag is missing too the field keeps its default.
  if (!dataset.empty()) {
    read.dataset = std::string(dataset);
  } else if (auto tag = text_tag(gated.tags[config.use_cb_tag ? kCb : kRg])) {
    read.dataset = utf8_lossy(*tag);
  }

  const int64_t qlen = fields.sequence.length;
  // The minimum keeps a small-RNA match from ever raising the limit. With min_length 200 and a
  // small-RNA limit of 15, an 80-base read passes here but must still prove to be on the small
  // RNA's strand below.
  const int64_t length_threshold =
      small_any ? std::min(config.small_rna_min_read_length, config.min_length) : config.min_length;
  if (qlen < length_threshold) return std::nullopt;

  const SoftClipCheck clip_check =
      check_soft_clips(fields.sequence, cigar, config.max_soft_clip, config.coverage_excludes_polya);
  if (!clip_check.verdict) return std::nullopt;
  // Uses the clip total from the soft clip check rather than the raw CIGAR clips, so the clip
  // check has to run first.
  read.coverage = aligned_coverage(cigar, clip_check.clip_total);
  if (read.coverage < config.min_coverage) return std::nullopt;

  const std::optional<uint8_t> strand =
      infer_read_strand(fields.query_name, (fields.flag & 0x10u) != 0, fields.sequence, cigar, chromosome,
                        gated.start, gated.end, genome, settings.strand_evidence.get(), config.infer_strand_from_polya,
                        settings.strand_counts, settings.strand_trace);
  // A read whose strand cannot be determined is dropped; everything after this point relies on
  // gated.minus.
  if (!strand) return std::nullopt;
  gated.minus = *strand == 1;
  read.strand = *strand;
  gated.small_on_strand = gated.minus ? small.minus : small.plus;
  // Repeats the quality and length gates now that the strand is known. Reads let through above for
  // a small RNA on the other strand end here, so whatever remains either meets the normal limits
  // or has small_on_strand set.
  if (!(!gated.low_mapq && qlen >= config.min_length) && !gated.small_on_strand) return std::nullopt;
  // Counted before the identity test, so removed is a subset of records. Reads without an MD
  // string are included in this count.
  if (settings.identity_gate) settings.identity_gate->records.fetch_add(1, std::memory_order_relaxed);

  // A junction pre-pass keeps no read, so there the identity only gates:
  // with no positive min_identity the MD string is not rebuilt for it.
  const bool identity_kept_or_gating =
      config.min_identity > 0.0 || !settings.junction_groups ||
      junction_phase(*settings.junction_groups) == kJunctionApply;
  // Declared outside the block below because md becomes a view into this string and is read after
  // that block ends.
  std::optional<std::string> rebuilt_md;
  std::optional<std::string_view> md = text_tag(gated.tags[kMd]);
  if (!md && genome != nullptr && settings.rebuild_md && identity_kept_or_gating) {
    auto rebuilt = rebuild_md_tag(*genome, chromosome, gated.start, cigar, fields.sequence);
    // A failed rebuild is not an error: md stays empty, the identity stays unset and the read
    // skips the identity gate.
    if (rebuilt.ok()) {
      rebuilt_md = std::move(rebuilt).value();
      md = *rebuilt_md;
    }
  }
  if (md) {
    read.identity = md_identity(*md, static_cast<uint64_t>(qlen));
    if (*read.identity < config.min_identity) {
      if (settings.identity_gate) settings.identity_gate->removed.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
  }
  return gated;
}

// The read's introns after the alignment corrections, and its clips.
struct CorrectedAlignment {
  // Flat list of first and last intron bases: intron k is at indexes 2k and 2k + 1, in genomic
  // order whatever the strand.
  std::vector<int64_t> introns;
  uint32_t leading_clip = 0;
  uint32_t trailing_clip = 0;
  uint32_t corrections = 0;  // introns moved by any correction
  bool junction_prepass = false;  // counted or scored by junction groups; not a read of the run
};

// The alignment corrections in order: micro-indels, introns across small
// indels, micro-exon repair, junction groups, the cap signature, splice
// realignment, splice junction correction and terminal-exon rescue. Those
// that need the genome run only with it. Sets the read's correction fields on
// the way; in a junction pre-pass it stops after the junction groups.
Result<CorrectedAlignment> correct_alignment(GatedRecord& gated, IndexedFasta* genome, const ReadSettings& settings,
                                             const EngineConfig& config) {
  ReadRecord& read = gated.read;
  const AlignmentView alignment = gated.fields.alignment();
  const CigarView cigar = alignment.cigar;
  const std::string& chromosome = *gated.chromosome;
  const bool minus = gated.minus;
  const uint8_t strand = read.strand;
  CorrectedAlignment corrected;

  // Only counts the micro-indels for the read's report; the introns are taken from the CIGAR
  // either way.
  if (settings.correct_microindels) {
    const MicroindelCount micro = count_microindels(cigar, settings.max_indel_size);
    read.micro_insertions = micro.insertions;
    read.micro_deletions = micro.deletions;
  }
  std::vector<int64_t> introns = cigar_introns(cigar, gated.start);

  uint32_t indel_moves = 0;
  if (genome != nullptr) {
    // Runs before micro-exon repair, which then works from the introns as corrected here.
    indel_moves = correct_junction_indels(alignment, chromosome, minus, *genome, introns, config.junction_indel_min,
                                          config.junction_indel_max);
    if (settings.microexon_index)
      introns = repair_read_microexons(*settings.microexon_index, alignment, chromosome, strand, *genome, introns);
  }

  // Introns decided by junction groups: moved to their site here, and kept
  // there by the splice realignment below.
  std::vector<uint8_t> decided(introns.size() / 2, 0);
  if (settings.junction_groups) {
    JunctionGroupSet& set = *settings.junction_groups;
    if (genome != nullptr) {
      JunctionIntrons scored =
          score_read_junctions(set, junction_read(gated.fields), read.dataset, chromosome, *genome, introns);
      introns = std::move(scored.introns);
      decided = std::move(scored.decided);
    }
    // Leaves before the cap signature and the later corrections, as the caller drops the read. The
    // returned intron list is empty and must not be used.
    if (junction_phase(set) != kJunctionApply) {
      corrected.junction_prepass = true;
      return corrected;
    }
  }

  read.cap_signature = detect_cap_signature(alignment, minus, genome, chromosome);

  uint64_t realign_moved = 0;
  if (settings.realign_index && genome != nullptr) {
    RealignedIntrons realigned =
        realign_read_splice_sites(*settings.realign_index, alignment, chromosome, strand, *genome, introns);
    realign_moved = realigned.moved;
    const bool any_decided = std::any_of(decided.begin(), decided.end(), [](uint8_t flag) { return flag != 0; });
    // The flags are matched by position, so they can be applied only when realignment returned the
    // same number of introns.
    if (any_decided && realigned.introns.size() == introns.size()) {
      for (size_t k = 0; k < decided.size(); ++k) {
        if (!decided[k]) continue;
        // The group's decision replaces the realignment's, so its sequence support no longer
        // applies to this intron, even where both agree on the site.
        realigned.sequence_supported[k] = 0;
        const bool differs = realigned.introns[2 * k] != introns[2 * k] ||
                             realigned.introns[2 * k + 1] != introns[2 * k + 1];
        realigned.introns[2 * k] = introns[2 * k];
        realigned.introns[2 * k + 1] = introns[2 * k + 1];
        // The move is being undone, so it leaves the count of moved introns and its ambiguity flag
        // is cleared. An intron that realignment left in place keeps its flag.
        if (differs) {
          realigned.ambiguous[k] = 0;
          --realign_moved;
        }
      }
      // Mixing restored and realigned introns can leave neighbours that no longer fit with an exon
      // between them. In that case the whole list returns to its state before realignment.
      if (!introns_keep_exons(realigned.introns, gated.start, gated.end)) realigned.introns = introns;
    }
    read.ambiguous_mask = intron_boundary_mask(realigned.ambiguous, minus);
    read.supported_mask = intron_boundary_mask(realigned.sequence_supported, minus);
    introns = std::move(realigned.introns);
  }

  uint32_t junctions_corrected = 0;
  if (genome != nullptr && !introns.empty()) {
    // An error from this call is returned to the caller and ends the build, unlike a filtered
    // read, which yields an empty result.
    QV_ASSIGN_OR_RETURN(SpliceJunctionCorrection junctions,
                        correct_splice_junctions(*genome, settings.known_junctions.get(), chromosome, introns,
                                                 gated.start, gated.end, minus, settings.correct_sj,
                                                 settings.sj_window));
    introns = std::move(junctions.introns);
    junctions_corrected = junctions.corrected;
    read.noncanonical_junctions = junctions.noncanonical;
    read.canonical_junctions = junctions.canonical;
  } else {
    // Without a genome the splice motifs cannot be read, so every intron counts as canonical: six
    // list entries give 3. A read without introns gets 0.
    read.canonical_junctions = static_cast<uint32_t>(introns.size() / 2);
  }

  // Comes last so that it starts from the final splice sites.
  if (genome != nullptr && settings.rescue_index) {
    const TerminalRescueResult rescue = rescue_terminal_exon(*settings.rescue_index, alignment, chromosome, strand,
                                                             *genome, introns, gated.start, gated.end);
    corrected.leading_clip = rescue.leading_clip;
    corrected.trailing_clip = rescue.trailing_clip;
    // Replaces the signature found earlier only when the rescue made its own verdict; otherwise
    // the earlier one stands.
    if (rescue.cap_verdict != kCapNotRecomputed) read.cap_signature = rescue.cap_verdict == 1;
    if (settings.terminal_exon_counts != nullptr) {
      if (rescue.low_end_rescued) settings.terminal_exon_counts->low_end.fetch_add(1, std::memory_order_relaxed);
      if (rescue.high_end_rescued) settings.terminal_exon_counts->high_end.fetch_add(1, std::memory_order_relaxed);
    }
    // A rescue at the read's 5' end (the high genomic end on minus) puts a new intron first. The
    // masks hold two bits per intron, so shifting by two moves 0110 to 011000 and leaves the new
    // intron's bits clear. A rescue at the 3' end needs no shift.
    if (minus ? rescue.high_end_rescued : rescue.low_end_rescued) {
      read.ambiguous_mask <<= 2;
      read.supported_mask <<= 2;
    }
  } else {
    const ClipLengths clips = soft_clip_lengths(cigar);
    corrected.leading_clip = clips.leading;
    corrected.trailing_clip = clips.trailing;
  }
  corrected.introns = std::move(introns);
  // Adds up indel, splice junction and realignment moves. Micro-exon repair, junction groups and
  // terminal rescue add nothing to this total.
  corrected.corrections = indel_moves + junctions_corrected + static_cast<uint32_t>(realign_moved);
  return corrected;
}

// The read's positions, end measures and tags, and the last gate: whether a
// read on a small RNA, or one below min_mapq, is kept (for quantification
// only or not). False when that gate filters the read.
bool finish_read_record(GatedRecord& gated, const CorrectedAlignment& corrected, IndexedFasta* genome,
                        const ReadSettings& settings, const EngineConfig& config, bool keep_cigar_text) {
  ReadRecord& read = gated.read;
  const RecordFields& fields = gated.fields;
  const std::string& chromosome = *gated.chromosome;
  const bool minus = gated.minus;
  const std::vector<int64_t>& introns = corrected.introns;

  // start and end stay in genomic order on both strands, while positions below follows the read's
  // direction.
  read.start = gated.start;
  read.end = gated.end;
  read.positions.reserve(introns.size() + 2);
  read.positions.push_back(gated.start);
  // Turns intron bounds into the exon bases beside them. A read over 1000-4000 with an intron
  // 2000-2999 gives 1000, 1999, 3000, 4000, thus two exons; on minus the list is reversed to 4000,
  // 3000, 1999, 1000.
  for (size_t i = 0; i < introns.size(); ++i) read.positions.push_back(i % 2 == 0 ? introns[i] - 1 : introns[i] + 1);
  read.positions.push_back(gated.end);
  if (minus) std::reverse(read.positions.begin(), read.positions.end());
  read.n_exons = static_cast<uint32_t>(read.positions.size() / 2);

  // On the minus strand the 3' end is the lowest genomic position.
  const int64_t three_prime = minus ? gated.start : gated.end;
  if (genome != nullptr) {
    read.end_a_fraction = downstream_a_fraction(*genome, chromosome, three_prime, minus, settings.a_fraction_window);
    read.priming = assess_internal_priming(*genome, chromosome, three_prime, minus, config.max_frac_as,
                                           settings.a_fraction_window);
  } else if (auto fraction = float_tag(gated.tags[kFa])) {
    read.end_a_fraction = *fraction;
    InternalPrimingCheck check;
    check.a_fraction = *fraction;
    check.is_internal_priming = *fraction > config.max_frac_as;
    read.priming = check;
  }

  const uint32_t leading_clip = corrected.leading_clip, trailing_clip = corrected.trailing_clip;
  // The clips are stored by genomic side, so they swap ends on the minus strand.
  read.clip5 = minus ? trailing_clip : leading_clip;
  read.clip3 = minus ? leading_clip : trailing_clip;
  read.pt_length = int_tag(gated.tags[kPt]);
  const ClipTail tail = measure_clip_tail(fields.sequence, minus, leading_clip, trailing_clip);
  if (tail.found) read.clip_tail_length = tail.length;
  read.remote_tail = tail_window_offset(fields.sequence, minus, leading_clip, trailing_clip) >= 30;
  if (keep_cigar_text) read.cigar = cigar_text(fields.cigar);

  const uint8_t mapq = fields.mapq;
  const int64_t qlen = fields.sequence.length;
  // A single-exon read on a small RNA is a full read even below min_mapq or min_length.
  if (gated.small_on_strand && read.n_exons == 1) {
    read.small_rna = true;
    read.quant_only = false;
  } else if (gated.small_on_strand) {
    read.small_rna = false;
    if (mapq >= config.min_mapq) {
      if (qlen < config.min_length) return false;
      read.quant_only = false;
    } else {
      // With min_mapq 20 and quant_min_mapq 5, a long enough read of quality 10 is kept for
      // quantification only, and one of quality 3 is filtered.
      if (!(qlen >= config.min_length && config.quant_min_mapq < config.min_mapq && mapq >= config.quant_min_mapq))
        return false;
      read.quant_only = true;
    }
  } else {
    read.small_rna = false;
    // Low-quality reads were already dropped by the gates, so a value below min_mapq here has
    // reached quant_min_mapq.
    read.quant_only = mapq < config.min_mapq;
  }

  read.custom_label = label_tag(gated.tags[kLc]);
  read.allelic_label = label_tag(gated.tags[kLa]);
  read.start_support = label_tag(gated.tags[kTs]);
  read.end_support = label_tag(gated.tags[kTe]);
  read.read_index = kUnassignedReadIndex;
  read.corrections = corrected.corrections;
  read.read_length = qlen;
  read.flag = fields.flag;
  read.chromosome = chromosome;
  return true;
}

}  // namespace

// An empty optional means the read was filtered or only fed a junction pre-pass; an error means a
// correction failed. The steps run in a fixed order, because each reads what the one before left
// in the gated record.
Result<std::optional<ReadRecord>> build_read_record(const bam1_t& record, std::span<const std::string> target_names,
                                                    IndexedFasta* genome, const ReadSettings& settings,
                                                    const EngineConfig& config, std::string_view dataset,
                                                    bool keep_cigar_text, const PassGenomeJudge* genome_judge) {
  std::optional<GatedRecord> gated =
      pass_record_gates(record, target_names, genome, genome_judge, settings, config, dataset);
  if (!gated) return std::optional<ReadRecord>();
  // Takes gated->genome, not the genome argument, because the gates may have withdrawn the genome
  // for this record.
  QV_ASSIGN_OR_RETURN(const CorrectedAlignment corrected, correct_alignment(*gated, gated->genome, settings, config));
  // Must be tested before finish_read_record, which would take the empty intron list for a
  // single-exon read.
  if (corrected.junction_prepass) return std::optional<ReadRecord>();
  if (!finish_read_record(*gated, corrected, gated->genome, settings, config, keep_cigar_text))
    return std::optional<ReadRecord>();
  return std::optional<ReadRecord>(std::move(gated->read));
}

}  // namespace quilvane
