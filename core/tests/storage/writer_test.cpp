#include "pagewick_core/storage/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pagewick_core/storage/migrations.h"
#include "storage_test_util.h"
#include "support/temp_dir.h"

namespace pagewick_core::storage::writer {
namespace {

using models::ResourceType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::make_db;
using testing::must;
using testing::rows;
using testing::scalar_int;
using testing::scalar_text;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;  // a generous bound: nothing here takes long

template <typename... K>
std::vector<WriteOp> ops(K&&... kinds) {
  std::vector<WriteOp> out;
  (out.emplace_back(std::forward<K>(kinds)), ...);
  return out;
}

void apply(Db& db, std::vector<WriteOp> batch) { must(apply_batch(db, batch)); }

Db crawl_db(const pagewick_test::TempDir& dir, std::string_view name = "test") {
  Db db = must(open_rw(dir.crawl_file(name)));
  must(migrations::migrate(db));
  must(add_writer_modules(db));
  return db;
}

models::NewUrl new_url(std::string url, std::optional<std::uint32_t> depth, bool queue = true) {
  models::NewUrl u;
  u.url = std::move(url);
  u.host = "e.test";
  u.is_internal = true;
  u.type = ResourceType::Html;
  u.depth = depth;
  u.discovered_via = models::DiscoveredVia::Link;
  u.queue = queue;
  return u;
}

template <typename T>
bool ready(std::future<T>& f) {
  return f.wait_for(kDeadline) == std::future_status::ready;
}

std::vector<std::int64_t> ensure(Db& db, std::vector<models::NewUrl> urls) {
  std::promise<std::vector<std::int64_t>> p;
  auto f = p.get_future();
  apply(db, ops(WriteOp::EnsureUrls{std::move(urls), std::move(p)}));
  EXPECT_TRUE(ready(f));
  return f.get();
}

TEST(WriteOps, EnsureUrlsInsertsOnceAndMergesOnlyTheDepth) {
  pagewick_test::TempDir dir;
  Db db = crawl_db(dir);
  auto first =
      ensure(db, {new_url("https://e.test/a", 3), new_url("https://e.test/b", std::nullopt),
                  new_url("https://e.test/c", 2, false)});
  ASSERT_EQ(first.size(), 3u);
  must(db.exec("UPDATE urls SET status = 'done' WHERE url = 'https://e.test/c'"));

  models::NewUrl start = new_url("https://e.test/a", std::nullopt);
  start.discovered_via = models::DiscoveredVia::Start;
  start.host = "changed.test";
  auto again = ensure(db, {start,                             // absent depth keeps 3
                           new_url("https://e.test/b", 4),    // stored NULL takes 4
                           new_url("https://e.test/c", 1),    // done stays done; depth 1
                           new_url("https://e.test/d", 5),    // new, listed twice:
                           new_url("https://e.test/d", 2)});  // one row, depth 2
  EXPECT_EQ(again[0], first[0]);
  EXPECT_EQ(again[1], first[1]);
  EXPECT_EQ(again[2], first[2]);
  EXPECT_EQ(again[3], again[4]);
  EXPECT_THAT(rows(db,
                   "SELECT url, host, is_internal, type, depth, discovered_via, status FROM urls"
                   " ORDER BY id"),
              ElementsAre("https://e.test/a|e.test|1|html|3|link|queued",
                          "https://e.test/b|e.test|1|html|4|link|queued",
                          "https://e.test/c|e.test|1|html|1|link|done",
                          "https://e.test/d|e.test|1|html|2|link|queued"));
  EXPECT_TRUE(ensure(db, {}).empty());
}

// A later discovery that would queue a URL queues a row that classification
// stored as skipped; a row the fetch worker skipped (robots.txt) or fetched
// keeps its status. Each case: the first discovery, what happened to the
// row, the later discovery, and the row afterwards.
TEST(WriteOps, EnsureUrlsQueuesARowSkippedByItsFirstDiscovery) {
  struct Case {
    const char* name;
    bool first_queue;
    std::optional<std::uint32_t> first_depth;
    const char* then_sql;  // run on the row (id 1) between the discoveries
    bool later_queue;
    std::optional<std::uint32_t> later_depth;
    const char* row;  // depth|status afterwards
  };
  const Case cases[] = {
      {"nofollow first, followed later", false, 2, nullptr, true, 3, "2|queued"},
      {"beyond the depth limit first", false, 5, nullptr, true, 2, "2|queued"},
      {"skipped both times", false, 2, nullptr, false, 1, "1|skipped"},
      {"blocked by robots.txt", true, 1, "UPDATE urls SET status = 'skipped', fetched_at = 1", true, 1, "1|skipped"},
      {"fetched", true, 1, "UPDATE urls SET status = 'done', fetched_at = 1", true, 1, "1|done"},
      {"failed", true, 1, "UPDATE urls SET status = 'error', fetched_at = 1", true, 0, "0|error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pagewick_test::TempDir dir;
    Db db = crawl_db(dir);
    ensure(db, {new_url("https://e.test/x", c.first_depth, c.first_queue)});
    if (c.then_sql != nullptr) must(db.exec(c.then_sql));
    ensure(db, {new_url("https://e.test/x", c.later_depth, c.later_queue)});
    EXPECT_EQ(scalar_text(db, "SELECT depth || '|' || status FROM urls"), c.row);
  }
}

// A URL first met without a page (sitemap, redirect) takes the first page
// that links to it as its parent, once; a start URL never gets one; a page
// that links to itself, or a parent that would close a loop, is not taken.
TEST(WriteOps, EnsureUrlsGivesAParentlessUrlItsFirstLinkingPage) {
  pagewick_test::TempDir dir;
  Db db = crawl_db(dir);
  auto via = [](std::string url, models::DiscoveredVia how, std::optional<std::int64_t> from = std::nullopt) {
    models::NewUrl u = new_url(std::move(url), 1);
    u.discovered_via = how;
    u.discovered_from = from;
    return u;
  };
  using V = models::DiscoveredVia;
  const auto ids = ensure(db, {via("https://e.test/", V::Start), via("https://e.test/s", V::Sitemap),
                               via("https://e.test/r", V::Redirect), via("https://e.test/a", V::Sitemap),
                               via("https://e.test/b", V::Sitemap)});
  const std::int64_t home = ids[0], s = ids[1], r = ids[2], a = ids[3], b = ids[4];
  // /a and /b were fetched as sitemap URLs; /b was found on /a.
  must(db.exec("UPDATE urls SET status = 'done' WHERE url IN ('https://e.test/a', 'https://e.test/b')"));
  ensure(db, {via("https://e.test/b", V::Link, a)});
  ensure(db, {via("https://e.test/s", V::Link, home), via("https://e.test/r", V::Link, r),
              via("https://e.test/", V::Link, s), via("https://e.test/a", V::Link, b)});
  ensure(db, {via("https://e.test/s", V::Link, r), via("https://e.test/r", V::Link, s)});
  EXPECT_THAT(rows(db, "SELECT url, discovered_from, discovered_via FROM urls ORDER BY id"),
              ElementsAre("https://e.test/|NULL|start",                                   // a start URL
                          "https://e.test/s|" + std::to_string(home) + "|sitemap",        // once
                          "https://e.test/r|" + std::to_string(s) + "|redirect",          // not itself
                          "https://e.test/a|NULL|sitemap",                                // /b is its child
                          "https://e.test/b|" + std::to_string(a) + "|sitemap"));
}

TEST(WriteOps, PopFrontierTakesQueuedUrlsInDepthThenIdOrder) {
  pagewick_test::TempDir dir;
  Db db = crawl_db(dir);
  ensure(db, {new_url("https://e.test/d2", 2), new_url("https://e.test/d0", 0),
              new_url("https://e.test/none", std::nullopt),
              new_url("https://e.test/skip", 0, false), new_url("https://e.test/d0b", 0)});
  auto pop = [&](std::uint64_t limit, std::vector<WriteOp> before = {}) {
    std::promise<std::vector<models::FrontierItem>> p;
    auto f = p.get_future();
    before.emplace_back(WriteOp::PopFrontier{limit, std::move(p)});
    apply(db, std::move(before));
    EXPECT_TRUE(ready(f));
    std::vector<std::string> urls;
    for (const auto& item : f.get()) urls.push_back(item.url);
    return urls;
  };
  EXPECT_THAT(pop(0), ElementsAre());
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM urls WHERE status = 'fetching'"), 0);
  EXPECT_THAT(pop(3),
              ElementsAre("https://e.test/none", "https://e.test/d0", "https://e.test/d0b"));
  EXPECT_THAT(rows(db, "SELECT url FROM urls WHERE status = 'fetching' ORDER BY id"),
              ElementsAre("https://e.test/d0", "https://e.test/none", "https://e.test/d0b"));

  // An insert earlier in the same batch is visible to the pop.
  std::promise<std::vector<std::int64_t>> ids;
  auto later =
      pop(10, ops(WriteOp::EnsureUrls{{new_url("https://e.test/new", 1)}, std::move(ids)}));
  EXPECT_THAT(later, ElementsAre("https://e.test/new", "https://e.test/d2"));

  // The item's fields, with a type text the program does not know.
  must(
      db.exec("INSERT INTO urls (url, host, is_internal, type, depth) VALUES"
              " ('https://e.test/odd', 'e.test', 7, 'HTML', 4000000000)"));
  std::promise<std::vector<models::FrontierItem>> p;
  auto f = p.get_future();
  apply(db, ops(WriteOp::PopFrontier{1, std::move(p)}));
  ASSERT_TRUE(ready(f));
  auto items = f.get();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].depth, std::optional<std::uint32_t>(4000000000u));
  EXPECT_EQ(items[0].type, ResourceType::Unknown);
  EXPECT_TRUE(items[0].is_internal);
}

// With a limit per host the pop looks past the URLs of hosts that have
// enough out, keeping (depth, id) order among the rest.
TEST(WriteOps, PopFrontierPassesOverHostsAtTheirLimit) {
  pagewick_test::TempDir dir;
  Db db = crawl_db(dir);
  std::vector<models::NewUrl> urls;
  for (const char* name : {"s1", "s2", "s3", "s4"}) {
    models::NewUrl u = new_url(std::string("https://slow.test/") + name, 1);
    u.host = "slow.test";
    urls.push_back(u);
  }
  urls.push_back(new_url("https://e.test/a", 1));
  urls.push_back(new_url("https://e.test/b", 2));
  urls.push_back(new_url("https://e.test/c", 0));
  ensure(db, urls);
  auto pop = [&](std::uint64_t limit, std::size_t per_host, std::unordered_map<std::string, std::size_t> out) {
    std::promise<std::vector<models::FrontierItem>> p;
    auto f = p.get_future();
    apply(db, ops(WriteOp::PopFrontier{limit, std::move(p), per_host, std::move(out)}));
    EXPECT_TRUE(ready(f));
    std::vector<std::string> got;
    for (const auto& item : f.get()) got.push_back(item.url);
    return got;
  };
  // slow.test has one out already: one more of it; e.test two of its three.
  EXPECT_THAT(pop(4, 2, {{"slow.test", 1}}),
              ElementsAre("https://e.test/c", "https://slow.test/s1", "https://e.test/a"));
  EXPECT_THAT(rows(db, "SELECT url FROM urls WHERE status = 'queued' ORDER BY id"),
              ElementsAre("https://slow.test/s2", "https://slow.test/s3", "https://slow.test/s4", "https://e.test/b"));
  EXPECT_THAT(pop(5, 2, {{"slow.test", 2}, {"e.test", 2}}), ElementsAre())
      << "every queued URL's host is at its limit";
  EXPECT_THAT(pop(2, 0, {{"slow.test", 9}}),
              ElementsAre("https://slow.test/s2", "https://slow.test/s3"))
      << "no limit per host: the counts do not matter";
}

TEST(WriteOps, PopFrontierRefusesRowsItCannotConvert) {
  pagewick_test::TempDir dir;
  Db db = crawl_db(dir);
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"depth past 32 bits",
       "INSERT INTO urls (url, host, is_internal, type, depth)"
       " VALUES ('u', 'h', 1, 'html', 4294967296)"},
      {"negative depth",
       "INSERT INTO urls (url, host, is_internal, type, depth)"
       " VALUES ('u', 'h', 1, 'html', -1)"},
      {"type stored as a blob",
       "INSERT INTO urls (url, host, is_internal, type)"
       " VALUES ('u', 'h', 1, CAST('html' AS BLOB))"},
      {"type not UTF-8",
       "INSERT INTO urls (url, host, is_internal, type)"
       " VALUES ('u', 'h', 1, CAST(x'ff' AS TEXT))"},
  };
  for (const auto& [name, insert] : cases) {
    SCOPED_TRACE(name);
    must(db.exec("DELETE FROM urls"));
    must(db.exec(insert));
    std::promise<std::vector<models::FrontierItem>> p;
    auto f = p.get_future();
    auto batch = ops(WriteOp::PopFrontier{5, std::move(p)});
    EXPECT_FALSE(apply_batch(db, batch).has_value());
    ASSERT_TRUE(ready(f));
    EXPECT_THROW(f.get(), std::future_error);
    EXPECT_EQ(scalar_text(db, "SELECT status FROM urls"), "queued");
  }
}

