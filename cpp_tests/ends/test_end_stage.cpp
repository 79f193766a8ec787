// The TSS shape gate, the clustering stage, the join of reads with the
// revalidation, and reference end support.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>

#include "core/pool.h"
#include "core/strfmt.h"
#include "ends/reference_end_support.h"
#include "ends/tss_tes_clustering.h"
#include "ends_fixture.h"
#include "io/data_structures.h"
#include "io/genome_fasta.h"

namespace {

using namespace quilvane;
using ends_fixture::ReadList;
using ends_fixture::ReadSpec;
using ends_fixture::site_map;
using ends_fixture::StderrCapture;
using test_support::TempDir;
using test_support::write_text_file;

// Flattens a cluster into one line for comparison, with "-" for an optional value that is not set.
// Usage and TPM are included, so small numeric differences can show as well.
std::string describe(const TssTesCluster& c) {
  return strfmt("{} {} {}{} [{},{}] @{} n={} g={} f={} ds={} gc={} u={} fa={} pas={}/{} tpm={}", c.cluster_id,
                cluster_type_text(c.cluster_type), c.chromosome, strand_text(c.strand != 0), c.start, c.end,
                c.peak_site, c.read_count, c.gene_id.value_or("-"), int(c.feature), c.n_datasets_supporting,
                c.gene_count, c.usage, c.frac_a ? std::to_string(*c.frac_a) : "-", c.pas_signal.value_or("-"),
                c.pas_distance ? std::to_string(*c.pas_distance) : "-", c.tpm);
}
// The order is TSS/TES cluster id, TSS/TES peak, tail length, label, supported flag, TSS/TES
// feature. "1/3 1000/5000 20 - 1 1/0" is thus a supported read with a tail of 20 and no label.
std::string describe(const ReadEndSupport& s) {
  auto opt = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
  return strfmt("{}/{} {}/{} {} {} {} {}/{}", opt(s.tss_cluster_id), opt(s.tes_cluster_id), opt(s.tss_peak),
                opt(s.tes_peak), s.tail_length ? std::to_string(*s.tail_length) : "-", s.label.value_or("-"),
                s.supported, int(s.tss_feature), int(s.tes_feature));
}

// A table equal to this header alone means that no reference end was added.
const std::string kReferenceHeader =
    "cluster_id\tchrom\tstrand\ttype\treference_site\tobserved_peak\tindependent_reads\tfull_length_reads\t"
    "intact_end_reads\n";

// ---------------------------------------------------------------------------
// The TSS shape gate
// ---------------------------------------------------------------------------

struct GateFixture {
  FeatureRegionIndex features;
  GateFixture() {
    // One gene region covers 1 to 100000 on the plus strand, so windows in these tests are
    // assigned to gene G and compete within it.
    const Status added =
        add_feature_regions(features, {FeatureRegion{"chr1", "G", "", 1, 100000, 0, kGeneFeature}}, "test");
    EXPECT_TRUE(added.ok());
  }
  // Runs the gate on one plus-strand group with a read total of 1000, the base for TPM, and
  // without a trace.
  GroupTssResult run(const std::vector<ends_fixture::Site>& sites, const ClusteringConfig& config) const {
    const SiteGroup group{"chr1", 0, site_map(sites)};
    return tss_shape_gate(group, TssGateContext{config, features, 1000, nullptr});
  }
};

TEST(TssGate, ShapeTestsAndRescue) {
  const GateFixture gate;
  ClusteringConfig even_config;
  even_config.cluster_extent_cutoff = 1;
  even_config.tss_peak_window = 0;
  even_config.tss_peak_rescue_min_reads = 0;
  std::vector<ends_fixture::Site> even;
  // 21 sites with 3 reads each have no dominant position, so the pile fails on entropy and on peak
  // ratio, and both counters go up.
  for (int64_t p = 1000; p <= 1020; ++p) even.emplace_back(p, 3, 0);
  // Twelve reads spread evenly over three bases fail the entropy test, so whether the window
  // survives rests on the rescue.
  std::vector<ends_fixture::Site> three = {{1000, 4, 0}, {1001, 4, 0}, {1002, 4, 0}};
  std::vector<ends_fixture::Site> busy_downstream = three;
  for (int64_t p = 1003; p <= 1202; ++p) busy_downstream.emplace_back(p, 1, 0);  // below the site minimum
  // The second pile holds 15 reads against 12 in the first. Both fail on entropy and belong to G,
  // and just the stronger one is rescued.
  std::vector<ends_fixture::Site> two_windows = three;
  for (int64_t p = 3000; p <= 3002; ++p) two_windows.emplace_back(p, 5, 0);
  // Four one-read sites: too thin for the peak caller, a compact start.
  std::vector<ends_fixture::Site> compact_pile = {{1000, 5, 0}, {2000, 1, 0}, {2001, 1, 0}, {2002, 1, 0}, {2003, 1, 0}};
  ClusteringConfig compact;
  compact.compact_tss = true;
  // 1000 and 1002 give a width of 2, above the limit of 1. With 20 of 21 reads at one base, the
  // shape tests pass and width is the single reason for rejection.
  ClusteringConfig narrow;
  narrow.tss_peak_max_width = 1;
  narrow.cluster_extent_cutoff = 1;  // the window reaches the one-read site at 1002

  struct Case {
    const char* name;
    std::vector<ends_fixture::Site> sites;
    ClusteringConfig config;
    std::vector<int64_t> summits;
    uint64_t entropy, ratio, width, rescued;
  };
  // The counters tell how often a test failed, not how many windows were lost: "12 over 3 bp,
  // quiet downstream" has an entropy count of 1 and still keeps its summit through the rescue.
  const std::vector<Case> cases = {
      {"one site", {{1000, 5, 0}}, ClusteringConfig{}, {1000}, 0, 0, 0, 0},
      {"21 even sites", even, even_config, {}, 1, 1, 0, 0},
      {"12 over 3 bp, quiet downstream", three, ClusteringConfig{}, {1001}, 1, 0, 0, 1},
      {"12 over 3 bp, 200 downstream", busy_downstream, ClusteringConfig{}, {}, 1, 0, 0, 0},
      {"two of one gene", two_windows, ClusteringConfig{}, {3001}, 2, 0, 0, 1},
      {"width only", {{1000, 20, 0}, {1002, 1, 0}}, narrow, {}, 0, 0, 1, 0},
      {"compact start", compact_pile, compact, {1000, 2001}, 0, 0, 0, 0},
      {"compact starts off", compact_pile, ClusteringConfig{}, {1000}, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const GroupTssResult result = gate.run(c.sites, c.config);
    std::vector<int64_t> summits;
    // Summits are compared as an ordered list, so the order of the returned clusters is checked
    // too.
    for (const TssTesCluster& cluster : result.clusters) summits.push_back(cluster.peak_site);
    EXPECT_EQ(summits, c.summits) << c.name;
    EXPECT_EQ(result.entropy, c.entropy) << c.name;
    EXPECT_EQ(result.peak_ratio, c.ratio) << c.name;
    EXPECT_EQ(result.width, c.width) << c.name;
    EXPECT_EQ(result.rescued, c.rescued) << c.name;
  }
  const GroupTssResult one = gate.run({{1000, 5, 0}}, ClusteringConfig{});
  ASSERT_EQ(one.clusters.size(), 1u);
  EXPECT_EQ(one.clusters[0].start, 999);
  EXPECT_EQ(one.clusters[0].end, 1001);
  EXPECT_EQ(one.clusters[0].read_count, 5u);
  EXPECT_EQ(one.clusters[0].gene_id, std::optional<std::string>("G"));
  EXPECT_EQ(one.clusters[0].cluster_type, kTssCluster);
  // 5 reads of the 1000 passed by run, scaled to a million, give 5000.
  EXPECT_DOUBLE_EQ(one.clusters[0].tpm, 5000.0);
  // Below min_cluster_reads: counted, never traced.
  EXPECT_EQ(gate.run({{1000, 2, 0}}, ClusteringConfig{}).below_min_reads, 1u);
}

TEST(TssGate, TraceRowsAreSortedAndAppended) {
  TempDir dir("quilvane_trace");
  const std::string path = dir.file("trace.tsv");
  const GateFixture gate;
  TssGateTrace trace;
  // The two reads at 5000 are too few for a cluster and leave no row, which is why two rows are
  // expected below.
  const SiteGroup group{"chr1", 0, site_map({{1150, 5, 0}, {1000, 4, 0}, {1001, 4, 0}, {1002, 4, 0}, {5000, 2, 0}})};
  tss_shape_gate(group, TssGateContext{ClusteringConfig{}, gate.features, 100, &trace});
  ASSERT_EQ(trace.rows.size(), 2u);
  ASSERT_TRUE(write_tss_gate_trace(path, trace.rows).ok());
  // A second write with no rows shows that the file is appended to: it adds another header and an
  // empty line after the first table.
  ASSERT_TRUE(write_tss_gate_trace(path, {}).ok());
  const std::string header =
      "chrom\tstrand\twin_start\twin_end\tpeak\twin_count\tpeak_count\tentropy\tpeak_ratio\twidth\tdown_flank\t"
      "up_flank\tfeature\tgene\tstatus\n";
  // For the first row the peak ratio is 4 / 12 = 0.3333, and entropy is scaled so that an even
  // spread gives 1. Each window's reads appear in the other's flank: 5 downstream of the first, 12
  // upstream of the second.
  EXPECT_EQ(ends_fixture::read_file(path),
            header + "chr1\t+\t1000\t1002\t1001\t12\t4\t1.0000\t0.3333\t2\t5\t0\tGene\tG\tentropy\n" +
                "chr1\t+\t1149\t1151\t1150\t5\t5\t0.0000\t1.0000\t0\t0\t12\tGene\tG\tkept\n" + header + "\n");
}

// ---------------------------------------------------------------------------
// The stage
// ---------------------------------------------------------------------------

ClusteringEngine stage_engine(const std::string& output_dir) {
  // The shared annotation fixture keeps ownership of the index; the engine gets a raw pointer to
  // it. Genome, pool and trace path are left unset for the tests that need them.
  const ends_fixture::Annotation& annotation = ends_fixture::annotation();
  ClusteringEngine engine;
  engine.index = annotation.index.get();
  engine.annot_dir = annotation.annot_dir;
  engine.output_dir = output_dir;
  return engine;
}

// Five reads on T1 (+, 1000 -> 5000) and five on T2 (-, 30000 -> 20000) per dataset.
ReadList two_transcripts(const std::vector<std::string>& datasets, std::optional<double> fraction_as = std::nullopt) {
  ReadList list;
  for (const std::string& dataset : datasets) {
    // Start means the 5' end of the transcript, so the minus reads below have a start above their
    // end. The A fraction is set on the plus reads only, which lets a test affect one TES and keep
    // the other as a control.
    list.add({.dataset = dataset, .start = 1000, .end = 5000, .fraction_as = fraction_as, .transcript_id = 1}, 5);
    list.add({.dataset = dataset, .strand = 1, .start = 30000, .end = 20000, .transcript_id = 2}, 5);
  }
  return list;
}

// Runs the whole stage in its own output directory and captures stderr. The directory object ends
// with this function, so a test that reads output files has to set up its own engine.
Result<ClusteringResult> run_stage(const ReadList& list, const ClusteringConfig& config, const EndHints& hints,
                                   const CagePeaks* cage = nullptr, std::optional<std::string> genome = std::nullopt,
                                   std::string* log = nullptr, WorkerPool* pool = nullptr) {
  TempDir out("quilvane_stage");
  ClusteringEngine engine = stage_engine(out.path());
  engine.genome_path = std::move(genome);
  engine.pool = pool;
  StderrCapture capture;
  Result<ClusteringResult> result = cluster_transcript_ends(engine, list.reads, list.ranges, config, hints, cage);
  // The captured text is taken on each run and handed out when the caller asked for it.
  const std::string text = capture.take();
  if (log != nullptr) *log = text;
  return result;
}

TEST(ClusteringStage, IdsFeaturesAndUsage) {
  const ReadList list = two_transcripts({"d1"});
  std::string log;
  Result<ClusteringResult> result = run_stage(list, ClusteringConfig{}, EndHints{}, nullptr, std::nullopt, &log);
  ASSERT_TRUE(result.ok()) << format_core_error(result.error());
  ASSERT_EQ(result->tss_clusters.size(), 2u);
  ASSERT_EQ(result->tes_clusters.size(), 2u);
  // Five of the ten reads give a TPM of 500000, and five of the gene's five reads a usage of 1.
  EXPECT_EQ(describe(result->tss_clusters[0]),
            "1 TSS chr1+ [999,1001] @1000 n=5 g=G1 f=1 ds=1 gc=5 u=1 fa=- pas=-/- tpm=500000");
  EXPECT_EQ(describe(result->tss_clusters[1]),
            "2 TSS chr1- [29999,30001] @30000 n=5 g=G2 f=1 ds=1 gc=5 u=1 fa=- pas=-/- tpm=500000");
  // TES ids follow the TSS count.
  EXPECT_EQ(describe(result->tes_clusters[0]),
            "3 TES chr1+ [4999,5001] @5000 n=5 g=G1 f=0 ds=1 gc=5 u=1 fa=- pas=-/- tpm=500000");
  EXPECT_EQ(result->tes_clusters[1].cluster_id, 4);
  // There is one support record per read, in input order, so record 0 belongs to the first plus
  // read.
  ASSERT_EQ(result->end_support.size(), 10u);
  EXPECT_EQ(describe(result->end_support[0]), "1/3 1000/5000 20 - 1 1/0");
  EXPECT_NE(log.find("[Quilvane] Read support summary: 10/10 supported (100.0%)\n"), std::string::npos);
  EXPECT_NE(log.find("[Quilvane] Returning 2 TSS + 2 TES clusters for post-filter writing\n"), std::string::npos);
  EXPECT_EQ(log.find("Replication filter"), std::string::npos);  // one dataset
}

TEST(ClusteringStage, ReplicationDropsARichEndsWithoutSignalOnlyWithTwoDatasets) {
  for (const std::vector<std::string>& datasets : {std::vector<std::string>{"d1"}, std::vector<std::string>{"d1", "d2"}}) {
    // Both datasets support the plus TES equally, so its loss is not a matter of missing
    // replicates. It has an A fraction of 0.9 and no poly(A) signal, as no genome is given.
    const ReadList list = two_transcripts(datasets, 0.9);
    Result<ClusteringResult> result = run_stage(list, ClusteringConfig{}, EndHints{});
    ASSERT_TRUE(result.ok());
    // With one dataset the filter does not run and both ends stay. With two, the minus TES
    // remains, and back() finds it in either case.
    ASSERT_EQ(result->tes_clusters.size(), datasets.size() == 1 ? 2u : 1u) << datasets.size();
    EXPECT_EQ(result->tes_clusters.back().strand, 1);  // the minus TES carries no A fraction
    EXPECT_EQ(result->tss_clusters.size(), 2u);
  }
}

TEST(ClusteringStage, PolyASignalNeedsAGenome) {
  TempDir dir("quilvane_genome");
  // A background of C alone holds no other AATAAA, so the planted copy is the one the search can
  // return.
  std::string sequence(6000, 'C');
  sequence.replace(4975 - 1, 6, "AATAAA");  // 1-based 4975..4980, upstream of the 3' end at 5000
  std::string fasta = ">chr1\n";
  for (size_t i = 0; i < sequence.size(); i += 60) fasta += sequence.substr(i, 60) + "\n";
  write_text_file(dir.file("genome.fa"), fasta);
  // The index line must match the file written above: 6000 bases, first base at byte 6 after
  // ">chr1" and its newline, then 60 bases in every 61 bytes.
  write_text_file(dir.file("genome.fa.fai"), "chr1\t6000\t6\t60\t61\n");
  Result<IndexedFasta> genome = open_indexed_fasta(dir.file("genome.fa"));
  ASSERT_TRUE(genome.ok());
  // The expected values come from the search function itself, which keeps this test on how the
  // stage passes them on.
  const PolyASignal expected = find_polya_signal(*genome, "chr1", 5000, false);
  ASSERT_TRUE(expected.found && expected.motif && expected.distance);
  EXPECT_EQ(*expected.motif, "AATAAA");

  const ReadList list = two_transcripts({"d1"});
  Result<ClusteringResult> without = run_stage(list, ClusteringConfig{}, EndHints{});
  ASSERT_TRUE(without.ok());
  EXPECT_FALSE(without->tes_clusters[0].pas_signal);
  EXPECT_FALSE(without->tes_clusters[0].pas_distance);
  // T2's ends at 20000 and 30000 lie past the 6000 bases of this genome, and the stage must still
  // succeed.
  Result<ClusteringResult> with = run_stage(list, ClusteringConfig{}, EndHints{}, nullptr, dir.file("genome.fa"));
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->tes_clusters[0].pas_signal, expected.motif);
  // The distance stored on the cluster is 6 more than the one find_polya_signal returns for the
  // same end, so the two are not interchangeable.
  EXPECT_EQ(with->tes_clusters[0].pas_distance, *expected.distance + 6);
  EXPECT_EQ(with->end_support[0].pas_signal, expected.motif);
  // A missing genome file fails the stage.
  EXPECT_FALSE(run_stage(list, ClusteringConfig{}, EndHints{}, nullptr, dir.file("absent.fa")).ok());
}

TEST(ClusteringStage, ExclusionCountersPerReason) {
  ReadList list;
  // Reads 0 to 4 have no defect and hold up both clusters while each later read is rejected for
  // its own reason.
  list.add({.start = 1000, .end = 5000}, 5);
  for (int k = 0; k < 5; ++k) list.add({.start = 1000, .end = 5000, .fraction_as = 0.25});  // 5..9: hint sets
  list.add({.start = 1000, .end = 5000, .polya_length = std::nullopt});                        // 10: no tail, spliced
  list.add({.start = 1000, .end = 5000, .long_three_prime_clip = true});                       // 11
  list.add({.start = 2000, .end = 5000});                                                      // 12: no CAGE
  EndHints hints;
  // The hint sets hold read indexes. Each names a single read, so every counter in the log line
  // should be exactly 1; adding a read above read 5 would shift them all.
  hints.internal_priming.insert(5);
  hints.five_prime_truncated.insert(6);
  hints.three_prime_truncated.insert(7);
  hints.is_degraded_5p.insert(8);
  hints.is_degraded_3p.insert(9);
  TempDir dir("quilvane_cage");
  // The peak lies around 1000, so read 12, which starts at 2000, is the one without CAGE support.
  write_text_file(dir.file("cage.bed"), "chr1\t990\t1010\tp\t0\t+\n");
  StderrCapture capture;
  Result<CagePeaks> cage = load_cage_peaks(dir.file("cage.bed"));
  // Messages from loading the peaks are taken and dropped here, so they do not mix with the stage
  // log checked below.
  capture.take();
  ASSERT_TRUE(cage.ok());
  ClusteringConfig config;
  // This setting makes read 10, spliced and without a tail, drop out of the TSS count as well as
  // the TES count.
  config.tss_needs_tail = true;
  std::string log;
  Result<ClusteringResult> result = run_stage(list, config, hints, &*cage, std::nullopt, &log);
  ASSERT_TRUE(result.ok());
  EXPECT_NE(log.find("[Quilvane]   Filtered from counting: 1 internal-priming (TES), 1 5prime-truncated (TSS), 1 "
                     "3prime-truncated (TES), 1 degraded-5p (TSS), 1 degraded-3p (TES), 1 no-polyA (TES), 1 no-CAGE "
                     "(TSS), 1 spliced without tail (TSS), 1 unaligned before the tail (TES)\n"),
            std::string::npos)
      << log;
  ASSERT_EQ(result->tss_clusters.size(), 1u);
  EXPECT_EQ(result->tss_clusters[0].read_count, 9u);  // 13 reads less 6, 8, 10 and 12
  ASSERT_EQ(result->tes_clusters.size(), 1u);
  EXPECT_EQ(result->tes_clusters[0].read_count, 8u);  // 13 less 5, 7, 9, 10 and 11
  // Excluded reads still give their A fraction.
  EXPECT_EQ(result->tes_clusters[0].frac_a, std::optional<double>(0.25));
  // An excluded read still joins the clusters and gets a record, whose label names the reason.
  EXPECT_EQ(result->end_support[8].label, std::optional<std::string>("degraded_5p"));
  EXPECT_EQ(result->end_support[10].label, std::optional<std::string>("no_polya_tail"));
  EXPECT_EQ(result->end_support[12].label, std::optional<std::string>("no_cage_overlap"));
}

TEST(ClusteringStage, GateTraceAndReferenceTable) {
  TempDir dir("quilvane_trace");
  const std::string trace = dir.file("gate.tsv");
  const ReadList list = two_transcripts({"d1"});
  ClusteringConfig config;
  config.reference_end_support = true;
  // The reference table is read after the run, so the output directory has to live in this test
  // and run_stage cannot be used.
  TempDir out("quilvane_stage");
  ClusteringEngine engine = stage_engine(out.path());
  engine.tss_gate_trace = trace;
  StderrCapture capture;
  Result<ClusteringResult> result = cluster_transcript_ends(engine, list.reads, list.ranges, config, EndHints{}, nullptr);
  const std::string log = capture.take();
  ASSERT_TRUE(result.ok());
  EXPECT_NE(log.find("[Quilvane]   TSS gate trace: 2 peaks -> " + trace + "\n"), std::string::npos) << log;
  const std::string table = ends_fixture::read_file(trace);
  // Three line ends are the header and one row for each TSS peak.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 3);
  // Every reference site already has its cluster: only the header.
  EXPECT_EQ(ends_fixture::read_file(out.file("reference_end_support.tsv")), kReferenceHeader);
}

TEST(ClusteringStage, IdenticalAcrossPoolSizes) {
  // A fixed seed makes the reads the same for every pool size and every run.
  std::mt19937_64 random(7);
  ReadList list;
  for (const char* dataset : {"a", "b"}) {
    for (int k = 0; k < 3000; ++k) {
      const bool minus = random() % 2 == 1;
      // The noise is drawn for every read, used or not, so the number of draws does not depend on
      // whether a read is scattered.
      const int64_t noise = static_cast<int64_t>(random() % 2000);
      const bool scattered = random() % 10 == 0;
      ReadSpec spec{.dataset = dataset, .strand = static_cast<uint8_t>(minus ? 1 : 0)};
      // Starts vary by up to 8 bases and ends by up to 29, which gives dense piles; about one read
      // in ten then has its end moved by up to 1999 bases, which adds sparse sites.
      spec.start = minus ? 30000 - static_cast<int64_t>(random() % 9) : 1000 + static_cast<int64_t>(random() % 9);
      spec.end = minus ? 20000 + static_cast<int64_t>(random() % 30) : 5000 - static_cast<int64_t>(random() % 30);
      if (scattered) spec.end += noise;
      if (random() % 2 == 0) spec.polya_length = std::nullopt;
      spec.fraction_as = static_cast<double>(random() % 100) / 100.0;
      list.add(spec);
    }
  }
  ClusteringConfig config;
  // About half the reads have no tail, and this keeps them in play.
  config.require_polya_tail = false;
  std::string reference;
  for (size_t workers : {1, 2, 8}) {
    WorkerPool pool(workers);
    std::string text;
    // ASSERT_TRUE in this lambda leaves the lambda only, so after a failed run the comparison
    // below still executes, with an empty text.
    pool.run([&] {
      Result<ClusteringResult> result = run_stage(list, config, EndHints{}, nullptr, std::nullopt, nullptr, &pool);
      ASSERT_TRUE(result.ok());
      for (const TssTesCluster& c : result->tss_clusters) text += describe(c) + "\n";
      for (const TssTesCluster& c : result->tes_clusters) text += describe(c) + "\n";
      for (const ReadEndSupport& s : result->end_support) text += describe(s) + "\n";
    });
    // The run with one worker sets the reference. Later runs must match it character for
    // character, usage and TPM included, so results may not depend on how the work is divided.
    if (reference.empty()) reference = text;
    EXPECT_EQ(text, reference) << workers << " workers";
  }
  // Guards against the case where every run yields an empty text and the comparison passes for
  // nothing.
  EXPECT_GT(reference.size(), 1000u);
}

// ---------------------------------------------------------------------------
// Joining reads and revalidation
// ---------------------------------------------------------------------------

TssTesCluster cluster(int64_t id, uint8_t type, int64_t peak) {
  // Start and end are left at their defaults, so joins in the tests below go by the peak position.
  TssTesCluster c;
  c.cluster_id = id;
  c.cluster_type = type;
  c.chromosome = "chr1";
  c.peak_site = peak;
  c.feature = type == kTssCluster ? kFivePrimeUtr : kThreePrimeUtr;
  c.pas_signal = type == kTesCluster ? std::optional<std::string>("AATAAA") : std::nullopt;
  return c;
}

TEST(ReadJoin, ReachTiesAndLabels) {
  const std::vector<TssTesCluster> tss = {cluster(1, kTssCluster, 1000), cluster(2, kTssCluster, 1100)};
  const std::vector<TssTesCluster> tes = {cluster(3, kTesCluster, 5000)};
  const ClusterIndex tss_index = build_cluster_index(tss);
  const ClusterIndex tes_index = build_cluster_index(tes);
  EndHints hints;
  // The position in each case picks the hints: 0 is degraded at both ends, 1 at the 3' end, and 2
  // has no hint.
  hints.is_degraded_5p.insert(0);
  hints.is_degraded_3p.insert(0);
  hints.is_degraded_3p.insert(1);
  TempDir dir("quilvane_cage");
  // Ends at 1001, so a read starting at 1040 lies outside the peak itself and still passes, while
  // one at 1100 does not.
  write_text_file(dir.file("cage.bed"), "chr1\t900\t1001\tp\t0\t+\n");
  StderrCapture capture;
  Result<CagePeaks> cage = load_cage_peaks(dir.file("cage.bed"));
  capture.take();
  ClusteringConfig config;

  struct Case {
    const char* name;
    ReadSpec read;
    uint64_t position;
    bool with_cage;
    bool require_tail;
    std::string expected;
  };
  // The reach of 50 is inclusive: 1150 joins the peak at 1100 and 1151 does not. 1050 is 50 from
  // both TSS peaks and takes the higher one. A tail length of 0 is a known value and is not
  // replaced by the soft clip, whereas an unset one is. With the tail requirement off, a TSS alone
  // is enough for support. 255 stands for a side without a cluster.
  const std::vector<Case> cases = {
      {"degraded both, no tail", {.start = 1000, .end = 5000, .polya_length = std::nullopt}, 0, false, true,
       "1/3 1000/5000 - degraded_5p_3p 0 1/0"},
      {"degraded 3p", {.start = 1000, .end = 5000}, 1, false, true, "1/3 1000/5000 20 degraded_3p 0 1/0"},
      {"no tail", {.start = 1000, .end = 5000, .polya_length = 0, .polya_softclip = 9}, 2, false, true,
       "1/3 1000/5000 0 no_polya_tail 0 1/0"},
      {"soft clip tail", {.start = 1000, .end = 5000, .polya_length = std::nullopt, .polya_softclip = 9}, 2, false,
       true, "1/3 1000/5000 9 - 1 1/0"},
      {"reach 50", {.start = 1150, .end = 5050}, 2, false, true, "2/3 1100/5000 20 - 1 1/0"},
      {"reach 51", {.start = 1151, .end = 5051}, 2, false, true, "-/- -/- 20 no_tes_cluster 0 255/255"},
      {"tie goes up", {.start = 1050, .end = 4000}, 2, false, false, "2/- 1100/- 20 - 1 1/255"},
      {"no cluster", {.start = 3000, .end = 4000}, 2, false, false, "-/- -/- 20 no_tss_tes_cluster 0 255/255"},
      {"cage", {.start = 1100, .end = 5000}, 2, true, true, "2/3 1100/5000 20 no_cage_overlap 0 1/0"},
      {"cage near", {.start = 1040, .end = 5000}, 2, true, true, "1/3 1000/5000 20 - 1 1/0"},
  };
  for (const Case& c : cases) {
    ReadList list;
    list.add(c.read);
    // The context is built for each case after this change, so one config can serve both settings.
    config.require_polya_tail = c.require_tail;
    const JoinContext context{tss_index, tes_index, hints, c.with_cage ? &*cage : nullptr, config};
    EXPECT_EQ(describe(label_end_support(list.reads[0], c.position, context)), c.expected) << c.name;
  }
}

TEST(ReadJoin, WeakClusterCascadesIntoAZombie) {
  const std::vector<TssTesCluster> tss = {cluster(1, kTssCluster, 1000), cluster(2, kTssCluster, 2000)};
  const std::vector<TssTesCluster> tes = {cluster(3, kTesCluster, 5000)};
  std::vector<ReadEndSupport> records(8);
  // TSS 1 gets reads 0 and 1, TSS 2 the other six, and TES 3 all eight.
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].supported = true;
    records[i].tes_cluster_id = 3;
    records[i].tss_cluster_id = i < 2 ? 1 : 2;
  }
  records[7].supported = false;  // rejected at the join: never revoked
  records[7].label = "no_polya_tail";
  EndHints hints;
  // The bypass keeps read 0 from going with read 1 as weak, but does not save it once it is the
  // last read of TSS 1.
  hints.known_bypass.insert(0);
  StderrCapture capture;
  const RevalidationSummary summary = revalidate_clusters(records, tss, tes, hints, ClusteringConfig{});
  EXPECT_EQ(records[1].label, std::optional<std::string>("weak_zombie_tss_cluster"));
  EXPECT_EQ(records[0].label, std::optional<std::string>("zombie_tss_cluster"));
  EXPECT_FALSE(records[0].supported);
  EXPECT_TRUE(records[2].supported);
  EXPECT_EQ(records[7].label, std::optional<std::string>("no_polya_tail"));
  // Read 7 was unsupported from the start and is not counted. The three iterations fit one that
  // revokes read 1, one that revokes read 0 and a last one that changes nothing.
  EXPECT_EQ(summary.revoked, 2u);
  EXPECT_EQ(summary.iterations, 3u);
  EXPECT_EQ(summary.zombie_tss, 1u);
  // TES 3 loses two reads and still has five supported ones, so the cascade stops on the TSS side.
  EXPECT_EQ(summary.zombie_tes, 0u);
}

