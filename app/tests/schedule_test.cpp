// Scheduling from the outside: the "--schedule-run" road of the real
// executable (exit statuses, its one line, what a run leaves), a crontab line
// run as cron runs it, and the four schedule commands through the transport.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app_process.h"
#include "commands/dispatcher.h"
#include "commands/schedule.h"
#include "ipc/auth.h"
#include "ipc/server.h"
#include "pagewick_core/platform/runner.h"
#include "pagewick_core/schedule.h"
#include "pagewick_core/schedule/agents.h"
#include "support/cron_command.h"
#include "support/scoped_env.h"
#include "support/test_server.h"
#include "support/fixtures.h"

namespace pagewick_app {
namespace {

namespace fs = std::filesystem;
namespace schedule = pagewick_core::schedule;
using pagewick_app_test::AppProcess;
using pagewick_app_test::Clock;
using pagewick_test::JobsHome;
using pagewick_test::Response;
using pagewick_test::TestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

using pagewick_test::read_file;

// A small linked site on loopback.
class Site {
 public:
  // Serves /p/0 to /p/3, each linking to all four including itself, so a crawl that starts at one
  // page finds the others through links alone.
  Site() {
    for (int i = 0; i < 4; ++i) {
      std::string body = "<html><head><title>Page " + std::to_string(i) + "</title></head><body>";
      for (int j = 0; j < 4; ++j) body += "<a href=\"/p/" + std::to_string(j) + "\">p" + std::to_string(j) + "</a>";
      Response r = Response::html(body + "</body></html>");
      r.headers = {{"Content-Type", "text/html"}};
      server.on("/p/" + std::to_string(i), r);
    }
  }
  // One start page, no sitemaps and no retries keep a crawl to the four linked pages and let a
  // failed request count at once.
  pagewick_core::config::CrawlConfig config() {
    pagewick_core::config::CrawlConfig c;
    c.start_urls = {server.url("/p/0")};
    c.concurrency = 2;
    c.timeout_ms = 10000;
    c.retries = 0;
    c.use_sitemaps = false;
    return c;
  }
  TestServer server;
};

// Builds the job in memory only; a test saves it where it needs it. The daily time of 03:00 plays
// no part in a run started directly, but a job file without a frequency is refused.
schedule::Job site_job(Site& site, const fs::path& out, std::string id) {
  schedule::Job job;
  job.id = std::move(id);
  job.name = "Shop";
  job.config = site.config();
  job.out_dir = out.string();
  job.frequency = schedule::Frequency{schedule::Frequency::Daily{3, 0}};
  job.exports = {"all_issues", "crawl_overview"};
  return job;
}

// Matches the stamp that opens a closing line: eight digits, a dash and four digits in brackets,
// then a space, as in "[12345678-1234] ".
constexpr const char* kStampLine = R"(\[[0-9]{8}-[0-9]{4}\] )";

// ---------------------------------------------------------------------------
// The headless entry

class HeadlessRun : public testing::Test {
 protected:
  // Points the child's home, data and config folders into the temporary folder, so a run works on
  // nothing of the user's, and empties both display variables so it has to manage without a
  // desktop.
  std::map<std::string, std::string> env() const {
    return {{"HOME", (home.dir.path() / "home").string()},
            {"XDG_DATA_HOME", (home.dir.path() / "data").string()},
            {"XDG_CONFIG_HOME", (home.dir.path() / "config").string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
  }
  // code stays empty when the process has not ended by the deadline, which the tests tell apart
  // from a wrong exit status.
  struct Outcome {
    std::optional<int> code;
    std::string out, err;
  };
  // Waits for the exit first, for up to five minutes, and reads the two outputs after that, so
  // they hold what the whole run wrote.
  Outcome run(const std::vector<std::string>& args) {
    AppProcess p(args, env());
    Outcome o;
    o.code = p.exit_code(Clock::now() + std::chrono::minutes(5));
    o.out = p.all_stdout();
    o.err = p.all_stderr();
    return o;
  }

  JobsHome home;
  Site site;
};

// Tells three endings apart: 2 when no job could be read from the arguments, 1 when a job was read
// but its run failed, 0 when the crawl was saved.
TEST_F(HeadlessRun, ExitStatuses) {
  const fs::path missing = home.dir.path() / "no such job.json";
  const fs::path no_frequency = home.dir.path() / "nofreq.json";
  std::ofstream(no_frequency) << R"({"id": "x", "name": "X", "config": {}, "outDir": "/tmp/x"})";
  const fs::path failing = home.dir.path() / "failing.json";
  schedule::Job bad = site_job(site, home.dir.path() / "out", "bad");
  // Without a start URL the job still saves and loads, so the failure comes from the run and gives
  // status 1 rather than 2.
  bad.config.start_urls.clear();
  ASSERT_TRUE(schedule::save_to(bad, failing).has_value());
  const fs::path good = home.dir.path() / "good.json";
  ASSERT_TRUE(schedule::save_to(site_job(site, home.dir.path() / "out", "good"), good).has_value());

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string err_regex;
  };
  // Whatever follows the flag is taken as the file, even "--help". In the success case a second
  // flag names a missing file, and status 0 shows that the first one decides.
  const std::vector<Case> cases = {
      {"flag_last", {"--schedule-run"}, 2, "--schedule-run needs a job file\n"},
      {"flag_last_after_others", {"-v", "--schedule-run"}, 2, "--schedule-run needs a job file\n"},
      {"missing_file", {"--schedule-run", missing.string()}, 2,
       "reading " + missing.string() + ": No such file or directory\n"},
      {"option_like_path", {"--schedule-run", "--help"}, 2, "reading --help: No such file or directory\n"},
      {"no_frequency", {"--schedule-run", no_frequency.string()}, 2,
       "missing field `frequency` at line 1 column [0-9]+\n"},
      {"failed_run", {"--schedule-run", failing.string()}, 1, std::string(kStampLine) + "[^\n]+\n"},
      {"success", {"--schedule-run", good.string(), "--schedule-run", missing.string()}, 0,
       std::string(kStampLine) + "saved " + (home.dir.path() / "out").string() + "/good-[0-9]{8}-[0-9]{4}\\.crawl\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(c.args);
    ASSERT_TRUE(o.code.has_value()) << "did not end";
    EXPECT_EQ(*o.code, c.code) << o.err;
    // The expression has to match all of standard error, so each case also proves that nothing
    // else was written there.
    EXPECT_THAT(o.err, MatchesRegex(c.err_regex));
    EXPECT_EQ(o.out, "");
    if (c.name == "failed_run") {
      auto job = schedule::load(failing);
      ASSERT_TRUE(job.has_value());
      ASSERT_TRUE(job->last_error.has_value());
      // Cuts off the stamp to compare the bare message with the one kept in the job file. In
      // "[12345678-1234] text" the bracket is found at 14, so the message starts at 16.
      EXPECT_EQ(o.err.substr(o.err.find("] ") + 2), *job->last_error + "\n");
      EXPECT_TRUE(job->last_run.has_value());
    }
    if (c.name == "success") {
      auto job = schedule::load(good);
      ASSERT_TRUE(job.has_value());
      EXPECT_EQ(job->last_error, std::nullopt);
      ASSERT_TRUE(job->last_run.has_value());
      // The stamp printed in the brackets and the last run stored in the job file must be the same
      // text.
      EXPECT_THAT(o.err, StartsWith("[" + *job->last_run + "] "));
    }
  }
}

// Log records of the engine reach standard error (the job's log) beside the
// closing line; standard output stays empty. The browser's start as root is
// one such record.
TEST_F(HeadlessRun, EngineRecordsGoToStandardError) {
  if (::geteuid() != 0) GTEST_SKIP() << "the record used here is written only when running as root";
  schedule::Job job = site_job(site, home.dir.path() / "out", "rendered");
  job.config.render_javascript = true;
  job.exports.clear();
  const fs::path file = home.dir.path() / "rendered.json";
  ASSERT_TRUE(schedule::save_to(job, file).has_value());
  auto vars = env();
  // spdlog's "logger=level" form lowers the threshold for the pagewick_core logger alone, so its
  // info records are written.
  vars["SPDLOG_LEVEL"] = "pagewick_core=info";
  AppProcess p({"--schedule-run", file.string()}, vars);
  const auto code = p.exit_code(Clock::now() + std::chrono::minutes(5));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << p.all_stderr();
  EXPECT_THAT(p.all_stderr(), HasSubstr("starting the browser without its sandbox"));
  // The optional group takes in all records written earlier; what follows it must then be the last
  // line, so the closing line comes after them.
  EXPECT_THAT(p.all_stderr(), MatchesRegex("(.*\n)?" + std::string(kStampLine) + "saved [^\n]+\n"));
  EXPECT_EQ(p.all_stdout(), "");
}

// The crontab line itself, run as cron would run it: the job's files, the
// log line and the last run, with an id and folders that need quoting.
TEST_F(HeadlessRun, CrontabLineRunsTheJob) {
  // The name gathers characters that need care in a crontab line: cron turns a bare percent sign
  // into a line break, and the shell splits at spaces and reads quotes.
  const fs::path out = home.dir.path() / "out 100% it's \"q\" ü";
  schedule::Job job = site_job(site, out, "shop it's 100%");
  ASSERT_TRUE(schedule::validate_id(job.id).has_value());
  // Saves into the jobs folder and returns the file's path, which goes into the crontab line below
  // as the argument of the flag.
  auto saved = schedule::save(job);
  ASSERT_TRUE(saved.has_value()) << saved.error().chain();
  const fs::path log = out / schedule::kLogFileName;
  fs::create_directories(out);
  auto line = schedule::crontab_line(job.id, {pagewick_app_test::app_binary(), "--schedule-run", saved->string()},
                                     job.frequency, log.string());
  ASSERT_TRUE(line.has_value()) << line.error().chain();
  // cron_command turns the crontab line into the command for the shell to run, so the test neither
  // waits for the scheduled time nor needs a cron daemon.
  auto ran = pagewick_core::platform::run_program(
      {{"/bin/sh", "-c", pagewick_test::cron_command(*line)}, "", std::chrono::minutes(5)});
  ASSERT_TRUE(ran.has_value()) << ran.error().chain();
  EXPECT_EQ(ran->exit_code, 0) << read_file(log);

  auto after = schedule::load(*saved);
  ASSERT_TRUE(after.has_value()) << after.error().chain();
  ASSERT_TRUE(after->last_run.has_value());
  EXPECT_EQ(after->last_error, std::nullopt);
  const std::string text = read_file(log);
  const std::string stem = job.id + "-";
  // The log must open with the stamp stored as the last run and a path made of the output folder
  // and the job's id, both unharmed by the quoting.
  EXPECT_THAT(text, StartsWith("[" + *after->last_run + "] saved " + (out / stem).string()));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(out)) entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  // A run leaves the log, a folder of exports and the crawl file. Sorted, the log comes first as
  // "p" precedes "s", and the folder precedes the crawl file, whose name is the same plus
  // ".crawl".
  ASSERT_EQ(entries.size(), 3u) << testing::PrintToString(entries);
  EXPECT_EQ(entries[0], "pagewick-schedule.log");
  EXPECT_EQ(entries[2], entries[1] + ".crawl");
  EXPECT_THAT(entries[1], StartsWith(stem));
  std::vector<std::string> exports;
  for (const auto& e : fs::directory_iterator(out / entries[1])) exports.push_back(e.path().filename().string());
  std::sort(exports.begin(), exports.end());
  // Each export named in site_job gives one CSV file called after it.
  EXPECT_THAT(exports, ElementsAre("all_issues.csv", "crawl_overview.csv"));
}

// ---------------------------------------------------------------------------
// The commands through the transport

class RecordingInstaller final : public schedule::AgentInstaller {
 public:
  // Keeps the spec for the tests and returns a text that save_schedule hands back as its answer,
  // which is how the tests see the id and the frequency chosen. The lock is there because calls
  // come in on the server's side, not on the test's thread.
  pagewick_core::Result<std::string> install(const schedule::AgentSpec& spec) override {
    std::lock_guard lock(mu);
    installed.push_back(spec);
    return "test agent " + spec.id + " (" + spec.frequency.describe() + ")";
  }
  // Succeeds for every id, installed or not, and notes them in the order of the calls.
  pagewick_core::Status uninstall(std::string_view id) override {
    std::lock_guard lock(mu);
    uninstalled.emplace_back(id);
    return pagewick_core::ok();
  }
  std::mutex mu;
  std::vector<schedule::AgentSpec> installed;
  std::vector<std::string> uninstalled;
};

// Sends the commands the full way: a raw HTTP request reaches the server, which passes name and
// body to the dispatcher; the registered command works on schedules, and that calls the recording
// installer.
class ScheduleCommands : public testing::Test {
 protected:
  void SetUp() override {
    auto installer = std::make_unique<RecordingInstaller>();
    // The plain pointer has to be taken before the installer is moved into schedules, which then
    // owns it; agents is valid only while schedules lives.
    agents = installer.get();
    schedules = std::make_shared<pagewick_service::misc::Schedules>(std::move(installer), "/opt/pagewick/pagewick");
    commands::CommandTable table;
    commands::register_schedule_commands(table, schedules);
    dispatcher = std::make_shared<commands::Dispatcher>(pagewick_service::state::AppState::create(), std::move(table));
    ipc::ServerOptions options;
    options.token = token;
    // The handler holds its own shared pointer to the dispatcher, so the dispatcher lasts at least
    // as long as the handler.
    options.commands = [d = dispatcher](const std::string& name, const std::string& body) {
      return d->handle(name, body);
    };
    auto started = ipc::IpcServer::start(std::move(options), hub);
    ASSERT_TRUE(started.has_value()) << started.error().chain();
    server = std::move(*started);
  }
  void TearDown() override {
    // Runs go on after their command was answered. They are waited for here because they still use
    // the site and the temporary folders, which are destroyed after TearDown.
    EXPECT_TRUE(schedules->wait_for_runs(std::chrono::minutes(5)));
    server.reset();
  }

