// The genome's judgement: whether the genome given beside the reads holds
// the bases they were aligned to, stretch by stretch, and what the run says
// and does where it does not. Owns the verdicts' types, the pass's judge
// (PassGenomeJudge, run on the chunks of a pass before their records are
// built) and the run's checks before and after the passes; reads records
// and the genome through the BAM and FASTA units.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/core_error.h"
#include "ingest/alignment_view.h"
#include "ingest/bam_reader.h"

namespace quilvane {

class WorkerPool;

// Records per chunk and chunks in flight of a pass's reader thread: the
// judge sees the records in these chunks, before the run and in the passes.
inline constexpr size_t kPassChunkRecords = 1000;
inline constexpr size_t kPassChannelChunks = 3;

// The primary records of a reference sequence (or of a stretch of it) whose
// aligned bases were set beside a genome's, and whether a verdict was fixed
// from them.
struct GenomeSample {
  uint64_t records = 0;
  BaseAgreement bases;
  bool judged = false;
};

// What a sample tells of the genome's sequence: nothing (no base compared),
// the bases of the reads aligned to it, or other ones (another assembly, or
// a sequence of which the records' spans hold no base but N).
enum class GenomeVerdict : uint8_t { Unknown, Agrees, Differs };
GenomeVerdict genome_sample_verdict(const GenomeSample& sample);

// A genome is judged stretch by stretch: a sequence may hold the reads'
// bases in one stretch and other bases (a patched or partly masked
// assembly) in the next. Each stretch is judged from the aligned bases of
// the records over it, wherever those records start.
inline constexpr int kGenomeStretchShift = 12;  // 4,096 bases
inline constexpr int64_t kGenomeStretchLength = int64_t{1} << kGenomeStretchShift;
inline constexpr int64_t genome_stretch(int64_t position0) { return position0 >> kGenomeStretchShift; }

// A stretch's verdict: not judged yet; the reads' bases; other bases; no
// base but N under its records (no evidence either way); or bases that the
// reads over it agree with each other against (a related assembly: a read's
// errors are its own, a genome's differences are shared by every read over
// them).
enum class StretchVerdict : uint8_t { Open, Agrees, Differs, Masked, Diverged };

// Reads a position counts: a deep exon weighs no more than a shallow one
// beside it, and a record adds nothing where they are counted. Five are the
// fewest whose shared differences (four in five) tell a genome's from the
// reads' errors.
inline constexpr uint8_t kCountedDepth = 5;
// Words of a stretch's depths: three a run of 64 positions.
inline constexpr size_t kDepthWords = 3 * (static_cast<size_t>(kGenomeStretchLength) / 64);

// What the records over a stretch not judged yet told of it: their aligned
// bases beside the genome's and, per position, the reads' bases there.
struct StretchEvidence {
  GenomeSample sample;     // its records counted in each stretch they reach
  uint64_t starting = 0;   // of them, those starting here (the sequence's sample counts each record once)
  // Per position of the stretch: the reads whose base was set beside an
  // evidence base of the genome there (the first kCountedDepth; three bits
  // a position, as three words a run of 64 positions: the depth's 1s, 2s
  // and 4s), and, one entry a read's base, 4 * position + base (A 0, C 1,
  // G 2, T 3) where a read holds A, C, G or T and the genome another base:
  // a few in a hundred bases, so listed rather than counted per position.
  // None for stretches past the judge's room (judged then by the share of
  // matching bases alone). Each run's depths set to 0 when its genome is
  // fetched: a position is only looked at where it was.
  std::unique_ptr<uint64_t[]> depth;
  std::vector<uint16_t> differences;
  uint32_t covered_thrice = 0;  // positions whose depth reached 3
  // A bit a position, set once it holds kCountedDepth reads: a record adds
  // nothing there, and is not compared there. Held with `depth`.
  std::vector<uint64_t> full;
  // A bit a run of 64 positions, set once all of them hold their reads: a
  // record's segment is looked at word by word only at its two ends.
  uint64_t full_runs = 0;
  // The genome's bases there as the reads' codes (A 1, C 2, G 4, T 8; 0
  // where no evidence base), held with `depth` and fetched 64 at a time
  // where a record is compared: a bit of `fetched` for each 64.
  std::unique_ptr<uint8_t[]> codes;
  uint64_t fetched = 0;
  // The stretch's 64 runs of 64 positions its records are compared on, a
  // bit each, chosen from its first 8 records (0: not chosen yet): the same
  // positions for every read, so that their depths add up.
  uint64_t sampled = 0;
};

// The verdict a stretch's evidence gives. While `final` is false, only
// other bases or N clear from the first records (Open otherwise): more
// records are to come, and a window of other bases may lie past the first.
// Once a record over it is about to be built, `final` (and past 300
// records): what the evidence tells, unless it is a handful of bases (Open:
// the stretch lends nothing).
StretchVerdict stretch_evidence_verdict(const StretchEvidence& evidence, bool final);

// The evidence of a sequence's stretches being judged, by stretch: each
// held in a place of its own (a pass holds it while others are added),
// found by its stretch's number (a word a stretch of the sequence, made at
// once when a stretch past the first is opened: some 6 MB over a human
// genome's 3.1 Gb, where growing it as a sorted file opens its stretches
// moved and cleared the words many times over).
class OpenStretches {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // The stretch's evidence, or null.
  StretchEvidence* find(int64_t stretch) const {
    if (stretch == 0) return first_.get();
    return stretch > 0 && static_cast<uint64_t>(stretch) < by_stretch_.size()
               ? by_stretch_[static_cast<size_t>(stretch)].get()
               : nullptr;
  }
  // Puts `evidence` in place for a stretch (0 or more) that has none; the
  // sequence holds `stretches` (where known: a stretch past them grows the
  // room by half again at least).
  StretchEvidence& add(int64_t stretch, std::unique_ptr<StretchEvidence> evidence, size_t stretches = 0);
  // Takes the stretch's evidence out (null where it has none).
  std::unique_ptr<StretchEvidence> take(int64_t stretch);
  // Calls `visit(stretch, evidence)` for each stretch open, in order.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    if (count_ == 0) return;
    if (first_) visit(int64_t{0}, *first_);
    for (size_t s = 1; s < by_stretch_.size(); ++s)
      if (by_stretch_[s]) visit(static_cast<int64_t>(s), *by_stretch_[s]);
  }

