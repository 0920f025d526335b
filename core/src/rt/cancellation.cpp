#include "pagewick_core/rt/cancellation.h"

#include <atomic>

namespace pagewick_core::rt {

struct CancellationToken::State {
  std::mutex mu;
  std::condition_variable cv;
  // Written under mu (so waiters cannot miss it), read without it.
  std::atomic<bool> cancelled{false};
  std::list<detail::CancelWaker::Entry> wakers;  // guarded by mu
  std::list<CancellationToken> linked;            // guarded by mu
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() {
  std::lock_guard lock(state_->mu);
  if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  state_->cv.notify_all();
  // Under each waiter's own mutex: a waiter is either before its predicate
  // check (and will see the flag) or inside its wait (and gets the notify).
  for (auto& [mu, cv] : state_->wakers) {
    std::lock_guard waiter_lock(*mu);
    cv->notify_all();
  }
  // Lock order is this token before a linked one (links form no cycle).
  for (CancellationToken& to : state_->linked) to.cancel();
}

bool CancellationToken::is_cancelled() const {
  return state_->cancelled.load(std::memory_order_acquire);
}

bool CancellationToken::sleep_for(std::chrono::milliseconds duration) const {
  return wait_until(std::chrono::steady_clock::now() + duration);
}

bool CancellationToken::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mu);
  return !state_->cv.wait_until(lock, deadline, [&] { return is_cancelled(); });
}

CancelLink::CancelLink(const CancellationToken& from, CancellationToken to) : from_(from.state_) {
  std::lock_guard lock(from_->mu);
  entry_ = from_->linked.insert(from_->linked.end(), to);
  if (from_->cancelled.load(std::memory_order_acquire)) to.cancel();
}

// Blocks while a cancel() goes through the links, so none is cancelled after.
CancelLink::~CancelLink() {
  std::lock_guard lock(from_->mu);
  from_->linked.erase(entry_);
}

namespace detail {

CancelWaker::CancelWaker(const CancellationToken& token, std::mutex& mu, std::condition_variable& cv)
    : state_(token.state_) {
  std::lock_guard lock(state_->mu);
  entry_ = state_->wakers.emplace(state_->wakers.end(), &mu, &cv);
}

// Blocks while a cancel() is notifying, so `mu` and `cv` outlive its use of them.
CancelWaker::~CancelWaker() {
  std::lock_guard lock(state_->mu);
  state_->wakers.erase(entry_);
}

}  // namespace detail
}  // namespace pagewick_core::rt
