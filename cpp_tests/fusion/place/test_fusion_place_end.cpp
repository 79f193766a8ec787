// Placing the part beyond one aligned end: outward shifts, the window chain
// with its verdicts, and the segments a placement changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fusion/place/fusion_place.h"
#include "place_fixture.h"

namespace {

using place_fixture::bases_at;
using quilvane::EndCandidate;
using quilvane::OutwardShift;
using quilvane::PieceHit;

// Gene A (plus, chr1) and gene B (plus, chr2), three exons of 100 bases each.
struct TwoGenes {
  // Declared first, so it is destroyed last: the genome opened from a file in this directory is
  // released before the directory object goes.
  test_support::TempDir dir{"place_end"};
  std::string chr1 = place_fixture::random_bases(20000, 1501);
  std::string chr2 = place_fixture::random_bases(20000, 1502);
  std::string genome_path;
  quilvane::IndexedFasta genome;
  quilvane::ExonSeedIndex index;
  quilvane::PlacementParams params;
  std::unordered_set<uint32_t> recurring;
  std::vector<std::string> gene_texts = {"A", "B"};

  // `plant_partner_after_exon_2`: A's intron after exon 2 begins with the
  // first 40 bases of B's exon 2.
  explicit TwoGenes(bool plant_partner_after_exon_2 = false) {
    // String offsets count from 0 and exon coordinates from 1, so offset 2100 is base 2101, the
    // first intron base, and offset 6000 is base 6001. Forty bases replace forty, which keeps the
    // later exons in place. This has to happen before write_genome, or the file would still hold
    // the unplanted sequence.
    if (plant_partner_after_exon_2) chr1.replace(2100, 40, chr2.substr(6000, 40));
    genome_path = place_fixture::write_genome(dir, {{"chr1", chr1}, {"chr2", chr2}});
    genome = std::move(quilvane::open_indexed_fasta(genome_path)).value();
    // Genes are numbered from 0 in the index, whatever their number in the database: A is 1 here
    // and gene 0 in the index, B is 2 here and gene 1. The tests below use the index numbers.
    index = quilvane::build_exon_seed_index(
        place_fixture::make_database({{1, "+", "chr1", {{1001, 1100}, {2001, 2100}, {3001, 3100}}},
                                      {2, "+", "chr2", {{5001, 5100}, {6001, 6100}, {7001, 7100}}}}),
        genome_path);
  }
  // Both ends are inclusive and count from 1, so a(1001, 1070) gives 70 bases.
  std::string a(int64_t first, int64_t last) const { return bases_at(chr1, first, last); }
  std::string b(int64_t first, int64_t last) const { return bases_at(chr2, first, last); }

