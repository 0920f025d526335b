#pragma once
// Scheduled jobs and their files: a crawl configuration repeated hourly,
// daily or weekly, kept as one pretty-printed JSON file "<id>.json" in the
// jobs folder. Installing a job with the system's scheduler is
// schedule/agents.h; running one is schedule/run.h.
//
// Pure values and free functions; nothing is cached between calls, any
// thread may call. Two processes (the desktop and a scheduled run) may write
// one job file: each write replaces the whole file through a rename, so a
// reader sees the old or the new file, never half of one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "pagewick_core/config.h"
#include "pagewick_core/error.h"

namespace pagewick_core::schedule {

// When a job runs. The fields are stored as given (0 to 255); describe() and
// the agents take the weekday modulo 7 (0 is Sunday). check_ranges() is what
// refuses a time that no clock shows before it is installed.
struct Frequency {
  struct Hourly {
    std::uint8_t minute = 0;
    friend bool operator==(const Hourly&, const Hourly&) = default;
  };
  struct Daily {
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    friend bool operator==(const Daily&, const Daily&) = default;
  };
  struct Weekly {
    std::uint8_t weekday = 0;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    friend bool operator==(const Weekly&, const Weekly&) = default;
  };
  std::variant<Hourly, Daily, Weekly> when = Hourly{};

  // "every hour at :05", "daily at 03:00", "every Monday at 09:30".
  std::string describe() const;
  // Errors (invalid): "minute 75 is out of range 0 to 59" and the like for
  // the hour (0 to 23) and the weekday (0 to 6).
  Status check_ranges() const;

  friend bool operator==(const Frequency&, const Frequency&) = default;
};

// One scheduled job; the fields in the order the job file writes them.
struct Job {
  std::string id;
  std::string name;
  config::CrawlConfig config;
  std::string out_dir;
  Frequency frequency;
  std::vector<std::string> exports;  // "all_issues" or report ids
  std::uint32_t keep_last = 0;       // 0 keeps every run
  std::optional<std::string> last_run;    // YYYYMMDD-HHMM, UTC
  std::optional<std::string> last_error;  // the last run's full error text

  friend bool operator==(const Job&, const Job&) = default;
};

inline constexpr std::size_t kMaxIdBytes = 100;

// The id may name a file of the jobs folder: not empty, at most 100 bytes,
// no "/", "\", "..", control character or NUL, not starting with ".".
// Errors (invalid) say which rule the id breaks.
Status validate_id(std::string_view id);

// The jobs folder, created if missing. Linux: $XDG_DATA_HOME/Pagewick/schedules
// (an absolute XDG_DATA_HOME), else <home>/.local/share/Pagewick/schedules;
// macOS: <home>/Library/Application Support/Pagewick/schedules. The home is
// HOME when set and not empty, else USERPROFILE when HOME is unset, else the
// account's home directory from the user database. Errors: "no home
// directory", "creating <folder>: <cause>".
Result<std::filesystem::path> jobs_dir();
// The home folder as jobs_dir() finds it.
Result<std::filesystem::path> home_dir();

// The jobs folder joined with "<id>.json"; refuses an id validate_id refuses
// before touching anything.
Result<std::filesystem::path> job_path(std::string_view id);

// Every job file of the jobs folder ("*.json", not ".json") that loads,
// sorted stably by the bytes of the name; files that do not load are left out.
// Errors: those of jobs_dir(), and the I/O error when the folder cannot be
// listed.
Result<std::vector<Job>> list();

// Errors: "reading <path>: <cause>" (also for text that is not UTF-8), or
// the reader's error with " at line L column C".
Result<Job> load(const std::filesystem::path& path);

// Reads job file text: lenient about keys it does not know, strict about
// repeated keys, missing required ones and values out of their type's range.
Result<Job> parse_job(std::string_view text);
// The same rules over a parsed tree (command arguments).
Result<Job> job_from_json(const nlohmann::json& value);
// One job value of a document read with `r` (a command's arguments).
Result<Job> read_job(const config::json_read::Reader& r, config::json_read::View v);
// A frequency alone, as the commands read it (tree form).
Result<Frequency> frequency_from_json(const nlohmann::json& value);

// The whole job file text: two-space indentation, every key in order, no
// line feed at the end.
std::string job_file_text(const Job& job);
// The job in its command form (the same keys and order).
nlohmann::ordered_json to_json(const Job& job);

// Writes the job to job_path(job.id) and returns that path. Errors: those of
// job_path(), "path contains invalid UTF-8 characters" (out_dir), "writing
// <path>: <cause>".
Result<std::filesystem::path> save(const Job& job);
// The same to a given file: a temporary file beside it, mode 0600, flushed to
// disk, then renamed over the target, and the folder flushed: a crash or a
// power cut leaves the old file or the new one, whole.
Status save_to(const Job& job, const std::filesystem::path& path);

// An id made of a name: lower-case ASCII letters, digits and single inner
// hyphens; "job" when nothing is left.
std::string slug(std::string_view name);

}  // namespace pagewick_core::schedule
