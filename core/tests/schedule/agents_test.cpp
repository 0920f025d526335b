/*
 * Checks how a scheduled job becomes a launchd agent or a line in the user's crontab. The text
 * builders are compared with exact output first, then the installers that pass this text to
 * launchctl and crontab, and last install and remove, which also handle the job file. FakeRunner
 * replaces the process edge: a test queues answers in the order of the expected runs, then
 * inspects the recorded requests. Two tests start real programs instead, one running a built line
 * through the shell, the other editing the real crontab and restoring it.
 */
#include "pagewick_core/schedule/agents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "support/scoped_env.h"
#include "support/cron_command.h"
#include "support/fixtures.h"

namespace pagewick_core::schedule {
namespace {

namespace fs = std::filesystem;
using platform::RunOutput;
using platform::RunRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using pagewick_test::cron_command;
using pagewick_test::JobsHome;

using pagewick_test::read_file;

// The platform edge: answers each run from a script and records it.
class FakeRunner final : public platform::ProcessRunner {
 public:
  // Records the request even when the answer is an error. With no answer queued, a run counts as a
  // success without output, so tests script only the runs whose result matters.
  Result<RunOutput> run(const RunRequest& request) override {
    requests.push_back(request);
    if (answers.empty()) return RunOutput{0, "", ""};
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  // Joins arguments with plain spaces, so it shows neither argument boundaries nor the input;
  // tests read `requests` for those.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& r : requests) {
      std::string line;
      for (const auto& a : r.argv) line += (line.empty() ? "" : " ") + a;
      out.push_back(line);
    }
    return out;
  }
  std::deque<Result<RunOutput>> answers;
  std::vector<RunRequest> requests;
};

const Frequency kHourly{Frequency::Hourly{5}};
const Frequency kDaily{Frequency::Daily{3, 0}};
// Day 7 is Sunday, which both text builders must write as 0; day 1 stays 1.
const Frequency kWeekly{Frequency::Weekly{7, 9, 30}};

TEST(LaunchdPlist, IsExactText) {
  const std::string text =
      launchd_plist("app.pagewick.job.shop", {"/Applications/Pagewick.app/bin/pagewick", "--schedule-run",
                                              "/Users/a b/jobs/shop.json"},
                    kDaily, "/Users/a b/out/pagewick-schedule.log");
  // The folder with a space needs no quoting here, since each argument has its own string element.
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key><string>app.pagewick.job.shop</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/Applications/Pagewick.app/bin/pagewick</string>\n"
            "    <string>--schedule-run</string>\n"
            "    <string>/Users/a b/jobs/shop.json</string>\n"
            "  </array>\n"
            "  <key>StartCalendarInterval</key>\n"
            "  <dict>\n"
            "    <key>Hour</key><integer>3</integer>\n"
            "    <key>Minute</key><integer>0</integer>\n"
            "  </dict>\n"
            "  <key>RunAtLoad</key><false/>\n"
            "  <key>StandardOutPath</key><string>/Users/a b/out/pagewick-schedule.log</string>\n"
            "  <key>StandardErrorPath</key><string>/Users/a b/out/pagewick-schedule.log</string>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(LaunchdPlist, CalendarByFrequencyAndEscapes) {
  // Cuts out the body of the calendar entry. The two leading spaces skip the outer dict, which is
  // not indented, and 9 is the length of the opening line with its line feed.
  auto calendar = [](const Frequency& f) {
    const std::string t = launchd_plist("l", {"p"}, f, "/log");
    const auto b = t.find("  <dict>\n") + 9;
    return t.substr(b, t.find("  </dict>\n") - b);
  };
  // Hour is left out, not set to 0: launchd treats a missing key as a wildcard, so the job runs at
  // minute 5 of every hour.
  EXPECT_EQ(calendar(kHourly), "    <key>Minute</key><integer>5</integer>\n");
  EXPECT_EQ(calendar(kWeekly),
            "    <key>Weekday</key><integer>0</integer>\n    <key>Hour</key><integer>9</integer>\n"
            "    <key>Minute</key><integer>30</integer>\n");
  EXPECT_THAT(calendar(Frequency{Frequency::Weekly{1, 0, 0}}), HasSubstr("<key>Weekday</key><integer>1</integer>"));

  // Text that already looks escaped is escaped again, so `&amp;` becomes `&amp;amp;` and reads
  // back as it was. The apostrophe needs no escape in element text.
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&quot;e'f&amp;amp;");
  const std::string t = launchd_plist("app.pagewick.job.caf\xc3\xa9 100%", {"/x/<&>\"'"}, kHourly,
                                      "/o/R&D <\"q\"> it's/pagewick-schedule.log");
  EXPECT_THAT(t, HasSubstr("<string>app.pagewick.job.caf\xc3\xa9 100%</string>"));
  EXPECT_THAT(t, HasSubstr("    <string>/x/&lt;&amp;&gt;&quot;'</string>\n"));
  EXPECT_THAT(t, HasSubstr("<key>StandardOutPath</key><string>/o/R&amp;D &lt;&quot;q&quot;&gt; it's/pagewick-schedule.log"));
  EXPECT_THAT(t, HasSubstr("<key>StandardErrorPath</key><string>/o/R&amp;D &lt;&quot;q&quot;&gt; it's/pagewick-schedule.log"));
}

TEST(CrontabLine, IsExactTextPerFrequency) {
  const std::vector<std::string> args = {"/usr/bin/pagewick", "--schedule-run", "/home/a/jobs/shop.json"};
  // Uses EXPECT because ASSERT cannot return from a lambda with a result. After a failure the
  // empty string makes the caller's comparison fail too, instead of reading a missing value.
  auto line = [&](const Frequency& f) {
    auto l = crontab_line("shop", args, f, "/home/a/out/pagewick-schedule.log");
    EXPECT_TRUE(l.has_value()) << l.error().chain();
    return l.value_or("");
  };
  const std::string command =
      "'/usr/bin/pagewick' '--schedule-run' '/home/a/jobs/shop.json' >>'/home/a/out/pagewick-schedule.log' 2>&1"
      " # pagewick-job:shop";
  // Cron's fields are minute, hour, day of month, month and weekday, so the weekly {7, 9, 30}
  // turns into `30 9 * * 0`.
  EXPECT_EQ(line(kHourly), "5 * * * * " + command);
  EXPECT_EQ(line(kDaily), "0 3 * * * " + command);
  EXPECT_EQ(line(kWeekly), "30 9 * * 0 " + command);
  EXPECT_EQ(line(Frequency{Frequency::Weekly{1, 23, 59}}), "59 23 * * 1 " + command);
}

TEST(CrontabLine, EscapesQuotesPercentAndMarker) {
  // Cron turns an unescaped percent into a line feed, even inside quotes, so each one gets a
  // backslash. The argument `\%` becomes `'\''\%'`: closing and reopening the quotes keeps its own
  // backslash apart from the added one. Cron then leaves `'\''%'`, which the shell joins back to
  // `\%`. In the marker, percent, space and # become \x25, \x20 and \x23, keeping the id one word.
  auto l = crontab_line("100% café #1", {"/a b/it's", "50%", "\\%"}, kHourly, "/o/%/l.log");
  ASSERT_TRUE(l.has_value()) << l.error().chain();
  EXPECT_EQ(*l,
            "5 * * * * '/a b/it'\\''s' '50\\%' '\\''\\%' >>'/o/\\%/l.log' 2>&1 # pagewick-job:100\\x25\\x20caf\xc3\xa9"
            "\\x20\\x231");
}

// The hostile texts reach the program unchanged through cron's "%" rule and
// the shell: the program prints its arguments into the log.
TEST(CrontabLine, HostileTextsReachTheProgramUnchanged) {
  pagewick_test::TempDir dir;
  const fs::path log_dir = dir.path() / "out 100% \"q\" it's ü";
  fs::create_directories(log_dir);
  const std::string log = (log_dir / "pagewick-schedule.log").string();
  // No entry holds a line break, since crontab_line refuses those.
  const std::vector<std::string> hostile = {
      "a b",     "it's",         "\"dq\"",         "100%",   "\\%", "\\\\%x",        "trailing\\", "$(touch pwned)",
      "`id`",    "; rm -rf x",   "# not a comment", "ünï ✓", "%%",  "a\\'b%c'\\%d", "*",          "$HOME"};
  // printf repeats its format until the arguments run out, so every hostile text gets a bracketed
  // line of its own. The format holds a percent and a backslash, so it passes through the same
  // escaping.
  std::vector<std::string> args = {"/usr/bin/printf", "[%s]\\n"};
  args.insert(args.end(), hostile.begin(), hostile.end());
  auto line = crontab_line("weird id 100% #x", args, kDaily, log);
  ASSERT_TRUE(line.has_value()) << line.error().chain();
  auto ran = platform::run_program({{"/bin/sh", "-c", cron_command(*line)}, "", std::chrono::seconds(60)});
  ASSERT_TRUE(ran.has_value()) << ran.error().chain();
  EXPECT_EQ(ran->exit_code, 0) << ran->err;
  std::string expected;
  for (const auto& h : hostile) expected += "[" + h + "]\n";
  EXPECT_EQ(read_file(log), expected);
  // A shell that expanded `$(touch pwned)` would have created this file.
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST(CrontabLine, RefusesLineBreaksAndOverlongCommands) {
  // A crontab entry is one line, so a line feed in an argument would turn the rest of the command
  // into a separate entry.
  auto a = crontab_line("j", {"/bin/x", "a\nb"}, kHourly, "/l");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().kind(), ErrorKind::invalid);
  EXPECT_THAT(a.error().chain(), HasSubstr("line break"));
  // The log path is held to the same rule, and a lone carriage return counts as a line break.
  EXPECT_FALSE(crontab_line("j", {"/bin/x"}, kHourly, "/l\r").has_value());
  // The argument alone is 1000 bytes, before the quotes, program, log path and marker are added.
  auto c = crontab_line("j", {"/bin/x", std::string(1000, 'a')}, kHourly, "/l");
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().chain(), HasSubstr("1000 bytes"));
}

