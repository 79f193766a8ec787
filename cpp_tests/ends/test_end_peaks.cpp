// Peak calling, merging, satellites, sub-clusters and the orderings.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ends/tss_tes_clustering.h"
#include "ends_fixture.h"

namespace {

using namespace quilvane;
using ends_fixture::site_map;

// The dense definition of the peak caller: one array per range, the
// smoothed value at every position. The caller under test must agree with
// it exactly.
std::vector<PeakWindow> dense_call(const SiteMap& map, const ClusteringConfig& config, uint64_t min_reads,
                                   uint64_t& suppressed) {
  std::vector<PeakWindow> windows;
  if (map.sites.empty()) return windows;
  // The kernel reaches h positions to either side, so a site at p adds to the smoothed values from
  // p - h to p + h.
  const int64_t h = static_cast<int64_t>(config.cluster_window);
  const double sigma = config.gaussian_std;
  // The limits come from the whole map, weak sites included, and leave h positions beyond the
  // outermost sites. With a window of 20, sites at 1000 and 1500 give 980 to 1520.
  const int64_t lo = map.sites.front().position - h, hi = map.sites.back().position + h;
  std::vector<std::pair<int64_t, uint64_t>> points;
  // Sites under min_reads are kept out of the smoothed signal here, but the final counts are taken
  // from the map itself, so their reads still add to a window that covers them.
  for (const EndSite& site : map.sites)
    if (site.reads >= min_reads) points.emplace_back(site.position, site.reads);
  std::vector<double> w(static_cast<size_t>(2 * h + 1));
  double sum = 0;
  // Dividing by the sum makes the weights add up to 1, which keeps smoothed values on the scale of
  // read counts. With h = 0 the single weight is 1 and nothing is smoothed.
  for (int64_t k = 0; k <= 2 * h; ++k) {
    w[k] = std::exp(-0.5 * std::pow((static_cast<double>(k) - static_cast<double>(h)) / sigma, 2));
    sum += w[k];
  }
  for (double& x : w) x /= sum;
  // This is the least half-width of a window before neighbouring windows trim it: sigma 1.7 gives
  // 2 bases on each side of the summit.
  const int64_t spread = static_cast<int64_t>(std::ceil(sigma));
  // Works on the closed interval from a to b with array index 0 standing for position a. Each call
  // has its own claimed array, so windows compete for positions within one range only.
  auto range = [&](std::vector<std::pair<int64_t, uint64_t>> pts, int64_t a, int64_t b) {
    const int64_t n = b - a + 1;
    std::vector<double> raw(n, 0.0), s(n, 0.0);
    for (auto [p, r] : pts) raw[p - a] = static_cast<double>(r);
    for (int64_t i = 0; i < n; ++i)
      for (int64_t k = 0; k <= 2 * h; ++k) {
        // Weights that fall outside the range are dropped and the rest are not rescaled, so values
        // near an edge come out lower.
        const int64_t j = i + k - h;
        if (j >= 0 && j < n) s[i] += w[k] * raw[j];
      }
    std::vector<std::pair<int64_t, double>> candidates;
    // The rise on the left must be strict while the right side may be level, so a plateau gives
    // one candidate at its left end: 0, 2, 2, 1 yields index 1 alone. The first and last index
    // have no neighbour on one side and are left out.
    for (int64_t i = 1; i + 1 < n; ++i)
      if (s[i] > s[i - 1] && s[i] > 0 && s[i] >= s[i + 1]) candidates.emplace_back(i, s[i]);
    // Higher candidates claim their positions first. The stable sort keeps equal heights in
    // position order, so the leftmost of them wins.
    std::stable_sort(candidates.begin(), candidates.end(), [](auto x, auto y) { return x.second > y.second; });
    std::vector<char> claimed(n, 0);
    for (auto [i, height] : candidates) {
      // A summit inside a window already taken gets no window of its own; it is counted in
      // suppressed instead.
      if (claimed[i]) {
        ++suppressed;
        continue;
      }
      // The stricter cutoff decides: with an extent cutoff of 1 and a ratio of 0.05, a height of
      // 10 gives 1, a height of 40 gives 2.
      const double t = std::max(static_cast<double>(config.cluster_extent_cutoff), height * config.cluster_ratio_cutoff);
      // The window starts at the least width whatever the signal is there, grows outwards while
      // the signal holds t and the position is free, and then shrinks back from positions a higher
      // peak has claimed. The summit itself is free, so the shrinking stops there at the latest.
      int64_t left = std::max<int64_t>(i - spread, 0), right = std::min<int64_t>(i + spread, n - 1);
      while (left > 0 && s[left - 1] >= t && !claimed[left - 1]) --left;
      while (right < n - 1 && s[right + 1] >= t && !claimed[right + 1]) ++right;
      while (left < i && claimed[left]) ++left;
      while (right > i && claimed[right]) --right;
      // Claiming comes before the read count is known, so a window that turns out empty and is not
      // reported still blocks its positions.
      for (int64_t x = left; x <= right; ++x) claimed[x] = 1;
      const uint64_t reads = map.count_reads_in_range(a + left, a + right);
      if (reads > 0) windows.push_back({a + left, a + right, a + i, reads, map.datasets_in_range(a + left, a + right)});
    }
  };
  if (points.empty()) return windows;
  // With either cutoff above zero the threshold t is positive, because candidates have positive
  // heights. Growth then stops where the signal is zero, and distant groups of sites can be
  // handled apart. With both at zero a window may grow across any gap, which needs one range over
  // everything.
  if (config.cluster_extent_cutoff != 0 || config.cluster_ratio_cutoff > 0) {
    // The reach j is the kernel half-width, the least window half-width and one more position.
    const int64_t j = h + spread + 1;
    size_t begin = 0;
    while (begin < points.size()) {
      size_t end = begin + 1;
      while (end < points.size() && points[end].first - points[end - 1].first <= 2 * j) ++end;
      std::vector<std::pair<int64_t, uint64_t>> segment(points.begin() + begin, points.begin() + end);
      // Neighbouring segments lie more than 2 * j apart, so ranges padded by j on each side cannot
      // overlap.
      range(segment, std::max(lo, segment.front().first - j), std::min(hi, segment.back().first + j));
      begin = end;
    }
  } else {
    range(points, lo, hi);
  }
  // Windows were added by falling height within a range, so they are put back into position order
  // for the comparison.
  std::stable_sort(windows.begin(), windows.end(), [](auto& x, auto& y) { return x.start < y.start; });
  return windows;
}

// Puts every compared value of a window into one string, dataset counts included, so that a single
// string comparison covers the whole list and a failure prints both lists readably.
std::string describe(const std::vector<PeakWindow>& windows) {
  std::string out;
  for (const PeakWindow& w : windows) {
    out += "[" + std::to_string(w.start) + "," + std::to_string(w.end) + " @" + std::to_string(w.summit) + " " +
           std::to_string(w.reads);
    for (const DatasetCount& d : w.dataset_reads) out += " d" + std::to_string(d.dataset) + ":" + std::to_string(d.reads);
    out += "] ";
  }
  return out;
}

TEST(EndPeaks, OneSiteOfFiveReadsSpansOneBaseEachSide) {
  uint64_t suppressed = 0;
  // Each site is written as position, reads and dataset. The lone site has no signal beside it, so
  // the expected span is the least width, 1000 - 1 to 1000 + 1.
  const auto windows = call_peak_windows(site_map({{1000, 5, 0}}), ClusteringConfig{}, 1, suppressed);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].start, 999);
  EXPECT_EQ(windows[0].end, 1001);
  EXPECT_EQ(windows[0].summit, 1000);
  EXPECT_EQ(windows[0].reads, 5u);
  EXPECT_EQ(suppressed, 0u);
}

