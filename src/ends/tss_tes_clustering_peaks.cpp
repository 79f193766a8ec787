// Peak calling on the smoothed end-site profile, window merging, satellite
// absorption, end sub-clusters and the orderings of the cluster outputs.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "ends/tss_tes_clustering.h"

namespace quilvane {

namespace {

// These limits are the clamp values for the saturating helpers below; kMaxPosition also marks the
// one upper bound to which 1 cannot be added in count_reads_in_range.
constexpr int64_t kMaxPosition = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinPosition = std::numeric_limits<int64_t>::min();

// The sum or difference of two int64_t values fits in 128 bits, so the result is exact before it
// is clamped. Positions near the ends of the int64_t range therefore stick at the limit instead of
// overflowing, which would be undefined behaviour.
int64_t saturate(__int128 value) {
  if (value > kMaxPosition) return kMaxPosition;
  if (value < kMinPosition) return kMinPosition;
  return static_cast<int64_t>(value);
}
int64_t sat_add(int64_t a, int64_t b) { return saturate(static_cast<__int128>(a) + b); }
int64_t sat_sub(int64_t a, int64_t b) { return saturate(static_cast<__int128>(a) - b); }
int64_t as_position_offset(uint64_t value) {
  return value > static_cast<uint64_t>(kMaxPosition) ? kMaxPosition : static_cast<int64_t>(value);
}

// ceil(sigma) as a count: negative values and NaN give 0.
uint64_t ceil_count(double sigma) {
  // Written as a negated comparison so that NaN, which fails each ordered comparison, takes this
  // exit too.
  if (!(sigma > 0.0)) return 0;
  const double up = std::ceil(sigma);
  // The literal is 2^64, the first double that no longer fits in uint64_t; casting it or anything
  // larger would be undefined. For ordinary input the result is the plain ceiling, so 2.3 gives 3.
  if (up >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(up);
}

// Weights are indexed by offset plus half_width, with the centre at half_width, and are scaled to
// sum to 1 so that smoothing spreads a site's reads without changing their total. With half_width
// 1 and sigma 1 the raw weights 0.607, 1, 0.607 become about 0.274, 0.452, 0.274.
std::vector<double> gaussian_kernel(uint64_t half_width, double sigma) {
  const size_t size = static_cast<size_t>(2 * half_width + 1);
  std::vector<double> weights(size);
  double sum = 0.0;
  for (size_t k = 0; k < size; ++k) {
    const double z = (static_cast<double>(k) - static_cast<double>(half_width)) / sigma;
    weights[k] = std::exp(-0.5 * z * z);
    sum += weights[k];
  }
  for (double& weight : weights) weight /= sum;
  return weights;
}

// The smoothed profile over [first, last]: 0 farther than the kernel's half
// width from every point, so only the stretches near points are stored.
class SmoothedProfile {
 public:
  // Points must be in ascending position: the single forward pass relies on it to form stretches
  // that are sorted and disjoint, which the binary search in at() needs.
  SmoothedProfile(std::span<const EndSite> points, int64_t first, int64_t last, int64_t half_width,
                  const std::vector<double>& kernel)
      : first_(first), last_(last) {
    size_t p = 0;
    while (p < points.size()) {
      Stretch stretch;
      stretch.first = std::max(first, sat_sub(points[p].position, half_width));
      stretch.last = std::min(last, sat_add(points[p].position, half_width));
      size_t q = p + 1;
      // A point joins the stretch if its kernel overlaps it or starts directly after it. With half
      // width 5, points 10 and 21 share the stretch 5 to 26, since 16 directly follows 15; a
      // second point at 22 starts a new stretch and leaves 16 unstored.
      while (q < points.size() && sat_sub(points[q].position, half_width) <= sat_add(stretch.last, 1)) {
        stretch.last = std::min(last, sat_add(points[q].position, half_width));
        ++q;
      }
      stretch.values.assign(static_cast<size_t>(stretch.last - stretch.first + 1), 0.0);
      // Points in ascending order add their terms to a position in the
      // kernel's order, as the dense sum does.
      for (size_t i = p; i < q; ++i) {
        const double reads = static_cast<double>(points[i].reads);
        // The kernel's span is clipped to the stretch, which was itself clipped to [first, last],
        // so the writes below stay inside values.
        const int64_t from = std::max(stretch.first, sat_sub(points[i].position, half_width));
        const int64_t to = std::min(stretch.last, sat_add(points[i].position, half_width));
        for (int64_t x = from; x <= to; ++x) {
          // Maps position - half_width to kernel index 0, the point itself to half_width, and
          // position + half_width to 2 * half_width.
          const size_t k = static_cast<size_t>(x - points[i].position + half_width);
          stretch.values[static_cast<size_t>(x - stretch.first)] += kernel[k] * reads;
        }
      }
      stretches_.push_back(std::move(stretch));
      p = q;
    }
  }

  double at(int64_t x) const {
    // Finds the first stretch that starts after x; the one before it is the only stretch that can
    // hold x, because stretches are disjoint. A position before the first stretch or in a gap
    // reads as 0.
    auto it = std::upper_bound(stretches_.begin(), stretches_.end(), x,
                               [](int64_t value, const Stretch& stretch) { return value < stretch.first; });
    if (it == stretches_.begin()) return 0.0;
    --it;
    if (x > it->last) return 0.0;
    return it->values[static_cast<size_t>(x - it->first)];
  }

  // Local maxima strictly inside the range, in ascending position.
  std::vector<std::pair<int64_t, double>> maxima() const {
    std::vector<std::pair<int64_t, double>> found;
    for (const Stretch& stretch : stretches_) {
      // The range's two edge positions are left out, so a candidate has a neighbour on both sides
      // within [first_, last_].
      const int64_t from = std::max(stretch.first, sat_add(first_, 1));
      const int64_t to = std::min(stretch.last, sat_sub(last_, 1));
      for (int64_t x = from; x <= to; ++x) {
        const double s = stretch.values[static_cast<size_t>(x - stretch.first)];
        // At a stretch's edge the neighbour is not in values, so at() supplies it; the same holds
        // on the right.
        const double left = x > stretch.first ? stretch.values[static_cast<size_t>(x - 1 - stretch.first)] : at(x - 1);
        const double right = x < stretch.last ? stretch.values[static_cast<size_t>(x + 1 - stretch.first)] : at(x + 1);
        // Strict on the left but not on the right, so a flat top is reported once, at its leftmost
        // position: in 1, 3, 3, 2 only the first 3 is taken. A flat shoulder before a further rise
        // is also reported by this test.
        if (s > left && s > 0 && s >= right) found.emplace_back(x, s);
      }
    }
    return found;
  }

 private:
  struct Stretch {
    int64_t first = 0;
    int64_t last = 0;
    std::vector<double> values;
  };
  int64_t first_;
  int64_t last_;
  std::vector<Stretch> stretches_;
};

// Claimed positions as disjoint closed intervals, first -> last.
class ClaimedRanges {
 public:
  // The interval holding x, or nullptr.
  const std::pair<const int64_t, int64_t>* holding(int64_t x) const {
    // The intervals are disjoint, so only the last one that starts at or below x can contain it.
    auto it = ranges_.upper_bound(x);
    if (it == ranges_.begin()) return nullptr;
    --it;
    return it->second >= x ? &*it : nullptr;
  }
  // The last claimed position at or below x, if any.
  std::optional<int64_t> last_at_or_below(int64_t x) const {
    auto it = ranges_.upper_bound(x);
    if (it == ranges_.begin()) return std::nullopt;
    --it;
    // Gives x itself when the interval covers it, otherwise that interval's end.
    return std::min(it->second, x);
  }
  // The first claimed position at or above x, if any.
  std::optional<int64_t> first_at_or_above(int64_t x) const {
    if (holding(x) != nullptr) return x;
    auto it = ranges_.lower_bound(x);
    if (it == ranges_.end()) return std::nullopt;
    return it->first;
  }
  // Intervals that start within [first, last] are swallowed, and last grows to cover them: with 5
  // to 8 stored, claiming 3 to 6 leaves 3 to 8. An interval that starts before first is not looked
  // at, so first must not already be claimed; call_peaks_in_range ensures this by moving left past
  // claimed positions beforehand.
  void claim(int64_t first, int64_t last) {
    auto it = ranges_.lower_bound(first);
    while (it != ranges_.end() && it->first <= last) {
      last = std::max(last, it->second);
      it = ranges_.erase(it);
    }
    ranges_.emplace(first, last);
  }

 private:
  std::map<int64_t, int64_t> ranges_;
};

// One range [first, last] of the caller: windows in the order they are claimed.
void call_peaks_in_range(const SiteMap& map, const ClusteringConfig& config, std::span<const EndSite> points,
                         int64_t first, int64_t last, const std::vector<double>& kernel, int64_t half_width,
                         uint64_t& suppressed, std::vector<PeakWindow>& out) {
  const SmoothedProfile profile(points, first, last, half_width, kernel);
  std::vector<std::pair<int64_t, double>> maxima = profile.maxima();
  std::vector<PeakCandidate> candidates;
  candidates.reserve(maxima.size());
  // The index refers back to maxima, which is in ascending position. As the sort is stable, equal
  // heights are visited from left to right, and earlier candidates claim their ground first.
  for (size_t i = 0; i < maxima.size(); ++i) candidates.push_back({i, maxima[i].second});
  sort_peak_candidates(candidates);

  const double extent = static_cast<double>(config.cluster_extent_cutoff);
  const int64_t spread = as_position_offset(ceil_count(config.gaussian_std));
  ClaimedRanges claimed;
  for (const PeakCandidate& candidate : candidates) {
    const int64_t x = maxima[candidate.index].first;
    // A summit inside an earlier candidate's claimed range yields no window of its own; it is only
    // counted. Past this check x is unclaimed, which the trimming loops below depend on.
    if (claimed.holding(x) != nullptr) {
      ++suppressed;
      continue;
    }
    // The cutoff is the larger of the fixed extent and a share of the summit's height. With extent
    // 1 and ratio 0.2, a height of 10 gives 2, while a height of 3 gives 0.6 and so falls back to
    // 1. A NaN product leaves the extent alone in charge.
    const double product = candidate.height * config.cluster_ratio_cutoff;
    const double threshold = std::isnan(product) ? extent : std::max(extent, product);
    // The window starts as the summit plus or minus ceil(sigma), whatever the profile's height
    // there; the steps below extend it while the cutoff is met and then trim it.
    int64_t left = std::max(first, sat_sub(x, spread));
    int64_t right = std::min(last, sat_add(x, spread));
    if (threshold <= 0.0) {
      // Every unclaimed position qualifies: grow straight to the nearest
      // claimed position or the range's edge.
      if (left > first) {
        // No claimed position below means growth runs to the range's edge. A claimed position
        // right next to left blocks growth, and left stays as it is.
        const std::optional<int64_t> stop = claimed.last_at_or_below(left - 1);
        if (!stop) left = first;
        else if (*stop < left - 1) left = *stop + 1;
      }
      if (right < last) {
        const std::optional<int64_t> stop = claimed.first_at_or_above(right + 1);
        if (!stop) right = last;
        else if (*stop > right + 1) right = *stop - 1;
      }
    } else {
      while (left > first && claimed.holding(left - 1) == nullptr && profile.at(left - 1) >= threshold) --left;
      while (right < last && claimed.holding(right + 1) == nullptr && profile.at(right + 1) >= threshold) ++right;
    }
    // The initial spread may have put an end inside a claimed interval. Each pass steps just past
    // that interval, and the loop repeats because another may adjoin it. The end stops at x at the
    // latest, so the window keeps its summit.
    while (left < x) {
      const auto* range = claimed.holding(left);
      if (range == nullptr) break;
      left = std::min(x, range->second + 1);
    }
    while (right > x) {
      const auto* range = claimed.holding(right);
      if (range == nullptr) break;
      right = std::max(x, range->first - 1);
    }
    claimed.claim(left, right);
    // Counts come from the full site map, so sites below the minimum that were kept out of the
    // smoothing still add their reads to the window.
    const uint64_t reads = map.count_reads_in_range(left, right);
    // A window without reads is not output, but its range was claimed above and keeps blocking
    // later candidates.
    if (reads == 0) continue;
    out.push_back(PeakWindow{left, right, x, reads, map.datasets_in_range(left, right)});
  }
}

// Merges two lists that must both be in ascending dataset order, adding the reads where a dataset
// is in both, and keeps that order in the result. {1: 4, 3: 2} and {3: 5, 7: 1} give {1: 4, 3: 7,
// 7: 1}.
void add_dataset_counts(DatasetCounts& into, const DatasetCounts& from) {
  DatasetCounts merged;
  merged.reserve(into.size() + from.size());
  size_t i = 0, j = 0;
  while (i < into.size() || j < from.size()) {
    // The test for an exhausted from comes first, so from[j] is not read past its end; the next
    // branch guards into in the same way.
    if (j == from.size() || (i < into.size() && into[i].dataset < from[j].dataset)) {
      merged.push_back(into[i++]);
    } else if (i == into.size() || from[j].dataset < into[i].dataset) {
      merged.push_back(from[j++]);
    } else {
      merged.push_back({into[i].dataset, into[i].reads + from[j].reads});
      ++i;
      ++j;
    }
  }
  into = std::move(merged);
}

}  // namespace

// ---------------------------------------------------------------------------
// Site maps
// ---------------------------------------------------------------------------

SiteMap SiteMap::from_ends(std::vector<std::pair<int64_t, uint32_t>> ends) {
  // Sorting by position, then dataset, puts equal pairs side by side, so the nested loops can
  // count runs in one pass. Ends (10, 1), (10, 1), (10, 2), (15, 1) give site 10 with 3 reads and
  // site 15 with 1.
  std::sort(ends.begin(), ends.end());
  SiteMap map;
  // The leading 0 makes prefix_reads one longer than sites: entry i holds the reads before site i.
  // The four ends above give 0, 3, 4.
  map.prefix_reads.push_back(0);
  size_t i = 0;
  while (i < ends.size()) {
    EndSite site;
    site.position = ends[i].first;
    // datasets_begin and datasets_end bound a half-open slice of the shared dataset_counts array,
    // in ascending dataset order within the site.
    site.datasets_begin = static_cast<uint32_t>(map.dataset_counts.size());
    while (i < ends.size() && ends[i].first == site.position) {
      const uint32_t dataset = ends[i].second;
      uint64_t reads = 0;
      while (i < ends.size() && ends[i].first == site.position && ends[i].second == dataset) {
        ++reads;
        ++i;
      }
      map.dataset_counts.push_back({dataset, reads});
      site.reads += reads;
    }
    site.datasets_end = static_cast<uint32_t>(map.dataset_counts.size());
    map.sites.push_back(site);
    map.prefix_reads.push_back(map.prefix_reads.back() + site.reads);
  }
  return map;
}

// Returns the index of the first site at or after position, or sites.size() if there is none, so
// callers must check it before indexing.
size_t SiteMap::lower_bound(int64_t position) const {
  return static_cast<size_t>(
      std::lower_bound(sites.begin(), sites.end(), position,
                       [](const EndSite& site, int64_t value) { return site.position < value; }) -
      sites.begin());
}

// Both bounds are inclusive, and the count is the difference of two prefix sums, so its cost
// beyond the binary searches does not grow with the number of sites covered.
uint64_t SiteMap::count_reads_in_range(int64_t lo, int64_t hi) const {
  if (hi < lo || sites.empty()) return 0;
  const size_t from = lower_bound(lo);
  // hi + 1 would overflow at the largest position, where all remaining sites are in range anyway.
  const size_t to = hi == kMaxPosition ? sites.size() : lower_bound(hi + 1);
  return from < to ? prefix_reads[to] - prefix_reads[from] : 0;
}

uint64_t SiteMap::reads_at(int64_t position) const {
  const size_t at = lower_bound(position);
  return at < sites.size() && sites[at].position == position ? sites[at].reads : 0;
}

// Unlike the read count, this walks each site in the closed range. The result has one entry per
// dataset in ascending order, as add_dataset_counts requires.
DatasetCounts SiteMap::datasets_in_range(int64_t lo, int64_t hi) const {
  DatasetCounts counts;
  if (hi < lo) return counts;
  const size_t from = lower_bound(lo);
  for (size_t i = from; i < sites.size() && sites[i].position <= hi; ++i) {
    for (uint32_t d = sites[i].datasets_begin; d < sites[i].datasets_end; ++d) {
      const DatasetCount& entry = dataset_counts[d];
      // The search gives either the dataset's entry or the place where inserting it keeps the list
      // sorted.
      auto it = std::lower_bound(counts.begin(), counts.end(), entry.dataset,
                                 [](const DatasetCount& c, uint32_t value) { return c.dataset < value; });
      if (it != counts.end() && it->dataset == entry.dataset) it->reads += entry.reads;
      else counts.insert(it, entry);
    }
  }
  return counts;
}

// ---------------------------------------------------------------------------
// Peak calling
// ---------------------------------------------------------------------------

std::vector<PeakWindow> call_peak_windows(const SiteMap& map, const ClusteringConfig& config,
                                          uint64_t min_site_reads, uint64_t& suppressed) {
  std::vector<PeakWindow> windows;
  if (map.sites.empty()) return windows;
  const int64_t half_width = as_position_offset(config.cluster_window);
  // The outer limits come from all sites, including those that the read minimum filters out below.
  const int64_t lo = sat_sub(map.sites.front().position, half_width);
  const int64_t hi = sat_add(map.sites.back().position, half_width);
  std::vector<EndSite> points;
  for (const EndSite& site : map.sites)
    if (site.reads >= min_site_reads) points.push_back(site);
  if (points.empty()) return windows;
  const std::vector<double> kernel = gaussian_kernel(config.cluster_window, config.gaussian_std);

  // With either cutoff set, the threshold is above 0, so growth stops where the profile is 0.
  // Groups of points far enough apart then cannot affect each other and are handled on their own,
  // which avoids treating long empty gaps as one range.
  if (config.cluster_extent_cutoff != 0 || config.cluster_ratio_cutoff > 0) {
    const uint64_t spread = ceil_count(config.gaussian_std);
    // Covers the kernel's half width, the minimum window spread around a summit and one further
    // position, since maxima() skips the range's edges.
    const int64_t reach = saturate(static_cast<__int128>(config.cluster_window) + spread + 1);
    size_t begin = 0;
    while (begin < points.size()) {
      size_t end = begin + 1;
      // Points up to twice the reach apart share a segment, so the padded ranges of two segments
      // do not overlap. With window 10 and sigma 2.5 the reach is 14: points 100 and 128 stay
      // together, while 129 starts a new segment whose range begins at 115, right after the first
      // one's end at 114.
      while (end < points.size() &&
             static_cast<__int128>(points[end].position) - points[end - 1].position <= 2 * static_cast<__int128>(reach))
        ++end;
      const std::span<const EndSite> segment(points.data() + begin, end - begin);
      call_peaks_in_range(map, config, segment, std::max(lo, sat_sub(segment.front().position, reach)),
                          std::min(hi, sat_add(segment.back().position, reach)), kernel, half_width, suppressed,
                          windows);
      begin = end;
    }
  } else {
    // With a zero threshold a window grows until it meets a claimed position or the range's edge,
    // across empty gaps too, so the points have to be handled as one range.
    call_peaks_in_range(map, config, points, lo, hi, kernel, half_width, suppressed, windows);
  }
  // Windows were appended in claim order, tallest summit first within a range, and callers get
  // them by start.
  std::stable_sort(windows.begin(), windows.end(),
                   [](const PeakWindow& a, const PeakWindow& b) { return a.start < b.start; });
  return windows;
}

std::vector<PeakWindow> merge_peak_windows(std::vector<PeakWindow> windows, int64_t merge_distance) {
  // With nothing to merge, the windows go back in the order given; past this point the output is
  // in summit order.
  if (windows.size() < 2 || merge_distance <= 0) return windows;
  std::stable_sort(windows.begin(), windows.end(),
                   [](const PeakWindow& a, const PeakWindow& b) { return a.summit < b.summit; });
  std::vector<PeakWindow> merged;
  merged.push_back(std::move(windows.front()));
  for (size_t i = 1; i < windows.size(); ++i) {
    PeakWindow& current = merged.back();
    PeakWindow& next = windows[i];
    // The distance is taken from the merged window's current summit, which can move. With distance
    // 10 and summits 100, 108, 116 holding 5, 9 and 2 reads, the summit moves to 108 and 116 joins
    // as well; had 100 held 9 and 108 held 5, it would stay at 100 and 116 would stand alone.
    const __int128 gap = static_cast<__int128>(next.summit) - current.summit;
    if ((gap < 0 ? -gap : gap) > merge_distance) {
      merged.push_back(std::move(next));
      continue;
    }
    current.start = std::min(current.start, next.start);
    current.end = std::max(current.end, next.end);
    // Must run before the reads are added. The comparison is against the total merged so far, and
    // a tie keeps the earlier summit.
    if (next.reads > current.reads) current.summit = next.summit;
    current.reads += next.reads;
    add_dataset_counts(current.dataset_reads, next.dataset_reads);
  }
  return merged;
}

// Flags clusters of low usage that have a neighbour with more reads within distance in the same
// group, then drops them and returns how many. The reads of a dropped cluster are not added to the
// neighbour.
uint64_t absorb_satellite_clusters(std::vector<TssTesCluster>& clusters, int64_t distance, double max_usage) {
  if (clusters.size() < 2) return 0;
  // Group key: chromosome, strand and gene (absent gene its own value).
  std::map<std::tuple<std::string_view, uint8_t, bool, std::string_view>, std::vector<size_t>> groups;
  for (size_t i = 0; i < clusters.size(); ++i) {
    const TssTesCluster& c = clusters[i];
    // The gene part of the key is a view into the cluster's own string, so clusters must not be
    // moved or resized until the groups have been processed. The has_value flag keeps an absent
    // gene apart from one with an empty name.
    groups[{c.chromosome, c.strand, c.gene_id.has_value(), c.gene_id ? std::string_view(*c.gene_id) : ""}]
        .push_back(i);
  }
  // Flags are only recorded here and applied afterwards, so a cluster that is itself flagged still
  // counts as a neighbour and the result does not depend on the order of visits.
  std::vector<uint8_t> satellite(clusters.size(), 0);
  for (auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    std::stable_sort(members.begin(), members.end(),
                     [&](size_t a, size_t b) { return clusters[a].peak_site < clusters[b].peak_site; });
    for (size_t m = 0; m < members.size(); ++m) {
      const TssTesCluster& c = clusters[members[m]];
      if (c.usage >= max_usage) continue;
      auto stronger_near = [&](size_t other) {
        const TssTesCluster& d = clusters[members[other]];
        // Strictly more reads are needed, so two equally strong neighbours do not remove each
        // other.
        return d.read_count > c.read_count;
      };
      auto within = [&](size_t other) {
        const __int128 gap = static_cast<__int128>(clusters[members[other]].peak_site) - c.peak_site;
        return (gap < 0 ? -gap : gap) <= distance;
      };
      bool found = false;
      // Members are sorted by peak site, so the scan can stop at the first one out of reach. The
      // decrement happens in the test, so the first member examined is m - 1.
      for (size_t o = m; o-- > 0 && within(o);)
        if (stronger_near(o)) { found = true; break; }
      for (size_t o = m + 1; !found && o < members.size() && within(o); ++o)
        if (stronger_near(o)) found = true;
      if (found) satellite[members[m]] = 1;
    }
  }
  uint64_t removed = 0;
  size_t kept = 0;
  for (size_t i = 0; i < clusters.size(); ++i) {
    if (satellite[i]) {
      ++removed;
      continue;
    }
    // Survivors slide forward in their original order; the check avoids moving a cluster onto
    // itself.
    if (kept != i) clusters[kept] = std::move(clusters[i]);
    ++kept;
  }
  clusters.resize(kept);
  return removed;
}

// Chains positions whose neighbouring gaps are at most 2 and keeps chains of three or more.
// Positions 100, 101, 103, 106 give one sub-cluster of the first three, because 106 is 3 away from
// 103 and is left alone.
EndSubclusters find_end_subclusters(std::vector<std::pair<uint32_t, int64_t>> candidates) {
  EndSubclusters result;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  size_t begin = 0;
  while (begin < candidates.size()) {
    size_t end = begin + 1;
    while (end < candidates.size() &&
           static_cast<__int128>(candidates[end].second) - candidates[end - 1].second <= 2)
      ++end;
    if (end - begin >= 3) {
      ++result.subclusters;
      // Counts candidate entries, so a read listed several times counts each time, whereas reads
      // is reduced to distinct values below.
      result.members += end - begin;
      for (size_t i = begin; i < end; ++i) result.reads.push_back(candidates[i].first);
    }
    begin = end;
  }
  std::sort(result.reads.begin(), result.reads.end());
  result.reads.erase(std::unique(result.reads.begin(), result.reads.end()), result.reads.end());
  return result;
}

// ---------------------------------------------------------------------------
// Orderings
// ---------------------------------------------------------------------------

void sort_reads_by_end(std::vector<const CompactRead*>& reads, bool tes) {
  // Ties on the chosen end are broken by read_idx, so the order does not depend on how the
  // pointers were arranged unless both values match. The pointers are dereferenced and must not be
  // null.
  std::stable_sort(reads.begin(), reads.end(), [tes](const CompactRead* a, const CompactRead* b) {
    const int64_t end_a = tes ? a->end_pos() : a->start_pos();
    const int64_t end_b = tes ? b->end_pos() : b->start_pos();
    if (end_a != end_b) return end_a < end_b;
    return a->read_idx < b->read_idx;
  });
}

void sort_reference_end_rows(std::vector<ReferenceEndRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ReferenceEndRow& a, const ReferenceEndRow& b) {
    // Rows with more reads come first; the remaining keys, all ascending, only settle ties.
    if (a.reads.size() != b.reads.size()) return a.reads.size() > b.reads.size();
    if (const int order = a.chromosome.compare(b.chromosome); order != 0) return order < 0;
    if (a.strand != b.strand) return a.strand < b.strand;
    if (a.end_type != b.end_type) return a.end_type < b.end_type;
    return a.reference_site < b.reference_site;
  });
}

void sort_bedgraph_entries(std::vector<BedGraphEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const BedGraphEntry& a, const BedGraphEntry& b) {
    // Compares the names behind the pointers, not the addresses, so entries that point to separate
    // copies of one name still group together. Neither pointer may be null.
    if (const int order = a.chromosome->compare(*b.chromosome); order != 0) return order < 0;
    return a.position < b.position;
  });
}

void sort_peak_candidates(std::vector<PeakCandidate>& candidates) {
  // A total order: heights descending, NaN after every number.
  std::stable_sort(candidates.begin(), candidates.end(), [](const PeakCandidate& a, const PeakCandidate& b) {
    // A bare > would make NaN equivalent to each number, which breaks the strict weak ordering
    // that std::stable_sort requires. Heights 2, NaN, 5 come out as 5, 2, NaN.
    if (std::isnan(a.height)) return false;
    if (std::isnan(b.height)) return true;
    return a.height > b.height;
  });
}

}  // namespace quilvane
