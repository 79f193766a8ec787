// Read chains: the `introns` column of observed.parquet, each distinct chain
// stored once and every read naming its chain by id.
#include <algorithm>
#include <charconv>
#include <unordered_set>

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

// A parsed chain with its hash, computed where it was parsed.
struct HashedChain {
  std::span<const Intron> introns;
  size_t hash;
};

// Interning of chains by their introns: the set holds chain ids and looks
// them up by content, so each distinct chain is stored once, in the flat list.
struct ChainKeyHash {
  using is_transparent = void;
  const ReadChains* chains;
  size_t operator()(const HashedChain& chain) const { return chain.hash; }
  size_t operator()(uint32_t id) const { return hash_chain(chains->chain(id)); }
};
struct ChainKeyEqual {
  using is_transparent = void;
  const ReadChains* chains;
  static bool same(std::span<const Intron> a, std::span<const Intron> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  bool operator()(uint32_t a, uint32_t b) const { return a == b; }
  bool operator()(uint32_t a, const HashedChain& b) const { return same(chains->chain(a), b.introns); }
  bool operator()(const HashedChain& a, uint32_t b) const { return same(a.introns, chains->chain(b)); }
};

// The parsed rows of one slice of a batch: their introns one after the
// other, where each row's end, and each row's chain hash.
struct ParsedRows {
  std::vector<Intron> introns;
  std::vector<size_t> row_ends;
  std::vector<size_t> hashes;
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
  std::unordered_set<uint32_t, ChainKeyHash, ChainKeyEqual> interned(64, ChainKeyHash{&chains},
                                                                      ChainKeyEqual{&chains});
  interned.insert(0);
  std::vector<ParsedRows> parsed;
  const ColumnSpec column{"introns", ColumnType::Utf8, true};
  QV_ASSIGN_OR_RETURN(
      NamedColumnsRead read,
      read_named_columns(observed_path, std::span(&column, 1), [&](const NamedColumnBatch& batch) {
        const NamedColumnBatch::Column& texts = batch.columns[0];
        // The texts are parsed on the worker pool, slice by slice; the
        // interning that numbers the chains stays in file order.
        const size_t slices = (batch.rows + kParseRows - 1) / kParseRows;
        if (parsed.size() < slices) parsed.resize(slices);
        global_pool().parallel_for(0, slices, 1, [&](size_t begin, size_t end) {
          std::vector<Intron> introns;
          for (size_t slice = begin; slice < end; ++slice) {
            ParsedRows& rows = parsed[slice];
            rows.introns.clear();
            rows.row_ends.clear();
            rows.hashes.clear();
            const size_t last = std::min(batch.rows, (slice + 1) * kParseRows);
            for (size_t row = slice * kParseRows; row < last; ++row) {
              introns.clear();
              if (texts.valid[row]) parse_intron_text(texts.texts[row], introns);
              rows.introns.insert(rows.introns.end(), introns.begin(), introns.end());
              rows.row_ends.push_back(rows.introns.size());
              rows.hashes.push_back(hash_chain(introns));
            }
          }
        });
        for (size_t slice = 0; slice < slices; ++slice) {
          const ParsedRows& rows = parsed[slice];
          size_t first = 0;
          for (size_t r = 0; r < rows.row_ends.size(); ++r) {
            const std::span<const Intron> introns(rows.introns.data() + first, rows.row_ends[r] - first);
            first = rows.row_ends[r];
            if (introns.empty()) {
              chains.read_chain.push_back(0);
              continue;
            }
            auto found = interned.find(HashedChain{introns, rows.hashes[r]});
            if (found != interned.end()) {
              chains.read_chain.push_back(*found);
              continue;
            }
            const auto id = static_cast<uint32_t>(chains.chain_count());
            chains.introns.insert(chains.introns.end(), introns.begin(), introns.end());
            chains.chain_starts.push_back(chains.introns.size());
            interned.insert(id);
            chains.read_chain.push_back(id);
          }
        }
      }));
  if (read.outcome != NamedColumnsOutcome::Read) return std::optional<ReadChains>();
  return std::optional<ReadChains>(std::move(chains));
}

}  // namespace quilvane
