// Placement jobs over a rescue BAM: reads whose clips carry another gene's
// exons, reads whose low-quality supplementary parts are named by their
// class, the switches and the job list.
#include <gtest/gtest.h>
#include <htslib/sam.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/logger.h"
#include "fusion/place/fusion_place.h"
#include "ingest_support.h"
#include "place_fixture.h"

namespace {

using place_fixture::bases_at;
using quilvane::ChimericSegment;

// Gene A (plus, chr1) and gene B (plus, chr2); reads aligned over A's exon 2
// whose right clip holds B's exon 2.
struct JobFixture {
  ingest_test::ScratchDir dir;
  std::string chr1 = place_fixture::random_bases(20000, 1901);
  std::string chr2 = place_fixture::random_bases(20000, 1902);
  std::string genome;
  // Exon ends are inclusive, so 2001 to 2100 is 100 bases. The reads, CIGAR strings and expected
  // placements in the tests are worked out from these numbers, so a moved exon means changing them
  // too.
  quilvane::PostDB db = place_fixture::make_database({{1, "+", "chr1", {{1001, 1100}, {2001, 2100}, {3001, 3100}}},
                                                      {2, "+", "chr2", {{5001, 5100}, {6001, 6100}, {7001, 7100}}}});
  std::vector<ChimericSegment> segments;

  // The genome file is written from chr1 and chr2 as they stand at this moment. A test that edits
  // either string afterwards must write the file again, or the search would still read the old
  // bases.
  JobFixture() {
    genome = ingest_test::write_genome(dir, {{"chr1", chr1}, {"chr2", chr2}});
    db.dicts.gene_name[1] = "GA";
    db.dicts.gene_name[2] = "GB";
  }
  // The two exons are joined without a gap, 200 bases in all. Aligned as 100M100S at chr1 2001,
  // query bases 0 to 99 match A, and the clip, 100 to 199, is exactly B's exon.
  std::string read_bases() const { return bases_at(chr1, 2001, 2100) + bases_at(chr2, 6001, 6100); }

  // A sorted, indexed BAM of the given record lines.
  std::string bam(const std::string& name, const std::vector<std::string>& lines, bool with_index = true) {
    // chrUn stands in the BAM header but neither in the genome file nor in the annotation, so a
    // test can name a chromosome that the BAM has and the exon index lacks.
    std::string sam = ingest_test::sam_header(std::vector<std::pair<std::string, int64_t>>{{"chr1", 20000},
                                                                                           {"chr2", 20000},
                                                                                           {"chrUn", 1000}});
    for (const std::string& line : lines) sam += line;
    const std::string path = ingest_test::write_bam(dir, name, sam);
    if (with_index) EXPECT_EQ(sam_index_build(path.c_str(), 0), 0);
    return path;
  }

