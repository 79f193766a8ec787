// Plain records shared by the core model (subsystem 2) and its callers:
// strand, the results of the sequence helpers, the long-format
// annotation row, the novel model records and the
// hyperedge record. No library type appears here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quilvane {

// One byte, plus (0) or minus (1).
enum class Strand : uint8_t { Plus = 0, Minus = 1 };

// "+" or "-".
inline const char* strand_text(Strand strand) { return strand == Strand::Minus ? "-" : "+"; }
inline const char* strand_text(bool minus) { return minus ? "-" : "+"; }
inline std::ostream& operator<<(std::ostream& out, Strand strand) { return out << strand_text(strand); }

// Result of `intron_splice_motif`.
struct SpliceMotif {
  bool canonical = false;
  // 0 GT-AG (minus CT-AC), 1 GC-AG (CT-GC), 2 AT-AC (GT-AT), 3 other, 4 unreadable.
  uint8_t motif_class = 4;
  char start_bases[2] = {'N', 'N'};  // first two intron bases, forward-strand order
  char end_bases[2] = {'N', 'N'};    // last two intron bases, forward-strand order

  std::string start_text() const { return std::string(start_bases, 2); }
  std::string end_text() const { return std::string(end_bases, 2); }
};

// Result of `find_polya_signal`.
struct PolyASignal {
  bool found = false;
  std::optional<std::string> motif;  // one of the 24 hexamers, or "DSE"
  std::optional<int64_t> distance;   // 10..40 for a hexamer, 0 for "DSE"
};

// Result of `assess_internal_priming`.
struct InternalPrimingCheck {
  double a_fraction = 0.0;
  bool has_pas_signal = false;
  std::optional<std::string> pas_motif;
  std::optional<int64_t> pas_distance;
  bool is_internal_priming = false;
};

// A shared immutable text (reference-counted); equal interned texts share one
// instance.
using SharedText = std::shared_ptr<const std::string>;

// One long-format annotation row in memory. The texts are never
// null when handed to a writer.
struct AnnotationRow {
  int64_t id = 0;
  SharedText annot_name;
  SharedText source;
  SharedText attribute;
  SharedText value;
};

// Records of the novel models of a run, as the writers read them.
struct NovelGene {
  int64_t gene_id = 0;  // gene number
  std::string chromosome;
  int64_t start = 0;
  int64_t end = 0;
  bool minus = false;
};

struct NovelTranscript {
  int64_t transcript_id = 0;  // transcript number
  int64_t gene_id = 0;        // gene number
  int64_t start_exon = 0;     // edge id
  int64_t end_exon = 0;       // edge id
  int64_t start_vertex = 0;   // location id
  int64_t end_vertex = 0;     // location id
  int64_t start_pos = 0;
  int64_t end_pos = 0;
  int32_t n_exons = 0;
  std::string chromosome;
  // Edge ids strictly between the first and last exon edge, decimal, joined by
  // "," without spaces; absent when there are none.
  std::optional<std::string> jn_path;
};

struct NovelEdge {
  int64_t edge_id = 0;
  int64_t v1 = 0;
  int64_t v2 = 0;
  bool intron = false;  // false: exon edge
  bool minus = false;
};

struct NovelLocation {
  int64_t location_id = 0;
  std::string chromosome;
  int64_t position = 0;
};

// The run's novel part of the annotation.
struct NovelModelSet {
  std::vector<NovelGene> genes;
  std::vector<NovelTranscript> transcripts;
  std::vector<NovelEdge> edges;
  std::vector<NovelLocation> locations;
};

// One transcript as a whole chain through the annotation graph.
struct Hyperedge {
  std::string chromosome;
  std::vector<int64_t> vertices;   // location ids, chain order
  std::vector<int64_t> positions;  // position of each vertex, same order
  std::vector<int64_t> edges;      // edge ids, chain order
  int64_t transcript_id = 0;
  int64_t gene_id = 0;
  bool minus = false;
};

}  // namespace quilvane
