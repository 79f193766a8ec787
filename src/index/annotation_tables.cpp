/*
 * Reads the annotation directory's Parquet tables into memory and derives the lookups built on
 * them. Each reader streams its table through for_each_batch, checks the column types before it
 * touches a cell, and fails on the first row that breaks a rule. A TableLinks object shared
 * between the readers carries the ids seen so far, so locations have to be read before the edges
 * and vertex genes that are checked against them. The later functions work on the loaded tables
 * alone: they build intron sites and edge lookups, and put spans into the interval trees, where
 * 64-bit positions are narrowed to 32 bits after a range check.
 */
#include "index/annotation_tables.h"
#include "io/table_files.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/path_join.h"
#include "core/strfmt.h"
#include "io/parquet_io.h"
#include "io/table_integrity.h"

namespace quilvane {

namespace {

// Tables hold 64-bit positions while the interval trees are given 32-bit ones; these bounds are
// quoted in the error for a position that does not fit.
constexpr int64_t kLowestPosition = std::numeric_limits<int32_t>::min();
constexpr int64_t kHighestPosition = std::numeric_limits<int32_t>::max();

CoreError position_out_of_range(std::string_view what, int64_t position) {
  return CoreError::make(ErrorKind::Configuration,
                         strfmt("{} has position {}, outside the supported range {}..{}", what, position,
                                kLowestPosition, kHighestPosition));
}

// Anything but exactly "+" is minus, including an empty text or ".".
Strand strand_from_text(std::string_view text) { return text == "+" ? Strand::Plus : Strand::Minus; }

// Checks that a batch has at least the given columns, with these types, in
// this order; names are only used in the message.
struct ExpectedColumn {
  const char* name;
  std::optional<ColumnType> type;  // none: any type (a column that is not read)
};
// Columns are matched by place, and extra ones after the expected list are accepted. The message
// counts from 0: an edge table without its fifth column reports "no column strand (column 4 of
// 5)".
Status check_columns(const std::string& path, const Table& batch, std::initializer_list<ExpectedColumn> expected) {
  size_t index = 0;
  for (const ExpectedColumn& column : expected) {
    if (index >= batch.num_columns())
      return CoreError::make(ErrorKind::Configuration, strfmt("{}: no column {} (column {} of {})", path, column.name,
                                                              index, expected.size()));
    if (column.type && batch[index].type != *column.type)
      return CoreError::make(ErrorKind::Configuration,
                             strfmt("{}: column {} ({}) is {}, expected {}", path, index, column.name,
                                    column_type_name(batch[index].type), column_type_name(*column.type)));
    ++index;
  }
  return ok_status();
}

// Streams the batches of a table to `fn(const Table&)`; each batch is dropped
// once handled. `on_open(rows, footer_rows)` reserves `rows`: none at first,
// then as the batches come (RowRoom); `footer_rows`, the footer's claim,
// sizes only what is bounded whatever it claims (the link checks' id bits).
template <typename OnOpen, typename Fn>
Status for_each_batch(const std::string& path, OnOpen&& on_open, Fn&& fn) {
  QV_ASSIGN_OR_RETURN(ParquetBatchReader reader, open_parquet_batch_reader(path));
  // A negative row count is raised to 0 before the cast, which would otherwise turn it into a huge
  // unsigned number.
  const auto footer_rows = static_cast<size_t>(std::max<int64_t>(reader.total_rows(), 0));
  RowRoom room(reader);
  // Called once before the first batch, so a table without rows still sets up its containers and
  // link checks.
  on_open(room.rows(), footer_rows);
  size_t rows_before = 0;
  while (true) {
    QV_ASSIGN_OR_RETURN(std::optional<Table> batch, reader.next());
    if (!batch) return ok_status();
    // Counts the rows up to the end of this batch. Room is made before `fn` runs, so that its
    // inserts find the space reserved.
    const size_t needed = rows_before + static_cast<size_t>(batch->num_rows());
    QV_TRY(room.make_room(needed, [&](size_t rows) { on_open(rows, footer_rows); }));
    QV_TRY(fn(*batch));
    rows_before = needed;
  }
}

void sort_distinct(std::vector<int64_t>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

}  // namespace

// Gives each chromosome's vertices in ascending position order with one vertex per position.
// `links` may be null; when given, it gathers the locations that later readers check against.
Result<VertexPositions> read_vertex_positions(const std::string& annot_dir, TableLinks* links) {
  const std::string path = join_path(annot_dir, annotation_files::kLocations);
  struct Row {
    int64_t position;
    int64_t vertex_id;
  };
  TextMap<std::vector<Row>> rows;
  TableLinks own_links;
  // Without a caller's TableLinks a local one is used, so the location rows go through the same
  // checks either way.
  if (links == nullptr) links = &own_links;
  int64_t rows_before = 0;
  std::vector<Row>* last_list = nullptr;  // rows come grouped by chromosome in practice
  std::string_view last_chromosome;
  const auto on_open = [&](size_t, size_t footer_rows) { links->expect_locations(footer_rows); };
  QV_TRY(for_each_batch(path, on_open, [&](const Table& batch) -> Status {
    if (batch.num_columns() < 3)
      return CoreError::make(ErrorKind::Configuration,
                             strfmt("{}: {} columns, expected location_id, chromosome, position", path,
                                    batch.num_columns()));
    if (batch[0].type != ColumnType::Int64)
      return CoreError::make(ErrorKind::InvalidPositionType, "expected Int64Array for location_id");
    if (batch[1].type != ColumnType::Utf8)
      return CoreError::make(ErrorKind::InvalidPositionType, "expected StringArray for chromosome");
    if (batch[2].type != ColumnType::Int64)
      return CoreError::make(ErrorKind::InvalidPositionType, "expected Int64Array for position");
    const auto& ids = batch[0].int64s;
    const auto& chromosomes = batch[1].strings;
    const auto& positions = batch[2].int64s;
    for (size_t row = 0; row < ids.size(); ++row) {
      const int64_t position = positions[row];
      // The quick add comes first, so the row's place for a message is put together only when it
      // declines; add_location then decides whether the row is an error.
      if (!links->try_add_location(ids[row], chromosomes[row], position)) [[unlikely]]
        QV_TRY(links->add_location({path, rows_before + static_cast<int64_t>(row)}, ids[row], chromosomes[row],
                                   position));
      if (last_list == nullptr || chromosomes[row] != last_chromosome) {
        auto it = rows.find(chromosomes[row]);
        if (it == rows.end()) it = rows.emplace(chromosomes[row], std::vector<Row>{}).first;
        last_list = &it->second;
        // The view is taken from the map's own key, not from the batch, because the batch is
        // dropped once handled while this view is compared with rows of the next one. New entries
        // are added only in this branch, and both cached values are set again right after.
        last_chromosome = it->first;
      }
      last_list->push_back({position, ids[row]});
    }
    rows_before += batch.num_rows();
    return ok_status();
  }));

  // Sorted by position with one pair per position, the last row of a
  // position winning: a stable sort keeps equal positions in row order.
  VertexPositions out;
  out.reserve(rows.size());
  for (auto& [chromosome, list] : rows) {
    std::stable_sort(list.begin(), list.end(), [](const Row& a, const Row& b) { return a.position < b.position; });
    std::vector<VertexPosition> pairs;
    pairs.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      // Only the last row of a run of equal positions passes: rows (100, id 7) and (100, id 9)
      // leave id 9 at 100.
      if (i + 1 < list.size() && list[i + 1].position == list[i].position) continue;
      pairs.push_back({list[i].position, list[i].vertex_id});
    }
    // Swapping with an empty vector frees the rows at once, which clear() would not do, so the
    // copied lists do not pile up beside their sources.
    std::vector<Row>().swap(list);
    out.emplace(chromosome, std::move(pairs));
  }
  return out;
}

void KnownEdges::reserve(size_t count) {
  map_.reserve(count);
  grow(count);
}

// Keeps the slot table at most three quarters full and its size a power of two, which the mask in
// `place` depends on. For 13 edges 16 slots allow only 12, so 32 are taken. The table never
// shrinks.
void KnownEdges::grow(size_t count) {
  size_t slots = 16;
  while (slots / 4 * 3 < count) slots *= 2;
  if (slots <= slots_.size()) return;
  ZeroedArray<Slot> old = std::move(slots_);
  slots_ = ZeroedArray<Slot>(slots);
  // A slot's place depends on the table size, so each used entry is placed anew instead of being
  // copied across.
  for (const Slot& slot : old)
    if (slot.used) place(EdgeKey{slot.v1, slot.v2, slot.kind}, slot.edge_id);
}

// Linear probing from the key's hashed slot, wrapping at the end. The search ends because `grow`
// leaves at least a quarter of the slots free, and it has to run first: on an empty table the mask
// would be meaningless.
void KnownEdges::place(const EdgeKey& key, int64_t edge_id) {
  const size_t mask = slots_.size() - 1;
  for (size_t at = slot_of(key) & mask;; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    // Passes over slots held by another key; a free slot or the key's own is then written, so a
    // repeated key replaces its edge id instead of taking a second slot.
    if (slot.used && !(slot.v1 == key.v1 && slot.v2 == key.v2 && slot.kind == key.kind)) continue;
    slot = Slot{key.v1, key.v2, edge_id, key.kind, true};
    return;
  }
}

void KnownEdges::insert_or_assign(const EdgeKey& key, const KnownEdge& edge) {
  map_.insert_or_assign(key, edge);
  // The map already counts the new key, so the slot table has room for it before `place` runs. For
  // a key that was there, the size is unchanged and nothing grows.
  grow(map_.size());
  place(key, edge.edge_id);
}

// Edges are keyed by their two vertices and kind, and a later row with the same key replaces the
// earlier one. With null `links` the rows are loaded without id and reference checks.
Result<KnownEdges> read_known_edges(const std::string& annot_dir, TableLinks* links) {
  const std::string path = join_path(annot_dir, annotation_files::kEdges);
  KnownEdges edges;
  int64_t rows_before = 0;
  const auto on_open = [&](size_t rows, size_t footer_rows) {
    edges.reserve(rows);
    if (links != nullptr) links->expect_edges(footer_rows);
  };
  QV_TRY(for_each_batch(path, on_open, [&](const Table& batch) -> Status {
    QV_TRY(check_columns(path, batch,
                         {{"edge_id", ColumnType::Int64},
                          {"v1", ColumnType::Int64},
                          {"v2", ColumnType::Int64},
                          {"edge_type", ColumnType::Utf8},
                          {"strand", ColumnType::Utf8}}));
    for (size_t row = 0; row < static_cast<size_t>(batch.num_rows()); ++row) {
      KnownEdge edge;
      edge.edge_id = batch[0].int64s[row];
      edge.v1 = batch[1].int64s[row];
      edge.v2 = batch[2].int64s[row];
      // Any edge type other than "exon" loads as an intron.
      edge.edge_type = batch[3].strings[row] == "exon" ? EdgeKind::Exon : EdgeKind::Intron;
      edge.strand = strand_from_text(batch[4].strings[row]);
      if (links != nullptr) {
        // These cheap tests cover the usual row. Only when one fails are the full checks run,
        // which name the file and row in their error.
        if (!edge_row_passes(edge.edge_id, edge.v1, edge.v2) || !links->has_location(edge.v1) ||
            !links->has_location(edge.v2)) [[unlikely]] {
          const TableRow at{path, rows_before + static_cast<int64_t>(row)};
          QV_TRY(check_edge_row(at, edge.edge_id, edge.v1, edge.v2));
          QV_TRY(links->check_edge(at, edge.v1, edge.v2));
        }
        // Recorded only after the row has passed its checks.
        links->add_edge(edge.edge_id);
      }
      edges.insert_or_assign(EdgeKey{edge.v1, edge.v2, edge.edge_type}, edge);
    }
    rows_before += batch.num_rows();
    return ok_status();
  }));
  return edges;
}

namespace {

// The transcript table's key of a model whose junction path, if any, is
// pieces of 1 to 18 digits (every id the index builder writes), parsed in
// the one pass that also tells the path is one of ids; false for any other
// path, which takes the general parse.
bool plain_path_key(const AnnotatedTranscript& transcript, std::vector<int64_t>& key) {
  // Sized for the most pieces the path's length allows, then cut.
  const size_t length = transcript.jn_path ? transcript.jn_path->size() : 0;
  // Each piece has at least one digit and all but the last a comma, so "4,5,6" with 5 characters
  // gives (5 + 1) / 2 = 3 pieces, plus 2 for the exons. The unchecked writes through `n` rely on
  // this bound.
  key.resize(2 + (length + 1) / 2);
  size_t n = 0;
  key[n++] = transcript.start_exon;
  if (transcript.jn_path) {
    int64_t value = 0;
    int digits = 0;
    for (const char c : *transcript.jn_path) {
      if (c == ',') {
        if (digits == 0) return false;
        key[n++] = value;
        value = 0;
        digits = 0;
      } else if (c >= '0' && c <= '9' && digits < 18) {
        // With at most 18 digits the value stays below 10^18, which fits in int64_t, so no
        // overflow test is needed.
        value = value * 10 + (c - '0');
        ++digits;
      } else {
        // A sign, a blank or a nineteenth digit ends up here. The key is then half filled, and the
        // caller has to replace it.
        return false;
      }
    }
    // Catches an empty path and one that ends in a comma.
    if (digits == 0) return false;
    key[n++] = value;
  }
  key[n++] = transcript.end_exon;
  key.resize(n);
  // Sorted exactly as transcript_table_key does it, since both produce keys of the same table.
  std::sort(key.begin(), key.end());
  return true;
}

}  // namespace

Result<TranscriptTable> read_transcript_table(const std::string& annot_dir) {
  const std::string path = join_path(annot_dir, annotation_files::kTranscripts);
  TranscriptTable table;
  int64_t rows_before = 0;
  QV_TRY(for_each_batch(path, [&](size_t rows, size_t) { table.reserve(rows); }, [&](const Table& batch) -> Status {
    QV_TRY(check_columns(path, batch,
                         {{"transcript_id", ColumnType::Int64},
                          {"gene_id", ColumnType::Int64},
                          {"transcript_name", std::nullopt},
                          {"start_exon", ColumnType::Int64},
                          {"jn_path", ColumnType::Utf8},
                          {"end_exon", ColumnType::Int64},
                          {"start_vertex", ColumnType::Int64},
                          {"end_vertex", ColumnType::Int64},
                          {"n_exons", ColumnType::Int32},
                          {"chromosome", ColumnType::Utf8},
                          {"start_pos", ColumnType::Int64},
                          {"end_pos", ColumnType::Int64}}));
    for (size_t row = 0; row < static_cast<size_t>(batch.num_rows()); ++row) {
      AnnotatedTranscript transcript;
      transcript.transcript_id = batch[0].int64s[row];
      transcript.gene_id = batch[1].int64s[row];
      transcript.start_exon = batch[3].int64s[row];
      // A null path stays absent, which differs from an empty one: an absent path counts as a path
      // of no ids, while an empty one fails the id test below and goes to the full check.
      if (batch[4].is_valid(row)) transcript.jn_path = batch[4].strings[row];
      transcript.end_exon = batch[5].int64s[row];
      transcript.start_vertex = batch[6].int64s[row];
      transcript.end_vertex = batch[7].int64s[row];
      transcript.n_exons = batch[8].int32s[row];
      transcript.chromosome = batch[9].strings[row];
      transcript.start_pos = batch[10].int64s[row];
      transcript.end_pos = batch[11].int64s[row];
      std::vector<int64_t> key;
      const ModelRow model = model_row_of(transcript);
      size_t path_ids = 0;
      bool path_of_ids = plain_path_key(transcript, key);
      if (path_of_ids) {
        // The two exon ids are always in the key, even when they are equal, so what remains is the
        // number of path ids.
        if (transcript.jn_path) path_ids = key.size() - 2;
      } else {
        key = transcript_table_key(transcript);
        // The key holds the path's pieces that parse as signed ids: where every
        // piece did, unsigned and none negative, the path is one of ids.
        if (transcript.jn_path) {
          const std::string_view jn_path = *transcript.jn_path;
          path_ids = key.size() - 2;
          // For "12,x,7" two pieces parse but the commas make three, so it is no path of ids. A
          // '+' is looked for separately because "+5" parses as 5, and the sorted key's front is
          // its smallest id, so one test finds a negative. A plain 19-digit id that fits still
          // passes.
          path_of_ids = static_cast<size_t>(std::count(jn_path.begin(), jn_path.end(), ',')) + 1 == path_ids &&
                        jn_path.find('+') == std::string_view::npos && key.front() >= 0;
        }
      }
      // The full check runs only for rows that fail the quick one, and it decides whether loading
      // stops.
      if (!path_of_ids || !model_row_passes(model, true, path_ids)) [[unlikely]]
        QV_TRY(check_model_row({path, rows_before + static_cast<int64_t>(row)}, model, true));
      table.insert_or_assign(std::move(key), std::move(transcript));
    }
    rows_before += batch.num_rows();
    return ok_status();
  }));
  return table;
}

// Collects all links in one flat list, then sorts and cuts it into one vector per vertex, ordered
// by gene id. lookup_exact_or_lowest depends on that order.
Result<VertexGenes> read_vertex_genes(const std::string& annot_dir, const TableLinks* table_links) {
  const std::string path = join_path(annot_dir, annotation_files::kVertexGenes);
  struct Link {
    int64_t vertex_id;
    GeneStrand pair;
  };
  std::vector<Link> links;
  int64_t rows_before = 0;
  QV_TRY(for_each_batch(path, [&](size_t rows, size_t) { links.reserve(rows); }, [&](const Table& batch) -> Status {
    QV_TRY(check_columns(path, batch,
                         {{"vertex_id", ColumnType::Int64}, {"gene_id", ColumnType::Int64}, {"strand", ColumnType::Utf8}}));
    for (size_t row = 0; row < static_cast<size_t>(batch.num_rows()); ++row) {
      const std::string_view strand = batch[2].strings[row];
      if (table_links != nullptr &&
          (!table_links->has_location(batch[0].int64s[row]) || !table_links->has_gene(batch[1].int64s[row])))
          [[unlikely]] {
        const TableRow at{path, rows_before + static_cast<int64_t>(row)};
        QV_TRY(table_links->check_vertex(at, "vertex_id", batch[0].int64s[row], false));
        QV_TRY(table_links->check_gene(at, "gene_id", batch[1].int64s[row]));
      }
      // Any strand text loads, as the GTF wrote it: "+" is plus, any other minus.
      links.push_back({batch[0].int64s[row], {batch[1].int64s[row], strand_from_text(strand)}});
    }
    rows_before += batch.num_rows();
    return ok_status();
  }));
  // Sorted by vertex, gene and strand, each set is one run: its vector is
  // made once at its final size.
  std::sort(links.begin(), links.end(), [](const Link& a, const Link& b) {
    if (a.vertex_id != b.vertex_id) return a.vertex_id < b.vertex_id;
    if (a.pair.gene_id != b.pair.gene_id) return a.pair.gene_id < b.pair.gene_id;
    return a.pair.strand < b.pair.strand;
  });
  // Repeated rows are neighbours after the sort and collapse to one; the same gene on both strands
  // stays as two entries.
  links.erase(std::unique(links.begin(), links.end(),
                          [](const Link& a, const Link& b) { return a.vertex_id == b.vertex_id && a.pair == b.pair; }),
              links.end());
  VertexGenes vertex_genes;
  size_t vertices = 0;
  // Counts where the vertex changes, which is the number of map entries: vertices 3, 3, 8 give 2.
  for (size_t i = 0; i < links.size(); ++i) vertices += (i == 0 || links[i].vertex_id != links[i - 1].vertex_id);
  vertex_genes.reserve(vertices);
  for (size_t begin = 0; begin < links.size();) {
    // `end` starts one past `begin`, so every run holds at least one link and no vertex gets an
    // empty set.
    size_t end = begin + 1;
    while (end < links.size() && links[end].vertex_id == links[begin].vertex_id) ++end;
    std::vector<GeneStrand> set;
    set.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) set.push_back(links[i].pair);
    vertex_genes.emplace(links[begin].vertex_id, std::move(set));
    begin = end;
  }
  return vertex_genes;
}