  // Reference ends are inclusive and query ends exclusive: 2001 to 2100 goes with 0 to 100. The
  // read length is fixed at 200, which suits the reads of read_bases() but not shorter ones, and
  // the dataset is fixed to "ds", the name under which the tests that pass segments also list
  // their BAM.
  void add_segment(const std::string& read, const std::string& chromosome, int64_t ref_start, int64_t ref_end,
                   int32_t query_start, int32_t query_end, bool supplementary, uint8_t mapq) {
    ChimericSegment s;
    s.read_name = read;
    s.dataset = "ds";
    s.chromosome = chromosome;
    s.ref_start = ref_start;
    s.ref_end = ref_end;
    s.query_start = query_start;
    s.query_end = query_end;
    s.read_length = 200;
    s.supplementary = supplementary;
    s.mapq = mapq;
    segments.push_back(s);
  }
};

TEST(PlacementJob, PlacesClipsAndClassesOfOneChromosome) {
  JobFixture f;
  const std::string reads = f.read_bases();
  // Two reads whose names are not valid UTF-8 keep two names of their own.
  std::vector<std::string> lines = {
      ingest_test::sam_line("r\xff" "1", 0, "chr1", 2001, 60, "100M100S", reads),
      ingest_test::sam_line("r\xff" "2", 0, "chr1", 2001, 60, "100M100S", reads),
      ingest_test::sam_line("r3", 0, "chr1", 2001, 60, "100M100S", reads),
      ingest_test::sam_line("f1", 0, "chr1", 2001, 60, "100M100S", reads),
      ingest_test::sam_line("f2", 0, "chr1", 2001, 60, "100M100S", reads),
  };
  // f1 and f2: the run holds their supplementary parts on B below the floor.
  for (const std::string read : {"f1", "f2"}) {
    // The mapping quality floor passed below is 20. The own alignment at 60 clears it, while the
    // part on B at 5 does not, and that is what leaves the clip open to be placed again.
    f.add_segment(read, "chr1", 2001, 2100, 0, 100, false, 60);
    f.add_segment(read, "chr2", 6001, 6100, 100, 200, true, 5);
  }
  const std::string bam = f.bam("reads", lines);
  // The counters belong to the whole process and may already have been raised by another test, so
  // the check compares with the value before the call: two more, one each for f1 and f2.
  const uint64_t class_parts = quilvane::placement_stats().class_parts.load();
  const quilvane::PlacementOutput output =
      quilvane::place_unaligned_parts(f.db, f.genome, {{"ds", bam}}, 20, f.segments);
  EXPECT_EQ(quilvane::placement_stats().class_parts.load(), class_parts + 2);

  std::vector<std::string> placed_names;
  std::vector<std::string> own_names;
  // One list carries both kinds of part, told apart by the placed flag. Splitting it into two name
  // lists keeps the order within each kind, which the checks after the loop depend on.
  for (const ChimericSegment& part : output.parts) {
    if (part.placed) {
      placed_names.push_back(part.read_name);
      EXPECT_EQ(part.chromosome, "chr2");
      EXPECT_EQ(part.ref_start, 6001);
      EXPECT_EQ(part.ref_end, 6100);
      EXPECT_EQ(part.query_start, 100);
      EXPECT_EQ(part.query_end, 200);
      EXPECT_EQ(part.mapq, 60);
      EXPECT_EQ(part.dataset, "ds");
    } else {
      own_names.push_back(part.read_name);
      EXPECT_EQ(part.chromosome, "chr1");
      EXPECT_EQ(part.ref_start, 2001);
      EXPECT_EQ(part.ref_end, 2100);
    }
  }
  // The bytes ef bf bd are the UTF-8 replacement character, which stands in for the invalid ff.
  // The literal is split because a hex escape would otherwise swallow the digit after it, and that
  // digit is what keeps the two names distinct.
  const std::string lossy1 = "r\xef\xbf\xbd" "1";
  const std::string lossy2 = "r\xef\xbf\xbd" "2";
  EXPECT_EQ(placed_names, (std::vector<std::string>{lossy1, lossy2, "r3", "f1", "f2"}));
  // Reads the run knows no segments of bring their own alignment along.
  EXPECT_EQ(own_names, (std::vector<std::string>{lossy1, lossy2, "r3"}));
  // Own-end parts count the ends searched beside them (all three reads);
  // class parts count the members.
  EXPECT_EQ(output.parts[0].support, 3u);
  // Class parts follow those of the clip search, so the last part is f2's and carries the size of
  // its class.
  EXPECT_EQ(output.parts.back().support, 2u);
  EXPECT_EQ(output.parts.back().margin, 400 - 30 + 8);
  // Only the low-quality parts at query 100 to 200 are superseded. The own alignments at 0 to 100
  // stay valid and must not appear here.
  ASSERT_EQ(output.superseded.size(), 2u);
  EXPECT_EQ(output.superseded[0].read_name, "f1");
  EXPECT_EQ(output.superseded[0].query_start, 100);
  EXPECT_EQ(output.superseded[0].query_end, 200);
}

TEST(PlacementJob, SwitchesAndJobs) {
  JobFixture f;
  const std::string reads = f.read_bases();
  std::vector<std::string> lines;
  for (const std::string read : {"a1", "a2", "a3"}) {
    lines.push_back(ingest_test::sam_line(read, 0, "chr1", 2001, 60, "100M100S", reads));
  }
  const std::string bam = f.bam("switches", lines);
  struct Case {
    const char* name;
    const char* chroms;  // QUILVANE_PLACE_CHROMS, or unset
    size_t parts;
  };
  // Six parts are three reads with two parts each, the placed clip and the read's own alignment.
  // Unset and empty are different settings: without the variable no chromosome is excluded, while
  // an empty list matches none.
  const std::vector<Case> cases = {
      {"unset", nullptr, 6},
      {"chr1,chr2", "chr1,chr2", 6},
      {"a leading blank matches nothing", " chr1", 0},
      {"set but empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.chroms != nullptr) {
      setenv("QUILVANE_PLACE_CHROMS", c.chroms, 1);
    } else {
      unsetenv("QUILVANE_PLACE_CHROMS");
    }
    EXPECT_EQ(quilvane::place_unaligned_parts(f.db, f.genome, {{"ds", bam}}, 20, {}).parts.size(), c.parts);
  }
  // The environment outlives the test, so a value left behind would restrict the calls below and
  // later tests in the same process.
  unsetenv("QUILVANE_PLACE_CHROMS");

  // Two BAMs: the first one's jobs, then the second one's, in that order.
  const quilvane::PlacementOutput both =
      quilvane::place_unaligned_parts(f.db, f.genome, {{"d0", bam}, {"d1", bam}}, 20, {});
  // Each BAM gives six parts, so index 5 is the last part of the first BAM and index 6 the first
  // of the second.
  ASSERT_EQ(both.parts.size(), 12u);
  EXPECT_EQ(both.parts[5].dataset, "d0");
  EXPECT_EQ(both.parts[6].dataset, "d1");

  // Below the floor nothing of the record is placed.
  EXPECT_TRUE(quilvane::place_unaligned_parts(f.db, f.genome, {{"ds", bam}}, 61, {}).parts.empty());

  // A BAM without an index gives no job; one job per (BAM, known chromosome).
  const std::string unindexed = f.bam("unindexed", lines, false);
  // The context is filled by hand to run single jobs without the outer call. It holds plain
  // pointers to the index and to the segment list, so both locals must live until the last job has
  // returned.
  quilvane::PlacementContext context;
  const quilvane::ExonSeedIndex index = quilvane::build_exon_seed_index(f.db, f.genome);
  context.index = &index;
  // This file is never written. The jobs must cope with a genome they cannot open, which shows up
  // below as one without_genome issue.
  context.genome_path = f.dir.file("missing.fa");
  context.params.bams = {{"ds", unindexed}, {"ds", bam}};
  const std::vector<ChimericSegment> none;
  context.segments = &none;
  // The first member of a job is the position in params.bams, so 0 selects the BAM without an
  // index. The failure is counted as an issue and not thrown.
  const quilvane::JobOutput missing = quilvane::place_read_part(context, {0, "chr1"});
  EXPECT_TRUE(missing.output.parts.empty());
  EXPECT_EQ(missing.issues.not_opened.count, 1u);
  const std::vector<quilvane::JobOutput> outputs = quilvane::place_parts_in_parallel(context, {{1, "chr1"}, {1, "chr2"}});
  // Outputs come back in the order of the jobs, whatever order they finish in. The reads align to
  // chr1, so the chr2 job has nothing to place.
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].output.parts.size(), 6u);
  EXPECT_TRUE(outputs[1].output.parts.empty());
  EXPECT_EQ(outputs[0].issues.without_genome.count, 1u);  // placed all the same, untested against the genome
}

}  // namespace

