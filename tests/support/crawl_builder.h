#pragma once
// Test data: a small crawl file written URL by URL through the real writer
// (Store), for tests that need exact rows, such as the audit's rules: a URL
// that must carry an issue next to one that must not.
//
// The first URL added is the start URL; a URL is internal when its host is
// the start URL's. Link and hreflang rows are sent when the builder finishes
// (the writer replaces a URL's rows of each as a whole); any other row goes
// through send().
// Storage failures throw std::runtime_error, which fails the calling test.
// One thread only (the test's; the writer has its own).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pagewick_core/models.h"
#include "pagewick_core/storage/writer.h"

namespace pagewick_test {

struct UrlOptions {
  pagewick_core::models::ResourceType type = pagewick_core::models::ResourceType::Html;
  std::optional<bool> internal;  // default: by host
  std::optional<pagewick_core::models::DiscoveredVia> via;  // default: start for the first URL
  std::optional<std::uint32_t> depth;
};

using ResponseEdit = std::function<void(pagewick_core::models::ResponseRow&)>;
using PageEdit = std::function<void(pagewick_core::models::PageRow&)>;
using LinkEdit = std::function<void(pagewick_core::models::LinkRecord&)>;
using SitemapEdit = std::function<void(pagewick_core::storage::writer::WriteOp::PutSitemap&)>;

class CrawlBuilder {
 public:
  // Opens (or creates) the file and starts its writer.
  explicit CrawlBuilder(const std::filesystem::path& path);
  // Finishes when finish() was not called; errors are lost then.
  ~CrawlBuilder();
  CrawlBuilder(const CrawlBuilder&) = delete;
  CrawlBuilder& operator=(const CrawlBuilder&) = delete;

  // The URL's row; returns its id (the same id for a URL added again).
  std::int64_t url(std::string_view url, const UrlOptions& options = {});

  // An HTML page: its URL, a response (default_response) and a page record
  // (default_page), each edited by its callback. Returns the URL's id.
  std::int64_t page(std::string_view url, const PageEdit& edit_page = {},
                    const ResponseEdit& edit_response = {}, const UrlOptions& options = {});

  // A response for a URL added before, and its status "done".
  void response(std::int64_t url_id, const ResponseEdit& edit = {});

  // An anchor link (edit to change the kind, nofollow, anchor text, …).
  void link(std::int64_t from, std::int64_t to, const LinkEdit& edit = {});

  // An hreflang annotation of the page `from`, in the page's markup; `to` is
  // the target's id when the href names a URL of the crawl.
  void hreflang(std::int64_t from, std::string_view lang, std::string_view href,
                std::optional<std::int64_t> to = std::nullopt);

  // A sitemap listing the URLs: by default fetched with 200, not an index,
  // its URL count the number of URLs given.
  void sitemap(std::string_view sitemap_url, const std::vector<std::int64_t>& url_ids,
               const SitemapEdit& edit = {});

  // Any other write.
  void send(pagewick_core::storage::writer::WriteOp op);

  // Sends the links and hreflang rows, waits for the writer to commit everything and end.
  void finish();

  // 200 text/html, 120 ms.
  static pagewick_core::models::ResponseRow default_response(std::int64_t url_id);
  // An unremarkable indexable page, distinct from every other builder page:
  // a 40-odd character title, a 100-odd character description, an H1 unlike
  // the title, two H2s, a self canonical, 400 words of text with their own
  // content hash and simhash, a viewport.
  pagewick_core::models::PageRow default_page(std::int64_t url_id, std::string_view url);

 private:
  std::optional<pagewick_core::storage::writer::Store> store_;
  std::optional<pagewick_core::storage::writer::WriterHandle> writer_;
  std::string start_host_;
  std::vector<pagewick_core::models::LinkRecord> links_;
  std::vector<pagewick_core::models::HreflangRow> hreflang_;
  int pages_ = 0;
};

}  // namespace pagewick_test
