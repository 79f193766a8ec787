// The checks a loader makes on the values of a stored table, beyond its
// columns and types: the ranges and links the steps after it rely on. The
// engine's index load and the run database's load call the same checks for
// the same tables, so a fault reads the same whichever finds it: one
// `DatabaseIntegrity` error "{table}: column {c}, row {r}: {what}" naming the
// table file, the column and the row (counted from 0 in file order).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"
#include "core/hash_maps.h"
#include "core/strfmt.h"

namespace quilvane {

// Positions a table may hold: 0-based or 1-based genome coordinates, never
// negative, inside the 32-bit range of the annotation's positions and of the
// BAM records a run takes. Sums and differences of two such positions, and
// of a position and a saturated window, stay inside 64 bits.
inline constexpr int64_t kLowestStoredPosition = 0;
inline constexpr int64_t kHighestStoredPosition = std::numeric_limits<int32_t>::max();

inline bool stored_position(int64_t position) {
  return position >= kLowestStoredPosition && position <= kHighestStoredPosition;
}

inline CoreError integrity_error(std::string_view table, std::string_view column, int64_t row,
                                 std::string_view what) {
  return CoreError::make(ErrorKind::DatabaseIntegrity, strfmt("{}: column {}, row {}: {}", table, column, row, what));
}

inline CoreError position_error(std::string_view table, std::string_view column, int64_t row, int64_t position) {
  return integrity_error(table, column, row,
                         strfmt("position {} outside the supported range {}..{}", position, kLowestStoredPosition,
                                kHighestStoredPosition));
}

// Dataset names and the id prefix become fields and lines of the text
// reports: a tab, CR or LF in them would split a row.
inline bool has_field_break(std::string_view text) { return text.find_first_of("\t\r\n") != std::string_view::npos; }

// Where a row was read: the table file and the row's place in it.
struct TableRow {
  std::string_view table;
  int64_t row = 0;
};

// A stored position of a named column. (The checks run for every row of
// the loads: the passing value costs a compare, the error is built apart.)
inline Status check_position(const TableRow& at, std::string_view column, int64_t position) {
  if (stored_position(position)) [[likely]]
    return ok_status();
  return position_error(at.table, column, at.row, position);
}
CoreError negative_id_error(const TableRow& at, std::string_view column, int64_t id);
// A vertex or edge id of a named column: never negative (0 stands for
// "none" where a table allows it). Gene and transcript ids are keys of any
// value.
inline Status check_id(const TableRow& at, std::string_view column, int64_t id) {
  if (id >= 0) [[likely]]
    return ok_status();
  return negative_id_error(at, column, id);
}
// Start and end of a gene or transcript row: stored positions, start ≤ end.
Status check_span(const TableRow& at, std::string_view start_column, std::string_view end_column, int64_t start,
                  int64_t end);

// An edge row: its id and its two vertex ids not negative.
Status check_edge_row(const TableRow& at, int64_t edge_id, int64_t v1, int64_t v2);
// A gene row: start and end a span.
Status check_gene_row(const TableRow& at, int64_t start, int64_t end);
// The values of one row of a model table (transcripts.parquet and
// novel_transcripts.parquet) the checks read.
struct ModelRow {
  int64_t start_exon = 0;
  const std::string* jn_path = nullptr;  // null for a null cell
  int64_t end_exon = 0;
  int64_t start_vertex = 0;
  int64_t end_vertex = 0;
  int32_t n_exons = 0;
  int64_t start_pos = 0;
  int64_t end_pos = 0;
};
// The checked fields of a transcript of either loader's table.
template <typename Transcript>
ModelRow model_row_of(const Transcript& transcript) {
  ModelRow model;
  model.start_exon = transcript.start_exon;
  model.jn_path = transcript.jn_path ? &*transcript.jn_path : nullptr;
  model.end_exon = transcript.end_exon;
  model.start_vertex = transcript.start_vertex;
  model.end_vertex = transcript.end_vertex;
  model.n_exons = transcript.n_exons;
  model.start_pos = transcript.start_pos;
  model.end_pos = transcript.end_pos;
  return model;
}
// Vertex and edge ids not negative, stored positions (in order where
// `ordered`: the annotation's rows; a run writes a model from its 5' to its
// 3' end), no more exons than the span has bases, and a junction path of
// edge ids whose count agrees with the exon count: 2n-3 for n exons (its
// introns and inner exons) or n-1 (its introns alone). A model of no exons
// is what the index builder writes for a GTF transcript without exon lines:
// no junction path, and its vertices and exon edges 0.
Status check_model_row(const TableRow& at, const ModelRow& model, bool ordered);

// The loads run these tests over every row and ask the check of the same
// name for the error of a row that fails one: a row that passes costs a few
// compares, with no error value made. (A test may fail a row its check
// takes: the check decides.)
inline bool edge_row_passes(int64_t edge_id, int64_t v1, int64_t v2) { return (edge_id | v1 | v2) >= 0; }
inline bool gene_row_passes(int64_t start, int64_t end) {
  return stored_position(start) && stored_position(end) && start <= end;
}
// `path_ids`: the pieces of the junction path, every one known to be an id.
inline bool model_row_passes(const ModelRow& model, bool ordered, size_t path_ids) {
  const int64_t start = model.start_pos;
  const int64_t end = model.end_pos;
  if ((model.start_exon | model.end_exon | model.start_vertex | model.end_vertex) < 0 || !stored_position(start) ||
      !stored_position(end) || (ordered && start > end))
    return false;
  const int64_t n = model.n_exons;
  if (n < 0 || n > std::max(start, end) - std::min(start, end) + 1) return false;
  if (n == 0)
    return model.jn_path == nullptr &&
           (model.start_exon | model.end_exon | model.start_vertex | model.end_vertex) == 0;
  if (model.jn_path == nullptr) return true;
  return path_ids == static_cast<size_t>(n - 1) || (n > 1 && path_ids == static_cast<size_t>(2 * n - 3));
}
inline bool model_row_passes(const ModelRow& model, bool ordered) {
  if (model.jn_path == nullptr) return model_row_passes(model, ordered, 0);
  // Pieces of 1 to 18 digits: decimal ids below 2^63.
  size_t pieces = 1;
  size_t digits = 0;
  for (const char c : *model.jn_path) {
    if (c == ',') {
      if (digits == 0) return false;
      ++pieces;
      digits = 0;
    } else if (c < '0' || c > '9' || ++digits > 18) {
      return false;
    }
  }
  return digits != 0 && model_row_passes(model, ordered, pieces);
}

// A hyperedge row (hyperedges.parquet, novel_hyperedges.parquet): lists
// present, two vertices per exon, n_exons half the vertices, vertex and edge
// ids not negative and positions stored ones.
struct HyperedgeRow {
  int32_t n_exons = 0;
  bool lists_present = true;  // none of the three lists is null
  std::span<const int64_t> vertices;
  std::span<const int64_t> positions;
  std::span<const int64_t> edges;
};
Status check_hyperedge_row(const TableRow& at, const HyperedgeRow& hyperedge);
inline bool hyperedge_row_passes(const HyperedgeRow& hyperedge) {
  if (!hyperedge.lists_present || hyperedge.vertices.size() % 2 != 0 || hyperedge.n_exons < 0 ||
      static_cast<size_t>(hyperedge.n_exons) != hyperedge.vertices.size() / 2)
    return false;
  int64_t ids = 0;
  for (const int64_t vertex : hyperedge.vertices) ids |= vertex;
  for (const int64_t edge : hyperedge.edges) ids |= edge;
  bool positions = true;
  for (const int64_t position : hyperedge.positions) positions &= stored_position(position);
  return ids >= 0 && positions;
}

// The annotation's locations, edges and genes, which the tables that link
// to them are checked against; filled before the checks. (A model of a gene
// without a gene row is handled: the steps look gene ids up and pass over an
// absent one. A vertex's gene is one of a row or a model: the reads' genes
// are voted from them.)
class TableLinks {
 public:
  // The row counts of the tables about to be added, given before their
  // first id: ids up to a few times the count sit in arrays, any others in
  // maps, so a table of a few rows with ids near the arrays' end costs as
  // little as its rows. Without a count only the smallest ids are arrays'.
  void expect_locations(size_t rows) { locations_.expect(rows); }
  void expect_edges(size_t rows) { edges_.expect(rows); }
  void expect_genes(size_t rows) { genes_.expect(rows); }

