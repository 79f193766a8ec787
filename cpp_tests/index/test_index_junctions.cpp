// Known splice junctions: reading nine-column tables, merging several, the
// short-read splice-position index and what the engine state keeps.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/logger.h"
#include "engine_support.h"
#include "index_fixture.h"
#include "run/annotation_engine.h"

using namespace quilvane;
using index_fixture::Annotation;
using index_fixture::TempDir;
using index_fixture::write_directory;
using index_fixture::write_text_file;

namespace {

// A failed read is recorded without ending the test and yields an empty set, so value() is not
// called on an error and the caller's size check fails next. The conditional in the message calls
// error() only when there is one.
KnownJunctionSet must_read(const std::string& path) {
  Result<KnownJunctionSet> set = read_sj_file(path);
  EXPECT_TRUE(set.ok()) << (set.ok() ? "" : format_core_error(set.error()));
  return set.ok() ? std::move(set).value() : KnownJunctionSet{};
}

// Builds the smallest useful annotation, one plus gene with a two-exon transcript, and loads it
// with the progress lines swallowed. GoogleTest allows one stderr capture at a time, so this must
// not be called from a function passed to info_records, which holds a capture of its own.
EngineState loaded_state(const TempDir& dir, EngineConfig config = {}) {
  Annotation annotation;
  const int64_t gene = annotation.add_gene("chr1", "+", 100, 400);
  annotation.add_transcript(gene, "chr1", "+", {{100, 150}, {300, 400}});
  EXPECT_TRUE(write_directory(annotation, dir.path()).ok());
  testing::internal::CaptureStderr();
  Result<EngineState> state = load_engine_state(dir.path(), std::move(config), "out");
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(state.ok());
  return std::move(state).value();
}

// Info records written while `fn` runs, message text only.
template <typename Fn>
std::vector<std::string> info_records(Fn&& fn) {
  // The logger and level are set before the capture starts, so what `fn` logs at Info reaches the
  // captured stream. Lines without the marker are dropped.
  init_logger();
  set_log_level(LogLevel::Info);
  testing::internal::CaptureStderr();
  fn();
  std::istringstream stream(testing::internal::GetCapturedStderr());
  std::vector<std::string> messages;
  for (std::string line; std::getline(stream, line);) {
    const size_t at = line.find(" INFO ] ");
    // The marker " INFO ] " is eight characters long, so at + 8 is where the message begins.
    if (at != std::string::npos) messages.push_back(line.substr(at + 8));
  }
  return messages;
}

}  // namespace

TEST(KnownJunctions, LinesAreReadFieldByField) {
  TempDir dir;
  write_text_file(dir.file("a.tsv"),
                  "chr1\t100\t200\t1\t2\t1\t5\t7\t30\n"       // an ordinary line
                  "chr1\t300\t400\t1\t1\t0\t4\t0\r\n"         // eight fields: skipped
                  "chr2\t10\t20\t2\t300\t01\t1\t1\t30\textra\tmore\tfields\r\n"  // twelve fields, motif out of range
                  "\n"
                  "chr2\tabc\t90\t-1\t+3\tyes\t+8\t-2\t30\n"  // letters read as 0
                  "chr1\t100\t200\t2\t3\ttrue\t3\t\t30\n"     // the same key again: the later line wins
                  "chr3\t1\t2\t1\t1\t1\t99999999999999999999\t1\t30");  // no final line feed, count too large
  const KnownJunctionSet set = must_read(dir.file("a.tsv"));
  // Seven lines go in. The eight-field line and the blank one are skipped, and the repeated chr1
  // 100-200 key takes the place of its first entry, which leaves four.
  EXPECT_EQ(set.size, 4u);

  struct Expected {
    const char* chromosome;
    int64_t start, end;
    int64_t unique_reads, multi_reads;
    int8_t strand_code, motif_code;
    bool annotated;
  };
  // Fields that do not parse fall back instead of failing the table: motif 300 does not fit int8_t
  // and becomes 0, the empty multi count becomes 0, and the twenty-digit count becomes 0. Signs
  // are accepted, so +8 is 8 and -2 stays -2. The annotated flag is true for the exact text 1; 01,
  // yes and true all give false.
  const Expected expected[] = {
      {"chr1", 100, 200, 3, 0, 2, 3, false},
      {"chr2", 10, 20, 1, 1, 2, 0, false},
      {"chr2", 0, 90, 8, -2, -1, 3, false},
      {"chr3", 1, 2, 0, 1, 1, 1, true},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(testing::Message() << e.chromosome << ":" << e.start << "-" << e.end);
    const KnownJunction* junction = find_known_junction(set, e.chromosome, e.start, e.end);
    // Fatal, because the lines below dereference the pointer.
    ASSERT_NE(junction, nullptr);
    EXPECT_EQ(junction->unique_reads, e.unique_reads);
    EXPECT_EQ(junction->multi_reads, e.multi_reads);
    EXPECT_EQ(junction->strand_code, e.strand_code);
    EXPECT_EQ(junction->motif_code, e.motif_code);
    EXPECT_EQ(junction->annotated, e.annotated);
  }
  // A lookup gives null both for a line that was skipped and for a chromosome the set has never
  // seen.
  EXPECT_EQ(find_known_junction(set, "chr1", 300, 400), nullptr);
  EXPECT_EQ(find_known_junction(set, "chr9", 100, 200), nullptr);
}

