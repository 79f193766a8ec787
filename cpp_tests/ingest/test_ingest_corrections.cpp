// Junction and micro-indel correction, micro-exon repair, splice realignment
// and terminal-exon rescue over a small genome with planted motifs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <random>

#include "ingest/bam_reader.h"
#include "ingest/microexon_repair.h"
#include "ingest/splice_realignment.h"
#include "ingest/terminal_rescue.h"
#include "ingest_support.h"
#include "io/genome_fasta.h"
#include "run/annotation_engine.h"

using namespace quilvane;
using namespace ingest_test;

namespace {

Cigar cigar_of(std::string_view text) { return parse_cigar_text(text).value(); }

struct Bases {
  explicit Bases(std::string text) : text(std::move(text)), packed(pack_sequence(this->text)) {}
  SequenceView view() const { return {packed.data(), static_cast<int64_t>(text.size())}; }
  std::string text;
  std::vector<uint8_t> packed;
};

// A read aligned with `cigar` at 1-based `start`, bases given.
struct Read {
  Read(int64_t start, std::string_view cigar, std::string bases) : cigar(cigar_of(cigar)), bases(std::move(bases)), pos0(start - 1) {}
  AlignmentView view() const { return {pos0, cigar, bases.view()}; }
  Cigar cigar;
  Bases bases;
  int64_t pos0;
};

class GenomeTest : public ::testing::Test {
 protected:
  void open(const std::string& chr) {
    sequence = chr;
    genome = open_indexed_fasta(write_genome(dir, {{"chr1", chr}})).value();
  }
  ScratchDir dir;
  std::string sequence;
  std::optional<IndexedFasta> genome;
};

}  // namespace

TEST(IngestCorrections, EditDistance) {
  EXPECT_EQ(edit_distance("", "ACG"), 3u);
  EXPECT_EQ(edit_distance("ACG", ""), 3u);
  EXPECT_EQ(edit_distance("ACGT", "acgt"), 0u);
  EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
  EXPECT_EQ(edit_distance("N=", "n="), 0u);
  EXPECT_EQ(edit_distance("ACGTACGT", "ACGACGT"), 1u);
}

TEST_F(GenomeTest, SpliceJunctionCorrection) {
  std::string chr = random_bases(3000, 21);
  // A plus intron (1001, 1500) whose motif turns GT-AG two bases to the right;
  // its surroundings hold no other canonical dinucleotide.
  plant(chr, 990, std::string(25, 'C'));
  plant(chr, 1490, std::string(25, 'C'));
  plant(chr, 1003, "GT");
  plant(chr, 1501, "AG");
  // A canonical GT-AG intron (2001, 2500).
  plant(chr, 2001, "GT");
  plant(chr, 2499, "AG");
  open(chr);

  const std::vector<int64_t> canonical{2001, 2500};
  auto kept = correct_splice_junctions(*genome, nullptr, "chr1", canonical, 1, 3000, false, true, 6).value();
  EXPECT_EQ(kept.introns, canonical);
  EXPECT_EQ(kept.canonical, 1u);

  const std::vector<int64_t> off{1001, 1500};
  auto moved = correct_splice_junctions(*genome, nullptr, "chr1", off, 1, 3000, false, true, 6).value();
  EXPECT_EQ(moved.introns, (std::vector<int64_t>{1003, 1502}));
  EXPECT_EQ(moved.corrected, 1u);
  EXPECT_EQ(moved.canonical, 1u);
  auto narrow = correct_splice_junctions(*genome, nullptr, "chr1", off, 1, 3000, false, true, 1).value();
  EXPECT_EQ(narrow.introns, off);
  EXPECT_EQ(narrow.noncanonical, 1u);
  auto switched_off = correct_splice_junctions(*genome, nullptr, "chr1", std::vector<int64_t>{1001, 1500, 2001, 2500},
                                               1, 3000, false, false, 6)
                          .value();
  EXPECT_EQ(switched_off.noncanonical + switched_off.canonical, 2u);
  EXPECT_EQ(switched_off.corrected, 0u);

  // Known junctions at equal cost: the later one wins only with reads.
  KnownJunctionSet known;
  known.by_chromosome["chr1"][{1000, 1499}] = KnownJunction{0, 0};
  known.by_chromosome["chr1"][{1002, 1501}] = KnownJunction{0, 0};
  auto first = correct_splice_junctions(*genome, &known, "chr1", off, 1, 3000, false, true, 6).value();
  EXPECT_EQ(first.introns, (std::vector<int64_t>{1000, 1499}));
  known.by_chromosome["chr1"][{1002, 1501}] = KnownJunction{1, 0};
  auto supported = correct_splice_junctions(*genome, &known, "chr1", off, 1, 3000, false, true, 6).value();
  EXPECT_EQ(supported.introns, (std::vector<int64_t>{1002, 1501}));

  EXPECT_FALSE(correct_splice_junctions(*genome, nullptr, "chrX", off, 1, 3000, false, true, 6).ok());
}

