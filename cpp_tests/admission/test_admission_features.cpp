// The admission rows on a small hand-built run: which candidates get a row,
// the junction, weight, relative, read, gene and chain features, the ledger
// table, the orderings, and rows and scores that do not depend on the number
// of workers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "admission/admission.h"
#include "hyper_fixture.h"
#include "test_support.h"

namespace {

using namespace quilvane;

// Positions in AdmissionRow::features. Position k is also column 9 + k of the ledger table, after
// its nine leading columns; kChainReported, 42, is the last, so p follows in column 52.
constexpr size_t kNExons = 0, kJMinSupport = 8, kJMinNovel = 9, kNNovel = 10, kWFit = 11, kWExact = 12,
                 kWFull = 13, kWUnique = 14, kFanout = 15, kEmReads = 16, kEmFrac = 17, kRelShare = 21,
                 kRelReads = 22, kRelDiff = 23, kContainers = 24, kTssCl = 25, kTailed = 29, kReadLen = 31,
                 kFiveIqr = 32, kThreeIqr = 33, kGeneReads = 34, kGeneMax = 35, kGeneCands = 36, kGeneShare = 37,
                 kGeneRank = 38, kChainN = 39, kChainRank = 40, kChainShare = 41, kChainReported = 42;

// Collects the inputs of fit_read_classes and admit_on_hypergraph. Reads have to be added through
// read() here, not on run directly, or read_chain falls out of step with the observed reads.
struct AdmissionRun {
  hyper_fixture::RunDb run;
  ReadChains chains;
  AdmissionLedger ledger;
  IntSet reported;
  // Entry j is the chain number of observed read j. build_run copies the finished list into
  // chains.read_chain.
  std::vector<uint32_t> read_chain;

