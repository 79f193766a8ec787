// The run's end stages on hand-made reads: the poly(A) and start modes, end
// hints, 3' confirmation, the full-length filter, cluster pruning, and end
// variants with their absorption rules, annotated identities and the
// cross-parent splice merge.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/attribute_interner.h"
#include "core/logger.h"
#include "core/strfmt.h"
#include "engine_support.h"
#include "index_fixture.h"
#include "run/annotation_engine.h"

namespace {

using namespace quilvane;
using index_fixture::Annotation;
using index_fixture::TempDir;

// A read as the tests describe it, with defaults for whatever a case does not care about. The
// start is the 5' end, so on the minus strand (strand 1) it is the larger coordinate, as in a
// start of 30025 for a transcript that covers 20000 to 30000. A poly(A) length without a value
// means not measured, which the confirmation rules treat differently from a measured 0.
struct ReadSpec {
  int64_t transcript = 0;
  int64_t gene = 1;
  int64_t start = 0;  // 5' end
  int64_t end = 0;    // 3' end
  uint8_t strand = 0;
  int32_t n_exons = 2;
  uint8_t hint_flags = 0;
  std::optional<uint32_t> polya_length;
  std::string dataset = "d1";
  std::string chromosome = "chr1";
  bool internal_priming = false;
  bool capped = false;
};

// Reads sharing their dataset and chromosome texts.
struct Reads {
  std::vector<CompactRead> list;
  // Appends equal reads. Zero copies are allowed and add nothing, which the table tests use for
  // groups that a case leaves out.
  void add(const ReadSpec& spec, size_t copies = 1) {
    for (size_t k = 0; k < copies; ++k) {
      CompactRead read;
      read.transcript_id = spec.transcript;
      read.gene_id = spec.gene;
      read.set_start_pos(spec.start);
      read.set_end_pos(spec.end);
      read.set_strand(spec.strand);
      read.set_n_exons(spec.n_exons);
      read.hint_flags = spec.hint_flags;
      read.set_polya_length(spec.polya_length);
      read.set_dataset(interned_name(spec.dataset));
      read.set_chromosome(interned_name(spec.chromosome));
      read.set_internal_priming(spec.internal_priming);
      read.set_cap_signature(spec.capped);
      // The index is taken before the push, so it equals the read's position in the list. Tests
      // that keep a second vector beside the reads, such as the end support, rely on this shared
      // position.
      read.read_idx = static_cast<uint32_t>(list.size());
      list.push_back(read);
    }
  }
};

// g1 (+) chr1: t1 1000-1200, 2000-2200, 3000-3500; t2 1000-1200, 3000-3500.
// g2 (-) chr1: t3 20000-21000, 29000-30000. g3 (+) chr2: t4 one exon 5000-6000.
class EndStages : public ::testing::Test {
 protected:
  // Builds the annotation in memory, writes it to a directory and loads the engine state from
  // there, so tests work on a state that came through the real loader. The ids returned on the way
  // are kept in the members, because the tests have to name transcripts by them.
  void SetUp() override {
    init_logger();
    g1 = a.add_gene("chr1", "+", 1000, 3500);
    t1 = a.add_transcript(g1, "chr1", "+", {{1000, 1200}, {2000, 2200}, {3000, 3500}});
    t2 = a.add_transcript(g1, "chr1", "+", {{1000, 1200}, {3000, 3500}});
    g2 = a.add_gene("chr1", "-", 20000, 30000);
    t3 = a.add_transcript(g2, "chr1", "-", {{20000, 21000}, {29000, 30000}});
    g3 = a.add_gene("chr2", "+", 5000, 6000);
    t4 = a.add_transcript(g3, "chr2", "+", {{5000, 6000}});
    // chr3: a transcript nested in a longer one whose first exon it extends,
    // and a gene of three transcripts with nearly equal splice chains.
    g4 = a.add_gene("chr3", "+", 500, 3500);
    container = a.add_transcript(g4, "chr3", "+", {{500, 600}, {1000, 1200}, {2000, 2200}, {3000, 3500}});
    nested = a.add_transcript(g4, "chr3", "+", {{900, 1200}, {2000, 2200}, {3000, 3500}});
    g5 = a.add_gene("chr3", "+", 9900, 11600);
    sibling_c = a.add_transcript(g5, "chr3", "+", {{10000, 10200}, {11000, 11500}});
    sibling_1 = a.add_transcript(g5, "chr3", "+", {{9900, 10200}, {11000, 11500}});
    sibling_2 = a.add_transcript(g5, "chr3", "+", {{9900, 10202}, {11000, 11600}});
    ASSERT_TRUE(index_fixture::write_directory(a, annot.path()).ok());
    testing::internal::CaptureStderr();
    Result<EngineState> loaded = load_engine_state(annot.path(), EngineConfig{}, out.path());
    // The capture ends before the assertion. A failed ASSERT returns at once and would otherwise
    // leave stderr captured for the tests that follow.
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded.ok()) << format_core_error(loaded.error());
    state = std::make_unique<EngineState>(std::move(loaded).value());
  }

  Annotation a;
  TempDir annot;
  TempDir out;
  int64_t g1 = 0, g2 = 0, g3 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
  int64_t g4 = 0, container = 0, nested = 0, g5 = 0, sibling_c = 0, sibling_1 = 0, sibling_2 = 0;
  // Filled at the end of SetUp, when the index directory exists. It is declared after the two
  // temporary directories, so it is destroyed before they are.
  std::unique_ptr<EngineState> state;
};