TEST(CrontabTable, EditsOnlyTheJobsLine) {
  const std::string mine = "5 * * * * 'x' # pagewick-job:shop";
  // Near misses for the id `shop`: the marker inside a quoted argument, a longer id that starts
  // the same, and the id `shop x` in its escaped form. A match therefore needs the whole id at the
  // very end of the line.
  const std::string theirs = "# m h dom mon dow command\r\nMAILTO=\"\"\n"
                             "1 2 * * * /bin/backup --tag ' # pagewick-job:shop' \n"
                             "0 0 * * * x # pagewick-job:shop-eu\n"
                             "0 0 * * * y # pagewick-job:shop\\x20x\n";
  // Added at the end, after a line feed the table lacked.
  const std::string no_newline = "0 1 * * * /bin/z";
  // Without the added line feed, the new entry would run on from the user's last command.
  EXPECT_EQ(crontab_with_job(no_newline, "shop", mine), no_newline + "\n" + mine + "\n");
  EXPECT_EQ(crontab_with_job("", "shop", mine), mine + "\n");
  const std::string added = crontab_with_job(theirs, "shop", mine);
  EXPECT_EQ(added, theirs + mine + "\n");
  EXPECT_TRUE(crontab_has_job(added, "shop"));
  EXPECT_FALSE(crontab_has_job(theirs, "shop"));
  EXPECT_TRUE(crontab_has_job(theirs, "shop-eu"));
  // The id is looked up in its escaped form, so `shop x` finds the line ending in `shop\x20x`.
  EXPECT_TRUE(crontab_has_job(theirs, "shop x"));

  // Replaced in place; a duplicate left by hand goes.
  const std::string twice = "A\n" + mine + "\nB\n" + mine + "\nC";
  // The first match keeps its position and the second is dropped. C had no line feed at its end
  // and gets none.
  EXPECT_EQ(crontab_with_job(twice, "shop", std::string("NEW")), "A\nNEW\nB\nC");
  // Removing undoes adding byte for byte, and a table without the job comes back unchanged.
  EXPECT_EQ(crontab_with_job(added, "shop", std::nullopt), theirs);
  EXPECT_EQ(crontab_with_job(theirs, "shop", std::nullopt), theirs);
}