// The nearest canonical motif of a non-canonical intron lies past the short
// exon before it (or past the read's start): the move would turn that exon
// inside out, so the intron stays, counted non-canonical. Where the exon has
// room the same move is made.
TEST_F(GenomeTest, SpliceJunctionCorrectionNeverEmptiesAnExon) {
  std::string chr = random_bases(3000, 27);
  plant(chr, 990, std::string(40, 'C'));
  plant(chr, 1480, std::string(40, 'C'));
  plant(chr, 1980, std::string(40, 'C'));
  plant(chr, 1001, "GT");  // (1001, 1500), canonical
  plant(chr, 1499, "AG");
  plant(chr, 1501, "GT");  // (1504, 2000) turns canonical at (1501, 2001): cost 3 + 1
  plant(chr, 2000, "AG");
  open(chr);
  const std::vector<int64_t> moved{1501, 2001};
  struct Case {
    const char* what;
    std::vector<int64_t> introns;
    int64_t read_start;
    std::vector<int64_t> expected;
  };
  const Case cases[] = {
      {"a 3-base exon after a canonical intron", {1001, 1500, 1504, 2000}, 901, {1001, 1500, 1504, 2000}},
      {"a 3-base first exon", {1504, 2000}, 1501, {1504, 2000}},
      {"a first exon with room", {1504, 2000}, 1490, moved},
  };
  for (const Case& c : cases) {
    const SpliceJunctionCorrection got =
        correct_splice_junctions(*genome, nullptr, "chr1", c.introns, c.read_start, 2100, false, true, 6).value();
    EXPECT_EQ(got.introns, c.expected) << c.what;
    EXPECT_EQ(got.corrected, c.expected == moved ? 1u : 0u) << c.what;
    EXPECT_EQ(got.noncanonical, c.expected == moved ? 0u : 1u) << c.what;
  }
  // A known junction across the exon is not taken either.
  KnownJunctionSet known;
  known.by_chromosome["chr1"][{1500, 2000}] = KnownJunction{5, 0};
  const SpliceJunctionCorrection got =
      correct_splice_junctions(*genome, &known, "chr1", std::vector<int64_t>{1001, 1500, 1504, 2000}, 901, 2100,
                               false, true, 6)
          .value();
  EXPECT_EQ(got.introns, (std::vector<int64_t>{1001, 1500, 1504, 2000}));
}

