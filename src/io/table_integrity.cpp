/*
 * Judges table rows in two layers: the free functions test a row by its own values, and TableLinks
 * tests it against the ids gathered from rows added earlier. Each check returns at its first
 * fault, so the order of the tests decides which column an error names. Adding a location records
 * its id and its chromosome's number together, and check_hyperedge reads both back, so the
 * locations and edges have to be added before hyperedges are checked.
 */
#include "io/table_integrity.h"

#include <algorithm>
#include <charconv>

namespace quilvane {

namespace {

// The pieces of a junction path, each a decimal id; the index of the first
// piece that is none, or the count.
struct PathPieces {
  size_t count = 0;
  std::optional<size_t> bad_piece;
};

// Splits at commas and counts every piece, also after a bad one, while `bad_piece` keeps the
// first. "4,x,7" gives count 3 and bad_piece 1; "4," gives count 2 and bad_piece 1, for its empty
// last piece.
PathPieces path_pieces(std::string_view list) {
  PathPieces pieces;
  // Without this return the loop would see an empty list as one empty piece and call it bad.
  if (list.empty()) return pieces;
  size_t begin = 0;
  while (true) {
    const size_t comma = list.find(',', begin);
    const std::string_view item =
        list.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
    int64_t id = 0;
    const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), id);
    // from_chars stops at the first character that is no digit, so `end` must reach the item's
    // end: "12x" parses as 12 but is refused. A number past 64 bits comes back as an error.
    if (!pieces.bad_piece && (item.empty() || error != std::errc() || end != item.data() + item.size() || id < 0))
      pieces.bad_piece = pieces.count;
    ++pieces.count;
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  return pieces;
}

}  // namespace

CoreError negative_id_error(const TableRow& at, std::string_view column, int64_t id) {
  return integrity_error(at.table, column, at.row, strfmt("negative id {}", id));
}

// Both positions are tested before their order, so a position out of range is reported as such.
// Equal start and end pass, as a span of one base; a wrong order is reported under the start
// column.
Status check_span(const TableRow& at, std::string_view start_column, std::string_view end_column, int64_t start,
                  int64_t end) {
  QV_TRY(check_position(at, start_column, start));
  QV_TRY(check_position(at, end_column, end));
  if (start > end) return integrity_error(at.table, start_column, at.row, strfmt("start {} after end {}", start, end));
  return ok_status();
}

Status check_edge_row(const TableRow& at, int64_t edge_id, int64_t v1, int64_t v2) {
  QV_TRY(check_id(at, "edge_id", edge_id));
  QV_TRY(check_id(at, "v1", v1));
  return check_id(at, "v2", v2);
}

Status check_gene_row(const TableRow& at, int64_t start, int64_t end) {
  return check_span(at, "start", "end", start, end);
}