// The job file path sits at index 2 of the arguments; the real crontab test replaces it there.
AgentSpec spec_for(const std::string& id) {
  return AgentSpec{id, {"/usr/bin/pagewick", "--schedule-run", "/j/" + id + ".json"}, kDaily, "/o/pagewick-schedule.log"};
}

TEST(CrontabInstaller, ReadsAndWritesTheWholeTable) {
  FakeRunner runner;
  CrontabInstaller cron(runner);
  // `crontab -l` exits with 1 when the user has no table. That message must count as an empty
  // table, or a first install could never succeed.
  runner.answers = {RunOutput{1, "", "no crontab for root\n"}, RunOutput{0, "", ""}};
  auto done = cron.install(spec_for("shop"));
  ASSERT_TRUE(done.has_value()) << done.error().chain();
  EXPECT_EQ(*done, "cron job shop (daily at 03:00)");
  EXPECT_THAT(runner.commands(), ElementsAre("crontab -l", "crontab -"));
  // `crontab -` replaces the whole table with its input, so the input must carry every line that
  // is to remain.
  EXPECT_EQ(runner.requests[1].input, *crontab_line("shop", spec_for("shop").program_arguments, kDaily,
                                                    "/o/pagewick-schedule.log") + "\n");
  EXPECT_GT(runner.requests[1].timeout.count(), 0);

  // Someone else's table is kept byte for byte.
  runner.requests.clear();
  const std::string table = "# keep me\r\n0 0 * * * other\n";
  runner.answers = {RunOutput{0, table, ""}, RunOutput{0, "", ""}};
  ASSERT_TRUE(cron.install(spec_for("shop")).has_value());
  // The old table must be an exact prefix of the new one, including its carriage return.
  EXPECT_EQ(runner.requests[1].input.substr(0, table.size()), table);

  // Uninstalling a job without a line writes nothing.
  runner.requests.clear();
  runner.answers = {RunOutput{0, table, ""}};
  ASSERT_TRUE(cron.uninstall("shop").has_value());
  EXPECT_THAT(runner.commands(), ElementsAre("crontab -l"));
}