namespace {

TEST(PlacementJob, RefinementCutsAnOverlapOnRequest) {
  JobFixture f;
  // The read: A's exon 2, then B's exon 2. Its supplementary alignment on B
  // starts 40 bases early, over genome bases that disagree with the read.
  std::string disagreeing = bases_at(f.chr1, 2061, 2100);
  // Complementing changes each of the 40 bases, so none of the read's bases 60 to 99 agrees with
  // the genome where the supplementary alignment puts them.
  quilvane::complement_in_place(disagreeing);
  // The offset counts from 0, so 5960 with length 40 covers positions 5961 to 6000, right up to
  // B's exon 2 at 6001.
  f.chr2.replace(5960, 40, disagreeing);
  // The constructor has already written the unedited chr2, hence the second write.
  f.genome = ingest_test::write_genome(f.dir, {{"chr1", f.chr1}, {"chr2", f.chr2}});
  const std::string reads = f.read_bases();
  const std::vector<std::string> lines = {
      ingest_test::sam_line("split", 0, "chr1", 2001, 60, "100M100S", reads),
      ingest_test::sam_line("other", 0, "chr1", 2001, 60, "100M100S", reads),
      ingest_test::sam_line("split", 2048, "chr2", 5961, 60, "60S140M", reads),
  };
  // The two segments overlap on query bases 60 to 99. Both have quality 60, above the floor, so
  // neither counts as a low-quality part and any change comes from the refinement.
  f.add_segment("split", "chr1", 2001, 2100, 0, 100, false, 60);
  f.add_segment("split", "chr2", 5961, 6100, 60, 200, true, 60);
  const std::string bam = f.bam("split", lines);
  // An empty value is enough to switch the refinement on: being set is what counts, not the text.
  for (const bool refine : {false, true}) {
    SCOPED_TRACE(refine ? "refined" : "left as aligned");
    if (refine) {
      setenv("QUILVANE_REFINE", "", 1);
    } else {
      unsetenv("QUILVANE_REFINE");
    }
    const quilvane::PlacementOutput output =
        quilvane::place_unaligned_parts(f.db, f.genome, {{"ds", bam}}, 20, f.segments);
    std::vector<std::pair<int32_t, int32_t>> superseded;
    for (const auto& segment : output.superseded) {
      EXPECT_EQ(segment.read_name, "split");
      superseded.emplace_back(segment.query_start, segment.query_end);
    }
    if (!refine) {
      EXPECT_TRUE(superseded.empty());
      continue;
    }
    // The own alignment keeps its bases; the supplementary one starts where
    // the read leaves A.
    EXPECT_EQ(superseded, (std::vector<std::pair<int32_t, int32_t>>{{0, 100}, {60, 200}}));
    // The same read may also have placed parts or its own alignment in the list, so the search
    // asks for the supplementary part that was not placed.
    const auto cut = std::find_if(output.parts.begin(), output.parts.end(), [](const ChimericSegment& part) {
      return part.read_name == "split" && part.supplementary && !part.placed;
    });
    ASSERT_NE(cut, output.parts.end());
    // Both starts move by the same 40 bases, query 60 to 100 and reference 5961 to 6001, while the
    // reference end stays at 6100.
    EXPECT_EQ(cut->query_start, 100);
    EXPECT_EQ(cut->ref_start, 6001);
    EXPECT_EQ(cut->ref_end, 6100);
  }
  unsetenv("QUILVANE_REFINE");
}

}  // namespace