// Falls back in steps: the gene's own strand at the vertex, else that of the smallest gene id
// there, else plus for a vertex without genes. With genes 4 (minus) and 9 (plus) at a vertex,
// asking for gene 7 gives minus.
Strand lookup_exact_or_lowest(const VertexGenes& vertex_genes, int64_t gene_id, int64_t vertex_id) {
  auto it = vertex_genes.find(vertex_id);
  if (it == vertex_genes.end() || it->second.empty()) return Strand::Plus;
  for (const GeneStrand& pair : it->second)
    if (pair.gene_id == gene_id) return pair.strand;
  return it->second.front().strand;  // sorted: the smallest gene id
}

// Takes one optional sign and then digits only, so "+7" and "007" give 7, while "", "-", "--1" and
// " 7" give nothing. A value outside int64_t gives nothing too; it is not clamped.
std::optional<int64_t> parse_signed_decimal(std::string_view item) {
  if (item.empty()) return std::nullopt;
  bool negative = false;
  if (item.front() == '+' || item.front() == '-') {
    negative = item.front() == '-';
    item.remove_prefix(1);
  }
  if (item.empty()) return std::nullopt;
  for (char c : item)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse the magnitude unsigned so that the smallest int64 is accepted.
  uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), magnitude);
  // Reached with digits alone, so an error here means that the number exceeds even 64 unsigned
  // bits.
  if (error != std::errc() || end != item.data() + item.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative) {
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive + 1) return std::nullopt;
  // The magnitude 2^63 has no positive int64_t to negate, so the minimum is returned directly.
  return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
}

