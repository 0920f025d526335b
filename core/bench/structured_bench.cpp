// Structured-data extraction on a parsed product page (a JSON-LD graph, a
// breadcrumb list, microdata and Open Graph tags among some body text), and
// JSON-LD reading speed on one 5 MB script.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <gumbo.h>

#include "bench_report.h"
#include "pagewick_core/parser/structured.h"

namespace {

namespace structured = pagewick_core::parser::structured;

// Times two readings of structured data: extraction from a page tree parsed once beforehand, and
// JSON-LD read straight from one large script. product_page builds the HTML, gumbo parses it
// outside the timed part, and GumboFree lets a unique_ptr destroy the tree with the options it was
// parsed with. Gumbo's nodes point into the source text, so the HTML string must outlive the tree;
// main declares it first for that reason.
struct GumboFree {
  void operator()(GumboOutput* o) const { gumbo_destroy_output(&kGumboDefaultOptions, o); }
};

std::string product_page() {
  std::string html = R"(<!doctype html><html><head><title>Lamp</title>
<meta property="og:title" content="Lamp"><meta property="og:type" content="product">
<script type="application/ld+json">{"@context":"https://schema.org","@graph":[
 {"@type":"Organization","name":"Shop","url":"https://shop.test/","logo":"https://shop.test/l.png",
  "sameAs":["https://a.test/shop","https://b.test/shop"]},
 {"@type":"WebSite","name":"Shop","url":"https://shop.test/","potentialAction":{"@type":"SearchAction",
  "target":"https://shop.test/s?q={q}","query-input":"required name=q"}},
 {"@type":"Product","name":"Lamp","image":["https://shop.test/1.jpg","https://shop.test/2.jpg"],
  "description":"A desk lamp.","sku":"L-1","brand":{"@type":"Brand","name":"Bright"},
  "aggregateRating":{"@type":"AggregateRating","ratingValue":4.4,"reviewCount":89},
  "offers":{"@type":"Offer","price":"39.00","priceCurrency":"EUR","availability":"https://schema.org/InStock",
   "url":"https://shop.test/lamp"}}]}</script>
<script type="application/ld+json">{"@context":"https://schema.org","@type":"BreadcrumbList","itemListElement":[)";
  for (int i = 1; i <= 4; ++i) {
    html += R"({"@type":"ListItem","position":)" + std::to_string(i) + R"(,"name":"Level )" +
            std::to_string(i) + R"(","item":"https://shop.test/)" + std::to_string(i) + R"("})";
    // The fourth entry closes the array, the object and the script where the others add a comma,
    // which keeps the JSON valid.
    html += i < 4 ? "," : "]}</script>";
  }
  html += "</head><body><nav><a href=\"/\">Home</a></nav><main>";
  // These blocks supply most of the page's items; main relies on there being enough to reach
  // kMaxItems.
  for (int i = 0; i < 40; ++i) {
    html += R"(<div class="review" itemscope itemtype="https://schema.org/Review"><p itemprop="reviewBody">)";
    html += "A steady light for reading, bright enough and quiet; the arm holds its place. ";
    html += "</p></div>";
  }
  html += "</main></body></html>";
  return html;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const std::string html = product_page();
  std::unique_ptr<GumboOutput, GumboFree> page(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
  constexpr int kPages = 20'000;
  std::size_t items = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPages; ++i) items += structured::extract(page->document).items.size();
  const double page_seconds = seconds_since(start);
  // Each extraction has to return exactly kMaxItems items. A page changed to hold fewer fails here
  // instead of reporting a faster figure for less work.
  if (items != kPages * structured::kMaxItems) {
    std::fprintf(stderr, "structured_bench: %zu items on %d pages\n", items, kPages);
    return 1;
  }

  std::string script = "[";
  const std::string object = R"({"@type":"Product","name":"Lamp","offers":{"@type":"Offer","price":1}},)";
  while (script.size() < 5 * 1024 * 1024) script += object;
  // Every repeated object ends in a comma, so an empty object is needed before the bracket to
  // close the array as valid JSON.
  script += "{}]";
  constexpr int kScripts = 10;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kScripts; ++i) {
    // A new scan for each pass, so items found in one pass do not carry over into the next.
    structured::StructuredScan scan;
    structured::add_jsonld(script, scan);
    items += scan.items.size();
  }
  const double script_seconds = seconds_since(start);

  // Seconds become microseconds before the division: 2 s over 20,000 pages is 100 us a page.
  pagewick_bench::report("structured_extract_us_per_page", page_seconds * 1e6 / kPages, "us");
  pagewick_bench::report("jsonld_read_mb_per_s",
                         kScripts * static_cast<double>(script.size()) / (1024 * 1024) / script_seconds, "MB/s");
  return 0;
}
