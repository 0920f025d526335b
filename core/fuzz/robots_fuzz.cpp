// robots.txt: parsing any bytes for an agent, then matching paths. Input: the
// agent token, a line feed, the file. Properties: parsing never fails and every
// kept rule has a pattern.
#include <string>

#include "fuzz_target.h"
#include "pagewick_core/crawler/robots.h"
#include "pagewick_core/url/url.h"

namespace robots = pagewick_core::crawler::robots;

PW_FUZZ_TARGET(robots) {
  const auto [agent, text] = pagewick_fuzz::split_head(pagewick_fuzz::as_text(data, size));
  const auto parsed = robots::RobotsTxt::parse(text, agent.empty() ? std::string_view("Pagewick") : agent);
  for (const auto& rule : parsed.rules()) PW_FUZZ_CHECK(!rule.pattern.empty(), "kept rules have patterns");
  // Paths taken from the file itself reach the matcher's corner cases ("*", "$",
  // escapes) far sooner than random ones.
  static const auto base = pagewick_core::url::parse("http://a.test/");
  for (const auto& rule : parsed.rules()) {
    const bool by_path = parsed.allows_path(rule.pattern);
    (void)by_path;
    auto rel = pagewick_core::url::parse(rule.pattern, &*base);
    if (rel.has_value()) (void)parsed.allows(*rel);
  }
  (void)parsed.allows_path(text.substr(0, 256));
  return 0;
}