// Appends in list order after whatever `out` holds. Pieces that do not parse are dropped without a
// sign, so a caller that cares has to compare counts, as read_transcript_table does.
void append_edge_ids(std::string_view list, std::vector<int64_t>& out) {
  size_t begin = 0;
  while (true) {
    const size_t comma = list.find(',', begin);
    const std::string_view item = list.substr(begin, comma == std::string_view::npos ? std::string_view::npos
                                                                                      : comma - begin);
    if (auto id = parse_signed_decimal(item)) out.push_back(*id);
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
}

// The path's order and the roles of the exons are lost in the sort: start 5, path "3,9" and end 7
// give 3, 5, 7, 9. Edge ids that occur twice are kept twice.
std::vector<int64_t> transcript_table_key(const AnnotatedTranscript& transcript) {
  std::vector<int64_t> key;
  key.push_back(transcript.start_exon);
  if (transcript.jn_path) append_edge_ids(*transcript.jn_path, key);
  key.push_back(transcript.end_exon);
  std::sort(key.begin(), key.end());
  return key;
}

// Maps a vertex id to its position and chromosome, through a plain array when the ids lie close
// together and a hash map otherwise. The entries point at the chromosome keys of
// `vertex_positions`, which therefore has to outlive this object unchanged.
VertexLocations::VertexLocations(const VertexPositions& vertex_positions) {
  size_t count = 0;
  int64_t lowest = std::numeric_limits<int64_t>::max();
  int64_t highest = std::numeric_limits<int64_t>::min();
  for (const auto& [chromosome, pairs] : vertex_positions)
    for (const VertexPosition& pair : pairs) {
      ++count;
      lowest = std::min(lowest, pair.vertex_id);
      highest = std::max(highest, pair.vertex_id);
    }
  if (count == 0) return;
  // Unsigned arithmetic, because the distance between two int64_t values may not fit in int64_t.
  // Ids over the full range wrap to 0, which the next test excludes.
  const uint64_t span = static_cast<uint64_t>(highest) - static_cast<uint64_t>(lowest) + 1;
  // The array may have about twice as many places as vertices, plus 1024. Ten vertices allow a
  // span of 1044: ids 1 to 1000 use the array, ids 1 to 2000 the map.
  if (span != 0 && span <= 2 * static_cast<uint64_t>(count) + 1024) {
    first_id_ = lowest;
    dense_.resize(span);
    for (const auto& [chromosome, pairs] : vertex_positions)
      for (const VertexPosition& pair : pairs)
        dense_[static_cast<uint64_t>(pair.vertex_id) - static_cast<uint64_t>(lowest)] = {pair.position, &chromosome};
    return;
  }
  sparse_.reserve(count);
  for (const auto& [chromosome, pairs] : vertex_positions)
    for (const VertexPosition& pair : pairs) sparse_.insert_or_assign(pair.vertex_id, VertexLocation{pair.position, &chromosome});
}

TextMap<IntronSites> build_intron_sites(const VertexPositions& vertex_positions, const KnownEdges& known_edges) {
  TextMap<IntronSites> sites;
  const VertexLocations vertices(vertex_positions);
  if (vertices.empty()) return sites;

  for (const auto& [key, edge] : known_edges) {
    if (edge.edge_type != EdgeKind::Intron) continue;
    const VertexLocation* first = vertices.find(edge.v1);
    const VertexLocation* second = vertices.find(edge.v2);
    // read_vertex_positions keeps one vertex id per position, so an edge may name an id that is
    // not found here; such an edge adds no sites.
    if (first == nullptr || second == nullptr) continue;
    IntronSites& lists = sites[*first->chromosome];
    // First and second follow the edge's v1 and v2, not the order of their coordinates, and the
    // strands are kept apart.
    if (edge.strand == Strand::Minus) {
      lists.minus_first.push_back(first->position);
      lists.minus_second.push_back(second->position);
    } else {
      lists.plus_first.push_back(first->position);
      lists.plus_second.push_back(second->position);
    }
  }
  // Introns often share a site, and the edges come in no useful order, so each list is sorted and
  // thinned once at the end.
  for (auto& [chromosome, lists] : sites) {
    sort_distinct(lists.plus_first);
    sort_distinct(lists.plus_second);
    sort_distinct(lists.minus_first);
    sort_distinct(lists.minus_second);
  }
  return sites;
}

// Re-keys the tables by vertex id and edge id. Edges are keyed by their vertices in `known_edges`,
// so if two carried one id, the one visited last would stay.
EdgeLookup build_edge_lookup(const VertexPositions& vertex_positions, const KnownEdges& known_edges) {
  EdgeLookup lookup;
  size_t vertex_count = 0;
  for (const auto& [chromosome, pairs] : vertex_positions) vertex_count += pairs.size();
  lookup.vertex_positions.reserve(vertex_count);
  for (const auto& [chromosome, pairs] : vertex_positions)
    for (const VertexPosition& pair : pairs) lookup.vertex_positions[pair.vertex_id] = pair.position;
  lookup.edge_vertices.reserve(known_edges.size());
  for (const auto& [key, edge] : known_edges)
    lookup.edge_vertices[edge.edge_id] = EdgeVertices{edge.v1, edge.v2, edge.strand == Strand::Minus};
  return lookup;
}

// "chr1" on plus gives "chr1_+". A query of the one-exon trees has to build its key the same way.
std::string mono_exon_key(std::string_view chromosome, bool minus) {
  std::string key(chromosome);
  key += '_';
  key += minus ? '-' : '+';
  return key;
}

namespace {
// Has to pass before the int32_t casts in the three functions below, which would otherwise cut a
// large position to a wrong one. The error names `a` if it does not fit, else `b`.
Status check_span(std::string_view what, int64_t id, std::string_view chromosome, int64_t a, int64_t b) {
  if (fits_tree_coordinate(a) && fits_tree_coordinate(b)) return ok_status();
  return position_out_of_range(strfmt("{} {} on {} ({}..{})", what, id, chromosome, a, b),
                               fits_tree_coordinate(a) ? b : a);
}
}  // namespace

Status insert_named_range(GeneTrees& trees, GeneSpan span) {
  QV_TRY(check_span("gene", span.gene_id, span.chromosome, span.start, span.end));
  const auto lo = static_cast<int32_t>(std::min(span.start, span.end));
  const auto hi = static_cast<int32_t>(std::max(span.start, span.end));
  // Copied first because the same call moves `span` away, and its chromosome with it.
  const std::string key = span.chromosome;
  trees.add(key, lo, hi, std::move(span));
  return ok_status();
}

Status add_transcript_span(TranscriptTrees& trees, TranscriptSpan span) {
  QV_TRY(check_span("transcript", span.transcript_id, span.chromosome, span.lo, span.hi));
  // The two ends may come in either order despite their names, so they are ordered for the tree;
  // the stored span keeps them as given.
  const auto lo = static_cast<int32_t>(std::min(span.lo, span.hi));
  const auto hi = static_cast<int32_t>(std::max(span.lo, span.hi));
  const std::string key = span.chromosome;
  trees.add(key, lo, hi, std::move(span));
  return ok_status();
}

Status add_mono_exon_span(MonoExonTrees& trees, MonoExonSpan span) {
  QV_TRY(check_span("transcript", span.transcript_id, span.chromosome, span.lo, span.hi));
  const auto lo = static_cast<int32_t>(std::min(span.lo, span.hi));
  const auto hi = static_cast<int32_t>(std::max(span.lo, span.hi));
  // The strand is part of the key, so plus and minus models of one chromosome are filed in
  // separate trees.
  const std::string key = mono_exon_key(span.chromosome, span.minus);
  trees.add(key, lo, hi, std::move(span));
  return ok_status();
}

// The ends may be given in either order, as when spans are added.
std::vector<TranscriptSpan> transcripts_overlapping(const TranscriptTrees& trees, std::string_view chromosome,
                                                    int64_t a, int64_t b) {
  return trees.query(chromosome, std::min(a, b), std::max(a, b));
}

}  // namespace quilvane
