// Configuration throughput: reading and compiling a configuration of several
// hundred patterns, then the per-URL test that link classification runs on
// every discovered URL (scope, then 25 include and 25 exclude patterns)
// against realistic URLs, on one core.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_report.h"
#include "pagewick_core/config.h"

namespace {

namespace config = pagewick_core::config;
using Clock = std::chrono::steady_clock;

const char* const kSections[] = {"blog", "shop", "news", "docs", "help", "products", "category", "tag",
                                 "author", "events", "careers", "support", "download", "forum", "media"};

// The index wraps at the 15 names, so a loop may count past them: section(17) takes 17 % 15 = 2,
// "news". Callers pass counters that start at 0.
std::string section(int i) { return kSections[i % std::size(kSections)]; }

// A configuration as a large site's audit might hold: hundreds of patterns
// of every kind.
config::CrawlConfig large_config() {
  config::CrawlConfig c;
  c.start_urls = {"https://www.example.com/"};
  // Section names repeat after 15 rounds, so the number i in each pattern is what keeps the 150
  // includes and 150 excludes distinct.
  for (int i = 0; i < 150; ++i) {
    c.include_patterns.push_back("^https://www\\.example\\.com/" + section(i) + "/" + std::to_string(i) + "/");
    c.exclude_patterns.push_back("/" + section(i) + "/print-" + std::to_string(i) + "(\\.html)?$");
  }
  for (int i = 0; i < 100; ++i) {
    c.rewrite_rules.push_back({"/" + section(i) + "/old-(\\d+)-" + std::to_string(i), "/" + section(i) + "/$1"});
    c.extractors.push_back({"css" + std::to_string(i), config::ExtractorKind::Css,
                            "div.product-" + std::to_string(i) + " > span[itemprop=price]:first-child", {}, false});
    c.extractors.push_back({"xpath" + std::to_string(i), config::ExtractorKind::XPath,
                            "//div[@id='p" + std::to_string(i) + "']//span[contains(@class,'sku')]", {}, true});
    c.extractors.push_back({"re" + std::to_string(i), config::ExtractorKind::Regex,
                            "data-id-" + std::to_string(i) + "=\"([^\"]+)\"", {}, false});
  }
  for (int i = 0; i < 50; ++i) {
    // The repeat count runs from 4 to 7: i = 6 gives GTM-[A-Z0-9]{6}.
    c.searches.push_back({"search" + std::to_string(i), "GTM-[A-Z0-9]{" + std::to_string(4 + i % 4) + "}", false});
    c.segments.push_back({"segment" + std::to_string(i), "/" + section(i) + "/"});
  }
  c.remove_parameters = {"utm_*", "fbclid", "gclid", "sessionid"};
  return c;
}

// The link-classification view: 25 include and 25 exclude patterns.
config::CompiledConfig matching_config() {
  config::CrawlConfig c;
  c.start_urls = {"https://www.example.com/"};
  for (int i = 0; i < 25; ++i) {
    // Built from the section alone, so rounds 15 to 24 repeat the first ten include patterns.
    c.include_patterns.push_back("^https?://www\\.example\\.com/" + section(i) + "/");
    // Odd rounds give query-parameter patterns, even ones path patterns. The number has no end
    // anchor: the pattern of i = 1 also fits the start of sort=13.
    c.exclude_patterns.push_back(i % 2 ? "[?&](sort|order|page)=" + std::to_string(i)
                                       : "/" + section(i) + "/(print|amp)/");
  }
  auto compiled = c.compile();
  // Without a compiled configuration there is nothing to measure, so a failure ends the whole
  // process here and main needs no error path.
  if (!compiled.has_value()) {
    std::fprintf(stderr, "config_bench: %s\n", compiled.error().chain().c_str());
    std::exit(1);
  }
  return std::move(compiled).value();
}

std::vector<pagewick_core::url::Url> realistic_urls() {
  std::vector<pagewick_core::url::Url> urls;
  const char* const hosts[] = {"www.example.com", "www.example.com", "www.example.com", "cdn.example.com",
                               "www.other.org"};
  for (int i = 0; i < 20000; ++i) {
    std::string text = "https://" + std::string(hosts[i % std::size(hosts)]) + "/" + section(i * 7) + "/" +
                       (i % 3 ? "article-" : "print/") + std::to_string(i) + "-some-readable-slug";
    if (i % 4 == 0) text += "?page=" + std::to_string(i % 9) + "&sort=" + std::to_string(i % 25);
    auto u = pagewick_core::url::parse(text);
    // A text that does not parse is dropped silently; main counts by urls.size(), so the rate
    // stays right.
    if (u.has_value()) urls.push_back(std::move(u).value());
  }
  return urls;
}

}  // namespace

int main() {
  // Serialised before the clock starts, so only reading and compiling are timed.
  const std::string text = large_config().to_json();
  constexpr int kCompileRounds = 5;
  auto start = Clock::now();
  for (int i = 0; i < kCompileRounds; ++i) {
    auto read = config::CrawlConfig::from_json_text(text);
    if (!read.has_value() || !read->compile().has_value()) {
      std::fprintf(stderr, "config_bench: the large configuration does not compile\n");
      return 1;
    }
  }
  const double compile_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kCompileRounds;
  std::printf("reading and compiling a configuration of %zu bytes with 950 patterns: %.1f ms\n", text.size(),
              compile_ms);

  // Patterns and URLs are prepared before the clock is restarted, keeping compilation and URL
  // parsing out of the matching rate.
  const config::CompiledConfig compiled = matching_config();
  const auto urls = realistic_urls();
  std::size_t queued = 0;
  std::size_t tested = 0;
  start = Clock::now();
  const auto until = start + std::chrono::seconds(2);
  // The clock is read once per pass over the list, so the last pass may run beyond two seconds.
  while (Clock::now() < until) {
    for (const auto& u : urls) {
      // The tests stop at the first that decides: a URL out of scope reaches neither pattern set,
      // and one no include matches skips the excludes. The rate therefore depends on the mix of
      // URLs.
      const bool pass = compiled.in_scope(u) && compiled.include.any_match(u.href()) &&
                        !compiled.exclude.any_match(u.href());
      queued += pass ? 1 : 0;
    }
    tested += urls.size();
  }
  // Measured anew instead of assuming two seconds, so the time of the last pass is counted along
  // with its URLs.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%zu of %zu URLs pass scope, include and exclude\n", queued, tested);
  pagewick_bench::report("config_match_urls_per_s", static_cast<double>(tested) / seconds, "URLs/s");
  return 0;
}