TEST(CrontabInstaller, FailuresAreErrors) {
  struct Case {
    std::string name;
    std::vector<Result<RunOutput>> answers;
    std::string message;
    // How far the install got: 1 means the read failed and nothing was written, so a table that
    // could not be read is not overwritten; 2 means the write itself failed.
    std::size_t runs;
  };
  // An exit code of 0 is not enough for the write: error text on stderr still makes it a failure.
  // A missing exit code means that a signal ended the program.
  const std::vector<Case> cases = {
      {"list_refused", {RunOutput{1, "", "crontab: cannot open\n"}}, "reading the crontab: crontab -l failed: crontab: cannot open", 1},
      {"not_installed", {Error::io("starting crontab: No such file or directory")},
       "reading the crontab: starting crontab: No such file or directory", 1},
      {"write_refused", {RunOutput{0, "", ""}, RunOutput{1, "", "\"-\":0: bad minute\nerrors in crontab file, can't install.\n"}},
       "writing the crontab: crontab - failed: \"-\":0: bad minute\nerrors in crontab file, can't install.", 2},
      {"write_says_error", {RunOutput{0, "", ""}, RunOutput{0, "", "errors in crontab file, can't install.\n"}},
       "writing the crontab: crontab - failed", 2},
      {"killed", {RunOutput{0, "", ""}, RunOutput{std::nullopt, "", ""}}, "crontab - failed: ended by a signal", 2},
      {"timed_out", {RunOutput{0, "", ""}, Error::io("crontab did not finish within 30000 ms")},
       "writing the crontab: crontab did not finish", 2},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    for (const auto& a : c.answers) runner.answers.push_back(a);
    CrontabInstaller cron(runner);
    auto done = cron.install(spec_for("shop"));
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_THAT(done.error().chain(), HasSubstr(c.message)) << c.name;
    EXPECT_EQ(runner.requests.size(), c.runs) << c.name;
  }
}