TEST(ReadJoin, ZombieLabelsPerSide) {
  const std::vector<TssTesCluster> tss = {cluster(1, kTssCluster, 1000), cluster(2, kTssCluster, 2000)};
  const std::vector<TssTesCluster> tes = {cluster(3, kTesCluster, 5000), cluster(4, kTesCluster, 6000)};
  std::vector<ReadEndSupport> records(9);
  // Marks read i as supported with the given TSS and TES cluster, either of which may be absent.
  auto set = [&](size_t i, std::optional<int64_t> t, std::optional<int64_t> e) {
    records[i].supported = true;
    records[i].tss_cluster_id = t;
    records[i].tes_cluster_id = e;
  };
  set(0, 1, 3);                                   // both zombies
  set(1, 2, 4);                                   // both sound
  // Reads joined on one side only still count for that side: TSS 2 and TES 4 reach four reads
  // each, while TSS 1 and TES 3 have read 0 alone.
  for (size_t i = 2; i < 5; ++i) set(i, 2, std::nullopt);
  for (size_t i = 5; i < 8; ++i) set(i, std::nullopt, 4);
  set(8, std::nullopt, std::nullopt);
  StderrCapture capture;
  revalidate_clusters(records, tss, tes, EndHints{}, ClusteringConfig{});
  EXPECT_EQ(records[0].label, std::optional<std::string>("zombie_tss_tes_cluster"));
  EXPECT_TRUE(records[1].supported);
  // A read without any cluster has no zombie to lose its support to, so revalidation leaves it as
  // it was.
  EXPECT_TRUE(records[8].supported);
}

