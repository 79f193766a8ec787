// Known splice junctions from nine-column junction tables, and the
// short-read splice-position index derived from them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/logger.h"
#include "core/strfmt.h"
#include "core/text_io.h"
#include "index/annotation_index.h"

namespace quilvane {

namespace {


// A numeric field, 0 when it does not parse or lies outside [low, high].
int64_t numeric_field(std::string_view field, int64_t low, int64_t high) {
  // Text that is not a whole decimal number and a number out of bounds both become 0, so a code of
  // 200 under the bounds -128..127 reads as 0 instead of wrapping to -56 in the caller's int8_t
  // cast.
  std::optional<int64_t> value = parse_signed_decimal(field);
  if (!value || *value < low || *value > high) return 0;
  return *value;
}

// A signed sum overflows only when both operands share a sign, so b's sign alone tells which limit
// was crossed: the maximum plus 1 stays at the maximum, the minimum plus -1 at the minimum.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

// Both ends have to match exactly; there is no tolerance here. The pointer refers into `set`, so
// it is good only while the set lives and keeps that entry; null means the chromosome or the span
// is unknown.
const KnownJunction* find_known_junction(const KnownJunctionSet& set, std::string_view chromosome, int64_t start,
                                         int64_t end) {
  auto spans = set.by_chromosome.find(chromosome);
  if (spans == set.by_chromosome.end()) return nullptr;
  auto it = spans->second.find(JunctionSpan{start, end});
  return it == spans->second.end() ? nullptr : &it->second;
}

// The binary search relies on each list being ascending, which build_short_read_splice_sites
// ensures. Its tolerance of 2 bases is already in the stored positions, so the exact position is
// looked up.
bool has_short_read_splice_site(const ShortReadSpliceSites& sites, std::string_view chromosome, int64_t position) {
  auto it = sites.by_chromosome.find(chromosome);
  return it != sites.by_chromosome.end() && std::binary_search(it->second.begin(), it->second.end(), position);
}

Result<KnownJunctionSet> read_sj_file(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::string text, read_lines_file(path));
  if (!is_valid_utf8(text)) return CoreError::make(ErrorKind::Io, strfmt("{}: not valid UTF-8 text", path));

  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  KnownJunctionSet set;
  std::string_view rest(text);
  // These are views into `text`, which therefore has to outlive the loop; the chromosome is copied
  // into a string before it becomes a map key.
  std::string_view fields[9];
  while (!rest.empty()) {
    const size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

    size_t count = 0;
    size_t begin = 0;
    while (count < 9) {
      const size_t tab = line.find('\t', begin);
      // Empty fields count, so two tabs in a row hold one between them. Splitting stops at the
      // ninth field, and any columns after it are ignored.
      fields[count++] = line.substr(begin, tab == std::string_view::npos ? std::string_view::npos : tab - begin);
      if (tab == std::string_view::npos) break;
      begin = tab + 1;
    }
    // A blank line yields one empty field and is skipped here, as is any line with fewer than
    // nine.
    if (count < 9) continue;

    // A start or end that does not parse becomes 0, and the line is still kept under that span.
    const JunctionSpan span{numeric_field(fields[1], kMin64, kMax64), numeric_field(fields[2], kMin64, kMax64)};
    KnownJunction junction;
    junction.strand_code = static_cast<int8_t>(numeric_field(fields[3], -128, 127));
    junction.motif_code = static_cast<int8_t>(numeric_field(fields[4], -128, 127));
    junction.annotated = fields[5] == "1";
    junction.unique_reads = numeric_field(fields[6], kMin64, kMax64);
    junction.multi_reads = numeric_field(fields[7], kMin64, kMax64);

    auto chromosome = set.by_chromosome.find(fields[0]);
    if (chromosome == set.by_chromosome.end())
      chromosome = set.by_chromosome.emplace(std::string(fields[0]), decltype(chromosome->second){}).first;
    // A repeated key within one table takes the later line's values.
    if (chromosome->second.insert_or_assign(span, junction).second) ++set.size;
  }
  return set;
}

Result<KnownJunctionSet> merge_known_junction_files(const std::vector<std::string>& paths) {
  KnownJunctionSet merged;
  for (const std::string& path : paths) {
    QV_ASSIGN_OR_RETURN(KnownJunctionSet table, read_sj_file(path));
    for (auto& [chromosome, spans] : table.by_chromosome) {
      auto target = merged.by_chromosome.find(chromosome);
      if (target == merged.by_chromosome.end())
        target = merged.by_chromosome.emplace(chromosome, decltype(target->second){}).first;
      for (const auto& [span, junction] : spans) {
        // try_emplace leaves an existing entry untouched, which is what preserves the first
        // table's strand and motif codes; only the counts and the flag are merged below.
        auto [it, inserted] = target->second.try_emplace(span, junction);
        if (inserted) {
          ++merged.size;
          continue;
        }
        // Counts add up; absurd values saturate instead of overflowing.
        it->second.unique_reads = saturating_add(it->second.unique_reads, junction.unique_reads);
        it->second.multi_reads = saturating_add(it->second.multi_reads, junction.multi_reads);
        it->second.annotated = it->second.annotated || junction.annotated;
      }
    }
  }
  return merged;
}

ShortReadSpliceSites build_short_read_splice_sites(const KnownJunctionSet& junctions) {
  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  ShortReadSpliceSites sites;
  for (const auto& [chromosome, spans] : junctions.by_chromosome) {
    std::vector<int64_t>& positions = sites.by_chromosome[chromosome];
    // Two ends times five offsets is the most a junction can add.
    positions.reserve(spans.size() * 10);
    // A junction 100..200 gives 98..102 and 198..202.
    for (const auto& [span, junction] : spans)
      for (int64_t end : {span.start, span.end})
        for (int64_t offset = -2; offset <= 2; ++offset) {
          // Positions that would leave the 64-bit range do not exist.
          if ((offset < 0 && end < kMin64 - offset) || (offset > 0 && end > kMax64 - offset)) continue;
          positions.push_back(end + offset);
        }
    std::sort(positions.begin(), positions.end());
    // Close junctions share positions: ends at 100 and 101 leave 98..103, six values instead of
    // ten. Sorting first puts the equal ones side by side, as std::unique needs.
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    sites.size += positions.size();
  }
  return sites;
}

Result<std::shared_ptr<const KnownJunctionSet>> load_known_junctions(AnnotationIndex& index,
                                                                     const std::vector<std::string>& paths) {
  // No paths is a success holding a null pointer, so callers have to test the pointer; the index
  // is left as it was.
  if (paths.empty()) return std::shared_ptr<const KnownJunctionSet>();
  QV_ASSIGN_OR_RETURN(KnownJunctionSet junctions, merge_known_junction_files(paths));
  log_info("[Quilvane] Loaded {} known splice junctions from {} files", junctions.size, paths.size());

  if (index.config.max_splice_dist < index.config.max_extended_snap) {
    ShortReadSpliceSites sites = build_short_read_splice_sites(junctions);
    log_info("[Quilvane] Built SR splice position index: {} positions (±2 bp fuzzy) for Layer 3 gating", sites.size);
    index.short_read_splice_sites = std::move(sites);
  }
  // The junctions are moved out last, after the log line and the splice sites have read them.
  return std::make_shared<const KnownJunctionSet>(std::move(junctions));
}

}  // namespace quilvane
