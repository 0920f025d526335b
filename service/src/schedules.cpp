/*
 * Saves, lists, removes and runs crawl jobs by id, turning library errors into AppError values.
 * Saving settles the id, checks the configuration and finds the program path before the installer
 * is involved, so an early failure installs nothing. An immediate run loads the job, takes one of
 * kMaxRunsNow slots in the mutex-guarded runs_, and works on a detached thread that gives the slot
 * back and wakes wait_for_runs.
 */
#include "pagewick_service/schedules.h"

#include <exception>
#include <system_error>
#include <thread>

#include "pagewick_core/schedule/run.h"
#include "pagewick_core/text/chars.h"

namespace pagewick_service::misc {
namespace {

namespace fs = std::filesystem;
namespace schedule = pagewick_core::schedule;
using error::AppError;

AppError app_error(pagewick_core::Error&& e) { return AppError::from(std::move(e)); }

// A fresh id for a new job: the slug of its name, with "-2", "-3", … when a
// job file of that id exists already.
AppResult<std::string> fresh_id(const std::string& name) {
  // A long name must not give an id the jobs folder refuses; the slug is
  // ASCII, so any cut is a whole character.
  std::string base = schedule::slug(name);
  // Leaves six bytes for the suffix, of which the longest, "-9999", takes five. Dashes left at the
  // cut are dropped, so a base cut to "news-" gives "news-2" and not "news--2".
  if (base.size() > schedule::kMaxIdBytes - 6) {
    base.resize(schedule::kMaxIdBytes - 6);
    while (!base.empty() && base.back() == '-') base.pop_back();
  }
  for (int n = 1; n < 10000; ++n) {
    const std::string id = n == 1 ? base : base + "-" + std::to_string(n);
    auto path = schedule::job_path(id);
    if (!path.has_value()) return app_error(std::move(path).error());
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as taken.
    if (!fs::exists(fs::symlink_status(*path, ec))) return id;
  }
  return AppError::internal("no free job id for " + base);
}

}  // namespace

// Swallows every exception, since one leaving the thread's function would end the whole process
// through std::terminate.
void schedule_now_task(Job job) {
  try {
    (void)schedule::run_job(job);
  } catch (...) {
    // The run's only report is the job file; a throw has nowhere to go.
  }
}

Schedules::Schedules() : installer_(schedule::system_installer(runner_)) {}

Schedules::Schedules(std::unique_ptr<schedule::AgentInstaller> installer, fs::path executable)
    : installer_(std::move(installer)), executable_(std::move(executable)) {}

Schedules::~Schedules() = default;

AppResult<fs::path> Schedules::executable() {
  if (!executable_.empty()) return executable_;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return AppError::internal("locating the app binary: " + ec.message());
  return self;
}

AppResult<std::vector<Job>> Schedules::list_schedules() {
  auto jobs = schedule::list();
  if (!jobs.has_value()) return AppError::internal(std::move(jobs).error().chain());
  return std::move(jobs).value();
}

AppResult<std::string> Schedules::save_schedule(Job job) {
  if (pagewick_core::text::chars::trim_whitespace(job.id).empty()) {
    auto id = fresh_id(job.name);
    if (!id.has_value()) return std::move(id).error();
    job.id = std::move(id).value();
  }
  // Compiled only as a check: the result is dropped, and a failure is reported as invalid before
  // install runs.
  if (auto compiled = job.config.compile(); !compiled.has_value()) {
    return AppError::invalid(std::move(compiled).error().chain());
  }
  auto exe = executable();
  if (!exe.has_value()) return std::move(exe).error();
  const std::string program = pagewick_core::text::chars::to_valid_utf8(exe->string());
  auto done = schedule::install(job, {program, "--schedule-run"}, *installer_);
  if (!done.has_value()) return app_error(std::move(done).error());
  return std::move(done).value();
}

AppStatus Schedules::remove_schedule(const std::string& id) {
  auto done = schedule::remove(id, *installer_);
  if (!done.has_value()) return app_error(std::move(done).error());
  return {};
}

AppStatus Schedules::run_schedule_now(const std::string& id) {
  auto path = schedule::job_path(id);
  if (!path.has_value()) return app_error(std::move(path).error());
  std::error_code ec;
  // Checked apart from load so that an unknown id gives not_found, while a job file that fails to
  // load gives internal.
  if (!fs::exists(fs::symlink_status(*path, ec))) return AppError::not_found("no scheduled crawl has the id " + id);
  auto job = schedule::load(*path);
  if (!job.has_value()) return AppError::internal(std::move(job).error().chain());
  {
    std::lock_guard lock(runs_->mu);
    if (runs_->active >= kMaxRunsNow) {
      return AppError::busy(std::to_string(kMaxRunsNow) + " scheduled runs are going on already");
    }
    // Taken under the same lock as the check, so two callers cannot both get the last slot.
    ++runs_->active;
  }
  // Detached: nobody waits for a run-now, and the process may end under it.
  auto runs = runs_;
  try {
    std::thread([runs, job = std::move(job).value()]() mutable {
      schedule_now_task(std::move(job));
      std::lock_guard lock(runs->mu);
      --runs->active;
      runs->idle.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread started, so nothing else would give the slot back.
    std::lock_guard lock(runs_->mu);
    --runs_->active;
    return AppError::internal(std::string("starting the run: ") + e.what());
  }
  return {};
}

// Returns true at once when nothing is active, and false when the timeout passes with a run still
// going; it stops no run.
bool Schedules::wait_for_runs(std::chrono::milliseconds timeout) {
  std::unique_lock lock(runs_->mu);
  return runs_->idle.wait_for(lock, timeout, [&] { return runs_->active == 0; });
}

}  // namespace pagewick_service::misc
