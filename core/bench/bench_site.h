#pragma once
// The crawl bench site: a generated static site of linked HTML pages, shared
// assets and images, written into a folder that nginx serves. Deterministic.

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace pagewick_bench {

namespace bench_site {

namespace fs = std::filesystem;

constexpr int kLinksPerPage = 40;
constexpr int kSharedImages = 100;

inline std::string page_path(int i) { return i == 0 ? "/" : "/p/" + std::to_string(i) + ".html"; }

// A ternary tree (page i's children are 3i+1 … 3i+3, so 10,000 pages reach
// depth 8) with links to neighbours in page order, which stay near the
// page's own depth; every page also names three shared assets and one of a
// hundred images.
inline void write_page(const fs::path& www, int i, int pages, std::mt19937& rng, const std::string& other_site) {
  std::string html;
  html.reserve(8192);
  const std::string n = std::to_string(i);
  html += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">";
  html += "<title>Page " + n + " of the bench site: products, notes and news</title>";
  html += "<meta name=\"description\" content=\"Page " + n +
          " of a generated site for measuring the crawl: a few paragraphs, forty links and an image.\">";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  html += "<link rel=\"canonical\" href=\"" + page_path(i) + "\">";
  html += "<link rel=\"stylesheet\" href=\"/assets/site.css\"><script src=\"/assets/app.js\"></script>";
  html += "</head><body><nav><a href=\"/\">Home</a> <a href=\"/p/1.html\">Section one</a> "
          "<a href=\"/p/2.html\">Section two</a></nav><main><h1>Page " + n + "</h1>";
  for (int p = 0; p < 4; ++p) {
    html += "<p>This is paragraph " + std::to_string(p) +
            " of a generated page. It holds ordinary sentences so that the word count, the text "
            "ratio and the content hash have something to work on, and it is long enough to look "
            "like real content on a small site.</p>";
  }
  html += "<ul>";
  int links = 0;
  auto link = [&](int target) {
    if (target <= 0 || target >= pages || target == i) return;
    html += "<li><a href=\"" + page_path(target) + "\">Page " + std::to_string(target) + "</a></li>";
    ++links;
  };
  for (int c = 1; c <= 3; ++c) link(3 * i + c);
  link((i - 1) / 3);
  std::uniform_int_distribution<int> near(-300, 300);
  for (int tries = 0; links < kLinksPerPage - 3 && tries < 200; ++tries) link(i + near(rng));
  if (!other_site.empty()) {
    for (int k = 0; k < 2; ++k) {
      html += "<li><a href=\"" + other_site + "/t/" + std::to_string(2 * i + k) + ".html\">Elsewhere</a></li>";
    }
  }
  html += "</ul><img src=\"/img/" + std::to_string(i % kSharedImages) +
          ".png\" alt=\"Illustration\" width=\"64\" height=\"64\"></main>";
  html += "<footer><a href=\"/\">Home</a> © Bench site</footer></body></html>\n";

  const fs::path file = i == 0 ? www / "index.html" : www / "p" / (n + ".html");
  std::ofstream(file, std::ios::binary) << html;
}

// A big page in place of page i: `links` links spread over the whole site
// (each page's URL many times over, as an index page links a site), then
// paragraphs of text up to `bytes` bytes.
inline void write_big_page(const fs::path& www, int i, int pages, std::size_t bytes, int links) {
  std::string html;
  html.reserve(bytes + 4096);
  const std::string n = std::to_string(i);
  html += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">";
  html += "<title>Index " + n + " of the bench site</title></head><body><main><h1>Index " + n + "</h1><ul>";
  for (int k = 0; k < links; ++k) {
    const int target = static_cast<int>((static_cast<long long>(k) * 7919 + i) % pages);
    html += "<li><a href=\"" + page_path(target) + "\">Page " + std::to_string(target) + ", entry " +
            std::to_string(k) + "</a></li>\n";
  }
  html += "</ul>";
  const std::string tail = "</main></body></html>\n";
  const std::string para =
      "<p>A paragraph of the index's notes, of ordinary words that the text measures and the content "
      "hash read like any other page's; an index of a big site runs long.</p>\n";
  while (html.size() + para.size() + tail.size() <= bytes) html += para;
  html += tail;
  const fs::path file = i == 0 ? www / "index.html" : www / "p" / (n + ".html");
  std::ofstream(file, std::ios::binary) << html;
}

}  // namespace bench_site

// Writes robots.txt, the assets, the images and `pages` pages under www.
// With `other_site` (an origin) every page also links to two pages there.
inline void generate_site(const std::filesystem::path& www, int pages, const std::string& other_site = {}) {
  using namespace bench_site;
  fs::create_directories(www / "p");
  fs::create_directories(www / "assets");
  fs::create_directories(www / "img");
  std::ofstream(www / "robots.txt") << "User-agent: *\nDisallow: /private/\n";
  std::ofstream(www / "assets" / "site.css") << "body { font-family: sans-serif; }\n";
  std::ofstream(www / "assets" / "app.js") << "console.log('bench');\n";
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  for (int k = 0; k < kSharedImages; ++k) {
    std::ofstream(www / "img" / (std::to_string(k) + ".png"), std::ios::binary) << png << std::string(200, 'x');
  }
  std::mt19937 rng(20261215);
  for (int i = 0; i < pages; ++i) write_page(www, i, pages, rng, other_site);
}

// The generated site with every `every`-th page (from page every / 2 on)
// replaced by a big page of `bytes` bytes and `links` links.
inline void generate_big_pages_site(const std::filesystem::path& www, int pages, int every, std::size_t bytes,
                                    int links) {
  generate_site(www, pages);
  for (int i = every / 2; i < pages; i += every) bench_site::write_big_page(www, i, pages, bytes, links);
}

}  // namespace pagewick_bench
