#pragma once
// Cancellation shared by the tasks of one run: a flag that can be set once
// and waited on, waking every sleeper at once.

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace pagewick_core::rt {

class CancelLink;
namespace detail {
class CancelWaker;
}

// Thread-safe: a cheap copyable handle; every copy sees the same flag, and
// any thread may cancel or wait through any copy. Cancelling is permanent.
class CancellationToken {
 public:
  CancellationToken();

  // Sets the flag and wakes every wait made with this token, including the
  // ones inside Semaphore and Notify.
  void cancel();
  bool is_cancelled() const;

  // Both return true when the whole time passed and false as soon as the
  // token is cancelled (at once when it already is).
  bool sleep_for(std::chrono::milliseconds duration) const;
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  friend class CancelLink;
  friend class detail::CancelWaker;
  struct State;
  std::shared_ptr<State> state_;
};

// While it lives, cancelling `from` cancels `to` as well (at once when
// `from` already is): a narrower token, such as the waits of one run, also
// ends with a wider one. Links must not form a cycle.
class CancelLink {
 public:
  CancelLink(const CancellationToken& from, CancellationToken to);
  ~CancelLink();
  CancelLink(const CancelLink&) = delete;
  CancelLink& operator=(const CancelLink&) = delete;

 private:
  std::shared_ptr<CancellationToken::State> from_;
  std::list<CancellationToken>::iterator entry_;
};

namespace detail {

// Lets a wait on a caller's own condition variable end on cancellation:
// while the waker lives, cancel() locks `mu` and notifies `cv`, so a wait on
// `cv` under `mu` whose predicate reads is_cancelled() cannot miss it.
// Lock order is token before `mu`: construct the waker before locking `mu`
// and destroy it after unlocking.
class CancelWaker {
 public:
  using Entry = std::pair<std::mutex*, std::condition_variable*>;

  CancelWaker(const CancellationToken& token, std::mutex& mu, std::condition_variable& cv);
  ~CancelWaker();
  CancelWaker(const CancelWaker&) = delete;
  CancelWaker& operator=(const CancelWaker&) = delete;

 private:
  std::shared_ptr<CancellationToken::State> state_;
  std::list<Entry>::iterator entry_;
};

}  // namespace detail
}  // namespace pagewick_core::rt
