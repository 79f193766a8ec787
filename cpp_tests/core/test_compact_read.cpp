// The compact read gives back every value it was given: narrow where the
// values fit, in its own block where one does not, through copies and moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/attribute_interner.h"
#include "core/types.h"

namespace quilvane {
namespace {

// Drives CompactRead through a table of values at and just past the edges of its narrow layout and
// checks that each getter returns what was set. Each row is filled in forward and in reverse
// order, then taken through copies and moves, with the same comparison after each step. Further
// tests cover a growing list of reads, running out of dataset numbers, and the sorting and sharing
// of ChromosomeName texts. Interned names and dataset numbers belong to the whole process, so what
// one test interns remains for those after it.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// One row of the table, used both as the input of fill and as the expectation of expect_values.
// The rows use designated initialisers, which must follow the declaration order here, so moving a
// field means reordering the rows.
struct Values {
  const char* name;
  bool wide;  // whether the read must hold its own block
  std::optional<double> fraction_as;
  std::optional<uint32_t> polya_length;
  std::optional<uint32_t> polya_softclip;
  const char* dataset = nullptr;
  const char* chromosome = nullptr;
  int64_t gene_id = 0;
  int64_t transcript_id = 0;
  int64_t start_pos = 0;
  int64_t end_pos = 0;
  int32_t n_exons = 0;
  int32_t max_splice_shift = 0;
  uint32_t read_idx = kNoReadIndex;
  uint8_t strand = 0;
  bool internal_priming = false;
  bool cap_signature = false;
  bool long_clip = false;
  uint8_t hint_flags = 0;
};

// A null text stays null, which lets a row say that a name is missing. Other texts become their
// interned pointer, so equal names can be compared by address.
const std::string* name_of(const char* text) { return text == nullptr ? nullptr : interned_name(text); }

// The setters one by one, in the given order (a value that widens the read
// may come before or after the others).
void fill(CompactRead& read, const Values& v, bool reversed) {
  // The steps capture read and v by reference, which holds because they all run before fill
  // returns.
  std::vector<std::function<void()>> steps = {
      [&] { read.set_fraction_as(v.fraction_as); },
      [&] { read.set_polya_length(v.polya_length); },
      [&] { read.set_polya_softclip(v.polya_softclip); },
      [&] { read.set_dataset(name_of(v.dataset)); },
      [&] { read.set_chromosome(name_of(v.chromosome)); },
      [&] { read.gene_id = v.gene_id; },
      [&] { read.transcript_id = v.transcript_id; },
      [&] { read.set_start_pos(v.start_pos); },
      [&] { read.set_end_pos(v.end_pos); },
      [&] { read.set_n_exons(v.n_exons); },
      [&] { read.set_max_splice_shift(v.max_splice_shift); },
      [&] { read.read_idx = v.read_idx; },
      [&] { read.set_strand(v.strand); },
      [&] { read.set_internal_priming(v.internal_priming); },
      [&] { read.set_cap_signature(v.cap_signature); },
      [&] { read.set_long_three_prime_clip(v.long_clip); },
      [&] { read.hint_flags = v.hint_flags; },
  };
  // A poly(A) length of 65536 is the second of the 17 steps forward and the sixteenth in reverse.
  // In reverse the read already holds most of its values when it has to widen, and they must
  // survive that.
  if (reversed) std::reverse(steps.begin(), steps.end());
  for (auto& step : steps) step();
}

void expect_values(const CompactRead& read, const Values& v, const std::string& where) {
  SCOPED_TRACE(where);
  // Width is part of the expectation: a read that keeps its values but takes a block without
  // needing one fails too.
  EXPECT_EQ(read.is_wide(), v.wide);
  // Stops the helper before the next line can dereference an empty optional. It returns from this
  // function only, so the calling test goes on.
  ASSERT_EQ(read.fraction_as().has_value(), v.fraction_as.has_value());
  // Compared by bits because -0.0 == 0.0 would hide a lost sign; one row sets -0.0.
  if (v.fraction_as) EXPECT_EQ(std::bit_cast<uint64_t>(*read.fraction_as()), std::bit_cast<uint64_t>(*v.fraction_as));
  EXPECT_EQ(read.polya_length(), v.polya_length);
  EXPECT_EQ(read.polya_softclip(), v.polya_softclip);
  // Both sides are pointers, so the read must hand back the interned string itself and not an
  // equal copy.
  EXPECT_EQ(read.dataset(), name_of(v.dataset));
  EXPECT_EQ(read.chromosome(), name_of(v.chromosome));
  EXPECT_EQ(read.gene_id, v.gene_id);
  EXPECT_EQ(read.transcript_id, v.transcript_id);
  EXPECT_EQ(read.start_pos(), v.start_pos);
  EXPECT_EQ(read.end_pos(), v.end_pos);
  EXPECT_EQ(read.n_exons(), v.n_exons);
  EXPECT_EQ(read.max_splice_shift(), v.max_splice_shift);
  EXPECT_EQ(read.read_idx, v.read_idx);
  EXPECT_EQ(read.strand(), v.strand);
  EXPECT_EQ(read.is_internal_priming(), v.internal_priming);
  EXPECT_EQ(read.cap_signature(), v.cap_signature);
  EXPECT_EQ(read.long_three_prime_clip(), v.long_clip);
  EXPECT_EQ(read.hint_flags, v.hint_flags);
}

TEST(CompactRead, KeepsEveryValueAtEveryWidth) {
  // The last narrow values are 65535 for the poly(A) length, 4095 for the soft clip and exon
  // count, 255 for the splice shift and the signed 32-bit range for positions; one step further
  // expects a block. Ids differ: even at the ends of 64 bits their rows expect a narrow read. A
  // changed limit needs its pair of rows moved together.
  const std::vector<Values> cases = {
      {.name = "nothing set", .wide = false},
      {.name = "a plus read", .wide = false, .fraction_as = 0.35, .polya_length = 87, .polya_softclip = 20,
       .dataset = "sample", .chromosome = "chr1", .gene_id = 12, .transcript_id = 340, .start_pos = 1000,
       .end_pos = 3500, .n_exons = 3, .max_splice_shift = 4, .read_idx = 17, .hint_flags = 9},
      {.name = "zero is not missing", .wide = false, .fraction_as = 0.0, .polya_length = 0u,
       .polya_softclip = std::nullopt, .dataset = "sample", .chromosome = "chr1"},
      {.name = "missing is not zero", .wide = false, .fraction_as = std::nullopt, .polya_length = std::nullopt,
       .polya_softclip = 0u, .dataset = "sample", .chromosome = "chr1"},
      {.name = "minus strand, every flag", .wide = false, .dataset = "other", .chromosome = "chrX",
       .start_pos = 90000, .end_pos = 88000, .n_exons = 1, .strand = 1, .internal_priming = true,
       .cap_signature = true, .long_clip = true, .hint_flags = 255},
      {.name = "largest narrow values", .wide = false, .fraction_as = -0.0, .polya_length = 65535u,
       .polya_softclip = 4095u, .dataset = "sample", .chromosome = "chr2", .start_pos = kI32Max,
       .end_pos = kI32Min, .n_exons = 4095, .max_splice_shift = 255, .read_idx = 2147483646u},
      {.name = "poly(A) length one past narrow", .wide = true, .polya_length = 65536u, .dataset = "sample",
       .chromosome = "chr2", .start_pos = 5, .end_pos = 9, .n_exons = 2, .max_splice_shift = 3},
      {.name = "soft clip one past narrow", .wide = true, .polya_softclip = 4096u, .dataset = "sample",
       .chromosome = "chr2", .start_pos = 5, .end_pos = 9, .strand = 1},
      {.name = "exon count one past narrow", .wide = true, .n_exons = 4096},
      {.name = "splice shift one past narrow", .wide = true, .max_splice_shift = 256},
      {.name = "negative exon count and shift", .wide = true, .n_exons = -1, .max_splice_shift = -4},
      {.name = "start past 32 bits", .wide = true, .start_pos = kI32Max + 1, .end_pos = 12},
      {.name = "end below 32 bits", .wide = true, .start_pos = 12, .end_pos = kI32Min - 1},
      {.name = "largest values", .wide = true, .fraction_as = std::numeric_limits<double>::max(),
       .polya_length = kU32Max, .polya_softclip = kU32Max, .dataset = "sample", .chromosome = "chrY",
       .gene_id = kI64Max, .transcript_id = kI64Min, .start_pos = kI64Max, .end_pos = kI64Min,
       .n_exons = std::numeric_limits<int32_t>::max(), .max_splice_shift = std::numeric_limits<int32_t>::max(),
       .read_idx = kNoReadIndex, .strand = 1, .internal_priming = true, .cap_signature = true, .long_clip = true,
       .hint_flags = 255},
      {.name = "largest ids, narrow rest", .wide = false, .gene_id = kI64Min, .transcript_id = kI64Max},
      {.name = "ids at the ends of their 32 bits", .wide = false, .gene_id = -(int64_t{1} << 30),
       .transcript_id = kI32Max},
      {.name = "ids one past their 32 bits", .wide = false, .gene_id = -(int64_t{1} << 30) - 1,
       .transcript_id = kI32Max + 1},
      {.name = "ids far past 32 bits", .wide = false, .gene_id = kI32Min, .transcript_id = int64_t{1} << 40},
  };
  for (const Values& v : cases) {
    for (bool reversed : {false, true}) {
      const std::string where = std::string(v.name) + (reversed ? " (set in reverse)" : "");
      CompactRead read;
      fill(read, v, reversed);
      expect_values(read, v, where);

      CompactRead copied(read);
      expect_values(copied, v, where + ", copied");
      CompactRead assigned;
      // kU32Max is past the 65535 that fits narrow, so every row, narrow ones included, is
      // assigned over a read that already owns a block.
      assigned.set_polya_length(kU32Max);  // a wide target gives its block back
      assigned = copied;
      expect_values(assigned, v, where + ", copy-assigned");
      // From here copied is moved from and is not examined again; the same goes for moved two
      // statements later.
      CompactRead moved(std::move(copied));
      expect_values(moved, v, where + ", moved");
      CompactRead move_assigned;
      move_assigned = std::move(moved);
      expect_values(move_assigned, v, where + ", move-assigned");

      // A copy has a block of its own: changing it leaves the original.
      assigned.set_start_pos(kI64Max - 1);
      assigned.set_chromosome(nullptr);
      expect_values(read, v, where + ", after its copy changed");
    }
  }
}

TEST(CompactRead, ReadListGrowsWithoutLosingValues) {
  std::vector<CompactRead> reads;
  for (int64_t i = 0; i < 1000; ++i) {
    // The list is not reserved, so it reallocates repeatedly and has to relocate narrow and wide
    // reads alike. This reference is good only until the next emplace_back.
    CompactRead& read = reads.emplace_back();
    // At i = 0 the start is exactly kI32Max and still narrow; 3, 6, 9 and so on pass it.
    read.set_start_pos(i % 3 == 0 ? kI32Max + i : i);
    // The length passes 65535 from i = 656 (65600) on, so the later reads are wide whatever their
    // start.
    read.set_polya_length(static_cast<uint32_t>(i * 100));
    read.set_chromosome(interned_name(i % 2 == 0 ? "chr1" : "chr2"));
  }
  for (int64_t i = 0; i < 1000; ++i) {
    EXPECT_EQ(reads[i].start_pos(), i % 3 == 0 ? kI32Max + i : i);
    EXPECT_EQ(reads[i].polya_length(), static_cast<uint32_t>(i * 100));
    EXPECT_EQ(*reads[i].chromosome(), i % 2 == 0 ? "chr1" : "chr2");
  }
}

// Past the process's numbers for dataset names, a read keeps its names in
// its own block. Fills the dataset numbers for the rest of this process:
// later reads of new datasets are wide, which every other test tolerates.
TEST(CompactRead, NamesPastTheTablesStayExact) {
  // Two more distinct names than there are numbers, so the last read cannot get one even if no
  // earlier test used any.
  std::vector<CompactRead> reads(CompactRead::kNarrowDatasets + 2);
  for (size_t i = 0; i < reads.size(); ++i) {
    // Set before the dataset, so a read that widens on its dataset name must carry an already
    // stored chromosome into the block.
    reads[i].set_chromosome(interned_name("chr1"));
    reads[i].set_dataset(interned_name("numbered dataset " + std::to_string(i)));
  }
  // Only the last read's width is checked, since the point where the numbers run out depends on
  // how many names were interned earlier in the process.
  EXPECT_TRUE(reads.back().is_wide());
  for (size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(*reads[i].dataset(), "numbered dataset " + std::to_string(i));
    EXPECT_EQ(*reads[i].chromosome(), "chr1");
  }
}

// Records that hold interned chromosome names sort by the names' text, not
// by where the names happen to sit, whatever order they were first met in.
TEST(ChromosomeName, OrdersByTextAndSharesEqualNames) {
  // Interned in reverse alphabetical order, so sorting by the order of first use would put zz
  // before aa and fail.
  const ChromosomeName later("zz interned first");
  const ChromosomeName earlier("aa interned second");
  std::vector<ChromosomeName> names = {later, earlier, ChromosomeName(),
                                       ChromosomeName(std::string("zz interned first"))};
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0].text(), "");
  EXPECT_EQ(names[1].text(), "aa interned second");
  EXPECT_EQ(names[2], names[3]);
  // Compares addresses: the copy built from a std::string must share the one stored text.
  EXPECT_EQ(&names[2].text(), &later.text());
  EXPECT_NE(later, earlier);
  // The temporary is gone after this statement, but the text it points to belongs to the interner.
  EXPECT_EQ(&ChromosomeName("aa interned second").text(), interned_name("aa interned second"));
}

}  // namespace
}  // namespace quilvane
