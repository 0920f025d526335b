/*
 * Checks how a crawl job is stored: the JSON text that job_file_text writes and parse_job reads,
 * and the folder where save, load and list keep the files. sample_job gives a filled-in job for
 * round trips, while job_text wraps one frequency in a minimal job so that a test can vary a
 * single part. Reading is laxer than writing, since it takes array forms and unknown keys that are
 * not written back. The smaller tests cover what surrounds a job: its schedule's wording and
 * limits, its id, and how the folder is found from the environment.
 */
#include "pagewick_core/schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/scoped_env.h"
#include "support/fixtures.h"
#include "support/kill_loop.h"
#include "support/temp_dir.h"

namespace pagewick_core::schedule {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using pagewick_test::JobsHome;
using pagewick_test::ScopedEnv;

using pagewick_test::read_file;

// Binary mode keeps the bytes exactly as given, invalid UTF-8 included. The stream closes on
// return, so the file is complete before anything reads it.
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The quotes, the accent and the ampersand exercise escaping. last_error stays unset, so the
// written text also has a null in it.
Job sample_job() {
  Job job;
  job.id = "shop";
  job.name = "Café \"shop\"";
  job.config.start_urls = {"https://shop.example/"};
  job.out_dir = "/srv/crawls/shop & co";
  job.frequency = Frequency{Frequency::Weekly{1, 9, 30}};
  job.exports = {"all_issues", "crawl_overview"};
  job.keep_last = 3;
  job.last_run = "20261216-0300";
  return job;
}

// Indents what follows each newline but not the first line, because a nested object opens on its
// key's own line: "{\n}" with two spaces becomes "{\n  }".
std::string indented(const std::string& text, const std::string& by) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += by;
  }
  return out;
}