models::PageRow full_page(std::int64_t url_id) {
  models::PageRow p;
  p.url_id = url_id;
  p.title = "T";
  p.title_len = 1;
  p.title_px = 2;
  p.title_count = 3;
  p.meta_description = "D";
  p.meta_desc_len = 4;
  p.meta_desc_px = 5;
  p.meta_desc_count = 6;
  p.meta_keywords = "K";
  p.h1_1 = "H1a";
  p.h1_2 = "H1b";
  p.h1_count = 7;
  p.h2_1 = "H2a";
  p.h2_2 = "H2b";
  p.h2_count = 8;
  p.meta_robots = "noindex";
  p.canonical = "/c";
  p.canonical_url_id = 9;
  p.canonical_count = 10;
  p.indexable = false;
  p.non_indexable_reason = "Noindex";
  p.lang = "en";
  p.word_count = 11;
  p.text_ratio = 0.5;
  p.simhash = -2;  // bits with the top one set
  p.content_hash = "hash";
  p.has_viewport = true;
  p.has_jsonld = true;
  p.jsonld_invalid = true;
  p.schema_types = "Article";
  p.og_title = "OT";
  p.og_desc = "OD";
  p.og_image = "OI";
  p.twitter_card = "TC";
  p.images_missing_alt = 12;
  p.meta_refresh = "0;url=/";
  p.head_tags_in_body = "meta";
  p.insecure_forms = 13;
  p.unsafe_cross_origin_links = 14;
  p.flesch_score = 60.25;
  p.has_lorem_ipsum = true;
  p.headings_skip_level = true;
  p.canonical_conflicting = true;
  p.images_empty_alt = 15;
  p.images_alt_too_long = 16;
  p.images_missing_size = 17;
  p.rendered = true;
  p.raw_title = "RT";
  p.raw_h1 = "RH";
  p.raw_canonical = "RC";
  p.raw_word_count = 18;
  p.raw_outlinks = 19;
  p.js_errors = 20;
  p.js_error_sample = "JE";
  p.js_redirect = "/js";
  p.render_error = "RE";
  p.has_microdata = true;
  p.has_rdfa = true;
  p.schema_errors = 21;
  p.schema_warnings = 22;
  p.rich_result_types = "FAQ";
  p.pagination_next = "/n";
  p.pagination_prev = "/p";
  p.pagination_next_count = 23;
  p.is_amp = true;
  p.amphtml = "/amp";
  p.spelling_errors = 24;
  p.spelling_sample = "SS";
  p.grammar_errors = 25;
  p.grammar_sample = "GS";
  p.mobile_audited = true;
  p.mobile_overflow = true;
  p.mobile_small_text_pct = 26;
  p.mobile_tap_targets = 27;
  p.a11y_violations = 28;
  p.a11y_critical = 29;
  p.a11y_serious = 30;
  return p;
}

