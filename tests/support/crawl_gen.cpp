/*
 * Builds a synthetic crawl database in stages: plan every URL in memory, register the URLs with
 * the writer to learn their row ids, then send the rows that refer to those ids. Positions in the
 * plan are the common key, turned into row ids only when a row is built. Pages occupy the front of
 * the plan, so a page's number is also its plan index. The public function owns the writer's
 * lifetime and reopens the file for the issues once the writer has been joined. One seeded engine
 * supplies every random draw, so draw order shapes the data.
 */
#include "support/crawl_gen.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pagewick_core/models.h"
#include "pagewick_core/storage/db.h"
#include "pagewick_core/storage/writer.h"

namespace pagewick_test {
namespace {

using namespace pagewick_core;
using models::LinkKind;
using models::LinkPosition;
using models::ResourceType;
using storage::writer::Store;
using storage::writer::WriteOp;

// The .test and .example names used here are reserved and belong to no real site. kHost must stay
// the host part of kSite, since URLs are built from one and their host field from the other.
constexpr std::string_view kSite = "https://site.test";
constexpr std::string_view kHost = "site.test";
constexpr std::string_view kSections[] = {"products", "blog", "docs", "news",
                                          "help", "shop", "category", "guides"};
constexpr std::string_view kWords[] = {
    "garden", "blue", "chair", "table", "lamp", "guide", "review", "best", "cheap", "modern",
    "classic", "wooden", "steel", "outdoor", "kitchen", "office", "light", "dark", "small",
    "large", "premium", "set", "kit", "tools", "home", "care", "repair", "install", "price",
    "winter", "summer", "sale", "new", "how", "to", "choose", "the", "for", "with", "and",
    "your", "our", "bike", "coffee", "tea", "shoes", "jacket", "travel", "camera", "phone"};
constexpr std::string_view kExternalHosts[] = {"cdn.example", "partner.example", "news.example",
                                               "wiki.example", "social.example"};
// Enough ids per EnsureUrls to keep the writer busy, few enough to bound a reply.
constexpr std::size_t kEnsureChunk = 4096;
// The tree's fan-out: page i is first found on page (i - 1) / kBranching.
constexpr std::int64_t kBranching = 30;

// Pages can draw any of these; images, style sheets and scripts are only ok or not_found, and
// external URLs can also be failed. A blocked URL still gets a response row with an error, whereas
// one with fetched set to false gets no response row.
enum class Fate { ok, not_found, server_error, redirect, failed, blocked };

// parent has to be lower than the entry's own index: the depth is taken from the parent's entry,
// and ensure_all() relies on it to make progress. Only the start page keeps -1.
struct Planned {
  std::string url;
  std::string host;
  bool internal = true;
  ResourceType type = ResourceType::Html;
  std::uint32_t depth = 0;
  std::int64_t parent = -1;  // index into the plan
  Fate fate = Fate::ok;
  bool fetched = true;
};

// Compresses in one deflate() call: deflateBound() sizes the buffer for the worst case, so
// Z_FINISH can write the whole stream, and total_out then trims the unused tail. Adding 16 to the
// window bits selects a gzip header and trailer instead of the zlib wrapper.
std::string gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Holds the plan and the engine for one run. It keeps only a reference to the Store, which has to
// outlive it. Adding, removing or reordering a draw from rng_ changes what is generated after it
// for the same seed.
class Generator {
 public:
  Generator(const Store& store, const CrawlGenOptions& options)
      : store_(store), options_(options), rng_(options.seed) {}

  // The order is fixed: ensure_all() needs the plan, and write_rows() needs the ids that
  // ensure_all() fills in.
  Result<GeneratedCrawl> run() {
    plan();
    PW_TRY_VOID(ensure_all(), "adding URLs");
    PW_TRY_VOID(write_rows(), "writing pages");
    PW_TRY_VOID(store_.flush(), "flushing");
    return result_;
  }

