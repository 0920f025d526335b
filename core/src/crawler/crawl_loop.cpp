#include "pagewick_core/crawler/crawl_loop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "pagewick_core/analyzer.h"
#include "pagewick_core/crawler/frontier.h"
#include "pagewick_core/crawler/politeness.h"
#include "pagewick_core/crawler/sitemap.h"
#include "pagewick_core/crawler/worker.h"
#include "pagewick_core/log.h"
#include "pagewick_core/platform/memory.h"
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

std::uint64_t whole_ms(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Whether a popped URL was reached by links (a URL known only from
// sitemaps, or found on such a page, is at kSitemapOnlyDepth or deeper).
bool found_by_links(const models::FrontierItem& item) {
  return !item.depth || *item.depth < sitemap::kSitemapOnlyDepth;
}

// The most popped URLs the loop holds back at once.
constexpr std::size_t kMaxBuffered = 2 * frontier::kRefillBatch + 64;
// External URLs popped beyond that while their slots are all taken: pops go
// on past them to the internal URLs behind, up to this many.
constexpr std::size_t kMaxExternalBacklog = 1024;

// The key the writer's rows and the politeness gates use; a URL that no
// longer parses goes on under an empty host, and its worker stores the error.
std::string host_key(const models::FrontierItem& item) {
  auto parsed = url::parse(item.url);
  return parsed.has_value() ? url_norm::host_of(*parsed) : "";
}

// A URL handed to a worker, with the host it counts as running at (none
// for a URL robots.txt blocks, which takes no slot and no spacing there).
struct Taken {
  models::FrontierItem item;
  std::optional<std::string> host;
};

// Popped URLs waiting for a worker, one queue per host in (depth, id)
// order, so that a host whose slots are taken or whose spacing has not run
// out holds back only its own URLs: the next URL started is the first in
// (depth, id) order among the hosts that can take a request at once.
// External URLs (link checks, whose hosts may take a whole time-out to fail)
// run in a share of the slots of their own, so they never keep internal
// pages waiting.
// Under Shared::mu, but arriving().
class Dispatch {
 public:
  // `blocked` tells, without waiting, whether robots.txt already known
  // blocks a URL (given parsed).
  using Blocked = std::function<bool(const models::FrontierItem&, const url::Url&)>;
  Dispatch(const politeness::Politeness& gates, std::uint16_t per_host, std::size_t external_slots, Blocked blocked)
      : gates_(gates), per_host_(std::max<std::size_t>(per_host, 1)),
        external_slots_(std::max<std::size_t>(external_slots, 1)), blocked_(std::move(blocked)) {}

  // A popped URL with what add() needs of it: its host's key and whether it
  // is blocked, from one parse of its URL. Any thread (reads only what is
  // fixed at construction): the pop thread prepares its URLs before it takes
  // the lock that every finishing worker waits for.
  struct Arriving {
    models::FrontierItem item;
    std::string host;
    bool blocked = false;
  };
  Arriving arriving(models::FrontierItem item) const {
    auto parsed = url::parse(item.url);
    Arriving a;
    if (parsed.has_value()) {
      a.host = url_norm::host_of(*parsed);
      a.blocked = blocked_ && blocked_(item, *parsed);
    }
    a.item = std::move(item);
    return a;
  }

  void add(std::vector<Arriving> arrived) {
    for (Arriving& a : arrived) {
      models::FrontierItem& item = a.item;
      (item.is_internal ? internal_buffered_ : external_buffered_) += 1;
      // Settled without a request: no host's slot or spacing is spent on it.
      if (a.blocked) {
        settle_.push_back(std::move(item));
        continue;
      }
      std::deque<models::FrontierItem>& q = hosts_[a.host].queue;
      auto at = std::upper_bound(q.begin(), q.end(), item,
                                 [](const auto& a, const auto& b) { return before(a, b); });
      q.insert(at, std::move(item));
    }
  }

  // The next URL to start, counted as running at its host; nullopt when no
  // host with URLs waiting can take one now.
  std::optional<Taken> take(Clock::time_point now) {
    if (!settle_.empty()) {
      Taken t{std::move(settle_.front()), std::nullopt};
      settle_.pop_front();
      --(t.item.is_internal ? internal_buffered_ : external_buffered_);
      return t;
    }
    Host* best = nullptr;
    const std::string* best_name = nullptr;
    politeness::Politeness::Spacing best_spacing;
    for (auto& [name, host] : hosts_) {
      if (!may_start(host) || now < host.held_until) continue;
      if (best != nullptr && !before(host.queue.front(), best->queue.front())) continue;
      const politeness::Politeness::Spacing spacing = gates_.spacing_of(name);
      if (now < spacing.free_at) continue;
      best = &host;
      best_name = &name;
      best_spacing = spacing;
    }
    if (best == nullptr) return std::nullopt;
    models::FrontierItem item = std::move(best->queue.front());
    best->queue.pop_front();
    if (item.is_internal) {
      --internal_buffered_;
    } else {
      --external_buffered_;
      ++external_running_;
    }
    ++best->running;
    // The gate reserves the next start only when the worker reaches it;
    // until then the host counts as spaced from now.
    if (best_spacing.delay.count() > 0) best->held_until = now + best_spacing.delay;
    return Taken{std::move(item), *best_name};
  }

  void finished(const Taken& taken) {
    if (!taken.host) return;
    if (!taken.item.is_internal && external_running_ > 0) --external_running_;
    auto it = hosts_.find(*taken.host);
    if (it == hosts_.end()) return;
    if (it->second.running > 0) --it->second.running;
    // With nothing running the gate itself knows the host's next start.
    if (it->second.running == 0 && it->second.queue.empty()) hosts_.erase(it);
  }

  // A running URL that pauses between attempts gives its slot at its host
  // back until the pause ends (the host's gate still bounds its requests).
  void pausing(const std::string& host, bool paused) {
    std::size_t& running = hosts_[host].running;
    if (!paused) {
      ++running;
    } else if (running > 0) {
      --running;
    }
  }

  // The earliest instant a host with URLs waiting and a free slot gets out
  // of its spacing; nullopt when none waits on time.
  std::optional<Clock::time_point> next_free() const {
    std::optional<Clock::time_point> first;
    for (const auto& [name, host] : hosts_) {
      if (!may_start(host)) continue;
      const Clock::time_point at = std::max(host.held_until, gates_.spacing_of(name).free_at);
      if (!first || at < *first) first = at;
    }
    return first;
  }

  std::size_t buffered() const { return internal_buffered_ + external_buffered_; }
  // Of those, the URLs that a free slot could take: every internal one, and
  // external ones while their share has room.
  std::size_t startable() const {
    return internal_buffered_ + std::min(external_buffered_, external_slots_ - std::min(external_running_,
                                                                                          external_slots_));
  }
  // Whether the buffer is full: pops then wait for URLs to start.
  bool full() const {
    return internal_buffered_ >= kMaxBuffered || external_buffered_ >= kMaxBuffered + kMaxExternalBacklog;
  }

  // A pop passes over hosts with this many URLs out: their slots' worth
  // running and as many again waiting.
  std::size_t per_host_out_limit() const { return 2 * per_host_; }
  std::unordered_map<std::string, std::size_t> out_by_host() const {
    std::unordered_map<std::string, std::size_t> out;
    out.reserve(hosts_.size());
    for (const auto& [name, host] : hosts_) out.emplace(name, host.running + host.queue.size());
    return out;
  }

 private:
  struct Host {
    std::deque<models::FrontierItem> queue;
    std::size_t running = 0;
    Clock::time_point held_until{};
  };
  // (depth, id) as the frontier orders it: a URL without depth first.
  static bool before(const models::FrontierItem& a, const models::FrontierItem& b) {
    const auto key = [](const models::FrontierItem& i) {
      return std::tuple(i.depth.has_value(), i.depth.value_or(0), i.id);
    };
    return key(a) < key(b);
  }

  // A host's first URL may start unless its slots are taken, or it is
  // external and so are the external share's.
  bool may_start(const Host& host) const {
    if (host.queue.empty() || host.running >= per_host_) return false;
    return host.queue.front().is_internal || external_running_ < external_slots_;
  }

  const politeness::Politeness& gates_;
  const std::size_t per_host_;
  const std::size_t external_slots_;
  const Blocked blocked_;
  std::deque<models::FrontierItem> settle_;  // blocked URLs, started first
  std::unordered_map<std::string, Host> hosts_;
  std::size_t internal_buffered_ = 0, external_buffered_ = 0;
  std::size_t external_running_ = 0;
};

// The crawl phase's dispatch state, shared by the loop, its worker tasks and
// the pop thread (each task holds it, so it outlives an early return).
// Thread-safe: every field is guarded by mu.
struct Shared {
  Shared(const politeness::Politeness& gates, std::uint16_t per_host, std::size_t external_slots,
         Dispatch::Blocked blocked)
      : dispatch(gates, per_host, external_slots, std::move(blocked)) {}
  std::mutex mu;
  std::condition_variable changed;  // a worker finished, a pop came back, the limit was reached
  Dispatch dispatch;
  std::size_t in_flight = 0;  // URLs being processed: one per live worker task
  // Popped URLs found by links (not sitemap-only), waiting or in flight, by
  // depth: while one of depth d is out, its page may still link to a URL
  // queued deeper than d + 1 (a sitemap-only one among them) and give it
  // depth d + 1.
  std::map<std::uint32_t, std::size_t> linked_out;
  bool limit_reached = false;
  bool closing = false;  // the phase ends: no worker starts another URL
  bool popping = false;  // a pop is out
  std::uint64_t finishes = 0, finishes_when_asked = 0;
  std::uint64_t pauses = 0;  // pauses between attempts begun or ended: a host's slot changed hands
  bool dry = false;
  std::optional<Error> failure;  // a pop's error, which ends the run
  Clock::time_point saturated_since{};
  Clock::duration saturated{};  // the time every worker slot held a URL
};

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
  std::optional<rt::CancelLink> stop_waits_;
  std::optional<rt::ThreadPool> pool_;
  std::optional<rt::ThreadPool> popper_;  // asks the writer for URLs
  Clock::duration crawling_{};   // the crawl phase's length
  Clock::duration saturated_{};  // of it, the time every worker slot held a URL
};

Result<CrawlOutcome> Loop::run() {
  PW_TRY_VOID(start_up(), "");
  PW_TRY(std::vector<std::string> candidates, robots_phase(), "");
  PW_TRY_VOID(seed(), "");
  if (compiled_->config.use_sitemaps && compiled_->config.mode == config::CrawlMode::Spider) {
    stage(CrawlStage::Sitemaps);
    // A stop there ends the phase's waits; the run then ends stopped, and a
    // resumed run reads its sitemaps again.
    Status sitemaps = sitemap::run_phase(*ctx_, candidates);
    if (!sitemaps.has_value() && !(control_.is_stopped() && sitemaps.error().kind() == ErrorKind::cancelled)) {
      return std::move(sitemaps).error();
    }
  }
  PW_TRY(FinishReason reason, crawl_phase(), "");
  PW_TRY_VOID(close(reason), "");
  // This run's share: the counters began at what the file held.
  CrawlOutcome outcome{ctx_->crawled().load() - ctx_->held.crawled, ctx_->errors().load() - ctx_->held.errors,
                       ctx_->unrendered().load() - ctx_->held.unrendered, elapsed_ms(started_), reason};
  outcome.crawling_ms = whole_ms(crawling_);
  outcome.saturated_ms = whole_ms(saturated_);
  return outcome;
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
  // A run killed before its end left its popped URLs 'fetching': they go
  // back into the queue now, so that this run finishes them. Flushed, so no
  // pop of this run can come before it.
  PW_TRY_VOID(store_.send(WriteOp::RequeueFetching{}), "");
  PW_TRY_VOID(store_.flush(), "");
  // What earlier runs of this crawl fetched counts against its limits.
  HeldCounts held;
  // The URLs it holds: any other takes its id from memory.
  frontier::KnownUrls known;
  {
    PW_TRY(storage::Db db, storage::open_ro(store_.path()), "reading what the crawl file holds");
    PW_TRY(held, read_held_counts(db), "");
    PW_TRY(known, frontier::read_known_urls(db), "");
  }

  auto politeness = std::make_shared<politeness::Politeness>(c.per_host_concurrency, c.delay_ms);
  PW_TRY(fetcher::Fetcher fetcher, fetcher::Fetcher::create(*compiled_, politeness), "");
  robots::RobotsCache robots = robots::RobotsCache(robots::robots_token(c.user_agent), fetcher.client(),
                                                   c.respect_robots)
                                   .with_override(c.custom_robots_txt);
  if (c.render_javascript) {
    // A browser that dies mid-run is no failure of the run, but the user hears of it.
    auto on_death = [sink = sink_](std::string message) { sink->emit(events::CrawlEvent::Warning{std::move(message)}); };
    PW_TRY(renderer_, render::imp::Renderer::launch(render::imp::render_settings(*compiled_), std::move(on_death)),
           "starting the browser for JavaScript rendering");
  }
  std::shared_ptr<ai::AiClient> ai;
  if (c.ai.enabled && !c.ai.prompts.empty()) {
    PW_TRY(ai, ai::AiClient::create(c.ai), "");
  }
  ctx_ = std::make_shared<Ctx>(*compiled_, std::move(fetcher), std::move(store_), std::move(robots),
                               renderer_, std::move(ai), held);
  ctx_->url_cache.known = std::move(known);
  // A stop ends every wait of the run at once, in whichever phase it comes.
  stop_waits_.emplace(control_.cancel(), ctx_->waits);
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
  // An internal URL whose origin's robots.txt is known to block it is
  // settled before any host's slot or spacing is spent on it.
  std::weak_ptr<Ctx> weak = ctx_;
  auto blocked = [weak](const models::FrontierItem& item, const url::Url& url) {
    if (!item.is_internal) return false;
    auto ctx = weak.lock();
    if (!ctx) return false;
    std::shared_ptr<const robots::HostRobots> rules = ctx->robots().peek(url);
    return rules && !rules->allows(url);
  };
  // Half the slots at most check external links; the rest are kept for the
  // site's own pages.
  auto sh = std::make_shared<Shared>(*ctx_->fetcher().politeness(), c.per_host_concurrency,
                                     std::max<std::size_t>(1, concurrency / 2), std::move(blocked));
  ctx_->on_retry_wait = [weak_sh = std::weak_ptr<Shared>(sh)](const models::FrontierItem& item, bool waiting) {
    auto sh = weak_sh.lock();
    if (!sh) return;
    const std::string host = host_key(item);
    std::lock_guard lock(sh->mu);
    sh->dispatch.pausing(host, waiting);
    ++sh->pauses;
    sh->changed.notify_all();
  };
  // The workers' page bodies and lists go back to the system when freed,
  // and what a big page leaves free in a heap is used again by every thread.
  platform::map_large_allocations();
  platform::share_heaps();
  try {
    pump_ = spawn_event_pump(ctx_, sink_, control_, started_);
    pool_.emplace(concurrency, concurrency);
    popper_.emplace(1, 1);
  } catch (const std::system_error& e) {
    return Error::internal(e.what()).context("starting crawl threads");
  }
  const Clock::time_point crawling = Clock::now();
  // URLs popped ahead of need, so that a finishing worker goes on with the
  // next URL at once while the next pop is on its way. One round at most: a
  // URL popped early is started after URLs found meanwhile at a smaller
  // depth, as the URLs already running were, so the frontier's (depth, id)
  // order bends by at most another round (and not at all with one worker).
  // With a URL limit, which is tested before each pop and never cuts one
  // short, a pop asks only for the free slots.
  const std::size_t reserve = concurrency > 1 && !c.max_urls ? concurrency : 0;
  // With every slot busy the reserve is topped up once a quarter of it has
  // gone, not at each URL taken: a pop per page (each a wake of the pop
  // thread and of the loop, and a turn of the lock the workers wait for)
  // cost more than the URLs it brought.
  const auto reserve_short = [reserve](std::size_t startable) {
    return startable + std::max<std::size_t>(1, reserve / 4) <= reserve;
  };
  const CrawlControl control = control_;

  // The next URL a worker may start now, counted as in flight; none when the
  // run is ending, paused or at its URL limit, or when no host with URLs
  // waiting can take one now. Under sh->mu.
  auto next_url = [sh, concurrency, control]() -> std::optional<Taken> {
    if (sh->closing || sh->limit_reached || control.is_stopped() || control.is_paused()) return std::nullopt;
    const Clock::time_point now = Clock::now();
    auto item = sh->dispatch.take(now);
    if (item && ++sh->in_flight == concurrency) sh->saturated_since = now;
    return item;
  };
  // A worker task: runs its URL, then, on the same thread and without a trip
  // through the loop, each next URL that can start at once; it ends when
  // none can, and the loop starts another when one can again.
  auto start = [&](Taken first) {
    pool_->spawn([sh, ctx = ctx_, concurrency, reserve_short, next_url, first = std::move(first)]() mutable {
      std::optional<Taken> current = std::move(first);
      while (current) {
        try {
          crawl_worker(*ctx, current->item);
        } catch (const std::exception& e) {
          logger()->error("worker for {} failed: {}", current->item.url, e.what());
        } catch (...) {
          logger()->error("worker for {} failed", current->item.url);
        }
        std::lock_guard lock(sh->mu);
        const Clock::time_point now = Clock::now();
        if (found_by_links(current->item)) {
          auto at = sh->linked_out.find(current->item.depth.value_or(0));
          if (at != sh->linked_out.end() && --at->second == 0) sh->linked_out.erase(at);
        }
        if (sh->in_flight-- == concurrency) sh->saturated += now - sh->saturated_since;
        sh->dispatch.finished(*current);
        ++sh->finishes;
        const bool was_dry = sh->dry;
        sh->dry = false;
        current = next_url();
        // The loop is woken only when this finish gives it something to do:
        // a slot this task leaves free (or that another URL could fill, or
        // whose host's spacing it must time), a reserve to refill with no pop
        // out, a writer that may have URLs again. Otherwise nothing it
        // decides has changed, and waking it for every page costs a switch
        // and the lock every finishing worker waits for.
        if (!current || was_dry || sh->in_flight < concurrency ||
            (!sh->popping && reserve_short(sh->dispatch.startable()))) {
          sh->changed.notify_all();
        }
      }
    });
  };
  // Asks the writer for up to `n` URLs, passing over hosts with enough out,
  // on a thread of its own: the workers go on meanwhile. Under sh->mu.
  auto ask = [&](std::size_t n) {
    sh->popping = true;
    sh->finishes_when_asked = sh->finishes;
    // Sitemap-only URLs never share a pop with URLs found by links, so they
    // wait while any of those is queued, and take slots that would idle
    // otherwise, but not while a start URL is out: fetched before the start
    // page's links are stored, a sitemap-only page linking back up would
    // become its own section's parent. With a URL limit the URLs deeper than
    // one below the shallowest page out also wait (that page may link to
    // them, making them shallower), sitemap-only ones among them: the limit
    // goes to the shallowest pages.
    std::uint32_t deep_from = sitemap::kSitemapOnlyDepth;
    const bool limit_hold = c.max_urls.has_value() && !sh->linked_out.empty();
    if (limit_hold) deep_from = std::min<std::uint32_t>(deep_from, sh->linked_out.begin()->first + 2);
    const bool hold = limit_hold || (!sh->linked_out.empty() && sh->linked_out.begin()->first == 0);
    popper_->spawn([sh, ctx = ctx_, n, per_host = sh->dispatch.per_host_out_limit(),
                    out = sh->dispatch.out_by_host(), deep_from, hold]() mutable {
      Result<std::vector<models::FrontierItem>> popped =
          frontier::pop_frontier(ctx->store(), n, per_host, std::move(out), deep_from, hold);
      std::vector<Dispatch::Arriving> arrived;
      if (popped.has_value()) {
        arrived.reserve(popped->size());
        for (models::FrontierItem& item : *popped) arrived.push_back(sh->dispatch.arriving(std::move(item)));
      }
      std::lock_guard lock(sh->mu);
      sh->popping = false;
      sh->changed.notify_all();
      if (!popped.has_value()) {
        sh->failure = std::move(popped).error();
        return;
      }
      // The writer had nothing to hand out, and no worker finished since the
      // pop was sent (one that did may have queued more): asking again would
      // find nothing. A shorter answer than asked says less: the rows marked
      // ahead may serve a pop in part while more wait in the file, and the
      // URLs below may be dropped from it, so that taking it for the end left
      // the file's rows queued in a run that ended "completed".
      if (arrived.empty() && sh->finishes == sh->finishes_when_asked) sh->dry = true;
      // A URL whose answer a redirect chain gave while its rows waited in the
      // writer's bulk lane was still queued when popped: its rows are on their
      // way, so it is not fetched again.
      std::erase_if(arrived, [&](const Dispatch::Arriving& a) { return ctx->take_stored_from_chain(a.item); });
      for (const Dispatch::Arriving& a : arrived) {
        if (found_by_links(a.item)) ++sh->linked_out[a.item.depth.value_or(0)];
      }
      sh->dispatch.add(std::move(arrived));
    });
  };
  // Whatever way the phase ends, no worker starts another URL after it.
  struct Closing {
    Shared& sh;
    ~Closing() {
      std::lock_guard lock(sh.mu);
      sh.closing = true;
    }
  } closing{*sh};

  // A stop wakes the loop at once (the waker before the lock, as it asks).
  rt::detail::CancelWaker stop_waker(control_.cancel(), sh->mu, sh->changed);
  std::unique_lock lock(sh->mu);
  for (;;) {
    if (control_.is_stopped()) break;
    if (control_.is_paused()) {
      // Workers finish the URL they hold and take no other meanwhile.
      lock.unlock();
      control_.wait_while_paused();
      lock.lock();
      continue;
    }
    if (sh->failure) return std::move(*sh->failure);

    // A worker for every free slot that a URL can fill now.
    while (sh->in_flight < concurrency) {
      auto item = next_url();
      if (!item) break;
      start(std::move(*item));
    }
    // Ask for more when slots are free that nothing buffered can fill, or
    // as soon as the reserve is short (a pop the writer's rows marked ahead
    // can serve is answered at once), so that it never runs out.
    const std::size_t buffered = sh->dispatch.buffered();
    const std::size_t startable = sh->dispatch.startable();
    if (!sh->popping && !sh->dry && !sh->limit_reached && !control_.is_stopped() && !sh->dispatch.full()) {
      const std::size_t free = concurrency - sh->in_flight;
      const std::size_t want = free + reserve;
      const std::size_t n = std::min(frontier::kRefillBatch, std::max(want - std::min(startable, want), free));
      if (n > 0 && (free > 0 || reserve_short(startable))) {
        if (c.max_urls && ctx_->internal_crawled().load() + sh->in_flight >= *c.max_urls) {
          sh->limit_reached = true;
        } else {
          ask(n);
        }
      }
    }

    if (sh->in_flight == 0 && !sh->popping && (buffered == 0 || sh->limit_reached || control_.is_stopped())) break;
    // Wait for a worker or the pop to change something, or, while slots are
    // free and a host holds its URLs back, for the first such host to come
    // out of its spacing. No deadline of its own otherwise: every worker's
    // waits are bounded by the fetch time-outs and the writer's progress.
    const std::optional<Clock::time_point> wake =
        sh->in_flight < concurrency && !sh->limit_reached ? sh->dispatch.next_free() : std::nullopt;
    const std::uint64_t finishes = sh->finishes, pauses = sh->pauses;
    const bool popping = sh->popping, limit = sh->limit_reached;
    auto moved = [&] {
      return sh->finishes != finishes || sh->pauses != pauses || sh->popping != popping ||
             sh->limit_reached != limit || sh->failure || control_.is_stopped();
    };
    if (wake) {
      sh->changed.wait_until(lock, *wake, moved);
    } else {
      sh->changed.wait(lock, moved);
    }
  }
  // Drain: a stopped run finishes the exchanges under way, and every fetch
  // still waiting (at a gate, between attempts) gives up at once; those URLs,
  // and the URLs popped and not started, go back into the queue when the
  // run closes.
  sh->closing = true;
  sh->changed.wait(lock, [&] { return sh->in_flight == 0 && !sh->popping; });
  crawling_ = Clock::now() - crawling;
  saturated_ = sh->saturated;
  if (sh->failure) return std::move(*sh->failure);

  if (control_.is_stopped()) return FinishReason::Stopped;
  return sh->limit_reached ? FinishReason::UrlLimit : FinishReason::Completed;
}

Status Loop::close(FinishReason reason) {
  pump_->abort();
  flush_url_events(*ctx_, *sink_);
  if (renderer_) renderer_->close();
  PW_TRY_VOID(ctx_->store().send(WriteOp::RequeueFetching{}), "");
  PW_TRY_VOID(ctx_->store().set_meta(std::string(kUnrenderedMetaKey), std::to_string(ctx_->unrendered().load())),
              "");
  PW_TRY_VOID(ctx_->store().set_meta("status", reason == FinishReason::Stopped ? "stopped" : "completed"),
              "");
  PW_TRY_VOID(ctx_->store().set_meta("finished_at", std::to_string(storage::now_unix())), "");
  return ctx_->store().flush();
}

void Loop::shut_down() {
  if (ctx_) {
    ctx_->abort.cancel();
    ctx_->waits.cancel();
  }
  if (pump_) pump_->abort();
  if (pool_) pool_->join();
  if (popper_) popper_->join();
  if (renderer_) renderer_->close();
}

void Loop::record_failure() {
  if (!running_written_) return;
  const Store& w = writer();
  // Best effort: when the writer itself has failed these fail too.
  if (ctx_) (void)w.set_meta(std::string(kUnrenderedMetaKey), std::to_string(ctx_->unrendered().load()));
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