namespace {

// What junction correction's window means, looked up place by place over
// the chromosome's bases: every pair of shifts within the window, in order.
std::vector<int64_t> corrected_by_every_shift(const std::string& chromosome, const KnownJunctionSet* known,
                                              int64_t f, int64_t l, bool minus, int64_t window) {
  const int64_t length = static_cast<int64_t>(chromosome.size());
  auto pair_at = [&](int64_t at) {
    if (at < 0 || at + 2 > length) return std::string_view();
    return std::string_view(chromosome).substr(static_cast<size_t>(at), 2);
  };
  auto canonical = [&](int64_t first, int64_t last) {
    static const char* const kPlus[3][2] = {{"GT", "AG"}, {"GC", "AG"}, {"AT", "AC"}};
    static const char* const kMinus[3][2] = {{"CT", "AC"}, {"CT", "GC"}, {"GT", "AT"}};
    const std::string_view donor = pair_at(first - 1), acceptor = pair_at(last - 2);
    for (const auto& motif : minus ? kMinus : kPlus)
      if (donor == motif[0] && acceptor == motif[1]) return true;
    return false;
  };
  if (canonical(f, l)) return {f, l};
  if (known != nullptr) {
    bool have = false;
    int64_t best_i = 0, best_j = 0, best_cost = 0;
    for (int64_t di = -window; di <= window; ++di)
      for (int64_t dj = -window; dj <= window; ++dj) {
        if (f + di <= 0 || l + dj <= f + di) continue;
        const KnownJunction* hit = find_known_junction(*known, "chr1", f + di, l + dj);
        if (hit == nullptr) continue;
        const int64_t cost = std::abs(di) + std::abs(dj);
        if (!have || cost < best_cost || (cost == best_cost && hit->unique_reads + hit->multi_reads > 0)) {
          have = true;
          best_i = di, best_j = dj, best_cost = cost;
        }
      }
    if (have) return {f + best_i, l + best_j};
  }
  bool found = false;
  int64_t best_i = 0, best_j = 0, best_cost = 0;
  for (int64_t di = -window; di <= window; ++di)
    for (int64_t dj = -window; dj <= window; ++dj) {
      if ((di == 0 && dj == 0) || f + di <= 0 || f + di >= l + dj) continue;
      const int64_t cost = std::abs(di) + std::abs(dj);
      if (found && cost >= best_cost) continue;
      if (!canonical(f + di, l + dj)) continue;
      found = true;
      best_i = di, best_j = dj, best_cost = cost;
    }
  return found ? std::vector<int64_t>{f + best_i, l + best_j} : std::vector<int64_t>{f, l};
}

}  // namespace

// Any window, up to the widest an int64 holds, moves an intron where looking
// at every pair of shifts within it would; a window as wide as an int64 acts
// as one of the chromosome's length. The genomes range from random bases,
// where a canonical motif is a few bases off, to ones with a single motif
// pair far from the intron, or none.
TEST_F(GenomeTest, SpliceJunctionCorrectionAtAnyWindow) {
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  // A read reaching past both ends of the chromosome: only the window limits a move.
  constexpr std::pair<int64_t, int64_t> kNoEnd{std::numeric_limits<int64_t>::min(), kHuge};
  std::mt19937 random(31);
  struct Genome {
    const char* name;
    std::string bases;
  };
  std::vector<Genome> genomes;
  genomes.push_back({"random", random_bases(260, 41)});
  std::string sparse(260, 'C');  // one GT..AG pair, far from every intron tried
  plant(sparse, 8, "GT");
  plant(sparse, 250, "AG");
  genomes.push_back({"one motif far off", sparse});
  std::string near_ends = random_bases(260, 42);  // motifs only at the chromosome's ends
  plant(near_ends, 3, std::string(254, 'A'));
  genomes.push_back({"motifs at the ends", near_ends});
  genomes.push_back({"no motif", std::string(260, 'C')});
  for (const Genome& g : genomes) {
    open(g.bases);
    const int64_t length = static_cast<int64_t>(g.bases.size());
    KnownJunctionSet known;
    for (int k = 0; k < 12; ++k) {
      const int64_t start = 1 + static_cast<int64_t>(random() % 200);
      known.by_chromosome["chr1"][{start, start + 5 + static_cast<int64_t>(random() % 50)}] =
          KnownJunction{static_cast<int64_t>(random() % 2), 0};
    }
    for (int trial = 0; trial < 30; ++trial) {
      const int64_t f = 2 + static_cast<int64_t>(random() % 180);
      const int64_t l = f + 4 + static_cast<int64_t>(random() % 70);
      const bool minus = trial % 2 == 1;
      const KnownJunctionSet* junctions = trial % 3 == 0 ? &known : nullptr;
      for (const int64_t window : {int64_t{0}, int64_t{1}, int64_t{3}, int64_t{6}, int64_t{40}, length, kHuge}) {
        const int64_t looked = std::min(window, length);
        const std::vector<int64_t> expected = corrected_by_every_shift(g.bases, junctions, f, l, minus, looked);
        Result<SpliceJunctionCorrection> got =
            correct_splice_junctions(*genome, junctions, "chr1", std::vector<int64_t>{f, l}, kNoEnd.first,
                                     kNoEnd.second, minus, true, window);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got.value().introns, expected)
            << g.name << " (" << f << ", " << l << ") minus " << minus << " known " << (junctions != nullptr)
            << " window " << window;
      }
    }
  }
  // The far pair is found however wide the window past it.
  open(sparse);
  EXPECT_EQ(correct_splice_junctions(*genome, nullptr, "chr1", std::vector<int64_t>{100, 200}, 1, static_cast<int64_t>(sparse.size()), false,
                                     true, kHuge)
                .value()
                .introns,
            (std::vector<int64_t>{8, 251}));
}

