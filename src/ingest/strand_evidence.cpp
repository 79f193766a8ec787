/*
 * Decides which strand a read was transcribed from, using poly(A) tails in its soft clips, splice
 * motifs, its locus and its alignment. A pass over the BAM file first measures how often tails
 * agree with the alignment strand. If they agree well, or too few reads tell, the alignment is
 * trusted; otherwise the pass leaves tail counts and gene flags per bin of each chromosome. The
 * inference for a read then takes the first source that applies: tail, motif, locus bins when the
 * alignment is not trusted, and else the alignment. Strands are coded 0 for plus and 1 for minus
 * throughout.
 */
#include "ingest/strand_evidence.h"

#include <algorithm>
#include <limits>

#include "core/interrupt.h"
#include "core/logger.h"
#include "core/strfmt.h"
#include "index/annotation_index.h"
#include "ingest/bam_reader.h"

namespace quilvane {

namespace {

inline char upper(char base) { return (base >= 'a' && base <= 'z') ? static_cast<char>(base - 32) : base; }

// The length is that of the best-scoring prefix and is filled in even when the run does not
// qualify.
struct RunScan {
  bool qualifies = false;
  uint64_t best_len = 0;
};

// Scores a run of target bases from the alignment outward: +1 per target,
// −5 otherwise, stopping once the score falls to −21. The best prefix
// qualifies when longer than 9 bases and the targets scanned make at least
// 90% of it.
template <typename BaseAt>
RunScan run_scan(BaseAt base_at, int64_t count, char target) {
  int64_t score = 0, best = 0;
  uint64_t best_len = 0, hits = 0;
  for (int64_t i = 1; i <= count; ++i) {
    if (upper(base_at(i - 1)) == target) {
      ++score;
      ++hits;
    } else {
      score -= 5;
    }
    // Only a strictly better score extends the prefix. Five targets, a miss and five more targets
    // score 5, 0 and 5 again, so the length stays 5; a sixth target would make it 12.
    if (score > best) {
      best = score;
      best_len = static_cast<uint64_t>(i);
    }
    // A run that opens with misses ends at the fifth, at -25; after ten targets it takes seven
    // misses in a row.
    if (score <= -21) break;
  }
  RunScan result;
  result.best_len = best_len;
  // The length test comes first and keeps the division from a zero length.
  result.qualifies = best_len > 9 && static_cast<double>(hits) / static_cast<double>(best_len) >= 0.9;
  return result;
}

// A run in the trailing clip, from its first base to the read's end.
RunScan scan_trailing(SequenceView sequence, uint32_t trailing, char target) {
  // Needs a clip no longer than the sequence, which clip_scannable establishes for the callers;
  // the index would otherwise start below zero.
  const int64_t first = sequence.length - trailing;
  return run_scan([&](int64_t i) { return sequence.base(first + i); }, trailing, target);
}

// A run in the leading clip, from its last base back to the read's start.
RunScan scan_leading(SequenceView sequence, uint32_t leading, char target) {
  const int64_t last = static_cast<int64_t>(leading) - 1;
  return run_scan([&](int64_t i) { return sequence.base(last - i); }, leading, target);
}

// A run needs ten bases to qualify, so shorter clips are not scanned. A clip longer than the
// stored sequence is refused because the scans index by its length.
bool clip_scannable(uint32_t clip, int64_t length) { return clip >= 10 && static_cast<int64_t>(clip) <= length; }

}  // namespace

// A tail shows as A after the alignment or, on a read from the minus strand, as T before it. When
// both clips qualify they contradict each other and there is no verdict.
TailVerdict scan_polya_tail(SequenceView sequence, uint32_t leading_clip, uint32_t trailing_clip) {
  const bool a = clip_scannable(trailing_clip, sequence.length) && scan_trailing(sequence, trailing_clip, 'A').qualifies;
  const bool t = clip_scannable(leading_clip, sequence.length) && scan_leading(sequence, leading_clip, 'T').qualifies;
  if (a && !t) return kTailPlus;
  if (t && !a) return kTailMinus;
  return kTailNone;
}

// Here the strand is already given, so only the clip on its tail side is measured. A clip that
// cannot be scanned gives the empty result.
ClipTail measure_clip_tail(SequenceView sequence, bool minus, uint32_t leading_clip, uint32_t trailing_clip) {
  RunScan scan;
  if (!minus) {
    if (!clip_scannable(trailing_clip, sequence.length)) return {};
    scan = scan_trailing(sequence, trailing_clip, 'A');
  } else {
    if (!clip_scannable(leading_clip, sequence.length)) return {};
    scan = scan_leading(sequence, leading_clip, 'T');
  }
  return {scan.qualifies, scan.best_len};
}

// Slides a window of ten bases outward from the alignment and returns how far out the first one
// with at least nine targets begins. The result is 0 both when that is the first window and when
// no window reaches nine, so callers cannot tell the two apart. The trailing clip GCGAAAAAAAAAA
// holds 7, 8 and then 9 targets and gives 2.
uint32_t tail_window_offset(SequenceView sequence, bool minus, uint32_t leading_clip, uint32_t trailing_clip) {
  const int64_t n = sequence.length;
  const int64_t length = minus ? std::min<int64_t>(n, leading_clip) : std::min<int64_t>(n, trailing_clip);
  if (length <= 9) return 0;
  const char target = minus ? 'T' : 'A';
  // Index 0 is the clipped base next to the alignment on either side, so one loop serves both
  // strands.
  auto region = [&](int64_t i) { return minus ? sequence.base(length - 1 - i) : sequence.base(n - length + i); };
  auto is_target = [&](int64_t i) { return upper(region(i)) == target ? 1 : 0; };
  int64_t in_window = 0;
  for (int64_t i = 0; i < 10; ++i) in_window += is_target(i);
  if (in_window >= 9) return 0;
  // The bound keeps i + 10 inside the clip; a clip of exactly ten bases has just the first window
  // and skips the loop.
  for (int64_t i = 0; i + 1 <= length - 10; ++i) {
    // Adds the base that enters and takes off the one that leaves, instead of counting ten bases
    // anew.
    in_window += is_target(i + 10) - is_target(i);
    if (in_window > 8) return static_cast<uint32_t>(i + 1);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Pre-pass

namespace {
// The number of tailed, unspliced reads after which the agreement is judged.
constexpr uint64_t kStrandednessSample = 2000;
constexpr double kStrandedAgreement = 0.9;

// Changes of depth rather than depths: a read over bins 3 to 5 adds 1 at bin 3 and takes 1 off at
// bin 6. Running sums turn them into counts after the last record, so a long read costs no more
// than a short one.
struct BinDifferences {
  std::vector<int32_t> plus;
  std::vector<int32_t> minus;
};

// One bin more than the quotient covers the last position, and a second one takes the decrement
// that follows a read ending there. A negative length is treated as zero.
size_t bin_count(int64_t reference_length) {
  return static_cast<size_t>(std::max<int64_t>(reference_length, 0) / kStrandBinWidth + 2);
}
}  // namespace

Result<std::shared_ptr<TailStrandEvidence>> collect_tail_strand_evidence(const std::string& bam_path,
                                                                         uint64_t threads, uint8_t min_mapq,
                                                                         const GeneTrees& gene_trees,
                                                                         std::string_view genome) {
  auto opened = BamFile::open(bam_path, genome);
  // Every failure of the open names the file already.
  if (!opened.ok()) return CoreError::make(ErrorKind::BamSamIo, opened.error().text);
  BamFile file = std::move(opened).value();
  // At least one and at most four threads go to decompression, whatever the caller asks for.
  const int decompression = threads == 0 ? 1 : static_cast<int>(std::min<uint64_t>(threads, 4));
  QV_TRY(file.set_threads(decompression));

  const std::vector<std::string>& names = file.target_names();
  const std::vector<int64_t>& lengths = file.target_lengths();
  std::vector<BinDifferences> differences(names.size());

  bool undecided = true, stranded = false;
  uint64_t count = 0, agree = 0, seen = 0;
  RecordFields record;
  while (true) {
    QV_ASSIGN_OR_RETURN(bool more, file.next(record));
    if (!more) break;
    // The interrupt is polled once in 65536 records, filtered ones included.
    if (++seen % (1 << 16) == 0) QV_TRY(check_interrupt());
    // The reverse-strand bit, 0x10, is the only flag let through, so unmapped, secondary,
    // supplementary, duplicate and paired records all drop out here.
    if ((record.flag & ~0x10u) != 0 || record.mapq < min_mapq || record.tid < 0) continue;
    if (static_cast<size_t>(record.tid) >= names.size()) continue;
    const ClipLengths clips = soft_clip_lengths(record.cigar);
    const TailVerdict tail = scan_polya_tail(record.sequence, clips.leading, clips.trailing);
    if (tail == kTailNone) continue;

    // Spliced reads with a tail add to the bins below but do not count towards the agreement.
    const bool spliced = std::any_of(record.cigar.begin(), record.cigar.end(),
                                     [](uint32_t entry) { return cigar_op(entry) == kCigarRefSkip; });
    if (!spliced) {
      ++count;
      const bool reverse = (record.flag & 0x10u) != 0;
      // A minus tail on a reverse alignment and a plus tail on a forward one both agree.
      if ((tail == kTailMinus) == reverse) ++agree;
      if (undecided && count >= kStrandednessSample) {
        // Judged once, at the 2000th such read: 1800 agreeing reads are enough to trust the
        // alignment and stop reading. Below that the pass goes on to the end of the file, because
        // the bins are then needed in full.
        if (static_cast<double>(agree) / static_cast<double>(count) >= kStrandedAgreement) {
          stranded = true;
          break;
        }
        undecided = false;
      }
    }

    BinDifferences& bins = differences[record.tid];
    const size_t n_bins = bin_count(lengths[record.tid]);
    // Bins are made at the first tailed read of a reference; an empty list later marks a reference
    // without any.
    if (bins.plus.empty()) {
      bins.plus.assign(n_bins, 0);
      bins.minus.assign(n_bins, 0);
    }
    // From here on the read is 1-based and inclusive, the form in which loci are looked up.
    const int64_t start = record.pos0 + 1;
    const int64_t end = record.pos0 + cigar_reference_span(record.cigar);
    // The last bin a read may touch leaves room for the decrement one bin further on.
    const int64_t last_start_bin = static_cast<int64_t>(n_bins) - 2;
    // Both ends are clamped: a record placed past its reference's length
    // would otherwise land beyond the lists.
    const int64_t b0 = std::min(std::max<int64_t>(std::min(start, end), 1) / kStrandBinWidth, last_start_bin);
    const int64_t b1 = std::min(std::max(start, end) / kStrandBinWidth, last_start_bin);
    std::vector<int32_t>& list = tail == kTailPlus ? bins.plus : bins.minus;
    list[b0] += 1;
    list[b1 + 1] -= 1;
  }

  auto evidence = std::make_shared<TailStrandEvidence>();
  evidence->tailed_unspliced = count;
  evidence->agreement = count == 0 ? 0.0 : static_cast<double>(agree) / static_cast<double>(count);
  // A file with fewer than 2000 such reads ends here undecided and its alignment is trusted,
  // whatever the agreement was. The bins are left out of the evidence, since they are consulted
  // only when it is not trusted.
  if (stranded || undecided) {
    evidence->alignment_trusted = true;
    file.close();
    return evidence;
  }

  for (size_t tid = 0; tid < names.size(); ++tid) {
    BinDifferences& bins = differences[tid];
    if (bins.plus.empty()) continue;
    StrandBinCounts counts;
    // The running sum at a bin is the number of tailed reads over it.
    auto running = [](const std::vector<int32_t>& diff, std::vector<uint32_t>& out) {
      out.resize(diff.size());
      int64_t sum = 0;
      for (size_t b = 0; b < diff.size(); ++b) {
        sum += diff[b];
        out[b] = static_cast<uint32_t>(std::max<int64_t>(sum, 0));
      }
    };
    running(bins.plus, counts.plus);
    running(bins.minus, counts.minus);
    evidence->tail_bins[names[tid]] = std::move(counts);
  }

  // Every gene on a chromosome that the header names, flagged on the first
  // reference of that name; genes elsewhere set nothing.
  std::unordered_map<std::string_view, size_t> first_target;
  // The keys are views into the names held by the file, so the map is used up before the file is
  // closed. On a repeated name emplace keeps the first reference.
  for (size_t tid = 0; tid < names.size(); ++tid) first_target.emplace(names[tid], tid);
  for (const auto& [name, tid] : first_target) {
    const int64_t length = lengths[tid];
    // The widest possible range makes the visit reach every gene of the chromosome.
    gene_trees.visit(name, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                     [&](const GeneSpan& gene) {
                       // The entry appears with the first gene visited, so a chromosome without
                       // genes has none, and locus_strand then calls it ambiguous.
                       StrandBinFlags& flags = evidence->gene_bins[names[tid]];
                       if (flags.plus.empty()) {
                         flags.plus.assign(bin_count(length), 0);
                         flags.minus.assign(bin_count(length), 0);
                       }
                       // Any strand other than minus is flagged as plus.
                       std::vector<uint8_t>& list = gene.strand == Strand::Minus ? flags.minus : flags.plus;
                       const int64_t lo = std::max<int64_t>(std::min(gene.start, gene.end), 1);
                       const int64_t hi = std::max(gene.start, gene.end);
                       // The second bound is the last index of the list, so a gene reaching past
                       // the reference's length flags no bin beyond it.
                       const int64_t last =
                           std::min(hi / kStrandBinWidth, std::max<int64_t>(length, 0) / kStrandBinWidth + 1);
                       for (int64_t b = lo / kStrandBinWidth; b <= last; ++b) list[b] = 1;
                     });
  }
  evidence->alignment_trusted = false;
  file.close();
  return evidence;
}

Result<std::shared_ptr<TailStrandEvidence>> collect_tail_strand_evidence(const std::string& bam_path,
                                                                         uint64_t threads, uint8_t min_mapq,
                                                                         const AnnotationIndex& index,
                                                                         std::string_view genome) {
  return collect_tail_strand_evidence(bam_path, threads, min_mapq, index.gene_trees, genome);
}

// ---------------------------------------------------------------------------
// Inference

StrandCounters& strand_counters() {
  // One set for the whole process, created at the first call; infer_read_strand falls back on it
  // when it is given no counters of its own run.
  static StrandCounters counters;
  return counters;
}

// The counters are cleared one after another, not as a unit, so reads inferred meanwhile could
// leave them out of step.
void reset_strand_counters() {
  StrandCounters& counters = strand_counters();
  counters.tail_stranded = 0;
  counters.tail_flipped = 0;
  counters.motif_stranded = 0;
  counters.motif_flipped = 0;
  counters.examined = 0;
}

// The source is not cleared, so adding the same counters twice counts their reads twice.
void add_strand_counts(StrandCounters& into, const StrandCounters& from) {
  into.tail_stranded.fetch_add(from.tail_stranded.load(), std::memory_order_relaxed);
  into.tail_flipped.fetch_add(from.tail_flipped.load(), std::memory_order_relaxed);
  into.motif_stranded.fetch_add(from.motif_stranded.load(), std::memory_order_relaxed);
  into.examined.fetch_add(from.examined.load(), std::memory_order_relaxed);
  into.motif_flipped.fetch_add(from.motif_flipped.load(), std::memory_order_relaxed);
}

namespace {

// The first two values are also the strand codes; motif_verdict casts them straight to its result,
// so they must stay 0 and 1.
enum MotifSide : uint8_t { kMotifPlus = 0, kMotifMinus = 1, kMotifNeither = 2 };

// The two arguments are the left and right ends of the intron on the plus strand of the reference,
// whatever the gene's strand. A minus intron therefore shows its motif reverse-complemented and
// swapped: GT-AG reads CT-AC, GC-AG reads CT-GC and AT-AC reads GT-AT. A left GT occurs on both
// sides, so both ends are needed to decide.
MotifSide classify_dinucleotides(const std::string& donor, const std::string& acceptor) {
  if (donor.size() < 2 || acceptor.size() < 2) return kMotifNeither;
  const char d0 = donor[0], d1 = donor[1], a0 = acceptor[0], a1 = acceptor[1];
  auto is = [](char x0, char x1, const char* text) { return x0 == text[0] && x1 == text[1]; };
  if ((is(d0, d1, "GT") && is(a0, a1, "AG")) || (is(d0, d1, "GC") && is(a0, a1, "AG")) ||
      (is(d0, d1, "AT") && is(a0, a1, "AC")))
    return kMotifPlus;
  if ((is(d0, d1, "CT") && is(a0, a1, "AC")) || (is(d0, d1, "CT") && is(a0, a1, "GC")) ||
      (is(d0, d1, "GT") && is(a0, a1, "AT")))
    return kMotifMinus;
  return kMotifNeither;
}

// Plus when every intron reads a plus motif, minus when every one a minus
// motif, nothing otherwise (and for an unspliced read).
std::optional<uint8_t> motif_verdict(IndexedFasta& genome, std::string_view chromosome,
                                     const std::vector<int64_t>& introns) {
  if (introns.empty()) return std::nullopt;
  std::optional<MotifSide> shared;
  for (size_t i = 0; i + 1 < introns.size(); i += 2) {
    const int64_t first = introns[i], last = introns[i + 1];
    // Introns are 1-based and inclusive, fetches 0-based and half-open: for the intron 101 to 200
    // these are the bases 100 and 101, and 198 and 199.
    auto donor = fetch_reference_region(genome, chromosome, first - 1, first + 1);
    auto acceptor = fetch_reference_region(genome, chromosome, last - 2, last);
    // A motif the genome holds as N is no evidence either way.
    if (donor.ok() && acceptor.ok() && (holds_unknown_base(donor.value()) || holds_unknown_base(acceptor.value())))
      continue;
    MotifSide side = kMotifNeither;
    if (donor.ok() && acceptor.ok()) side = classify_dinucleotides(donor.value(), acceptor.value());
    // One intron with no known motif, or whose bases cannot be fetched, leaves the whole read
    // without a verdict, as does one that disagrees with those before it.
    if (side == kMotifNeither) return std::nullopt;
    if (shared && *shared != side) return std::nullopt;
    shared = side;
  }
  // Reached without a side when every intron was passed over for unknown bases.
  if (!shared) return std::nullopt;
  return static_cast<uint8_t>(*shared);
}

// -1 for none, else the strand.
const char* option_strand_text(int strand) {
  if (strand < 0) return "None";
  return strand == 1 ? "Some('-')" : "Some('+')";
}
int strand_code(const std::optional<uint8_t>& strand) { return strand.has_value() ? static_cast<int>(*strand) : -1; }

}  // namespace

// Looks first at the tails over the locus and turns to the genes only when its bins hold no tail
// at all; tails that conflict are not settled by genes. Each call raises exactly one of the three
// counters of the evidence.
std::optional<uint8_t> locus_strand(TailStrandEvidence& evidence, std::string_view chromosome, int64_t start,
                                    int64_t end) {
  const int64_t rlo = std::min(start, end), rhi = std::max(start, end);
  const int64_t b0 = std::max<int64_t>(rlo, 1) / kStrandBinWidth;
  const int64_t b1 = rhi / kStrandBinWidth;
  const std::string key(chromosome);

  auto tails = evidence.tail_bins.find(key);
  if (tails != evidence.tail_bins.end() && !tails->second.plus.empty()) {
    const int64_t m = static_cast<int64_t>(tails->second.plus.size());
    uint64_t a = 0, b = 0;
    // Bins past the list are read as its last one, so a locus beyond the reference's length stays
    // within bounds. A read is counted once in each bin it covers, so the sums weigh long reads
    // more.
    for (int64_t bin = std::min(b0, m - 1); bin <= std::min(b1, m - 1); ++bin) {
      a += tails->second.plus[bin];
      b += tails->second.minus[bin];
    }
    if (a + b > 0) {
      // Ambiguous when the weaker strand holds at least a third of the sum: 4 against 2 is, since
      // 6 is not above 6, while 5 against 2 gives the stronger strand.
      if (a + b <= 3 * std::min(a, b)) {
        evidence.locus_ambiguous.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
      }
      evidence.stranded_by_tails.fetch_add(1, std::memory_order_relaxed);
      // Equal sums were already ambiguous above, so the comparison does not have to settle a tie.
      return static_cast<uint8_t>(a <= b ? 1 : 0);
    }
  }

  auto genes = evidence.gene_bins.find(key);
  if (genes == evidence.gene_bins.end() || genes->second.plus.empty()) {
    evidence.locus_ambiguous.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  const int64_t m = static_cast<int64_t>(genes->second.plus.size());
  bool plus = false, minus = false;
  for (int64_t bin = std::min(b0, m - 1); bin <= std::min(b1, m - 1); ++bin) {
    plus = plus || genes->second.plus[bin] != 0;
    minus = minus || genes->second.minus[bin] != 0;
  }
  // Genes decide only when they lie on one strand alone; both strands or neither is ambiguous.
  if (plus != minus) {
    evidence.stranded_by_genes.fetch_add(1, std::memory_order_relaxed);
    return static_cast<uint8_t>(minus ? 1 : 0);
  }
  evidence.locus_ambiguous.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

// Returns the strand code, or nothing when the locus had to decide and was ambiguous. The start
// must be the 1-based first aligned base, because the introns are placed from it and their motifs
// fetched by those coordinates.
std::optional<uint8_t> infer_read_strand(std::string_view query_name, bool reverse, SequenceView sequence,
                                         CigarView cigar, std::string_view chromosome, int64_t start, int64_t end,
                                         IndexedFasta* genome, TailStrandEvidence* evidence, bool infer,
                                         StrandCounters* run_counters, bool trace) {
  const uint8_t aligned = reverse ? 1 : 0;
  // Without inference the alignment's strand is returned before anything is counted or traced.
  if (!infer) return aligned;

  const std::vector<int64_t> introns = cigar_introns(cigar, start);
  // Without a genome there is no motif, and the read falls through to the later sources.
  const std::optional<uint8_t> motif = genome != nullptr ? motif_verdict(*genome, chromosome, introns) : std::nullopt;
  const int motif_code = strand_code(motif);
  const ClipLengths clips = soft_clip_lengths(cigar);
  const TailVerdict tail_verdict = scan_polya_tail(sequence, clips.leading, clips.trailing);
  // The verdict is used as a strand code and compared with the alignment's, so the plus and minus
  // verdicts must keep the values 0 and 1.
  const std::optional<uint8_t> tail =
      tail_verdict == kTailNone ? std::nullopt : std::optional<uint8_t>(static_cast<uint8_t>(tail_verdict));
  const int tail_code = tail_verdict == kTailNone ? -1 : static_cast<int>(tail_verdict);

  StrandCounters& counters = run_counters != nullptr ? *run_counters : strand_counters();
  counters.examined.fetch_add(1, std::memory_order_relaxed);
  std::optional<uint8_t> result;
  const char* source;
  // A tail outranks a motif even when the two disagree. A read counts as flipped when the chosen
  // strand differs from the alignment's, so flipped reads are among the stranded ones.
  if (tail) {
    result = tail;
    counters.tail_stranded.fetch_add(1, std::memory_order_relaxed);
    if (*tail != aligned) counters.tail_flipped.fetch_add(1, std::memory_order_relaxed);
    source = "tail";
  } else if (motif) {
    result = motif;
    counters.motif_stranded.fetch_add(1, std::memory_order_relaxed);
    if (*motif != aligned) counters.motif_flipped.fetch_add(1, std::memory_order_relaxed);
    source = "motif";
  } else if (evidence != nullptr && !evidence->alignment_trusted) {
    // The only source that can leave the read without a strand. It counts in the evidence, not in
    // the strand counters, where the read shows as examined only.
    result = locus_strand(*evidence, chromosome, start, end);
    source = "locus";
  } else {
    result = aligned;
    source = "alignment";
  }

  // Written after the decision and without effect on it. Motif and tail are both shown, even when
  // only one was used, so a disagreement can be seen.
  if (trace) {
    progress_line(strfmt("[strand] {}\t{}:{}-{}\tintrons={}\taln={}\tmotif={}\ttail={}\t{}\t{}",
                         utf8_lossy(query_name), chromosome, start, end, introns.size() / 2, reverse ? "-" : "+",
                         option_strand_text(motif_code), option_strand_text(tail_code), source,
                         option_strand_text(strand_code(result))));
  }
  return result;
}

}  // namespace quilvane
