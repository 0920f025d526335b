#include "pagewick_core/crawler/worker.h"

#include <algorithm>

#include "pagewick_core/log.h"
#include "pagewick_core/platform/memory.h"
#include "pagewick_core/url_norm.h"

namespace pagewick_core::crawler {
namespace {

using models::ResourceType;
using models::UrlStatus;
using storage::writer::WriteOp;

// A body this big may leave enough freed memory behind in the heaps, once
// its analysis is done, to be worth handing back to the system at once (not
// for every page: that costs more than the parse).
constexpr std::size_t kReturnMemoryAfterBytes = 1u << 20;
// Handed back only when the heaps hold this much free: a trim of every heap
// clears pages the next pages fault in again, and it holds up each heap's
// allocations meanwhile (on openjdk's javadoc, trimming after every such
// page cost a tenth of the crawl's processor time, for resident memory the
// next big pages took again anyway).
constexpr std::size_t kReturnMemoryOverFreeBytes = 16u << 20;

void return_memory_after_big_page() {
  const std::optional<std::size_t> free = platform::heap_free_bytes();
  if (!free || *free >= kReturnMemoryOverFreeBytes) platform::return_free_memory();
}

Status set_status(const WorkerContext& ctx, std::int64_t id, UrlStatus status, std::optional<ResourceType> type) {
  return ctx.store().send(WriteOp::SetUrlStatus{id, status, type});
}

// What a redirect answered, read as a fetch reads its headers: the
// redirecting URL's own answer.
fetcher::FetchOutcome redirect_answer(const fetcher::Hop& hop) {
  fetcher::FetchOutcome answer;
  answer.status = hop.status;
  fetcher::read_headers(hop.head, answer);
  return answer;
}

// A row's headers are those of the URL's own answer.
void put_headers(models::ResponseRow& row, const fetcher::FetchOutcome& own) {
  row.content_type = own.content_type;
  if (own.content_length) {
    row.content_length = static_cast<std::int64_t>(std::min<std::uint64_t>(*own.content_length, INT64_MAX));
  }
  row.x_robots_tag = own.x_robots_tag;
  row.last_modified = own.last_modified;
  row.x_content_type_options = own.x_content_type_options;
  row.x_frame_options = own.x_frame_options;
  row.content_security_policy = own.content_security_policy;
  row.referrer_policy = own.referrer_policy;
}

models::ResponseRow response_row(const models::FrontierItem& item, const fetcher::FetchOutcome& o,
                                 const fetcher::FetchOutcome& own, std::optional<std::int64_t> final_url_id,
                                 std::uint64_t max_response_bytes) {
  models::ResponseRow row;
  row.url_id = item.id;
  row.status_code = own_status(o);
  row.final_url_id = final_url_id;
  row.final_status_code = final_status(o);
  row.redirect_count = static_cast<std::uint32_t>(o.hops.size());
  put_headers(row, own);
  row.error = o.error;
  // A cut body is still analysed, but the row must not pass for a whole one;
  // the page did answer, so the note is no error.
  if (o.truncated) row.cut = fetcher::body_cut_error(max_response_bytes);
  row.html_gz = o.html_gz;
  row.response_ms = o.response_ms;
  row.ttfb_ms = o.ttfb_ms;
  return row;
}

// A URL robots.txt disallows: settled without a request.
Status store_blocked(const WorkerContext& ctx, std::int64_t id) {
  models::ResponseRow blocked;
  blocked.url_id = id;
  blocked.error = std::string(kBlockedByRobots);
  PW_TRY_VOID(ctx.store().send(WriteOp::PutResponse{std::make_unique<models::ResponseRow>(std::move(blocked))}), "");
  return set_status(ctx, id, UrlStatus::Skipped, std::nullopt);
}

// The URLs in the middle of a chain answered this fetch already: hop i
// went to the URL that answered hop i + 1. Each that the crawl would fetch
// and this fetch asked as its own fetch would (the run's redirect memo
// gives each such row to one fetch) gets its row, its own rest of the chain
// and its final status from that answer, so a long chain costs about one
// request per hop instead of each hop being crawled again with the rest of
// the chain behind it.
Status store_chain_hops(WorkerContext& ctx, const models::FrontierItem& item, const fetcher::FetchOutcome& outcome,
                        const std::vector<std::int64_t>& ids) {
  const std::vector<fetcher::Hop>& hops = outcome.hops;
  const std::size_t n = std::min(ids.size(), hops.size());
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const url::Url& target = hops[i].to;
    if (ids[i] == item.id || !hops[i + 1].own_row) continue;
    std::vector<models::RedirectRow> rows;
    for (std::size_t j = i + 1; j < n; ++j) {
      rows.push_back({ids[i], ids[j], static_cast<std::uint32_t>(j - i), hops[j].status});
    }
    PW_TRY_VOID(ctx.store().send(WriteOp::PutRedirects{std::move(rows)}), "");
    models::ResponseRow row;
    row.url_id = ids[i];
    row.status_code = hops[i + 1].status;
    put_headers(row, redirect_answer(hops[i + 1]));
    row.final_url_id = ids[n - 1];
    row.redirect_count = static_cast<std::uint32_t>(n - 1 - i);
    row.final_status_code = final_status(outcome);
    // A loop goes on from here too; a chain cut for its length may end
    // further on than it did from the start, so that error is not copied.
    const bool loop = outcome.error == "redirect loop";
    if (loop) row.error = outcome.error;
    PW_TRY_VOID(ctx.store().send(WriteOp::PutResponse{std::make_unique<models::ResponseRow>(std::move(row))}), "");
    ctx.crawled().fetch_add(1, std::memory_order_relaxed);
    ctx.internal_crawled().fetch_add(1, std::memory_order_relaxed);
    if (loop) ctx.errors().fetch_add(1, std::memory_order_relaxed);
    models::FrontierItem hop_item = item;
    hop_item.id = ids[i];
    hop_item.url = target.href();
    fetcher::FetchOutcome hop_outcome;
    hop_outcome.status = hops[i + 1].status;
    ctx.url_done(hop_item, hop_outcome);
    // Every URL of a loop ends as the one fetched does.
    PW_TRY_VOID(set_status(ctx, ids[i], loop ? UrlStatus::Error : UrlStatus::Done, std::nullopt), "");
  }
  return ok();
}

}  // namespace

