// The settings operations of the application state and the settings file.
//
// Invariants:
// 1. The file is only ever replaced whole: the text goes to a temporary file
//    in the same folder, is flushed to disk, made 0600 and renamed over
//    "settings.json", and the folder is flushed after the rename, so a crash,
//    a power cut or a full disk leaves the old file or the new one, never a
//    mix or an empty file, and no other user can read an AI key in it.
// 2. Writers are serialised (persist_mu_) and each writes the record as it
//    is when its turn comes, so the file never goes back to an older record.
// 3. A file that exists but does not read as settings is moved aside before
//    anything can overwrite it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "pagewick_core/log.h"
#include "pagewick_core/storage/db.h"
#include "pagewick_service/state.h"

namespace pagewick_service::state {

namespace {

constexpr std::string_view kSettingsFile = "settings.json";

std::shared_ptr<spdlog::logger> logger() { return pagewick_core::log::get("pagewick_service::state"); }

AppError io_error(int err) { return AppError::io(std::generic_category().message(err)); }

// Closes a descriptor it owns.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes `text` as the whole new content of `target` (invariant 1).
AppStatus replace_file(const std::filesystem::path& target, std::string_view text) {
  std::string tmp = (target.parent_path() / (target.filename().string() + ".tmp-XXXXXX")).string();
  Fd file{::mkstemp(tmp.data())};  // created 0600
  if (file.fd < 0) return io_error(errno);
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return io_error(err);
  };
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(file.fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(file.fd, S_IRUSR | S_IWUSR) != 0) return fail(errno);
  if (::fsync(file.fd) != 0) return fail(errno);
  const int closed = ::close(std::exchange(file.fd, -1));
  if (closed != 0) return fail(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  // The rename is only durable once the folder's entry is on disk; until
  // then a power cut may bring back the old file (still whole).
  const std::string folder = target.has_parent_path() ? target.parent_path().string() : std::string(".");
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0 || ::fsync(dir.fd) != 0) return io_error(errno);
  return {};
}

enum class ReadOutcome { missing, read, unreadable };

ReadOutcome read_file(const std::filesystem::path& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errno == ENOENT ? ReadOutcome::missing : ReadOutcome::unreadable;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return in.bad() ? ReadOutcome::unreadable : ReadOutcome::read;
}

}  // namespace

void AppStateInner::set_config_dir(std::filesystem::path dir) {
  auto lock = config_dir.lock();
  if (lock.poisoned()) return;
  *lock = std::move(dir);
}

std::optional<std::filesystem::path> AppStateInner::settings_path() {
  auto lock = config_dir.lock();
  if (lock.poisoned() || !lock->has_value()) return std::nullopt;
  return **lock / std::string(kSettingsFile);
}

void AppStateInner::load_settings() {
  const auto path = settings_path();
  if (!path) return;
  std::string text;
  std::string fault;
  switch (read_file(*path, text)) {
    case ReadOutcome::missing:
      return;
    case ReadOutcome::unreadable:
      fault = std::generic_category().message(errno);
      break;
    case ReadOutcome::read: {
      // The JSON reader checks UTF-8 (nlohmann refuses ill-formed strings).
      auto read = Settings::from_json_text(text);
      if (read.has_value()) {
        auto lock = current_settings.lock();
        if (!lock.poisoned()) *lock = std::move(read).value();
        return;
      }
      fault = read.error().chain();
      break;
    }
  }
  // Kept aside instead of silently overwritten by the next save: it may
  // hold the user's configuration and an AI key that a fix by hand saves.
  std::filesystem::path aside = *path;
  aside += ".corrupt-" + std::to_string(pagewick_core::storage::now_unix());
  std::error_code ec;
  std::filesystem::rename(*path, aside, ec);
  if (ec) {
    logger()->warn("settings file {} is unreadable ({}) and could not be moved aside: {}; defaults are used",
                   path->string(), fault, ec.message());
  } else {
    logger()->warn("settings file {} is unreadable ({}); kept as {}, defaults are used", path->string(), fault,
                   aside.string());
  }
}

Settings AppStateInner::settings() {
  auto lock = current_settings.lock();
  if (lock.poisoned()) return Settings{};
  return *lock;
}

AppStatus AppStateInner::set_settings(Settings settings) {
  {
    auto lock = current_settings.lock();
    if (lock.poisoned()) return AppError::internal("state is poisoned");
    // The recent list is the service's own (remember_crawl,
    // forget_recent_crawl): a screen saving the record it loaded earlier
    // would otherwise drop crawls finished since or bring back forgotten ones.
    settings.recent = std::move(lock->recent);
    *lock = std::move(settings);
  }
  return persist_settings();
}

AppStatus AppStateInner::forget_recent_crawl(const std::filesystem::path& path) {
  {
    auto lock = current_settings.lock();
    if (lock.poisoned()) return AppError::internal("state is poisoned");
    std::erase_if(lock->recent, [&](const RecentCrawl& r) { return misc::same_path(r.path, path); });
  }
  return persist_settings();
}

AppStatus AppStateInner::remember_crawl(RecentCrawl entry) {
  {
    auto lock = current_settings.lock();
    if (lock.poisoned()) return AppError::internal("state is poisoned");
    lock->recent = misc::with_remembered(std::move(lock->recent), std::move(entry));
  }
  return persist_settings();
}

AppStatus AppStateInner::refresh_recent_crawl(RecentCrawl entry) {
  {
    auto lock = current_settings.lock();
    if (lock.poisoned()) return AppError::internal("state is poisoned");
    auto it = std::find_if(lock->recent.begin(), lock->recent.end(),
                           [&](const RecentCrawl& r) { return misc::same_path(r.path, entry.path); });
    if (it == lock->recent.end()) return {};
    // The path as the list holds it: the entry is the same crawl's.
    entry.path = it->path;
    if (*it == entry) return {};
    *it = std::move(entry);
  }
  return persist_settings();
}

AppStatus AppStateInner::persist_settings() {
  const auto path = settings_path();
  if (!path) return {};
  std::lock_guard write_lock(persist_mu_);
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return AppError::io(ec.message());
  // The snapshot is taken inside the write turn (invariant 2).
  const std::string text = settings().to_json_pretty();
  return replace_file(*path, text);
}

}  // namespace pagewick_service::state
