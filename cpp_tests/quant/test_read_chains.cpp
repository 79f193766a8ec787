// Read chains from the `introns` column of observed.parquet.
#include <map>

#include <gtest/gtest.h>

#include "io/parquet_io.h"
#include "quant/hyper_core.h"
#include "test_support.h"

namespace {

using namespace quilvane;

// Row i gets the name "r" plus i, so a row's position in the vector is also its position in the
// file. The introns column is declared nullable, which keeps std::nullopt (a null cell) apart from
// an empty string. The write is checked with EXPECT because gtest's ASSERT macros need a function
// that returns void.
std::string write_introns(const test_support::TempDir& dir, const std::vector<std::optional<std::string>>& rows) {
  Table table(TableSchema{{"read_name", ColumnType::Utf8}, {"introns", ColumnType::Utf8, true}});
  for (size_t i = 0; i < rows.size(); ++i) {
    table[0].append_string("r" + std::to_string(i));
    table[1].append_optional_string(rows[i]);
  }
  const std::string path = dir.file("observed.parquet");
  EXPECT_TRUE(write_batch_to_parquet(path, table).ok());
  return path;
}

// Follows the two steps of the storage: the row gives a chain id, and the id gives the stored
// introns. The copy into a vector lets tests compare with ==.
std::vector<Intron> chain_of(const ReadChains& chains, size_t row) {
  const auto chain = chains.chain(chains.read_chain[row]);
  return {chain.begin(), chain.end()};
}

TEST(ReadChains, TextsToChains) {
  struct Case {
    std::optional<std::string> text;
    std::vector<Intron> chain;
  };
  // Numbers are taken in pairs, and pieces that do not parse are passed over. In "+-5,6,7,x8,9"
  // both "+-5" and "x8" drop out, 6 and 7 pair up, and 9 is left without a partner. In "100, 200"
  // the blank spoils the second number, so 100 stays alone. 12345678901234567890 is above the
  // int64 maximum, so 7 and 8 form the pair.
  const Case cases[] = {
      {"", {}},
      {std::nullopt, {}},
      {"100,200,300", {{100, 200}}},
      {"100,,200", {{100, 200}}},
      {"+100,-5", {{100, -5}}},
      {"100, 200", {}},
      {"12345678901234567890,7,8", {{7, 8}}},
      {"+-5,6,7,x8,9", {{6, 7}}},
      {"-", {}},
      {"1,2,3,4", {{1, 2}, {3, 4}}},
  };
  test_support::TempDir dir("chains");
  std::vector<std::optional<std::string>> rows;
  for (const Case& c : cases) rows.push_back(c.text);
  auto loaded = load_read_chains(write_introns(dir, rows));
  ASSERT_TRUE(loaded.ok()) << format_core_error(loaded.error());
  ASSERT_TRUE(loaded.value().has_value());
  // The first star unwraps the result and the second the optional, so both have to be asserted
  // before this line.
  const ReadChains& chains = **loaded;
  ASSERT_EQ(chains.read_chain.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(chain_of(chains, i), cases[i].chain) << cases[i].text.value_or("null");
  // Unspliced rows name chain 0; the chains that parse the same share an id.
  EXPECT_EQ(chains.read_chain[0], 0u);
  EXPECT_EQ(chains.read_chain[5], 0u);
  EXPECT_EQ(chains.read_chain[2], 1u);
  EXPECT_EQ(chains.read_chain[3], 1u);
  EXPECT_EQ(chains.read_chain[4], 2u);
  EXPECT_EQ(chains.read_chain[6], 3u);
  // Row 7 brings in {6,7} as chain 4, which makes row 9 the fifth distinct spliced chain.
  EXPECT_EQ(chains.read_chain[9], 5u);
  EXPECT_EQ(chains.chain_count(), 6u);
}

// Many rows over several parsing slices: ids follow the rows' first use,
// every row gets back its own chain, and each distinct chain is stored once.
TEST(ReadChains, IdsFollowFirstUseAcrossSlices) {
  std::vector<std::optional<std::string>> rows;
  // A fixed seed gives the same rows on every run. The draw uses the high bits of the state,
  // because the low bits of a generator modulo 2^64 repeat with short periods.
  uint64_t state = 99;
  auto next = [&](uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % n;
  };
  for (size_t i = 0; i < 20000; ++i) {
    // Picks 0 to 149 give null, 150 to 299 an empty text, and the rest a chain set by the pick
    // alone, so 20000 draws from 3000 values repeat many chains. Pick 301 gives "301,351"; pick
    // 302 gives "302,353,402,9999", two introns.
    const uint64_t pick = next(3000);
    if (pick < 300) rows.push_back(pick < 150 ? std::optional<std::string>() : std::string());
    else rows.push_back(std::to_string(pick) + "," + std::to_string(pick + 50 + pick % 7) +
                        (pick % 2 == 0 ? "," + std::to_string(pick + 100) + ",9999" : ""));
  }
  test_support::TempDir dir("chains_many");
  auto loaded = load_read_chains(write_introns(dir, rows));
  ASSERT_TRUE(loaded.ok()) << format_core_error(loaded.error());
  const ReadChains& chains = **loaded;
  ASSERT_EQ(chains.read_chain.size(), rows.size());
  std::map<std::vector<Intron>, uint32_t> ids;
  std::vector<Intron> parsed;
  for (size_t i = 0; i < rows.size(); ++i) {
    parsed.clear();
    if (rows[i]) parse_intron_text(*rows[i], parsed);
    uint32_t expected = 0;
    // The new id is worked out before the insertion, so the first chain gets 1 and 0 stays free
    // for unspliced rows. For a chain seen before, emplace changes nothing and returns the id it
    // already has.
    if (!parsed.empty()) expected = ids.emplace(parsed, static_cast<uint32_t>(ids.size() + 1)).first->second;
    ASSERT_EQ(chains.read_chain[i], expected) << i;
    ASSERT_EQ(chain_of(chains, i), parsed) << i;
  }
  EXPECT_EQ(chains.chain_count(), ids.size() + 1);
  EXPECT_EQ(chains.chain_starts.back(), chains.introns.size());
}

TEST(ReadChains, FilesWithoutChainsAndErrors) {
  test_support::TempDir dir("chains_files");
  auto missing = load_read_chains(dir.file("absent.parquet"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value().has_value());

  Table no_introns(TableSchema{{"read_name", ColumnType::Utf8}});
  no_introns[0].append_string("r");
  ASSERT_TRUE(write_batch_to_parquet(dir.file("plain.parquet"), no_introns).ok());
  auto absent = load_read_chains(dir.file("plain.parquet"));
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent.value().has_value());

  // A file with the column but no rows still yields a value, unlike the two cases above; its
  // single chain is the empty chain 0.
  auto zero = load_read_chains(write_introns(dir, {}));
  ASSERT_TRUE(zero.ok());
  ASSERT_TRUE(zero.value().has_value());
  EXPECT_TRUE(zero.value()->read_chain.empty());
  EXPECT_EQ(zero.value()->chain_count(), 1u);

  Table numbers(TableSchema{{"introns", ColumnType::Int64}});
  numbers[0].append(5);
  ASSERT_TRUE(write_batch_to_parquet(dir.file("numbers.parquet"), numbers).ok());
  auto wrong = load_read_chains(dir.file("numbers.parquet"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind, ErrorKind::Arrow);
  EXPECT_NE(format_core_error(wrong.error()).find("column introns must be utf8, found int64"), std::string::npos)
      << format_core_error(wrong.error());

  test_support::write_text_file(dir.file("text.parquet"), "not a parquet file");
  auto damaged = load_read_chains(dir.file("text.parquet"));
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().kind, ErrorKind::Parquet);
}

TEST(ReadChains, ManyBatchesKeepFileOrder) {
  // More rows than one reader batch: ids keep counting across batches.
  test_support::TempDir dir("chains_batches");
  std::vector<std::optional<std::string>> rows;
  for (int i = 0; i < 150000; ++i) rows.push_back(std::to_string(i % 1000) + "," + std::to_string(5000 + i % 1000));
  auto loaded = load_read_chains(write_introns(dir, rows));
  ASSERT_TRUE(loaded.ok());
  const ReadChains& chains = **loaded;
  ASSERT_EQ(chains.read_chain.size(), rows.size());
  EXPECT_EQ(chains.chain_count(), 1001u);
  // The step 997 shares no factor with 1000, so the sampled rows hit a different chain each time.
  for (size_t i = 0; i < rows.size(); i += 997)
    EXPECT_EQ(chains.read_chain[i], static_cast<uint32_t>(i % 1000) + 1) << i;
}

}  // namespace
