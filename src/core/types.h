// Plain records shared by the core model (subsystem 2) and its callers:
// strand, the results of the sequence helpers, the long-format
// annotation row, the novel model records, the hyperedge record and the
// per-read records of a run that the run's table writers read. No library
// type appears here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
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

// ---------------------------------------------------------------------------
// Per-read records of a run
// ---------------------------------------------------------------------------

// The run-wide read index of a read that has none.
inline constexpr uint32_t kNoReadIndex = 4294967295u;

// Region class of a read end: 0 three_prime_utr, 1 five_prime_utr, 2 exon,
// 3 intron, 4 gene, 5 intergenic. Any other code is "no label".
inline const char* region_label_text(uint8_t code) {
  static const char* const kTexts[] = {"three_prime_utr", "five_prime_utr", "exon", "intron", "gene", "intergenic"};
  return code < 6 ? kTexts[code] : nullptr;
}

// The end sites assigned to a read, as an observed row carries them.
struct ReadEndSites {
  std::optional<int64_t> tss_site;
  std::optional<uint8_t> tss_label;  // region code
  std::optional<int64_t> polya_site;
  std::optional<uint8_t> polya_label;
  std::optional<std::string> polya_signal;
  bool cluster_supported = false;
};

// One observed read: the 36 columns of the observed-read table, and the
// working fields the run keeps beside them until the row is spilled. (The
// annotation rows a read produces are collected beside the rows, per chunk,
// not in each row.)
struct ObservedRead {
  std::string read_name;
  SharedText dataset;
  int64_t gene_id = 0;
  int64_t transcript_id = 0;
  std::string chromosome;
  int64_t start_pos = 0;  // 5' end
  int64_t end_pos = 0;    // 3' end
  bool minus = false;
  int64_t read_length = 0;
  int32_t n_exons = 0;
  int64_t start_vertex = 0;
  int64_t end_vertex = 0;
  int64_t start_exon = 0;
  int64_t end_exon = 0;
  std::optional<int64_t> start_delta;
  std::optional<int64_t> end_delta;
  std::optional<double> fraction_as;
  std::optional<std::string> custom_label;
  std::optional<std::string> allelic_label;
  std::optional<int64_t> start_support;
  std::optional<int64_t> end_support;
  std::optional<InternalPrimingCheck> polya_evidence;
  std::shared_ptr<const ReadEndSites> end_sites;  // none in a spilled row: the end stages come later
  std::optional<int64_t> polya_length;
  int32_t max_splice_shift = 0;
  bool cap_signature = false;
  std::optional<int64_t> polya_softclip;
  std::vector<int64_t> introns;  // inner exon boundaries, transcript order

  // Working fields, not written.
  uint32_t read_idx = kNoReadIndex;
  bool long_three_prime_clip = false;
  uint8_t hint_flags = 0;
  std::optional<int64_t> unique_parent;  // annotated transcript the read is a unique-parent ISM of
};

// What stays in memory of an observed read once its row is spilled. Its
// position in the run's list is the read's index for every later stage.
// Kept small (88 bytes): names are the process's interned copies, and the
// three optional numbers share a presence mask.
struct CompactRead {
  double fraction_as_value = 0.0;
  const std::string* dataset = nullptr;     // interned_name()
  const std::string* chromosome = nullptr;  // interned_name()
  int64_t gene_id = 0;
  int64_t transcript_id = 0;
  int64_t start_pos = 0;  // 5' end
  int64_t end_pos = 0;    // 3' end
  uint32_t polya_length_value = 0;
  uint32_t polya_softclip_value = 0;
  int32_t n_exons = 0;
  int32_t max_splice_shift = 0;
  uint32_t read_idx = kNoReadIndex;
  uint8_t strand = 0;  // 0 plus, 1 minus
  bool is_internal_priming = false;
  bool cap_signature = false;
  bool long_three_prime_clip = false;
  uint8_t hint_flags = 0;
  uint8_t present = 0;  // kHasFractionAs | kHasPolyaLength | kHasPolyaSoftclip

  static constexpr uint8_t kHasFractionAs = 1, kHasPolyaLength = 2, kHasPolyaSoftclip = 4;

  std::optional<double> fraction_as() const {
    if ((present & kHasFractionAs) == 0) return std::nullopt;
    return fraction_as_value;
  }
  std::optional<uint32_t> polya_length() const {
    if ((present & kHasPolyaLength) == 0) return std::nullopt;
    return polya_length_value;
  }
  std::optional<uint32_t> polya_softclip() const {
    if ((present & kHasPolyaSoftclip) == 0) return std::nullopt;
    return polya_softclip_value;
  }
  void set_fraction_as(std::optional<double> value) {
    fraction_as_value = value.value_or(0.0);
    present = static_cast<uint8_t>(value ? present | kHasFractionAs : present & ~kHasFractionAs);
  }
  void set_polya_length(std::optional<uint32_t> value) {
    polya_length_value = value.value_or(0);
    present = static_cast<uint8_t>(value ? present | kHasPolyaLength : present & ~kHasPolyaLength);
  }
  void set_polya_softclip(std::optional<uint32_t> value) {
    polya_softclip_value = value.value_or(0);
    present = static_cast<uint8_t>(value ? present | kHasPolyaSoftclip : present & ~kHasPolyaSoftclip);
  }
};

// A dataset's slice [start, end) of the run's read list.
struct DatasetRange {
  std::string dataset;
  uint64_t start = 0;
  uint64_t end = 0;
};

// How a read's ends were joined to the run's TSS and TES clusters; the
// empty record when the end stages did not see the read.
struct ReadEndSupport {
  std::optional<int64_t> tss_cluster_id;
  std::optional<int64_t> tes_cluster_id;
  std::optional<int64_t> tss_peak;
  std::optional<int64_t> tes_peak;
  std::optional<int32_t> tail_length;
  std::optional<std::string> pas_signal;
  std::optional<std::string> label;  // why the read is not supported
  bool supported = false;
  uint8_t tss_feature = 255;  // region code, 255 none
  uint8_t tes_feature = 255;
};

// An end variant of an annotated transcript.
struct EndVariant {
  int64_t transcript_id = 0;
  int64_t parent_id = 0;
  bool compatible = false;
};

// Provisional id -> final id, per kind; an id without an entry keeps its value.
using IdMap = std::unordered_map<int64_t, int64_t>;
struct RenumberMaps {
  IdMap vertex_ids;
  IdMap edge_ids;
  IdMap gene_ids;
  IdMap transcript_ids;
};
inline int64_t map_id(const IdMap& map, int64_t id) {
  auto found = map.find(id);
  return found == map.end() ? id : found->second;
}

// One alignment of a chimeric read, as chimeric_segments.parquet holds it.
struct ChimericSegment {
  std::string read_name;
  std::string dataset;
  std::string chromosome;
  std::vector<int64_t> introns;  // first and last base of every N gap, 1-based, flattened
  int64_t ref_start = 0;         // 1-based first reference base
  int64_t ref_end = 0;           // last reference base
  int32_t query_start = 0;  // aligned stretch of the read as sequenced, end exclusive
  int32_t query_end = 0;
  int32_t read_length = 0;
  // Set by fusion part placement on the parts it places; zero for file rows.
  uint32_t support = 0;
  int32_t margin = 0;
  bool reverse = false;
  bool supplementary = false;
  bool placed = false;
  bool short_part = false;
  uint8_t mapq = 0;
};

}  // namespace quilvane
