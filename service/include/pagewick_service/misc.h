#pragma once
// The application settings and the recent-crawls list they carry, with their
// JSON form (the settings file "settings.json" and the get_settings and
// set_settings commands).
//
// Plain values; any thread. The application state keeps the one current
// record (state.h: settings, set_settings, load_settings, remember_crawl).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pagewick_core/config.h"
#include "pagewick_core/error.h"

namespace pagewick_service::misc {

// Written "light", "dark", "system".
enum class Theme : std::uint8_t { Light, Dark, System };
// Written "stable", "beta".
enum class UpdateChannel : std::uint8_t { Stable, Beta };

std::string_view to_string(Theme theme);
std::string_view to_string(UpdateChannel channel);

// At most this many recent crawls after a crawl is remembered.
inline constexpr std::size_t kMaxRecentCrawls = 12;

// One finished crawl on the home screen's list.
struct RecentCrawl {
  std::filesystem::path path;  // the crawl file as it was opened
  std::string domain;          // host of a start URL; may be empty
  std::optional<std::int64_t> finished_at;  // Unix seconds; none when the file has none
  std::int64_t url_count = 0;    // internal URLs
  std::int64_t issue_count = 0;  // issue rows
  // Why the crawl is partial ("stopped", "interrupted", "failed",
  // "urlLimit"), with the URLs it left; none for a whole crawl.
  std::optional<std::string> partial;
  std::int64_t urls_left = 0;

  // {"path", "domain", "finishedAt", "urlCount", "issueCount", "partial"
  // (null for a whole crawl), "urlsLeft"}. Entries written before the last
  // two existed read as whole crawls.
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const RecentCrawl&, const RecentCrawl&) = default;
};

struct Settings {
  pagewick_core::config::CrawlConfig default_config;  // "defaultConfig"
  Theme theme = Theme::System;                        // "theme"
  std::optional<std::filesystem::path> crawl_directory;  // "crawlDirectory"
  UpdateChannel update_channel = UpdateChannel::Stable;  // "updateChannel"
  bool crash_reporting = true;                           // "crashReporting"
  std::vector<RecentCrawl> recent;                       // "recent", newest first

  // The keys in that order; "defaultConfig" in the configuration's own form.
  nlohmann::ordered_json to_json() const;
  // The settings file's text: two-space indentation, no newline at the end.
  std::string to_json_pretty() const;

  // Reads a parsed tree (the set_settings argument). Missing keys take their
  // defaults; unknown keys are skipped; types are exact. Errors carry the
  // JSON reader's wording ("invalid type: ..., expected struct Settings").
  static pagewick_core::Result<Settings> from_json(const nlohmann::json& value);
  // Reads text: one value, nothing after it but white space; a key given
  // twice in one object is refused. Errors end with " at line L column C".
  static pagewick_core::Result<Settings> from_json_text(std::string_view text);

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Whether two paths name the same crawl: equal component by component, so a
// doubled or trailing separator makes no difference; case matters.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The list after remembering `entry`: every entry with its path removed,
// `entry` first, cut to kMaxRecentCrawls.
std::vector<RecentCrawl> with_remembered(std::vector<RecentCrawl> list, RecentCrawl entry);

}  // namespace pagewick_service::misc