TEST_F(GenomeTest, JunctionIndelCorrection) {
  std::string chr = random_bases(3000, 22);
  // The read shows a 3-base deletion right before an intron placed at
  // (1101, 1500); absorbing it and sliding by −3 gives GT...AG at (1095, 1497).
  plant(chr, 1090, std::string(30, 'C'));
  plant(chr, 1480, std::string(30, 'C'));
  plant(chr, 1095, "GT");
  plant(chr, 1496, "AG");
  plant(chr, 1498, "GTC");  // so that a slide by −3 keeps the spliced bases
  open(chr);
  const std::string bases = bases_at(chr, 1001, 1097) + bases_at(chr, 1501, 1600);
  const Read read(1001, "97M3D400N100M", bases);
  std::vector<int64_t> introns{1101, 1500};
  EXPECT_EQ(correct_junction_indels(read.view(), "chr1", false, *genome, introns, 0, 12), 0u);  // off by default
  EXPECT_EQ(correct_junction_indels(read.view(), "chr1", false, *genome, introns, 1, 12), 1u);
  EXPECT_EQ(introns, (std::vector<int64_t>{1095, 1497}));
  std::vector<int64_t> too_small{1101, 1500};
  EXPECT_EQ(correct_junction_indels(read.view(), "chr1", false, *genome, too_small, 4, 12), 0u);

  // No base left in the exon before: the move is refused.
  const Read short_exon(1097, "1M3D400N100M", bases_at(chr, 1097, 1097) + bases_at(chr, 1501, 1600));
  std::vector<int64_t> edge{1101, 1500};
  EXPECT_EQ(correct_junction_indels(short_exon.view(), "chr1", false, *genome, edge, 1, 12), 0u);
}

TEST_F(GenomeTest, JunctionIndelInsertionSizes) {
  std::string chr = random_bases(3000, 28);
  // Twelve inserted bases before the intron at (1101, 1500) are the first
  // intron bases: absorbing them gives the GT...AG intron (1113, 1500).
  plant(chr, 1113, "GT");
  plant(chr, 1499, "AG");
  open(chr);
  const std::string bases = bases_at(chr, 1001, 1100) + bases_at(chr, 1101, 1112) + bases_at(chr, 1501, 1600);
  const Read read(1001, "100M12I400N100M", bases);
  struct Case {
    uint32_t min, max;
    std::vector<int64_t> introns;
  };
  const Case cases[] = {{1, 12, {1113, 1500}}, {1, 11, {1101, 1500}}, {12, 12, {1113, 1500}}, {13, 20, {1101, 1500}}};
  for (const Case& c : cases) {
    std::vector<int64_t> introns{1101, 1500};
    correct_junction_indels(read.view(), "chr1", false, *genome, introns, c.min, c.max);
    EXPECT_EQ(introns, c.introns) << c.min << ".." << c.max;
  }
}

TEST_F(GenomeTest, JunctionIndelInsertionWithoutSequence) {
  std::string chr = random_bases(2000, 23);
  open(chr);
  // An insertion beside the intron on a record that stores no bases is
  // never equal to the reference.
  const Read read(1001, "100M3I400N100M", "");
  std::vector<int64_t> introns{1101, 1500};
  EXPECT_EQ(correct_junction_indels(read.view(), "chr1", false, *genome, introns, 1, 12), 0u);
  EXPECT_EQ(introns, (std::vector<int64_t>{1101, 1500}));
}