 private:
  // The first stretch's held apart: a sequence of one stretch (a contig of
  // a few thousand bases) makes no room of its own.
  std::unique_ptr<StretchEvidence> first_;
  std::vector<std::unique_ptr<StretchEvidence>> by_stretch_;  // from 1 on (0 left empty)
  size_t count_ = 0;  // stretches holding evidence
};

// The verdicts on one reference sequence, kept for the whole run (over its
// passes and files, by name): once a stretch is judged its verdict stays.
struct GenomeSequenceJudgement {
  std::optional<int64_t> genome_length;  // none where the genome lacks it
  GenomeSample sample;                   // the judged stretches' samples together
  std::vector<StretchVerdict> stretches;  // by stretch; Open past its end
  OpenStretches open;  // the evidence of the stretches being judged

  StretchVerdict at(int64_t stretch) const {
    return stretch >= 0 && static_cast<uint64_t>(stretch) < stretches.size() ? stretches[static_cast<size_t>(stretch)]
                                                                              : StretchVerdict::Open;
  }
};

// What the judged stretches tell of the whole sequence: the reads' bases
// where any stretch holds them, else what the stretches' samples tell
// together (a related assembly's stretches hold mostly the reads' bases:
// warned of by span, never refused).
GenomeVerdict genome_sequence_verdict(const GenomeSequenceJudgement& sequence);

// Whether the reads' bases over [first, last) (0-based) may be read from the
// genome: every stretch over it was judged, none to hold other bases, one at
// least to hold the reads' (N alone lends nothing, but is no mismatch
// beside them), and they end within `reach` (genome_reach).
bool genome_holds_span(const GenomeSequenceJudgement& sequence, int64_t first, int64_t last, int64_t reach);

// How far the genome may serve a sequence's records by the lengths alone:
// none (-1) where it lacks the sequence, all (INT64_MAX) at the header's
// length, its own length otherwise (a slice of the reads' genome, where its
// stretches agree).
int64_t genome_reach(std::optional<int64_t> genome_length, int64_t header_length);

// A block of a record's alignment (between the introns it skips):
// reference bases [first, last) (0-based), its operations from `operation`
// on, the first of them taking the read's bases from `read` on and all of
// them `read_span` bases of the read. Where one aligned operation takes all
// its reference bases (mostly, where the read has no deletion or insertion
// there), `plain_read` is where that operation's bases begin on the read
// (-1 otherwise).
struct AlignedBlock {
  int64_t first, last;
  int64_t read, plain_read;
  uint32_t read_span, operation;
};

// The genome judged in a threaded pass (before the run, the pre-passes and
// the main passes alike), in file order. `judge` sets each chunk's primary
// records with bases beside the genome in each stretch their aligned blocks
// cover that is not judged yet, until the stretch's verdict is clear; a
// record's comparison counts for the stretch where its bases lie. `settle`
// then, before the records of a chunk are built (once the chunks after it
// were judged, so that a record's later stretches and the stretch of a
// record without bases have what those chunks told), fixes the verdict of
// each stretch they cover from what was seen. A record is built with the
// genome only where every stretch its blocks cover was judged to hold the
// reads' bases (or N). The verdicts depend on the file's order alone,
// whatever the number of workers; they belong to the caller (the run's,
// shared by its passes and files by name).
class PassGenomeJudge {
 public:
  // Per reference id of the pass's file: the run's judgement of its sequence
  // (null where the genome lacks it; a name listed twice gives both ids the
  // same) and the header's length.
  PassGenomeJudge(std::vector<GenomeSequenceJudgement*> sequences, std::vector<int64_t> header_lengths);

