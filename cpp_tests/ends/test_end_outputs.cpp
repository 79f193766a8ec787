// The cluster directory: layout, table and BED formats, per-sample and
// per-treatment files, count tracks and the BigWig converter.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>

#include "core/strfmt.h"
#include "ends/bigwig_tracks.h"
#include "ends/tss_tes_clustering.h"
#include "ends_fixture.h"
#include "io/parquet_io.h"

namespace {

using namespace quilvane;
using ends_fixture::read_file;
using ends_fixture::ReadList;
using ends_fixture::ReadSpec;
using ends_fixture::StderrCapture;
using test_support::TempDir;
using test_support::write_text_file;
namespace fs = std::filesystem;

// Every file under `dir`, relative, with its bytes.
std::map<std::string, std::string> tree(const std::string& dir) {
  // Relative names and a sorted map make two trees comparable with `==` even when they were
  // written under different parents.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string relative = fs::relative(entry.path(), dir).string();
    // Directories get a fixed marker, so that an empty one such as "counts" still shows up in a
    // comparison.
    files[relative] = entry.is_directory() ? "<dir>" : read_file(entry.path().string());
  }
  return files;
}
std::set<std::string> names(const std::map<std::string, std::string>& files) {
  std::set<std::string> out;
  for (const auto& [name, bytes] : files) out.insert(name);
  return out;
}

// PATH holding only `dir` while alive.
class PathOverride {
 public:
  // PATH is copied into a string before `setenv`, which may invalidate the pointer that `getenv`
  // returned. The change holds for the whole process and is inherited by child processes, which is
  // how a test decides whether a converter is found.
  explicit PathOverride(const std::string& dir) : old_(getenv("PATH") ? getenv("PATH") : "") {
    setenv("PATH", dir.c_str(), 1);
  }
  // Restores the old value at the end of the scope, which is why the tests wrap a run in braces. A
  // PATH that was unset before comes back as an empty one.
  ~PathOverride() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// A stand-in converter: records its arguments, one a line, into $RECORD,
// begins its third argument and exits with $STATUS.
void write_stand_in(const std::string& dir) {
  const std::string path = dir + "/bedGraphToBigWig";
  // The argument count comes before the arguments, so an argument split at a blank would be
  // noticed. Output is appended, which lets one record hold several calls. The file begun in "$3"
  // gives the caller something to remove when the status is not 0.
  write_text_file(path,
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$#\" \"$@\" >> \"$RECORD\"\n"
                  "printf 'part' > \"$3\"\n"
                  "exit \"$STATUS\"\n");
  // Without the execute bit the script could not be started, and the tests would see a missing
  // converter instead of a failing one.
  chmod(path.c_str(), 0755);
}

// Start, end and peak are 1-based and inclusive. The value 123.456789 has more digits than the BED
// files print, so their rounding to 123.4568 is visible, and the feature follows from the type.
TssTesCluster cluster(int64_t id, uint8_t type, int64_t start, int64_t end, int64_t peak, uint8_t strand = 0) {
  TssTesCluster c;
  c.cluster_id = id;
  c.cluster_type = type;
  c.chromosome = "chr1";
  c.start = start;
  c.end = end;
  c.peak_site = peak;
  c.strand = strand;
  c.read_count = 4;
  c.tpm = 123.456789;
  c.usage = 0.5;
  c.gene_count = 8;
  c.feature = type == kTssCluster ? kFivePrimeUtr : kThreePrimeUtr;
  return c;
}

// The inputs of one run. `reads`, `kept` and `support` are parallel: entry i of each describes the
// same read, so they have to grow together, as `add` makes them. The two default clusters carry
// the ids 1 and 2 and the peaks that `add` refers to.
struct OutputRun {
  std::vector<TssTesCluster> tss = {cluster(1, kTssCluster, 1, 3, 2)};
  std::vector<TssTesCluster> tes = {cluster(2, kTesCluster, 4999, 5001, 5000)};
  ReadList reads;
  std::vector<uint8_t> kept;
  std::vector<ReadEndSupport> support;
  // The references of the run's BAM headers.
  std::vector<std::pair<std::string, int64_t>> chromosome_sizes = {{"chr1", 10000}, {"chr2", 500}};
  // Where the run swaps the cluster directory in, when it is built elsewhere.
  std::optional<std::string> shown_dir;

