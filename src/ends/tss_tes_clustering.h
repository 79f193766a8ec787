// Transcript-end clustering: the end-site counts of a run's reads, smoothed
// peak calling, the TSS shape gate, TES clusters, usage, satellites and the
// replication filter, the join of every read to its clusters with the
// revalidation of weak clusters, the CAGE peak set, the end feature regions,
// and the cluster directory (table, BEDs, per-sample and per-treatment BEDs,
// bedGraph tracks and their BigWig copies).
//
// It reads the run's `CompactRead` list and the loaded `AnnotationIndex`; it
// never changes a read or the index. Everything it returns is plain records.
//
// Files:
//   tss_tes_clustering.cpp          the stage: counting, TES calling, filters,
//                                   the join and the revalidation
//   tss_tes_clustering_peaks.cpp    peak calling, merging, satellites,
//                                   sub-clusters and the orderings
//   tss_tes_clustering_gate.cpp     the TSS shape gate and its trace
//   tss_tes_clustering_lookup.cpp   CAGE peaks, feature regions, the cluster
//                                   index and its lookups
//   tss_tes_clustering_outputs.cpp  the cluster directory and the converter
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core_error.h"
#include "core/engine_config.h"
#include "core/hash_maps.h"
#include "core/interval_tree.h"
#include "core/types.h"
#include "io/loaded_directory.h"

namespace quilvane {

struct AnnotationIndex;
class IndexedFasta;
class WorkerPool;

// ---------------------------------------------------------------------------
// End hints (filled by the end-hint step; read here)
// ---------------------------------------------------------------------------

// A growable bit set over read positions with its member count.
struct ReadSet {
  std::vector<uint64_t> words;
  uint64_t count = 0;

