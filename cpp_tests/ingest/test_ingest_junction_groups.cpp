// The record builder with a junction-group set: the phase gate, the two
// pre-pass phases feeding the set and filtering every read, and the apply
// phase moving decided introns.
#include <gtest/gtest.h>
#include <htslib/sam.h>

#include "core/pool.h"
#include "ingest/bam_reader.h"
#include "ingest/strand_evidence.h"
#include "ingest_support.h"
#include "io/genome_fasta.h"
#include "junctions/junction_groups.h"

using namespace quilvane;
using namespace ingest_test;

namespace {

// chr1 with the annotated intron (1301, 2000), a canonical competitor
// (1304, 2003) three bases further on, and a lone intron (3301, 4300).
std::string locus_genome() {
  std::string bases = random_bases(6000, 77);
  plant(bases, 1301, "GT");
  plant(bases, 1999, "AG");
  plant(bases, 1304, "GT");
  plant(bases, 2002, "AG");
  plant(bases, 3301, "GT");
  plant(bases, 4299, "AG");
  return bases;
}

uint64_t counted_introns(JunctionGroupSet& set) {
  uint64_t total = 0;
  for (JunctionGroupSet::CountShard& shard : set.intron_counts)
    for (const auto& [key, reads] : shard.counts) total += reads;
  return total;
}

TEST(IngestJunctionGroups, PrePassesFeedTheSetAndTheMainPassMovesDecidedIntrons) {
  ScratchDir dir;
  const std::string genome_text = locus_genome();
  const std::vector<Contig> contigs{{"chr1", genome_text}};
  const std::string spliced = bases_at(genome_text, 1001, 1300) + bases_at(genome_text, 2001, 2300);
  const std::string other = bases_at(genome_text, 1001, 1303) + bases_at(genome_text, 2004, 2300);
  std::string sam = sam_header(contigs);
  for (int i = 0; i < 4; ++i) sam += sam_line("ann" + std::to_string(i), 0, "chr1", 1001, 60, "300M700N300M", spliced);
  // The annotated site's bases, aligned at the competitor.
  for (int i = 0; i < 3; ++i) sam += sam_line("mis" + std::to_string(i), 0, "chr1", 1001, 60, "303M700N297M", spliced);
  // Truly spliced at the competitor.
  for (int i = 0; i < 3; ++i) sam += sam_line("alt" + std::to_string(i), 0, "chr1", 1001, 60, "303M700N297M", other);
  sam += sam_line("unspliced", 0, "chr1", 2401, 60, "600M", bases_at(genome_text, 2401, 3000));
  // Spliced far from the group.
  sam += sam_line("far", 0, "chr1", 3001, 60, "300M1000N300M",
                  bases_at(genome_text, 3001, 3300) + bases_at(genome_text, 4301, 4600));
  const Records records = records_from_sam(dir, sam);
  const size_t unspliced = 10, far = 11;

  auto opened = open_indexed_fasta(write_genome(dir, contigs));
  ASSERT_TRUE(opened.ok());
  IndexedFasta genome = std::move(opened).value();
  EngineConfig config;
  ReadSettings settings = default_read_settings(config, "");
  // Strand decisions show which reads got past the phase gate.
  StrandCounters strand_counts;
  settings.strand_counts = &strand_counts;
  settings.junction_groups = make_junction_group_set(5, 2, {{"chr1", 1301, 2000}}, false);
  JunctionGroupSet& set = *settings.junction_groups;
  auto build = [&](size_t index) {
    auto built = build_read_record(records[index], records.target_names, &genome, settings, config, "d");
    EXPECT_TRUE(built.ok());
    return built.ok() ? std::move(built).value() : std::nullopt;
  };
  // Without a set the competitor's reads keep their own introns.
  {
    const ReadSettings plain = default_read_settings(config, "");
    auto built = build_read_record(records[4], records.target_names, &genome, plain, config, "d");
    ASSERT_TRUE(built.ok() && built.value().has_value());
    EXPECT_EQ(built.value()->positions, (std::vector<int64_t>{1001, 1303, 2004, 2300}));
  }

  // Collect: every spliced read counted, none kept; the unspliced one never
  // reaches the set.
  for (size_t i = 0; i < records.size(); ++i) EXPECT_FALSE(build(i).has_value()) << i;
  EXPECT_EQ(counted_introns(set), 11u);
  EXPECT_EQ(strand_counts.motif_stranded.load(), 11u);

  WorkerPool pool(2);
  testing::internal::CaptureStderr();
  build_junction_groups(set, genome, pool);
  ASSERT_EQ(set.groups.size(), 1u);
  EXPECT_EQ(set.groups[0].sites, (std::vector<IntronSite>{{1301, 2000}, {1304, 2003}}));

  // Score: only reads near the group are scored, and none is kept.
  for (size_t i = 0; i < records.size(); ++i) EXPECT_FALSE(build(i).has_value()) << i;
  EXPECT_EQ(set.introns_scored.load(), 10u);
  EXPECT_EQ(strand_counts.motif_stranded.load(), 21u);  // not the far read
  fit_junction_groups(set, pool);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(junction_phase(set), kJunctionApply);

  // Apply: the misaligned reads move to the annotated site, the others stay.
  for (size_t i = 0; i < records.size(); ++i) {
    const std::optional<ReadRecord> read = build(i);
    ASSERT_TRUE(read.has_value()) << i;
    if (i == unspliced) {
      EXPECT_EQ(read->positions, (std::vector<int64_t>{2401, 3000}));
    } else if (i == far) {
      EXPECT_EQ(read->positions, (std::vector<int64_t>{3001, 3300, 4301, 4600}));
    } else if (i >= 7) {
      EXPECT_EQ(read->positions, (std::vector<int64_t>{1001, 1303, 2004, 2300})) << i;
    } else {
      EXPECT_EQ(read->positions, (std::vector<int64_t>{1001, 1300, 2001, 2300})) << i;
    }
  }
  EXPECT_EQ(set.introns_decided.load(), 10u);
  EXPECT_EQ(set.introns_moved.load(), 3u);

  // A read of another dataset has no decision and keeps its introns.
  auto other_dataset = build_read_record(records[4], records.target_names, &genome, settings, config, "e");
  ASSERT_TRUE(other_dataset.ok() && other_dataset.value().has_value());
  EXPECT_EQ(other_dataset.value()->positions, (std::vector<int64_t>{1001, 1303, 2004, 2300}));
}

}  // namespace