TEST(KnownJunctions, UnreadableTablesFailWithTheSystemsMessage) {
  TempDir dir;
  // Byte E9 opens a three-byte UTF-8 sequence, but a tab follows it. It stands in the second row,
  // so a good first row does not save the table.
  write_text_file(dir.file("latin1.tsv"), "chr1\t100\t200\t1\t1\t1\t1\t1\t30\nchr\xe9\t1\t2\t1\t1\t1\t1\t1\t30\n");
  struct Case {
    std::string path;
    std::string fragment;
  };
  const Case cases[] = {
      {dir.file("missing.tsv"), "No such file or directory"},
      {dir.path(), "Is a directory"},
      {dir.file("latin1.tsv"), "not valid UTF-8"},
  };
  for (const Case& c : cases) {
    Result<KnownJunctionSet> set = read_sj_file(c.path);
    // Must be fatal, since error() is read next.
    ASSERT_FALSE(set.ok()) << c.path;
    EXPECT_EQ(set.error().kind, ErrorKind::Io);
    EXPECT_NE(format_core_error(set.error()).find(c.fragment), std::string::npos) << format_core_error(set.error());
  }
}

TEST(KnownJunctions, TablesMergeIntoOneSetWithThePositionIndex) {
  TempDir dir;
  // The two tables share the key chr1 100-200 with different counts, strand, motif and flag, so
  // each merge rule shows in the result. Junction 500-503 is short enough for the windows around
  // its ends to overlap.
  write_text_file(dir.file("first.tsv"), "chr1\t100\t200\t1\t1\t0\t5\t2\t30\nchr1\t500\t503\t1\t1\t0\t1\t0\t30\n");
  write_text_file(dir.file("second.tsv"), "chr1\t100\t200\t2\t4\t1\t3\t1\t30\nchr2\t1\t50\t0\t0\t0\t0\t0\t30\n");
  EngineState state = loaded_state(dir);
  std::vector<std::string> records;
  records = info_records([&] {
    // The state is moved in and moved back out, so `state` is usable again after the lambda.
    // ASSERT_TRUE leaves only the lambda, not the test.
    Result<EngineState> with = with_known_junctions(std::move(state), {dir.file("first.tsv"), dir.file("second.tsv")});
    ASSERT_TRUE(with.ok());
    state = std::move(with).value();
  });
  // Four rows hold three distinct keys. The positions are 5 + 5 + 8 on chr1 and 5 + 5 on chr2, 28
  // in total; the overlapping positions 501 and 502 count once. The chr2 junction has no reads and
  // is still indexed.
  EXPECT_EQ(records, (std::vector<std::string>{
                         "[Quilvane] Loaded 3 known splice junctions from 2 files",
                         "[Quilvane] Built SR splice position index: 28 positions (±2 bp fuzzy) for Layer 3 gating"}));
  ASSERT_TRUE(state.known_junctions);
  const KnownJunction* merged = find_known_junction(*state.known_junctions, "chr1", 100, 200);
  ASSERT_NE(merged, nullptr);
  // Read counts add up over the tables: 5 + 3 unique here, 2 + 1 multi below.
  EXPECT_EQ(merged->unique_reads, 8);
  EXPECT_EQ(merged->multi_reads, 3);
  EXPECT_EQ(merged->strand_code, 1);  // from the first table
  EXPECT_EQ(merged->motif_code, 1);
  EXPECT_TRUE(merged->annotated);     // the second table says so

  // chr1: 98..102, 198..202, and 498..505 where the two ends of 500-503 meet;
  // chr2: -1..3 and 48..52.
  ASSERT_TRUE(state.index->short_read_splice_sites);
  const ShortReadSpliceSites& sites = *state.index->short_read_splice_sites;
  EXPECT_EQ(sites.by_chromosome.at("chr1"),
            (std::vector<int64_t>{98, 99, 100, 101, 102, 198, 199, 200, 201, 202, 498, 499, 500, 501, 502, 503, 504,
                                  505}));
  // The window around position 1 is not clipped at zero, so -1 is a member. Position 4 is the
  // first one past 1 + 2.
  EXPECT_TRUE(has_short_read_splice_site(sites, "chr2", -1));
  EXPECT_FALSE(has_short_read_splice_site(sites, "chr2", 4));
  EXPECT_FALSE(has_short_read_splice_site(sites, "chr3", 100));
}

