// Page-record extraction (parse_document: one gumbo parse, the head, body,
// link and structured-data scans and the text metrics) on generated pages
// of 30 to 150 KB with head elements, navigation, footers, 100+ links,
// images and JSON-LD, one core. Also the tree's memory per page byte.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "pagewick_core/parser/page.h"
#include "support/page_gen.h"

namespace {

using namespace pagewick_core;

constexpr int kPages = 60;
constexpr double kMinSeconds = 3.0;

struct Rate {
  double pages_per_s;
  double mb_per_s;
};

Rate measure(const std::vector<std::string>& pages, const url::Url& url) {
  std::size_t bytes = 0;
  std::size_t done = 0;
  auto start = std::chrono::steady_clock::now();
  double seconds = 0;
  do {
    for (const std::string& page : pages) {
      parser::ParsedPage p = parser::html::parse_document(page, url);
      benchmark::DoNotOptimize(p.links.data());
      bytes += page.size();
      ++done;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (seconds < kMinSeconds);
  return {static_cast<double>(done) / seconds, static_cast<double>(bytes) / 1e6 / seconds};
}

}  // namespace

int main() {
  const url::Url url = url::parse("https://www.example.com/products/item").value();

  std::vector<std::string> mixed;
  std::vector<std::string> sixty;
  for (int i = 0; i < kPages; ++i) {
    std::size_t kb = 30 + static_cast<std::size_t>(i) * 120 / (kPages - 1);
    mixed.push_back(pagewick_test::generate_page({.target_bytes = kb * 1024, .seed = static_cast<std::uint64_t>(i + 1)}));
    sixty.push_back(pagewick_test::generate_page({.target_bytes = 60 * 1024, .seed = static_cast<std::uint64_t>(i + 101)}));
  }

  std::size_t links = 0;
  double ratio = 0;
  for (const std::string& page : sixty) {
    links += parser::html::parse_document(page, url).links.size();
    ratio = std::max(ratio, static_cast<double>(parser::html::Document::parse(page).memory_bytes()) /
                                static_cast<double>(page.size()));
  }
  std::printf("analysis: %d pages of 30-150 KB, %d of 60 KB with %zu links each on average\n", kPages, kPages,
              links / sixty.size());

  Rate all = measure(mixed, url);
  Rate at60 = measure(sixty, url);
  std::printf("analysis: 30-150 KB pages: %.0f pages/s, %.1f MB/s\n", all.pages_per_s, all.mb_per_s);
  pagewick_bench::report("analysis_pages_per_s", at60.pages_per_s, "pages/s");
  pagewick_bench::report("analysis_mb_per_s", all.mb_per_s, "MB/s");
  pagewick_bench::report("analysis_tree_bytes_per_page_byte", ratio, "x");
  return 0;
}