  void insert(uint32_t read) {
    if (read == kNoReadIndex) return;
    const size_t word = read / 64;
    if (words.size() <= word) words.resize(word + 1, 0);
    const uint64_t bit = uint64_t{1} << (read % 64);
    if ((words[word] & bit) == 0) ++count;
    words[word] |= bit;
  }
  bool contains(uint64_t read) const {
    const size_t word = read / 64;
    return word < words.size() && (words[word] >> (read % 64) & 1) != 0;
  }
};

// The six read sets of the end-hint step, keyed by read position.
struct EndHints {
  ReadSet internal_priming;
  ReadSet five_prime_truncated;
  ReadSet three_prime_truncated;
  ReadSet is_degraded_5p;
  ReadSet is_degraded_3p;
  ReadSet known_bypass;
};

// ---------------------------------------------------------------------------
// Feature regions
// ---------------------------------------------------------------------------

// Feature codes of an end position (`TssTesCluster::feature`).
inline constexpr uint8_t kThreePrimeUtr = 0;
inline constexpr uint8_t kFivePrimeUtr = 1;
inline constexpr uint8_t kExonFeature = 2;
inline constexpr uint8_t kIntronFeature = 3;
inline constexpr uint8_t kGeneFeature = 4;
inline constexpr uint8_t kIntergenic = 5;

// "three_prime_utr" ... "intergenic"; codes above 5 read as intergenic.
const char* feature_text(uint8_t feature);
// The feature of a region table's text (exact bytes); any other text is 5.
uint8_t feature_from_text(std::string_view text);

struct FeatureRegion {
  std::string chromosome;
  std::string gene_id;
  std::string transcript_id;
  int64_t start = 0;
  int64_t end = 0;
  uint8_t strand = 0;  // 0 plus, 1 minus
  uint8_t kind = kIntergenic;
};

// Per (chromosome, strand) the closed ranges of the regions; the payload is
// the region's position in `regions`, which is also the order of adding.
struct FeatureRegionIndex {
  std::vector<FeatureRegion> regions;
  KeyedIntervalTrees<uint32_t> trees;
};

// Reads a region table by column position (chromosome, start, end, strand,
// feature, gene_id, transcript_id). A missing file prints its warning and
// gives no region. A table with fewer than seven columns, a column of
// another type or a null cell fails with the `Configuration` kind naming the
// file; rows whose strand is neither "+" nor "-" are dropped.
Result<std::vector<FeatureRegion>> load_utr_regions(const std::string& path);

// Appends the regions to the index under their (chromosome, strand). A bound
// outside the signed 32-bit range fails with the `Configuration` kind naming
// `source`; a region whose end is below its start covers nothing.
Status add_feature_regions(FeatureRegionIndex& index, std::vector<FeatureRegion> regions, std::string_view source);

// Region files, transcript end windows (±25) and gene regions of the
// annotation directory, indexed in that order. Without an annotation
// directory the index is empty. Each file is read from one version of the
// directory; where `loaded` is present (the directory the engine's index
// was read from) and another build of it was swapped in since, or while
// they are read, the call fails (`Io`) saying so.
Result<FeatureRegionIndex> build_feature_region_index(const std::optional<std::string>& annot_dir,
                                                      const AnnotationIndex& index,
                                                      const DirectoryIdentity& loaded = {});

struct EndFeature {
  uint8_t kind = kIntergenic;
  std::optional<std::string> gene_id;
};
// The best-ranked region overlapping [position, position + 1] for the side;
// among equal ranks the region added first.
EndFeature lookup_end_feature(const FeatureRegionIndex& index, std::string_view chromosome, int64_t position,
                              uint8_t strand, bool tss_side);

// ---------------------------------------------------------------------------
// CAGE peaks
// ---------------------------------------------------------------------------

struct CagePeak {};

// One interval tree per (chromosome, strand) of closed peak ranges
// [start, end - 1].
struct CagePeaks {
  KeyedIntervalTrees<CagePeak> trees;
  uint64_t peak_count = 0;
  uint64_t group_count = 0;
};

// Reads a BED-like peak file (gzip when the name ends in ".gz"). Failures
// to open, read or decode, and text that is not UTF-8, give the `Io` kind.
Result<CagePeaks> load_cage_peaks(const std::string& path);

// True when a peak of (chromosome, strand) overlaps the closed range
// [position - window - 1, position + window - 1]. A negative window gives
// an empty range.
bool cage_peak_near(const CagePeaks& peaks, std::string_view chromosome, uint8_t strand, int64_t position,
                    int64_t window);

// The tree key of (chromosome, strand).
std::string strand_key(std::string_view chromosome, uint8_t strand);

// ---------------------------------------------------------------------------
// Clusters
// ---------------------------------------------------------------------------

inline constexpr uint8_t kTesCluster = 0;
inline constexpr uint8_t kTssCluster = 1;

struct TssTesCluster {
  std::optional<double> frac_a;
  std::optional<int64_t> pas_distance;
  std::string chromosome;
  std::optional<std::string> gene_id;
  std::optional<std::string> pas_signal;
  int64_t cluster_id = 0;
  int64_t start = 0;  // inclusive
  int64_t end = 0;    // inclusive
  int64_t peak_site = 0;
  uint64_t read_count = 0;
  double tpm = 0.0;
  uint64_t gene_count = 0;
  double usage = 0.0;
  uint32_t n_datasets_supporting = 0;
  uint8_t cluster_type = kTesCluster;
  uint8_t strand = 0;
  uint8_t feature = kIntergenic;
};

// "TSS" or "TES".
inline const char* cluster_type_text(uint8_t cluster_type) { return cluster_type == kTssCluster ? "TSS" : "TES"; }

struct ClusterIndexEntry {
  int64_t peak_site = 0;
  int64_t cluster_id = 0;
  TssTesCluster cluster;
};
// The clusters of one (chromosome, strand) by ascending peak (equal peaks in
// list order); `peaks` repeats the entries' peaks for the binary search.
struct ClusterIndexGroup {
  std::vector<int64_t> peaks;
  std::vector<ClusterIndexEntry> entries;
};
struct ClusterIndex {
  TextMap<ClusterIndexGroup> groups;  // by strand_key
};

ClusterIndex build_cluster_index(std::span<const TssTesCluster> clusters);

// The cluster whose peak is nearest to `position` within `max_distance`;
// a tie goes to the higher peak.
const TssTesCluster* nearest_cluster_peak(const ClusterIndex& index, std::string_view chromosome, uint8_t strand,
                                          int64_t position, int64_t max_distance);

// Per type, gene_count = the reads of the type's clusters of the same gene
// and usage = read_count / gene_count; clusters without a gene unchanged.
void assign_gene_usage(std::vector<TssTesCluster>& tss_clusters, std::vector<TssTesCluster>& tes_clusters);

// ---------------------------------------------------------------------------
// End-site counts and peak calling
// ---------------------------------------------------------------------------

// Reads of one dataset (its number in the run's sorted dataset list).
struct DatasetCount {
  uint32_t dataset = 0;
  uint64_t reads = 0;
};
using DatasetCounts = std::vector<DatasetCount>;  // ascending dataset, no zero entry

struct EndSite {
  int64_t position = 0;
  uint64_t reads = 0;
  uint32_t datasets_begin = 0;  // its entries in SiteMap::dataset_counts
  uint32_t datasets_end = 0;
};

// The end sites of one chromosome and strand: distinct positions ascending.
struct SiteMap {
  std::vector<EndSite> sites;
  std::vector<DatasetCount> dataset_counts;
  std::vector<uint64_t> prefix_reads;  // prefix_reads[i]: reads of sites[0, i)