  // A kept read of `dataset` joined to both clusters (or to none).
  void add(const std::string& dataset, bool joined = true, uint8_t strand = 0) {
    reads.add(ReadSpec{.dataset = dataset, .strand = strand, .start = 2, .end = 5000});
    kept.push_back(1);
    ReadEndSupport s;
    // An unjoined read leaves its support entry empty but still counts as kept. It adds nothing to
    // a cluster's reads, yet it enlarges the total that counts per million are divided by.
    if (joined) {
      s.tss_cluster_id = 1;
      s.tss_peak = 2;
      s.tes_cluster_id = 2;
      s.tes_peak = 5000;
    }
    support.push_back(s);
  }
  Status write(const std::string& output_dir, std::optional<std::string> genome = std::nullopt, bool tracks = true,
               std::string* log = nullptr) const {
    // The messages are taken up here even if the caller did not ask for them. `log` is replaced,
    // not appended to, so a test can reuse one string and see just the latest run.
    StderrCapture capture;
    const Status status =
        write_cluster_outputs(cluster_directory(output_dir), shown_dir.value_or(cluster_directory(output_dir)), tss,
                              tes, reads.reads, kept, support, std::move(genome), chromosome_sizes, tracks);
    const std::string text = capture.take();
    if (log != nullptr) *log = text;
    return status;
  }
};

TEST(ClusterOutputs, DirectoryBesideTheResults) {
  struct Case {
    std::string output;
    std::string expected;
  };
  // A trailing slash is ignored and the "_quilvane_db" ending is replaced; any other name just
  // gets the new ending. "/data/_quilvane_db", a name that is not UTF-8, "/" and ".." leave an
  // empty stem, and "/data/.." stays in /data instead of moving to its parent.
  for (const Case& c : {Case{"/data/s1_quilvane_db", "/data/s1_TSS_TES_Clusters"},
                        Case{"/data/s1_quilvane_db/", "/data/s1_TSS_TES_Clusters"},
                        Case{"s1_quilvane_db", "s1_TSS_TES_Clusters"}, Case{"/data/_quilvane_db", "/data/_TSS_TES_Clusters"},
                        Case{"/data/run", "/data/run_TSS_TES_Clusters"},
                        Case{"/data/x\xff", "/data/_TSS_TES_Clusters"}, Case{"/", "/_TSS_TES_Clusters"},
                        Case{"/data/..", "/data/_TSS_TES_Clusters"}}) {
    EXPECT_EQ(cluster_directory(c.output), c.expected) << c.output;
  }
}

TEST(ClusterOutputs, LayoutFormatsAndTable) {
  TempDir dir("quilvane_outputs");
  OutputRun run;
  // Five decimals are given so that the two formats can be told apart: the BED file rounds to
  // 0.1235, while the table must return 0.12346.
  run.tes[0].frac_a = 0.12346;
  run.tes[0].pas_signal = "AATAAA";
  run.tes[0].pas_distance = 27;
  run.tes.push_back(cluster(3, kTesCluster, 7000, 7002, 7001, 1));
  run.tes[1].gene_id = "17";
  // The datasets are added in reverse order, so the log's ["a", "b"] proves sorting and not the
  // order of arrival.
  run.add("b");
  run.add("a");
  const std::string output = dir.file("s1_quilvane_db");
  std::string log;
  ASSERT_TRUE(run.write(output, std::nullopt, true, &log).ok());
  const std::string clusters = dir.file("s1_TSS_TES_Clusters");
  // The comparison is exact, so an extra file fails as well. Each dataset is its own treatment
  // here, hence the same four names twice, and "counts" exists but is empty because there is no
  // genome.
  EXPECT_EQ(names(tree(clusters)),
            (std::set<std::string>{"tss_tes_clusters.parquet", "tss_clusters.bed", "tes_clusters.bed", "sample",
                                   "sample/a_tes.bed", "sample/a_tss.bed", "sample/b_tes.bed", "sample/b_tss.bed",
                                   "dataset", "dataset/a_tes.bed", "dataset/a_tss.bed", "dataset/b_tes.bed",
                                   "dataset/b_tss.bed", "counts"}));
  // BED starts are 0-based, so the cluster 1..3 is written as 0 and 3, while the peak column keeps
  // its 1-based 2. A missing gene is ".".
  EXPECT_EQ(read_file(clusters + "/tss_clusters.bed"),
            "chr1\t0\t3\t2\t4\t+\tfive_prime_utr\t.\t123.4568\t8\t0.5000\t.\n");
  // TES lines have two columns more than TSS lines, the A fraction and the signal, placed before
  // the last one. The distance of 27 is not among them and is checked through the table below.
  EXPECT_EQ(read_file(clusters + "/tes_clusters.bed"),
            "chr1\t4998\t5001\t5000\t4\t+\tthree_prime_utr\t.\t123.4568\t8\t0.5000\t0.1235\tAATAAA\t.\n"
            "chr1\t6999\t7002\t7001\t4\t-\tthree_prime_utr\t17\t123.4568\t8\t0.5000\t.\t.\t.\n");
  // Group files: the group's reads and counts per million.
  EXPECT_EQ(read_file(clusters + "/sample/a_tss.bed"),
            "chr1\t0\t3\t2\t1\t+\tfive_prime_utr\t.\t1000000.0000\t8\t0.5000\t.\n");
  EXPECT_NE(log.find("[Quilvane] Datasets: [\"a\", \"b\"]\n"), std::string::npos);
  EXPECT_NE(log.find("[Quilvane] Wrote 3 TSS/TES clusters to " + clusters + "/tss_tes_clusters.parquet\n"),
            std::string::npos);
  EXPECT_NE(log.find("[Quilvane] Wrote 4 per-sample BED files to " + clusters + "/sample\n"), std::string::npos);
  EXPECT_NE(log.find("[Quilvane] Treatment groups:\n  a → [\"a\"]\n  b → [\"b\"]\n"), std::string::npos);
  EXPECT_NE(log.find("[Quilvane] Warning: No genome path set, skipping bedGraph output\n"), std::string::npos);

  Result<Table> table = read_parquet_table(clusters + "/tss_tes_clusters.parquet");
  ASSERT_TRUE(table.ok());
  // Column order and nullability are compared as well as names and types. The checks below address
  // columns by position: 1 is the type, 9 the gene, 13 the A fraction and 15 the distance, so a
  // column inserted here shifts them.
  const TableSchema expected_schema = {
      {"cluster_id", ColumnType::Int64, false},  {"cluster_type", ColumnType::Utf8, false},
      {"chromosome", ColumnType::Utf8, false},   {"start", ColumnType::Int64, false},
      {"end", ColumnType::Int64, false},         {"peak_site", ColumnType::Int64, false},
      {"strand", ColumnType::Utf8, false},       {"read_count", ColumnType::UInt64, false},
      {"feature", ColumnType::Utf8, false},      {"gene_id", ColumnType::Utf8, true},
      {"tpm", ColumnType::Float64, false},       {"gene_count", ColumnType::UInt64, false},
      {"usage", ColumnType::Float64, false},     {"frac_a", ColumnType::Float64, true},
      {"pas_signal", ColumnType::Utf8, true},    {"pas_distance", ColumnType::Int64, true},
      {"n_datasets_supporting", ColumnType::UInt32, false}};
  EXPECT_EQ(table->schema(), expected_schema);
  ASSERT_EQ(table->num_rows(), 3);
  // TSS rows come first and TES rows follow, each in the order of its input list.
  EXPECT_EQ((*table)[1].strings, (std::vector<std::string>{"TSS", "TES", "TES"}));
  EXPECT_EQ((*table)[9].strings, (std::vector<std::string>{"", "", "17"}));
  EXPECT_TRUE((*table)[9].is_valid(0));  // an absent gene is "", not null
  EXPECT_TRUE((*table)[13].is_null(0));
  EXPECT_DOUBLE_EQ((*table)[13].float64s[1], 0.12346);
  EXPECT_TRUE((*table)[15].is_null(2));
  EXPECT_EQ((*table)[15].int64s[1], 27);

  // The same inputs give the same bytes.
  const std::string again = dir.file("again/s1_quilvane_db");
  fs::create_directories(dir.file("again"));
  ASSERT_TRUE(run.write(again).ok());
  // Equality between two parent directories means that no path, time stamp or map order may leak
  // into any of the files.
  EXPECT_EQ(tree(clusters), tree(dir.file("again/s1_TSS_TES_Clusters")));
}

TEST(ClusterOutputs, TreatmentsAndEmptyGroups) {
  TempDir dir("quilvane_outputs");
  OutputRun run;
  run.add("kd_rep1");
  run.add("ctrl_rep2");
  run.add("ctrl_rep1");
  // This read raises the kept reads of "ctrl" to 3 with 2 of them joined, so the treatment's value
  // becomes 2 / 3 * 1000000 = 666666.6667, not a round million.
  run.add("ctrl_rep1", false);  // kept, joined to nothing
  run.add("idle", false);
  std::string log;
  ASSERT_TRUE(run.write(dir.file("out"), std::nullopt, false, &log).ok());
  const std::string clusters = dir.file("out_TSS_TES_Clusters");
  EXPECT_NE(log.find("[Quilvane] Treatment groups:\n  ctrl → [\"ctrl_rep1\", \"ctrl_rep2\"]\n  idle → "
                     "[\"idle\"]\n  kd → [\"kd_rep1\"]\n"),
            std::string::npos)
      << log;
  // A dataset whose reads join no cluster gets empty files, not missing ones, so every dataset in
  // the log can be looked up by name.
  EXPECT_EQ(read_file(clusters + "/sample/idle_tss.bed"), "");
  EXPECT_EQ(read_file(clusters + "/sample/idle_tes.bed"), "");
  // ctrl: 3 kept reads, 2 joined.
  EXPECT_EQ(read_file(clusters + "/dataset/ctrl_tss.bed"),
            "chr1\t0\t3\t2\t2\t+\tfive_prime_utr\t.\t666666.6667\t8\t0.5000\t.\n");
  EXPECT_EQ(read_file(clusters + "/dataset/idle_tss.bed"), "");
  EXPECT_TRUE(fs::exists(clusters + "/dataset/kd_tes.bed"));
  // Three treatments with two files each. "idle" has no underscore and therefore forms a treatment
  // of its own, counted although its files are empty.
  EXPECT_NE(log.find("[Quilvane] Wrote 6 per-treatment BED files to " + clusters + "/dataset\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(clusters + "/counts"));

  // One treatment: an empty "dataset" directory and the skip line.
  OutputRun single;
  single.add("ctrl_rep1");
  single.add("ctrl_rep2");
  // `write` replaces the text in `log`, so the skip line looked for below can only come from this
  // run.
  ASSERT_TRUE(single.write(dir.file("one"), std::nullopt, false, &log).ok());
  EXPECT_TRUE(fs::is_directory(dir.file("one_TSS_TES_Clusters/dataset")));
  EXPECT_TRUE(fs::is_empty(dir.file("one_TSS_TES_Clusters/dataset")));
  EXPECT_NE(log.find("[Quilvane] Only 1 treatment group detected, skipping per-treatment output\n"),
            std::string::npos);

  // The treatment is the text before the underscore. "_x" therefore gives an empty name, and the
  // bare "a" falls into the same group as "a_1".
  EXPECT_EQ(group_datasets_by_treatment(std::vector<std::string>{"_x", "a", "a_1"}),
            (std::vector<std::pair<std::string, std::vector<std::string>>>{{"", {"_x"}}, {"a", {"a", "a_1"}}}));
}

// `dir` has to be declared before `fasta`, because members are initialised in declaration order
// and the path is made from the directory. The index lengths do not describe the four-base FASTA;
// the runs here take just the index from the genome.
struct GenomeIndex {
  TempDir dir{"quilvane_genome"};
  std::string fasta = dir.file("genome.fa");
  GenomeIndex() {
    write_text_file(fasta, ">chr1\nACGT\n");
    write_text_file(fasta + ".fai", "chr1\t10000\t6\t4\t5\nchr2\t500\t20\t4\t5\n");
  }
};

TEST(ClusterOutputs, TracksPerSampleAndMerged) {
  TempDir dir("quilvane_outputs");
  TempDir bin("quilvane_bin");  // no converter on PATH
  GenomeIndex genome;
  OutputRun run;
  run.add("d1");
  run.add("d2");
  run.add("d2");
  std::string log;
  {
    // With an empty directory as PATH, a converter installed on the machine cannot be picked up,
    // so the BigWigs have to come from the in-process writer.
    PathOverride path(bin.path());
    ASSERT_TRUE(run.write(dir.file("s1_quilvane_db"), genome.fasta, true, &log).ok());
  }
  // Without the converter every track gets its BigWig written in-process.
  const std::string counts = dir.file("s1_TSS_TES_Clusters/counts");
  const std::map<std::string, std::string> files = tree(counts);
  std::set<std::string> expected = {"chrom.sizes"};
  // Just the plus-strand tracks are expected, since no read here is on the minus strand. The TES
  // tracks carry "polyA" in their names.
  for (const char* track : {"all_polyA_counts_pos", "all_tss_counts_pos", "d1_polyA_counts_pos", "d1_tss_counts_pos",
                            "d2_polyA_counts_pos", "d2_tss_counts_pos"}) {
    expected.insert(std::string(track) + ".bedGraph");
    expected.insert(std::string(track) + ".bw");
    // A BigWig starts with the number 0x888FFC26, stored here with its low byte first. The check
    // tells a real BigWig from an empty or half-begun file.
    EXPECT_EQ(files.at(std::string(track) + ".bw").substr(0, 4), std::string("\x26\xFC\x8F\x88")) << track;
  }
  EXPECT_EQ(names(files), expected);
  EXPECT_EQ(read_file(counts + "/chrom.sizes"), "chr1\t10000\nchr2\t500\n");
  // Peak 5000 is 1-based and becomes the interval 4999..5000. The merged value 3 is one read of d1
  // plus two of d2.
  EXPECT_EQ(read_file(counts + "/all_polyA_counts_pos.bedGraph"), "chr1\t4999\t5000\t3\n");
  EXPECT_EQ(read_file(counts + "/d2_tss_counts_pos.bedGraph"), "chr1\t1\t2\t2\n");
  // Falling back to the in-process writer is a normal way to finish, so it must not raise a
  // warning.
  EXPECT_EQ(log.find("Warning"), std::string::npos) << log;
  EXPECT_NE(log.find("[Quilvane] Wrote per-sample + merged BigWig count files to " + counts + "\n"),
            std::string::npos);

  // The index is also found as "{path}.fai" for a genome without extension;
  // no index at all skips the tracks with a warning.
  GenomeIndex bare;
  // After the rename there is a "genome.fai" but no "genome.fa.fai". The path "genome" finds its
  // index, whereas "genome.fa" below does not, because its own extension is not swapped for
  // ".fai".
  fs::rename(bare.fasta + ".fai", bare.dir.file("genome.fai"));
  EXPECT_TRUE(run.write(dir.file("x_quilvane_db"), bare.dir.file("genome"), true, &log).ok());
  EXPECT_TRUE(fs::exists(dir.file("x_TSS_TES_Clusters/counts/chrom.sizes")));
  // The run still succeeds: without an index the tracks are left out, but the cluster table and
  // the BED files do not depend on it.
  EXPECT_TRUE(run.write(dir.file("y_quilvane_db"), bare.fasta, true, &log).ok());
  EXPECT_NE(log.find("[Quilvane] Warning: No .fai index found, skipping bedGraph output\n"), std::string::npos);
}

// Reads in no particular order: lines by chromosome bytes then position,
// the merged track summing the datasets, a peak at 0 or below left out of
// the lines but its track still written, strands apart.
TEST(ClusterOutputs, TrackLinesOrderedAndSummed) {
  TempDir dir("quilvane_outputs");
  TempDir bin("quilvane_bin");
  GenomeIndex genome;
  OutputRun run;
  struct Hit {
    const char* dataset;
    const char* chromosome;
    uint8_t strand;
    std::optional<int64_t> tss, tes;
  };
  // The rows mix datasets, chromosomes and positions so that input order cannot pass for sorted
  // order. chr10 is not among the run's chromosome sizes, and its lines are expected in the
  // bedGraphs all the same.
  const Hit hits[] = {
      {"d2", "chr2", 0, 30, 90},     {"d1", "chr10", 0, 7, 50},   {"d2", "chr1", 0, 30, std::nullopt},
      {"d1", "chr2", 0, 30, 90},     {"d1", "chr1", 0, 30, 12},   {"d2", "chr10", 0, 7, std::nullopt},
      {"d1", "chr1", 0, 4, 12},      {"d2", "chr1", 1, 0, 40},    {"d1", "chr2", 0, 10, std::nullopt},
      {"d2", "chr1", 1, 0, 40},
  };
  for (const Hit& hit : hits) {
    run.reads.add(ReadSpec{.dataset = hit.dataset, .chromosome = hit.chromosome, .strand = hit.strand, .start = 1,
                           .end = 100});
    run.kept.push_back(1);
    // The peaks are set without any cluster id, so the counts expected below can come from the
    // peaks alone.
    ReadEndSupport s;
    s.tss_peak = hit.tss;
    s.tes_peak = hit.tes;
    run.support.push_back(s);
  }
  {
    PathOverride path(bin.path());
    ASSERT_TRUE(run.write(dir.file("s1_quilvane_db"), genome.fasta).ok());
  }
  const std::string counts = dir.file("s1_TSS_TES_Clusters/counts/");
  // Peak 30 on chr1 is hit once by each dataset, so the merged line is 29, 30 with the value 2.
  // chr10 precedes chr2 because "1" sorts before "2" as a byte. Both minus-strand TSS peaks are 0,
  // which leaves an existing but empty file.
  const std::pair<const char*, const char*> expected[] = {
      {"all_tss_counts_pos.bedGraph", "chr1\t3\t4\t1\nchr1\t29\t30\t2\nchr10\t6\t7\t2\nchr2\t9\t10\t1\nchr2\t29\t30\t2\n"},
      {"d1_tss_counts_pos.bedGraph", "chr1\t3\t4\t1\nchr1\t29\t30\t1\nchr10\t6\t7\t1\nchr2\t9\t10\t1\nchr2\t29\t30\t1\n"},
      {"d2_tss_counts_pos.bedGraph", "chr1\t29\t30\t1\nchr10\t6\t7\t1\nchr2\t29\t30\t1\n"},
      {"all_polyA_counts_pos.bedGraph", "chr1\t11\t12\t2\nchr10\t49\t50\t1\nchr2\t89\t90\t2\n"},
      {"d2_polyA_counts_pos.bedGraph", "chr2\t89\t90\t1\n"},
      {"all_tss_counts_neg.bedGraph", ""},
      {"d2_tss_counts_neg.bedGraph", ""},
      {"all_polyA_counts_neg.bedGraph", "chr1\t39\t40\t2\n"},
  };
  for (const auto& [name, text] : expected) EXPECT_EQ(read_file(counts + name), text) << name;
  // d1 has no read on the minus strand at all, so it gets no file there. This is a different case
  // from d2, whose minus reads exist but have no TSS peak that can be drawn.
  EXPECT_FALSE(fs::exists(counts + "d1_tss_counts_neg.bedGraph"));
  EXPECT_FALSE(fs::exists(counts + "d1_polyA_counts_neg.bedGraph"));
}

TEST(ClusterOutputs, NamesStayInsideTheClusterDirectory) {
  TempDir dir("quilvane_outputs");
  TempDir bin("quilvane_bin");
  GenomeIndex genome;
  OutputRun run;
  // Each name would do harm if used as it stands: two contain a slash, one contains the escape
  // character itself, and "all" is also the prefix of the merged tracks.
  for (const char* name : {"../x", "a/b", "50%", "all"}) run.add(name);
  run.add("all");
  std::string log;
  {
    PathOverride path(bin.path());
    ASSERT_TRUE(run.write(dir.file("s1_quilvane_db"), genome.fasta, true, &log).ok());
  }
  // The parent directory is searched, not just the cluster directory, since "../x" taken literally
  // would place its files outside the directory meant for them. `rfind` with position 0 is a
  // prefix test.
  for (const std::string& name : names(tree(dir.path())))
    EXPECT_EQ(name.rfind("s1_TSS_TES_Clusters", 0), 0u) << name;
  const auto files = names(tree(dir.file("s1_TSS_TES_Clusters")));
  // A slash becomes %2F, and % itself becomes %25, so a name that already contains "%2F" cannot
  // collide with an escaped one. "all" is escaped to "%61ll" in "counts" alone; in "sample"
  // nothing competes for the name.
  for (const char* expected : {"sample/..%2Fx_tss.bed", "sample/a%2Fb_tes.bed", "sample/50%25_tss.bed",
                               "sample/all_tss.bed", "dataset/..%2Fx_tss.bed", "dataset/a%2Fb_tes.bed",
                               "counts/%61ll_tss_counts_pos.bedGraph", "counts/50%25_polyA_counts_pos.bedGraph"})
    EXPECT_EQ(files.count(expected), 1u) << expected;
  // The merged track keeps every read; the dataset "all" has its own.
  EXPECT_EQ(read_file(dir.file("s1_TSS_TES_Clusters/counts/all_tss_counts_pos.bedGraph")), "chr1\t1\t2\t5\n");
  // The dataset "all" was added twice and has the value 2, against 5 for the merged track. If the
  // two shared a file name, one would overwrite the other.
  EXPECT_EQ(read_file(dir.file("s1_TSS_TES_Clusters/counts/%61ll_tss_counts_pos.bedGraph")), "chr1\t1\t2\t2\n");
  // The log shows the real names, sorted by bytes; escaping is for file names alone, and a
  // separate message tells how a changed name is spelled.
  EXPECT_NE(log.find("[Quilvane] Datasets: [\"../x\", \"50%\", \"a/b\", \"all\"]\n"), std::string::npos);
  EXPECT_NE(log.find("is written as a%2Fb in file names"), std::string::npos);
}

TEST(ClusterOutputs, IndexLinesBedGraphPositionsAndBigWigNames) {
  TempDir dir("quilvane_fai");
  // The last line begins with 0xFF, which cannot occur in UTF-8. One such byte fails the whole
  // index, even though the first line is well formed.
  write_text_file(dir.file("g.fa.fai"), "chr1\t500\t6\t60\t61\r\nonlyname\nchr2\t5a0\t1\nchr3\t+7\nchr4\t-\nchr5\t\n"
                                         "chr6\t99999999999999999999\n\xff\t3\n");
  Result<std::vector<std::pair<std::string, int64_t>>> lengths = read_fai_lengths(dir.file("g.fa.fai"));
  EXPECT_FALSE(lengths.ok());  // not UTF-8
  write_text_file(dir.file("g.fa.fai"),
                  "chr1\t500\t6\t60\t61\r\nonlyname\nchr2\t5a0\t1\nchr3\t+7\nchr4\t-\nchr5\t\nchr6\t99999999999999999999\n");
  lengths = read_fai_lengths(dir.file("g.fa.fai"));
  ASSERT_TRUE(lengths.ok());
  // Two lines survive: chr1 despite its carriage return, and chr3 with "+7". Dropped without an
  // error are the line with no length, "5a0", a bare "-", an empty length, and a number too large
  // for 64 bits.
  EXPECT_EQ(*lengths, (std::vector<std::pair<std::string, int64_t>>{{"chr1", 500}, {"chr3", 7}}));

  // The input pairs a chromosome and a 1-based peak with a count. Peaks 0 and -4 have no base to
  // draw and vanish, and peak 7 becomes 6..7. The output is sorted by the bytes of the chromosome
  // name, whatever the input order.
  ASSERT_TRUE(write_bedgraph(dir.file("t.bedGraph"),
                             {{{"chr2", 5}, 1}, {{"chr10", 3}, 2}, {{"chr1", 0}, 9}, {{"chr1", -4}, 9}, {{"chr1", 7}, 4}})
                  .ok());
  EXPECT_EQ(read_file(dir.file("t.bedGraph")), "chr1\t6\t7\t4\nchr10\t2\t3\t2\nchr2\t4\t5\t1\n");

  EXPECT_EQ(bigwig_path("a_tss_counts_pos.bedGraph"), "a_tss_counts_pos.bw");
  // Just the final extension is replaced; a ".bedGraph" inside the dataset's own name has to
  // survive, or two datasets could end up with one BigWig name.
  EXPECT_EQ(bigwig_path("a.bedGraph_tss_counts_pos.bedGraph"), "a.bedGraph_tss_counts_pos.bw");
  // The length is passed explicitly because a string built from the plain literal would end at the
  // zero byte and never show it to the function.
  EXPECT_EQ(file_name_component(std::string("a\0b", 3)), "a%00b");
}

TEST(BigWigConverter, ArgumentsExitStatusAndStaleFiles) {
  TempDir bin("quilvane_bin");
  TempDir dir("quilvane_convert");
  write_stand_in(bin.path());
  const std::string record = dir.file("argv.txt");
  // The script reads RECORD and STATUS from its environment, so they have to be set in this
  // process for the child to inherit them.
  setenv("RECORD", record.c_str(), 1);
  // A name with a blank and a command substitution. If the command line went through a shell, the
  // name would be split and "pwned" would be created; passed as one argument, it reaches the
  // converter unchanged.
  const std::string odd = dir.file("a b$(touch " + dir.file("pwned") + ").bedGraph");
  write_text_file(odd, "chr1\t0\t1\t1\n");
  {
    PathOverride path(bin.path());
    setenv("STATUS", "0", 1);
    const ConversionOutcome ok = bedgraph_to_bigwig(odd, dir.file("chrom.sizes"), dir.file("out.bw"));
    EXPECT_TRUE(ok.succeeded());
    setenv("STATUS", "1", 1);
    // The exit code is reported as it came from the program, so a converter that ran and failed
    // can be told from one that was not found.
    const ConversionOutcome failed = bedgraph_to_bigwig(odd, dir.file("chrom.sizes"), dir.file("fail.bw"));
    EXPECT_EQ(failed.kind, ConversionOutcome::ExitStatus);
    EXPECT_EQ(failed.code, 1);
  }
  // The record holds both calls, one after the other: the count 3, then the track, the sizes and
  // the target. The failing call got the same form of arguments as the one that succeeded.
  EXPECT_EQ(read_file(record), "3\n" + odd + "\n" + dir.file("chrom.sizes") + "\n" + dir.file("out.bw") + "\n" + "3\n" +
                                   odd + "\n" + dir.file("chrom.sizes") + "\n" + dir.file("fail.bw") + "\n");
  EXPECT_FALSE(fs::exists(dir.file("pwned")));
  {
    TempDir empty("quilvane_bin");
    PathOverride path(empty.path());
    EXPECT_EQ(bedgraph_to_bigwig(odd, "x", "y").kind, ConversionOutcome::NotFound);
  }

  // Through the outputs: a failing converter warns per file, and what it
  // began of a BigWig is removed.
  GenomeIndex genome;
  OutputRun run;
  run.add("d1");
  TempDir out("quilvane_outputs");
  const std::string counts = out.file("s1_TSS_TES_Clusters/counts");
  std::string log;
  {
    PathOverride path(bin.path());
    setenv("STATUS", "1", 1);
    ASSERT_TRUE(run.write(out.file("s1_quilvane_db"), genome.fasta, true, &log).ok());
  }
  // The script had already written "part" to each target before it exited with 1, so finding no
  // ".bw" shows that the begun files were removed.
  for (const std::string& name : names(tree(counts))) EXPECT_FALSE(name.ends_with(".bw")) << name;
  EXPECT_TRUE(fs::exists(counts + "/d1_tss_counts_pos.bedGraph"));
  EXPECT_NE(log.find("[Quilvane] Warning: BigWig conversion of " + counts + "/d1_tss_counts_pos.bedGraph failed: "
                     "exit status 1\n"),
            std::string::npos)
      << log;
  // The closing message names what is really there: with failed conversions it speaks of bedGraph
  // files, and after the successful run below of BigWig files.
  EXPECT_NE(log.find("merged bedGraph count files"), std::string::npos);
  {
    PathOverride path(bin.path());
    setenv("STATUS", "0", 1);
    // The same output directory is used again, so this run also shows that the leftovers of a
    // failed one do not get in the way.
    ASSERT_TRUE(run.write(out.file("s1_quilvane_db"), genome.fasta, true, &log).ok());
  }
  EXPECT_TRUE(fs::exists(counts + "/d1_tss_counts_pos.bw"));
  EXPECT_NE(log.find("merged BigWig count files"), std::string::npos);
  // The environment belongs to the whole process, so the variables are removed to keep later tests
  // independent of this one.
  unsetenv("RECORD");
  unsetenv("STATUS");
}

// The in-process writer refuses what the converter refuses, naming the file
// and line, and leaves no BigWig behind.
TEST(BigWigWriter, RefusesIntervalsTheHeaderCannotHold) {
  TempDir dir("quilvane_bigwig");
  const std::string sizes = dir.file("chrom.sizes");
  write_text_file(sizes, "chr1\t10\nchr2\t500\n");
  struct Case {
    const char* bedgraph;
    std::string error;
  };
  for (const Case& c : {Case{"chr1\t0\t1\t1\nchrX\t0\t1\t1\n", "line 2: chrX is not in " + sizes},
                        Case{"chr1\t9\t11\t1\n", "line 1: 11 ends past chr1 (10 bases)"},
                        Case{"chr1\t0\t5\t1\nchr1\t4\t6\t1\n", "line 2: overlaps the interval of line 1"},
                        Case{"chr1\t0\tx\t1\n", "line 1: expected chromosome, start, end and value"},
                        Case{"chr1\t3\t3\t1\n", "line 1: expected chromosome, start, end and value"}}) {
    const std::string bedgraph = dir.file("t.bedGraph");
    write_text_file(bedgraph, c.bedgraph);
    const Status status = write_bigwig_from_bedgraph(bedgraph, sizes, dir.file("t.bw"));
    ASSERT_FALSE(status.ok()) << c.bedgraph;
    // The text is compared in full: the bedGraph's path, the line number and the cause, so a user
    // can go straight to the line.
    EXPECT_EQ(status.error().text, bedgraph + ": " + c.error);
    EXPECT_FALSE(fs::exists(dir.file("t.bw"))) << c.bedgraph;
  }
  // Tracks in any order, and an empty one, are written.
  write_text_file(dir.file("t.bedGraph"), "chr2\t4\t5\t2\nchr1\t6\t7\t4\nchr1\t0\t1\t1\n");
  // chr2 comes before chr1, and chr1's positions run downwards. The writer has to accept this, so
  // order is not among the reasons for a refusal.
  EXPECT_TRUE(write_bigwig_from_bedgraph(dir.file("t.bedGraph"), sizes, dir.file("t.bw")).ok());
  // A track without lines is valid input and yields a file with a proper header, matching the
  // empty bedGraphs that a run can produce.
  write_text_file(dir.file("e.bedGraph"), "");
  EXPECT_TRUE(write_bigwig_from_bedgraph(dir.file("e.bedGraph"), sizes, dir.file("e.bw")).ok());
  EXPECT_EQ(read_file(dir.file("e.bw")).substr(0, 4), std::string("\x26\xFC\x8F\x88"));
}

// Runs `body` in a child process whose files cannot grow past `limit` bytes:
// a write past it fails "File too large", as one on a full disk fails "No
// space left on device". Returns the child's exit code and what it wrote to
// standard error.
std::pair<int, std::string> with_file_size_limit(rlim_t limit, const std::function<int()>& body) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {-1, "pipe failed"};
  // Text still buffered for standard error would be copied into the child by `fork` and written a
  // second time.
  std::fflush(stderr);
  // The limit is set in a child because it applies to a whole process, and a lowered hard limit
  // cannot be raised again without privileges; in the test process it would stay in force for the
  // tests that follow.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    ::dup2(pipe_ends[1], STDERR_FILENO);
    ::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored just before this, since by default it ends the process at the first write
    // past the limit. Ignored, the write returns an error that the code under test can report.
    const rlimit file_size{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &file_size);
    const int code = body();
    // `_exit` does not flush stdio, so pending text has to be pushed out here. It also skips exit
    // handlers and destructors, which keeps the child from cleaning up things that belong to the
    // parent.
    std::fflush(stderr);
    ::_exit(code);
  }
  ::close(pipe_ends[1]);
  std::string text;
  char buffer[4096];
  // The parent has closed its own write end, otherwise this loop would never see the end of the
  // pipe. Reading comes before `waitpid`, because a child that filled the pipe would block and
  // never exit.
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal gives -1, which cannot be mistaken for a code returned by `body`.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// A BigWig cut short anywhere, as on a full disk, is removed and its failure
// names the system's reason: the library itself only prints that the output
// is "likely truncated" when it closes the file.
TEST(BigWigWriter, AFileCutShortIsRemovedWithTheReason) {
  TempDir dir("quilvane_bigwig");
  const std::string sizes = dir.file("chrom.sizes");
  const std::string bedgraph = dir.file("t.bedGraph");
  const std::string bigwig = dir.file("t.bw");
  write_text_file(sizes, "chr1\t10000\nchr2\t500\n");
  std::string lines;
  // Each round adds one line for chr1 and one for chr2, 100 lines in all, with the two chromosomes
  // alternating.
  for (int i = 0; i < 50; ++i) lines += strfmt("chr1\t{}\t{}\t{}\nchr2\t{}\t{}\t1\n", 10 * i, 10 * i + 1, i, i, i + 1);
  write_text_file(bedgraph, lines);
  ASSERT_TRUE(write_bigwig_from_bedgraph(bedgraph, sizes, bigwig).ok());
  // The size of an uncut file sets the range of limits to try. The file is then removed, so a
  // leftover found later can only come from a cut attempt.
  const uintmax_t size = fs::file_size(bigwig);
  fs::remove(bigwig);

  // Every size the file could be cut to: in the header, the data, the index,
  // the zoom levels, the closing magic number.
  int checked = 0;
  // Steps of 5 bytes keep the number of child processes down, and the last few bytes are tried one
  // by one. With a size of 1000 the limits run 0, 5, ... 990, 995 and then 996, 997, 998, 999.
  for (uintmax_t limit = 0; limit < size; limit += limit + 8 < size ? 5 : 1) {
    // The body's code tells the outcomes apart: 1 means success was reported in spite of the
    // limit, 2 that the error came but the file stayed, and 0 that it failed and cleaned up.
    const auto [code, err] = with_file_size_limit(limit, [&] {
      const Status status = write_bigwig_from_bedgraph(bedgraph, sizes, bigwig);
      if (status.ok()) return 1;
      // The newline in front puts the message on a line of its own after whatever the library
      // printed, and the search with `rfind` below depends on it.
      std::fprintf(stderr, "\n%s\n", status.error().text.c_str());
      return fs::exists(bigwig) ? 2 : 0;
    });
    ASSERT_EQ(code, 0) << "cut at " << limit << " bytes: " << (code == 1 ? "written" : "left in place") << err;
    const size_t message = err.rfind("\n" + bigwig + ": libBigWig failed to ");
    ASSERT_NE(message, std::string::npos) << err;
    EXPECT_TRUE(err.substr(message).ends_with(": File too large\n")) << err;
    ++checked;
  }
  // Guards the loop itself: if the reference file were tiny, few limits would be tried and the
  // test would pass without proving much.
  EXPECT_GT(checked, 100);
  // Without the limit the same file is written and reads back.
  EXPECT_TRUE(write_bigwig_from_bedgraph(bedgraph, sizes, bigwig).ok());
  EXPECT_EQ(fs::file_size(bigwig), size);
}

// Through the outputs: a track whose BigWig is cut short warns with the
// reason, leaves its bedGraph only and does not count as converted.
// The tracks' chromosomes are the run's BAM references, whatever the
// genome's index lists: a genome lacking a chromosome the reads are on, or
// holding it at another length, converts every track all the same.
TEST(ClusterOutputs, ChromosomeSizesAreTheBamReferences) {
  TempDir dir("quilvane_outputs");
  TempDir bin("quilvane_bin");
  GenomeIndex genome;
  // This index disagrees with the BAM references on purpose: chr1 is 3000 long, shorter than the
  // TES peak at 5000, chr2 is absent and chrM is extra. Sizes taken from here would make the TES
  // tracks fail.
  write_text_file(genome.fasta + ".fai", "chr1\t3000\t6\t4\t5\nchrM\t16569\t20\t4\t5\n");
  OutputRun run;
  run.chromosome_sizes = {{"chr2", 500}, {"chr1", 10000}};
  run.add("d1");
  std::string log;
  {
    PathOverride path(bin.path());
    ASSERT_TRUE(run.write(dir.file("s1_quilvane_db"), genome.fasta, true, &log).ok());
  }
  const std::string counts = dir.file("s1_TSS_TES_Clusters/counts");
  // The lines keep the order of the references, chr2 first, and are not sorted; chrM from the
  // index does not appear.
  EXPECT_EQ(read_file(counts + "/chrom.sizes"), "chr2\t500\nchr1\t10000\n");
  const std::set<std::string> written = names(tree(counts));
  for (const char* track : {"all_polyA_counts_pos", "all_tss_counts_pos", "d1_polyA_counts_pos", "d1_tss_counts_pos"})
    EXPECT_EQ(written.count(std::string(track) + ".bw"), 1u) << track;
  EXPECT_EQ(log.find("Warning"), std::string::npos) << log;
  EXPECT_NE(log.find("[Quilvane] Wrote per-sample + merged BigWig count files to " + counts + "\n"),
            std::string::npos);

  // No references at all: no chrom.sizes, no track, no message.
  run.chromosome_sizes.clear();
  // A new output name is used, so the missing chrom.sizes cannot be confused with the one that the
  // first run wrote.
  ASSERT_TRUE(run.write(dir.file("s2_quilvane_db"), genome.fasta, true, &log).ok());
  EXPECT_FALSE(fs::exists(dir.file("s2_TSS_TES_Clusters/counts/chrom.sizes")));
  EXPECT_EQ(log.find("count files"), std::string::npos) << log;
}

// A cluster directory built elsewhere and swapped in by the run: a failed
// conversion names the tracks where they end up, never the build's place,
// which is gone by the time the warning is read.
TEST(ClusterOutputs, ConversionWarningsNameTheFinalPlace) {
  TempDir dir("quilvane_outputs");
  TempDir bin("quilvane_bin");
  GenomeIndex genome;
  OutputRun run;
  run.chromosome_sizes = {{"chr1", 100}};  // the end peaks at 5000 lie past it
  run.add("d1");
  run.shown_dir = dir.file("final_TSS_TES_Clusters");
  std::string log;
  {
    PathOverride path(bin.path());
    // The files are written under the staged name; `shown_dir` changes what the messages say, not
    // where the data goes.
    ASSERT_TRUE(run.write(dir.file("staged_quilvane_db"), genome.fasta, true, &log).ok());
  }
  const std::string staged = dir.file("staged_TSS_TES_Clusters/counts");
  const std::string shown = dir.file("final_TSS_TES_Clusters/counts");
  EXPECT_EQ(log.find(staged), std::string::npos) << log;
  // The path appears twice, once as the subject of the warning and once inside the writer's own
  // error text. Both have to be translated, which is why the exact line is compared and the staged
  // path is ruled out for the whole log.
  EXPECT_NE(log.find(strfmt("[Quilvane] Warning: BigWig conversion of {}/all_polyA_counts_pos.bedGraph failed: IO "
                            "error: {}/all_polyA_counts_pos.bedGraph: line 1: 5000 ends past chr1 (100 bases)\n",
                            shown, shown)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[Quilvane] Wrote per-sample + merged BigWig count files to " + shown + "\n"),
            std::string::npos);
}

TEST(ClusterOutputs, ATrackCutShortStaysBedGraph) {
  TempDir bin("quilvane_bin");
  TempDir genome("quilvane_genome");
  // Many chromosomes with one long name: the BigWig's chromosome tree, one
  // key of the longest name's width each, makes every BigWig larger than
  // the cluster table and the other files.
  std::string index;
  for (int i = 0; i < 300; ++i) index += strfmt("chr{}\t10000\t0\t60\t61\n", i);
  index += std::string(100, 'x') + "\t100\t0\t60\t61\n";
  write_text_file(genome.file("genome.fa.fai"), index);
  OutputRun run;
  run.chromosome_sizes.clear();
  for (int i = 0; i < 300; ++i) run.chromosome_sizes.emplace_back(strfmt("chr{}", i), 10000);
  run.chromosome_sizes.emplace_back(std::string(100, 'x'), 100);
  run.add("d1");
  run.add("d2");
  // Held to the end of the test, so the forked child below inherits the same PATH and also falls
  // back to the in-process writer.
  PathOverride path(bin.path());

  TempDir whole("quilvane_outputs");
  // This unlimited run is just a measurement: its file sizes decide where the second run is cut.
  ASSERT_TRUE(run.write(whole.file("s1_quilvane_db"), genome.file("genome.fa")).ok());
  uintmax_t smallest_bigwig = UINTMAX_MAX, largest_other = 0;
  for (const auto& entry : fs::recursive_directory_iterator(whole.file("s1_TSS_TES_Clusters"))) {
    if (!entry.is_regular_file()) continue;
    // The reference picks the bound that the next line updates: the minimum for BigWigs, the
    // maximum for all other files.
    uintmax_t& bound = entry.path().extension() == ".bw" ? smallest_bigwig : largest_other;
    bound = entry.path().extension() == ".bw" ? std::min(bound, entry.file_size()) : std::max(bound, entry.file_size());
  }
  // The limit must sit between the two groups. One byte below the smallest BigWig cuts each of
  // them short, while the table, the BED files and the bedGraphs still fit; otherwise the run
  // itself could fail and the test would show something else.
  ASSERT_LT(largest_other, smallest_bigwig - 1);

  TempDir out("quilvane_outputs");
  const auto [code, log] = with_file_size_limit(smallest_bigwig - 1, [&] {
    std::string text;
    const bool written = run.write(out.file("s1_quilvane_db"), genome.file("genome.fa"), true, &text).ok();
    // `write` captures the messages inside the child, so they are printed again to reach the
    // parent through the pipe; memory filled in the child is not shared.
    std::fputs(text.c_str(), stderr);
    return written ? 0 : 1;
  });
  ASSERT_EQ(code, 0) << log;
  const std::string counts = out.file("s1_TSS_TES_Clusters/counts");
  const std::set<std::string> written = names(tree(counts));
  for (const char* track : {"all_polyA_counts_pos", "all_tss_counts_pos", "d1_polyA_counts_pos", "d1_tss_counts_pos",
                            "d2_polyA_counts_pos", "d2_tss_counts_pos"}) {
    EXPECT_EQ(written.count(std::string(track) + ".bedGraph"), 1u) << track;
    EXPECT_EQ(written.count(std::string(track) + ".bw"), 0u) << track;
    // Each track has its own warning, which names the bedGraph that remains and then the BigWig
    // with the system's reason. A cut file on one track does not stop the others from being tried.
    EXPECT_NE(log.find(strfmt("[Quilvane] Warning: BigWig conversion of {}/{}.bedGraph failed: IO error: {}/{}.bw: "
                              "libBigWig failed to finish the file: File too large\n",
                              counts, track, counts, track)),
              std::string::npos)
        << track << "\n" << log;
  }
  EXPECT_NE(log.find("[Quilvane] Wrote per-sample + merged bedGraph count files to " + counts + "\n"),
            std::string::npos)
      << log;
}


// The process loads the library once: each check runs in a fresh process.
void load_by_names_and_write(std::vector<std::string> library_names, bool loads) {
  // Has to come before the first BigWig is written: once the library is loaded, other names would
  // no longer have an effect in this process.
  set_bigwig_library_names(std::move(library_names));
  TempDir bin("quilvane_bin");  // no converter on PATH
  GenomeIndex genome;
  OutputRun run;
  run.add("d1");
  run.add("d2");
  TempDir dir("quilvane_outputs");
  std::string log;
  {
    PathOverride path(bin.path());
    if (!run.write(dir.file("s1_quilvane_db"), genome.fasta, true, &log).ok()) std::_Exit(1);
  }
  const std::string counts = dir.file("s1_TSS_TES_Clusters/counts");
  const std::set<std::string> written = names(tree(counts));
  size_t warnings = 0;
  // Each search starts one character past the last hit, so the loop counts every occurrence and
  // ends when none is left.
  for (size_t at = log.find("Warning"); at != std::string::npos; at = log.find("Warning", at + 1)) ++warnings;
  // The bedGraph is expected in both cases; a library that cannot be loaded costs the BigWigs, not
  // the counts.
  bool ok = written.count("d2_tss_counts_pos.bedGraph") == 1;
  if (loads) {
    ok = ok && warnings == 0 && written.count("d2_tss_counts_pos.bw") == 1 &&
         log.find("merged BigWig count files") != std::string::npos;
  } else {
    // One warning for the run, naming the converter and the library with
    // the loader's reason for each name tried.
    ok = ok && warnings == 1 &&
         log.find("[Quilvane] Warning: count tracks left as bedGraph: bedGraphToBigWig program not found and "
                  "libBigWig could not be loaded: libBigWig-absent.so.0: cannot open shared object file: No such "
                  "file or directory; libBigWig-absent.so: cannot open shared object file") != std::string::npos &&
         log.find("merged bedGraph count files") != std::string::npos;
    for (const std::string& name : written) ok = ok && !name.ends_with(".bw");
  }
  // The log is printed just on failure, so the test's output then shows which condition did not
  // hold.
  if (!ok) std::fprintf(stderr, "%s", log.c_str());
  // The exit code is the whole verdict. `_Exit` leaves at once, so the process neither returns
  // into the test framework nor runs further tests.
  std::_Exit(ok ? 0 : 1);
}

TEST(BigWigWriter, ALibraryThatCannotBeLoadedIsReportedOnce) {
  // In this style the child starts the test program afresh instead of merely forking it, so it
  // does not inherit a library that an earlier test has already loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Code 0 means that all conditions held inside the child. The empty pattern matches any output,
  // so nothing is asked of standard error here.
  EXPECT_EXIT(load_by_names_and_write({"libBigWig-absent.so.0", "libBigWig-absent.so"}, false),
              ::testing::ExitedWithCode(0), "");
  // A later name is tried when the first cannot be loaded.
  EXPECT_EXIT(load_by_names_and_write({"libBigWig-absent.so.0", "libBigWig.so"}, true), ::testing::ExitedWithCode(0),
              "");
}


}  // namespace