TEST(EndPeaks, SitesBelowTheMinimumCountInsideASpanButShapeNothing) {
  // 1001 has one read: no peak of its own, but it lies in 1000's span.
  uint64_t suppressed = 0;
  // The minimum of 2 keeps both one-read sites from shaping peaks. 1500 therefore gives no window,
  // while 1001 adds its read to the span of 1000: 6 + 1 = 7.
  const auto windows = call_peak_windows(site_map({{1000, 6, 0}, {1001, 1, 1}, {1500, 1, 0}}), ClusteringConfig{}, 2,
                                         suppressed);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].reads, 7u);
  EXPECT_EQ(describe(windows), "[999,1001 @1000 7 d0:6 d1:1] ");
}

TEST(EndPeaks, BothCutoffsZeroGiveOneWindowOverTheWholeMapWithoutADenseArray) {
  ClusteringConfig config;
  config.cluster_extent_cutoff = 0;
  config.cluster_ratio_cutoff = 0;
  // A dense array over this gap would need about 2^30 doubles, or 8 GiB, so the expected values
  // are written out here and dense_call is not used.
  const int64_t far = int64_t{1} << 30;
  uint64_t suppressed = 0;
  const auto windows = call_peak_windows(site_map({{100, 7, 0}, {100 + far, 3, 1}}), config, 1, suppressed);
  ASSERT_EQ(windows.size(), 1u);
  // The threshold is 0, so the window runs to the limits of the map: 100 - 20 = 80 on the left and
  // 20 past the far site on the right. The summit stays at the site with 7 reads.
  EXPECT_EQ(windows[0].start, 80);
  EXPECT_EQ(windows[0].end, 120 + far);
  EXPECT_EQ(windows[0].summit, 100);
  EXPECT_EQ(windows[0].reads, 10u);
  EXPECT_EQ(windows[0].dataset_reads.size(), 2u);
  EXPECT_EQ(suppressed, 1u);  // the second maximum lies in the first window
}