  void model(int64_t id, int64_t gene, bool plus, std::vector<int64_t> chain, const std::string& chromosome) {
    run.model(id, plus, std::move(chain), chromosome);
    // Relies on run.model having just appended its transcript at the end of the list.
    run.db.transcripts.back().gene_id = gene;
  }
  PostObservedRead& read(int64_t id, bool plus, int64_t start, int64_t end, uint32_t chain,
                         const std::string& chromosome) {
    // Chain 0 stands for a read without introns; the others count from 1 in the order given to
    // chains_of. The returned reference is meant to be used up before the next read is added,
    // since growing the list may move its elements.
    read_chain.push_back(chain);
    return run.read(id, plus, start, end, chromosome);
  }
  void ledger_reads(int64_t id, uint64_t reads, const std::string& novelty = "NNC") {
    // Creates the record or overwrites the one already there. These read counts are set apart from
    // the observed reads: model 2 has one observed read but 9 in the ledger.
    AdmissionLedgerRecord& record = ledger[id];
    record.reads = reads;
    record.novelty = novelty;
    record.decision = "pass";
  }
};

// Gene 20 on chr1 "+": model 2 (reported, annotated), 3 with its chain,
// 4 and 5 with the first intron's acceptor 30 and 31 bp away. Gene 10: three
// one-exon models under one read class. The others each test one feature.
AdmissionRun build_run() {
  // Coordinates are listed from the 5' end in pairs, one pair per exon: {100, 200, 300, 400} is
  // the exons 100-200 and 300-400 with the intron (200, 300). On the minus strand they run
  // downwards, as in {2000, 1000}.
  AdmissionRun a;
  a.model(1, 10, true, {1000, 2000}, "chr1");
  a.model(8, 10, true, {1000, 2000}, "chr1");
  a.model(9, 10, true, {900, 2100}, "chr1");
  a.model(2, 20, true, {100, 200, 300, 400, 500, 600}, "chr1");
  // Only the outer ends differ from model 2. The introns are the same, so the two share a chain
  // and 3 gets 2 as its relative.
  a.model(3, 20, true, {110, 200, 300, 400, 500, 610}, "chr1");
  a.model(4, 20, true, {100, 200, 330, 400, 500, 600}, "chr1");
  a.model(5, 20, true, {100, 200, 331, 400, 500, 600}, "chr1");
  a.model(6, 60, true, {5000, 5100, 5200, 5300}, "chr1");
  // 10 and 11 have the same coordinates on two chromosomes. Their reads start 50 and 51 bases
  // after the model's start, one on each side of the limit for a full-length read.
  a.model(10, 70, true, {1000, 3000}, "chr2");
  a.model(11, 80, true, {1000, 3000}, "chr3");
  // 12 and 13 have the one intron (200, 300) and 7 ledger reads each, which makes the tie for the
  // chain rank.
  a.model(12, 90, true, {100, 200, 300, 400}, "chr4");
  a.model(13, 90, true, {90, 200, 300, 410}, "chr4");
  a.model(14, 95, false, {2000, 1000}, "chr5");
  a.model(15, 96, true, {100, 900}, "chr6");  // no reads: no candidate
  // Annotating 2 makes the introns (200, 300) and (400, 500) known on chr1, and so known for model
  // 3 as well.
  a.run.db.dicts.known_tx = {2};

  // These become chains 1 to 5. Chains 1, 2 and 3 match models 2, 4 and 5, chain 4 matches no
  // model, and chain 5 is the single intron of models 12 and 13.
  a.chains = hyper_fixture::chains_of({{{200, 300}, {400, 500}},
                                       {{200, 330}, {400, 500}},
                                       {{200, 331}, {400, 500}},
                                       {{7000, 7100}},
                                       {{200, 300}}},
                                      {});
  // 1100-1900 lies inside 1000-2000 and 900-2100, so each of the three reads fits all three models
  // of gene 10, whichever one it was assigned to.
  for (int64_t id : {1, 8, 9}) a.read(id, true, 1100, 1900, 0, "chr1");
  a.read(2, true, 150, 600, 1, "chr1");
  a.read(3, true, 110, 610, 1, "chr1");
  a.read(4, true, 100, 600, 2, "chr1");
  a.read(5, true, 100, 600, 3, "chr1");
  a.read(6, true, 5000, 5300, 4, "chr1");  // its chain fits no model
  PostObservedRead& tailed = a.read(10, true, 1050, 3000, 0, "chr2");
  // Only the first of model 10's two reads gets a TSS site and a poly(A) length, so both fractions
  // come out as 0.5. The lengths 800 and 1000 give a median of 900.
  tailed.set_number(PostObservedRead::kTssSite, 1050);
  tailed.set_number(PostObservedRead::kPolyaLength, 20);
  tailed.read_length = 800;
  a.read(10, true, 1050, 3000, 0, "chr2").read_length = 1000;
  a.read(11, true, 1051, 3000, 0, "chr3");
  a.read(12, true, 100, 400, 5, "chr4");
  a.read(13, true, 90, 410, 5, "chr4");
  a.read(13, true, 90, 410, 1, "chr4");  // chr1's chain met on chr4: it fits nothing there
  // The starts and ends are unevenly spaced so that the quartiles fall between two values and the
  // interpolation is tested too.
  a.read(14, false, 1950, 1010, 0, "chr5");
  a.read(14, false, 1900, 1020, 0, "chr5");
  a.read(14, false, 1980, 1100, 0, "chr5");
  a.read(14, false, 1990, 1005, 0, "chr5");
  // Copied once all reads are in. Taken earlier, the list would be shorter than the observed
  // reads.
  a.chains.read_chain = a.read_chain;

  for (int64_t id : {1, 8, 9, 6, 10, 11, 14}) a.ledger_reads(id, 1);
  // Gene 20 gets 9, 5, 5 and 2 reads: a clear leader, a tie for second place and a last one, as
  // the gene ranks need.
  a.ledger_reads(2, 9);
  a.ledger_reads(3, 5);
  a.ledger_reads(4, 5);
  a.ledger_reads(5, 2);
  a.ledger_reads(12, 7);
  a.ledger_reads(13, 7);
  a.ledger_reads(99, 4);  // no model of the run
  a.ledger_reads(15, 2);  // a model without an observed read is no candidate
  a.reported = {1, 2};
  return a;
}

// The tests look rows up with operator[], which makes an empty row for an unknown id instead of
// failing. The test of the ids is what shows that the rows are there.
std::map<int64_t, AdmissionRow> rows_by_id(const std::vector<AdmissionRow>& rows) {
  std::map<int64_t, AdmissionRow> out;
  for (const AdmissionRow& row : rows) out[row.transcript_id] = row;
  return out;
}

// Holds the run, the fit and the rows for every test. The members are filled in that order, since
// the rows are computed from the fitted hypergraph together with the reads and chains it was
// fitted on.
class AdmissionFeatures : public ::testing::Test {
 protected:
  void SetUp() override {
    a = build_run();
    Result<ReadHypergraph> fitted = fit_read_classes(a.run.db, a.chains, {}, FitParams{});
    // A fatal failure in SetUp keeps the test body from running, so no test works on an empty set
    // of rows.
    ASSERT_TRUE(fitted.ok());
    hypergraph = std::move(fitted).value();
    WorkerPool pool(2);
    rows = admit_on_hypergraph(a.run.db, hypergraph, a.chains, a.ledger, a.reported, true, pool);
    by_id = rows_by_id(rows);
  }
  AdmissionRun a;
  ReadHypergraph hypergraph;
  std::vector<AdmissionRow> rows;
  std::map<int64_t, AdmissionRow> by_id;
};

TEST_F(AdmissionFeatures, RowsComeForLedgerCandidatesByAscendingId) {
  std::vector<int64_t> ids;
  for (const AdmissionRow& row : rows) ids.push_back(row.transcript_id);
  // Ledger ids 15 and 99 get no row. The models were added in the order 1, 8, 9, 2, so the
  // ascending ids come from sorting and not from the input.
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14}));
  EXPECT_TRUE(by_id[2].reported);
  EXPECT_FALSE(by_id[3].reported);
  // Traced from {110, 200, 300, 400, 500, 610}: the pairs are the exons, and the gaps between
  // them, 200-300 and 400-500, are the introns.
  EXPECT_EQ(by_id[3].introns, (std::vector<Intron>{{200, 300}, {400, 500}}));
  EXPECT_EQ(by_id[3].exons, (std::vector<Intron>{{110, 200}, {300, 400}, {500, 610}}));
  EXPECT_EQ(by_id[3].chromosome, "chr1");
  EXPECT_EQ(by_id[14].plus, false);
  EXPECT_EQ(by_id[3].novelty, "NNC");
  EXPECT_EQ(by_id[3].decision, "pass");
}

