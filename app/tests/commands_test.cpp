// The command table end to end over the loopback transport: a crawl of a
// loopback site created, run, watched on /events, browsed, compared and
// exported; the argument refusals; hostile paths; the mended faults.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_process.h"
#include "commands_test_support.h"
#include <sqlite3.h>

#include "pagewick_core/schedule.h"
#include "pagewick_core/storage/db.h"
#include "pagewick_core/storage/queries.h"
#include "support/test_server.h"

namespace pagewick_app_test {
namespace {

namespace fs = std::filesystem;
using pagewick_test::Response;
using pagewick_test::TestServer;
using testing::HasSubstr;
using testing::StartsWith;

// A small site: a home page, two pages with the same title, a redirect, a
// missing page and an image.
void serve_site(TestServer& server, const std::string& home_title = "Home") {
  server.on("/", Response::html("<html><head><title>" + home_title +
                                "</title><meta name=description content='The home page'></head><body>"
                                "<h1>Welcome</h1><a href='/a'>A page</a> <a href='/b'>B page</a>"
                                "<a href='/old'>old</a> <a href='/missing'>gone</a>"
                                "<img src='/logo.png' alt='logo'></body></html>"));
  server.on("/a", Response::html("<html><head><title>Twin</title></head><body><h1>A</h1>"
                                 "<a href='/'>home</a> <a href='/b'>b</a></body></html>"));
  server.on("/b", Response::html("<html><head><title>Twin</title></head><body><h1>B</h1>"
                                 "<a href='/'>home</a></body></html>"));
  server.on("/old", Response::redirect(301, "/a"));
  server.on("/missing", Response::html("<html><title>Not found</title></html>", 404));
  server.on("/logo.png", Response{.headers = {{"Content-Type", "image/png"}}, .body = "\x89PNG...."});
}

Json site_config(const TestServer& server) {
  return Json{{"start_urls", {server.url("/")}},
              {"store_html", {{"kind", "raw"}}},
              {"use_sitemaps", false},
              {"concurrency", 2}};
}

// Creates a crawl file for the site, runs it to its end and answers the
// handle.
std::string crawl_site(CommandHarness& h, const TestServer& server, const fs::path& file) {
  Json info = h.ok("create_crawl", {{"path", file.string()}, {"config", site_config(server)}});
  const std::string handle = info.value("handle", "");
  EXPECT_EQ(h.call("start_crawl", Json{{"handle", handle}}).body, "null");
  auto finished = h.wait_event("crawl://finished", handle);
  EXPECT_TRUE(finished.has_value()) << "no finish event for " << handle;
  // The slot is freed after the finish event and the refresh.
  for (int i = 0; i < 600 && h.ok("running_crawl") != Json(nullptr); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return handle;
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class CommandsTest : public testing::Test {
 protected:
  TestServer server;
  CommandHarness h;
  void SetUp() override { serve_site(server); }
};

TEST_F(CommandsTest, CrawlsBrowsesAndExportsASiteEndToEnd) {
  const fs::path file = h.dir() / "site.crawl";
  Json info = h.ok("create_crawl", {{"path", file.string()}, {"config", site_config(server)}});
  EXPECT_EQ(keys_of(info), (std::vector<std::string>{"handle", "path", "config", "status"}));
  EXPECT_EQ(info["handle"], "crawl-1");
  EXPECT_EQ(info["status"], "new");
  EXPECT_EQ(info["config"]["start_urls"][0], server.url("/"));
  const std::string handle = info["handle"];

  // A never-run file: empty summary.
  Json fresh = h.ok("get_crawl_summary", {{"handle", handle}});
  EXPECT_EQ(keys_of(fresh), (std::vector<std::string>{"path", "status", "startedAt", "finishedAt", "totalUrls",
                                                      "internalUrls", "crawledUrls", "unfetchedUrls", "queuedUrls",
                                                      "partial", "byStatus", "byType", "issuesBySeverity",
                                                      "totalIssues", "healthScore", "auditedUrls",
                                                      "unrenderedPages", "config"}));
  EXPECT_EQ(fresh["status"], "new");
  EXPECT_EQ(fresh["unrenderedPages"], nullptr);
  EXPECT_EQ(fresh["startedAt"], nullptr);
  EXPECT_EQ(fresh["byStatus"], Json::array());
  EXPECT_EQ(fresh["healthScore"], nullptr);

  EXPECT_EQ(h.call("start_crawl", Json{{"handle", handle}}).body, "null");
  auto finished = h.wait_event("crawl://finished", handle);
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->payload["reason"], "completed");
  EXPECT_TRUE(h.wait_event("crawl://stage", handle).has_value());
  EXPECT_TRUE(h.wait_event("crawl://urls", handle).has_value());
  for (int i = 0; i < 600 && h.ok("running_crawl") != Json(nullptr); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  Json summary = h.ok("get_crawl_summary", {{"handle", handle}});
  EXPECT_EQ(summary["status"], "completed");
  EXPECT_TRUE(summary["startedAt"].is_number_integer());
  EXPECT_EQ(summary["unrenderedPages"], 0);
  EXPECT_GE(summary["internalUrls"].get<int>(), 5);
  std::vector<std::string> statuses;
  for (const auto& b : summary["byStatus"]) statuses.push_back(b["label"]);
  EXPECT_THAT(statuses, testing::IsSupersetOf({"2xx Success", "4xx Client Error"}));
  EXPECT_TRUE(std::is_sorted(statuses.begin(), statuses.end()));
  EXPECT_GT(summary["totalIssues"].get<int>(), 0);

  // The first page of every tab and of each of its filters.
  namespace q = pagewick_core::storage::queries;
  for (q::Tab tab : q::all_tabs()) {
    const std::string id(q::to_string(tab));
    Json tab_info = h.ok("get_tab_info", {{"handle", handle}, {"tab", id}});
    ASSERT_EQ(keys_of(tab_info), (std::vector<std::string>{"tab", "columns", "filters"})) << id;
    EXPECT_EQ(tab_info["tab"], id);
    for (const auto& f : tab_info["filters"]) {
      Json page = h.ok("query_urls", {{"handle", handle}, {"spec", {{"tab", id}, {"filter", f["id"]}, {"limit", 200}}}});
      ASSERT_EQ(keys_of(page), (std::vector<std::string>{"columns", "rows", "total", "rowUrls"})) << id << "/" << f["id"];
      EXPECT_EQ(page["total"], f["count"]) << id << "/" << f["id"];
      EXPECT_EQ(page["columns"].size(), tab_info["columns"].size());
      EXPECT_EQ(page["rowUrls"].size(), page["rows"].size()) << id << "/" << f["id"];
    }
  }
  Json internal = h.ok("query_urls", {{"handle", handle}, {"spec", Json::object()}});
  EXPECT_EQ(internal["columns"].size(), q::tab_columns(q::Tab::internal).size());
  EXPECT_EQ(h.ok("get_tab_info", {{"handle", handle}, {"tab", "javascript"}})["tab"], "javascript");

  // Issues and the URLs of each.
  Json issues = h.ok("query_issues", {{"handle", handle}});
  ASSERT_FALSE(issues.empty());
  EXPECT_EQ(keys_of(issues[0]),
            (std::vector<std::string>{"rule", "name", "severity", "description", "howToFix", "count"}));
  for (const auto& issue : issues) {
    Json page = h.ok("query_issue_urls", {{"handle", handle}, {"rule", issue["rule"]}, {"offset", 0}, {"limit", 200}});
    EXPECT_EQ(page["total"], issue["count"]) << issue["rule"];
    EXPECT_EQ(page["columns"].size(), q::issue_url_columns().size());
    // The detail as a person reads it; the rule's own values in the last, hidden column.
    for (const auto& r : page["rows"]) {
      const Json& shown = r[r.size() - 2];
      EXPECT_FALSE(shown.is_string() && shown.get<std::string>().starts_with("{")) << issue["rule"] << ": " << shown;
    }
  }

  // Details and stored HTML of the home page.
  Json home = h.ok("query_urls", {{"handle", handle},
                                   {"spec", {{"search", server.url("/")}, {"sort", {{"column", "id"}, {"dir", "asc"}}}}}});
  ASSERT_GE(home["rows"].size(), 1u);
  const std::int64_t home_id = home["rowUrls"][0]["id"];
  EXPECT_EQ(home["rows"][0][0], home_id);
  Json detail = h.ok("get_url_detail", {{"handle", handle}, {"urlId", home_id}});
  EXPECT_EQ(keys_of(detail), (std::vector<std::string>{"columns", "row", "inlinks", "inlinksTotal", "inlinksKind",
                                                       "outlinks", "outlinksTotal", "images", "issues", "redirectChain",
                                                       "hasStoredHtml"}));
  EXPECT_EQ(detail["inlinksKind"], "anchor");
  EXPECT_EQ(detail["outlinksTotal"], 4);
  EXPECT_EQ(detail["images"].size(), 1u);
  EXPECT_EQ(detail["hasStoredHtml"], true);
  Json html = h.ok("get_stored_html", {{"handle", handle}, {"urlId", home_id}});
  EXPECT_THAT(html.get<std::string>(), HasSubstr("<h1>Welcome</h1>"));
  // An image's inlinks are the pages that embed it, with their alt texts.
  Json image = h.ok("query_urls", {{"handle", handle}, {"spec", {{"tab", "images"}}}});
  ASSERT_EQ(image["rowUrls"].size(), 1u);
  EXPECT_EQ(image["rowUrls"][0]["url"], server.url("/logo.png"));
  Json logo = h.ok("get_url_detail", {{"handle", handle}, {"urlId", image["rowUrls"][0]["id"]}});
  EXPECT_EQ(logo["inlinksKind"], "image");
  EXPECT_EQ(logo["inlinksTotal"], 1);
  ASSERT_EQ(logo["inlinks"].size(), 1u);
  EXPECT_EQ(logo["inlinks"][0]["url"], server.url("/"));
  EXPECT_EQ(logo["inlinks"][0]["altText"], "logo");
  // Links rows are about their source page.
  Json links = h.ok("query_urls", {{"handle", handle}, {"spec", {{"tab", "links"}, {"filter", "anchor"}}}});
  ASSERT_FALSE(links["rows"].empty());
  EXPECT_EQ(links["rowUrls"][0]["url"], links["rows"][0][0]);
  Json none = h.ok("get_url_detail", {{"handle", handle}, {"urlId", 999999}, {"linkLimit", nullptr}});
  EXPECT_EQ(none["row"], nullptr);
  EXPECT_EQ(none["hasStoredHtml"], false);

  Json graph = h.ok("get_crawl_graph", {{"handle", handle}});
  EXPECT_EQ(keys_of(graph), (std::vector<std::string>{"nodes", "total"}));
  EXPECT_GE(graph["total"].get<int>(), 3);
  EXPECT_EQ(graph["nodes"][0]["id"], home_id);

  // Exports: CSV parsed back, XLSX through openpyxl.
  const fs::path csv = h.dir() / "internal.csv";
  Json exported = h.ok("export_data", {{"handle", handle},
                                        {"target", {{"kind", "tab"}, {"spec", {{"tab", "internal"}, {"limit", 1}}}}},
                                        {"format", "csv"},
                                        {"path", csv.string()}});
  EXPECT_EQ(keys_of(exported), (std::vector<std::string>{"rows", "path"}));
  EXPECT_EQ(exported["rows"], summary["internalUrls"]);
  const std::string csv_text = read_file(csv);
  EXPECT_EQ(std::count(csv_text.begin(), csv_text.end(), '\n'), summary["internalUrls"].get<int>() + 1);
  EXPECT_THAT(csv_text, StartsWith("ID,Address,"));

  const fs::path xlsx = h.dir() / "issues.xlsx";
  Json xl = h.ok("export_data", {{"handle", handle}, {"target", {"allIssues"}}, {"format", {{"xlsx", nullptr}}},
                                 {"path", xlsx.string()}});
  EXPECT_EQ(xl["rows"], summary["totalIssues"]);
  const fs::path err = h.dir() / "openpyxl.err";
  EXPECT_EQ(run_program({"/usr/bin/python3", "-c",
                         "import openpyxl,sys; ws=openpyxl.load_workbook(sys.argv[1]).active; "
                         "rows=list(ws.iter_rows(values_only=True)); "
                         "assert rows[0]==('Issue Name','Issue Type','Rule','Address','Detail','Detail Data'), rows[0]; "
                         "assert not [r for r in rows[1:] if str(r[4] or '').startswith('{')], rows; "
                         "sys.exit(0 if len(rows)-1==int(sys.argv[2]) else 3)",
                         xlsx.string(), std::to_string(summary["totalIssues"].get<int>())},
                        err),
            0)
      << read_file(err);

  // A sitemap, valid against the protocol's schema.
  Json sitemap = h.ok("generate_sitemap", {{"handle", handle}, {"dir", (h.dir() / "sm").string()},
                                           {"options", {{"includeLastmod", true}}}});
  ASSERT_EQ(sitemap["files"].size(), 1u);
  EXPECT_GE(sitemap["urls"].get<int>(), 2);
  const fs::path lint = h.dir() / "xmllint.err";
  EXPECT_EQ(run_program({"/usr/bin/xmllint", "--noout", "--nonet", "--schema",
                         fs::path(std::string(PW_TEST_DATA_DIR) + "/../../../core/tests/data/exports/sitemap.xsd")
                             .lexically_normal()
                             .string(),
                         sitemap["files"][0].get<std::string>()},
                        lint),
            0)
      << read_file(lint);

  // A second crawl of the same site, after a title changed, compared.
  server.on("/", Response::html("<html><head><title>Home again</title></head><body><a href='/a'>A</a></body></html>"));
  const std::string second = crawl_site(h, server, h.dir() / "site2.crawl");
  Json cmp = h.ok("compare_crawls", {{"before", file.string()}, {"after", (h.dir() / "site2.crawl").string()}});
  EXPECT_EQ(keys_of(cmp), (std::vector<std::string>{"handle", "sections"}));
  EXPECT_THAT(cmp["handle"].get<std::string>(), StartsWith("cmp-"));
  ASSERT_EQ(cmp["sections"].size(), 8u);
  for (const auto& s : cmp["sections"]) {
    Json page = h.ok("query_comparison", {{"handle", cmp["handle"]}, {"section", s["section"]}, {"offset", 0}, {"limit", 500}});
    EXPECT_EQ(page["total"], s["count"]) << s["section"];
  }
  Json titles = h.ok("query_comparison", {{"handle", cmp["handle"]}, {"section", "titleChanges"}, {"offset", 0}, {"limit", 500}});
  ASSERT_EQ(titles["total"], 1);
  EXPECT_EQ(titles["rows"][0][2], "Home again");

  // Recents: the last finished crawl comes first; forgetting removes it.
  Json recent = h.ok("get_recent_crawls");
  ASSERT_GE(recent.size(), 2u);
  EXPECT_EQ(recent[0]["path"], (h.dir() / "site2.crawl").string());
  EXPECT_EQ(h.call("forget_recent_crawl", Json{{"path", (h.dir() / "site2.crawl").string() + "/"}}).body, "null");
  EXPECT_EQ(h.ok("get_recent_crawls")[0]["path"], file.string());
  (void)second;
}

// What a grid of one rule shows is what its export writes: sorted by a
// header, the visible columns only, booleans as the grid's Yes/No; a sort or
// column the view lacks is the caller's error; a missing folder is named.
TEST_F(CommandsTest, OneRulesViewSortsAndExportsAsTheGridShowsIt) {
  const std::string handle = crawl_site(h, server, h.dir() / "site.crawl");
  const Json sort_desc = {{"column", "url"}, {"dir", "desc"}};
  Json page = h.ok("query_issue_urls", {{"handle", handle}, {"rule", "title.duplicate"}, {"offset", 0},
                                        {"limit", 100}, {"sort", sort_desc}});
  ASSERT_EQ(page["total"], 2);
  const std::string first = page["rows"][0][1], second = page["rows"][1][1];
  EXPECT_EQ(first, server.url("/b"));
  EXPECT_EQ(second, server.url("/a"));

  struct Refusal {
    const char* command;
    Json args;
  };
  const Refusal refusals[] = {
      {"query_issue_urls", {{"handle", handle}, {"rule", "title.duplicate"}, {"offset", 0}, {"limit", 1},
                            {"sort", {{"column", "nope"}, {"dir", "asc"}}}}},
      {"query_urls", {{"handle", handle}, {"spec", {{"tab", "images"}, {"sort", {{"column", "title"}, {"dir", "asc"}}}}}}},
      {"export_data", {{"handle", handle}, {"target", {{"kind", "issue"}, {"rule", "title.duplicate"}, {"columns", {"url", "nope"}}}},
                       {"format", "csv"}, {"path", (h.dir() / "x.csv").string()}}},
  };
  for (const auto& r : refusals) {
    auto answer = h.call(r.command, r.args);
    EXPECT_EQ(answer.status, 422) << r.command << ": " << answer.body;
    EXPECT_EQ(answer.json()["code"], "invalid") << r.command;
  }

  const fs::path csv = h.dir() / "rule.csv";
  Json exported = h.ok("export_data", {{"handle", handle},
                                        {"target", {{"kind", "issue"}, {"rule", "title.duplicate"}, {"sort", sort_desc},
                                                    {"columns", {"url", "indexable", "status_code"}}}},
                                        {"format", "csv"},
                                        {"path", csv.string()}});
  EXPECT_EQ(exported["rows"], 2);
  EXPECT_EQ(read_file(csv), "Address,Indexability,Status Code\n" + first + ",Yes,200\n" + second + ",Yes,200\n");

  for (const char* command : {"export_data", "create_crawl"}) {
    const fs::path missing = h.dir() / "no-such-folder" / "out.crawl";
    Json args = {{"handle", handle}, {"target", {"allIssues"}}, {"format", "csv"}, {"path", missing.string()},
                 {"config", site_config(server)}};
    auto answer = h.call(command, args);
    EXPECT_EQ(answer.json()["code"], "io") << command;
    EXPECT_EQ(answer.json()["message"], "the folder " + (h.dir() / "no-such-folder").string() + " does not exist")
        << command;
  }
}

// A list crawl fetches its list only: the summary tells the URLs crawled
// from the internal ones found and left unfetched.
TEST_F(CommandsTest, ASummaryTellsCrawledFromUnfetchedUrls) {
  Json config = site_config(server);
  config["mode"] = {{"kind", "list"}};
  Json info = h.ok("create_crawl", {{"path", (h.dir() / "list.crawl").string()}, {"config", config}});
  const std::string handle = info["handle"];
  EXPECT_EQ(h.call("start_crawl", Json{{"handle", handle}}).body, "null");
  ASSERT_TRUE(h.wait_event("crawl://finished", handle).has_value());
  Json summary = h.ok("get_crawl_summary", {{"handle", handle}});
  EXPECT_EQ(summary["crawledUrls"], 1);
  EXPECT_GE(summary["unfetchedUrls"].get<int>(), 1);
  EXPECT_EQ(summary["crawledUrls"].get<int>() + summary["unfetchedUrls"].get<int>(), summary["internalUrls"]);
}

TEST_F(CommandsTest, PausesResumesAndStopsTheRunningCrawl) {
  // Slow pages keep the run going while it is steered.
  for (int i = 0; i < 40; ++i) {
    server.on("/p" + std::to_string(i), Response{.headers = {{"Content-Type", "text/html"}},
                                                 .body = "<title>p</title>", .delay_ms = 300});
  }
  std::string links;
  for (int i = 0; i < 40; ++i) links += "<a href='/p" + std::to_string(i) + "'>p</a>";
  server.on("/", Response::html("<title>Many</title>" + links));
  Json info = h.ok("create_crawl", {{"path", (h.dir() / "slow.crawl").string()}, {"config", site_config(server)}});
  const std::string handle = info["handle"];
  EXPECT_EQ(h.call("pause_crawl").status, 404);
  EXPECT_EQ(h.call("pause_crawl").json(), (Json{{"code", "not_found"}, {"message", "no crawl is running"}}));
  EXPECT_EQ(h.ok("running_crawl"), nullptr);

  EXPECT_EQ(h.call("start_crawl", Json{{"handle", handle}}).status, 200);
  EXPECT_EQ(h.ok("running_crawl"), handle);
  // A second start on any handle is busy; so is a re-analysis or a new file
  // over the file being written.
  Json other = h.ok("open_crawl", {{"path", (h.dir() / "slow.crawl").string()}});
  Reply busy = h.call("start_crawl", Json{{"handle", other["handle"]}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.json()["code"], "busy");
  EXPECT_EQ(h.call("reanalyze_crawl", Json{{"handle", handle}}).status, 409);
  EXPECT_EQ(h.call("create_crawl", Json{{"path", (h.dir() / "slow.crawl").string()}, {"config", site_config(server)}}).status,
            409);

  EXPECT_EQ(h.call("pause_crawl").body, "null");
  EXPECT_EQ(h.call("pause_crawl").body, "null");
  EXPECT_EQ(h.call("resume_crawl").body, "null");
  EXPECT_EQ(h.call("pause_crawl").body, "null");
  // Closing the handle does not stop the run; its events keep its handle.
  EXPECT_EQ(h.call("close_crawl", Json{{"handle", handle}}).body, "null");
  EXPECT_EQ(h.ok("running_crawl"), handle);
  EXPECT_EQ(h.call("stop_crawl").body, "null");
  auto finished = h.wait_event("crawl://finished", handle);
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->payload["reason"], "stopped");
  for (int i = 0; i < 600 && h.ok("running_crawl") != Json(nullptr); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(h.ok("running_crawl"), nullptr);
  for (const Event& e : h.events()) {
    if (e.name.rfind("crawl://", 0) == 0) {
      EXPECT_EQ(e.payload["handle"], handle) << e.name;
    }
  }
  // Afterwards the file may be re-analysed: four stages under the handle
  // given, no finish, and the count of issue rows the file then holds.
  Reply again = h.call("reanalyze_crawl", Json{{"handle", other["handle"]}});
  ASSERT_EQ(again.status, 200) << again.body;
  // The events travel through the bridge after the answer.
  ASSERT_TRUE(h.wait_event([&](const Event& e) {
                 return e.name == "crawl://stage" && e.payload.value("handle", "") == other["handle"] &&
                        e.payload["stage"] == "finalising";
               }).has_value());
  std::vector<std::string> stages;
  for (const Event& e : h.events()) {
    if (e.payload.value("handle", "") != other["handle"]) continue;
    EXPECT_NE(e.name, "crawl://finished");
    if (e.name == "crawl://stage") stages.push_back(e.payload["stage"]);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"linkGraph", "duplicates", "rules", "finalising"}));
  EXPECT_EQ(again.json(), h.ok("get_crawl_summary", {{"handle", other["handle"]}})["totalIssues"]);
}

struct RefusalCase {
  const char* name;
  const char* command;
  const char* body;
  const char* text;  // the whole plain-text refusal, or its start when it ends in "…"
};

class RefusalTest : public testing::TestWithParam<RefusalCase> {
 protected:
  static CommandHarness* h;
  static void SetUpTestSuite() {
    h = new CommandHarness();
    // crawl-1, so handle lookups would find something if the refusal let
    // the body run.
    auto r = h->call("create_crawl", Json{{"path", (h->dir() / "r.crawl").string()},
                                          {"config", {{"start_urls", {"http://127.0.0.1:1/"}}}}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  static void TearDownTestSuite() {
    delete h;
    h = nullptr;
  }
};
CommandHarness* RefusalTest::h = nullptr;

TEST_P(RefusalTest, RefusesBeforeTheBodyRuns) {
  const RefusalCase& c = GetParam();
  Reply r = h->call(c.command, std::string(c.body));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_THAT(r.content_type, StartsWith("text/plain"));
  std::string want = c.text;
  if (want.size() >= 3 && want.substr(want.size() - 3) == "\xE2\x80\xA6") {
    EXPECT_THAT(r.body, StartsWith(want.substr(0, want.size() - 3)));
  } else {
    EXPECT_EQ(r.body, want);
  }
  // Nothing ran: the one crawl is still open and nothing else was made.
  EXPECT_EQ(h->call("close_crawl", std::string("{}")).status, 400);
  EXPECT_FALSE(fs::exists(h->dir() / "x.crawl"));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, RefusalTest,
    testing::Values(
        RefusalCase{"WrongCase", "Create_crawl", "{}", "Command Create_crawl not found"},
        RefusalCase{"TrailingBlank", "create_crawl ", "{}", "Command create_crawl  not found"},
        RefusalCase{"OneMore", "create_crawls", "{}", "Command create_crawls not found"},
        RefusalCase{"MissingHandle", "close_crawl", "{}",
                    "invalid args `handle` for command `close_crawl`: command close_crawl missing required key handle"},
        RefusalCase{"NotAnObject", "close_crawl", "[\"crawl-1\"]",
                    "invalid args `handle` for command `close_crawl`: command close_crawl missing required key handle"},
        RefusalCase{"NullString", "close_crawl", R"({"handle":null})",
                    "invalid args `handle` for command `close_crawl`: invalid type: null, expected a string"},
        RefusalCase{"FloatId", "get_url_detail", R"({"handle":"crawl-1","urlId":5.5})",
                    "invalid args `urlId` for command `get_url_detail`: invalid type: floating point `5.5`, expected i64"},
        RefusalCase{"ThreePointZero", "get_url_detail", R"({"handle":"crawl-1","urlId":3.0})",
                    "invalid args `urlId` for command `get_url_detail`: invalid type: floating point `3.0`, expected i64"},
        RefusalCase{"Exponent", "get_url_detail", R"({"handle":"crawl-1","urlId":3e2})",
                    "invalid args `urlId` for command `get_url_detail`: invalid type: floating point `300.0`, expected i64"},
        RefusalCase{"TwoToThe63", "get_url_detail", R"({"handle":"crawl-1","urlId":9223372036854775808})",
                    "invalid args `urlId` for command `get_url_detail`: invalid value: integer `9223372036854775808`, expected i64"},
        RefusalCase{"StringId", "get_url_detail", R"({"handle":"crawl-1","urlId":"5"})",
                    "invalid args `urlId` for command `get_url_detail`: invalid type: string \"5\", expected i64"},
        RefusalCase{"FloatLinkLimit", "get_url_detail", R"({"handle":"crawl-1","urlId":5,"linkLimit":1.5})",
                    "invalid args `linkLimit` for command `get_url_detail`: invalid type: floating point `1.5`, expected i64"},
        RefusalCase{"HandleFirst", "get_url_detail", R"({"urlId":"x"})",
                    "invalid args `handle` for command `get_url_detail`: command get_url_detail missing required key handle"},
        RefusalCase{"BadConfig", "create_crawl", R"({"path":"/nonexistent/x.crawl","config":{"max_urls":"ten"}})",
                    "invalid args `config` for command `create_crawl`: invalid type: string \"ten\"…"},
        RefusalCase{"UnknownTab", "get_tab_info", R"({"handle":"crawl-1","tab":"Internal"})",
                    "invalid args `tab` for command `get_tab_info`: unknown variant `Internal`, expected one of `internal`…"},
        RefusalCase{"SortWithoutDir", "query_urls", R"({"handle":"crawl-1","spec":{"sort":{"column":"id"}}})",
                    "invalid args `spec` for command `query_urls`: missing field `dir`"},
        RefusalCase{"SortDirUp", "query_urls", R"({"handle":"crawl-1","spec":{"sort":{"column":"id","dir":"up"}}})",
                    "invalid args `spec` for command `query_urls`: unknown variant `up`, expected `asc` or `desc`"},
        RefusalCase{"SpecTooLong", "query_urls", R"({"handle":"crawl-1","spec":["internal",null,null,null,0,1,2]})",
                    "invalid args `spec` for command `query_urls`: invalid length 7, expected fewer elements in array"},
        RefusalCase{"NullTab", "query_urls", R"({"handle":"crawl-1","spec":{"tab":null}})",
                    "invalid args `spec` for command `query_urls`: invalid type: null, expected string or map"},
        RefusalCase{"LimitAbove64Bits", "query_issue_urls",
                    R"({"handle":"crawl-1","rule":"x","offset":0,"limit":18446744073709551616})",
                    "invalid args `limit` for command `query_issue_urls`: invalid type: floating point…"},
        RefusalCase{"UnknownSection", "query_comparison", R"({"handle":"cmp-9","section":"NewUrls","offset":0,"limit":1})",
                    "invalid args `section` for command `query_comparison`: unknown variant `NewUrls`…"},
        RefusalCase{"FormatInCapitals", "export_data",
                    R"({"handle":"crawl-1","target":{"kind":"allIssues"},"format":"CSV","path":"/tmp/x.csv"})",
                    "invalid args `format` for command `export_data`: unknown variant `CSV`, expected `csv` or `xlsx`"},
        RefusalCase{"KindInCapitals", "export_data",
                    R"({"handle":"crawl-1","target":{"kind":"AllIssues"},"format":"csv","path":"/tmp/x.csv"})",
                    "invalid args `target` for command `export_data`: unknown variant `AllIssues`, expected one of "
                    "`tab`, `issue`, `allIssues`, `report`"},
        RefusalCase{"ReportLabel", "export_data",
                    R"({"handle":"crawl-1","target":{"kind":"report","report":"Crawl Overview"},"format":"csv","path":"/tmp/x.csv"})",
                    "invalid args `target` for command `export_data`: unknown variant `Crawl Overview`, expected one of "
                    "`crawl_overview`…"},
        RefusalCase{"SitemapNull", "generate_sitemap", R"({"handle":"crawl-1","dir":"/tmp/sm","options":{"includeImages":null}})",
                    "invalid args `options` for command `generate_sitemap`: invalid type: null, expected a boolean"},
        RefusalCase{"SitemapMissingOptions", "generate_sitemap", R"({"handle":"crawl-1","dir":"/tmp/sm"})",
                    "invalid args `options` for command `generate_sitemap`: command generate_sitemap missing required key options"},
        RefusalCase{"ThemeCapital", "set_settings", R"({"settings":{"theme":"Dark"}})",
                    "invalid args `settings` for command `set_settings`: unknown variant `Dark`…"},
        RefusalCase{"SettingsAsArray", "set_settings", R"({"settings":[{},"dark",null,"stable",true,[],7]})",
                    "invalid args `settings` for command `set_settings`: invalid type: expected an object"},
        RefusalCase{"LoginUrlNull", "begin_browser_login", R"({"url":null})",
                    "invalid args `url` for command `begin_browser_login`: invalid type: null, expected a string"},
        RefusalCase{"NotJson", "close_crawl", "{\"handle\":", "invalid args for command `close_crawl`: the body is not JSON"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(CommandForms, AcceptedForms) {
  CommandHarness h;
  const fs::path file = h.dir() / "forms.crawl";
  Json info = h.ok("create_crawl", {{"path", file.string()}, {"config", {{"start_urls", {"http://127.0.0.1:1/"}}}}});
  const std::string handle = info["handle"];
  // Unknown keys are ignored; a pause with unrelated keys is a pause.
  EXPECT_EQ(h.call("pause_crawl", std::string(R"({"x":1,"handle":"nope"})")).json()["message"], "no crawl is running");
  // Optional integers absent or null; one-key ids; array records.
  EXPECT_EQ(h.call("get_url_detail", Json{{"handle", handle}, {"urlId", 5}}).status, 200);
  EXPECT_EQ(h.call("get_url_detail", Json{{"handle", handle}, {"urlId", 5}, {"linkLimit", nullptr}}).status, 200);
  EXPECT_EQ(h.ok("get_tab_info", {{"handle", handle}, {"tab", {{"images", nullptr}}}})["tab"], "images");
  EXPECT_EQ(h.ok("get_tab_info", {{"handle", handle}, {"tab", "javaScript"}})["tab"], "javascript");
  Json page = h.ok("query_urls", {{"handle", handle}, {"spec", {"h1", nullptr, "  ", {"h1_1", "desc"}, -10, 0}}});
  EXPECT_EQ(page["total"], 0);
  // Settings come as an object only: an array read field by field left every
  // setting it did not name at its default.
  EXPECT_EQ(h.call("set_settings", Json{{"settings", Json::array({Json::object(), "dark"})}}).status, 400);
  EXPECT_EQ(h.ok("get_settings")["theme"], "system");
  EXPECT_EQ(h.ok("set_settings", {{"settings", {{"theme", {{"light", nullptr}}}}}}), nullptr);
  EXPECT_EQ(h.ok("get_settings")["theme"], "light");
  // An AppError answers exactly {code, message}.
  Reply missing = h.call("get_crawl_summary", Json{{"handle", "crawl-99"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"code":"not_found","message":"that crawl is not open"})");
  Reply cmp = h.call("query_comparison", Json{{"handle", handle}, {"section", "newUrls"}, {"offset", 0}, {"limit", 1}});
  EXPECT_EQ(cmp.body, R"({"code":"not_found","message":"that comparison is not open"})");
  EXPECT_EQ(h.ok("list_reports").size(), 13u);
  EXPECT_EQ(h.ok("list_rules").size(), 125u);
  // Settings with a faulty include pattern are refused as invalid; nothing stored.
  Reply bad = h.call("set_settings", Json{{"settings", {{"defaultConfig", {{"include_patterns", {"("}}}}}}});
  EXPECT_EQ(bad.status, 422) << bad.body;
  EXPECT_THAT(bad.json()["message"].get<std::string>(), HasSubstr("include pattern"));
  EXPECT_EQ(h.ok("get_settings")["theme"], "light");
}

// Paths no crawl file has are refused with an AppError, and the disk is as
// it was.
TEST(CommandForms, HostilePathsChangeNothing) {
  CommandHarness h;
  const fs::path folder = h.dir() / "folder";
  fs::create_directories(folder);
  const fs::path text = h.dir() / "notes.txt";
  { std::ofstream(text) << "my notes"; }
  const fs::path newer = h.dir() / "newer.crawl";
  {
    auto db = pagewick_core::storage::open_rw(newer);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec("CREATE TABLE t(x); PRAGMA user_version = 9999;").has_value());
  }
  const std::string newer_bytes = read_file(newer);
  const fs::path fifo = h.dir() / "pipe.crawl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string long_name = (h.dir() / (std::string(300, 'n') + ".crawl")).string();
  std::string long_path = h.dir().string();
  while (long_path.size() < 5000) long_path += "/sub";
  long_path += "/x.crawl";
  const fs::path empty_target = h.dir() / "empty.txt";
  { std::ofstream(empty_target) << ""; }
  const fs::path link = h.dir() / "link.crawl";
  fs::create_symlink(empty_target, link);
  struct Case {
    const char* command;
    Json args;
    int status;
    const char* message_part;
  };
  const Json config = {{"start_urls", {"http://127.0.0.1:1/"}}};
  const std::vector<Case> cases = {
      {"open_crawl", {{"path", std::string("a\0b", 3)}}, 422, "NUL"},
      {"create_crawl", {{"path", (h.dir() / "x.crawl").string() + std::string("\0y", 2)}, {"config", config}}, 422, "NUL"},
      {"open_crawl", {{"path", (h.dir() / "folder" / ".." / "missing.crawl").string()}}, 404, "crawl file not found"},
      {"open_crawl", {{"path", folder.string()}}, 422, "folder"},
      {"create_crawl", {{"path", folder.string()}, {"config", config}}, 422, "folder"},
      {"open_crawl", {{"path", fifo.string()}}, 422, "FIFO"},
      {"create_crawl", {{"path", fifo.string()}, {"config", config}}, 422, "FIFO"},
      {"compare_crawls", {{"before", fifo.string()}, {"after", fifo.string()}}, 422, "FIFO"},
      {"open_crawl", {{"path", "/dev/zero"}}, 422, "device"},
      {"create_crawl", {{"path", "/proc/self/environ"}, {"config", config}}, 422, "/proc/self/environ"},
      {"open_crawl", {{"path", long_name}}, 422, "too long"},
      {"create_crawl", {{"path", long_name}, {"config", config}}, 422, "too long"},
      {"open_crawl", {{"path", long_path}}, 422, "too long"},
      {"create_crawl", {{"path", long_path}, {"config", config}}, 422, "too long"},
      {"create_crawl", {{"path", link.string()}, {"config", config}}, 422, "symbolic link"},
      {"open_crawl", {{"path", text.string()}}, 422, "not a crawl file"},
      {"create_crawl", {{"path", text.string()}, {"config", config}}, 422, "not a crawl file"},
      {"compare_crawls", {{"before", text.string()}, {"after", text.string()}}, 422, "not a crawl file"},
      {"open_crawl", {{"path", newer.string()}}, 500, "newer version"},
      {"create_crawl", {{"path", (h.dir() / "y.crawl").string()}, {"config", {{"start_urls", Json::array()}}}}, 422,
       "at least one start URL is required"},
  };
  for (const Case& c : cases) {
    Reply r = h.call(c.command, c.args);
    EXPECT_EQ(r.status, c.status) << c.command << " " << c.args.dump() << ": " << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.message_part)) << c.command;
  }
  EXPECT_EQ(read_file(text), "my notes");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::file_size(empty_target), 0u);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(read_file(newer), newer_bytes);
  EXPECT_FALSE(fs::exists(h.dir() / "x.crawl"));
  EXPECT_FALSE(fs::exists(h.dir() / "y.crawl"));
}

// The internal tab's addresses with their status codes, by address.
std::vector<std::string> url_rows(CommandHarness& h, const std::string& handle) {
  const Json page =
      h.ok("query_urls", {{"handle", handle}, {"spec", {{"limit", 500}, {"sort", {{"column", "url"}, {"dir", "asc"}}}}}});
  std::size_t url = 0, status = 0;
  for (std::size_t i = 0; i < page["columns"].size(); ++i) {
    if (page["columns"][i]["id"] == "url") url = i;
    if (page["columns"][i]["id"] == "status_code") status = i;
  }
  std::vector<std::string> out;
  for (const auto& row : page["rows"]) out.push_back(row[url].dump() + " " + row[status].dump());
  return out;
}

// What the UI reads of a crawl file while it is written, once: the open,
// the summary of it and of `running` (when given), a grid page, a
// comparison with `other`. Every answer must be a success.
void read_everything(CommandHarness& h, const fs::path& file, const std::string& running, const fs::path& other) {
  const Json opened = h.ok("open_crawl", {{"path", file.string()}});
  const std::string handle = opened.value("handle", "");
  EXPECT_NE(opened.value("status", ""), "interrupted");
  h.ok("get_crawl_summary", {{"handle", handle}});
  if (!running.empty()) h.ok("get_crawl_summary", {{"handle", running}});
  h.ok("query_urls", {{"handle", handle}, {"spec", Json::object()}});
  h.ok("compare_crawls", {{"before", other.string()}, {"after", file.string()}});
  EXPECT_EQ(h.call("close_crawl", Json{{"handle", handle}}).body, "null");
}

// A run read through every read command while it writes (by this process,
// and by another one: a scheduled run) ends as a run nobody read does, with
// the same rows; no read upgrades, audits or waits on the file meanwhile.
TEST_F(CommandsTest, ReadingARunningCrawlLeavesItWhole) {
  std::string home = "<html><head><title>Home</title></head><body>";
  for (int i = 0; i < 16; ++i) {
    Response r = Response::html("<html><head><title>Slow " + std::to_string(i) + "</title></head><body></body></html>");
    r.delay_ms = 150;
    server.on("/slow/" + std::to_string(i), r);
    home += "<a href='/slow/" + std::to_string(i) + "'>" + std::to_string(i) + "</a>";
  }
  server.on("/", Response::html(home + "</body></html>"));
  const fs::path quiet = h.dir() / "quiet.crawl";
  const std::string quiet_handle = crawl_site(h, server, quiet);
  const std::vector<std::string> expected = url_rows(h, quiet_handle);
  ASSERT_GE(expected.size(), 17u);

  // Written by this process.
  const fs::path busy = h.dir() / "busy.crawl";
  Json info = h.ok("create_crawl", {{"path", busy.string()}, {"config", site_config(server)}});
  const std::string handle = info["handle"];
  ASSERT_EQ(h.call("start_crawl", Json{{"handle", handle}}).body, "null");
  int reads = 0;
  while (!h.wait_event([&](const Event& e) { return e.payload.value("handle", "") == handle &&
                                                    (e.name == "crawl://finished" || e.name == "crawl://error"); },
                       std::chrono::seconds(0))
              .has_value()) {
    if (h.ok("running_crawl") == Json(nullptr)) break;
    read_everything(h, busy, handle, quiet);
    ++reads;
    // A score now would count the pages no audit has seen as faultless.
    const Json summary = h.ok("get_crawl_summary", {{"handle", handle}});
    if (h.ok("running_crawl") != Json(nullptr)) {
      EXPECT_EQ(summary["healthScore"], nullptr) << summary.dump();
    }
    // A refresh's one reading: the rail's counts and the grid's first page
    // are of the moment of the summary's counts, and no breakdown is read.
    const Json reading =
        h.ok("get_crawl_summary", {{"handle", handle},
                                   {"figuresOnly", true},
                                   {"view", {{"tab", "internal"}, {"offset", 0}, {"limit", 200}}}});
    EXPECT_FALSE(reading.contains("byStatus"));
    ASSERT_EQ(keys_of(reading["view"]), (std::vector<std::string>{"tab", "filters", "page"}));
    EXPECT_EQ(reading["view"]["filters"][0]["id"], "all");
    EXPECT_EQ(reading["view"]["filters"][0]["count"], reading["internalUrls"]) << reading.dump();
    EXPECT_EQ(reading["view"]["page"]["total"], reading["internalUrls"]) << reading.dump();
    EXPECT_EQ(reading["view"]["page"]["rows"].size(), reading["internalUrls"].get<std::size_t>());
  }
  EXPECT_GE(reads, 2);
  auto finished = h.wait_event("crawl://finished", handle);
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->payload["reason"], "completed");
  for (int i = 0; i < 600 && h.ok("running_crawl") != Json(nullptr); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(h.ok("get_crawl_summary", {{"handle", handle}})["status"], "completed");
  EXPECT_EQ(url_rows(h, handle), expected);

  // Written by another process: a scheduled run of the same site.
  pagewick_core::schedule::Job job;
  job.id = "reads";
  job.name = "reads";
  auto config = pagewick_core::config::CrawlConfig::from_json(site_config(server));
  ASSERT_TRUE(config.has_value());
  job.config = std::move(config).value();
  job.out_dir = (h.dir() / "runs").string();
  const fs::path job_file = h.dir() / "reads.json";
  ASSERT_TRUE(pagewick_core::schedule::save_to(job, job_file).has_value());
  AppProcess run({"--schedule-run", job_file.string()}, {});
  fs::path written;
  for (int i = 0; i < 400 && written.empty(); ++i) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(job.out_dir, ec)) {
      if (e.path().extension() == ".crawl") written = e.path();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(written.empty());
  // Read once its run has made it a crawl file (it starts empty).
  const auto has_urls = [&] {
    auto db = pagewick_core::storage::open_ro(written);
    if (!db.has_value()) return false;
    auto count = db->prepare("SELECT count(*) FROM urls");
    if (!count.has_value()) return false;
    auto row = count->step();
    return row.has_value() && *row && count->column_int64(0) > 0;
  };
  for (int i = 0; i < 400 && !has_urls(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int other_reads = 0;
  std::optional<int> exit;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!(exit = run.exit_code(Clock::now() + std::chrono::milliseconds(20))) && Clock::now() < deadline) {
    if (!pagewick_core::storage::is_being_written(written)) continue;
    const Json opened = h.ok("open_crawl", {{"path", written.string()}});
    // Its writer may have ended meanwhile.
    if (pagewick_core::storage::is_being_written(written)) {
      EXPECT_NE(opened.value("status", ""), "interrupted") << "another process's run is no interrupted one";
      ++other_reads;
    }
    const Json summary = h.ok("get_crawl_summary", {{"handle", opened["handle"]}});
    // The run takes its finished, audited file once more for its closing
    // checkpoint, so the writer seen before and after may not have held the
    // file in between: only an unaudited file must have no score.
    if (pagewick_core::storage::is_being_written(written) && summary["auditedUrls"].is_null()) {
      EXPECT_EQ(summary["healthScore"], nullptr) << "no score while another process writes: " << summary.dump();
    }
    h.ok("compare_crawls", {{"before", quiet.string()}, {"after", written.string()}});
    EXPECT_EQ(h.call("close_crawl", Json{{"handle", opened["handle"]}}).body, "null");
  }
  EXPECT_GE(other_reads, 1);
  EXPECT_EQ(exit, 0) << run.all_stderr();
  const Json reopened = h.ok("open_crawl", {{"path", written.string()}});
  EXPECT_EQ(reopened["status"], "completed");
  EXPECT_EQ(url_rows(h, reopened["handle"]), expected);
}

// The faults mended here.
TEST_F(CommandsTest, CreateReplacesCompanionsStoresRedactedAndRefusesOpenFiles) {
  const fs::path file = h.dir() / "c.crawl";
  for (const char* suffix : {"-wal", "-shm"}) std::ofstream(file.string() + suffix) << "stale";
  Json config = site_config(server);
  config["auth"] = {{"username", "u"}, {"password", "secret-pass"}};
  config["cookies"] = {{{"name", "sid"}, {"value", "secret-cookie"}, {"domain", "127.0.0.1"}}};
  Json info = h.ok("create_crawl", {{"path", file.string()}, {"config", config}});
  const std::string handle = info["handle"];
  // The answer keeps what the user gave; the file keeps none of the secrets.
  EXPECT_EQ(info["config"]["auth"]["password"], "secret-pass");
  EXPECT_FALSE(fs::exists(file.string() + "-shm") && read_file(file.string() + "-shm") == "stale");
  {
    auto db = pagewick_core::storage::open_ro(file);
    ASSERT_TRUE(db.has_value());
    auto stored = pagewick_core::storage::get_meta(*db, "config_json");
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_THAT(**stored, testing::Not(HasSubstr("secret-pass")));
    EXPECT_THAT(**stored, testing::Not(HasSubstr("secret-cookie")));
  }
  // Open under a handle: a new crawl there is refused.
  Reply busy = h.call("create_crawl", Json{{"path", file.string()}, {"config", config}});
  EXPECT_EQ(busy.status, 409) << busy.body;
  // The run still sends the credentials: the live configuration is kept.
  EXPECT_EQ(h.call("start_crawl", Json{{"handle", handle}}).status, 200);
  ASSERT_TRUE(h.wait_event("crawl://finished", handle).has_value());
  bool authorised = false;
  for (const auto& req : server.requests()) {
    if (req.header("Authorization").value_or("").rfind("Basic ", 0) == 0) authorised = true;
  }
  EXPECT_TRUE(authorised);
  for (int i = 0; i < 600 && h.ok("running_crawl") != Json(nullptr); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Once closed, the path may be created anew.
  EXPECT_EQ(h.call("close_crawl", Json{{"handle", handle}}).body, "null");
  Json again = h.ok("create_crawl", {{"path", file.string()}, {"config", config}});
  EXPECT_EQ(h.ok("get_crawl_summary", {{"handle", again["handle"]}})["totalUrls"], 0);
}

// A crawl file may come from anyone: resuming it runs no program it names,
// and its page scripts and AI only once the user confirmed them. Another
// process (a fresh harness) opens it, as the file of a crawl made elsewhere.
TEST_F(CommandsTest, AFileConfigurationRunsNoProgramItNames) {
  const fs::path marker = h.dir() / "ran";
  const fs::path script = h.dir() / "browser.sh";
  std::ofstream(script) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  const fs::path file = h.dir() / "foreign.crawl";
  Json config = site_config(server);
  config["render_javascript"] = true;
  config["browser_executable"] = script.string();
  config["custom_js"] = {{{"name", "probe"}, {"script", "return 1"}}};
  Json made = h.ok("create_crawl", {{"path", file.string()}, {"config", config}});
  ASSERT_EQ(h.call("close_crawl", Json{{"handle", made["handle"]}}).body, "null");

  CommandHarness other;
  const std::string settings_browser = (h.dir() / "no-such-browser").string();
  ASSERT_EQ(other.call("set_settings", Json{{"settings", {{"defaultConfig", {{"browser_executable", settings_browser}}}}}})
                .status,
            200);
  Json opened = other.ok("open_crawl", {{"path", file.string()}});
  const std::string handle = opened["handle"];
  EXPECT_EQ(opened["config"]["browser_executable"], script.string()) << "what the file asks for is shown";
  Reply unconfirmed = other.call("start_crawl", Json{{"handle", handle}});
  EXPECT_EQ(unconfirmed.status, 422) << unconfirmed.body;
  EXPECT_THAT(unconfirmed.json().value("message", ""), HasSubstr("confirm"));
  EXPECT_EQ(other.ok("running_crawl"), nullptr);

  // Confirmed: the scripts may run, but in the settings' browser, which is
  // missing here, so the run fails before it fetches anything.
  ASSERT_EQ(other.call("start_crawl", Json{{"handle", handle}, {"confirmFileConfig", true}}).status, 200);
  auto failed = other.wait_event("crawl://error", handle);
  ASSERT_TRUE(failed.has_value());
  EXPECT_THAT(failed->payload.value("message", ""), HasSubstr(settings_browser));
  EXPECT_FALSE(fs::exists(marker)) << "the file's browser ran";
  EXPECT_EQ(other.call("start_crawl", Json{{"handle", handle}, {"confirmFileConfig", "yes"}}).status, 400);
}

// Limits count the whole crawl: a run stopped by max_urls is partial, with
// the URLs it left, and neither it nor a complete crawl starts again.
TEST_F(CommandsTest, ACompleteCrawlSaysSoAndALimitedOneIsPartial) {
  const std::string whole = crawl_site(h, server, h.dir() / "whole.crawl");
  Reply again = h.call("start_crawl", Json{{"handle", whole}});
  EXPECT_EQ(again.status, 422);
  EXPECT_EQ(again.json().value("message", ""), "this crawl is complete: no URL is left to crawl");
  EXPECT_EQ(h.ok("get_crawl_summary", {{"handle", whole}})["partial"], nullptr);

  Json config = site_config(server);
  config["max_urls"] = 2;
  config["concurrency"] = 1;
  Json info = h.ok("create_crawl", {{"path", (h.dir() / "limited.crawl").string()}, {"config", config}});
  const std::string handle = info["handle"];
  ASSERT_EQ(h.call("start_crawl", Json{{"handle", handle}}).status, 200);
  ASSERT_TRUE(h.wait_event("crawl://finished", handle).has_value());
  for (int i = 0; i < 600 && h.ok("running_crawl") != Json(nullptr); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Json summary = h.ok("get_crawl_summary", {{"handle", handle}});
  EXPECT_EQ(summary["crawledUrls"], 2);
  EXPECT_EQ(summary["auditedUrls"], 2);
  ASSERT_TRUE(summary["partial"].is_object()) << summary.dump();
  EXPECT_EQ(summary["partial"]["reason"], "urlLimit");
  EXPECT_EQ(summary["partial"]["urlsLeft"], summary["queuedUrls"]);
  EXPECT_GE(summary["queuedUrls"].get<int>(), 1);
  Json recent = h.ok("get_recent_crawls");
  ASSERT_GE(recent.size(), 1u);
  EXPECT_EQ(recent[0]["path"], (h.dir() / "limited.crawl").string());
  EXPECT_EQ(recent[0]["partial"], "urlLimit");
  EXPECT_EQ(recent[0]["urlsLeft"], summary["queuedUrls"]);
  Reply limited = h.call("start_crawl", Json{{"handle", handle}});
  EXPECT_EQ(limited.status, 422);
  EXPECT_EQ(limited.json().value("message", ""), "this crawl is complete: it reached its limit of 2 URLs");
}

// Every file of a crawl's run is a file of a run behind a login: its mode,
// its bytes and the answers carry no secret of the configuration.
TEST_F(CommandsTest, ACrawlBehindBasicAuthKeepsNoSecretAtRest) {
  TestServer locked;
  const std::string expected = "Basic dXNlcjpTRUNSRVQtcGFzcw==";  // user:SECRET-pass
  const auto guarded = [expected](std::string body) {
    return [expected, body](const pagewick_test::Request& req) {
      if (req.header("Authorization").value_or("") != expected) {
        return Response{.status = 401, .headers = {{"WWW-Authenticate", "Basic realm=\"x\""}}, .body = "no"};
      }
      return Response::html(body);
    };
  };
  locked.on("/", guarded("<html><head><title>Members</title></head><body><a href='/inner'>in</a>"
                         "<a href='/abs'>abs</a></body></html>"));
  locked.on("/inner", guarded("<html><head><title>Inner</title></head><body>members only</body></html>"));
  locked.on("/abs", guarded("<html><head><title>Abs</title></head><body><a href='" + locked.url("/inner") +
                            "'>again</a></body></html>"));
  const std::string start = "http://user:SECRET-pass@127.0.0.1:" + std::to_string(locked.port()) + "/";
  const fs::path file = h.dir() / "members.crawl";
  Json config = {{"start_urls", {start}},
                 {"store_html", {{"kind", "raw"}}},
                 {"use_sitemaps", false},
                 {"custom_headers", Json::array({Json::array({"X-Session", "SECRET-session"}),
                                                 Json::array({"X-Api-Secret", "SECRET-api"})})}};
  Json info = h.ok("create_crawl", {{"path", file.string()}, {"config", config}});
  const std::string handle = info["handle"];
  EXPECT_EQ(h.call("start_crawl", Json{{"handle", handle}}).status, 200);
  ASSERT_TRUE(h.wait_event("crawl://finished", handle).has_value());
  for (int i = 0; i < 600 && h.ok("running_crawl") != Json(nullptr); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The userinfo was sent as the run's credentials, and pages behind it were crawled.
  EXPECT_GE(locked.count("/inner"), 1u);
  for (const auto& req : locked.requests()) {
    if (req.path == "/robots.txt") continue;  // read by its own client, before the site
    EXPECT_EQ(req.header("Authorization").value_or(""), expected) << req.path;
  }

  // Answers: no URL with userinfo, no secret.
  const Json grid = h.ok("query_urls", {{"handle", handle}, {"spec", Json::object()}});
  const Json graph = h.ok("get_crawl_graph", {{"handle", handle}});
  for (const Json* answer : {&grid, &graph}) {
    EXPECT_THAT(answer->dump(), testing::Not(HasSubstr("SECRET"))) << answer->dump().substr(0, 400);
    EXPECT_THAT(answer->dump(), testing::Not(HasSubstr("user@"))) << answer->dump().substr(0, 400);
  }
  EXPECT_EQ(h.call("close_crawl", Json{{"handle", handle}}).body, "null");

  // At rest: owner-only files, and not one byte of a secret in any of them.
  for (const auto& entry : fs::directory_iterator(h.dir())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("members.crawl", 0) != 0) continue;
    SCOPED_TRACE(name);
    const auto perms = fs::status(entry.path()).permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    const std::string bytes = read_file(entry.path());
    for (const char* secret : {"SECRET-pass", "SECRET-session", "SECRET-api", "user:SECRET"}) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    }
  }
  // Reopened, the stored configuration keeps the header names and the user.
  const Json reopened = h.ok("open_crawl", {{"path", file.string()}});
  EXPECT_THAT(reopened["config"].dump(), testing::Not(HasSubstr("SECRET")));
  EXPECT_THAT(reopened["config"].dump(), HasSubstr("X-Api-Secret"));
  EXPECT_EQ(reopened["config"]["start_urls"][0], "http://127.0.0.1:" + std::to_string(locked.port()) + "/");
}

// Caller mistakes answer as such, and nothing is written for them.
TEST_F(CommandsTest, CallerMistakesAreNotFoundOrInvalidAndWriteNothing) {
  // An SQLite database of another program: refused, and not one byte changed.
  const fs::path foreign = h.dir() / "notes.db";
  {
    auto db = pagewick_core::storage::Db::open(foreign.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec("CREATE TABLE notes(t TEXT); INSERT INTO notes VALUES('x');").has_value());
  }
  const fs::path empty_db = h.dir() / "empty.db";
  { std::ofstream(empty_db) << ""; }
  const std::string foreign_bytes = read_file(foreign);
  const fs::path missing = h.dir() / "missing.crawl";
  const fs::path real = h.dir() / "real.crawl";
  const std::string real_handle = crawl_site(h, server, real);

  struct Case {
    const char* name;
    std::string command;
    Json args;
    int status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"open_missing", "open_crawl", {{"path", missing.string()}}, 404, "not_found"},
      {"open_foreign", "open_crawl", {{"path", foreign.string()}}, 422, "invalid"},
      {"open_empty", "open_crawl", {{"path", empty_db.string()}}, 422, "invalid"},
      {"open_folder", "open_crawl", {{"path", h.dir().string()}}, 422, "invalid"},
      {"compare_missing", "compare_crawls", {{"before", real.string()}, {"after", missing.string()}}, 404, "not_found"},
      {"compare_foreign", "compare_crawls", {{"before", real.string()}, {"after", foreign.string()}}, 422, "invalid"},
      {"run_unknown_schedule", "run_schedule_now", {{"id", "no-such-job"}}, 404, "not_found"},
      {"finish_without_login", "finish_browser_login", Json::object(), 422, "invalid"},
      {"summary_of_an_unknown_filter", "get_crawl_summary",
       {{"handle", real_handle}, {"view", {{"tab", "internal"}, {"filter", "nope"}}}}, 422, "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = h.call(c.command, c.args);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (r.status != 400) {
      EXPECT_EQ(r.json().value("code", ""), c.code) << r.body;
      EXPECT_FALSE(r.json().value("message", "").empty());
    }
  }
  EXPECT_EQ(read_file(foreign), foreign_bytes);
  EXPECT_FALSE(fs::exists(foreign.string() + "-wal"));
  EXPECT_EQ(fs::file_size(empty_db), 0u);
  EXPECT_FALSE(fs::exists(missing));

  // Settings of the wrong shape are refused before anything is written.
  Json settings = h.ok("get_settings");
  settings["theme"] = "dark";
  ASSERT_EQ(h.call("set_settings", Json{{"settings", settings}}).status, 200) << settings.dump();
  const Json before = h.ok("get_settings");
  ASSERT_EQ(before["theme"], "dark");
  for (const Json& wrong : {Json::array(), Json(3), Json("x"), Json(nullptr)}) {
    const Reply r = h.call("set_settings", Json{{"settings", wrong}});
    EXPECT_EQ(r.status, 400) << wrong.dump() << " " << r.body;
  }
  EXPECT_EQ(h.ok("get_settings"), before);
}

// A process killed during an audit leaves its file marked unfinished with
// part of the issues: opening it audits again, so the issues are whole.
TEST_F(CommandsTest, OpeningAFileWithAnUnfinishedAuditAuditsItAgain) {
  const fs::path file = h.dir() / "killed.crawl";
  const std::string first = crawl_site(h, server, file);
  const Json whole = h.ok("query_issues", {{"handle", first}});
  ASSERT_FALSE(whole.empty());
  EXPECT_EQ(h.call("close_crawl", Json{{"handle", first}}).body, "null");
  {
    auto db = pagewick_core::storage::open_rw(file);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec("DELETE FROM issues WHERE rowid % 2 = 0; "
                         "UPDATE crawl_meta SET value = 'unfinished' WHERE key = 'audit'").has_value());
  }
  Json info = h.ok("open_crawl", {{"path", file.string()}});
  EXPECT_EQ(h.ok("query_issues", {{"handle", info["handle"]}}), whole);
  auto db = pagewick_core::storage::open_ro(file);
  ASSERT_TRUE(db.has_value());
  auto mark = pagewick_core::storage::get_meta(*db, "audit");
  ASSERT_TRUE(mark.has_value() && mark->has_value());
  EXPECT_EQ(**mark, "complete");
}

TEST_F(CommandsTest, KeepsOneComparisonAndCapsStoredHtml) {
  server.on("/", Response::html("<html><title>Big</title><body>" + std::string(5000, 'x') + "</body></html>"));
  Json config = site_config(server);
  config["max_response_bytes"] = 100000;
  const fs::path a = h.dir() / "a.crawl";
  Json info = h.ok("create_crawl", {{"path", a.string()}, {"config", config}});
  ASSERT_EQ(h.call("start_crawl", Json{{"handle", info["handle"]}}).status, 200);
  ASSERT_TRUE(h.wait_event("crawl://finished", info["handle"]).has_value());
  for (int i = 0; i < 600 && h.ok("running_crawl") != Json(nullptr); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  Json first = h.ok("compare_crawls", {{"before", a.string()}, {"after", a.string()}});
  for (const auto& s : first["sections"]) EXPECT_EQ(s["count"], 0);
  Json second = h.ok("compare_crawls", {{"before", a.string()}, {"after", a.string()}});
  EXPECT_NE(first["handle"], second["handle"]);
  // The older comparison was released; the newer stays until its file closes.
  EXPECT_EQ(h.call("query_comparison", Json{{"handle", first["handle"]}, {"section", "newUrls"}, {"offset", 0}, {"limit", 5}}).status, 404);
  EXPECT_EQ(h.call("query_comparison", Json{{"handle", second["handle"]}, {"section", "newUrls"}, {"offset", 0}, {"limit", 5}}).status, 200);
  EXPECT_EQ(h.call("close_crawl", Json{{"handle", info["handle"]}}).body, "null");
  EXPECT_EQ(h.call("query_comparison", Json{{"handle", second["handle"]}, {"section", "newUrls"}, {"offset", 0}, {"limit", 5}}).status, 404);

  // Stored HTML is answered at most max_response_bytes long, even when the
  // stored form holds more (a file written with a larger limit).
  Json reopened = h.ok("open_crawl", {{"path", a.string()}});
  {
    auto db = pagewick_core::storage::open_rw(a);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec("UPDATE crawl_meta SET value = json_set(value, '$.max_response_bytes', 1000) WHERE key = 'config_json'").has_value());
  }
  Json small = h.ok("open_crawl", {{"path", a.string()}});
  Json home = h.ok("query_urls", {{"handle", small["handle"]}, {"spec", {{"search", server.url("/")}, {"limit", 1}}}});
  ASSERT_EQ(home["rows"].size(), 1u);
  Json html = h.ok("get_stored_html", {{"handle", small["handle"]}, {"urlId", home["rows"][0][0]}});
  EXPECT_EQ(html.get<std::string>().size(), 1000u);
  Json full = h.ok("get_stored_html", {{"handle", reopened["handle"]}, {"urlId", home["rows"][0][0]}});
  EXPECT_GT(full.get<std::string>().size(), 5000u);
}

// A page whose bytes are not UTF-8 is the one whose source a user wants to
// see: it is answered with U+FFFD where the bytes break.
TEST_F(CommandsTest, StoredHtmlThatIsNotUtf8IsShownWithReplacementCharacters) {
  server.on("/", Response{.headers = {{"Content-Type", "text/html"}},
                          .body = "<html><title>Caf\xe9</title><body>na\xefve \xff\xfe end</body></html>"});
  const std::string handle = crawl_site(h, server, h.dir() / "latin.crawl");
  Json home = h.ok("query_urls", {{"handle", handle}, {"spec", {{"search", server.url("/")}, {"limit", 1}}}});
  ASSERT_EQ(home["rows"].size(), 1u);
  Reply html = h.call("get_stored_html", Json{{"handle", handle}, {"urlId", home["rows"][0][0]}});
  ASSERT_EQ(html.status, 200) << html.body;
  EXPECT_EQ(html.json().get<std::string>(),
            "<html><title>Caf\uFFFD</title><body>na\uFFFDve \uFFFD\uFFFD end</body></html>");
}

// ---- Browser login: a visible Chromium on a virtual display ----

class BrowserLoginTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/chromium")) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const int high = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(fds[1]);
    // Xvfb picks a free display and writes its number when it is ready.
    auto x = pagewick_core::platform::ChildProcess::spawn(
        {.argv = {"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"},
         .fds = {{high, 3}}});
    ::close(high);
    std::string display;
    pollfd p{fds[0], POLLIN, 0};
    while (x.has_value() && ::poll(&p, 1, 20000) > 0) {
      char c = 0;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      display += c;
    }
    ::close(fds[0]);
    if (!x.has_value() || display.empty()) return;
    xvfb_ = new pagewick_core::platform::ChildProcess(std::move(x).value());
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("DISPLAY");
    delete xvfb_;
    xvfb_ = nullptr;
  }
  static pagewick_core::platform::ChildProcess* xvfb_;
};
pagewick_core::platform::ChildProcess* BrowserLoginTest::xvfb_ = nullptr;

TEST_F(BrowserLoginTest, CollectsTheCookiesOfALocalLoginPage) {
  CommandHarness h;
  // Failures first: nothing open, a URL that does not parse, a browser
  // that is not there.
  Reply none = h.call("finish_browser_login");
  EXPECT_EQ(none.json(), (Json{{"code", "invalid"}, {"message", "no login window is open: start a login first"}}));
  EXPECT_EQ(h.call("cancel_browser_login").body, "null");
  Reply bad = h.call("begin_browser_login", Json{{"url", "not a url"}});
  EXPECT_EQ(bad.status, 422);
  EXPECT_THAT(bad.json()["message"].get<std::string>(), StartsWith("login URL: "));
  Reply missing = h.call("begin_browser_login", Json{{"url", "http://127.0.0.1:1/"}, {"browserExecutable", "/nonexistent/chrome"}});
  EXPECT_EQ(missing.json()["message"], "browser executable not found at /nonexistent/chrome");
  if (xvfb_ == nullptr) GTEST_SKIP() << "no virtual display (Xvfb) for the visible login browser";

  TestServer server;
  // The "user" logs in by script: the answer sets one cookie, the page another.
  Response login = Response::html("<script>document.cookie = 'theme=dark; path=/'</script>");
  login.headers.emplace_back("Set-Cookie", "sid=s3cret; Path=/; HttpOnly");
  server.on("/login", login);
  Reply begun = h.call("begin_browser_login", Json{{"url", server.url("/login")}, {"browserExecutable", nullptr}});
  ASSERT_EQ(begun.body, "null");
  // A second begin closes the first window and opens its own.
  ASSERT_EQ(h.call("begin_browser_login", Json{{"url", server.url("/login")}}).body, "null");
  // Beginning answers once the page has loaded, so a finish at once finds both.
  Json cookies = h.ok("finish_browser_login");
  std::set<std::string> got;
  for (const auto& c : cookies) {
    EXPECT_EQ(keys_of(c), (std::vector<std::string>{"name", "value", "domain"}));
    got.insert(c["name"].get<std::string>() + "=" + c["value"].get<std::string>() + "@" + c["domain"].get<std::string>());
  }
  EXPECT_EQ(got, (std::set<std::string>{"sid=s3cret@127.0.0.1", "theme=dark@127.0.0.1"}));
  // Finished: the window is gone.
  EXPECT_EQ(h.call("finish_browser_login").json()["message"], "no login window is open: start a login first");
}

}  // namespace
}  // namespace pagewick_app_test