  // Writes the request out by hand, with Host and Origin naming the same port and the length
  // counted in bytes. An empty body is sent with length 0, and "Connection: close" ends the
  // connection after one answer.
  pagewick_app_test::RawResponse call(const std::string& name, const std::string& body) {
    const std::string host = "127.0.0.1:" + std::to_string(server->port());
    const std::string request = "POST /ipc/" + name + " HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " +
                                token + "\r\nOrigin: http://" + host +
                                "\r\nX-Pagewick: 1\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return pagewick_app_test::raw_http(server->port(), request);
  }
  // Gives a job that is accepted as it stands. An empty id asks for one made from the name, and
  // weekday 1 at 9:30 is described as "every Monday at 09:30".
  nlohmann::json job_json(const std::string& id, const std::string& name) {
    return {{"id", id},
            {"name", name},
            {"config", {{"start_urls", {site.server.url("/p/0")}}, {"use_sitemaps", false}, {"retries", 0}}},
            {"outDir", (home.dir.path() / "out").string()},
            {"frequency", {{"kind", "weekly"}, {"weekday", 1}, {"hour", 9}, {"minute", 30}}}};
  }
  pagewick_app_test::RawResponse save(const nlohmann::json& job) {
    return call("save_schedule", nlohmann::json{{"job", job}}.dump());
  }

