#pragma once
// Installing scheduled jobs with the system's scheduler, so that runs happen
// while the application is closed: a launchd agent (a property list in
// ~/Library/LaunchAgents, loaded with launchctl) on macOS, a line of the
// user's crontab on Linux. Both start the program with "--schedule-run" and
// the job file at the job's times, writing to "pagewick-schedule.log" in the
// job's output folder.
//
// The texts (property list, crontab line, table edits) are pure functions.
// The installers reach their tools only through a platform::ProcessRunner,
// never a shell, each call with a time-out.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pagewick_core/error.h"
#include "pagewick_core/platform/runner.h"
#include "pagewick_core/schedule.h"

namespace pagewick_core::schedule {

inline constexpr std::string_view kLabelPrefix = "app.pagewick.job.";
inline constexpr std::string_view kLogFileName = "pagewick-schedule.log";
// How long one run of launchctl or crontab may take.
inline constexpr std::chrono::milliseconds kAgentToolTimeout{30000};

// "&", "<", ">" and the double quote as entities; the ampersand first.
std::string xml_escape(std::string_view text);

// The agent's whole property list, every line ending in a line feed.
std::string launchd_plist(std::string_view label, const std::vector<std::string>& program_arguments,
                          const Frequency& frequency, std::string_view log_path);

// The marker comment that ends a job's crontab line: " # pagewick-job:" and
// the id, with space, tab, "#", "%" and "\" written as \xHH so the marker is
// the line's last word and cron's "%" rule never sees the id.
std::string crontab_marker(std::string_view id);

// One crontab line (no line feed): the five time fields, the program and its
// arguments each in single quotes for the shell cron runs, the log appended
// with both streams, and the marker. "%", which cron would turn into a line
// break, is written "\%". Errors (invalid): a text holding a line break or
// NUL, which no crontab line can hold, and a command longer than cron's
// 1000-byte limit.
Result<std::string> crontab_line(std::string_view id, const std::vector<std::string>& program_arguments,
                                 const Frequency& frequency, std::string_view log_path);

// The table with the job's line replaced by `line` (in place of its first
// tagged line; at the end when it had none) or, when `line` is none, removed.
// Every other line is kept byte for byte; a table whose last line lacks its
// line feed gets one before an appended line.
std::string crontab_with_job(std::string_view table, std::string_view id, const std::optional<std::string>& line);
// Whether the table holds a line tagged with the id.
bool crontab_has_job(std::string_view table, std::string_view id);

// What an installer needs of a job.
struct AgentSpec {
  std::string id;
  std::vector<std::string> program_arguments;  // the job file path last
  Frequency frequency;
  std::string log_path;
};

class AgentInstaller {
 public:
  virtual ~AgentInstaller() = default;
  // Installs or replaces the job's agent; returns the confirmation text.
  virtual Result<std::string> install(const AgentSpec& spec) = 0;
  // Removes the job's agent; no agent is no error.
  virtual Status uninstall(std::string_view id) = 0;
  // Refuses (invalid) a spec that install() would refuse for its contents,
  // without touching anything, so a refused job leaves no file behind.
  virtual Status check(const AgentSpec&) const { return ok(); }
};

// launchd through launchctl. HOME locates ~/Library/LaunchAgents (read at
// each call). Thread-safe: holds only the runner.
class LaunchdInstaller final : public AgentInstaller {
 public:
  explicit LaunchdInstaller(platform::ProcessRunner& runner) : runner_(runner) {}
  // Errors: "no HOME", the file system's, "running launchctl: <cause>",
  // "launchctl load failed: <its standard error, trimmed>" (also when it
  // exits 0 but says the load failed). Returns "launchd agent <plist> (<when>)".
  Result<std::string> install(const AgentSpec& spec) override;
  Status uninstall(std::string_view id) override;

  // <HOME>/Library/LaunchAgents/<label>.plist. Errors: "no HOME".
  static Result<std::filesystem::path> plist_path(std::string_view id);

 private:
  platform::ProcessRunner& runner_;
};

// The user's crontab through the crontab tool: read whole with "crontab -l",
// written whole with "crontab -". Thread-safe: one read-modify-write at a
// time per installer (keep one per process).
class CrontabInstaller final : public AgentInstaller {
 public:
  explicit CrontabInstaller(platform::ProcessRunner& runner) : runner_(runner) {}
  // Errors: the line's, "reading the crontab: …", "writing the crontab: …"
  // (the tool's trimmed standard error when it fails or reports errors).
  // Returns "cron job <id> (<when>)".
  Result<std::string> install(const AgentSpec& spec) override;
  Status uninstall(std::string_view id) override;
  // The line's errors (line breaks, its length).
  Status check(const AgentSpec& spec) const override;

 private:
  Result<std::string> read_table();
  Status write_table(const std::string& table);

  platform::ProcessRunner& runner_;
  std::mutex mu_;  // serialises read-modify-write of the table
};

// The installer of this platform: launchd on macOS, the crontab elsewhere.
std::unique_ptr<AgentInstaller> system_installer(platform::ProcessRunner& runner);

// Saves the job, creates its output folder and installs its agent with
// program_arguments followed by the job file path. Refuses (invalid) a time
// outside the clock's range, and whatever the installer's check refuses,
// before anything is written. A failure after the save leaves the job file
// saved.
Result<std::string> install(const Job& job, const std::vector<std::string>& program_arguments,
                            AgentInstaller& agents);
// Removes the job's agent; refuses an id validate_id refuses.
Status uninstall(std::string_view id, AgentInstaller& agents);
// uninstall, then deletes the job file (none is no error). Runs and the log
// in the output folder stay.
Status remove(std::string_view id, AgentInstaller& agents);

}  // namespace pagewick_core::schedule