std::optional<std::uint16_t> own_status(const fetcher::FetchOutcome& outcome) {
  return outcome.hops.empty() ? outcome.status : std::optional<std::uint16_t>(outcome.hops.front().status);
}

std::optional<std::uint16_t> final_status(const fetcher::FetchOutcome& outcome) {
  // A target robots.txt kept the chain from asking answered nothing.
  if (outcome.hops.empty() || outcome.error || outcome.hop_blocked) return std::nullopt;
  return outcome.status;
}

bool is_head_first(const models::FrontierItem& item) {
  if (!item.is_internal) return true;
  switch (item.type) {
    case ResourceType::Image:
    case ResourceType::Css:
    case ResourceType::Js:
    case ResourceType::Font:
    case ResourceType::Media:
      return true;
    default:
      return false;
  }
}

namespace {

// Stores what a URL's own fetch answered: the HSTS of its host, its
// response row, its page when the body was read, the finished-URL event and
// its status. `outcome`'s hops are stored already; `own` is the URL's own
// answer (the first redirect's when it redirected).
Status store_answer(WorkerContext& ctx, const models::FrontierItem& item, const url::Url& url,
                    fetcher::FetchOutcome& outcome, const fetcher::FetchOutcome& own,
                    std::optional<std::int64_t> final_url_id) {
  ctx.crawled().fetch_add(1, std::memory_order_relaxed);
  if (item.is_internal) ctx.internal_crawled().fetch_add(1, std::memory_order_relaxed);
  if (outcome.error) ctx.errors().fetch_add(1, std::memory_order_relaxed);

  if (item.is_internal && url.scheme() == "https" && own.strict_transport_security) {
    PW_TRY_VOID(ctx.store().send(WriteOp::PutHostMeta{url_norm::host_of(url), "hsts", *own.strict_transport_security}),
                "");
  }

  ResourceType type = item.type;
  if (outcome.status && *outcome.status >= 200 && *outcome.status <= 299 && outcome.content_type) {
    type = ResourceType::from_content_type(*outcome.content_type);
  }
  const std::uint64_t cap = ctx.fetcher().settings().max_response_bytes;
  models::ResponseRow row = response_row(item, outcome, own, final_url_id, cap);
  PW_TRY_VOID(ctx.store().send(WriteOp::PutResponse{std::make_unique<models::ResponseRow>(row)}), "");

  if (outcome.text) {
    const url::Url& page_url = outcome.final_url ? *outcome.final_url : url;
    PW_TRY(std::optional<std::string> cut, ctx.process_html(item, page_url, outcome), "");
    // The page record holds only a part of the page: the response says so,
    // as it does for a cut body.
    if (cut && !row.cut) {
      row.cut = std::move(cut);
      PW_TRY_VOID(ctx.store().send(WriteOp::PutResponse{std::make_unique<models::ResponseRow>(std::move(row))}), "");
    }
  }
  fetcher::FetchOutcome event;
  event.status = own_status(outcome);
  event.content_type = own.content_type;
  event.response_ms = outcome.response_ms;
  ctx.url_done(item, event);
  return set_status(ctx, item.id, outcome.error ? UrlStatus::Error : UrlStatus::Done, type);
}

// The URL a chain ended at, whose answer the chain took as its own fetch
// (it would be queued, robots.txt lets it be fetched): stored from that
// answer, at the depth of the URL that redirected to it, and not fetched
// again when popped.
Status store_chain_end(WorkerContext& ctx, const models::FrontierItem& item, fetcher::FetchOutcome& end,
                       std::int64_t id) {
  const url::Url& target = *end.final_url;
  return store_answer(ctx, ctx.chain_end_item(item, target, id), target, end, end, std::nullopt);
}

}  // namespace

