// Edge paths and model chains, the fragment marks of the load, and the
// identifier text of novel genes and transcripts.
#include <algorithm>
#include <charconv>

#include "postdb/post_processing.h"

namespace quilvane {

namespace {

// A piece of jn_path: a signed 64-bit decimal with an optional sign, digits
// only, no blanks; anything else is not an id.
std::optional<int64_t> parse_edge_id(std::string_view piece) {
  const bool plus = !piece.empty() && piece.front() == '+';
  if (plus) piece.remove_prefix(1);
  if (piece.empty() || piece.front() == '+' || (plus && piece.front() == '-')) return std::nullopt;
  int64_t value = 0;
  const char* end = piece.data() + piece.size();
  auto [stop, error] = std::from_chars(piece.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Calls `visit(position, piece)` for every comma-separated piece.
template <typename Visit>
void for_each_piece(const std::optional<std::string>& jn_path, Visit&& visit) {
  if (!jn_path) return;
  std::string_view rest = *jn_path;
  size_t position = 0;
  while (true) {
    const size_t comma = rest.find(',');
    visit(position++, rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

std::vector<int64_t> transcript_edge_path(const PostTranscript& transcript) {
  std::vector<int64_t> path{transcript.start_exon};
  for_each_piece(transcript.jn_path, [&](size_t, std::string_view piece) {
    if (auto id = parse_edge_id(piece)) path.push_back(*id);
  });
  if (path.size() > 1 || transcript.end_exon != transcript.start_exon) path.push_back(transcript.end_exon);
  return path;
}

std::vector<int64_t> model_edge_path(const PostTranscript& transcript) {
  std::vector<int64_t> path{transcript.start_exon};
  for_each_piece(transcript.jn_path, [&](size_t position, std::string_view piece) {
    if (position % 2 == 1)
      if (auto id = parse_edge_id(piece)) path.push_back(*id);
  });
  if (path.back() != transcript.end_exon) path.push_back(transcript.end_exon);
  return path;
}

std::optional<std::vector<int64_t>> edge_path_positions(const std::vector<int64_t>& path, const EdgeEnds& edge_map,
                                                        const IntMap<int64_t>& location_positions) {
  std::vector<int64_t> chain;
  chain.reserve(path.size() + 1);
  for (size_t i = 0; i < path.size(); i += 2) {
    auto edge = edge_map.find(path[i]);
    if (edge == edge_map.end()) return std::nullopt;
    auto first = location_positions.find(edge->second.first);
    auto second = location_positions.find(edge->second.second);
    if (first == location_positions.end() || second == location_positions.end()) return std::nullopt;
    chain.push_back(first->second);
    chain.push_back(second->second);
  }
  return chain;
}

// A record's positions are taken only with one position per vertex: the
// chain's users pair consecutive positions into exons, and a shorter or odd
// list from another writer would leave them reading past its end.
std::optional<std::vector<int64_t>> match_hyperedge_chain(const Hyperedge* record, const std::vector<int64_t>& path,
                                                          int64_t start_vertex, int64_t end_vertex) {
  if (record == nullptr || record->edges != path || record->vertices.empty() ||
      record->vertices.front() != start_vertex || record->vertices.back() != end_vertex ||
      record->positions.size() != record->vertices.size())
    return std::nullopt;
  return record->positions;
}

std::optional<std::vector<int64_t>> lookup_model_chain(const PostDB& db, const PostTranscript& transcript,
                                                       const EdgeEnds& edge_map) {
  auto stored = db.model_chains.find(transcript.transcript_id);
  if (stored != db.model_chains.end()) return stored->second;
  return edge_path_positions(transcript_edge_path(transcript), edge_map, db.location_positions);
}

EdgeEnds build_edge_map(const std::vector<PostEdge>& edges) {
  EdgeEnds map;
  map.reserve(edges.size());
  for (const PostEdge& edge : edges) map[edge.edge_id] = {edge.v1, edge.v2};
  return map;
}

size_t mark_fragment_reads(std::vector<PostObservedRead>& observed_reads, const TextTable& texts,
                           const std::vector<PostTranscript>& transcripts, const IntMap<size_t>& transcript_index,
                           const IntMap<std::vector<int64_t>>& model_chains) {
  // What the marks need of each model, in a flat table: one probe per read of
  // tens of millions, which node maps would answer mostly from cache misses.
  struct Model {
    int32_t n_exons = 0;
    bool end_exons = false;  // a chain of at least two exons
    int64_t head = 0;        // inner boundary of the first exon
    int64_t tail = 0;        // inner boundary of the last exon
  };
  FlatTable<int64_t, Model, std::equal_to<>> models;
  for (const auto& [transcript_id, row] : transcript_index) {
    Model model;
    model.n_exons = transcripts[row].n_exons;
    auto chain = model_chains.find(transcript_id);
    if (chain != model_chains.end() && chain->second.size() >= 4) {
      model.end_exons = true;
      model.head = chain->second[1];
      model.tail = chain->second[chain->second.size() - 2];
    }
    models.insert(transcript_id, model, hash_mix(static_cast<uint64_t>(transcript_id)));
  }
  size_t fragments = 0;
  for (PostObservedRead& read : observed_reads) {
    read.fragment_ends = 0;
    const auto* found = models.find(read.transcript_id, hash_mix(static_cast<uint64_t>(read.transcript_id)));
    if (found == nullptr || read.n_exons >= found->second.n_exons) continue;
    ++fragments;
    const Model& model = found->second;
    if (!model.end_exons) {
      read.fragment_ends = 3;
      continue;
    }
    const int64_t lo = std::min(read.start_pos, read.end_pos);
    const int64_t hi = std::max(read.start_pos, read.end_pos);
    bool misses_first = false;
    bool misses_last = false;
    if (texts.is_minus(read.strand)) {
      misses_first = hi < model.head;
      misses_last = lo > model.tail;
    } else {
      misses_first = lo > model.head;
      misses_last = hi < model.tail;
    }
    const uint8_t marks = static_cast<uint8_t>((misses_first ? 1 : 0) + (misses_last ? 2 : 0));
    read.fragment_ends = marks == 0 ? 3 : marks;
  }
  return fragments;
}

namespace {

std::string format_model_id(const PostDB& db, int64_t id, const IdOverrides& overrides, char letter) {
  auto found = overrides.find(id);
  if (found != overrides.end()) return found->second;
  std::string number = std::to_string(id);
  std::string sign;
  if (!number.empty() && number.front() == '-') {
    sign = "-";
    number.erase(0, 1);
  }
  // The sign stands before the zeros and counts toward the width.
  const size_t width = db.id_width > sign.size() ? db.id_width - sign.size() : 0;
  if (number.size() < width) number.insert(0, width - number.size(), '0');
  return db.id_prefix + letter + sign + number;
}

}  // namespace

std::string format_gene_id(const PostDB& db, int64_t id, const IdOverrides& overrides) {
  return format_model_id(db, id, overrides, 'G');
}

std::string format_transcript_id(const PostDB& db, int64_t id, const IdOverrides& overrides) {
  return format_model_id(db, id, overrides, 'T');
}

size_t identifier_width(int64_t genes, int64_t transcripts) {
  const int64_t largest = std::max(genes, transcripts);
  const size_t digits = std::to_string(largest).size();
  return std::max<size_t>(8, digits) + 1;
}

}  // namespace quilvane
