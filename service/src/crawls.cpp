#include "pagewick_service/crawls.h"

#include <sqlite3.h>

#include <charconv>
#include <exception>
#include <utility>

#include "pagewick_core/analyzer.h"
#include "pagewick_core/pipeline.h"

namespace pagewick_service::crawls {

namespace {

using pagewick_core::storage::ColumnType;
using pagewick_core::storage::Db;

// A count; any failure reads 0.
std::int64_t count_or_zero(Db& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt.has_value()) return 0;
  auto row = stmt->step();
  if (!row.has_value() || !*row) return 0;
  return stmt->column_int64(0);
}

// "+12", "-3", "40": an optional sign, then digits only, within 64 bits.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // from_chars takes a "-" of its own but no "+", and no "+-".
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The pipeline, with any exception that escapes it taken as its failure.
pagewick_core::Status run_pipeline(CrawlTaskArgs& args) {
  try {
    auto outcome = pagewick_core::pipeline::run(std::move(args.config), args.path, args.sink, args.control);
    if (!outcome.has_value()) return std::move(outcome).error();
    return {};
  } catch (const std::exception& e) {
    return pagewick_core::Error::internal(e.what()).context("crawl task failed");
  } catch (...) {
    return pagewick_core::Error::internal("unknown exception").context("crawl task failed");
  }
}

}  // namespace

const std::string_view kStatusBucketsSql =
    "SELECT CASE"
    " WHEN r.error IS NOT NULL THEN 'Error'"
    " WHEN r.status_code BETWEEN 200 AND 299 THEN '2xx Success'"
    " WHEN r.status_code BETWEEN 300 AND 399 THEN '3xx Redirection'"
    " WHEN r.status_code BETWEEN 400 AND 499 THEN '4xx Client Error'"
    " WHEN r.status_code BETWEEN 500 AND 599 THEN '5xx Server Error'"
    " ELSE 'Not fetched' END AS label, COUNT(*)"
    " FROM urls u LEFT JOIN responses r ON r.url_id = u.id"
    " GROUP BY label ORDER BY label";
const std::string_view kTypeBucketsSql = "SELECT type, COUNT(*) FROM urls GROUP BY type ORDER BY COUNT(*) DESC";
const std::string_view kSeverityBucketsSql = "SELECT severity, COUNT(*) FROM issues GROUP BY severity";

void crawl_task(CrawlTaskArgs args) {
  pagewick_core::Status result = run_pipeline(args);

  // Later queries see what the run wrote; a failure keeps the old connection.
  try {
    if (args.crawl) (void)args.crawl->refresh();
  } catch (const std::exception&) {
    // As a failed refresh: the old connection stays. The slot must still be freed.
  }
  args.state->end_run();

  if (!result.has_value()) {
    // A file deleted during its run leaves no figures in the recent list.
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(args.path, ec))) {
      (void)args.state->forget_recent_crawl(args.path);
    }
    // Sent even when the pipeline already reported a failed crawl loop: that
    // report went out while the slot was still held, and a listener that
    // asks whether the run is over when an error arrives must get its answer
    // "no run" from this one, which comes after the slot is free.
    args.state.emit(events::kErrorEvent, events::error_payload(args.handle, result.error().chain()));
    return;
  }
  if (!args.crawl) return;
  try {
    auto entry = summarise_for_recent(*args.crawl);
    if (entry.has_value()) (void)args.state->remember_crawl(std::move(entry).value());
  } catch (const std::exception&) {
    // The run's outcome stands; the entry is missing.
  }
}

pagewick_core::config::CrawlConfig file_config_for_run(pagewick_core::config::CrawlConfig from_file,
                                                       const pagewick_core::config::CrawlConfig& settings,
                                                       bool confirmed) {
  from_file.browser_executable = settings.browser_executable;
  auto& ai = from_file.ai;
  if (!confirmed) {
    from_file.custom_js.clear();
    ai.enabled = false;
  }
  const bool settings_service = ai.provider == settings.ai.provider && ai.base_url == settings.ai.base_url;
  ai.api_key = settings_service ? settings.ai.api_key : std::nullopt;
  return from_file;
}

bool file_config_needs_confirmation(const pagewick_core::config::CrawlConfig& from_file) {
  return !from_file.custom_js.empty() || from_file.ai.enabled;
}