 private:
  std::int64_t uniform(std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  std::string_view word() { return kWords[uniform(0, std::size(kWords) - 1)]; }
  std::string words(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += word();
    }
    return out;
  }
  // v must not be empty, or uniform() is asked for the range 0 to -1. Small plans can lack images
  // or external URLs, so links() checks those lists first.
  template <typename T>
  T pick(const std::vector<T>& v) { return v[uniform(0, static_cast<std::int64_t>(v.size()) - 1)]; }

  // ---- the site's shape ----

  std::string page_url(std::int64_t i) {
    if (i == 0) return std::string(kSite) + "/";
    std::string section(kSections[i % std::size(kSections)]);
    std::string slug = std::string(word()) + "-" + std::string(word()) + "-" + std::to_string(i);
    // One draw picks at most one variant: 1% get a capital and an underscore, 1% tracking
    // parameters, 2% a page parameter and 0.5% a doubled section such as /blog/blog/.
    double r = std::uniform_real_distribution<double>(0, 1)(rng_);
    // A few of the URL forms the url tab and the audit look for.
    if (r < 0.01) slug = "Item_" + slug;
    else if (r < 0.02) slug += "?utm_source=mail&utm_medium=email";
    else if (r < 0.04) slug += "?page=" + std::to_string(uniform(2, 9));
    else if (r < 0.045) slug = section + "/" + slug;  // a repeated segment
    return std::string(kSite) + "/" + section + "/" + slug;
  }

  // Lays out pages, images, assets and externals in that order and records the plan indexes of
  // each kind. For 1000 URLs that is 750, 100, 20 and 130; for the minimum of 8 it is 6, 0, 2 and
  // 0. Externals take whatever the integer divisions leave over, so the groups add up to n.
  void plan() {
    const std::int64_t n = std::max<std::int64_t>(options_.urls, 8);
    const std::int64_t pages = n * 75 / 100;
    const std::int64_t images = n * 10 / 100;
    // Two assets at least, so that links() finds a style sheet at entry 0 and a script at entry 1.
    const std::int64_t assets = std::max<std::int64_t>(n * 2 / 100, 2);
    const std::int64_t externals = n - pages - images - assets;
    plan_.reserve(n);
    for (std::int64_t i = 0; i < pages; ++i) {
      Planned p;
      p.url = page_url(i);
      p.host = kHost;
      if (i > 0) {
        p.parent = (i - 1) / kBranching;
        // The parent was pushed in an earlier pass, so its depth is known. Page 30 has parent 0
        // and depth 1; page 31 has parent 1 and depth 2.
        p.depth = plan_[p.parent].depth + 1;
      }
      // The cumulative thresholds give 2% not found, 1% server errors, 3% redirects, 1% failures
      // and 1% blocked. The home page is ok whatever it draws.
      double r = std::uniform_real_distribution<double>(0, 1)(rng_);
      if (i == 0 || r >= 0.08) p.fate = Fate::ok;
      else if (r < 0.02) p.fate = Fate::not_found;
      else if (r < 0.03) p.fate = Fate::server_error;
      else if (r < 0.06) p.fate = Fate::redirect;
      else if (r < 0.07) p.fate = Fate::failed;
      else p.fate = Fate::blocked;
      plan_.push_back(std::move(p));
      page_index_.push_back(i);
    }
    // All pages must be planned before the first call, since each resource hangs one level below a
    // page picked at random.
    auto add_resource = [&](std::string url, std::string host, bool internal, ResourceType type) {
      Planned p;
      p.url = std::move(url);
      p.host = std::move(host);
      p.internal = internal;
      p.type = type;
      p.parent = pick(page_index_);
      p.depth = plan_[p.parent].depth + 1;
      p.fate = chance(0.03) ? Fate::not_found : Fate::ok;
      plan_.push_back(std::move(p));
    };
    for (std::int64_t i = 0; i < images; ++i) {
      image_index_.push_back(static_cast<std::int64_t>(plan_.size()));
      add_resource(std::string(kSite) + "/img/" + std::string(word()) + "-" + std::to_string(i) +
                       ".jpg",
                   std::string(kHost), true, ResourceType::Image);
    }
    for (std::int64_t i = 0; i < assets; ++i) {
      asset_index_.push_back(static_cast<std::int64_t>(plan_.size()));
      bool css = i % 2 == 0;
      add_resource(std::string(kSite) + "/static/" + std::to_string(i) + (css ? ".css" : ".js"),
                   std::string(kHost), true, css ? ResourceType::Css : ResourceType::Js);
    }
    for (std::int64_t i = 0; i < externals; ++i) {
      std::string host(kExternalHosts[i % std::size(kExternalHosts)]);
      // Every third external is an image, and those whose number also divides by 4 use plain HTTP:
      // 0, 12 and 24 do, while 3, 6 and 9 use HTTPS.
      bool image = i % 3 == 0;
      (image ? external_image_index_ : external_index_).push_back(static_cast<std::int64_t>(plan_.size()));
      // Some resources over plain HTTP: mixed content on the HTTPS site.
      std::string scheme = image && i % 4 == 0 ? "http://" : "https://";
      add_resource(scheme + host + "/" + std::string(word()) + "/" + std::to_string(i) +
                       (image ? ".png" : ""),
                   host, false, image ? ResourceType::Image : ResourceType::Html);
      Planned& p = plan_.back();
      // A failure drawn here replaces the fate that add_resource() chose; externals left unfetched
      // remain bare URLs that pages can link to.
      p.fetched = chance(0.6);
      if (p.fetched && chance(0.08)) p.fate = Fate::failed;
    }
    ids_.assign(plan_.size(), 0);
  }

