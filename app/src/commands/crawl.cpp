// Crawl files and runs: create, open and close a crawl file; start, pause,
// resume and stop the one running crawl; re-analyse a file; its summary.

#include <charconv>
#include <fstream>
#include <future>
#include <system_error>
#include <thread>

#include "commands/common.h"
#include "pagewick_core/analyzer.h"
#include "pagewick_core/pipeline.h"
#include "pagewick_core/storage/queries.h"
#include "pagewick_core/storage/writer.h"
#include "pagewick_service/crawls.h"
#include "pagewick_service/events.h"

namespace pagewick_app::commands {
namespace {

namespace fs = std::filesystem;
namespace storage = pagewick_core::storage;
namespace queries = pagewick_core::storage::queries;
using pagewick_core::config::CrawlConfig;

// ---- shared helpers ----

bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

Json handle_info(const std::string& handle, const std::string& path, const CrawlConfig& config,
                 std::string status) {
  Json j;
  j["handle"] = handle;
  j["path"] = path;
  j["config"] = config.to_json_value();
  j["status"] = std::move(status);
  return j;
}

// Is the file open under a handle? (Creating over it would pull it from
// under that handle's connection.)
bool is_open_anywhere(Context& ctx, const fs::path& path) {
  auto lock = ctx.state->crawls.lock();
  if (lock.poisoned()) return false;
  for (const auto& [handle, crawl] : *lock) {
    if (same_file(crawl->path(), path)) return true;
  }
  return false;
}

// A signed decimal as crawl_meta stores times: an optional sign, digits,
// nothing else.
std::optional<std::int64_t> read_seconds(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view s = *text;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// A file that says "running" while no run (of this process or another)
// writes it was left by a run that never reached its end (the process crashed or was
// killed, the power went): it reads "interrupted", and starting a crawl on
// it goes on from its queue. The file itself is not changed.
std::string shown_status(Context& ctx, const fs::path& path, std::string stored) {
  if (stored == "running" && ctx.state->refuse_if_written(path).has_value() && !storage::is_being_written(path)) {
    return "interrupted";
  }
  return stored;
}

std::int64_t count_or_zero(storage::Db& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt.has_value()) return 0;
  auto row = stmt->step();
  if (!row.has_value() || !*row) return 0;
  return stmt->column_int64(0);
}

// ---- crawl files ----

Answer create_crawl(Context& ctx, const Args& args) {
  PW_ARG(std::string path_text, args.string("path"));
  PW_ARG(const nlohmann::json* config_json, args.raw("config"));
  auto parsed = CrawlConfig::from_json(*config_json);
  if (!parsed.has_value()) return Answer::refused(args.refuse("config", parsed.error().chain()).root_message());
  CrawlConfig config = std::move(parsed).value();
  const fs::path path(path_text);

  if (auto bad = check_path(path)) return Answer::error(std::move(*bad));
  if (auto missing = check_folder_of(path)) return Answer::error(std::move(*missing));
  if (auto compiled = config.compile(); !compiled.has_value()) {
    return Answer::error(AppError::invalid(compiled.error().chain()));
  }
  // Nothing at the path is changed until every check has passed: not a
  // symbolic link's target, not a file someone else put there.
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (fs::exists(st)) {
    if (fs::is_symlink(st)) {
      return Answer::error(AppError::invalid("refusing " + path.string() +
                                             ": it is a symbolic link, and a crawl is written to its own file"));
    }
    // Its kind and companions as the writer's open checks them.
    auto sqlite = storage::is_sqlite_file(path);
    if (!sqlite.has_value()) return Answer::error(AppError::from(std::move(sqlite).error()));
    // Replacing an old crawl is what "save as" over it means; replacing some
    // other document is almost surely a slip, and it would be lost.
    if (fs::file_size(path, ec) > 0 && !*sqlite) {
      return Answer::error(AppError::invalid(path.string() + " exists and is not a crawl file"));
    }
  }
  if (auto written = ctx.state->refuse_if_written(path); !written.has_value()) {
    return Answer::error(std::move(written).error());
  }
  if (fs::exists(st) && storage::is_being_written(path)) {
    return Answer::error(AppError::busy("another crawl is writing " + path.string() + " \u2014 try again when it ends"));
  }
  if (is_open_anywhere(ctx, path)) {
    return Answer::error(AppError::busy("that crawl file is open; close it before creating a new crawl there"));
  }

  // The old file goes first; its companions go with it when the new file is
  // made (they would be read as part of it).
  if (fs::exists(st) && !fs::remove(path, ec) && ec) {
    return Answer::error(AppError::invalid("cannot replace " + path.string() + ": " + ec.message()));
  }

  auto opened = storage::writer::Store::open(path);
  if (!opened.has_value()) return Answer::error(AppError::from(std::move(opened).error()));
  {
    auto [store, writer] = std::move(opened).value();
    // The file keeps the redacted form: no keys, passwords or cookie values
    // at rest, even for a crawl that never runs.
    pagewick_core::Status meta = store.set_meta("config_json", config.redacted().to_json());
    if (meta.has_value()) meta = store.set_meta("status", "new");
    if (meta.has_value()) meta = store.flush();
    { auto drop = std::move(store); }
    if (!meta.has_value()) return Answer::error(AppError::from(std::move(meta).error()));
    if (auto joined = writer.join(); !joined.has_value()) {
      return Answer::error(AppError::from(std::move(joined).error()));
    }
  }

  PW_APP_TRY(OpenCrawl crawl, OpenCrawl::open(path));
  PW_APP_TRY(std::string handle, ctx.state->register_crawl(std::move(crawl)));
  {
    std::lock_guard lock(ctx.live_mu);
    ctx.live_configs[path_key(path)] = config;
  }
  return Answer::value(handle_info(handle, path_text, config, "new"));
}

Answer open_crawl(Context& ctx, const Args& args) {
  PW_ARG(std::string path_text, args.string("path"));
  const fs::path path(path_text);
  if (auto bad = check_path(path)) return Answer::error(std::move(*bad));
  // The reading open refuses what is not a crawl file untouched.
  PW_APP_TRY(OpenCrawl opened, OpenCrawl::open(path));
  const CrawlConfig config = opened.config();
  // A process killed during an audit leaves the file marked unfinished:
  // audit it again, so what is shown and exported is one whole audit. Not
  // while a run writes the file: that run audits at its own end.
  if (ctx.state->refuse_if_written(path).has_value()) {
    auto redone = pagewick_core::pipeline::finish_unfinished_audit(
        path, config, std::make_shared<pagewick_core::events::NullSink>());
    if (!redone.has_value()) return Answer::error(AppError::from(std::move(redone).error()));
    if (*redone) {
      if (auto fresh = opened.refresh(); !fresh.has_value()) return Answer::error(std::move(fresh).error());
    }
  }
  std::string status = "unknown";
  {
    PW_APP_TRY(auto conn, opened.lock_conn());
    auto meta = storage::get_meta(*conn, "status");
    if (!meta.has_value()) return Answer::error(AppError::from(std::move(meta).error()));
    if (*meta) status = shown_status(ctx, path, **meta);
  }
  PW_APP_TRY(std::string handle, ctx.state->register_crawl(std::move(opened)));
  return Answer::value(handle_info(handle, path_text, config, std::move(status)));
}

Answer close_crawl(Context& ctx, const Args& args) {
  PW_ARG(std::string handle, args.string("handle"));
  std::optional<fs::path> path;
  if (auto crawl = ctx.state->crawl(handle); crawl.has_value()) path = (*crawl)->path();
  if (auto closed = ctx.state->close_crawl(handle); !closed.has_value()) {
    return Answer::error(std::move(closed).error());
  }
  if (path) release_comparisons_of(ctx, *path);
  return Answer::null();
}

// ---- runs ----

void reap_finished_runs(Context& ctx) {
  std::lock_guard lock(ctx.threads_mu);
  for (auto it = ctx.threads.begin(); it != ctx.threads.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      it = ctx.threads.erase(it);
    } else {
      ++it;
    }
  }
}

// Why a crawl cannot go on: its last run ended with nothing left to crawl,
// or its URL limit counts as many URLs as it holds. None when it can.
std::optional<std::string> nothing_left(OpenCrawl& crawl, const CrawlConfig& config) {
  auto conn = crawl.lock_conn();
  if (!conn.has_value()) return std::nullopt;  // the run reports what fails
  storage::Db& db = **conn;
  auto status = storage::get_meta(db, "status");
  if (!status.has_value() || !*status || **status != "completed") return std::nullopt;
  const std::int64_t left = count_or_zero(db, "SELECT COUNT(*) FROM urls WHERE status IN ('queued', 'fetching')");
  if (left == 0) return "this crawl is complete: no URL is left to crawl";
  if (config.max_urls) {
    const std::int64_t crawled = count_or_zero(
        db, "SELECT COUNT(*) FROM urls WHERE is_internal = 1 AND status IN ('done', 'error')");
    if (crawled >= 0 && static_cast<std::uint64_t>(crawled) >= *config.max_urls) {
      return "this crawl is complete: it reached its limit of " + std::to_string(*config.max_urls) + " URLs";
    }
  }
  return std::nullopt;
}

Answer start_crawl(Context& ctx, const Args& args) {
  PW_ARG(std::string handle, args.string("handle"));
  PW_ARG(bool confirmed, args.flag("confirmFileConfig"));
  PW_APP_TRY(SharedCrawl crawl, ctx.state->crawl(handle));
  if (!has_live_config(ctx, *crawl) && !confirmed &&
      pagewick_service::crawls::file_config_needs_confirmation(crawl->config())) {
    return Answer::error(AppError::invalid(
        "the crawl file asks to run page scripts or to send pages to an AI service; "
        "confirm what it asks for before the crawl goes on"));
  }
  CrawlConfig config = run_config(ctx, *crawl, confirmed ? FileConfig::confirmed : FileConfig::unconfirmed);
  if (auto done = nothing_left(*crawl, config)) return Answer::error(AppError::invalid(std::move(*done)));
  pagewick_core::crawler::CrawlControl control;
  // A re-analysis or another handle's run on the same file would be a second
  // writer; begin_run itself refuses any second run.
  if (auto written = ctx.state->refuse_if_written(crawl->path()); !written.has_value()) {
    return Answer::error(std::move(written).error());
  }
  if (auto begun = ctx.state->begin_run(handle, control); !begun.has_value()) {
    return Answer::error(std::move(begun).error());
  }
  reap_finished_runs(ctx);
  pagewick_service::crawls::CrawlTaskArgs task{
      .config = std::move(config),
      .path = crawl->path(),
      .handle = handle,
      .sink = std::make_shared<pagewick_service::events::BusSink>(handle, ctx.state),
      .control = control,
      .crawl = crawl,
      .state = ctx.state,
  };
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The run blocks for its whole length, so it has a thread of its own and
  // never holds a command worker.
  std::thread thread([task = std::move(task), done]() mutable {
    pagewick_service::crawls::crawl_task(std::move(task));
    done->store(true, std::memory_order_release);
  });
  std::lock_guard lock(ctx.threads_mu);
  ctx.threads.push_back({std::move(thread), std::move(done)});
  return Answer::null();
}

Answer pause_crawl(Context& ctx, const Args&) {
  PW_APP_TRY(auto control, ctx.state->control());
  control.request_pause();
  return Answer::null();
}

Answer resume_crawl(Context& ctx, const Args&) {
  PW_APP_TRY(auto control, ctx.state->control());
  control.request_resume();
  return Answer::null();
}

Answer stop_crawl(Context& ctx, const Args&) {
  PW_APP_TRY(auto control, ctx.state->control());
  control.request_stop();
  return Answer::null();
}

Answer running_crawl(Context& ctx, const Args&) {
  auto handle = ctx.state->running_handle();
  return Answer::value(handle ? Json(*handle) : Json(nullptr));
}

Answer reanalyze_crawl(Context& ctx, const Args& args) {
  PW_ARG(std::string handle, args.string("handle"));
  PW_APP_TRY(SharedCrawl crawl, ctx.state->crawl(handle));
  if (auto written = ctx.state->refuse_if_written(crawl->path()); !written.has_value()) {
    return Answer::error(std::move(written).error());
  }
  auto sink = std::make_shared<pagewick_service::events::BusSink>(handle, ctx.state);
  const CrawlConfig config = run_config(ctx, *crawl);
  // The audit blocks for as long as it runs: a thread of its own, not a
  // command worker.
  std::promise<pagewick_core::Result<std::uint64_t>> promise;
  auto future = promise.get_future();
  std::thread analysis([&] {
    try {
      promise.set_value(pagewick_core::pipeline::run_analysis(crawl->path(), config, sink));
    } catch (...) {
      promise.set_value(pagewick_core::Error::internal("analysis task panicked"));
    }
  });
  analysis.join();
  auto count = future.get();
  if (!count.has_value()) return Answer::error(AppError::from(std::move(count).error()));
  if (auto refreshed = crawl->refresh(); !refreshed.has_value()) {
    return Answer::error(std::move(refreshed).error());
  }
  return Answer::value(Json(*count));
}

// ---- summary ----

// The figures a screen shows of the view it shows (the active tab's filter
// counts, the grid's first page with its total), read in the summary's own
// snapshot so that they and the summary's counts are of one moment.
AppResult<Json> view_figures(storage::Db& db, const queries::QuerySpec& view, const std::optional<std::string>& rule) {
  auto page = rule ? queries::query_issue_urls(db, *rule, view.offset, view.limit, view.sort)
                   : queries::query_rows(db, view);
  if (!page.has_value()) {
    if (page.error().kind() == pagewick_core::ErrorKind::invalid) return AppError::invalid(page.error().chain());
    return AppError::from(std::move(page).error());
  }
  Json filters = Json::array();
  for (const queries::FilterCount& f : queries::filter_counts(db, view.tab)) filters.push_back(queries::to_json(f));
  Json j;
  j["tab"] = queries::to_string(view.tab);
  j["filters"] = std::move(filters);
  j["page"] = queries::to_json(*page);
  return j;
}

Answer get_crawl_summary(Context& ctx, const Args& args) {
  namespace crawls = pagewick_service::crawls;
  PW_ARG(std::string handle, args.string("handle"));
  // A refresh leaves out the breakdowns no screen shows: on a big file they
  // cost more than every other figure together.
  PW_ARG(bool figures_only, args.flag("figuresOnly"));
  PW_ARG(std::optional<queries::QuerySpec> view, args.optional_read<queries::QuerySpec>("view", queries::read_query_spec));
  PW_ARG(std::optional<std::string> rule, args.optional_string("rule"));
  PW_APP_TRY(SharedCrawl crawl, ctx.state->crawl(handle));
  (void)crawl->refresh();  // a failure keeps the connection already in place
  // Written by a run of this process or of another (a scheduled run).
  const bool written =
      !ctx.state->refuse_if_written(crawl->path()).has_value() || storage::is_being_written(crawl->path());
  std::optional<pagewick_service::misc::RecentCrawl> recent;
  Json j;
  {
    PW_APP_TRY(auto conn, crawl->lock_conn());
    storage::Db& db = *conn;
    // Every figure of the answer, and the recent entry, from one reading.
    ReadSnapshot snapshot(db);

    PW_APP_TRY(crawls::CrawlFigures figures, crawls::read_figures(db));
    auto started = storage::get_meta(db, "started_at");
    if (!started.has_value()) return Answer::error(AppError::from(std::move(started).error()));
    auto finished = storage::get_meta(db, "finished_at");
    if (!finished.has_value()) return Answer::error(AppError::from(std::move(finished).error()));

    const std::int64_t total_urls = count_or_zero(db, "SELECT COUNT(*) FROM urls");
    std::vector<crawls::Bucket> by_status, by_type, by_severity;
    if (!figures_only) {
      PW_APP_TRY(by_status, crawls::buckets(db, crawls::kStatusBucketsSql));
      PW_APP_TRY(by_type, crawls::buckets(db, crawls::kTypeBucketsSql));
      PW_APP_TRY(by_severity, crawls::buckets(db, crawls::kSeverityBucketsSql));
    }
    std::optional<Json> view_json;
    if (view) {
      PW_APP_TRY(view_json, view_figures(db, *view, rule));
    }
    // While a run adds pages no audit has seen, a score would count them as
    // faultless: there is none until the run's own audit.
    auto score = written ? pagewick_core::Result<std::optional<double>>(std::optional<double>())
                         : pagewick_core::analyzer::health_score(db);
    const std::string status =
        figures.status ? shown_status(ctx, crawl->path(), *figures.status) : std::string("unknown");
    const auto partial = crawls::partial_reason(status, figures.queued_urls);

    auto optional_int = [](std::optional<std::int64_t> v) { return v ? Json(*v) : Json(nullptr); };
    j["path"] = crawl->path().string();
    j["status"] = status;
    j["startedAt"] = optional_int(read_seconds(*started));
    j["finishedAt"] = optional_int(read_seconds(*finished));
    j["totalUrls"] = total_urls;
    j["internalUrls"] = figures.internal_urls;
    // A stopped run or a list crawl leaves internal URLs it found but never
    // fetched: the top bar tells them apart from the ones crawled.
    j["crawledUrls"] = figures.crawled_urls;
    j["unfetchedUrls"] = figures.internal_urls - figures.crawled_urls;
    j["queuedUrls"] = figures.queued_urls;
    j["partial"] = partial ? Json{{"reason", *partial}, {"urlsLeft", figures.queued_urls}} : Json(nullptr);
    if (!figures_only) {
      j["byStatus"] = crawls::to_json(by_status);
      j["byType"] = crawls::to_json(by_type);
      j["issuesBySeverity"] = crawls::to_json(by_severity);
    }
    j["totalIssues"] = figures.total_issues;
    j["healthScore"] = score.has_value() && score->has_value() ? Json(**score) : Json(nullptr);
    // What the issues and the score cover: the internal URLs crawled when
    // they were written.
    j["auditedUrls"] = optional_int(figures.audited_urls);
    // Pages stored from their raw HTML because their render failed ("Rendering Failed" says why).
    j["unrenderedPages"] = optional_int(figures.unrendered_pages);
    j["config"] = crawl->config().to_json_value();
    if (view_json) j["view"] = std::move(*view_json);
    if (!written) {
      auto entry = crawls::recent_entry(db, crawl->path(), figures, status);
      if (entry.has_value()) recent = std::move(entry).value();
    }
  }
  // A crawl on the recent list shows there what its file now holds.
  if (recent) (void)ctx.state->refresh_recent_crawl(std::move(*recent));
  return Answer::value(std::move(j));
}

}  // namespace