  JobsHome home;
  Site site;
  RecordingInstaller* agents = nullptr;
  std::shared_ptr<pagewick_service::misc::Schedules> schedules;
  std::shared_ptr<commands::Dispatcher> dispatcher;
  std::string token = ipc::make_token().value();
  ipc::EventHub hub;
  std::unique_ptr<ipc::IpcServer> server;
};

TEST_F(ScheduleCommands, SaveListRemove) {
  auto empty = call("list_schedules", "");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");

  // With no id given, the name supplies it: "Weekly shop crawl" becomes "weekly-shop-crawl". The
  // answer is a JSON string, hence the quotes inside the expected body.
  auto first = save(job_json("", "Weekly shop crawl"));
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "\"test agent weekly-shop-crawl (every Monday at 09:30)\"");
  ASSERT_EQ(agents->installed.size(), 1u);
  // The command stored with the agent is the executable, the flag and the job's file, the same
  // form that the headless tests start.
  EXPECT_THAT(agents->installed[0].program_arguments,
              ElementsAre("/opt/pagewick/pagewick", "--schedule-run", (home.jobs() / "weekly-shop-crawl.json").string()));
  EXPECT_EQ(agents->installed[0].log_path, (home.dir.path() / "out" / "pagewick-schedule.log").string());

  // A second new job of the same name does not take the first one's file.
  auto second = save(job_json("   ", "Weekly shop crawl"));
  // An id of nothing but spaces counts as none, so it is made from the name again; that id is
  // taken, and "-2" is added.
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_THAT(second.body, HasSubstr("weekly-shop-crawl-2"));
  // An id with any other character in it is kept exactly, outer spaces included, and so is the
  // file name made from it.
  auto kept = save(job_json(" shop ", "Alpha"));
  EXPECT_EQ(kept.status, 200) << kept.body;
  EXPECT_TRUE(fs::exists(home.jobs() / " shop .json"));
  // A name with nothing usable for an id falls back to "job".
  auto symbols = save(job_json("", "!!!"));
  EXPECT_THAT(symbols.body, HasSubstr("test agent job ("));
  // A name longer than an id may be still gives a job.
  auto long_name = save(job_json("", std::string(150, 'x') + " y"));
  EXPECT_EQ(long_name.status, 200) << long_name.body;
  // The id made from this name is cut to 94 characters. The job is removed again at once, so four
  // of the five saved jobs are left for the list below.
  EXPECT_TRUE(fs::exists(home.jobs() / (std::string(94, 'x') + ".json")));
  EXPECT_EQ(call("remove_schedule", nlohmann::json{{"id", std::string(94, 'x')}}.dump()).status, 200);

