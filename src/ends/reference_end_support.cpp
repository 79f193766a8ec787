/*
 * Groups reads near the annotated ends of their transcripts and turns well supported groups into
 * extra clusters. Reads that pass the filters are filed, by their index in the read list, under
 * chromosome, strand, end kind and reference site; a sliding window over each group's sorted ends
 * then gives at most one candidate peak. Candidates are checked in sorted order against the peaks
 * already known, including those just added, and then against the replication rule. Survivors
 * extend the caller's cluster lists in place, so gene usage and both indexes are rebuilt at the
 * end.
 */
#include "ends/reference_end_support.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "core/strfmt.h"
#include "core/text_io.h"
#include "index/annotation_index.h"
#include "io/data_structures.h"
#include "io/genome_fasta.h"

namespace quilvane {

namespace {

constexpr int64_t kPeakSpan = 20;      // largest span of a site's peak window
constexpr int64_t kCoveredWithin = 25;  // an existing peak this close covers the site

constexpr uint8_t kIsmFlag = 1;
constexpr uint8_t kFiveIntactFlag = 2;   // ISM-prefix: the 5' end is the transcript's
constexpr uint8_t kThreeIntactFlag = 4;  // ISM-suffix: the 3' end is the transcript's

struct ReferenceSites {
  int64_t tss = 0;
  int64_t tes = 0;
};

// The subtraction is done in 128 bits because two far apart 64-bit positions could overflow, and a
// gap too large for the result is capped at the largest int64_t.
int64_t distance(int64_t a, int64_t b) {
  const __int128 gap = static_cast<__int128>(a) - b;
  const __int128 magnitude = gap < 0 ? -gap : gap;
  return magnitude > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                         : static_cast<int64_t>(magnitude);
}

bool has_min_tail(const CompactRead& read) {
  return (read.polya_length() && *read.polya_length() >= 1) || (read.polya_softclip() && *read.polya_softclip() >= 1);
}

// Rounds up, so 5 datasets at a rate of 0.5 need 3. The negated test also turns a NaN product into
// 0, and the cap keeps the cast within uint32_t, where a larger double would be undefined.
uint32_t min_replicating_datasets(uint64_t datasets, double rate) {
  const double product = std::ceil(rate * static_cast<double>(datasets));
  if (!(product > 0.0)) return 0;
  if (product >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(product);
}

}  // namespace

Status write_reference_end_support(ReferenceEndState& state, const AnnotationIndex& index,
                                   std::span<const CompactRead> reads, const EndHints& hints,
                                   const CagePeaks* cage_peaks, const FeatureRegionIndex& features,
                                   IndexedFasta* genome, double max_frac_as, const std::string& path) {
  const ClusteringConfig& config = state.config;
  const int64_t window = config.reference_end_window;
  // This minimum is used twice below: for a whole peak window and then for each single dataset
  // within it.
  const uint64_t min_reads = config.known_singleton_ends ? 1 : 2;

  const VertexLocations locations(index.vertex_positions);
  std::unordered_map<int64_t, ReferenceSites> sites;
  for (const auto& [key, transcript] : index.transcript_table) {
    const VertexLocation* start = locations.find(transcript.start_vertex);
    const VertexLocation* end = locations.find(transcript.end_vertex);
    // A transcript missing either vertex position gets no entry, and its reads are dropped at the
    // lookup below.
    if (start != nullptr && end != nullptr) sites[transcript.transcript_id] = {start->position, end->position};
  }

  // (chromosome, strand, kind 0 TSS / 1 TES, reference site) -> supporting reads.
  std::map<std::tuple<std::string, uint8_t, uint8_t, int64_t>, std::vector<uint32_t>> keys;
  const int64_t annotated_limit = index.annotated_id_counters.transcripts;
  for (size_t i = 0; i < reads.size(); ++i) {
    const CompactRead& read = reads[i];
    if (read.transcript_id > annotated_limit || read.is_internal_priming()) continue;
    // A read without a fraction counts as 0.0 here, so a missing value does not exclude it under a
    // limit of 0 or more.
    if (read.fraction_as().value_or(0.0) > max_frac_as) continue;
    if (config.require_polya_tail && !has_min_tail(read)) continue;
    const bool ism = (read.hint_flags & kIsmFlag) != 0;
    if (ism && !config.ism_intact_end_support) continue;
    const std::string& chromosome = read.chromosome() ? *read.chromosome() : std::string();
    const uint8_t strand = read.strand() == 0 ? 0 : 1;
    // The hint sets are asked by position in `reads`, so the span must keep the order the hints
    // were made for.
    bool five_usable = !hints.five_prime_truncated.contains(i) && !hints.is_degraded_5p.contains(i);
    const bool three_usable = !hints.three_prime_truncated.contains(i) && !hints.is_degraded_3p.contains(i);
    if (five_usable && cage_peaks != nullptr)
      five_usable = cage_peak_near(*cage_peaks, chromosome, strand, read.start_pos(), config.cage_window);
    if (!ism && !(five_usable && three_usable)) continue;
    const bool may_tss = five_usable && (read.hint_flags & kFiveIntactFlag) != 0;
    const bool may_tes = three_usable && (read.hint_flags & kThreeIntactFlag) != 0;

    auto found = sites.find(read.transcript_id);
    if (found == sites.end()) continue;
    const int64_t d5 = distance(read.start_pos(), found->second.tss);
    const int64_t d3 = distance(read.end_pos(), found->second.tes);
    const uint32_t position = static_cast<uint32_t>(i);
    // A read not flagged as ISM must fit at both ends and then supports both. With a window of 50,
    // a start 30 off and an end 60 off support neither site, while an ISM read with the same
    // offsets still supports the TSS if its 5' end is usable and intact.
    if (!ism) {
      if (d5 > window || d3 > window) continue;
      keys[{chromosome, strand, 0, found->second.tss}].push_back(position);
      keys[{chromosome, strand, 1, found->second.tes}].push_back(position);
    } else {
      if (d5 <= window && may_tss) keys[{chromosome, strand, 0, found->second.tss}].push_back(position);
      if (d3 <= window && may_tes) keys[{chromosome, strand, 1, found->second.tes}].push_back(position);
    }
  }

  std::vector<ReferenceEndRow> candidates;
  std::vector<const CompactRead*> ordered;
  for (const auto& [key, members] : keys) {
    const bool tes = std::get<2>(key) == 1;
    ordered.clear();
    for (uint32_t position : members) ordered.push_back(&reads[position]);
    sort_reads_by_end(ordered, tes);
    auto end_of = [tes](const CompactRead* read) { return tes ? read->end_pos() : read->start_pos(); };
    // Two-pointer search for the fullest window of at most kPeakSpan, which relies on the sort
    // above. Ends 100, 105, 118, 121, 130 give 100 to 118 with three reads; the later windows 105
    // to 121 and 118 to 130 also hold three, and the strict comparison keeps the first.
    size_t best_left = 0, best_right = 0, best_count = 0, left = 0;
    for (size_t right = 0; right < ordered.size(); ++right) {
      while (static_cast<__int128>(end_of(ordered[right])) - end_of(ordered[left]) > kPeakSpan) ++left;
      if (right - left + 1 > best_count) {
        best_count = right - left + 1;
        best_left = left;
        best_right = right;
      }
    }
    if (best_count < min_reads) continue;
    ReferenceEndRow row;
    row.chromosome = std::get<0>(key);
    row.strand = std::get<1>(key);
    row.end_type = std::get<2>(key);
    row.reference_site = std::get<3>(key);
    // Subtracting the start of `reads` from the pointer recovers the read's index.
    for (size_t k = best_left; k <= best_right; ++k)
      row.reads.push_back(static_cast<uint32_t>(ordered[k] - reads.data()));
    row.first = end_of(ordered[best_left]);
    row.last = end_of(ordered[best_right]);
    // An even count takes the lower of the two middle reads, so the peak is a position some read
    // really ends at.
    row.median = end_of(ordered[(best_left + best_right) / 2]);
    candidates.push_back(std::move(row));
  }
  // Sorting fixes the order in which candidates take ids and can cover one another.
  sort_reference_end_rows(candidates);

  std::map<std::tuple<std::string, uint8_t, uint8_t>, std::vector<int64_t>> gathered;
  int64_t largest_id = 0;
  for (const TssTesCluster& cluster : state.tss_clusters) {
    gathered[{cluster.chromosome, cluster.strand, 0}].push_back(cluster.peak_site);
    largest_id = std::max(largest_id, cluster.cluster_id);
  }
  for (const TssTesCluster& cluster : state.tes_clusters) {
    gathered[{cluster.chromosome, cluster.strand, 1}].push_back(cluster.peak_site);
    largest_id = std::max(largest_id, cluster.cluster_id);
  }
  // The largest id is taken over both lists, so a new id cannot clash with a cluster of either
  // kind.
  int64_t next_id = largest_id + 1;

  std::string text = "cluster_id\tchrom\tstrand\ttype\treference_site\tobserved_peak\tindependent_reads\t"
                     "full_length_reads\tintact_end_reads\n";
  const uint32_t min_datasets = min_replicating_datasets(state.dataset_count, config.min_replication_rate);
  for (const ReferenceEndRow& candidate : candidates) {
    std::vector<int64_t>& peaks = gathered[{candidate.chromosome, candidate.strand, candidate.end_type}];
    // The peak is compared with the annotated site, not with the candidate's own median: a peak at
    // 1020 covers site 1000, one at 1026 does not.
    const bool covered = std::any_of(peaks.begin(), peaks.end(), [&](int64_t peak) {
      return distance(peak, candidate.reference_site) <= kCoveredWithin;
    });
    if (covered) continue;
    std::map<std::string_view, uint64_t> per_dataset;
    for (uint32_t position : candidate.reads) {
      const std::string* dataset = reads[position].dataset();
      ++per_dataset[dataset ? std::string_view(*dataset) : std::string_view()];
    }
    uint32_t passing = 0;
    uint64_t largest = 0;
    for (const auto& [dataset, count] : per_dataset) {
      // Reads spread one to a dataset do not add up: with a minimum of 2, two datasets holding one
      // read each both fail and the candidate is dropped.
      passing += count >= min_reads ? 1 : 0;
      largest = std::max(largest, count);
    }
    if (passing == 0) continue;
    // Any one of three grounds is enough: a run with too few datasets to ask for replication,
    // enough passing datasets, or one dataset deep enough alone.
    const bool replicated = state.dataset_count < config.min_replication_datasets || passing >= min_datasets ||
                            largest >= config.min_condition_reads;
    if (!replicated) continue;

    const bool tes = candidate.end_type == 1;
    TssTesCluster cluster;
    cluster.cluster_id = next_id++;
    cluster.cluster_type = tes ? kTesCluster : kTssCluster;
    cluster.chromosome = candidate.chromosome;
    cluster.strand = candidate.strand;
    cluster.start = candidate.first;
    cluster.end = candidate.last;
    cluster.peak_site = candidate.median;
    cluster.read_count = candidate.reads.size();
    EndFeature feature = lookup_end_feature(features, candidate.chromosome, candidate.median, candidate.strand, !tes);
    cluster.feature = feature.kind;
    cluster.gene_id = std::move(feature.gene_id);
    // The floor of 1 keeps the division defined when the read count is zero.
    cluster.tpm = static_cast<double>(cluster.read_count) /
                  static_cast<double>(std::max<uint64_t>(state.read_count, 1)) * 1000000.0;
    if (tes) {
      double sum = 0.0;
      for (uint32_t position : candidate.reads) sum += reads[position].fraction_as().value_or(0.0);
      cluster.frac_a = sum / static_cast<double>(cluster.read_count);
      const int64_t peak = static_cast<int64_t>(cluster.peak_site);
      if (genome != nullptr && (!state.genome_held || state.genome_held(cluster.chromosome, peak - 1, peak))) {
        const PolyASignal signal = find_polya_signal(*genome, cluster.chromosome, cluster.peak_site, cluster.strand != 0);
        if (signal.found && signal.motif) {
          cluster.pas_signal = signal.motif;
          cluster.pas_distance = signal.distance;
        }
      }
    }
    cluster.n_datasets_supporting = passing;

    // ISM reads are counted apart so that the row can split the total: 7 reads with 2 ISM are
    // written as 7, 5 and 2.
    uint64_t ism_reads = 0;
    for (uint32_t position : candidate.reads) ism_reads += (reads[position].hint_flags & kIsmFlag) != 0 ? 1 : 0;
    text += strfmt("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", cluster.cluster_id, cluster.chromosome,
                   strand_text(cluster.strand != 0), cluster_type_text(cluster.cluster_type), candidate.reference_site,
                   candidate.median, candidate.reads.size(), candidate.reads.size() - ism_reads, ism_reads);
    // Recorded so that a later candidate whose site lies near this peak counts as covered and is
    // not added too.
    peaks.push_back(candidate.median);
    (tes ? state.tes_clusters : state.tss_clusters).push_back(std::move(cluster));
  }
  // The clusters are already in the caller's lists here while the indexes are still the old ones,
  // so a caller must not go on after an error.
  QV_TRY(write_whole_file(path, text));

  // The added clusters change the lists behind the gene shares and the lookups, and the later join
  // of reads finds them only through rebuilt indexes.
  assign_gene_usage(state.tss_clusters, state.tes_clusters);
  state.tss_index = build_cluster_index(state.tss_clusters);
  state.tes_index = build_cluster_index(state.tes_clusters);
  return ok_status();
}

}  // namespace quilvane
