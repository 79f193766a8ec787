// The window cutters of the per-BAM pass: the reads of a dataset or batch,
// in coordinate order, cut into windows that go to annotation one after
// another, either with the site sweep's decisions about their sites or, where
// splice-site snapping looks further than the sweep, only at gaps no read
// spans. Shared by annotation_engine_pass.cpp, which drives the cutters, and
// annotation_engine_windows.cpp, which holds their bodies.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/saturating.h"
#include "run/annotation_engine.h"

namespace quilvane::window_detail {

// A window on its way to annotation: its reads and, when swept, the
// decisions of its batch about its sites. A pass with a genome also marks
// the end of each batch it sends in windows.
struct Window {
  std::vector<ReadRecord> reads;
  std::optional<WindowSites> sites;
  bool ends_batch = false;
};
using WindowChannel = BoundedChannel<Window>;

// Where a window may end without the site sweep (its splice-site snapping
// looks further than the sweep can): before a read on another chromosome, or
// one from which on every read starts more than `gap` bases past every read
// of the window, once the window holds `window_reads` reads. No decision
// sees across such a cut.
class GapCutter {
 public:
  GapCutter(uint64_t window_reads, int64_t gap, WindowChannel& channel)
      : window_reads_(window_reads), gap_(gap), channel_(channel) {}

  // `lowest_start`: no read from this one on starts before it.
  Status add(ReadRecord&& read, int32_t target, int64_t lowest_start);
  Status finish() { return pending_.empty() ? ok_status() : send(); }
  bool sent() const { return sent_; }
  Result<std::vector<ReadRecord>> take_unsent() { return std::move(pending_); }

 private:
  Status send();
  uint64_t window_reads_;
  int64_t gap_;
  WindowChannel& channel_;
  std::vector<ReadRecord> pending_;
  int32_t target_ = -1;
  int64_t covered_end_ = 0;
  bool sent_ = false;
};

// Cuts the dataset into windows of `window_reads` reads and sends each with
// the whole dataset's decisions about its sites, as soon as no read still to
// come can sway them. A window's reads see the vertices registered for open
// sites within the splice distance of their sites' consensus, which lies
// within the consensus window, so a window takes over the registration of
// every site of its chromosome below its highest site plus `reach_`, and
// those sites' consensus looks one consensus window further. Every read
// comes with the lowest start that it and the reads after it can have (its
// own start when the reads start in coordinate order; lower where the
// alignment corrections move starts back), and a read's sites lie past its
// start, so the counts below that lowest start are final, and a
// chromosome's are final at its end.
// A window whose reads span far waits for the windows after it to fill;
// beyond `kHeldWindows` windows in memory the waiting ones go to disk.
class SweepCutter {
 public:
  SweepCutter(const EngineConfig& config, uint64_t window_reads, std::span<const std::string> target_names,
              std::string spill_directory, WindowChannel& channel)
      : window_reads_(std::max<uint64_t>(window_reads, 1)),
        spill_directory_(std::move(spill_directory)),
        consensus_window_(std::max<int64_t>(config.junction_consensus_window, 0)),
        reach_(sat_add(sat_add(std::max<int64_t>(config.max_splice_dist, 0), consensus_window_), 1)),
        settled_by_sequence_(config.sequence_settled_sites),
        target_names_(target_names),
        channel_(channel),
        sweep_(config.junction_consensus_window) {}

  // `lowest_start`: no read from this one on starts before it.
  Status add(ReadRecord&& read, int32_t target, int64_t lowest_start);
  Status finish();
  bool sent() const { return sent_; }
  // The reads held, in the order they came; only before anything was sent.
  Result<std::vector<ReadRecord>> take_unsent();

 private:
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
  // A window's reads on the chromosome being swept.
  struct Segment {
    bool open = false;
    bool closed = false;
    std::vector<int64_t> sites;  // their inner sites; ascending and distinct once closed
    int64_t first_start = 0;  // the lowest start of its reads
    int64_t registered_from = kNone;  // the stretch of sites the window registers
    int64_t registered_to = kNone;
  };
  struct Held {
    std::vector<ReadRecord> reads;
    bool spilled = false;  // the reads wait on disk
    WindowSites decided;   // of the chromosomes swept before
    Segment segment;
  };
  static constexpr size_t kHeldWindows = 2;

  Status spill_waiting();
  void close_segment(Segment& segment);
  void decide(Held& window);
  Status end_chromosome();
  Status send_ready(bool all);

  uint64_t window_reads_;
  std::string spill_directory_;
  ReadRecordSpill spill_;
  int64_t consensus_window_;
  int64_t reach_;
  bool settled_by_sequence_;
  std::span<const std::string> target_names_;
  WindowChannel& channel_;
  SiteSweep sweep_;
  std::deque<Held> held_;
  Held filling_;
  int32_t target_ = -1;
  int64_t lowest_start_ = kNone;
  int64_t registered_to_ = kNone;
  bool sent_ = false;
};

}  // namespace quilvane::window_detail
