// CAGE peaks, the cluster index and its lookups, gene usage, region tables
// and end features.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "ends/tss_tes_clustering.h"
#include "ends_fixture.h"
#include "io/parquet_io.h"

namespace {

using namespace quilvane;
using ends_fixture::StderrCapture;
using test_support::TempDir;
using test_support::write_text_file;

// Which of the positions `cage_peak_near` (window 0) accepts on a strand.
std::vector<int64_t> near_positions(const CagePeaks& peaks, uint8_t strand, std::vector<int64_t> positions) {
  // The result keeps the order of `positions`, so an expected list has to name its positions in
  // the order of the probes for the vector comparison to hold.
  std::vector<int64_t> near;
  for (int64_t p : positions)
    if (cage_peak_near(peaks, "chr1", strand, p, 0)) near.push_back(p);
  return near;
}

// Each case goes through a file of its own and is judged on four things: the peak count, the group
// count, the probes accepted on either strand, and the exact log line. Dropped lines show up as
// lower counts, not as a failed load.
TEST(CagePeaks, LineRulesStrandsAndCounts) {
  TempDir dir("quilvane_cage");
  // A group is a chromosome and strand pair, so `groups` can exceed `peaks`: a line without a
  // strand column, or with ".", is one peak entered on both strands and gives 1 peak in 2 groups.
  struct Case {
    std::string text;
    uint64_t peaks;
    uint64_t groups;
    std::vector<int64_t> plus_near;
    std::vector<int64_t> minus_near;
  };
  // A peak [100, 200) covers 100..199; window 0 asks for position - 1.
  const std::vector<int64_t> probes = {100, 101, 200, 201};
  // With the peak [100, 200), probe 101 asks for base 100 and probe 200 for base 199, so both hit;
  // 100 asks for 99 and 201 for 200, so both miss. The rows also pin the parsing: "+100", a
  // trailing carriage return and outer blanks are accepted, while "1e3", a two-column line and a
  // name that merely begins with "track" add no peak.
  const std::vector<Case> cases = {
      {"track name=x\nbrowser position chr1\n# note\n\nchr1\t100\t200\tp\t0\t+\n", 1, 1, {101, 200}, {}},
      {"chr1\t100\t200\n", 1, 2, {101, 200}, {101, 200}},
      {"chr1\t100\t200\tp\t0\t.\n", 1, 2, {101, 200}, {101, 200}},
      {"chr1\t1e3\t2000\tp\t0\t+\nchr1\t100\n", 0, 0, {}, {}},
      {"chr1\t+100\t200\tp\t0\t-\n", 1, 1, {}, {101, 200}},
      {"trackA\t100\t200\n", 0, 0, {}, {}},
      {"chr1\t100\t200\tp\t0\t+\r\n", 1, 1, {101, 200}, {}},
      {"chr1\t2147483648\t200\n", 0, 0, {}, {}},
      {"  chr1\t100\t200\tp\t0\t+  \n", 1, 1, {101, 200}, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = dir.file("peaks" + std::to_string(i) + ".bed");
    write_text_file(path, cases[i].text);
    // The capture has to be in place before the load, because the loader reports to standard error
    // while it runs.
    StderrCapture capture;
    Result<CagePeaks> peaks = load_cage_peaks(path);
    const std::string err = capture.take();
    ASSERT_TRUE(peaks.ok()) << i;
    EXPECT_EQ(peaks->peak_count, cases[i].peaks) << i;
    EXPECT_EQ(peaks->group_count, cases[i].groups) << i;
    EXPECT_EQ(near_positions(*peaks, 0, probes), cases[i].plus_near) << i;
    EXPECT_EQ(near_positions(*peaks, 1, probes), cases[i].minus_near) << i;
    // The whole text is compared, so an extra message, such as one about a dropped line, would
    // fail the case as surely as a wrong count.
    EXPECT_EQ(err, "[Quilvane] Loaded " + std::to_string(cases[i].peaks) + " CAGE peaks from " + path + " (" +
                        std::to_string(cases[i].groups) + " chrom/strand groups)\n");
  }
}

// The name decides how the file is read: a ".gz" file must really be gzip. Unlike the region table
// loader, which answers a missing file with an empty list, this loader returns an Io error.
TEST(CagePeaks, GzipByNameAndErrors) {
  TempDir dir("quilvane_cage");
  const std::string gz = dir.file("peaks.bed.gz");
  gzFile file = gzopen(gz.c_str(), "wb");
  const std::string text = "chr1\t100\t200\tp\t0\t+\n";
  gzwrite(file, text.data(), static_cast<unsigned>(text.size()));
  // Closing writes out what zlib still buffers together with the gzip trailer; loading before this
  // would meet an incomplete stream.
  gzclose(file);
  StderrCapture capture;
  Result<CagePeaks> peaks = load_cage_peaks(gz);
  ASSERT_TRUE(peaks.ok());
  EXPECT_EQ(peaks->peak_count, 1u);
  // Position 150 with window 0 asks for base 149, which lies inside 100..199, so the hit shows
  // that the compressed text was parsed and not just counted.
  EXPECT_TRUE(cage_peak_near(*peaks, "chr1", 0, 150, 0));

  // The same text, uncompressed, under a ".gz" name. zlib's `gzread` hands such bytes through
  // unchanged, so a loader that relied on it alone would accept this file.
  const std::string fake = dir.file("plain.gz");
  write_text_file(fake, text);
  Result<CagePeaks> plain = load_cage_peaks(fake);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().kind, ErrorKind::Io);

  Result<CagePeaks> missing = load_cage_peaks(dir.file("absent.bed"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);

  // The byte 0xE9 followed by a tab is not valid UTF-8. The whole file is refused, in contrast to
  // malformed numbers, which only cost their own line.
  const std::string latin = dir.file("latin.bed");
  write_text_file(latin, "chr\xe9\t100\t200\n");
  Result<CagePeaks> bad = load_cage_peaks(latin);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::Io);
}

// One single-base peak makes both edges of the window visible: a shift by one in the peak's end,
// in the query's start or in its end would flip one of the four boundary checks.
TEST(CagePeaks, WindowRangeAndMissingKeys) {
  TempDir dir("quilvane_cage");
  write_text_file(dir.file("p.bed"), "chr1\t1000\t1001\tp\t0\t+\n");  // covers 1000 only
  StderrCapture capture;
  Result<CagePeaks> peaks = load_cage_peaks(dir.file("p.bed"));
  ASSERT_TRUE(peaks.ok());
  // [p - w - 1, p + w - 1] with w = 50 holds 1000 for p in 951..1051.
  EXPECT_FALSE(cage_peak_near(*peaks, "chr1", 0, 950, 50));
  // For 951 the range is 900..1000 and for 1051 it is 1000..1100, so base 1000 is the last and the
  // first one held. Their outer neighbours 950 and 1052 give 899..999 and 1001..1101 and miss it.
  EXPECT_TRUE(cage_peak_near(*peaks, "chr1", 0, 951, 50));
  EXPECT_TRUE(cage_peak_near(*peaks, "chr1", 0, 1051, 50));
  EXPECT_FALSE(cage_peak_near(*peaks, "chr1", 0, 1052, 50));
  // The range for 1000 is 949..1049 and would hold the peak on strand 0. A strand or chromosome
  // that has no group answers false instead of failing.
  EXPECT_FALSE(cage_peak_near(*peaks, "chr1", 1, 1000, 50));
  EXPECT_FALSE(cage_peak_near(*peaks, "chr2", 0, 1000, 50));
  // A negative window is an empty range, not an inverted one.
  EXPECT_FALSE(cage_peak_near(*peaks, "chr1", 0, 1001, -5));
  // Positions beyond 32 bits do not wrap onto the peak.
  EXPECT_FALSE(cage_peak_near(*peaks, "chr1", 0, 1001 + (int64_t{1} << 32), 0));
}

// Sets just what the index sorts and groups by. The gene and the read count keep their defaults,
// so a test about usage has to fill them in itself.
TssTesCluster cluster(int64_t id, int64_t peak, uint8_t strand = 0) {
  TssTesCluster c;
  c.cluster_id = id;
  c.chromosome = "chr1";
  c.peak_site = peak;
  c.strand = strand;
  return c;
}

TEST(ClusterIndex, NearestPeakWithinReachTiesToTheHigherPeak) {
  // The list is deliberately out of order: the highest plus peak comes first, ids 2 and 3 share
  // peak 1000, and id 4 sits alone on the minus strand, so both sorting and grouping have work to
  // do.
  const std::vector<TssTesCluster> clusters = {cluster(1, 1100), cluster(2, 1000), cluster(3, 1000), cluster(4, 500, 1)};
  const ClusterIndex index = build_cluster_index(clusters);
  // Groups are keyed by the chromosome name with the strand character appended. The reference is
  // into `index`, which therefore has to outlive it.
  const auto& plus = index.groups.find(std::string_view("chr1+"))->second.entries;
  ASSERT_EQ(plus.size(), 3u);
  EXPECT_EQ(plus[0].cluster_id, 2);  // equal peaks keep list order
  EXPECT_EQ(plus[1].cluster_id, 3);
  struct Case {
    int64_t position;
    int64_t reach;
    int64_t found;  // 0: none
  };
  // 1050 is 50 from both 1000 and 1100 and goes to the higher peak; 1049 is 49 from 1000 and 51
  // from 1100. Between the equal peaks 2 and 3 the side decides: from above (1049) the last entry
  // is found, from below or on the peak (950, 1000) the first. Positions 949 and 1151 are 51 away,
  // one past the reach.
  for (const Case& c : {Case{1050, 50, 1}, Case{1049, 50, 3}, Case{950, 50, 2}, Case{949, 50, 0},
                        Case{1150, 50, 1}, Case{1151, 50, 0}, Case{1000, 0, 2}}) {
    const TssTesCluster* found = nearest_cluster_peak(index, "chr1", 0, c.position, c.reach);
    // A null result is turned into 0 for the comparison, which works because no cluster here has
    // the id 0.
    EXPECT_EQ(found == nullptr ? 0 : found->cluster_id, c.found) << c.position;
  }
  // The minus strand's one peak, 500, is 500 away from 1000 with a reach of 50, and chr2 has no
  // group; both come back as null.
  EXPECT_EQ(nearest_cluster_peak(index, "chr1", 1, 1000, 50), nullptr);
  EXPECT_EQ(nearest_cluster_peak(index, "chr2", 0, 1000, 50), nullptr);
}

// Usage is a cluster's share of its gene's reads within one list. For gene 5 the TSS list sums to
// 30 + 10 = 40, giving 30 / 40 = 0.75 and 10 / 40 = 0.25; the 4 TES reads of the same gene stay
// out of that sum.
TEST(ClusterIndex, GeneUsagePerType) {
  std::vector<TssTesCluster> tss = {cluster(1, 100), cluster(2, 200), cluster(3, 300)};
  tss[0].gene_id = "5";
  tss[0].read_count = 30;
  tss[1].gene_id = "5";
  tss[1].read_count = 10;
  // This cluster has reads but no gene. It must end with a gene count and usage of 0, so its 7
  // reads are neither pooled with gene 5 nor treated as a gene of their own.
  tss[2].read_count = 7;
  std::vector<TssTesCluster> tes = {cluster(4, 400)};
  tes[0].gene_id = "5";
  tes[0].read_count = 4;
  assign_gene_usage(tss, tes);
  EXPECT_EQ(tss[0].gene_count, 40u);
  EXPECT_DOUBLE_EQ(tss[0].usage, 0.75);
  EXPECT_DOUBLE_EQ(tss[1].usage, 0.25);
  EXPECT_EQ(tss[2].gene_count, 0u);
  EXPECT_EQ(tss[2].usage, 0.0);
  EXPECT_EQ(tes[0].gene_count, 4u);
  EXPECT_DOUBLE_EQ(tes[0].usage, 1.0);
}

// Each row lists its cells in schema order as text: seven of them, or six when the last column is
// dropped. The start and end cells must be numbers, since `std::stoll` throws on anything else.
Status write_region_table(const std::string& path, const std::vector<std::vector<std::string>>& rows,
                          bool drop_last_column = false, bool null_gene = false) {
  TableSchema schema = {{"chromosome", ColumnType::Utf8, false}, {"start", ColumnType::Int64, false},
                        {"end", ColumnType::Int64, false},       {"strand", ColumnType::Utf8, false},
                        {"feature", ColumnType::Utf8, false},    {"gene_id", ColumnType::Utf8, true},
                        {"transcript_id", ColumnType::Utf8, false}};
  // The column has to go before the table is built from the schema, and the row loop must then
  // leave index 6 alone.
  if (drop_last_column) schema.pop_back();
  Table table(schema);
  for (const auto& row : rows) {
    table[0].append_string(row[0]);
    table[1].append(std::stoll(row[1]));
    table[2].append(std::stoll(row[2]));
    table[3].append_string(row[3]);
    table[4].append_string(row[4]);
    // With `null_gene` set, the gene cell of every row is written as null and the row's own text
    // for it is ignored.
    if (null_gene) table[5].append_null(); else table[5].append_string(row[5]);
    if (!drop_last_column) table[6].append_string(row[6]);
  }
  return write_batch_to_parquet(path, table);
}

TEST(FeatureRegions, RegionTableByPosition) {
  TempDir dir("quilvane_regions");
  const std::string path = dir.file("utr_regions.parquet");
  // Four rows go in and two come out: "." and "+-" are not usable strands, so those rows are left
  // out without an error, and the logged count covers just the rows that were kept.
  ASSERT_TRUE(write_region_table(path, {{"chr1", "10", "20", "+", "five_prime_utr", "g1", "t1"},
                                        {"chr1", "30", "40", ".", "exon", "g1", "t1"},
                                        {"chr1", "30", "40", "+-", "exon", "g1", "t1"},
                                        {"chr1", "50", "60", "-", "CDS", "g2", "t2"}})
                  .ok());
  StderrCapture capture;
  Result<std::vector<FeatureRegion>> regions = load_utr_regions(path);
  EXPECT_EQ(capture.take(), "[Quilvane] Loaded 2 UTR regions for feature annotation\n");
  ASSERT_TRUE(regions.ok());
  ASSERT_EQ(regions->size(), 2u);
  EXPECT_EQ((*regions)[0].kind, kFivePrimeUtr);
  // "CDS" has no kind of its own here: the row is kept with its gene and strand but ranks as
  // intergenic.
  EXPECT_EQ((*regions)[1].kind, kIntergenic);
  EXPECT_EQ((*regions)[1].strand, 1);
  EXPECT_EQ((*regions)[1].gene_id, "g2");

  // Fewer columns, or a null cell: an error naming the file.
  const std::string short_path = dir.file("short.parquet");
  ASSERT_TRUE(write_region_table(short_path, {{"chr1", "10", "20", "+", "exon", "g1"}}, true).ok());
  Result<std::vector<FeatureRegion>> short_table = load_utr_regions(short_path);
  ASSERT_FALSE(short_table.ok());
  EXPECT_NE(short_table.error().text.find(short_path), std::string::npos);
  const std::string null_path = dir.file("null.parquet");
  // The gene column is nullable in the schema, so the file itself is valid Parquet and the refusal
  // comes from the loader's own check of the cells.
  ASSERT_TRUE(write_region_table(null_path, {{"chr1", "10", "20", "+", "exon", "g1", "t1"}}, false, true).ok());
  Result<std::vector<FeatureRegion>> null_table = load_utr_regions(null_path);
  ASSERT_FALSE(null_table.ok());
  EXPECT_NE(null_table.error().text.find(null_path), std::string::npos);

  StderrCapture missing_capture;
  // A missing table is not an error: the result is ok and empty, with a message. This differs from
  // the two tables above, which exist but cannot be used.
  Result<std::vector<FeatureRegion>> missing = load_utr_regions(dir.file("none.parquet"));
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
  EXPECT_NE(missing_capture.take().find("feature annotation will use gene-level only"), std::string::npos);
}

// The argument order differs from the field order of `FeatureRegion`. Strand and kind are both
// `uint8_t` and adjacent in the initialiser, so swapping them would compile and quietly build
// another region.
FeatureRegion region(int64_t start, int64_t end, uint8_t kind, std::string gene, uint8_t strand = 0) {
  return FeatureRegion{"chr1", std::move(gene), "", start, end, strand, kind};
}

TEST(FeatureRegions, RanksBySideAndFirstAddedAmongEquals) {
  FeatureRegionIndex index;
  // A and B overlap in 150..200 with equal kind, C and D lie inside both, and E has its start
  // after its end. E is accepted when added but must match no position.
  ASSERT_TRUE(add_feature_regions(index,
                                  {region(100, 200, kExonFeature, "A"), region(150, 300, kExonFeature, "B"),
                                   region(150, 160, kFivePrimeUtr, "C"), region(170, 180, kThreePrimeUtr, "D"),
                                   region(500, 400, kExonFeature, "E")},
                                  "test")
                  .ok());
  struct Case {
    int64_t position;
    bool tss;
    uint8_t kind;
    std::optional<std::string> gene;
  };
  // At 155 the 5' UTR C wins for a TSS, while for a TES exon A wins although C covers the position
  // too; 175 mirrors this with D. A beats B because it was added first. A lookup at p asks for [p,
  // p + 1], so 99 touches A's start at 100 and 98 does not. Position 450 falls in the inverted E
  // and finds nothing.
  for (const Case& c : {Case{155, true, kFivePrimeUtr, "C"}, Case{155, false, kExonFeature, "A"},
                        Case{175, false, kThreePrimeUtr, "D"}, Case{175, true, kExonFeature, "A"},
                        Case{250, true, kExonFeature, "B"}, Case{99, true, kExonFeature, "A"},
                        Case{450, true, kIntergenic, std::nullopt}, Case{98, true, kIntergenic, std::nullopt}}) {
    const EndFeature feature = lookup_end_feature(index, "chr1", c.position, 0, c.tss);
    EXPECT_EQ(feature.kind, c.kind) << c.position << (c.tss ? " TSS" : " TES");
    EXPECT_EQ(feature.gene_id, c.gene) << c.position;
  }
  EXPECT_EQ(lookup_end_feature(index, "chr1", 155, 1, true).kind, kIntergenic);

  FeatureRegionIndex wide;
  // The end 2^31 is one more than a signed 32-bit integer holds. The region is refused instead of
  // being wrapped, and the last argument is the name that the error text has to carry.
  const Status refused = add_feature_regions(wide, {region(1, int64_t{1} << 31, kGeneFeature, "W")}, "genes.parquet");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text.find("genes.parquet"), std::string::npos);
}