// A minimal job file around a frequency and extra members.
std::string job_text(std::string_view frequency, std::string_view extra = "") {
  // extra goes in just before the closing brace, so it must begin with a comma. It may repeat a
  // key to make a duplicate.
  return std::string(R"({"id": "j", "name": "J", "config": {"start_urls": ["https://a.example/"]}, "outDir": "/tmp/o", )") +
         "\"frequency\": " + std::string(frequency) + std::string(extra) + "}";
}

// A process killed while it saves leaves the old job file or the new one,
// whole (each text well over a page, so a torn write would show).
TEST(JobFile, AKillDuringASaveLeavesTheOldOrTheNewFile) {
  pagewick_test::TempDir dir;
  const fs::path path = dir.path() / "shop.json";
  Job a = sample_job(), b = sample_job();
  // 400 patterns against 700 give texts of different length and content, so a mixture of the two
  // could not pass for either job.
  a.config.exclude_patterns.assign(400, "^https://a\\.test/old/");
  b.config.exclude_patterns.assign(700, "^https://b\\.test/new/");
  b.last_error = "boom";
  // Even numbers save a and odd ones b, so successive saves replace one text with the other.
  pagewick_test::kill_during_saves(
      12, 37, [&](std::uint64_t i) { (void)save_to(i % 2 ? b : a, path); },
      [&] {
        auto read = parse_job(read_file(path));
        ASSERT_TRUE(read.has_value()) << read.error().chain();
        EXPECT_TRUE(*read == a || *read == b);
      });
}

TEST(JobFile, WritesEveryKeyInOrderWithTwoSpaces) {
  const Job job = sample_job();
  // Spelled out by hand to pin the key order and spacing. Only the config part comes from its own
  // printer, so a new config field doesn't break this test.
  const std::string expected = "{\n"
                               "  \"id\": \"shop\",\n"
                               "  \"name\": \"Café \\\"shop\\\"\",\n"
                               "  \"config\": " +
                               indented(job.config.to_json_pretty(), "  ") +
                               ",\n"
                               "  \"outDir\": \"/srv/crawls/shop & co\",\n"
                               "  \"frequency\": {\n"
                               "    \"kind\": \"weekly\",\n"
                               "    \"weekday\": 1,\n"
                               "    \"hour\": 9,\n"
                               "    \"minute\": 30\n"
                               "  },\n"
                               "  \"exports\": [\n"
                               "    \"all_issues\",\n"
                               "    \"crawl_overview\"\n"
                               "  ],\n"
                               "  \"keepLast\": 3,\n"
                               "  \"lastRun\": \"20261216-0300\",\n"
                               "  \"lastError\": null\n"
                               "}";
  // The text ends at the closing brace, without a newline.
  EXPECT_EQ(job_file_text(job), expected);
  auto back = parse_job(expected);
  ASSERT_TRUE(back.has_value()) << back.error().chain();
  EXPECT_EQ(*back, job);
}

TEST(JobFile, OptionalKeysDefaultAndAreWrittenBack) {
  // An hour means nothing to an hourly job, and the other extra members are unknown. All are
  // skipped, nested values included, rather than refused.
  auto job = parse_job(job_text(R"({"kind": "hourly", "minute": 7, "hour": 3, "extra": [1, {"x": 2}]})",
                                R"(, "unknown": {"deep": [true]})"));
  ASSERT_TRUE(job.has_value()) << job.error().chain();
  EXPECT_TRUE(job->exports.empty());
  EXPECT_EQ(job->keep_last, 0u);
  EXPECT_EQ(job->last_run, std::nullopt);
  EXPECT_EQ(job->last_error, std::nullopt);
  EXPECT_EQ(job->frequency, Frequency{Frequency::Hourly{7}});
  const std::string text = job_file_text(*job);
  // Keys absent from the input are written out with their defaults, and the stray hour is gone.
  EXPECT_THAT(text, HasSubstr("\"frequency\": {\n    \"kind\": \"hourly\",\n    \"minute\": 7\n  },\n"
                              "  \"exports\": [],\n  \"keepLast\": 0,\n  \"lastRun\": null,\n  \"lastError\": null\n}"));
  EXPECT_EQ(text.back(), '}');
}

TEST(JobFile, ArrayFormsRead) {
  // Positions stand for keys: id, name, config, outDir, frequency. The four after these may be
  // left out. A frequency array starts with its kind, so daily, 3, 15 is 03:15.
  auto job = parse_job(R"(["j", "J", {"start_urls": []}, "/o", ["daily", 3, 15]])");
  ASSERT_TRUE(job.has_value()) << job.error().chain();
  EXPECT_EQ(job->frequency, (Frequency{Frequency::Daily{3, 15}}));
  // The weekly numbers are weekday, hour and minute. After the frequency come exports, keepLast,
  // lastRun and lastError.
  auto full = parse_job(R"(["j", "J", {}, "/o", ["weekly", 6, 1, 2], ["all_issues"], 4, "20260101-0000", "boom"])");
  ASSERT_TRUE(full.has_value()) << full.error().chain();
  EXPECT_EQ(full->keep_last, 4u);
  EXPECT_EQ(full->last_error, "boom");
}

// One text that parse_job must refuse. The name also becomes part of the test's name, so it must
// be unique and use only letters, digits and underscores.
struct Refusal {
  std::string name;
  std::string text;
  std::string message;  // a part of the error text
};

class JobFileRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(JobFileRefuses, WithAPositionedError) {
  const auto& c = GetParam();
  auto job = parse_job(c.text);
  ASSERT_FALSE(job.has_value()) << c.name;
  // Matches a part of the message, so a case need not pin the exact column.
  EXPECT_THAT(job.error().chain(), HasSubstr(c.message)) << c.name;
}

// The number cases sit just past a limit: 4294967296 is 2^32, one more than a u32 holds, and 256
// is one more than a u8 holds. A repeated key is an error, not a last-one-wins. In
// duplicate_config the second config also holds a bad value, yet the repeat is what gets reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobFileRefuses,
    ::testing::Values(
        Refusal{"keep_last_negative", job_text(R"({"kind": "hourly", "minute": 1})", R"(, "keepLast": -1)"),
                "invalid value: integer `-1`"},
        Refusal{"keep_last_too_big", job_text(R"({"kind": "hourly", "minute": 1})", R"(, "keepLast": 4294967296)"),
                "u32"},
        Refusal{"minute_256", job_text(R"({"kind": "hourly", "minute": 256})"), "u8"},
        Refusal{"monthly", job_text(R"({"kind": "monthly", "minute": 1})"),
                "unknown variant `monthly`, expected one of `hourly`, `daily`, `weekly`"},
        Refusal{"no_minute", job_text(R"({"kind": "daily", "hour": 1})"), "missing field `minute`"},
        Refusal{"no_kind", job_text(R"({"minute": 1})"), "missing field `kind`"},
        Refusal{"duplicate_id", R"({"id": "a", "id": "b"})", "duplicate field `id`"},
        Refusal{"duplicate_minute", job_text(R"({"kind": "hourly", "minute": 1, "minute": 2})"),
                "duplicate field `minute`"},
        Refusal{"no_frequency", R"({"id": "j", "name": "J", "config": {}, "outDir": "/o"})",
                "missing field `frequency` at line 1 column"},
        Refusal{"trailing", job_text(R"({"kind": "hourly", "minute": 1})") + " x", "at line 1 column"},
        Refusal{"short_array", R"(["j", "J", {}])", "invalid length 3"},
        Refusal{"duplicate_config",
                job_text(R"({"kind": "hourly", "minute": 1})", R"(, "config": {"concurrency": "x"})"),
                "duplicate field `config`"},
        Refusal{"bad_config_value",
                R"({"id": "j", "name": "J", "config": {"concurrency": "x"}, "outDir": "/o", "frequency": ["hourly", 1]})",
                "invalid type: string \"x\""},
        Refusal{"not_object", "42", "invalid type"}),
    [](const auto& info) { return info.param.name; });

