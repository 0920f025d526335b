#pragma once
// Link classification: what the crawl makes of one discovered URL. Every URL
// found after the start URLs (links, redirect and meta-refresh targets,
// sitemap entries) passes through classify, which rewrites it, tells whether
// it is internal, gives it a provisional type and a depth, and decides
// whether it is queued for fetching or only recorded (stored "skipped").
//
// Pure: no shared state, callable from any thread.

#include <cstdint>
#include <optional>

#include "pagewick_core/config.h"
#include "pagewick_core/models.h"
#include "pagewick_core/url/url.h"

namespace pagewick_core::crawler {

// `url` is absolute and already normalised by the caller; `parent_depth` is
// the depth of the page (or URL) it was found on, absent when none applies.
// The result's discovered_from is absent: callers that know the referring
// page set it.
models::NewUrl classify(const config::CompiledConfig& config, const url::Url& url,
                        models::LinkKind kind, std::optional<std::uint32_t> parent_depth,
                        models::DiscoveredVia via, bool nofollow);

}  // namespace pagewick_core::crawler