TEST(LaunchdInstaller, WritesReloadsAndReports) {
  pagewick_test::TempDir dir;
  pagewick_test::ScopedEnv env;
  // The agent folder is found through HOME, so this keeps the plist out of the user's own Library.
  env.set("HOME", dir.path().string());
  FakeRunner runner;
  LaunchdInstaller agents(runner);
  auto done = agents.install(spec_for("shop"));
  ASSERT_TRUE(done.has_value()) << done.error().chain();
  const fs::path plist = dir.path() / "Library" / "LaunchAgents" / "app.pagewick.job.shop.plist";
  EXPECT_EQ(*done, "launchd agent " + plist.string() + " (daily at 03:00)");
  EXPECT_EQ(read_file(plist), launchd_plist("app.pagewick.job.shop", spec_for("shop").program_arguments, kDaily,
                                            "/o/pagewick-schedule.log"));
  // The unload comes first because launchd keeps the old definition of a loaded agent until it is
  // unloaded.
  EXPECT_THAT(runner.commands(), ElementsAre("launchctl unload " + plist.string(), "launchctl load " + plist.string()));

  // A second install replaces the one file; the unload's failure is ignored.
  runner.requests.clear();
  // The first answer goes to the unload, which also fails when no agent is loaded, so only the
  // load decides the result.
  runner.answers = {Error::io("starting launchctl: No such file or directory"), RunOutput{0, "", ""}};
  ASSERT_TRUE(agents.install(spec_for("shop")).has_value());
  // Counts all entries in the folder, so a leftover temporary file would fail this as well.
  EXPECT_EQ(std::distance(fs::directory_iterator(plist.parent_path()), fs::directory_iterator()), 1);

  struct Case {
    Result<RunOutput> load;
    std::string message;
  };
  // Three ways for a load to fail: a nonzero exit, an exit of 0 with the failure only on stderr,
  // and a program that never started.
  for (const auto& c : {Case{RunOutput{1, "", "Bad plist\n"}, "launchctl load failed: Bad plist"},
                        Case{RunOutput{0, "", "Load failed: 5: Input/output error\n"},
                             "launchctl load failed: Load failed: 5: Input/output error"},
                        Case{Error::io("starting launchctl: No such file or directory"),
                             "running launchctl: starting launchctl: No such file or directory"}}) {
    runner.answers = {RunOutput{0, "", ""}, c.load};
    auto failed = agents.install(spec_for("shop"));
    ASSERT_FALSE(failed.has_value()) << c.message;
    EXPECT_EQ(failed.error().chain(), c.message);
    // A failed load leaves the plist in place.
    EXPECT_TRUE(fs::exists(plist));
  }

  runner.requests.clear();
  ASSERT_TRUE(agents.uninstall("shop").has_value());
  EXPECT_FALSE(fs::exists(plist));
  // An id without a plist succeeds without running launchctl, which keeps the count below at one.
  ASSERT_TRUE(agents.uninstall("never").has_value());
  EXPECT_EQ(runner.requests.size(), 1u) << "only the unload of the installed agent";

  env.unset("HOME");
  auto no_home = agents.install(spec_for("shop"));
  ASSERT_FALSE(no_home.has_value());
  EXPECT_EQ(no_home.error().chain(), "no HOME");
}

TEST(Install, SavesThenInstallsAndRefusesBadTimesFirst) {
  JobsHome home;
  FakeRunner runner;
  CrontabInstaller cron(runner);
  Job job;
  job.id = "shop";
  job.name = "Shop";
  job.out_dir = (home.dir.path() / "out dir").string();
  // Hour 24 is just past the last valid hour, 23.
  job.frequency = Frequency{Frequency::Daily{24, 0}};
  auto refused = install(job, {"/usr/bin/pagewick", "--schedule-run"}, cron);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::invalid);
  EXPECT_FALSE(fs::exists(home.jobs() / "shop.json"));
  EXPECT_TRUE(runner.requests.empty());

  // A folder the crontab line cannot hold is refused before anything is
  // written, also over a job saved before.
  job.frequency = kDaily;
  job.out_dir = (home.dir.path() / "out\ndir").string();
  auto line_break = install(job, {"/usr/bin/pagewick", "--schedule-run"}, cron);
  ASSERT_FALSE(line_break.has_value());
  EXPECT_EQ(line_break.error().kind(), ErrorKind::invalid);
  EXPECT_FALSE(fs::exists(home.jobs() / "shop.json"));
  EXPECT_FALSE(fs::exists(job.out_dir));
  EXPECT_TRUE(runner.requests.empty());

  job.out_dir = (home.dir.path() / "out dir").string();
  // The read returns an empty table and the write fails, so the error comes after the job file and
  // output folder were made.
  runner.answers = {RunOutput{0, "", ""}, RunOutput{1, "", "disk full\n"}};
  auto failed = install(job, {"/usr/bin/pagewick", "--schedule-run"}, cron);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(fs::exists(home.jobs() / "shop.json")) << "the job file stays when the agent fails";
  EXPECT_TRUE(fs::is_directory(job.out_dir));

  runner.requests.clear();
  // Both answers are used up, so the runner's default applies: an empty table is read and the
  // write succeeds. Installing over the job file left by the failed attempt must work.
  auto done = install(job, {"/usr/bin/pagewick", "--schedule-run"}, cron);
  ASSERT_TRUE(done.has_value()) << done.error().chain();
  // Request 0 is the read and request 1 the write; `at` throws if the write never happened.
  const std::string written = runner.requests.at(1).input;
  EXPECT_THAT(written, HasSubstr("'" + (home.jobs() / "shop.json").string() + "'"));
  EXPECT_THAT(written, HasSubstr(">>'" + job.out_dir + "/pagewick-schedule.log' 2>&1"));

  // remove: the agent, then the file; an unknown id is no error.
  runner.requests.clear();
  // Feeds the table just written back as the current one, so that remove finds its line.
  runner.answers = {RunOutput{0, written, ""}, RunOutput{0, "", ""}};
  ASSERT_TRUE(remove("shop", cron).has_value());
  EXPECT_FALSE(fs::exists(home.jobs() / "shop.json"));
  // The job's line was the only one, so the table written back is empty.
  EXPECT_EQ(runner.requests.at(1).input, "");
  runner.answers = {RunOutput{1, "", "no crontab for root"}};
  EXPECT_TRUE(remove("never-saved", cron).has_value());
  // The id becomes a file name, and this one would point outside the jobs folder.
  EXPECT_FALSE(remove("../x", cron).has_value());
}

