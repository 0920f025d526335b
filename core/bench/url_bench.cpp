// Parse + normalise throughput on generated, realistic crawl URLs: ASCII
// hosts, and hosts with non-ASCII labels that go through IDNA.

#include <benchmark/benchmark.h>

#include <ctime>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_report.h"
#include "pagewick_core/url/url.h"
#include "pagewick_core/url_norm.h"

namespace {

using namespace pagewick_core;

template <typename T, std::size_t N>
const T& pick(std::mt19937& rng, const T (&items)[N]) {
  return items[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

enum class Hosts { ascii, idna, idna_all_distinct };

std::vector<std::string> make_urls(std::size_t count, Hosts hosts) {
  static const char* const kSchemes[] = {"https", "https", "https", "http", "HTTPS"};
  static const char* const kAsciiHosts[] = {
      "www.example.com", "example.com",       "shop.example.co.uk", "blog.example.net",
      "cdn.example.org", "Www.Example.Com",   "static.example.io",  "news.example.com.",
      "192.0.2.14",      "api.example.com",   "m.example.de",       "img1.example-cdn.net"};
  static const char* const kIdnaHosts[] = {
      "b\xC3\xBC" "cher.example",                        // bücher
      "m\xC3\xBCnchen.example.de",                       // münchen
      "\xE6\x97\xA5\xE6\x9C\xAC.example.jp",             // 日本
      "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.example",  // пример
      "www.caf\xC3\xA9.example.fr",                      // café
      "\xCE\xB5\xCE\xBB.example.gr",                     // ελ
      "stra\xC3\x9F" "e.example.de",                     // straße
      "xn--bcher-kva.example"};
  static const char* const kSegments[] = {
      "products", "blog", "2024", "category", "shoes", "running", "about-us", "en",
      "de",       "images", "assets", "Help", "search", "item", "a1b2c3", "news"};
  static const char* const kLeaves[] = {"",          "index.html", "page.php", "photo.jpg",
                                        "style.css", "app.js",     "report.pdf", "feed.xml",
                                        "item-123",  "Product_Name", "caf%C3%A9", "../up"};
  static const char* const kQueries[] = {"",
                                         "",
                                         "?",
                                         "?page=2",
                                         "?utm_source=news&utm_medium=email&id=5",
                                         "?q=running+shoes&sort=price",
                                         "?ref=home#top",
                                         "?a=1&b=2&c=%20x"};
  static const char* const kFragments[] = {"", "", "", "#section-2", "#"};
  std::mt19937 rng(42);
  std::vector<std::string> urls;
  urls.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string u = pick(rng, kSchemes);
    u += "://";
    if (hosts == Hosts::idna_all_distinct) {
      u += 'n';
      u += std::to_string(i);
      u += '.';
    }
    u += hosts == Hosts::ascii ? pick(rng, kAsciiHosts) : pick(rng, kIdnaHosts);
    if (i % 17 == 0) u += ":8080";
    const int depth = std::uniform_int_distribution<int>(0, 4)(rng);
    for (int d = 0; d < depth; ++d) {
      u += '/';
      u += pick(rng, kSegments);
    }
    u += '/';
    u += pick(rng, kLeaves);
    u += pick(rng, kQueries);
    u += pick(rng, kFragments);
    urls.push_back(std::move(u));
  }
  return urls;
}

// The CPU time this thread has used: the figure is per core, and on a busy
// machine wall time would count the time other processes ran.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// URLs per second for parse + normalise over the list, timed for about a
// second of CPU time after one warm-up pass.
double parse_rate(const std::vector<std::string>& urls) {
  auto one_pass = [&] {
    std::size_t kept = 0;
    for (const auto& text : urls) {
      auto parsed = url::parse(text);
      if (!parsed.has_value()) continue;
      auto canonical = url_norm::normalise(std::move(parsed).value());
      benchmark::DoNotOptimize(canonical);
      kept += canonical.has_value();
    }
    return kept;
  };
  if (one_pass() == 0) {
    std::fprintf(stderr, "no URL of the list parsed\n");
    return 0;
  }
  const double start = thread_cpu_seconds();
  std::size_t done = 0;
  double elapsed = 0;
  do {
    one_pass();
    done += urls.size();
    elapsed = thread_cpu_seconds() - start;
  } while (elapsed < 1.0);
  return static_cast<double>(done) / elapsed;
}

}  // namespace

int main() {
  pagewick_bench::report("url_parse_per_s", parse_rate(make_urls(5000, Hosts::ascii)), "URLs/s");
  // A crawl meets a few hosts many times; the parser keeps recent IDNA
  // results per thread. With every host new, ICU does the work each time.
  pagewick_bench::report("url_parse_idna_per_s", parse_rate(make_urls(5000, Hosts::idna)), "URLs/s");
  std::printf("IDNA hosts, every one distinct (no cache hits): %.0f URLs/s\n",
              parse_rate(make_urls(5000, Hosts::idna_all_distinct)));
  return 0;
}