Status process_url(WorkerContext& ctx, const models::FrontierItem& item) {
  auto parsed = url::parse(item.url);
  if (!parsed.has_value()) return set_status(ctx, item.id, UrlStatus::Error, std::nullopt);
  const url::Url url = std::move(parsed).value();

  // Only internal URLs obey robots.txt; every URL waits its origin's Crawl-delay.
  const auto robots = ctx.robots().get(url);
  if (item.is_internal && !robots->allows(url)) return store_blocked(ctx, item.id);

  fetcher::FetchRun run;
  run.cancel = ctx.cancel();
  // A redirect leads where the URL's own robots test would: the hops of an
  // internal URL obey their target's robots.txt, and every hop waits out
  // its own host's Crawl-delay. Where a chain ends at a URL the crawl would
  // fetch for its page, that answer is its fetch.
  run.hop_rules = [&](const url::Url& target) {
    const auto rules = ctx.robots().get(target);
    const bool allows = rules->allows(target);
    const bool read_page = allows && ctx.stores_hop_from_chain(item, target);
    return fetcher::HopRules{!item.is_internal || allows, rules->crawl_delay, read_page};
  };
  run.on_retry_wait = [&](bool waiting) { ctx.retry_wait(item, waiting); };
  run.redirects = ctx.redirect_memo();
  auto fetched = ctx.fetcher().fetch(url, is_head_first(item), robots->crawl_delay, run);
  if (!fetched) return Error::cancelled("fetch of " + item.url + " stopped with the run");
  fetcher::FetchOutcome& outcome = *fetched;
  // The chain that took this URL's answer stores its row.
  if (outcome.page_elsewhere) return ok();

  // Every hop of a chain is stored under the URL that was fetched.
  std::optional<std::int64_t> final_url_id;
  if (!outcome.hops.empty()) {
    // The URLs whose rows this chain gives are told before any is
    // registered, so that no pop that takes one fetches it again.
    const std::vector<fetcher::Hop>& hops = outcome.hops;
    for (std::size_t i = 0; i + 1 < hops.size(); ++i) {
      if (hops[i + 1].own_row) ctx.hop_stored_from_chain(item, hops[i].to);
    }
    if (outcome.hop_blocked || outcome.end_page) ctx.hop_stored_from_chain(item, hops.back().to);
    PW_TRY(const auto ids, ctx.redirect_target_ids(item, outcome.hops), "registering redirect targets");
    std::vector<models::RedirectRow> rows;
    for (std::size_t i = 0; i < std::min(ids.size(), outcome.hops.size()); ++i) {
      rows.push_back({item.id, ids[i], static_cast<std::uint32_t>(i + 1), outcome.hops[i].status});
    }
    if (!rows.empty()) PW_TRY_VOID(ctx.store().send(WriteOp::PutRedirects{std::move(rows)}), "");
    if (!ids.empty()) final_url_id = ids.back();
    PW_TRY_VOID(store_chain_hops(ctx, item, outcome, ids), "");
    // The target the chain did not request says why, and is not fetched when popped.
    if (outcome.hop_blocked && !ids.empty() && ids.back() != item.id) {
      PW_TRY_VOID(store_blocked(ctx, ids.back()), "");
    }
    if (outcome.end_page && ids.size() == outcome.hops.size() && ids.back() != item.id) {
      PW_TRY_VOID(store_chain_end(ctx, item, *outcome.end_page, ids.back()), "");
    }
  }
  const bool big = outcome.text && outcome.text->size() >= kReturnMemoryAfterBytes;
  Status stored = outcome.hops.empty()
                      ? store_answer(ctx, item, url, outcome, outcome, final_url_id)
                      : store_answer(ctx, item, url, outcome, redirect_answer(outcome.hops.front()), final_url_id);
  fetched.reset();
  if (big) return_memory_after_big_page();
  return stored;
}

