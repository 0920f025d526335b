#include "pagewick_service/state.h"

#include <utility>

#include "pagewick_core/analyzer/sqlfn.h"
#include "pagewick_core/storage/db.h"

namespace pagewick_service::state {

namespace {

constexpr std::string_view kPoisoned = "state is poisoned";
constexpr std::string_view kBusy = "a crawl is already running \u2014 stop it before starting another";

AppError poisoned() { return AppError::internal(std::string(kPoisoned)); }

// A read-only connection to the file with the audit's SQL functions, which
// the grid's filters and columns call. The first one of an open brings the
// file up to date unless a writer holds it; a refresh only reads.
AppResult<Db> open_connection(const std::filesystem::path& path, bool first) {
  auto db = first ? pagewick_core::storage::open_for_read(path) : pagewick_core::storage::open_ro(path);
  if (!db.has_value()) return AppError::from(std::move(db).error());
  auto registered = pagewick_core::analyzer::sqlfn::register_functions(*db);
  if (!registered.has_value()) return AppError::from(std::move(registered).error());
  return std::move(db).value();
}

// Whether two paths name one file: the same file on disk when both exist,
// else the same lexically normal absolute path.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec) && !ec) return true;
  const auto norm = [](const std::filesystem::path& p) {
    std::error_code err;
    auto abs = std::filesystem::absolute(p, err);
    return (err ? p : abs).lexically_normal();
  };
  return misc::same_path(norm(a), norm(b));
}

}  // namespace

// ---------------------------------------------------------------------------
// OpenCrawl

OpenCrawl::OpenCrawl(std::filesystem::path path, pagewick_core::config::CrawlConfig config, Db db)
    : path_(std::move(path)), config_(std::move(config)), conn_(std::make_unique<Conn>(std::move(db))) {}

OpenCrawl::~OpenCrawl() {
  if (!conn_) return;  // moved from
  conn_.reset();
  pagewick_core::storage::release_companion_files(path_);
}

AppResult<OpenCrawl> OpenCrawl::open(const std::filesystem::path& path) {
  auto db = open_connection(path, true);
  if (!db.has_value()) return std::move(db).error();
  auto stored = pagewick_core::storage::get_meta(*db, "config_json");
  if (!stored.has_value()) return AppError::from(std::move(stored).error());
  // A stored configuration that does not read is not an error: the crawl
  // still opens, with the defaults, and the stored text stays as it was.
  pagewick_core::config::CrawlConfig config;
  if (stored->has_value()) {
    auto read = pagewick_core::config::CrawlConfig::from_json_text(**stored);
    if (read.has_value()) config = std::move(read).value();
  }
  return OpenCrawl(path, std::move(config), std::move(db).value());
}

AppStatus OpenCrawl::refresh() {
  // Opened and prepared outside the lock: readers wait only for the swap.
  auto fresh = open_connection(path_, false);
  if (!fresh.has_value()) return std::move(fresh).error();
  auto lock = conn_->lock();
  if (lock.poisoned()) return AppError::internal("crawl connection is poisoned");
  // The old connection closes here, under the lock, so no statement runs on it.
  *lock = std::move(fresh).value();
  return {};
}

AppResult<OpenCrawl::ConnLock> OpenCrawl::lock_conn() {
  auto lock = conn_->lock();
  if (lock.poisoned()) return AppError::internal("crawl connection is poisoned");
  return lock;
}

// ---------------------------------------------------------------------------
// AppStateInner: crawls and comparisons

AppStateInner::AppStateInner() = default;
AppStateInner::~AppStateInner() = default;

std::string AppStateInner::next_handle(std::string_view prefix) {
  const std::uint64_t n = next_handle_.fetch_add(1, std::memory_order_seq_cst);
  return std::string(prefix) + "-" + std::to_string(n);
}

AppResult<std::string> AppStateInner::register_crawl(OpenCrawl crawl) {
  std::string handle = next_handle("crawl");
  auto shared = std::make_shared<OpenCrawl>(std::move(crawl));
  auto lock = crawls.lock();
  if (lock.poisoned()) return poisoned();
  (*lock)[handle] = std::move(shared);
  return handle;
}

