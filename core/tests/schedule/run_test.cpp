/*
 * Runs real crawls of a small local site through run_job and checks what each leaves behind: the
 * crawl file, the export folder and the outcome noted in the job file. The fixture builds the job,
 * save_job stores it, and a scripted clock fixes the file names and recorded times in advance.
 * Outcomes are checked in the Job passed in, which run_job updates, and in the job file read back
 * with load. Timestamps, crawl verdicts and pruning are tested directly, without a crawl.
 */
#include "pagewick_core/schedule/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include "../crawler/crawl_test_support.h"
#include "pagewick_core/storage/db.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

namespace pagewick_core::schedule {
namespace {

namespace fs = std::filesystem;
using pagewick_test::Response;
using pagewick_test::TestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using pagewick_test::JobsHome;

// 2026-12-16 03:00:00 UTC.
constexpr std::int64_t k0300 = 1797390000;

// Answers the given instants in turn, then the last one again.
Clock clock_of(std::vector<std::int64_t> instants) {
  // The lambda holds the queue through a shared_ptr, so copies of the clock draw from one
  // sequence, and the mutex lets them do so from several threads.
  auto state = std::make_shared<std::pair<std::mutex, std::deque<std::int64_t>>>();
  state->second.assign(instants.begin(), instants.end());
  return [state] {
    std::lock_guard lock(state->first);
    // Reads the front unchecked, so the list given must hold at least one instant. With {a, b} the
    // answers are a, b, b and so on.
    const auto v = state->second.front();
    if (state->second.size() > 1) state->second.pop_front();
    return v;
  };
}

// Sorted because directory_iterator gives no fixed order, and ElementsAre compares by position.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(Timestamp, CivilDates) {
  EXPECT_EQ(format_timestamp(0), "19700101-0000");
  // Times before the epoch clamp to it instead of giving a date in 1969.
  EXPECT_EQ(format_timestamp(-5), "19700101-0000");
  EXPECT_EQ(format_timestamp(k0300), "20261216-0300");
  // 951782400 is midnight on 29 February 2000, and 86399 seconds more is 23:59:59, whose seconds
  // are dropped.
  EXPECT_EQ(format_timestamp(951782400 + 86399), "20000229-2359");  // a leap day of a 400-year
  EXPECT_EQ(format_timestamp(253402300799), "99991231-2359");
  // One second later the year needs five digits, so the text grows from 13 characters to 14. Code
  // that reads it back can't rely on a fixed width.
  EXPECT_EQ(format_timestamp(253402300800), "100000101-0000");
  // This one reads the real clock, so only the length can be checked: 8 digits, a hyphen and 4
  // digits.
  EXPECT_EQ(timestamp().size(), 13u);
}

TEST(CrawlVerdict, FailedReasonIsAFailure) {
  using events::FinishReason;
  // Hitting the URL limit or being stopped still counts as a good run. Of the reasons tried here,
  // only Failed turns into an error.
  for (FinishReason ok_reason : {FinishReason::Completed, FinishReason::UrlLimit, FinishReason::Stopped}) {
    EXPECT_TRUE(crawl_verdict(crawler::CrawlOutcome{.reason = ok_reason}).has_value());
  }
  auto failed = crawl_verdict(crawler::CrawlOutcome{.reason = FinishReason::Failed});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().chain(), "the crawl failed");
  // An error instead of an outcome passes through with its context kept, the outermost part first.
  auto error = crawl_verdict(Error::io("disk full").context("storage writer failed"));
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().chain(), "storage writer failed: disk full");
}

// Serves three pages that each link to all three, so links from /p/0 lead to the whole site and
// the crawl has a natural end.
class ScheduledRun : public ::testing::Test {
 protected:
  ScheduledRun() {
    for (int i = 0; i < 3; ++i) {
      std::string links;
      for (int j = 0; j < 3; ++j) links += "<a href=\"/p/" + std::to_string(j) + "\">p</a>";
      Response r = Response::html("<html><head><title>Page " + std::to_string(i) + "</title></head><body>" + links +
                                  "</body></html>");
      r.headers = {{"Content-Type", "text/html"}};
      server_.on("/p/" + std::to_string(i), r);
    }
    job_.id = "shop";
    job_.name = "Shop";
    job_.config = crawler::testing::loopback_config({server_.url("/p/0")});
    // The fixture doesn't create this folder. Unless a test does, run_job has to, and the spaces
    // in its name must survive.
    job_.out_dir = (home_.dir.path() / "runs of shop").string();
    job_.frequency = Frequency{Frequency::Daily{3, 0}};
  }

  fs::path out() const { return job_.out_dir; }
  fs::path job_file() const { return home_.jobs() / "shop.json"; }
  void save_job() { ASSERT_TRUE(save(job_).has_value()); }

  JobsHome home_;
  TestServer server_;
  Job job_;
};