// ---------------------------------------------------------------------------
// Reference end support
// ---------------------------------------------------------------------------

struct ReferenceRun {
  std::vector<TssTesCluster> tss, tes;
  std::string table;
  uint64_t dataset_count = 1;
};

// Takes the config by value, so switching on reference support here does not reach the caller. The
// clusters passed in stand for those already found by the stage.
ReferenceRun run_reference(const ReadList& list, ClusteringConfig config, std::vector<TssTesCluster> tss = {},
                           uint64_t dataset_count = 1) {
  TempDir dir("quilvane_reference");
  ReferenceRun run;
  run.tss = std::move(tss);
  // The indexes are built once the given TSS clusters are in place. The state refers to these
  // lists and indexes, so what the call adds shows up in run and is checked below.
  ClusterIndex tss_index = build_cluster_index(run.tss), tes_index = build_cluster_index(run.tes);
  config.reference_end_support = true;
  ReferenceEndState state{run.tss, run.tes, tss_index, tes_index, config, dataset_count, list.reads.size()};
  FeatureRegionIndex features;
  const std::string path = dir.file("reference_end_support.tsv");
  const Status status = write_reference_end_support(state, *ends_fixture::annotation().index, list.reads, EndHints{},
                                                    nullptr, features, nullptr, 0.5, path);
  EXPECT_TRUE(status.ok());
  run.table = ends_fixture::read_file(path);
  // The indexes were rebuilt from the extended lists.
  size_t indexed = 0;
  // The entries over all groups must equal the number of clusters, old and new together.
  for (const auto& [key, group] : tss_index.groups) indexed += group.entries.size();
  EXPECT_EQ(indexed, run.tss.size());
  return run;
}

