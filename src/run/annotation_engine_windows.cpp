// The window cutters' bodies: where a window of the per-BAM pass may end
// and, with the site sweep, which decisions about its sites it carries and
// when it may go.
#include <algorithm>
#include <iterator>
#include <utility>

#include "run/annotation_engine_windows.h"

namespace quilvane::window_detail {

Status GapCutter::add(ReadRecord&& read, int32_t target, int64_t lowest_start) {
  if (!pending_.empty() && (target != target_ || lowest_start > sat_add(covered_end_, gap_)) &&
      pending_.size() >= window_reads_)
    QV_TRY(send());
  if (pending_.empty() || target != target_) {
    target_ = target;
    covered_end_ = read.end;
  } else {
    covered_end_ = std::max(covered_end_, read.end);
  }
  pending_.push_back(std::move(read));
  return ok_status();
}

Status GapCutter::send() {
  sent_ = true;
  Window window{std::move(pending_), std::nullopt};
  pending_ = {};
  if (!channel_.send(std::move(window)))
    return CoreError::make(ErrorKind::Interrupted, "the annotation of the windows stopped");
  return ok_status();
}

Status SweepCutter::add(ReadRecord&& read, int32_t target, int64_t lowest_start) {
  if (target != target_) {
    QV_TRY(end_chromosome());
    target_ = target;
  }
  lowest_start_ = lowest_start;
  QV_TRY(send_ready(/*all=*/false));
  Segment& segment = filling_.segment;
  if (!segment.open) {
    segment.open = true;
    segment.first_start = read.start;
  }
  segment.first_start = std::min(segment.first_start, read.start);
  if (!read.quant_only && read.positions.size() > 3) {
    sweep_.add(read.positions, settled_by_sequence_ ? read.supported_mask : 0);
    segment.sites.insert(segment.sites.end(), read.positions.begin() + 1, read.positions.end() - 1);
  }
  filling_.reads.push_back(std::move(read));
  if (filling_.reads.size() >= window_reads_) {
    close_segment(filling_.segment);
    held_.push_back(std::move(filling_));
    filling_ = {};
    QV_TRY(send_ready(/*all=*/false));
    QV_TRY(spill_waiting());
  }
  return ok_status();
}

Status SweepCutter::finish() {
  QV_TRY(end_chromosome());
  if (filling_.reads.empty()) return ok_status();
  held_.push_back(std::move(filling_));
  filling_ = {};
  return send_ready(/*all=*/true);
}

Result<std::vector<ReadRecord>> SweepCutter::take_unsent() {
  std::vector<ReadRecord> reads;
  for (Held& held : held_) {
    if (held.spilled) {
      QV_ASSIGN_OR_RETURN(held.reads, spill_.pop());
    }
    reads.insert(reads.end(), std::make_move_iterator(held.reads.begin()), std::make_move_iterator(held.reads.end()));
  }
  reads.insert(reads.end(), std::make_move_iterator(filling_.reads.begin()),
               std::make_move_iterator(filling_.reads.end()));
  held_.clear();
  filling_ = {};
  sweep_.clear();
  target_ = -1;
  registered_to_ = kNone;
  return reads;
}

// Sets the waiting windows behind the first aside once they hold more
// than `kHeldWindows` windows' reads; they come back in the same order.
Status SweepCutter::spill_waiting() {
  size_t in_memory = 0;
  for (size_t i = 1; i < held_.size(); ++i)
    if (!held_[i].spilled) in_memory += held_[i].reads.size();
  if (in_memory <= kHeldWindows * window_reads_) return ok_status();
  for (size_t i = 1; i < held_.size(); ++i) {
    if (held_[i].spilled) continue;
    QV_TRY(spill_.push(spill_directory_, held_[i].reads));
    held_[i].spilled = true;
  }
  return ok_status();
}

void SweepCutter::close_segment(Segment& segment) {
  if (!segment.open || segment.closed) return;
  segment.closed = true;
  std::sort(segment.sites.begin(), segment.sites.end());
  segment.sites.erase(std::unique(segment.sites.begin(), segment.sites.end()), segment.sites.end());
  segment.sites.shrink_to_fit();
  segment.registered_from = registered_to_;
  if (!segment.sites.empty()) registered_to_ = std::max(registered_to_, sat_add(segment.sites.back(), reach_));
  segment.registered_to = registered_to_;
}

void SweepCutter::decide(Held& window) {
  Segment& segment = window.segment;
  if (!segment.open) return;
  sweep_.decide(target_names_[static_cast<size_t>(target_)], segment.sites, segment.registered_from,
                segment.registered_to, window.decided);
  segment = {};
}

// At a chromosome's end every count is final: the held windows go, and the
// filling one keeps its decisions for this chromosome.
Status SweepCutter::end_chromosome() {
  if (target_ < 0) return ok_status();
  close_segment(filling_.segment);
  QV_TRY(send_ready(/*all=*/true));
  decide(filling_);
  sweep_.clear();
  registered_to_ = kNone;
  return ok_status();
}

// Sends the held windows, in order, whose decisions are final.
Status SweepCutter::send_ready(bool all) {
  while (!held_.empty()) {
    Held& front = held_.front();
    const Segment& segment = front.segment;
    const bool ready = all || !segment.open || segment.registered_to == kNone ||
                       sat_add(segment.registered_to - 1, consensus_window_) < lowest_start_;
    if (!ready) return ok_status();
    const int64_t registered_to = segment.open ? segment.registered_to : kNone;
    decide(front);
    if (front.spilled) {
      QV_ASSIGN_OR_RETURN(front.reads, spill_.pop());
    }
    Window window{std::move(front.reads), std::move(front.decided)};
    held_.pop_front();
    if (!all && registered_to != kNone) {
      // The lowest start of the reads still to be decided: those held,
      // the filling window's and those to come.
      int64_t next_start = filling_.segment.open ? std::min(filling_.segment.first_start, lowest_start_) : lowest_start_;
      for (const Held& held : held_)
        if (held.segment.open) next_start = std::min(next_start, held.segment.first_start);
      sweep_.forget_below(sat_sub(std::min(registered_to, next_start), consensus_window_));
    }
    sent_ = true;
    if (!channel_.send(std::move(window)))
      return CoreError::make(ErrorKind::Interrupted, "the annotation of the windows stopped");
  }
  return ok_status();
}

}  // namespace quilvane::window_detail