  // In chunks whose parents all lie in earlier chunks, so every
  // discovered_from is an id the writer already answered.
  Status ensure_all() {
    std::size_t start = 0;
    while (start < plan_.size()) {
      // Page i has parent (i - 1) / 30, so once the first start ids are known, the pages below 30
      // * start have an answered parent. In a large plan the chunks begin at 0, 1, 30 and 900, and
      // from there 4096 is the limit.
      std::size_t size = std::clamp<std::size_t>(29 * start, 1, kEnsureChunk);
      std::size_t end = std::min(plan_.size(), start + size);
      for (std::size_t i = start; i < end; ++i) {
        // Resources have random parents, so one may lie inside this chunk; lowering end to i also
        // stops the loop. The entry at start has a parent below it and is never cut, so each chunk
        // holds at least one URL.
        if (plan_[i].parent >= static_cast<std::int64_t>(start)) end = i;  // cut before it
      }
      std::vector<models::NewUrl> urls;
      for (std::size_t i = start; i < end; ++i) {
        const Planned& p = plan_[i];
        models::NewUrl u;
        u.url = p.url;
        u.host = p.host;
        u.is_internal = p.internal;
        u.type = p.type;
        u.depth = p.depth;
        if (p.parent >= 0) u.discovered_from = ids_[p.parent];
        u.discovered_via = p.parent < 0 ? models::DiscoveredVia::Start : models::DiscoveredVia::Link;
        // Blocked pages keep fetched set although they are never requested, so the fate has to be
        // tested as well.
        u.queue = p.fetched && p.fate != Fate::blocked;
        urls.push_back(std::move(u));
      }
      std::promise<std::vector<std::int64_t>> reply;
      // The future has to be taken before the promise is moved into the operation. Waiting for
      // each reply is what makes this chunk's ids usable as parents in the next.
      auto future = reply.get_future();
      PW_TRY_VOID(store_.send(WriteOp::EnsureUrls{std::move(urls), std::move(reply)}), "");
      PW_TRY(auto ids, storage::writer::await_reply(future, "the writer dropped the URL ids"), "");
      // Relies on the reply holding one id per URL, in the order they were sent.
      std::copy(ids.begin(), ids.end(), ids_.begin() + start);
      start = end;
    }
    result_.urls = static_cast<std::int64_t>(plan_.size());
    result_.home_id = ids_[0];
    return ok();
  }