TEST(ReferenceEndSupport, WindowsSingletonsAndCoveredSites) {
  // Two reads 21 bp apart at T1's start (1000): no window of two.
  ReadList apart;
  apart.add({.start = 1000, .end = 5000, .transcript_id = 1});
  apart.add({.start = 1021, .end = 5000, .transcript_id = 1});
  ClusteringConfig config;
  // Both starts lie within 25 of the reference site, so the missing TSS is due to the distance
  // between the reads.
  config.reference_end_window = 25;
  ReferenceRun run = run_reference(apart, config);
  EXPECT_EQ(run.tss.size(), 0u);
  // Both reads end at 5000, so the TES is added although the TSS is not, and it takes id 1 as
  // there are no earlier clusters.
  EXPECT_EQ(run.table, kReferenceHeader + "1\tchr1\t+\tTES\t5000\t5000\t2\t2\t0\n");
  config.known_singleton_ends = true;
  run = run_reference(apart, config);
  ASSERT_EQ(run.tss.size(), 1u);
  // With singletons allowed one read is enough. The reads still do not combine, and the one
  // exactly at 1000 gives the peak and a count of 1.
  EXPECT_EQ(run.tss[0].peak_site, 1000);
  EXPECT_EQ(run.tss[0].read_count, 1u);
  EXPECT_EQ(run.tss[0].cluster_type, kTssCluster);

  // A read whose 3' end is W + 1 from the reference supports neither end.
  ReadList off;
  off.add({.start = 1000, .end = 5026, .transcript_id = 1}, 3);
  EXPECT_EQ(run_reference(off, ClusteringConfig{}).table, kReferenceHeader);

  // An existing TSS peak 25 bp from the site covers it; 26 bp does not.
  ReadList near;
  near.add({.start = 1002, .end = 5000, .transcript_id = 1}, 3);
  for (int64_t peak : {1025, 1026}) {
    // The distance runs from the reference site at 1000, not from the reads at 1002. A peak at
    // 1026 is 24 from the reads and still does not cover the site.
    TssTesCluster existing = cluster(7, kTssCluster, peak);
    const ReferenceRun covered = run_reference(near, ClusteringConfig{}, {existing});
    EXPECT_EQ(covered.tss.size(), peak == 1025 ? 1u : 2u) << peak;
    if (peak == 1026) {
      EXPECT_EQ(covered.tss[1].cluster_id, 8);  // after the largest id
      EXPECT_EQ(covered.tss[1].read_count, 3u);
    }
  }
  // Novel transcripts (above the annotated base) support nothing.
  ReadList novel;
  novel.add({.start = 1000, .end = 5000, .transcript_id = 99}, 3);
  EXPECT_EQ(run_reference(novel, ClusteringConfig{}).table, kReferenceHeader);
}

