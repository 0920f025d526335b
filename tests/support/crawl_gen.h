#pragma once
// Test data: a crawl file filled as a crawl would fill it, through the real
// writer (Store), with a site of internal HTML pages linked to each other,
// images, style sheets and scripts, external URLs, redirects, broken pages
// and the per-page rows the grid tabs read (hreflang, accessibility,
// extractions, source searches, a sitemap). After the writer is joined, the
// issues an audit would find on that data are added through a connection of
// its own, as the audit adds them, and the file is analysed as the audit
// leaves it.
//
// Deterministic for a given seed. One thread only (the caller's; the writer
// has its own).

#include <cstdint>
#include <filesystem>

#include "pagewick_core/error.h"

namespace pagewick_test {

struct CrawlGenOptions {
  std::int64_t urls = 1000;        // every URL of the file, internal and external
  std::int64_t links_per_page = 40;
  std::int64_t html_every = 50;    // every n-th page gets stored HTML; 0: none
  std::uint64_t seed = 1;
};

struct GeneratedCrawl {
  std::int64_t urls = 0;
  std::int64_t pages = 0;  // internal HTML pages with a page record
  std::int64_t links = 0;
  std::int64_t issues = 0;
  std::int64_t home_id = 0;  // the start page
};

// Creates (or extends) the crawl file at path. Errors: the writer's or the
// database's.
pagewick_core::Result<GeneratedCrawl> generate_crawl(const std::filesystem::path& path,
                                                     const CrawlGenOptions& options = {});

}  // namespace pagewick_test