TEST(IngestMicroexons, IndexBuilding) {
  // Exons [1000,1100], [1301,1330] (30 nt), [1501,1600]; and one with 31 nt.
  const std::vector<int64_t> thirty{1000, 1100, 1301, 1330, 1501, 1600};
  const std::vector<int64_t> thirty_one{1000, 1100, 1301, 1331, 1501, 1600};
  const std::vector<int64_t> two_exons{1000, 1100, 1501, 1600};
  const std::vector<int64_t> minus_chain{1600, 1501, 1330, 1301, 1100, 1000};
  std::vector<AnnotatedChain> chains{{"chr1", false, thirty}, {"chr1", false, thirty}, {"chr2", false, thirty_one},
                                     {"chr3", false, two_exons}, {"chr1", true, minus_chain}};
  const MicroexonRepairIndex index = build_microexon_repair_index(chains);
  EXPECT_EQ(index.site_count, 2u);  // shared site stored once; minus chain gives its own
  const auto& plus_sites = index.by_chromosome.at("chr1")[0];
  ASSERT_EQ(plus_sites.size(), 1u);
  EXPECT_EQ(plus_sites.at(1100).front(), (MicroexonSite{1100, 1300, 1330, 1500}));
  EXPECT_EQ(index.by_chromosome.at("chr1")[1].at(1100).front(), (MicroexonSite{1100, 1300, 1330, 1500}));
  EXPECT_EQ(index.by_chromosome.count("chr2"), 0u);
  EXPECT_EQ(index.by_chromosome.count("chr3"), 0u);
}

TEST_F(GenomeTest, MicroexonRepairThresholds) {
  std::string chr = random_bases(3000, 24);
  // Runs that substituted C bases can never match, so k substitutions in
  // the read's micro-exon cost exactly k.
  plant(chr, 1091, std::string(10, 'G'));
  plant(chr, 1301, std::string(5, 'A'));
  plant(chr, 1501, std::string(10, 'T'));
  open(chr);
  // Micro-exon [1301, 1305] (5 nt) between exons ending at 1100 and starting at 1501.
  const std::vector<int64_t> chain{1000, 1100, 1301, 1305, 1501, 1600};
  const std::vector<AnnotatedChain> chains{{"chr1", false, chain}};
  const MicroexonRepairIndex index = build_microexon_repair_index(chains);
  const std::vector<int64_t> introns{1101, 1500};

  auto repair_with_mismatches = [&](int mismatches) {
    std::string micro = bases_at(chr, 1301, 1305);
    for (int i = 0; i < mismatches; ++i) micro[i] = 'C';
    const std::string bases = bases_at(chr, 1001, 1100) + micro + bases_at(chr, 1501, 1600);
    const Read read(1001, "100M5I400N100M", bases);
    return repair_read_microexons(index, read.view(), "chr1", 0, *genome, introns);
  };
  // The version without the micro-exon costs 5 (the inserted bases); with it
  // the mismatches: taken at 3 (3 + 2 <= 5), not at 4.
  EXPECT_EQ(repair_with_mismatches(0), (std::vector<int64_t>{1101, 1300, 1306, 1500}));
  EXPECT_EQ(repair_with_mismatches(3), (std::vector<int64_t>{1101, 1300, 1306, 1500}));
  EXPECT_EQ(repair_with_mismatches(4), introns);

  // Without a site on the read's strand nothing changes.
  const std::string bases = bases_at(chr, 1001, 1100) + bases_at(chr, 1301, 1305) + bases_at(chr, 1501, 1600);
  const Read read(1001, "100M5I400N100M", bases);
  EXPECT_EQ(repair_read_microexons(index, read.view(), "chr1", 1, *genome, introns), introns);
  // An upstream flank of 11 bases inside the window keeps the intron.
  const Read late(1090, "11M5I400N100M", bases_at(chr, 1090, 1100) + bases_at(chr, 1301, 1305) + bases_at(chr, 1501, 1600));
  EXPECT_EQ(repair_read_microexons(index, late.view(), "chr1", 0, *genome, introns), introns);
  const Read enough(1088, "13M5I400N100M", bases_at(chr, 1088, 1100) + bases_at(chr, 1301, 1305) + bases_at(chr, 1501, 1600));
  EXPECT_EQ(repair_read_microexons(index, enough.view(), "chr1", 0, *genome, introns).size(), 4u);
}

