// GTF reading: gene, transcript, exon, CDS and UTR lines into records, the
// transcript order, records derived for ids that have no line of their own,
// and the length and gene filters.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/logger.h"
#include "core/text_io.h"
#include "index_build/gtf_to_parquet.h"

namespace quilvane {

// ---- TextArena --------------------------------------------------------------

std::string_view TextArena::store(std::string_view text) {
  if (text.empty()) return {};
  if (blocks_.empty() || block_size_ - block_used_ < text.size()) {
    const size_t size = std::max<size_t>(size_t{1} << 20, text.size());
    blocks_.push_back(std::make_unique<char[]>(size));
    block_size_ = size;
    block_used_ = 0;
  }
  char* target = blocks_.back().get() + block_used_;
  std::memcpy(target, text.data(), text.size());
  block_used_ += text.size();
  return {target, text.size()};
}

std::string_view TextArena::intern(std::string_view text) {
  auto found = interned_.find(text);
  if (found != interned_.end()) return *found;
  const std::string_view stored = store(text);
  interned_.insert(stored);
  return stored;
}

const std::string_view* GtfAttributes::find(std::string_view key) const {
  auto at = std::lower_bound(pairs.begin(), pairs.end(), key,
                             [](const GtfAttribute& pair, std::string_view k) { return pair.key < k; });
  if (at == pairs.end() || at->key != key) return nullptr;
  return &at->value;
}

namespace {

constexpr size_t kReadBufferSize = size_t{1} << 20;
constexpr int64_t kHighestPosition = std::numeric_limits<int32_t>::max();
// Skipped lines named one by one; past these, only their number is told.
constexpr int64_t kNamedSkippedLines = 20;

// ---- text helpers -----------------------------------------------------------

// Length of a Unicode White_Space character at the start of `text`, or 0.
size_t leading_space(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (n == 0) return 0;
  if (p[0] == ' ' || (p[0] >= 0x09 && p[0] <= 0x0D)) return 1;
  if (p[0] < 0x80) return 0;
  if (n >= 2 && p[0] == 0xC2 && (p[1] == 0x85 || p[1] == 0xA0)) return 2;
  if (n >= 3) {
    if (p[0] == 0xE1 && p[1] == 0x9A && p[2] == 0x80) return 3;
    if (p[0] == 0xE2 && p[1] == 0x80 && (p[2] <= 0x8A || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF))
      return p[2] >= 0x80 ? 3 : 0;
    if (p[0] == 0xE2 && p[1] == 0x81 && p[2] == 0x9F) return 3;
    if (p[0] == 0xE3 && p[1] == 0x80 && p[2] == 0x80) return 3;
  }
  return 0;
}

// Length of a Unicode White_Space character at the end of `text`, or 0. The
// text is valid UTF-8, so a matching byte sequence is a whole character.
size_t trailing_space(std::string_view text) {
  const size_t n = text.size();
  if (n == 0) return 0;
  const auto last = static_cast<unsigned char>(text[n - 1]);
  if (last == ' ' || (last >= 0x09 && last <= 0x0D)) return 1;
  if (last < 0x80) return 0;
  if (n >= 2 && leading_space(text.substr(n - 2)) == 2) return 2;
  if (n >= 3 && leading_space(text.substr(n - 3)) == 3) return 3;
  return 0;
}

std::string_view trim(std::string_view text) {
  while (size_t k = leading_space(text)) text.remove_prefix(k);
  while (size_t k = trailing_space(text)) text.remove_suffix(k);
  return text;
}

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// Whether the character at `at` follows an odd run of backslashes that
// starts at or after `from`.
bool is_escaped(const char* data, size_t from, size_t at) {
  size_t k = at;
  while (k > from && data[k - 1] == '\\') --k;
  return (at - k) % 2 == 1;
}

// End of the attribute piece that starts at `at`: the next ";" outside
// double quotes, or the end of the column. Inside quotes a backslash escapes
// the next character, so \" does not close them. An unclosed quote runs to
// the end.
size_t piece_end(const char* data, size_t n, size_t at) {
  for (;;) {
    const void* semicolon = std::memchr(data + at, ';', n - at);
    const size_t stop = semicolon ? static_cast<const char*>(semicolon) - data : n;
    const void* quote = std::memchr(data + at, '"', stop - at);
    if (quote == nullptr) return stop;
    const size_t opened = static_cast<const char*>(quote) - data + 1;
    size_t closing = opened;
    for (;;) {
      const void* next = std::memchr(data + closing, '"', n - closing);
      if (next == nullptr) return n;
      closing = static_cast<const char*>(next) - data;
      if (!is_escaped(data, opened, closing)) break;
      ++closing;
    }
    at = closing + 1;
  }
}

// The character a percent code at the start of `text` stands for: only the
// four that post_gtf writes for a quote, percent sign, semicolon or backslash
// of a value (common GTF readers end a value at the first quote or
// semicolon); 0 for anything else, which stays as it is.
char percent_decoded(std::string_view text) {
  if (text.size() < 3 || text[0] != '%') return 0;
  const std::string_view code = text.substr(1, 2);
  if (code == "22") return '"';
  if (code == "25") return '%';
  if (code == "3B") return ';';
  if (code == "5C") return '\\';
  return 0;
}

// An attribute value: trimmed and without its enclosing double quotes, with
// the percent codes above decoded. In a quoted value \" and \\ stand for a
// quote and a backslash of the value. A value that changes is written into
// `unescaped`, which must have room for it (no reallocation), and the view
// points there.
std::string_view value_text(std::string_view text, std::string& unescaped) {
  text = trim(text);
  const bool escapes = !text.empty() && text.front() == '"' && text.find('\\') != std::string_view::npos;
  if (!escapes && text.find('%') == std::string_view::npos) return strip_quotes(text);
  if (escapes) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"' && !is_escaped(text.data(), 0, text.size() - 1)) text.remove_suffix(1);
  } else {
    text = strip_quotes(text);
  }
  const size_t begin = unescaped.size();
  for (size_t i = 0; i < text.size(); ++i) {
    if (escapes && text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
      unescaped.push_back(text[++i]);
    } else if (const char decoded = percent_decoded(text.substr(i))) {
      unescaped.push_back(decoded);
      i += 2;
    } else {
      unescaped.push_back(text[i]);
    }
  }
  return std::string_view(unescaped).substr(begin);
}

// Collects the attribute pairs of column 9 in line order (repeats included).
// A ";" inside double quotes belongs to the value. Decoded values are held
// in `unescaped` until the next call.
void collect_pairs(std::string_view column, std::vector<GtfAttribute>& pairs, std::string& unescaped) {
  pairs.clear();
  unescaped.clear();
  unescaped.reserve(column.size());  // the values never grow by decoding
  const char* data = column.data();
  const size_t n = column.size();
  size_t begin = 0;
  while (begin <= n) {
    const size_t at = piece_end(data, n, begin);
    const std::string_view piece = trim(column.substr(begin, at - begin));
    if (!piece.empty()) {
      const size_t blank = piece.find(' ');
      if (blank != std::string_view::npos) {
        pairs.push_back({strip_quotes(trim(piece.substr(0, blank))), value_text(piece.substr(blank + 1), unescaped)});
      }
    }
    if (at >= n) break;
    begin = at + 1;
  }
}

std::string_view last_value(const std::vector<GtfAttribute>& pairs, std::string_view key) {
  for (size_t i = pairs.size(); i-- > 0;) {
    if (pairs[i].key == key) return pairs[i].value;
  }
  return {};
}

// Sorts the pairs by key and keeps, for a repeated key, the later value.
void sort_unique_pairs(std::vector<GtfAttribute>& pairs) {
  // Short lists: a stable insertion sort keeps equal keys in line order.
  for (size_t i = 1; i < pairs.size(); ++i) {
    GtfAttribute moving = pairs[i];
    size_t j = i;
    while (j > 0 && moving.key < pairs[j - 1].key) {
      pairs[j] = pairs[j - 1];
      --j;
    }
    pairs[j] = moving;
  }
  size_t out = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i + 1 < pairs.size() && pairs[i + 1].key == pairs[i].key) continue;
    pairs[out++] = pairs[i];
  }
  pairs.resize(out);
}