TEST(ReferenceEndSupport, IncompleteMatchesSupportTheirIntactEnd) {
  // Hint 1|2: an ISM-prefix read keeps the transcript's 5' end; 1|4 its 3' end.
  ReadList list;
  // These two reads support the 5' end and the three below the 3' end; the last read is full
  // length and supports both.
  list.add({.start = 1000, .end = 3000, .transcript_id = 1, .hint_flags = 1 | 2}, 2);
  list.add({.start = 2500, .end = 5000, .transcript_id = 1, .hint_flags = 1 | 4}, 3);
  list.add({.start = 1001, .end = 5001, .transcript_id = 1});
  ClusteringConfig config;
  EXPECT_EQ(run_reference(list, config).table, kReferenceHeader);  // ISM reads off: one full read is too few
  config.ism_intact_end_support = true;
  const ReferenceRun run = run_reference(list, config);
  // TES support is 1 full-length read plus 3 intact ends, TSS support 1 plus 2. Peaks fall on the
  // most common position, 1000 and 5000, not on the single read one base off.
  EXPECT_EQ(run.table, kReferenceHeader + "1\tchr1\t+\tTES\t5000\t5000\t4\t1\t3\n" +
                           "2\tchr1\t+\tTSS\t1000\t1000\t3\t1\t2\n");
  ASSERT_EQ(run.tes.size(), 1u);
  // An A fraction belongs to 3' ends, so the new TES has one and the new TSS does not.
  EXPECT_EQ(run.tes[0].frac_a, std::optional<double>(0.0));
  EXPECT_FALSE(run.tss[0].frac_a);
}