AppResult<SharedCrawl> AppStateInner::crawl(std::string_view handle) {
  auto lock = crawls.lock();
  if (lock.poisoned()) return poisoned();
  auto it = lock->find(handle);
  if (it == lock->end()) return AppError::not_found("that crawl is not open");
  return it->second;
}

AppStatus AppStateInner::close_crawl(std::string_view handle) {
  SharedCrawl released;  // let go after the lock: the last reference closes a connection
  auto lock = crawls.lock();
  if (lock.poisoned()) return poisoned();
  if (auto it = lock->find(handle); it != lock->end()) {
    released = std::move(it->second);
    lock->erase(it);
  }
  return {};
}

AppResult<std::string> AppStateInner::register_comparison(Comparison comparison) {
  std::string handle = next_handle("cmp");
  auto shared = std::make_shared<Guarded<Comparison>>(std::move(comparison));
  auto lock = comparisons.lock();
  // Refused rather than handing out a handle that nothing is registered under.
  if (lock.poisoned()) return poisoned();
  (*lock)[handle] = std::move(shared);
  return handle;
}

AppResult<SharedComparison> AppStateInner::comparison(std::string_view handle) {
  auto lock = comparisons.lock();
  if (lock.poisoned()) return poisoned();
  auto it = lock->find(handle);
  if (it == lock->end()) return AppError::not_found("that comparison is not open");
  return it->second;
}

// ---------------------------------------------------------------------------
// AppStateInner: the running slot

AppStatus AppStateInner::begin_run(std::string handle, CrawlControl control) {
  // The file is looked up first, under the crawls lock alone.
  std::filesystem::path path;
  if (auto found = crawl(handle); found.has_value()) path = (*found)->path();
  auto lock = running.lock();
  if (lock.poisoned()) return poisoned();
  if (lock->has_value()) return AppError::busy(std::string(kBusy));
  *lock = RunningCrawl{std::move(handle), std::move(control), std::move(path)};
  return {};
}

void AppStateInner::end_run() {
  {
    auto lock = running.lock();
    if (lock.poisoned()) return;
    lock->reset();
  }
  running.notify_all();
}

std::optional<std::string> AppStateInner::running_handle() {
  auto lock = running.lock();
  if (lock.poisoned() || !lock->has_value()) return std::nullopt;
  return (*lock)->handle;
}

AppResult<CrawlControl> AppStateInner::control() {
  auto lock = running.lock();
  if (lock.poisoned()) return poisoned();
  if (!lock->has_value()) return AppError::not_found("no crawl is running");
  return (*lock)->control;
}

AppStatus AppStateInner::refuse_if_written(const std::filesystem::path& path) {
  std::filesystem::path writing;
  {
    auto lock = running.lock();
    if (lock.poisoned()) return poisoned();
    if (!lock->has_value() || (*lock)->path.empty()) return {};
    writing = (*lock)->path;
  }
  if (same_file(writing, path)) {
    return AppError::busy("the running crawl is writing that file \u2014 stop it first");
  }
  return {};
}

bool AppStateInner::stop_and_wait(std::chrono::milliseconds timeout) {
  if (auto control = this->control(); control.has_value()) control->request_stop();
  return wait_until_idle(timeout);
}

bool AppStateInner::wait_until_idle(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto lock = running.lock();
  if (lock.poisoned()) return false;
  return lock.wait_until(deadline, [&] { return !lock->has_value(); });
}

// ---------------------------------------------------------------------------
// AppState

AppState AppState::create() { return AppState(std::make_shared<AppStateInner>()); }

void AppState::emit(std::string_view name, nlohmann::json payload) const {
  inner_->bus().send(events::ServiceEvent{std::string(name), std::move(payload)});
}

events::Receiver AppState::subscribe() const { return inner_->bus().subscribe(); }

}  // namespace pagewick_service::state
