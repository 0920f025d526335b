#include <algorithm>
#include <optional>

#include "pagewick_core/crawler/context.h"
#include "pagewick_core/crawler/crawl_loop.h"
#include "pagewick_core/storage/db.h"

namespace pagewick_core::crawler {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kTick{250};

// 0 when there is no connection or the count fails: progress goes on.
std::int64_t queued_count(std::optional<storage::Db>& db) {
  if (!db) {
    return 0;
  }
  auto stmt = db->cached("SELECT COUNT(*) FROM urls WHERE status = 'queued'");
  if (!stmt.has_value()) {
    return 0;
  }
  auto row = stmt->step();
  return row.has_value() && *row ? stmt->column_int64(0) : 0;
}

events::CrawlEvent::Progress progress(Ctx& ctx, std::optional<storage::Db>& db,
                                      const CrawlControl& control, Clock::time_point started) {
  events::CrawlEvent::Progress p;
  // Rows the writer marked ahead for pops wait as much as 'queued' ones.
  p.queued = queued_count(db) + static_cast<std::int64_t>(ctx.store().marked_ahead());
  p.crawled = ctx.crawled().load(std::memory_order_relaxed);
  p.errors = ctx.errors().load(std::memory_order_relaxed);
  const auto now = Clock::now();
  // Time paused is no crawling time: elapsed and rate stand still meanwhile.
  const auto running = now > started ? now - started - control.paused_for() : Clock::duration::zero();
  const auto elapsed = running > Clock::duration::zero() ? running : Clock::duration::zero();
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // The counts are the whole crawl's; the rate is this run's.
  const std::uint64_t this_run = p.crawled - std::min(p.crawled, ctx.held.crawled);
  p.requests_per_second = seconds > 0 ? static_cast<double>(this_run) / seconds : 0.0;
  p.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return p;
}

void run_pump(const std::shared_ptr<Ctx>& ctx, const events::SharedSink& sink,
              const CrawlControl& control, Clock::time_point started,
              const rt::CancellationToken& abort) {
  std::optional<storage::Db> db;
  if (auto opened = storage::open_ro(ctx->store().path()); opened.has_value()) {
    db.emplace(std::move(opened).value());
  }
  const Clock::time_point first = Clock::now();
  for (std::uint64_t tick = 0;; ++tick) {
    // Ticks keep to the schedule: a slow one does not push the later ones back.
    if (tick > 0 && !abort.wait_until(first + tick * kTick)) {
      return;
    }
    if (abort.is_cancelled() || control.is_stopped()) {
      return;
    }
    flush_url_events(*ctx, *sink);
    if (tick % 2 == 1) {
      sink->emit(progress(*ctx, db, control, started));
    }
  }
}

}  // namespace

std::unique_ptr<EventPump> spawn_event_pump(std::shared_ptr<Ctx> ctx, events::SharedSink sink,
                                            CrawlControl control, Clock::time_point started) {
  std::unique_ptr<EventPump> pump(new EventPump());
  pump->thread_ = std::thread(
      [ctx = std::move(ctx), sink = std::move(sink), control = std::move(control), started,
       abort = pump->abort_] { run_pump(ctx, sink, control, started, abort); });
  return pump;
}

void EventPump::abort() {
  abort_.cancel();
  if (thread_.joinable()) {
    thread_.join();
  }
}

}  // namespace pagewick_core::crawler