TEST(FeatureRegions, AnnotationDirectoryWindowsAndGenes) {
  const ends_fixture::Annotation& annotation = ends_fixture::annotation();
  StderrCapture capture;
  Result<FeatureRegionIndex> built = build_feature_region_index(annotation.annot_dir, *annotation.index);
  capture.take();
  ASSERT_TRUE(built.ok()) << format_core_error(built.error());
  // T1 (+) starts at 1000: its 5' window holds 974..1025 for a lookup
  // asking [p, p + 1], and wins over the exon on the TSS side.
  for (auto [position, kind] : {std::pair{int64_t{973}, kIntergenic}, std::pair{int64_t{974}, kFivePrimeUtr},
                                std::pair{int64_t{1025}, kFivePrimeUtr}, std::pair{int64_t{1100}, kExonFeature}}) {
    EXPECT_EQ(lookup_end_feature(*built, "chr1", position, 0, true).kind, kind) << position;
  }
  // These go through other layers: 3000 hits an intron region, and 5000 asked for as a TES hits
  // the 3' side. On the minus strand a transcript starts at its highest coordinate, so 30000 is a
  // 5' hit.
  EXPECT_EQ(lookup_end_feature(*built, "chr1", 3000, 0, true).kind, kIntronFeature);
  EXPECT_EQ(lookup_end_feature(*built, "chr1", 5000, 0, false).kind, kThreePrimeUtr);
  EXPECT_EQ(lookup_end_feature(*built, "chr1", 30000, 1, true).kind, kFivePrimeUtr);
  // Windows and gene regions name the gene as the region files do.
  EXPECT_EQ(lookup_end_feature(*built, "chr1", 30000, 1, true).gene_id, std::optional<std::string>("G2"));
  EXPECT_EQ(lookup_end_feature(*built, "chr1", 1000, 0, true).gene_id, std::optional<std::string>("G1"));
  // Position 1000 is answered by a window and 1100 by an exon from the region files; both have to
  // give the same gene name, or one gene's clusters would be split in two.
  EXPECT_EQ(lookup_end_feature(*built, "chr1", 1100, 0, true).gene_id, std::optional<std::string>("G1"));

  // Without genes.parquet: no windows and no gene regions, the region files
  // still annotate.
  TempDir copy("quilvane_annot");
  // The deletions are done in a copy, so the fixture's own directory stays whole for the steps and
  // tests that read it afterwards.
  std::filesystem::copy(annotation.annot_dir, copy.path(), std::filesystem::copy_options::recursive);
  std::filesystem::remove(copy.file("genes.parquet"));
  StderrCapture again;
  Result<FeatureRegionIndex> without_genes = build_feature_region_index(copy.path(), *annotation.index);
  again.take();
  ASSERT_TRUE(without_genes.ok());
  // Position 980 lies in the window 974..1025 that gave a 5' UTR above. Now it is intergenic,
  // while the intron at 3000 is still found.
  EXPECT_EQ(lookup_end_feature(*without_genes, "chr1", 980, 0, true).kind, kIntergenic);
  EXPECT_EQ(lookup_end_feature(*without_genes, "chr1", 3000, 0, true).kind, kIntronFeature);
  // Without the gene annotations a window names its gene by number.
  TempDir unnamed("quilvane_annot");
  // Here genes.parquet stays, so the windows are still built; what is lost is the mapping from
  // gene number to name, and "G2" becomes "2".
  std::filesystem::copy(annotation.annot_dir, unnamed.path(), std::filesystem::copy_options::recursive);
  std::filesystem::remove(unnamed.file("gene_annotations.parquet"));
  StderrCapture numbered;
  Result<FeatureRegionIndex> by_number = build_feature_region_index(unnamed.path(), *annotation.index);
  numbered.take();
  ASSERT_TRUE(by_number.ok());
  EXPECT_EQ(lookup_end_feature(*by_number, "chr1", 30000, 1, true).gene_id, std::optional<std::string>("2"));
  // Without an annotation directory every lookup is intergenic.
  StderrCapture none;
  // No directory at all gives a usable, empty index and one warning, so a caller can run its
  // lookups the same way with or without an annotation.
  Result<FeatureRegionIndex> empty = build_feature_region_index(std::nullopt, *annotation.index);
  EXPECT_EQ(none.take(), "[Quilvane] Warning: annotation directory not set, feature annotation disabled\n");
  EXPECT_EQ(lookup_end_feature(*empty, "chr1", 1000, 0, true).kind, kIntergenic);
}

}  // namespace