TEST_F(GenomeTest, MicroexonRepairNeedsAClearWinner) {
  std::string chr = random_bases(3000, 25);
  // Two micro-exons one base apart inside a run of A: equal distances.
  plant(chr, 1301, std::string(11, 'A'));
  open(chr);
  const std::vector<int64_t> first{1000, 1100, 1301, 1310, 1501, 1600};
  const std::vector<int64_t> second{1000, 1100, 1302, 1311, 1501, 1600};
  const std::vector<AnnotatedChain> both{{"chr1", false, first}, {"chr1", false, second}};
  const std::vector<AnnotatedChain> one{{"chr1", false, first}};
  const std::string bases = bases_at(chr, 1001, 1100) + bases_at(chr, 1301, 1310) + bases_at(chr, 1501, 1600);
  const Read read(1001, "100M10I400N100M", bases);
  const std::vector<int64_t> introns{1101, 1500};
  const MicroexonRepairIndex ambiguous = build_microexon_repair_index(both);
  EXPECT_EQ(repair_read_microexons(ambiguous, read.view(), "chr1", 0, *genome, introns), introns);
  const MicroexonRepairIndex single = build_microexon_repair_index(one);
  EXPECT_EQ(repair_read_microexons(single, read.view(), "chr1", 0, *genome, introns),
            (std::vector<int64_t>{1101, 1300, 1311, 1500}));
}

TEST_F(GenomeTest, SpliceRealignmentWindow) {
  std::string chr = random_bases(3000, 26);
  open(chr);
  // The read is spliced at the annotated (1101, 1500) but aligned with an
  // intron ending 30 bases earlier and a deletion after it.
  const std::string bases = bases_at(chr, 1000, 1100) + bases_at(chr, 1501, 1600);
  const Read read(1000, "101M370N30D100M", bases);
  const std::vector<int64_t> introns{1101, 1470};
  const std::vector<AnnotatedIntron> annotated{{"chr1", 1101, 1500, false}};

  const SpliceRealignmentIndex window30 = build_splice_realignment_index(annotated, 30);
  const RealignedIntrons moved = realign_read_splice_sites(window30, read.view(), "chr1", 0, *genome, introns);
  EXPECT_EQ(moved.introns, (std::vector<int64_t>{1101, 1500}));
  EXPECT_EQ(moved.moved, 1u);
  EXPECT_EQ(moved.ambiguous, (std::vector<uint8_t>{0}));

  const SpliceRealignmentIndex window29 = build_splice_realignment_index(annotated, 29);
  const RealignedIntrons kept = realign_read_splice_sites(window29, read.view(), "chr1", 0, *genome, introns);
  EXPECT_EQ(kept.introns, introns);
  EXPECT_EQ(kept.moved, 0u);

  // The other strand has no annotated introns.
  const RealignedIntrons other = realign_read_splice_sites(window30, read.view(), "chr1", 1, *genome, introns);
  EXPECT_EQ(other.introns, introns);
  EXPECT_EQ(other.sequence_supported, (std::vector<uint8_t>{0}));

  // A read whose own junction is annotated and clearly best: the alternative
  // is far worse, so it stays and is not ambiguous; a read whose own
  // junction beats the only (unannotated-own) alternative by 3 or more is
  // sequence-supported.
  const std::string true_bases = bases_at(chr, 1000, 1100) + bases_at(chr, 1471, 1600);
  const Read own(1000, "101M370N130M", true_bases);
  const RealignedIntrons supported = realign_read_splice_sites(window30, own.view(), "chr1", 0, *genome, introns);
  EXPECT_EQ(supported.introns, introns);
  EXPECT_EQ(supported.sequence_supported, (std::vector<uint8_t>{1}));

  const std::vector<AnnotatedIntron> two{{"chr1", 1101, 1470, false}, {"chr1", 1101, 1500, false}};
  const SpliceRealignmentIndex annotated_own = build_splice_realignment_index(two, 30);
  const RealignedIntrons stays = realign_read_splice_sites(annotated_own, own.view(), "chr1", 0, *genome, introns);
  EXPECT_EQ(stays.introns, introns);
  EXPECT_EQ(stays.ambiguous, (std::vector<uint8_t>{0}));
  EXPECT_EQ(stays.sequence_supported, (std::vector<uint8_t>{0}));
}

TEST(IngestRescue, ClipAlignment) {
  const ClipAlignment exact = align_clip_to_exon("ACGTACGTACGT", "ACGTACGTACGTTTTT");
  EXPECT_EQ(exact.score, 12);
  EXPECT_EQ(exact.query_used, 12u);
  EXPECT_EQ(exact.reference_used, 12u);
  // A query N never matches, not even a reference N.
  EXPECT_EQ(align_clip_to_exon("NNNN", "NNNN").score, 0);
  // Equal scores: the cell using more reference wins.
  const ClipAlignment tie = align_clip_to_exon("A", "AA");
  EXPECT_EQ(tie.score, 1);
  EXPECT_EQ(tie.reference_used, 1u);
}