TEST_F(AdmissionFeatures, SingleExonCandidate) {
  const auto& f = by_id[1].features;
  EXPECT_EQ(by_id[1].rel_kind, "single");
  EXPECT_TRUE(by_id[1].introns.empty());
  // What would need an intron or a relative is NaN here, not 0, while plain counts such as n_novel
  // stay 0. NaN equals nothing, itself included, hence isnan and not EXPECT_EQ.
  for (size_t k : {kJMinSupport, kJMinNovel, kRelShare, kRelReads, kRelDiff}) EXPECT_TRUE(std::isnan(f[k])) << k;
  EXPECT_EQ(f[kNNovel], 0.0);
  EXPECT_EQ(f[kContainers], 0.0);
  // Model 8 has the same coordinates and strand, yet the chain group has one member: models
  // without introns are not grouped. Model 1 is itself reported, and that does not count as a
  // report of its chain.
  EXPECT_EQ(f[kChainN], 1.0);
  EXPECT_EQ(f[kChainRank], 1.0);
  EXPECT_EQ(f[kChainShare], 1.0);
  EXPECT_EQ(f[kChainReported], 0.0);
  EXPECT_EQ(f[kNExons], 1.0);
}

TEST_F(AdmissionFeatures, JunctionsAndRelatives) {
  // Model 2 is annotated: its introns (and those of 3) are not novel.
  EXPECT_EQ(by_id[3].features[kNNovel], 0.0);
  EXPECT_TRUE(std::isnan(by_id[3].features[kJMinNovel]));
  // The feature is the minimum over the introns: (400, 500) has four reads, from chains 1, 2 and
  // 3, while (200, 300) has two.
  EXPECT_EQ(by_id[3].features[kJMinSupport], 2.0);  // (200,300) under the reads of 2 and 3
  // The novel intron is (200, 330), seen in one read. The other, (400, 500), is known from model 2
  // and does not count.
  EXPECT_EQ(by_id[4].features[kNNovel], 1.0);
  EXPECT_EQ(by_id[4].features[kJMinNovel], 1.0);
  EXPECT_EQ(by_id[4].features[kJMinSupport], 1.0);
  EXPECT_EQ(by_id[6].features[kJMinSupport], 0.0);  // no read holds its intron
  EXPECT_EQ(by_id[12].features[kJMinSupport], 3.0);  // (200,300) on chr4 under two chains
  EXPECT_EQ(by_id[2].features[kJMinSupport], 2.0);   // the chain met on chr4 adds nothing on chr1

  struct Case {
    int64_t id;
    const char* kind;
    double rel_diff;  // NaN: none
  };
  const double nan = std::nan("");
  // For 3, 4 and 5 the relative is model 2, as the 9 reads show. rel_diff counts the introns found
  // in only one of the two chains: (200, 330) against (200, 300) makes 2. An acceptor 30 bases
  // away is still a shift, 31 is another site. 2 leads its gene, and 12 only ties with 13, so
  // neither has a relative.
  for (const Case& c : {Case{3, "other", 0}, Case{4, "shift", 2}, Case{5, "altsite", 2}, Case{2, "none", nan},
                        Case{6, "none", nan}, Case{12, "none", nan}}) {
    const AdmissionRow& row = by_id[c.id];
    EXPECT_EQ(row.rel_kind, c.kind) << c.id;
    // An intron chain without a relative still has rel_reads 0, unlike a single-exon model, where
    // the feature is NaN.
    if (std::isnan(c.rel_diff)) {
      EXPECT_TRUE(std::isnan(row.features[kRelDiff])) << c.id;
      EXPECT_EQ(row.features[kRelReads], 0.0) << c.id;
    } else {
      EXPECT_EQ(row.features[kRelDiff], c.rel_diff) << c.id;
      EXPECT_EQ(row.features[kRelReads], 9.0) << c.id;
    }
  }
  // The model's reads over its own and the relative's together: 5 / (5 + 9).
  EXPECT_DOUBLE_EQ(by_id[3].features[kRelShare], 5.0 / 14.0);
}