// Copies sorted unique pairs into the arena. Keys are interned; lines of one
// kind list the same keys in the same order, so the key at each place is
// first compared with the one the previous line had there.
struct KeyCache {
  std::vector<std::string_view> by_place;
};

GtfAttributes store_pairs(const std::vector<GtfAttribute>& pairs, TextArena& texts, KeyCache& keys) {
  GtfAttributes attributes;
  attributes.pairs.reserve(pairs.size());
  if (keys.by_place.size() < pairs.size()) keys.by_place.resize(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    std::string_view& known = keys.by_place[i];
    if (known.data() == nullptr || known != pairs[i].key) known = texts.intern(pairs[i].key);
    attributes.pairs.push_back({known, texts.store(pairs[i].value)});
  }
  return attributes;
}

// Keeps only the pairs of `shared` that `line_pairs` (sorted, unique) has
// with the same value.
void intersect_pairs(GtfAttributes& shared, const std::vector<GtfAttribute>& line_pairs) {
  size_t out = 0;
  size_t j = 0;
  for (size_t i = 0; i < shared.pairs.size(); ++i) {
    const GtfAttribute& pair = shared.pairs[i];
    while (j < line_pairs.size() && line_pairs[j].key < pair.key) ++j;
    if (j < line_pairs.size() && line_pairs[j].key == pair.key && line_pairs[j].value == pair.value)
      shared.pairs[out++] = pair;
  }
  shared.pairs.resize(out);
}

