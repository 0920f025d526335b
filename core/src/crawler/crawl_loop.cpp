#include "pagewick_core/crawler/crawl_loop.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pagewick_core/analyzer.h"
#include "pagewick_core/crawler/frontier.h"
#include "pagewick_core/crawler/politeness.h"
#include "pagewick_core/crawler/sitemap.h"
#include "pagewick_core/crawler/worker.h"
#include "pagewick_core/log.h"
#include "pagewick_core/rt/channel.h"
#include "pagewick_core/rt/thread_pool.h"
#include "pagewick_core/storage/db.h"
#include "pagewick_core/url_norm.h"

namespace pagewick_core::crawler {

namespace {

using Clock = std::chrono::steady_clock;
using events::CrawlStage;
using events::FinishReason;
using storage::writer::Store;
using storage::writer::WriteOp;

std::shared_ptr<spdlog::logger> logger() { return log::get("pagewick_core::crawler"); }

std::uint64_t elapsed_ms(Clock::time_point started) {
  const auto now = Clock::now();
  if (now <= started) {
    return 0;
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
}

// One run of the loop. Owns everything the run starts, so that every way out
// (shut_down) stops the pump, ends the workers and closes the browser.
class Loop {
 public:
  Loop(config::CrawlConfig config, Store store, events::SharedSink sink, CrawlControl control)
      : started_(Clock::now()),
        config_(std::move(config)),
        store_(std::move(store)),
        sink_(std::move(sink)),
        control_(std::move(control)) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() { shut_down(); }

  Result<CrawlOutcome> run();
  // Waits for the workers (told to give up their waits) and stops the pump
  // and the browser. Idempotent.
  void shut_down();
  // After a failure: the run gets an ended status if the writer still works.
  void record_failure();

 private:
  const Store& writer() const { return ctx_ ? ctx_->store() : store_; }
  void stage(CrawlStage s) const { sink_->emit(events::CrawlEvent::Stage{s, std::nullopt}); }

  Status start_up();
  Result<std::vector<std::string>> robots_phase();
  Status seed();
  Result<FinishReason> crawl_phase();
  Status close(FinishReason reason);

  const Clock::time_point started_;
  const config::CrawlConfig config_;
  Store store_;  // until the context takes it
  const events::SharedSink sink_;
  const CrawlControl control_;

  bool running_written_ = false;
  std::shared_ptr<const config::CompiledConfig> compiled_;
  std::shared_ptr<render::imp::Renderer> renderer_;
  std::shared_ptr<Ctx> ctx_;
  std::unique_ptr<EventPump> pump_;
  std::optional<rt::ThreadPool> pool_;
};

Result<CrawlOutcome> Loop::run() {
  PW_TRY_VOID(start_up(), "");
  PW_TRY(std::vector<std::string> candidates, robots_phase(), "");
  PW_TRY_VOID(seed(), "");
  if (compiled_->config.use_sitemaps && compiled_->config.mode == config::CrawlMode::Spider) {
    stage(CrawlStage::Sitemaps);
    PW_TRY_VOID(sitemap::run_phase(*ctx_, candidates), "");
  }
  PW_TRY(FinishReason reason, crawl_phase(), "");
  PW_TRY_VOID(close(reason), "");
  return CrawlOutcome{ctx_->crawled().load(), ctx_->errors().load(), elapsed_ms(started_), reason};
}

Status Loop::start_up() {
  PW_TRY(config::CompiledConfig compiled, config_.compile(), "");
  compiled_ = std::make_shared<const config::CompiledConfig>(std::move(compiled));
  const config::CrawlConfig& c = compiled_->config;
  stage(CrawlStage::Starting);

  PW_TRY_VOID(store_.set_meta("config_json", c.redacted().to_json()), "");
  PW_TRY_VOID(store_.set_meta("started_at", std::to_string(storage::now_unix())), "");
  PW_TRY_VOID(store_.set_meta("app_version", std::string(kAppVersion)), "");
  PW_TRY_VOID(store_.set_meta("status", "running"), "");
  // The audit of what this run adds is owed until it commits: a kill at any
  // later point leaves a file that is audited again when opened.
  PW_TRY_VOID(store_.set_meta(std::string(analyzer::kAuditMetaKey), std::string(analyzer::kAuditUnfinished)), "");
  running_written_ = true;

  auto politeness = std::make_shared<politeness::Politeness>(c.per_host_concurrency, c.delay_ms);
  PW_TRY(fetcher::Fetcher fetcher, fetcher::Fetcher::create(*compiled_, politeness), "");
  robots::RobotsCache robots = robots::RobotsCache(robots::robots_token(c.user_agent), fetcher.client(),
                                                   c.respect_robots)
                                   .with_override(c.custom_robots_txt);
  if (c.render_javascript) {
    PW_TRY(renderer_, render::imp::Renderer::launch(render::imp::render_settings(*compiled_)),
           "starting the browser for JavaScript rendering");
  }
  std::shared_ptr<ai::AiClient> ai;
  if (c.ai.enabled && !c.ai.prompts.empty()) {
    PW_TRY(ai, ai::AiClient::create(c.ai), "");
  }
  ctx_ = std::make_shared<Ctx>(*compiled_, std::move(fetcher), std::move(store_), std::move(robots),
                               renderer_, std::move(ai));
  return ok();
}

Result<std::vector<std::string>> Loop::robots_phase() {
  stage(CrawlStage::Robots);
  const config::CrawlConfig& c = compiled_->config;
  // Every start origin's robots.txt at once (a few at a time), so one that
  // times out holds no other; the cache asks each origin once.
  {
    std::vector<const url::Url*> firsts;
    std::vector<std::string> origins;
    for (const url::Url& start : compiled_->start_urls) {
      const std::string origin = robots::origin_of(start);
      if (std::find(origins.begin(), origins.end(), origin) != origins.end()) continue;
      origins.push_back(origin);
      firsts.push_back(&start);
    }
    constexpr std::size_t kMaxRobotsThreads = 8;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i = next++; i < firsts.size(); i = next++) (void)ctx_->robots().get(*firsts[i]);
    };
    std::vector<std::thread> pool;
    try {
      for (std::size_t i = 1; i < std::min(firsts.size(), kMaxRobotsThreads); ++i) pool.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads only make this slower.
    }
    work();
    for (std::thread& t : pool) t.join();
  }
  std::vector<std::string> candidates = c.sitemap_urls;
  for (const url::Url& start : compiled_->start_urls) {
    std::shared_ptr<const robots::HostRobots> rules = ctx_->robots().get(start);
    PW_TRY_VOID(ctx_->store().send(WriteOp::PutRobots{url_norm::host_of(start), rules->body,
                                                    rules->status_code}),
                "");
    // Why no rules were read (a time-out, a refused connection), beside the row.
    if (rules->error) {
      PW_TRY_VOID(ctx_->store().send(WriteOp::PutHostMeta{url_norm::host_of(start), "robots_error", *rules->error}),
                  "");
    }
    if (c.use_sitemaps) {
      candidates.insert(candidates.end(), rules->sitemaps.begin(), rules->sitemaps.end());
      const std::string origin = robots::origin_of(start);
      candidates.push_back(origin + "/sitemap.xml");
      candidates.push_back(origin + "/sitemap_index.xml");
    }
  }
  return candidates;
}

Status Loop::seed() {
  std::vector<models::NewUrl> seeds;
  seeds.reserve(compiled_->start_urls.size());
  for (const url::Url& start : compiled_->start_urls) {
    models::NewUrl u;
    u.url = start.href();
    u.host = url_norm::host_of(start);
    u.depth = 0;
    u.is_internal = true;
    u.queue = true;
    u.discovered_via = models::DiscoveredVia::Start;
    u.type = models::ResourceType::from_path(start.pathname());
    seeds.push_back(std::move(u));
  }
  // Their ids are not needed: a fresh file gives the start URLs the lowest.
  PW_TRY_VOID(frontier::ensure_url_ids(*ctx_, std::move(seeds)), "");
  return ok();
}

Result<FinishReason> Loop::crawl_phase() {
  stage(CrawlStage::Crawling);
  const config::CrawlConfig& c = compiled_->config;
  const std::size_t concurrency = c.concurrency;  // clamped to 1..64 by compile()
  auto done = std::make_shared<rt::Channel<char>>(concurrency);
  try {
    pump_ = spawn_event_pump(ctx_, sink_, control_, started_);
    pool_.emplace(concurrency, concurrency);
  } catch (const std::system_error& e) {
    return Error::internal(e.what()).context("starting crawl threads");
  }

  std::size_t in_flight = 0;
  bool limit_reached = false;
  for (;;) {
    if (control_.is_stopped()) break;
    control_.wait_while_paused();
    if (control_.is_stopped()) break;

    // Refill while there is room; a refill that filled slots tries again at once.
    while (in_flight < concurrency && !limit_reached && !control_.is_stopped()) {
      if (c.max_urls && ctx_->internal_crawled().load() + in_flight >= *c.max_urls) {
        limit_reached = true;
        break;
      }
      const std::uint64_t n = std::min(concurrency - in_flight, frontier::kRefillBatch);
      PW_TRY(std::vector<models::FrontierItem> items, frontier::pop_frontier(ctx_->store(), n), "");
      if (items.empty()) break;
      for (models::FrontierItem& item : items) {
        pool_->spawn([ctx = ctx_, item = std::move(item), done] {
          try {
            crawl_worker(*ctx, item);
          } catch (const std::exception& e) {
            logger()->error("worker for {} failed: {}", item.url, e.what());
          } catch (...) {
            logger()->error("worker for {} failed", item.url);
          }
          done->send(0);
        });
        ++in_flight;
      }
    }

    if (in_flight == 0) break;
    // No deadline of its own: every worker's waits are bounded by the fetch
    // time-outs and the writer's progress.
    done->recv();
    --in_flight;
  }
  // Drain: a stopped run still finishes the URLs it started.
  for (; in_flight > 0; --in_flight) done->recv();

  if (control_.is_stopped()) return FinishReason::Stopped;
  return limit_reached ? FinishReason::UrlLimit : FinishReason::Completed;
}

Status Loop::close(FinishReason reason) {
  pump_->abort();
  flush_url_events(*ctx_, *sink_);
  if (renderer_) renderer_->close();
  PW_TRY_VOID(ctx_->store().send(WriteOp::RequeueFetching{}), "");
  PW_TRY_VOID(ctx_->store().set_meta("status", reason == FinishReason::Stopped ? "stopped" : "completed"),
              "");
  PW_TRY_VOID(ctx_->store().set_meta("finished_at", std::to_string(storage::now_unix())), "");
  return ctx_->store().flush();
}

void Loop::shut_down() {
  if (ctx_) ctx_->abort.cancel();
  if (pump_) pump_->abort();
  if (pool_) pool_->join();
  if (renderer_) renderer_->close();
}

void Loop::record_failure() {
  if (!running_written_) return;
  const Store& w = writer();
  // Best effort: when the writer itself has failed these fail too.
  if (w.send(WriteOp::RequeueFetching{}).has_value() && w.set_meta("status", "failed").has_value() &&
      w.set_meta("finished_at", std::to_string(storage::now_unix())).has_value()) {
    (void)w.flush();
  }
}

}  // namespace

Result<CrawlOutcome> crawl_loop(config::CrawlConfig config, storage::writer::Store store,
                                events::SharedSink sink, CrawlControl control) {
  Loop loop(std::move(config), std::move(store), std::move(sink), std::move(control));
  Result<CrawlOutcome> outcome = loop.run();
  if (!outcome.has_value()) {
    loop.shut_down();
    loop.record_failure();
  }
  return outcome;
}

}  // namespace pagewick_core::crawler