TEST(IngestRescue, AcceptanceThresholds) {
  struct Case {
    ClipAlignment alignment;
    int64_t extra;
    bool accepted;
  };
  const Case cases[] = {
      {{20, 10, 20}, 12, true},
      {{20, 10, 21}, 12, false},  // reference_used above twice the score
      {{20, 10, 20}, 11, false},  // fewer than 12 new exon bases
      {{20, 9, 12}, 12, false},   // score below 10
  };
  for (const Case& c : cases) EXPECT_EQ(clip_alignment_accepted(c.alignment, c.extra), c.accepted);
}

TEST_F(GenomeTest, TerminalExonRescue) {
  std::string chr = random_bases(4000, 27);
  plant(chr, 1487, "CA");  // before the rescued start 1489: no templated GG
  plant(chr, 3512, "AG");  // after the rescued minus end 3511: no templated CC
  open(chr);
  // Annotated intron [1501, 1999]: upstream exon ends at 1500, the read starts
  // on the exon starting at 2000 with a leading clip from the upstream exon.
  const std::vector<AnnotatedIntron> annotated{{"chr1", 1501, 1999, false}};
  const TerminalExonIndex index = build_terminal_exon_index(annotated);
  auto rescue = [&](int clip, std::string clip_bases = {}) {
    if (clip_bases.empty()) clip_bases = bases_at(chr, 1501 - clip, 1500);
    const std::string bases = clip_bases + bases_at(chr, 2000, 2199);
    const Read read(2000, std::to_string(clip) + "S200M", bases);
    std::vector<int64_t> introns;
    int64_t start = 2000, end = 2199;
    const TerminalRescueResult result = rescue_terminal_exon(index, read.view(), "chr1", 0, *genome, introns, start, end);
    return std::make_tuple(result, introns, start);
  };
  const uint64_t before = low_end_rescue_count().load();
  {
    auto [result, introns, start] = rescue(12);
    EXPECT_TRUE(result.low_end_rescued);
    EXPECT_EQ(introns, (std::vector<int64_t>{1501, 1999}));
    EXPECT_EQ(start, 1489);
    EXPECT_EQ(result.leading_clip, 0u);
    EXPECT_EQ(result.cap_verdict, 0);  // nothing left of the clip
  }
  EXPECT_EQ(low_end_rescue_count().load(), before + 1);
  {
    auto [result, introns, start] = rescue(11);
    EXPECT_FALSE(result.low_end_rescued);
    EXPECT_TRUE(introns.empty());
    EXPECT_EQ(start, 2000);
    EXPECT_EQ(result.leading_clip, 11u);
    EXPECT_EQ(result.cap_verdict, kCapNotRecomputed);
  }
  {
    // An untemplated GG left in front of the rescued exon: cap signature.
    auto [result, introns, start] = rescue(14, "GG" + bases_at(chr, 1489, 1500));
    EXPECT_TRUE(result.low_end_rescued);
    EXPECT_EQ(start, 1489);
    EXPECT_EQ(result.leading_clip, 2u);
    EXPECT_EQ(result.cap_verdict, 1);
  }
  {
    // The high end of a minus read: the trailing clip continues into the
    // exon after the intron [3001, 3499]; an untemplated CC left over is
    // the minus strand's cap.
    const std::vector<AnnotatedIntron> minus_intron{{"chr1", 3001, 3499, true}};
    const TerminalExonIndex minus_index = build_terminal_exon_index(minus_intron);
    auto high = [&](const std::string& clip) {
      const Read read(2801, "200M" + std::to_string(clip.size()) + "S", bases_at(chr, 2801, 3000) + clip);
      std::vector<int64_t> introns;
      int64_t start = 2801, end = 3000;
      const TerminalRescueResult result =
          rescue_terminal_exon(minus_index, read.view(), "chr1", 1, *genome, introns, start, end);
      return std::make_tuple(result, introns, end);
    };
    auto [result, introns, end] = high(bases_at(chr, 3500, 3511));
    EXPECT_TRUE(result.high_end_rescued);
    EXPECT_EQ(introns, (std::vector<int64_t>{3001, 3499}));
    EXPECT_EQ(end, 3511);
    EXPECT_EQ(result.trailing_clip, 0u);
    EXPECT_EQ(result.cap_verdict, 0);
    auto [capped, capped_introns, capped_end] = high(bases_at(chr, 3500, 3511) + "CC");
    EXPECT_TRUE(capped.high_end_rescued);
    EXPECT_EQ(capped_end, 3511);
    EXPECT_EQ(capped.trailing_clip, 2u);
    EXPECT_EQ(capped.cap_verdict, 1);
    // The same exon on the plus strand's index is no candidate for it.
    std::vector<int64_t> none;
    int64_t start = 2801, end_plus = 3000;
    const Read read(2801, "200M12S", bases_at(chr, 2801, 3000) + bases_at(chr, 3500, 3511));
    EXPECT_FALSE(rescue_terminal_exon(minus_index, read.view(), "chr1", 0, *genome, none, start, end_plus).high_end_rescued);
  }
  {
    // A record without stored bases: the candidate is skipped.
    const Read read(2000, "12S200M", "");
    std::vector<int64_t> introns;
    int64_t start = 2000, end = 2199;
    const TerminalRescueResult result = rescue_terminal_exon(index, read.view(), "chr1", 0, *genome, introns, start, end);
    EXPECT_FALSE(result.low_end_rescued);
    EXPECT_TRUE(introns.empty());
  }
}

