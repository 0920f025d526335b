#pragma once
// A bounded queue between threads: the back-pressure that keeps a fast
// producer at the pace of its consumer.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace pagewick_core::rt {

enum class SendStatus { sent, closed, timed_out };

// Thread-safe: any number of threads send and receive at once; users share
// one channel through std::shared_ptr. Values come out in the order they
// went in. After close(), sends fail and receivers drain what is left.
template <class T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  // A capacity of 0 is taken as 1: there is no rendezvous mode.
  explicit Channel(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits while the channel is full. False when it is (or gets) closed: the
  // value is dropped.
  bool send(T value) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return has_room_or_closed(); });
    if (closed_) {
      return false;
    }
    push(std::move(value));
    return true;
  }

  SendStatus send_until(T value, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait_until(lock, deadline, [&] { return has_room_or_closed(); })) {
      return SendStatus::timed_out;
    }
    if (closed_) {
      return SendStatus::closed;
    }
    push(std::move(value));
    return SendStatus::sent;
  }

  // Never waits. On false (full or closed) `value` is left untouched.
  bool try_send(T&& value) {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= capacity_) {
      return false;
    }
    push(std::move(value));
    return true;
  }

  // Waits for a value; nullopt once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return has_value_or_closed(); });
    return pop();
  }

  // nullopt on time-out too; is_closed() tells the two apart.
  std::optional<T> recv_until(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    not_empty_.wait_until(lock, deadline, [&] { return has_value_or_closed(); });
    return pop();
  }

  // Waits for at least one value, then appends up to `max` (0 is taken as 1)
  // to `out` without waiting more. Returns how many it took: 0 only when the
  // channel is closed and drained.
  std::size_t recv_many(std::vector<T>& out, std::size_t max) {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return has_value_or_closed(); });
    const std::size_t n = std::min(std::max<std::size_t>(max, 1), queue_.size());
    // Reserve first: a throw then loses nothing.
    out.reserve(out.size() + n);
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    if (n == 1) {
      not_full_.notify_one();
    } else if (n > 1) {
      not_full_.notify_all();
    }
    return n;
  }

  // Wakes every waiter. Idempotent.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  bool has_room_or_closed() const { return closed_ || queue_.size() < capacity_; }
  bool has_value_or_closed() const { return closed_ || !queue_.empty(); }

  // Notifies stay under the lock (here and elsewhere): a woken thread may
  // destroy the channel as soon as it can take the lock.
  void push(T&& value) {
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
  }

  std::optional<T> pop() {
    if (queue_.empty()) {
      return std::nullopt;
    }
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    not_full_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;   // senders wait here
  std::condition_variable not_empty_;  // receivers wait here
  std::deque<T> queue_;                // guarded by mu_
  bool closed_ = false;                // guarded by mu_
};

}  // namespace pagewick_core::rt