std::string rendered_dom_cut(std::uint64_t max_response_bytes) {
  // The body's mark names the size the same way.
  return "rendered DOM" + fetcher::body_cut_error(max_response_bytes).substr(std::string_view("body").size());
}

std::vector<std::pair<std::string, std::string>> collect_custom_js(const std::vector<config::CustomJs>& scripts) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const config::CustomJs& js : scripts) {
    const std::string_view name = url_norm::trim_white_space(js.name);
    if (!name.empty() && !url_norm::trim_white_space(js.script).empty()) out.emplace_back(name, js.script);
  }
  return out;
}

std::vector<models::AccessibilityRow> accessibility_rows(const std::vector<render::AxeViolation>& violations,
                                                         std::int64_t url_id) {
  std::vector<models::AccessibilityRow> rows;
  rows.reserve(violations.size());
  for (const render::AxeViolation& v : violations) {
    std::string tags;
    for (const std::string& tag : v.tags) tags.append(tags.empty() ? "" : ",").append(tag);
    rows.push_back({url_id, v.id, v.impact, v.help, v.nodes, std::move(tags)});
  }
  return rows;
}

void crawl_worker(WorkerContext& ctx, const models::FrontierItem& item) {
  const Status st = process_url(ctx, item);
  if (st.has_value()) return;
  // A stop ends the waits of the fetches under way: no fault of the worker.
  if (st.error().kind() == ErrorKind::cancelled) {
    log::get("pagewick_core::crawler")->debug("worker error: {}", st.error().chain());
    return;
  }
  log::get("pagewick_core::crawler")->warn("worker error: {}", st.error().chain());
}

}  // namespace pagewick_core::crawler