  // Has the slots build their records as this judge holds them.
  void apply(std::vector<WorkerSlot>& slots) const;
  // Compares the chunk's records in the stretches not judged yet on `pool`
  // with the slots' genomes and judges those whose verdict became clear;
  // counts the chunk's mapped records.
  void judge(const RecordChunk& chunk, std::span<const std::string> target_names, std::vector<WorkerSlot>& slots,
             WorkerPool& pool);
  // Fixes the verdicts of the stretches the chunk's records cover, where
  // their evidence is more than a handful of bases.
  void settle(const RecordChunk& chunk);
  // Whether the record is built with the genome (see above).
  bool holds(const bam1_t& record) const;
  // The same, given where its alignment ends on the reference (0-based,
  // exclusive: its start and the bases its M, D, N, = and X take), as the
  // record's builder reckons it anyway.
  bool holds(const bam1_t& record, int64_t end_position) const;
  // The same for the bases over [first, last) (0-based) of `target`.
  bool holds(int32_t target, int64_t first, int64_t last) const;
  // Per reference id: mapped records seen in the chunks judged.
  const std::vector<uint64_t>& mapped() const { return mapped_; }

 private:
  // A stretch being judged from the chunk's records, and the records set
  // beside it (`visits`, in file order, once each).
  struct OpenStretch {
    GenomeSequenceJudgement* sequence;
    int64_t stretch;
    StretchEvidence* evidence;
    uint32_t target;
  };
  // A record set beside a stretch, with its blocks there (in the chunk's
  // list).
  struct Visit {
    const bam1_t* record;
    uint32_t stretch;  // in the chunk's list
    uint32_t first_block, last_block;
  };
  // The stretches not judged yet that a judged chunk's records cover, for
  // `settle` to find without going over the records again; the chunk known
  // by its records' place and its first and last records' positions.
  struct ToSettle {
    const bam1_t* records;
    size_t size;
    int64_t first_position, last_position;
    std::vector<std::pair<GenomeSequenceJudgement*, int64_t>> stretches;
  };

  // The sequence of a reference id a record may be judged or built by, or
  // null.
  GenomeSequenceJudgement* sequence_of(int32_t target) const;
  // Sets the visits beside the genome, each stretch's in file order until
  // its verdict is clear.
  void compare_visits(std::span<const std::string> target_names, std::vector<WorkerSlot>& slots, WorkerPool& pool);
  // The comparisons of the chunk's stretches [begin, end) (in the order
  // compare_visits groups them), on a worker or the calling thread; kept out
  // of line so that a profile names them.
  [[gnu::noinline]] void compare_stretches(size_t begin, size_t end, std::span<const std::string> target_names,
                                           std::vector<WorkerSlot>& slots);
  // The runs of 64 positions of the stretch [first, last) its records are
  // compared on, chosen from the visits grouped[begin, end) (see
  // kSampledRuns).
  uint64_t sampled_runs(int64_t first, int64_t last, size_t begin, size_t end) const;
  // The evidence of a stretch not judged yet, opened (in the room of one
  // judged before, where one is kept) where it has none.
  StretchEvidence& open_evidence(GenomeSequenceJudgement& sequence, int64_t stretch);
  // Fixes a stretch's verdict and lets its evidence go.
  void judge_stretch(GenomeSequenceJudgement& sequence, int64_t stretch, StretchVerdict verdict);
  // Fixes the verdict of a stretch a chunk to be built covers, where its
  // evidence is more than a handful of bases.
  void settle_stretch(GenomeSequenceJudgement& sequence, int64_t stretch);

