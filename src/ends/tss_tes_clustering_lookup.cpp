// The lookups of the clustering: CAGE peaks, end feature regions, the
// cluster index by peak and the per-gene usage.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "core/logger.h"
#include "core/path_join.h"
#include "core/strfmt.h"
#include "core/text_io.h"
#include "ends/tss_tes_clustering.h"
#include "index/annotation_index.h"
#include "io/annotation_rows.h"
#include "io/loaded_directory.h"
#include "io/model_tables.h"
#include "io/parquet_io.h"

namespace quilvane {

namespace {

// Answers position questions for the clustering from interval trees and sorted arrays, grouped by
// a key of chromosome plus strand sign. CAGE peaks and annotation regions are loaded into trees,
// which are built before they are queried. The order in which region sources are added matters,
// since a region's slot decides between equally ranked hits. Finished clusters can be indexed by
// peak for nearest-peak searches, and their share of each gene's reads is computed from totals
// over a whole list.
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kEndWindow = 25;  // half width of a transcript end window

// Takes 128 bits so that callers can add a margin to any int64 position first and cut the result
// down to tree coordinates afterwards.
int64_t clamp_to_int32(__int128 value) {
  if (value < kInt32Min) return kInt32Min;
  if (value > kInt32Max) return kInt32Max;
  return static_cast<int64_t>(value);
}

// Any failure of stat counts as absent, including a path that cannot be reached for lack of
// permission, and a directory counts as present.
bool path_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// A signed 32-bit decimal: an optional sign, then digits only.
std::optional<int32_t> parse_int32(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Catches both an empty field and a lone sign.
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    // Stopping here keeps value far from int64 overflow however many digits follow. The limit is
    // one above the int32 maximum because 2147483648 is still valid behind a minus sign; without
    // one, the final range check refuses it.
    if (value > kInt32Max + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < kInt32Min || value > kInt32Max) return std::nullopt;
  return static_cast<int32_t>(value);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the same characters, so the result lives only as long as the text behind it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Lower ranks win. At a start the 5' UTR comes first and the 3' UTR falls behind exon and intron;
// at an end the two UTRs trade places. Whole genes and intergenic come last on both sides, so a
// gene region decides only where nothing finer matches.
uint8_t feature_rank(uint8_t kind, bool tss_side) {
  static constexpr uint8_t kTss[] = {3, 0, 1, 2, 4, 5};
  static constexpr uint8_t kTes[] = {0, 3, 1, 2, 4, 5};
  const uint8_t code = kind < 6 ? kind : 5;
  return tss_side ? kTss[code] : kTes[code];
}

}  // namespace

// Strand 0 gives '+', any other value '-'. cage_peak_near, lookup_end_feature and
// nearest_cluster_peak put the same key together by hand in a reused buffer, so a change of layout
// has to be made in all of them.
std::string strand_key(std::string_view chromosome, uint8_t strand) {
  std::string key(chromosome);
  key += strand == 0 ? '+' : '-';
  return key;
}

// ---------------------------------------------------------------------------
// CAGE peaks
// ---------------------------------------------------------------------------

Result<CagePeaks> load_cage_peaks(const std::string& path) {
  const bool gzip = has_gzip_suffix(path);
  struct Peak {
    int32_t first;
    int32_t last;
  };
  // Peaks are gathered in an ordered map first, so the trees are filled in the same key order on
  // every run.
  std::map<std::pair<std::string, uint8_t>, std::vector<Peak>> lists;
  uint64_t peaks = 0;
  QV_ASSIGN_OR_RETURN(LineReader reader, LineReader::open(path, gzip));
  std::string text;
  std::vector<std::string_view> fields;
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool more, reader.next(text));
    if (!more) break;
    // Checked before comments and headers are sorted out, so bad bytes in a comment line fail the
    // load too.
    if (!is_valid_utf8(text))
      return CoreError::make(ErrorKind::Io, strfmt("{}: stream did not contain valid UTF-8", path));
    std::string_view raw = text;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Trimming also removes tabs at either end, so empty trailing columns are gone before the
    // fields are counted.
    const std::string_view line = trim(raw);
    if (line.empty() || line.starts_with("#") || line.starts_with("track") || line.starts_with("browser")) continue;
    // The fields are views into text and become invalid with the next line read, which is why the
    // chromosome is copied below.
    fields.clear();
    size_t begin = 0;
    for (;;) {
      const size_t tab = line.find('\t', begin);
      fields.push_back(line.substr(begin, tab == std::string_view::npos ? std::string_view::npos : tab - begin));
      if (tab == std::string_view::npos) break;
      begin = tab + 1;
    }
    if (fields.size() < 3) continue;
    const std::optional<int32_t> start = parse_int32(fields[1]);
    const std::optional<int32_t> end = parse_int32(fields[2]);
    if (!start || !end) continue;
    // BED ends are exclusive, while the tree holds the last base: 100-110 is stored as 100..109.
    // The lowest int32 is kept as it is, because subtracting one would overflow.
    const int32_t last = *end == std::numeric_limits<int32_t>::min() ? *end : *end - 1;
    const std::string chromosome(fields[0]);
    const bool plus_only = fields.size() >= 6 && fields[5] == "+";
    const bool minus_only = fields.size() >= 6 && fields[5] == "-";
    // A row whose sixth column is missing or is neither '+' nor '-' goes to both strands.
    if (!minus_only) lists[{chromosome, 0}].push_back({*start, last});
    if (!plus_only) lists[{chromosome, 1}].push_back({*start, last});
    // Counts accepted rows, so a peak stored for both strands counts once, and an empty interval
    // counts although it is not added to a tree.
    ++peaks;
  }