  // A location row: its id not negative and not seen before in the tables
  // added so far, its position a stored one.
  Status add_location(const TableRow& at, int64_t location_id, std::string_view chromosome, int64_t position);
  // The same for a row that passes those checks; false, with nothing added,
  // for one add_location refuses.
  bool try_add_location(int64_t location_id, std::string_view chromosome, int64_t position) {
    if (location_id < 0 || !stored_position(position) || locations_.contains(location_id)) return false;
    add_checked_location(location_id, chromosome);
    return true;
  }
  void add_edge(int64_t edge_id) { edges_.insert(edge_id); }
  // A gene id of a gene row or of a model.
  void add_gene(int64_t gene_id) { genes_.insert(gene_id); }
  bool has_location(int64_t location_id) const { return locations_.contains(location_id); }
  bool has_gene(int64_t gene_id) const { return genes_.contains(gene_id); }

  // An edge's two vertices are locations.
  Status check_edge(const TableRow& at, int64_t v1, int64_t v2) const {
    if (locations_.contains(v1) && locations_.contains(v2)) [[likely]]
      return ok_status();
    return edge_vertex_error(at, v1, v2);
  }
  // A hyperedge's vertices are locations on its chromosome (an end vertex
  // may be none), and its edges are edges. (Its positions are the model's
  // chain as the steps take it.)
  Status check_hyperedge(const TableRow& at, const HyperedgeRow& hyperedge, std::string_view chromosome) const;
  // The chromosome of the row tested last, kept by a loop over a table's
  // rows (they come grouped by chromosome), so a row of the same one is
  // looked up by a compare. Its name must outlive the next test.
  struct ChromosomeCache {
    bool known = false;
    std::string_view name;
    std::optional<uint32_t> id;
  };
  // Takes the ids of the dense arrays alone: a row with another id is left
  // to check_hyperedge.
  bool hyperedge_passes(const HyperedgeRow& hyperedge, std::string_view chromosome, ChromosomeCache& cache) const {
    if (!cache.known || chromosome != cache.name) {
      cache.id = chromosome_of(chromosome);
      cache.name = chromosome;
      cache.known = true;
    }
    if (!cache.id) return hyperedge.vertices.empty() && hyperedge.edges.empty();
    // Slots hold a location's chromosome number plus one, 0 for none.
    const uint32_t wanted = *cache.id + 1;
    const uint32_t* slots = dense_chromosomes_.data();
    const uint64_t n_slots = dense_chromosomes_.size();
    if (n_slots == 0 && !hyperedge.vertices.empty()) return false;
    bool pass = true;
    for (const int64_t vertex : hyperedge.vertices) {
      const auto at = static_cast<uint64_t>(vertex);
      const bool inside = at < n_slots;
      pass &= inside & (slots[inside ? at : 0] == wanted);
    }
    const uint64_t* words = edges_.bits.data();
    const auto edge_limit = static_cast<uint64_t>(edges_.dense_limit);
    for (const int64_t edge : hyperedge.edges) {
      const auto at = static_cast<uint64_t>(edge);
      const bool inside = at < edge_limit;
      pass &= inside & ((words[inside ? at / 64 : 0] >> (at % 64) & 1) != 0);
    }
    return pass;
  }
  bool hyperedge_passes(const HyperedgeRow& hyperedge, std::string_view chromosome) const {
    ChromosomeCache cache;
    return hyperedge_passes(hyperedge, chromosome, cache);
  }
  // The vertex of a vertex-to-gene link or a gene boundary: a location (or
  // 0 where `zero_allowed`: the boundary of a transcript without exons).
  Status check_vertex(const TableRow& at, std::string_view column, int64_t vertex_id, bool zero_allowed) const {
    if ((zero_allowed && vertex_id == 0) || locations_.contains(vertex_id)) [[likely]]
      return ok_status();
    return integrity_error(at.table, column, at.row, strfmt("vertex {} is in no locations table", vertex_id));
  }
  // The gene of a vertex-to-gene link: one a gene row or a model names.
  Status check_gene(const TableRow& at, std::string_view column, int64_t gene_id) const {
    if (genes_.contains(gene_id)) [[likely]]
      return ok_status();
    return integrity_error(at.table, column, at.row, strfmt("gene {} is in no genes or transcripts table", gene_id));
  }