// ---- shared helpers (common.h) ----

std::optional<AppError> check_path(const fs::path& path) {
  if (path.empty()) return AppError::invalid("the path is empty");
  if (has_nul(path)) return AppError::invalid("the path holds a NUL character");
  return std::nullopt;
}

std::optional<AppError> check_folder_of(const fs::path& path) {
  std::error_code ec;
  fs::path folder = fs::absolute(path, ec);
  if (ec) folder = path;
  folder = folder.parent_path();
  if (folder.empty() || fs::is_directory(folder, ec)) return std::nullopt;
  if (ec == std::errc::filename_too_long) return AppError::invalid("the path or a name in it is too long");
  return AppError::io("the folder " + folder.string() + " does not exist");
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return path_key(a) == path_key(b);
}

std::string path_key(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  return absolute.lexically_normal().string();
}

ReadSnapshot::ReadSnapshot(storage::Db& db) : db_(db) {
  open_ = !db_.in_transaction() && db_.exec("BEGIN").has_value();
}

ReadSnapshot::~ReadSnapshot() {
  if (open_ && db_.in_transaction()) (void)db_.exec("COMMIT");
}

CrawlConfig run_config(Context& ctx, const OpenCrawl& crawl, FileConfig file) {
  {
    std::lock_guard lock(ctx.live_mu);
    if (auto it = ctx.live_configs.find(path_key(crawl.path())); it != ctx.live_configs.end()) {
      return it->second;
    }
  }
  return pagewick_service::crawls::file_config_for_run(crawl.config(), ctx.state->settings().default_config,
                                                       file == FileConfig::confirmed);
}

bool has_live_config(Context& ctx, const OpenCrawl& crawl) {
  std::lock_guard lock(ctx.live_mu);
  return ctx.live_configs.contains(path_key(crawl.path()));
}

void register_crawl_commands(CommandTable& table) {
  table.add("create_crawl", Lane::short_work, create_crawl);
  table.add("open_crawl", Lane::short_work, open_crawl);
  table.add("close_crawl", Lane::short_work, close_crawl);
  table.add("start_crawl", Lane::short_work, start_crawl);
  table.add("pause_crawl", Lane::short_work, pause_crawl);
  table.add("resume_crawl", Lane::short_work, resume_crawl);
  table.add("stop_crawl", Lane::short_work, stop_crawl);
  table.add("running_crawl", Lane::short_work, running_crawl);
  table.add("reanalyze_crawl", Lane::long_work, reanalyze_crawl);
  table.add("get_crawl_summary", Lane::short_work, get_crawl_summary);
}

}  // namespace pagewick_app::commands