TEST(ReferenceEndSupport, HintedEndsAreNotUsable) {
  ReadList list;
  list.add({.start = 1000, .end = 5000, .transcript_id = 1}, 3);
  TempDir dir("quilvane_reference");
  std::vector<TssTesCluster> tss, tes;
  ClusterIndex tss_index, tes_index;
  ClusteringConfig config;
  ReferenceEndState state{tss, tes, tss_index, tes_index, config, 1, list.reads.size()};
  EndHints hints;
  hints.five_prime_truncated.insert(0);  // a full-length read needs both ends
  // Two of the three reads are now unusable, and the one left is too few for a new cluster.
  hints.is_degraded_3p.insert(1);
  FeatureRegionIndex features;
  ASSERT_TRUE(write_reference_end_support(state, *ends_fixture::annotation().index, list.reads, hints, nullptr,
                                          features, nullptr, 0.5, dir.file("r.tsv"))
                  .ok());
  EXPECT_EQ(ends_fixture::read_file(dir.file("r.tsv")), kReferenceHeader);
  // The output file cannot be created: an IO error.
  EXPECT_EQ(write_reference_end_support(state, *ends_fixture::annotation().index, list.reads, hints, nullptr,
                                        features, nullptr, 0.5, dir.file("missing/r.tsv"))
                .error()
                .kind,
            ErrorKind::Io);
}

TEST(ReferenceEndSupport, ReplicationOverFourDatasets) {
  struct Case {
    std::vector<std::pair<std::string, uint64_t>> reads;  // dataset, reads at T1's ends
    bool created;
  };
  // Two reads in one of four datasets are too few. Two reads in each of two datasets suffice, and
  // so do five in a single one, but 2 + 1 does not, although two datasets are present.
  for (const Case& c : {Case{{{"a", 2}}, false}, Case{{{"a", 2}, {"b", 2}}, true}, Case{{{"a", 5}}, true},
                        Case{{{"a", 2}, {"b", 1}}, false}}) {
    ReadList list;
    for (const auto& [dataset, count] : c.reads)
      list.add({.dataset = dataset, .start = 1000, .end = 5000, .transcript_id = 1}, count);
    // The dataset count of 4 is passed separately; the list itself holds reads from one or two.
    const ReferenceRun run = run_reference(list, ClusteringConfig{}, {}, 4);
    EXPECT_EQ(run.tss.size(), c.created ? 1u : 0u) << c.reads.size();
    EXPECT_EQ(run.tes.size(), c.created ? 1u : 0u);
  }
}

}  // namespace