TEST(WriteOps, PutPageWritesEveryColumnAndKeepsAuditColumns) {
  pagewick_test::TempDir dir;
  Db db = crawl_db(dir);
  apply(db, ops(WriteOp::PutPage{std::make_unique<models::PageRow>(full_page(1))}));
  const std::vector<std::pair<const char*, const char*>> want = {
      {"url_id", "1"},
      {"title", "T"},
      {"title_len", "1"},
      {"title_px", "2"},
      {"title_count", "3"},
      {"meta_description", "D"},
      {"meta_desc_len", "4"},
      {"meta_desc_px", "5"},
      {"meta_desc_count", "6"},
      {"meta_keywords", "K"},
      {"h1_1", "H1a"},
      {"h1_2", "H1b"},
      {"h1_count", "7"},
      {"h2_1", "H2a"},
      {"h2_2", "H2b"},
      {"h2_count", "8"},
      {"meta_robots", "noindex"},
      {"canonical", "/c"},
      {"canonical_url_id", "9"},
      {"canonical_count", "10"},
      {"indexable", "0"},
      {"non_indexable_reason", "Noindex"},
      {"lang", "en"},
      {"word_count", "11"},
      {"text_ratio", "0.5"},
      {"simhash", "-2"},
      {"content_hash", "hash"},
      {"has_viewport", "1"},
      {"has_jsonld", "1"},
      {"jsonld_invalid", "1"},
      {"schema_types", "Article"},
      {"og_title", "OT"},
      {"og_desc", "OD"},
      {"og_image", "OI"},
      {"twitter_card", "TC"},
      {"images_missing_alt", "12"},
      {"meta_refresh", "0;url=/"},
      {"head_tags_in_body", "meta"},
      {"insecure_forms", "13"},
      {"unsafe_cross_origin_links", "14"},
      {"link_score", "NULL"},
      {"flesch_score", "60.25"},
      {"has_lorem_ipsum", "1"},
      {"headings_skip_level", "1"},
      {"canonical_conflicting", "1"},
      {"images_empty_alt", "15"},
      {"images_alt_too_long", "16"},
      {"images_missing_size", "17"},
      {"rendered", "1"},
      {"raw_title", "RT"},
      {"raw_h1", "RH"},
      {"raw_canonical", "RC"},
      {"raw_word_count", "18"},
      {"raw_outlinks", "19"},
      {"js_errors", "20"},
      {"js_error_sample", "JE"},
      {"js_redirect", "/js"},
      {"render_error", "RE"},
      {"has_microdata", "1"},
      {"has_rdfa", "1"},
      {"schema_errors", "21"},
      {"schema_warnings", "22"},
      {"rich_result_types", "FAQ"},
      {"pagination_next", "/n"},
      {"pagination_prev", "/p"},
      {"pagination_next_count", "23"},
      {"is_amp", "1"},
      {"amphtml", "/amp"},
      {"segment", "NULL"},
      {"spelling_errors", "24"},
      {"spelling_sample", "SS"},
      {"grammar_errors", "25"},
      {"grammar_sample", "GS"},
      {"mobile_audited", "1"},
      {"mobile_overflow", "1"},
      {"mobile_small_text_pct", "26"},
      {"mobile_tap_targets", "27"},
      {"a11y_violations", "28"},
      {"a11y_critical", "29"},
      {"a11y_serious", "30"},
      {"inlinks_count", "0"},
      {"unique_inlinks", "0"},
      {"outlinks_count", "0"},
      {"external_outlinks", "0"},
  };
  ASSERT_EQ(want.size(), 84u);
  for (const auto& [column, value] : want) {
    SCOPED_TRACE(column);
    EXPECT_THAT(rows(db, std::string("SELECT ") + column + " FROM pages"), ElementsAre(value));
  }

  // Written again with the defaults: every crawl column is replaced, the
  // segment and the audit's columns stay.
  must(
      db.exec("UPDATE pages SET segment = 'blog', link_score = 7.5, inlinks_count = 3,"
              " unique_inlinks = 2, outlinks_count = 4, external_outlinks = 1"));
  auto bare = std::make_unique<models::PageRow>();
  bare->url_id = 1;
  bare->content_hash = "h2";
  apply(db, ops(WriteOp::PutPage{std::move(bare)}));
  EXPECT_THAT(rows(db,
                   "SELECT title, indexable, a11y_serious, flesch_score, segment, link_score,"
                   " inlinks_count, unique_inlinks, outlinks_count, external_outlinks FROM pages"),
              ElementsAre("NULL|1|0|NULL|blog|7.5|3|2|4|1"));
}

TEST(WriteOps, PutResponseRewritesAllColumns) {
  pagewick_test::TempDir dir;
  Db db = crawl_db(dir);
  models::ResponseRow r;
  r.url_id = 1;
  r.status_code = 301;
  r.final_url_id = 2;
  r.redirect_count = 1;
  r.content_type = "text/html";
  r.content_length = 1234;
  r.response_ms = 50;
  r.ttfb_ms = 20;
  r.x_robots_tag = "noindex";
  r.x_content_type_options = "nosniff";
  r.x_frame_options = "DENY";
  r.content_security_policy = "default-src 'self'";
  r.referrer_policy = "no-referrer";
  r.last_modified = "Mon, 01 Jan 2024 00:00:00 GMT";
  r.error = "boom";
  r.html_gz = std::string("\x1f\x8b\0\1", 4);
  apply(db, ops(WriteOp::PutResponse{std::make_unique<models::ResponseRow>(r)}));
  const char* sql =
      "SELECT url_id, status_code, final_url_id, redirect_count, content_type, content_length,"
      " response_ms, ttfb_ms, x_robots_tag, x_content_type_options, x_frame_options,"
      " content_security_policy, referrer_policy, last_modified, error, typeof(html_gz),"
      " length(html_gz) FROM responses";
  EXPECT_THAT(rows(db, sql), ElementsAre("1|301|2|1|text/html|1234|50|20|noindex|nosniff|DENY|"
                                         "default-src 'self'|no-referrer|"
                                         "Mon, 01 Jan 2024 00:00:00 GMT|boom|blob|4"));
  models::ResponseRow again;
  again.url_id = 1;
  again.status_code = 200;
  apply(db, ops(WriteOp::PutResponse{std::make_unique<models::ResponseRow>(again)}));
  EXPECT_THAT(rows(db, sql), ElementsAre("1|200|NULL|0|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|"
                                         "NULL|NULL|NULL|null|NULL"));
}