TEST_F(AdmissionFeatures, WeightsAndEm) {
  // One class of three reads fits models 1, 8 and 9.
  for (int64_t id : {1, 8, 9}) {
    const auto& f = by_id[id].features;
    // Each model counts the whole class, so the three weights add up to 9 for only three reads.
    // Unique weight is 0 because no read fits one model alone.
    EXPECT_EQ(f[kWFit], 3.0) << id;
    EXPECT_EQ(f[kFanout], 3.0) << id;
    EXPECT_EQ(f[kWUnique], 0.0) << id;
    // Only a positive share is asked for, since how the three reads are divided is up to the fit.
    EXPECT_GT(f[kEmReads], 0.0) << id;
  }
  // off5 50 is full length, 51 is not.
  EXPECT_EQ(by_id[10].features[kWFull], 2.0);
  EXPECT_EQ(by_id[10].features[kWUnique], 2.0);
  EXPECT_EQ(by_id[11].features[kWFull], 0.0);
  EXPECT_EQ(by_id[11].features[kWExact], 1.0);
  // A shifted fit is not exact: 4's read fits 5 one base off.
  EXPECT_EQ(by_id[5].features[kWFit], 2.0);
  EXPECT_EQ(by_id[5].features[kWExact], 1.0);
  // Without a fit: no fan-out, no EM.
  const auto& lone = by_id[6].features;
  EXPECT_EQ(lone[kWFit], 0.0);
  // With nothing fitted the sums are 0, but the fan-out and the EM fraction have no value and are
  // NaN.
  EXPECT_TRUE(std::isnan(lone[kFanout]));
  EXPECT_TRUE(std::isnan(lone[kEmFrac]));
  EXPECT_EQ(lone[kEmReads], 0.0);
  // 10's two reads are its own: the EM gives it both.
  EXPECT_NEAR(by_id[10].features[kEmReads], 2.0, 1e-9);
}

