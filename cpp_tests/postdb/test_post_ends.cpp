// Transcript ends of the run database: site picking, TSS/TES information,
// alternative ends and the read-end match, whitelists, and the end
// validation of inner starts.
#include <gtest/gtest.h>

#include "core/logger.h"
#include "core/text_io.h"
#include "postdb/post_processing.h"
#include "test_support.h"

namespace {

using namespace quilvane;

// A run database built in the test: genes, transcripts, chains and reads.
struct DbBuilder {
  // The methods append genes, transcripts and reads but leave db.transcript_index empty; a test
  // that needs chains, edges or variants fills those itself.
  PostDB db;

  void gene(int64_t gene_id, const char* strand) {
    PostGene g;
    g.gene_id = gene_id;
    g.strand = strand;
    db.genes.push_back(g);
  }
  void transcript(int64_t transcript_id, int64_t gene_id, bool known = false) {
    PostTranscript t;
    t.transcript_id = transcript_id;
    t.gene_id = gene_id;
    db.transcripts.push_back(t);
    if (known) db.dicts.known_tx.insert(transcript_id);
  }
  // The returned reference points into observed_reads, so it must not be used after the next call:
  // a further push_back may move the vector. Callers set flags and sites before adding another
  // read. The strand is stored as an id of observed_texts, whereas genes keep theirs as plain
  // text.
  PostObservedRead& read(int64_t transcript_id, int64_t start, int64_t end, const char* strand = "+") {
    PostObservedRead r;
    r.transcript_id = transcript_id;
    r.start_pos = start;
    r.end_pos = end;
    r.strand = intern_text(db.observed_texts, strand);
    db.observed_reads.push_back(r);
    return db.observed_reads.back();
  }
  // `count` reads of a transcript at a TSS site (and optionally supported).
  void tss_reads(int64_t transcript_id, int64_t site, int count, bool supported = false, const char* feature = nullptr) {
    for (int i = 0; i < count; ++i) {
      // Each read spans 1000 bp, which also places its 3' end: reads at site 700 end at 1700. A
      // null feature leaves the field at its default.
      PostObservedRead& r = read(transcript_id, site, site + 1000);
      r.set_number(PostObservedRead::kTssSite, site);
      if (supported) r.set_flag(PostObservedRead::kClusterSupported, true);
      if (feature != nullptr) r.tss_feature = intern_text(db.observed_texts, feature);
    }
  }
};

TEST(PostEnds, NormalizeStrand) {
  // The match is on the exact text: lower-case "minus" and "--" do not count as minus and fall
  // back to plus, as the empty text and "." do.
  const std::pair<const char*, const char*> cases[] = {
      {"-", "-"}, {"Minus", "-"}, {"+", "+"}, {"", "+"}, {".", "+"}, {"minus", "+"}, {"--", "+"}};
  for (const auto& [text, strand] : cases) EXPECT_EQ(normalize_strand(text), strand) << text;
}

TEST(PostEnds, PickSites) {
  // There are 100 reads in all, so the tenth needed for the outermost pick is 10: position 1000
  // with 5 reads is out, 1010 and 1100 stay. Excluding 1010 leaves the total alone, hence 55/100
  // and not 55/60 for 1100.
  const PositionCounts spread = {{1000, 5}, {1010, 40}, {1100, 55}};
  const PositionCounts low = {{1000, 1}, {1010, 1}, {1020, 1}, {1030, 1}, {1040, 1}, {1050, 1}, {1060, 1},
                              {1070, 1}, {1080, 1}, {1090, 1}, {1100, 1}};
  const PositionCounts tie = {{500, 7}, {520, 7}};
  const PositionCounts empty;
  const std::unordered_set<int64_t> none;
  struct Case {
    const char* name;
    std::optional<PickedSite> picked;
    std::optional<int64_t> position;
    double fraction;
  };
  // The mode pick uses its first map when that holds anything, even if the second has far more
  // reads; a null or empty first map passes the choice on to the second. On a tie the flag
  // decides, false for the lower position and true for the higher.
  const Case cases[] = {
      {"outermost plus", pick_outermost_site(&spread, none, false), 1010, 0.40},
      {"outermost minus", pick_outermost_site(&spread, none, true), 1100, 0.55},
      {"outermost excluded", pick_outermost_site(&spread, {1010}, false), 1100, 0.55},
      {"outermost absent", pick_outermost_site(nullptr, none, false), std::nullopt, 0},
      // 11 reads: threshold max(1.1, 1) truncated to 1, so every position is eligible
      {"outermost low counts", pick_outermost_site(&low, none, false), 1000, 1.0 / 11},
      {"mode", pick_mode_site(nullptr, &spread, false), 1100, 0.55},
      {"mode tie low", pick_mode_site(nullptr, &tie, false), 500, 0.5},
      {"mode tie high", pick_mode_site(nullptr, &tie, true), 520, 0.5},
      {"mode prefers its first map", pick_mode_site(&tie, &spread, false), 500, 0.5},
      {"mode empty first map", pick_mode_site(&empty, &spread, false), 1100, 0.55},
      {"mode nothing", pick_mode_site(nullptr, nullptr, false), std::nullopt, 0},
  };
  for (const Case& c : cases) {
    // This has to be an assertion, not an expectation, since the lines below dereference the pick.
    ASSERT_EQ(c.picked.has_value(), c.position.has_value()) << c.name;
    if (!c.position) continue;
    EXPECT_EQ(c.picked->position, *c.position) << c.name;
    EXPECT_DOUBLE_EQ(c.picked->fraction, c.fraction) << c.name;
  }
  // Every count below a tenth of the total (20 reads, threshold 2): nothing.
  PositionCounts thin;
  for (int64_t position = 1; position <= 20; ++position) thin[position] = 1;
  EXPECT_FALSE(pick_outermost_site(&thin, none, false));
}

// Annotated transcripts take the outermost site holding at least a tenth of the reads, the others
// the most frequent one. With 5, 40 and 55 reads, transcript 10 on plus gets 1010, 11 on minus
// gets 1100, and 12 gets 1100 as its mode.
TEST(PostEnds, TssTesInfoRules) {
  DbBuilder b;
  b.gene(1, "+");
  b.gene(2, "Minus");
  b.gene(3, ".");
  // 10: annotated plus, 11: annotated minus, 12: not annotated (minus gene)
  b.transcript(10, 1, true);
  b.transcript(11, 2, true);
  b.transcript(12, 2);
  for (int64_t id : {10, 11, 12}) {
    b.tss_reads(id, 1000, 5);
    // Of the three sites just this one carries a feature. The reported feature belongs to the
    // chosen site, so 10 reports five_prime_utr while 11, placed at 1100, falls back to exon.
    b.tss_reads(id, 1010, 40, false, "five_prime_utr");
    b.tss_reads(id, 1100, 55);
  }
  // 13: mode ties on a "." gene (plus)
  b.transcript(13, 3);
  b.tss_reads(13, 500, 7);
  b.tss_reads(13, 520, 7);
  // 14: supported reads decide the mode
  b.transcript(14, 1);
  // Two supported reads outweigh nine unsupported ones: once supported sites exist, just those are
  // counted, which makes the fraction 2/2 and not 2/11.
  b.tss_reads(14, 600, 2, true);
  b.tss_reads(14, 650, 9);
  // 15: no TSS site: read starts, the smallest of equally frequent ones
  b.transcript(15, 1);
  // 200 and 300 occur twice each; the tie goes to 200 with a fraction of 2/5. The two ends are
  // resolved separately: the start comes from plain read starts and leaves tss_from_cluster false,
  // while the polyA site set on the same reads makes polya_from_cluster true.
  for (int64_t start : {300, 300, 200, 200, 400}) {
    PostObservedRead& r = b.read(15, start, 900);
    r.set_number(PostObservedRead::kPolyaSite, 950);
    r.polya_signal = intern_text(b.db.observed_texts, "AATAAA");
  }
  // 16: fragment marks keep reads out of the tallies
  b.transcript(16, 1);
  b.tss_reads(16, 700, 3);
  b.tss_reads(16, 710, 1);
  // Mark 1 concerns the start alone. It takes the three reads at 700 out of the TSS tally and
  // leaves 710, while their ends still count: 1700 holds three of the four reads, or 0.75.
  for (PostObservedRead& r : b.db.observed_reads)
    if (r.transcript_id == 16 && r.tss_site() == 700) r.fragment_ends = 1;

  const IntMap<TssTesInfo> info = collect_tss_tes_info(b.db, {10, 11, 12, 13, 14, 15, 16, 99});
  EXPECT_EQ(info.size(), 7u) << "no entry for a transcript without reads";
  EXPECT_EQ(info.at(10).tss_site, 1010);
  EXPECT_DOUBLE_EQ(info.at(10).tss_fraction, 0.40);
  EXPECT_EQ(info.at(10).tss_feature, "five_prime_utr");
  EXPECT_TRUE(info.at(10).tss_from_cluster);
  EXPECT_EQ(info.at(11).tss_site, 1100);
  EXPECT_DOUBLE_EQ(info.at(11).tss_fraction, 0.55);
  EXPECT_EQ(info.at(11).tss_feature, "exon");
  EXPECT_EQ(info.at(12).tss_site, 1100);
  EXPECT_EQ(info.at(13).tss_site, 500);
  EXPECT_EQ(info.at(14).tss_site, 600);
  EXPECT_DOUBLE_EQ(info.at(14).tss_fraction, 1.0);
  EXPECT_EQ(info.at(15).tss_site, 200);
  EXPECT_DOUBLE_EQ(info.at(15).tss_fraction, 0.4);
  EXPECT_FALSE(info.at(15).tss_from_cluster);
  EXPECT_EQ(info.at(15).tss_feature, "exon");
  EXPECT_EQ(info.at(15).polya_site, 950);
  EXPECT_EQ(info.at(15).polya_signal, "AATAAA");
  EXPECT_TRUE(info.at(15).polya_from_cluster);
  EXPECT_EQ(info.at(16).tss_site, 710);
  EXPECT_EQ(info.at(16).polya_site, 1700) << "3' end from the read ends, fragments of the 5' end included";
  EXPECT_DOUBLE_EQ(info.at(16).polya_fraction, 0.75);
  EXPECT_FALSE(info.at(16).polya_signal);
  EXPECT_FALSE(info.at(16).polya_from_cluster);
  EXPECT_TRUE(collect_tss_tes_info(b.db, {}).empty());
}

// A gene may hold transcripts on both strands: the outermost TSS is picked
// on the strand of the transcript's exons, not on its gene's.
TEST(PostEnds, TssTesInfoTakesTheTranscriptsOwnStrand) {
  DbBuilder b;
  b.gene(1, "+");
  b.gene(2, "-");
  struct Case {
    int64_t transcript;
    int64_t gene;
    const char* exon_strand;  // nullptr: the path's exon is not in the database
    int64_t tss_site;
  };
  const Case cases[] = {
      {30, 1, "-", 1100},  // minus transcript of a plus gene: the highest site
      {31, 2, "+", 1010},  // plus transcript of a minus gene: the lowest site
      {32, 1, "+", 1010},
      {33, 2, "-", 1100},
      {34, 2, nullptr, 1100},  // no exon known: the gene's strand
  };
  for (const Case& c : cases) {
    b.transcript(c.transcript, c.gene, true);
    PostTranscript& transcript = b.db.transcripts.back();
    // A one-exon path whose edge id is derived from the transcript's id. With a null exon_strand
    // no edge row gets that id, and the strand has to come from the gene.
    transcript.start_exon = transcript.end_exon = 100 + c.transcript;
    if (c.exon_strand != nullptr) {
      PostEdge edge;
      edge.edge_id = 100 + c.transcript;
      edge.edge_type = "exon";
      edge.strand = c.exon_strand;
      b.db.edges.push_back(edge);
    }
    b.tss_reads(c.transcript, 1000, 5);
    b.tss_reads(c.transcript, 1010, 40);
    b.tss_reads(c.transcript, 1100, 55);
  }
  // The first exon of the path unknown: the next exon of the path that is
  // known gives the strand (35: its end exon, on the minus strand).
  b.transcript(35, 1, true);
  // 900 has no edge row, and the row for 135 is added further down. Gene 1 is plus, so falling
  // back to the gene at the first miss would give 1010 instead of 1100.
  b.db.transcripts.back().start_exon = 900;
  b.db.transcripts.back().end_exon = 135;
  // Two rows of one exon: the first holds; a row of another kind with the
  // exon's id before them is not an exon (36: minus).
  b.transcript(36, 1, true);
  b.db.transcripts.back().start_exon = b.db.transcripts.back().end_exon = 136;
  struct EdgeCase {
    int64_t id;
    const char* type;
    const char* strand;
  };
  // The row order matters: for 136, taking the intron row or letting the last row win would give
  // plus and thus 1010.
  for (const EdgeCase& e : {EdgeCase{135, "exon", "-"}, EdgeCase{136, "intron", "+"}, EdgeCase{136, "exon", "-"},
                            EdgeCase{136, "exon", "+"}}) {
    PostEdge edge;
    edge.edge_id = e.id;
    edge.edge_type = e.type;
    edge.strand = e.strand;
    b.db.edges.push_back(edge);
  }
  // A gene of two rows: the last holds (37: no exon known, gene 3 read as minus).
  b.gene(3, "+");
  // Here the later row replaces the earlier one, the reverse of the rule for exon rows; taking the
  // first would give plus and 1010.
  b.gene(3, "-");
  b.transcript(37, 3, true);
  b.db.transcripts.back().start_exon = b.db.transcripts.back().end_exon = 901;
  for (const int64_t id : {35, 36, 37}) {
    b.tss_reads(id, 1000, 5);
    b.tss_reads(id, 1010, 40);
    b.tss_reads(id, 1100, 55);
  }
  const IntMap<TssTesInfo> info = collect_tss_tes_info(b.db, {30, 31, 32, 33, 34, 35, 36, 37});
  for (const Case& c : cases) EXPECT_EQ(info.at(c.transcript).tss_site, c.tss_site) << c.transcript;
  for (const int64_t id : {35, 36, 37}) EXPECT_EQ(info.at(id).tss_site, 1100) << id;
}

// The parent 20 has 30 reads at 1200 and 70 at 1500. When its variant 21 sits at 1200, that site
// is taken out of the parent's choice and 1500 remains, still measured against all 100 reads. When
// the variant sits at 1500, which is also the parent's own mode, the parent gets its outermost
// site, 1200.
TEST(PostEnds, EndVariantsExcludeTheirSites) {
  for (const int64_t variant_mode : {1200, 1500}) {
    DbBuilder b;
    b.gene(1, "+");
    b.transcript(20, 1, true);
    b.transcript(21, 1);
    b.tss_reads(20, 1200, 30);
    b.tss_reads(20, 1500, 70);
    b.tss_reads(21, variant_mode, 5);
    b.db.end_variants[21] = EndVariant{21, 20, true};
    const IntMap<TssTesInfo> info = collect_tss_tes_info(b.db, {20, 21});
    if (variant_mode == 1200) {
      EXPECT_EQ(info.at(20).tss_site, 1500);
      EXPECT_DOUBLE_EQ(info.at(20).tss_fraction, 0.70);
    } else {
      EXPECT_EQ(info.at(20).tss_site, 1200) << "the variant's mode is the parent's own";
    }
  }
}

TEST(PostEnds, AlternativeEnds) {
  // Plus model 1000-1300, 2000-2500; minus model mirrored.
  struct Case {
    const char* name;
    bool known;
    int64_t tss;
    const char* feature;
    bool from_cluster;
    bool reclaimed;
    bool use_tss;
  };
  // An annotated model with an exon-type TSS is held to a distance inside its first exon: 90 bp
  // passes, 150 bp does not. Another feature, a reclaimed record or a model that is not annotated
  // lifts that limit, but five_prime_utr does not help at 1350, past the exon's end at 1300. A
  // site taken from read starts is refused even 10 bp from the model's start.
  const Case cases[] = {
      {"exon TSS 150 bp inside", true, 1150, "exon", true, false, false},
      {"90 bp inside", true, 1090, "exon", true, false, true},
      {"five_prime_utr feature", true, 1150, "five_prime_utr", true, false, true},
      {"intergenic feature", true, 1150, "intergenic", true, false, true},
      {"reclaimed record", true, 1150, "exon", true, true, true},
      {"beyond the first exon", true, 1350, "five_prime_utr", true, false, false},
      {"upstream of the start", true, 900, "exon", true, false, true},
      {"not annotated", false, 1250, "exon", true, false, true},
      {"from read starts", false, 1010, "exon", false, false, false},
  };
  for (const Case& c : cases) {
    PostDB db;
    db.model_chains[1] = {1000, 1300, 2000, 2500};
    if (c.known) db.dicts.known_tx.insert(1);
    if (c.reclaimed) db.aux_sets[1].insert(1);
    TssTesInfo entry;
    entry.tss_site = c.tss;
    entry.tss_feature = c.feature;
    entry.tss_from_cluster = c.from_cluster;
    // 1900 lies in the intron between 1300 and 2000, so the 3' end is refused in each row,
    // whatever happens to the TSS.
    entry.polya_site = 1900;
    entry.polya_from_cluster = true;
    const IntMap<AlternativeEnds> ends = alternative_ends(db, {{1, entry}});
    EXPECT_EQ(ends.at(1).use_tss, c.use_tss) << c.name;
    EXPECT_FALSE(ends.at(1).use_polya) << "a 3' end before the last exon";
  }
  PostDB db;
  db.model_chains[2] = {2500, 2000, 1300, 1000};
  db.dicts.known_tx.insert(2);
  // The split start 2450 replaces the chain's 2500 as the reference, which brings 2360 within the
  // allowed distance. The split end is absent, so the chain's own end at 1000 stays, and 1200 lies
  // within the last exon, 1300-1000.
  db.split_records[2] = SplitRecord{2450, std::nullopt};
  TssTesInfo entry;
  entry.tss_site = 2360;  // 140 bp inside the chain's start, 90 bp inside the split start
  entry.tss_feature = "exon";
  entry.tss_from_cluster = true;
  entry.polya_site = 1200;
  entry.polya_from_cluster = true;
  const IntMap<AlternativeEnds> ends = alternative_ends(db, {{2, entry}, {3, entry}});
  EXPECT_TRUE(ends.at(2).use_tss);
  EXPECT_TRUE(ends.at(2).use_polya);
  EXPECT_TRUE(ends.at(3).use_tss) << "no chain: the flags of the information stand";
}

TEST(PostEnds, ReadEndsMatchModel) {
  DbBuilder b;
  b.db.model_chains[1] = {1000, 1300, 2000, 2500};
  b.db.model_chains[2] = {2500, 2000, 1300, 1000};
  struct Case {
    const char* name;
    int64_t transcript_id;
    int64_t start;
    int64_t end;
    const char* strand;
    bool use_tss;
    bool matches;
  };
  // Both ends must lie within 50 bp of the model's, inclusive. The read is oriented by its own
  // strand: a minus read 1000-2500 starts at 2500, which fits model 2 but misses the start 1000 of
  // model 1.
  const Case cases[] = {
      {"at 50 bp", 1, 1050, 2550, "+", false, true},
      {"at 51 bp", 1, 1051, 2500, "+", false, false},
      {"3' end at 51 bp", 1, 1000, 2551, "+", false, false},
      {"minus: 5' end is the larger", 2, 1000, 2500, "-", false, true},
      {"minus read on a plus model", 1, 1000, 2500, "-", false, false},
      {"alternative TSS 10 bp away", 1, 1080, 2500, "+", true, true},
      {"alternative TSS without use_tss", 1, 1080, 2500, "+", false, false},
      {"model without a chain", 3, 1000, 2500, "+", false, false},
  };
  for (const Case& c : cases) {
    PostObservedRead& read = b.read(c.transcript_id, c.start, c.end, c.strand);
    read.set_flag(PostObservedRead::kClusterSupported, true);
    IntMap<AlternativeEnds> alt;
    // The read start 1080 is 80 bp from the chain's 1000 but 10 bp from this 1070, so it matches
    // only when use_tss is set.
    alt[1] = AlternativeEnds{c.use_tss, 1070, false, 0};
    EXPECT_EQ(read_ends_match_model(alt, b.db, read), c.matches) << c.name;
  }
  PostObservedRead& read = b.read(1, 1000, 2500);
  EXPECT_FALSE(read_ends_match_model({}, b.db, read)) << "cluster_supported absent";
  read.set_flag(PostObservedRead::kClusterSupported, true);
  EXPECT_TRUE(read_ends_match_model({}, b.db, read));
  read.fragment_ends = 2;
  EXPECT_FALSE(read_ends_match_model({}, b.db, read)) << "a fragment";
  // The mark is cleared first, so that the refusal below can come only from the split end: 2600 is
  // 100 bp from the read's 2500.
  read.fragment_ends = 0;
  b.db.split_records[1] = SplitRecord{std::nullopt, 2600};
  EXPECT_FALSE(read_ends_match_model({}, b.db, read)) << "the split end replaces the chain's end";
}

TEST(PostEnds, Whitelist) {
  test_support::TempDir dir("postdb");
  const std::string path = dir.file("whitelist.csv");
  // The id is the second column, trimmed and with an optional sign; further columns are ignored.
  // The header and rows with a missing, malformed or overflowing number are skipped without
  // failing the file, the repeated 345 collapses in the set, and the last row counts although it
  // has no line end.
  test_support::write_text_file(path,
                                "gene_id,transcript_id\n"
                                "12,345\n"
                                "12, 346 \n"
                                "12,+347,extra\n"
                                "12,-7\r\n"
                                "no comma\n"
                                "\n"
                                "12,abc\n"
                                "12,\n"
                                "12,+\n"
                                "12,+-8\n"
                                "12,12345678901234567890\n"
                                "12,345\n"
                                "13,348");
  Result<IntSet> ids = read_whitelist(path);
  ASSERT_TRUE(ids.ok()) << format_core_error(ids.error());
  EXPECT_EQ(ids.value(), (IntSet{345, 346, 347, -7, 348}));

  test_support::write_text_file(path, "1,5\r\n1,6\r\n");
  EXPECT_EQ(read_whitelist(path).value(), (IntSet{5, 6}));

  // The byte 0xff cannot occur in UTF-8 text. It fails the whole read, unlike a malformed number,
  // which costs just its own row.
  test_support::write_text_file(path, "1,5\n1,\xff\n");
  Result<IntSet> bad = read_whitelist(path);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::Io);

