#include "pagewick_core/crawler/control.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace pagewick_core::crawler {

// The flag is written under mu (so a waiter cannot miss a change) and read
// without it elsewhere.
struct CrawlControl::Pause {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> paused{false};
  // Guarded by mu: the pauses ended so far, and when the current one began.
  std::chrono::steady_clock::duration paused_before{};
  std::chrono::steady_clock::time_point paused_since{};
};

CrawlControl::CrawlControl() : pause_(std::make_shared<Pause>()) {}

void CrawlControl::request_pause() {
  std::lock_guard lock(pause_->mu);
  if (!pause_->paused.load(std::memory_order_relaxed)) pause_->paused_since = std::chrono::steady_clock::now();
  pause_->paused.store(true, std::memory_order_release);
}

void CrawlControl::request_resume() {
  std::lock_guard lock(pause_->mu);
  if (pause_->paused.load(std::memory_order_relaxed)) {
    pause_->paused_before += std::chrono::steady_clock::now() - pause_->paused_since;
  }
  pause_->paused.store(false, std::memory_order_release);
  pause_->cv.notify_all();
}

void CrawlControl::request_stop() {
  cancel_.cancel();
  request_resume();
}

bool CrawlControl::is_paused() const { return pause_->paused.load(std::memory_order_acquire); }

std::chrono::steady_clock::duration CrawlControl::paused_for() const {
  std::lock_guard lock(pause_->mu);
  auto total = pause_->paused_before;
  if (pause_->paused.load(std::memory_order_relaxed)) total += std::chrono::steady_clock::now() - pause_->paused_since;
  return total;
}

void CrawlControl::wait_while_paused() const {
  // Registered before the lock, as the waker's lock order asks; the
  // predicate is checked under the lock, so a resume cannot slip between.
  rt::detail::CancelWaker waker(cancel_, pause_->mu, pause_->cv);
  std::unique_lock lock(pause_->mu);
  pause_->cv.wait(lock, [&] { return !is_paused() || cancel_.is_cancelled(); });
}

}  // namespace pagewick_core::crawler