// The kinds without a reply: a first batch, a second that replaces or
// merges, and what the table holds afterwards.
TEST(WriteOps, EveryOtherKindStoresAndReplaces) {
  using namespace models;
  struct Case {
    const char* name;
    std::function<std::vector<WriteOp>()> first;
    std::function<std::vector<WriteOp>()> second;
    const char* query;
    std::vector<std::string> want;
  };
  auto link = [](std::int64_t from, std::int64_t to, const char* text) {
    return LinkRecord{from,       to,   LinkKind::Anchor, text, std::nullopt,
                      "nofollow", true, LinkPosition::Nav};
  };
  const std::vector<Case> cases = {
      {"ReplaceLinks replaces the links of every page named",
       [&] {
         return ops(WriteOp::ReplaceLinks{
             {link(1, 2, "old"), link(1, 3, "old"), link(2, 1, "old"), link(3, 1, "keep")}});
       },
       [&] {
         return ops(WriteOp::ReplaceLinks{{link(2, 9, "b"), link(1, 8, "a")}},
                    WriteOp::ReplaceLinks{{}});
       },
       "SELECT from_url_id, to_url_id, kind, anchor_text, alt_text, rel, nofollow, position"
       " FROM links ORDER BY id",
       {"3|1|anchor|keep|NULL|nofollow|1|nav", "2|9|anchor|b|NULL|nofollow|1|nav",
        "1|8|anchor|a|NULL|nofollow|1|nav"}},
      {"ReplaceLinks marks the hyperlinks whose anchor says nothing of the target",
       [&] {
         LinkRecord image = link(1, 5, " Read More ");
         image.kind = LinkKind::Image;
         LinkRecord bare = link(1, 6, "");
         bare.anchor_text.reset();
         return ops(WriteOp::ReplaceLinks{{link(1, 2, " Read More "), link(1, 3, "read more!"), image, bare}});
       },
       [&] { return ops(WriteOp::ReplaceLinks{{}}); },
       "SELECT to_url_id, generic_anchor FROM links WHERE from_url_id = 1 ORDER BY id",
       {"2|1", "3|0", "5|0", "6|0"}},
      {"PutRedirects overwrites hops and keeps longer ones",
       [] {
         return ops(WriteOp::PutRedirects{{{1, 2, 0, 301}, {1, 3, 1, 302}}});
       },
       [] {
         return ops(WriteOp::PutRedirects{{{1, 4, 0, 308}}});
       },
       "SELECT from_url_id, to_url_id, hop, status_code FROM redirects ORDER BY hop",
       {"1|4|0|308", "1|3|1|302"}},
      {"ReplaceHreflang replaces the rows of each page and source named",
       [] {
         return ops(WriteOp::ReplaceHreflang{{{1, "en", "/en", 5, "html"},
                                              {2, "de", "/de", {}, "html"},
                                              {1, "it", "/it", {}, "sitemap"}}});
       },
       [] {
         return ops(WriteOp::ReplaceHreflang{{{1, "fr", "/fr", std::nullopt, "sitemap"}}},
                    WriteOp::ReplaceHreflang{{{2, "nl", "/nl", 7, "html"}}});
       },
       "SELECT url_id, lang, href, href_url_id, source FROM hreflang ORDER BY url_id, source",
       {"1|en|/en|5|html", "1|fr|/fr|NULL|sitemap", "2|nl|/nl|7|html"}},
      {"ReplaceExtractions replaces every row of the page",
       [] {
         return ops(WriteOp::ReplaceExtractions{{{1, "price", 0, "9"}, {1, "js:x", 0, "y"}}});
       },
       [] {
         return ops(WriteOp::ReplaceExtractions{{{1, "ai:sum", 0, "s"}, {1, "price", 1, "8"}}});
       },
       "SELECT url_id, extractor, position, value FROM extractions ORDER BY extractor",
       {"1|ai:sum|0|s", "1|price|1|8"}},
      {"ReplaceStructuredData stores JSON arrays of texts",
       [] {
         return ops(WriteOp::ReplaceStructuredData{{{1, 0, "json-ld", "Old", {}, {}, false}}});
       },
       [] {
         return ops(WriteOp::ReplaceStructuredData{
             {{1, 0, "json-ld", "Article", {"say \"hi\"", "caf\xC3\xA9\n"}, {}, true},
              {1, 1, "microdata", "Event", {}, {"w"}, false}}});
       },
       "SELECT position, format, type, errors, warnings, rich_result FROM structured_data",
       {"0|json-ld|Article|[\"say \\\"hi\\\"\",\"caf\xC3\xA9\\n\"]|NULL|1",
        "1|microdata|Event|NULL|[\"w\"]|0"}},
      {"PutSourceSearch overwrites one search and keeps the others",
       [] {
         return ops(WriteOp::PutSourceSearch{{{1, "gtm", 2}, {1, "ads", 1}}});
       },
       [] {
         return ops(WriteOp::PutSourceSearch{{{1, "gtm", 0}}});
       },
       "SELECT search, matches FROM source_search ORDER BY search",
       {"ads|1", "gtm|0"}},
      {"ReplaceAccessibility",
       [] {
         return ops(WriteOp::ReplaceAccessibility{{{1, "old-rule", "minor", "h", 1, "t"}}});
       },
       [] {
         return ops(WriteOp::ReplaceAccessibility{
             {{1, "color-contrast", "serious", "Contrast", 4, "wcag2aa"},
              {1, "image-alt", std::nullopt, std::nullopt, 0, std::nullopt}}});
       },
       "SELECT rule, impact, help, nodes, tags FROM accessibility ORDER BY rule",
       {"color-contrast|serious|Contrast|4|wcag2aa", "image-alt|NULL|NULL|0|NULL"}},
      {"SetSegment before the page has no effect, after it sets",
       [] {
         return ops(WriteOp::SetSegment{1, "early"},
                    WriteOp::PutPage{std::make_unique<PageRow>(PageRow{.url_id = 1})});
       },
       [] {
         return ops(WriteOp::SetSegment{1, "blog"}, WriteOp::SetSegment{2, "none"});
       },
       "SELECT url_id, segment FROM pages",
       {"1|blog"}},
      {"SetUrlStatus with and without a type; RequeueFetching",
       [] {
         std::vector<WriteOp> v;
         v.emplace_back(
             WriteOp::EnsureUrls{{new_url("https://e.test/1", 0), new_url("https://e.test/2", 0),
                                  new_url("https://e.test/3", 0)},
                                 {}});
         v.emplace_back(WriteOp::PopFrontier{3, {}});
         return v;
       },
       [] {
         return ops(WriteOp::SetUrlStatus{1, UrlStatus::Done, ResourceType::Pdf},
                    WriteOp::SetUrlStatus{2, UrlStatus::Error, std::nullopt},
                    WriteOp::SetUrlStatus{99, UrlStatus::Done, std::nullopt},
                    WriteOp::RequeueFetching{});
       },
       "SELECT id, status, type, fetched_at >= strftime('%s', 'now') - 60 FROM urls ORDER BY id",
       {"1|done|pdf|1", "2|error|html|1", "3|queued|html|NULL"}},
      {"PutSitemap overwrites; AddSitemapUrl skips pairs it has",
       [] {
         return ops(
             WriteOp::PutSitemap{"https://e.test/s.xml", std::nullopt, std::nullopt, true, "gone"},
             WriteOp::AddSitemapUrl{"https://e.test/s.xml", {1, 2}});
       },
       [] {
         return ops(WriteOp::PutSitemap{"https://e.test/s.xml", 200, 2, false, std::nullopt},
                    WriteOp::AddSitemapUrl{"https://e.test/s.xml", {2, 3, 3}});
       },
       "SELECT s.url, s.status_code, s.url_count, s.is_index, s.error,"
       " (SELECT group_concat(url_id) FROM (SELECT url_id FROM sitemap_urls ORDER BY url_id))"
       " FROM sitemaps s",
       {"https://e.test/s.xml|200|2|0|NULL|1,2,3"}},
      {"PutRobots overwrites and stamps the time",
       [] {
         return ops(WriteOp::PutRobots{"e.test", "Disallow: /", 200});
       },
       [] {
         return ops(WriteOp::PutRobots{"e.test", std::nullopt, std::nullopt});
       },
       "SELECT host, body, status_code, fetched_at >= strftime('%s', 'now') - 60 FROM robots",
       {"e.test|NULL|NULL|1"}},
      {"PutHostMeta and SetMeta overwrite by key",
       [] {
         return ops(WriteOp::PutHostMeta{"e.test", "hsts", "max-age=1"},
                    WriteOp::SetMeta{"status", "running"});
       },
       [] {
         return ops(WriteOp::PutHostMeta{"e.test", "hsts", std::nullopt},
                    WriteOp::SetMeta{"status", "completed"});
       },
       "SELECT host || key, value FROM host_meta UNION ALL SELECT key, value FROM crawl_meta",
       {"e.testhsts|NULL", "status|completed"}},
  };
  // One file for all: each case writes tables of its own.
  pagewick_test::TempDir dir;
  Db db = crawl_db(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    apply(db, c.first());
    apply(db, c.second());
    EXPECT_EQ(rows(db, c.query), c.want);
  }
}

// The rows' table ReplaceLinks reads is for our own statements alone: a
// view or trigger stored in the file cannot name it, and links still go in
// beside them.
TEST(WriteOps, LinkRowsTableIsNotForTheFilesOwnSql) {
  pagewick_test::TempDir dir;
  {
    Db file = crawl_db(dir);
    must(file.exec("CREATE VIEW copied AS SELECT * FROM link_rows(NULL);"
                   "CREATE TABLE seen (n);"
                   "CREATE TRIGGER copy AFTER INSERT ON seen BEGIN"
                   " INSERT INTO seen SELECT count(*) FROM link_rows(NULL); END;"));
  }
  Db db = crawl_db(dir);
  apply(db, ops(WriteOp::ReplaceLinks{{models::LinkRecord{1, 2, models::LinkKind::Anchor, "a", std::nullopt,
                                                          std::nullopt, false, models::LinkPosition::Content}}}));
  EXPECT_THAT(rows(db, "SELECT from_url_id, to_url_id, anchor_text FROM links"), ElementsAre("1|2|a"));
  for (const char* sql : {"SELECT * FROM copied", "INSERT INTO seen VALUES (1)"}) {
    SCOPED_TRACE(sql);
    Status st = db.exec(sql);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().chain(), HasSubstr("unsafe use of virtual table"));
  }
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM seen"), 0);
}

// Every field of a link row reaches its column as given, whatever its text
// holds, and a page's links take ids in page order (the links tab and the
// detail pane list them by id), however many the page has.
TEST(WriteOps, ReplaceLinksStoresEachRowAsGivenInPageOrder) {
  using namespace models;
  struct Case {
    LinkRecord link;
    const char* want;  // to|kind|anchor|alt|rel|nofollow|position|generic, texts as type:hex
  };
  const std::vector<Case> cases = {
      {{1, 2, LinkKind::Anchor, "Home", std::nullopt, std::nullopt, false, LinkPosition::Nav},
       "2|anchor|text:486F6D65|null:|null:|0|nav|0"},
      {{1, 3, LinkKind::Image, std::nullopt, "", std::nullopt, false, LinkPosition::Content},
       "3|image|null:|text:|null:|0|content|0"},
      {{1, 4, LinkKind::Anchor, std::string("a\0'\xFF", 4), "x", "nofollow ugc", true, LinkPosition::Footer},
       "4|anchor|text:610027FF|text:78|text:6E6F666F6C6C6F7720756763|1|footer|0"},
      {{1, 5, LinkKind::Stylesheet, std::nullopt, std::nullopt, "stylesheet", false, LinkPosition::Head},
       "5|stylesheet|null:|null:|text:7374796C657368656574|0|head|0"},
      {{1, 6, LinkKind::Anchor, " click here ", std::nullopt, std::nullopt, true, LinkPosition::Content},
       "6|anchor|text:20636C69636B206865726520|null:|null:|1|content|1"},
      {{1, 7, LinkKind::Hreflang, "here", std::nullopt, "alternate", false, LinkPosition::Head},
       "7|hreflang|text:68657265|null:|text:616C7465726E617465|0|head|0"},
      {{1, 8, LinkKind::Amphtml, std::nullopt, std::nullopt, "amphtml", false, LinkPosition::Head},
       "8|amphtml|null:|null:|text:616D7068746D6C|0|head|0"},
  };
  std::vector<LinkRecord> page;
  std::vector<std::string> want;
  for (const Case& c : cases) {
    page.push_back(c.link);
    want.emplace_back(c.want);
  }
  // A page of many links after it.
  constexpr std::int64_t kMany = 3000;
  std::vector<LinkRecord> big;
  for (std::int64_t to = 1; to <= kMany; ++to) {
    big.push_back({9, to, LinkKind::Anchor, "p" + std::to_string(to), std::nullopt, std::nullopt, false,
                   LinkPosition::Content});
  }
  pagewick_test::TempDir dir;
  Db db = crawl_db(dir);
  apply(db, ops(WriteOp::ReplaceLinks{std::move(page)}, WriteOp::ReplaceLinks{std::move(big)}));
  EXPECT_EQ(rows(db,
                 "SELECT to_url_id, kind, typeof(anchor_text) || ':' || hex(anchor_text),"
                 " typeof(alt_text) || ':' || hex(alt_text), typeof(rel) || ':' || hex(rel), nofollow, position,"
                 " generic_anchor FROM links WHERE from_url_id = 1 ORDER BY id"),
            want);
  EXPECT_THAT(rows(db,
                   "SELECT count(*), max(id) - min(id) + 1, sum(to_url_id <> id - min_id + 1),"
                   " sum(anchor_text <> 'p' || to_url_id) FROM links,"
                   " (SELECT min(id) AS min_id FROM links WHERE from_url_id = 9) WHERE from_url_id = 9"),
              ElementsAre(std::to_string(kMany) + "|" + std::to_string(kMany) + "|0|0"));
}

