/*
 * Holds the crawl context's share of the work between fetching a URL and storing it. The counts
 * read from the crawl file are the baseline that a resumed run's limits and totals start from.
 * Redirect targets all go through classify with the same arguments, so the ids, the
 * stored-from-chain marks and the chain's end item agree on one URL text. HTML goes to
 * process_page either as the response sent it or as the browser rendered it, with a failed render
 * falling back to the response. Finished URLs gather in a list under url_events_mu until a flush
 * hands them to the sink as one event.
 */
#include "pagewick_core/crawler/context.h"

#include <algorithm>
#include <charconv>

#include "pagewick_core/crawler/classify.h"
#include "pagewick_core/crawler/page_processing.h"
#include "pagewick_core/parser/html.h"

namespace pagewick_core::crawler {

// The extractor range is a prefix test: ';' directly follows ':' in ASCII, so "ai:x" falls inside
// it and "aim" does not. DISTINCT counts a page with three such extractions once.
Result<HeldCounts> read_held_counts(storage::Db& db) {
  // One statement, so the four figures are of one moment of the file.
  PW_TRY(storage::Stmt stmt,
         db.prepare("SELECT"
                    " (SELECT COUNT(*) FROM urls WHERE status IN ('done', 'error')),"
                    " (SELECT COUNT(*) FROM urls WHERE status IN ('done', 'error') AND is_internal = 1),"
                    " (SELECT COUNT(*) FROM urls WHERE status = 'error'),"
                    " (SELECT COUNT(DISTINCT url_id) FROM extractions WHERE extractor >= 'ai:' AND extractor < 'ai;'),"
                    " (SELECT value FROM crawl_meta WHERE key = ?1)"),
         "counting what the crawl file holds");
  stmt.bind(1, kUnrenderedMetaKey);
  PW_TRY(bool row, stmt.step(), "counting what the crawl file holds");
  HeldCounts held;
  if (!row) return held;
  auto count = [&](int col) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, stmt.column_int64(col))); };
  held.crawled = count(0);
  held.internal_crawled = count(1);
  held.errors = count(2);
  held.ai_pages = count(3);
  // Written by this program as a decimal; anything else counts none.
  if (stmt.column_type(4) == storage::ColumnType::text) {
    const std::string_view text = stmt.column_text(4);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be a number: "12x" parses as 12 but stops before the end, so it is
    // ignored, as are an empty text and a value too big for 64 bits.
    if (ec == std::errc{} && end == text.data() + text.size()) held.unrendered = n;
  }
  return held;
}

// A redirect adds no depth: from an item at depth 2, each hop's target is registered at depth 2 as
// well.
Result<std::vector<std::int64_t>> Ctx::redirect_target_ids(const models::FrontierItem& item,
                                                           const std::vector<fetcher::Hop>& hops) {
  std::vector<models::NewUrl> targets;
  targets.reserve(hops.size());
  for (const fetcher::Hop& hop : hops) {
    targets.push_back(classify(config, hop.to, models::LinkKind::Anchor, item.depth,
                               models::DiscoveredVia::Redirect, false));
  }
  return frontier::ensure_url_ids(*this, std::move(targets));
}

// True only for a target that is in scope, that classify would queue, and whose URL the rewriting
// leaves as it is.
bool Ctx::stores_hop_from_chain(const models::FrontierItem& item, const url::Url& target) {
  const models::NewUrl u =
      classify(config, target, models::LinkKind::Anchor, item.depth, models::DiscoveredVia::Redirect, false);
  // A URL the rewriting changes is stored as another text than was asked.
  return u.is_internal && u.queue && u.url == target.href();
}

// The caller supplies the id; the URL is the rewritten text, and the depth is that of the item
// that started the chain.
models::FrontierItem Ctx::chain_end_item(const models::FrontierItem& item, const url::Url& target, std::int64_t id) {
  models::NewUrl u =
      classify(config, target, models::LinkKind::Anchor, item.depth, models::DiscoveredVia::Redirect, false);
  return models::FrontierItem{id, std::move(u.url), u.depth, u.type, u.is_internal};
}

void Ctx::hop_stored_from_chain(const models::FrontierItem& item, const url::Url& target) {
  // By the text redirect_target_ids registers it under: the id is not known yet.
  std::string text =
      classify(config, target, models::LinkKind::Anchor, item.depth, models::DiscoveredVia::Redirect, false).url;
  std::lock_guard lock(chain_mu_);
  chain_stored_.insert(std::move(text));
}

// Erasing consumes the mark, so a second call for the same URL returns false unless it was marked
// again. The pop thread calls this while holding the dispatch lock, so code holding chain_mu_ must
// never take that lock.
bool Ctx::take_stored_from_chain(const models::FrontierItem& item) {
  std::lock_guard lock(chain_mu_);
  return chain_stored_.erase(item.url) > 0;
}