  auto listed = call("list_schedules", "");
  ASSERT_EQ(listed.status, 200);
  // The ordered type keeps the keys as they were sent, while the plain one would sort them and
  // hide a change of their order.
  const auto jobs = nlohmann::ordered_json::parse(listed.body);
  ASSERT_EQ(jobs.size(), 4u);
  // The list is sorted by name, not by id: "!!!" comes before "Alpha", whose id is " shop ", and
  // the two jobs called "Weekly shop crawl" follow.
  EXPECT_EQ(jobs[0]["name"], "!!!");
  EXPECT_EQ(jobs[1]["id"], " shop ");
  std::vector<std::string> keys;
  for (const auto& [k, v] : jobs[2].items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "name", "config", "outDir", "frequency", "exports", "keepLast", "lastRun",
                                "lastError"));
  EXPECT_EQ(jobs[2]["exports"], nlohmann::ordered_json::array());
  EXPECT_EQ(jobs[2]["lastRun"], nullptr);
  EXPECT_EQ(jobs[2]["frequency"].dump(), R"({"kind":"weekly","weekday":1,"hour":9,"minute":30})");

  std::ofstream(home.jobs() / "broken.json") << "{";
  // A job file that cannot be parsed is left out of the list; the other four are still returned
  // and the command does not fail.
  EXPECT_EQ(nlohmann::json::parse(call("list_schedules", "").body).size(), 4u);

