// Sequence helpers and the indexed reference FASTA.
#include <gtest/gtest.h>
#include <htslib/bgzf.h>
#include <htslib/faidx.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/core_error.h"
#include "io/data_structures.h"
#include "io/genome_fasta.h"
#include "test_support.h"

using namespace quilvane;
using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Writes a FASTA with the given (name, sequence) records, `width` bases per
// line, and indexes it with htslib unless `index` is false.
std::string fasta_text(const std::vector<std::pair<std::string, std::string>>& records, size_t width,
                       const std::string& line_end) {
  std::string text;
  for (const auto& [chrom, seq] : records) {
    text += '>' + chrom + line_end;
    for (size_t i = 0; i < seq.size(); i += width) text += seq.substr(i, width) + line_end;
  }
  return text;
}

std::string write_fasta(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& records,
                        bool index = true, size_t width = 60, const std::string& name = "genome.fa",
                        const std::string& line_end = "\n") {
  const std::string path = dir.file(name);
  std::ofstream(path, std::ios::binary) << fasta_text(records, width, line_end);
  if (index) EXPECT_EQ(fai_build(path.c_str()), 0);
  return path;
}

// The same FASTA compressed with bgzip, indexed (".fai" and ".gzi").
std::string write_bgzip_fasta(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& records,
                              size_t width = 60, const std::string& name = "genome.fa.gz",
                              const std::string& line_end = "\n") {
  const std::string path = dir.file(name);
  const std::string text = fasta_text(records, width, line_end);
  BGZF* out = bgzf_open(path.c_str(), "w");
  EXPECT_NE(out, nullptr);
  EXPECT_EQ(bgzf_write(out, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(bgzf_close(out), 0);
  EXPECT_EQ(fai_build(path.c_str()), 0);
  return path;
}

IndexedFasta open_ok(const std::string& path) {
  Result<IndexedFasta> fasta = open_indexed_fasta(path);
  EXPECT_TRUE(fasta.ok()) << (fasta.ok() ? "" : format_core_error(fasta.error()));
  return std::move(fasta).value();
}

std::string message(const CoreError& error) { return format_core_error(error); }

// A background of C (no A, no T, no hexamer) with `insert` placed so that
// `distance` bases lie 3' of it up to and including base e (1-based).
void place_at_distance(std::string& chrom, int64_t e, int64_t distance, const std::string& insert) {
  const int64_t p = e - 6 - distance;  // 0-based first base of the hexamer
  chrom.replace(static_cast<size_t>(p), insert.size(), insert);
}

}  // namespace

// ---------------------------------------------------------------------------
// Reverse complement and strand
// ---------------------------------------------------------------------------

TEST(SequenceHelpers, ReverseComplementTable) {
  EXPECT_EQ(reverse_complement("ACGTNacgtn-"), "NNacgtNACGT");
  EXPECT_EQ(reverse_complement(""), "");
  EXPECT_EQ(reverse_complement("AAAC"), "GTTT");
  EXPECT_EQ(reverse_complement("RYkm*"), "NNNNN");
  EXPECT_EQ(reverse_complement(reverse_complement("gattACA")), "gattACA");
}

TEST(SequenceHelpers, StrandText) {
  EXPECT_STREQ(strand_text(Strand::Plus), "+");
  EXPECT_STREQ(strand_text(Strand::Minus), "-");
  EXPECT_EQ(static_cast<int>(Strand::Plus), 0);
  EXPECT_EQ(static_cast<int>(Strand::Minus), 1);
  std::ostringstream out;
  out << "chr1_" << Strand::Minus;
  EXPECT_EQ(out.str(), "chr1_-");
}

TEST(SequenceHelpers, PolyAHexamerTable) {
  ASSERT_EQ(POLYA_SIGNAL_HEXAMERS.size(), 24u);
  EXPECT_EQ(POLYA_SIGNAL_HEXAMERS[0], "AATAAA");
  EXPECT_EQ(POLYA_SIGNAL_HEXAMERS[1], "ATTAAA");
  EXPECT_EQ(POLYA_SIGNAL_HEXAMERS[23], "AATAAC");
  for (size_t i = 0; i < 24; ++i)
    for (size_t j = i + 1; j < 24; ++j) EXPECT_NE(POLYA_SIGNAL_HEXAMERS[i], POLYA_SIGNAL_HEXAMERS[j]);
}

// ---------------------------------------------------------------------------
// Splice motifs
// ---------------------------------------------------------------------------

namespace {

// chrM: exon CCCCC, intron {donor}AAAAAAAA{acceptor}, exon CCCCC.
// The intron spans 1-based 6 .. 17.
SpliceMotif motif_of(const std::string& donor, const std::string& acceptor, bool minus) {
  TempDir dir;
  const std::string seq = "CCCCC" + donor + "AAAAAAAA" + acceptor + "CCCCC";
  IndexedFasta fasta = open_ok(write_fasta(dir, {{"chrM", seq}}));
  Result<SpliceMotif> motif = intron_splice_motif(fasta, "chrM", 6, 17, minus);
  EXPECT_TRUE(motif.ok());
  return motif.value();
}

}  // namespace

TEST(SequenceHelpers, SpliceMotifClassesPerStrand) {
  struct Case {
    const char* donor;
    const char* acceptor;
    bool minus;
    int motif_class;
  };
  const Case cases[] = {
      {"GT", "AG", false, 0}, {"GC", "AG", false, 1}, {"AT", "AC", false, 2},
      {"CT", "AC", true, 0},  {"CT", "GC", true, 1},  {"GT", "AT", true, 2},
      {"GT", "AG", true, 3},  {"CT", "AC", false, 3}, {"GG", "AG", false, 3},
  };
  for (const Case& c : cases) {
    SpliceMotif motif = motif_of(c.donor, c.acceptor, c.minus);
    EXPECT_EQ(motif.motif_class, c.motif_class) << c.donor << "-" << c.acceptor << " minus=" << c.minus;
    EXPECT_EQ(motif.canonical, c.motif_class < 3);
    EXPECT_EQ(motif.start_text(), c.donor);
    EXPECT_EQ(motif.end_text(), c.acceptor);
  }
}

TEST(SequenceHelpers, SpliceMotifFromSoftMaskedGenomeIsUpperCase) {
  SpliceMotif motif = motif_of("gt", "ag", false);
  EXPECT_EQ(motif.motif_class, 0);
  EXPECT_TRUE(motif.canonical);
  EXPECT_EQ(motif.start_text(), "GT");
  EXPECT_EQ(motif.end_text(), "AG");
}

TEST(SequenceHelpers, SpliceMotifAtChromosomeEndIsUnreadable) {
  TempDir dir;
  IndexedFasta fasta = open_ok(write_fasta(dir, {{"chr1", "ACGTACGTAG"}}));
  // The intron's first base is the last base of the chromosome (position 10).
  Result<SpliceMotif> motif = intron_splice_motif(fasta, "chr1", 10, 12, false);
  ASSERT_TRUE(motif.ok());
  EXPECT_EQ(motif->motif_class, 4);
  EXPECT_FALSE(motif->canonical);
  EXPECT_EQ(motif->start_text(), "NN");
  EXPECT_EQ(motif->end_text(), "NN");
}

TEST(SequenceHelpers, SpliceMotifOnUnknownChromosomeReturnsFetchError) {
  TempDir dir;
  IndexedFasta fasta = open_ok(write_fasta(dir, {{"chr1", "ACGTACGTAG"}}));
  Result<SpliceMotif> motif = intron_splice_motif(fasta, "chrX", 3, 8, false);
  ASSERT_FALSE(motif.ok());
  EXPECT_EQ(motif.error().kind, ErrorKind::Hts);
  EXPECT_EQ(message(motif.error()), "HTS error: Failed to fetch chrX:2-4: bad conversion of sequence name");
}

// ---------------------------------------------------------------------------
// Poly(A) signals
// ---------------------------------------------------------------------------

namespace {

constexpr int64_t kEnd = 150;  // 1-based 3' end used by the signal tests
const std::string kBackground(300, 'C');

// Runs the search on a plus-strand chromosome and on its reverse complement
// (the mirrored minus-strand end); both must agree.
PolyASignal signal_both_strands(const std::string& chrom, int64_t e = kEnd) {
  TempDir dir;
  IndexedFasta fasta = open_ok(write_fasta(dir, {{"plus", chrom}, {"minus", reverse_complement(chrom)}}));
  PolyASignal plus = find_polya_signal(fasta, "plus", e, false);
  const int64_t mirrored = static_cast<int64_t>(chrom.size()) - e + 1;
  PolyASignal minus = find_polya_signal(fasta, "minus", mirrored, true);
  EXPECT_EQ(plus.found, minus.found);
  EXPECT_EQ(plus.motif, minus.motif);
  EXPECT_EQ(plus.distance, minus.distance);
  return plus;
}

}  // namespace

TEST(SequenceHelpers, StrongHexamerBeatsNearerWeakOne) {
  // Hexamers at distances 20 and 18 would overlap (they share four bases), so
  // the strong one sits at 20 with the weak one at 12, and at 26 with the
  // weak one at 18 (the best place of all).
  std::string chrom = kBackground;
  place_at_distance(chrom, kEnd, 20, "AATAAA");
  place_at_distance(chrom, kEnd, 12, "AGTAAA");
  PolyASignal signal = signal_both_strands(chrom);
  EXPECT_TRUE(signal.found);
  EXPECT_EQ(signal.motif, "AATAAA");
  EXPECT_EQ(signal.distance, 20);

  std::string farther = kBackground;
  place_at_distance(farther, kEnd, 26, "ATTAAA");
  place_at_distance(farther, kEnd, 18, "AGTAAA");
  PolyASignal strong = signal_both_strands(farther);
  EXPECT_EQ(strong.motif, "ATTAAA");
  EXPECT_EQ(strong.distance, 26);

  std::string weak_only = kBackground;
  place_at_distance(weak_only, kEnd, 18, "AGTAAA");
  PolyASignal weak = signal_both_strands(weak_only);
  EXPECT_EQ(weak.motif, "AGTAAA");
  EXPECT_EQ(weak.distance, 18);
}

TEST(SequenceHelpers, NearestToEighteenWinsAmongEquals) {
  std::string chrom = kBackground;
  place_at_distance(chrom, kEnd, 14, "TATAAA");
  place_at_distance(chrom, kEnd, 22, "CATAAA");
  PolyASignal signal = signal_both_strands(chrom);
  EXPECT_EQ(signal.motif, "CATAAA");  // tie of nearness: the farther one, found first
  EXPECT_EQ(signal.distance, 22);

  std::string closer = kBackground;
  place_at_distance(closer, kEnd, 12, "TATAAA");
  place_at_distance(closer, kEnd, 19, "CATAAA");
  PolyASignal best = signal_both_strands(closer);
  EXPECT_EQ(best.motif, "CATAAA");
  EXPECT_EQ(best.distance, 19);
}

TEST(SequenceHelpers, WeakHexamerBeyondThirtyIsIgnored) {
  std::string weak = kBackground;
  place_at_distance(weak, kEnd, 30, "AGTAAA");
  PolyASignal none = signal_both_strands(weak);
  EXPECT_FALSE(none.found);
  EXPECT_FALSE(none.motif.has_value());
  EXPECT_FALSE(none.distance.has_value());

  std::string strong = kBackground;
  place_at_distance(strong, kEnd, 30, "AATAAA");
  PolyASignal signal = signal_both_strands(strong);
  EXPECT_EQ(signal.motif, "AATAAA");
  EXPECT_EQ(signal.distance, 30);

  std::string far_strong = kBackground;
  place_at_distance(far_strong, kEnd, 40, "ATTAAA");
  EXPECT_EQ(signal_both_strands(far_strong).distance, 40);
}

TEST(SequenceHelpers, HexamerOutsideTenToFortyIsNeverReported) {
  for (int64_t distance : {9, 41, 0, 5}) {
    std::string chrom = kBackground;
    place_at_distance(chrom, kEnd, distance, "AATAAA");
    EXPECT_FALSE(signal_both_strands(chrom).found) << distance;
  }
  std::string ten = kBackground;
  place_at_distance(ten, kEnd, 10, "AATAAA");
  EXPECT_EQ(signal_both_strands(ten).distance, 10);
}

TEST(SequenceHelpers, LowerCaseGenomeMatches) {
  std::string chrom = kBackground;
  place_at_distance(chrom, kEnd, 21, "aataaa");
  PolyASignal signal = signal_both_strands(chrom);
  EXPECT_EQ(signal.motif, "AATAAA");
  EXPECT_EQ(signal.distance, 21);
}

TEST(SequenceHelpers, DownstreamElementFallback) {
  // 16 T among the 40 bases beyond the end: "DSE".
  std::string dse = kBackground;
  dse.replace(kEnd, 16, std::string(16, 'T'));
  PolyASignal found = signal_both_strands(dse);
  EXPECT_TRUE(found.found);
  EXPECT_EQ(found.motif, "DSE");
  EXPECT_EQ(found.distance, 0);

  std::string fifteen = kBackground;
  fifteen.replace(kEnd + 5, 15, std::string(15, 't'));
  EXPECT_FALSE(signal_both_strands(fifteen).found);
}

TEST(SequenceHelpers, SignalSearchOnMissingChromosomeFindsNothing) {
  TempDir dir;
  IndexedFasta fasta = open_ok(write_fasta(dir, {{"chr1", kBackground}}));
  PolyASignal signal = find_polya_signal(fasta, "chrZ", 100, false);
  EXPECT_FALSE(signal.found);
  EXPECT_FALSE(signal.motif.has_value());
}

TEST(SequenceHelpers, SignalNearChromosomeStart) {
  // The window is cut at position 1; offsets stay relative to the 3' end.
  std::string chrom = kBackground;
  place_at_distance(chrom, 40, 20, "ATTAAA");
  TempDir dir;
  IndexedFasta fasta = open_ok(write_fasta(dir, {{"chr1", chrom}}));
  PolyASignal signal = find_polya_signal(fasta, "chr1", 40, false);
  EXPECT_EQ(signal.motif, "ATTAAA");
  EXPECT_EQ(signal.distance, 20);
}

// ---------------------------------------------------------------------------
// Downstream A fraction and internal priming
// ---------------------------------------------------------------------------

TEST(SequenceHelpers, InternalPrimingExample) {
  std::string chrom = kBackground;
  chrom.replace(kEnd, 12, std::string(12, 'A'));  // 12 A then C beyond the end
  TempDir dir;
  std::string with_signal = chrom;
  place_at_distance(with_signal, kEnd, 20, "AATAAA");
  IndexedFasta fasta = open_ok(write_fasta(dir, {{"chr1", chrom}, {"chr2", with_signal}}));

  std::optional<double> fraction = downstream_a_fraction(fasta, "chr1", kEnd, false, 20);
  ASSERT_TRUE(fraction.has_value());
  EXPECT_DOUBLE_EQ(*fraction, 0.6);

  InternalPrimingCheck primed = assess_internal_priming(fasta, "chr1", kEnd, false, 0.5, 20);
  EXPECT_DOUBLE_EQ(primed.a_fraction, 0.6);
  EXPECT_FALSE(primed.has_pas_signal);
  EXPECT_FALSE(primed.pas_motif.has_value());
  EXPECT_TRUE(primed.is_internal_priming);

  InternalPrimingCheck signalled = assess_internal_priming(fasta, "chr2", kEnd, false, 0.5, 20);
  EXPECT_TRUE(signalled.has_pas_signal);
  EXPECT_EQ(signalled.pas_motif, "AATAAA");
  EXPECT_EQ(signalled.pas_distance, 20);
  EXPECT_FALSE(signalled.is_internal_priming);

  // A fraction equal to the threshold is not internal priming.
  InternalPrimingCheck equal = assess_internal_priming(fasta, "chr1", kEnd, false, 0.6, 20);
  EXPECT_FALSE(equal.is_internal_priming);
}

TEST(SequenceHelpers, DownstreamFractionOnMinusStrandCountsT) {
  // Minus-strand end at 1-based 101: the 20 bases 81..100 are read, T counted.
  std::string chrom = kBackground;
  chrom.replace(80, 20, "TTTTTTTTTTAAAAAAAAAA");
  TempDir dir;
  IndexedFasta fasta = open_ok(write_fasta(dir, {{"chr1", chrom}}));
  EXPECT_DOUBLE_EQ(downstream_a_fraction(fasta, "chr1", 101, true, 20).value(), 0.5);
  // Minus-strand end at position 1: empty window, 0.0.
  EXPECT_DOUBLE_EQ(downstream_a_fraction(fasta, "chr1", 1, true, 20).value(), 0.0);
  // Window 0 or below gives 0.0.
  EXPECT_DOUBLE_EQ(downstream_a_fraction(fasta, "chr1", 50, false, 0).value(), 0.0);
  // Past the chromosome end: the window is cut, then empty.
  EXPECT_DOUBLE_EQ(downstream_a_fraction(fasta, "chr1", 300, false, 20).value(), 0.0);
}

// The A fraction counts the window's bases that are evidence: N and the
// ambiguity codes (a masked repeat, a consensus with codes) are left out, and
// with fewer than half of the window left the fraction is unknown, as without
// a genome, and flags nothing. Both strands (the minus one mirrored) agree.
TEST(SequenceHelpers, DownstreamFractionOverTheBasesThatAreEvidence) {
  struct Case {
    const char* window;  // the 20 bases beyond the plus-strand end
    std::optional<double> fraction;
    bool primed;  // at max_frac_as 0.5, no signal
  };
  const Case cases[] = {
      {"AAAAAAAAAAAACCCCCCCC", 0.6, true},
      {"aaaaaaaaaaaacccccccc", 0.6, true},
      {"NNNNNNNNNNNNNNNNNNNN", std::nullopt, false},
      {"RYKMSWBDHVrykmswbdhv", std::nullopt, false},
      {"AAAAAAAAANNNNNNNNNNN", std::nullopt, false},  // 9 bases of 20 seen
      {"AAAAAAAAAANNNNNNNNNN", 1.0, true},            // 10 of 20: half
      {"AAAAAAAAAAAANNNNNNNN", 1.0, true},
      {"AAAAAACCCCCCRRRRRRRR", 0.5, false},
      {"CCCCCCCCCCCCAAAAnnnn", 0.25, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    std::string chrom = kBackground;
    chrom.replace(kEnd, 20, c.window);
    TempDir dir;
    IndexedFasta fasta = open_ok(write_fasta(dir, {{"plus", chrom}, {"minus", reverse_complement(chrom)}}));
    const int64_t mirrored = static_cast<int64_t>(chrom.size()) - kEnd + 1;
    for (const auto& [name, end, minus] : {std::tuple{"plus", kEnd, false}, std::tuple{"minus", mirrored, true}}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(downstream_a_fraction(fasta, name, end, minus, 20), c.fraction);
      const InternalPrimingCheck check = assess_internal_priming(fasta, name, end, minus, 0.5, 20);
      EXPECT_DOUBLE_EQ(check.a_fraction, c.fraction.value_or(0.0));
      EXPECT_EQ(check.is_internal_priming, c.primed);
    }
  }
}

// The downstream element counts T among the 40 bases beyond the end that are
// evidence, and finds nothing where fewer than half of them are.
TEST(SequenceHelpers, DownstreamElementOverTheBasesThatAreEvidence) {
  struct Case {
    std::string beyond;
    bool found;
  };
  const Case cases[] = {
      {std::string(10, 'T') + std::string(10, 'C') + std::string(20, 'N'), true},   // 10 of 20
      {std::string(16, 'T') + std::string(24, 'N'), false},                         // 16 of 40 seen
      {std::string(8, 'T') + std::string(14, 'C') + std::string(18, 'Y'), false},   // 8 of 22
      {std::string(40, 'W'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.beyond);
    std::string chrom = kBackground;
    chrom.replace(kEnd, 40, c.beyond);
    const PolyASignal signal = signal_both_strands(chrom);
    EXPECT_EQ(signal.found, c.found);
    if (c.found) EXPECT_EQ(signal.motif, "DSE");
  }
}

TEST(SequenceHelpers, MissingChromosomeGivesAbsentFractionAndNoFlag) {
  TempDir dir;
  IndexedFasta fasta = open_ok(write_fasta(dir, {{"chr1", kBackground}}));
  EXPECT_FALSE(downstream_a_fraction(fasta, "chrQ", 100, false, 20).has_value());
  InternalPrimingCheck check = assess_internal_priming(fasta, "chrQ", 100, false, 0.5, 20);
  EXPECT_EQ(check.a_fraction, 0.0);
  EXPECT_FALSE(check.has_pas_signal);
  EXPECT_FALSE(check.is_internal_priming);
}

// ---------------------------------------------------------------------------
// Indexed FASTA
// ---------------------------------------------------------------------------

TEST(IndexedFastaTest, MissingIndexGivesExactMessageAndBuildsNothing) {
  TempDir dir;
  const std::string path = write_fasta(dir, {{"chr1", "ACGT"}}, /*index=*/false);
  Result<IndexedFasta> fasta = open_indexed_fasta(path);
  ASSERT_FALSE(fasta.ok());
  EXPECT_EQ(fasta.error().kind, ErrorKind::Io);
  EXPECT_EQ(message(fasta.error()),
            "IO error: FASTA index not found: " + path + ".fai. Run `samtools faidx " + path + "`");
  EXPECT_FALSE(fs::exists(path + ".fai"));
}

TEST(IndexedFastaTest, CompressedGenomeHintsHowToIndexIt) {
  // `samtools faidx` indexes a bgzip genome but refuses plain gzip: only the
  // latter is told to compress it as BGZF, with the pysam calls that do it.
  // An index beside a plain gzip genome (made from its uncompressed copy)
  // cannot be loaded either.
  const std::string text = ">chr1\nACGTACGT\n";
  struct Case {
    const char* name;
    bool bgzip;
    bool index;
    ErrorKind kind;
    std::string expected;  // {} stands for the genome path, {p} for it without ".gz"
  };
  const Case cases[] = {
      {"bgzip without index", true, false, ErrorKind::Io,
       "IO error: FASTA index not found: {}.fai. Run `samtools faidx {}`"},
      {"gzip without index", false, false, ErrorKind::Io,
       "IO error: FASTA index not found: {}.fai. {} is compressed with gzip, which `samtools faidx` cannot index: "
       "make a BGZF copy of it, which leaves {} as it is: from Python, unless you have its uncompressed copy {p}, "
       "write it with `import gzip, shutil; shutil.copyfileobj(gzip.open(\"{}\"), open(\"{p}\", \"xb\"))`, then "
       "`pysam.tabix_compress(\"{p}\", \"{p}.bgz\")` and `pysam.faidx(\"{p}.bgz\")`, and give `genome_fasta` "
       "{p}.bgz"},
      {"gzip with index", false, true, ErrorKind::Hts,
       "HTS error: Failed to open FASTA: {} is compressed with gzip, which `samtools faidx` cannot index: "
       "make a BGZF copy of it, which leaves {} as it is: from Python, unless you have its uncompressed copy {p}, "
       "write it with `import gzip, shutil; shutil.copyfileobj(gzip.open(\"{}\"), open(\"{p}\", \"xb\"))`, then "
       "`pysam.tabix_compress(\"{p}\", \"{p}.bgz\")` and `pysam.faidx(\"{p}.bgz\")`, and give `genome_fasta` "
       "{p}.bgz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("genome.fa.gz");
    if (c.bgzip) {
      BGZF* out = bgzf_open(path.c_str(), "w");
      ASSERT_NE(out, nullptr);
      ASSERT_EQ(bgzf_write(out, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ASSERT_EQ(bgzf_close(out), 0);
    } else {
      gzFile out = gzopen(path.c_str(), "wb");
      ASSERT_NE(out, nullptr);
      ASSERT_EQ(gzwrite(out, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
      ASSERT_EQ(gzclose(out), Z_OK);
    }
    if (c.index) std::ofstream(path + ".fai") << "chr1\t8\t6\t8\t9\n";
    Result<IndexedFasta> fasta = open_indexed_fasta(path);
    ASSERT_FALSE(fasta.ok());
    EXPECT_EQ(fasta.error().kind, c.kind);
    std::string expected = c.expected;
    const std::string plain = path.substr(0, path.size() - 3);
    for (size_t at = expected.find("{p}"); at != std::string::npos; at = expected.find("{p}", at + plain.size()))
      expected.replace(at, 3, plain);
    for (size_t at = expected.find("{}"); at != std::string::npos; at = expected.find("{}", at + path.size()))
      expected.replace(at, 2, path);
    EXPECT_EQ(message(fasta.error()), expected);
  }
  // The bgzip genome the first case told to index opens once indexed.
  TempDir dir;
  const std::string path = dir.file("genome.fa.gz");
  BGZF* out = bgzf_open(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(bgzf_write(out, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(bgzf_close(out), 0);
  ASSERT_EQ(fai_build(path.c_str()), 0);
  IndexedFasta fasta = open_ok(path);
  EXPECT_EQ(fetch_reference_region(fasta, "chr1", 2, 6).value(), "GTAC");
}

// The lengths a BAM header is checked against: as the index gives them,
// one past the largest int included (htslib hands it over as an int).
TEST(IndexedFastaTest, SequenceLengthsAsTheIndexGivesThem) {
  TempDir dir;
  const std::string path = write_fasta(dir, {{"chr1", "ACGTACGTAG"}, {"big", "ACGT"}}, /*index=*/false);
  std::ofstream(path + ".fai") << "chr1\t10\t6\t60\t61\nbig\t3000000000\t22\t60\t61\n";
  IndexedFasta fasta = open_ok(path);
  EXPECT_EQ(fasta_sequence_length(fasta, "chr1"), std::optional<int64_t>(10));
  EXPECT_EQ(fasta_sequence_length(fasta, "big"), std::optional<int64_t>(3000000000));
  EXPECT_EQ(fasta_sequence_length(fasta, "chr2"), std::nullopt);
  EXPECT_EQ(fasta_sequence_length(fasta, std::string_view("chr1\0x", 6)), std::nullopt);
  struct Case {
    int64_t genome, bam;
    bool same;
  };
  for (const Case& c : {Case{10, 10, true}, Case{30137, 30000, false}, Case{3000000000, 3000000000, true},
                        Case{3000000000, 2999999999, false}, Case{10, 0, false}})
    EXPECT_EQ(same_sequence_length(c.genome, c.bam), c.same) << c.genome << " " << c.bam;
}

TEST(IndexedFastaTest, MissingFastaWithIndexGivesOpenMessage) {
  TempDir dir;
  const std::string path = write_fasta(dir, {{"chr1", "ACGT"}});
  fs::remove(path);
  Result<IndexedFasta> fasta = open_indexed_fasta(path);
  ASSERT_FALSE(fasta.ok());
  EXPECT_EQ(fasta.error().kind, ErrorKind::Hts);
  EXPECT_EQ(message(fasta.error()), "HTS error: Failed to open FASTA: file not found: " + path);
}

TEST(IndexedFastaTest, GenomeOrIndexThatIsNotARegularFileIsRefusedBeforeAnyRead) {
  // A named pipe (what a shell's process substitution gives) would block the
  // first read, /dev/zero never end: both refused by name, as is a folder.
  // A link to a regular genome and index is followed and read.
  enum class Place { kGenome, kIndex, kBlockIndex };
  enum class Make { kFifo, kZeroLink, kFolder };
  struct Case {
    const char* name;
    Place place;
    Make make;
    bool bgzip;
    std::string what;
  };
  const Case cases[] = {
      {"genome a named pipe", Place::kGenome, Make::kFifo, false, "a named pipe"},
      {"genome a link to /dev/zero", Place::kGenome, Make::kZeroLink, false, "a character device"},
      {"genome a folder", Place::kGenome, Make::kFolder, false, "a directory"},
      {"index a named pipe", Place::kIndex, Make::kFifo, false, "a named pipe"},
      {"index a link to /dev/zero", Place::kIndex, Make::kZeroLink, false, "a character device"},
      {"bgzip block index a named pipe", Place::kBlockIndex, Make::kFifo, true, "a named pipe"},
  };
  const std::string text = ">chr1\nACGTACGT\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("genome.fa");
    if (c.bgzip) {
      BGZF* out = bgzf_open(path.c_str(), "w");
      ASSERT_NE(out, nullptr);
      ASSERT_EQ(bgzf_write(out, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ASSERT_EQ(bgzf_close(out), 0);
      ASSERT_EQ(fai_build(path.c_str()), 0);
    } else {
      write_fasta(dir, {{"chr1", "ACGTACGT"}});
    }
    const std::string odd = c.place == Place::kGenome ? path : c.place == Place::kIndex ? path + ".fai" : path + ".gzi";
    fs::remove(odd);
    if (c.make == Make::kFifo) ASSERT_EQ(::mkfifo(odd.c_str(), 0600), 0);
    if (c.make == Make::kZeroLink) fs::create_symlink("/dev/zero", odd);
    if (c.make == Make::kFolder) fs::create_directory(odd);
    Result<IndexedFasta> fasta = open_indexed_fasta(path);
    ASSERT_FALSE(fasta.ok());
    EXPECT_EQ(fasta.error().kind, ErrorKind::Hts);
    EXPECT_EQ(message(fasta.error()), "HTS error: Failed to open FASTA: " + odd + ": not a regular file (" +
                                          c.what + "); the genome must be a plain or bgzip FASTA file with its "
                                          "`.fai` index beside it");
  }
  // A genome and an index given through links to regular files open and read.
  TempDir dir;
  const std::string real = write_fasta(dir, {{"chr1", "ACGTACGT"}}, true, 60, "real.fa");
  const std::string linked = dir.file("linked.fa");
  fs::create_symlink(real, linked);
  fs::create_symlink(real + ".fai", linked + ".fai");
  IndexedFasta fasta = open_ok(linked);
  EXPECT_EQ(fetch_reference_region(fasta, "chr1", 2, 6).value(), "GTAC");
}

TEST(IndexedFastaTest, MissingGenomeWithoutIndexIsNamedMissing) {
  // Advice to index a genome that is not there would fail in turn.
  TempDir dir;
  const std::string path = dir.file("absent.fa");
  Result<IndexedFasta> fasta = open_indexed_fasta(path);
  ASSERT_FALSE(fasta.ok());
  EXPECT_EQ(fasta.error().kind, ErrorKind::Hts);
  EXPECT_EQ(message(fasta.error()), "HTS error: Failed to open FASTA: file not found: " + path);
}

TEST(IndexedFastaTest, MalformedIndexIsAnOpenFailure) {
  TempDir dir;
  const std::string path = write_fasta(dir, {{"chr1", "ACGT"}}, /*index=*/false);
  std::ofstream(path + ".fai") << "this is not an index\n";
  Result<IndexedFasta> fasta = open_indexed_fasta(path);
  ASSERT_FALSE(fasta.ok());
  EXPECT_EQ(fasta.error().kind, ErrorKind::Hts);
}

TEST(IndexedFastaTest, IndexesHtslibWritesStillOpen) {
  // Lines of every width up to a last base at the file's last byte (no line
  // feed after it), CRLF lines, and an index line of an empty sequence as
  // other tools write it: none may be refused by the check of the index.
  struct Layout {
    const char* name;
    std::string fasta;
    std::string extra_index;
  };
  const Layout layouts[] = {
      {"no final line feed", ">a\nACGTAC\nGT\n>b\nACGTACGT", ""},
      {"one base a line", ">a\nA\nC\nG\n", ""},
      {"CRLF", ">a\r\nACGT\r\nAC\r\n", ""},
      {"an empty sequence", ">a\nACGT\n", "e\t0\t12\t0\t0\n"},
  };
  for (const Layout& layout : layouts) {
    TempDir dir;
    const std::string path = dir.file("g.fa");
    std::ofstream(path, std::ios::binary) << layout.fasta;
    ASSERT_EQ(fai_build(path.c_str()), 0) << layout.name;
    std::ofstream(path + ".fai", std::ios::app) << layout.extra_index;
    Result<IndexedFasta> fasta = open_indexed_fasta(path);
    ASSERT_TRUE(fasta.ok()) << layout.name << ": " << message(fasta.error());
    Result<std::string> bases = fetch_reference_region(*fasta, "a", 0, 3);
    ASSERT_TRUE(bases.ok()) << layout.name;
    EXPECT_EQ(*bases, "ACG") << layout.name;
  }
  TempDir dir;
  const std::string path = dir.file("g.fa");
  std::ofstream(path, std::ios::binary) << layouts[0].fasta;
  ASSERT_EQ(fai_build(path.c_str()), 0);
  Result<IndexedFasta> fasta = open_indexed_fasta(path);
  ASSERT_TRUE(fasta.ok());
  Result<std::string> last = fetch_reference_region(*fasta, "b", 4, 8);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, "ACGT");
}

TEST(IndexedFastaTest, SoftMaskedBasesComeBackUpperCase) {
  TempDir dir;
  IndexedFasta fasta = open_ok(write_fasta(dir, {{"chr1", "acgtNNnnACGTrykm"}}, true, 5));
  EXPECT_EQ(fasta.path(), dir.file("genome.fa"));
  EXPECT_EQ(fetch_reference_region(fasta, "chr1", 0, 16).value(), "ACGTNNNNACGTRYKM");
  EXPECT_EQ(fetch_reference_region(fasta, "chr1", 3, 9).value(), "TNNNNA");  // across line breaks
}

TEST(IndexedFastaTest, EmptyRangesAndClampingAtTheEnd) {
  TempDir dir;
  const std::string seq = "ACGTACGTACGTACGTACGT";  // L = 20
  IndexedFasta fasta = open_ok(write_fasta(dir, {{"chr1", seq}}, true, 7));
  EXPECT_EQ(fetch_reference_region(fasta, "chr1", 10, 10).value(), "");
  EXPECT_EQ(fetch_reference_region(fasta, "chr1", -1, 5).value(), "");
  EXPECT_EQ(fetch_reference_region(fasta, "chr1", 12, 4).value(), "");
  // Empty ranges never reach htslib, not even for an unknown chromosome.
  EXPECT_TRUE(fetch_reference_region(fasta, "chrUn", 5, 5).ok());
  EXPECT_EQ(fetch_reference_region(fasta, "chr1", 18, 25).value(), "GT");  // L-2 .. L+5
  EXPECT_EQ(fetch_reference_region(fasta, "chr1", 20, 25).value(), "");    // L .. L+5
  EXPECT_EQ(fetch_reference_region(fasta, "chr1", 30, 35).value(), "");
  EXPECT_EQ(fetch_reference_region(fasta, "chr1", 0, 20).value(), seq);
}

TEST(IndexedFastaTest, UnknownChromosomeGivesFetchMessage) {
  TempDir dir;
  IndexedFasta fasta = open_ok(write_fasta(dir, {{"chr1", "ACGT"}}));
  Result<std::string> region = fetch_reference_region(fasta, "chrUn", 0, 10);
  ASSERT_FALSE(region.ok());
  EXPECT_EQ(region.error().kind, ErrorKind::Hts);
  EXPECT_EQ(message(region.error()), "HTS error: Failed to fetch chrUn:0-10: bad conversion of sequence name");
  // A name holding a NUL byte is an unknown chromosome.
  Result<std::string> nul = fetch_reference_region(fasta, std::string("chr1\0x", 6), 0, 2);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind, ErrorKind::Hts);
}

TEST(IndexedFastaTest, HandlesAreIndependentAndMovable) {
  TempDir dir;
  const std::string path = write_fasta(dir, {{"chr1", "ACGTACGT"}, {"chr2", "GGGGCCCC"}});
  IndexedFasta first = open_ok(path);
  IndexedFasta second = open_ok(path);
  EXPECT_EQ(fetch_reference_region(first, "chr2", 2, 6).value(), "GGCC");
  EXPECT_EQ(fetch_reference_region(second, "chr1", 0, 4).value(), "ACGT");
  IndexedFasta moved = std::move(first);
  EXPECT_TRUE(moved.is_open());
  EXPECT_FALSE(first.is_open());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(fetch_reference_region(moved, "chr1", 4, 8).value(), "ACGT");
}

TEST(IndexedFastaTest, HandlesShareTheIndexOfUnchangedFilesOnly) {
  // A handle opened while another lives shares its index; a genome replaced
  // since (another file, another index at its name) is read anew, while the
  // handle opened before still reads its own.
  TempDir dir;
  const std::string path = write_fasta(dir, {{"chr1", "ACGTACGTAC"}, {"chr2", "GGGGCCCC"}});
  IndexedFasta held = open_ok(path);
  IndexedFasta shared = open_ok(path);
  EXPECT_EQ(fetch_reference_region(shared, "chr2", 2, 6).value(), "GGCC");
  const std::string other = write_fasta(dir, {{"chr2", "TTTTAAAAT"}, {"chr3", "CCCCGGGGAAAA"}}, true, 60, "other.fa");
  fs::rename(other, path);
  fs::rename(other + ".fai", path + ".fai");
  IndexedFasta replaced = open_ok(path);
  EXPECT_EQ(fasta_sequence_length(replaced, "chr1"), std::nullopt);
  EXPECT_EQ(fasta_sequence_length(replaced, "chr3"), std::optional<int64_t>(12));
  EXPECT_EQ(fetch_reference_region(replaced, "chr2", 2, 6).value(), "TTAA");
  EXPECT_EQ(fetch_reference_region(replaced, "chr3", 4, 12).value(), "GGGGAAAA");
  EXPECT_EQ(fasta_sequence_length(held, "chr1"), std::optional<int64_t>(10));
  EXPECT_EQ(fetch_reference_region(held, "chr1", 0, 4).value(), "ACGT");
  // A bgzip genome: both handles read through the one reader they share.
  const std::string text = ">chr1\nACGTACGTAC\n>chr2\nGGGGCCCCTT\n";
  const std::string packed = dir.file("packed.fa.gz");
  BGZF* out = bgzf_open(packed.c_str(), "w");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(bgzf_write(out, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(bgzf_close(out), 0);
  ASSERT_EQ(fai_build(packed.c_str()), 0);
  IndexedFasta first = open_ok(packed);
  IndexedFasta second = open_ok(packed);
  EXPECT_EQ(fetch_reference_region(second, "chr2", 6, 10).value(), "CCTT");
  EXPECT_EQ(fetch_reference_region(first, "chr1", 2, 6).value(), "GTAC");
  std::string span;
  ASSERT_TRUE(fetch_reference_span(first, "chr2", 0, 4, span).ok());
  EXPECT_EQ(span, "GGGG");
}

// The descriptors this process holds on the file `status` describes.
size_t descriptors_on(const struct stat& status) {
  size_t count = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    struct stat held {};
    if (::stat(entry.path().c_str(), &held) == 0 && held.st_dev == status.st_dev && held.st_ino == status.st_ino)
      ++count;
  }
  return count;
}

TEST(IndexedFastaTest, HandlesOnOneGenomeReadItThroughOneDescriptor) {
  // Eight handles, as a run's workers hold them, read one genome at once,
  // plain or bgzip, through the one descriptor the first handle opened. A
  // genome put at the name since is opened anew for the handles opened
  // after, while the earlier ones keep reading the file they were opened on.
  for (const bool bgzip : {false, true}) {
    SCOPED_TRACE(bgzip ? "bgzip" : "plain");
    TempDir dir;
    std::mt19937_64 random(29);
    auto bases = [&](size_t n) {
      std::string text(n, 'A');
      for (char& c : text) c = "ACGTacgtN"[random() % 9];
      return text;
    };
    auto write = [&](const std::vector<std::pair<std::string, std::string>>& records, const std::string& name) {
      return bgzip ? write_bgzip_fasta(dir, records, 60, name) : write_fasta(dir, records, true, 60, name);
    };
    auto upper = [](std::string text) {
      for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return text;
    };
    const std::vector<std::pair<std::string, std::string>> records = {{"chrA", bases(200003)}, {"chrB", bases(90001)}};
    const std::string path = write(records, "genome.fa");
    struct stat genome {};
    ASSERT_EQ(::stat(path.c_str(), &genome), 0);
    std::vector<IndexedFasta> handles;
    for (int i = 0; i < 8; ++i) handles.push_back(open_ok(path));
    std::vector<int> wrong(handles.size(), 0);
    std::vector<std::thread> threads;
    for (size_t h = 0; h < handles.size(); ++h)
      threads.emplace_back([&, h] {
        std::mt19937_64 places(h);
        std::string spanned;
        for (int i = 0; i < 300; ++i) {
          const auto& [name, sequence] = records[places() % 2];
          const auto length = static_cast<int64_t>(sequence.size());
          const int64_t start = static_cast<int64_t>(places() % static_cast<uint64_t>(length));
          const int64_t span = i % 50 == 0 ? 30000 : 1 + static_cast<int64_t>(places() % 3000);
          const std::string want = upper(sequence.substr(static_cast<size_t>(start), static_cast<size_t>(span)));
          Result<std::string> got = fetch_reference_region(handles[h], name, start, start + span);
          if (!got.ok() || *got != want) ++wrong[h];
          if (!fetch_reference_span(handles[h], name, start, start + span, spanned).ok() || spanned != want) ++wrong[h];
        }
      });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(handles.size(), 0));
    EXPECT_EQ(descriptors_on(genome), 1u);

    const std::vector<std::pair<std::string, std::string>> others = {{"chrA", bases(50001)}};
    const std::string other = write(others, "other.fa");
    for (const char* suffix : {"", ".fai", ".gzi"})
      if (fs::exists(other + suffix)) fs::rename(other + suffix, path + suffix);
    struct stat replaced {};
    ASSERT_EQ(::stat(path.c_str(), &replaced), 0);
    IndexedFasta after = open_ok(path);
    EXPECT_EQ(fetch_reference_region(after, "chrA", 40000, 40100).value(), upper(others[0].second.substr(40000, 100)));
    EXPECT_EQ(fasta_sequence_length(after, "chrB"), std::nullopt);
    EXPECT_EQ(fetch_reference_region(handles[3], "chrA", 150000, 150100).value(),
              upper(records[0].second.substr(150000, 100)));
    EXPECT_EQ(fetch_reference_region(handles[5], "chrB", 70000, 70100).value(),
              upper(records[1].second.substr(70000, 100)));
    EXPECT_EQ(descriptors_on(genome), 1u);
    EXPECT_EQ(descriptors_on(replaced), 1u);
  }
}

// Bases as the reads' codes (A 1, C 2, G 4, T 8, either case; 0 for any
// other letter), one character each.
std::string coded(const std::string& bases) {
  std::string codes;
  for (char c : bases) {
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    codes += static_cast<char>(upper == 'A' ? 1 : upper == 'C' ? 2 : upper == 'G' ? 4 : upper == 'T' ? 8 : 0);
  }
  return codes;
}

// fetch_reference_codes of [start, end), as many codes as it gives.
std::string fetched_codes(IndexedFasta& fasta, const std::string& name, int64_t start, int64_t end) {
  std::string room(static_cast<size_t>(std::max<int64_t>(end - start, 0)) + 64, '\x7f');
  Result<size_t> got = fetch_reference_codes(fasta, name, start, end, reinterpret_cast<uint8_t*>(room.data()));
  EXPECT_TRUE(got.ok()) << name << ":" << start;
  return got.ok() ? room.substr(0, got.value()) : std::string("failed");
}

TEST(IndexedFastaTest, CodesAreTheSpansBasesEachCoded) {
  // A genome of every letter a FASTA may hold (lower case, N, ambiguity
  // codes, gaps, digits), lines of 1 to 70 bases ending LF or CRLF, and
  // bytes within lines that are no bases (blanks, tabs, DEL, bytes past
  // ASCII): every span around the 16- and 32-byte lanes read as codes is
  // fetch_reference_span's bases coded (or fails where it fails), those
  // bases are the printable bytes from where the index places the span's
  // start, upper-cased, and a name the layout lacks fails.
  for (const size_t width : {1, 15, 31, 32, 33, 60, 70})
    for (const std::string line_end : {"\n", "\r\n"}) {
      SCOPED_TRACE(std::to_string(width) + (line_end.size() == 1 ? " LF" : " CRLF"));
      TempDir dir;
      std::mt19937_64 random(width);
      std::string bases(900, 'A');
      const std::string letters = "ACGTacgtNnRYKMSWBDHVrykmswbdhv-*.0X";
      for (char& c : bases) c = letters[random() % letters.size()];
      std::string text = fasta_text({{"chrA", bases}, {"chrB", bases.substr(0, 97)}}, width, line_end);
      const std::string path = dir.file("genome.fa");
      std::ofstream(path, std::ios::binary) << text;
      ASSERT_EQ(fai_build(path.c_str()), 0);
      // Bytes that are no bases put in place of some bases, after the index.
      for (size_t at = text.find('\n') + 5; at < text.size(); at += 37)
        if (text[at] != '\n' && text[at] != '\r' && text[at] != '>') text[at] = " \t\x7f\x80\xff"[at % 5];
      std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
      // Each sequence's offset, bases a line and bytes a line, as indexed.
      std::map<std::string, std::array<int64_t, 3>> layout;
      {
        std::ifstream index(path + ".fai");
        std::string name;
        int64_t length = 0, offset = 0, line_bases = 0, line_bytes = 0;
        while (index >> name >> length >> offset >> line_bases >> line_bytes)
          layout[name] = {offset, line_bases, line_bytes};
      }
      // The bases of [start, start + span) as the index places them: the
      // printable bytes from there on, upper-cased (no more than the file holds).
      auto placed = [&](const std::string& name, int64_t start, int64_t span) {
        const auto [offset, line_bases, line_bytes] = layout.at(name);
        std::string out;
        for (size_t at = static_cast<size_t>(offset + start / line_bases * line_bytes + start % line_bases);
             at < text.size() && static_cast<int64_t>(out.size()) < span; ++at) {
          const auto c = static_cast<unsigned char>(text[at]);
          if (c > 0x20 && c < 0x7f) out += static_cast<char>(std::toupper(c));
        }
        return out;
      };
      IndexedFasta fasta = open_ok(path);
      std::string spanned;
      for (const std::string name : {"chrA", "chrB"})
        for (int64_t start = 0; start < 130; start += 7)
          for (const int64_t span : {1, 15, 16, 17, 31, 32, 33, 64, 65, 200, 1000}) {
            // Bytes left out make the file hold fewer bases than its index
            // says: a span reaching past them fails either way.
            std::string room(static_cast<size_t>(span) + 64, '\x7f');
            const Result<size_t> got =
                fetch_reference_codes(fasta, name, start, start + span, reinterpret_cast<uint8_t*>(room.data()));
            ASSERT_EQ(got.ok(), fetch_reference_span(fasta, name, start, start + span, spanned).ok())
                << name << ":" << start << "+" << span;
            if (!got.ok()) continue;
            ASSERT_EQ(room.substr(0, got.value()), coded(spanned)) << name << ":" << start << "+" << span;
            const int64_t length = name == "chrA" ? 900 : 97;
            ASSERT_EQ(spanned, placed(name, start, std::min(start + span, length) - start))
                << name << ":" << start << "+" << span;
          }
      uint8_t room[8];
      EXPECT_FALSE(fetch_reference_codes(fasta, "chrC", 0, 8, room).ok());
    }
}

TEST(IndexedFastaTest, FetchesFromTheBlockEqualHtslibsOwn) {
  // Two chromosomes longer than a block, mixed case, odd line width; fetches
  // in order and at random, short and long, across block edges and the
  // chromosome ends, switching chromosomes, each compared with htslib's own
  // fetch of the same range (upper-cased, cut at the end); with either line
  // end, since the file is read directly where htslib would read it, plain
  // or bgzip.
  for (const bool bgzip : {false, true})
  for (const std::string line_end : {"\n", "\r\n"}) {
  SCOPED_TRACE(std::string(bgzip ? "bgzip " : "plain ") + (line_end.size() == 1 ? "LF" : "CRLF"));
  TempDir dir;
  std::mt19937_64 random(7);
  auto bases = [&](size_t n) {
    std::string text(n, 'A');
    for (char& c : text) c = "ACGTacgtN"[random() % 9];
    return text;
  };
  const std::vector<std::pair<std::string, std::string>> records = {{"chrA", bases(300007)}, {"chrB", bases(140001)}};
  const std::string path = bgzip ? write_bgzip_fasta(dir, records, 61, "genome.fa.gz", line_end)
                                 : write_fasta(dir, records, true, 61, "genome.fa", line_end);
  IndexedFasta fasta = open_ok(path);
  faidx_t* direct = fai_load(path.c_str());
  ASSERT_NE(direct, nullptr);
  auto expected = [&](const std::string& chromosome, int64_t start, int64_t end) {
    hts_pos_t length = 0;
    char* sequence = faidx_fetch_seq64(direct, chromosome.c_str(), start, end - 1, &length);
    std::string out(sequence);
    std::free(sequence);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  };
  int64_t position = 0;
  std::string spanned;
  for (int i = 0; i < 4000; ++i) {
    const bool ordered = i % 3 != 0;
    const std::string& chromosome = (i / 500) % 2 == 0 ? "chrA" : "chrB";
    const int64_t length = static_cast<int64_t>(records[chromosome == "chrA" ? 0 : 1].second.size());
    if (ordered) position = (position + static_cast<int64_t>(random() % 900)) % (length + 50);
    const int64_t start = ordered ? position : static_cast<int64_t>(random() % static_cast<uint64_t>(length + 50));
    const int64_t span = i % 97 == 0 ? 40000 : 1 + static_cast<int64_t>(random() % 3000);
    Result<std::string> got = fetch_reference_region(fasta, chromosome, start, start + span);
    ASSERT_TRUE(got.ok()) << chromosome << ":" << start;
    const std::string want = start >= length ? std::string() : expected(chromosome, start, start + span);
    ASSERT_EQ(got.value(), want) << chromosome << ":" << start << "+" << span;
    // The same range read apart from the blocks, into a buffer reused.
    ASSERT_TRUE(fetch_reference_span(fasta, chromosome, start, start + span, spanned).ok());
    ASSERT_EQ(spanned, want) << chromosome << ":" << start << "+" << span;
    // And as the reads' codes.
    ASSERT_EQ(fetched_codes(fasta, chromosome, start, start + span), coded(want)) << chromosome << ":" << start;
  }
  EXPECT_FALSE(fetch_reference_region(fasta, "chrC", 10, 20).ok());
  EXPECT_FALSE(fetch_reference_span(fasta, "chrC", 10, 20, spanned).ok());
  EXPECT_EQ(fetch_reference_region(fasta, "chrA", 299990, 300100).value(), expected("chrA", 299990, 300007));
  fai_destroy(direct);
  }
}

TEST(IndexedFastaTest, SpansOfManyShortSequencesInAnyOrderEqualHtslibsOwn) {
  // Hundreds of short sequences (names that begin alike, lengths from one
  // base on), their spans fetched in the file's order, in reverse and at
  // random, whole and in part: each equals htslib's fetch, whichever
  // sequence and place the fetch before it read.
  for (const std::string line_end : {"\n", "\r\n"}) {
    SCOPED_TRACE(line_end.size() == 1 ? "LF" : "CRLF");
    TempDir dir;
    std::mt19937_64 random(13);
    std::vector<std::pair<std::string, std::string>> records;
    for (int i = 0; i < 400; ++i) {
      std::string bases(1 + random() % (i % 7 == 0 ? 20 : 4000), 'A');
      for (char& c : bases) c = "ACGTacgtN"[random() % 9];
      records.emplace_back("s" + std::to_string(i), std::move(bases));
    }
    const std::string path = write_fasta(dir, records, true, 60, "genome.fa", line_end);
    IndexedFasta fasta = open_ok(path);
    faidx_t* direct = fai_load(path.c_str());
    ASSERT_NE(direct, nullptr);
    std::vector<size_t> order(records.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<size_t> reverse(order.rbegin(), order.rend()), shuffled(order);
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    std::string spanned;
    for (const std::vector<size_t>* fetches : {&order, &reverse, &shuffled}) {
      for (size_t r : *fetches) {
        const auto& [name, bases] = records[r];
        const auto length = static_cast<int64_t>(bases.size());
        const int64_t start = r % 3 == 0 ? 0 : static_cast<int64_t>(random() % static_cast<uint64_t>(length));
        const int64_t end = r % 3 == 0 ? length : start + 1 + static_cast<int64_t>(random() % 2000);
        ASSERT_TRUE(fetch_reference_span(fasta, name, start, end, spanned).ok()) << name;
        hts_pos_t got_length = 0;
        char* sequence = faidx_fetch_seq64(direct, name.c_str(), start, std::min(end, length) - 1, &got_length);
        ASSERT_NE(sequence, nullptr);
        std::string want(sequence);
        std::free(sequence);
        for (char& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        ASSERT_EQ(spanned, want) << name << ":" << start << "-" << end;
        ASSERT_EQ(fetched_codes(fasta, name, start, end), coded(want)) << name << ":" << start << "-" << end;
      }
    }
    fai_destroy(direct);
  }
}

TEST(IndexedFastaTest, BgzipGenomeShorterThanItsIndexFailsTheFetchNotTheProcess) {
  // htslib's seek to a place past a bgzip file's end aborts the process. An
  // index whose sequence runs past the end fails the fetches that reach it,
  // as for an uncompressed genome, and the other handles read on; one whose
  // sequence starts past the end is refused, naming its line.
  TempDir dir;
  const std::string chr1(300, 'A'), chr2(400, 'C');
  const std::string path = write_bgzip_fasta(dir, {{"chr1", chr1}, {"chr2", chr2}}, 50);
  std::string index;
  {
    std::ifstream in(path + ".fai");
    index.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string chr2_line = index.substr(index.find("chr2"));
  const size_t length_at = chr2_line.find('\t') + 1;
  std::string longer = index;
  longer.replace(index.find("chr2") + length_at, 3, "5000");
  std::ofstream(path + ".fai", std::ios::trunc) << longer;
  IndexedFasta fasta = open_ok(path);
  IndexedFasta other = open_ok(path);
  EXPECT_EQ(fetch_reference_region(fasta, "chr2", 100, 110).value(), "CCCCCCCCCC");
  EXPECT_FALSE(fetch_reference_region(fasta, "chr2", 4000, 4100).ok());
  EXPECT_FALSE(fetch_reference_region(fasta, "chr2", 4000, 40000).ok());
  std::string spanned;
  EXPECT_FALSE(fetch_reference_span(fasta, "chr2", 390, 4000, spanned).ok());
  EXPECT_EQ(fetch_reference_region(other, "chr1", 290, 300).value(), "AAAAAAAAAA");
  EXPECT_EQ(fetch_reference_region(fasta, "chr2", 390, 400).value(), "CCCCCCCCCC");

  TempDir apart;
  const std::string text_path = write_fasta(apart, {{"chr1", chr1}, {"chr2", chr2}}, false, 50);
  const auto unpacked = static_cast<int64_t>(fs::file_size(text_path));
  const std::string packed = write_bgzip_fasta(apart, {{"chr1", chr1}, {"chr2", chr2}}, 50, "packed.fa.gz");
  std::ofstream(packed + ".fai", std::ios::app) << "chr3\t10\t100000\t50\t51\n";
  Result<IndexedFasta> refused = open_indexed_fasta(packed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(message(refused.error()), "HTS error: Failed to open FASTA: " + packed + ".fai line 3: offset 100000 lies "
                                      "past the end of " + packed + " (" + std::to_string(unpacked) + " bytes)");
}

TEST(IndexedFastaTest, FileShorterThanItsIndexFailsTheFetch) {
  // htslib fails a fetch that runs into the end of the file; so does the
  // direct read, rather than return the bases it found.
  TempDir dir;
  const std::string path = write_fasta(dir, {{"chr1", std::string(200, 'A') + std::string(200, 'C')}}, true, 50);
  fs::resize_file(path, fs::file_size(path) - 120);
  IndexedFasta fasta = open_ok(path);
  EXPECT_EQ(fetch_reference_region(fasta, "chr1", 10, 20).value(), "AAAAAAAAAA");
  EXPECT_FALSE(fetch_reference_region(fasta, "chr1", 300, 390).ok());
  EXPECT_FALSE(fetch_reference_region(fasta, "chr1", 100, 380).ok());
  std::string spanned;
  EXPECT_FALSE(fetch_reference_span(fasta, "chr1", 300, 390, spanned).ok());
}
