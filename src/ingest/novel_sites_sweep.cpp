// The site sweep: the inner-site counts of one chromosome of a dataset read
// in coordinate order, kept from the lowest position a decision still to come
// can look at, and the consensus and registration candidates of each window.
#include <algorithm>
#include <limits>

#include "ingest/novel_sites.h"

namespace quilvane {

// Only inner positions count: four positions give the sites positions[1] and positions[2], and
// three or fewer give none. Bit k of settled_mask belongs to positions[k + 1]; a site beyond the
// 64th has no bit and is held open, which also keeps the shift below the width of the mask.
void SiteSweep::add(std::span<const int64_t> positions, uint64_t settled_mask) {
  const size_t n = positions.size();
  if (n <= 3) return;
  for (size_t k = 0; k + 3 <= n; ++k) {
    const bool settled = k < 64 && (settled_mask >> k & 1) != 0;
    fresh_.emplace_back(positions[k + 1], settled ? kSiteHeldSettled : kSiteHeldOpen);
  }
  // While a window waits the sites would pile up unmerged; merging once they
  // outnumber the counts keeps them at one entry per position.
  if (fresh_.size() >= std::max<size_t>(counts_.size(), size_t{1} << 16)) merge_fresh();
}

// Merges the sorted new sites with the counts already in order. With 100 counted twice and 100,
// 100 and 105 new, the result is 100 four times and 105 once. The finder was built from the old
// counts, so it goes first.
void SiteSweep::merge_fresh() {
  if (fresh_.empty()) return;
  finder_.reset();
  std::sort(fresh_.begin(), fresh_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<int64_t, uint32_t>> counts;
  std::vector<uint8_t> held;
  counts.reserve(counts_.size() + fresh_.size());
  held.reserve(counts.capacity());
  size_t old = 0;
  auto take_old_below = [&](int64_t limit, bool inclusive) {
    while (old < counts_.size() && (counts_[old].first < limit || (inclusive && counts_[old].first == limit))) {
      counts.push_back(counts_[old]);
      held.push_back(held_[old]);
      ++old;
    }
  };
  for (const auto& [position, how] : fresh_) {
    // An old entry at this very position is copied before the test below, so the new site raises
    // its count instead of opening a second entry.
    take_old_below(position, /*inclusive=*/true);
    if (counts.empty() || counts.back().first != position) {
      counts.emplace_back(position, 0);
      held.push_back(0);
    }
    ++counts.back().second;
    held.back() |= how;
  }
  take_old_below(std::numeric_limits<int64_t>::max(), /*inclusive=*/true);
  counts_ = std::move(counts);
  held_ = std::move(held);
  fresh_.clear();
}

// The window is half-open, [from, to), and gets its candidate list even when that is empty. The
// given sites must ascend.
void SiteSweep::decide(const std::string& chromosome, std::span<const int64_t> sites, int64_t from, int64_t to,
                       WindowSites& into) {
  merge_fresh();
  const auto below = [](const std::pair<int64_t, uint32_t>& entry, int64_t position) { return entry.first < position; };
  const size_t first = static_cast<size_t>(std::lower_bound(counts_.begin(), counts_.end(), from, below) - counts_.begin());
  size_t last = first;
  while (last < counts_.size() && counts_[last].first < to) ++last;
  std::vector<SweptSite> candidates;
  candidates.reserve(last - first);
  for (size_t at = first; at < last; ++at) candidates.push_back({counts_[at].first, held_[at]});
  into.candidates.emplace_back(chromosome, std::move(candidates));
  if (window_ <= 0) return;

  // Built over all the counts held, not just the window, and reused until a merge or a drop
  // changes them.
  if (!finder_) finder_.emplace(counts_, window_);
  SiteConsensusEntry& entry = into.consensus[chromosome];
  entry.reserve(sites.size() + (last - first));
  for (size_t at = first; at < last; ++at) entry.emplace(counts_[at].first, finder_->at(at));
  size_t at = 0;
  for (int64_t site : sites) {
    // Each search resumes where the last one ended, so a site out of order would be missed.
    at = static_cast<size_t>(std::lower_bound(counts_.begin() + static_cast<std::ptrdiff_t>(at), counts_.end(), site,
                                              below) -
                             counts_.begin());
    if (at == counts_.size()) break;
    if (counts_[at].first == site) entry.emplace(site, finder_->at(at));
  }
}

// Merging first lets sites still unmerged be dropped too. The position itself stays, and both
// lists lose the same entries because they are matched by index.
void SiteSweep::forget_below(int64_t position) {
  merge_fresh();
  const auto below = [](const std::pair<int64_t, uint32_t>& entry, int64_t p) { return entry.first < p; };
  const auto end = std::lower_bound(counts_.begin(), counts_.end(), position, below);
  const auto dropped = end - counts_.begin();
  if (dropped > 0) finder_.reset();
  counts_.erase(counts_.begin(), end);
  held_.erase(held_.begin(), held_.begin() + dropped);
}

void SiteSweep::clear() {
  finder_.reset();
  fresh_.clear();
  counts_.clear();
  held_.clear();
}

}  // namespace quilvane
