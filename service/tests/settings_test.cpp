/*
 * Tests how an AppState keeps the user's settings and the list of recent crawls, in memory and in
 * settings.json. The fixture points a state at a folder that does not exist yet; a save creates it
 * and replaces the file, and load_settings is the separate step that reads the file back. Tests of
 * a restart therefore build a second state over the same folder and load it. Settings and recent
 * list share one file but change by different routes: set_settings leaves the list alone, and
 * remember_crawl and forget_recent_crawl edit it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "pagewick_service/misc.h"
#include "pagewick_service/state.h"
#include "support/temp_dir.h"
#include "support/fixtures.h"
#include "support/kill_loop.h"

namespace pagewick_service::state {
namespace {

using misc::Theme;
using misc::UpdateChannel;
using pagewick_test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using pagewick_test::read_file;
// Replaces what the file held. The stream is a temporary, so it is flushed and closed by the end
// of the statement and the file can be read at once. Binary mode keeps line ends and invalid bytes
// as given.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, so the result compares directly
  // with 0600.
  return st.st_mode & 0777;
}
RecentCrawl recent(std::string path, std::int64_t urls = 1) {
  return RecentCrawl{std::move(path), "a.test", std::nullopt, urls, 0};
}
// Names without their folder, sorted because directory_iterator promises no order.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class SettingsTest : public ::testing::Test {
 protected:
  // A state whose configuration folder is (a folder to be made under) the temp dir.
  AppState fresh_state() {
    // Nothing is read here: the state starts with the defaults until load_settings is called.
    auto app = AppState::create();
    app->set_config_dir(config_dir_);
    return app;
  }

  TempDir dir_;
  // Two levels below the temp dir, neither of which exists, so a successful save proves that the
  // missing parents are made as well.
  std::filesystem::path config_dir_ = dir_.path() / "config" / "app";
  std::filesystem::path file_ = config_dir_ / "settings.json";
  // The initialiser calls fresh_state, which reads config_dir_, so this member has to stay below
  // it.
  AppState app_ = fresh_state();
};

TEST_F(SettingsTest, SettingsSurviveARestart) {
  Settings s;
  s.theme = Theme::Dark;
  s.crawl_directory = "/crawls/here";
  s.update_channel = UpdateChannel::Beta;
  s.crash_reporting = false;
  s.default_config.concurrency = 3;
  s.default_config.ai.api_key = "secret";
  ASSERT_TRUE(app_->set_settings(s).has_value());
  ASSERT_TRUE(app_->remember_crawl(RecentCrawl{"/crawls/a.crawl", "a.test", 1700000000, 12, 3, "stopped", 40}).has_value());

  auto restarted = fresh_state();
  restarted->load_settings();
  Settings expected = s;
  // The crawl was remembered after s was saved, so the expected record is s plus that one entry,
  // with every field given a value of its own to catch a swapped or dropped one.
  expected.recent = {RecentCrawl{"/crawls/a.crawl", "a.test", 1700000000, 12, 3, "stopped", 40}};
  EXPECT_EQ(restarted->settings(), expected);
}

TEST_F(SettingsTest, TheFileIsPrettyPrivateAndReplacedWhole) {
  std::filesystem::create_directories(config_dir_);
  // An existing file that others may read is put in place first; the mode found after the save
  // then comes from the save and not from creating a new file.
  write_file(file_, "{}");
  ::chmod(file_.c_str(), 0644);
  ASSERT_TRUE(app_->set_settings(Settings{}).has_value());

  const std::string text = read_file(file_);
  // Two spellings meet in the file: the settings' own keys are in camel case, while the crawl
  // configuration inside keeps its snake case.
  EXPECT_THAT(text, StartsWith("{\n  \"defaultConfig\": {\n    \"start_urls\": [],"));
  EXPECT_THAT(text, HasSubstr("\n  \"theme\": \"system\",\n  \"crawlDirectory\": null,\n"
                              "  \"updateChannel\": \"stable\",\n  \"crashReporting\": true,\n"
                              "  \"recent\": []\n}"));
  EXPECT_EQ(text.back(), '}') << "no newline after the last brace";
  EXPECT_EQ(mode_of(file_), 0600u) << "it may hold an AI key";
  EXPECT_EQ(files_in(config_dir_), std::vector<std::filesystem::path>{"settings.json"})
      << "no temporary file left behind";
}

// A process killed while it saves leaves the old file or the new one, whole
// (each text well over a page, so a torn write would show).
TEST_F(SettingsTest, AKillDuringASaveLeavesTheOldOrTheNewFile) {
  // The two records differ in theme and in length. Each pattern has 21 characters, so the lists
  // alone take at least 8,400 and 14,700 bytes, and a mixture of both files could equal neither
  // record.
  Settings a, b;
  a.theme = Theme::Dark;
  b.theme = Theme::Light;
  a.default_config.exclude_patterns.assign(400, "^https://a\\.test/old/");
  b.default_config.exclude_patterns.assign(700, "^https://b\\.test/new/");
  // Even rounds save a and odd ones b, so a save normally replaces the other record instead of
  // writing the same text again.
  pagewick_test::kill_during_saves(
      12, 37, [&](std::uint64_t i) { (void)app_->set_settings(i % 2 ? b : a); },
      [&] {
        auto read = Settings::from_json_text(read_file(file_));
        // A torn file would fail to parse here; the comparison below also catches one that parses
        // but mixes the two.
        ASSERT_TRUE(read.has_value()) << read.error().chain();
        EXPECT_TRUE(*read == a || *read == b);
      });
}

TEST_F(SettingsTest, WithoutAFolderNothingIsWritten) {
  // Made without set_config_dir, unlike app_. Saving and remembering still succeed and take effect
  // in memory.
  auto app = AppState::create();
  Settings s;
  s.theme = Theme::Light;
  ASSERT_TRUE(app->set_settings(s).has_value());
  ASSERT_TRUE(app->remember_crawl(recent("/a.crawl")).has_value());
  EXPECT_EQ(app->settings().theme, Theme::Light);
  EXPECT_EQ(app->settings_path(), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(SettingsTest, FilesThatReadLoadWithDefaultsForWhatIsMissing) {
  struct Case {
    const char* name;
    const char* text;
    Theme theme;
  };
  // Missing keys take their defaults and unknown ones are skipped. In the last case finishedAt is
  // optional, so its absence does not make the file unreadable.
  const Case cases[] = {
      {"empty object", "{}", Theme::System},
      {"one key", R"({"theme": "dark"})", Theme::Dark},
      {"an unknown key", R"({"theme": "light", "windowSize": [1, 2]})", Theme::Light},
      {"white space after the value", "{\"theme\": \"dark\"}\n\t \r\n", Theme::Dark},
      {"a recent entry without finishedAt",
       R"({"recent": [{"path": "/a.crawl", "domain": "", "urlCount": 1, "issueCount": 0}]})", Theme::System},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(config_dir_);
    write_file(file_, c.text);
    auto app = fresh_state();
    app->load_settings();
    EXPECT_EQ(app->settings().theme, c.theme) << c.name;
    EXPECT_EQ(app->settings().default_config, pagewick_core::config::CrawlConfig{}) << c.name;
    // No second file means that the text was accepted and not set aside as corrupt.
    EXPECT_EQ(files_in(config_dir_), std::vector<std::filesystem::path>{"settings.json"}) << c.name;
  }
}

// A file that does not read is kept aside instead of being replaced by the
// defaults at the next save, so nothing the user had is lost.
TEST_F(SettingsTest, AFileThatDoesNotReadIsKeptAsideAndTheDefaultsUsed) {
  // One kind of damage each: a variant in the wrong case, null for a boolean, a missing urlCount,
  // text after the value, a repeated key, bytes that are not UTF-8 and a negative number. A single
  // bad field rejects the whole file, so even a readable theme falls back to its default.
  const char* cases[] = {
      R"({"theme": "Dark"})",
      R"({"crashReporting": null})",
      R"({"recent": [{"path": "/a.crawl", "domain": "", "issueCount": 0}]})",
      R"({"theme": "dark"} x)",
      R"({"theme": "dark", "theme": "light"})",
      "{\"crawlDirectory\": \"\xff\xfe\"}",
      R"({"defaultConfig": {"concurrency": -1}})",
  };
  for (const char* text : cases) {
    // Clears the file kept by the case before, otherwise the count of one below would not hold.
    std::filesystem::remove_all(config_dir_);
    std::filesystem::create_directories(config_dir_);
    write_file(file_, text);
    auto app = fresh_state();
    app->load_settings();
    EXPECT_EQ(app->settings(), Settings{}) << text;
    // The file is moved and not copied, so the old name is free for the next save.
    EXPECT_FALSE(std::filesystem::exists(file_)) << text;
    auto files = files_in(config_dir_);
    ASSERT_EQ(files.size(), 1u) << text;
    EXPECT_THAT(files[0].string(), StartsWith("settings.json.corrupt-")) << text;
    EXPECT_EQ(read_file(config_dir_ / files[0]), text);

    ASSERT_TRUE(app->set_settings(Settings{}).has_value());
    EXPECT_EQ(read_file(config_dir_ / files[0]), text) << "the next save leaves the kept file alone";
  }
}

TEST_F(SettingsTest, AMissingFileLeavesTheDefaultsAndWritesNothing) {
  app_->load_settings();
  EXPECT_EQ(app_->settings(), Settings{});
  // Loading must not create the folder as a side effect.
  EXPECT_FALSE(std::filesystem::exists(config_dir_));
}

TEST_F(SettingsTest, AFileThatCannotBeWrittenIsAnIoErrorAfterTheRecordChanged) {
  std::filesystem::create_directories(config_dir_.parent_path());
  // A regular file where the folder belongs makes creating it fail whatever rights the test runs
  // with, which removing write permission would not do for root.
  write_file(config_dir_, "a file where the folder should be");
  Settings s;
  s.theme = Theme::Dark;
  auto saved = app_->set_settings(s);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().code, error::AppError::kIo);
  EXPECT_FALSE(saved.error().message.empty());
  // The record in memory changes before the file is written and is not rolled back, so a caller
  // that gets the error still sees the new theme.
  EXPECT_EQ(app_->settings().theme, Theme::Dark);
}

// A settings screen saves the whole record it loaded when it opened; the
// recent crawls in it may be older than the service's own list.
TEST_F(SettingsTest, SavingSettingsKeepsTheServicesRecentList) {
  ASSERT_TRUE(app_->remember_crawl(recent("/old.crawl")).has_value());
  ASSERT_TRUE(app_->remember_crawl(recent("/forgotten.crawl")).has_value());
  // A copy of the record as it is now, holding both crawls; the two calls below make its list out
  // of date.
  Settings loaded_by_screen = app_->settings();

  ASSERT_TRUE(app_->remember_crawl(recent("/finished-since.crawl")).has_value());
  ASSERT_TRUE(app_->forget_recent_crawl("/forgotten.crawl").has_value());
  loaded_by_screen.theme = Theme::Dark;
  ASSERT_TRUE(app_->set_settings(loaded_by_screen).has_value());

  std::vector<std::filesystem::path> paths;
  for (const auto& r : app_->settings().recent) paths.push_back(r.path);
  // Taking over the screen's list would bring back the forgotten crawl and lose the one finished
  // since; just the theme may come from it.
  EXPECT_EQ(paths, (std::vector<std::filesystem::path>{"/finished-since.crawl", "/old.crawl"}));
  EXPECT_EQ(app_->settings().theme, Theme::Dark);
}

TEST_F(SettingsTest, RecentCrawlsAreNewestFirstUniqueAndAtMostTwelve) {
  // Thirteen crawls, c0 to c12, for twelve places: c0 falls out, leaving c12 at the front and c1
  // at the back.
  for (int i = 0; i < 13; ++i) ASSERT_TRUE(app_->remember_crawl(recent("/c" + std::to_string(i) + ".crawl")).has_value());
  auto list = app_->settings().recent;
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list.front().path, "/c12.crawl");
  EXPECT_EQ(list.back().path, "/c1.crawl") << "the oldest went";

  // The same file, spelled with a doubled separator, moves to the front
  // with its new counts; a path differing in case is another crawl.
  ASSERT_TRUE(app_->remember_crawl(recent("//c5.crawl", 99)).has_value());
  list = app_->settings().recent;
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list.front().url_count, 99);
  // same_path treats "//c5.crawl" and "/c5.crawl" as one file, so a count of 1 shows that the
  // older entry was replaced and not joined by a second.
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& r) { return misc::same_path(r.path, "/c5.crawl"); }), 1);
  ASSERT_TRUE(app_->remember_crawl(recent("/C5.crawl")).has_value());
  list = app_->settings().recent;
  EXPECT_EQ(list[0].path, "/C5.crawl");
  // The new entry pushed the one with 99 URLs from first to second place, so the two were not
  // merged.
  EXPECT_EQ(list[1].url_count, 99);
}

TEST_F(SettingsTest, ALongerListLoadedFromTheFileIsCutAtTheNextRemember) {
  Settings s;
  for (int i = 0; i < 15; ++i) s.recent.push_back(recent("/c" + std::to_string(i) + ".crawl"));
  std::filesystem::create_directories(config_dir_);
  write_file(file_, s.to_json_pretty());
  app_->load_settings();
  // Loading keeps all 15 entries; the limit is applied when a crawl is remembered, where 15 and
  // the new one are cut to 12.
  EXPECT_EQ(app_->settings().recent.size(), 15u);
  ASSERT_TRUE(app_->remember_crawl(recent("/new.crawl")).has_value());
  EXPECT_EQ(app_->settings().recent.size(), 12u);
}

TEST(SettingsJsonTest, ReadingErrorsUseTheReadersWording) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The messages are matched as parts of the error chain, since the reader may add the place of
  // the error around them. In the third case an entry is written as an array of four values where
  // seven belong.
  const Case cases[] = {
      {R"({"theme": "Dark"})", "unknown variant `Dark`"},
      {R"({"crashReporting": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"recent": [["/a", "", null, 1]]})", "expected struct RecentCrawl with 7 elements"},
      {R"({"recent": [{"path": "/a", "domain": "", "urlCount": 1.5, "issueCount": 0}]})", "expected i64"},
      {R"("settings")", "expected struct Settings"},
  };
  for (const auto& c : cases) {
    auto read = Settings::from_json(nlohmann::json::parse(c.json));
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_THAT(read.error().chain(), HasSubstr(c.message)) << c.json;
  }
  // A record may also be written as an array, its values taken by position: {} is the crawl
  // configuration and the second element the theme. A variant may likewise be an object with its
  // name as the key and null as the value. The fields after the end of the array keep their
  // defaults.
  auto array_form = Settings::from_json(nlohmann::json::parse(R"([{}, {"dark": null}])"));
  ASSERT_TRUE(array_form.has_value()) << array_form.error().chain();
  EXPECT_EQ(array_form->theme, Theme::Dark);
}

}  // namespace
}  // namespace pagewick_service::state