 private:
  // Ids below a set's dense limit (the tables number them from 1) are bits
  // and slots of arrays, so the millions of probes run from cache; others go
  // to maps. The limit follows the table's rows, never above kDenseIds.
  static constexpr int64_t kDenseIds = int64_t{1} << 26;
  static int64_t dense_limit(size_t rows) {
    return static_cast<int64_t>(std::min<uint64_t>(4 * static_cast<uint64_t>(rows) + 1024, kDenseIds));
  }
  struct IdSet {
    int64_t dense_limit = 1024;
    std::vector<uint64_t> bits = std::vector<uint64_t>(1024 / 64);  // a bit for each id below dense_limit
    FlatIdSet others;
    // Always in line: a call each would cost as much as the probe, and the
    // loads make millions of them.
    [[gnu::always_inline]] bool insert(int64_t id) {  // false when present
      if (static_cast<uint64_t>(id) < static_cast<uint64_t>(dense_limit)) {  // 0 <= id < dense_limit
        const auto at = static_cast<uint64_t>(id);
        const uint64_t bit = uint64_t{1} << (at % 64);
        uint64_t& word = bits[at / 64];
        if ((word & bit) != 0) return false;
        word |= bit;
        return true;
      }
      return others.insert(id);
    }
    void expect(size_t rows) {
      if (std::none_of(bits.begin(), bits.end(), [](uint64_t word) { return word != 0; }) && others.empty()) {
        dense_limit = TableLinks::dense_limit(rows);
        bits.assign((static_cast<size_t>(dense_limit) + 63) / 64, 0);
      }
    }
    [[gnu::always_inline]] bool contains(int64_t id) const {
      if (static_cast<uint64_t>(id) < static_cast<uint64_t>(dense_limit)) {  // 0 <= id < dense_limit
        const auto at = static_cast<uint64_t>(id);
        return (bits[at / 64] >> (at % 64) & 1) != 0;
      }
      return others.contains(id);
    }
  };
  CoreError edge_vertex_error(const TableRow& at, int64_t v1, int64_t v2) const;
  void add_checked_location(int64_t location_id, std::string_view chromosome);
  std::optional<uint32_t> chromosome_of(std::string_view chromosome) const {
    auto found = chromosomes_.find(chromosome);
    if (found == chromosomes_.end()) return std::nullopt;
    return found->second;
  }
  std::optional<uint32_t> location_chromosome(int64_t location_id) const {
    if (!locations_.contains(location_id)) return std::nullopt;
    if (location_id < locations_.dense_limit) return dense_chromosomes_[static_cast<size_t>(location_id)] - 1;
    return *other_chromosomes_.find(location_id);
  }

  IdSet locations_;
  std::vector<uint32_t> dense_chromosomes_;  // number + 1 by location id below the locations' dense limit, 0 for none
  FlatIdMap<uint32_t> other_chromosomes_;
  TextMap<uint32_t> chromosomes_;
  std::string last_chromosome_;
  uint32_t last_chromosome_id_ = 0;
  IdSet edges_;
  IdSet genes_;
};

}  // namespace quilvane
