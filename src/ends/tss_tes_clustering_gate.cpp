// The TSS shape gate: peak windows of one (chromosome, strand) group judged
// by the spread of their reads around the summit, with the rescue of a
// gene's strongest start and the optional trace table.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "core/strfmt.h"
#include "core/text_io.h"
#include "ends/tss_tes_clustering.h"

namespace quilvane {

namespace {

// Turns the sites of one chromosome and strand into TSS clusters. Called peak windows, plus
// compact ones if configured, go in order of start through measure, which yields reads, entropy,
// peak share and width inside a gate range around the summit. Windows within the limits become
// clusters at once, while those failing only on entropy or peak share wait in a list until all
// windows are judged. The rescue then needs the finished table of each gene's largest kept window,
// so it has to come after the main loop. Trace rows are collected along the way under a shared
// mutex and written out separately.
constexpr int64_t kFlank = 200;
constexpr int64_t kCompactSpan = 6;
constexpr int64_t kCompactBackground = 50;

// Adds in 128 bits and saturates at the int64 limits, so a range built around a position near
// either limit is cut short there instead of overflowing.
int64_t clamp_add(int64_t a, int64_t b) {
  const __int128 sum = static_cast<__int128>(a) + b;
  if (sum > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (sum < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(sum);
}

// The order of the names follows the feature codes 0 to 5 that feature_from_text and feature_rank
// also use. Codes above 5 read as Intergenic, so a new kind needs its entry in each of these
// tables.
const char* trace_feature_name(uint8_t feature) {
  static const char* const kNames[] = {"ThreePrimeUtr", "FivePrimeUtr", "Exon", "Intron", "Gene", "Intergenic"};
  return kNames[feature < 6 ? feature : 5];
}

std::string fixed4(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", value);
  return text;
}

// The flag travels with the window because compact windows skip the entropy, peak share and width
// limits later on, though not the minimum read count.
struct GateWindow {
  PeakWindow window;
  bool compact = false;
};

// Both gate bounds are inclusive, and the counts, shape values and datasets all refer to that
// range, which can be narrower than the called window.
struct Measurements {
  int64_t gate_start = 0;
  int64_t gate_end = 0;
  uint64_t win_count = 0;
  uint64_t peak_count = 0;
  double entropy = 0.0;
  double peak_ratio = 0.0;
  int64_t width = 0;
  DatasetCounts datasets;
};

// Cuts the window to peak_window bases on each side of the summit, or takes it whole when
// peak_window is zero or less. A window 100-200 with summit 120 and peak_window 30 is measured
// over 100-150, because the cut does not reach past the window itself.
Measurements measure(const SiteMap& map, const PeakWindow& window, int64_t peak_window) {
  Measurements m;
  if (peak_window > 0) {
    m.gate_start = std::max(window.start, clamp_add(window.summit, -peak_window));
    m.gate_end = std::min(window.end, clamp_add(window.summit, peak_window));
  } else {
    m.gate_start = window.start;
    m.gate_end = window.end;
  }
  const size_t from = map.lower_bound(m.gate_start);
  size_t occupied = 0;
  int64_t first_occupied = 0, last_occupied = 0;
  for (size_t i = from; i < map.sites.size() && map.sites[i].position <= m.gate_end; ++i) {
    const EndSite& site = map.sites[i];
    // Empty sites must be passed over here and in the second pass: they would stretch the width
    // and raise the occupied count, and their share of zero would make the entropy sum NaN.
    if (site.reads == 0) continue;
    if (occupied == 0) first_occupied = site.position;
    last_occupied = site.position;
    ++occupied;
    m.win_count += site.reads;
    // If the summit holds no site with reads, peak_count stays 0 and the peak share comes out as
    // 0.
    if (site.position == window.summit) m.peak_count = site.reads;
  }
  // One occupied site would mean dividing by log(1), which is zero, so entropy then keeps its
  // default of 0, the value for perfectly focused reads.
  if (m.win_count > 0 && occupied >= 2) {
    double sum = 0.0;
    for (size_t i = from; i < map.sites.size() && map.sites[i].position <= m.gate_end; ++i) {
      if (map.sites[i].reads == 0) continue;
      const double p = static_cast<double>(map.sites[i].reads) / static_cast<double>(m.win_count);
      sum += p * std::log(p);
    }
    // Dividing by the log of the occupied sites scales the entropy to 0 through 1, whatever the
    // number of sites. Two sites with 8 and 2 reads give 0.5004 / 0.6931, about 0.72, and two
    // equal sites give 1.
    m.entropy = -sum / std::log(static_cast<double>(occupied));
  }
  m.peak_ratio = static_cast<double>(m.peak_count) / static_cast<double>(std::max<uint64_t>(m.win_count, 1));
  // This is a distance, not a number of bases: sites at 100 and 104 give a width of 4, and a
  // single site gives 0.
  m.width = occupied == 0 ? 0 : last_occupied - first_occupied;
  m.datasets = map.datasets_in_range(m.gate_start, m.gate_end);
  return m;
}

// Reads in the 200 bases downstream of the gate range (higher positions on
// the plus strand).
uint64_t downstream_flank(const SiteMap& map, uint8_t strand, int64_t gate_start, int64_t gate_end) {
  if (strand == 0) return map.count_reads_in_range(clamp_add(gate_end, 1), clamp_add(gate_end, kFlank));
  // On the minus strand transcription runs towards lower positions, so downstream lies before
  // gate_start. The base at the gate edge is left out, since its reads already count for the
  // window.
  return map.count_reads_in_range(clamp_add(gate_start, -kFlank), clamp_add(gate_start, -1));
}
uint64_t upstream_flank(const SiteMap& map, uint8_t strand, int64_t gate_start, int64_t gate_end) {
  // Upstream on one strand is the same side as downstream on the other, so swapping the strand is
  // enough.
  return downstream_flank(map, strand == 0 ? 1 : 0, gate_start, gate_end);
}

// The cluster takes the gate range as its bounds, not the called window. Usage and gene_count are
// left alone here, because they need the totals over all clusters of a gene, which
// assign_gene_usage adds up.
TssTesCluster make_tss_cluster(const SiteGroup& group, const Measurements& m, int64_t summit, EndFeature feature,
                               uint64_t total) {
  TssTesCluster cluster;
  cluster.chromosome = group.chromosome;
  cluster.gene_id = std::move(feature.gene_id);
  cluster.start = m.gate_start;
  cluster.end = m.gate_end;
  cluster.peak_site = summit;
  cluster.read_count = m.win_count;
  // Scales to reads per million of total: 50 reads out of 2,000,000 give 25. A total of zero gives
  // 0 rather than a division by zero.
  cluster.tpm = total == 0 ? 0.0 : static_cast<double>(m.win_count) / static_cast<double>(total) * 1000000.0;
  cluster.n_datasets_supporting = static_cast<uint32_t>(m.datasets.size());
  cluster.cluster_type = kTssCluster;
  cluster.strand = group.strand;
  cluster.feature = feature.kind;
  return cluster;
}

// Moves each summit to the site with most reads, ties to the one nearest
// the caller's summit, then the lower position.
void move_to_raw_summits(const SiteMap& map, std::vector<PeakWindow>& windows) {
  for (PeakWindow& window : windows) {
    const int64_t called = window.summit;
    int64_t best = called;
    // Starting from the called summit's own reads means it is replaced only by a site with
    // strictly more reads, and a window without reads keeps its summit.
    uint64_t best_reads = map.reads_at(called);
    for (size_t i = map.lower_bound(window.start); i < map.sites.size() && map.sites[i].position <= window.end; ++i) {
      const EndSite& site = map.sites[i];
      if (site.reads > best_reads) {
        best = site.position;
        best_reads = site.reads;
      } else if (site.reads == best_reads && site.reads > 0) {
        const __int128 distance = static_cast<__int128>(site.position) - called;
        const __int128 best_distance = static_cast<__int128>(best) - called;
        // The comparison is strict and sites come in ascending order, so of two equally near sites
        // the lower one, seen first, stays.
        if ((distance < 0 ? -distance : distance) < (best_distance < 0 ? -best_distance : best_distance))
          best = site.position;
      }
    }
    window.summit = best;
  }
}

// Tight start windows (6 bp) standing out of their 50 bp background.
std::vector<PeakWindow> compact_start_windows(const SiteGroup& group, const ClusteringConfig& config,
                                              const FeatureRegionIndex& features,
                                              const std::vector<PeakWindow>& windows) {
  const SiteMap& map = group.sites;
  // Even if the configuration allows fewer reads, a compact window needs at least three.
  const uint64_t min_reads = std::max<uint64_t>(3, config.min_cluster_reads);
  std::vector<PeakWindow> candidates;
  for (size_t i = 0; i < map.sites.size(); ++i) {
    const int64_t start = map.sites[i].position;
    // Each site opens a candidate reaching to start + 6 inclusive, and past is the first site
    // beyond it. The window then ends at its last listed site, not at start + 6.
    const size_t past = map.lower_bound(clamp_add(clamp_add(start, kCompactSpan), 1));
    const size_t last = past - 1;
    const uint64_t reads = map.prefix_reads[past] - map.prefix_reads[i];
    if (reads < min_reads) continue;
    const int64_t end = map.sites[last].position;
    const uint64_t background =
        map.count_reads_in_range(clamp_add(start, -kCompactBackground), clamp_add(end, kCompactBackground)) - reads;
    // Keeps a window whose reads per base are at least four times the background spread over 100
    // bases, written as a product to avoid division. With 3 bases and 50 background reads the
    // right side is 4 * 3 * 50 = 600, so 6 reads pass and 5 do not.
    if (static_cast<__int128>(100) * reads <
        static_cast<__int128>(4) * (static_cast<__int128>(end) - start + 1) * background)
      continue;
    // The first site at which the running reads reach half of the window.
    size_t k = i;
    while (2 * (map.prefix_reads[k + 1] - map.prefix_reads[i]) < reads) ++k;
    candidates.push_back(PeakWindow{start, end, map.sites[k].position, reads, map.datasets_in_range(start, end)});
  }
  // Since every site may open a candidate, neighbours overlap heavily. Sorting by reads first lets
  // the strongest claim its place before weaker ones are compared with it.
  std::stable_sort(candidates.begin(), candidates.end(), [](const PeakWindow& a, const PeakWindow& b) {
    if (a.reads != b.reads) return a.reads > b.reads;
    if (a.start != b.start) return a.start < b.start;
    return a.summit < b.summit;
  });
  std::vector<PeakWindow> accepted;
  for (PeakWindow& candidate : candidates) {
    bool near = false;
    for (const PeakWindow& other : accepted) {
      // Two candidates are near unless more than 6 separates the end of one from the start of the
      // other: after an end at 100, a start at 106 is refused and one at 107 is accepted.
      if (!(clamp_add(other.end, kCompactSpan) < candidate.start || clamp_add(candidate.end, kCompactSpan) < other.start)) {
        near = true;
        break;
      }
    }
    if (!near) accepted.push_back(std::move(candidate));
  }
  std::stable_sort(accepted.begin(), accepted.end(),
                   [](const PeakWindow& a, const PeakWindow& b) { return a.start < b.start; });
  std::vector<PeakWindow> added;
  for (PeakWindow& candidate : accepted) {
    bool overlaps = false;
    for (const PeakWindow& window : windows)
      if (window.start <= candidate.end && candidate.start <= window.end) {
        overlaps = true;
        break;
      }
    if (overlaps) continue;
    const EndFeature at_start = lookup_end_feature(features, group.chromosome, candidate.start, group.strand, true);
    const EndFeature at_end = lookup_end_feature(features, group.chromosome, candidate.end, group.strand, true);
    // A window whose ends fall to different genes is dropped. Two ends without any gene compare
    // equal and pass.
    if (at_start.gene_id != at_end.gene_id) continue;
    added.push_back(std::move(candidate));
  }
  return added;
}

// Keeps the measurements already taken, so that the rescue need not measure the window again.
struct RejectedWindow {
  Measurements measurements;
  int64_t summit = 0;
};

}  // namespace

// Each window ends up below the minimum, rejected or as a cluster, and the counters in the result
// record why. A window can add to several shape counters at once, and a later rescue does not take
// those counts back.
GroupTssResult tss_shape_gate(const SiteGroup& group, const TssGateContext& context) {
  const ClusteringConfig& config = context.config;
  const SiteMap& map = group.sites;
  GroupTssResult result;

  std::vector<PeakWindow> called = call_peak_windows(map, config, config.min_tss_position_reads, result.suppressed);
  // Summits move before the merge, so merge_peak_windows works with the moved ones.
  if (config.tss_peak_raw_mode) move_to_raw_summits(map, called);
  called = merge_peak_windows(std::move(called), config.merge_distance);

  std::vector<GateWindow> windows;
  windows.reserve(called.size());
  if (config.compact_tss) {
    // The compact search compares against the called windows, so it has to run before they are
    // moved into the gate list.
    std::vector<PeakWindow> compact = compact_start_windows(group, config, context.features, called);
    for (PeakWindow& window : called) windows.push_back({std::move(window), false});
    for (PeakWindow& window : compact) windows.push_back({std::move(window), true});
  } else {
    for (PeakWindow& window : called) windows.push_back({std::move(window), false});
  }
  std::stable_sort(windows.begin(), windows.end(),
                   [](const GateWindow& a, const GateWindow& b) { return a.window.start < b.window.start; });

  std::map<std::string, uint64_t> best_kept;  // gene -> its largest kept window
  std::vector<RejectedWindow> rejected;
  for (const GateWindow& gate_window : windows) {
    const PeakWindow& window = gate_window.window;
    Measurements m = measure(map, window, config.tss_peak_window);
    // Windows stopped here get no trace row, are not checked for shape and cannot be rescued.
    if (m.win_count < config.min_cluster_reads) {
      ++result.below_min_reads;
      continue;
    }
    const bool entropy_fails = m.entropy > config.tss_peak_max_entropy;
    const bool ratio_fails = m.peak_ratio < config.tss_peak_min_ratio;
    const bool width_fails = m.width > config.tss_peak_max_width;
    // The row is written before the verdict is applied, so rejected windows appear too. A window
    // rescued later still shows the limits it failed as its status.
    if (context.trace != nullptr) {
      const EndFeature feature = lookup_end_feature(context.features, group.chromosome, window.summit, group.strand, true);
      std::string status;
      if (gate_window.compact) {
        status = "compact";
      } else {
        for (auto [failed, name] : {std::pair{entropy_fails, "entropy"}, std::pair{ratio_fails, "peak_ratio"},
                                    std::pair{width_fails, "width"}}) {
          if (!failed) continue;
          if (!status.empty()) status += ',';
          status += name;
        }
        if (status.empty()) status = "kept";
      }
      std::string row = strfmt("{}\t{}\t{}\t{}\t{}\t{}\t{}\t", group.chromosome, strand_text(group.strand != 0),
                               m.gate_start, m.gate_end, window.summit, m.win_count, m.peak_count);
      row += fixed4(m.entropy) + "\t" + fixed4(m.peak_ratio) + "\t";
      row += strfmt("{}\t{}\t{}\t{}\t{}\t{}", m.width, downstream_flank(map, group.strand, m.gate_start, m.gate_end),
                    upstream_flank(map, group.strand, m.gate_start, m.gate_end), trace_feature_name(feature.kind),
                    feature.gene_id.value_or(""), status);
      // The text is complete before the lock is taken, so threads sharing the trace hold it only
      // for the push.
      std::lock_guard<std::mutex> lock(context.trace->mutex);
      context.trace->rows.push_back(std::move(row));
    }
    if (!gate_window.compact) {
      result.entropy += entropy_fails ? 1 : 0;
      result.peak_ratio += ratio_fails ? 1 : 0;
      result.width += width_fails ? 1 : 0;
      // Too wide a window is dropped for good; only entropy and peak share failures go on to the
      // rescue.
      if (width_fails) continue;
      if (entropy_fails || ratio_fails) {
        rejected.push_back({std::move(m), window.summit});
        continue;
      }
    }
    EndFeature feature = lookup_end_feature(context.features, group.chromosome, window.summit, group.strand, true);
    if (feature.gene_id) {
      // A gene's first entry starts at 0, and compact windows count here as well, so they too can
      // keep a weaker rejected window from being rescued.
      uint64_t& best = best_kept[*feature.gene_id];
      best = std::max(best, m.win_count);
    }
    result.clusters.push_back(make_tss_cluster(group, m, window.summit, std::move(feature), context.total));
  }

  if (config.tss_peak_rescue_min_reads > 0) {
    // Descending reads allow the loop to stop at the first window below the minimum, and let a
    // gene's strongest eligible window come first.
    std::stable_sort(rejected.begin(), rejected.end(), [](const RejectedWindow& a, const RejectedWindow& b) {
      if (a.measurements.win_count != b.measurements.win_count)
        return a.measurements.win_count > b.measurements.win_count;
      return a.summit < b.summit;
    });
    std::map<std::string, bool> rescued_genes;
    for (const RejectedWindow& candidate : rejected) {
      const Measurements& m = candidate.measurements;
      if (m.win_count < config.tss_peak_rescue_min_reads) break;
      const uint64_t flank = downstream_flank(map, group.strand, m.gate_start, m.gate_end);
      // Expected reads per base, from the 200 downstream bases times the enrichment factor; the
      // added 1 keeps the bar above zero when the flank is empty and the factor positive. With 99
      // flank reads and a factor of 4 it is 100 * 4 / 200 = 2, so an 11 base range needs 22 reads.
      const double background = (static_cast<double>(flank) + 1.0) * config.tss_peak_rescue_enrichment / 200.0;
      const double span = static_cast<double>(std::max<int64_t>(m.gate_end - m.gate_start + 1, 1));
      // Written as a negated comparison so that a NaN on either side skips the window instead of
      // rescuing it.
      if (!(background <= static_cast<double>(m.win_count) / span)) continue;
      EndFeature feature = lookup_end_feature(context.features, group.chromosome, candidate.summit, group.strand, true);
      if (!feature.gene_id) continue;
      auto best = best_kept.find(*feature.gene_id);
      const uint64_t best_count = best == best_kept.end() ? 0 : best->second;
      // A rescue needs strictly more reads than the gene's largest kept window, and happens once
      // per gene. A gene with nothing kept counts as 0.
      if (best_count >= m.win_count || rescued_genes.count(*feature.gene_id) > 0) continue;
      rescued_genes[*feature.gene_id] = true;
      ++result.rescued;
      result.clusters.push_back(make_tss_cluster(group, m, candidate.summit, std::move(feature), context.total));
    }
    // Rescued clusters were appended after the kept ones, so the list is put back into position
    // order.
    std::stable_sort(result.clusters.begin(), result.clusters.end(),
                     [](const TssTesCluster& a, const TssTesCluster& b) {
                       if (a.start != b.start) return a.start < b.start;
                       return a.peak_site < b.peak_site;
                     });
  }
  return result;
}

Status write_tss_gate_trace(const std::string& path, std::vector<std::string> rows) {
  // Rows arrive in whatever order the threads push them; sorting makes the output repeatable. They
  // compare as text, so a start of 1000 comes before 200.
  std::sort(rows.begin(), rows.end());
  std::string text =
      "chrom\tstrand\twin_start\twin_end\tpeak\twin_count\tpeak_count\tentropy\tpeak_ratio\twidth\tdown_flank\t"
      "up_flank\tfeature\tgene\tstatus\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) text += '\n';
    text += rows[i];
  }
  text += '\n';
  return append_to_file(path, text);
}

}  // namespace quilvane
