// The split of annotated forms as it changes the run database: the new
// record, its chain, overrides and labels, the moved reads and the rebuilt
// abundance rows.
#include <gtest/gtest.h>

#include "filter/post_processing_forms.h"

namespace {

using namespace quilvane;

// One annotated transcript, 11 of gene 1, running from 1000 to 2300, with its chain and labels.
// The two rows of 99 for it fit no set of reads a test adds, so a rebuilt count shows at once, and
// they stand out of dataset order so that sorting shows too. Transcript 77 has no reads here, and
// its row must survive.
struct SplitFixture {
  PostDB db;

  SplitFixture() {
    db.genes.push_back({1, std::nullopt, "chr1", 1000, 2300, "+"});
    db.gene_index[1] = 0;
    PostTranscript transcript;
    transcript.transcript_id = 11;
    transcript.gene_id = 1;
    transcript.transcript_name = "TX";
    transcript.start_vertex = 101;
    transcript.end_vertex = 102;
    transcript.n_exons = 2;
    transcript.chromosome = "chr1";
    db.transcripts.push_back(transcript);
    db.transcript_index[11] = 0;
    db.location_positions = {{101, 1000}, {102, 2300}};
    db.model_chains[11] = {1000, 1200, 2000, 2300};
    db.dicts.known_tx.insert(11);
    db.dicts.tx_type[11] = "protein_coding";
    // Set below the existing id 11, so an id taken from the counter alone would be 6 rather than
    // 12.
    db.counters.transcripts = 5;
    db.abundance = {{2, 77, "a", 5}, {1, 11, "b", 99}, {1, 11, "a", 99}};
  }

  // Adds a read of transcript 11 that differs from the others only in its start, dataset, support
  // flag and start site. The end is fixed at 2300, the annotated one, so only starts can set reads
  // apart.
  void read(int64_t start, const char* dataset, bool supported, std::optional<int64_t> tss_site) {
    PostObservedRead r;
    r.gene_id = 1;
    r.transcript_id = 11;
    r.start_pos = start;
    r.end_pos = 2300;
    r.n_exons = 2;
    r.dataset = intern_text(db.observed_texts, dataset);
    r.strand = intern_text(db.observed_texts, "+");
    r.set_flag(PostObservedRead::kClusterSupported, supported);
    r.set_number(PostObservedRead::kTssSite, tss_site);
    db.observed_reads.push_back(r);
  }
};

TEST(SplitAnnotatedForms, NewRecordTakesTheLeavingReads) {
  SplitFixture f;
  for (int i = 0; i < 3; ++i) f.read(1000, "b", true, std::nullopt);  // near
  f.read(1010, "a", false, std::nullopt);                             // near, not end-validated
  f.read(940, "a", true, 940);                                        // away
  f.read(940, "a", false, 940);                                       // away, moves all the same
  f.read(940, "ab", true, 940);                                       // away
  PostDB& db = f.db;
  // Fatal on failure, because the checks below look up record 12 directly. Four reads lie within
  // 10 of the annotated start and three lie 60 before it.
  ASSERT_EQ(split_annotated_forms(db, 25, 0, 0.5), 1u);

  ASSERT_EQ(db.transcripts.size(), 2u);
  const PostTranscript& variant = db.transcripts.back();
  EXPECT_EQ(variant.transcript_id, 12);  // above both the largest id (11) and the counter (5)
  EXPECT_EQ(variant.gene_id, 1);
  EXPECT_FALSE(variant.transcript_name.has_value());
  EXPECT_EQ(db.transcript_index.at(12), 1u);
  EXPECT_EQ(db.counters.transcripts, 12);
  EXPECT_EQ(db.model_chains.at(12), db.model_chains.at(11));
  // Only the start is overridden, with the 940 shared by the leaving reads; their ends agree with
  // the parent's.
  EXPECT_EQ(db.split_records.at(12).start, std::optional<int64_t>(940));
  EXPECT_FALSE(db.split_records.at(12).end.has_value());
  EXPECT_EQ(db.dicts.tx_type.at(12), "protein_coding");
  EXPECT_EQ(db.dicts.tx_status.at(12), "NOVEL");
  EXPECT_EQ(db.dicts.tx_novelty.at(12), "Novel");
  EXPECT_TRUE(db.dicts.known_tx.contains(12));
  EXPECT_TRUE(db.aux_sets[0].contains(11));
  const EndVariant& link = db.end_variants.at(12);
  EXPECT_EQ(link.parent_id, 11);
  EXPECT_TRUE(link.compatible);

  std::vector<int64_t> owners;
  for (const PostObservedRead& r : db.observed_reads) owners.push_back(r.transcript_id);
  // Reads keep their positions in the vector and only their transcript id changes. The unsupported
  // read at 940 moves with its two supported neighbours.
  EXPECT_EQ(owners, (std::vector<int64_t>{11, 11, 11, 11, 12, 12, 12}));

  // Untouched rows stay; the rebuilt ones follow by gene, transcript, dataset.
  using Row = std::tuple<int64_t, int64_t, std::string, int64_t>;
  std::vector<Row> rows;
  for (const AbundanceRecord& row : db.abundance)
    rows.emplace_back(row.gene_id, row.transcript_id, row.dataset, row.count);
  // Unsupported reads count too: the read at 1010 gives 11 its one in "a", and both "a" reads at
  // 940 give 12 its two.
  EXPECT_EQ(rows, (std::vector<Row>{{2, 77, "a", 5}, {1, 11, "a", 1}, {1, 11, "b", 3}, {1, 12, "a", 2},
                                    {1, 12, "ab", 1}}));
}

TEST(SplitAnnotatedForms, NoSplitLeavesReadsAndRowsButRaisesTheCounter) {
  SplitFixture f;
  f.db.counters.transcripts = 3;
  for (int i = 0; i < 2; ++i) f.read(1000, "b", true, std::nullopt);
  for (int i = 0; i < 10; ++i) f.read(940, "a", true, 940);
  ASSERT_EQ(split_annotated_forms(f.db, 25, 0, 0.5), 0u);
  EXPECT_EQ(f.db.transcripts.size(), 1u);
  // The counter rises from 3 to the largest id present, 11, even though no record was added.
  EXPECT_EQ(f.db.counters.transcripts, 11);
  EXPECT_EQ(f.db.abundance.size(), 3u);
  // Still the "b" row in its original place with its original count; a rebuild would have given 2
  // and put "a" first.
  EXPECT_EQ(f.db.abundance[1].count, 99);
  for (const PostObservedRead& r : f.db.observed_reads) EXPECT_EQ(r.transcript_id, 11);
}

}  // namespace
