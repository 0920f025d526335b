#pragma once
// Link classification and indexability. Every URL found after the start
// URLs (links, redirect and meta-refresh targets, sitemap entries) passes
// through classify, which rewrites it, tells whether it is internal, gives it
// a provisional type and a depth, and decides whether it is queued for
// fetching or only recorded (stored "skipped"). apply_indexability decides
// whether a fetched HTML page is indexable, and why not.
//
// Pure: no shared state, callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pagewick_core/config.h"
#include "pagewick_core/crawler/fetcher.h"
#include "pagewick_core/models.h"
#include "pagewick_core/parser/page.h"
#include "pagewick_core/url/url.h"

namespace pagewick_core::crawler {

// `url` is absolute and already normalised by the caller; `parent_depth` is
// the depth of the page (or URL) it was found on, absent when none applies.
// A link is found one level below its page; a redirect or meta-refresh
// target (via Redirect) at the level of the URL that led to it.
// The result's discovered_from is absent: callers that know the referring
// page set it.
models::NewUrl classify(const config::CompiledConfig& config, const url::Url& url,
                        models::LinkKind kind, std::optional<std::uint32_t> parent_depth,
                        models::DiscoveredVia via, bool nofollow);

// Whether a page's own robots directives tell `agent` (a robots.txt token)
// not to follow its links: a robots meta element named "robots" or after
// the agent, or an X-Robots-Tag, saying nofollow or none. An X-Robots-Tag
// directive after "name:" speaks to that agent only, up to the next name.
bool page_says_nofollow(const parser::ParsedPage& page, const std::optional<std::string>& x_robots_tag,
                        std::string_view agent);

// Sets row.indexable and row.non_indexable_reason from the first reason that
// applies: "Request failed", "HTTP <status>", "Redirected", "Meta refresh
// redirect", "noindex (meta robots)", "noindex (X-Robots-Tag)",
// "Canonicalised to another URL". `canonical` is the page's first canonical
// link as analysed (not rewritten); `final_url` the URL whose answer this is;
// `agent_token` the product token of the crawl's user agent, which
// X-Robots-Tag directives addressed to it obey.
void apply_indexability(models::PageRow& row, const fetcher::FetchOutcome& outcome,
                        const parser::ParsedPage& parsed, const url::Url& final_url,
                        const std::optional<url::Url>& canonical, std::string_view agent_token);

// Whether an X-Robots-Tag value (several headers joined with ", ") says
// noindex or none to this crawl. Directives after a crawler's name
// ("otherbot: noindex, nofollow"), up to the next name, apply only when the
// name is "robots", one of the crawlers the meta robots rule obeys
// (googlebot, bingbot, pagewick) or `agent_token`, in any case.
bool x_robots_tag_noindex(std::string_view value, std::string_view agent_token);

}  // namespace pagewick_core::crawler
