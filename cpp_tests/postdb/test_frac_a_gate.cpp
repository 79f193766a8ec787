// The frac-A gate: poly(A) signal, A fraction, then an annotated end nearby.
#include <gtest/gtest.h>

#include <cmath>

#include "postdb/post_processing.h"

namespace {

using namespace quilvane;

PostDB gate_db() {
  PostDB db;
  // The strand is held by the gene, not the transcript, so transcript 3 gets its minus strand
  // through gene 20.
  db.genes = {{10, std::nullopt, "chr1", 0, 0, "+"}, {20, std::nullopt, "chr1", 0, 0, "-"}};
  // (transcript, gene, end vertex): two annotated transcripts share the end at
  // 1000; 4 is novel; 5's gene and 6's end location are missing.
  const std::tuple<int64_t, int64_t, int64_t> transcripts[] = {
      {1, 10, 501}, {2, 10, 501}, {3, 20, 503}, {4, 10, 504}, {5, 99, 505}, {6, 10, 506}};
  for (const auto& [id, gene, vertex] : transcripts) {
    PostTranscript transcript;
    transcript.transcript_id = id;
    transcript.gene_id = gene;
    transcript.end_vertex = vertex;
    transcript.chromosome = "chr1";
    db.transcripts.push_back(transcript);
    // Transcript 4 has a valid gene and a location, so its absence here is all that can keep 3000
    // out of the annotated ends.
    if (id != 4) db.dicts.known_tx.insert(id);
  }
  // Vertex 506 is left out, while 505 has a position, so transcript 5 can fail only for its gene.
  db.location_positions = {{501, 1000}, {503, 5000}, {504, 3000}, {505, 7000}};
  return db;
}

TEST(FracAGate, Cases) {
  const PostDB db = gate_db();
  const FracAGate gate = build_frac_a_gate(db, 30, 0.35);
  // Both strands sit under the single chromosome key.
  ASSERT_EQ(gate.annotated_ends.size(), 1u);
  EXPECT_EQ(gate.annotated_ends.at("chr1").at("+"), std::vector<int64_t>{1000}) << "shared ends once";
  EXPECT_EQ(gate.annotated_ends.at("chr1").at("-"), std::vector<int64_t>{5000});

  const double nan = std::nan("");
  struct Case {
    const char* name;
    const char* chromosome;
    const char* strand;
    int64_t end;
    std::optional<double> fraction;
    std::optional<bool> pas;
    bool passes;
  };
  // Nothing is annotated on chr2, so those rows rest on the signal or the fraction alone. The
  // limit has a small tolerance: 0.35 + 1e-6 passes and 0.35 + 2e-6 does not. The window includes
  // its edge: with an end at 1000, both 970 and 1030 pass, 969 and 1031 fail. NaN does not count
  // as a low fraction, so the nearby end decides. Names of chromosomes and strands must match
  // exactly.
  const Case cases[] = {
      {"poly(A) signal", "chr2", "+", 1, 0.9, true, true},
      {"no fraction", "chr2", "+", 1, std::nullopt, std::nullopt, true},
      {"at the limit plus 1e-6", "chr2", "+", 1, 0.35 + 1e-6, false, true},
      {"above the limit", "chr2", "+", 1, 0.35 + 2e-6, false, false},
      {"30 past an annotated end", "chr1", "+", 1030, 0.9, std::nullopt, true},
      {"30 before an annotated end", "chr1", "+", 970, 0.9, std::nullopt, true},
      {"31 past an annotated end", "chr1", "+", 1031, 0.9, std::nullopt, false},
      {"31 before an annotated end", "chr1", "+", 969, 0.9, std::nullopt, false},
      {"NaN goes on to the end test", "chr1", "+", 1000, nan, false, true},
      {"NaN without an end", "chr1", "+", 2000, nan, false, false},
      {"other strand", "chr1", "-", 1000, 0.9, false, false},
      {"minus strand end", "chr1", "-", 5010, 0.9, false, true},
      {"other spelling", "Chr1", "+", 1000, 0.9, false, false},
      {"strand spelled as a word", "chr1", "Plus", 1000, 0.9, false, false},
      {"novel model's end", "chr1", "+", 3000, 0.9, false, false},
      {"end of a model without a gene", "chr1", "+", 7000, 0.9, false, false},
      {"window at the 64-bit edge", "chr1", "+", INT64_MAX, 0.9, false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(frac_a_gate_passes(gate, c.chromosome, c.strand, c.end, c.fraction, c.pas), c.passes) << c.name;
}

TEST(FracAGate, RescueSwitchedOffOrEmpty) {
  const PostDB db = gate_db();
  // Zero does not mean an exact match: even a read ending right on 1000 gets no rescue, while a
  // fraction of 0.2 still passes under the limit.
  for (int64_t window : {0, -5}) {
    const FracAGate gate = build_frac_a_gate(db, window, 0.35);
    EXPECT_TRUE(gate.annotated_ends.empty()) << window;
    EXPECT_FALSE(frac_a_gate_passes(gate, "chr1", "+", 1000, 0.9, false)) << window;
    EXPECT_TRUE(frac_a_gate_passes(gate, "chr1", "+", 1000, 0.2, false)) << window;
  }
  PostDB novel = gate_db();
  novel.dicts.known_tx.clear();
  // With no annotated transcript there is no end to collect, though genes and locations are all
  // present.
  EXPECT_TRUE(build_frac_a_gate(novel, 30, 0.35).annotated_ends.empty());
  PostDB no_locations = gate_db();
  no_locations.location_positions.clear();
  const FracAGate gate = build_frac_a_gate(no_locations, 30, 0.35);
  EXPECT_TRUE(gate.annotated_ends.empty());
  // With no ends to look up, a high fraction must simply fail.
  EXPECT_FALSE(frac_a_gate_passes(gate, "chr1", "+", 1000, 0.9, false));
  // A huge window saturates instead of wrapping.
  const FracAGate wide = build_frac_a_gate(db, INT64_MAX, 0.35);
  // From -5, the lower edge of the window would lie 4 below INT64_MIN. Wrapped, it would turn into
  // a large positive number and shut out the end at 1000; clamped, it keeps that end inside.
  EXPECT_TRUE(frac_a_gate_passes(wide, "chr1", "+", -5, 0.9, false));
}

}  // namespace
