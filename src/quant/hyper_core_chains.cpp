// Read chains: the `introns` column of observed.parquet, each distinct chain
// stored once and every read naming its chain by id.
#include <algorithm>
#include <array>
#include <charconv>

#include "core/pool.h"
#include "core/strfmt.h"
#include "io/parquet_io.h"
#include "quant/hyper_core.h"

namespace quilvane {

namespace {

// An optional single sign, then digits only, within 64 bits.
std::optional<int64_t> parse_signed(std::string_view piece) {
  std::string_view digits = piece;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  // from_chars takes a leading "-" itself but no "+".
  std::string_view text = piece.front() == '+' ? digits : piece;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <typename Visit>
void for_each_value(std::string_view text, Visit&& visit) {
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (std::optional<int64_t> value = parse_signed(piece)) visit(*value);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

size_t hash_chain(std::span<const Intron> introns) {
  uint64_t h = introns.size();
  for (const Intron& intron : introns)
    h = hash_combine(hash_combine(h, static_cast<uint64_t>(intron.first)), static_cast<uint64_t>(intron.second));
  return static_cast<size_t>(h);
}

// One shard of the chain interning: its distinct chains stored flat, each
// with its hash, the first row that names it and (once known) its id, and
// an open-addressing index over them.
struct ChainShard {
  std::vector<Intron> introns;
  std::vector<uint64_t> starts{0};
  std::vector<size_t> hashes;
  std::vector<uint64_t> first;
  std::vector<uint32_t> number;
  std::vector<uint32_t> slots;
  static constexpr uint32_t kEmpty = UINT32_MAX;

  size_t size() const { return hashes.size(); }
  std::span<const Intron> chain(uint32_t e) const {
    return {introns.data() + starts[e], static_cast<size_t>(starts[e + 1] - starts[e])};
  }
  uint32_t find_or_add(std::span<const Intron> chain_introns, size_t hash, uint64_t row) {
    if (2 * (size() + 1) > slots.size()) grow();
    const size_t mask = slots.size() - 1;
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      const uint32_t e = slots[slot];
      if (e == kEmpty) {
        const auto added = static_cast<uint32_t>(size());
        slots[slot] = added;
        introns.insert(introns.end(), chain_introns.begin(), chain_introns.end());
        starts.push_back(introns.size());
        hashes.push_back(hash);
        first.push_back(row);
        number.push_back(0);
        return added;
      }
      if (hashes[e] == hash && std::ranges::equal(chain(e), chain_introns)) return e;
    }
  }
  void grow() {
    std::vector<uint32_t> grown(std::max<size_t>(64, 2 * slots.size()), kEmpty);
    const size_t mask = grown.size() - 1;
    for (uint32_t e = 0; e < size(); ++e) {
      size_t slot = hashes[e] & mask;
      while (grown[slot] != kEmpty) slot = (slot + 1) & mask;
      grown[slot] = e;
    }
    slots = std::move(grown);
  }
};
// Shards of the interning: the top bits of a chain's (mixed) hash pick one;
// a row names its chain by shard (high bits) and entry (low bits) until the
// chains are numbered.
constexpr size_t kChainShards = 64;
constexpr uint32_t kChainShardShift = 26;
size_t chain_shard(size_t hash) { return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ull) >> 58); }

// The parsed rows of one slice of a batch: their introns one after the
// other, where each row's end, and each row's chain hash.
struct ParsedRows {
  std::vector<Intron> introns;
  std::vector<size_t> row_ends;
  std::vector<size_t> hashes;
  std::array<std::vector<uint32_t>, kChainShards> by_shard;  // spliced rows by shard, in order
};
// Rows per parsing task: fixed, so the work does not depend on the pool.
constexpr size_t kParseRows = 4096;

}  // namespace

void parse_position_list(std::string_view text, std::vector<int64_t>& out) {
  out.clear();
  for_each_value(text, [&](int64_t value) { out.push_back(value); });
}

void parse_intron_text(std::string_view text, std::vector<Intron>& out) {
  out.clear();
  bool have_first = false;
  int64_t first = 0;
  for_each_value(text, [&](int64_t value) {
    if (have_first) out.emplace_back(first, value);
    else first = value;
    have_first = !have_first;
  });
}