TEST(Frequency, Describes) {
  EXPECT_EQ((Frequency{Frequency::Hourly{5}}).describe(), "every hour at :05");
  EXPECT_EQ((Frequency{Frequency::Daily{3, 0}}).describe(), "daily at 03:00");
  EXPECT_EQ((Frequency{Frequency::Weekly{1, 9, 30}}).describe(), "every Monday at 09:30");
  // Weekday 7 is still named Sunday here, though check_ranges refuses it.
  EXPECT_EQ((Frequency{Frequency::Weekly{7, 23, 59}}).describe(), "every Sunday at 23:59");
  // describe checks no ranges: 75 and 100 are printed as they stand, and two digits is a minimum
  // width, not a limit.
  EXPECT_EQ((Frequency{Frequency::Hourly{75}}).describe(), "every hour at :75");
  EXPECT_EQ((Frequency{Frequency::Daily{100, 5}}).describe(), "daily at 100:05");
}

TEST(Frequency, RangeCheckNamesTheField) {
  // The highest value allowed in each field: weekday 6, hour 23, minute 59.
  EXPECT_TRUE((Frequency{Frequency::Weekly{6, 23, 59}}).check_ranges().has_value());
  struct Case {
    Frequency f;
    std::string message;
  };
  // Each case is one past a limit with its other fields in range, so the message can only be about
  // the field it names.
  for (const auto& c : {Case{{Frequency::Hourly{60}}, "minute 60 is out of range 0 to 59"},
                        Case{{Frequency::Daily{24, 0}}, "hour 24 is out of range 0 to 23"},
                        Case{{Frequency::Weekly{7, 0, 0}}, "weekday 7 is out of range 0 to 6"}}) {
    auto st = c.f.check_ranges();
    ASSERT_FALSE(st.has_value()) << c.message;
    EXPECT_EQ(st.error().kind(), ErrorKind::invalid);
    EXPECT_EQ(st.error().chain(), c.message);
  }
}

TEST(Slug, DerivesIds) {
  EXPECT_EQ(slug("Weekly Shop Crawl"), "weekly-shop-crawl");
  // A run of other characters becomes one hyphen, and none is left at either end: ": " and " & "
  // each give one, the final "!" gives none.
  EXPECT_EQ(slug("  Blog: News & Updates!  "), "blog-news-updates");
  // Letters outside ASCII act as separators: "é Ü" collapses into one hyphen and "ï" gives
  // another.
  EXPECT_EQ(slug("Café Ünïcode"), "caf-n-code");
  // With no usable character left the id falls back to job, so it is never empty.
  EXPECT_EQ(slug(""), "job");
  EXPECT_EQ(slug("   "), "job");
  EXPECT_EQ(slug("!!!"), "job");
  EXPECT_EQ(slug("\xe3\x80\x80Shop\xe3\x80\x80"), "shop");  // ideographic spaces trimmed
}

TEST(JobId, Validation) {
  // Spaces around an id, single dots inside it and letters outside ASCII are all accepted, unlike
  // in a slug.
  for (std::string_view good : {"shop", " shop ", "café-ünï", "a.b", "100%"}) {
    EXPECT_TRUE(validate_id(good).has_value()) << good;
  }
  // The length is given because a plain C string would end at the NUL and leave just "a".
  const std::string nul("a\0b", 3);
  // An id becomes a file name, shop giving shop.json, so separators, double dots, a leading dot
  // and control characters are refused. So are bytes that are not UTF-8 and a length of 101, while
  // 100 still passes below.
  for (const std::string& bad : {std::string(""), std::string("a/b"), std::string("a\\b"), std::string(".."),
                                 std::string("a..b"), std::string(".hidden"), std::string("a\nb"),
                                 std::string("a\x7f"), nul, std::string(101, 'x'), std::string("\xff")}) {
    auto st = validate_id(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(st.error().kind(), ErrorKind::invalid);
    EXPECT_THAT(st.error().chain(), StartsWith("invalid job id"));
  }
  EXPECT_TRUE(validate_id(std::string(100, 'x')).has_value());
}

TEST(JobsFolder, FollowsXdgThenHomeThenUserDatabase) {
  pagewick_test::TempDir dir;
  ScopedEnv env;
  env.set("XDG_DATA_HOME", (dir.path() / "data").string());
  env.set("HOME", (dir.path() / "home").string());
  auto a = jobs_dir();
  ASSERT_TRUE(a.has_value()) << a.error().chain();
  EXPECT_EQ(*a, dir.path() / "data" / "Pagewick" / "schedules");
  // Asking for the folder also creates it.
  EXPECT_TRUE(fs::is_directory(*a));

  // The XDG rules allow absolute paths only, so a relative value counts as unset and HOME is used.
  env.set("XDG_DATA_HOME", "relative/ignored");
  auto b = jobs_dir();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, dir.path() / "home" / ".local" / "share" / "Pagewick" / "schedules");

  env.unset("XDG_DATA_HOME");
  env.unset("HOME");
  // USERPROFILE is used once HOME is unset.
  env.set("USERPROFILE", (dir.path() / "profile").string());
  auto c = jobs_dir();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, dir.path() / "profile" / ".local" / "share" / "Pagewick" / "schedules");

  // An empty HOME: the account's home, never a folder under the working
  // directory.
  env.set("HOME", "");
  auto home = home_dir();
  ASSERT_TRUE(home.has_value());
  EXPECT_TRUE(home->is_absolute()) << *home;
  // USERPROFILE is still set here, so an empty HOME is not the same as an unset one: it leads to
  // the account's home, not to this folder.
  EXPECT_NE(*home, dir.path() / "profile");
}