TEST(EndPeaks, AgreesWithTheDenseDefinitionOnRandomMaps) {
  // The fixed seed gives the same maps on every run, so a failing round can be repeated.
  std::mt19937_64 random(20261213);
  for (int round = 0; round < 600; ++round) {
    ClusteringConfig config;
    // Windows run from 0 to 6, and 0 covers the case without smoothing.
    config.cluster_window = random() % 7;
    config.gaussian_std = std::vector<double>{0.5, 1.0, 1.7, 3.0}[random() % 4];
    // Zero is listed twice here and for the ratio, so about a quarter of the rounds have both
    // cutoffs at zero and take the single-range branch.
    config.cluster_extent_cutoff = std::vector<uint64_t>{0, 0, 1, 3}[random() % 4];
    config.cluster_ratio_cutoff = std::vector<double>{0.0, 0.0, 0.05, 0.4}[random() % 4];
    const uint64_t min_reads = 1 + random() % 3;
    std::vector<ends_fixture::Site> sites;
    const int count = 1 + static_cast<int>(random() % 12);
    // Up to 12 sites fall on 5 to 124 positions, so the maps range from crowded, with repeated
    // positions, to sparse enough to split into segments.
    const int64_t span = 5 + static_cast<int64_t>(random() % 120);
    for (int k = 0; k < count; ++k)
      sites.emplace_back(1000 + static_cast<int64_t>(random() % span), 1 + random() % 6, random() % 3);
    const SiteMap map = site_map(sites);
    uint64_t suppressed = 0, dense_suppressed = 0;
    const auto windows = call_peak_windows(map, config, min_reads, suppressed);
    const auto expected = dense_call(map, config, min_reads, dense_suppressed);
    // ASSERT stops at the first round that differs, and the message carries the settings needed to
    // rebuild it.
    ASSERT_EQ(describe(windows), describe(expected))
        << "round " << round << " window " << config.cluster_window << " sigma " << config.gaussian_std
        << " extent " << config.cluster_extent_cutoff << " ratio " << config.cluster_ratio_cutoff;
    ASSERT_EQ(suppressed, dense_suppressed) << "round " << round;
  }
}

TEST(EndPeaks, SegmentsSplitOnlyBeyondTwiceTheReach) {
  // With the defaults the reach is 20 + 1 + 1 = 22: sites 44 apart share one
  // range, 45 apart get two. The dense definition with the same rule agrees
  // on both, and a site pair straddling the limit still yields two peaks.
  for (int64_t gap : {43, 44, 45, 46}) {
    const SiteMap map = site_map({{1000, 5, 0}, {1000 + gap, 4, 0}});
    uint64_t suppressed = 0, dense_suppressed = 0;
    const auto windows = call_peak_windows(map, ClusteringConfig{}, 1, suppressed);
    EXPECT_EQ(describe(windows), describe(dense_call(map, ClusteringConfig{}, 1, dense_suppressed))) << gap;
    EXPECT_EQ(windows.size(), 2u) << gap;
  }
}