Result<std::optional<ReadChains>> load_read_chains(const std::string& observed_path) {
  ReadChains chains;
  // Until the chains are numbered a row names its chain by shard and entry
  // (plus one; 0 is the empty chain).
  std::vector<ChainShard> shards(kChainShards);
  std::vector<ParsedRows> parsed;
  const ColumnSpec column{"introns", ColumnType::Utf8, true};
  QV_ASSIGN_OR_RETURN(
      NamedColumnsRead read,
      read_named_columns(observed_path, std::span(&column, 1), [&](const NamedColumnBatch& batch) {
        const NamedColumnBatch::Column& texts = batch.columns[0];
        // The texts are parsed on the worker pool, slice by slice; then each
        // shard interns its chains in row order.
        const size_t slices = (batch.rows + kParseRows - 1) / kParseRows;
        if (parsed.size() < slices) parsed.resize(slices);
        global_pool().parallel_for(0, slices, 1, [&](size_t begin, size_t end) {
          std::vector<Intron> introns;
          for (size_t slice = begin; slice < end; ++slice) {
            ParsedRows& rows = parsed[slice];
            rows.introns.clear();
            rows.row_ends.clear();
            rows.hashes.clear();
            for (std::vector<uint32_t>& list : rows.by_shard) list.clear();
            const size_t last = std::min(batch.rows, (slice + 1) * kParseRows);
            for (size_t row = slice * kParseRows; row < last; ++row) {
              introns.clear();
              if (texts.valid[row]) parse_intron_text(texts.texts[row], introns);
              rows.introns.insert(rows.introns.end(), introns.begin(), introns.end());
              rows.row_ends.push_back(rows.introns.size());
              rows.hashes.push_back(hash_chain(introns));
              if (!introns.empty())
                rows.by_shard[chain_shard(rows.hashes.back())].push_back(static_cast<uint32_t>(rows.hashes.size() - 1));
            }
          }
        });
        const size_t base = chains.read_chain.size();
        chains.read_chain.resize(base + batch.rows, 0);
        global_pool().parallel_for(0, kChainShards, 1, [&](size_t begin, size_t end) {
          for (size_t s = begin; s < end; ++s) {
            for (size_t slice = 0; slice < slices; ++slice) {
              const ParsedRows& rows = parsed[slice];
              for (const uint32_t r : rows.by_shard[s]) {
                const size_t from = r == 0 ? 0 : rows.row_ends[r - 1];
                const size_t row = base + slice * kParseRows + r;
                const std::span<const Intron> introns(rows.introns.data() + from, rows.row_ends[r] - from);
                const uint32_t e = shards[s].find_or_add(introns, rows.hashes[r], row);
                chains.read_chain[row] = (static_cast<uint32_t>(s) << kChainShardShift | e) + 1;
              }
            }
          }
        });
      }));
  if (read.outcome != NamedColumnsOutcome::Read) return std::optional<ReadChains>();
  parsed = {};

  // Chain ids 1, 2, ... in the order the rows first name them.
  const size_t n_rows = chains.read_chain.size();
  const size_t n_blocks = (n_rows + kParseRows - 1) / kParseRows;
  const auto shard_entry = [&](uint32_t packed) -> std::pair<ChainShard&, uint32_t> {
    return {shards[(packed - 1) >> kChainShardShift], (packed - 1) & ((uint32_t{1} << kChainShardShift) - 1)};
  };
  const auto is_first = [&](size_t row) {
    const uint32_t packed = chains.read_chain[row];
    if (packed == 0) return false;
    auto [shard, e] = shard_entry(packed);
    return shard.first[e] == row;
  };
  std::vector<uint64_t> new_before(n_blocks + 1, 0);
  global_pool().parallel_for(0, n_blocks, 1, [&](size_t begin, size_t end) {
    for (size_t b = begin; b < end; ++b)
      for (size_t row = b * kParseRows; row < std::min(n_rows, (b + 1) * kParseRows); ++row)
        new_before[b + 1] += is_first(row) ? 1 : 0;
  });
  for (size_t b = 0; b < n_blocks; ++b) new_before[b + 1] += new_before[b];
  const size_t n_chains = new_before[n_blocks] + 1;
  std::vector<uint64_t> lengths(n_chains, 0);
  global_pool().parallel_for(0, n_blocks, 1, [&](size_t begin, size_t end) {
    for (size_t b = begin; b < end; ++b) {
      uint64_t next = new_before[b] + 1;
      for (size_t row = b * kParseRows; row < std::min(n_rows, (b + 1) * kParseRows); ++row) {
        if (!is_first(row)) continue;
        auto [shard, e] = shard_entry(chains.read_chain[row]);
        shard.number[e] = static_cast<uint32_t>(next);
        lengths[next] = shard.starts[e + 1] - shard.starts[e];
        ++next;
      }
    }
  });
  chains.chain_starts.assign(n_chains + 1, 0);
  for (size_t id = 1; id < n_chains; ++id) chains.chain_starts[id + 1] = chains.chain_starts[id] + lengths[id];
  lengths = {};
  chains.introns.resize(chains.chain_starts[n_chains]);
  global_pool().parallel_for(0, kChainShards, 1, [&](size_t begin, size_t end) {
    for (size_t s = begin; s < end; ++s) {
      ChainShard& shard = shards[s];
      for (size_t e = 0; e < shard.number.size(); ++e)
        std::copy(shard.introns.begin() + static_cast<std::ptrdiff_t>(shard.starts[e]),
                  shard.introns.begin() + static_cast<std::ptrdiff_t>(shard.starts[e + 1]),
                  chains.introns.begin() + static_cast<std::ptrdiff_t>(chains.chain_starts[shard.number[e]]));
      shard.introns = {};
    }
  });
  global_pool().parallel_for(0, n_blocks, 1, [&](size_t begin, size_t end) {
    for (size_t row = begin * kParseRows; row < std::min(n_rows, end * kParseRows); ++row) {
      uint32_t& packed = chains.read_chain[row];
      if (packed == 0) continue;
      auto [shard, e] = shard_entry(packed);
      packed = shard.number[e];
    }
  });
  return std::optional<ReadChains>(std::move(chains));
}

}  // namespace quilvane
