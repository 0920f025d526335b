/*
 * Turns each builder call into write operations for the storage writer, which works through them
 * on its own thread. Adding a URL waits for the writer's reply, because the row id it returns is
 * what responses, pages, links and sitemaps refer to. Links and hreflang rows collect in memory
 * until finish() sends each kind as one operation, drops the store and joins the writer. Once the
 * store is gone, send() throws.
 */
#include "support/crawl_builder.h"

#include <future>
#include <memory>
#include <stdexcept>
#include <utility>

#include "pagewick_core/text/metrics.h"
#include "pagewick_core/url/url.h"

namespace pagewick_test {
namespace {

using namespace pagewick_core;
using storage::writer::Store;
using storage::writer::WriteOp;

// Throws when the status holds an error; the step given in doing leads the message, as in
// "writing: ...".
void check(const Status& status, std::string_view doing) {
  if (!status.has_value()) {
    throw std::runtime_error(std::string(doing) + ": " + status.error().chain());
  }
}

std::string host_of(std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed.has_value()) throw std::runtime_error("not a URL: " + std::string(url));
  return std::string(parsed->hostname());
}

}  // namespace

CrawlBuilder::CrawlBuilder(const std::filesystem::path& path) {
  auto opened = Store::open(path);
  if (!opened.has_value()) throw std::runtime_error(opened.error().chain());
  // Both halves sit in optionals so that finish() can drop the store first and join the writer
  // afterwards.
  store_.emplace(std::move(opened->first));
  writer_.emplace(std::move(opened->second));
}

CrawlBuilder::~CrawlBuilder() {
  // An exception that left a destructor would end the whole test program.
  try {
    finish();
  } catch (...) {
    // finish() was the caller's to check.
  }
}

std::int64_t CrawlBuilder::url(std::string_view url, const UrlOptions& options) {
  const std::string host = host_of(url);
  // Noted before start_host_ is set, because the choice between Start and Link below still needs
  // it.
  const bool first = start_host_.empty();
  if (first) start_host_ = host;
  models::NewUrl u;
  u.url = std::string(url);
  u.host = host;
  u.is_internal = options.internal.value_or(host == start_host_);
  u.type = options.type;
  u.depth = options.depth;
  u.discovered_via =
      options.via.value_or(first ? models::DiscoveredVia::Start : models::DiscoveredVia::Link);
  u.queue = false;
  std::promise<std::vector<std::int64_t>> reply;
  // The future must be taken now, since the promise is moved into the operation below.
  auto future = reply.get_future();
  std::vector<models::NewUrl> urls;
  urls.push_back(std::move(u));
  send(WriteOp::EnsureUrls{std::move(urls), std::move(reply)});
  auto ids = storage::writer::await_reply(future, "the writer dropped the URL ids");
  // One URL was sent, so exactly one id must come back; this also makes front() valid.
  if (!ids.has_value() || ids->size() != 1) throw std::runtime_error("adding URL " + std::string(url));
  return ids->front();
}

std::int64_t CrawlBuilder::page(std::string_view url, const PageEdit& edit_page,
                                const ResponseEdit& edit_response, const UrlOptions& options) {
  // The parameter url hides the method of that name, hence this->.
  const std::int64_t id = this->url(url, options);
  response(id, edit_response);
  auto row = std::make_unique<models::PageRow>(default_page(id, url));
  // An empty callback must be skipped, as calling it would throw. The edit runs after the derived
  // fields are computed, so a test that changes the title must also set title_len and title_px if
  // they are to match.
  if (edit_page) edit_page(*row);
  send(WriteOp::PutPage{std::move(row)});
  return id;
}

void CrawlBuilder::response(std::int64_t url_id, const ResponseEdit& edit) {
  auto row = std::make_unique<models::ResponseRow>(default_response(url_id));
  if (edit) edit(*row);
  send(WriteOp::PutResponse{std::move(row)});
  // The URL is marked done whatever the edit made of the response, even an error.
  send(WriteOp::SetUrlStatus{url_id, models::UrlStatus::Done, std::nullopt});
}

