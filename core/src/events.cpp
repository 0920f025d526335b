/*
 * Turns crawl stages and finish reasons into text, using the enum value as an index, so each table
 * must list its names in the order of the enum's values.
 */
#include "pagewick_core/events.h"

#include <cstddef>

namespace pagewick_core::events {

std::string_view to_string(CrawlStage stage) {
  constexpr std::string_view kNames[] = {"starting",   "robots",     "sitemaps", "crawling",
                                         "linkGraph",  "duplicates", "rules",    "finalising"};
  return kNames[static_cast<std::size_t>(stage)];
}

std::string_view to_string(FinishReason reason) {
  constexpr std::string_view kNames[] = {"completed", "urlLimit", "stopped", "failed"};
  return kNames[static_cast<std::size_t>(reason)];
}

}  // namespace pagewick_core::events
