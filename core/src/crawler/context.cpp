#include "pagewick_core/crawler/context.h"

#include "pagewick_core/crawler/classify.h"

namespace pagewick_core::crawler {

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

Status Ctx::process_html(const models::FrontierItem& /*item*/, const url::Url& /*page_url*/,
                         const fetcher::FetchOutcome& /*outcome*/) {
  return ok();
}

void Ctx::url_done(const models::FrontierItem& item, const fetcher::FetchOutcome& outcome) {
  push_url_event(*this, events::UrlDone{item.id, item.url, outcome.status, outcome.content_type,
                                        outcome.response_ms});
}

void push_url_event(Ctx& ctx, events::UrlDone done) {
  std::lock_guard lock(ctx.url_events_mu);
  ctx.url_events.push_back(std::move(done));
}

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
