#pragma once
// The scheduled jobs as the schedules screen sees them: list, save (with its
// agent), remove, and run one at once in the background (the run-now task).
// These work on the jobs folder, the agents and the output folders only; no
// field of the application state is read or changed, and a run-now takes no
// running slot and sends no event.
//
// Thread-safe: the commands call a Schedules concurrently; the installer
// serialises its own table edits.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pagewick_core/platform/runner.h"
#include "pagewick_core/schedule.h"
#include "pagewick_core/schedule/agents.h"
#include "pagewick_service/error.h"

namespace pagewick_service::misc {

using error::AppResult;
using error::AppStatus;
using pagewick_core::schedule::Job;

// Runs the job once as a scheduled run would and drops the outcome: what it
// did shows only in the output folder and the job file. Never throws.
void schedule_now_task(Job job);

// How many run-now tasks may run at once; more are refused as busy rather
// than piling up threads.
inline constexpr std::size_t kMaxRunsNow = 8;

class Schedules {
 public:
  // The system's installer over a real runner; the program path of the
  // agents is this executable's own.
  Schedules();
  // For tests: another installer and program path.
  Schedules(std::unique_ptr<pagewick_core::schedule::AgentInstaller> installer, std::filesystem::path executable);
  Schedules(const Schedules&) = delete;
  Schedules& operator=(const Schedules&) = delete;
  // Waits for no run: runs still going are cut off with the process.
  ~Schedules();

  // Every loadable job, by name. Errors (internal): no home, the folder.
  AppResult<std::vector<Job>> list_schedules();
  // Saves and installs the job and answers the installer's confirmation. A
  // blank id is derived from the name, and made unique ("-2", "-3", ...)
  // so a new job never takes an existing one's file. Errors: "invalid" for
  // an id or a time that cannot be scheduled, "internal" for everything else
  // (the configuration's compile error, "locating the app binary: …", the
  // installer's).
  AppResult<std::string> save_schedule(Job job);
  // Removes the agent and the job file; an unknown id is no error.
  AppStatus remove_schedule(const std::string& id);
  // Loads the job and starts its run without waiting for it. Errors
  // (internal): the job file's; busy when kMaxRunsNow runs are going on.
  AppStatus run_schedule_now(const std::string& id);

  // For tests: waits until no run-now task is going on; false at the deadline.
  bool wait_for_runs(std::chrono::milliseconds timeout);

 private:
  struct Runs {
    std::mutex mu;
    std::condition_variable idle;
    std::size_t active = 0;  // guarded by mu
  };

  AppResult<std::filesystem::path> executable();

  pagewick_core::platform::SystemRunner runner_;
  std::unique_ptr<pagewick_core::schedule::AgentInstaller> installer_;
  std::filesystem::path executable_;  // empty: this process's own, found at each save
  // Shared with the detached tasks, which may outlive this object.
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
};

}  // namespace pagewick_service::misc