  // ---- rows ----

  std::unique_ptr<models::ResponseRow> response(std::size_t i) {
    const Planned& p = plan_[i];
    auto r = std::make_unique<models::ResponseRow>();
    r->url_id = ids_[i];
    r->response_ms = static_cast<std::uint32_t>(uniform(20, 2500));
    r->ttfb_ms = *r->response_ms / 3;
    r->content_type = p.type == ResourceType::Html    ? "text/html; charset=utf-8"
                      : p.type == ResourceType::Image ? "image/jpeg"
                      : p.type == ResourceType::Css   ? "text/css"
                                                      : "application/javascript";
    r->content_length = p.type == ResourceType::Image ? uniform(2000, 600000) : uniform(500, 90000);
    switch (p.fate) {
      case Fate::ok: r->status_code = 200; break;
      case Fate::not_found: r->status_code = 404; break;
      case Fate::server_error: r->status_code = 503; break;
      case Fate::redirect:
        r->status_code = 301;
        r->redirect_count = 1;
        r->final_url_id = ids_[redirect_target(i)];
        r->final_status_code = 200;
        break;
      case Fate::failed:
        // Without an answer there is no status, timing or content type, so the half-filled row is
        // replaced by one with only the id and the error.
        r = std::make_unique<models::ResponseRow>();
        r->url_id = ids_[i];
        r->error = "Connection timed out";
        break;
      case Fate::blocked:
        r = std::make_unique<models::ResponseRow>();
        r->url_id = ids_[i];
        r->error = "Blocked by robots.txt";
        break;
    }
    if (p.internal && p.fate == Fate::ok) {
      r->x_content_type_options = chance(0.7) ? std::optional<std::string>("nosniff") : std::nullopt;
      if (chance(0.5)) r->x_frame_options = "SAMEORIGIN";
      if (chance(0.3)) r->content_security_policy = "default-src 'self'";
    }
    return r;
  }

  // A fixed function of the index, so response() and write_rows() name the same target without
  // storing it. With 750 pages, page 10 maps to 71 and page 200 to 1401 % 750 = 651. The result is
  // also a plan index.
  std::size_t redirect_target(std::size_t i) { return static_cast<std::size_t>((i * 7 + 1) % page_index_.size()); }

