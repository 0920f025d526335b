#pragma once
// The crawl context: what one crawl run shares between its loop, its fetch
// workers and its event pump, and the buffer of finished URLs the pump
// reports in batches.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pagewick_core/config.h"
#include "pagewick_core/crawler/ai.h"
#include "pagewick_core/crawler/fetcher.h"
#include "pagewick_core/crawler/frontier.h"
#include "pagewick_core/crawler/page_processing.h"
#include "pagewick_core/crawler/render.h"
#include "pagewick_core/crawler/robots.h"
#include "pagewick_core/crawler/worker.h"
#include "pagewick_core/events.h"
#include "pagewick_core/rt/cancellation.h"
#include "pagewick_core/storage/writer.h"

namespace pagewick_core::crawler {

// What a crawl file holds from the earlier runs of its crawl. A run's limits
// and progress count the whole crawl, so a resumed crawl stops where one
// uninterrupted run would have.
struct HeldCounts {
  std::uint64_t crawled = 0;           // URLs fetched, answered or failed
  std::uint64_t internal_crawled = 0;  // of those, the internal ones
  std::uint64_t errors = 0;            // of those, the failed ones
  std::uint64_t ai_pages = 0;          // pages that were put to the AI
  std::uint64_t unrendered = 0;        // pages whose render failed (kUnrenderedMetaKey)
};

// The crawl_meta key of the pages whose render failed in the crawl's runs so
// far (a decimal count), written as each run ends: a crawl opened later
// says how many pages went unrendered without reading every page. A run
// killed before its end adds nothing.
inline constexpr std::string_view kUnrenderedMetaKey = "unrendered_pages";

// Counts them on a connection of the caller's (read only).
Result<HeldCounts> read_held_counts(storage::Db& db);

// One per run, shared by std::shared_ptr between the loop, the event pump
// and the worker tasks, which see it as their WorkerContext.
//
// Thread-safe: the members above the counters are set before the first
// worker starts and only read after (the robots cache and the renderer are
// thread-safe themselves); the counters are atomic and need no ordering
// among themselves; the URL cache and the URL-event buffer have a mutex
// each, never held across a wait.
class Ctx final : public WorkerContext {
 public:
  Ctx(config::CompiledConfig config, fetcher::Fetcher fetcher, storage::writer::Store store,
      robots::RobotsCache robots, std::shared_ptr<render::imp::Renderer> renderer,
      std::shared_ptr<ai::AiClient> ai = nullptr, HeldCounts held = {})
      : config(std::move(config)),
        renderer(std::move(renderer)),
        ai(std::move(ai)),
        held(held),
        ai_pages(held.ai_pages),
        fetcher_(std::move(fetcher)),
        store_(std::move(store)),
        robots_(std::move(robots)),
        crawled_(held.crawled),
        internal_crawled_(held.internal_crawled),
        errors_(held.errors),
        unrendered_(held.unrendered) {}

  const config::CompiledConfig config;
  const std::shared_ptr<render::imp::Renderer> renderer;  // null unless rendering
  const std::shared_ptr<ai::AiClient> ai;                  // null unless AI extraction is on
  // The counters below start from these: they count the whole crawl.
  const HeldCounts held;
  // Cancelled only when the loop gives up on its workers after an error:
  // renders and AI requests end early then.
  rt::CancellationToken abort;
  // Cancelled when the run stops or gives up on its workers: every wait of a
  // fetch (politeness gates, pauses between attempts) ends at once, and its
  // URL goes back into the queue. An exchange under way is not cut short.
  rt::CancellationToken waits;
  // Set by the loop before the first worker starts: told when a fetch
  // begins and ends a pause between attempts.
  std::function<void(const models::FrontierItem&, bool)> on_retry_wait;
  // The page bytes the workers parse at once (page_processing.h).
  rt::ByteBudget parse_budget{kParseBudgetBytes};
  std::atomic<std::uint64_t> ai_pages{0};
  frontier::GuardedUrlCache url_cache;
  std::mutex url_events_mu;
  std::vector<events::UrlDone> url_events;  // guarded by url_events_mu

  // ---- WorkerContext ----
  const fetcher::Fetcher& fetcher() const override { return fetcher_; }
  robots::RobotsCache& robots() override { return robots_; }
  // The run's one handle to the writer: the channel closes when the context goes.
  const storage::writer::Store& store() const override { return store_; }
  const rt::CancellationToken& cancel() const override { return waits; }
  std::atomic<std::uint64_t>& crawled() override { return crawled_; }
  std::atomic<std::uint64_t>& internal_crawled() override { return internal_crawled_; }
  std::atomic<std::uint64_t>& errors() override { return errors_; }
  // Targets are classified as anchors found one level below the item.
  Result<std::vector<std::int64_t>> redirect_target_ids(const models::FrontierItem& item,
                                                        const std::vector<fetcher::Hop>& hops) override;
  bool stores_hop_from_chain(const models::FrontierItem& item, const url::Url& target) override;
  models::FrontierItem chain_end_item(const models::FrontierItem& item, const url::Url& target,
                                      std::int64_t id) override;
  void hop_stored_from_chain(const models::FrontierItem& item, const url::Url& target) override;
  // Whether `id` was stored from a chain this run (the loop's check on a
  // popped URL); forgets it, since each id is popped at most once more.
  bool take_stored_from_chain(const models::FrontierItem& item);
  // Renders internal pages when the run renders, then page processing.
  Result<std::optional<std::string>> process_html(const models::FrontierItem& item, const url::Url& page_url,
                                                  fetcher::FetchOutcome& outcome) override;
  // Internal HTML pages whose render failed (the browser dead or closed among
  // the causes), held ones included: stored from their raw HTML.
  std::atomic<std::uint64_t>& unrendered() { return unrendered_; }
  void url_done(const models::FrontierItem& item, const fetcher::FetchOutcome& outcome) override;
  void retry_wait(const models::FrontierItem& item, bool waiting) override {
    if (on_retry_wait) on_retry_wait(item, waiting);
  }
  fetcher::RedirectMemo* redirect_memo() override { return &redirects_; }

 private:
  const fetcher::Fetcher fetcher_;
  const storage::writer::Store store_;
  robots::RobotsCache robots_;
  std::atomic<std::uint64_t> crawled_{0};           // URLs the workers finished, held ones included
  std::atomic<std::uint64_t> internal_crawled_{0};  // of those, the internal ones
  std::atomic<std::uint64_t> errors_{0};            // finished URLs whose fetch failed
  std::atomic<std::uint64_t> unrendered_{0};
  std::mutex chain_mu_;
  std::unordered_set<std::string> chain_stored_;  // URL texts as registered; guarded by chain_mu_
  fetcher::RedirectMemo redirects_;
};

// Buffers one finished URL (the fetch worker's report).
void push_url_event(Ctx& ctx, events::UrlDone done);
// Emits the buffered URLs as one Urls event, after releasing the buffer's
// lock; an empty buffer emits nothing.
void flush_url_events(Ctx& ctx, events::EventSink& sink);

}  // namespace pagewick_core::crawler