void CrawlBuilder::link(std::int64_t from, std::int64_t to, const LinkEdit& edit) {
  models::LinkRecord l;
  l.from_url_id = from;
  l.to_url_id = to;
  l.anchor_text = "more";
  if (edit) edit(l);
  links_.push_back(std::move(l));
}

void CrawlBuilder::hreflang(std::int64_t from, std::string_view lang, std::string_view href,
                            std::optional<std::int64_t> to) {
  hreflang_.push_back({from, std::string(lang), std::string(href), to, "html"});
}

void CrawlBuilder::sitemap(std::string_view sitemap_url, const std::vector<std::int64_t>& url_ids,
                           const SitemapEdit& edit) {
  WriteOp::PutSitemap row;
  row.url = std::string(sitemap_url);
  row.status_code = 200;
  row.url_count = static_cast<std::int64_t>(url_ids.size());
  // The edit can make the stated count differ from the URLs actually listed, which are still sent
  // as given.
  if (edit) edit(row);
  send(std::move(row));
  if (!url_ids.empty()) send(WriteOp::AddSitemapUrl{std::string(sitemap_url), url_ids});
}

void CrawlBuilder::send(WriteOp op) {
  if (!store_) throw std::runtime_error("the crawl builder has finished");
  check(store_->send(std::move(op)), "writing");
}

void CrawlBuilder::finish() {
  // A second call does nothing, which lets the destructor call this after the test already has.
  if (!store_) return;
  // A failed send is kept and not thrown yet, so that the store is still dropped and the writer
  // joined before any error leaves.
  Status sent = links_.empty() ? ok() : store_->send(WriteOp::ReplaceLinks{std::move(links_)});
  links_.clear();
  if (sent.has_value() && !hreflang_.empty()) {
    sent = store_->send(WriteOp::ReplaceHreflang{std::move(hreflang_)});
  }
  hreflang_.clear();
  store_.reset();  // the writer drains and ends
  Status joined = writer_->join();
  writer_.reset();
  // If both steps failed, only the send error is thrown.
  check(sent, "writing links");
  check(joined, "joining the writer");
}

models::ResponseRow CrawlBuilder::default_response(std::int64_t url_id) {
  models::ResponseRow r;
  r.url_id = url_id;
  r.status_code = 200;
  r.content_type = "text/html; charset=utf-8";
  r.content_length = 24000;
  r.response_ms = 120;
  r.ttfb_ms = 40;
  return r;
}

models::PageRow CrawlBuilder::default_page(std::int64_t url_id, std::string_view url) {
  // The number goes into the title, description, H1 and body text, which keeps the pages apart;
  // the first page gets 1.
  const std::string n = std::to_string(++pages_);
  models::PageRow p;
  p.url_id = url_id;
  p.title = "Garden tools and outdoor furniture guide " + n;
  p.title_len = text::char_count(*p.title);
  p.title_px = static_cast<std::uint32_t>(text::pixel_width(*p.title, 20));
  p.title_count = 1;
  p.meta_description = "Everything about choosing, using and caring for garden tools and outdoor "
                       "furniture, part " + n + ".";
  p.meta_desc_len = text::char_count(*p.meta_description);
  p.meta_desc_px = static_cast<std::uint32_t>(text::pixel_width(*p.meta_description, 13));
  p.meta_desc_count = 1;
  p.h1_1 = "Garden guide " + n;
  p.h1_count = 1;
  p.h2_1 = "Choosing";
  p.h2_2 = "Caring";
  p.h2_count = 2;
  p.canonical = std::string(url);
  p.canonical_url_id = url_id;
  p.canonical_count = 1;
  p.lang = "en";
  // Text of its own, so no two builder pages share a fingerprint.
  std::string text;
  // Each pass adds four words, so 100 passes make 400. As 7919 shares no factor with 1000, the
  // last word of each pass differs: 0, 919, 838 and so on.
  for (int i = 0; i < 100; ++i) text += "page " + n + " word " + std::to_string(i * 7919 % 1000) + " ";
  p.word_count = text::word_count(text);
  p.text_ratio = 0.3;
  p.simhash = static_cast<std::int64_t>(text::simhash(text));
  p.content_hash = text::content_hash(text);
  p.has_viewport = true;
  p.flesch_score = 60;
  return p;
}

}  // namespace pagewick_test
