// Plain records shared by the core model (subsystem 2) and its callers:
// strand, the results of the sequence helpers, the long-format
// annotation row, the novel model records, the hyperedge record and the
// per-read records of a run that the run's table writers read. No library
// type appears here.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/dense_id_map.h"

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

// A chromosome name as the process's name table holds it (interned_name()):
// one pointer where a record of its own would keep a 32-byte string, for the
// novel models the run holds by the million. Equal names share the pointer;
// order is the text's.
class ChromosomeName {
 public:
  ChromosomeName();  // the empty name
  ChromosomeName(std::string_view name);
  ChromosomeName(const std::string& name) : ChromosomeName(std::string_view(name)) {}
  ChromosomeName(const char* name) : ChromosomeName(std::string_view(name)) {}

  const std::string& text() const { return *name_; }
  operator const std::string&() const { return *name_; }
  bool operator==(const ChromosomeName& other) const { return name_ == other.name_; }
  std::strong_ordering operator<=>(const ChromosomeName& other) const {
    return name_ == other.name_ ? std::strong_ordering::equal : *name_ <=> *other.name_;
  }

 private:
  const std::string* name_;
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
  ChromosomeName chromosome;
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
  ChromosomeName chromosome;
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

// A gene or transcript id in 32 bits, read and assigned as a 64-bit id. Ids
// from -2^30 to 2^31 - 1 are held as they are; any other id is held as the
// number of its entry in a process-wide table of such ids (the run's ids are
// counted up from the annotation's, so in practice the table stays empty).
class CompactId {
 public:
  CompactId() = default;
  CompactId(int64_t id) : code_(code_of(id)) {}  // NOLINT: stands for the id
  CompactId& operator=(int64_t id) {
    code_ = code_of(id);
    return *this;
  }
  operator int64_t() const { return code_ >= kFirstDirect ? code_ : table_id(code_); }  // NOLINT

 private:
  static constexpr int32_t kFirstDirect = std::numeric_limits<int32_t>::min() + (int32_t{1} << 30);
  static int32_t code_of(int64_t id) {
    return id >= kFirstDirect && id <= std::numeric_limits<int32_t>::max() ? static_cast<int32_t>(id) : table_code(id);
  }
  static int32_t table_code(int64_t id);
  static int64_t table_id(int32_t code);
  int32_t code_ = 0;
};

// What stays in memory of an observed read once its row is spilled. Its
// position in the run's list is the read's index for every later stage.
// Kept at 40 bytes, as the run holds one per read until its end: the gene
// and transcript ids take 32 bits each (CompactId), the dataset and
// chromosome are small numbers into the process's tables of interned names,
// the flags and presence bits share one byte, and the positions, tail
// lengths, exon count and splice shift are held narrow. A read with any of
// these beyond its narrow width (a position outside 32 bits, a tail over
// 65,535 bases, a name past the tables ...) keeps all of them in a block of
// its own instead, so no value is ever cut.
struct CompactRead {
  double fraction_as_value = 0.0;  // meaningful only when fraction_as() is present
  CompactId gene_id;
  CompactId transcript_id;
  uint32_t read_idx = kNoReadIndex;
  uint8_t hint_flags = 0;

  CompactRead() = default;
  CompactRead(const CompactRead& other) { copy_from(other); }
  CompactRead(CompactRead&& other) noexcept { take_from(other); }
  CompactRead& operator=(const CompactRead& other) {
    if (this != &other) {
      release();
      copy_from(other);
    }
    return *this;
  }
  CompactRead& operator=(CompactRead&& other) noexcept {
    if (this != &other) {
      release();
      take_from(other);
    }
    return *this;
  }
  ~CompactRead() { release(); }

  // Narrow widths: a value outside them moves the read to its own block.
  static constexpr uint32_t kNarrowPolyaLength = 65535, kNarrowPolyaSoftclip = 4095, kNarrowExons = 4095,
                            kNarrowSpliceShift = 255, kNarrowDatasets = 4095, kNarrowChromosomes = 1048575;