namespace {

// Three reads share a 20-base clip at the same junction. They are placed as one class, so each
// short part reports a support of 3.
TEST(PlacementJob, ShortClipsPlacedWithTheirClass) {
  JobFixture f;
  const std::string bases = bases_at(f.chr1, 2001, 2100) + bases_at(f.chr2, 6001, 6020);
  std::vector<std::string> lines;
  for (const std::string read : {"s1", "s2", "s3"}) {
    lines.push_back(ingest_test::sam_line(read, 0, "chr1", 2001, 60, "100M20S", bases));
  }
  const std::string bam = f.bam("short", lines);
  const uint64_t short_parts = quilvane::placement_stats().class_short_parts.load();
  const uint64_t classes = quilvane::placement_stats().short_classes.load();
  const quilvane::PlacementOutput output = quilvane::place_unaligned_parts(f.db, f.genome, {{"ds", bam}}, 20, {});
  EXPECT_EQ(quilvane::placement_stats().class_short_parts.load(), short_parts + 3);
  EXPECT_EQ(quilvane::placement_stats().short_classes.load(), classes + 1);
  // Each read: its short part, then its own alignment.
  ASSERT_EQ(output.parts.size(), 6u);
  // Parts come in pairs, so the loop steps by two: the short part at i and the same read's own
  // alignment at i + 1.
  for (size_t i = 0; i < 6; i += 2) {
    const ChimericSegment& part = output.parts[i];
    EXPECT_TRUE(part.short_part);
    EXPECT_TRUE(part.placed);
    EXPECT_EQ(part.support, 3u);
    EXPECT_EQ(part.chromosome, "chr2");
    EXPECT_EQ(part.ref_start, 6001);
    EXPECT_EQ(part.ref_end, 6020);
    EXPECT_EQ(part.query_start, 100);
    EXPECT_EQ(part.query_end, 120);
    EXPECT_FALSE(part.reverse);
    const ChimericSegment& own = output.parts[i + 1];
    EXPECT_EQ(own.read_name, part.read_name);
    EXPECT_FALSE(own.placed);
    EXPECT_EQ(own.ref_end, 2100);
  }
  // No segments were passed in, so there is nothing that a new part could supersede.
  EXPECT_TRUE(output.superseded.empty());
}

}  // namespace

