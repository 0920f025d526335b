#pragma once
// Senders that never wait and receivers that each read at their own pace
// from a ring of the latest messages.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace pagewick_core::rt {

enum class BroadcastStatus {
  value,      // `value` holds the next message
  lagged,     // `lost` messages were overwritten before this receiver read them
  closed,     // closed and every kept message read
  timed_out,  // nothing new before the deadline
};

// Thread-safe: any thread may send, close and subscribe. Holds the last
// `slots` messages; a receiver that falls further behind skips to the oldest
// kept one and is told how many it lost. Messages are copied out, one copy
// per receiver, up to a batch of them at a time. Closing (or destroying the broadcast) lets receivers read
// what is kept, then report closed.
template <class T>
class Broadcast {
  struct State {
    explicit State(std::size_t slots) : ring(slots) {}
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<T>> ring;  // guarded by mu; message n sits at n % size
    std::uint64_t sent = 0;              // guarded by mu; messages ever sent
    bool closed = false;                 // guarded by mu
    std::size_t waiting = 0;             // guarded by mu; receivers blocked in recv_until
  };

 public:
  using Clock = std::chrono::steady_clock;

  struct Received {
    BroadcastStatus status;
    std::optional<T> value;  // set for BroadcastStatus::value only
    std::uint64_t lost = 0;  // set for BroadcastStatus::lagged only
  };

  // One thread at a time per receiver; each receiver has its own position.
  class Receiver {
   public:
    Received recv_until(Clock::time_point deadline) {
      if (taken_ < batch_.size()) return {BroadcastStatus::value, std::move(batch_[taken_++])};
      batch_.clear();
      taken_ = 0;
      State& s = *state_;
      std::unique_lock lock(s.mu);
      const auto have = [&] { return next_ < s.sent || s.closed; };
      bool ready = have();
      if (!ready && in_burst_) {
        // Messages are coming fast: look again shortly rather than ask the
        // sender for a wake-up, which would cost it a system call a message.
        ready = s.cv.wait_until(lock, std::min(deadline, Clock::now() + kBurstPoll), have);
      }
      if (!ready) {
        ++s.waiting;
        ready = s.cv.wait_until(lock, deadline, have);
        --s.waiting;
      }
      in_burst_ = ready;
      if (!ready) {
        return {BroadcastStatus::timed_out};
      }
      if (next_ == s.sent) {
        return {BroadcastStatus::closed};
      }
      const std::uint64_t size = s.ring.size();
      const std::uint64_t oldest = s.sent > size ? s.sent - size : 0;
      if (next_ < oldest) {
        const std::uint64_t lost = oldest - next_;
        next_ = oldest;
        return {BroadcastStatus::lagged, std::nullopt, lost};
      }
      // What else is waiting comes along, so a receiver that keeps up takes
      // the sender's lock once a batch instead of once a message.
      Received got{BroadcastStatus::value, s.ring[next_ % size]};
      ++next_;
      while (next_ < s.sent && batch_.size() < kBatch) {
        batch_.push_back(*s.ring[next_ % size]);
        ++next_;
      }
      return got;
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> state, std::uint64_t next) : state_(std::move(state)), next_(next) {}
    static constexpr std::size_t kBatch = 256;
    static constexpr auto kBurstPoll = std::chrono::microseconds(250);
    std::shared_ptr<State> state_;
    std::uint64_t next_;    // number of the next message to take from the ring
    std::vector<T> batch_;  // taken from the ring, not yet returned
    std::size_t taken_ = 0;
    bool in_burst_ = false;  // the last call found a message
  };

  // A ring of 0 slots is taken as 1.
  explicit Broadcast(std::size_t slots) : state_(std::make_shared<State>(std::max<std::size_t>(slots, 1))) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() { close(); }

  // Never waits; overwrites the oldest message when the ring is full. Dropped
  // once closed.
  void send(T value) {
    std::optional<T> overwritten;  // destroyed after the lock is released
    bool wake = false;
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) {
        return;
      }
      overwritten = std::exchange(state_->ring[state_->sent % state_->ring.size()], std::move(value));
      ++state_->sent;
      // A wake-up is a system call; receivers still reading need none.
      wake = state_->waiting > 0;
    }
    // Woken outside the lock, so a receiver does not wake only to wait for it.
    if (wake) state_->cv.notify_all();
  }

  void close() {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->cv.notify_all();
  }

  // The receiver sees only messages sent after this call.
  Receiver subscribe() {
    std::lock_guard lock(state_->mu);
    return Receiver(state_, state_->sent);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pagewick_core::rt
