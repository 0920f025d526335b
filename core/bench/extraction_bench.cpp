// Structured data and ten custom extractors (four CSS selectors, three XPath
// expressions, three regular expressions) on the page-analysis bench pages
// (30 to 150 KB), one core: their cost per page on top of the page record.
//
// The page record (parse_document) already holds the structured-data scan,
// so the base is the page record less that scan, and the added cost is the
// scan plus the custom extraction. As in page processing, the extractors read
// the parse the page record was made from, so the parse is no added cost.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "pagewick_core/config.h"
#include "pagewick_core/parser/custom.h"
#include "pagewick_core/parser/html.h"
#include "pagewick_core/parser/page.h"
#include "pagewick_core/parser/structured.h"
#include "support/page_gen.h"

namespace {

using namespace pagewick_core;

constexpr int kPages = 60;
constexpr double kMinSeconds = 3.0;

// Seconds per page of `work` over all pages, repeated for at least kMinSeconds.
double per_page(const std::vector<std::string>& pages, const std::function<void(std::size_t)>& work) {
  std::size_t done = 0;
  const auto start = std::chrono::steady_clock::now();
  double seconds = 0;
  do {
    for (std::size_t i = 0; i < pages.size(); ++i) work(i);
    done += pages.size();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (seconds < kMinSeconds);
  return seconds / static_cast<double>(done);
}

std::vector<config::CompiledExtractor> ten_extractors() {
  using config::ExtractorKind;
  config::CrawlConfig c;
  c.start_urls = {"https://www.example.com/"};
  c.extractors = {
      {"title", ExtractorKind::Css, "h1.title", std::nullopt, false},
      {"menu", ExtractorKind::Css, "nav.nav li.menu-item > a", "href", true},
      {"figures", ExtractorKind::Css, "article figure img", "src", true},
      {"cells", ExtractorKind::Css, "table.data tbody tr td:first-child", std::nullopt, true},
      {"h2", ExtractorKind::XPath, "//article//h2", std::nullopt, true},
      {"legal", ExtractorKind::XPath, "string(//footer//p[@class='legal'])", std::nullopt, false},
      {"link_count", ExtractorKind::XPath, "count(//a[@href])", std::nullopt, false},
      {"canonical", ExtractorKind::Regex, "<link rel=\"canonical\" href=\"([^\"]+)\"", std::nullopt, false},
      {"years", ExtractorKind::Regex, "\\b(20\\d\\d)\\b", std::nullopt, true},
      {"images", ExtractorKind::Regex, "src=\"(/img/[^\"]+\\.jpg)\"", std::nullopt, true},
  };
  auto compiled = c.compile();
  if (!compiled.has_value()) {
    std::fprintf(stderr, "extraction_bench: %s\n", compiled.error().chain().c_str());
    std::exit(1);
  }
  return compiled->extractors;
}

}  // namespace

int main() {
  const url::Url url = url::parse("https://www.example.com/products/item").value();
  std::vector<std::string> pages;
  for (int i = 0; i < kPages; ++i) {
    const std::size_t kb = 30 + static_cast<std::size_t>(i) * 120 / (kPages - 1);
    pages.push_back(pagewick_test::generate_page({.target_bytes = kb * 1024, .seed = static_cast<std::uint64_t>(i + 1)}));
  }
  const auto extractors = ten_extractors();

  std::vector<parser::html::Document> docs;
  std::size_t values = 0;
  for (const std::string& page : pages) {
    docs.push_back(parser::html::Document::parse(page));
    for (const auto& r : parser::custom::extract_custom(docs.back(), page, extractors)) values += r.values.size();
  }

  const double record = per_page(pages, [&](std::size_t i) {
    parser::ParsedPage p = parser::html::parse_document(pages[i], url);
    benchmark::DoNotOptimize(p.links.data());
  });
  const double structured = per_page(pages, [&](std::size_t i) {
    auto scan = parser::structured::extract(docs[i].node());
    benchmark::DoNotOptimize(scan.items.data());
  });
  const double custom = per_page(pages, [&](std::size_t i) {
    auto results = parser::custom::extract_custom(docs[i], pages[i], extractors);
    benchmark::DoNotOptimize(results.data());
  });

  const double base = record - structured;
  std::printf("extraction: %zu custom values on %d pages; page record %.0f us (structured data %.0f us),"
              " custom extraction %.0f us per page\n",
              values, kPages, record * 1e6, structured * 1e6, custom * 1e6);
  pagewick_bench::report("extraction_overhead_pct", 100.0 * (structured + custom) / base, "%");
  return 0;
}