// The user's own crontab, when the tool is here: install and remove a job,
// then put the table back exactly as it was.
TEST(CrontabInstaller, RealCrontabRoundTrip) {
  if (!platform::find_program("crontab")) GTEST_SKIP() << "no crontab on this machine";
  auto before = platform::run_program({{"crontab", "-l"}, "", std::chrono::seconds(60)});
  ASSERT_TRUE(before.has_value()) << before.error().chain();
  const bool had_table = before->exited_zero();
  // Only this message proves that there is no table. After any other failure one may exist, and
  // the cleanup below, taking it for absent, would delete it with `crontab -r`.
  if (!had_table && before->err.find("no crontab for") == std::string::npos) {
    GTEST_SKIP() << "crontab -l fails here: " << before->err;
  }
  // Restores from the destructor because a failed ASSERT returns from the test early. It is set up
  // before the first change to the table, and run results are discarded as a destructor cannot
  // report them.
  struct Restore {
    bool had;
    std::string table;
    ~Restore() {
      if (had) (void)platform::run_program({{"crontab", "-"}, table, std::chrono::seconds(60)});
      else (void)platform::run_program({{"crontab", "-r"}, "", std::chrono::seconds(60)});
    }
  } restore{had_table, before->out};

  platform::SystemRunner runner;
  CrontabInstaller cron(runner);
  // The process id keeps this job apart from those of other test runs, while the spaces and
  // percent sign put the marker escaping through the real crontab.
  const std::string id = "pagewick test " + std::to_string(::getpid()) + " 100%";
  AgentSpec spec = spec_for(id);
  spec.program_arguments[2] = "/tmp/it's 100%/job.json";
  auto done = cron.install(spec);
  ASSERT_TRUE(done.has_value()) << done.error().chain();
  auto listed = platform::run_program({{"crontab", "-l"}, "", std::chrono::seconds(60)});
  ASSERT_TRUE(listed.has_value() && listed->exited_zero());
  EXPECT_TRUE(crontab_has_job(listed->out, id)) << listed->out;
  // The user's lines must come first and unchanged, with the job added after them.
  EXPECT_EQ(listed->out.substr(0, before->out.size()), had_table ? before->out : "");

  ASSERT_TRUE(cron.uninstall(id).has_value());
  auto after = platform::run_program({{"crontab", "-l"}, "", std::chrono::seconds(60)});
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(crontab_has_job(after->out, id));
  // If there was no table before, the uninstall may leave an empty one, so the text is compared
  // only when there was something to preserve.
  if (had_table) {
    EXPECT_EQ(after->out, before->out);
  }
}

}  // namespace
}  // namespace pagewick_core::schedule