Status check_model_row(const TableRow& at, const ModelRow& model, bool ordered) {
  QV_TRY(check_id(at, "start_exon", model.start_exon));
  QV_TRY(check_id(at, "end_exon", model.end_exon));
  QV_TRY(check_id(at, "start_vertex", model.start_vertex));
  QV_TRY(check_id(at, "end_vertex", model.end_vertex));
  if (ordered) {
    QV_TRY(check_span(at, "start_pos", "end_pos", model.start_pos, model.end_pos));
  } else {
    QV_TRY(check_position(at, "start_pos", model.start_pos));
    QV_TRY(check_position(at, "end_pos", model.end_pos));
  }
  // The exon count is compared with the span's length in bases, ends included: 100..104 has 5, so
  // 6 exons fail. Taking the larger and smaller position keeps the length positive for unordered
  // rows, whose start may lie after their end.
  const int32_t n = model.n_exons;
  if (n < 0) return integrity_error(at.table, "n_exons", at.row, strfmt("{} exons", n));
  // Exons are disjoint stretches of the span: no more of them than its bases.
  if (n > std::max(model.start_pos, model.end_pos) - std::min(model.start_pos, model.end_pos) + 1)
    return integrity_error(at.table, "n_exons", at.row,
                           strfmt("{} exons in {}..{}", n, model.start_pos, model.end_pos));
  // A null path and an empty one both give 0 pieces and no bad piece, so `jn_path` is dereferenced
  // for the message only when it is there.
  const PathPieces pieces = model.jn_path != nullptr ? path_pieces(*model.jn_path) : PathPieces{};
  if (pieces.bad_piece)
    return integrity_error(at.table, "jn_path", at.row,
                           strfmt("piece {} of \"{}\" is no edge id", *pieces.bad_piece, *model.jn_path));
  // Zero exons must return here: the counts below subtract from n and would wrap as unsigned
  // values.
  if (n == 0) {
    if (pieces.count != 0 || model.start_vertex != 0 || model.end_vertex != 0 || model.start_exon != 0 ||
        model.end_exon != 0)
      return integrity_error(at.table, "n_exons", at.row, "0 exons, but vertices, exon edges or a junction path");
    return ok_status();
  }
  // A null path is a chain of its exon edges alone, which the steps take
  // (no chain is derived for it); a path that is there holds the inner
  // edges, or the introns alone.
  const size_t edges = n == 1 ? 0 : static_cast<size_t>(2 * static_cast<int64_t>(n) - 3);
  // For 3 exons `edges` is 3 (intron, exon, intron) and `introns` is 2. For 1 exon both are 0 and
  // for 2 both are 1, so the message then gives a single expected count.
  const size_t introns = static_cast<size_t>(n) - 1;
  if (model.jn_path != nullptr && pieces.count != edges && pieces.count != introns)
    return integrity_error(at.table, "n_exons", at.row,
                           strfmt("{} exons, but {} edge ids in jn_path (expected {})", n, pieces.count,
                                  edges == introns ? strfmt("{}", edges) : strfmt("{} or {}", edges, introns)));
  return ok_status();
}

Status check_hyperedge_row(const TableRow& at, const HyperedgeRow& hyperedge) {
  if (!hyperedge.lists_present) return integrity_error(at.table, "vertices", at.row, "a null list");
  // Evenness is tested first because the halving in the next test rounds down: 5 vertices would
  // otherwise agree with 2 exons.
  if (hyperedge.vertices.size() % 2 != 0)
    return integrity_error(at.table, "vertices", at.row, strfmt("{} vertices, not two per exon", hyperedge.vertices.size()));
  if (hyperedge.n_exons < 0 || static_cast<size_t>(hyperedge.n_exons) != hyperedge.vertices.size() / 2)
    return integrity_error(at.table, "n_exons", at.row,
                           strfmt("{} exons, but {} vertices", hyperedge.n_exons, hyperedge.vertices.size()));
  // A record with fewer positions than vertices is passed over where the
  // chains are formed (the chain is derived from the tables instead). The
  // lists' bounds first; the first value outside them names the error.
  const auto lowest = [](std::span<const int64_t> values) {
    // Starting from 0 makes an empty list pass; the result falls below 0 only when the list holds
    // a negative id.
    int64_t low = 0;
    for (const int64_t value : values) low = std::min(low, value);
    return low;
  };
  // Both bounds start at a valid position, so an empty list of positions passes.
  int64_t position_low = kLowestStoredPosition;
  int64_t position_high = kLowestStoredPosition;
  for (const int64_t position : hyperedge.positions) {
    position_low = std::min(position_low, position);
    position_high = std::max(position_high, position);
  }
  if (lowest(hyperedge.vertices) >= 0 && lowest(hyperedge.edges) >= 0 && stored_position(position_low) &&
      stored_position(position_high)) [[likely]]
    return ok_status();
  // Reached only when some bound failed, so one of these loops returns the error. Vertices come
  // before positions and positions before edges, which settles the fault reported when a row has
  // several.
  for (const int64_t vertex : hyperedge.vertices) QV_TRY(check_id(at, "vertices", vertex));
  for (const int64_t position : hyperedge.positions) QV_TRY(check_position(at, "positions", position));
  for (const int64_t edge : hyperedge.edges) QV_TRY(check_id(at, "edges", edge));
  return ok_status();
}