TEST_F(AdmissionFeatures, ReadsGeneAndChain) {
  const auto& ten = by_id[10].features;
  EXPECT_EQ(ten[kTssCl], 0.5);
  EXPECT_EQ(ten[kTailed], 0.5);
  EXPECT_EQ(ten[kReadLen], 900.0);
  // Minus strand: five_iqr spreads −end_pos, three_iqr −start_pos.
  EXPECT_DOUBLE_EQ(by_id[14].features[kFiveIqr], 31.25);
  EXPECT_DOUBLE_EQ(by_id[14].features[kThreeIqr], 45.0);

  // Gene 20: reads 9, 5, 5, 2.
  const auto& three = by_id[3].features;
  EXPECT_EQ(three[kGeneReads], 21.0);
  EXPECT_EQ(three[kGeneMax], 9.0);
  EXPECT_EQ(three[kGeneCands], 4.0);
  EXPECT_DOUBLE_EQ(three[kGeneShare], 5.0 / 21.0);
  // Within a gene, equal reads share a rank and the next one is skipped: 9, 5, 5, 2 rank 1, 2, 2,
  // 4. Ranks within a chain differ, as there a tie is settled by id.
  EXPECT_EQ(by_id[3].features[kGeneRank], 2.0);
  EXPECT_EQ(by_id[4].features[kGeneRank], 2.0);
  EXPECT_EQ(by_id[2].features[kGeneRank], 1.0);
  EXPECT_EQ(by_id[5].features[kGeneRank], 4.0);

  // 2 and 3 share a chain; 2 is reported.
  EXPECT_EQ(three[kChainN], 2.0);
  EXPECT_EQ(three[kChainRank], 2.0);
  EXPECT_EQ(three[kChainReported], 1.0);
  // The feature looks at the other members of the chain: the report of 2 shows on 3, not on 2
  // itself.
  EXPECT_EQ(by_id[2].features[kChainReported], 0.0);
  EXPECT_DOUBLE_EQ(three[kChainShare], 5.0 / 14.0);
  // A 7/7 tie ranks by id.
  EXPECT_EQ(by_id[12].features[kChainRank], 1.0);
  EXPECT_EQ(by_id[13].features[kChainRank], 2.0);
  EXPECT_EQ(by_id[13].features[kChainShare], 0.5);
}

Status write_admission_ledger(const std::string& path, std::span<const AdmissionRow> rows,
                              std::span<const std::pair<int64_t, double>> scores, const CountedDatasets& counted,
                              const std::optional<IntSet>& junction_failures) {
  // Wraps the library function so that a test gets a finished file from one call. QV_TRY returns a
  // failed write at once, so commit runs only after a complete one.
  ReplacingFiles staged;
  QV_TRY(quilvane::write_admission_ledger(path, rows, scores, counted, junction_failures, staged));
  return staged.commit();
}

