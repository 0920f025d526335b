// Comparisons, exports, sitemaps, the rule and report catalogues, settings
// and the recent crawls.

#include "commands/common.h"
#include "pagewick_core/analyzer/rules.h"
#include "pagewick_core/compare.h"
#include "pagewick_core/exports.h"
#include "pagewick_core/exports/csv.h"
#include "pagewick_core/exports/reports.h"
#include "pagewick_core/exports/sitemap.h"
#include "pagewick_core/exports/xlsx.h"
#include "pagewick_service/misc.h"
#include "platform/paths.h"

namespace pagewick_app::commands {
namespace {

namespace fs = std::filesystem;
namespace jr = pagewick_core::config::json_read;
namespace cmp = pagewick_core::compare;
namespace ex = pagewick_core::exports;
using pagewick_core::Result;

// ---- comparisons ----

Result<cmp::CompareSection> read_section(const jr::Reader& r, jr::View v) {
  // Built once, on the first call, by walking all_sections() in order, so position i in this table
  // and position i in all_sections() are the same section. A list typed out by hand could drift
  // from that order.
  static const auto names = [] {
    std::array<std::string_view, cmp::kSectionCount> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = cmp::to_string(cmp::all_sections()[i]);
    return out;
  }();
  // read_name answers the position of the matching name. On an unknown name PW_TRY returns the
  // error from here, and Args::read wraps it into the "invalid args" refusal for the key.
  PW_TRY(std::size_t i, jr::read_name(r, v, names), "");
  return cmp::all_sections()[i];
}

// Checks both paths, opens the pair, registers it with the state for a handle, then makes it the
// open comparison and drops the previous one. The answer carries the handle that query_comparison
// needs, with one summary entry per section.
Answer compare_crawls(Context& ctx, const Args& args) {
  PW_ARG(fs::path before, args.path("before"));
  PW_ARG(fs::path after, args.path("after"));
  for (const fs::path* p : {&before, &after}) {
    if (auto bad = check_path(*p)) return Answer::error(std::move(*bad));
  }
  // Opening comes before anything is released: if either this or the registration fails, the body
  // returns with the previous comparison still in place and usable.
  auto opened = cmp::Comparison::open(before, after);
  if (!opened.has_value()) return Answer::error(AppError::from(std::move(opened).error()));
  cmp::Comparison comparison = std::move(opened).value();
  // Taken now because the next statement moves the comparison into the state; the local must not
  // be used after that.
  const auto summary = comparison.summary();
  PW_APP_TRY(std::string handle, ctx.state->register_comparison(std::move(comparison)));

  // The screen shows one comparison at a time: each holds a connection and
  // an attached file, so older ones are let go rather than kept to the end.
  std::optional<std::string> older;
  {
    // The swap is one step under cmp_mu, so two calls at once each pick up a different older
    // handle and none is forgotten. The handle is copied out and erased after this block, so
    // cmp_mu and the lock on the comparisons map are not held together.
    std::lock_guard lock(ctx.cmp_mu);
    if (ctx.comparison) older = ctx.comparison->handle;
    ctx.comparison = Context::OpenComparison{handle, before, after};
  }
  if (older) {
    // With a poisoned map the erase is skipped and the call still answers normally, since the new
    // comparison is already registered.
    auto map = ctx.state->comparisons.lock();
    if (!map.poisoned()) map->erase(*older);
  }

  Json sections = Json::array();
  for (const auto& s : summary) sections.push_back(cmp::to_json(s));
  Json j;
  j["handle"] = handle;
  j["sections"] = std::move(sections);
  return Answer::value(std::move(j));
}

Answer query_comparison(Context& ctx, const Args& args) {
  PW_ARG(std::string handle, args.string("handle"));
  PW_ARG(cmp::CompareSection section, args.read<cmp::CompareSection>("section", read_section));
  PW_ARG(std::int64_t offset, args.integer("offset"));
  PW_ARG(std::int64_t limit, args.integer("limit"));
  PW_APP_TRY(auto comparison, ctx.state->comparison(handle));
  // The guard lives to the end of the body, so pages of the same comparison are read one call at a
  // time and the page is turned into JSON under the lock.
  auto lock = comparison->lock();
  if (lock.poisoned()) return Answer::error(AppError::internal("comparison is poisoned"));
  auto page = lock->query(section, offset, limit);
  if (!page.has_value()) return Answer::error(AppError::from(std::move(page).error()));
  return Answer::value(cmp::to_json(*page));
}

// ---- exports and sitemaps ----

enum class ExportFormat { csv, xlsx };

Result<ExportFormat> read_format(const jr::Reader& r, jr::View v) {
  static constexpr std::array<std::string_view, 2> kNames = {"csv", "xlsx"};
  // The position follows kNames: "csv" gives 0 and "xlsx" gives 1. A format added to kNames also
  // needs its own case in the return below, which treats everything but 0 as xlsx.
  PW_TRY(std::size_t i, jr::read_name(r, v, kNames), "");
  return i == 0 ? ExportFormat::csv : ExportFormat::xlsx;
}

// Writes one target of an open crawl to a file and answers the row count. Arguments are read in
// order, so the first bad one is the one reported, and no file is touched until all of them have
// been read.
Answer export_data(Context& ctx, const Args& args) {
  PW_ARG(std::string handle, args.string("handle"));
  PW_ARG(ex::Target target, args.read<ex::Target>("target", ex::read_target));
  PW_ARG(ExportFormat format, args.read<ExportFormat>("format", read_format));
  PW_ARG(std::string path_text, args.string("path"));
  const fs::path path(path_text);
  // Both path checks run before the crawl is looked up and its connection locked, so a bad
  // destination is answered at once instead of after a wait for a busy crawl.
  if (auto bad = check_path(path)) return Answer::error(std::move(*bad));
  if (auto missing = check_folder_of(path)) return Answer::error(std::move(*missing));
  PW_APP_TRY(SharedCrawl crawl, ctx.state->crawl(handle));
  // The connection is declared before the snapshot, and locals are destroyed in reverse order: the
  // snapshot ends while the connection is still held. Swapping the two would break that.
  PW_APP_TRY(auto conn, crawl->lock_conn());
  ReadSnapshot snapshot(*conn);
  auto rows = format == ExportFormat::xlsx ? ex::xlsx::export_file(*conn, target, path)
                                           : ex::csv::export_file(*conn, target, path);
  if (!rows.has_value()) {
    // An unknown column or sort in the target is the caller's mistake.
    if (rows.error().kind() == pagewick_core::ErrorKind::invalid) {
      return Answer::error(AppError::invalid(rows.error().chain()));
    }
    return Answer::error(AppError::from(std::move(rows).error()));
  }
  Json j;
  j["rows"] = *rows;
  // The caller's own text goes back, not the fs::path converted to a string, so the UI can match
  // it with what it sent.
  j["path"] = path_text;
  return Answer::value(std::move(j));
}

// Where a file is proposed when the settings name no crawl folder.
Answer get_documents_folder(Context&, const Args&) {
  auto folder = pagewick_app::platform::documents_dir();
  // JSON null tells the UI that the platform named no documents folder; it is a normal answer, not
  // an error.
  return Answer::value(folder ? Json(folder->string()) : Json(nullptr));
}

Answer generate_sitemap(Context& ctx, const Args& args) {
  namespace sm = ex::sitemap;
  PW_ARG(std::string handle, args.string("handle"));
  PW_ARG(fs::path dir, args.path("dir"));
  PW_ARG(sm::SitemapOptions options, args.read<sm::SitemapOptions>("options", sm::read_options));
  if (auto bad = check_path(dir)) return Answer::error(std::move(*bad));
  // From here the crawl's connection is held until the files are written and the answer is built,
  // so other commands on the same crawl wait meanwhile. That is why this body is registered on the
  // long lane.
  PW_APP_TRY(SharedCrawl crawl, ctx.state->crawl(handle));
  PW_APP_TRY(auto conn, crawl->lock_conn());
  ReadSnapshot snapshot(*conn);
  auto result = sm::generate(*conn, dir, options);
  if (!result.has_value()) return Answer::error(AppError::from(std::move(result).error()));
  Json files = Json::array();
  for (const fs::path& f : result->files) files.push_back(f.string());
  Json j;
  j["files"] = std::move(files);
  j["urls"] = result->urls;
  j["leftOut"] = result->left_out;
  return Answer::value(std::move(j));
}

// ---- catalogues ----

Answer list_rules(Context&, const Args&) {
  Json out = Json::array();
  for (const pagewick_core::analyzer::Rule* rule : pagewick_core::analyzer::rules::all()) {
    Json j;
    j["id"] = rule->id();
    j["name"] = rule->name();
    j["severity"] = pagewick_core::analyzer::to_string(rule->severity());
    j["description"] = rule->description();
    j["howToFix"] = rule->how_to_fix();
    out.push_back(std::move(j));
  }
  return Answer::value(std::move(out));
}

Answer list_reports(Context&, const Args&) {
  Json out = Json::array();
  for (ex::reports::Report report : ex::reports::all()) out.push_back(ex::reports::to_json(ex::reports::info(report)));
  return Answer::value(std::move(out));
}

// ---- settings and recent crawls ----

Answer get_settings(Context& ctx, const Args&) { return Answer::value(ctx.state->settings().to_json()); }

Answer set_settings(Context& ctx, const Args& args) {
  using pagewick_service::misc::Settings;
  // The pointer leads into the call's own argument tree, which this body does not own; from_json
  // below builds a separate Settings from it.
  PW_ARG(const nlohmann::json* raw, args.raw("settings"));
  // An array or a number would read as "every setting at its default" and
  // wipe the stored ones (the AI key among them).
  if (!raw->is_object()) {
    return Answer::refused(args.refuse("settings", "invalid type: expected an object").root_message());
  }
  // Settings that cannot be read are a refusal (400 plain text). Settings that read well but hold
  // a configuration that does not compile are an "invalid" AppError (422) further down.
  auto read = Settings::from_json(*raw);
  if (!read.has_value()) return Answer::refused(args.refuse("settings", read.error().chain()).root_message());
  Settings settings = std::move(read).value();
  // A default configuration normally has no start URL, and compiling needs
  // one: the check uses a copy with a placeholder.
  pagewick_core::config::CrawlConfig check = settings.default_config;
  if (check.start_urls.empty()) check.start_urls.push_back("https://example.com/");
  // Compiling serves only as a check and its result is dropped. It has to come before
  // set_settings, so that a rejected configuration leaves the stored settings as they were. The
  // placeholder stays in the copy: empty start_urls are stored empty.
  if (auto compiled = check.compile(); !compiled.has_value()) {
    return Answer::error(AppError::invalid(compiled.error().chain()));
  }
  if (auto stored = ctx.state->set_settings(std::move(settings)); !stored.has_value()) {
    return Answer::error(std::move(stored).error());
  }
  return Answer::null();
}

Answer get_recent_crawls(Context& ctx, const Args&) {
  Json out = Json::array();
  for (const auto& entry : ctx.state->settings().recent) out.push_back(entry.to_json());
  return Answer::value(std::move(out));
}

Answer forget_recent_crawl(Context& ctx, const Args& args) {
  PW_ARG(fs::path path, args.path("path"));
  if (auto forgotten = ctx.state->forget_recent_crawl(path); !forgotten.has_value()) {
    return Answer::error(std::move(forgotten).error());
  }
  return Answer::null();
}

}  // namespace

// Lets go of the open comparison if path is either of its two files, and does nothing otherwise.
// One lookup is enough because the context keeps a single open comparison. The slot is cleared
// first and the comparison itself erased after cmp_mu is released, as in compare_crawls.
void release_comparisons_of(Context& ctx, const fs::path& path) {
  std::optional<std::string> handle;
  {
    std::lock_guard lock(ctx.cmp_mu);
    if (ctx.comparison && (same_file(ctx.comparison->before, path) || same_file(ctx.comparison->after, path))) {
      // Copied before the reset, which destroys the stored handle along with the slot.
      handle = ctx.comparison->handle;
      ctx.comparison.reset();
    }
  }
  if (handle) {
    auto map = ctx.state->comparisons.lock();
    if (!map.poisoned()) map->erase(*handle);
  }
}

// The three bodies that read or write whole crawls take the long lane, which has 2 threads by
// default; the others share the 16 short ones. The strings are the exact names the UI calls, and a
// name already in the table keeps its earlier body.
void register_misc_commands(CommandTable& table) {
  table.add("compare_crawls", Lane::long_work, compare_crawls);
  table.add("query_comparison", Lane::short_work, query_comparison);
  table.add("export_data", Lane::long_work, export_data);
  table.add("get_documents_folder", Lane::short_work, get_documents_folder);
  table.add("generate_sitemap", Lane::long_work, generate_sitemap);
  table.add("list_rules", Lane::short_work, list_rules);
  table.add("list_reports", Lane::short_work, list_reports);
  table.add("get_settings", Lane::short_work, get_settings);
  table.add("set_settings", Lane::short_work, set_settings);
  table.add("get_recent_crawls", Lane::short_work, get_recent_crawls);
  table.add("forget_recent_crawl", Lane::short_work, forget_recent_crawl);
}

}  // namespace pagewick_app::commands
