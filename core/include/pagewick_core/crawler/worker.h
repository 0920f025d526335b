#pragma once
// The fetch worker: carries one frontier URL from "fetching" to its final
// status. It checks robots.txt (internal URLs only), fetches with redirects
// and retries, registers the redirect targets, and sends, in this order:
// EnsureUrls (through the context, when there were hops), PutRedirects,
// PutHostMeta (HSTS), PutResponse, then the page's own operations (HTML
// only), and last SetUrlStatus; the finished-URL event is pushed just before
// SetUrlStatus. Fetch problems are stored as data; only a writer failure or
// a failing step whose answer is needed makes process_url fail. Where a
// chain ends at a URL the crawl would fetch, that answer is stored as the
// URL's own fetch (before the fetched URL's rows), and the URL is not asked
// again. Each row carries the headers of its own URL's answer.
//
// Thread-safe: up to `concurrency` workers run at once over one context.

#include <atomic>
#include <cstdint>

#include "pagewick_core/config.h"
#include "pagewick_core/crawler/fetcher.h"
#include "pagewick_core/crawler/render.h"
#include "pagewick_core/crawler/robots.h"
#include "pagewick_core/error.h"
#include "pagewick_core/models.h"
#include "pagewick_core/rt/cancellation.h"
#include "pagewick_core/storage/writer.h"

namespace pagewick_core::crawler {

// What a fetch worker uses of its crawl run; the run's context implements
// it. Besides the shared parts (fetcher, robots cache, writer, counters) it
// carries the steps that belong to the crawl loop and to page processing.
class WorkerContext {
 public:
  virtual ~WorkerContext() = default;

  virtual const fetcher::Fetcher& fetcher() const = 0;
  virtual robots::RobotsCache& robots() = 0;
  virtual const storage::writer::Store& store() const = 0;
  // Ends the worker's waits (politeness gates, pauses between attempts) on
  // stop; a URL whose fetch was waiting goes back into the queue.
  virtual const rt::CancellationToken& cancel() const = 0;

  virtual std::atomic<std::uint64_t>& crawled() = 0;
  virtual std::atomic<std::uint64_t>& internal_crawled() = 0;
  virtual std::atomic<std::uint64_t>& errors() = 0;

  // Classifies every hop's target as a redirect found on `item` and gives
  // their URL ids, one per hop in order, after the writer has them.
  virtual Result<std::vector<std::int64_t>> redirect_target_ids(const models::FrontierItem& item,
                                                                const std::vector<fetcher::Hop>& hops) = 0;
  // Whether a URL of a redirect chain, whose answer the fetch of `item`
  // receives, is stored from that answer instead of being fetched again: an
  // internal URL the crawl would queue, as the chain asked it. By default
  // none is.
  virtual bool stores_hop_from_chain(const models::FrontierItem& /*item*/, const url::Url& /*target*/) {
    return false;
  }
  // The frontier item of the URL `target` a chain of `item` ended at, as it
  // would be popped: the chain's depth, its provisional type.
  virtual models::FrontierItem chain_end_item(const models::FrontierItem& item, const url::Url& target,
                                              std::int64_t id) {
    return models::FrontierItem{id, target.href(), item.depth, models::ResourceType::Html, true};
  }
  // Called for each URL of a chain whose row the chain gives (a middle URL
  // or the end it asked as their own fetches would, a target robots.txt
  // blocks) before any of the chain's URLs is registered: the loop does not
  // start such a URL, even when a pop takes it before the rows are written.
  virtual void hop_stored_from_chain(const models::FrontierItem& /*item*/, const url::Url& /*target*/) {}
  // Told when the fetch of `item` begins (true) and ends (false) a pause
  // between attempts, in which it holds no request to its host.
  virtual void retry_wait(const models::FrontierItem& /*item*/, bool /*waiting*/) {}
  // The run's memory of redirect answers; none: every hop is requested.
  virtual fetcher::RedirectMemo* redirect_memo() { return nullptr; }
  // An HTML page whose body was read: rendering (when the run renders) and
  // page processing, with their write operations. Answers the response's cut
  // mark when the page record holds only a part of the page (the rendered
  // DOM was cut at the size cap, the parse budget cut the text), else none.
  // The body may be changed while the page is parsed, and holds what it
  // held again when this returns.
  virtual Result<std::optional<std::string>> process_html(const models::FrontierItem& item,
                                                          const url::Url& page_url,
                                                          fetcher::FetchOutcome& outcome) = 0;
  // Buffers the finished URL for the user interface.
  virtual void url_done(const models::FrontierItem& item, const fetcher::FetchOutcome& outcome) = 0;
};

// The error text stored for an internal URL robots.txt disallows.
inline constexpr std::string_view kBlockedByRobots = "Blocked by robots.txt";
// The error text of a page whose analysis covers only a part of it: the
// parse budget cut the text (links, headings and text past the cut are not
// in the page record).
inline constexpr std::string_view kCutByParseBudget = "page cut by the parse budget";
// The mark of a page whose rendered DOM was longer than the size cap and was
// cut there: "rendered DOM cut at 5 MiB".
std::string rendered_dom_cut(std::uint64_t max_response_bytes);

// A URL's own status: that of the first response, a redirect's 3xx.
std::optional<std::uint16_t> own_status(const fetcher::FetchOutcome& outcome);
// Where a redirecting URL's chain ended: the last response's status, none
// when the URL did not redirect or no final response came (a loop, a cut
// chain, a failed hop, a target robots.txt disallows).
std::optional<std::uint16_t> final_status(const fetcher::FetchOutcome& outcome);

// Processes one URL. Fails when the writer cannot be reached, a context
// step fails, or the run was stopped while the fetch waited (the URL then
// stays "fetching" for the loop to put back in the queue).
Status process_url(WorkerContext& ctx, const models::FrontierItem& item);

// The task body: process_url, logging an error as "worker error: <chain>"
// at warning level under pagewick_core::crawler.
void crawl_worker(WorkerContext& ctx, const models::FrontierItem& item);

// Whether the fetch may skip the body and start with HEAD: external URLs,
// and internal images, style sheets, scripts, fonts and media.
bool is_head_first(const models::FrontierItem& item);

// The page scripts to run in a rendered page, as (name, script): those whose
// name and script are not blank, the name trimmed, in configuration order.
std::vector<std::pair<std::string, std::string>> collect_custom_js(const std::vector<config::CustomJs>& scripts);

// One accessibility row per violation, in order; tags joined with ",".
std::vector<models::AccessibilityRow> accessibility_rows(const std::vector<render::AxeViolation>& violations,
                                                         std::int64_t url_id);

}  // namespace pagewick_core::crawler
