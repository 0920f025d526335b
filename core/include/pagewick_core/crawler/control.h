#pragma once
// Crawl control: how the service pauses, resumes and stops a running crawl.
// The crawl loop obeys it in its crawl phase only; the event pump ends when
// the run is stopped.

#include <chrono>
#include <memory>

#include "pagewick_core/rt/cancellation.h"

namespace pagewick_core::crawler {

// Thread-safe: a cheap copyable handle; every copy shares one state, so the
// service's copy steers the loop's. Stopping is permanent; pausing may flip
// any number of times.
class CrawlControl {
 public:
  // A fresh control: not stopped, not paused.
  CrawlControl();

  // Holds dispatching of new URLs; wakes nothing.
  void request_pause();
  // Clears the pause and wakes whoever waits in wait_while_paused(). A
  // resume of a run that is not paused changes nothing and is not kept.
  void request_resume();
  // Cancels the run and ends a pause with it.
  void request_stop();

  bool is_stopped() const { return cancel_.is_cancelled(); }
  bool is_paused() const;

  // Blocks while the run is paused and not stopped. A resume or stop that
  // comes between the caller's own check and this wait is not lost.
  void wait_while_paused() const;

  // The time spent paused so far, the pause in progress included: progress
  // leaves it out of the elapsed time and the rate, so both stand still
  // while the run is paused.
  std::chrono::steady_clock::duration paused_for() const;

  const rt::CancellationToken& cancel() const { return cancel_; }

 private:
  struct Pause;
  rt::CancellationToken cancel_;
  std::shared_ptr<Pause> pause_;
};

}  // namespace pagewick_core::crawler
