// The reference index builder behind `init_from_gtf`: reads a GTF, turns its
// exon boundaries into a graph of vertices and edges, and writes the
// annotation directory (twelve Parquet tables and counters.json).
//
// Stages, one file each:
//   gtf_to_parquet_read.cpp     GTF lines -> gene, transcript, CDS, UTR records
//   gtf_to_parquet_graph.cpp    vertex interning, edges, transcript chains
//   gtf_to_parquet_regions.cpp  UTR classes, exon/intron regions, counters text
//   gtf_to_parquet_write.cpp    the table writers and the build driver
//
// Texts of the records are views into the `TextArena` of the annotation that
// produced them; the annotation must outlive every record and graph built
// from it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/core_error.h"
#include "core/types.h"
#include "io/model_tables.h"
#include "io/parquet_io.h"

namespace quilvane {

// Owns the texts of one build in large blocks, so that records can hold
// views. Block addresses never move; the arena itself may be moved.
class TextArena {
 public:
  std::string_view store(std::string_view text);
  // One shared copy per distinct text (chromosomes, sources, keys...).
  std::string_view intern(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_used_ = 0;
  size_t block_size_ = 0;
  std::unordered_set<std::string_view> interned_;
};

struct GtfAttribute {
  std::string_view key;
  std::string_view value;
};

// The attribute map of one GTF line: distinct keys (a later pair replaces an
// earlier value), kept sorted by key bytewise so that lookups are binary
// searches and the annotation tables can write them in order.
struct GtfAttributes {
  std::vector<GtfAttribute> pairs;

