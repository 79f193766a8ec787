#include "ingest/splice_scores.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>

#include "core/strfmt.h"

namespace quilvane {

namespace {

// The text after the last "." of the file name, unless that dot starts it.
std::string_view file_extension(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool valid_utf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    uint32_t min_value;
    uint32_t value;
    if ((byte & 0xe0) == 0xc0) {
      extra = 1, min_value = 0x80, value = byte & 0x1f;
    } else if ((byte & 0xf0) == 0xe0) {
      extra = 2, min_value = 0x800, value = byte & 0x0f;
    } else if ((byte & 0xf8) == 0xf0) {
      extra = 3, min_value = 0x10000, value = byte & 0x07;
    } else {
      return false;
    }
    if (i + extra >= n) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      value = value << 6 | (next & 0x3f);
    }
    if (value < min_value || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

// Reads a file as a byte stream, plain or through gzip (concatenated members
// one after another).
class ByteSource {
 public:
  ~ByteSource() {
    if (gz_ != nullptr) gzclose(gz_);
    if (plain_ != nullptr) std::fclose(plain_);
  }

  Status open(const std::string& path, bool gzip) {
    gzip_ = gzip;
    if (gzip) {
      gz_ = gzopen(path.c_str(), "rb");
      if (gz_ == nullptr) return CoreError::make(ErrorKind::Configuration, strfmt("splice scores {}: {}", path, std::strerror(errno)));
      gzbuffer(gz_, 32 * 1024);
    } else {
      plain_ = std::fopen(path.c_str(), "rb");
      if (plain_ == nullptr)
        return CoreError::make(ErrorKind::Configuration, strfmt("splice scores {}: {}", path, std::strerror(errno)));
    }
    return ok_status();
  }

  // Bytes read into `buffer`, 0 at the end of the stream.
  Result<size_t> read(char* buffer, size_t capacity) {
    if (gzip_) {
      const int got = gzread(gz_, buffer, static_cast<unsigned>(capacity));
      if (got < 0) {
        int code = 0;
        const char* message = gzerror(gz_, &code);
        return CoreError::make(ErrorKind::Io, message != nullptr ? message : "gzip read error");
      }
      if (got > 0 && !checked_header_) {
        checked_header_ = true;
        if (gzdirect(gz_)) return CoreError::make(ErrorKind::Io, "invalid gzip header");
      }
      return static_cast<size_t>(got);
    }
    const size_t got = std::fread(buffer, 1, capacity, plain_);
    if (got == 0 && std::ferror(plain_)) return CoreError::from_errno(errno);
    return got;
  }

 private:
  bool gzip_ = false;
  bool checked_header_ = false;
  gzFile gz_ = nullptr;
  FILE* plain_ = nullptr;
};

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
    if (value > limit) return false;
  }
  return true;
}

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
  if (!parse_digits(text, negative ? 2147483648ull : 2147483647ull, value)) return false;
  score = negative ? static_cast<int32_t>(-static_cast<int64_t>(value)) : static_cast<int32_t>(value);
  return true;
}

SiteScoreList& select_list(ChromosomeSiteScores& scores, bool minus, bool donor) {
  if (!minus) return donor ? scores.plus_donor : scores.plus_acceptor;
  return donor ? scores.minus_donor : scores.minus_acceptor;
}

const SiteScoreList& select_list(const ChromosomeSiteScores& scores, bool minus, bool donor) {
  return select_list(const_cast<ChromosomeSiteScores&>(scores), minus, donor);
}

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
  SiteScoreList& list = select_list(table.sites[std::string(fields[0])], fields[2] == "-", fields[3] == "D");
  if (!list.site_positions.empty() && list.site_positions.back() > position) unsorted = true;
  list.site_positions.push_back(position);
  list.site_scores.push_back(static_cast<int8_t>(std::clamp(score, -128, 127)));
  ++table.site_count;
}

}  // namespace

Result<SpliceScoreTable> load_splice_scores(const std::string& path) {
  ByteSource source;
  QV_TRY(source.open(path, file_extension(path) == "gz"));

  SpliceScoreTable table;
  bool unsorted = false;
  std::vector<char> buffer(1 << 20);
  std::string pending;
  auto handle_line = [&](std::string_view line) -> Status {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!valid_utf8(line)) return CoreError::make(ErrorKind::Io, "stream did not contain valid UTF-8");
    add_line(line, table, unsorted);
    return ok_status();
  };
  while (true) {
    QV_ASSIGN_OR_RETURN(size_t got, source.read(buffer.data(), buffer.size()));
    if (got == 0) break;
    std::string_view block(buffer.data(), got);
    size_t begin = 0;
    while (true) {
      const size_t newline = block.find('\n', begin);
      if (newline == std::string_view::npos) {
        pending.append(block.substr(begin));
        break;
      }
      if (pending.empty()) {
        QV_TRY(handle_line(block.substr(begin, newline - begin)));
      } else {
        pending.append(block.substr(begin, newline - begin));
        QV_TRY(handle_line(pending));
        pending.clear();
      }
      begin = newline + 1;
    }
  }
  if (!pending.empty()) QV_TRY(handle_line(pending));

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
  const int64_t key = (minus == donor) ? position - 1 : position;
  if (key < 0 || key > 4294967295ll) return std::nullopt;
  const SiteScoreList& list = select_list(found->second, minus, donor);
  if (list.site_positions.empty()) return std::nullopt;
  const auto after = std::upper_bound(list.site_positions.begin(), list.site_positions.end(),
                                      static_cast<uint32_t>(key));
  if (after == list.site_positions.begin()) return std::nullopt;
  const size_t index = static_cast<size_t>(after - list.site_positions.begin()) - 1;
  if (list.site_positions[index] != static_cast<uint32_t>(key)) return std::nullopt;
  return list.site_scores[index];
}

}  // namespace quilvane
