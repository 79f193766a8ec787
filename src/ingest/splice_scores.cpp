/*
 * Reads a tab-separated table of splice-site scores into sorted lists and finds the score at a
 * position by binary search. Each line that parses is appended to one of four lists of its
 * chromosome, chosen by strand and site type. Positions that arrive out of order are noted on the
 * way and the lists sorted once at the end, because the search needs them ascending. Lines with
 * bad fields are skipped, while a failed read or invalid UTF-8 ends the load with an error.
 */
#include "ingest/splice_scores.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>

#include "core/strfmt.h"
#include "core/text_io.h"

namespace quilvane {

namespace {

std::string_view trim_ascii(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Decimal digits only, at least one, value within [0, limit].
bool parse_digits(std::string_view text, uint64_t limit, uint64_t& value) {
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing the limit after each digit keeps the value small enough that the next multiplication
    // cannot overflow, however long the text is.
    if (value > limit) return false;
  }
  return true;
}

// One leading plus is accepted but no spaces, unlike in a score. The output is written only on
// success.
bool parse_position(std::string_view text, uint32_t& position) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  uint64_t value;
  if (!parse_digits(text, 4294967295ull, value)) return false;
  position = static_cast<uint32_t>(value);
  return true;
}

bool parse_score(std::string_view text, int32_t& score) {
  text = trim_ascii(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  uint64_t value;
  // The negative limit is one larger so that -2147483648 parses; its magnitude does not fit 32
  // bits, hence the negation in 64 bits below.
  if (!parse_digits(text, negative ? 2147483648ull : 2147483647ull, value)) return false;
  score = negative ? static_cast<int32_t>(-static_cast<int64_t>(value)) : static_cast<int32_t>(value);
  return true;
}

SiteScoreList& select_list(ChromosomeSiteScores& scores, bool minus, bool donor) {
  if (!minus) return donor ? scores.plus_donor : scores.plus_acceptor;
  return donor ? scores.minus_donor : scores.minus_acceptor;
}

const SiteScoreList& select_list(const ChromosomeSiteScores& scores, bool minus, bool donor) {
  // The cast only reuses the choice above; nothing is written, and the list goes back as const.
  return select_list(const_cast<ChromosomeSiteScores&>(scores), minus, donor);
}

// Sorts an order of indices and applies it to both lists, so that each score stays with its
// position. The sort is stable: lines with equal positions keep their file order, on which the
// lookup relies.
void sort_list(SiteScoreList& list) {
  std::vector<size_t> order(list.site_positions.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return list.site_positions[a] < list.site_positions[b]; });
  SiteScoreList sorted;
  sorted.site_positions.reserve(order.size());
  sorted.site_scores.reserve(order.size());
  for (size_t index : order) {
    sorted.site_positions.push_back(list.site_positions[index]);
    sorted.site_scores.push_back(list.site_scores[index]);
  }
  list = std::move(sorted);
}

// One line: the site is added when all five fields parse.
void add_line(std::string_view line, SpliceScoreTable& table, bool& unsorted) {
  std::string_view fields[5];
  size_t count = 0;
  size_t begin = 0;
  while (count < 5) {
    const size_t tab = line.find('\t', begin);
    // The fifth field also ends at a tab, so further columns are ignored.
    fields[count++] = line.substr(begin, tab == std::string_view::npos ? std::string_view::npos : tab - begin);
    if (tab == std::string_view::npos) break;
    begin = tab + 1;
  }
  if (count < 5) return;
  uint32_t position;
  int32_t score;
  if (!parse_position(fields[1], position)) return;
  if (fields[2] != "+" && fields[2] != "-") return;
  if (fields[3] != "D" && fields[3] != "A") return;
  if (!parse_score(fields[4], score)) return;
  // The chromosome's entry is created only here, after every field has passed, so a bad line
  // leaves no empty chromosome behind.
  SiteScoreList& list = select_list(table.sites[std::string(fields[0])], fields[2] == "-", fields[3] == "D");
  // Equal positions are in order and do not call for a sort.
  if (!list.site_positions.empty() && list.site_positions.back() > position) unsorted = true;
  list.site_positions.push_back(position);
  // Scores are held in 8 bits: 300 becomes 127 and -500 becomes -128.
  list.site_scores.push_back(static_cast<int8_t>(std::clamp(score, -128, 127)));
  ++table.site_count;
}

}  // namespace

Result<SpliceScoreTable> load_splice_scores(const std::string& path) {
  Result<LineReader> opened = LineReader::open(path, has_gzip_suffix(path));
  if (!opened.ok()) return CoreError::make(ErrorKind::Configuration, "splice scores " + opened.error().text);
  LineReader reader = std::move(opened).value();

  SpliceScoreTable table;
  bool unsorted = false;
  std::string line;
  while (true) {
    QV_ASSIGN_OR_RETURN(const bool more, reader.next(line));
    if (!more) break;
    std::string_view text = line;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!is_valid_utf8(text)) return CoreError::make(ErrorKind::Io, "stream did not contain valid UTF-8");
    add_line(text, table, unsorted);
  }

  // One step back in any list sorts them all; those already in order come out unchanged.
  if (unsorted) {
    for (auto& [name, scores] : table.sites) {
      sort_list(scores.plus_donor);
      sort_list(scores.plus_acceptor);
      sort_list(scores.minus_donor);
      sort_list(scores.minus_acceptor);
    }
  }
  return table;
}

std::optional<int8_t> splice_site_score(const SpliceScoreTable& table, std::string_view chromosome, bool minus,
                                        bool donor, int64_t position) {
  if (table.sites.empty()) return std::nullopt;
  auto found = table.sites.find(std::string(chromosome));
  if (found == table.sites.end()) return std::nullopt;
  // The two sides are equal for a plus acceptor and a minus donor. At position 1000 these look up
  // 999, while a plus donor and a minus acceptor look up 1000.
  const int64_t key = (minus == donor) ? position - 1 : position;
  // Checked before the cast to 32 bits, which would otherwise wrap to some other position and
  // could return its score.
  if (key < 0 || key > 4294967295ll) return std::nullopt;
  const SiteScoreList& list = select_list(found->second, minus, donor);
  if (list.site_positions.empty()) return std::nullopt;
  // The entry just before the upper bound is the last of several equal positions, so the latest
  // line in the file wins among duplicates.
  const auto after = std::upper_bound(list.site_positions.begin(), list.site_positions.end(),
                                      static_cast<uint32_t>(key));
  if (after == list.site_positions.begin()) return std::nullopt;
  const size_t index = static_cast<size_t>(after - list.site_positions.begin()) - 1;
  if (list.site_positions[index] != static_cast<uint32_t>(key)) return std::nullopt;
  return list.site_scores[index];
}

}  // namespace quilvane
