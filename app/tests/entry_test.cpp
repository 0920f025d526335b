// Process entry: the argument scan as a table against the real executable,
// the headless mode it starts, the configuration folder it reads, and the
// shutdown that stops a running crawl before the process ends.

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app_process.h"
#include "assets.h"
#include "lib.h"
#include "platform/paths.h"
#include "session.h"
#include "support/temp_dir.h"

namespace pagewick_app {
namespace {

using pagewick_app_test::AppProcess;
using pagewick_app_test::Clock;
using pagewick_app_test::parse_ready_line;
using pagewick_app_test::read_ready_line;
using pagewick_app_test::raw_http;

constexpr auto kStartWait = std::chrono::seconds(120);  // a sanitizer build on a loaded machine

std::map<std::string, std::string> headless_env(const pagewick_test::TempDir& dir) {
  return {{"HOME", dir.path().string()},
          {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
          {"XDG_DATA_HOME", (dir.path() / "data").string()},
          {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""}};
}

TEST(ScanArguments, OnlyTheWholeFlagCounts) {
  using Kind = EntryChoice::Kind;
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::string job;
  };
  const Case cases[] = {
      {{"pagewick"}, Kind::desktop, ""},
      {{"pagewick", "--schedule-run"}, Kind::missing_job_file, ""},
      {{"pagewick", "--verbose", "--schedule-run"}, Kind::missing_job_file, ""},
      {{"pagewick", "--schedule-run", "/j.json"}, Kind::scheduled, "/j.json"},
      {{"pagewick", "--schedule-run", "--help"}, Kind::scheduled, "--help"},
      {{"pagewick", "--schedule-run", "a", "--schedule-run", "b"}, Kind::scheduled, "a"},
      {{"pagewick", "--schedule-run=x"}, Kind::desktop, ""},
      {{"pagewick", "-schedule-run", "x"}, Kind::desktop, ""},
      {{"pagewick", "--schedule-runx", "x"}, Kind::desktop, ""},
  };
  for (const auto& c : cases) {
    const auto choice = scan_arguments(c.args);
    EXPECT_EQ(choice.kind, c.kind) << testing::PrintToString(c.args);
    EXPECT_EQ(choice.job_file, c.job) << testing::PrintToString(c.args);
  }
}

TEST(ProcessEntry, ExitStatusesOfTheRealExecutable) {
  struct Case {
    std::vector<std::string> args;
    bool desktop;       // reaches the ready line, then SIGTERM ends it with 0
    int status;         // otherwise
    std::string error;  // standard error starts with this
  };
  const Case cases[] = {
      {{}, true, 0, ""},
      {{"--schedule-run=x"}, true, 0, ""},
      {{"-schedule-run", "x"}, true, 0, ""},
      {{"--schedule-run"}, false, 2, "--schedule-run needs a job file\n"},
      {{"--other", "--schedule-run"}, false, 2, "--schedule-run needs a job file\n"},
      {{"--schedule-run", "/no/such/job.json"}, false, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    pagewick_test::TempDir dir;
    AppProcess app(c.args, headless_env(dir));
    if (c.desktop) {
      const auto line = read_ready_line(app, Clock::now() + kStartWait);
      ASSERT_TRUE(line.has_value()) << app.all_stderr();
      EXPECT_TRUE(parse_ready_line(*line).has_value()) << *line;
      app.signal(SIGTERM);
    }
    const auto code = app.exit_code(Clock::now() + kStartWait);
    ASSERT_TRUE(code.has_value()) << "did not exit";
    EXPECT_EQ(*code, c.desktop ? 0 : c.status) << app.all_stderr();
    if (!c.error.empty()) {
      EXPECT_EQ(app.all_stderr(), c.error);
    }
    if (!c.desktop) {
      EXPECT_EQ(app.all_stdout(), "");  // no window, no ready line
      EXPECT_FALSE(app.all_stderr().empty());
    }
  }
}

TEST(ProcessEntry, HeadlessServesOnlyTheTokenHolderAndEndsOnSigint) {
  pagewick_test::TempDir dir;
  AppProcess app({}, headless_env(dir));
  const auto line = read_ready_line(app, Clock::now() + kStartWait);
  ASSERT_TRUE(line.has_value()) << app.all_stderr();
  const auto ready = parse_ready_line(*line);
  ASSERT_TRUE(ready.has_value()) << *line;
  EXPECT_EQ(ready->token.size(), 64u);
  const std::string host = "127.0.0.1:" + std::to_string(ready->port);

  // This test process is "another process on the machine": it knows the port, not the token.
  const std::string post_head = "POST /ipc/get_settings HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                                "\r\nX-Pagewick: 1\r\nContent-Length: 2\r\nConnection: close\r\n";
  for (const std::string& request : {
           "GET /events HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
           post_head + "\r\n{}",
           post_head + "Cookie: pagewick_token=" + ready->token + "\r\n\r\n{}",
       }) {
    const auto r = raw_http(ready->port, request);
    EXPECT_EQ(r.status, 403) << request;
  }
  // The page holds no secret: it is served without the token, and sets no cookie.
  for (const std::string& path : {std::string("/"), "/?t=" + ready->token}) {
    const auto page = raw_http(ready->port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(page.status == 200 || page.status == 503) << page.head;
    EXPECT_EQ(page.head.find("Set-Cookie"), std::string::npos) << page.head;
  }
  const auto with_token = raw_http(ready->port, post_head + "Authorization: Bearer " + ready->token + "\r\n\r\n{}");
  EXPECT_EQ(with_token.status, 200) << with_token.head << with_token.body;

  app.signal(SIGINT);
  const auto code = app.exit_code(Clock::now() + kStartWait);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << app.all_stderr();
  // The ready line is the first line of output (later lines are refusal
  // warnings); a build without the user interface warns of it first.
  if (pagewick_app::assets::find(pagewick_app::assets::embedded(), "/index.html") != nullptr) {
    EXPECT_EQ(app.all_stdout().rfind("Pagewick is ready at http://127.0.0.1:", 0), 0u);
  }
}

// Environment changes for one test, put back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Configuration, SettingsComeFromTheConfigFolderOfTheBundle) {
  pagewick_test::TempDir dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "cfg").c_str());
  AppContext context;
  const auto folder = dir.path() / "cfg" / context.bundle_id;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "settings.json") << R"({"theme":"dark"})";
  auto state = pagewick_service::state::AppState::create();
  load_configuration(context, state);
  EXPECT_EQ(state->settings().theme, pagewick_service::misc::Theme::Dark);
  EXPECT_EQ(state->settings_path(), folder / "settings.json");
}