  // Builds the record of a successful internal page. Each defect has its own odds, so one page can
  // have several. Lengths and pixel widths are set only together with the text they measure.
  std::unique_ptr<models::PageRow> page(std::size_t i) {
    auto p = std::make_unique<models::PageRow>();
    p->url_id = ids_[i];
    // 3% get no title and 5% the shared one; the rest end in the plan index, which keeps them
    // unique.
    double r = std::uniform_real_distribution<double>(0, 1)(rng_);
    if (r < 0.03) {
      // no title
    } else if (r < 0.08) {
      p->title = "Products | Site";  // shared by many pages
    } else {
      p->title = words(static_cast<int>(uniform(2, 9))) + " " + std::to_string(i);
    }
    p->title_count = p->title ? (chance(0.02) ? 2 : 1) : 0;
    if (p->title) {
      p->title_len = static_cast<std::uint32_t>(p->title->size());
      p->title_px = *p->title_len * 9;
    }
    if (!chance(0.1)) {
      p->meta_description = words(static_cast<int>(uniform(6, 28)));
      p->meta_desc_len = static_cast<std::uint32_t>(p->meta_description->size());
      p->meta_desc_px = *p->meta_desc_len * 6;
      p->meta_desc_count = 1;
    }
    if (!chance(0.03)) {
      p->h1_1 = chance(0.3) && p->title ? *p->title : words(static_cast<int>(uniform(2, 6)));
      p->h1_count = chance(0.02) ? 2 : 1;
      if (p->h1_count == 2) p->h1_2 = words(3);
    }
    p->h2_count = static_cast<std::uint32_t>(uniform(0, 6));
    if (p->h2_count) p->h2_1 = words(4);
    if (p->h2_count > 1) p->h2_2 = words(3);
    // 90% name themselves as canonical, 5% a page picked at random, and the remaining 5% have
    // none.
    double c = std::uniform_real_distribution<double>(0, 1)(rng_);
    if (c < 0.9) {
      p->canonical = plan_[i].url;
      p->canonical_url_id = ids_[i];
      p->canonical_count = 1;
    } else if (c < 0.95) {
      std::size_t target = static_cast<std::size_t>(pick(page_index_));
      p->canonical = plan_[target].url;
      p->canonical_url_id = ids_[target];
      p->canonical_count = 1;
    }
    // A noindex page needs all three fields to agree. The second draw is made only for the other
    // pages, and its directives do not touch indexable.
    if (chance(0.05)) {
      p->indexable = false;
      p->meta_robots = "noindex, follow";
      p->non_indexable_reason = "noindex";
    } else if (chance(0.05)) {
      p->meta_robots = "index, follow, max-image-preview:large";
    }
    p->lang = "en";
    p->word_count = static_cast<std::uint32_t>(uniform(40, 2500));
    p->text_ratio = std::uniform_real_distribution<double>(0.02, 0.5)(rng_);
    p->simhash = static_cast<std::int64_t>(rng_());
    char hash[65];
    std::snprintf(hash, sizeof hash, "%016llx%016llx%016llx%016llx",
                  static_cast<unsigned long long>(chance(0.02) ? 7 : rng_()),
                  static_cast<unsigned long long>(i), 0ull, 0ull);
    p->content_hash = hash;
    p->has_viewport = !chance(0.03);
    p->flesch_score = std::uniform_real_distribution<double>(5, 95)(rng_);
    if (chance(0.1)) {
      p->has_jsonld = true;
      p->schema_types = chance(0.5) ? "Product" : "Article,BreadcrumbList";
    }
    p->images_missing_alt = static_cast<std::uint32_t>(uniform(0, 2));
    if (chance(0.03)) {
      p->pagination_next = plan_[i].url + "?page=2";
      p->pagination_next_count = 1;
    }
    if (chance(0.02)) p->meta_keywords = "shop, garden, tools";
    return p;
  }

  // The empty string is a blank anchor that is present, unlike the nullopt that add() uses by
  // default for links without anchor text.
  std::optional<std::string> anchor_text() {
    double r = std::uniform_real_distribution<double>(0, 1)(rng_);
    if (r < 0.02) return std::string();
    if (r < 0.05) return std::string("click here");
    return words(static_cast<int>(uniform(1, 4)));
  }