TEST(JobsFolder, ListsLoadableJsonFilesByName) {
  JobsHome home;
  // Listing before anything was saved gives an empty list, not an error, and leaves the folder in
  // place.
  auto empty = list();
  ASSERT_TRUE(empty.has_value()) << empty.error().chain();
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(fs::is_directory(home.jobs()));

  // File name and id are set separately, so a test can let them differ.
  auto put = [&](const std::string& file, const std::string& id, const std::string& name) {
    Job j = sample_job();
    j.id = id;
    j.name = name;
    write_file(home.jobs() / file, job_file_text(j));
  };
  put("a.json", "a", "beta");
  put("b.txt", "b", "b");
  put(".json", "dot", "dot");
  put("c.JSON", "c", "c");
  put("d.e.json", "d", "Alpha");
  put("weekly.json", "other", "alpha");
  write_file(home.jobs() / "x.json", "{ broken");
  auto jobs = list();
  ASSERT_TRUE(jobs.has_value()) << jobs.error().chain();
  std::vector<std::string> seen;
  for (const auto& j : *jobs) seen.push_back(j.name + "/" + j.id);
  // Skipped are the other extension, the bare .json, the upper-case .JSON and the broken file. The
  // order follows job names, not file names, or a.json would come first, and weekly.json is listed
  // although its id is other.
  EXPECT_THAT(seen, ElementsAre("Alpha/d", "alpha/other", "beta/a"));
}

TEST(JobsFolder, SaveReplacesWholeFileOwnerOnly) {
  JobsHome home;
  Job job = sample_job();
  const fs::path path = home.jobs() / "shop.json";
  fs::create_directories(home.jobs());
  // An existing file with other content and a looser mode: neither may survive the save.
  write_file(path, std::string(5000, 'x'));
  ::chmod(path.c_str(), 0644);
  auto saved = save(job);
  ASSERT_TRUE(saved.has_value()) << saved.error().chain();
  EXPECT_EQ(*saved, path);
  EXPECT_EQ(read_file(path), job_file_text(job));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A single entry in the folder means that only shop.json is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.jobs()), fs::directory_iterator()), 1) << "no temporary left";
  auto back = load(path);
  ASSERT_TRUE(back.has_value()) << back.error().chain();
  EXPECT_EQ(*back, job);

  // JSON text has to be UTF-8, so a path with a stray byte is refused rather than stored altered.
  job.out_dir = "/bad\xff";
  auto refused = save(job);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chain(), "path contains invalid UTF-8 characters");

  job.id = "../escape";
  EXPECT_FALSE(save(job).has_value());
  // Joined to the jobs folder, ../escape would name escape.json in the parent, so that is where a
  // stray file would show up.
  EXPECT_FALSE(fs::exists(home.jobs().parent_path() / "escape.json"));
}

TEST(JobsFolder, LoadErrorsNameTheFile) {
  JobsHome home;
  const fs::path missing = home.dir.path() / "nope.json";
  auto a = load(missing);
  ASSERT_FALSE(a.has_value());
  EXPECT_THAT(a.error().chain(), StartsWith("reading " + missing.string() + ": "));
  const fs::path latin1 = home.dir.path() / "l.json";
  // A lone 0xE9 byte is é in Latin-1 but not valid UTF-8, so the file exists and opens but can't
  // be taken as text. The error still names it.
  write_file(latin1, "{\"id\": \"\xe9\"}");
  auto b = load(latin1);
  ASSERT_FALSE(b.has_value());
  EXPECT_THAT(b.error().chain(), StartsWith("reading " + latin1.string()));
}

}  // namespace
}  // namespace pagewick_core::schedule
