// Splice-site score files, novel splice-site decisions and their application.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "core/pool.h"
#include "core/saturating.h"
#include "ingest/novel_sites.h"
#include "ingest/splice_scores.h"
#include "ingest_support.h"
#include "run/annotation_engine.h"
#include "test_support.h"

using namespace quilvane;
using namespace ingest_test;

namespace {

// Only these three fields are set, so the others keep their defaults. The positions run in
// transcript order: the first and last are the read's ends, and the inner ones alternate donor,
// acceptor. A plus read (strand 0) therefore lists them ascending and a minus read (strand 1)
// descending.
ReadRecord spliced_read(std::string chromosome, uint8_t strand, std::vector<int64_t> positions) {
  ReadRecord read;
  read.chromosome = std::move(chromosome);
  read.strand = strand;
  read.positions = std::move(positions);
  return read;
}

// A file that can't be opened gives an empty string, so an unwritten trace shows up as a failed
// comparison in the caller rather than as an error here.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The lines cover accepted and rejected spellings together. The header, the padded position "
// 3000", the lower-case type "d", the strand "." and the line without a score are skipped without
// failing the load. A padded score, a leading plus sign, extra fields, a carriage return and a
// missing final newline are all accepted.
TEST(IngestSpliceScores, ParsingAndLookups) {
  ScratchDir dir;
  const std::string path = dir.file("scores.tsv");
  test_support::write_text_file(path,
             "# chrom\tpos\tstrand\ttype\tscore\n"
             "chr1\t1000\t+\tA\t5\n"
             "chr1\t1000\t+\tD\t300\n"
             "chr1\t1000\t-\tD\t-300\n"
             "chr1\t1000\t-\tA\t 7 \n"
             "chr1\t+2000\t+\tD\t1\textra\tfields\n"
             "chr1\t 3000\t+\tD\t1\n"
             "chr1\t4000\t+\td\t1\n"
             "chr1\t5000\t.\tD\t1\n"
             "chr1\t6000\t+\tD\n"
             "chr1\t7000\t+\tD\t2\r\n"
             "chr1\t7000\t+\tD\t3\n"
             "chr2\t10\t+\tD\t4");
  const SpliceScoreTable table = load_splice_scores(path).value();
  // Eight counts accepted lines, not distinct sites: both lines for the donor at 7000 are
  // included, although a lookup there returns only the second score.
  EXPECT_EQ(table.site_count, 8u);
  EXPECT_EQ(splice_site_score(table, "chr1", false, false, 1001), std::optional<int8_t>(5));  // acceptor one base on
  EXPECT_EQ(splice_site_score(table, "chr1", false, false, 1000), std::nullopt);
  // Scores are clamped to the int8_t range instead of wrapping: 300 becomes 127, and -300 on the
  // next line becomes -128.
  EXPECT_EQ(splice_site_score(table, "chr1", false, true, 1000), std::optional<int8_t>(127));
  // The one-base shift belongs to the intron's higher-coordinate end, whatever the site is called.
  // That end is the acceptor on plus and the donor on minus, so both are found at 1001 for a file
  // position of 1000, while the plus donor and the minus acceptor stay at 1000.
  EXPECT_EQ(splice_site_score(table, "chr1", true, true, 1001), std::optional<int8_t>(-128));
  EXPECT_EQ(splice_site_score(table, "chr1", true, false, 1000), std::optional<int8_t>(7));
  EXPECT_EQ(splice_site_score(table, "chr1", false, true, 2000), std::optional<int8_t>(1));
  EXPECT_EQ(splice_site_score(table, "chr1", false, true, 3000), std::nullopt);
  EXPECT_EQ(splice_site_score(table, "chr1", false, true, 4000), std::nullopt);
  EXPECT_EQ(splice_site_score(table, "chr1", false, true, 7000), std::optional<int8_t>(3));  // the later line
  EXPECT_EQ(splice_site_score(table, "chr2", false, true, 10), std::optional<int8_t>(4));
  EXPECT_EQ(splice_site_score(table, "chr1", false, false, 0), std::nullopt);  // key −1
  EXPECT_EQ(splice_site_score(table, "chrX", false, true, 1000), std::nullopt);

  test_support::write_text_file(dir.file("empty.tsv"), "");
  EXPECT_EQ(load_splice_scores(dir.file("empty.tsv")).value().site_count, 0u);

  // Out of order: the lists are sorted after loading.
  test_support::write_text_file(dir.file("unsorted.tsv"), "c\t500\t+\tD\t1\nc\t100\t+\tD\t2\nc\t300\t+\tD\t3\n");
  const SpliceScoreTable unsorted = load_splice_scores(dir.file("unsorted.tsv")).value();
  EXPECT_EQ(unsorted.sites.at("c").plus_donor.site_positions, (std::vector<uint32_t>{100, 300, 500}));
  // The scores have to move with their positions when the lists are sorted. Sorting the positions
  // alone would leave 300 paired with the score of another line.
  EXPECT_EQ(splice_site_score(unsorted, "c", false, true, 300), std::optional<int8_t>(3));

  auto missing = load_splice_scores(dir.file("missing.tsv"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::Configuration);
  // Finding the text at index 0 makes this a prefix check. The system's own wording after the path
  // is left open because it differs between platforms.
  EXPECT_EQ(missing.error().text.rfind("splice scores " + dir.file("missing.tsv") + ": ", 0), 0u);

  test_support::write_text_file(dir.file("bad.tsv"), "c\t1\t+\tD\t1\n\xff\xfe\n");
  auto bad = load_splice_scores(dir.file("bad.tsv"));
  ASSERT_FALSE(bad.ok());
  // One undecodable line fails the whole load, even though the line before it is valid. This
  // differs from a malformed but readable line, which is skipped.
  EXPECT_EQ(bad.error().kind, ErrorKind::Io);
  EXPECT_EQ(bad.error().text, "stream did not contain valid UTF-8");
}

TEST(IngestSpliceScores, GzipMembers) {
  ScratchDir dir;
  const std::string path = dir.file("scores.tsv.gz");
  // Each pass opens the file in append mode and so adds a complete gzip member of its own. A
  // reader that stopped at the end of the first member would miss the site at 20.
  for (const char* part : {"c\t10\t+\tD\t1\n", "c\t20\t+\tD\t2\n"}) {
    gzFile file = gzopen(path.c_str(), "ab");
    gzputs(file, part);
    gzclose(file);
  }
  const SpliceScoreTable table = load_splice_scores(path).value();
  EXPECT_EQ(table.site_count, 2u);
  EXPECT_EQ(splice_site_score(table, "c", false, true, 20), std::optional<int8_t>(2));

  // An upper-case extension is read as plain text.
  test_support::write_text_file(dir.file("plain.GZ"), "c\t30\t+\tD\t3\n");
  EXPECT_EQ(load_splice_scores(dir.file("plain.GZ")).value().site_count, 1u);
  // A ".gz" name on plain text fails to decompress.
  test_support::write_text_file(dir.file("fake.gz"), "c\t30\t+\tD\t3\n");
  auto fake = load_splice_scores(dir.file("fake.gz"));
  ASSERT_FALSE(fake.ok());
  EXPECT_EQ(fake.error().kind, ErrorKind::Io);
}

namespace {

// A table giving `score` to every listed plus donor site (listed ascending).
std::shared_ptr<const SpliceScoreTable> donor_scores(const std::vector<std::pair<int64_t, int8_t>>& sites) {
  // An empty list still gives a table, just one without sites. That is a different case from a
  // null table: with a table present, a GT donor missing from it is implausible, while without one
  // GT is scored from the genome.
  auto table = std::make_shared<SpliceScoreTable>();
  for (const auto& [position, score] : sites) {
    // Positions and scores are parallel lists, so the two pushes belong together. The sort done by
    // the loader is bypassed here, which is why callers have to list their sites in ascending
    // order.
    table->sites["chr1"].plus_donor.site_positions.push_back(static_cast<uint32_t>(position));
    table->sites["chr1"].plus_donor.site_scores.push_back(score);
    ++table->site_count;
  }
  return table;
}

// Reads whose first inner site (a plus donor) is at `position`.
void add_reads(std::vector<ReadRecord>& batch, int64_t position, int count) {
  // Every read also brings an acceptor at position + 500, which the donor table doesn't score.
  // Tests that compare whole pools, maps or traces have to allow for these extra sites.
  for (int i = 0; i < count; ++i) batch.push_back(spliced_read("chr1", 0, {position - 100, position, position + 500, position + 600}));
}

// Runs collection and the remote decision with default settings, no genome and no trace. As the
// annotation is empty, no site has an annotated neighbour and all of them go to the remote pools.
// Each pair in `reads` is a donor position and its number of reads.
SiteSnapMap remote_decisions(const std::vector<std::pair<int64_t, int>>& reads,
                             const std::vector<std::pair<int64_t, int8_t>>& scores) {
  SiteSnapContext context = make_site_snap_context(donor_scores(scores), std::nullopt, EngineConfig{});
  std::vector<ReadRecord> batch;
  for (const auto& [position, count] : reads) add_reads(batch, position, count);
  const TextMap<IntronSites> no_annotation;
  const SiteCandidatePools pools = collect_site_candidates(context, batch, no_annotation);
  SiteSnapMap map;
  decide_remote_sites(context, pools, map, nullptr);
  return map;
}

// Gives nullopt both when the chromosome has no entry and when the site has none, so callers can't
// tell the two apart. The default kind 0 is the plus donor; 1 is the plus acceptor and 2 the minus
// donor.
std::optional<SiteDecision> decision(const SiteSnapMap& map, int64_t position, SiteKind kind = 0) {
  auto chromosome = map.find(std::string_view("chr1"));
  if (chromosome == map.end()) return std::nullopt;
  auto found = chromosome->second.find(SiteKey{position, kind});
  if (found == chromosome->second.end()) return std::nullopt;
  return found->second;
}

}  // namespace

TEST(IngestNovelSites, RemoteGroups) {
  // 20 and 3 reads, both site score 9: absorbed (3 < 0.2 × 20), centre settled.
  SiteSnapMap absorbed = remote_decisions({{1000, 20}, {1010, 3}}, {{1000, 9}, {1010, 9}});
  ASSERT_TRUE(decision(absorbed, 1010).has_value());
  EXPECT_EQ(decision(absorbed, 1010)->target, 1000);
  EXPECT_TRUE(decision(absorbed, 1010)->settled);
  // A settled centre gets an entry that points at itself. This is how a site confirmed in place
  // differs from one without a decision, which has no entry at all.
  EXPECT_EQ(decision(absorbed, 1000)->target, 1000);

  // 20 and 5 reads: protected (score 9 ≥ 8, 5 ≥ 3, 5 ≥ 4); both stay centres.
  SiteSnapMap protected_map = remote_decisions({{1000, 20}, {1010, 5}}, {{1000, 9}, {1010, 9}});
  EXPECT_EQ(decision(protected_map, 1010)->target, 1010);  // its own settled centre
  EXPECT_TRUE(decision(protected_map, 1000)->settled);

  // One read never settles and absorbs nothing.
  SiteSnapMap single = remote_decisions({{1000, 1}, {1005, 1}}, {{1000, 9}});
  // The whole map is empty, not just its donor part: the acceptors at 1500 and 1505 have one read
  // each as well, and no bare chromosome entry is left behind.
  EXPECT_TRUE(single.empty());

  // Outside the window of 20: two separate centres.
  SiteSnapMap apart = remote_decisions({{1000, 20}, {1021, 1}}, {{1000, 9}, {1021, 2}});
  EXPECT_FALSE(decision(apart, 1021).has_value());

  // An implausible neighbour (not in the table) is absorbed by a strong centre.
  SiteSnapMap implausible = remote_decisions({{1000, 3}, {1004, 30}}, {{1000, 9}});
  EXPECT_EQ(decision(implausible, 1004)->target, 1000);
  // The same centre of 3 reads takes in 30 implausible reads but not 40, so its reach is limited
  // by how many reads the neighbour has, even when the neighbour is missing from the table.
  SiteSnapMap too_many = remote_decisions({{1000, 3}, {1004, 40}}, {{1000, 9}});
  EXPECT_FALSE(decision(too_many, 1004).has_value());

  // Equal scores never absorb; more reads centre first.
  SiteSnapMap equal = remote_decisions({{1000, 4}, {1002, 4}}, {{1000, 9}, {1002, 9}});
  EXPECT_EQ(decision(equal, 1000)->target, 1000);
  EXPECT_EQ(decision(equal, 1002)->target, 1002);
}

// A window as wide as an int64 holds gathers the sites of the whole
// chromosome around each centre, as one of the chromosome's length does.
TEST(IngestNovelSites, RemoteGroupsOfAWindowAsWideAsAnInt64) {
  // The generator's output is fixed by the C++ standard, and plain remainders are used instead of
  // the library's distributions, so the seed gives the same data on every platform.
  std::mt19937 random(23);
  std::vector<std::pair<int64_t, int>> reads;
  std::vector<std::pair<int64_t, int8_t>> scores;
  for (int64_t position = 1000; position < 60000; position += 1 + static_cast<int64_t>(random() % 400)) {
    reads.emplace_back(position, 1 + static_cast<int>(random() % 30));
    // About a third of the sites are left out of the table, so plausible and implausible sites are
    // mixed. The loop moves upward by 1 to 400 bases, which keeps the list ascending as the table
    // helper needs.
    if (random() % 3 != 0) scores.emplace_back(position, static_cast<int8_t>(random() % 13));
  }
  // Repeats the remote decision for one window and returns each plus donor's target and settled
  // flag. The ordered map makes two results directly comparable; acceptor decisions are left out.
  auto decisions = [&](int64_t window) {
    EngineConfig config;
    config.novel_site_window = window;
    SiteSnapContext context = make_site_snap_context(donor_scores(scores), std::nullopt, config);
    std::vector<ReadRecord> batch;
    for (const auto& [position, count] : reads) add_reads(batch, position, count);
    const TextMap<IntronSites> no_annotation;
    const SiteCandidatePools pools = collect_site_candidates(context, batch, no_annotation);
    SiteSnapMap map;
    decide_remote_sites(context, pools, map, nullptr);
    std::map<int64_t, std::pair<int64_t, bool>> out;
    for (const auto& [key, decision] : map.at("chr1"))
      if (key.kind == 0) out[key.position] = {decision.target, decision.settled};
    return out;
  };
  // Adding this window to any positive position would overflow int64_t, so the grouping has to
  // bound its search without that sum. The donors lie between 1000 and 59999, so 70000 already
  // reaches all of them from any centre and must give the same result.
  const auto widest = decisions(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(widest, decisions(70000));
  // Far sites join the strongest centres, which a window of 20 never lets them.
  size_t moved_far = 0;
  for (const auto& [position, decision] : widest) moved_far += abs_diff(position, decision.first) > 20 ? 1 : 0;
  EXPECT_GT(moved_far, 10u);
}

// With one annotated donor at 1000, the four sites lie on either side of both limits: 6 away is
// left out, 7 and 25 away are near, and 26 away is remote.
TEST(IngestNovelSites, NearAndRemoteCandidates) {
  TextMap<IntronSites> annotation;
  annotation["chr1"].plus_first = {1000};
  SiteSnapContext context = make_site_snap_context(donor_scores({}), std::nullopt, EngineConfig{});
  std::vector<ReadRecord> batch;
  // No acceptor is annotated, so 1506, 1507, 1525 and 1526 are all remote. This includes the
  // acceptor of the read whose donor at 1006 is left out, since each site is sorted into a pool on
  // its own.
  for (int64_t position : {1006, 1007, 1025, 1026}) add_reads(batch, position, 1);
  const SiteCandidatePools pools = collect_site_candidates(context, batch, annotation);
  // The pools are indexed by site kind, so 0 selects the plus donors. A near candidate also
  // records which annotated site it lies close to.
  const auto& near = pools.near.at("chr1")[0];
  const auto& remote = pools.remote.at("chr1")[0];
  EXPECT_EQ(near.count(1006), 0u);  // within max_splice_dist: left to vertex matching
  EXPECT_EQ(near.count(1007), 1u);
  EXPECT_EQ(near.at(1007).nearest, 1000);
  EXPECT_EQ(near.count(1025), 1u);  // exactly max_extended_snap away
  EXPECT_EQ(remote.count(1026), 1u);
  // The inner acceptor sites (position + 500) are remote candidates of kind 1.
  EXPECT_EQ(pools.remote.at("chr1")[1].size(), 4u);
}

// The novel donor at 1010 is 10 bases from the annotated one at 1000, inside the near band. Two
// reads support it, so only its own score varies between the calls.
TEST(IngestNovelSites, NearSettling) {
  TextMap<IntronSites> annotation;
  annotation["chr1"].plus_first = {1000};
  auto decide = [&](int8_t own_score) {
    SiteSnapContext context =
        make_site_snap_context(donor_scores({{1000, 11}, {1010, own_score}}), std::nullopt, EngineConfig{});
    std::vector<ReadRecord> batch;
    add_reads(batch, 1010, 2);
    const SiteCandidatePools pools = collect_site_candidates(context, batch, annotation);
    SiteSnapMap map;
    decide_near_sites(context, pools, map, nullptr);
    return decision(map, 1010);
  };
  ASSERT_TRUE(decide(11).has_value());  // 11 against an annotated 11: margin 0, ≥
  EXPECT_TRUE(decide(11)->settled);
  // A score of 10 against 11 falls one short of the annotated site. The result is no entry at all,
  // rather than an entry that is not settled.
  EXPECT_FALSE(decide(10).has_value());
}

TEST(IngestNovelSites, DinucleotideScoresAndTrace) {
  ScratchDir dir;
  std::string chr = random_bases(2000, 31);
  // A plus donor is the last base of its exon, so the dinucleotide that decides its score sits on
  // the two bases after it, here 1001 and 1002.
  plant(chr, 1001, "GC");  // after the donor at 1000
  plant(chr, 1101, "GT");  // after the donor at 1100
  const std::string fasta = write_genome(dir, {{"chr1", chr}});
  // The table's only site is at 5, so neither 1000 nor 1100 is listed. This shows what the genome
  // alone can give while a table is present: GC still scores 3, but GT has to be listed.
  SiteSnapContext with_table =
      make_site_snap_context(donor_scores({{5, 1}}), open_indexed_fasta(fasta).value(), EngineConfig{});
  SiteScore gc = score_candidate_site(with_table, "chr1", false, true, 1000);
  EXPECT_TRUE(gc.plausible);
  EXPECT_EQ(gc.score, 3.0);
  EXPECT_FALSE(score_candidate_site(with_table, "chr1", false, true, 1100).plausible);  // GT needs the table
  SiteSnapContext without_table = make_site_snap_context(nullptr, open_indexed_fasta(fasta).value(), EngineConfig{});
  EXPECT_EQ(score_candidate_site(without_table, "chr1", false, true, 1100).score, 8.0);
  EXPECT_TRUE(score_candidate_site(without_table, "chr1", false, true, 1100).plausible);
  // A chromosome missing from the FASTA makes the site implausible; it is not an error.
  EXPECT_FALSE(score_candidate_site(without_table, "chrX", false, true, 1100).plausible);

  // Trace lines of a remote group: nine fields, position order.
  const std::string trace_path = dir.file("trace.tsv");
  {
    SiteSnapContext context = make_site_snap_context(donor_scores({{1000, 9}, {1010, 9}}), std::nullopt, EngineConfig{});
    std::vector<ReadRecord> batch;
    add_reads(batch, 1000, 20);
    add_reads(batch, 1010, 3);
    const SiteCandidatePools pools = collect_site_candidates(context, batch, TextMap<IntronSites>{});
    // The trace lives only inside this block, so it is destroyed, and its file closed, before the
    // text is read back below.
    NovelSiteTrace trace(trace_path);
    SiteSnapMap map;
    // Only the plus donors are passed on. The acceptors at 1500 and 1510 would otherwise add lines
    // of their own, and the trace is compared as a whole.
    SiteCandidatePools donor_pools;
    donor_pools.remote["chr1"][0] = pools.remote.at("chr1")[0];
    decide_remote_sites(context, donor_pools, map, &trace);
  }
  // The seventh field agrees with log2(1 + reads) + score / 4. For 20 reads and score 9 that is
  // log2 21 + 2.25 = 6.64, and for 3 reads it is 2 + 2.25 = 4.25. The last field names the target
  // of a moved site and is a dot for a centre.
  EXPECT_EQ(read_file(trace_path),
            "chr1\t+\tdonor\t1000\t20\t9\t6.64\tcentre\t.\n"
            "chr1\t+\tdonor\t1010\t3\t9\t4.25\tmoved\t1000\n");
  // The batch driver's form appends to the file the context names.
  {
    const std::string env_path = dir.file("env_trace.tsv");
    TextMap<IntronSites> annotation;
    annotation["chr1"].plus_first = {990};
    SiteSnapContext context = make_site_snap_context(donor_scores({{990, 5}, {1000, 12}}), std::nullopt, EngineConfig{});
    context.trace_path = env_path;
    std::vector<ReadRecord> batch;
    batch.push_back(spliced_read("chr1", 0, {900, 1000, 1100, 1200}));
    batch.push_back(spliced_read("chr1", 0, {900, 1000, 1100, 1200}));
    const SiteSnapMap map = decide_site_snaps(context, batch, annotation);
    EXPECT_TRUE(decision(map, 1000)->settled);
    const std::string text = read_file(env_path);
    // On a near line the seventh field is the score of the annotated site, 5 for 990, and not the
    // value combined with the reads. The last field is that annotated position, although the novel
    // site stays where it is.
    EXPECT_NE(text.find("chr1\t+\tdonor\t1000\t2\t12\t5\tnear_settled\t990\n"), std::string::npos) << text;
    // The acceptor has no annotated neighbour, so it is decided as a remote site in the same call.
    // It has no score either: log2 3 is 1.58, so the printed 0.08 means that an implausible site
    // loses about 1.5.
    EXPECT_NE(text.find("chr1\t+\tacceptor\t1100\t2\tNA\t0.08\tcentre\t.\n"), std::string::npos) << text;
  }
  // Whole numbers are printed without a decimal point, which is why the trace lines above show 9
  // and 5 rather than 9.0 and 5.0.
  EXPECT_EQ(shortest_decimal(3.0), "3");
  EXPECT_EQ(shortest_decimal(-6.0), "-6");
  EXPECT_EQ(shortest_decimal(0.1), "0.1");
}

TEST(IngestNovelSites, ApplyingSnaps) {
  SiteSnapEntry entry;
  entry[{200, 0}] = {205, true};   // plus donor 200 -> 205
  entry[{300, 1}] = {290, false};  // plus acceptor 300 -> 290, still between 205 and 400
  entry[{400, 0}] = {520, true};   // would cross the next boundary (500): ignored
  const ReadRecord read = spliced_read("chr1", 0, {100, 200, 300, 400, 500, 600});
  SnappedPositions snapped = apply_site_snaps(read, &entry, false);
  ASSERT_TRUE(snapped.moved.has_value());
  EXPECT_EQ(std::vector<int64_t>(snapped.positions().begin(), snapped.positions().end()),
            (std::vector<int64_t>{100, 205, 290, 400, 500, 600}));
  // Bit 0 stands for the first inner site, positions[1]. The acceptor moved to 290 sets no bit
  // because its decision is not settled, and the ignored move of 400 sets none although its
  // decision is.
  EXPECT_EQ(snapped.settled_mask, 0b1u);

  // A copy reads its own moved list, whatever becomes of the original.
  std::optional<SnappedPositions> original = apply_site_snaps(read, &entry, false);
  // The copy has to find its positions through its own list. A view stored when the original was
  // made would still point into that original, which is overwritten and then destroyed below.
  const SnappedPositions copy = *original;
  original->moved->assign(6, 0);
  original.reset();
  EXPECT_EQ(std::vector<int64_t>(copy.positions().begin(), copy.positions().end()),
            (std::vector<int64_t>{100, 205, 290, 400, 500, 600}));

  // Without a decision nothing is copied.
  SnappedPositions untouched = apply_site_snaps(read, nullptr, false);
  EXPECT_FALSE(untouched.moved.has_value());
  // The same data pointer means that the result only refers to the read's own vector. The read
  // therefore has to outlive a result without moved positions.
  EXPECT_EQ(untouched.positions().data(), read.positions.data());

  // A site settled by sequence is neither moved nor looked up.
  ReadRecord supported = read;
  supported.supported_mask = 0b1;
  // The last argument turns on the use of `supported_mask`, whose bit 0 covers the donor at 200.
  // It stays at 200 despite its entry and still counts as settled.
  SnappedPositions kept = apply_site_snaps(supported, &entry, true);
  EXPECT_EQ(kept.positions()[1], 200);
  EXPECT_EQ(kept.settled_mask & 1u, 1u);

  // Minus reads: transcript order descends; the kind uses the minus strand.
  SiteSnapEntry minus_entry;
  minus_entry[{400, 2}] = {410, true};
  // In this order 500 and 300 are donors while 400 and 200 are acceptors. Kind 2 is the minus
  // donor, so the entry added for 500 below applies to the first inner site, and 490 still lies
  // between 600 and 400.
  const ReadRecord minus_read = spliced_read("chr1", 1, {600, 500, 400, 300, 200, 100});
  SnappedPositions minus_snapped = apply_site_snaps(minus_read, &minus_entry, false);
  EXPECT_EQ(minus_snapped.positions()[3], 300);
  minus_entry[{500, 2}] = {490, false};
  EXPECT_EQ(apply_site_snaps(minus_read, &minus_entry, false).positions()[1], 490);

  // 66 inner sites: the 65th and 66th move but get no bit.
  std::vector<int64_t> many;
  for (int i = 0; i < 68; ++i) many.push_back(1000 + 10 * i);
  const ReadRecord long_read = spliced_read("chr1", 0, many);
  SiteSnapEntry far;
  // Odd indices are donors and even ones acceptors, hence kind 0 for 65 and kind 1 for 66. Index
  // 65 is inner site 64 counting from zero, one past the last bit of a 64-bit mask, and shifting
  // by that much is undefined in C++.
  far[{many[65], 0}] = {many[65] + 1, true};
  far[{many[66], 1}] = {many[66] + 1, true};
  far[{many[1], 0}] = {many[1] + 1, true};
  SnappedPositions long_snapped = apply_site_snaps(long_read, &far, false);
  EXPECT_EQ(long_snapped.positions()[65], many[65] + 1);
  EXPECT_EQ(long_snapped.positions()[66], many[66] + 1);
  EXPECT_EQ(long_snapped.settled_mask, 0b1u);
}

TEST(IngestNovelSites, ConsensusOpenSitesAndChunks) {
  std::vector<ReadRecord> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(spliced_read("chr1", 0, {10, 100, 150, 200}));
  for (int i = 0; i < 5; ++i) batch.push_back(spliced_read("chr1", 0, {10, 103, 150, 200}));
  SiteConsensusMap equal = build_site_consensus_map(batch, 6);
  // With five reads each and three bases between them, 100 and 103 tie within the window of 6. A
  // tie goes to the nearest position, so each site keeps its own.
  EXPECT_EQ(equal.at("chr1").at(100).position, 100);
  EXPECT_EQ(equal.at("chr1").at(103).position, 103);
  for (int i = 0; i < 2; ++i) batch.push_back(spliced_read("chr1", 0, {10, 103, 150, 200}));
  SiteConsensusMap more = build_site_consensus_map(batch, 6);
  EXPECT_EQ(more.at("chr1").at(100).position, 103);
  // The count belongs to the chosen position alone. It is the 7 reads at 103, not the 12 reads of
  // both sites together.
  EXPECT_EQ(more.at("chr1").at(100).count, 7u);

  std::vector<OpenSite> sites{{"chr2", 5, false}, {"chr1", 10, true}, {"chr1", 10, false}, {"chr10", 1, false}, {"chr1", 3, true}};
  // Orders the sites by chromosome name as text, so chr10 comes before chr2, and then by position.
  // The two entries for chr1:10 become one, which stays settled because one of them was.
  order_open_sites(sites);
  ASSERT_EQ(sites.size(), 4u);
  EXPECT_EQ(sites[0].position, 3);
  EXPECT_EQ(sites[1].position, 10);
  EXPECT_TRUE(sites[1].settled);
  EXPECT_EQ(sites[2].chromosome, "chr10");
  EXPECT_EQ(sites[3].chromosome, "chr2");

  // The open sites come back in read order whatever the pool size.
  std::vector<ReadRecord> reads;
  for (int i = 0; i < 40; ++i) reads.push_back(spliced_read("chr1", 0, {10, 100 + i, 300 + i, 400}));
  SiteSnapMap snaps;
  snaps["chr1"][SiteKey{105, 0}] = {104, true};
  // The return value reads the other way round from what one might expect: nullopt means that the
  // site found a vertex and needs nothing more, while a position means that it is still open.
  const SpliceVertexMatcher match = [](std::string_view, int64_t position, size_t, uint64_t,
                                       const SiteConsensusEntry*) -> std::optional<int64_t> {
    if (position % 2 == 0) return std::nullopt;  // even positions matched a vertex
    return position;
  };
  WorkerPool one(1), eight(8);
  const std::vector<OpenSite> serial = snap_novel_sites_chunk(reads, 3, nullptr, snaps, false, match, one);
  const std::vector<OpenSite> parallel = snap_novel_sites_chunk(reads, 3, nullptr, snaps, false, match, eight);
  // The sizes have to match before the loop, which indexes both lists by the length of the first.
  ASSERT_EQ(serial.size(), parallel.size());
  for (size_t i = 0; i < serial.size(); ++i) {
    EXPECT_EQ(serial[i].position, parallel[i].position);
    EXPECT_EQ(serial[i].settled, parallel[i].settled);
  }
  // Read 5's donor moved from 105 to 104 (even: matched); nothing odd there.
  for (const OpenSite& site : serial) EXPECT_NE(site.position, 105);
  // Read 0 has only the even sites 100 and 300 and leaves nothing open, so the first open site is
  // the donor of read 1.
  EXPECT_EQ(serial.front().position, 101);
}

// The consensus at any window, up to the widest an int64 holds, is the
// most-read position within it (then the nearest, then the lower), as a plain
// look at every position gives; a window as wide as an int64 gives what one
// of the chromosome's length does. The batch's and the sweep's alike.
TEST(IngestNovelSites, ConsensusAtAnyWindowIsTheMostReadPositionWithinIt) {
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  constexpr int64_t kChromosome = 20000;  // every site lies in [1000, 7000]
  std::mt19937 random(11);
  std::vector<ReadRecord> batch;
  for (int i = 0; i < 600; ++i) {
    // Counts clustered on a few favoured sites, so that ties and far maxima occur.
    const int64_t donor = 1000 + 37 * static_cast<int64_t>(random() % 20) + static_cast<int64_t>(random() % 3);
    // There are at most 60 donor positions for 600 reads, about ten reads each, while the
    // acceptors spread over 90 offsets. Many weak acceptors therefore lie far from a strong donor,
    // which only the wide windows reach.
    const int64_t acceptor = donor + 100 + 53 * static_cast<int64_t>(random() % 90);
    batch.push_back(spliced_read("chr1", 0, {donor - 50, donor, acceptor, acceptor + 50}));
  }
  std::map<int64_t, uint32_t> counts;
  // Donor and acceptor reads at one position are added together, as the consensus does not keep
  // the two kinds apart.
  for (const ReadRecord& read : batch) ++counts[read.positions[1]], ++counts[read.positions[2]];
  // A slow reference that looks at every position. It starts from the site itself at distance 0,
  // so another position with the same count can never replace it; only a higher count can.
  auto expected_at = [&](int64_t p, int64_t window) {
    ConsensusSite best{p, counts.at(p)};
    for (const auto& [q, count] : counts) {
      if (abs_diff(q, p) > static_cast<uint64_t>(window)) continue;
      const uint64_t d = abs_diff(q, p), best_d = abs_diff(best.position, p);
      if (count > best.count || (count == best.count && (d < best_d || (d == best_d && q < best.position))))
        best = {q, count};
    }
    return best;
  };
  std::sort(batch.begin(), batch.end(),
            [](const ReadRecord& a, const ReadRecord& b) { return a.positions.front() < b.positions.front(); });
  std::map<int64_t, std::map<int64_t, int64_t>> chosen;  // window -> site -> consensus
  for (const int64_t window : {int64_t{0}, int64_t{6}, int64_t{40}, int64_t{300}, int64_t{2000}, kChromosome, kHuge}) {
    const SiteConsensusMap whole = build_site_consensus_map(batch, window);
    SiteSweep sweep(window);
    for (const ReadRecord& read : batch) sweep.add(read.positions, 0);
    std::vector<int64_t> sites;
    for (const auto& [position, count] : counts) sites.push_back(position);
    WindowSites decided;
    sweep.decide("chr1", sites, std::numeric_limits<int64_t>::min(), kHuge, decided);
    for (const auto& [position, count] : counts) {
      const ConsensusSite expected = expected_at(position, std::min(window, kChromosome));
      const ConsensusSite batch_site = whole.at("chr1").at(position);
      EXPECT_EQ(batch_site.position, expected.position) << "window " << window << " site " << position;
      EXPECT_EQ(batch_site.count, expected.count) << "window " << window << " site " << position;
      // At window 0 the sweep returns no consensus entries, so looking one up would throw. The
      // batch map still has every site at that window, which is why only this part is conditional.
      if (window > 0) {
        const ConsensusSite swept = decided.consensus.at("chr1").at(position);
        EXPECT_EQ(swept.position, expected.position) << "window " << window << " site " << position;
      }
      chosen[window][position] = batch_site.position;
    }
  }
  EXPECT_EQ(chosen[kHuge], chosen[kChromosome]);
  // Chromosome-wide, every site takes the one most-read site.
  std::set<int64_t> targets;
  for (const auto& [site, target] : chosen[kHuge]) targets.insert(target);
  // This needs a single position with the highest count. If two shared it, sites would go to the
  // nearer one and there would be two targets, so a change to the seed or the read layout can
  // break this check.
  EXPECT_EQ(targets.size(), 1u);
}

// The sweep's decisions, taken window by window with counts dropped behind
// them, equal the consensus of the whole batch at once.
TEST(IngestNovelSites, SweepMatchesTheWholeBatch) {
  std::mt19937 random(7);
  std::vector<ReadRecord> batch;
  for (int i = 0; i < 400; ++i) {
    int64_t position = 1000 + static_cast<int64_t>(random() % 5000);
    std::vector<int64_t> positions{position};
    const int introns = 1 + static_cast<int>(random() % 3);
    for (int k = 0; k < introns; ++k) {
      // Exon steps are 40 to 99 bases but introns only 5 to 13. Both ends of one intron can
      // therefore fall within a window of 6 or 15 and compete for the same consensus.
      position += 40 + static_cast<int64_t>(random() % 60);
      positions.push_back(position);
      position += 5 + static_cast<int64_t>(random() % 9);
      positions.push_back(position);
    }
    positions.push_back(position + 50);
    batch.push_back(spliced_read("chr1", 0, positions));
  }
  batch.push_back(spliced_read("chr1", 0, {900, 950}));  // unspliced: no sites
  std::sort(batch.begin(), batch.end(),
            [](const ReadRecord& a, const ReadRecord& b) { return a.positions.front() < b.positions.front(); });
  for (int64_t window : {int64_t{0}, int64_t{6}, int64_t{15}}) {
    const SiteConsensusMap whole = build_site_consensus_map(batch, window);
    SiteSweep sweep(window);
    // Reads whose start is divisible by 3 mark bit 1, their second inner site, as settled. The
    // check of the held flags at the end works out the same rule again, so the two have to change
    // together.
    for (const ReadRecord& read : batch) sweep.add(read.positions, read.positions.front() % 3 == 0 ? 0b10 : 0);
    std::vector<int64_t> all;
    for (const ReadRecord& read : batch)
      if (read.positions.size() > 3) all.insert(all.end(), read.positions.begin() + 1, read.positions.end() - 1);
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    // Three stretches, the counts below each one's start less the window
    // dropped before it is decided.
    const int64_t cuts[] = {std::numeric_limits<int64_t>::min(), 3000, 4500, std::numeric_limits<int64_t>::max()};
    std::vector<SweptSite> candidates;
    for (int part = 0; part < 3; ++part) {
      // A site at the cut still needs the counts up to one window below it: for the cut at 3000
      // and window 15, those from 2985 on. The first stretch is skipped because subtracting from
      // the lowest int64_t would overflow.
      if (part > 0) sweep.forget_below(cuts[part] - window);
      std::vector<int64_t> sites;
      for (int64_t site : all)
        if (site >= cuts[part] && site < cuts[part + 1]) sites.push_back(site);
      WindowSites decided;
      sweep.decide("chr1", sites, cuts[part], cuts[part + 1], decided);
      ASSERT_EQ(decided.candidates.size(), 1u);
      EXPECT_EQ(decided.candidates[0].first, "chr1");
      candidates.insert(candidates.end(), decided.candidates[0].second.begin(), decided.candidates[0].second.end());
      // Without a window each site is its own consensus, so the map stays empty. The candidates
      // are still returned and were collected just above, before this check.
      if (window == 0) {
        EXPECT_TRUE(decided.consensus.empty());
        continue;
      }
      const SiteConsensusEntry& entry = decided.consensus.at("chr1");
      for (int64_t site : sites) {
        const ConsensusSite expected = whole.at("chr1").at(site);
        ASSERT_EQ(entry.at(site).position, expected.position) << window << " " << site;
        ASSERT_EQ(entry.at(site).count, expected.count) << window << " " << site;
      }
    }
    // Together the three stretches must give every site once. A site lost or repeated at a cut
    // would change this length or shift the positions compared below.
    ASSERT_EQ(candidates.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(candidates[i].position, all[i]);
      uint8_t held = 0;
      for (const ReadRecord& read : batch) {
        const size_t n = read.positions.size();
        // Here k counts inner sites, so the position is at k + 1. Written as a sum, the bound also
        // holds for the read with two positions, where n - 3 would wrap around in unsigned
        // arithmetic.
        for (size_t k = 0; k + 3 <= n; ++k)
          if (read.positions[k + 1] == all[i])
            held |= (read.positions.front() % 3 == 0 && k == 1) ? kSiteHeldSettled : kSiteHeldOpen;
      }
      EXPECT_EQ(candidates[i].held, held) << all[i];
    }
  }
}