TEST(Configuration, FoldersFollowHomeAndXdg) {
  pagewick_test::TempDir dir;
  {
    ScopedEnv home("HOME", dir.path().c_str());
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(platform::config_dir("b.id"), dir.path() / ".config" / "b.id");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/ignored");
    ScopedEnv home("HOME", dir.path().c_str());
    EXPECT_EQ(platform::config_dir("b.id"), dir.path() / ".config" / "b.id");
  }
  {
    // An empty HOME means the account's home from the user database.
    ScopedEnv home("HOME", "");
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(platform::home_dir(), std::filesystem::path(pw->pw_dir));
  }
}

TEST(ProcessEntry, ContextIsBuiltOnItsOwnThreadWithAFreshToken) {
  auto a = build_context();
  auto b = build_context();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->token.size(), 64u);
  EXPECT_NE(a->token, b->token);
  EXPECT_EQ(a->window.title, "Pagewick");
  EXPECT_EQ(a->window.width, 1440);
  EXPECT_EQ(a->window.min_height, 720);
}

// Closing the app while a crawl runs stops the crawl and waits for its task
// to finish writing, instead of ending the process under the writer.
TEST(Shutdown, StopsTheRunningCrawlAndWaitsForItsEnd) {
  auto state = pagewick_service::state::AppState::create();
  pagewick_core::crawler::CrawlControl control;
  ASSERT_TRUE(state->begin_run("crawl-1", control).has_value());
  std::atomic<bool> committed{false};
  std::thread task([&] {
    // The crawl task: runs until stopped, then takes a while to commit.
    control.cancel().wait_until(Clock::now() + std::chrono::seconds(120));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    committed = true;
    state->end_run();
  });
  {
    ipc::EventHub hub;
    DesktopSession session(state, hub);
    session.start_bridge();
  }
  EXPECT_TRUE(control.is_stopped());
  EXPECT_TRUE(committed) << "the session ended before the crawl task did";
  EXPECT_FALSE(state->running_handle().has_value());
  task.join();
}

TEST(Shutdown, ACrawlThatDoesNotEndIsWaitedForOnlyUpToTheBound) {
  auto state = pagewick_service::state::AppState::create();
  pagewick_core::crawler::CrawlControl control;
  ASSERT_TRUE(state->begin_run("crawl-1", control).has_value());
  const auto start = Clock::now();
  {
    ipc::EventHub hub;
    DesktopSession session(state, hub, std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(control.is_stopped());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));  // bounded, not forever
  state->end_run();
}

}  // namespace
}  // namespace pagewick_app