namespace {

std::optional<std::string> budget_cut(bool cut) {
  return cut ? std::optional<std::string>(kCutByParseBudget) : std::nullopt;
}

}  // namespace

// Returns why the stored content was cut short, or nullopt when it was not. outcome.text must hold
// a value: it is dereferenced unchecked, and body stays a reference into outcome.
Result<std::optional<std::string>> Ctx::process_html(const models::FrontierItem& item, const url::Url& page_url,
                                                     fetcher::FetchOutcome& outcome) {
  std::string& body = *outcome.text;
  if (!renderer || !item.is_internal) {
    PW_TRY(const bool cut, process_page(*this, item, page_url, body, outcome, {}), "");
    return budget_cut(cut);
  }

  // The raw page's facts are taken before rendering, in a block of their own, so that the parse
  // budget's share is given back before the browser is waited for.
  std::optional<render::RenderDiff> raw;
  {
    const std::optional<rt::ByteBudget::Lease> share = parse_budget.acquire(body.size(), waits);
    raw = render::RenderDiff::from_raw(parser::html::parse_document(body, page_url));
  }
  const render::imp::RenderOptions options{collect_custom_js(config.config.custom_js),
                                           config.config.audit_accessibility, config.config.audit_mobile};
  // A stop request cancels waits, whereas shut_down also cancels abort; passing abort here keeps a
  // mere stop from cutting off a render under way.
  Result<render::imp::RenderedPage> rendered = renderer->render(page_url, options, abort);
  // A run that gives up on its workers stores nothing more; the URL goes back
  // into the queue.
  if (!rendered.has_value() && rendered.error().kind() == ErrorKind::cancelled) return std::move(rendered).error();
  if (!rendered.has_value()) {
    // Relaxed is enough for a plain tally that orders no other data.
    unrendered_.fetch_add(1, std::memory_order_relaxed);
    RenderFacts failed;
    failed.render_error = rendered.error().chain();
    PW_TRY(const bool cut, process_page(*this, item, page_url, body, outcome, failed), "");
    return budget_cut(cut);
  }

  render::imp::RenderedPage& page = *rendered;
  RenderFacts facts;
  facts.js_errors = std::move(page.js_errors);
  facts.js_redirect = std::move(page.final_url);
  facts.raw = raw;
  facts.mobile = page.mobile;
  // The record holds only the DOM's first part: the page says so beside the
  // response's mark, as a render that did not wholly succeed.
  std::optional<std::string> dom_cut;
  if (page.html_truncated) {
    dom_cut = rendered_dom_cut(fetcher().settings().max_response_bytes);
    facts.render_error = dom_cut;
  }
  // Counted before a failed audit's row is appended below, which would otherwise pass for a
  // violation. Impacts critical, serious and minor give 3 violations, 1 critical and 1 serious.
  for (const render::AxeViolation& v : page.violations) {
    ++facts.a11y_violations;
    facts.a11y_critical += v.impact == "critical";
    facts.a11y_serious += v.impact == "serious";
  }
  // A failed audit is stored as such, so that "no rows" keeps meaning "clean".
  if (page.accessibility_error) page.violations.push_back(render::failed_audit_row(*page.accessibility_error));
  if (!page.violations.empty()) {
    PW_TRY_VOID(store().send(storage::writer::WriteOp::ReplaceAccessibility{
                    accessibility_rows(page.violations, item.id)}),
                "");
  }
  PW_TRY(const bool cut, process_page(*this, item, page_url, page.html, outcome, facts,
                                      custom_js_rows(page.snippet_results, item.id)),
         "");
  // When both the DOM and the parse were cut, the DOM's message is the one returned.
  if (dom_cut) return dom_cut;
  return budget_cut(cut);
}

void Ctx::url_done(const models::FrontierItem& item, const fetcher::FetchOutcome& outcome) {
  push_url_event(*this, events::UrlDone{item.id, item.url, own_status(outcome), outcome.content_type,
                                        outcome.response_ms});
}

void push_url_event(Ctx& ctx, events::UrlDone done) {
  std::lock_guard lock(ctx.url_events_mu);
  ctx.url_events.push_back(std::move(done));
}

// The list is swapped out under the lock and emitted after it is released, so a slow sink never
// blocks workers reporting their URLs. An empty list emits nothing.
void flush_url_events(Ctx& ctx, events::EventSink& sink) {
  std::vector<events::UrlDone> urls;
  {
    std::lock_guard lock(ctx.url_events_mu);
    if (ctx.url_events.empty()) {
      return;
    }
    urls.swap(ctx.url_events);
  }
  sink.emit(events::CrawlEvent::Urls{std::move(urls)});
}

}  // namespace pagewick_core::crawler