// Runs the body and returns what it wrote to stderr. gtest allows one stderr capture at a time, so
// the body must not call this function again.
std::string captured(const std::function<void()>& body) {
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

// Looks for the text anywhere in the log. Callers may pass the beginning of a line, or add a line
// break at the end to pin the whole rest of it.
bool has_line(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

// ---------------------------------------------------------------------------
// Poly(A) and start modes

TEST(EndRunModes, TailSharesDecideTheStartMode) {
  struct Case {
    uint64_t spliced, tailed;
    bool tails_present, tss_needs_tail;
  };
  // Tails count as present from a share of 10%: 100 of 1000 passes and 99 does not. A start needs
  // a tail while tails are present but not on nearly every read, so 90% still asks for one and 95%
  // no longer does. A run without spliced reads turns both off, and the share must cope with a
  // total of zero.
  for (const Case& c : {Case{1000, 100, true, true}, Case{1000, 99, false, false}, Case{1000, 950, true, false},
                        Case{1000, 900, true, true}, Case{0, 0, false, false}}) {
    const EndRunModes modes = decide_end_run_modes(c.spliced, c.tailed);
    EXPECT_EQ(modes.tails_present, c.tails_present) << c.tailed;
    EXPECT_EQ(modes.tss_needs_tail, c.tss_needs_tail) << c.tailed;
  }
}

TEST_F(EndStages, StartModeLinesOfWholeRuns) {
  // The counts make up one whole run, and the line is the start of the log entry expected for it.
  // The last case has unspliced reads alone, which do not enter the share, so its line reports 0
  // of 0.
  struct Case {
    size_t spliced, tailed, unspliced;
    std::string line;
  };
  const std::vector<Case> cases = {
      {1000, 100, 0,
       "[Quilvane] Starts from full-length reads: on (a spliced read places a TSS only with its tail present) — 100 "
       "of 1000 spliced reads carry a poly(A) tail (10.0%)"},
      {1000, 99, 0,
       "[Quilvane] Starts from full-length reads: off, no tails (every read's 5' end counts) — 99 of 1000 spliced "
       "reads carry a poly(A) tail (9.9%)"},
      {1000, 950, 0,
       "[Quilvane] Starts from full-length reads: off, tails on nearly every read (every read's 5' end counts) — 950 "
       "of 1000 spliced reads carry a poly(A) tail (95.0%)"},
      {0, 0, 20,
       "[Quilvane] Starts from full-length reads: off, no tails (every read's 5' end counts) — 0 of 0 spliced reads "
       "carry a poly(A) tail (0.0%); 5' ends at an annotated start: 0.0% of tailed, 0.0% of tail-less spliced "
       "reads\n"},
  };
  state->clustering = ClusteringConfig{};
  for (const Case& c : cases) {
    PipelineRun run;
    Reads reads;
    reads.add({.transcript = t1, .start = 1000, .end = 3500, .n_exons = 3, .polya_length = 30}, c.tailed);
    // The tail-less reads are the remainder, so the tailed count is contained in the spliced one:
    // 1000 and 100 give 100 reads with a tail and 900 without.
    reads.add({.transcript = t1, .start = 1000, .end = 3500, .n_exons = 3}, c.spliced - c.tailed);
    reads.add({.transcript = t4, .gene = g3, .start = 5000, .end = 6000, .n_exons = 1, .chromosome = "chr2"},
              c.unspliced);
    run.reads = reads.list;
    run.total_reads = run.reads.size();
    run.dataset_ranges = {DatasetRange{"d1", 0, run.reads.size()}};
    Status status = ok_status();
    const std::string log = captured([&] { status = run_end_stages(*state, run); });
    ASSERT_TRUE(status.ok()) << format_core_error(status.error());
    EXPECT_TRUE(has_line(log, c.line)) << c.tailed << "\n" << log;
    // Of the four cases just the one with a share of 10% switches the rule on; 9.9%, 95% and no
    // spliced reads leave it off. The decision goes into the run's own copy of the settings.
    EXPECT_EQ(run.end_config.tss_needs_tail, c.tailed == 100) << c.tailed;
    EXPECT_EQ(run.full_length_flags.size(), run.reads.size());
    // The engine's own settings never change.
    EXPECT_TRUE(state->clustering->require_polya_tail);
    EXPECT_FALSE(state->clustering->tss_needs_tail);
    if (c.tailed == 0) {
      // With no tail in the whole run, a demand for tails would leave no read to support an end,
      // so the run drops it and says so in the log.
      EXPECT_FALSE(run.end_config.require_polya_tail);
      EXPECT_TRUE(has_line(log, "polyA requirement disabled for this run"));
    }
  }
}

TEST_F(EndStages, TailCountsAndTheNearStartWindow) {
  Reads reads;
  // Starts are tested around 1000 on the plus strand and 30000 on the minus strand. A distance of
  // 25 is near, one of 26 is not, in either direction. The third read has a single exon and a
  // measured tail of 0, so it counts neither as spliced nor as tailed. That leaves 4 spliced
  // reads, 1 of them tailed.
  reads.add({.start = 1025, .n_exons = 2, .polya_length = 12});
  reads.add({.start = 1026, .n_exons = 2});
  reads.add({.start = 975, .n_exons = 1, .polya_length = 0});
  reads.add({.start = 30025, .strand = 1, .n_exons = 2});
  reads.add({.start = 30026, .strand = 1, .n_exons = 2});
  EXPECT_EQ(count_tail_evidence(reads.list), 1u);
  EXPECT_EQ(count_spliced_tailed(reads.list), std::make_pair(uint64_t{4}, uint64_t{1}));
  const AnnotatedStarts starts = annotated_start_positions(*state->index);
  std::vector<bool> near;
  for (const CompactRead& read : reads.list) near.push_back(near_annotated_start(starts, read));
  EXPECT_EQ(near, (std::vector<bool>{true, false, true, true, false}));
  // A chromosome and strand without annotated starts.
  CompactRead other = reads.list[0];
  other.set_chromosome(interned_name("chr2"));
  other.set_strand(1);
  EXPECT_FALSE(near_annotated_start(starts, other));
}

// ---------------------------------------------------------------------------
// End hints

TEST_F(EndStages, InternalPrimingKeptWithinTheAnnotatedEndWindow) {
  Reads reads;
  reads.add({.transcript = t1, .end = 3530, .internal_priming = true});
  reads.add({.transcript = t1, .end = 3531, .internal_priming = true});
  reads.add({.transcript = t3, .end = 19970, .strand = 1, .internal_priming = true});
  ClusteringConfig config;
  // With the degradation filter off, internal priming is the one hint these reads can raise, and
  // no degradation line may appear in the log.
  config.filter_degraded_reads = false;
  EndHints hints;
  // t1 ends at 3500, so 3530 is 30 bases off and is kept, while 3531 is flagged. t3 lies on the
  // minus strand with its 3' end at 20000, and 19970 is again 30 off. The pair holds the two
  // soft-clip counts, which are passed through to the log.
  std::string log = captured([&] { hints = compute_end_hints(*state, reads.list, config, {4, 7}); });
  EXPECT_FALSE(hints.internal_priming.contains(0));
  EXPECT_TRUE(hints.internal_priming.contains(1));
  EXPECT_FALSE(hints.internal_priming.contains(2));
  EXPECT_TRUE(has_line(log, "[Quilvane] Terminal exons placed from soft clips: 4 reads at the low genomic end, 7 at "
                            "the high end\n"));
  EXPECT_TRUE(has_line(log, "[Quilvane] Filter hints: 1 internal-priming (2 more at an annotated TES kept)"));
  EXPECT_FALSE(has_line(log, "Degradation filter"));
  // A window of 0 or below spares none of the three reads, which end 30 or 31 bases away, so all
  // are flagged and the log counts no exempted ones.
  for (int64_t window : {0, -5}) {
    config.annotated_tes_polya_window = window;
    log = captured([&] { hints = compute_end_hints(*state, reads.list, config); });
    EXPECT_EQ(hints.internal_priming.count, 3u) << window;
    EXPECT_TRUE(has_line(log, "3 internal-priming (0 more at an annotated TES kept)")) << window;
  }
  state->config.terminal_exon_rescue = false;
  log = captured([&] { compute_end_hints(*state, reads.list, config); });
  EXPECT_FALSE(has_line(log, "Terminal exons"));
}

TEST_F(EndStages, TruncationAndKnownSetsFollowTheHintFlags) {
  Reads reads;
  // Bits 2 and 4 on their own, at positions 0 and 1, mark nothing; they count together with bit 1.
  // The read with all three bits, at position 4, belongs to both truncated sets. Bit 8 puts a read
  // into the bypass set.
  for (uint8_t flags : {2, 4, 1 | 2, 1 | 4, 1 | 2 | 4, 8}) reads.add({.transcript = t1, .hint_flags = flags});
  ClusteringConfig config;
  config.filter_degraded_reads = false;
  EndHints hints;
  captured([&] { hints = compute_end_hints(*state, reads.list, config); });
  // Turns a set into the sorted list of its positions, so a failure shows which reads are in it
  // and not just how many.
  auto members = [&](const ReadSet& set) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < reads.list.size(); ++i)
      if (set.contains(i)) out.push_back(i);
    return out;
  };
  EXPECT_EQ(members(hints.three_prime_truncated), (std::vector<uint32_t>{2, 4}));
  EXPECT_EQ(members(hints.five_prime_truncated), (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(members(hints.known_bypass), (std::vector<uint32_t>{5}));
}

TEST_F(EndStages, ModalEndFilterTieRulesAndSubclusterRescue) {
  const int64_t novel = 100;
  Reads reads;
  // Group of 2: not scanned. Group of 3 with distinct ends: no modal end.
  reads.add({.transcript = novel + 1, .start = 10, .end = 900}, 2);
  for (int64_t k = 0; k < 3; ++k) reads.add({.transcript = novel + 2, .start = 10 + 100 * k, .end = 900 + 100 * k});
  // 5' ends 100,100,110,110,300: the mode is 100, only 300 is a candidate;
  // 3' ends 900,900,950,950,930: the mode is 950, the two 900s are flagged.
  const size_t first = reads.list.size();
  for (auto [five, three] : {std::pair{100, 900}, {100, 900}, {110, 950}, {110, 950}, {300, 930}})
    reads.add({.transcript = novel, .start = five, .end = three});
  // Ten reads at 100 and candidates 500, 501, 503, 504, 900: one sub-cluster.
  const size_t second = reads.list.size();
  // Each candidate lies more than the tolerance of 20 from the mode at 100. Sorted, 500, 501, 503
  // and 504 have gaps of 1, 2 and 1, none above 2, and four reads are enough for a sub-cluster, so
  // they are rescued. The read at 900 stands alone and stays flagged.
  reads.add({.transcript = novel + 3, .start = 100, .end = 2000}, 10);
  for (int64_t five : {500, 501, 503, 504, 900}) reads.add({.transcript = novel + 3, .start = five, .end = 2000});
  ClusteringConfig config;
  EndHints hints;
  const std::string log = captured([&] { hints = compute_end_hints(*state, reads.list, config); });
  // The scanned three are the group without a modal end, the tie group and the sub-cluster group.
  // The two 5' flags are the reads at 300 and at 900. The two 3' flags are the ends at 900, which
  // lie 50 from the mode and are too few for a rescue.
  EXPECT_TRUE(has_line(log, "[Quilvane] Degradation filter (tolerance=20bp): 3 transcripts scanned, 1 skipped for "
                            "having no modal end, 2 reads flagged 5'-degraded, 2 reads flagged 3'-degraded\n"))
      << log;
  EXPECT_TRUE(has_line(log, "[Quilvane]   Sub-cluster rescue (gap≤2bp, min≥3 reads): 1 5'-subclusters rescued 4 "
                            "reads, 0 3'-subclusters rescued 0 reads\n"))
      << log;
  EXPECT_TRUE(hints.is_degraded_5p.contains(first + 4));
  EXPECT_TRUE(hints.is_degraded_3p.contains(first) && hints.is_degraded_3p.contains(first + 1));
  // The end at 930 is exactly 20 from the mode at 950, which is still within the tolerance.
  EXPECT_FALSE(hints.is_degraded_3p.contains(first + 4));
  EXPECT_EQ(hints.is_degraded_5p.count, 2u);
  EXPECT_TRUE(hints.is_degraded_5p.contains(second + 14));
}

TEST_F(EndStages, AnnotatedEndsExemptNearbyStarts) {
  // t1's annotated 5' end is 1000; the mode 1055 puts 1025 30 bp away.
  Reads reads;
  reads.add({.transcript = t1, .start = 1055, .end = 3500, .hint_flags = 8}, 3);
  reads.add({.transcript = t1, .start = 1025, .end = 3500, .hint_flags = 8});
  // The read at 1025 is 30 from the mode and so would be flagged with a tolerance of 20. It is
  // also 25 from the annotated start, which is just inside the exemption window. Switching the
  // exemption off must therefore flag this read and remove the log line.
  for (bool exempt : {true, false}) {
    ClusteringConfig config;
    config.known_ends_not_degraded = exempt;
    EndHints hints;
    const std::string log = captured([&] { hints = compute_end_hints(*state, reads.list, config); });
    EXPECT_EQ(hints.is_degraded_5p.contains(3), !exempt);
    EXPECT_EQ(has_line(log, "Annotated-end exemption (window 25 bp): 1 reads kept at 5', 0 at 3'"), exempt) << log;
  }
}

TEST_F(EndStages, BodyOverlapFilterOfNovelTranscripts) {
  struct Case {
    int64_t upper_end;   // the larger transcript's 3' mode (5' mode 1000)
    int64_t low, high;   // the smaller transcript's two 5' ends, five reads each
    std::string line;    // the expected stage-2 line, empty for none
  };
  // The body is the stretch between the larger transcript's modes, less 50 bases on each side:
  // 1000 and 1300 give 1050 to 1250. A start at 1100 or 1151 lies inside, one at 1400 outside.
  // With five reads at each of two starts, the quartiles fall on the two values, so the spread is
  // simply their difference.
  const std::vector<Case> cases = {
      {1300, 1100, 1400, "1 tx, 5 reads flagged"},   // IQR 300, half inside the body
      {1300, 1100, 1150, ""},                        // IQR exactly 50: not tested
      {1300, 1100, 1151, "1 tx, 10 reads flagged"},  // IQR 51
      {1199, 1100, 1400, ""},                        // modes 199 apart: no body
      {1200, 1100, 1400, "1 tx, 5 reads flagged"},   // 200 apart: body (1050, 1150)
  };
  for (const Case& c : cases) {
    Reads reads;
    // Twenty reads against ten make this the larger transcript of the gene, whose modes define the
    // body. Both transcripts have to share the gene to be compared.
    reads.add({.transcript = 200, .gene = 50, .start = 1000, .end = c.upper_end}, 20);
    reads.add({.transcript = 201, .gene = 50, .start = c.low, .end = 5000}, 5);
    reads.add({.transcript = 201, .gene = 50, .start = c.high, .end = 5000}, 5);
    ClusteringConfig config;
    config.degradation_tolerance = 100000;  // keep the modal-end filter out of the way
    const std::string log = captured([&] { compute_end_hints(*state, reads.list, config); });
    if (c.line.empty())
      EXPECT_FALSE(has_line(log, "Body-overlap")) << c.upper_end << " " << c.high;
    else
      EXPECT_TRUE(has_line(log, "[Quilvane] 5' Body-overlap filter (IQR>50bp, novel only): " + c.line + "\n"))
          << c.upper_end << " " << c.high << log;
  }
}

TEST_F(EndStages, SuffixDispersionPerGene) {
  struct Case {
    std::vector<int64_t> starts;
    bool flagged;
  };
  // The share of the gene's reads at the modal start decides: 3 of 10 is enough to leave the gene
  // alone, 2 of 10 is not. In the last case 603 lies 3 bases from 600, so a tie settled on 600
  // could reach three reads; the smaller mode, 500, has two.
  const std::vector<Case> cases = {
      {{500, 500, 500, 1000, 1100, 1200, 1300, 1400, 1500, 1600}, false},  // 3/10 at the mode
      {{500, 500, 1000, 1100, 1200, 1300, 1400, 1500, 1600, 1700}, true},  // 2/10
      // Modes 500 and 600 of two reads each: the smaller one gives 2/10.
      {{500, 500, 600, 600, 603, 1000, 1100, 1200, 1300, 1400}, true},
  };
  for (const Case& c : cases) {
    Reads reads;
    for (int64_t start : c.starts) reads.add({.transcript = t1, .start = start, .end = 3500, .hint_flags = 1 | 4});
    EndHints hints;
    const std::string log = captured([&] { hints = compute_end_hints(*state, reads.list, ClusteringConfig{}); });
    // The result covers the gene as a whole: all ten reads are flagged, those at the mode
    // included, or none. The count of 0 in the first case also shows that the modal-end filter
    // passes over reads with these flags, though seven of them start far from the mode.
    EXPECT_EQ(hints.is_degraded_5p.count, c.flagged ? 10u : 0u) << c.starts[2];
    EXPECT_EQ(has_line(log, "Stage 3 (ISM-Suffix): 1 genes, 10 reads"), c.flagged) << log;
  }
}

// ---------------------------------------------------------------------------
// 3' confirmation

struct ConfirmRead {
  // The defaults describe a read that qualifies as evidence for the 3' end: degraded at the 5' end
  // alone, in a TES cluster, tailed and not internally primed. Cases change one property at a
  // time, so a different outcome can be traced to that property.
  std::string dataset = "d1";
  uint8_t hint_flags = 8;
  std::optional<std::string> label = "degraded_5p";
  bool tes_cluster = true;
  std::optional<uint32_t> polya_length = 20;
  std::optional<uint32_t> polya_softclip;
  bool internal_priming = false;
};

TEST_F(EndStages, ThreePrimeConfirmationNeedsEnoughDatasets) {
  // Builds the reads and their support side by side and tells whether t1 was confirmed. The
  // support is copied out after the call, since confirming rewrites the entries of the qualifying
  // reads.
  auto run = [&](const std::vector<std::pair<ConfirmRead, size_t>>& specs, bool require_tail,
                 std::vector<ReadEndSupport>* out = nullptr) {
    Reads reads;
    std::vector<ReadEndSupport> support;
    for (const auto& [spec, copies] : specs) {
      reads.add({.transcript = t1, .end = 3500, .hint_flags = spec.hint_flags, .polya_length = spec.polya_length,
                 .dataset = spec.dataset, .internal_priming = spec.internal_priming},
                copies);
      for (size_t k = 0; k < copies; ++k) {
        // The reads of this group are already in the list, while the support grows by one per
        // round. Its size is therefore the index of the read that belongs to the entry about to be
        // added.
        reads.list[support.size()].set_polya_softclip(spec.polya_softclip);
        ReadEndSupport s;
        s.label = spec.label;
        if (spec.tes_cluster) s.tes_cluster_id = 1;
        support.push_back(s);
      }
    }
    std::unordered_set<int64_t> confirmed;
    captured([&] { confirmed = confirm_three_prime_ends(*state, reads.list, support, {}, require_tail); });
    if (out != nullptr) *out = support;
    return confirmed.count(t1) != 0;
  };
  const ConfirmRead base;
  auto in = [](ConfirmRead r, const std::string& dataset) {
    r.dataset = dataset;
    return r;
  };
  // A dataset needs three qualifying reads. With a single dataset that one suffices, and with two
  // both have to reach three, so 5 and 2 fail.
  EXPECT_TRUE(run({{base, 3}}, true));
  EXPECT_FALSE(run({{base, 2}}, true));
  EXPECT_TRUE(run({{in(base, "d1"), 3}, {in(base, "d2"), 3}}, true));
  EXPECT_FALSE(run({{in(base, "d1"), 5}, {in(base, "d2"), 2}}, true));
  // A dataset counts even when none of its reads qualifies.
  ConfirmRead other = in(base, "d2");
  other.label = "no_polya_tail";
  EXPECT_FALSE(run({{base, 5}, {other, 1}}, true));
  // Five datasets take part, and two of them, a and b, have three qualifying reads. That is
  // enough, so the need does not grow to cover all datasets.
  EXPECT_TRUE(run({{in(base, "a"), 3}, {in(base, "b"), 3}, {in(base, "c"), 1}, {in(base, "e"), 2}, {other, 1}}, true));

  struct Case {
    ConfirmRead read;
    bool require_tail;
    bool confirmed;
  };
  // Returns a changed copy, so the base read stays as it is for the next case.
  auto with = [&](auto change) {
    ConfirmRead r = base;
    change(r);
    return r;
  };
  // A measured poly(A) length of 0 wins over a soft clip of 9 and counts as no tail; without a
  // measured length the same soft clip is accepted. When no tail is required, a length of 0 does
  // no harm. Of the flag values, 1 | 16 fails unless 128 is set too, and 32 rules out a read that
  // 8 alone would let through.
  const std::vector<Case> cases = {
      {with([](ConfirmRead& r) { r.label = "degraded_5p_3p"; }), true, false},
      {with([](ConfirmRead& r) { r.tes_cluster = false; }), true, false},
      {with([](ConfirmRead& r) { r.polya_length = 0;
        r.polya_softclip = 9; }), true, false},
      {with([](ConfirmRead& r) { r.polya_length = std::nullopt;
        r.polya_softclip = 9; }), true, true},
      {with([](ConfirmRead& r) { r.polya_length = 0; }), false, true},
      {with([](ConfirmRead& r) { r.hint_flags = 1 | 16; }), true, false},
      {with([](ConfirmRead& r) { r.hint_flags = 1 | 16 | 128; }), true, true},
      {with([](ConfirmRead& r) { r.hint_flags = 8 | 32; }), true, false},
      {with([](ConfirmRead& r) { r.internal_priming = true; }), true, false},
  };
  for (size_t k = 0; k < cases.size(); ++k)
    EXPECT_EQ(run({{cases[k].read, 3}}, cases[k].require_tail), cases[k].confirmed) << k;

  // Only the qualifying reads are relabelled.
  std::vector<ReadEndSupport> support;
  ConfirmRead primed = base;
  primed.internal_priming = true;
  // Three good reads confirm the transcript although a primed one sits beside them. Confirmed
  // reads lose their label and become supported; the primed read keeps both its label and its
  // unsupported state.
  EXPECT_TRUE(run({{base, 3}, {primed, 1}}, true, &support));
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(support[i].supported && !support[i].label) << i;
  EXPECT_EQ(support[3].label, std::optional<std::string>("degraded_5p"));
  EXPECT_FALSE(support[3].supported);
}

TEST_F(EndStages, FullLengthFilterAndPruning) {
  Reads reads;
  reads.add({.transcript = t1, .hint_flags = 8}, 2);
  reads.add({.transcript = t2, .hint_flags = 8});
  std::vector<ReadEndSupport> support(3);
  // Reads 0 and 1 share a transcript and the TES cluster but have different TSS clusters. Read 2
  // shares none of these with them, so it has no supported partner to lean on.
  support[0].tss_cluster_id = 1;
  support[0].tes_cluster_id = 1;
  support[1].tss_cluster_id = 2;
  support[1].tes_cluster_id = 1;
  support[2].tss_cluster_id = 3;
  support[2].tes_cluster_id = 2;
  const std::vector<uint8_t> supported = {1, 0, 0};
  std::vector<uint8_t> keep;
  captured([&] { keep = full_length_filter(*state, reads.list, support, supported, ClusteringConfig{}); });
  EXPECT_EQ(keep, (std::vector<uint8_t>{1, 1, 0}));  // read 1 rides on its sibling
  // The strict setting takes away the help from a sibling, so a read passes on its own support
  // alone. The narrower result is then the input for the pruning below.
  state->config.strict_full_length = true;
  keep = full_length_filter(*state, reads.list, support, supported, ClusteringConfig{});
  EXPECT_EQ(keep, (std::vector<uint8_t>{1, 0, 0}));

  // TSS 2 and TES 2 are joined only by rejected reads.
  std::vector<TssTesCluster> tss(3), tes(2);
  for (int64_t k = 0; k < 3; ++k) tss[k].cluster_id = k + 1;
  for (int64_t k = 0; k < 2; ++k) tes[k].cluster_id = k + 1;
  // A cluster stays when a kept read refers to it. With read 0 alone left, that is TSS 1 and TES
  // 1. The vectors are cut in place, so the counts from before come back in the result.
  const PruneCounts counts = prune_clusters(tss, tes, keep, support);
  ASSERT_EQ(tss.size(), 1u);
  EXPECT_EQ(tss[0].cluster_id, 1);
  ASSERT_EQ(tes.size(), 1u);
  EXPECT_EQ(tes[0].cluster_id, 1);
  EXPECT_EQ(counts.tss_before, 3u);
  EXPECT_EQ(counts.tes_kept, 1u);
}

// ---------------------------------------------------------------------------
// End variants

struct GroupSpec {
  std::optional<int64_t> tss, tes;
  std::optional<int64_t> tss_peak, tes_peak;
  size_t reads = 1;
  size_t tailed = 0;
  int32_t n_exons = 2;
  int64_t start = 1000;
  int64_t end = 3500;
};

// Collects the inputs of create_end_variants and runs it. Reads, support and flags run in parallel
// by position. Tests with several rounds have to empty the reads, the support and the models
// between them, or the groups of the last round would still be there.
class EndVariants : public EndStages {
 protected:
  // The groups' reads on one transcript.
  void add_groups(int64_t transcript, int64_t gene, const std::vector<GroupSpec>& groups, uint8_t hint_flags = 0,
                  uint8_t strand = 0, const std::string& chromosome = "chr1") {
    for (const GroupSpec& g : groups)
      for (size_t k = 0; k < g.reads; ++k) {
        reads.add({.transcript = transcript, .gene = gene, .start = g.start, .end = g.end, .strand = strand,
                   .n_exons = g.n_exons, .hint_flags = hint_flags,
                   .polya_length = k < g.tailed ? std::optional<uint32_t>(20) : std::nullopt,
                   .chromosome = chromosome});
        ReadEndSupport s;
        s.tss_cluster_id = g.tss;
        s.tes_cluster_id = g.tes;
        s.tss_peak = g.tss_peak;
        s.tes_peak = g.tes_peak;
        s.supported = true;
        support.push_back(s);
      }
  }
  // The junction path defaults to the same text for all, so novel transcripts of one gene count as
  // having the same splice chain unless a test says otherwise. Transcripts with a single exon are
  // given no path.
  void add_novel(int64_t id, int64_t gene, std::optional<std::string> jn_path = "7", int32_t n_exons = 2,
                 int64_t start = 1000, int64_t end = 3500) {
    NovelTranscript t;
    t.transcript_id = id;
    t.gene_id = gene;
    t.jn_path = std::move(jn_path);
    t.n_exons = n_exons;
    t.start_pos = start;
    t.end_pos = end;
    t.chromosome = "chr1";
    models.novel_transcripts.push_back(t);
  }
  uint64_t run(EndRunModes modes = {}) {
    // The flags are refilled with "keep" just when their number does not match the reads. A test
    // that wants to drop a read has to size the vector itself before it clears an entry, otherwise
    // its choice is overwritten here.
    if (flags.size() != reads.list.size()) flags.assign(reads.list.size(), 1);
    // The counts cover kept reads alone and have to exist before the variants are made, because
    // that step moves counts from one transcript to another.
    models.abundance_counts = count_reads(reads.list, flags);
    // New transcripts take their ids from the engine's counter, which keeps rising over the rounds
    // of a test. Reading it just before the call gives the id of the first variant to come.
    first_new_id = state->registry->id_counters.transcripts.load() + 1;
    uint64_t created = 0;
    log = captured([&] {
      created = create_end_variants(*state, config, modes, reads.list, flags, support, models, merged);
    });
    return created;
  }
  std::vector<int64_t> ids() const {
    std::vector<int64_t> out;
    for (const CompactRead& read : reads.list) out.push_back(read.transcript_id);
    return out;
  }
  // Adds up the entries of one gene and transcript, whatever the rest of the key holds. A
  // transcript without entries counts as 0.
  int64_t count_of(int64_t gene, int64_t transcript) const {
    int64_t total = 0;
    for (const auto& [key, count] : models.abundance_counts)
      if (key.gene_id == gene && key.transcript_id == transcript) total += count;
    return total;
  }

  Reads reads;
  std::vector<ReadEndSupport> support;
  std::vector<uint8_t> flags;
  NovelModelSet models;
  IdMap merged;
  ClusteringConfig config;
  std::string log;
  int64_t first_new_id = 0;
};

// Spells out a list of ids as runs: {{7, 2}, {9, 1}} gives 7, 7, 9.
std::vector<int64_t> repeat(std::initializer_list<std::pair<int64_t, size_t>> runs) {
  std::vector<int64_t> out;
  for (auto [value, count] : runs) out.insert(out.end(), count, value);
  return out;
}

TEST_F(EndVariants, DominantGroupByTailsThenByPair) {
  // Equal reads: more tails win; the other group becomes a variant.
  add_novel(100, 9);
  add_groups(100, 9, {{.tss = 1, .tes = 1, .tss_peak = 1000, .reads = 5, .tailed = 2},
                      {.tss = 2, .tes = 1, .tss_peak = 1200, .reads = 5, .tailed = 3}});
  EXPECT_EQ(run(), 1u);
  // The dominant group keeps the transcript's id and the other one moves to a new id. Here the
  // second group is dominant with 3 tails against 2, so the first five reads are the ones that
  // change.
  EXPECT_EQ(ids(), repeat({{first_new_id, 5}, {100, 5}}));
  EXPECT_EQ(count_of(9, 100), 5);
  EXPECT_EQ(count_of(9, first_new_id), 5);
  ASSERT_EQ(models.novel_transcripts.size(), 2u);
  EXPECT_EQ(models.novel_transcripts[1].transcript_id, first_new_id);
  EXPECT_EQ(models.novel_transcripts[1].jn_path, std::optional<std::string>("7"));
  EXPECT_TRUE(models.end_variants.empty());  // variants of novel transcripts get no row
  EXPECT_TRUE(has_line(log, "[Quilvane] Creating 1 TSS/TES transcript variants...\n"));
}

TEST_F(EndVariants, ReadsThatAreNotKeptStayOut) {
  // The second group's first read (a tailed one) is not kept: without it the
  // groups tie on reads and tails, the first pair is dominant, and the
  // unkept read stays where it was when its group becomes the variant.
  add_novel(100, 9);
  add_groups(100, 9, {{.tss = 1, .tes = 1, .tss_peak = 1000, .reads = 5, .tailed = 2},
                      {.tss = 2, .tes = 1, .tss_peak = 1200, .reads = 6, .tailed = 3}});
  // Sized to the reads first, so run() leaves the choice alone. Position 5 is the first read of
  // the second group, which drops from 6 reads with 3 tails to 5 with 2.
  flags.assign(reads.list.size(), 1);
  flags[5] = 0;
  EXPECT_EQ(run(), 1u);
  EXPECT_EQ(ids(), repeat({{100, 6}, {first_new_id, 5}}));
}

TEST_F(EndVariants, AnAbsentTssIdComesFirstOnEqualGroups) {
  add_novel(100, 9);
  // Both groups have five reads and no tails, so the pair of cluster ids decides. A missing id
  // sorts before any number, as std::optional itself orders them, and so the group listed second
  // wins.
  add_groups(100, 9, {{.tss = 2, .tes = 2, .tss_peak = 1200, .tes_peak = 3000, .reads = 5},
                      {.tes = 1, .tes_peak = 3500, .reads = 5, .start = 1300}});
  run();
  // The group without TSS cluster (its reads start downstream of the other
  // group's peak, so they are not upstream-unclustered) is dominant.
  EXPECT_EQ(ids(), repeat({{first_new_id, 5}, {100, 5}}));
}

TEST_F(EndVariants, AbsorptionRules) {
  struct Case {
    std::string name;
    std::vector<GroupSpec> others;  // beside a dominant (1, 1) of 10 reads, peaks 1000 and 3500
    EndRunModes modes;
    uint64_t variants;
    std::string line;
  };
  // The second group's majority exon count has to be clear enough: 3 of 5 reads (60%) passes the
  // guard and 5 of 9 (about 56%) does not. Peaks up to 50 bases from the dominant ones are close
  // enough to absorb. Where alternative starts need tails, three tailed reads are the least that
  // count. For the single-exon group with tails present, even five tailed reads do not help.
  const std::vector<Case> cases = {
      {"singleton", {{.tss = 2, .tes = 2, .tss_peak = 1500, .tes_peak = 3000, .reads = 1}}, {}, 0,
       "Singleton end-variant absorption: 1 reads"},
      {"none-cluster", {{.tss = 1, .tss_peak = 1000, .reads = 3}}, {}, 0, "None-cluster absorption: 3 reads"},
      {"peaks 50 apart", {{.tss = 2, .tes = 1, .tss_peak = 1050, .tes_peak = 3500, .reads = 5}}, {}, 0,
       "Minor-cluster proximity absorption: 5 reads"},
      {"peaks 51 apart", {{.tss = 2, .tes = 1, .tss_peak = 1051, .tes_peak = 3500, .reads = 5}}, {}, 1, ""},
      {"exon counts 3:2",
       {{.tss = 2, .tes = 1, .tss_peak = 1500, .tes_peak = 3500, .reads = 3},
        {.tss = 2, .tes = 1, .tss_peak = 1500, .tes_peak = 3500, .reads = 2, .n_exons = 3}},
       {}, 1, ""},
      {"exon counts 5:4",
       {{.tss = 2, .tes = 1, .tss_peak = 1500, .tes_peak = 3500, .reads = 5},
        {.tss = 2, .tes = 1, .tss_peak = 1500, .tes_peak = 3500, .reads = 4, .n_exons = 3}},
       {}, 0, "Structure guard: rejected 1 inconsistent variant groups"},
      // A 2:2 tie takes the smaller exon count, the dominant's: the close
      // group is absorbed, not rejected by the guard.
      {"exon tie",
       {{.tss = 2, .tes = 1, .tss_peak = 1020, .tes_peak = 3500, .reads = 2, .n_exons = 3},
        {.tss = 2, .tes = 1, .tss_peak = 1020, .tes_peak = 3500, .reads = 2}},
       {}, 0, "Minor-cluster proximity absorption: 4 reads"},
      {"2 tails with tss_needs_tail", {{.tss = 2, .tes = 1, .tss_peak = 1500, .tes_peak = 3500, .reads = 5, .tailed = 2}},
       {true, true}, 0, "End variants: 5 reads of alternative-start groups without 3 tailed reads absorbed"},
      {"3 tails with tss_needs_tail", {{.tss = 2, .tes = 1, .tss_peak = 1500, .tes_peak = 3500, .reads = 5, .tailed = 3}},
       {true, true}, 1, ""},
      {"mono-exon start with tails present",
       {{.tss = 2, .tes = 1, .tss_peak = 1500, .tes_peak = 3500, .reads = 5, .tailed = 5, .n_exons = 1}},
       {true, false}, 0, "End variants: 5 reads of alternative-start groups"},
  };
  for (const Case& c : cases) {
    reads = {};
    support.clear();
    models = {};
    // The map of merged ids is emptied with the rest, so that no round starts with the merges of
    // an earlier one.
    merged.clear();
    add_novel(100, 9);
    add_groups(100, 9, {{.tss = 1, .tes = 1, .tss_peak = 1000, .tes_peak = 3500, .reads = 10}});
    add_groups(100, 9, c.others);
    EXPECT_EQ(run(c.modes), c.variants) << c.name;
    if (!c.line.empty()) EXPECT_TRUE(has_line(log, "[Quilvane] " + c.line)) << c.name << "\n" << log;
    // The line that announces variants is expected exactly when there is one to create, so a round
    // in which all groups are absorbed stays silent about it.
    EXPECT_EQ(has_line(log, "TSS/TES transcript variants..."), c.variants > 0) << c.name;
  }
}

TEST_F(EndVariants, SharedEndJoinAtAnySize) {
  add_novel(100, 9);
  // The last read has a TSS cluster but none at the 3' end. It shares TSS 2 with the second group
  // and not with the dominant one, so it goes to the variant, 5 + 1 = 6 reads. A lone read would
  // otherwise be absorbed by the dominant group.
  add_groups(100, 9, {{.tss = 1, .tes = 1, .tss_peak = 1000, .tes_peak = 3500, .reads = 10},
                      {.tss = 2, .tes = 2, .tss_peak = 1500, .tes_peak = 3000, .reads = 5},
                      {.tss = 2, .tss_peak = 1500, .reads = 1}});
  EXPECT_EQ(run(), 1u);
  EXPECT_EQ(ids(), repeat({{100, 10}, {first_new_id, 6}}));
  EXPECT_EQ(count_of(9, first_new_id), 6);
  EXPECT_TRUE(has_line(log, "[Quilvane] Shared-end joins: 1 reads without a cluster at one end joined"));
}

TEST_F(EndVariants, CappedStartPassesTheProximityRulesButNotTheGuard) {
  config.split_capped_tss = true;
  // The peak at 1030 is 30 bases from the dominant one, close enough to be absorbed. Six capped
  // reads meet the minimum of five, which keeps them apart.
  config.split_tss_min_reads = 5;
  for (bool consistent : {true, false}) {
    reads = {};
    support.clear();
    models = {};
    add_novel(100, 9);
    add_groups(100, 9, {{.tss = 1, .tes = 1, .tss_peak = 1000, .tes_peak = 3500, .reads = 10}});
    add_groups(100, 9, {{.tss = 2, .tes = 1, .tss_peak = 1030, .tes_peak = 3500, .reads = consistent ? 6u : 3u}});
    // Three reads with two exons and three with four leave no clear majority, so the structure
    // guard turns the group down. The line on capped starts is logged all the same, since the
    // reads did pass the proximity rules.
    if (!consistent) add_groups(100, 9, {{.tss = 2, .tes = 1, .tss_peak = 1030, .tes_peak = 3500, .reads = 3, .n_exons = 4}});
    for (size_t i = 0; i < reads.list.size(); ++i) reads.list[i].set_cap_signature(true);
    EXPECT_EQ(run(), consistent ? 1u : 0u) << consistent;
    EXPECT_TRUE(has_line(log, "[Quilvane] Capped starts near the dominant start kept apart: 6 reads")) << log;
  }
}

TEST_F(EndVariants, UpstreamExclusionAtTheDistance) {
  // The dominant peak is at 1000. A start at 950 is 50 upstream and is taken in, which makes 6
  // reads; one at 949 is 51 upstream, gets the label and drops out of the transcript's count.
  for (int64_t start : {950, 949}) {
    reads = {};
    support.clear();
    models = {};
    add_novel(100, 9);
    add_groups(100, 9, {{.tss = 1, .tes = 1, .tss_peak = 1000, .tes_peak = 3500, .reads = 5}});
    add_groups(100, 9, {{.tes = 1, .tes_peak = 3500, .reads = 1, .start = start}});
    run();
    const bool excluded = start == 949;
    EXPECT_EQ(support[5].label, excluded ? std::optional<std::string>("upstream_unclustered_5p") : std::nullopt);
    EXPECT_EQ(count_of(9, 100), excluded ? 5 : 6);
    EXPECT_TRUE(has_line(log, strfmt("[Quilvane] Upstream unclustered 5' ends: {} reads start more than 50 bp",
                                     excluded ? 1 : 0)));
  }
}

TEST_F(EndVariants, AnnotatedIdsFollowTheEnds) {
  // t1 (annotated TSS 1000, TES 3500): the dominant group's TES peak is 100
  // short; the variant matches both annotated ends and takes the id.
  struct Case {
    int64_t variant_tes_peak;
    bool swapped;
  };
  // The variant's peaks are 980 and 3500 in the first round, 20 and 0 bases from the annotated
  // ends, so it takes over the annotated id although it has fewer reads. With 3400 in the second
  // round it is 100 short at the 3' end as well and has no better claim than the dominant group.
  for (const Case& c : {Case{3500, true}, Case{3400, false}}) {
    reads = {};
    support.clear();
    models = {};
    add_groups(t1, g1,
               {{.tss = 1, .tes = 1, .tss_peak = 1040, .tes_peak = 3400, .reads = 6, .n_exons = 3},
                {.tss = 2, .tes = 2, .tss_peak = 980, .tes_peak = c.variant_tes_peak, .reads = 5, .n_exons = 3}},
               8);
    EXPECT_EQ(run(), 1u);
    const int64_t variant = first_new_id;
    // In a swap the two groups trade ids, with their counts: the six dominant reads move to the
    // new id and the five others end up on t1. One variant is created either way.
    if (c.swapped) {
      EXPECT_EQ(ids(), repeat({{variant, 6}, {t1, 5}}));
      EXPECT_EQ(count_of(g1, t1), 5);
      EXPECT_EQ(count_of(g1, variant), 6);
      EXPECT_TRUE(has_line(log, "[Quilvane] Annotated IDs follow annotated ends: 1 transcript(s)"));
    } else {
      EXPECT_EQ(ids(), repeat({{t1, 6}, {variant, 5}}));
    }
    ASSERT_EQ(models.end_variants.size(), 1u);
    // The row names the new id whichever group holds it, with the annotated transcript as its
    // parent. Being compatible sets it apart from the variants of contradicted ids.
    EXPECT_EQ(models.end_variants[0].transcript_id, variant);
    EXPECT_EQ(models.end_variants[0].parent_id, t1);
    EXPECT_TRUE(models.end_variants[0].compatible);
    // The variant's model is the annotated parent's.
    ASSERT_EQ(models.novel_transcripts.size(), 1u);
    EXPECT_EQ(models.novel_transcripts[0].n_exons, 3);
    EXPECT_EQ(models.novel_transcripts[0].gene_id, g1);
  }
  // Without the switch: the variant and its moves, but no row.
  config.annotated_id_follows_ends = false;
  reads = {};
  support.clear();
  models = {};
  add_groups(t1, g1,
             {{.tss = 1, .tes = 1, .tss_peak = 1040, .tes_peak = 3400, .reads = 6, .n_exons = 3},
              {.tss = 2, .tes = 2, .tss_peak = 980, .tes_peak = 3500, .reads = 5, .n_exons = 3}},
             8);
  EXPECT_EQ(run(), 1u);
  EXPECT_EQ(ids(), repeat({{t1, 6}, {first_new_id, 5}}));
  EXPECT_TRUE(models.end_variants.empty());
}

TEST_F(EndVariants, ContradictedAnnotatedIds) {
  struct Case {
    std::string name;
    int64_t transcript, gene;
    uint8_t strand;
    std::string chromosome;
    GroupSpec group;
    bool require_tail;
    bool contradicted;
  };
  // An annotated id is contradicted when the TSS peak lies more than 100 bases upstream of the
  // annotated start: 1000 - 899 = 101, and on the minus strand 30101 - 30000 = 101. A TES peak at
  // 3350 is 150 short of 3500, which counts while tails are required. The single-exon transcript
  // has its peak at 4800, 200 upstream.
  const std::vector<Case> cases = {
      {"TSS 100 upstream", t1, g1, 0, "chr1", {.tss = 1, .tes = 1, .tss_peak = 900, .tes_peak = 3500, .reads = 4, .n_exons = 3}, true, false},
      {"TSS 101 upstream", t1, g1, 0, "chr1", {.tss = 1, .tes = 1, .tss_peak = 899, .tes_peak = 3500, .reads = 4, .n_exons = 3}, true, true},
      {"TES 150 short, tails required", t1, g1, 0, "chr1", {.tss = 1, .tes = 1, .tss_peak = 1000, .tes_peak = 3350, .reads = 4, .n_exons = 3}, true, true},
      {"TES 150 short, tails optional", t1, g1, 0, "chr1", {.tss = 1, .tes = 1, .tss_peak = 1000, .tes_peak = 3350, .reads = 4, .n_exons = 3}, false, false},
      {"minus strand 101 upstream", t3, g2, 1, "chr1", {.tss = 1, .tes = 1, .tss_peak = 30101, .tes_peak = 20000, .reads = 4, .start = 30000, .end = 20000}, true, true},
      {"mono-exon", t4, g3, 0, "chr2", {.tss = 1, .tes = 1, .tss_peak = 4800, .tes_peak = 6000, .reads = 4, .n_exons = 1, .start = 5000, .end = 6000}, true, true},
  };
  for (const Case& c : cases) {
    reads = {};
    support.clear();
    models = {};
    // Whether a short 3' end can speak against the annotated id depends on this setting, which is
    // what separates the third case from the fourth.
    config.require_polya_tail = c.require_tail;
    add_groups(c.transcript, c.gene, {c.group}, 8, c.strand, c.chromosome);
    const uint64_t created = run();
    if (!c.contradicted) {
      EXPECT_EQ(created, 0u) << c.name;
      EXPECT_TRUE(models.end_variants.empty()) << c.name;
      continue;
    }
    // No other transcript of the gene carries the same clusters: the
    // annotated id becomes an end variant of itself.
    EXPECT_EQ(created, 1u) << c.name;
    ASSERT_EQ(models.end_variants.size(), 1u) << c.name;
    EXPECT_EQ(models.end_variants[0].transcript_id, first_new_id) << c.name;
    EXPECT_EQ(models.end_variants[0].parent_id, c.transcript) << c.name;
    // The reads disagree with the annotated ends, so the row is marked as not compatible. All four
    // reads leave, and the annotated transcript is left with a count of 0.
    EXPECT_FALSE(models.end_variants[0].compatible) << c.name;
    EXPECT_EQ(ids(), repeat({{first_new_id, 4}})) << c.name;
    EXPECT_EQ(count_of(c.gene, first_new_id), 4) << c.name;
    EXPECT_EQ(count_of(c.gene, c.transcript), 0) << c.name;
    EXPECT_TRUE(has_line(log, "[Quilvane] Annotated IDs contradicted by their reads: 1 transcript(s); 0 joined a group "
                              "of the same gene on the same TSS and TES clusters with a splice chain within 6 bp, 1 "
                              "became end variants\n"))
        << c.name << log;
  }
}

TEST_F(EndVariants, ContradictedTranscriptsNeverJoinEachOther) {
  // t1 and t2 of one gene, both contradicted on the same clusters: neither
  // is a candidate for the other.
  add_groups(t1, g1, {{.tss = 1, .tes = 1, .tss_peak = 800, .tes_peak = 3500, .reads = 4, .n_exons = 3}}, 8);
  add_groups(t2, g1, {{.tss = 1, .tes = 1, .tss_peak = 800, .tes_peak = 3500, .reads = 4}}, 8);
  EXPECT_EQ(run(), 2u);  // both contradicted, and neither may join the other
  ASSERT_EQ(models.end_variants.size(), 2u);
  EXPECT_EQ(models.end_variants[0].parent_id, t1);
  EXPECT_EQ(models.end_variants[1].parent_id, t2);
}

TEST_F(EndVariants, DistinguishingEndsNeedHundredfoldContainers) {
  // The nested transcript's first exon reaches 100 bp past the container's
  // exon start (1000): reads on a TSS peak at 990 do not reach that stretch,
  // so with a container of 100 times its reads the nested id is contradicted;
  // the read starting at 900 refuses to leave it.
  for (size_t container_reads : {400u, 399u}) {
    reads = {};
    support.clear();
    models = {};
    add_groups(container, g4, {{.tss = 5, .tes = 6, .tss_peak = 500, .tes_peak = 3500, .reads = container_reads,
                                .n_exons = 4, .start = 500}},
               8, 0, "chr3");
    add_groups(nested, g4, {{.tss = 1, .tes = 6, .tss_peak = 990, .tes_peak = 3500, .reads = 3, .n_exons = 3,
                             .start = 990}},
               8, 0, "chr3");
    // This read belongs to the same clusters as the three above but starts at 900, where the
    // nested transcript itself begins, so it covers the bases from 900 to 999 that the container's
    // exon lacks.
    add_groups(nested, g4, {{.tss = 1, .tes = 6, .tss_peak = 990, .tes_peak = 3500, .reads = 1, .n_exons = 3,
                             .start = 900}},
               8, 0, "chr3");
    const uint64_t created = run();
    if (container_reads == 399) {
      EXPECT_EQ(created, 0u);
      EXPECT_EQ(count_of(g4, nested), 4);
      continue;
    }
    EXPECT_EQ(created, 1u);
    // The nested reads were added last, so the final four ids are theirs: three move to the new id
    // and the one that reaches the distinguishing stretch stays.
    const std::vector<int64_t> now = ids();
    EXPECT_EQ(std::vector<int64_t>(now.end() - 4, now.end()),
              (std::vector<int64_t>{first_new_id, first_new_id, first_new_id, nested}));
    EXPECT_EQ(count_of(g4, nested), 1);
    EXPECT_EQ(count_of(g4, first_new_id), 3);
    EXPECT_TRUE(has_line(log, "[Quilvane] Refused annotated IDs: 1 reads that reach the transcript's distinguishing "
                              "terminal sequence stay on it\n"))
        << log;
  }
}

TEST_F(EndVariants, ContradictedIdJoinsTheLargerOfEqualTargets) {
  // sibling_c's reads start 200 bp upstream of its annotated start; both
  // siblings carry a variant on the same clusters with equal reads and a
  // splice chain within 6 bp: the larger variant id takes the reads.
  add_groups(sibling_c, g5, {{.tss = 1, .tes = 1, .tss_peak = 9800, .tes_peak = 11500, .reads = 4, .start = 9800,
                              .end = 11500}},
             8, 0, "chr3");
  for (int64_t sibling : {sibling_1, sibling_2}) {
    add_groups(sibling, g5, {{.tss = 2, .tes = 1, .tss_peak = 9900, .tes_peak = 11500, .reads = 10, .start = 9900,
                              .end = 11500}},
               8, 0, "chr3");
    // These groups sit on the same pair of clusters as the reads of sibling_c and become the
    // variants it may join. The introns of the siblings end their first exon at 10200 and 10202,
    // against 10200 for sibling_c, so both are within the 6 bases, and three reads each leave the
    // id to decide.
    add_groups(sibling, g5, {{.tss = 1, .tes = 1, .tss_peak = 9800, .tes_peak = 11500, .reads = 3, .start = 9800,
                              .end = 11500}},
               8, 0, "chr3");
  }
  EXPECT_EQ(run(), 2u);  // the two variants; the join creates nothing
  const int64_t larger = first_new_id + 1;
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(reads.list[i].transcript_id, larger) << i;
  // The variant's own three reads plus the four that joined it.
  EXPECT_EQ(count_of(g5, larger), 7);
  EXPECT_EQ(count_of(g5, sibling_c), 0);
  EXPECT_TRUE(has_line(log, "[Quilvane] Annotated IDs contradicted by their reads: 1 transcript(s); 1 joined a group "
                            "of the same gene on the same TSS and TES clusters with a splice chain within 6 bp, 0 "
                            "became end variants\n"))
      << log;
}

TEST_F(EndVariants, CrossParentSpliceMerge) {
  // Transcripts 200 and 201 agree in gene, junction path and clusters, so they are one transcript
  // under two ids. The 60 reads of 200 outweigh the 40 of 201. The earlier start of 201 does not
  // matter, as it is a rule for ties.
  add_novel(200, 9, "7", 2, 1000, 3500);
  add_novel(201, 9, "7", 2, 990, 3500);
  add_novel(202, 10, "7", 2, 990, 3500);  // another gene: never merged
  add_groups(200, 9, {{.tss = 1, .tes = 1, .tss_peak = 1000, .tes_peak = 3500, .reads = 60}});
  add_groups(201, 9, {{.tss = 1, .tes = 1, .tss_peak = 1000, .tes_peak = 3500, .reads = 40}});
  add_groups(202, 10, {{.tss = 1, .tes = 1, .tss_peak = 1000, .tes_peak = 3500, .reads = 3}});
  // One read of the minor is not kept: it still follows the merge.
  AnnotationRow row;
  row.id = 201;
  // The minor's row comes first, so the check below also shows that the row is removed by its id
  // and not by its place.
  models.annotation_rows[1] = {row};
  row.id = 200;
  models.annotation_rows[1].push_back(row);
  flags.assign(reads.list.size(), 1);
  flags[99] = 0;
  EXPECT_EQ(run(), 0u);
  EXPECT_EQ(ids(), repeat({{200, 100}, {202, 3}}));
  // Of the 40 reads that move, one is not kept and is not counted: 60 + 39 = 99. The read ids
  // above still show 100, because the merge renames all reads of the minor.
  EXPECT_EQ(count_of(9, 200), 99);
  EXPECT_EQ(count_of(9, 201), 0);
  // The map leads from the id that disappeared to the one that took its reads.
  EXPECT_EQ(merged, (IdMap{{201, 200}}));
  ASSERT_EQ(models.novel_transcripts.size(), 2u);
  EXPECT_EQ(models.novel_transcripts[0].transcript_id, 200);
  EXPECT_EQ(models.novel_transcripts[1].transcript_id, 202);
  ASSERT_EQ(models.annotation_rows[1].size(), 1u);
  EXPECT_EQ(models.annotation_rows[1][0].id, 200);
  EXPECT_TRUE(has_line(log, "[Quilvane] Cross-parent splice merge: 1 minor transcript(s) (39 reads) merged"));
}

TEST_F(EndVariants, MergeTiesAndMonoExonKeys) {
  // Equal totals: the smaller start_pos is dominant.
  add_novel(200, 9, "7", 2, 1000, 3500);
  add_novel(201, 9, "7", 2, 990, 3500);
  add_groups(200, 9, {{.tss = 1, .tes = 1, .reads = 5}});
  add_groups(201, 9, {{.tss = 1, .tes = 1, .reads = 5}});
  // Mono-exon: keys from the fully clustered group with most reads, ties to
  // the smaller pair; 300 (3,4)+(5,6) ties -> "mono:3:4", 301 "mono:3:4".
  add_novel(300, 11, std::nullopt, 1, 5000, 6000);
  add_novel(301, 11, std::nullopt, 1, 5000, 6000);
  add_novel(302, 11, std::nullopt, 1, 5000, 6000);  // never both clusters: no key
  add_groups(300, 11, {{.tss = 5, .tes = 6, .reads = 3, .n_exons = 1}, {.tss = 3, .tes = 4, .reads = 3, .n_exons = 1}});
  add_groups(301, 11, {{.tss = 3, .tes = 4, .reads = 2, .n_exons = 1}});
  add_groups(302, 11, {{.tss = 3, .reads = 9, .n_exons = 1}});
  run();
  // Transcript 201 starts at 990 and wins the tie, so 200 goes into it. Transcript 300 has 6 reads
  // against the 2 of 301 and takes it over. 302 has the most reads of its gene but no TES cluster,
  // so it has no key and stays out of the map.
  EXPECT_EQ(merged, (IdMap{{200, 201}, {301, 300}}));
}

}  // namespace