  auto removed = call("remove_schedule", R"({"id": "weekly-shop-crawl"})");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "null");
  EXPECT_FALSE(fs::exists(home.jobs() / "weekly-shop-crawl.json"));
  EXPECT_THAT(agents->uninstalled, ElementsAre(std::string(94, 'x'), "weekly-shop-crawl"));
  // Removing an id that was never saved is answered like any other removal, whereas running an
  // unknown id gives 404.
  EXPECT_EQ(call("remove_schedule", R"({"id": "never-saved"})").body, "null");
}

TEST_F(ScheduleCommands, Refusals) {
  // Starts from a valid job and changes one thing, so a refusal can only come from that change.
  auto with = [&](const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json j = job_json("shop", "Shop");
    change(j);
    return save(j);
  };
  struct Case {
    std::string name;
    pagewick_app_test::RawResponse response;
    int status;
    std::string body_part;
  };
  // The requests are sent while this list is being built. Arguments that cannot be read as a job
  // give 400, readable ones with a value out of bounds 422, an unknown id 404. The large keepLast
  // is one more than 32 unsigned bits can hold.
  const std::vector<Case> cases = {
      {"monthly", with([](auto& j) { j["frequency"]["kind"] = "monthly"; }), 400,
       "invalid args `job` for command `save_schedule`: unknown variant `monthly`"},
      {"no_minute", with([](auto& j) { j["frequency"].erase("minute"); }), 400, "missing field `minute`"},
      {"keep_last_negative", with([](auto& j) { j["keepLast"] = -1; }), 400, "invalid args `job`"},
      {"keep_last_too_big", with([](auto& j) { j["keepLast"] = 4294967296LL; }), 400, "invalid args `job`"},
      {"no_job", call("save_schedule", "{}"), 400, "invalid args `job`"},
      {"no_start_url", with([](auto& j) { j["config"]["start_urls"] = nlohmann::json::array(); }), 422,
       R"({"code":"invalid","message":)"},
      {"minute_60", with([](auto& j) { j["frequency"]["minute"] = 60; }), 422,
       R"({"code":"invalid","message":"minute 60 is out of range 0 to 59"})"},
      {"weekday_7", with([](auto& j) { j["frequency"]["weekday"] = 7; }), 422, "weekday 7 is out of range"},
      {"slash_id", with([](auto& j) { j["id"] = "a/b"; }), 422, R"("code":"invalid")"},
      {"dot_dot_id", with([](auto& j) { j["id"] = ".."; }), 422, "invalid job id"},
      {"run_unknown", call("run_schedule_now", R"({"id": "nope"})"), 404, "no scheduled crawl has the id nope"},
      {"run_slash", call("run_schedule_now", R"({"id": "../x"})"), 422, "invalid job id"},
      {"remove_no_id", call("remove_schedule", "{}"), 400, "invalid args `id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.response.status, c.status) << c.response.body;
    EXPECT_THAT(c.response.body, HasSubstr(c.body_part));
  }
  // Checking comes before any effect: a refused job must leave neither an agent nor a file behind.
  EXPECT_TRUE(agents->installed.empty());
  EXPECT_FALSE(fs::exists(home.jobs() / "shop.json")) << "nothing refused was written";
}

TEST_F(ScheduleCommands, RunNowAnswersAtOnceAndRecordsTheOutcome) {
  ASSERT_EQ(save(job_json("good", "Good")).status, 200);
  ASSERT_EQ(save(job_json("bad", "Bad")).status, 200);
  // Broken after saving, so the run itself fails.
  auto bad = schedule::load(home.jobs() / "bad.json");
  ASSERT_TRUE(bad.has_value());
  bad->config.start_urls.clear();
  // Written straight to the file, because save_schedule would refuse a job without a start URL.
  ASSERT_TRUE(schedule::save(*bad).has_value());

  for (const char* id : {"good", "bad"}) {
    // Both answers are a plain null, though one run is going to fail: the outcome is found only in
    // the job itself, later.
    auto r = call("run_schedule_now", nlohmann::json{{"id", id}}.dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null");
  }
  // The list is read only after the runs have ended; before that, the last run and error might
  // still be missing.
  ASSERT_TRUE(schedules->wait_for_runs(std::chrono::minutes(5)));
  const auto jobs = nlohmann::json::parse(call("list_schedules", "").body);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["id"], "bad");
  EXPECT_TRUE(jobs[0]["lastError"].is_string());
  // A failed run records its time as well as its error, while the good one has a time and a null
  // error.
  EXPECT_TRUE(jobs[0]["lastRun"].is_string());
  EXPECT_EQ(jobs[1]["lastError"], nullptr);
  EXPECT_TRUE(jobs[1]["lastRun"].is_string());
  bool crawl = false;
  for (const auto& e : fs::directory_iterator(home.dir.path() / "out")) {
    // rfind with position 0 only looks at the start of the name, so one entry beginning with
    // "good-" is enough to show that the crawl left its result.
    crawl = crawl || e.path().filename().string().rfind("good-", 0) == 0;
  }
  EXPECT_TRUE(crawl);
}

}  // namespace
}  // namespace pagewick_app