TEST_F(AdmissionFeatures, LedgerTable) {
  test_support::TempDir dir("admission_ledger");
  const std::string path = dir.file("ledger.tsv");
  // Only id 2 is counted, so the first data row, id 1, shows 0. Empty scores and a missing set of
  // junction failures have to appear as "nan" in the last two columns.
  CountedDatasets counted{{2, 3}};
  std::vector<std::pair<int64_t, double>> scores;
  ASSERT_TRUE(write_admission_ledger(path, rows, scores, counted, std::nullopt).ok());
  std::ifstream in(path);
  std::string header, first;
  std::getline(in, header);
  std::getline(in, first);
  std::string expected_header = "transcript_id\tchrom\tstrand\texons\tnovelty\tdecision\trel_kind\treported\tcounted";
  for (std::string_view name : kAdmissionFeatureNames) expected_header += "\t" + std::string(name);
  expected_header += "\tp\tjunction_ok";
  EXPECT_EQ(header, expected_header);
  // 9 leading columns, 43 features, p and junction_ok make 54 columns, so 53 tabs.
  EXPECT_EQ(std::count(header.begin(), header.end(), '\t'), 53);
  std::vector<std::string> fields;
  std::stringstream cells(first);
  // getline yields no cell for an empty last column, so the count below also fails if a row ends
  // in a tab.
  for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
  ASSERT_EQ(fields.size(), 54u);
  const std::vector<std::string> leading = {"1", "chr1", "+", "1000-2000", "NNC", "pass", "single", "true", "0"};
  EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.begin() + 9), leading);
  EXPECT_EQ(fields[9 + kNExons], "1");
  // The length counts both ends: 2000 - 1000 + 1.
  EXPECT_EQ(fields[9 + 1], "1001");
  EXPECT_EQ(fields[9 + kJMinSupport], "nan");
  EXPECT_EQ(fields[9 + kFanout], "3");
  // Gene 10 has three candidates with one read each. The value is written with the fewest digits
  // that read back as the same double.
  EXPECT_EQ(fields[9 + kGeneShare], "0.3333333333333333");
  EXPECT_EQ(fields[52], "nan");
  EXPECT_EQ(fields[53], "nan");

  // Scores, the junction column, a minus-strand row with its exons written low-high.
  for (const AdmissionRow& row : rows) scores.emplace_back(row.transcript_id, 0.25);
  ASSERT_TRUE(write_admission_ledger(path, rows, scores, counted, IntSet{2}).ok());
  std::ifstream again(path);
  std::map<int64_t, std::string> lines;
  std::string line;
  // Skips the header, which has no number to parse. Below, stoll stops at the first tab, so the
  // whole line is stored under its id.
  std::getline(again, line);
  while (std::getline(again, line)) lines[std::stoll(line)] = line;
  // 2 is the only id in the set of failures, so its junction column reads false and all the others
  // read true.
  EXPECT_TRUE(lines[2].ends_with("\t0.25\tfalse"));
  EXPECT_TRUE(lines[3].ends_with("\t0.25\ttrue"));
  EXPECT_TRUE(lines[14].starts_with("14\tchr5\t-\t1000-2000\t"));
  EXPECT_NE(lines[2].find("\ttrue\t3\t3\t"), std::string::npos);  // reported, counted 3, three exons

  // No rows is no error: the file is replaced by one that holds the header alone.
  ASSERT_TRUE(write_admission_ledger(path, {}, {}, counted, std::nullopt).ok());
  std::ifstream empty(path);
  std::stringstream whole;
  whole << empty.rdbuf();
  EXPECT_EQ(whole.str(), expected_header + "\n");

  // The directory "missing" was never created, so the write has to fail with an Io error rather
  // than create it.
  const Status failed = write_admission_ledger(dir.file("missing/ledger.tsv"), rows, {}, counted, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, ErrorKind::Io);
}

// Compares the features byte by byte, because many of them are NaN and == would call two equal
// rows different. It is also stricter: 0.0 and -0.0 count as a difference.
bool same_rows(const std::vector<AdmissionRow>& x, const std::vector<AdmissionRow>& y) {
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i].transcript_id != y[i].transcript_id || x[i].rel_kind != y[i].rel_kind) return false;
    if (std::memcmp(x[i].features.data(), y[i].features.data(), sizeof(double) * kAdmissionFeatures) != 0) return false;
  }
  return true;
}

