/*
 * Carries out one run of a job: claims a new crawl file named after the job id and the UTC minute,
 * crawls into it, writes the CSV exports to a folder beside it, then prunes old runs and records
 * the outcome in the job file. run_job drives these steps, and a failure after the output folder
 * exists skips the remaining work but not the bookkeeping. File names tie the runs together:
 * run_paths and claim_run build them, run_key parses them and prune sorts by them, so their format
 * must change in all of these at once.
 */
#include "pagewick_core/schedule/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <tuple>
#include <vector>

#include "pagewick_core/crawler/control.h"
#include "pagewick_core/events.h"
#include "pagewick_core/exports.h"
#include "pagewick_core/exports/csv.h"
#include "pagewick_core/exports/reports.h"
#include "pagewick_core/pipeline.h"
#include "pagewick_core/storage/db.h"
#include "pagewick_core/text/chars.h"

namespace pagewick_core::schedule {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRunExtension = ".crawl";
// Runs of one job within one minute beyond this many are refused rather than
// searched for a free name forever.
constexpr int kMaxRunsPerMinute = 1000;

std::string path_text(const fs::path& p) { return text::chars::to_valid_utf8(p.string()); }

// Fills with leading zeros but does not cut: pad(7, 2) gives "07", and pad(12345, 4) stays
// "12345".
std::string pad(std::int64_t v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
  return s;
}

bool all_digits(std::string_view s) {
  // Empty text is refused, so a name that ends in a bare dash, such as
  // "blog-20240305-0730-.crawl", is not a run.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// How a run's name sorts: by its timestamp, then by its suffix (none first).
using RunKey = std::tuple<std::size_t, std::string, std::uint64_t>;

// The run key of a file name of this job, if it is one: "<id>-" then the
// timestamp (a date of at least eight digits, "-", four digits), an optional
// "-<n>", and ".crawl".
std::optional<RunKey> run_key(std::string_view name, std::string_view id) {
  if (!name.ends_with(kRunExtension)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - kRunExtension.size());
  // The dash must follow the id directly, so "newsroom-20240305-0730.crawl" is no run of "news". A
  // file of job "news-daily" gets past this test but fails below, where "daily" is not a date.
  if (stem.size() <= id.size() + 1 || !stem.starts_with(id) || stem[id.size()] != '-') return std::nullopt;
  std::string_view rest = stem.substr(id.size() + 1);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view date = rest.substr(0, dash);
  rest.remove_prefix(dash + 1);
  if (date.size() < 8 || !all_digits(date) || rest.size() < 4 || !all_digits(rest.substr(0, 4))) return std::nullopt;
  const std::string_view time = rest.substr(0, 4);
  rest.remove_prefix(4);
  std::uint64_t suffix = 0;
  if (!rest.empty()) {
    // The dash and at most nine digits, so stoull cannot overflow and throw.
    if (rest[0] != '-' || rest.size() > 10 || !all_digits(rest.substr(1))) return std::nullopt;
    suffix = std::stoull(std::string(rest.substr(1)));
  }
  // "blog-20240305-0730-2.crawl" with id "blog" gives {8, "202403050730", 2}. The date's length
  // leads because, compared as text, "100000101" would sort before "99991231".
  return RunKey{date.size(), std::string(date) + std::string(time), suffix};
}

// Judges the entry itself: a link counts even when its target is gone, while a directory that has
// a run's name does not.
bool is_file_or_link(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && (fs::is_regular_file(st) || fs::is_symlink(st));
}

// Removes a run: its file, its WAL companions and its folder. Errors are
// ignored: a run without a folder is normal.
void remove_run(const fs::path& file) {
  std::error_code ec;
  for (const char* companion : {"", "-wal", "-shm"}) {
    const fs::path p = file.string() + companion;
    if (is_file_or_link(p)) fs::remove(p, ec);
  }
  fs::path folder = file;
  folder.replace_extension();
  const auto st = fs::symlink_status(folder, ec);
  if (ec) return;
  // A link in place of the folder is removed as a link, and what it points to stays.
  if (fs::is_symlink(st)) {
    fs::remove(folder, ec);
  } else if (fs::is_directory(st)) {
    fs::remove_all(folder, ec);  // does not follow links inside
  }
}

// Creates the run file exclusively, so two runs in one minute (a scheduled
// start and a run-now, or two processes) never share a crawl file: the
// second takes "<stem>-2", then "-3" and so on.
Result<RunPaths> claim_run(const Job& job, const std::string& stamp) {
  const RunPaths base = run_paths(job, stamp);
  for (int n = 1; n <= kMaxRunsPerMinute; ++n) {
    RunPaths candidate = base;
    if (n > 1) {
      const fs::path dir = base.folder.parent_path();
      // Built on the folder's name, which has no extension, so the number lands before ".crawl",
      // where run_key expects it.
      const std::string stem = base.folder.filename().string() + "-" + std::to_string(n);
      candidate = {dir / (stem + std::string(kRunExtension)), dir / stem};
    }
    // O_EXCL makes the test for the name and its creation one step. The empty file left behind is
    // the claim.
    const int fd = ::open(candidate.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    // Only a taken name leads on to the next number. Other errors, such as missing rights, would
    // repeat for each name and end the search at once.
    if (errno != EEXIST) {
      return Error::io(std::strerror(errno)).context("creating crawl file " + path_text(candidate.file));
    }
  }
  return Error::busy("more than 1000 runs of job " + job.id + " in one minute");
}

std::optional<exports::Target> export_target(std::string_view name) {
  if (name == "all_issues") return exports::Target{exports::AllIssuesTarget{}};
  if (auto report = exports::reports::report_from_string(name)) {
    return exports::Target{exports::ReportTarget{*report}};
  }
  return std::nullopt;
}

Status write_exports(const Job& job, const RunPaths& paths) {
  std::error_code ec;
  fs::create_directories(paths.folder, ec);
  if (ec) return Error::io(ec.message());
  PW_TRY(storage::Db db, storage::open_for_read(paths.file), "");
  for (const auto& name : job.exports) {
    const auto target = export_target(name);
    // An unknown name is skipped and does not fail the run, whereas a known export that cannot be
    // written ends the loop with its error.
    if (!target) continue;
    PW_TRY(auto rows, exports::csv::export_file(db, *target, paths.folder / (name + ".csv")), "");
    (void)rows;
  }
  return ok();
}

Status crawl(const Job& job, const RunPaths& paths) {
  auto sink = std::make_shared<events::NullSink>();
  return crawl_verdict(pipeline::run(job.config.clone(), paths.file, sink, crawler::CrawlControl()));
}

void checkpoint(const fs::path& file) {
  // Best effort: without the lock or the database the run still counts as done, and the WAL file
  // stays as it is. Declared before db, the lock outlives the connection.
  auto lock = storage::lock_for_writing(file);
  if (!lock.has_value()) return;
  auto db = storage::open_rw_existing(file);
  if (db.has_value()) (void)db->exec("PRAGMA wal_checkpoint(TRUNCATE);");
}

}  // namespace

Status crawl_verdict(Result<crawler::CrawlOutcome> outcome) {
  if (!outcome.has_value()) return std::move(outcome).error();
  // Failed is the one finish reason treated as an error. A crawl that ended for another reason
  // goes on to its exports.
  if (outcome->reason == events::FinishReason::Failed) return Error::internal("the crawl failed");
  return ok();
}

std::int64_t system_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Gives the UTC minute and drops the seconds: 1709623800 becomes "20240305-0730". Negative input
// is taken as 0 and gives "19700101-0000".
std::string format_timestamp(std::int64_t unix_seconds) {
  const std::int64_t secs = std::max<std::int64_t>(0, unix_seconds);
  const std::int64_t days = secs / 86400;
  const std::int64_t of_day = secs % 86400;
  const std::int64_t hour = of_day / 3600;
  const std::int64_t minute = of_day % 3600 / 60;
  // Civil from days over 400-year eras starting on 1 March 0000.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  // For 5 March 2024, z is 739255, era 5 and doe 8770. That makes yoe 24, doy 4 and mp 0, hence
  // day 5, month 3 and year 2024.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // Years are counted from March here, so January and February belong to the next calendar year.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return pad(year, 4) + pad(month, 2) + pad(day, 2) + "-" + pad(hour, 2) + pad(minute, 2);
}

std::string timestamp() { return format_timestamp(system_seconds()); }

RunPaths run_paths(const Job& job, std::string_view stamp) {
  const fs::path dir(job.out_dir);
  const std::string stem = job.id + "-" + std::string(stamp);
  return {dir / (stem + std::string(kRunExtension)), dir / stem};
}

RunPaths run_paths(const Job& job) { return run_paths(job, timestamp()); }

Status prune(const Job& job) {
  // Zero means no limit, so nothing is deleted.
  if (job.keep_last == 0) return ok();
  const fs::path dir(job.out_dir);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error::io(ec.message());
  std::vector<std::pair<RunKey, fs::path>> runs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an unreadable entry: skip the rest of the listing
    const std::string name = it->path().filename().string();
    if (!text::chars::is_valid_utf8(name)) continue;
    auto key = run_key(name, job.id);
    if (!key || !is_file_or_link(it->path())) continue;
    runs.emplace_back(std::move(*key), it->path());
  }
  // Age comes from the names, not from file times, so copying or touching a crawl file does not
  // change its turn.
  std::stable_sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (runs.size() <= job.keep_last) return ok();
  // With five runs and keep_last 3 this is 2, and the two oldest at the front go. The subtraction
  // cannot wrap because of the check above.
  const std::size_t drop = runs.size() - job.keep_last;
  for (std::size_t i = 0; i < drop; ++i) remove_run(runs[i].second);
  return ok();
}

Result<RunPaths> run_job(Job& job, const RunOptions& options) {
  const fs::path out_dir(job.out_dir);
  {
    std::error_code ec;
    if (job.out_dir.empty()) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    else fs::create_directories(out_dir, ec);
    // This early return leaves last_run and last_error as they were and does not touch the job
    // file.
    if (ec) return Error::io(ec.message()).context("creating " + path_text(out_dir));
  }

  std::optional<RunPaths> paths;
  // The lambda turns each early return into a value, so failed runs also reach the recording and
  // pruning below. On success paths is set, which the final dereference relies on.
  Status outcome = [&]() -> Status {
    PW_TRY(RunPaths claimed, claim_run(job, format_timestamp(options.clock())), "");
    paths = claimed;
    PW_TRY_VOID(crawl(job, claimed), "");
    if (!job.exports.empty()) PW_TRY_VOID(write_exports(job, claimed), "");
    checkpoint(claimed.file);
    return ok();
  }();

  // The clock is read a second time, so this is when the run ended and may differ from the stamp
  // in the file name.
  job.last_run = format_timestamp(options.clock());
  job.last_error = outcome.has_value() ? std::nullopt : std::optional<std::string>(outcome.error().chain());

  // Only the outcome fields are this run's to write: the rest of the file
  // may have been edited while it ran.
  Result<fs::path> file = options.job_file.empty() ? job_path(job.id) : Result<fs::path>(options.job_file);
  Job record = job;
  bool write = file.has_value();
  if (file.has_value()) {
    std::error_code ec;
    if (!fs::exists(*file, ec)) {
      write = false;  // the job was removed meanwhile
    } else if (auto current = load(*file); current.has_value() && current->id == job.id) {
      // Starts from the job as it is on disk now and carries over just the two outcome fields.
      // prune then also follows a keep_last that was edited during the crawl.
      record = std::move(current).value();
      record.last_run = job.last_run;
      record.last_error = job.last_error;
    }
  }
  (void)prune(record);
  // Errors from pruning and saving are dropped, so the caller gets the result of the crawl and its
  // exports.
  if (write) (void)save_to(record, *file);

  if (!outcome.has_value()) return std::move(outcome).error();
  return *paths;
}

}  // namespace pagewick_core::schedule
