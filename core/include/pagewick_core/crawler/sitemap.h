#pragma once
// Sitemaps: the sitemap phase of the crawl loop, which fetches the run's
// candidate sitemaps before the crawl phase, records each document and puts
// the URLs they list into the frontier.

#include <string>
#include <vector>

#include "pagewick_core/error.h"

namespace pagewick_core::crawler {
struct Ctx;
}

namespace pagewick_core::crawler::sitemap {

// Runs on the loop's thread, before any worker exists. Fetch and parse
// failures are stored, never returned; only a failure to reach the writer
// is an error. Today it fetches nothing and finds no URL.
Status run_phase(Ctx& ctx, const std::vector<std::string>& candidates);

}  // namespace pagewick_core::crawler::sitemap