TEST_F(AdmissionFeatures, ResultsDoNotDependOnTheWorkers) {
  // A larger set: the run repeated on 40 chromosomes, so the pools split the work.
  AdmissionRun big;
  const AdmissionRun base = build_run();
  for (int copy = 0; copy < 40; ++copy) {
    const std::string suffix = "_" + std::to_string(copy);
    // The ids of one copy stay below 1000, so the shifted ids of different copies never meet. The
    // suffix gives each copy its own chromosomes, so neither reads nor chains mix.
    const int64_t shift = 1000 * copy;
    for (const PostTranscript& transcript : base.run.db.transcripts) {
      std::vector<int64_t> chain = base.run.db.model_chains.at(transcript.transcript_id);
      // Recovers the strand from the direction of the coordinates: {2000, 1000} falls, so model 14
      // is on the minus strand.
      const bool plus = chain.size() < 2 || chain[0] < chain[1];
      big.model(transcript.transcript_id + shift, transcript.gene_id + shift, plus, chain,
                transcript.chromosome + suffix);
    }
    for (size_t j = 0; j < base.run.db.observed_reads.size(); ++j) {
      const PostObservedRead& read = base.run.db.observed_reads[j];
      PostObservedRead& copy_read =
          big.read(read.transcript_id + shift, base.run.db.text(read.strand) == "+", read.start_pos, read.end_pos,
                   base.read_chain[j], std::string(base.run.db.text(read.chromosome)) + suffix);
      // chromosome and strand are numbers that stand for texts in the database that holds them, so
      // the values from base mean nothing in big. They are saved with the shifted id, the
      // assignment copies everything else, such as the TSS site and the read length, and the three
      // are put back.
      const uint32_t chromosome = copy_read.chromosome;
      const uint32_t strand = copy_read.strand;
      const int64_t transcript = copy_read.transcript_id;
      copy_read = read;
      copy_read.chromosome = chromosome;
      copy_read.strand = strand;
      copy_read.transcript_id = transcript;
    }
    for (const auto& [id, record] : base.ledger) big.ledger[id + shift] = record;
    for (int64_t id : base.reported) big.reported.insert(id + shift);
    for (int64_t id : base.run.db.dicts.known_tx) big.run.db.dicts.known_tx.insert(id + shift);
  }
  big.chains = base.chains;
  // The chains themselves are the same for all copies. Only the list per read is 40 times as long
  // and has to be replaced.
  big.chains.read_chain = big.read_chain;
  Result<ReadHypergraph> fitted = fit_read_classes(big.run.db, big.chains, {}, FitParams{});
  ASSERT_TRUE(fitted.ok());
  WorkerPool one(1);
  WorkerPool eight(8);
  const std::vector<AdmissionRow> serial =
      admit_on_hypergraph(big.run.db, *fitted, big.chains, big.ledger, big.reported, false, one);
  const std::vector<AdmissionRow> parallel =
      admit_on_hypergraph(big.run.db, *fitted, big.chains, big.ledger, big.reported, false, eight);
  // Each copy yields the 13 rows of the small run. The ledger entries without a candidate are
  // copied too and again yield none.
  ASSERT_EQ(serial.size(), 40 * rows.size());
  EXPECT_TRUE(same_rows(serial, parallel));

  // Scores and decisions with a model that reads several features.
  AdmissionModel model;
  model.feature_names = {"reads", "em_reads", "rel_kind=shift", "w_fit"};
  for (uint32_t t = 0; t < 50; ++t) {
    AdmissionTree& tree = model.trees.emplace_back();
    // Tree t tests input t % 4 at 0.5 * t, and NaN goes left in the even trees. Fifty inexact leaf
    // values make the last bits depend on the order of summation, so a byte-wise match needs the
    // same order for each row under either pool.
    tree.nodes = {{0.5 * t, 0, t % 4, 1, 2, t % 2 == 0, false}, {0, -0.1 * t, 0, 0, 0, false, true},
                  {0, 0.07 * t, 0, 0, 0, false, true}};
  }
  const std::vector<ResolvedFeature> inputs = resolve_admission_features(model.feature_names);
  const std::vector<double> p1 = score_admission_rows(model, inputs, serial, one);
  const std::vector<double> p8 = score_admission_rows(model, inputs, serial, eight);
  ASSERT_EQ(p1.size(), serial.size());
  EXPECT_EQ(std::memcmp(p1.data(), p8.data(), sizeof(double) * p1.size()), 0);
  // The pooled scores also have to be exactly what the function for a single row returns, in the
  // order of the rows.
  for (size_t i = 0; i < serial.size(); ++i) EXPECT_EQ(p1[i], admission_probability(model, inputs, serial[i]));

  CountedDatasets counted;
  for (const AdmissionRow& row : serial) counted[row.transcript_id] = 2;
  AdmissionThresholds thresholds;
  // With add and these guards at 0, low probabilities and missing features no longer keep rows
  // out, so there are additions to compare. drop keeps its default.
  thresholds.add = 0.0;
  thresholds.guard_tss_all = 0;
  thresholds.guard_tailed = 0;
  thresholds.guard_tes = 0;
  thresholds.guard_tss = 0;
  const AdmissionOutcome d1 = decide_admission(model, serial, counted, thresholds, {}, one);
  const AdmissionOutcome d8 = decide_admission(model, serial, counted, thresholds, {}, eight);
  EXPECT_EQ(d1.added, d8.added);
  EXPECT_EQ(d1.dropped, d8.dropped);
  EXPECT_EQ(d1.scores, d8.scores);
  // Guards against an empty test: two empty sets would compare equal as well.
  EXPECT_FALSE(d1.added.empty());
  EXPECT_FALSE(d1.dropped.empty());
}