// All tests come before the insertion, so a refused row leaves the links unchanged.
Status TableLinks::add_location(const TableRow& at, int64_t location_id, std::string_view chromosome,
                                int64_t position) {
  QV_TRY(check_id(at, "location_id", location_id));
  QV_TRY(check_position(at, "position", position));
  if (locations_.contains(location_id))
    return integrity_error(at.table, "location_id", at.row, strfmt("location {} listed twice", location_id));
  add_checked_location(location_id, chromosome);
  return ok_status();
}

// Expects an id already tested as not negative and new. The test for an empty chromosome map
// matters for the first row: `last_chromosome_` starts as an empty string, so a chromosome with an
// empty name would otherwise match it without ever getting a number.
void TableLinks::add_checked_location(int64_t location_id, std::string_view chromosome) {
  // Rows come grouped by chromosome: the last one's number is kept.
  if (chromosomes_.empty() || chromosome != last_chromosome_) {
    auto known = chromosomes_.find(chromosome);
    if (known == chromosomes_.end())
      known = chromosomes_.emplace(std::string(chromosome), static_cast<uint32_t>(chromosomes_.size())).first;
    last_chromosome_ = chromosome;
    last_chromosome_id_ = known->second;
  }
  locations_.insert(location_id);
  if (location_id < locations_.dense_limit) {
    const auto slot = static_cast<size_t>(location_id);
    // Growth doubles the array but stops at the dense limit, which still covers the slot because
    // the id is below it. With 6 slots in use, id 6 grows the array to 12. Every dense id in
    // `locations_` thus has a slot, which location_chromosome relies on when it indexes without a
    // bounds test.
    if (slot >= dense_chromosomes_.size())
      dense_chromosomes_.resize(
          std::min(std::max(slot + 1, dense_chromosomes_.size() * 2), static_cast<size_t>(locations_.dense_limit)));
    dense_chromosomes_[slot] = last_chromosome_id_ + 1;
  } else {
    other_chromosomes_[location_id] = last_chromosome_id_;
  }
}


CoreError TableLinks::edge_vertex_error(const TableRow& at, int64_t v1, int64_t v2) const {
  // Meant for an edge with at least one vertex missing: if v1 is present the fault must be v2, and
  // if both are missing v1 is named.
  const bool first = !locations_.contains(v1);
  return integrity_error(at.table, first ? "v1" : "v2", at.row,
                         strfmt("vertex {} is in no locations table", first ? v1 : v2));
}

Status TableLinks::check_hyperedge(const TableRow& at, const HyperedgeRow& hyperedge,
                                   std::string_view chromosome) const {
  // An unknown chromosome is refused only when there are vertices. The loop below dereferences
  // `chromosome_id` and runs only for vertices, so it never meets an empty one.
  const std::optional<uint32_t> chromosome_id = chromosome_of(chromosome);
  if (!hyperedge.vertices.empty() && !chromosome_id)
    return integrity_error(at.table, "chromosome", at.row, strfmt("chromosome {} holds no location", chromosome));
  for (size_t i = 0; i < hyperedge.vertices.size(); ++i) {
    const int64_t vertex = hyperedge.vertices[i];
    const std::optional<uint32_t> location = location_chromosome(vertex);
    // The end vertices are matched with the model's own where the chains are
    // formed: a record whose ends are not the model's is passed over there
    // for the chain derived from the tables.
    const bool end_vertex = i == 0 || i + 1 == hyperedge.vertices.size();
    // Only an absent end vertex is passed over; one that is a location must still be on the row's
    // chromosome.
    if (!location && end_vertex) continue;
    if (!location)
      return integrity_error(at.table, "vertices", at.row, strfmt("vertex {} is in no locations table", vertex));
    if (*location != *chromosome_id)
      return integrity_error(at.table, "vertices", at.row, strfmt("vertex {} is not on {}", vertex, chromosome));
  }
  // Edges are looked up for a row without vertices too.
  for (const int64_t edge : hyperedge.edges)
    if (!edges_.contains(edge))
      return integrity_error(at.table, "edges", at.row, strfmt("edge {} is in no edges table", edge));
  return ok_status();
}

}  // namespace quilvane
