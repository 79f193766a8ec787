// The reports over a run database: the known-end rule and the attribute
// values of the GTF, the dataset summary, and the pruning of cluster BED
// files.
#include <gtest/gtest.h>

#include "core/text_io.h"
#include "outputs/replacing_files.h"
#include "reports/post_processing_reports.h"
#include "test_support.h"

namespace {

using namespace quilvane;

TEST(PostReports, KeepAnnotatedEnd) {
  // Transcript 1 is annotated; 2 is in the kept-form set, 3 in the read-end
  // set, 4 novel. A plus-strand TSS at `site` against the start 1000.
  PostDB db;
  for (int64_t id : {1, 2, 3}) db.dicts.known_tx.insert(id);
  db.aux_sets[0].insert(2);
  db.aux_sets[1].insert(3);
  const KnownEndParams defaults;
  KnownEndParams as_annotated;
  as_annotated.known_ends_as_annotated = true;
  KnownEndParams no_extension;
  no_extension.known_end_max_extension = 0;
  struct Case {
    const char* what;
    int64_t transcript;
    KnownEndParams params;
    int64_t site;
    int direction;
    std::optional<std::string_view> label;
    double fraction;
    bool keep;
  };
  const Case cases[] = {
      {"20 up, within the snap", 1, defaults, 980, -1, "exon", 0.9, true},
      {"30 up at 0.4", 1, defaults, 970, -1, "exon", 0.4, true},
      {"30 up at 0.6", 1, defaults, 970, -1, "exon", 0.6, false},
      {"150 inside, exon", 1, defaults, 1150, -1, "exon", 0.9, true},
      {"150 inside, five_prime_utr", 1, defaults, 1150, -1, "five_prime_utr", 0.9, false},
      {"150 inside, intergenic", 1, defaults, 1150, -1, "intergenic", 0.9, false},
      {"150 inside, no label", 1, defaults, 1150, -1, std::nullopt, 0.9, false},
      {"60 inside, exon", 1, defaults, 1060, -1, "exon", 0.1, false},
      {"poly(A) inside, high end", 1, defaults, 850, +1, std::nullopt, 0.1, false},
      {"max extension 0, 30 up at 0.1", 1, no_extension, 970, -1, "exon", 0.1, false},
      {"max extension 0, within the snap", 1, no_extension, 990, -1, "exon", 0.1, true},
      {"as annotated", 1, as_annotated, 500, -1, "exon", 1.0, true},
      {"novel", 4, defaults, 990, -1, "exon", 0.1, false},
      {"novel as annotated", 4, as_annotated, 990, -1, "exon", 0.1, false},
      {"kept-form set", 2, defaults, 500, -1, "exon", 1.0, true},
      {"read-end set, within the snap", 3, defaults, 990, -1, "exon", 0.1, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(keep_annotated_end(db, c.transcript, c.params, c.site, c.direction < 0 ? 1000 : 1000, c.direction,
                                 c.label, c.fraction),
              c.keep)
        << c.what;
}

TEST(PostReports, GtfValueEscapes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Alpha", "Alpha"},         {"A;B", "A%3BB"},           {"A\"B", "A%22B"},
      {"a\tb\nc\rd", "a%09b%0Ac%0Dd"}, {"100%22", "100%2522"}, {"A\\B", "A%5CB"},
      {"S3\\", "S3%5C"},           {"a\\\"b", "a%5C%22b"},     {"%%", "%25%25"},
      {"", ""},                   {"\xc3\xa9", "\xc3\xa9"},    {"a b=c,d", "a b=c,d"},
  };
  for (const auto& [value, written] : cases) {
    std::string out = "x";
    append_gtf_value(out, value);
    EXPECT_EQ(out, "x" + std::string(written)) << value;
  }
}

// Reads of datasets "a" and "b" with hand-set novelty.
TEST(PostReports, SummaryCounts) {
  PostDB db;
  auto add = [&](const char* dataset, int64_t gene, int64_t transcript) {
    PostObservedRead read;
    read.dataset = intern_text(db.observed_texts, dataset);
    read.gene_id = gene;
    read.transcript_id = transcript;
    db.observed_reads.push_back(read);
  };
  db.datasets = {"a", "b"};
  db.dicts.gene_novelty = {{1, "Known"}, {2, "Antisense"}, {3, "known"}, {4, "Intergenic"}};
  db.dicts.tx_novelty = {{10, "Known"}, {11, "ISM"},       {12, "NIC"},       {13, "NNC"},   {14, "Antisense"},
                         {15, "Genomic"}, {16, "Intergenic"}, {17, "known"}, {18, "ISM"}};
  db.dicts.ism_prefix = {11, 18, 19};
  db.dicts.ism_suffix = {11, 19};
  // a: three reads of transcript 10, one of each other kind; 5 and 19 have no entry.
  for (int i = 0; i < 3; ++i) add("a", 1, 10);
  for (int64_t t = 11; t <= 19; ++t) add("a", t <= 14 ? 2 : t <= 16 ? 3 : t == 17 ? 4 : 5, t);
  add("b", 1, 10);
  test_support::TempDir dir("summary");
  Result<std::string> path = post_summarize(db, dir.file("out"));
  ASSERT_TRUE(path.ok()) << format_core_error(path.error());
  EXPECT_EQ(*path, dir.file("out_quilvane_summary.tsv"));
  Result<std::string> text = read_whole_file(*path);
  ASSERT_TRUE(text.ok());
  // a: 12 reads; genes 1 Known, 2 Antisense, 3 "known", 4 Intergenic, 5 none;
  // transcripts 10..19: Known 1, ISM 2 (11, 18), NIC, NNC, Antisense,
  // Genomic 1 each; "Intergenic", "known" and none count as novel only.
  EXPECT_EQ(*text,
            "dataset\treads_annotated\tknown_genes\tantisense_genes\tother_novel_genes\tknown_transcripts\t"
            "novel_transcripts\tISMs\tprefix_ISMs\tsuffix_ISMs\tNICs\tNNCs\tantisense_transcripts\t"
            "genomic_transcripts\n"
            "a\t12\t1\t1\t3\t1\t9\t2\t3\t2\t1\t1\t1\t1\n"
            "b\t1\t1\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0\n");

  PostDB empty;
  path = post_summarize(empty, dir.file("empty"));
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(read_whole_file(*path).value(),
            "dataset\treads_annotated\tknown_genes\tantisense_genes\tother_novel_genes\tknown_transcripts\t"
            "novel_transcripts\tISMs\tprefix_ISMs\tsuffix_ISMs\tNICs\tNNCs\tantisense_transcripts\t"
            "genomic_transcripts\n");
}

TEST(PostReports, PruneClusterBed) {
  SurvivingSites sites;
  sites.add("chr1", "+", 100);
  sites.add("chr2", "Minus", 300);
  test_support::TempDir dir("prune");
  const std::string path = dir.file("tss_clusters.bed");
  test_support::write_text_file(path,
                                "track name=tss\n"
                                "chr1\t99\t101\t100\t5\t+\tx\r\n"   // kept: located match
                                "chr1\t99\t101\t100\t5\t-\tx\n"     // other strand: removed
                                "chr3\t99\t101\t100\t5\t+\tx\n"     // other chromosome: removed
                                "chr2\t299\t301\t+300\t2\t-\n"      // "Minus" reads as "-": kept
                                "chr1\t1\t2\t100\n"                 // no strand field: by site, kept
                                "chr1\t1\t2\t200\n"                 // by site: removed
                                "chr1\t1\t2\tpeak\t1\t+\n"          // not a number: kept
                                "chr1\t1\t2\n"                      // short: kept
                                "chr1\t1\t2\t\t1\t+\n"              // empty peak: kept
                                "chr1\t1\t2\t++5\t1\t+");           // not a number, no final LF: kept
  const auto prune = [&](const std::string& bed) {
    ReplacingFiles staged;
    Result<size_t> removed = prune_cluster_bed(bed, sites, staged);
    if (removed.ok()) EXPECT_TRUE(staged.commit().ok());
    return removed;
  };
  Result<size_t> removed = prune(path);
  ASSERT_TRUE(removed.ok()) << format_core_error(removed.error());
  EXPECT_EQ(*removed, 3u);
  EXPECT_EQ(read_whole_file(path).value(),
            "track name=tss\n"
            "chr1\t99\t101\t100\t5\t+\tx\n"
            "chr2\t299\t301\t+300\t2\t-\n"
            "chr1\t1\t2\t100\n"
            "chr1\t1\t2\tpeak\t1\t+\n"
            "chr1\t1\t2\n"
            "chr1\t1\t2\t\t1\t+\n"
            "chr1\t1\t2\t++5\t1\t+\n");
  // Again: nothing more to remove, the same bytes.
  removed = prune(path);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 0u);
  // A missing file is left alone.
  removed = prune(dir.file("missing.bed"));
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 0u);
  EXPECT_FALSE(file_exists(dir.file("missing.bed")));
}

}  // namespace