  // Builds a candidate for the upper end of an alignment on chr1. The part is the half-open read
  // interval from part_start to part_end. Boundary hits and containing genes are worked out from
  // end_position here, so a test that wants another end must call this again instead of changing
  // the field.
  EndCandidate high_end(int64_t end_position, uint64_t part_start, uint64_t part_end) const {
    EndCandidate candidate;
    candidate.chromosome = "chr1";
    candidate.end_position = end_position;
    candidate.part_start = part_start;
    candidate.part_end = part_end;
    candidate.high = 1;
    candidate.read_side = 1;
    // The result is dereferenced without a comparison to end(), so the index must hold boundaries
    // on chr1; gene A's exons provide them.
    auto positions = index.boundary_map.find("chr1");
    candidate.boundary_hits = quilvane::boundaries_near(&positions->second, 10, end_position);
    candidate.containing_genes = quilvane::containing_genes(index, "chr1", end_position);
    return candidate;
  }
  // Passing false hands over a null genome, which is how a test switches off the checks that read
  // genome bases.
  quilvane::EndSearch search(bool with_genome = true) {
    return quilvane::EndSearch{index, params, with_genome ? &genome : nullptr, recurring, gene_texts};
  }
};

// A shift is the distance from the aligned end to the exon boundary at 1100, positive when the
// boundary lies further out: 1100 - 1103 = -3 and 1100 - 1090 = 10. Three bases inside are
// accepted and four are not. The end at 1070 is 30 short, beyond the 10 that high_end searches, so
// that boundary counts only if the clip matches the genome up to it.
TEST(OutwardShifts, NearBoundariesThenFurtherOut) {
  TwoGenes g;
  const std::string read = g.a(1001, 1070) + g.a(1071, 1100) + g.b(6001, 6070);
  struct Case {
    const char* name;
    int64_t end_position;
    uint8_t strand;
    bool genome;
    std::string clip;  // the read after the aligned 70 bases
    // No value means there is nowhere to start from. That differs from the pair {0, 0}, which
    // starts at the aligned end itself without being at a boundary.
    std::optional<std::vector<std::pair<int64_t, int>>> shifts;
  };
  // Bases 1071 to 1100 finish A's exon 1 before B begins, so this clip agrees with the genome
  // across all 30 bases up to the boundary. The other clip enters B at once and has the same
  // length, 100.
  const std::string continuing = g.a(1071, 1100) + g.b(6001, 6070);
  const std::string other = g.b(6001, 6100);
  const std::vector<Case> cases = {
      {"boundary at the end", 1100, 1, true, other, std::vector<std::pair<int64_t, int>>{{0, 1}}},
      {"boundary 3 inside", 1103, 1, true, other, std::vector<std::pair<int64_t, int>>{{-3, 1}}},
      {"boundary 4 inside, no exon there", 1104, 1, true, other, std::nullopt},
      {"boundary 10 out", 1090, 1, true, other, std::vector<std::pair<int64_t, int>>{{10, 1}}},
      {"the minus strand has nothing", 1100, 0, true, other, std::nullopt},
      {"30 out, the clip continues there", 1070, 1, true, continuing, std::vector<std::pair<int64_t, int>>{{30, 1}}},
      {"30 out, the clip does not continue", 1070, 1, true, other, std::vector<std::pair<int64_t, int>>{{0, 0}}},
      {"without a genome", 1070, 1, false, continuing, std::vector<std::pair<int64_t, int>>{{0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The aligned 70 bases stay the same whichever end_position a case names; only the coordinate
    // handed to the candidate moves. The part runs from read offset 70 to 170 in each case.
    const std::string sequence = g.a(1001, 1070) + c.clip;
    EndCandidate candidate = g.high_end(c.end_position, 70, sequence.size());
    const auto shifts = quilvane::outward_shifts(g.index, c.genome ? &g.genome : nullptr, candidate, c.strand,
                                                 sequence, g.params);
    // Both sides must agree on having a value before either is dereferenced; the continue then
    // skips the cases where neither has one.
    ASSERT_EQ(shifts.has_value(), c.shifts.has_value());
    if (!shifts) continue;
    std::vector<std::pair<int64_t, int>> got;
    for (const OutwardShift& shift : *shifts) got.emplace_back(shift.shift, shift.at_boundary);
    EXPECT_EQ(got, *c.shifts);
  }
  // Two genes' hits at one position give one shift.
  EndCandidate twice = g.high_end(1100, 70, 170);
  // The copy keeps the position and only its gene is changed, to a number neither fixture gene
  // has. front() needs a hit to exist, and 1100 is the end of exon 1, so there is one.
  twice.boundary_hits.push_back(twice.boundary_hits.front());
  twice.boundary_hits.back().gene = 7;
  EXPECT_EQ(quilvane::outward_shifts(g.index, &g.genome, twice, 1, read, g.params)->size(), 1u);
}

TEST(PlaceEndCandidate, PlacesAClipOnAnotherGenesExons) {
  TwoGenes g;
  // Aligned on A's exons 1 and 2, then 140 bases of B's exons 2 and 3.
  const std::string sequence = g.a(1001, 1100) + g.a(2001, 2100) + g.b(6001, 6100) + g.b(7001, 7040);
  // The 200 aligned bases end on the last base of exon 2, so no shift is needed and the piece
  // starts at 200, the start of the part.
  const EndCandidate candidate = g.high_end(2100, 200, 340);
  quilvane::JobState job;
  const quilvane::ReadView read{"r1", sequence, false, false};
  // The counter is shared by the whole process and other tests raise it too, so the test compares
  // the difference and not the value.
  const uint64_t pieces = quilvane::placement_stats().pieces_read.load();
  const auto placement = quilvane::place_end_candidate(g.search(), job, read, candidate, {0});
  ASSERT_TRUE(placement.has_value());
  EXPECT_EQ(quilvane::placement_stats().pieces_read.load(), pieces + 1);
  EXPECT_EQ(job.searched_ends, (std::vector<std::pair<uint8_t, int64_t>>{{1, 2100}}));
  // One hit spans both of B's exons: the window runs on from exon 2 into exon 3, giving two blocks
  // of 100 and 40 bases. At 2 points per matching base, 140 bases score 280.
  ASSERT_EQ(placement->hits.size(), 1u);
  const PieceHit& hit = placement->hits[0];
  EXPECT_EQ(hit.gene, 1u);
  EXPECT_EQ(hit.own_gene, 0);
  EXPECT_EQ(hit.at_exon_boundary, 1);
  EXPECT_EQ(hit.score, 280);
  EXPECT_EQ(hit.blocks, (std::vector<quilvane::GenomeInterval>{{6001, 6100}, {7001, 7040}}));
  EXPECT_EQ(placement->piece_start, 200u);
  EXPECT_EQ(placement->gene_strand, 1);

  quilvane::PlacementOutput output;
  std::vector<quilvane::OwnEndPlacement> own_ends;
  quilvane::ClippedEndIndex clipped;
  const std::vector<quilvane::ChimericSegment> run;
  const quilvane::SegmentSink sink{g.index, g.params, run, clipped, "ds", output, own_ends};
  quilvane::ReadParts parts;
  // Only the query interval of the read's own segment is filled in, because no own-gene hit comes
  // first and the segment is left unextended.
  parts.own.query_start = 0;
  parts.own.query_end = 200;
  quilvane::apply_end_placement(sink, *placement, candidate, read, parts);
  ASSERT_EQ(output.parts.size(), 1u);
  const quilvane::ChimericSegment& part = output.parts[0];
  EXPECT_EQ(part.chromosome, "chr2");
  EXPECT_EQ(part.dataset, "ds");
  EXPECT_EQ(part.ref_start, 6001);
  EXPECT_EQ(part.ref_end, 7040);
  // Introns are stored flat, as the first and last base of each gap: block 1 ends at 6100 and
  // block 2 starts at 7001, which gives 6101 and 7000.
  EXPECT_EQ(part.introns, (std::vector<int64_t>{6101, 7000}));
  EXPECT_EQ(part.query_start, 200);
  EXPECT_EQ(part.query_end, 340);
  EXPECT_EQ(part.margin, 280 - 32);
  EXPECT_FALSE(part.reverse);
  EXPECT_TRUE(part.placed);
  EXPECT_EQ(part.mapq, 60);
  EXPECT_EQ(own_ends.size(), 1u);
  EXPECT_TRUE(parts.part_placed);
  EXPECT_FALSE(parts.own_changed);
}

TEST(PlaceEndCandidate, OwnExonsFirstThenThePartner) {
  TwoGenes g;
  // Aligned on A's exon 1; the clip holds A's exon 2 and then B's exon 2.
  const std::string sequence = g.a(1001, 1100) + g.a(2001, 2100) + g.b(6001, 6100);
  const EndCandidate candidate = g.high_end(1100, 100, 300);
  quilvane::JobState job;
  const quilvane::ReadView read{"r2", sequence, false, false};
  const auto placement = quilvane::place_end_candidate(g.search(), job, read, candidate, {0});
  ASSERT_TRUE(placement.has_value());
  // The clip is solved in two steps: the first hit takes A's exon 2, and the second takes up the
  // remaining 100 bases in B.
  ASSERT_EQ(placement->hits.size(), 2u);
  EXPECT_EQ(placement->hits[0].own_gene, 1);
  EXPECT_EQ(placement->hits[0].next_at_boundary, 1);
  EXPECT_EQ(placement->hits[1].gene, 1u);

  quilvane::PlacementOutput output;
  std::vector<quilvane::OwnEndPlacement> own_ends;
  quilvane::ClippedEndIndex clipped;
  const std::vector<quilvane::ChimericSegment> run;
  const quilvane::SegmentSink sink{g.index, g.params, run, clipped, "ds", output, own_ends};
  quilvane::ReadParts parts;
  // The reference coordinates matter in this test, since the own hit extends this segment: its end
  // moves from 1100 to 2100, the gap 1101 to 2000 becomes an intron, and its query end moves from
  // 100 to 200.
  parts.own.chromosome = "chr1";
  parts.own.ref_start = 1001;
  parts.own.ref_end = 1100;
  parts.own.query_start = 0;
  parts.own.query_end = 100;
  quilvane::apply_end_placement(sink, *placement, candidate, read, parts);
  EXPECT_TRUE(parts.own_changed);
  EXPECT_EQ(parts.own.ref_end, 2100);
  EXPECT_EQ(parts.own.introns, (std::vector<int64_t>{1101, 2000}));
  EXPECT_EQ(parts.own.query_end, 200);
  // The own stretch is absorbed into parts.own, so just the partner stretch becomes a new segment.
  // It starts at 200, where the extended own segment stops, leaving no gap or overlap in the read.
  ASSERT_EQ(output.parts.size(), 1u);
  EXPECT_EQ(output.parts[0].query_start, 200);
  EXPECT_EQ(output.parts[0].query_end, 300);
}

TEST(PlaceEndCandidate, TheOwnLocusDropsATry) {
  // The clip lies on B's exon 2; where A's genome continues with the same
  // bases, it is A's own sequence beyond the alignment.
  for (const bool planted : {false, true}) {
    SCOPED_TRACE(planted ? "continues at the own locus" : "does not");
    // A fresh fixture for each round, since planting changes the genome file and the index built
    // from it. The read comes out the same both times, because the planted bases 2101 to 2140 lie
    // outside the exons it copies.
    TwoGenes g(planted);
    const std::string sequence = g.a(1001, 1100) + g.a(2001, 2100) + g.b(6001, 6040);
    const EndCandidate candidate = g.high_end(2100, 200, 240);
    quilvane::JobState job;
    const quilvane::ReadView read{"r4", sequence, false, false};
    EXPECT_EQ(quilvane::place_end_candidate(g.search(), job, read, candidate, {0}).has_value(), !planted);
    // Without a genome the own locus is not tested.
    EXPECT_TRUE(quilvane::place_end_candidate(g.search(false), job, read, candidate, {0}).has_value());
  }
}

TEST(PlaceEndCandidate, TailsAndRepeatsDropATry) {
  TwoGenes g;
  struct Case {
    const char* name;
    std::string clip;
  };
  const std::vector<Case> cases = {
      {"poly(A)", std::string(60, 'A')},
      {"CA repeat", [] {
         std::string ca;
         for (int i = 0; i < 40; ++i) ca += "CA";
         return ca;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The aligned 200 bases and the end at 2100 are those of the first placement test, where a
    // clip from B is placed. Only the clip differs here, so a refusal is down to its bases.
    const std::string sequence = g.a(1001, 1100) + g.a(2001, 2100) + c.clip;
    const EndCandidate candidate = g.high_end(2100, 200, sequence.size());
    quilvane::JobState job;
    const quilvane::ReadView read{"r3", sequence, false, false};
    EXPECT_FALSE(quilvane::place_end_candidate(g.search(), job, read, candidate, {0}).has_value());
  }
}

// Builds a hit by hand. match_start and match_end count from the window, and the window offset
// counts from the piece, so the read interval is piece_start + offset + match: with a piece at
// 100, offset 150 and match 0 to 40, it is 250 to 290.
PieceHit hit(std::vector<quilvane::GenomeInterval> blocks, uint64_t offset, uint64_t start, uint64_t end, uint32_t gene,
             uint32_t chromosome, uint8_t own, uint8_t boundary, int32_t score = 50) {
  PieceHit h;
  h.blocks = std::move(blocks);
  h.window_offset = offset;
  h.match_start = start;
  h.match_end = end;
  h.score = score;
  h.gene = gene;
  h.chromosome = chromosome;
  h.plus_strand = 1;
  h.own_gene = own;
  h.at_exon_boundary = boundary;
  return h;
}

TEST(ApplyEndPlacement, WalksOwnGeneThenPlacedStretches) {
  TwoGenes g;
  quilvane::ChimericSegment run_segment;
  run_segment.read_name = "r";
  run_segment.chromosome = "chr1";
  run_segment.ref_start = 501;
  run_segment.ref_end = 1100;
  run_segment.query_start = 0;
  run_segment.query_end = 100;
  run_segment.supplementary = true;
  const std::vector<quilvane::ChimericSegment> run = {run_segment};
  quilvane::ClippedEndIndex clipped;
  // Seen from the end at 1100 these lie 8, 0, 10 and 11 bases away. A distance of 10 still counts
  // and 11 does not, hence the support of 3 below.
  clipped["chr1"].ends = {1092, 1100, 1110, 1111};

  struct Case {
    const char* name;
    std::vector<PieceHit> hits;
    uint8_t source;
    bool reverse;
    int64_t own_ref_end;
    std::vector<std::pair<int32_t, int32_t>> parts;  // query intervals
    std::vector<int32_t> margins;
    std::vector<uint32_t> support;
  };
  // Leading own hits extend the segment; later hits in the other gene become parts, and an own hit
  // after one of those stops the walk. An own exon starting at 1101 leaves no intron after 1100
  // and changes nothing. For a reverse record the interval is mirrored in the 340-base read: 100
  // to 140 becomes 340 - 140 = 200 to 340 - 100 = 240. The margin is 50 - 32 = 18 for a hit at an
  // exon boundary and 50 - 40 = 10 for one that is not.
  const std::vector<Case> cases = {
      {"own, own, other, other",
       {hit({{2001, 2100}}, 0, 0, 100, 0, 0, 1, 1), hit({{3001, 3050}}, 100, 0, 50, 0, 0, 1, 1),
        hit({{6001, 6040}}, 150, 0, 40, 1, 1, 0, 1), hit({{7001, 7030}}, 190, 0, 30, 1, 1, 0, 0)},
       0, false, 3050, {{250, 290}, {290, 320}}, {18, 10}, {0, 0}},
      {"other, own, other",
       {hit({{6001, 6040}}, 0, 0, 40, 1, 1, 0, 1), hit({{3001, 3050}}, 40, 0, 50, 0, 0, 1, 1),
        hit({{7001, 7030}}, 90, 0, 30, 1, 1, 0, 1)},
       0, false, 1100, {{100, 140}}, {18}, {0}},
      {"own exon right after the end", {hit({{1101, 1150}}, 0, 0, 50, 0, 0, 1, 1)}, 0, false, 1100, {}, {}, {}},
      {"reverse record", {hit({{6001, 6040}}, 0, 0, 40, 1, 1, 0, 1)}, 0, true, 1100, {{200, 240}}, {18}, {0}},
      {"segment end: three clipped ends within 10", {hit({{6001, 6040}}, 0, 0, 40, 1, 1, 0, 0)}, 1, false, 1100,
       {{100, 140}}, {10}, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sequence(340, 'A');
    EndCandidate candidate = g.high_end(1100, 100, 340);
    candidate.source = c.source;
    candidate.segment_index = 0;
    quilvane::EndPlacement placement;
    placement.hits = c.hits;
    placement.piece_start = 100;
    placement.piece_end = 340;
    placement.gene_strand = 1;
    placement.shifted_end = 1100;
    quilvane::PlacementOutput output;
    std::vector<quilvane::OwnEndPlacement> own_ends;
    const quilvane::SegmentSink sink{g.index, g.params, run, clipped, "ds", output, own_ends};
    quilvane::ReadParts parts;
    // Copied anew for each case, because applying a placement can extend the segment and would
    // otherwise carry into the next case.
    parts.own = run_segment;
    const quilvane::ReadView read{"r", sequence, c.reverse, false};
    quilvane::apply_end_placement(sink, placement, candidate, read, parts);
    // With source 0 the end belongs to the read's own segment. Otherwise it belongs to
    // run[segment_index], which is const, so changes go to a copy held in parts.copies.
    const quilvane::ChimericSegment& target = c.source == 0 ? parts.own : parts.copies.at(0);
    EXPECT_EQ(target.ref_end, c.own_ref_end);
    ASSERT_EQ(output.parts.size(), c.parts.size());
    for (size_t i = 0; i < c.parts.size(); ++i) {
      EXPECT_EQ(output.parts[i].query_start, c.parts[i].first);
      EXPECT_EQ(output.parts[i].query_end, c.parts[i].second);
      EXPECT_EQ(output.parts[i].margin, c.margins[i]);
      EXPECT_EQ(output.parts[i].support, c.support[i]);
    }
    // Own ends are recorded per placed part, and only for source 0; a placement at a segment end
    // adds none.
    EXPECT_EQ(own_ends.size(), c.source == 0 ? c.parts.size() : 0u);
  }
  // A segment end with no clipped ends nearby still counts itself.
  quilvane::ClippedEndIndex none;
  quilvane::PlacementOutput output;
  std::vector<quilvane::OwnEndPlacement> own_ends;
  const quilvane::SegmentSink sink{g.index, g.params, run, none, "ds", output, own_ends};
  EndCandidate candidate = g.high_end(1100, 100, 340);
  candidate.source = 1;
  quilvane::EndPlacement placement;
  placement.hits = {hit({{6001, 6040}}, 0, 0, 40, 1, 1, 0, 0)};
  placement.piece_start = 100;
  placement.piece_end = 340;
  placement.gene_strand = 1;
  placement.shifted_end = 1100;
  quilvane::ReadParts parts;
  const std::string sequence(340, 'A');
  quilvane::apply_end_placement(sink, placement, candidate, {"r", sequence, false, false}, parts);
  ASSERT_EQ(output.parts.size(), 1u);
  // The hit is the one that got support 3 above; with an empty index the count falls to 1 and not
  // to 0.
  EXPECT_EQ(output.parts[0].support, 1u);
}

}  // namespace
