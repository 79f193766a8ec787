// The annotation hypergraph: one entry per annotated transcript with its
// chain (vertices, positions and edges in transcript order), taken from
// hyperedges.parquet when the file agrees with the transcript table and
// derived from the tables otherwise; looked up by transcript id and by edge id.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/core_error.h"
#include "core/types.h"
#include "index/annotation_tables.h"

namespace quilvane {

struct HypergraphEntry {
  AnnotatedTranscript transcript;
  std::optional<Hyperedge> hyperedge;  // absent when no chain was accepted or derived
};

struct AnnotationHypergraph {
  std::vector<HypergraphEntry> entries;  // ascending transcript_id; position = entry index
  std::vector<int64_t> transcript_ids;   // transcript_id of each entry (the by-transcript lookup)
  // By edge, as one sorted table: the entries holding edge_ids[i] are
  // edge_entries[edge_offsets[i] .. edge_offsets[i + 1]), ascending.
  std::vector<int64_t> edge_ids;
  std::vector<uint32_t> edge_offsets;
  std::vector<uint32_t> edge_entries;
  size_t chains_from_file = 0;
};

// The intron chain of a multi-exon transcript: the hyperedge without its two ends.
struct InnerChain {
  std::vector<int64_t> positions;  // 2(n-1) intron boundaries, transcript order
  std::vector<int64_t> vertices;   // one per position
  std::vector<int64_t> edges;      // introns alternating with internal exons, 2n-3 ids
  bool minus = false;
};

// The rows of a hyperedges table in file order. Columns are found by name;
// a missing one fails with the `Configuration` kind ("{path}: no column {}"),
// as does one of another type. Each row passes the hyperedge checks of
// io/table_integrity and, given `links`, its vertices, positions and edges
// are checked against the tables' (`DatabaseIntegrity`).
Result<std::vector<Hyperedge>> read_hyperedges_table(const std::string& path, const TableLinks* links = nullptr);

CoreError missing_column_error(const std::string& path, std::string_view column);

// Start exon, the jn_path ids, and the end exon unless the transcript is one
// exon whose start and end exon are the same edge.
std::vector<int64_t> transcript_edge_chain(const AnnotatedTranscript& transcript);

// The chain built from the tables, or none when an edge or vertex is missing
// or a multi-exon transcript has no usable jn_path.
std::optional<Hyperedge> derive_hyperedge(const AnnotatedTranscript& transcript, const EdgeLookup& lookup);

// Reads hyperedges.parquet of `annot_dir` when present and builds one entry
// per transcript of the table.
Result<AnnotationHypergraph> load_annotation_hypergraph(const std::string& annot_dir,
                                                        const TranscriptTable& transcript_table,
                                                        const VertexPositions& vertex_positions,
                                                        const KnownEdges& known_edges,
                                                        const TableLinks* links = nullptr);

// The entry of a transcript id (the last one when the id repeats), or null.
const HypergraphEntry* find_hypergraph_entry(const AnnotationHypergraph& hypergraph, int64_t transcript_id);
std::optional<uint32_t> hypergraph_entry_index(const AnnotationHypergraph& hypergraph, int64_t transcript_id);
// Entry indices whose chain holds `edge_id`, ascending; empty when none.
std::span<const uint32_t> entries_with_edge(const AnnotationHypergraph& hypergraph, int64_t edge_id);

std::optional<InnerChain> annotated_inner_chain(const AnnotationHypergraph& hypergraph, int64_t transcript_id);

}  // namespace quilvane
