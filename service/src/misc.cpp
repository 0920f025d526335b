/*
 * Reads and writes the settings as JSON and maintains the recent-crawl list. Both from_json and
 * from_json_text go through read_settings, which works from kSettingsFields: an entry pairs a key
 * with a lambda that parses the value into the record, and kRecentFields does the same for a
 * recent crawl. The to_json methods write the same keys by hand, so a new field must be added on
 * both sides to survive a save and load. with_remembered changes the list it is given and leaves
 * saving to its caller.
 */
#include "pagewick_service/misc.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "pagewick_core/config/json_read.h"

namespace pagewick_service::misc {

namespace {

using pagewick_core::Error;
using pagewick_core::Result;
using pagewick_core::Status;
using pagewick_core::config::json_read::Field;
using pagewick_core::config::json_read::Kind;
using pagewick_core::config::json_read::Reader;
using pagewick_core::config::json_read::View;
using OJson = nlohmann::ordered_json;

// Indexed by the enum's value for reading and writing alike, so the order must match Theme:
// read_enum turns a match at index 2, "system", into the enumerator with value 2.
constexpr std::array<std::string_view, 3> kThemes = {"light", "dark", "system"};
// Same rule as kThemes, for UpdateChannel.
constexpr std::array<std::string_view, 2> kChannels = {"stable", "beta"};

template <class T>
Status assign(Result<T> read, T& into) {
  // On failure the target keeps its earlier value and the error goes up to the caller.
  if (!read.has_value()) return std::move(read).error();
  into = std::move(read).value();
  return {};
}

// A signed 64-bit count: an integer of either sign within range, nothing else.
Result<std::int64_t> read_i64(const Reader& r, View v) {
  switch (v.kind()) {
    case Kind::missing: return r.syntax();
    case Kind::signed_int: return v.signed_value();
    case Kind::unsigned_int:
      // A non-negative number can arrive as unsigned, so it needs a range check before the cast:
      // 9223372036854775807 passes, 9223372036854775808 is refused instead of turning negative.
      if (v.unsigned_value() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(v.unsigned_value());
      }
      return r.at_value(v, "invalid value: " + pagewick_core::config::json_read::describe(v) + ", expected i64");
    default: return r.invalid_type(v, "i64");
  }
}

Result<std::filesystem::path> read_path(const Reader& r, View v) {
  auto s = r.string(v);
  if (!s.has_value()) return std::move(s).error();
  return std::filesystem::path(std::move(s).value());
}

const std::array<Field<RecentCrawl>, 7> kRecentFields = {{
    {"path", true,
     [](const Reader& r, View v, RecentCrawl& c) { return assign(read_path(r, v), c.path); }},
    {"domain", true, [](const Reader& r, View v, RecentCrawl& c) { return assign(r.string(v), c.domain); }},
    {"finishedAt", false,
     [](const Reader& r, View v, RecentCrawl& c) -> Status {
       // An explicit null clears the value, matching what to_json writes for an empty optional.
       if (v.kind() == Kind::null) {
         c.finished_at.reset();
         return {};
       }
       auto n = read_i64(r, v);
       if (!n.has_value()) return std::move(n).error();
       c.finished_at = *n;
       return {};
     }},
    {"urlCount", true,
     [](const Reader& r, View v, RecentCrawl& c) { return assign(read_i64(r, v), c.url_count); }},
    {"issueCount", true,
     [](const Reader& r, View v, RecentCrawl& c) { return assign(read_i64(r, v), c.issue_count); }},
    {"partial", false,
     [](const Reader& r, View v, RecentCrawl& c) -> Status {
       if (v.kind() == Kind::null) {
         c.partial.reset();
         return {};
       }
       auto s = r.string(v);
       if (!s.has_value()) return std::move(s).error();
       c.partial = std::move(s).value();
       return {};
     }},
    {"urlsLeft", false,
     [](const Reader& r, View v, RecentCrawl& c) { return assign(read_i64(r, v), c.urls_left); }},
}};

// The 7 in the text is written by hand and has to be kept in step with the size of kRecentFields.
Result<RecentCrawl> read_recent(const Reader& r, View v) {
  return pagewick_core::config::json_read::read_record(r, v, kRecentFields, "RecentCrawl",
                                                       "struct RecentCrawl with 7 elements", RecentCrawl{});
}

template <class E, std::size_t N>
Status read_enum(const Reader& r, View v, const std::array<std::string_view, N>& names, E& into) {
  auto index = pagewick_core::config::json_read::read_name(r, v, names);
  if (!index.has_value()) return std::move(index).error();
  // The index found in names becomes the enumerator unchecked, so names must list the values of E
  // from 0 without gaps.
  into = static_cast<E>(*index);
  return {};
}

const std::array<Field<Settings>, 6> kSettingsFields = {{
    {"defaultConfig", false,
     [](const Reader& r, View v, Settings& s) {
       return assign(pagewick_core::config::CrawlConfig::read(r, v), s.default_config);
     }},
    {"theme", false, [](const Reader& r, View v, Settings& s) { return read_enum(r, v, kThemes, s.theme); }},
    {"crawlDirectory", false,
     [](const Reader& r, View v, Settings& s) -> Status {
       if (v.kind() == Kind::null) {
         s.crawl_directory.reset();
         return {};
       }
       auto p = read_path(r, v);
       if (!p.has_value()) return std::move(p).error();
       s.crawl_directory = std::move(p).value();
       return {};
     }},
    {"updateChannel", false,
     [](const Reader& r, View v, Settings& s) { return read_enum(r, v, kChannels, s.update_channel); }},
    {"crashReporting", false,
     [](const Reader& r, View v, Settings& s) { return assign(r.boolean(v), s.crash_reporting); }},
    {"recent", false,
     [](const Reader& r, View v, Settings& s) {
       return assign(r.list<RecentCrawl>(v, [&](View e) { return read_recent(r, e); }), s.recent);
     }},
}};

Result<Settings> read_settings(const Reader& r, View v) {
  return pagewick_core::config::json_read::read_record(r, v, kSettingsFields, "Settings", "", Settings{});
}

}  // namespace

// Precondition: theme is a declared enumerator. The array index is not checked, so a value cast
// from elsewhere could read past the table.
std::string_view to_string(Theme theme) { return kThemes[static_cast<std::size_t>(theme)]; }
std::string_view to_string(UpdateChannel channel) { return kChannels[static_cast<std::size_t>(channel)]; }

OJson RecentCrawl::to_json() const {
  OJson j;
  j["path"] = path.string();
  j["domain"] = domain;
  j["finishedAt"] = finished_at ? OJson(*finished_at) : OJson(nullptr);
  j["urlCount"] = url_count;
  j["issueCount"] = issue_count;
  j["partial"] = partial ? OJson(*partial) : OJson(nullptr);
  j["urlsLeft"] = urls_left;
  return j;
}

OJson Settings::to_json() const {
  OJson j;
  j["defaultConfig"] = default_config.to_json_value();
  j["theme"] = misc::to_string(theme);
  j["crawlDirectory"] = crawl_directory ? OJson(crawl_directory->string()) : OJson(nullptr);
  j["updateChannel"] = misc::to_string(update_channel);
  j["crashReporting"] = crash_reporting;
  OJson list = OJson::array();
  for (const RecentCrawl& r : recent) list.push_back(r.to_json());
  j["recent"] = std::move(list);
  return j;
}

std::string Settings::to_json_pretty() const {
  // Paths are bytes on Linux; text that is not UTF-8 is written as U+FFFD
  // rather than failing the whole file.
  return to_json().dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Takes JSON that is already parsed, so there is no syntax error left to report, unlike in
// from_json_text.
Result<Settings> Settings::from_json(const nlohmann::json& value) {
  return read_settings(Reader::tree(), View(value));
}

Result<Settings> Settings::from_json_text(std::string_view text) {
  const auto doc = pagewick_core::config::json_read::TextDocument::parse(text);
  const Reader r = Reader::text(doc);
  auto settings = read_settings(r, View(doc.root));
  // A fault in the value comes first; then whatever follows it.
  if (settings.has_value() && doc.syntax_error) return r.syntax();
  return settings;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Component by component, ignoring empty ones (a doubled or trailing
  // separator); "." and ".." are kept, as they may name other files
  // through links.
  auto parts = [](const std::filesystem::path& p) {
    // "/a//b/" and "/a/b" both give "/", "a", "b" and so match; "/a/./b" keeps its "." and does
    // not. Just the text is compared: the disk is not asked, so the files need not exist, and
    // letter case counts.
    std::vector<std::string> out;
    for (const auto& part : p) {
      const std::string s = part.string();
      if (!s.empty()) out.push_back(s);
    }
    return out;
  };
  return parts(a) == parts(b);
}

std::vector<RecentCrawl> with_remembered(std::vector<RecentCrawl> list, RecentCrawl entry) {
  // Removed before the insert, or the new entry would match its own path and go too. With A, B, C
  // stored, remembering B gives B, A, C, with the new figures for B.
  std::erase_if(list, [&](const RecentCrawl& r) { return same_path(r.path, entry.path); });
  list.insert(list.begin(), std::move(entry));
  // New entries go in at the front, so the cut drops those remembered longest ago.
  if (list.size() > kMaxRecentCrawls) list.resize(kMaxRecentCrawls);
  return list;
}

}  // namespace pagewick_service::misc
