// Fusion calling and its reports: `post_fusions` reads the chimeric read
// segments the run kept, calls two-part and multi-segment fusion candidates
// against the run database's genes (`call_fusion_candidates`) and writes
// every fusion output.
//
// Reads the run database (postdb/) and the segment file through io/; with a
// genome, realigns partner sequences through align/, places unaligned read
// parts (place/) and searches the rescue BAMs (rescue/, prepared in
// fusion_rescue_targets.h); writes text through core/text_io.h and Parquet
// through io/. The database is only read. The read rescue and the paralog
// tests spread over the process-wide pool; everything else runs on the
// calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/core_error.h"
#include "core/hash_maps.h"
#include "core/interval_tree.h"
#include "core/text_io.h"
#include "outputs/replacing_files.h"
#include "core/types.h"
#include "fusion/common/fusion_common.h"
#include "postdb/post_processing.h"

namespace quilvane {

// ---------------------------------------------------------------------------
// Results of fusion calling
// ---------------------------------------------------------------------------

// Fit code of a read in its isoform.
inline constexpr uint8_t kFitLeftover = 0;
inline constexpr uint8_t kFitChain = 1;
inline constexpr uint8_t kNoIsoform = 2;

struct ReadIsoform {
  uint32_t isoform = 0;  // index into the fusion's isoforms; unused with kNoIsoform
  uint8_t fit = kNoIsoform;
};

struct FusionIsoform {
  std::vector<FusionBlocks> part_blocks;  // one list per covered part, 5' first
  std::string isoform_id;                 // "QUILVAF{:09}", empty when not numbered
  uint32_t first_part = 0;                // first fusion part covered
  uint64_t reads = 0;
};

struct FusionCandidate {
  std::vector<std::string> example_reads;
  std::vector<DatasetRead> supporting_reads;
  FusionBlocks blocks_5p;
  FusionBlocks blocks_3p;
  std::vector<FusionIsoform> isoforms;
  std::vector<ReadIsoform> read_isoforms;  // same order as supporting_reads
  std::map<std::string, uint64_t> reads_by_dataset;
  std::string category;
  std::string filter;
  int64_t breakpoint_5p = 0;
  int64_t breakpoint_3p = 0;
  uint64_t reads = 0;
  uint64_t reads_split = 0;
  uint64_t chain_reads_5p = 0;
  uint64_t chain_reads_3p = 0;
  uint32_t partner_5p = 0;
  uint32_t partner_3p = 0;
  bool exon_boundary_5p = false;
  bool exon_boundary_3p = false;
  bool unnamed = false;
};

struct PartialRead {
  std::string dataset;
  std::string read_name;
  ReadIsoform isoform;
};

struct MultiSegmentFusion {
  std::vector<size_t> constituents;  // candidate indices, 5'-most junction first
  std::vector<std::string> example_reads;
  std::vector<DatasetRead> spanning_reads;
  std::vector<FusionBlocks> blocks;  // one list per fusion part
  std::vector<uint64_t> chain_reads;
  std::vector<FusionIsoform> isoforms;
  std::vector<ReadIsoform> spanning_read_isoforms;
  std::vector<PartialRead> partial_reads;
  std::map<std::string, uint64_t> reads_by_dataset;
  std::string filter;
  uint64_t reads_spanning = 0;
  uint64_t reads_compatible = 0;
};

struct FusionCallResult {
  std::vector<FusionCandidate> candidates;
  std::vector<MultiSegmentFusion> multi_segment_fusions;
  std::vector<std::string> partner_keys;  // "{gene_id}\t{name}\t{chrom}\t{+|-}\t{start}\t{end}"
  std::vector<std::string> datasets;      // sorted
};

// ---------------------------------------------------------------------------
// Gene table
// ---------------------------------------------------------------------------

struct FusionGene {
  std::string gene_id;
  std::string gene_name;
  std::string chromosome;
  int64_t start = 0;
  bool plus_strand = false;
  int64_t end = 0;
};

struct GenePosition {
  uint32_t gene = 0;
  int64_t position = 0;
  bool operator==(const GenePosition&) const = default;
};
struct GenePositionHash {
  size_t operator()(const GenePosition& key) const {
    return static_cast<size_t>(hash_combine(key.gene, static_cast<uint64_t>(key.position)));
  }
};
using BoundarySet = std::unordered_set<GenePosition, GenePositionHash>;

struct KnownIntron {
  std::string chromosome;
  int64_t first = 0;
  int64_t second = 0;
  bool operator==(const KnownIntron&) const = default;
};
struct KnownIntronHash {
  size_t operator()(const KnownIntron& key) const {
    return static_cast<size_t>(hash_combine(hash_combine(hash_text(key.chromosome), static_cast<uint64_t>(key.first)),
                                            static_cast<uint64_t>(key.second)));
  }
};

struct FusionExon {
  uint32_t gene = 0;
  int64_t first = 0;
  int64_t last = 0;
};

struct FusionGeneTable {
  std::vector<FusionGene> genes;  // run-database genes, then the extra partners
  std::vector<uint8_t> protein_coding;
  std::vector<uint8_t> pseudogene;
  std::vector<uint64_t> read_counts;
  std::vector<uint8_t> annotated;
  KeyedIntervalTrees<FusionExon> exon_trees;  // by chromosome, merged exons per gene
  BoundarySet exon_end_bounds;
  BoundarySet exon_start_bounds;
  std::unordered_map<uint32_t, std::vector<int64_t>> model_last_positions;
  std::unordered_set<KnownIntron, KnownIntronHash> known_introns;
  std::map<std::pair<std::string, bool>, FusionBlocks> protein_coding_extents;
  std::unordered_map<uint32_t, FusionBlocks> gene_introns;
  std::unordered_map<uint32_t, FusionBlocks> gene_exons;
  KeyedIntervalTrees<uint32_t> gene_trees;  // gene extents by chromosome
  size_t real_genes = 0;                    // genes of the run database
};

FusionGeneTable build_gene_partner_table(const PostDB& db);

// ---------------------------------------------------------------------------
// Segment input
// ---------------------------------------------------------------------------

// chimeric_segments.parquet beside the run's observed.parquet. A missing file
// is nothing (not an empty list), with a warning; a row whose introns do not
// parse into pairs is left out, with one warning for all of them.
Result<std::optional<std::vector<ChimericSegment>>> read_chimeric_segments(const PostDB& db);

// Chromosome lengths at hand for the pseudoautosomal rule.
struct SexChromosomeLengths {
  std::optional<int64_t> chr_x;
  std::optional<int64_t> chr_y;
};
// The lengths of chrX and chrY in the genome's ".fai" index, else in the
// header of the first rescue BAM; nothing when neither can be read.
std::optional<SexChromosomeLengths> read_sex_chromosome_lengths(
    const std::optional<std::string>& genome_fasta,
    const std::optional<std::vector<std::pair<std::string, std::string>>>& rescue_bams = std::nullopt);

// Names low-confidence chrY parts in the pseudoautosomal regions by their
// chrX copy. The GRCh38 coordinates apply only when `lengths` are GRCh38's
// (or unknown); other lengths skip the rule with a warning. Returns the count.
size_t name_pseudoautosomal_parts(std::vector<ChimericSegment>& segments, uint8_t min_mapq,
                                  const std::optional<SexChromosomeLengths>& lengths = std::nullopt);

// (dataset, read name) -> segment indices, ordered by (query_start, query_end), stable.
std::map<DatasetRead, std::vector<size_t>> group_segments_by_read(const std::vector<ChimericSegment>& segments);

// ---------------------------------------------------------------------------
// Fusion calling
// ---------------------------------------------------------------------------

// One junction between two consecutive parts of a chimeric read.
struct FusionJunction {
  FusionBlocks blocks_5p;
  FusionBlocks blocks_3p;
  int64_t breakpoint_5p = 0;
  int64_t breakpoint_3p = 0;
  uint64_t read_index = 0;
  uint64_t dataset_index = 0;
  uint64_t junction_index = 0;
  uint32_t chrom_id_5p = 0;
  uint32_t chrom_id_3p = 0;
  bool plus_5p = false;
  bool plus_3p = false;
  uint32_t partner_5p = 0;
  uint32_t partner_3p = 0;
  uint32_t part_index = 0;
  uint32_t support = 0;  // larger placement support of the two parts
  int32_t margin = 0;    // larger placement margin
  bool first_is_5p = false;
  bool both_aligned = false;
  bool unnamed = false;
};

// Stage 2 of calling: reads, datasets and junctions; the extra partners are
// appended to `table`, which becomes the partner table.
struct JunctionSet {
  std::vector<std::string> datasets;  // sorted
  std::vector<DatasetRead> reads;     // sorted by dataset, then read name
  std::vector<FusionJunction> junctions;
  uint64_t unnamed_junctions = 0;
  size_t extra_partners = 0;
  size_t input_reads = 0;  // reads of the segments; rescued reads follow them
};
JunctionSet build_fusion_junctions(const std::vector<ChimericSegment>& segments, FusionGeneTable& table,
                                   const FusionParams& params);

// Aligned blocks of a segment, reference order, inclusive.
FusionBlocks segment_blocks(const ChimericSegment& segment);
// The first position within `window` of `position` (position, -1, +1, -2, ...)
// that is a boundary of the gene, else the position itself.
int64_t snap_to_boundary(const BoundarySet& set, uint32_t gene, int64_t position, int64_t window);
bool is_boundary_near(const BoundarySet& set, uint32_t gene, int64_t position, int64_t window);

// The representative blocks of a set of part block lists and the number of
// parts carrying the chosen intron chain.
std::pair<FusionBlocks, uint64_t> collect_distinct_chains(const std::vector<const FusionBlocks*>& parts,
                                                         int64_t breakpoint, bool clip_at_end);

// Fusion isoforms (fusion_isoforms.cpp): per-part intron tables, corrected
// read chains, chain models and their isoform outlines.
struct PartIntronTable {
  std::map<FusionBlock, FusionBlock> canonical;  // every intron seen -> its canonical intron
  std::set<FusionBlock> dropped;                 // canonical introns taken as alignment noise
};
struct ReadPartChain {
  FusionBlocks introns;  // transcript order; each (lower, upper)
  int64_t five_prime_end = 0;
  int64_t three_prime_end = 0;
};
struct IsoformRead {
  std::vector<FusionBlocks> parts;  // one block list per covered part, 5' first
  uint64_t read_index = 0;
  uint64_t first_part = 0;
  // Where the read itself enters and leaves each fusion part, by part index,
  // when that is not where the path does (a read of a candidate merged into
  // another); empty or absent entries: the path's junctions.
  std::vector<std::optional<int64_t>> junction_in = {};
  std::vector<std::optional<int64_t>> junction_out = {};
};
struct FusionIsoformSet {
  std::vector<FusionIsoform> isoforms;
  std::unordered_map<uint64_t, ReadIsoform> read_map;  // read_index -> isoform and fit
};

PartIntronTable build_part_intron_table(const std::vector<const FusionBlocks*>& covering_reads);
std::optional<ReadPartChain> correct_read_part(const FusionBlocks& blocks, const PartIntronTable& table, bool plus);
std::optional<int64_t> representative_five_prime_end(std::vector<int64_t> positions, bool plus);
int64_t representative_three_prime_end(std::vector<int64_t> positions, bool plus);
FusionBlocks part_blocks(int64_t low, int64_t high, FusionBlocks introns);
bool read_fits_chain(const std::vector<ReadPartChain>& read, const std::vector<FusionBlocks>& chain, bool plus_first);
FusionIsoformSet build_fusion_isoforms(const std::vector<IsoformRead>& reads, const std::vector<bool>& part_plus,
                                       const std::vector<std::optional<int64_t>>& junction_in,
                                       const std::vector<std::optional<int64_t>>& junction_out);

// The category of a candidate from its partners, breakpoints, boundary
// flags, reads and the gap between its two parts' blocks.
std::string fusion_category(const FusionCandidate& candidate, const FusionGeneTable& table, const FusionParams& params,
                            int64_t part_gap);
// The filter label: concatemer, pseudogene, mitochondrial, the category's
// own label, low_support, background, else PASS (the first that applies).
std::string fusion_filter_label(const FusionCandidate& candidate, const FusionGeneTable& table,
                                const FusionParams& params);

// "QUILVAF{:09}" from 1 over the isoforms of the candidates with at least
// `min_reads` reads, in order, then over every multi-segment fusion's.
void number_fusion_isoforms(std::vector<FusionCandidate>& candidates, std::vector<MultiSegmentFusion>& fusions,
                            uint64_t min_reads);

// The paralog test (right after the ordering) and the partner-paralog test
// (after the hub labels): passing candidates explained by sequence similarity
// between partners become "paralog" and "secondary". Parallel on the
// process-wide pool, one genome handle per worker; labels are written
// afterwards on the calling thread.
void label_paralogs(std::vector<FusionCandidate>& candidates, const FusionGeneTable& table,
                    const FusionParams& params);
void label_partner_paralogs(std::vector<FusionCandidate>& candidates, const FusionGeneTable& table,
                            const FusionParams& params);

// Median of counts (mean of the middle two for an even count); 0 for none.
double median_of_counts(std::vector<uint64_t> counts);

FusionCallResult call_fusion_candidates(const PostDB& db, const std::vector<ChimericSegment>& segments,
                                        const FusionParams& params);

// Partner-key operations of the reports.
std::string format_blocks(const FusionBlocks& blocks);
std::vector<std::string> split_partner_key(const std::vector<std::string>& keys, uint32_t partner);
std::vector<std::string> collect_partner_fields(const std::vector<uint32_t>& partners,
                                                const std::vector<std::string>& keys, size_t field);
std::pair<int64_t, int64_t> parse_partner_key_field(const std::vector<std::string>& keys, uint32_t partner);
std::string partner_key(const FusionGene& gene);

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------

// Each report is written beside its place into `staged`, whose commit()
// renames them all: post_fusions commits once every report is written.
// Returns the number of passing two-part candidates.
Result<uint64_t> write_two_part_reports(const std::string& prefix, uint64_t min_reads, const FusionCallResult& result,
                                        ReplacingFiles& staged);
// Returns the number of passing multi-segment fusions.
Result<uint64_t> write_multi_segment_report(const std::string& prefix, const FusionCallResult& result,
                                            ReplacingFiles& staged);
Status write_model_and_read_reports(const std::string& prefix, uint64_t min_reads, const FusionCallResult& result,
                                    ReplacingFiles& staged);
Status write_fusion_parquet(const std::string& prefix, uint64_t min_reads, const FusionCallResult& result,
                            const std::vector<ChimericSegment>& segments, ReplacingFiles& staged);
Status write_fusion_isoform_gtf(const std::string& prefix, uint64_t min_reads, const FusionCallResult& result,
                                ReplacingFiles& staged);

// A dataset name that would collide with a fixed column or break a text row.
bool is_unusable_dataset_name(std::string_view name);

struct FusionSummary {
  std::string path;  // the two-part TSV
  uint64_t listed = 0;
  uint64_t passing = 0;
};

Result<FusionSummary> post_fusions(const PostDB& db, const std::string& output_prefix, const FusionParams& params);

}  // namespace quilvane