  // Fills the page's link slots in a fixed order until links_per_page is reached. With the default
  // 40, navigation, head, image and external links take 4, 2, 5 and 3, leaving 26. A page without
  // children gives 24 of those to random pages and 2 to the footer; a page with 30 children uses
  // all 26 for children.
  std::vector<models::LinkRecord> links(std::size_t i) {
    const std::int64_t from = ids_[i];
    const std::int64_t total = options_.links_per_page;
    std::vector<models::LinkRecord> out;
    out.reserve(static_cast<std::size_t>(total));
    auto add = [&](std::int64_t to, LinkKind kind, LinkPosition pos,
                   std::optional<std::string> anchor = std::nullopt,
                   std::optional<std::string> alt = std::nullopt) {
      // Once the list is full, further calls add nothing, so callers need not count, though their
      // arguments have already used up random draws.
      if (static_cast<std::int64_t>(out.size()) >= total) return;
      models::LinkRecord l;
      l.from_url_id = from;
      l.to_url_id = ids_[to];
      l.kind = kind;
      l.position = pos;
      l.anchor_text = std::move(anchor);
      l.alt_text = std::move(alt);
      l.nofollow = kind == LinkKind::Anchor && chance(0.02);
      if (l.nofollow) l.rel = "nofollow";
      out.push_back(std::move(l));
    };
    // The navigation every page carries, then the content.
    for (std::int64_t nav = 0; nav < 4 && nav < static_cast<std::int64_t>(page_index_.size()); ++nav) {
      add(nav, LinkKind::Anchor, LinkPosition::Nav, std::string(kSections[nav]));
    }
    add(asset_index_[0], LinkKind::Stylesheet, LinkPosition::Head);
    if (asset_index_.size() > 1) add(asset_index_[1], LinkKind::Script, LinkPosition::Head);
    const std::int64_t images = total / 8;
    for (std::int64_t k = 0; k < images && !image_index_.empty(); ++k) {
      double r = std::uniform_real_distribution<double>(0, 1)(rng_);
      std::optional<std::string> alt;
      if (r < 0.7) alt = words(3);
      else if (r < 0.85) alt = std::string();
      // Now and then an image from another site, some over plain HTTP.
      const auto& from_set = chance(0.03) && !external_image_index_.empty() ? external_image_index_
                                                                          : image_index_;
      add(pick(from_set), LinkKind::Image, LinkPosition::Content, std::nullopt, std::move(alt));
    }
    const std::int64_t externals = total / 12;
    for (std::int64_t k = 0; k < externals && !external_index_.empty(); ++k) {
      add(pick(external_index_), LinkKind::Anchor, LinkPosition::Content, anchor_text());
    }
    // Children first (how the tree was found), then any page of the site.
    for (std::int64_t child = static_cast<std::int64_t>(i) * kBranching + 1;
         child <= static_cast<std::int64_t>(i) * kBranching + kBranching &&
         child < static_cast<std::int64_t>(page_index_.size());
         ++child) {
      add(child, LinkKind::Anchor, LinkPosition::Content, anchor_text());
    }
    // Stops two short of the limit to leave room for the footer. The comparison is signed, so a
    // limit below 2 skips the loop instead of wrapping around.
    while (static_cast<std::int64_t>(out.size()) < total - 2) {
      add(pick(page_index_), LinkKind::Anchor, LinkPosition::Content, anchor_text());
    }
    add(1 % page_index_.size(), LinkKind::Anchor, LinkPosition::Footer, std::string("about"));
    add(2 % page_index_.size(), LinkKind::Anchor, LinkPosition::Footer, std::string("contact"));
    return out;
  }

  Status send(WriteOp op) { return store_.send(std::move(op)); }

  // The rows of several pages travel in one operation each, as a crawl's
  // batches do; fewer, larger transactions keep generation quick.
  struct Group {
    std::vector<models::LinkRecord> links;
    std::vector<models::HreflangRow> hreflang;
    std::vector<models::AccessibilityRow> accessibility;
    std::vector<models::ExtractionRow> extractions;
    std::vector<models::SourceSearchRow> searches;
    int pages = 0;
  };
  // Counted in pages, not rows: at 40 links a page, a full group carries 2560 links.
  static constexpr int kGroupPages = 64;

  void add_page_extras(std::size_t i, Group& g) {
    const std::int64_t id = ids_[i];
    if (chance(0.05)) {
      std::size_t other = redirect_target(i);
      g.hreflang.push_back({id, "en", plan_[i].url, id, "html"});
      g.hreflang.push_back({id, chance(0.2) ? "de_DE" : "de-DE", plan_[other].url, ids_[other], "html"});
      if (chance(0.7)) g.hreflang.push_back({id, "x-default", std::string(kSite) + "/", ids_[0], "html"});
    }
    if (chance(0.1)) {
      g.accessibility.push_back({id, "color-contrast", "serious", "Elements must meet contrast thresholds",
                                 static_cast<std::uint32_t>(uniform(1, 9)), "cat.color,wcag2aa,wcag143"});
      g.accessibility.push_back({id, "image-alt", "critical", "Images must have alternative text",
                                 static_cast<std::uint32_t>(uniform(1, 4)),
                                 "cat.text-alternatives,wcag2a,wcag111"});
    }
    if (chance(0.2)) {
      g.extractions.push_back({id, "price", 0, std::to_string(uniform(5, 500)) + ".99"});
      if (chance(0.3)) g.extractions.push_back({id, "ai:summary", 0, words(8)});
    }
    g.searches.push_back({id, "analytics", static_cast<std::uint32_t>(uniform(0, 2))});
  }

