/*
 * Reads per-transcript chains from a parquet table and joins them with the transcript table into a
 * structure that can be searched by transcript id and by edge id. The loader computes each
 * transcript's expected edge chain, takes the file's record when it agrees with that chain, and
 * otherwise derives one from the edge and vertex tables. Entries are put in ascending transcript
 * id order first, because an entry's position serves as its index and the lookups are binary
 * searches. The lookup functions at the end only read the finished structure, and those returning
 * pointers or spans refer into it.
 */
#include "index/annotation_hypergraph.h"
#include "io/table_files.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/strfmt.h"
#include "io/parquet_io.h"

namespace quilvane {

CoreError missing_column_error(const std::string& path, std::string_view column) {
  return CoreError::make(ErrorKind::Configuration, strfmt("{}: no column {}", path, column));
}

namespace {

// The type is checked here because the caller then indexes the typed vectors (int64s, int32s,
// strings) directly by row.
Result<const TableColumn*> find_column(const std::string& path, const Table& batch, std::string_view name,
                                       ColumnType type) {
  const TableColumn* column = batch.find(name);
  if (column == nullptr) return missing_column_error(path, name);
  if (column->type != type)
    return CoreError::make(ErrorKind::Configuration, strfmt("{}: column {} is {}, expected {}", path, name,
                                                            column_type_name(column->type), column_type_name(type)));
  return column;
}

// Copies the values out, since the span only views the column's storage and the result has to
// outlive the batch.
std::vector<int64_t> read_list_row(const TableColumn& column, size_t row) {
  const std::span<const int64_t> values = column.list_at(row);
  return {values.begin(), values.end()};
}

}  // namespace

Result<std::vector<Hyperedge>> read_hyperedges_table(const std::string& path, const TableLinks* links) {
  QV_ASSIGN_OR_RETURN(ParquetBatchReader reader, open_parquet_batch_reader(path));
  std::vector<Hyperedge> out;
  RowRoom room(reader);
  while (true) {
    QV_ASSIGN_OR_RETURN(std::optional<Table> batch, reader.next());
    if (!batch) break;
    // The count is the total after this batch, not the batch's own rows, because reserve() takes a
    // whole capacity.
    QV_TRY(room.make_room(out.size() + static_cast<size_t>(batch->num_rows()), [&](size_t rows) { out.reserve(rows); }));
    // Columns are looked up again for each batch, as the pointers belong to the batch at hand.
    QV_ASSIGN_OR_RETURN(const TableColumn* transcript_id, find_column(path, *batch, "transcript_id", ColumnType::Int64));
    QV_ASSIGN_OR_RETURN(const TableColumn* gene_id, find_column(path, *batch, "gene_id", ColumnType::Int64));
    QV_ASSIGN_OR_RETURN(const TableColumn* chromosome, find_column(path, *batch, "chromosome", ColumnType::Utf8));
    QV_ASSIGN_OR_RETURN(const TableColumn* strand, find_column(path, *batch, "strand", ColumnType::Utf8));
    QV_ASSIGN_OR_RETURN(const TableColumn* n_exons, find_column(path, *batch, "n_exons", ColumnType::Int32));
    QV_ASSIGN_OR_RETURN(const TableColumn* vertices, find_column(path, *batch, "vertices", ColumnType::ListInt64));
    QV_ASSIGN_OR_RETURN(const TableColumn* positions, find_column(path, *batch, "positions", ColumnType::ListInt64));
    QV_ASSIGN_OR_RETURN(const TableColumn* edges, find_column(path, *batch, "edges", ColumnType::ListInt64));
    TableLinks::ChromosomeCache last_chromosome;
    for (size_t row = 0; row < static_cast<size_t>(batch->num_rows()); ++row) {
      // Each earlier row appended exactly one record, so the size of `out` is the row number
      // within the whole file: after a first batch of 1000 rows, the third row of the next one is
      // 1002.
      const TableRow at{path, static_cast<int64_t>(out.size())};
      const HyperedgeRow checked{n_exons->int32s[row],
                                 vertices->is_valid(row) && positions->is_valid(row) && edges->is_valid(row),
                                 vertices->list_at(row), positions->list_at(row), edges->list_at(row)};
      // The quick tests only decide whether the full checks run; those produce the error that ends
      // the read. The link tests are skipped when no links are given.
      if (!hyperedge_row_passes(checked) ||
          (links != nullptr && !links->hyperedge_passes(checked, chromosome->strings[row], last_chromosome))) [[unlikely]] {
        QV_TRY(check_hyperedge_row(at, checked));
        if (links != nullptr) QV_TRY(links->check_hyperedge(at, checked, chromosome->strings[row]));
      }
      Hyperedge hyperedge;
      hyperedge.transcript_id = transcript_id->int64s[row];
      hyperedge.gene_id = gene_id->int64s[row];
      hyperedge.chromosome = chromosome->strings[row];
      // Any text other than "-" counts as the plus strand.
      hyperedge.minus = strand->strings[row] == "-";
      hyperedge.vertices = read_list_row(*vertices, row);
      hyperedge.positions = read_list_row(*positions, row);
      hyperedge.edges = read_list_row(*edges, row);
      out.push_back(std::move(hyperedge));
    }
  }
  return out;
}

// With start exon 10, path ids 11, 12, 13 and end exon 14 the chain is 10, 11, 12, 13, 14. One
// exon with 10 as both start and end gives just 10, while a multi-exon transcript gets its end
// exon appended even if it equals the start.
std::vector<int64_t> transcript_edge_chain(const AnnotatedTranscript& transcript) {
  std::vector<int64_t> chain;
  chain.push_back(transcript.start_exon);
  if (transcript.jn_path) append_edge_ids(*transcript.jn_path, chain);
  if (transcript.n_exons > 1 || transcript.end_exon != transcript.start_exon) chain.push_back(transcript.end_exon);
  return chain;
}

// Builds the vertices first, then one position for each, then the edges. With start vertex 1,
// introns 2-3 and 4-5 and end vertex 6, the vertices are 1, 2, 3, 4, 5, 6. A failed lookup gives
// up the whole chain, so a partial one is not returned.
std::optional<Hyperedge> derive_hyperedge(const AnnotatedTranscript& transcript, const EdgeLookup& lookup) {
  Hyperedge hyperedge;
  hyperedge.vertices.push_back(transcript.start_vertex);
  if (transcript.n_exons <= 1) {
    const EdgeVertices* exon = lookup.edge_vertices.find(transcript.start_exon);
    if (exon == nullptr) return std::nullopt;
    hyperedge.minus = exon->minus;
  } else {
    if (!transcript.jn_path) return std::nullopt;
    std::vector<int64_t> path_ids;
    append_edge_ids(*transcript.jn_path, path_ids);
    if (path_ids.empty()) return std::nullopt;
    // The path alternates intron, internal exon, intron, ...: the introns
    // give the inner vertices.
    for (size_t i = 0; i < path_ids.size(); i += 2) {
      const EdgeVertices* intron = lookup.edge_vertices.find(path_ids[i]);
      if (intron == nullptr) return std::nullopt;
      // The first intron sets the strand for the whole chain; later introns are not compared with
      // it.
      if (i == 0) hyperedge.minus = intron->minus;
      // v1 and v2 are taken in the order the edge stores them, with no sorting by position.
      hyperedge.vertices.push_back(intron->v1);
      hyperedge.vertices.push_back(intron->v2);
    }
  }
  hyperedge.vertices.push_back(transcript.end_vertex);
  hyperedge.positions.reserve(hyperedge.vertices.size());
  for (int64_t vertex : hyperedge.vertices) {
    const int64_t* position = lookup.vertex_positions.find(vertex);
    if (position == nullptr) return std::nullopt;
    hyperedge.positions.push_back(*position);
  }
  // The same function gives the chain that file records are compared with, so derived and accepted
  // chains list their edges alike.
  hyperedge.edges = transcript_edge_chain(transcript);
  hyperedge.chromosome = transcript.chromosome;
  hyperedge.transcript_id = transcript.transcript_id;
  hyperedge.gene_id = transcript.gene_id;
  return hyperedge;
}

namespace {

// A chain from the file is taken only when it is the transcript's chain: the
// same edges, the same end vertices, and one position per vertex (a shorter
// position list would leave later steps reading past its end).
bool accept_file_chain(const Hyperedge& record, const AnnotatedTranscript& transcript,
                       const std::vector<int64_t>& chain) {
  // The emptiness test must come before front() and back(), which are undefined on an empty
  // vector. Edges are compared in order, not as a set.
  return record.edges == chain && !record.vertices.empty() && record.vertices.front() == transcript.start_vertex &&
         record.vertices.back() == transcript.end_vertex && record.positions.size() >= record.vertices.size();
}

}  // namespace

Result<AnnotationHypergraph> load_annotation_hypergraph(const std::string& annot_dir,
                                                        const TranscriptTable& transcript_table,
                                                        const VertexPositions& vertex_positions,
                                                        const KnownEdges& known_edges,
                                                        const TableLinks* links) {
  std::string path = annot_dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += annotation_files::kHyperedges;

  IntMap<Hyperedge> file_records;
  struct stat info;
  // Without the file the map stays empty and every chain is derived; a file that exists but fails
  // to read fails the load.
  if (::stat(path.c_str(), &info) == 0) {
    QV_ASSIGN_OR_RETURN(std::vector<Hyperedge> records, read_hyperedges_table(path, links));
    file_records.reserve(records.size());
    // When a transcript id repeats in the file, its last row wins.
    for (Hyperedge& record : records) file_records.insert_or_assign(record.transcript_id, std::move(record));
  }

  // Only needed when a chain must be derived, which a directory written by
  // the index builder never asks for.
  std::optional<EdgeLookup> lookup;

  std::vector<const AnnotatedTranscript*> ordered;
  ordered.reserve(transcript_table.size());
  for (const auto& [key, transcript] : transcript_table) ordered.push_back(&transcript);
  // The binary searches by transcript id need this order. Being stable, the sort keeps transcripts
  // with equal ids in the order the table was iterated.
  std::stable_sort(ordered.begin(), ordered.end(), [](const AnnotatedTranscript* a, const AnnotatedTranscript* b) {
    return a->transcript_id < b->transcript_id;
  });

  AnnotationHypergraph hypergraph;
  hypergraph.entries.reserve(ordered.size());
  hypergraph.transcript_ids.reserve(ordered.size());
  std::vector<std::pair<int64_t, uint32_t>> edge_pairs;
  std::vector<int64_t> distinct_edges;
  for (const AnnotatedTranscript* transcript : ordered) {
    // Taken before the entry is appended, so it equals the entry's final position. Each round must
    // append exactly one entry and one transcript id to keep the two vectors parallel.
    const auto entry_index = static_cast<uint32_t>(hypergraph.entries.size());
    std::vector<int64_t> chain = transcript_edge_chain(*transcript);

    HypergraphEntry entry;
    entry.transcript = *transcript;
    auto record = file_records.find(transcript->transcript_id);
    if (record != file_records.end()) {
      Hyperedge candidate = std::move(record->second);
      // A record is used up even if it is then rejected, so a second transcript with the same id
      // gets a derived chain.
      file_records.erase(record);
      if (accept_file_chain(candidate, *transcript, chain)) {
        entry.hyperedge = std::move(candidate);
        ++hypergraph.chains_from_file;
      }
    }
    if (!entry.hyperedge) {
      if (!lookup) lookup = build_edge_lookup(vertex_positions, known_edges);
      // This may still yield none; the entry is kept without a hyperedge.
      entry.hyperedge = derive_hyperedge(*transcript, *lookup);
    }

    // Duplicates are dropped so that an entry is listed once per edge. The ids come from the
    // table's chain, so an entry without a hyperedge is still found by its edges.
    distinct_edges = chain;
    std::sort(distinct_edges.begin(), distinct_edges.end());
    distinct_edges.erase(std::unique(distinct_edges.begin(), distinct_edges.end()), distinct_edges.end());
    for (int64_t edge : distinct_edges) edge_pairs.emplace_back(edge, entry_index);

    hypergraph.transcript_ids.push_back(transcript->transcript_id);
    hypergraph.entries.push_back(std::move(entry));
  }

  // Pairs were made in ascending entry order, so a stable sort by edge keeps
  // each edge's entries ascending.
  std::stable_sort(edge_pairs.begin(), edge_pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  hypergraph.edge_entries.reserve(edge_pairs.size());
  // Groups the sorted pairs into runs. Pairs (5,0), (5,2), (9,1) give edge_ids 5, 9, edge_offsets
  // 0, 2, 3 and edge_entries 0, 2, 1.
  for (size_t i = 0; i < edge_pairs.size(); ++i) {
    if (i == 0 || edge_pairs[i].first != edge_pairs[i - 1].first) {
      hypergraph.edge_ids.push_back(edge_pairs[i].first);
      hypergraph.edge_offsets.push_back(static_cast<uint32_t>(hypergraph.edge_entries.size()));
    }
    hypergraph.edge_entries.push_back(edge_pairs[i].second);
  }
  // The closing offset gives the last edge its end; without it, looking up that edge would read
  // past edge_offsets.
  hypergraph.edge_offsets.push_back(static_cast<uint32_t>(hypergraph.edge_entries.size()));
  return hypergraph;
}

// Steps back one from the first larger id. In 3, 7, 7, 9 a search for 7 stops at index 3 and
// returns 2; a search for 5 stops at index 1, sees 3 before it and returns none.
std::optional<uint32_t> hypergraph_entry_index(const AnnotationHypergraph& hypergraph, int64_t transcript_id) {
  const auto& ids = hypergraph.transcript_ids;
  auto after = std::upper_bound(ids.begin(), ids.end(), transcript_id);
  if (after == ids.begin() || *(after - 1) != transcript_id) return std::nullopt;
  return static_cast<uint32_t>(after - 1 - ids.begin());
}

// The pointer refers into `entries` and is valid only while that vector is neither changed nor
// destroyed.
const HypergraphEntry* find_hypergraph_entry(const AnnotationHypergraph& hypergraph, int64_t transcript_id) {
  auto index = hypergraph_entry_index(hypergraph, transcript_id);
  return index ? &hypergraph.entries[*index] : nullptr;
}

// The span views edge_entries without copying, so it must not outlive the hypergraph.
std::span<const uint32_t> entries_with_edge(const AnnotationHypergraph& hypergraph, int64_t edge_id) {
  const auto& ids = hypergraph.edge_ids;
  auto at = std::lower_bound(ids.begin(), ids.end(), edge_id);
  if (at == ids.end() || *at != edge_id) return {};
  const size_t i = static_cast<size_t>(at - ids.begin());
  const uint32_t begin = hypergraph.edge_offsets[i];
  const uint32_t end = hypergraph.edge_offsets[i + 1];
  return {hypergraph.edge_entries.data() + begin, end - begin};
}

std::optional<InnerChain> annotated_inner_chain(const AnnotationHypergraph& hypergraph, int64_t transcript_id) {
  const HypergraphEntry* entry = find_hypergraph_entry(hypergraph, transcript_id);
  if (entry == nullptr || !entry->hyperedge) return std::nullopt;
  const Hyperedge& hyperedge = *entry->hyperedge;
  const size_t v = hyperedge.vertices.size();
  const size_t e = hyperedge.edges.size();
  // Fewer than four vertices means no intron, and fewer than two edges would make the edge range
  // below run backwards. Positions need only reach v - 1, since the last one is dropped.
  if (v < 4 || e < 2 || hyperedge.positions.size() < v - 1) return std::nullopt;
  InnerChain inner;
  // Cut by the vertex count, so a longer position list still yields one position per vertex. Three
  // exons with 6 vertices and 5 edges leave 4 positions, 4 vertices and 3 edges.
  inner.positions.assign(hyperedge.positions.begin() + 1, hyperedge.positions.begin() + static_cast<ptrdiff_t>(v - 1));
  inner.vertices.assign(hyperedge.vertices.begin() + 1, hyperedge.vertices.begin() + static_cast<ptrdiff_t>(v - 1));
  inner.edges.assign(hyperedge.edges.begin() + 1, hyperedge.edges.begin() + static_cast<ptrdiff_t>(e - 1));
  inner.minus = hyperedge.minus;
  return inner;
}

}  // namespace quilvane