  std::vector<GenomeSequenceJudgement*> sequences_;
  std::vector<int64_t> reach_;  // per reference id: genome_reach
  std::vector<uint64_t> mapped_;
  size_t tallied_ = 0;  // open stretches of the judge's sequences holding tallies
  // A chunk's working tables, emptied for each chunk and kept for their room.
  struct ChunkTables {
    std::vector<OpenStretch> stretches;
    std::vector<Visit> visits;
    std::vector<uint32_t> places;  // where each stretch lies in `stretches`
    std::vector<uint32_t> grouped, groups;
    std::vector<int64_t> covered;
    std::vector<AlignedBlock> blocks;  // the compared records', in file order
  };
  ChunkTables tables_;
  // The chunks judged and not settled yet, in the order judged (a pass
  // judges a chunk or a group of them ahead of those it builds).
  std::deque<ToSettle> to_settle_;
  // The tallies of stretches judged (their room: depths, codes, bits and
  // differences), for those tallied next.
  struct SpareTally {
    std::unique_ptr<uint64_t[]> depth;
    std::unique_ptr<uint8_t[]> codes;
    std::vector<uint64_t> full;
    std::vector<uint16_t> differences;
  };
  std::vector<SpareTally> spare_tallies_;
  // The evidence of stretches judged, its room kept for the stretches
  // opened next: a stretch opened and judged costs no allocation then.
  std::vector<std::unique_ptr<StretchEvidence>> spare_evidence_;
};

// The run's judgement of its genome: each reference sequence the run's BAMs
// name, judged stretch by stretch by the passes (PassGenomeJudge), over
// every BAM of the run by name (a BAM without records on it adds nothing).
struct GenomeJudgement {
  struct Sequence : GenomeSequenceJudgement {
    std::string first_bam;  // whose records judged it first
    int64_t first_bam_length = -1;
  };
  std::string genome_path;
  // Nodes, so that a pass may hold its samples while others are added.
  std::unordered_map<std::string, Sequence> sequences;
  std::vector<std::string> order;  // the names as the BAMs first give them
  std::unordered_set<std::string> reported;  // BAMs whose first pass ended and was reported

  // Whether the genome holds the reads' bases over [first, last) of a
  // sequence, as judged so far.
  bool holds(std::string_view name, int64_t first, int64_t last) const;
  // Lets go what the records told of the stretches not judged yet (their
  // verdicts stay open): once a round of passes is over, the next reads
  // the same records again, whose bases would count twice.
  void forget_open_stretches();
  // Lets go every verdict and what the records told (each sequence's
  // genome length stays), for the passes to judge every stretch afresh.
  void forget_verdicts();
};

// The judge of the pass over a file with these reference sequences: each
// holds the run's judgement of its sequence, added where the names check did
// not see the file.
PassGenomeJudge make_pass_judge(GenomeJudgement& judgement, const BamPassReader& reader);
// After a pass: the warnings of the BAM's first pass, once per BAM (see
// check_genome_references).
void report_genome_pass(GenomeJudgement& judgement, const BamPassReader& reader, const PassGenomeJudge& judge);

// Before any BAM is read: fails when the genome names none of a BAM's
// reference sequences (saying so where the two name them with and without a
// "chr" prefix), and gives the judgement of the run's sequences, none judged
// yet. A BAM that cannot be opened is left to its pass. Each pass with the
// genome then judges a sequence from its first records, before any of them
// is built: the reads' bases (read with the genome, as far as it reaches
// where it holds another length than the header: a slice of their genome),
// other bases or spans of N alone (another assembly: read without it), or
// nothing to compare (no evidence: read with it at the header's length,
// without it at another). After the first pass over a BAM, one warning per
// kind names, of the sequences holding records there, those the genome
// lacks, the slices and those of other bases (the last two with both lengths
// where they differ).
// The first BAM's file, its header read, is kept in `first_file` (when
// given) for judge_genome_before_the_run, which reads its records.
Result<GenomeJudgement> check_genome_references(const std::string& genome_path,
                                                const std::vector<std::pair<std::string, std::string>>& bam_configs,
                                                std::optional<BamFile>* first_file = nullptr);
// After the first pass over every BAM: fails, saying what to do, when some
// sequence holds other bases and none the reads'. No read was corrected
// against the genome then: a sequence lends it to its records only once
// judged to hold the reads' bases (or, at the header's length, while its
// records hold no base to judge it by).
Status refuse_genome_of_another_assembly(const GenomeJudgement& judgement);
// Before the run makes or prints anything: each BAM's records judged in
// order, chunk by chunk, each BAM once, until a sequence is found
// to hold the reads' bases (the genome can no longer be refused) or every
// BAM is read, and then refuse_genome_of_another_assembly. Nothing it judged
// stays in `judgement`: it settles a chunk's stretches once the chunk after
// it was judged, and a stretch whose records mostly come further on would
// keep a verdict from its first few; the passes judge every stretch again,
// as far ahead as a main pass looks.
// A BAM whose file is in `first_file` (from check_genome_references) is read
// from it, its header not read again.
// `threads` as the run's setting.
Status judge_genome_before_the_run(const std::string& genome_path, uint64_t threads,
                                   const std::vector<std::pair<std::string, std::string>>& bam_configs,
                                   GenomeJudgement& judgement, std::optional<BamFile> first_file = std::nullopt);

}  // namespace quilvane