// Returns the last stored copy when the same text comes again, which it does
// line after line for chromosome, strand and ids.
struct StoredTextCache {
  std::string_view last;
  bool interned = false;
  std::string_view get(std::string_view text, TextArena& texts) {
    if (!last.empty() && text == last) return last;
    last = interned ? texts.intern(text) : texts.store(text);
    return last;
  }
};

// ---- line reading -----------------------------------------------------------

class GtfLineReader {
 public:
  GtfLineReader(int fd) : fd_(fd), capacity_(kReadBufferSize), buffer_(std::make_unique<char[]>(kReadBufferSize)) {}
  ~GtfLineReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  GtfLineReader(const GtfLineReader&) = delete;
  GtfLineReader& operator=(const GtfLineReader&) = delete;

  // Next line without its line feed; false at the end of the file. A read
  // error sets `error_number`; a line longer than kMaxLineBytes stops the
  // reading with line_too_long() set.
  bool next(std::string_view& line, int& error_number) {
    for (;;) {
      const char* start = buffer_.get() + begin_;
      const void* feed = std::memchr(start, '\n', end_ - begin_);
      if (feed != nullptr) {
        const size_t length = static_cast<const char*>(feed) - start;
        if (length > kMaxLineBytes) {
          line_too_long_ = true;
          return false;
        }
        line = {start, length};
        begin_ += length + 1;
        return true;
      }
      if (end_ - begin_ > kMaxLineBytes) {
        line_too_long_ = true;
        return false;
      }
      if (eof_) {
        if (begin_ == end_) return false;
        line = {start, end_ - begin_};
        begin_ = end_;
        return true;
      }
      if (begin_ > 0) {
        std::memmove(buffer_.get(), start, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      if (end_ == capacity_) {  // a line longer than the buffer
        auto grown = std::make_unique<char[]>(capacity_ * 2);
        std::memcpy(grown.get(), buffer_.get(), end_);
        buffer_ = std::move(grown);
        capacity_ *= 2;
      }
      const ssize_t got = ::read(fd_, buffer_.get() + end_, capacity_ - end_);
      if (got < 0) {
        if (errno == EINTR) continue;
        error_number = errno;
        return false;
      }
      if (got == 0) eof_ = true;
      end_ += static_cast<size_t>(got);
    }
  }

  bool line_too_long() const { return line_too_long_; }

  int close_file() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
  size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool line_too_long_ = false;
};

// ---- reader state -----------------------------------------------------------

struct TranscriptSlot {
  GtfTranscript record;
  int64_t first_line = 0;       // line number of its first transcript line
  int64_t first_exon_line = 0;  // line number of its first exon line
  GtfExon first_exon;           // in file order, not start order
  std::string_view first_exon_source;
  GtfAttributes shared;  // the pairs every exon line shares, kept while no transcript line came
  bool has_line = false;
};

enum class Feature { Gene, Transcript, Exon, Cds, Utr, FivePrimeUtr, ThreePrimeUtr, Other };

Feature feature_of(std::string_view text) {
  switch (text.size()) {
    case 3:
      if (text == "CDS") return Feature::Cds;
      if (text == "UTR") return Feature::Utr;
      break;
    case 4:
      if (text == "gene") return Feature::Gene;
      if (text == "exon") return Feature::Exon;
      break;
    case 10:
      if (text == "transcript") return Feature::Transcript;
      break;
    case 14:
      if (text == "five_prime_utr") return Feature::FivePrimeUtr;
      break;
    case 15:
      if (text == "three_prime_utr") return Feature::ThreePrimeUtr;
      break;
  }
  return Feature::Other;
}

// Exons are kept in file order while the file is read and put in start order
// once at the end (equal starts keep file order): inserting each in place
// cost time quadratic in the exons of a transcript listed 3' to 5'.
void sort_exons(std::vector<GtfExon>& exons) {
  auto by_start = [](const GtfExon& a, const GtfExon& b) { return a.start < b.start; };
  if (!std::is_sorted(exons.begin(), exons.end(), by_start)) std::stable_sort(exons.begin(), exons.end(), by_start);
}

int64_t summed_exon_length(const GtfTranscript& transcript) {
  __int128 length = 0;  // wide, so absurd coordinates cannot overflow
  for (const GtfExon& exon : transcript.exons) length += static_cast<__int128>(exon.end) - exon.start + 1;
  if (length > INT64_MAX) return INT64_MAX;
  if (length < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(length);
}

struct GeneLineRecord {
  GtfGene gene;
  int64_t line = 0;
};

// Lines whose records would give the index rows its load refuses: passed
// over like the lines the reader cannot use, each named in a warning.
class SkippedLines {
 public:
  explicit SkippedLines(const std::string& gtf_path) : gtf_path_(gtf_path) {}

  void skip(int64_t line, std::string_view why) {
    if (++count_ <= kNamedSkippedLines)
      eprintln("[Quilvane] Warning: {}: line {}: {}; the line is skipped", gtf_path_, line, why);
  }

  void tell_count() const {
    if (count_ > kNamedSkippedLines)
      eprintln("[Quilvane] Warning: {}: {} lines skipped in all ({} named above)", gtf_path_, count_,
               kNamedSkippedLines);
  }

 private:
  const std::string& gtf_path_;
  int64_t count_ = 0;
};

}  // namespace

std::optional<int64_t> parse_gtf_coordinate(std::string_view field) {
  size_t i = 0;
  bool negative = false;
  if (!field.empty() && (field[0] == '+' || field[0] == '-')) {
    negative = field[0] == '-';
    i = 1;
  }
  if (i == field.size()) return std::nullopt;
  // Accumulate negatively so that INT64_MIN is representable.
  int64_t value = 0;
  for (; i < field.size(); ++i) {
    const char c = field[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

GtfAttributes parse_gtf_attributes(std::string_view column, TextArena& texts) {
  std::vector<GtfAttribute> pairs;
  std::string unescaped;
  collect_pairs(column, pairs, unescaped);
  sort_unique_pairs(pairs);
  KeyCache keys;
  return store_pairs(pairs, texts, keys);
}

Result<GtfAnnotation> read_gtf_annotation(const std::string& gtf_path, int64_t min_length) {
  const int fd = ::open(gtf_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return CoreError::from_errno(errno, gtf_path);
  GtfLineReader reader(fd);

  GtfAnnotation result;
  result.texts = std::make_unique<TextArena>();
  TextArena& texts = *result.texts;

  std::vector<GeneLineRecord> gene_lines;
  std::vector<TranscriptSlot> slots;
  std::unordered_map<std::string_view, uint32_t> slot_of;
  // The first line of any feature that names each gene_id: where a gene
  // without a gene line of its own takes its place in the gene list.
  std::unordered_map<std::string_view, int64_t> gene_first_line;
  std::string last_named_gene;
  bool named_any_gene = false;

  StoredTextCache chromosome_cache{{}, true};
  StoredTextCache strand_cache{{}, true};
  StoredTextCache source_cache{{}, true};
  StoredTextCache feature_cache{{}, true};
  StoredTextCache cds_transcript_cache;
  StoredTextCache utr_transcript_cache;
  StoredTextCache utr_gene_cache;
  uint32_t last_slot = UINT32_MAX;

  std::vector<GtfAttribute> pairs;
  pairs.reserve(32);
  std::string unescaped_values;
  KeyCache gene_keys, transcript_keys, exon_keys;
  std::string_view fields[9];

  SkippedLines skipped(gtf_path);
  std::string_view raw;
  int read_error = 0;
  int64_t line_number = 0;
  while (reader.next(raw, read_error)) {
    ++line_number;
    // A byte-order mark is not part of the first chromosome's name.
    if (line_number == 1 && raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
    if (!is_valid_utf8(raw)) {
      return CoreError::make(ErrorKind::Io, strfmt("{}: line {} is not valid UTF-8", gtf_path, line_number));
    }
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;

    size_t field_count = 0;
    size_t begin = 0;
    while (field_count < 9) {
      const size_t tab = line.find('\t', begin);
      if (tab == std::string_view::npos) {
        fields[field_count++] = line.substr(begin);
        break;
      }
      fields[field_count++] = line.substr(begin, tab - begin);
      begin = tab + 1;
    }
    if (field_count < 9) continue;

    collect_pairs(fields[8], pairs, unescaped_values);
    const std::string_view named_gene = last_value(pairs, "gene_id");
    if (!named_gene.empty() && (!named_any_gene || named_gene != last_named_gene)) {
      named_any_gene = true;
      last_named_gene.assign(named_gene);
      if (gene_first_line.find(named_gene) == gene_first_line.end())
        gene_first_line.emplace(texts.store(named_gene), line_number);
    }

    const Feature feature = feature_of(fields[2]);
    if (feature == Feature::Other) continue;

    int64_t coordinates[2];
    for (int k = 0; k < 2; ++k) {
      const std::optional<int64_t> value = parse_gtf_coordinate(fields[3 + k]);
      if (!value) {
        return CoreError::make(ErrorKind::Io,
                               strfmt("{}: line {}: {} is not a number: \"{}\"", gtf_path, line_number,
                                      k == 0 ? "start (column 4)" : "end (column 5)", fields[3 + k]));
      }
      // The engine keeps positions in 32 bits and refuses an index beyond them.
      if (*value > kHighestPosition) {
        return CoreError::make(ErrorKind::Io,
                               strfmt("{}: line {}: {} {} is outside the supported range 0..{}", gtf_path,
                                      line_number, k == 0 ? "start (column 4)" : "end (column 5)", *value,
                                      kHighestPosition));
      }
      coordinates[k] = *value;
    }
    const int64_t start = coordinates[0];
    const int64_t end = coordinates[1];
    // GTF positions count from 1; the index holds none below 0.
    if (start < 0 || end < 0) {
      skipped.skip(line_number, start < 0 ? strfmt("start (column 4) {} is negative", start)
                                          : strfmt("end (column 5) {} is negative", end));
      continue;
    }
    // The spans of genes and transcripts, own or derived from exons, run forwards.
    if (start > end && (feature == Feature::Gene || feature == Feature::Transcript || feature == Feature::Exon)) {
      skipped.skip(line_number, strfmt("start (column 4) {} lies after end (column 5) {}", start, end));
      continue;
    }

    switch (feature) {
      case Feature::Gene: {
        sort_unique_pairs(pairs);
        GeneLineRecord record;
        record.line = line_number;
        record.gene.attributes = store_pairs(pairs, texts, gene_keys);
        record.gene.gene_id = record.gene.attributes.value_or_empty("gene_id");
        record.gene.chromosome = chromosome_cache.get(fields[0], texts);
        record.gene.source = source_cache.get(fields[1], texts);
        record.gene.strand = strand_cache.get(fields[6], texts);
        record.gene.start = start;
        record.gene.end = end;
        gene_lines.push_back(std::move(record));
        break;
      }
      case Feature::Transcript: {
        auto found = slot_of.find(last_value(pairs, "transcript_id"));
        // One transcript lies on one chromosome: the lines read first for it
        // set which. Its exons keep their own strands.
        if (found != slot_of.end()) {
          const TranscriptSlot& earlier = slots[found->second];
          if (!earlier.has_line && !earlier.record.exons.empty() && earlier.first_exon.chromosome != fields[0]) {
            skipped.skip(line_number, strfmt("transcript {} on {}, its exon lines before it on {}",
                                             earlier.record.transcript_id, fields[0], earlier.first_exon.chromosome));
            break;
          }
        }
        sort_unique_pairs(pairs);
        GtfAttributes attributes = store_pairs(pairs, texts, transcript_keys);
        const std::string_view transcript_id = attributes.value_or_empty("transcript_id");
        uint32_t index;
        if (found == slot_of.end()) {
          index = static_cast<uint32_t>(slots.size());
          slots.emplace_back();
          slot_of.emplace(transcript_id, index);
        } else {
          index = found->second;
        }
        TranscriptSlot& slot = slots[index];
        GtfTranscript& record = slot.record;
        if (slot.has_line) {
          record.exons.clear();  // a repeated transcript line starts the record afresh
        } else {
          slot.has_line = true;
          slot.first_line = line_number;
          slot.shared = {};  // exons read before this line simply join it
        }
        record.transcript_id = transcript_id;
        record.gene_id = attributes.value_or_empty("gene_id");
        record.chromosome = chromosome_cache.get(fields[0], texts);
        record.source = source_cache.get(fields[1], texts);
        record.strand = strand_cache.get(fields[6], texts);
        record.attributes = std::move(attributes);
        record.start = start;
        record.end = end;
        last_slot = index;
        break;
      }
      case Feature::Exon: {
        const std::string_view transcript_id = last_value(pairs, "transcript_id");
        uint32_t index;
        bool created = false;
        if (last_slot != UINT32_MAX && slots[last_slot].record.transcript_id == transcript_id) {
          index = last_slot;
        } else if (auto found = slot_of.find(transcript_id); found != slot_of.end()) {
          index = found->second;
        } else {
          index = static_cast<uint32_t>(slots.size());
          slots.emplace_back().record.transcript_id = texts.store(transcript_id);
          slot_of.emplace(slots.back().record.transcript_id, index);
          created = true;
        }
        last_slot = index;
        TranscriptSlot& slot = slots[index];
        if (!created && !transcript_id.empty()) {
          const std::string_view on = slot.has_line ? slot.record.chromosome : slot.first_exon.chromosome;
          if (fields[0] != on) {
            skipped.skip(line_number, strfmt("exon of transcript {} on {}, {} on {}", transcript_id, fields[0],
                                             slot.has_line ? "its transcript line" : "its first exon line", on));
            break;
          }
        }
        if (!slot.has_line) {
          // No transcript line yet: remember what a derived record would need.
          sort_unique_pairs(pairs);
          if (created) {
            slot.first_exon_line = line_number;
            slot.first_exon_source = source_cache.get(fields[1], texts);
            slot.shared = store_pairs(pairs, texts, exon_keys);
          } else {
            intersect_pairs(slot.shared, pairs);
          }
        }
        const GtfExon exon{chromosome_cache.get(fields[0], texts), strand_cache.get(fields[6], texts), start, end};
        if (created) slot.first_exon = exon;
        slot.record.exons.push_back(exon);
        break;
      }
      case Feature::Cds:
        result.cds.push_back({cds_transcript_cache.get(last_value(pairs, "transcript_id"), texts), start, end});
        break;
      case Feature::Utr:
      case Feature::FivePrimeUtr:
      case Feature::ThreePrimeUtr: {
        UtrEntry entry;
        entry.chromosome = chromosome_cache.get(fields[0], texts);
        entry.strand = strand_cache.get(fields[6], texts);
        entry.transcript_id = utr_transcript_cache.get(last_value(pairs, "transcript_id"), texts);
        entry.gene_id = utr_gene_cache.get(last_value(pairs, "gene_id"), texts);
        entry.feature = feature_cache.get(fields[2], texts);
        if (feature != Feature::Utr) entry.utr_class = entry.feature;
        entry.start = start;
        entry.end = end;
        result.utrs.push_back(entry);
        break;
      }
      case Feature::Other:
        break;
    }
  }
  if (read_error != 0) return CoreError::from_errno(read_error, gtf_path);
  if (reader.line_too_long()) return line_too_long(gtf_path, static_cast<uint64_t>(line_number) + 1);
  if (const int close_error = reader.close_file(); close_error != 0) return CoreError::from_errno(close_error, gtf_path);
  skipped.tell_count();

  // Take the transcripts: each at its first transcript line, or, without
  // one, at its first exon line with a record derived from its exons.
  std::vector<std::pair<int64_t, uint32_t>> order;
  order.reserve(slots.size());
  for (uint32_t i = 0; i < slots.size(); ++i) {
    const TranscriptSlot& slot = slots[i];
    if (slot.has_line) {
      order.emplace_back(slot.first_line, i);
    } else if (!slot.record.transcript_id.empty() && !slot.record.exons.empty()) {
      // Exons without any transcript_id are not one transcript; they are dropped.
      order.emplace_back(slot.first_exon_line, i);
    }
  }
  std::sort(order.begin(), order.end());
  std::vector<GtfTranscript> transcripts;
  transcripts.reserve(order.size());
  for (const auto& [line, index] : order) {
    TranscriptSlot& slot = slots[index];
    GtfTranscript& record = slot.record;
    sort_exons(record.exons);
    if (!slot.has_line) {
      record.chromosome = slot.first_exon.chromosome;
      record.strand = slot.first_exon.strand;
      record.attributes = std::move(slot.shared);
      record.gene_id = record.attributes.value_or_empty("gene_id");
      record.source = slot.first_exon_source;
      record.start = record.exons.front().start;
      record.end = record.exons.front().end;
      for (const GtfExon& exon : record.exons) record.end = std::max(record.end, exon.end);
      ++result.derived_transcripts;
    }
    transcripts.push_back(std::move(record));
  }
  std::vector<TranscriptSlot>().swap(slots);  // clear() would keep the capacity
  std::unordered_map<std::string_view, uint32_t>().swap(slot_of);

  // Genes named by transcripts but without a gene line get a record spanning
  // those transcripts, placed at the first line that names them.
  std::unordered_set<std::string_view> genes_with_line;
  genes_with_line.reserve(gene_lines.size());
  for (const GeneLineRecord& record : gene_lines) genes_with_line.insert(record.gene.gene_id);
  std::vector<GeneLineRecord> derived_genes;
  std::unordered_map<std::string_view, size_t> derived_of;
  std::vector<GtfAttribute> gene_pairs;
  for (const GtfTranscript& transcript : transcripts) {
    if (transcript.gene_id.empty() || genes_with_line.count(transcript.gene_id) != 0) continue;
    gene_pairs.clear();
    for (const GtfAttribute& pair : transcript.attributes.pairs) {
      if (pair.key.substr(0, 5) == "gene_") gene_pairs.push_back(pair);
    }
    auto [found, inserted] = derived_of.emplace(transcript.gene_id, derived_genes.size());
    if (inserted) {
      GeneLineRecord& record = derived_genes.emplace_back();
      // Every gene_id a transcript carries was named by one of its lines.
      const auto first_named = gene_first_line.find(transcript.gene_id);
      record.line = first_named == gene_first_line.end() ? 0 : first_named->second;
      record.gene.gene_id = transcript.gene_id;
      record.gene.chromosome = transcript.chromosome;
      record.gene.strand = transcript.strand;
      record.gene.source = transcript.source;
      record.gene.attributes.pairs = gene_pairs;
      record.gene.start = transcript.start;
      record.gene.end = transcript.end;
    } else {
      GtfGene& gene = derived_genes[found->second].gene;
      intersect_pairs(gene.attributes, gene_pairs);
      gene.start = std::min(gene.start, transcript.start);
      gene.end = std::max(gene.end, transcript.end);
    }
  }
  result.derived_genes = static_cast<int64_t>(derived_genes.size());
  std::vector<GtfGene> genes;
  genes.reserve(gene_lines.size() + derived_genes.size());
  {
    std::sort(derived_genes.begin(), derived_genes.end(),
              [](const GeneLineRecord& a, const GeneLineRecord& b) { return a.line < b.line; });
    size_t next_derived = 0;
    for (GeneLineRecord& record : gene_lines) {
      while (next_derived < derived_genes.size() && derived_genes[next_derived].line < record.line)
        genes.push_back(std::move(derived_genes[next_derived++].gene));
      genes.push_back(std::move(record.gene));
    }
    while (next_derived < derived_genes.size()) genes.push_back(std::move(derived_genes[next_derived++].gene));
  }
  gene_lines.clear();

  eprintln("[Quilvane]   Parsed {} genes, {} transcripts, {} UTR entries, {} CDS entries", genes.size(),
           transcripts.size(), result.utrs.size(), result.cds.size());
  // A GFF3 or another format's file reads as lines without a transcript_id.
  if (transcripts.empty())
    eprintln("[Quilvane] Warning: {}: no transcript read (no transcript or exon line with a transcript_id "
             "attribute in GTF form)",
             gtf_path);
  if (result.derived_transcripts > 0 || result.derived_genes > 0) {
    eprintln("[Quilvane] Warning: {} transcripts and {} genes had no line of their own and were derived from their exons",
             result.derived_transcripts, result.derived_genes);
  }

  if (min_length > 0) {
    std::erase_if(transcripts,
                  [min_length](const GtfTranscript& transcript) { return summed_exon_length(transcript) < min_length; });
  }
  std::unordered_set<std::string_view> used_genes;
  used_genes.reserve(transcripts.size());
  for (const GtfTranscript& transcript : transcripts) used_genes.insert(transcript.gene_id);
  std::erase_if(genes, [&used_genes](const GtfGene& gene) { return used_genes.count(gene.gene_id) == 0; });

  // Exon lists grew one line at a time; they are held until the end of the build.
  for (GtfTranscript& transcript : transcripts) transcript.exons.shrink_to_fit();

  eprintln("[Quilvane]   After filtering: {} genes, {} transcripts", genes.size(), transcripts.size());
  result.genes = std::move(genes);
  result.transcripts = std::move(transcripts);
  return result;
}

}  // namespace quilvane
