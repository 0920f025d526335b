// Sitemap documents: the reader over fixtures (validated against the
// sitemaps.org schemas) and hostile input, and the sitemap phase of a crawl
// over the loopback test server into a real crawl file.

#include "pagewick_core/crawler/sitemap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../storage/storage_test_util.h"
#include "crawl_test_support.h"
#include "pagewick_core/platform/process.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace pagewick_core::crawler::sitemap {
namespace {

using pagewick_test::Encoding;
using pagewick_test::read_fixture;
using pagewick_test::Response;
using pagewick_test::Route;
using pagewick_test::TempDir;
using pagewick_test::TestServer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

const std::filesystem::path kData = std::filesystem::path(PW_TEST_DATA_DIR) / "sitemap";

std::string fixture(const std::string& name) { return read_fixture(PW_TEST_DATA_DIR, "sitemap/" + name); }

std::vector<std::string> locs(const ParseResult& r) {
  std::vector<std::string> out;
  for (const SitemapEntry& e : r.entries) out.push_back(e.loc);
  return out;
}

// Every alternate as "entry index|hreflang|href".
std::vector<std::string> alternates(const ParseResult& r) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    for (const Alternate& a : r.entries[i].alternates) {
      out.push_back(std::to_string(i) + "|" + a.hreflang + "|" + a.href);
    }
  }
  return out;
}

ParseResult must_parse(std::string_view doc) {
  Result<ParseResult> r = parse(doc);
  if (!r.has_value()) {
    ADD_FAILURE() << r.error().chain();
    return {};
  }
  return std::move(r).value();
}

// xmllint's verdict on one file; nullopt when xmllint cannot be run.
std::optional<bool> validates(const std::filesystem::path& schema, const std::filesystem::path& file) {
  if (!std::filesystem::exists("/usr/bin/xmllint")) return std::nullopt;
  auto child = platform::ChildProcess::spawn(
      {.argv = {"/usr/bin/xmllint", "--noout", "--nonet", "--schema", schema.string(), file.string()}});
  if (!child.has_value()) return std::nullopt;
  if (!child->wait_for_exit(platform::ChildProcess::Clock::now() + 30s)) return false;
  const int status = child->kill_and_reap();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A URL set in the sitemaps.org namespace.
std::string urlset(const std::vector<std::string>& locations) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  for (const std::string& l : locations) doc += "  <url><loc>" + l + "</loc></url>\n";
  return doc + "</urlset>\n";
}

std::string sitemap_index(const std::vector<std::string>& locations) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<sitemapindex xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  for (const std::string& l : locations) doc += "  <sitemap><loc>" + l + "</loc></sitemap>\n";
  return doc + "</sitemapindex>\n";
}

// ---------------------------------------------------------------------------
// The reader