TEST(AdmissionRelations, Kinds) {
  // The kind describes chain a as seen from chain b. Swapping the two changes it: a longer a is a
  // superset where a shorter one is a subset.
  struct Case {
    std::vector<Intron> a;
    std::vector<Intron> b;
    bool plus;
    const char* kind;
  };
  const Intron i1{100, 200}, i2{300, 400}, i3{500, 600}, i4{700, 800};
  // Strand decides the name of a missing end: {i1, i2} of {i1, i2, i3} lacks the 3' end on plus
  // and the 5' end on minus. A gap inside, as in {i1, i3}, is a plain subset. With one intron
  // changed, one end moved by up to 30 bases is a shift, 31 an altsite, and both ends moved a
  // swap.
  const Case cases[] = {
      {{i1, i2}, {i1, i2, i3}, true, "sub3"},
      {{i2, i3}, {i1, i2, i3}, false, "sub3"},
      {{i2, i3}, {i1, i2, i3}, true, "sub5"},
      {{i1, i2}, {i1, i2, i3}, false, "sub5"},
      {{i2, i3}, {i1, i2, i3, i4}, true, "submid"},
      {{i1, i2}, {i1, i2}, true, "other"},
      {{i1, i3}, {i1, i2, i3}, true, "subset"},
      {{i1, i2, i3}, {i1, i4}, true, "extra"},
      {{i1, i4}, {i1, i2, i3}, true, "skip"},
      {{i1, {300, 430}}, {i1, i2}, true, "shift"},
      {{i1, {330, 400}}, {i1, i2}, true, "shift"},
      {{i1, {300, 431}}, {i1, i2}, true, "altsite"},
      {{i1, {310, 410}}, {i1, i2}, true, "swap"},
      {{i1, i2, i3}, {i1, i3}, true, "superset"},
      {{i1, i2, i3}, {i1, i4, {900, 950}}, true, "other"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(admission_relation_kind(c.a, c.b, c.plus), c.kind) << c.kind << " " << c.a.size() << "/" << c.b.size();
}

TEST(AdmissionOrderings, ChainRankAndQuantiles) {
  const std::vector<std::pair<double, int64_t>> group = {{7, 13}, {7, 12}, {9, 20}, {2, 1}};
  // Ranks go by falling reads, then by rising id, and come back in the order of the input: 9 reads
  // are first, id 12 goes before 13 at 7 reads, and 2 reads are last.
  EXPECT_EQ(rank_chain_group(group), (std::vector<uint32_t>{3, 2, 1, 4}));
  EXPECT_TRUE(rank_chain_group({}).empty());
  std::vector<double> values = {4, 1, 3, 2};
  // sorted_quantile expects sorted input. It interpolates at position q * (n - 1): in 1, 2, 3, 4
  // the position for 0.5 is 1.5, so 2.5, and for 0.25 it is 0.75, so 1.75.
  sort_read_values(values);
  EXPECT_EQ(sorted_quantile(values, 0.5), 2.5);
  EXPECT_EQ(sorted_quantile(values, 0.25), 1.75);
  EXPECT_EQ(sorted_quantile(std::vector<double>{5}, 0.75), 5.0);
  EXPECT_TRUE(std::isnan(sorted_quantile({}, 0.5)));
}

}  // namespace
