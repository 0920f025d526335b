#pragma once
// The crawl loop: one crawl run from its start URLs to its final status.
// It records the run's metadata, fetches robots.txt for every start origin,
// seeds the start URLs, runs the sitemap phase, then keeps up to
// `concurrency` fetch workers busy with URLs popped from the frontier in the
// crawl file until the frontier is empty, the URL limit is reached or the run
// is stopped, honouring pause and resume; it ends by closing the browser,
// putting unfinished URLs back into the queue and writing the final status.
//
// Invariants:
// 1. Pause, resume and stop are obeyed in the crawl phase only; a request
//    made earlier takes effect when the crawl phase begins.
// 2. Workers are never cut short by pause, stop or the URL limit: every
//    worker started is joined before the loop returns.
// 3. On every way out after start-up the browser (when rendering) is closed
//    and no worker thread is left running.
// 4. After "status" "running" is written, the run ends with an ended status:
//    "completed" or "stopped" normally, "failed" when the loop fails while the
//    writer still works; 'fetching' rows go back to 'queued' either way.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pagewick_core/config.h"
#include "pagewick_core/crawler/context.h"
#include "pagewick_core/crawler/control.h"
#include "pagewick_core/error.h"
#include "pagewick_core/events.h"
#include "pagewick_core/storage/writer.h"

namespace pagewick_core::crawler {

inline constexpr std::string_view kAppVersion = "0.1.0";

// One step of a whole run and what it took: wall-clock seconds and the
// process's CPU seconds (all its threads) while it ran.
struct PhaseTime {
  std::string name;
  double wall_s = 0;
  double cpu_s = 0;
};

struct CrawlOutcome {
  std::uint64_t crawled = 0;  // URLs this run fetched (not those of earlier runs)
  std::uint64_t errors = 0;
  std::uint64_t unrendered = 0;  // pages of this run whose render failed
  std::uint64_t elapsed_ms = 0;  // since the loop started, on the monotonic clock
  events::FinishReason reason = events::FinishReason::Completed;
  // How well dispatch kept the workers fed: the crawl phase's length, and
  // the part of it in which every worker slot held a URL.
  std::uint64_t crawling_ms = 0;
  std::uint64_t saturated_ms = 0;
  // The longest the crawl's writer waited for a lock another connection
  // held (a reader's checkpoint, say); set by the pipeline.
  std::uint64_t writer_lock_wait_ms = 0;
  // The run's steps in order, set by the pipeline: "open", "crawl", "drain"
  // (the writer's last commits and checkpoint), "indexes" (those built after
  // the crawl), "audit", "search_and_counts" (the search indexes and the
  // filter counts, taken at once), within it "search_indexes" and
  // "filter_counts" (CPU: the search indexes' thread, the rest of the
  // process), then "store_counts".
  std::vector<PhaseTime> phases;
};

// Runs one crawl on the writer behind `store`, which it keeps until it
// returns (the writer's channel closes then). Blocks the calling thread;
// workers and the event pump run on threads of their own. Errors: the
// configuration's, the fetcher's, "starting the browser for JavaScript
// rendering: …", and every failure to reach the writer. The loop itself
// emits no Error event.
Result<CrawlOutcome> crawl_loop(config::CrawlConfig config, storage::writer::Store store,
                                events::SharedSink sink, CrawlControl control);

// Reports the run's progress while it crawls: every 250 ms the buffered
// finished URLs, every 500 ms (from 250 ms on) the counters and the number
// of queued rows, read on a read-only connection of its own. Ends at the
// first tick after the run is stopped, or when aborted.
class EventPump {
 public:
  EventPump(EventPump&&) = delete;
  ~EventPump() { abort(); }

  // Ends the pump and waits for its thread. Idempotent.
  void abort();

 private:
  friend std::unique_ptr<EventPump> spawn_event_pump(std::shared_ptr<Ctx>, events::SharedSink,
                                                     CrawlControl,
                                                     std::chrono::steady_clock::time_point);
  EventPump() = default;
  rt::CancellationToken abort_;
  std::thread thread_;
};

// `started` is the loop's start instant: elapsed times count from it.
std::unique_ptr<EventPump> spawn_event_pump(std::shared_ptr<Ctx> ctx, events::SharedSink sink,
                                            CrawlControl control,
                                            std::chrono::steady_clock::time_point started);

}  // namespace pagewick_core::crawler