  std::optional<double> fraction_as() const {
    if ((flags_ & kHasFractionAs) == 0) return std::nullopt;
    return fraction_as_value;
  }
  std::optional<uint32_t> polya_length() const {
    if ((flags_ & kHasPolyaLength) == 0) return std::nullopt;
    return is_wide() ? ends_.wide->polya_length : polya_length_;
  }
  std::optional<uint32_t> polya_softclip() const {
    if ((flags_ & kHasPolyaSoftclip) == 0) return std::nullopt;
    return is_wide() ? ends_.wide->polya_softclip : small_ & kSoftclipMask;
  }
  // Interned names (interned_name()); null when never set.
  const std::string* dataset() const;
  const std::string* chromosome() const;
  int64_t start_pos() const { return is_wide() ? ends_.wide->start_pos : ends_.narrow.start; }  // 5' end
  int64_t end_pos() const { return is_wide() ? ends_.wide->end_pos : ends_.narrow.end; }        // 3' end
  int32_t n_exons() const {
    return is_wide() ? ends_.wide->n_exons : static_cast<int32_t>((small_ >> kExonsShift) & kExonsMask);
  }
  int32_t max_splice_shift() const {
    return is_wide() ? ends_.wide->max_splice_shift : static_cast<int32_t>(small_ >> kSpliceShiftShift);
  }
  uint8_t strand() const { return (flags_ & kMinus) != 0 ? 1 : 0; }  // 0 plus, 1 minus
  bool is_internal_priming() const { return (flags_ & kInternalPriming) != 0; }
  bool cap_signature() const { return (flags_ & kCapSignature) != 0; }
  bool long_three_prime_clip() const { return (flags_ & kLongClip) != 0; }
  // Whether the read holds its values in a block of its own.
  bool is_wide() const { return (flags_ & kWide) != 0; }

  void set_fraction_as(std::optional<double> value) {
    fraction_as_value = value.value_or(0.0);
    set_flag(kHasFractionAs, value.has_value());
  }
  void set_polya_length(std::optional<uint32_t> value);
  void set_polya_softclip(std::optional<uint32_t> value);
  void set_dataset(const std::string* name);
  void set_chromosome(const std::string* name);
  void set_start_pos(int64_t value);
  void set_end_pos(int64_t value);
  void set_n_exons(int32_t value);
  void set_max_splice_shift(int32_t value);
  void set_strand(uint8_t value) { set_flag(kMinus, value != 0); }
  void set_internal_priming(bool value) { set_flag(kInternalPriming, value); }
  void set_cap_signature(bool value) { set_flag(kCapSignature, value); }
  void set_long_three_prime_clip(bool value) { set_flag(kLongClip, value); }

 private:
  // Every value that has a narrow form, at full width.
  struct Wide {
    int64_t start_pos = 0;
    int64_t end_pos = 0;
    const std::string* dataset = nullptr;
    const std::string* chromosome = nullptr;
    uint32_t polya_length = 0;
    uint32_t polya_softclip = 0;
    int32_t n_exons = 0;
    int32_t max_splice_shift = 0;
  };

  static constexpr uint8_t kMinus = 1, kInternalPriming = 2, kCapSignature = 4, kLongClip = 8,
                           kHasFractionAs = 16, kHasPolyaLength = 32, kHasPolyaSoftclip = 64, kWide = 128;
  // small_: poly(A) soft clip in bits 0-11, exon count in 12-23, splice shift in 24-31.
  static constexpr uint32_t kSoftclipMask = 0xFFF, kExonsShift = 12, kExonsMask = 0xFFF, kSpliceShiftShift = 24;
  // names_: chromosome number in bits 0-19, dataset number in 20-31; 0 is no name.
  static constexpr uint32_t kChromosomeBits = 20;

  void set_flag(uint8_t flag, bool on) { flags_ = static_cast<uint8_t>(on ? flags_ | flag : flags_ & ~flag); }
  Wide& widen();
  // Every member as it stands (a wide read's block pointer included).
  void copy_fields(const CompactRead& other) noexcept;
  void copy_from(const CompactRead& other);
  void take_from(CompactRead& other) noexcept;
  void release() noexcept;

  uint8_t flags_ = 0;
  uint16_t polya_length_ = 0;
  // The two positions, or with kWide the read's own block (owned), which
  // then holds every value that has a narrow form.
  union Ends {
    struct {
      int32_t start;
      int32_t end;
    } narrow;
    Wide* wide;
  } ends_{};
  uint32_t names_ = 0;
  uint32_t small_ = 0;
};

static_assert(sizeof(CompactRead) == 40, "the run holds one CompactRead per read: keep it at 40 bytes");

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

struct RenumberMaps {
  DenseIdMap vertex_ids;
  DenseIdMap edge_ids;
  DenseIdMap gene_ids;
  DenseIdMap transcript_ids;
};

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