TEST(KnownJunctions, WhenNothingIsLoadedOrIndexed) {
  TempDir dir;
  write_text_file(dir.file("sj.tsv"), "chr1\t100\t200\t1\t1\t0\t5\t2\t30\n");

  // No tables: the state is returned as it was, without a line.
  EngineState state = loaded_state(dir);
  // Kept as a raw address before the move, so that the check below can tell the same index object
  // from an equal copy.
  const AnnotationIndex* index = state.index.get();
  std::vector<std::string> records = info_records([&] {
    Result<EngineState> same = with_known_junctions(std::move(state), {});
    ASSERT_TRUE(same.ok());
    state = std::move(same).value();
  });
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(state.index.get(), index);
  EXPECT_FALSE(state.known_junctions);
  EXPECT_FALSE(state.index->short_read_splice_sites);

  // max_splice_dist not below max_extended_snap: the set but no position index.
  EngineConfig config;
  // Equal values are the boundary case: 6 is not below 6, so the position index is left out.
  config.max_splice_dist = 6;
  config.max_extended_snap = 6;
  EngineState unindexed = loaded_state(dir, config);
  records = info_records([&] {
    Result<EngineState> with = with_known_junctions(std::move(unindexed), {dir.file("sj.tsv")});
    ASSERT_TRUE(with.ok());
    unindexed = std::move(with).value();
  });
  // One record, not two: the line about the position index is missing along with the index.
  EXPECT_EQ(records, std::vector<std::string>{"[Quilvane] Loaded 1 known splice junctions from 1 files"});
  EXPECT_TRUE(unindexed.known_junctions);
  EXPECT_FALSE(unindexed.index->short_read_splice_sites);

  // A second table that does not exist fails the whole load.
  Result<EngineState> failed =
      with_known_junctions(loaded_state(dir), {dir.file("sj.tsv"), dir.file("absent.tsv")});
  // The first table is readable, yet no state with half the junctions comes back. The error text
  // names the table that failed.
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, ErrorKind::Io);
  EXPECT_NE(failed.error().text.find("absent.tsv: No such file or directory"), std::string::npos);
}