  // Moves each non-empty list into one operation, then replaces the group so that its lists and
  // page count start afresh. An empty group sends nothing, so the final call in write_rows() needs
  // no check.
  Status flush_group(Group& g) {
    if (!g.links.empty()) PW_TRY_VOID(send(WriteOp::ReplaceLinks{std::move(g.links)}), "");
    if (!g.hreflang.empty()) PW_TRY_VOID(send(WriteOp::ReplaceHreflang{std::move(g.hreflang)}), "");
    if (!g.accessibility.empty()) {
      PW_TRY_VOID(send(WriteOp::ReplaceAccessibility{std::move(g.accessibility)}), "");
    }
    if (!g.extractions.empty()) {
      PW_TRY_VOID(send(WriteOp::ReplaceExtractions{std::move(g.extractions)}), "");
    }
    if (!g.searches.empty()) PW_TRY_VOID(send(WriteOp::PutSourceSearch{std::move(g.searches)}), "");
    g = Group{};
    return ok();
  }

  // Walks the plan once; rows can refer to any URL because all ids are already known. Links and
  // extras gather in a group that is sent after every 64 pages and once more for the rest, so 150
  // pages go out as 64, 64 and 22.
  Status write_rows() {
    PW_TRY_VOID(send(WriteOp::PutHostMeta{std::string(kHost), "hsts", "max-age=31536000"}), "");
    const std::string sitemap = std::string(kSite) + "/sitemap.xml";
    PW_TRY_VOID(send(WriteOp::PutSitemap{sitemap, 200, static_cast<std::int64_t>(page_index_.size()),
                                         false, std::nullopt}),
                "");
    std::vector<std::int64_t> listed;
    const std::string html = "<!doctype html><html><head><title>t</title></head><body>" +
                             words(400) + "</body></html>";
    const std::string html_gz = gzip(html);
    Group group;
    for (std::size_t i = 0; i < plan_.size(); ++i) {
      const Planned& p = plan_[i];
      if (!p.fetched) continue;
      const bool is_page = p.internal && p.type == ResourceType::Html;
      auto row = response(i);
      // Testing html_every > 0 first keeps a zero out of the remainder. With 50, pages 0, 50, 100
      // and so on store HTML if they are ok.
      if (is_page && p.fate == Fate::ok && options_.html_every > 0 &&
          static_cast<std::int64_t>(i) % options_.html_every == 0) {
        row->html_gz = html_gz;
      }
      PW_TRY_VOID(send(WriteOp::PutResponse{std::move(row)}), "");
      if (p.fate == Fate::redirect) {
        std::size_t target = redirect_target(i);
        PW_TRY_VOID(send(WriteOp::PutRedirects{{{ids_[i], ids_[target], 1, 301}}}), "");
      }
      if (is_page && p.fate == Fate::ok) {
        PW_TRY_VOID(send(WriteOp::PutPage{page(i)}), "");
        auto l = links(i);
        result_.links += static_cast<std::int64_t>(l.size());
        group.links.insert(group.links.end(), std::make_move_iterator(l.begin()),
                           std::make_move_iterator(l.end()));
        add_page_extras(i, group);
        // Flushing only between pages keeps all links of one page in the same operation.
        if (++group.pages == kGroupPages) PW_TRY_VOID(flush_group(group), "");
        ++result_.pages;
        // The sitemap protocol allows 50,000 URLs in one file; later pages are still counted in
        // the result but not listed.
        if (listed.size() < 50000) listed.push_back(ids_[i]);
      }
      // A 404, a 503 or a redirect is still an answer and counts as Done.
      models::UrlStatus status = p.fate == Fate::blocked  ? models::UrlStatus::Skipped
                                 : p.fate == Fate::failed ? models::UrlStatus::Error
                                                          : models::UrlStatus::Done;
      PW_TRY_VOID(send(WriteOp::SetUrlStatus{ids_[i], status, std::nullopt}), "");
    }
    PW_TRY_VOID(flush_group(group), "");
    PW_TRY_VOID(send(WriteOp::AddSitemapUrl{sitemap, std::move(listed)}), "");
    // Sent last, so a run that stopped early does not get marked as completed.
    PW_TRY_VOID(store_.set_meta("status", "completed"), "");
    return ok();
  }