  // The plain reader reports a missing file as an error; the optional reader below turns the same
  // case into a warning and a successful result without a set.
  Result<IntSet> missing = read_whitelist(dir.file("none.csv"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
  // The warning goes through the logger; its level is put back afterwards so
  // that later tests of this process log nothing.
  const LogLevel level_before = log_level();
  init_logger();
  set_log_level(LogLevel::Warn);
  testing::internal::CaptureStderr();
  Result<std::optional<IntSet>> fallback = read_optional_whitelist(dir.file("none.csv"));
  // Fetching the text also ends the capture, which must happen before the next CaptureStderr, as
  // gtest allows one stderr capture at a time.
  const std::string warned = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fallback.ok());
  EXPECT_FALSE(fallback.value()) << "a missing whitelist selects every transcript";
  EXPECT_NE(warned.find("[Post] Warning: whitelist " + dir.file("none.csv") +
                        " not found; every transcript is selected"),
            std::string::npos)
      << warned;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(read_optional_whitelist(std::nullopt).value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no whitelist given: silent";
  set_log_level(level_before);
  test_support::write_text_file(path, "1,5\n");
  EXPECT_EQ(read_optional_whitelist(path).value(), (IntSet{5}));
}


TEST(PostEnds, WhitelistWriterSortsByGeneThenTranscript) {
  test_support::TempDir dir("postdb");
  PostDB db;
  for (const auto& [transcript, gene] : std::vector<std::pair<int64_t, int64_t>>{{10, 2}, {11, -3}, {-4, 2}, {12, 1}}) {
    PostTranscript t;
    t.transcript_id = transcript;
    t.gene_id = gene;
    // The index entry is made before the push_back, while size() still equals the position the new
    // row will get.
    db.transcript_index[transcript] = db.transcripts.size();
    db.transcripts.push_back(t);
  }
  const std::string path = dir.file("whitelist.csv");
  test_support::write_text_file(path, "earlier\n");
  // Id 99 is in no table and is written with gene 0, which sorts between -3 and 1. The order is
  // numeric by gene, then by transcript, so -4 precedes 10 under gene 2. The old content is
  // replaced and no header is written.
  Result<size_t> lines = write_whitelist_file(db, IntSet{10, 11, -4, 12, 99}, path);
  ASSERT_TRUE(lines.ok()) << format_core_error(lines.error());
  EXPECT_EQ(lines.value(), 5u);
  EXPECT_EQ(read_whole_file(path).value(), "-3,11\n0,99\n1,12\n2,-4\n2,10\n");
  EXPECT_EQ(read_whitelist(path).value(), (IntSet{10, 11, -4, 12, 99}));

  ASSERT_TRUE(write_whitelist_file(db, IntSet{}, path).ok());
  EXPECT_EQ(read_whole_file(path).value(), "");
  // A directory that does not exist fails with the path; nothing is created.
  Result<size_t> failed = write_whitelist_file(db, IntSet{10}, dir.file("none/whitelist.csv"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, ErrorKind::Io);
}
// Supported reads that start more than 100 bp inward of their transcript's site lose the supported
// flag. Without an observed TSS site, the site is derived from a dense window of starts, which
// must hold a minimum number of them: 3 for ten reads, 4 for forty. The call edits the reads in
// place and returns how many it withdrew.
TEST(PostEnds, UnvalidateInnerStarts) {
  // Loose starts 100, 105, 110, 118 and one more: the window 100-118 gives
  // the site 110; 215 lies 105 bp inside it, 210 exactly 100 bp.
  for (const auto& [last_start, withdrawn] : {std::pair<int64_t, size_t>{215, 1}, {210, 0}}) {
    DbBuilder b;
    for (int64_t start : {int64_t{100}, int64_t{105}, int64_t{110}, int64_t{118}, last_start})
      b.read(1, start, start + 500).set_flag(PostObservedRead::kClusterSupported, true);
    EXPECT_EQ(unvalidate_inner_starts(b.db.observed_reads, b.db.observed_texts), withdrawn) << last_start;
    EXPECT_EQ(b.db.observed_reads.back().is_cluster_supported(), withdrawn == 0);
    EXPECT_EQ(unvalidate_inner_starts(b.db.observed_reads, b.db.observed_texts), 0u) << "a second run changes nothing";
  }
  {
    // The minus strand measures inward from the larger coordinate.
    DbBuilder b;
    // This mirrors the plus case with 215: 5100 minus each end gives 100, 105, 110, 118 and 215,
    // so again just the last read is withdrawn.
    for (int64_t end : {5000, 4995, 4990, 4982, 4885})
      b.read(1, end - 500, end, "-").set_flag(PostObservedRead::kClusterSupported, true);
    EXPECT_EQ(unvalidate_inner_starts(b.db.observed_reads, b.db.observed_texts), 1u);
    EXPECT_FALSE(b.db.observed_reads.back().is_cluster_supported());
  }
  {
    // Eight starts within 20 bp and two far away: min 3, one site; the two
    // far ones are withdrawn.
    DbBuilder b;
    for (int64_t start : {1000, 1002, 1004, 1006, 1008, 1010, 1012, 1014, 3000, 5000})
      b.read(1, start, start + 100).set_flag(PostObservedRead::kClusterSupported, true);
    EXPECT_EQ(unvalidate_inner_starts(b.db.observed_reads, b.db.observed_texts), 2u);
  }
  // 40 starts: min 4, so three starts near each other give no site, four do.
  for (const auto& [near, withdrawn] : {std::pair<int, bool>{3, false}, {4, true}}) {
    DbBuilder b;
    // These starts are 100 bp apart, so they form no window of their own. With near = 4 there are
    // 36 of them, from 1000 on, far more than 100 bp inward of the starts 1 to 4.
    for (int i = 0; i < 40 - near; ++i)
      b.read(1, 1000 + 100 * i, 9000).set_flag(PostObservedRead::kClusterSupported, true);
    for (int i = 1; i <= near; ++i) b.read(1, i, 9000).set_flag(PostObservedRead::kClusterSupported, true);
    EXPECT_EQ(unvalidate_inner_starts(b.db.observed_reads, b.db.observed_texts) > 0, withdrawn) << near;
  }
  {
    // A transcript with an observed TSS site gets no derived site: its
    // site-less reads are judged against the observed one only.
    DbBuilder b;
    PostObservedRead& with_site = b.read(1, 500, 900);
    with_site.set_flag(PostObservedRead::kClusterSupported, true);
    with_site.set_number(PostObservedRead::kTssSite, 500);
    // 700, 702 and 704 lie close together, and a site derived from them would keep all four reads.
    // Against the observed 500 they lie 200 to 250 bp inward, which gives the count of 4.
    for (int64_t start : {700, 702, 704, 750})
      b.read(1, start, 900).set_flag(PostObservedRead::kClusterSupported, true);
    EXPECT_EQ(unvalidate_inner_starts(b.db.observed_reads, b.db.observed_texts), 4u);
  }
}

}  // namespace
