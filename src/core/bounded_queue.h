// A bounded blocking queue with the semantics of a Go channel: Push waits while the queue is
// full, Pop waits while it is empty, Close wakes every waiter, and Pop on a closed and drained
// queue returns nothing. A capacity of 0 makes each Push wait until a Pop has taken its value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace qmx {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Returns false when the queue was closed before the value could be delivered.
  bool Push(T value) {
    std::unique_lock lock(mu_);
    if (capacity_ == 0) return handOver(lock, std::move(value));
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Never waits; false when the queue is full (or, unbuffered, no taker waits) or closed.
  bool TryPush(T value) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0) {
      if (waiting_takers_ <= items_.size()) return false;
      return handOver(lock, std::move(value));
    }
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    ++waiting_takers_;
    not_full_.notify_all();  // an unbuffered sender may be waiting for a taker
    not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
    --waiting_takers_;
    return takeFront();
  }

  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    ++waiting_takers_;
    not_full_.notify_all();
    not_empty_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    --waiting_takers_;
    return takeFront();
  }

  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    return takeFront();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  std::size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> takeFront() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    ++taken_count_;
    not_full_.notify_all();
    taken_.notify_all();
    return value;
  }

  // Unbuffered delivery: wait for a taker, leave the value, and wait until it is taken.
  bool handOver(std::unique_lock<std::mutex>& lock, T value) {
    not_full_.wait(lock, [&] { return closed_ || waiting_takers_ > items_.size(); });
    if (closed_) return false;
    items_.push_back(std::move(value));
    const std::uint64_t ticket = taken_count_ + items_.size();
    not_empty_.notify_one();
    taken_.wait(lock, [&] { return taken_count_ >= ticket || closed_; });
    if (taken_count_ >= ticket) return true;
    // Closed before anyone took it: withdraw it so that no taker sees a value whose sender
    // was told it was not delivered.
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(ticket - taken_count_ - 1));
    return false;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable taken_;
  std::deque<T> items_;
  std::size_t waiting_takers_ = 0;
  std::uint64_t taken_count_ = 0;
  bool closed_ = false;
};

}  // namespace qmx