TEST_F(GenomeTest, AGenomeNIsNoEvidence) {
  // Each correction's fixture of above, with an N planted in the genome's
  // bases it weighs: nothing is moved or counted against the read, and a
  // rebuilt MD counts no mismatch there.
  {
    std::string chr = random_bases(3000, 21);
    const std::string bases = bases_at(chr, 501, 600);
    plant(chr, 520, "NNNN");
    open(chr);
    const Read read(501, "100M", bases);
    const std::string md = rebuild_md_tag(*genome, "chr1", 501, read.cigar, read.bases.view()).value();
    EXPECT_EQ(md, "100");
    EXPECT_DOUBLE_EQ(md_identity(md, 100), 1.0);
  }
  {
    std::string chr = random_bases(3000, 21);
    plant(chr, 990, std::string(25, 'C'));
    plant(chr, 1490, std::string(25, 'C'));
    plant(chr, 1003, "GT");
    plant(chr, 1501, "AG");
    plant(chr, 1001, "NN");  // the intron's own donor
    open(chr);
    const auto kept = correct_splice_junctions(*genome, nullptr, "chr1", std::vector<int64_t>{1001, 1500}, 1, 3000, false, true, 6)
                          .value();
    EXPECT_EQ(kept.introns, (std::vector<int64_t>{1001, 1500}));
    EXPECT_EQ(kept.corrected + kept.noncanonical + kept.canonical, 0u);
  }
  {
    std::string chr = random_bases(3000, 22);
    plant(chr, 1090, std::string(30, 'C'));
    plant(chr, 1480, std::string(30, 'C'));
    plant(chr, 1095, "GT");
    plant(chr, 1496, "AG");
    plant(chr, 1498, "GTC");
    plant(chr, 1105, "N");  // within the slide's donor window
    open(chr);
    const Read read(1001, "97M3D400N100M", bases_at(chr, 1001, 1097) + bases_at(chr, 1501, 1600));
    std::vector<int64_t> introns{1101, 1500};
    EXPECT_EQ(correct_junction_indels(read.view(), "chr1", false, *genome, introns, 1, 12), 0u);
    EXPECT_EQ(introns, (std::vector<int64_t>{1101, 1500}));
  }
  {
    std::string chr = random_bases(3000, 26);
    const std::string bases = bases_at(chr, 1000, 1100) + bases_at(chr, 1501, 1600);
    plant(chr, 1510, "N");  // beside the annotated acceptor
    open(chr);
    const Read read(1000, "101M370N30D100M", bases);
    const std::vector<int64_t> introns{1101, 1470};
    const std::vector<AnnotatedIntron> annotated{{"chr1", 1101, 1500, false}};
    const SpliceRealignmentIndex index = build_splice_realignment_index(annotated, 30);
    const RealignedIntrons kept = realign_read_splice_sites(index, read.view(), "chr1", 0, *genome, introns);
    EXPECT_EQ(kept.introns, introns);
    EXPECT_EQ(kept.moved, 0u);
  }
}
