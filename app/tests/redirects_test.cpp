// Redirects end to end over the loopback transport: each URL shows its own
// status with the final URL and status beside it, in the grid, the detail
// pane, the summary, the rules, the reports and the exports; depth is the
// search over followed anchors; an older file migrated reads the same.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands_test_support.h"
#include "pagewick_core/storage/db.h"
#include "pagewick_core/storage/migrations.h"
#include "support/test_server.h"

namespace pagewick_app_test {
namespace {

namespace fs = std::filesystem;
using pagewick_test::Response;
using pagewick_test::TestServer;
using testing::HasSubstr;

// /start redirects to the home page; the home page links a redirect of each
// status, a chain, a redirect to a missing page, a loop and a page with a
// meta refresh (no redirect of the server: a page answering 200).
void serve_redirect_site(TestServer& server) {
  server.on("/start", Response::redirect(301, "/"));
  server.on("/", Response::html("<html><head><title>Home</title></head><body>"
                                "<a href='/a'>a</a> <a href='/p301'>1</a> <a href='/p302'>2</a>"
                                " <a href='/p303'>3</a> <a href='/p307'>7</a> <a href='/p308'>8</a>"
                                " <a href='/chain1'>chain</a> <a href='/gone'>gone</a> <a href='/loop-a'>loop</a>"
                                " <a href='/refresh'>refresh</a></body></html>"));
  for (int status : {301, 302, 303, 307, 308}) {
    server.on("/p" + std::to_string(status), Response::redirect(status, "/c"));
  }
  server.on("/chain1", Response::redirect(301, "/chain2"));
  server.on("/chain2", Response::redirect(302, "/chain3"));
  server.on("/chain3", Response::redirect(308, "/a"));
  server.on("/gone", Response::redirect(301, "/missing"));
  server.on("/missing", Response::html("<html><title>Not here</title></html>", 404));
  server.on("/loop-a", Response::redirect(301, "/loop-b"));
  server.on("/loop-b", Response::redirect(302, "/loop-a"));
  server.on("/refresh", Response::html("<html><head><title>Moved</title>"
                                       "<meta http-equiv='refresh' content='0; url=/a'></head></html>"));
  // The link levels: / 0, /a 1, /b 2, /c 3 (the redirects to /c are no step).
  server.on("/a", Response::html("<html><title>A</title><a href='/b'>b</a></html>"));
  server.on("/b", Response::html("<html><title>B</title><a href='/c'>c</a></html>"));
  server.on("/c", Response::html("<html><title>C</title></html>"));
}

std::string crawl(CommandHarness& h, const TestServer& server, const fs::path& file) {
  const Json config = {{"start_urls", {server.url("/start")}}, {"use_sitemaps", false}, {"concurrency", 2}};
  const std::string handle = h.ok("create_crawl", {{"path", file.string()}, {"config", config}})["handle"];
  EXPECT_EQ(h.call("start_crawl", Json{{"handle", handle}}).body, "null");
  EXPECT_TRUE(h.wait_event("crawl://finished", handle).has_value());
  for (int i = 0; i < 600 && h.ok("running_crawl") != Json(nullptr); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return handle;
}

// The rows of one filter of a tab, by path, each as column id -> cell.
std::map<std::string, std::map<std::string, Json>> by_path(CommandHarness& h, const std::string& handle,
                                                           const TestServer& server, const std::string& tab,
                                                           const std::string& filter) {
  Json page = h.ok("query_urls", {{"handle", handle}, {"spec", {{"tab", tab}, {"filter", filter}, {"limit", 500}}}});
  const std::string origin = server.base_url();
  std::map<std::string, std::map<std::string, Json>> out;
  for (const Json& row : page["rows"]) {
    std::map<std::string, Json> cells;
    for (std::size_t i = 0; i < page["columns"].size(); ++i) cells[page["columns"][i]["id"]] = row[i];
    std::string url = cells["url"];
    out[url.starts_with(origin) ? url.substr(origin.size()) : url] = cells;
  }
  return out;
}

std::set<std::string> paths(const std::map<std::string, std::map<std::string, Json>>& rows) {
  std::set<std::string> out;
  for (const auto& [path, cells] : rows) out.insert(path);
  return out;
}

// "own status|final path|final status" of each row.
std::map<std::string, std::string> statuses(const std::map<std::string, std::map<std::string, Json>>& rows,
                                            const TestServer& server) {
  std::map<std::string, std::string> out;
  for (const auto& [path, c] : rows) {
    const Json& final_url = c.at("final_url");
    std::string final_path = final_url.is_string() ? final_url.get<std::string>().substr(server.base_url().size()) : "-";
    out[path] = c.at("status_code").dump() + "|" + final_path + "|" + c.at("final_status_code").dump();
  }
  return out;
}

// A file as the versions before own statuses wrote it: a redirecting URL
// that was fetched held its chain's last status, the URLs of a loop that its
// fetch stored ended 'done', and no final_status_code column.
void write_as_older_format(const fs::path& file) {
  pagewick_core::storage::Db db = pagewick_core::storage::open_rw(file).value();
  ASSERT_TRUE(db.exec("UPDATE responses SET status_code = COALESCE(final_status_code,"
                      "   (SELECT d.status_code FROM redirects d WHERE d.from_url_id = responses.url_id"
                      "    ORDER BY d.hop DESC LIMIT 1))"
                      " WHERE redirect_count > 0 AND response_ms IS NOT NULL;"
                      "UPDATE urls SET status = 'done' WHERE id IN (SELECT url_id FROM responses"
                      "  WHERE error = 'redirect loop' AND response_ms IS NULL);"
                      "DELETE FROM crawl_meta WHERE key = 'grid_counts';"
                      "ALTER TABLE responses DROP COLUMN final_status_code;"
                      "PRAGMA user_version = 11;")
                  .has_value());
}

TEST(Redirects, EachUrlShowsItsOwnStatusAndWhereItLeads) {
  TestServer server;
  serve_redirect_site(server);
  CommandHarness h;
  const fs::path file = h.dir() / "redirects.crawl";
  const std::string handle = crawl(h, server, file);

  const auto redirects = by_path(h, handle, server, "responseCodes", "redirection");
  const std::map<std::string, std::string> want = {
      {"/start", "301|/|200"},         {"/p301", "301|/c|200"},    {"/p302", "302|/c|200"},
      {"/p303", "303|/c|200"},         {"/p307", "307|/c|200"},    {"/p308", "308|/c|200"},
      {"/chain1", "301|/a|200"},       {"/chain2", "302|/a|200"},  {"/chain3", "308|/a|200"},
      {"/gone", "301|/missing|404"},   {"/loop-a", "301|/loop-a|null"}, {"/loop-b", "302|/loop-a|null"},
  };
  EXPECT_EQ(statuses(redirects, server), want);
  // Each redirect counts under 3xx alone; the pages they lead to under their own class.
  EXPECT_EQ(paths(by_path(h, handle, server, "responseCodes", "client_error")), std::set<std::string>{"/missing"});
  const auto success = paths(by_path(h, handle, server, "internal", "success"));
  EXPECT_EQ(success, (std::set<std::string>{"/", "/a", "/b", "/c", "/refresh"}));
  EXPECT_EQ(paths(by_path(h, handle, server, "internal", "redirection")), paths(redirects));

  // Both URLs of the loop end the same way.
  const auto internal = by_path(h, handle, server, "internal", "all");
  EXPECT_THAT(internal.at("/loop-a").at("error"), Json("redirect loop"));
  EXPECT_THAT(internal.at("/loop-b").at("error"), Json("redirect loop"));
  {
    pagewick_core::storage::Db ro = pagewick_core::storage::open_ro(file).value();
    auto stmt = ro.prepare("SELECT status FROM urls WHERE url LIKE '%/loop-%'").value();
    std::vector<std::string> ends;
    while (stmt.step().value()) ends.emplace_back(stmt.column_text(0));
    EXPECT_EQ(ends, (std::vector<std::string>{"error", "error"}));
  }

  // Depth: the start URL and where it leads 0, then the link levels.
  std::map<std::string, Json> depth;
  for (const auto& [path, c] : internal) depth[path] = c.at("depth");
  EXPECT_EQ(depth.at("/start"), 0);
  EXPECT_EQ(depth.at("/"), 0);
  EXPECT_EQ(depth.at("/a"), 1);
  EXPECT_EQ(depth.at("/p307"), 1);
  EXPECT_EQ(depth.at("/b"), 2);
  EXPECT_EQ(depth.at("/c"), 3);
  EXPECT_EQ(depth.at("/chain2"), nullptr);  // reached through a redirect only

  // The summary counts the redirects as 3xx, the missing page alone as 4xx.
  Json summary = h.ok("get_crawl_summary", {{"handle", handle}});
  std::map<std::string, int> buckets;
  for (const Json& b : summary["byStatus"]) buckets[b["label"]] = b["count"];
  EXPECT_EQ(buckets["3xx Redirection"], 10);  // the loop's two count as errors
  EXPECT_EQ(buckets["4xx Client Error"], 1);
  EXPECT_EQ(buckets["Error"], 2);

  // Rules: the redirect to the missing page is no 4xx of its own.
  auto issue_paths = [&](const std::string& rule) {
    Json page = h.ok("query_issue_urls", {{"handle", handle}, {"rule", rule}, {"offset", 0}, {"limit", 100}});
    std::size_t url = 0;
    while (url < page["columns"].size() && page["columns"][url]["id"] != "url") ++url;
    std::set<std::string> out;
    for (const Json& row : page["rows"]) out.insert(row.at(url).get<std::string>().substr(server.base_url().size()));
    return out;
  };
  EXPECT_EQ(issue_paths("response.4xx"), std::set<std::string>{"/missing"});
  EXPECT_EQ(issue_paths("redirect.to_4xx"), std::set<std::string>{"/gone"});
  EXPECT_EQ(issue_paths("redirect.chain"), (std::set<std::string>{"/chain1", "/chain2", "/loop-a"}));

  // The detail pane: the row's own and final statuses and the chain.
  const std::int64_t p307 = internal.at("/p307").at("id");
  Json detail = h.ok("get_url_detail", {{"handle", handle}, {"urlId", p307}});
  std::map<std::string, Json> row;
  for (std::size_t i = 0; i < detail["columns"].size(); ++i) row[detail["columns"][i]["id"]] = detail["row"][i];
  EXPECT_EQ(row["status_code"], 307);
  EXPECT_EQ(row["final_status_code"], 200);
  EXPECT_EQ(row["final_url"], server.url("/c"));
  ASSERT_EQ(detail["redirectChain"].size(), 1u);
  EXPECT_EQ(detail["redirectChain"][0]["statusCode"], 307);

  // Exports: the tab's columns and the chains report's final status.
  const fs::path csv = h.dir() / "codes.csv";
  h.ok("export_data", {{"handle", handle},
                       {"target", {{"kind", "tab"}, {"spec", {{"tab", "responseCodes"}, {"filter", "redirection"}}}}},
                       {"format", "csv"},
                       {"path", csv.string()}});
  const std::string codes = read_file(csv);
  EXPECT_THAT(codes, HasSubstr("Status Code,Status,Final Address,Final Status Code"));
  EXPECT_THAT(codes, HasSubstr(server.url("/gone") + ",301,Redirection," + server.url("/missing") + ",404"));
  const fs::path chains = h.dir() / "chains.csv";
  h.ok("export_data", {{"handle", handle},
                       {"target", {{"kind", "report"}, {"report", "redirect_chains"}}},
                       {"format", "csv"},
                       {"path", chains.string()}});
  const std::string report = read_file(chains);
  EXPECT_THAT(report, HasSubstr(server.url("/chain2") + ",2,"));
  EXPECT_THAT(report, HasSubstr("," + server.url("/a") + ",200\n"));
  EXPECT_THAT(report, HasSubstr("," + server.url("/missing") + ",404\n"));
  EXPECT_THAT(report, testing::Not(HasSubstr(",301\n")));

  // The same crawl in the older format, migrated by its owner's open, reads the same.
  const fs::path old = h.dir() / "older.crawl";
  {
    // The file's pages as its connections see them, whatever its log holds.
    pagewick_core::storage::Db ro = pagewick_core::storage::open_ro(file).value();
    auto copy = ro.prepare("VACUUM INTO ?1").value();
    ASSERT_TRUE(copy.bind(1, old.string()).run().has_value());
  }
  write_as_older_format(old);
  {
    pagewick_core::storage::Db rw = pagewick_core::storage::open_rw(old).value();
    ASSERT_TRUE(pagewick_core::storage::migrations::migrate(rw).has_value());
  }
  const std::string migrated = h.ok("open_crawl", {{"path", old.string()}})["handle"];
  for (const char* tab : {"internal", "responseCodes"}) {
    for (const char* filter : {"all", "success", "redirection", "client_error", "no_response"}) {
      SCOPED_TRACE(std::string(tab) + "/" + filter);
      EXPECT_EQ(by_path(h, migrated, server, tab, filter), by_path(h, handle, server, tab, filter));
    }
  }
  Json again = h.ok("get_crawl_summary", {{"handle", migrated}});
  EXPECT_EQ(again["byStatus"], summary["byStatus"]);
  EXPECT_EQ(h.ok("query_issues", {{"handle", migrated}}), h.ok("query_issues", {{"handle", handle}}));
}

}  // namespace
}  // namespace pagewick_app_test