  const std::string_view* find(std::string_view key) const;
  std::string_view value_or_empty(std::string_view key) const {
    const std::string_view* value = find(key);
    return value ? *value : std::string_view();
  }
};

struct GtfExon {
  std::string_view chromosome;
  std::string_view strand;
  int64_t start = 0;
  int64_t end = 0;
};

struct GtfGene {
  std::string_view gene_id;
  std::string_view chromosome;
  std::string_view strand;
  std::string_view source;
  GtfAttributes attributes;
  int64_t start = 0;
  int64_t end = 0;
};

struct GtfTranscript {
  std::string_view transcript_id;
  std::string_view gene_id;
  std::string_view chromosome;
  std::string_view strand;
  std::string_view source;
  std::vector<GtfExon> exons;  // ascending start; equal starts in file order
  GtfAttributes attributes;
  int64_t start = 0;
  int64_t end = 0;
};

struct CdsEntry {
  std::string_view transcript_id;
  int64_t start = 0;
  int64_t end = 0;
};

struct UtrEntry {
  std::string_view chromosome;
  std::string_view strand;
  std::string_view transcript_id;
  std::string_view gene_id;
  std::string_view feature;
  // Absent for a plain "UTR" line until `classify_utr_entries` fills it.
  std::optional<std::string_view> utr_class;
  int64_t start = 0;
  int64_t end = 0;
};

// What the GTF reader returns: the kept genes and transcripts after both
// filters, the unfiltered CDS and UTR lists, and the arena behind their texts.
struct GtfAnnotation {
  std::unique_ptr<TextArena> texts;
  std::vector<GtfGene> genes;
  std::vector<GtfTranscript> transcripts;
  std::vector<CdsEntry> cds;
  std::vector<UtrEntry> utrs;
  // Records made up for ids that had exon or transcript lines but no line of
  // their own (counted before the filters).
  int64_t derived_transcripts = 0;
  int64_t derived_genes = 0;
};

// A decimal signed 64-bit integer with an optional sign, nothing else.
std::optional<int64_t> parse_gtf_coordinate(std::string_view field);

// Parses column 9 into an attribute map; texts are stored in `texts`.
GtfAttributes parse_gtf_attributes(std::string_view column, TextArena& texts);

// Reads and filters the GTF; writes the "Parsed" and "After filtering" lines
// (and the derived-records warning) to standard error. A line whose record
// the index could not hold (a negative position; a gene, transcript or exon
// ending before it starts; a transcript's line on another chromosome than
// the lines read for it before) is skipped with a warning naming the file and
// the line.
Result<GtfAnnotation> read_gtf_annotation(const std::string& gtf_path, int64_t min_length);

// ---- the vertex graph ------------------------------------------------------

struct GraphVertex {
  std::string_view genome_build;
  std::string_view chromosome;
  int64_t vertex_id = 0;
  int64_t position = 0;
};

struct GraphEdge {
  int64_t edge_id = 0;
  int64_t v1 = 0;
  int64_t v2 = 0;
  std::string_view edge_type;  // "exon" or "intron"
  std::string_view strand;     // the transcript line's strand text
};

struct VertexGeneLink {
  int64_t vertex_id = 0;
  int64_t gene_id = 0;
  std::string_view strand;
};

struct GeneBoundary {
  int64_t gene_id = 0;
  int64_t position = 0;
  int64_t vertex_id = 0;
};

struct ReferenceGraph {
  std::vector<GraphVertex> vertex_list;  // record i holds vertex id i+1
  std::vector<GraphEdge> edge_list;      // record i holds edge id i+1
  std::vector<TranscriptRow> path_list;
  std::vector<Hyperedge> chain_list;
  std::vector<VertexGeneLink> vertex_gene_links;
  std::vector<GeneBoundary> start_boundaries;
  std::vector<GeneBoundary> end_boundaries;
  std::unordered_map<std::string_view, int64_t> gene_index;        // GTF gene_id -> gene number
  std::unordered_map<std::string_view, int64_t> transcript_index;  // GTF transcript_id -> number
  int64_t gene_count = 0;
  int64_t transcript_count = 0;
  int64_t vertex_count = 0;
  int64_t edge_count = 0;
};

// Vertex key (genome build, chromosome, position) -> vertex id. The texts
// are reduced to a small sequence number first, so the hot lookup hashes two
// integers. Slots hold 32-bit ids: four billion distinct boundaries would
// need a GTF far beyond any memory this build runs in.
struct VertexMap {
  struct Slot {
    int64_t position = 0;
    uint32_t sequence = 0;
    uint32_t vertex_id = 0;  // 0 marks an empty slot
  };
  std::unordered_map<std::string, uint32_t> sequences;  // length-prefixed build + chromosome
  std::string_view last_build;
  std::string_view last_chromosome;
  uint32_t last_sequence = 0;
  std::vector<Slot> slots;
  size_t used = 0;
};

// Returns the id of the vertex key, creating the vertex when it is new.
int64_t intern_vertex(ReferenceGraph& graph, VertexMap& vertex_map, std::string_view genome_build,
                      std::string_view chromosome, int64_t position);

ReferenceGraph build_transcript_paths(const std::vector<GtfGene>& genes,
                                      const std::vector<GtfTranscript>& transcripts,
                                      std::string_view genome_build);

// ---- UTR classes, regions and counters -------------------------------------

std::vector<UtrEntry> classify_utr_entries(std::vector<UtrEntry> utrs, const std::vector<CdsEntry>& cds);
uint64_t count_five_prime_utr(const std::vector<UtrEntry>& utrs);
uint64_t count_three_prime_utr(const std::vector<UtrEntry>& utrs);

// One row of utr_regions.parquet or exon_intron_regions.parquet.
struct RegionRow {
  std::string_view chromosome;
  int64_t start = 0;
  int64_t end = 0;
  std::string_view strand;
  std::string_view feature;
  std::string_view gene_id;
  std::string_view transcript_id;
};

// Calls `visit(const RegionRow&)` for every row of the UTR table: each
// classified entry in list order, except one whose class is still "UTR".
template <typename Visit>
void for_each_utr_region(const std::vector<UtrEntry>& utrs, Visit&& visit) {
  for (const UtrEntry& entry : utrs) {
    const std::string_view feature = entry.utr_class ? *entry.utr_class : entry.feature;
    if (feature == "UTR") continue;
    visit(RegionRow{entry.chromosome, entry.start, entry.end, entry.strand, feature, entry.gene_id,
                    entry.transcript_id});
  }
}

// Calls `visit(const RegionRow&)` for every row of the exon/intron table:
// per transcript its exons, then the gaps between neighbours in start order.
// Returns the numbers of exon rows and intron rows.
template <typename Visit>
std::pair<uint64_t, uint64_t> for_each_exon_intron_region(const std::vector<GtfTranscript>& transcripts,
                                                          Visit&& visit) {
  uint64_t exon_rows = 0;
  uint64_t intron_rows = 0;
  for (const GtfTranscript& transcript : transcripts) {
    for (const GtfExon& exon : transcript.exons) {
      visit(RegionRow{exon.chromosome, exon.start, exon.end, exon.strand, "exon", transcript.gene_id,
                      transcript.transcript_id});
    }
    exon_rows += transcript.exons.size();
    // The reader keeps exons in ascending start order, equal starts in file
    // order, which is the order the gaps are measured in.
    for (size_t i = 1; i < transcript.exons.size(); ++i) {
      // Wide arithmetic: a gap is only written when it lies inside the 64-bit range.
      const __int128 intron_start = static_cast<__int128>(transcript.exons[i - 1].end) + 1;
      const __int128 intron_end = static_cast<__int128>(transcript.exons[i].start) - 1;
      if (intron_end < intron_start) continue;
      visit(RegionRow{transcript.chromosome, static_cast<int64_t>(intron_start), static_cast<int64_t>(intron_end),
                      transcript.strand, "intron", transcript.gene_id, transcript.transcript_id});
      ++intron_rows;
    }
  }
  return {exon_rows, intron_rows};
}

// The exact text of counters.json (no line feed after the closing brace).
std::string render_counters_json(const ReferenceGraph& graph);

// ---- writers (each writes the file at the path it is given) ----------------

Status write_reference_locations(const std::string& path, const ReferenceGraph& graph);
Status write_reference_edges(const std::string& path, const ReferenceGraph& graph);
Status write_reference_genes(const std::string& path, const std::vector<GtfGene>& genes,
                             const ReferenceGraph& graph);
// The hyperedge table of the reference chains, written in slices.
Status write_reference_hyperedges(const std::string& path, const std::vector<Hyperedge>& chains);
Status write_vertex_to_gene(const std::string& path, const std::vector<VertexGeneLink>& links);
Status write_gene_boundaries(const std::string& starts_path, const std::string& ends_path,
                             const ReferenceGraph& graph);
Status write_counters_json(const std::string& path, const ReferenceGraph& graph);
Status write_gene_annotations(const std::string& path, const std::vector<GtfGene>& genes,
                              const ReferenceGraph& graph, std::string_view annot_name);
Status write_transcript_annotations(const std::string& path, const std::vector<GtfTranscript>& transcripts,
                                    const ReferenceGraph& graph, std::string_view annot_name);
Status write_utr_regions(const std::string& path, const std::vector<UtrEntry>& utrs);
// Returns the numbers of exon rows and intron rows.
Result<std::pair<uint64_t, uint64_t>> write_exon_intron_regions(const std::string& path,
                                                                 const std::vector<GtfTranscript>& transcripts);

// The whole build: reads the GTF and writes the thirteen files of the
// annotation directory into a staging directory that replaces the directory
// as a whole once all were written, so a failed build leaves any earlier
// directory as it was, and no reader ever sees files of two builds.
Status build_reference_index(const std::string& gtf_path, std::string_view genome_build,
                             std::string_view annot_name, const std::string& output_dir, int64_t min_length);

}  // namespace quilvane