namespace {

TEST(PlacementJob, SummaryLinesAndWarnings) {
  JobFixture f;
  const std::string reads = f.read_bases();
  std::vector<std::string> lines;
  for (const std::string read : {"w1", "w2"}) {
    lines.push_back(ingest_test::sam_line(read, 0, "chr1", 2001, 60, "100M100S", reads));
  }
  const std::string bam = f.bam("summary", lines);
  const std::string unindexed = f.bam("no_index", lines, false);
  quilvane::init_logger();
  quilvane::set_log_level(quilvane::LogLevel::Info);
  // The list names one chromosome with a job and one without, so that the "1 of 2 jobs" warning is
  // put to the test.
  setenv("QUILVANE_PLACE_CHROMS", "chr1,chrUn", 1);
  setenv("QUILVANE_REFINE", "yes", 1);
  testing::internal::CaptureStderr();
  const quilvane::PlacementOutput output =
      quilvane::place_unaligned_parts(f.db, f.genome, {{"ds", bam}, {"ds", unindexed}}, 20, {});
  const std::string log = testing::internal::GetCapturedStderr();
  // Environment and log level are put back before the checks, so that later tests start from a
  // quiet logger and no switches.
  unsetenv("QUILVANE_PLACE_CHROMS");
  unsetenv("QUILVANE_REFINE");
  quilvane::set_log_level(quilvane::LogLevel::Off);
  // Two reads with two parts each, from the indexed BAM alone. The other one adds only the warning
  // that something could not be opened.
  EXPECT_EQ(output.parts.size(), 4u);
  // Each text is a fragment that leaves out varying figures and paths. The 12 boundaries are the
  // two edges of six exons, none of which overlap, so six merged exons remain.
  for (const char* text : {
           "[Fusion] Placing unaligned read parts: 12 annotated exon boundaries read outward, 6 merged exons (0 Mb)",
           // chrUn is in no index: the BAM's jobs are chr1 and chr2.
           "[Fusion] Warning: QUILVANE_PLACE_CHROMS=chr1,chrUn restricts fusion part placement to 1 of 2 jobs",
           "[Fusion] Warning: QUILVANE_REFINE is set: junctions of split reads are refined",
           "[Fusion] Placing: ",
           " pieces of recurring words (adapters) left out",
           "[Fusion] 2 unaligned read parts placed on another gene's annotated exons (",
           "), 0 alignments of split reads extended over their gene's own exons",
           "[Fusion] Warning: fusion part placement: 1 BAMs, indexes or chromosomes that could not be opened (first: ",
       }) {
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  }
  // Trace lines need a switch of their own, so an Info log must hold none.
  EXPECT_EQ(log.find("[Place trace]"), std::string::npos);
}

}  // namespace