TEST(EndPeaks, MergeJoinsSummitsWithinTheDistance) {
  // Builds a three-base window around the summit with all reads in dataset 0.
  auto window = [](int64_t summit, uint64_t reads) {
    return PeakWindow{summit - 1, summit + 1, summit, reads, {{0, reads}}};
  };
  struct Case {
    int64_t gap;
    int64_t distance;
    size_t windows;
  };
  // The distance is inclusive and measured between summits, not between window edges. With
  // distance 0, summits 100 and 101 stay apart although their windows, 99 to 101 and 100 to 102,
  // overlap.
  for (const Case& c : {Case{25, 25, 1}, Case{26, 25, 2}, Case{1, 0, 2}}) {
    const auto merged = merge_peak_windows({window(100, 3), window(100 + c.gap, 3)}, c.distance);
    EXPECT_EQ(merged.size(), c.windows) << c.gap << "/" << c.distance;
  }
  // Equal reads keep the lower summit; more reads move it; reads and
  // datasets add up; a chain collapses into one.
  auto merged = merge_peak_windows({window(100, 3), window(120, 3)}, 25);
  EXPECT_EQ(merged[0].summit, 100);
  EXPECT_EQ(merged[0].reads, 6u);
  EXPECT_EQ(merged[0].dataset_reads[0].reads, 6u);
  // 120 takes the summit (5 > 3); 140 is then within 25 of 120, not of 100.
  merged = merge_peak_windows({window(140, 1), window(100, 3), window(120, 5)}, 25);
  // The input starts with 140, so the result must not depend on the order given. The merged span
  // runs from the left edge of 100's window to the right edge of 140's, and the reads are 1 + 3 +
  // 5 = 9.
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].summit, 120);
  EXPECT_EQ(merged[0].reads, 9u);
  EXPECT_EQ(merged[0].start, 99);
  EXPECT_EQ(merged[0].end, 141);
}

// The cluster id repeats the peak position, and the gene defaults to "7" so that clusters share a
// group unless a case says otherwise.
TssTesCluster cluster_at(int64_t peak, uint64_t reads, double usage, std::optional<std::string> gene = "7") {
  TssTesCluster cluster;
  cluster.chromosome = "chr1";
  cluster.peak_site = peak;
  cluster.read_count = reads;
  cluster.usage = usage;
  cluster.gene_id = std::move(gene);
  cluster.cluster_id = peak;
  return cluster;
}

