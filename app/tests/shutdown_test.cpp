// SIGTERM to the headless app while a crawl runs: the crawl is stopped and
// its writer commits before the process ends, so the file reopens finished
// (not "running") with the pages crawled so far, and alone: no -wal or -shm
// is left beside it, after a close or an exit. SIGKILL instead: the file
// reopens "interrupted" and its crawl goes on from where it was.

#include <signal.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_process.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace pagewick_app {
namespace {

using nlohmann::json;
using pagewick_app_test::AppProcess;
using pagewick_app_test::Clock;
using pagewick_app_test::parse_ready_line;
using pagewick_app_test::read_ready_line;
using pagewick_app_test::raw_http;

constexpr auto kWait = std::chrono::seconds(120);

// The files SQLite keeps beside a crawl file while it is open.
std::vector<std::string> companions(const std::filesystem::path& file) {
  std::vector<std::string> out;
  for (const char* suffix : {"-wal", "-shm"}) {
    if (std::filesystem::exists(file.string() + suffix)) out.push_back(file.filename().string() + suffix);
  }
  return out;
}

// One headless app and a caller of its commands with the launch token.
struct HeadlessApp {
  explicit HeadlessApp(const pagewick_test::TempDir& dir)
      : process({}, {{"HOME", dir.path().string()},
                     {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                     {"XDG_DATA_HOME", (dir.path() / "data").string()},
                     {"DISPLAY", ""},
                     {"WAYLAND_DISPLAY", ""}}) {
    const auto line = read_ready_line(process, Clock::now() + kWait);
    if (line) ready = parse_ready_line(*line).value_or(pagewick_app_test::ReadyUrl{});
  }

  std::pair<int, json> call(const std::string& name, const json& args) {
    const std::string host = "127.0.0.1:" + std::to_string(ready.port);
    const std::string body = args.dump();
    const auto r = raw_http(ready.port, "POST /ipc/" + name + " HTTP/1.1\r\nHost: " + host +
                                            "\r\nAuthorization: Bearer " + ready.token + "\r\nOrigin: http://" +
                                            host + "\r\nX-Pagewick: 1\r\nContent-Type: application/json\r\n" +
                                            "Content-Length: " + std::to_string(body.size()) +
                                            "\r\nConnection: close\r\n\r\n" + body);
    return {r.status, json::parse(r.body, nullptr, false)};
  }

  AppProcess process;
  pagewick_app_test::ReadyUrl ready;
};

// A page with these links, answered slowly enough that a crawl of the site
// is still running when the test acts on it.
pagewick_test::Response slow_page(const std::string& links) {
  auto page = pagewick_test::Response::html("<html><head><title>t</title></head><body>" + links + "</body></html>");
  page.delay_ms = 150;
  return page;
}

// Creates a crawl of `site` in `file` (two workers, no sitemaps), starts it
// and waits until the site has been asked `requests` times; its handle goes
// to `handle`.
void start_crawl_of(HeadlessApp& app, const pagewick_test::TestServer& site, const std::filesystem::path& file,
                    std::size_t requests, json& handle) {
  ASSERT_GT(app.ready.port, 0) << app.process.all_stderr();
  auto [status, info] = app.call("create_crawl", {{"path", file.string()},
                                                   {"config", {{"start_urls", {site.url("/")}},
                                                               {"use_sitemaps", false},
                                                               {"concurrency", 2}}}});
  ASSERT_EQ(status, 200) << info.dump();
  handle = info["handle"];
  ASSERT_EQ(app.call("start_crawl", {{"handle", handle}}).first, 200);
  const auto until = Clock::now() + kWait;
  while (Clock::now() < until && site.requests().size() < requests) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(Shutdown, SigtermDuringACrawlLeavesAFinishedFile) {
  // A site that takes a long while: many pages, each answered slowly.
  pagewick_test::TestServer site;
  site.on(pagewick_test::Route{"/", "", true}, [&](const pagewick_test::Request& req) {
    std::string links;
    const int n = req.path == "/" ? 0 : std::stoi(req.path.substr(3));
    for (int i = 1; i <= 20; ++i) links += "<a href=\"/p/" + std::to_string(n * 20 + i) + "\">x</a>";
    return slow_page(links);
  });

  pagewick_test::TempDir dir;
  const auto file = dir.crawl_file("stopped");
  {
    HeadlessApp app(dir);
    json handle;
    // Some pages fetched and written first.
    ASSERT_NO_FATAL_FAILURE(start_crawl_of(app, site, file, 8, handle));
    ASSERT_EQ(app.call("running_crawl", json::object()).second, handle);

    app.process.signal(SIGTERM);
    const auto code = app.process.exit_code(Clock::now() + kWait);
    ASSERT_TRUE(code.has_value()) << "did not exit";
    EXPECT_EQ(*code, 0) << app.process.all_stderr();
    EXPECT_NE(app.process.all_stdout().find("stopping the running crawl before exit"), std::string::npos)
        << app.process.all_stdout();
  }
  EXPECT_EQ(companions(file), std::vector<std::string>{}) << "after the exit";

  HeadlessApp again(dir);
  ASSERT_GT(again.ready.port, 0);
  auto [status, info] = again.call("open_crawl", {{"path", file.string()}});
  ASSERT_EQ(status, 200) << info.dump();
  EXPECT_NE(info["status"], "running") << info.dump();
  auto [s2, summary] = again.call("get_crawl_summary", {{"handle", info["handle"]}});
  ASSERT_EQ(s2, 200) << summary.dump();
  EXPECT_GT(summary["totalUrls"].get<long>(), 1) << summary.dump();
  EXPECT_NE(summary["finishedAt"], nullptr) << summary.dump();
  ASSERT_EQ(again.call("close_crawl", {{"handle", info["handle"]}}).first, 200);
  EXPECT_EQ(companions(file), std::vector<std::string>{}) << "after close_crawl";
  auto [s3, reopened] = again.call("open_crawl", {{"path", file.string()}});
  ASSERT_EQ(s3, 200) << reopened.dump();
  again.process.signal(SIGTERM);
  EXPECT_EQ(again.process.exit_code(Clock::now() + kWait), 0);
  EXPECT_EQ(companions(file), std::vector<std::string>{}) << "after an exit with the crawl open";
}

TEST(Shutdown, KilledCrawlOpensInterruptedAndResumes) {
  constexpr int kPages = 40;
  pagewick_test::TestServer site;
  site.on(pagewick_test::Route{"/", "", true}, [&](const pagewick_test::Request& req) {
    std::string links;
    if (req.path == "/") {
      for (int i = 0; i < kPages; ++i) links += "<a href=\"/p/" + std::to_string(i) + "\">x</a>";
    }
    return slow_page(links);
  });
  pagewick_test::TempDir dir;
  const auto file = dir.crawl_file("killed");
  {
    HeadlessApp app(dir);
    json handle;
    ASSERT_NO_FATAL_FAILURE(start_crawl_of(app, site, file, 10, handle));
    app.process.signal(SIGKILL);
    EXPECT_EQ(app.process.exit_code(Clock::now() + kWait), -1);
  }
  auto page_requests = [&] {
    std::vector<std::string> paths;
    for (const auto& r : site.requests()) {
      if (r.path == "/" || r.path.starts_with("/p/")) paths.push_back(r.path);
    }
    return paths;
  };
  const std::size_t before = page_requests().size();
  ASSERT_LT(before, std::size_t{kPages}) << "the crawl ended before the kill";

  HeadlessApp again(dir);
  ASSERT_GT(again.ready.port, 0) << again.process.all_stderr();
  auto [status, info] = again.call("open_crawl", {{"path", file.string()}});
  ASSERT_EQ(status, 200) << info.dump();
  EXPECT_EQ(info["status"], "interrupted") << info.dump();
  const json handle = info["handle"];
  auto summary = [&] { return again.call("get_crawl_summary", {{"handle", handle}}).second; };
  EXPECT_EQ(summary()["status"], "interrupted");
  ASSERT_EQ(again.call("reanalyze_crawl", {{"handle", handle}}).first, 200);
  EXPECT_EQ(summary()["status"], "interrupted") << "an audit is no end of the run";

  // Resuming: the same start goes on from the queue the killed run left.
  ASSERT_EQ(again.call("start_crawl", {{"handle", handle}}).first, 200);
  const auto until = Clock::now() + kWait;
  while (Clock::now() < until && again.call("running_crawl", json::object()).second != nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const json done = summary();
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["totalUrls"], kPages + 1) << done.dump();
  const std::vector<std::string> paths = page_requests();
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), std::size_t{kPages + 1});
  again.process.signal(SIGTERM);
  EXPECT_EQ(again.process.exit_code(Clock::now() + kWait), 0);
}

}  // namespace
}  // namespace pagewick_app