  CagePeaks result;
  result.peak_count = peaks;
  result.group_count = lists.size();
  for (const auto& [key, list] : lists) {
    const std::string tree_key = strand_key(key.first, key.second);
    // A row with start equal to end gives a last base before its first, for instance 100 and 99,
    // and is left out of the tree.
    for (const Peak& peak : list)
      if (peak.last >= peak.first) result.trees.add(tree_key, peak.first, peak.last, CagePeak{});
  }
  result.trees.build();
  progress_line(strfmt("[Quilvane] Loaded {} CAGE peaks from {} ({} chrom/strand groups)", result.peak_count, path,
                       result.group_count));
  return result;
}

bool cage_peak_near(const CagePeaks& peaks, std::string_view chromosome, uint8_t strand, int64_t position,
                    int64_t window) {
  // The range is centred on position - 1, which lines a one-based position up with the zero-based
  // starts of the peaks. Position 1000 with a window of 50 searches 949 to 1049, both included.
  const __int128 lo = static_cast<__int128>(position) - window - 1;
  const __int128 hi = static_cast<__int128>(position) + window - 1;
  // A negative window makes lo exceed hi and finds nothing. Ranges wholly outside int32 must be
  // refused before clamping, which would otherwise squeeze them onto the edge coordinate and could
  // produce a false hit.
  if (lo > hi || hi < kInt32Min || lo > kInt32Max) return false;
  // One buffer per thread keeps its capacity between calls, so repeated lookups rarely allocate
  // and threads do not share it.
  thread_local std::string key;
  key.assign(chromosome);
  key += strand == 0 ? '+' : '-';
  bool found = false;
  peaks.trees.visit(key, clamp_to_int32(lo), clamp_to_int32(hi), [&](const CagePeak&) { found = true; });
  return found;
}

// ---------------------------------------------------------------------------
// Feature regions
// ---------------------------------------------------------------------------

const char* feature_text(uint8_t feature) { return region_label_text(feature < 6 ? feature : kIntergenic); }

// The place of a text in the table is its feature code, so the order must stay in step with
// feature_rank. Matching is exact, and an unknown label becomes intergenic instead of an error.
uint8_t feature_from_text(std::string_view text) {
  static constexpr std::string_view kTexts[] = {"three_prime_utr", "five_prime_utr", "exon", "intron", "gene"};
  for (uint8_t code = 0; code < 5; ++code)
    if (text == kTexts[code]) return code;
  return kIntergenic;
}