TEST(EndPeaks, SatellitesNearAStrongerClusterOfTheGeneGo) {
  struct Case {
    std::vector<TssTesCluster> clusters;
    std::vector<int64_t> kept;
  };
  const double nan = std::nan("");
  // The distance of 100 is inclusive: 1100 goes and 1101 stays. A NaN usage counts as below the
  // limit, and equal reads do not make a neighbour stronger. In the last case 1170 is 170 away
  // from 1000 but 90 from 1080, whose 5 reads remove it although 1080 goes too.
  const std::vector<Case> cases = {
      {{cluster_at(1000, 400, 0.995), cluster_at(1100, 2, 0.005)}, {1000}},
      {{cluster_at(1000, 400, 0.995), cluster_at(1101, 2, 0.005)}, {1000, 1101}},
      {{cluster_at(1000, 400, 0.995), cluster_at(1050, 2, nan)}, {1000}},
      // Another gene, or no gene beside a gene, is another group.
      {{cluster_at(1000, 400, 0.995), cluster_at(1050, 2, 0.005, "8")}, {1000, 1050}},
      {{cluster_at(1000, 400, 0.995, std::nullopt), cluster_at(1050, 2, 0.005)}, {1000, 1050}},
      // Below the usage limit but no stronger neighbour.
      {{cluster_at(1000, 2, 0.005), cluster_at(1050, 2, 0.005)}, {1000, 1050}},
      // Values before removal: a satellite still removes a smaller one.
      {{cluster_at(1000, 400, 0.9), cluster_at(1080, 5, 0.009), cluster_at(1170, 1, 0.001)}, {1000}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<TssTesCluster> clusters = cases[i].clusters;
    // The call edits the list in place, so it gets a copy and the case keeps its original size for
    // the count below.
    const uint64_t removed = absorb_satellite_clusters(clusters, 100, 0.01);
    std::vector<int64_t> kept;
    for (const TssTesCluster& c : clusters) kept.push_back(c.peak_site);
    EXPECT_EQ(kept, cases[i].kept) << "case " << i;
    EXPECT_EQ(removed, cases[i].clusters.size() - kept.size()) << "case " << i;
  }
}

TEST(EndPeaks, SubclustersAreRunsOfThreeWithStepsOfAtMostTwo) {
  struct Case {
    std::vector<int64_t> positions;
    std::vector<uint32_t> rescued;
    uint64_t subclusters;
  };
  // Expected reads are indexes into positions. In the fourth case 500, 501, 503 and 504 have steps
  // 1, 2 and 1 and form one run of four, while 900 at index 0 stays out.
  for (const Case& c : {Case{{10, 12, 14}, {0, 1, 2}, 1}, Case{{10, 13, 16}, {}, 0}, Case{{10, 11}, {}, 0},
                        Case{{900, 500, 501, 503, 504}, {1, 2, 3, 4}, 1}, Case{{}, {}, 0}}) {
    std::vector<std::pair<uint32_t, int64_t>> candidates;
    for (size_t i = 0; i < c.positions.size(); ++i) candidates.emplace_back(static_cast<uint32_t>(i), c.positions[i]);
    const EndSubclusters found = find_end_subclusters(candidates);
    EXPECT_EQ(found.reads, c.rescued);
    EXPECT_EQ(found.subclusters, c.subclusters);
    EXPECT_EQ(found.members, c.rescued.size());
  }
}

TEST(EndPeaks, OrderingsFollowTheirKeys) {
  // Larger values come first, the tied 5.0 pair comes out as 2 then 3, and NaN goes last. A plain
  // comparison with NaN would not give std::sort a valid ordering.
  std::vector<PeakCandidate> candidates = {{0, 3.0}, {1, std::nan("")}, {2, 5.0}, {3, 5.0}, {4, 4.0}};
  sort_peak_candidates(candidates);
  std::vector<uint64_t> order;
  for (const PeakCandidate& c : candidates) order.push_back(c.index);
  EXPECT_EQ(order, (std::vector<uint64_t>{2, 3, 4, 0, 1}));

  // chr1 ends up last although its name is the smallest, so the name is not the leading key. Among
  // the other rows names compare as text, which puts chr10 before chr2, and the end type decides
  // before the 9 and 5 that follow it.
  std::vector<ReferenceEndRow> rows(4);
  rows[0] = {"chr2", 0, 0, 5, {1, 2}};
  rows[1] = {"chr10", 0, 1, 5, {1, 2}};
  rows[2] = {"chr10", 0, 0, 9, {1, 2}};
  rows[3] = {"chr1", 1, 0, 1, {1}};
  sort_reference_end_rows(rows);
  EXPECT_EQ(rows[0].chromosome, "chr10");
  EXPECT_EQ(rows[0].end_type, 0);
  EXPECT_EQ(rows[1].end_type, 1);
  EXPECT_EQ(rows[2].chromosome, "chr2");
  EXPECT_EQ(rows[3].chromosome, "chr1");

  const std::string chr1 = "chr1", chrx = "chrX", chr10 = "chr10";
  // Entries point to the chromosome names, so the strings above must outlive them. Order is by
  // name as text, then by position.
  std::vector<BedGraphEntry> entries = {{&chrx, 5, 1}, {&chr1, 9, 1}, {&chr10, 1, 1}, {&chr1, 2, 1}};
  sort_bedgraph_entries(entries);
  EXPECT_EQ(*entries[0].chromosome, "chr1");
  EXPECT_EQ(entries[0].position, 2);
  EXPECT_EQ(entries[1].position, 9);
  EXPECT_EQ(*entries[2].chromosome, "chr10");
  EXPECT_EQ(*entries[3].chromosome, "chrX");

  CompactRead a, b, c;
  a.set_end_pos(50); a.set_start_pos(9); a.read_idx = 7;
  b.set_end_pos(50); b.set_start_pos(1); b.read_idx = 3;
  c.set_end_pos(10); c.set_start_pos(99); c.read_idx = 9;
  std::vector<const CompactRead*> reads = {&a, &b, &c};
  sort_reads_by_end(reads, true);
  // Comparing pointers checks which read stands where. The flag turns round the end position only:
  // the tie at 50 stays b before a in both directions.
  EXPECT_EQ(reads, (std::vector<const CompactRead*>{&c, &b, &a}));
  sort_reads_by_end(reads, false);
  EXPECT_EQ(reads, (std::vector<const CompactRead*>{&b, &a, &c}));
}

}  // namespace
