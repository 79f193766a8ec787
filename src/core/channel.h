// A bounded first-in-first-out channel between one sending and one receiving
// thread. Sending blocks while the channel is full and fails once the
// receiving side is gone; receiving blocks while it is empty and ends once
// the sender is gone and the queue is drained.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace quilvane {

template <typename Message>
class BoundedChannel {
 public:
  explicit BoundedChannel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // False when the receiver has closed; the message is dropped then.
  bool send(Message message) {
    std::unique_lock<std::mutex> lock(mutex_);
    not_full_.wait(lock, [&] { return !receiver_open_ || queue_.size() < capacity_; });
    if (!receiver_open_) return false;
    queue_.push_back(std::move(message));
    not_empty_.notify_one();
    return true;
  }

  // Nothing once the sender has closed and every message was received.
  std::optional<Message> receive() {
    std::unique_lock<std::mutex> lock(mutex_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || !sender_open_; });
    if (queue_.empty()) return std::nullopt;
    Message message = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return message;
  }

  void close_sender() {
    std::lock_guard<std::mutex> lock(mutex_);
    sender_open_ = false;
    not_empty_.notify_all();
  }

  // Drops what is queued and wakes a blocked sender.
  void close_receiver() {
    std::lock_guard<std::mutex> lock(mutex_);
    receiver_open_ = false;
    queue_.clear();
    not_full_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<Message> queue_;
  size_t capacity_;
  bool sender_open_ = true;
  bool receiver_open_ = true;
};

}  // namespace quilvane