TEST(WriteOps, DuplicateKeysFailTheWholeBatch) {
  pagewick_test::TempDir dir;
  Db db = crawl_db(dir);
  struct Case {
    const char* name;
    std::function<WriteOp()> op;
  };
  const std::vector<Case> cases = {
      {"extractions",
       [] {
         return WriteOp::ReplaceExtractions{{{1, "x", 0, "a"}, {1, "x", 0, "b"}}};
       }},
      {"structured data",
       [] {
         return WriteOp::ReplaceStructuredData{
             {{1, 0, "f", "t", {}, {}, false}, {1, 0, "f", "u", {}, {}, false}}};
       }},
      {"accessibility",
       [] {
         return WriteOp::ReplaceAccessibility{{{1, "r", {}, {}, 0, {}}, {1, "r", {}, {}, 0, {}}}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::vector<std::int64_t>> ids;
    auto ids_reply = ids.get_future();
    std::promise<void> flushed;
    auto flush_reply = flushed.get_future();
    auto batch =
        ops(WriteOp::EnsureUrls{{new_url("https://e.test/rolled-back", 0)}, std::move(ids)},
            WriteOp::SetMeta{"k", "v"}, c.op(), WriteOp::Flush{std::move(flushed)});
    Status st = apply_batch(db, batch);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().chain(), HasSubstr("UNIQUE constraint failed"));
    EXPECT_TRUE(batch.empty());
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(
        scalar_int(db, "SELECT (SELECT count(*) FROM urls) + (SELECT count(*) FROM crawl_meta)"),
        0);
    ASSERT_TRUE(ready(ids_reply));
    EXPECT_THROW(ids_reply.get(), std::future_error);
    ASSERT_TRUE(ready(flush_reply));
    EXPECT_FALSE(await_reply(flush_reply, "dropped").has_value());
  }
}

TEST(WriteOps, FullDiskRollsTheBatchBack) {
  pagewick_test::TempDir dir;
  Db db = crawl_db(dir);
  apply(db, ops(WriteOp::SetMeta{"before", "kept"}));
  // The page limit stands in for a full disk: SQLite reports the same error.
  int pages = static_cast<int>(scalar_int(db, "PRAGMA page_count"));
  must(db.exec("PRAGMA max_page_count = " + std::to_string(pages + 2)));
  std::vector<WriteOp> batch;
  for (int i = 0; i < 200; ++i) {
    batch.emplace_back(WriteOp::SetMeta{"k" + std::to_string(i), std::string(1000, 'x')});
  }
  Status st = apply_batch(db, batch);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().chain(), HasSubstr("full"));
  EXPECT_THAT(rows(db, "SELECT key FROM crawl_meta"), ElementsAre("before"));
}

TEST(WriteOps, FlushAloneRepliesAfterAnEmptyCommit) {
  pagewick_test::TempDir dir;
  Db db = crawl_db(dir);
  std::promise<void> p;
  auto f = p.get_future();
  apply(db, ops(WriteOp::Flush{std::move(p)}));
  ASSERT_TRUE(ready(f));
  EXPECT_TRUE(await_reply(f, "dropped").has_value());
}

// ---- the writer thread ----

TEST(Writer, RepliesComeAfterTheirDataIsCommitted) {
  pagewick_test::TempDir dir;
  auto path = dir.crawl_file();
  auto [store, handle] = must(Store::open(path));
  Db reader = must(open_ro(path));
  for (int i = 0; i < 20; ++i) {
    std::promise<std::vector<std::int64_t>> p;
    auto f = p.get_future();
    std::string url = "https://e.test/" + std::to_string(i);
    must(store.send(WriteOp::EnsureUrls{{new_url(url, 0)}, std::move(p)}));
    ASSERT_TRUE(ready(f));
    auto ids = f.get();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(scalar_int(reader, "SELECT id FROM urls WHERE url = '" + url + "'"), ids[0]);
  }
  for (int i = 0; i < 10; ++i) must(store.set_meta("k" + std::to_string(i), "v"));
  must(store.flush());
  EXPECT_EQ(scalar_int(reader, "SELECT count(*) FROM crawl_meta"), 10);

  { auto gone = std::move(store); }
  must(handle.join());
  EXPECT_EQ(std::filesystem::file_size(path.string() + "-wal"), 0u);
}

// 64 URLs whose responses a store writes again round after round, about
// 1 MB of rows each time, as a crawl rewrites its pages, indexes and
// frontier.
class PageRounds {
 public:
  PageRounds(Store& store, const std::filesystem::path& path) : store_(store), wal_(path.string() + "-wal") {
    std::vector<models::NewUrl> urls;
    for (int i = 0; i < 64; ++i) urls.push_back(new_url("https://e.test/" + std::to_string(i), 1));
    std::promise<std::vector<std::int64_t>> p;
    auto f = p.get_future();
    must(store_.send(WriteOp::EnsureUrls{std::move(urls), std::move(p)}));
    if (ready(f)) ids_ = f.get();
  }
  bool has_urls() const { return ids_.size() == 64; }

  // Writes round `round` and returns the -wal's size after it (0 without one).
  std::uintmax_t write(int round) {
    for (std::int64_t id : ids_) {
      auto row = std::make_unique<models::ResponseRow>();
      row->url_id = id;
      row->status_code = 200;
      row->html_gz = std::string(16384, static_cast<char>('a' + round % 26));
      must(store_.send(WriteOp::PutResponse{std::move(row)}));
    }
    must(store_.flush());
    std::error_code ec;
    const auto wal = std::filesystem::file_size(wal_, ec);
    return ec ? 0 : wal;
  }

 private:
  Store& store_;
  std::string wal_;
  std::vector<std::int64_t> ids_;
};

// Rows written again in transaction after transaction, as a crawl's pages,
// indexes and frontier are: the -wal, sampled after each, stays near the
// file's size instead of holding a copy of the pages for every transaction.
TEST(Writer, TheLogStaysNearTheFileSize) {
  pagewick_test::TempDir dir;
  auto path = dir.crawl_file();
  auto [store, handle] = must(Store::open(path));
  PageRounds pages(store, path);
  ASSERT_TRUE(pages.has_urls());
  std::uintmax_t wal_peak = 0;
  for (int round = 0; round < 40; ++round) wal_peak = std::max(wal_peak, pages.write(round));
  const auto file = std::filesystem::file_size(path);
  { auto gone = std::move(store); }
  must(handle.join());
  // 40 MB went through the log; the file holds about 1 MB.
  EXPECT_LT(file, 4u << 20);
  EXPECT_LE(wal_peak, static_cast<std::uintmax_t>(kMinCheckpointBytes) + (3u << 20));
}

// A reader on an old snapshot (the live grid on a running crawl) keeps the
// log from being copied past it, so the log grows; once it lets go, the
// copies beside the writer and the writer's own rest of them start the log
// again, cut back to its bound.
TEST(Writer, TheLogStartsAgainOnceAReaderLetsItGo) {
  pagewick_test::TempDir dir;
  auto path = dir.crawl_file();
  auto [store, handle] = must(Store::open(path));
  PageRounds pages(store, path);
  ASSERT_TRUE(pages.has_urls());
  const std::string wal_path = path.string() + "-wal";
  const std::uintmax_t bound = static_cast<std::uintmax_t>(kMinCheckpointBytes) + (3u << 20);
  std::uintmax_t held_peak = 0;
  {
    Db reader = must(open_ro(path));
    must(reader.exec("BEGIN"));
    EXPECT_EQ(scalar_int(reader, "SELECT count(*) FROM urls"), 64);
    for (int round = 0; round < 16; ++round) held_peak = std::max(held_peak, pages.write(round));
    must(reader.exec("COMMIT"));
  }
  ASSERT_GT(held_peak, bound) << "the reader did not hold the log";
  // Each round is about 1 MB of log; the log starts again within a few.
  std::uintmax_t wal = held_peak;
  for (int round = 16; round < 200 && wal > bound; ++round) wal = pages.write(round);
  EXPECT_LE(wal, bound);
  { auto gone = std::move(store); }
  must(handle.join());
  // Copied whole into the file at the writer's end.
  std::error_code ec;
  EXPECT_TRUE(!std::filesystem::exists(wal_path, ec) || std::filesystem::file_size(wal_path, ec) == 0u);
  Db after = must(open_ro(path));
  EXPECT_EQ(scalar_text(after, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar_int(after, "SELECT count(*) FROM responses"), 64);
}

// The loop on a queue filled before it starts, so the batch boundaries are
// known: 512 operations, then 513 on.
TEST(WriterLoop, BatchesHoldAtMost512Operations) {
  pagewick_test::TempDir dir;
  Db db = crawl_db(dir);
  WriteQueue channel;
  std::vector<std::future<std::vector<std::int64_t>>> replies;
  for (int i = 0; i < 512; ++i) {
    std::promise<std::vector<std::int64_t>> p;
    replies.push_back(p.get_future());
    channel.send(
        WriteOp::EnsureUrls{{new_url("https://e.test/" + std::to_string(i), 1)}, std::move(p)});
  }
  // The 513th fails: only a batch of its own lets the first 512 commit.
  channel.send(WriteOp::ReplaceExtractions{{{1, "x", 0, "a"}, {1, "x", 0, "b"}}});
  channel.close();

  Status st = run_loop(db, channel);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().chain(), HasSubstr("UNIQUE constraint failed: extractions"));
  for (auto& f : replies) {
    ASSERT_TRUE(ready(f));
    EXPECT_EQ(f.get().size(), 1u);
  }
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM urls"), 512);
}

// Rows of pages with thousands of links count by the bytes they hold: the
// lane is due once they pass half of kBulkMaxBytes (with the delay an hour
// and the count far from due), and the sender of an operation that would
// pass kBulkMaxBytes waits.
TEST(WriteQueueBound, ManyLinksCountByTheirBytes) {
  constexpr std::size_t kLinks = 5000, kText = 2000;
  const auto links = [] {
    WriteOp::ReplaceLinks op;
    op.rows.resize(kLinks);
    for (auto& l : op.rows) l.anchor_text = std::string(kText, 'a');
    return op;
  };
  const std::size_t op_bytes = kLinks * (sizeof(models::LinkRecord) + kText);
  WriteQueue queue(kChannelCapacity, kUrgentCapacity, std::chrono::hours(1));
  const std::size_t due = kBulkMaxBytes / 2 / op_bytes + 1;
  for (std::size_t i = 0; i < due; ++i) ASSERT_TRUE(queue.send(links()));
  std::vector<WriteOp> batch;
  auto taken = std::async(std::launch::async, [&] { return queue.next_batch(batch); });
  const bool was_due = taken.wait_for(kDeadline) == std::future_status::ready;
  if (!was_due) queue.close();
  EXPECT_TRUE(was_due);
  EXPECT_EQ(taken.get(), due);
  if (!was_due) return;
  batch.clear();

  const std::size_t fits = kBulkMaxBytes / op_bytes;
  for (std::size_t i = 0; i < fits; ++i) ASSERT_TRUE(queue.send(links()));
  auto blocked = std::async(std::launch::async, [&] { return queue.send(links()); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
  queue.close();
  EXPECT_FALSE(blocked.get());
}

// URLs given ids from memory are sent without waiting for the answer (a
// sitemap's 50,000 at a time), so they count by their bytes too: the sender
// of an operation that would pass kUrgentMaxBytes waits, while a pop still
// goes in at once.
TEST(WriteQueueBound, UrlsSentAheadCountByTheirBytes) {
  // Each operation's URLs alone pass half the bound, and with what any
  // estimate adds per URL stay under the whole of it: one fits, the second
  // waits, whatever the exact estimate.
  constexpr std::size_t kUrlBytes = 1000;
  constexpr std::size_t kUrls = kUrgentMaxBytes / 2 / kUrlBytes + 1;
  std::int64_t next_id = 1;
  const auto urls = [&] {
    WriteOp::EnsureUrls op;
    for (std::size_t i = 0; i < kUrls; ++i, ++next_id) {
      std::string url = "https://e.test/" + std::to_string(next_id) + "/";
      url.resize(kUrlBytes, 'x');
      op.urls.push_back(new_url(std::move(url), 1));
      op.ids.push_back(next_id);
    }
    return op;
  };
  WriteQueue queue;
  ASSERT_TRUE(queue.send(urls()));
  auto blocked = std::async(std::launch::async, [&, op = urls()]() mutable { return queue.send(std::move(op)); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
  std::promise<std::vector<models::FrontierItem>> popped;
  auto pop = std::async(std::launch::async, [&] { return queue.send(WriteOp::PopFrontier{1, std::move(popped)}); });
  const bool pop_went_in = pop.wait_for(kDeadline) == std::future_status::ready;
  queue.close();
  EXPECT_TRUE(pop_went_in);
  EXPECT_TRUE(pop.get());
  EXPECT_FALSE(blocked.get());
  EXPECT_EQ(queue.size(), 2u);
}

// A place booked in that lane (for a sender that must not wait where it
// sends) counts against the bound until it is sent or given back; once
// sent, only the operation's own bytes stay. Closed, a booked place sends
// nothing.
TEST(WriteQueueBound, BookedPlacesCountUntilSentOrGivenBack) {
  constexpr std::size_t kOverHalf = kUrgentMaxBytes / 2 + 1;
  const auto one_url = [](std::int64_t id) {
    WriteOp::EnsureUrls op;
    op.urls.push_back(new_url("https://e.test/" + std::to_string(id), 1));
    op.ids.push_back(id);
    return op;
  };
  WriteQueue queue;
  ASSERT_TRUE(queue.book(kOverHalf, false));
  EXPECT_FALSE(queue.book(kOverHalf, false)) << "the booked place holds its bytes";
  auto waiting = std::async(std::launch::async, [&] { return queue.book(kOverHalf, true); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  queue.unbook(kOverHalf);
  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  ASSERT_TRUE(queue.send_booked(one_url(1), kOverHalf));
  EXPECT_TRUE(queue.book(kOverHalf, false)) << "a place's bytes beyond its operation's are room again";
  queue.close();
  EXPECT_FALSE(queue.send_booked(one_url(2), kOverHalf));
  EXPECT_FALSE(queue.book(1, true));
  EXPECT_EQ(queue.size(), 1u);
}

TEST(WriterLoop, AFailedBatchAnswersNoReplyAndDropsWhatIsQueued) {
  pagewick_test::TempDir dir;
  Db db = crawl_db(dir);
  WriteQueue channel(kMaxBulkBatch + 8);  // room for all of it before the loop starts
  std::promise<std::vector<std::int64_t>> ids;
  auto ids_reply = ids.get_future();
  channel.send(WriteOp::SetMeta{"first", "rolled back"});
  // Applied ahead of the bulk rows, in a transaction of its own.
  channel.send(WriteOp::EnsureUrls{{new_url("https://e.test/kept", 0)}, std::move(ids)});
  channel.send(WriteOp::ReplaceAccessibility{{{1, "r", {}, {}, 0, {}}, {1, "r", {}, {}, 0, {}}}});
  // Fill the batch, so the Flush stays queued behind it.
  for (int i = 2; i < static_cast<int>(kMaxBulkBatch); ++i) channel.send(WriteOp::SetMeta{"k" + std::to_string(i), "v"});
  std::promise<void> flushed;
  auto flush_reply = flushed.get_future();
  channel.send(WriteOp::Flush{std::move(flushed)});

  // Not closed: the loop ends because the batch failed, not because the
  // queue ran dry, and it closes the queue itself.
  Status st = run_loop(db, channel);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().chain(), HasSubstr("UNIQUE constraint failed: accessibility"));
  EXPECT_TRUE(channel.is_closed());
  EXPECT_EQ(channel.size(), 0u);
  EXPECT_FALSE(channel.send(WriteOp::SetMeta{"late", "x"}));

  ASSERT_TRUE(ready(ids_reply));
  EXPECT_EQ(ids_reply.get().size(), 1u);
  ASSERT_TRUE(ready(flush_reply));
  EXPECT_THROW(flush_reply.get(), std::future_error);
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM crawl_meta"), 0);
  EXPECT_THAT(rows(db, "SELECT url FROM urls"), ElementsAre("https://e.test/kept"));
}

// Ids and frontier pops queued behind thousands of bulk rows that the
// writer is held up on are answered at once, each committed in a
// transaction of its own; the bulk rows follow once the writer goes on.
TEST(Writer, RepliesGoAheadOfQueuedBulkRows) {
  pagewick_test::TempDir dir;
  auto path = dir.crawl_file();
  std::atomic<bool> held{true};
  auto [store, handle] = must(Store::open(path, WriterOptions{[&] { return held.load(); }}));
  for (int i = 0; i < 3000; ++i) must(store.set_meta("k" + std::to_string(i), "v"));
  std::promise<std::vector<std::int64_t>> ids;
  auto ids_reply = ids.get_future();
  must(store.send(WriteOp::EnsureUrls{{new_url("https://e.test/a", 0), new_url("https://e.test/b", 1)},
                                      std::move(ids)}));
  std::promise<std::vector<models::FrontierItem>> popped;
  auto pop_reply = popped.get_future();
  must(store.send(WriteOp::PopFrontier{5, std::move(popped)}));

  ASSERT_TRUE(ready(ids_reply));
  EXPECT_EQ(ids_reply.get().size(), 2u);
  ASSERT_TRUE(ready(pop_reply));
  EXPECT_EQ(pop_reply.get().size(), 2u);
  Db reader = must(open_ro(path));
  EXPECT_THAT(rows(reader, "SELECT url, status FROM urls ORDER BY id"),
              ElementsAre("https://e.test/a|fetching", "https://e.test/b|fetching"));
  EXPECT_EQ(scalar_int(reader, "SELECT count(*) FROM crawl_meta"), 0);

  held = false;
  must(store.flush());
  EXPECT_EQ(scalar_int(reader, "SELECT count(*) FROM crawl_meta"), 3000);
  { auto gone = std::move(store); }
  must(handle.join());
}

// A long bulk transaction of a crawl marks the next frontier rows 'fetching'
// ahead, so that pops that come while it runs are answered without waiting
// for it; pops take those rows first, in (depth, id) order, and
// RequeueFetching puts them back and ends the marking ahead.
TEST(Writer, LongBulkTransactionsMarkFrontierRowsAheadForPops) {
  pagewick_test::TempDir dir;
  auto path = dir.crawl_file();
  auto [store, handle] = must(Store::open(path));
  auto pop = [&](std::uint64_t n) {
    std::promise<std::vector<models::FrontierItem>> p;
    auto f = p.get_future();
    must(store.send(WriteOp::PopFrontier{n, std::move(p)}));
    EXPECT_TRUE(ready(f));
    std::vector<std::string> urls;
    for (const auto& item : f.get()) urls.push_back(item.url);
    return urls;
  };
  auto bulk = [&](const std::string& prefix) {
    for (int i = 0; i < 2000; ++i) must(store.set_meta(prefix + std::to_string(i), "v"));
    must(store.flush());
  };
  std::vector<models::NewUrl> urls;
  // Deepest first, so that (depth, id) order is not id order.
  for (int i = 0; i < 300; ++i) urls.push_back(new_url("https://e.test/" + std::to_string(i), 300 - i));
  std::promise<std::vector<std::int64_t>> ids;
  auto ids_reply = ids.get_future();
  must(store.send(WriteOp::EnsureUrls{std::move(urls), std::move(ids)}));
  ASSERT_TRUE(ready(ids_reply));
  Db reader = must(open_ro(path));
  auto fetching = [&] { return scalar_int(reader, "SELECT count(*) FROM urls WHERE status = 'fetching'"); };

  bulk("before any pop ");
  EXPECT_EQ(fetching(), 0) << "a writer that was never asked for URLs marks none ahead";
  EXPECT_THAT(pop(2), ElementsAre("https://e.test/299", "https://e.test/298"));
  bulk("crawling ");
  const std::int64_t marked = fetching();
  EXPECT_GT(marked, 2) << "rows marked ahead by the long transaction";
  EXPECT_LE(marked, 2 + 1024);
  // Progress counts them as waiting: all but the two already handed out.
  EXPECT_EQ(store.marked_ahead(), static_cast<std::size_t>(marked - 2));
  // The first of them, in (depth, id) order, with nothing new marked.
  EXPECT_THAT(pop(3), ElementsAre("https://e.test/297", "https://e.test/296", "https://e.test/295"));
  EXPECT_EQ(fetching(), marked);
  EXPECT_EQ(store.marked_ahead(), static_cast<std::size_t>(marked - 5));
  EXPECT_THAT(rows(reader, "SELECT url FROM urls WHERE status = 'queued' ORDER BY depth, id LIMIT 1"),
              ElementsAre("https://e.test/" + std::to_string(299 - marked)))
      << "the rows marked ahead are the first queued ones";

  must(store.send(WriteOp::RequeueFetching{}));
  bulk("after the run ");
  EXPECT_EQ(fetching(), 0) << "put back, and none marked ahead after the run";
  EXPECT_EQ(store.marked_ahead(), 0u);
  { auto gone = std::move(store); }
  must(handle.join());
}

// Rows that become queued after the marking ahead, at a place before the
// marked rows, are taken before them: a new URL, a skipped one now queued,
// a queued one whose depth a link lowered; a marked row whose depth was
// lowered moves up among the marked ones. A pop's depth bound leaves the
// rows at or beyond it, marked or not.
TEST(Writer, RowsQueuedAfterTheMarkingAheadKeepTheFrontierOrder) {
  pagewick_test::TempDir dir;
  auto path = dir.crawl_file();
  auto [store, handle] = must(Store::open(path));
  auto pop = [&](std::uint64_t n, std::optional<std::uint32_t> deep = std::nullopt, bool hold = false) {
    std::promise<std::vector<models::FrontierItem>> p;
    auto f = p.get_future();
    must(store.send(WriteOp::PopFrontier{n, std::move(p), 0, {}, deep, hold}));
    EXPECT_TRUE(ready(f));
    std::vector<std::string> got;
    for (const auto& item : f.get()) {
      got.push_back(item.url.substr(std::string_view("https://e.test/").size()) + "@" +
                    std::to_string(item.depth.value_or(0)));
    }
    return got;
  };
  auto ensure_now = [&](std::vector<models::NewUrl> urls) {
    std::promise<std::vector<std::int64_t>> ids;
    auto reply = ids.get_future();
    must(store.send(WriteOp::EnsureUrls{std::move(urls), std::move(ids)}));
    EXPECT_TRUE(ready(reply));
  };
  std::vector<models::NewUrl> urls;
  for (int i = 0; i < 300; ++i) urls.push_back(new_url("https://e.test/m" + std::to_string(i), 100));
  urls.push_back(new_url("https://e.test/skipped", 50, false));
  ensure_now(std::move(urls));
  EXPECT_THAT(pop(1), ElementsAre("m0@100"));
  for (int i = 0; i < 2000; ++i) must(store.set_meta("k" + std::to_string(i), "v"));
  must(store.flush());
  Db reader = must(open_ro(path));
  ASSERT_GT(scalar_int(reader, "SELECT count(*) FROM urls WHERE status = 'fetching'"), 5)
      << "the long transaction marked rows ahead";
  ASSERT_EQ(scalar_text(reader, "SELECT status FROM urls WHERE url = 'https://e.test/m299'"), "queued");

  ensure_now({new_url("https://e.test/new", 7), new_url("https://e.test/skipped", 9),
              new_url("https://e.test/m299", 8), new_url("https://e.test/m5", 3), new_url("https://e.test/m0", 1)});
  EXPECT_THAT(pop(3, 4), ElementsAre("m5@3")) << "depth 4 and beyond do not come with shallower rows";
  EXPECT_THAT(pop(5), ElementsAre("new@7", "m299@8", "skipped@9", "m1@100", "m2@100"));
  EXPECT_EQ(scalar_int(reader, "SELECT count(*) FROM urls WHERE status = 'queued' AND depth < 100"), 0);
  EXPECT_THAT(pop(2, 100, true), ElementsAre()) << "held back, marked or not";
  EXPECT_THAT(pop(2, 100), ElementsAre("m3@100", "m4@100")) << "alone, they come";

  // URLs sent with ids from memory, nobody waiting for them, and a pop at
  // once: it takes them before the marked rows, also in its place after a
  // depth bound's hold, where the rows marked ahead are all it would see.
  std::promise<std::vector<std::int64_t>> unwaited;
  must(store.send(WriteOp::EnsureUrls{{new_url("https://e.test/late", 6)}, std::move(unwaited), {store.take_url_id()}}));
  EXPECT_THAT(pop(1, 100), ElementsAre("late@6"));
  std::promise<std::vector<std::int64_t>> unwaited_deep;
  must(store.send(WriteOp::EnsureUrls{{new_url("https://e.test/m7", 2)}, std::move(unwaited_deep)}));
  EXPECT_THAT(pop(2, 50), ElementsAre("m7@2"));
  { auto gone = std::move(store); }
  must(handle.join());
}

// Ids given from memory: the rows take them, the writer's own ids for URLs
// sent without one come from the same count, so none meet, and a reopened
// file counts on from its largest. A given id that contradicts the file
// fails the batch instead of storing a second id for a URL.
TEST(Writer, UrlIdsGivenFromMemoryShareTheWritersCount) {
  pagewick_test::TempDir dir;
  auto path = dir.crawl_file();
  auto send_ensure = [](Store& store, std::vector<models::NewUrl> urls, std::vector<std::int64_t> given) {
    std::promise<std::vector<std::int64_t>> p;
    auto f = p.get_future();
    EXPECT_TRUE(store.send(WriteOp::EnsureUrls{std::move(urls), std::move(p), std::move(given)}).has_value());
    return f;
  };
  {
    auto [store, handle] = must(Store::open(path));
    auto first = send_ensure(store, {new_url("https://e.test/a", 0)}, {});
    ASSERT_TRUE(ready(first));
    EXPECT_THAT(first.get(), ElementsAre(1));
    const std::int64_t b = store.take_url_id(), c = store.take_url_id();
    EXPECT_EQ(b, 2);
    EXPECT_EQ(c, 3);
    // c's row first: the order sent, not the order taken.
    (void)send_ensure(store, {new_url("https://e.test/c", 1), new_url("https://e.test/b", 1)}, {c, b});
    auto own = send_ensure(store, {new_url("https://e.test/d", 1), new_url("https://e.test/b", 2)}, {});
    ASSERT_TRUE(ready(own));
    EXPECT_THAT(own.get(), ElementsAre(4, 2));
    { auto gone = std::move(store); }
    must(handle.join());
  }
  Db reader = must(open_ro(path));
  EXPECT_THAT(rows(reader, "SELECT id, url FROM urls ORDER BY id"),
              ElementsAre("1|https://e.test/a", "2|https://e.test/b", "3|https://e.test/c", "4|https://e.test/d"));

  auto [store, handle] = must(Store::open(path));
  EXPECT_EQ(store.take_url_id(), 5);
  (void)send_ensure(store, {new_url("https://e.test/a", 1)}, {store.take_url_id()});
  Status status = store.flush();
  ASSERT_FALSE(status.has_value()) << "a stored URL given another id";
  { auto gone = std::move(store); }
  Status ended = handle.join();
  ASSERT_FALSE(ended.has_value());
  EXPECT_THAT(ended.error().chain(), HasSubstr("https://e.test/a was given id 6 but is stored as 1"));
  EXPECT_EQ(scalar_int(reader, "SELECT count(*) FROM urls"), 4);
}

// A lone bulk row waits for company at most kBulkMaxDelay: it is committed
// without a flush, and the writer still ends at once when the Store goes.
TEST(Writer, ALoneBulkRowIsCommittedWithoutAFlush) {
  pagewick_test::TempDir dir;
  auto path = dir.crawl_file();
  auto [store, handle] = must(Store::open(path));
  must(store.set_meta("alone", "yes"));
  Db reader = must(open_ro(path));
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (scalar_int(reader, "SELECT count(*) FROM crawl_meta") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(scalar_int(reader, "SELECT count(*) FROM crawl_meta"), 1);
  must(store.set_meta("at the end", "yes"));
  { auto gone = std::move(store); }
  must(handle.join());
  EXPECT_EQ(scalar_int(reader, "SELECT count(*) FROM crawl_meta"), 2);
}

TEST(Writer, AFailedWriterReportsTheErrorAndRefusesLaterSends) {
  pagewick_test::TempDir dir;
  auto path = dir.crawl_file();
  auto [store, handle] = must(Store::open(path));
  must(store.set_meta("kept", "yes"));
  must(store.flush());
  must(store.send(
      WriteOp::ReplaceAccessibility{{{1, "r", {}, {}, 0, {}}, {1, "r", {}, {}, 0, {}}}}));
  Status joined = handle.join();
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().kind(), ErrorKind::storage);
  EXPECT_THAT(joined.error().chain(), HasSubstr("writing crawl file " + path.string()));
  EXPECT_THAT(joined.error().chain(), HasSubstr("UNIQUE constraint failed: accessibility"));

  Status late = store.set_meta("late", "x");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().chain(), "storage writer has stopped");
  Status flushed = store.flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().chain(), "storage writer has stopped");
  Db reader = must(open_ro(path));
  EXPECT_THAT(rows(reader, "SELECT key, value FROM crawl_meta"), ElementsAre("kept|yes"));
}

TEST(Writer, OpenRefusesUnusableFilesAndStartsNoThread) {
  pagewick_test::TempDir dir;
  auto newer = dir.crawl_file("newer");
  make_db(newer, "PRAGMA user_version = " + std::to_string(migrations::kSupportedFormat + 1));
  auto foreign = dir.crawl_file("foreign");
  make_db(foreign, "CREATE TABLE notes (body TEXT)");
  struct Case {
    std::filesystem::path path;
    const char* message;
  };
  const std::string newer_message = "file format " + std::to_string(migrations::kSupportedFormat + 1) +
                                    ", this build supports " + std::to_string(migrations::kSupportedFormat);
  for (const auto& c : std::vector<Case>{{newer, newer_message.c_str()},
                                         {foreign, "creating crawl schema: not a crawl file"},
                                         {dir.path(), "is a folder"}}) {
    SCOPED_TRACE(c.path);
    auto opened = Store::open(c.path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_THAT(opened.error().chain(), HasSubstr(c.message));
    EXPECT_THAT(opened.error().chain(), HasSubstr(c.path.string()));
  }
  Db n = must(open_rw(newer));
  EXPECT_EQ(scalar_int(n, "SELECT count(*) FROM sqlite_master"), 0);
}

// A crawl file the user may only read opens for reading, but no writer
// starts on it. Root may write any file, so the check runs in a child that
// gives up root.
TEST(Writer, ReadOnlyFileOpensForReadingButNotForWriting) {
  pagewick_test::TempDir dir;
  auto path = dir.crawl_file();
  {
    auto [store, handle] = must(Store::open(path));
    must(store.set_meta("status", "completed"));
    { auto gone = std::move(store); }
    must(handle.join());
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  // The file and its companions (created owner-only) belong to the user
  // the child becomes, as a user's own read-only crawl file would.
  if (getuid() == 0) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string name = path.string() + suffix;
      if (!std::filesystem::exists(name)) continue;
      ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0) << name;
    }
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    auto db = open_for_read(path);
    if (!db.has_value()) _exit(11);
    auto status = get_meta(*db, "status");
    if (!status.has_value() || *status != std::optional<std::string>("completed")) _exit(12);
    auto store = Store::open(path);
    if (store.has_value()) _exit(13);
    const std::string chain = store.error().chain();
    if (chain.find("the file is read-only") == std::string::npos) _exit(14);
    if (chain.find(path.string()) == std::string::npos) _exit(15);
    _exit(0);
  }
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0)
      << "10 setuid, 11 open_for_read, 12 get_meta, 13-15 Store::open";
}

// A child process writes through the real writer in a loop and is killed
// with SIGKILL at a later point each time. The file must open, pass SQLite's
// integrity check, migrate and read, holding every round flushed before the
// kill and no part of an operation that did not commit.
TEST(Writer, SurvivesSigkillMidRun) {
  pagewick_test::TempDir dir;
  auto path = dir.crawl_file();
  constexpr int kUrls = 20;  // per operation: rows come in whole twenties
  constexpr int kOpsPerRound = 4;
  std::int64_t next_round = 1;
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    int ack[2];
    ASSERT_EQ(pipe(ack), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ack[0]);
      auto opened = Store::open(path);
      if (!opened.has_value()) _exit(2);
      const Store& store = opened->first;
      for (std::int64_t round = next_round;; ++round) {
        for (int j = 0; j < kOpsPerRound; ++j) {
          const std::int64_t page = round * 100 + j;  // ids need not exist
          std::vector<models::NewUrl> urls;
          std::vector<models::LinkRecord> links;
          for (int i = 0; i < kUrls; ++i) {
            urls.push_back(
                new_url("https://e.test/" + std::to_string(page) + "/" + std::to_string(i), 1));
            links.push_back({page, page * 100 + i, models::LinkKind::Anchor});
          }
          if (!store.send(WriteOp::EnsureUrls{std::move(urls), {}}).has_value() ||
              !store.send(WriteOp::ReplaceLinks{std::move(links)}).has_value()) {
            _exit(3);
          }
        }
        if (!store.send(WriteOp::PutPage{std::make_unique<models::PageRow>(full_page(round))})
                 .has_value() ||
            !store.set_meta("round", std::to_string(round)).has_value() ||
            !store.flush().has_value()) {
          _exit(4);
        }
        char byte = 1;
        if (write(ack[1], &byte, 1) != 1) _exit(5);
      }
    }
    close(ack[1]);
    // More flushed rounds each time, then a kill a little later in the next.
    const int want_acks = 1 + attempt;
    int acked = 0;
    char byte;
    while (acked < want_acks && read(ack[0], &byte, 1) == 1) ++acked;
    usleep(static_cast<useconds_t>(attempt * 500));
    kill(child, SIGKILL);
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    close(ack[0]);
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "the child ended by itself: " << WEXITSTATUS(wstatus);
    ASSERT_EQ(acked, want_acks);

    Db db = must(open_for_read(path));
    EXPECT_EQ(scalar_text(db, "PRAGMA integrity_check"), "ok");
    const std::int64_t round = std::stoll(must(get_meta(db, "round")).value_or("0"));
    EXPECT_GE(round, next_round + acked - 1);
    const std::int64_t urls = scalar_int(db, "SELECT count(*) FROM urls");
    const std::int64_t links = scalar_int(db, "SELECT count(*) FROM links");
    EXPECT_EQ(urls % kUrls, 0);
    EXPECT_EQ(links % kUrls, 0);
    EXPECT_GE(urls, round * kUrls * kOpsPerRound);
    EXPECT_GE(links, round * kUrls * kOpsPerRound);
    EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM pages WHERE url_id <= " + std::to_string(round)),
              round);
    next_round = round + 1;
  }
}

}  // namespace
}  // namespace pagewick_core::storage::writer