  // From (position, dataset) pairs in any order.
  static SiteMap from_ends(std::vector<std::pair<int64_t, uint32_t>> ends);
  // Reads at the sites lo..hi (0 when hi < lo).
  uint64_t count_reads_in_range(int64_t lo, int64_t hi) const;
  // Reads at one position.
  uint64_t reads_at(int64_t position) const;
  // Per-dataset reads of the sites lo..hi.
  DatasetCounts datasets_in_range(int64_t lo, int64_t hi) const;
  // Index of the first site at or after `position`.
  size_t lower_bound(int64_t position) const;
};

// One (chromosome, strand) group of a site map.
struct SiteGroup {
  std::string chromosome;
  uint8_t strand = 0;
  SiteMap sites;
};

// A-fraction values of the reads ending at each position of one group:
// ascending position, the values summed in read order.
struct AFractionSite {
  int64_t position = 0;
  double sum = 0.0;
  uint64_t values = 0;
};

struct EndSiteCounts {
  std::vector<std::string> datasets;  // distinct dataset names, ascending bytes
  std::vector<SiteGroup> tss;         // by chromosome bytes, then plus first
  std::vector<SiteGroup> tes;
  TextMap<std::vector<AFractionSite>> a_fractions;  // by strand_key
  std::vector<uint64_t> dataset_totals;              // per dataset
  uint64_t total = 0;
};

struct PeakWindow {
  int64_t start = 0;  // inclusive
  int64_t end = 0;    // inclusive
  int64_t summit = 0;
  uint64_t reads = 0;
  DatasetCounts dataset_reads;
};

// Peak windows of one site map on its smoothed profile, by start. Counts the
// maxima skipped because an earlier window holds them in `suppressed`.
// The profile is evaluated only within `cluster_window` of a site (it is 0
// elsewhere), so memory follows the sites, never the span of the map.
std::vector<PeakWindow> call_peak_windows(const SiteMap& sites, const ClusteringConfig& config,
                                          uint64_t min_site_reads, uint64_t& suppressed);

// Joins windows whose summits lie within `merge_distance` of the current
// merged summit; the result is in ascending summit order.
std::vector<PeakWindow> merge_peak_windows(std::vector<PeakWindow> windows, int64_t merge_distance);

// Removes clusters below `max_usage` (or NaN) with a stronger cluster of the
// same gene (or, without gene, chromosome and strand) within `distance` of
// their peak; returns the number removed.
uint64_t absorb_satellite_clusters(std::vector<TssTesCluster>& clusters, int64_t distance, double max_usage);

struct EndSubclusters {
  std::vector<uint32_t> reads;  // ascending, distinct
  uint64_t subclusters = 0;
  uint64_t members = 0;
};
// Runs of at least 3 ends whose sorted positions step by at most 2.
EndSubclusters find_end_subclusters(std::vector<std::pair<uint32_t, int64_t>> candidates);

// ---------------------------------------------------------------------------
// Orderings (all stable)
// ---------------------------------------------------------------------------

// By the end on the group's side (3' when `tes`, else 5'), then read_idx.
void sort_reads_by_end(std::vector<const CompactRead*>& reads, bool tes);

struct ReferenceEndRow {
  std::string chromosome;
  uint8_t strand = 0;
  uint8_t end_type = 0;  // 0 TSS, 1 TES
  int64_t reference_site = 0;
  std::vector<uint32_t> reads;  // read positions of the densest window
  int64_t first = 0;
  int64_t last = 0;
  int64_t median = 0;
};
// Window reads descending, then chromosome bytes, strand, type, site.
void sort_reference_end_rows(std::vector<ReferenceEndRow>& rows);

struct BedGraphEntry {
  const std::string* chromosome = nullptr;
  int64_t position = 0;
  uint64_t reads = 0;
};
// Chromosome bytes, then position.
void sort_bedgraph_entries(std::vector<BedGraphEntry>& entries);

struct PeakCandidate {
  uint64_t index = 0;
  double height = 0.0;
};
// Height descending; NaN heights last.
void sort_peak_candidates(std::vector<PeakCandidate>& candidates);

// ---------------------------------------------------------------------------
// The TSS shape gate
// ---------------------------------------------------------------------------

// The trace rows of one stage, appended by its group tasks.
struct TssGateTrace {
  std::mutex mutex;
  std::vector<std::string> rows;
};

struct TssGateContext {
  const ClusteringConfig& config;
  const FeatureRegionIndex& features;
  uint64_t total = 0;           // TPM denominator
  TssGateTrace* trace = nullptr;  // rows are kept only with a trace
};

struct GroupTssResult {
  std::vector<TssTesCluster> clusters;  // cluster_id 0
  uint64_t suppressed = 0;
  uint64_t below_min_reads = 0;
  uint64_t entropy = 0;
  uint64_t peak_ratio = 0;
  uint64_t width = 0;
  uint64_t rescued = 0;
};

GroupTssResult tss_shape_gate(const SiteGroup& group, const TssGateContext& context);

// Writes the trace table (rows sorted, header first), appending to `path`.
Status write_tss_gate_trace(const std::string& path, std::vector<std::string> rows);

// ---------------------------------------------------------------------------
// The clustering stage
// ---------------------------------------------------------------------------

// What the stage reads of the engine (the run fills it from its engine).
struct ClusteringEngine {
  const AnnotationIndex* index = nullptr;  // required
  std::optional<std::string> annot_dir;
  std::string output_dir;  // where the reference end support table goes
  std::optional<std::string> genome_path;
  // Whether the genome holds the reads' bases over [first, last) (0-based)
  // of a sequence, as the run judged it; unset, everywhere.
  std::function<bool(std::string_view chromosome, int64_t first, int64_t last)> genome_held;
  double max_frac_as = 0.5;
  WorkerPool* pool = nullptr;  // the process-wide pool when null
  std::optional<std::string> tss_gate_trace;  // the gate's trace file, appended to
};

// The join context of one read.
struct JoinContext {
  const ClusterIndex& tss_index;
  const ClusterIndex& tes_index;
  const EndHints& hints;
  const CagePeaks* cage_peaks = nullptr;
  const ClusteringConfig& config;
};

// The nearest TSS and TES cluster of a read's ends within `tss_tes_distance`
// (ties to the higher peak) and, when it is not supported, why; `position`
// is the read's place in the run's list, which the hint sets are keyed by.
ReadEndSupport label_end_support(const CompactRead& read, uint64_t position, const JoinContext& context);

struct RevalidationSummary {
  uint64_t zombie_tss = 0;  // first iteration: zombie plus weak clusters
  uint64_t zombie_tes = 0;
  uint64_t revoked = 0;
  uint64_t iterations = 0;
};
// Revokes the support of reads on clusters left without enough supported
// reads, until nothing changes (at most 11 rounds). `pool` null: the
// process-wide pool.
RevalidationSummary revalidate_clusters(std::vector<ReadEndSupport>& records,
                                        std::span<const TssTesCluster> tss_clusters,
                                        std::span<const TssTesCluster> tes_clusters, const EndHints& hints,
                                        const ClusteringConfig& config, WorkerPool* pool = nullptr);

struct ClusteringResult {
  std::vector<ReadEndSupport> end_support;  // one per read, in read order
  std::vector<TssTesCluster> tss_clusters;
  std::vector<TssTesCluster> tes_clusters;
};

// Counts the read ends of every dataset range (the nine exclusion counters
// per dataset are printed), keyed and sorted for the peak callers.
EndSiteCounts count_end_sites(std::span<const CompactRead> reads, std::span<const DatasetRange> ranges,
                              const ClusteringConfig& config, const EndHints& hints, const CagePeaks* cage_peaks,
                              WorkerPool& pool);

// The whole stage, once per run: counting, TSS and TES clusters, usage,
// satellites, replication, reference end support (when switched on), the
// join and the revalidation. Errors of the feature tables, the genome and the
// reference end support table are returned unchanged.
Result<ClusteringResult> cluster_transcript_ends(const ClusteringEngine& engine, std::span<const CompactRead> reads,
                                                 std::span<const DatasetRange> ranges,
                                                 const ClusteringConfig& config, const EndHints& hints,
                                                 const CagePeaks* cage_peaks);

// ---------------------------------------------------------------------------
// The cluster directory
// ---------------------------------------------------------------------------

// "{prefix}_TSS_TES_Clusters" beside the output directory, named as
// `side_output_path` names every side output.
std::string cluster_directory(const std::string& output_dir);

// What a run writes into its cluster directory: a new run replaces these as
// a whole and keeps entries of other names.
inline constexpr const char* kClusterDirectoryEntries[] = {
    "tss_tes_clusters.parquet", "tss_clusters.bed", "tes_clusters.bed", "sample", "dataset", "counts",
};

Status write_cluster_table(const std::string& path, std::span<const TssTesCluster> clusters);
Status write_cluster_bed(const std::string& path, std::span<const TssTesCluster> clusters);

// Treatment (the name up to its first "_") -> its datasets in the given order.
std::vector<std::pair<std::string, std::vector<std::string>>> group_datasets_by_treatment(
    std::span<const std::string> datasets);

struct GroupClusterCount {
  uint64_t reads = 0;
  double cpm = 0.0;
};
// (group, cluster_id) -> the group's reads and counts per million.
using GroupClusterCounts = std::map<std::pair<std::string, int64_t>, GroupClusterCount>;
using GroupReadCounts = std::map<std::pair<std::string, int64_t>, uint64_t>;

std::pair<GroupClusterCounts, GroupClusterCounts> compute_group_cluster_counts(
    std::span<const TssTesCluster> tss_clusters, std::span<const TssTesCluster> tes_clusters,
    const GroupReadCounts& tss_counts, const GroupReadCounts& tes_counts,
    const std::map<std::string, uint64_t>& group_totals);

Status write_group_tss_bed(const std::string& path, std::span<const TssTesCluster> tss_clusters,
                           const GroupClusterCounts& counts, const std::string& group);
Status write_group_tes_bed(const std::string& path, std::span<const TssTesCluster> tes_clusters,
                           const GroupClusterCounts& counts, const std::string& group);

// (name, length) of every parsable line of a FASTA index, in file order.
Result<std::vector<std::pair<std::string, int64_t>>> read_fai_lengths(const std::string& path);

// Writes "{chrom}\t{pos-1}\t{pos}\t{count}" lines by chromosome bytes, then
// position; positions of 0 or less are left out.
Status write_bedgraph(const std::string& path, const std::map<std::pair<std::string, int64_t>, uint64_t>& counts);

// The name with a trailing ".bedGraph" replaced by ".bw".
std::string bigwig_path(std::string_view name);

// A dataset or treatment name as a file name component: "%", "/" and NUL
// written as "%25", "%2F" and "%00".
std::string file_name_component(std::string_view name);

// How a conversion ended.
struct ConversionOutcome {
  enum Kind : uint8_t { Converted, NotFound, NotStarted, ExitStatus, Signal } kind = NotStarted;
  int code = 0;  // errno, exit status or signal number
  bool succeeded() const { return kind == Converted; }
};
// Runs `bedGraphToBigWig` (found through PATH, never a shell) with exactly
// the three paths and waits for it.
ConversionOutcome bedgraph_to_bigwig(const std::string& bedgraph_path, const std::string& chrom_sizes_path,
                                     const std::string& bigwig_path);

// The cluster directory of a run, from the kept reads
// (`full_length_flags` 1) and their end support, written into `cluster_dir`;
// the messages name `shown_dir`, where the run swaps it in at its end.
// Dataset and treatment names are written into file names through
// `file_name_component`. The end tracks' chrom.sizes lists
// `chromosome_sizes`, the references of the run's BAM headers (the tracks
// are still skipped without a genome or its index, as without them).
Status write_cluster_outputs(const std::string& cluster_dir, const std::string& shown_dir,
                             std::span<const TssTesCluster> tss_clusters,
                             std::span<const TssTesCluster> tes_clusters, std::span<const CompactRead> reads,
                             std::span<const uint8_t> full_length_flags, std::span<const ReadEndSupport> end_support,
                             const std::optional<std::string>& genome_fasta,
                             std::span<const std::pair<std::string, int64_t>> chromosome_sizes,
                             bool write_end_tracks);

}  // namespace quilvane