TEST_F(ScheduledRun, LeavesCrawlFileExportsAndOutcome) {
  // Repeats, another casing and an unknown name: five entries must end as two files, and none of
  // them may fail the run.
  job_.exports = {"all_issues", "crawl_overview", "ALL_ISSUES", "bogus", "all_issues"};
  save_job();
  // The first reading, 03:00, names the files. last_run comes from a later one, seven minutes on,
  // so it reads 0307 while the files say 0300.
  auto run = run_job(job_, {clock_of({k0300, k0300 + 7 * 60})});
  ASSERT_TRUE(run.has_value()) << run.error().chain();
  EXPECT_EQ(run->file, out() / "shop-20261216-0300.crawl");
  EXPECT_EQ(run->folder, out() / "shop-20261216-0300");
  EXPECT_THAT(names_in(run->folder), ElementsAre("all_issues.csv", "crawl_overview.csv"));
  for (const char* name : {"all_issues.csv", "crawl_overview.csv"}) {
    // The run's exports are the user's alone, as its crawl file is.
    EXPECT_EQ(fs::status(run->folder / name).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
  EXPECT_EQ(job_.last_run, "20261216-0307");
  EXPECT_EQ(job_.last_error, std::nullopt);

  auto db = storage::open_ro(run->file);
  ASSERT_TRUE(db.has_value()) << db.error().chain();
  auto status = storage::get_meta(*db, "status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, "completed");
  std::error_code ec;
  // A missing -wal sets ec and an empty one has size 0. Either way the committed pages are in the
  // crawl file itself.
  const auto wal = fs::file_size(run->file.string() + "-wal", ec);
  EXPECT_TRUE(ec || wal == 0) << "checkpointed";

  auto saved = load(job_file());
  ASSERT_TRUE(saved.has_value()) << saved.error().chain();
  EXPECT_EQ(saved->last_run, "20261216-0307");
  EXPECT_EQ(saved->last_error, std::nullopt);
}

TEST_F(ScheduledRun, NoExportsMakeNoFolderButReturnIt) {
  save_job();
  auto run = run_job(job_, {clock_of({k0300})});
  ASSERT_TRUE(run.has_value()) << run.error().chain();
  EXPECT_TRUE(fs::exists(run->file));
  // The folder's path is returned even though nothing was made there, so a caller must check that
  // it exists.
  EXPECT_FALSE(fs::exists(run->folder));
}

TEST_F(ScheduledRun, TwoRunsInOneMinuteGetTheirOwnFiles) {
  save_job();
  auto first = run_job(job_, {clock_of({k0300})});
  // Twenty seconds later still formats as 20261216-0300. The name is taken, so the second run gets
  // the suffix -2.
  auto second = run_job(job_, {clock_of({k0300 + 20})});
  ASSERT_TRUE(first.has_value()) << first.error().chain();
  ASSERT_TRUE(second.has_value()) << second.error().chain();
  EXPECT_EQ(second->file, out() / "shop-20261216-0300-2.crawl");
  EXPECT_NE(first->file, second->file);
  EXPECT_TRUE(fs::exists(first->file));
}

TEST_F(ScheduledRun, FailedCrawlIsRecordedAndStillPrunes) {
  job_.config.start_urls.clear();
  job_.exports = {"all_issues"};
  // Room for one run only: the file from 2020 has to give way to the new run, although that one
  // fails.
  job_.keep_last = 1;
  fs::create_directories(out());
  touch(out() / "shop-20200101-0000.crawl");
  save_job();
  auto run = run_job(job_, {clock_of({k0300, k0300 + 60})});
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(job_.last_error, run.error().chain());
  // A failed run also gets a last_run, taken from the later clock reading, 03:01.
  EXPECT_EQ(job_.last_run, "20261216-0301");
  EXPECT_FALSE(fs::exists(out() / "shop-20261216-0300")) << "no run folder";
  EXPECT_FALSE(fs::exists(out() / "shop-20200101-0000.crawl")) << "pruned";
  auto saved = load(job_file());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->last_error, run.error().chain());
}

TEST_F(ScheduledRun, FailedExportIsAFailedRunKeepingEarlierFiles) {
  // The order matters: all_issues is written before crawl_overview fails, so there is an earlier
  // file to keep.
  job_.exports = {"all_issues", "crawl_overview"};
  save_job();
  // A folder where the second export's file should go makes it fail.
  fs::create_directories(out() / "shop-20261216-0300" / "crawl_overview.csv" / "blocker");
  auto run = run_job(job_, {clock_of({k0300})});
  ASSERT_FALSE(run.has_value());
  EXPECT_THAT(run.error().chain(), HasSubstr("crawl_overview.csv"));
  EXPECT_TRUE(fs::exists(out() / "shop-20261216-0300" / "all_issues.csv"));
  // The run folder existed beforehand, yet the name got no -2.
  EXPECT_TRUE(fs::exists(out() / "shop-20261216-0300.crawl"));
  EXPECT_EQ(load(job_file())->last_error, run.error().chain());
}

TEST_F(ScheduledRun, UncreatableOutputFolderTouchesNothing) {
  job_.last_run = "20200101-0000";
  job_.last_error = "earlier";
  fs::create_directories(home_.dir.path());
  // A plain file as the parent stops the folder from being made even for root, whom permissions
  // would not stop.
  touch(home_.dir.path() / "a file");
  job_.out_dir = (home_.dir.path() / "a file" / "sub").string();
  save_job();
  const std::string before = job_file_text(job_);
  auto run = run_job(job_, {clock_of({k0300})});
  ASSERT_FALSE(run.has_value());
  EXPECT_THAT(run.error().chain(), StartsWith("creating " + job_.out_dir + ": "));
  // A failure this early is returned but not recorded, unlike a failed crawl, which replaces both
  // fields.
  EXPECT_EQ(job_.last_run, "20200101-0000");
  EXPECT_EQ(job_.last_error, "earlier");
  EXPECT_EQ(job_file_text(*load(job_file())), before);
}

TEST_F(ScheduledRun, KeepsEditsMadeDuringTheRunAndDoesNotResurrect) {
  save_job();
  Job edited = job_;
  edited.name = "Shop (edited)";
  edited.keep_last = 9;
  ASSERT_TRUE(save(edited).has_value());  // saved by the user while the run goes on
  // job_ still has the old name and keep_last. Writing it back whole would undo the edit, so only
  // the outcome may be merged into what the file holds now.
  ASSERT_TRUE(run_job(job_, {clock_of({k0300})}).has_value());
  auto saved = load(job_file());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->name, "Shop (edited)");
  EXPECT_EQ(saved->keep_last, 9u);
  EXPECT_EQ(saved->last_run, "20261216-0300");

  fs::remove(job_file());  // removed while it ran
  // An hour later, so the file names don't clash with the first run's. The run succeeds although
  // it has no job file left to update.
  ASSERT_TRUE(run_job(job_, {clock_of({k0300 + 3600})}).has_value());
  EXPECT_FALSE(fs::exists(job_file()));
}

TEST(Prune, KeepsExactlyTheNewestRunsOfThisJob) {
  pagewick_test::TempDir dir;
  const fs::path out = dir.path() / "out";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(out);
  fs::create_directories(outside);
  touch(outside / "precious");
  // The three runs of 3 January share one minute but count separately, so keeping three drops just
  // those of 1 and 2 January.
  for (const char* stem : {"shop-20260101-0000", "shop-20260102-0000", "shop-20260103-0000",
                           "shop-20260103-0000-2", "shop-20260103-0000-10"}) {
    touch(out / (std::string(stem) + ".crawl"));
    fs::create_directories(out / stem / "deep");
    touch(out / stem / "deep" / "all_issues.csv");
  }
  touch(out / "shop-20260101-0000.crawl-wal");
  fs::remove_all(out / "shop-20260102-0000");
  fs::create_directory_symlink(outside, out / "shop-20260102-0000");  // a link where a run folder goes
  // Near misses that pruning must leave alone: a longer job id, no timestamp or a short one,
  // another ending, a log, and an id that merely ends in shop.
  for (const char* other : {"shop-eu-20200101-0000.crawl", "shop-notes.crawl", "shop-2020.crawl",
                            "shop-20200101-0000.crawl.bak", "pagewick-schedule.log", "xshop-20200101-0000.crawl"}) {
    touch(out / other);
  }
  fs::create_directories(out / "shop-20190101-0000.crawl");  // a folder is no run file

  Job job;
  job.id = "shop";
  job.out_dir = out.string();
  job.keep_last = 0;
  ASSERT_TRUE(prune(job).has_value());
  // Five crawl files, five run folders (one of them a link), one -wal, six near misses and the
  // folder named like a crawl file make 18.
  EXPECT_EQ(names_in(out).size(), 18u) << "keepLast 0 keeps everything";

  job.keep_last = 3;
  ASSERT_TRUE(prune(job).has_value());
  // Five entries went: two crawl files, a folder, the link and the -wal beside the oldest run.
  // That leaves 13.
  EXPECT_THAT(names_in(out),
              UnorderedElementsAre("shop-20260103-0000.crawl", "shop-20260103-0000", "shop-20260103-0000-2.crawl",
                                   "shop-20260103-0000-2", "shop-20260103-0000-10.crawl", "shop-20260103-0000-10",
                                   "shop-eu-20200101-0000.crawl", "shop-notes.crawl", "shop-2020.crawl",
                                   "shop-20200101-0000.crawl.bak", "pagewick-schedule.log",
                                   "xshop-20200101-0000.crawl", "shop-20190101-0000.crawl"));
  EXPECT_TRUE(fs::exists(outside / "precious")) << "the link was removed, not followed";

  job.id = "missing";
  job.out_dir = (dir.path() / "nope").string();
  // An output folder that doesn't exist is an error, not an empty success.
  EXPECT_FALSE(prune(job).has_value());
}

}  // namespace
}  // namespace pagewick_core::schedule