AppResult<CrawlFigures> read_figures(Db& db) {
  CrawlFigures f;
  auto status = pagewick_core::storage::get_meta(db, "status");
  if (!status.has_value()) return AppError::from(std::move(status).error());
  f.status = std::move(status).value();
  f.internal_urls = count_or_zero(db, "SELECT COUNT(*) FROM urls WHERE is_internal = 1");
  f.crawled_urls = count_or_zero(db, "SELECT COUNT(*) FROM urls WHERE is_internal = 1 AND status = 'done'");
  // A killed run leaves its popped URLs 'fetching': they are as left as the queued.
  f.queued_urls =
      count_or_zero(db, "SELECT COUNT(*) FROM urls WHERE is_internal = 1 AND status IN ('queued', 'fetching')");
  f.total_issues = count_or_zero(db, "SELECT COUNT(*) FROM issues");
  auto audited = pagewick_core::storage::get_meta(db, pagewick_core::analyzer::kAuditedUrlsMetaKey);
  if (!audited.has_value()) return AppError::from(std::move(audited).error());
  if (*audited) f.audited_urls = parse_signed(**audited);
  auto unrendered = pagewick_core::storage::get_meta(db, pagewick_core::crawler::kUnrenderedMetaKey);
  if (!unrendered.has_value()) return AppError::from(std::move(unrendered).error());
  if (*unrendered) f.unrendered_pages = parse_signed(**unrendered);
  return f;
}

std::optional<std::string> partial_reason(std::string_view shown_status, std::int64_t queued_urls) {
  if (queued_urls <= 0) return std::nullopt;
  if (shown_status == "stopped" || shown_status == "interrupted" || shown_status == "failed") {
    return std::string(shown_status);
  }
  // A run ends "completed" with URLs queued only when its URL limit held them.
  if (shown_status == "completed") return std::string("urlLimit");
  return std::nullopt;
}

AppResult<misc::RecentCrawl> recent_entry(Db& db, const std::filesystem::path& path, const CrawlFigures& figures,
                                          std::string_view shown_status) {
  misc::RecentCrawl entry;
  entry.url_count = figures.internal_urls;
  entry.issue_count = figures.total_issues;
  entry.partial = partial_reason(shown_status, figures.queued_urls);
  if (entry.partial) entry.urls_left = figures.queued_urls;
  if (auto stmt = db.prepare("SELECT host FROM urls WHERE discovered_via = 'start' LIMIT 1"); stmt.has_value()) {
    if (auto row = stmt->step(); row.has_value() && *row) entry.domain = std::string(stmt->column_text(0));
  }
  entry.path = path;
  auto finished = pagewick_core::storage::get_meta(db, "finished_at");
  if (!finished.has_value()) return AppError::from(std::move(finished).error());
  if (finished->has_value()) entry.finished_at = parse_signed(**finished);
  return entry;
}

AppResult<misc::RecentCrawl> summarise_for_recent(state::OpenCrawl& crawl) {
  auto conn = crawl.lock_conn();
  if (!conn.has_value()) return std::move(conn).error();
  Db& db = **conn;
  // One read transaction: the counts and the metadata of one moment.
  const bool snapshot = !db.in_transaction() && db.exec("BEGIN").has_value();
  auto figures = read_figures(db);
  AppResult<misc::RecentCrawl> entry =
      figures.has_value() ? recent_entry(db, crawl.path(), *figures, figures->status.value_or(""))
                          : AppResult<misc::RecentCrawl>(std::move(figures).error());
  if (snapshot && db.in_transaction()) (void)db.exec("COMMIT");
  return entry;
}

AppResult<std::vector<Bucket>> buckets(Db& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt.has_value()) return AppError::storage(stmt.error().root_message());
  if (sqlite3_bind_parameter_count(stmt->raw()) != 0) {
    return AppError::storage("the grouping query takes no parameters");
  }
  std::vector<Bucket> out;
  while (true) {
    auto row = stmt->step();
    if (!row.has_value()) return AppError::storage(row.error().root_message());
    if (!*row) break;
    if (stmt->column_type(0) != ColumnType::text) {
      return AppError::storage("bucket label is not text");
    }
    if (stmt->column_type(1) != ColumnType::integer) {
      return AppError::storage("bucket count is not an integer");
    }
    out.push_back(Bucket{std::string(stmt->column_text(0)), stmt->column_int64(1)});
  }
  return out;
}

nlohmann::ordered_json to_json(const std::vector<Bucket>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Bucket& b : list) {
    nlohmann::ordered_json item;
    item["label"] = b.label;
    item["count"] = b.count;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace pagewick_service::crawls