TEST(SitemapFixtures, ValidateAgainstTheSitemapsOrgSchemas) {
  struct Case {
    const char* file;
    const char* schema;
  };
  const Case cases[] = {
      {"urlset.xml", "sitemap.xsd"},
      {"siteindex.xml", "siteindex.xsd"},
      {"hreflang.xml", "sitemap-hreflang.xsd"},
      {"prefixed.xml", "sitemap-hreflang.xsd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto ok = validates(kData / c.schema, kData / c.file);
    if (!ok) GTEST_SKIP() << "xmllint is not installed";
    EXPECT_TRUE(*ok);
  }
  // The documents the phase tests serve are built by urlset() and
  // sitemap_index(): they validate too.
  TempDir dir;
  const std::filesystem::path set = dir.path() / "set.xml", index = dir.path() / "index.xml";
  std::ofstream(set) << urlset({"https://shop.test/a", "https://shop.test/b?x=1&amp;y=2"});
  std::ofstream(index) << sitemap_index({"https://shop.test/s1.xml"});
  EXPECT_EQ(validates(kData / "sitemap.xsd", set), true);
  EXPECT_EQ(validates(kData / "siteindex.xsd", index), true);
  EXPECT_EQ(validates(kData / "sitemap.xsd", kData / "billion-laughs.xml"), false)
      << "the schema check itself tells a bad document";
}

TEST(SitemapParse, Fixtures) {
  struct Case {
    const char* file;
    bool is_index;
    std::vector<std::string> locs;
    std::vector<std::string> alternates;
  };
  const Case cases[] = {
      {"urlset.xml",
       false,
       {"https://shop.test/", "https://shop.test/search?q=boots&size=42", "https://shop.test/raw?a=1&amp;b=2",
        "https://shop.test/caf\xC3\xA9"},
       {}},
      {"siteindex.xml", true, {"https://shop.test/sitemap-products.xml.gz", "https://shop.test/sitemap-pages.xml"}, {}},
      // Alternate hrefs are entity-decoded like locations; a blank hreflang adds nothing.
      {"hreflang.xml",
       false,
       {"https://shop.test/en/", "https://shop.test/de/"},
       {"0|en|https://shop.test/en/", "0|de|https://shop.test/de/?ref=sitemap&v=2", "1|x-default|https://shop.test/en/"}},
      // A byte order mark, prefixes and default namespaces mixed in one document.
      {"prefixed.xml",
       false,
       {"https://shop.test/en/", "https://shop.test/about", "https://shop.test/contact"},
       {"0|de|https://shop.test/de/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const ParseResult r = must_parse(fixture(c.file));
    EXPECT_EQ(r.is_index, c.is_index);
    EXPECT_THAT(locs(r), ElementsAreArray(c.locs));
    EXPECT_THAT(alternates(r), ElementsAreArray(c.alternates));
  }
}

TEST(SitemapParse, EdgesOfTheDocument) {
  struct Case {
    const char* name;
    std::string doc;
    std::vector<std::string> locs;
    bool is_index = false;
  };
  const Case cases[] = {
      {"url without loc, blank loc", "<urlset><url><lastmod>2024</lastmod></url><url><loc> \n </loc></url>"
                                      "<url><loc>https://a.test/1</loc></url></urlset>",
       {"https://a.test/1"}},
      {"later text of a loc replaces the earlier",
       "<urlset><url><loc>https://a.test/1<!-- x -->https://a.test/2</loc></url></urlset>", {"https://a.test/2"}},
      {"an image extension's loc is not the page's",
       "<urlset xmlns:image=\"http://www.google.com/schemas/sitemap-image/1.1\"><url><loc>https://a.test/page</loc>"
       "<image:image><image:loc>https://a.test/photo.jpg</image:loc></image:image></url></urlset>",
       {"https://a.test/page"}},
      {"a declared entity is never expanded: the text holding it is ignored",
       "<!DOCTYPE urlset [<!ENTITY h \"a.test\">]><urlset><url><loc>https://&h;/x</loc></url>"
       "<url><loc>https://a.test/y</loc></url></urlset>",
       {"https://a.test/y"}},
      {"a loc outside any entry", "<urlset><loc>https://a.test/stray</loc></urlset>", {"https://a.test/stray"}},
      {"elements of any namespace match by local name",
       "<urlset xmlns:o=\"urn:other\"><o:url><o:loc>https://a.test/o</o:loc></o:url></urlset>", {"https://a.test/o"}},
      {"index flag from the start tag", "<sitemapindex></sitemapindex>", {}, true},
      {"break off mid-document keeps complete entries",
       "<urlset><url><loc>https://a.test/1</loc></url><url><loc>https://a.test/2</loc>", {"https://a.test/1"}},
      {"declared encoding is not believed: the text is UTF-8",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><urlset><url><loc>https://a.test/caf\xC3\xA9</loc></url></urlset>",
       {"https://a.test/caf\xC3\xA9"}},
      {"invalid UTF-8 becomes U+FFFD", "<urlset><url><loc>https://a.test/\xFF</loc></url></urlset>",
       {"https://a.test/\xEF\xBF\xBD"}},
      {"an HTML page", "<!DOCTYPE html><html><head><link rel=alternate hreflang=de href=/de></head></html>", {}},
      {"JSON", R"({"urlset": [{"loc": "https://a.test/"}]})", {}},
      {"binary", std::string("\x00\x01\x02\xFF\xFE", 5), {}},
      {"empty", "", {}},
      {"UTF-16 is not read", std::string("\xFF\xFE<\0u\0", 6), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParseResult r = must_parse(c.doc);
    EXPECT_THAT(locs(r), ElementsAreArray(c.locs));
    EXPECT_EQ(r.is_index, c.is_index);
  }
}

// Reading stops at the first fault; every entry complete before it is kept
// (also when the fault lies in the first bytes, or near the end of a longer
// document), nothing after it is read, and the fault is told. The unescaped
// ampersand is the most common fault of generated sitemaps.
TEST(SitemapParse, FaultsStopReadingAndKeepWhatCameBefore) {
  auto entries = [](int n) {
    std::string doc;
    for (int i = 0; i < n; ++i) doc += "<url><loc>https://a.test/" + std::to_string(i) + "</loc></url>";
    return doc;
  };
  auto first = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("https://a.test/" + std::to_string(i));
    return out;
  };
  const std::string after = "<url><loc>https://a.test/after</loc></url></urlset>";
  struct Case {
    const char* name;
    std::string doc;
    std::vector<std::string> locs;
    std::string error;  // the start of ParseResult::error
  };
  const std::vector<Case> cases = {
      {"error in the first bytes", "<urlset>" + entries(1) + "<url><loc>https://a.test/?a=1&b=2</loc></url>" + after,
       first(1), "XML syntax error at line 1: "},
      {"error after many entries",
       "<urlset>\n" + entries(3000) + "\n<url><loc>https://a.test/?a=1&b=2</loc></url>" + after, first(3000),
       "XML syntax error at line 3: "},
      {"mismatched end tag", "<urlset>" + entries(2) + "<url><loc>x</lox></url>" + after, first(2),
       "XML syntax error at line 1: "},
      {"break off mid-document", "<urlset>" + entries(5) + "<url><loc>https://a.test/cut", first(5),
       "XML syntax error at line 1: "},
      // Work bounds: such a tag never reaches the parser, whose attribute
      // check is quadratic (100,000 attributes kept it busy for minutes).
      {"an element of 100,000 attributes", [&] {
         std::string doc = "<urlset>" + entries(3) + "<url";
         for (int i = 0; i < 100000; ++i) doc += " a" + std::to_string(i) + "=\"v\"";
         return doc + "><loc>https://a.test/x</loc></url>" + after;
       }(),
       first(3), "an element with more than 256 attributes at byte "},
      {"an element of 1 MB", "<urlset>" + entries(4) + "<url note=\"" + std::string(1 << 20, 'n') + "\">" + after,
       first(4), "an element over 64 KiB at byte "},
      {"many attributes in quotes and comments do not count",
       "<urlset><!-- " + std::string(2000, '=') + " --><url note=\"" + std::string(2000, '=') + "\"><loc>" +
           "https://a.test/0</loc></url></urlset>",
       first(1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParseResult r = must_parse(c.doc);
    EXPECT_EQ(locs(r), c.locs);
    if (c.error.empty()) {
      EXPECT_EQ(r.error, std::nullopt);
    } else {
      ASSERT_TRUE(r.error.has_value());
      EXPECT_TRUE(r.error->starts_with(c.error)) << *r.error;
    }
    // Gzipped, the same document streams through the same reader.
    const ParseResult gz = must_parse(pagewick_test::compress(Encoding::gzip, c.doc));
    EXPECT_EQ(locs(gz), c.locs);
    EXPECT_EQ(gz.error, r.error);
  }
}

TEST(SitemapParse, LinkAttributes) {
  const std::string doc =
      "<urlset xmlns:x=\"http://www.w3.org/1999/xhtml\"><url><loc>https://a.test/</loc>"
      "<x:link hreflang=\"de\" href=\"https://a.test/de\"/>"
      "<link hreflang=\"fr\"/>"
      "<x:link href=\"https://a.test/nolang\"/>"
      "<x:link hreflang=\"es\" href=\"  \"/>"
      "<x:link rel=\"nonsense\" x:hreflang=\" it \" x:href=\" https://a.test/it?a=1&#38;b=&lt;2&gt; \"></x:link>"
      "</url></urlset>";
  EXPECT_THAT(alternates(must_parse(doc)),
              ElementsAre("0|de|https://a.test/de", "0|it|https://a.test/it?a=1&b=<2>"));
}

TEST(SitemapParse, EntriesAreCappedPerDocument) {
  std::string doc = "<urlset>";
  for (int i = 0; i < 60000; ++i) doc += "<url><loc>https://a.test/" + std::to_string(i) + "</loc></url>";
  doc += "</urlset>";
  const ParseResult r = must_parse(doc);
  ASSERT_EQ(r.entries.size(), kMaxEntries);
  EXPECT_EQ(r.entries.front().loc, "https://a.test/0");
  EXPECT_EQ(r.entries.back().loc, "https://a.test/49999");
}

TEST(SitemapParse, GzipIsRecognisedByItsMagicBytes) {
  const std::string plain = fixture("urlset.xml");
  const std::string gz = pagewick_test::compress(Encoding::gzip, plain);
  EXPECT_EQ(locs(must_parse(gz)), locs(must_parse(plain)));

  struct Broken {
    const char* name;
    std::string bytes;
  };
  const Broken broken[] = {
      {"cut in the middle", gz.substr(0, gz.size() / 2)},
      {"trailer missing", gz.substr(0, gz.size() - 8)},
      {"header only", gz.substr(0, 10)},
      {"magic only", gz.substr(0, 2)},
      {"garbage after the magic", std::string("\x1F\x8B") + std::string(100, 'x')},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.name);
    Result<ParseResult> r = parse(b.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().phrases().front(), "decompressing gzipped sitemap") << r.error().chain();
  }
}

// 80 entries, each followed by 1 MiB of white space: 80 MiB once inflated
// from a small body. Only the first 64 MiB are read, and no error is raised.
TEST(SitemapParse, GzipBombStopsAtTheDecompressionCap) {
  constexpr int kBlocks = 80;
  const std::string filler(1 << 20, ' ');
  z_stream zs{};
  ASSERT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string gz;
  auto feed = [&](const std::string& in, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    do {
      char out[65536];
      zs.next_out = reinterpret_cast<Bytef*>(out);
      zs.avail_out = sizeof out;
      deflate(&zs, flush);
      gz.append(out, sizeof out - zs.avail_out);
    } while (zs.avail_out == 0);
  };
  feed("<urlset>", Z_NO_FLUSH);
  for (int i = 0; i < kBlocks; ++i) {
    feed("<url><loc>https://a.test/" + std::to_string(i) + "</loc></url>", Z_NO_FLUSH);
    feed(filler, Z_NO_FLUSH);
  }
  feed("</urlset>", Z_FINISH);
  deflateEnd(&zs);
  ASSERT_LT(gz.size(), 1u << 20) << "the bomb is small on the wire";

  const ParseResult r = must_parse(gz);
  EXPECT_EQ(r.error, "reading stopped at 64 MiB decompressed");
  const std::size_t within_cap = kMaxDecompressedBytes / ((1 << 20) + 40);
  EXPECT_GE(r.entries.size(), within_cap - 1);
  EXPECT_LE(r.entries.size(), within_cap + 1);
  EXPECT_LT(r.entries.size(), static_cast<std::size_t>(kBlocks));
}

TEST(SitemapParse, EntityExpansionIsNeverDone) {
  const ParseResult r = must_parse(fixture("billion-laughs.xml"));
  for (const std::string& l : locs(r)) EXPECT_EQ(l.find("lol"), std::string::npos) << l;

  // The same entities inside an attribute value.
  std::string doc = fixture("billion-laughs.xml");
  doc = doc.substr(0, doc.find("<urlset")) +
        "<urlset xmlns:x=\"http://www.w3.org/1999/xhtml\"><url><loc>https://shop.test/a</loc>"
        "<x:link hreflang=\"de\" href=\"https://shop.test/&lol9;\"/></url></urlset>";
  for (const std::string& a : alternates(must_parse(doc))) EXPECT_EQ(a.find("lol"), std::string::npos) << a;
}

// External entities, an external DTD and XInclude, pointing at a local file
// and at a loopback server: nothing is read, nothing is requested.
TEST(SitemapParse, ExternalResourcesAreNeverLoaded) {
  TempDir dir;
  const std::filesystem::path secret = dir.path() / "secret.txt";
  std::ofstream(secret) << "https://a.test/SECRET";
  TestServer server;
  server.on(Route{"/", "", true}, Response{.body = "https://a.test/FROM-NETWORK"});
  const std::string file_url = "file://" + secret.string();
  const std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE urlset SYSTEM \"" + server.url("/dtd") +
                          "\" [\n"
                          "  <!ENTITY file SYSTEM \"" + file_url + "\">\n"
                          "  <!ENTITY web SYSTEM \"" + server.url("/entity") + "\">\n"
                          "  <!ENTITY % pe SYSTEM \"" + server.url("/pe") + "\">\n"
                          "  %pe;\n"
                          "]>\n"
                          "<urlset xmlns:xi=\"http://www.w3.org/2001/XInclude\">"
                          "<url><loc>https://a.test/plain</loc></url>"
                          "<url><loc>&file;</loc></url>"
                          "<url><loc>&web;</loc></url>"
                          "<url><xi:include href=\"" + file_url + "\" parse=\"text\"/></url>"
                          "</urlset>";
  const ParseResult r = must_parse(doc);
  EXPECT_THAT(locs(r), ElementsAre("https://a.test/plain"));
  EXPECT_THAT(server.requests(), IsEmpty());
}

// ---------------------------------------------------------------------------
// The sitemap phase of a crawl

using storage::testing::must;
using storage::testing::rows;

Response xml(std::string body, std::string type = "application/xml") {
  return Response{.headers = {{"Content-Type", std::move(type)}}, .body = std::move(body)};
}

Response page() {
  return Response{.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = "<html><body>p</body></html>"};
}

bool is_sitemap_request(const pagewick_test::Request& r) {
  return r.path.starts_with("/sm/") || r.path.starts_with("/sitemap");
}

class SitemapPhaseTest : public ::testing::Test {
 protected:
  config::CrawlConfig config(std::vector<std::string> start_urls) {
    config::CrawlConfig c = testing::loopback_config(std::move(start_urls));
    c.use_sitemaps = true;
    c.concurrency = 1;  // pages are fetched one by one, in frontier order
    return c;
  }

  storage::Db run(const config::CrawlConfig& c) {
    auto outcome = testing::PipelineRun(c, path_, sink_).result();
    EXPECT_TRUE(outcome.has_value()) << outcome.error().chain();
    return must(storage::open_ro(path_));
  }

  // Paths (with queries) of the requests other than robots.txt and sitemaps.
  std::vector<std::string> page_requests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.path != "/robots.txt" && !is_sitemap_request(r)) out.push_back(r.target);
    }
    return out;
  }

  TestServer server_;
  TempDir dir_;
  std::filesystem::path path_ = dir_.crawl_file();
  std::shared_ptr<testing::RecordingSink> sink_ = std::make_shared<testing::RecordingSink>();
};

// Candidates from the configuration, robots.txt and the well-known names of
// two start URLs on one origin; an index that lists itself and a sitemap
// already queued; a redirect, a 404, a gzipped document under a plain name;
// entries outside the scope and entries that are no URL.
TEST_F(SitemapPhaseTest, FetchesEachDocumentOnceAndStoresWhatItLists) {
  const std::string base = server_.base_url();
  server_.on("/robots.txt", Response{.headers = {{"Content-Type", "text/plain"}},
                                     .body = "User-agent: *\nAllow: /\nSitemap: " + base +
                                             "/sm/robots.xml\nSitemap: " + base + "/sitemap.xml\n"});
  server_.on("/sm/config.xml", xml(urlset({base + "/p/1", "http://other.test/x", "not a url", base + "/"})));
  server_.on("/sm/robots.xml", Response::redirect(301, "/sm/elsewhere.xml"));
  server_.on("/sm/elsewhere.xml", xml(urlset({base + "/p/never"})));
  server_.on("/sitemap.xml", xml(sitemap_index({base + "/sitemap.xml", base + "/sm/config.xml", base + "/sm/child"})));
  server_.on("/sitemap_index.xml", Response{.status = 404, .body = "no"});
  const std::string child =
      "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\" xmlns:xhtml=\"http://www.w3.org/1999/xhtml\">"
      "<url><loc>" + base + "/p/2</loc>"
      "<xhtml:link rel=\"alternate\" hreflang=\"de\" href=\"" + base + "/p/2?lang=de&amp;x=1\"/>"
      "<xhtml:link rel=\"alternate\" hreflang=\"en\" href=\"" + base + "/p/1\"/>"
      "<xhtml:link rel=\"alternate\" hreflang=\"fr\" href=\"mailto:x@y\"/>"
      "</url></urlset>";
  server_.on("/sm/child", xml(pagewick_test::compress(Encoding::gzip, child), "application/octet-stream"));
  server_.on("/", page());
  server_.on("/start2", page());
  server_.on("/p/1", page());
  server_.on("/p/2", page());

  config::CrawlConfig c = config({base + "/", base + "/start2"});
  c.sitemap_urls = {base + "/sm/config.xml", base + "/sm/robots.xml"};
  c.crawl_external_links = false;
  c.auth = config::BasicAuth{"user", "secret"};
  storage::Db db = run(c);

  EXPECT_THAT(rows(db, "SELECT url, status_code, url_count, is_index, error FROM sitemaps ORDER BY rowid"),
              ElementsAre(base + "/sm/config.xml|200|4|0|NULL", base + "/sm/robots.xml|301|NULL|0|NULL",
                          base + "/sitemap.xml|200|3|1|NULL", base + "/sitemap_index.xml|404|NULL|0|NULL",
                          base + "/sm/child|200|1|0|NULL"));
  for (const char* p : {"/sm/config.xml", "/sm/robots.xml", "/sitemap.xml", "/sitemap_index.xml", "/sm/child"}) {
    EXPECT_EQ(server_.count(p), 1u) << p;
  }
  EXPECT_EQ(server_.count("/sm/elsewhere.xml"), 0u) << "a redirect is not followed";
  for (const auto& r : server_.requests()) {
    if (!is_sitemap_request(r)) continue;
    EXPECT_FALSE(r.header("Authorization").has_value()) << r.path;
    EXPECT_THAT(r.header("User-Agent").value_or(""), ::testing::StartsWith("Pagewick/")) << r.path;
  }

  // The depth is the audit's: internal pages no link reaches have none, an
  // external URL keeps the crawl's.
  EXPECT_THAT(rows(db, "SELECT url, depth, is_internal, discovered_via, status FROM urls ORDER BY id"),
              ElementsAre(base + "/|0|1|start|done", base + "/start2|0|1|start|done",
                          base + "/p/1|NULL|1|sitemap|done", "http://other.test/x|1000000|0|sitemap|skipped",
                          base + "/p/2|NULL|1|sitemap|done",
                          base + "/p/2?lang=de&x=1|NULL|1|hreflang|done"));
  EXPECT_THAT(rows(db, "SELECT s.sitemap_url, u.url FROM sitemap_urls s JOIN urls u ON u.id = s.url_id"
                       " ORDER BY s.sitemap_url, u.id"),
              ElementsAre(base + "/sm/child|" + base + "/p/2", base + "/sm/config.xml|" + base + "/",
                          base + "/sm/config.xml|" + base + "/p/1", base + "/sm/config.xml|http://other.test/x"));
  EXPECT_THAT(rows(db, "SELECT u.url, h.lang, h.href, t.url, h.source FROM hreflang h JOIN urls u ON u.id = h.url_id"
                       " JOIN urls t ON t.id = h.href_url_id ORDER BY h.rowid"),
              ElementsAre(base + "/p/2|de|" + base + "/p/2?lang=de&x=1|" + base + "/p/2?lang=de&x=1|sitemap",
                          base + "/p/2|en|" + base + "/p/1|" + base + "/p/1|sitemap"));
  // Sitemap-only URLs come after the URLs found before them.
  EXPECT_THAT(page_requests(), ElementsAre("/", "/start2", "/p/1", "/p/2", "/p/2?lang=de&x=1"));
}

TEST_F(SitemapPhaseTest, RunsOnlyForASpiderWithSitemapsOn) {
  struct Case {
    config::CrawlMode mode;
    bool use_sitemaps;
    bool runs;
  };
  const Case cases[] = {
      {config::CrawlMode::Spider, true, true},
      {config::CrawlMode::Spider, false, false},
      {config::CrawlMode::List, true, false},
  };
  server_.on("/", page());
  server_.on("/sitemap.xml", xml(urlset({server_.url("/p/1")})));
  server_.on("/p/1", page());
  for (const Case& t : cases) {
    SCOPED_TRACE(std::string(t.mode == config::CrawlMode::List ? "list" : "spider") +
                 (t.use_sitemaps ? " with sitemaps" : " without sitemaps"));
    server_.clear_log();
    TempDir dir;
    config::CrawlConfig c = config({server_.url("/")});
    c.mode = t.mode;
    c.use_sitemaps = t.use_sitemaps;
    c.sitemap_urls = {server_.url("/sitemap.xml")};
    auto sink = std::make_shared<testing::RecordingSink>();
    auto outcome = testing::PipelineRun(c, dir.crawl_file(), sink).result();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
    const auto names = sink->names();
    EXPECT_EQ(std::find(names.begin(), names.end(), "sitemaps") != names.end(), t.runs);
    EXPECT_EQ(server_.count("/sitemap.xml"), t.runs ? 1u : 0u);
    EXPECT_EQ(server_.count("/p/1"), t.runs ? 1u : 0u);
  }
}

// Sitemap requests pass their host's politeness gate like every request, so
// their starts are spaced by the configured delay.
TEST_F(SitemapPhaseTest, RequestsWaitAtTheHostsGate) {
  server_.on("/", page());
  server_.on(Route{"/sm/", "", true}, xml(urlset({})));
  config::CrawlConfig c = config({server_.url("/")});
  c.delay_ms = 200;
  c.sitemap_urls = {server_.url("/sm/a.xml"), server_.url("/sm/b.xml"), server_.url("/sm/c.xml")};
  run(c);
  std::vector<std::chrono::steady_clock::time_point> starts;
  for (const auto& r : server_.requests()) {
    if (r.path != "/robots.txt") starts.push_back(r.arrived);
  }
  ASSERT_GE(starts.size(), 6u) << "three sitemaps, the two well-known names and the start page";
  // The gate spaces the starts by 200 ms, so the six span a second at least.
  // Arrival times carry jitter of their own on a loaded machine: only half
  // of that is asked for, which requests passing no gate never reach.
  EXPECT_GE(starts.back() - starts.front(), static_cast<int>(starts.size() - 1) * 100ms);
}

// One origin's Crawl-delay spaces its own sitemaps only: the other origin's
// are fetched meanwhile (one after the other, they would wait behind it).
TEST_F(SitemapPhaseTest, EachOriginWaitsOnlyAtItsOwnGate) {
  server_.on("/robots.txt", Response{.headers = {{"Content-Type", "text/plain"}},
                                     .body = "User-agent: *\nAllow: /\nCrawl-delay: 3\n"});
  server_.on("/", page());
  server_.on(Route{"/sm/", "", true}, xml(urlset({})));
  const std::string other = "http://localhost:" + std::to_string(server_.port());
  config::CrawlConfig c = config({other + "/"});
  c.sitemap_urls = {server_.url("/sm/a1.xml"), server_.url("/sm/a2.xml"), other + "/sm/b.xml"};
  c.max_urls = 1;
  run(c);
  std::optional<std::chrono::steady_clock::time_point> a1, b;
  for (const auto& r : server_.requests()) {
    if (r.path == "/sm/a1.xml") a1 = r.arrived;
    if (r.path == "/sm/b.xml") b = r.arrived;
  }
  ASSERT_TRUE(a1 && b);
  // Behind 127.0.0.1's two documents, b.xml would come 3 s after a1.xml.
  EXPECT_LT(*b > *a1 ? *b - *a1 : *a1 - *b, 2s);
}

// A sitemap body is read only as far as it is parsed: a server that sends the
// first part and then stalls far past the time-out does not fail it.
TEST_F(SitemapPhaseTest, BodyIsStreamedAndCapped) {
  std::vector<std::string> listed;
  for (int i = 0; i < 20000; ++i) listed.push_back(server_.url("/p/" + std::to_string(i)));
  const std::string doc = urlset(listed);
  constexpr std::uint64_t kMaxResponseBytes = 65536;  // the smallest the configuration allows
  ASSERT_GT(doc.size(), 2 * kBodyCapFactor * kMaxResponseBytes);
  Response stalling = xml(doc);
  stalling.trickle_bytes = doc.size() / 2;  // the cap lies inside the first piece
  stalling.trickle_interval_ms = 60000;     // the second would come long after the time-out
  server_.on("/sm/big.xml", stalling);
  server_.on("/", page());
  config::CrawlConfig c = config({server_.url("/")});
  c.max_response_bytes = kMaxResponseBytes;
  c.sitemap_urls = {server_.url("/sm/big.xml")};
  c.max_urls = 1;  // the listed pages are not what this test is about
  storage::Db db = run(c);
  const auto row = rows(db, "SELECT status_code, url_count > 1000, url_count < 20000, error FROM sitemaps"
                            " WHERE url LIKE '%/sm/big.xml'");
  EXPECT_THAT(row, ElementsAre("200|1|1|body cut at 512 KiB"));
}

// An index of 1,500 children: at most 1,000 documents are fetched in a run.
TEST_F(SitemapPhaseTest, DocumentsPerRunAreBounded) {
  std::vector<std::string> children;
  for (int i = 0; i < 1500; ++i) children.push_back(server_.url("/sm/c" + std::to_string(i) + ".xml"));
  server_.on("/sm/index.xml", xml(sitemap_index(children)));
  server_.on(Route{"/sm/c", "", true}, xml(urlset({})));
  server_.on("/", page());
  config::CrawlConfig c = config({server_.url("/")});
  c.use_sitemaps = true;
  c.sitemap_urls = {server_.url("/sm/index.xml")};
  storage::Db db = run(c);
  std::size_t fetched = 0;
  for (const auto& r : server_.requests()) fetched += is_sitemap_request(r);
  EXPECT_EQ(fetched, kDocLimit);
  EXPECT_EQ(storage::testing::scalar_int(db, "SELECT COUNT(*) FROM sitemaps"), static_cast<std::int64_t>(kDocLimit));
}

// URLs known only from sitemaps come after every URL reached by links; a link
// to one gives it its link depth. A page's own hreflang markup adds to the
// alternates its sitemap declared instead of wiping them out.
TEST_F(SitemapPhaseTest, LinksComeFirstAndPagesKeepTheirSitemapAlternates) {
  auto html = [](std::string body) {
    return Response{.headers = {{"Content-Type", "text/html; charset=utf-8"}},
                    .body = "<html><head>" + std::move(body) + "</head><body></body></html>"};
  };
  server_.on("/", html("</head><body><a href=\"/a\">a</a>"));
  server_.on("/a", html("<link rel=\"alternate\" hreflang=\"fr\" href=\"/a-fr\"></head><body><a href=\"/b\">b</a>"));
  server_.on("/b", page());
  server_.on("/s", page());
  server_.on("/a-fr", page());
  const std::string base = server_.base_url();
  server_.on("/sitemap.xml",
             xml("<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\""
                 " xmlns:xhtml=\"http://www.w3.org/1999/xhtml\">"
                 "<url><loc>" + base + "/s</loc></url><url><loc>" + base + "/b</loc></url>"
                 "<url><loc>" + base + "/a</loc>"
                 "<xhtml:link rel=\"alternate\" hreflang=\"de\" href=\"" + base + "/a-de\"/></url></urlset>"));
  server_.on("/a-de", page());
  storage::Db db = run(config({base + "/"}));

  // Linked sitemap URLs keep their link depth. (After the crawl the audit
  // gives every URL its link depth; the order of the fetches below shows
  // where the frontier put the sitemap-only /s.)
  EXPECT_THAT(rows(db, "SELECT substr(url, length('" + base + "') + 1), depth, discovered_via FROM urls"
                       " WHERE url NOT LIKE '%-__' AND url NOT LIKE '%/s' ORDER BY id"),
              ElementsAre("/|0|start", "/b|2|sitemap", "/a|1|sitemap"));
  std::vector<std::string> fetched;
  for (const std::string& p : page_requests()) {
    if (p == "/" || p == "/a" || p == "/b" || p == "/s") fetched.push_back(p);
  }
  EXPECT_THAT(fetched, ElementsAre("/", "/a", "/b", "/s"));
  EXPECT_THAT(rows(db, "SELECT h.lang, h.href, h.source FROM hreflang h JOIN urls u ON u.id = h.url_id"
                       " WHERE u.url = '" + base + "/a' ORDER BY h.source"),
              ElementsAre("fr|/a-fr|html", "de|" + base + "/a-de|sitemap"));
}

}  // namespace
}  // namespace pagewick_core::crawler::sitemap