  const Store& store_;
  CrawlGenOptions options_;
  std::mt19937_64 rng_;
  std::vector<Planned> plan_;
  std::vector<std::int64_t> ids_;  // by plan index
  std::vector<std::int64_t> page_index_, image_index_, asset_index_, external_index_,
      external_image_index_;
  GeneratedCrawl result_;
};

// What the audit would record on this data, for the issue filters and the
// issue-URL list, and the statistics its last step gathers; written after
// the writer, on a connection of its own.
constexpr std::string_view kIssuesSql = R"sql(
INSERT OR IGNORE INTO issues (url_id, rule, severity, detail)
  SELECT url_id, 'title.duplicate', 'warning', title FROM pages
  WHERE title IN (SELECT title FROM pages GROUP BY title HAVING COUNT(*) > 1);
INSERT OR IGNORE INTO issues (url_id, rule, severity, detail)
  SELECT url_id, 'title.missing', 'error', NULL FROM pages WHERE title IS NULL;
INSERT OR IGNORE INTO issues (url_id, rule, severity, detail)
  SELECT url_id, 'response.4xx', 'error', NULL FROM responses WHERE status_code BETWEEN 400 AND 499;
INSERT OR IGNORE INTO issues (url_id, rule, severity, detail)
  SELECT url_id, 'content.duplicate_exact', 'warning', content_hash FROM pages
  WHERE content_hash IN (SELECT content_hash FROM pages GROUP BY content_hash HAVING COUNT(*) > 1);
INSERT OR IGNORE INTO issues (url_id, rule, severity, detail)
  SELECT u.id, 'url.tracking_parameters', 'warning', NULL FROM urls u WHERE u.url LIKE '%utm_%';
ANALYZE;
)sql";

}  // namespace

Result<GeneratedCrawl> generate_crawl(const std::filesystem::path& path,
                                      const CrawlGenOptions& options) {
  GeneratedCrawl result;
  {
    PW_TRY(auto opened, Store::open(path), "opening the writer");
    auto [store, handle] = std::move(opened);
    auto generated = Generator(store, options).run();
    { Store closing = std::move(store); }  // the writer drains and ends
    // Joined before the generator's result is checked, so the thread has ended on the error path
    // too. The generator's error takes precedence over the join's.
    Status joined = handle.join();
    if (!generated.has_value()) return std::move(generated).error();
    PW_TRY_VOID(std::move(joined), "joining the writer");
    result = *generated;
  }
  PW_TRY(storage::Db db, storage::open_rw(path), "");
  PW_TRY_VOID(db.exec(kIssuesSql), "adding issues");
  // Counts the whole table, so issues already in an extended file are included.
  PW_TRY(storage::Stmt count, db.prepare("SELECT COUNT(*) FROM issues"), "");
  PW_TRY(bool row, count.step(), "");
  result.issues = row ? count.column_int64(0) : 0;
  return result;
}

}  // namespace pagewick_test