Result<std::vector<FeatureRegion>> load_utr_regions(const std::string& path) {
  std::vector<FeatureRegion> regions;
  // An absent table is no error: the caller gets an empty list and carries on with the other
  // sources.
  if (!path_exists(path)) {
    progress_line(strfmt(
        "[Quilvane] Warning: utr_regions.parquet not found at {}, feature annotation will use gene-level only", path));
    return regions;
  }
  QV_ASSIGN_OR_RETURN(TableSchema schema, read_parquet_schema(path));
  static constexpr ColumnType kTypes[] = {ColumnType::Utf8, ColumnType::Int64, ColumnType::Int64, ColumnType::Utf8,
                                          ColumnType::Utf8, ColumnType::Utf8,  ColumnType::Utf8};
  // Columns are taken by place, not by name, and further ones are ignored. The size test comes
  // first so that the loop cannot read past a shorter schema.
  bool layout_ok = schema.size() >= 7;
  for (size_t c = 0; layout_ok && c < 7; ++c) layout_ok = schema[c].type == kTypes[c];
  if (!layout_ok)
    return CoreError::make(ErrorKind::Configuration,
                           strfmt("{}: a region table needs its first seven columns as chromosome (Utf8), start "
                                  "(Int64), end (Int64), strand, feature, gene_id, transcript_id (Utf8)",
                                  path));
  QV_ASSIGN_OR_RETURN(std::vector<Table> batches, read_parquet_batches(path, std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  for (const Table& batch : batches) {
    // One null in any of the seven columns refuses the whole table, since the rows below read the
    // values without looking at nulls.
    for (size_t c = 0; c < 7; ++c)
      if (batch[c].has_nulls())
        return CoreError::make(ErrorKind::Configuration,
                               strfmt("{}: column {} of a region table holds a null", path, schema[c].name));
    const size_t rows = static_cast<size_t>(batch.num_rows());
    for (size_t r = 0; r < rows; ++r) {
      const std::string& strand = batch[3].strings[r];
      // Rows without a definite strand are dropped, as the trees are split by strand.
      if (strand != "+" && strand != "-") continue;
      FeatureRegion region;
      region.chromosome = batch[0].strings[r];
      region.start = batch[1].int64s[r];
      region.end = batch[2].int64s[r];
      region.strand = strand == "-" ? 1 : 0;
      region.kind = feature_from_text(batch[4].strings[r]);
      region.gene_id = batch[5].strings[r];
      region.transcript_id = batch[6].strings[r];
      regions.push_back(std::move(region));
    }
  }
  progress_line(strfmt("[Quilvane] Loaded {} UTR regions for feature annotation", regions.size()));
  return regions;
}

// Appends one source to the index and rebuilds the trees. All coordinates are checked before
// anything is added, so a region out of range leaves the index as it was.
Status add_feature_regions(FeatureRegionIndex& index, std::vector<FeatureRegion> regions, std::string_view source) {
  for (const FeatureRegion& region : regions)
    if (!fits_tree_coordinate(region.start) || !fits_tree_coordinate(region.end))
      return CoreError::make(ErrorKind::Configuration,
                             strfmt("{}: region {}:{}-{} lies outside the signed 32-bit range", source,
                                    region.chromosome, region.start, region.end));
  for (FeatureRegion& region : regions) {
    // The slot is the region's place in index.regions and grows with each source, so sources added
    // earlier win ties in lookup_end_feature.
    const uint32_t slot = static_cast<uint32_t>(index.regions.size());
    // A region with start after end keeps its slot but enters no tree, so no lookup reaches it,
    // while the slots of the others still match their places.
    if (region.start <= region.end)
      index.trees.add(strand_key(region.chromosome, region.strand), static_cast<int32_t>(region.start),
                      static_cast<int32_t>(region.end), slot);
    index.regions.push_back(std::move(region));
  }
  index.trees.build();
  return ok_status();
}

namespace {

Result<FeatureRegionIndex> read_feature_region_index(const std::string* annot_dir, const AnnotationIndex& index);

}  // namespace

Result<FeatureRegionIndex> build_feature_region_index(const std::optional<std::string>& annot_dir,
                                                      const AnnotationIndex& index, const DirectoryIdentity& loaded) {
  // Without a directory there is no identity to compare, so the checks below are skipped and an
  // empty index comes back.
  if (!annot_dir) return read_feature_region_index(nullptr, index);
  // The region tables of the annotation the index was read from: another
  // build of the directory swapped in since (or while they are read) would
  // place this index's genes by another annotation's regions.
  const LoadedDirectory opened = LoadedDirectory::open(*annot_dir);
  const auto replaced = [&] {
    return CoreError::make(ErrorKind::Io, strfmt("annotation directory {} was replaced since this engine loaded it; a "
                                                 "new QuilvaneEngine loads it again",
                                                 *annot_dir));
  };
  // Both identity checks apply only if the caller knows which directory it loaded; with an empty
  // identity the tables are read as found.
  if (loaded.has_value() && opened.identity() != loaded) return replaced();
  Result<FeatureRegionIndex> features = read_feature_region_index(&opened.path(), index);
  // Tested before the read result is looked at, so that a read that failed because of a swap is
  // reported as a replaced directory and not as a damaged table.
  if (loaded.has_value() && !opened.still_in_place()) return replaced();
  if (!features.ok()) return opened.shown_by_name(std::move(features).error());
  return features;
}

namespace {

// Adds the UTR table, the exon and intron table, the transcript end windows and the gene regions,
// in that order. The order is part of the result: among hits of equal rank the earlier source
// wins, so a UTR from the table beats an end window of the same kind.
Result<FeatureRegionIndex> read_feature_region_index(const std::string* annot_dir, const AnnotationIndex& index) {
  FeatureRegionIndex features;
  if (annot_dir == nullptr) {
    progress_line("[Quilvane] Warning: annotation directory not set, feature annotation disabled");
    // Built even though it is empty, so that lookups on this index run as usual and find nothing.
    features.trees.build();
    return features;
  }
  std::vector<FeatureRegion> file_regions;
  const std::string utr_path = join_path(*annot_dir, "utr_regions.parquet");
  if (!path_exists(utr_path)) {
    progress_line("[Quilvane] Warning: utr_regions.parquet not found, feature annotation disabled");
  } else {
    QV_ASSIGN_OR_RETURN(file_regions, load_utr_regions(utr_path));
  }
  QV_TRY(add_feature_regions(features, std::move(file_regions), utr_path));
  const std::string exon_intron_path = join_path(*annot_dir, "exon_intron_regions.parquet");
  if (path_exists(exon_intron_path)) {
    QV_ASSIGN_OR_RETURN(std::vector<FeatureRegion> regions, load_utr_regions(exon_intron_path));
    const size_t count = regions.size();
    QV_TRY(add_feature_regions(features, std::move(regions), exon_intron_path));
    progress_line(strfmt("[Quilvane] Loaded {} exon/intron regions for feature annotation", count));
  }
  const std::string genes_path = join_path(*annot_dir, "genes.parquet");
  std::vector<GeneInterval> genes;
  // Without this table genes stays empty, and with it the strand map, so neither end windows nor
  // gene regions are made.
  if (path_exists(genes_path)) {
    QV_ASSIGN_OR_RETURN(genes, read_genes_table(genes_path));
  }
  std::unordered_map<int64_t, uint8_t> gene_strands;
  // If a gene id appears in several rows, the strand of the last one stays.
  for (const GeneInterval& gene : genes) gene_strands[gene.gene_id] = gene.strand == Strand::Minus ? 1 : 0;
  // The windows and gene regions name a gene as the region files do (its id
  // in the annotation), so that one gene's clusters form one group whichever
  // region placed them; the number only for a gene without that text.
  const std::string gene_annotations_path = join_path(*annot_dir, "gene_annotations.parquet");
  std::unordered_map<int64_t, std::string> gene_texts;
  if (path_exists(gene_annotations_path)) {
    QV_ASSIGN_OR_RETURN(gene_texts, read_gene_id_texts(gene_annotations_path));
  }
  // Falls back to the number in decimal, so every region built below has a gene name even when the
  // text table lacks it.
  auto gene_text = [&](int64_t gene_id) {
    auto found = gene_texts.find(gene_id);
    return found == gene_texts.end() ? std::to_string(gene_id) : found->second;
  };

  // Transcripts in id order, so that equal-rank windows are added alike in
  // every run.
  std::vector<const AnnotatedTranscript*> transcripts;
  transcripts.reserve(index.transcript_table.size());
  // The pointers refer into index.transcript_table, which must stay unchanged until the windows
  // are made.
  for (const auto& [key, transcript] : index.transcript_table) transcripts.push_back(&transcript);
  std::sort(transcripts.begin(), transcripts.end(),
            [](const AnnotatedTranscript* a, const AnnotatedTranscript* b) { return a->transcript_id < b->transcript_id; });
  std::vector<FeatureRegion> windows;
  for (const AnnotatedTranscript* transcript : transcripts) {
    auto strand = gene_strands.find(transcript->gene_id);
    // A transcript whose gene is not in the gene table has no known strand, so its ends cannot be
    // told apart and it gets no windows.
    if (strand == gene_strands.end()) continue;
    const bool minus = strand->second == 1;
    // On the minus strand the 5' end is the higher coordinate. A minus transcript from 1000 to
    // 5000 gets its 5' window at 4975-5025 and its 3' window at 975-1025.
    const int64_t five = minus ? transcript->end_pos : transcript->start_pos;
    const int64_t three = minus ? transcript->start_pos : transcript->end_pos;
    for (auto [site, kind] : {std::pair{five, kFivePrimeUtr}, std::pair{three, kThreePrimeUtr}}) {
      FeatureRegion region;
      region.chromosome = transcript->chromosome;
      region.gene_id = gene_text(transcript->gene_id);
      region.transcript_id = std::to_string(transcript->transcript_id);
      // Clamped so that a margin reaching past the int32 range cannot make add_feature_regions
      // refuse the whole batch.
      region.start = clamp_to_int32(static_cast<__int128>(site) - kEndWindow);
      region.end = clamp_to_int32(static_cast<__int128>(site) + kEndWindow);
      region.strand = strand->second;
      region.kind = kind;
      windows.push_back(std::move(region));
    }
  }
  QV_TRY(add_feature_regions(features, std::move(windows), "transcript end windows"));
  std::vector<FeatureRegion> gene_regions;
  for (const GeneInterval& gene : genes) {
    FeatureRegion region;
    region.chromosome = gene.chromosome;
    region.gene_id = gene_text(gene.gene_id);
    // Gene bounds go in unclamped, so one gene outside the int32 range fails the build with an
    // error.
    region.start = gene.start;
    region.end = gene.end;
    region.strand = gene.strand == Strand::Minus ? 1 : 0;
    region.kind = kGeneFeature;
    gene_regions.push_back(std::move(region));
  }
  QV_TRY(add_feature_regions(features, std::move(gene_regions), genes_path));
  return features;
}

}  // namespace

// Picks one region among those the tree reports: the best rank for the given side, then the lowest
// slot. Where an exon and a 5' window overlap, the start side takes the window (0 against 1) and
// the end side the exon (1 against 3).
EndFeature lookup_end_feature(const FeatureRegionIndex& index, std::string_view chromosome, int64_t position,
                              uint8_t strand, bool tss_side) {
  thread_local std::string key;
  key.assign(chromosome);
  key += strand == 0 ? '+' : '-';
  // The query spans the position and the base after it; at the int64 maximum it stays on the one
  // position, since adding 1 would overflow.
  const int64_t next = position == std::numeric_limits<int64_t>::max() ? position : position + 1;
  const FeatureRegion* best = nullptr;
  uint32_t best_slot = 0;
  uint8_t best_rank = 255;
  index.trees.visit(key, position, next, [&](uint32_t slot) {
    const FeatureRegion& region = index.regions[slot];
    const uint8_t rank = feature_rank(region.kind, tss_side);
    // Comparing slots on equal rank makes the answer independent of the order in which the tree
    // visits its hits.
    if (best == nullptr || rank < best_rank || (rank == best_rank && slot < best_slot)) {
      best = &region;
      best_slot = slot;
      best_rank = rank;
    }
  });
  EndFeature feature;
  // Without a hit the feature is returned as default constructed, which callers notice by the
  // absent gene_id.
  if (best != nullptr) {
    feature.kind = best->kind;
    feature.gene_id = best->gene_id;
  }
  return feature;
}

// ---------------------------------------------------------------------------
// Cluster index and usage
// ---------------------------------------------------------------------------

ClusterIndex build_cluster_index(std::span<const TssTesCluster> clusters) {
  // Each group holds two arrays in step, peaks[i] being the peak of entries[i], so that the search
  // runs over bare numbers. Both have to be filled from the same sorted order.
  ClusterIndex index;
  for (const TssTesCluster& cluster : clusters)
    index.groups[strand_key(cluster.chromosome, cluster.strand)].entries.push_back(
        ClusterIndexEntry{cluster.peak_site, cluster.cluster_id, cluster});
  for (auto& [key, group] : index.groups) {
    // The stable sort keeps clusters with the same peak in the order they were passed in.
    std::stable_sort(group.entries.begin(), group.entries.end(),
                     [](const ClusterIndexEntry& a, const ClusterIndexEntry& b) { return a.peak_site < b.peak_site; });
    group.peaks.reserve(group.entries.size());
    for (const ClusterIndexEntry& entry : group.entries) group.peaks.push_back(entry.peak_site);
  }
  return index;
}

// Only the two neighbours of the position can be nearest in a sorted list, so one binary search
// and two distances settle it. The limit is inclusive, and nullptr means an unknown group or no
// peak near enough.
const TssTesCluster* nearest_cluster_peak(const ClusterIndex& index, std::string_view chromosome, uint8_t strand,
                                          int64_t position, int64_t max_distance) {
  thread_local std::string key;
  key.assign(chromosome);
  key += strand == 0 ? '+' : '-';
  auto found = index.groups.find(std::string_view(key));
  if (found == index.groups.end()) return nullptr;
  const ClusterIndexGroup& group = found->second;
  // The first peak at or above the position, so an exact match is always the right neighbour with
  // distance 0.
  const size_t right = static_cast<size_t>(std::lower_bound(group.peaks.begin(), group.peaks.end(), position) -
                                           group.peaks.begin());
  auto distance = [position](int64_t peak) {
    // Worked out in 128 bits, because the gap between two distant int64 values may not fit in 64.
    const __int128 gap = static_cast<__int128>(peak) - position;
    return gap < 0 ? -gap : gap;
  };
  const bool right_fits = right < group.peaks.size() && distance(group.peaks[right]) <= max_distance;
  const bool left_fits = right > 0 && distance(group.peaks[right - 1]) <= max_distance;
  // A tie goes to the right (higher) peak.
  if (left_fits && (!right_fits || distance(group.peaks[right - 1]) < distance(group.peaks[right])))
    return &group.entries[right - 1].cluster;
  // With peaks at 100 and 120 and a limit of 15, position 109 takes 100 (9 against 11), while 110
  // is a tie and takes 120.
  return right_fits ? &group.entries[right].cluster : nullptr;
}

// Start and end clusters are totalled apart, so usages of a gene add up to about 1 within each
// list. Clusters of 30 and 70 reads get 0.3 and 0.7. Totals go by gene id alone, so a gene's
// clusters count together even across chromosome and strand groups.
void assign_gene_usage(std::vector<TssTesCluster>& tss_clusters, std::vector<TssTesCluster>& tes_clusters) {
  for (std::vector<TssTesCluster>* clusters : {&tss_clusters, &tes_clusters}) {
    std::unordered_map<std::string, uint64_t> gene_reads;
    for (const TssTesCluster& cluster : *clusters)
      if (cluster.gene_id) gene_reads[*cluster.gene_id] += cluster.read_count;
    // A second pass is needed because a share can be computed only once the gene's total is
    // complete. Clusters without a gene are left untouched.
    for (TssTesCluster& cluster : *clusters) {
      if (!cluster.gene_id) continue;
      cluster.gene_count = gene_reads[*cluster.gene_id];
      cluster.usage = cluster.gene_count == 0
                          ? 0.0
                          : static_cast<double>(cluster.read_count) / static_cast<double>(cluster.gene_count);
    }
  }
}

}  // namespace quilvane
