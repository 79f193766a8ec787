// Small annotation directories for the index tests, written table by table
// through the Parquet writers, so a test can leave a table out, break one or
// hand-edit a row before writing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/core_error.h"
#include "core/types.h"
#include "io/model_tables.h"
#include "test_support.h"

namespace index_fixture {

using quilvane::EdgeRow;
using quilvane::GeneRow;
using quilvane::Hyperedge;
using quilvane::LocationRow;
using quilvane::Status;
using quilvane::TranscriptRow;

struct Exon {
  int64_t start;
  int64_t end;
};

struct VertexGeneRow {
  int64_t vertex_id;
  int64_t gene_id;
  std::string strand;
};

// An annotation being assembled. Vertices and edges are shared between
// transcripts as the index builder shares them; ids count from 1.
struct Annotation {
  std::vector<LocationRow> locations;
  std::vector<EdgeRow> edges;
  std::vector<GeneRow> genes;
  std::vector<TranscriptRow> transcripts;
  std::vector<VertexGeneRow> vertex_genes;
  std::vector<std::array<int64_t, 3>> gene_starts;  // gene id, position, vertex id
  std::vector<std::array<int64_t, 3>> gene_ends;
  std::vector<Hyperedge> hyperedges;
  std::vector<std::pair<int64_t, std::string>> biotypes;  // gene id, gene_type

  // Which files write_directory writes.
  bool with_genes = true;
  bool with_hyperedges = true;
  bool with_counters = true;
  bool with_gene_annotations = true;
  // counters.json text; by default the largest ids of the tables.
  std::optional<std::string> counters_json;

  int64_t vertex(const std::string& chromosome, int64_t position);
  int64_t edge(int64_t v1, int64_t v2, const std::string& type, const std::string& strand);

  // A gene spanning [start, end]; returns its id (1, 2, ...).
  int64_t add_gene(const std::string& chromosome, const std::string& strand, int64_t start, int64_t end,
                   const std::string& biotype = "protein_coding");
  // A transcript of `gene` with the exons given in genomic order; builds its
  // vertices, edges, jn_path, vertex-to-gene links, gene boundaries and
  // hyperedge in transcript order. Returns the transcript id.
  int64_t add_transcript(int64_t gene, const std::string& chromosome, const std::string& strand,
                         const std::vector<Exon>& exons);

  std::string default_counters_json() const;

 private:
  std::map<std::pair<std::string, int64_t>, int64_t> vertex_ids_;
  std::map<std::tuple<int64_t, int64_t, std::string>, int64_t> edge_ids_;
};

// Writes the directory's tables (and counters.json) into `dir`, which must exist.
Status write_directory(const Annotation& annotation, const std::string& dir);

using test_support::TempDir;
using test_support::write_text_file;

}  // namespace index_fixture
