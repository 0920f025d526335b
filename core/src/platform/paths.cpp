/*
 * Works out the user's home directory and a per-application configuration folder. HOME is asked
 * first, and the user database answers when it is unset or empty. The paths are composed without
 * touching the disk, so the configuration folder may not exist yet.
 */
#include "pagewick_core/platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace pagewick_core::platform {

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so an empty HOME leads to the user database instead of an
  // empty path.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The account's home directory; getpwuid_r because getpwuid shares one
// buffer between threads.
std::optional<std::filesystem::path> home_from_user_database() {
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A record larger than the buffer reports ERANGE: grow, within reason.
  while (true) {
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // From the 16384 fallback, six doublings reach 1048576 bytes; an ERANGE at that size goes to
    // the failure return.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    // pw_dir points into buffer, so the path must copy it before the function returns.
    return std::filesystem::path(found->pw_dir);
  }
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env("HOME")) return std::filesystem::path(*home);
  return home_from_user_database();
}

std::optional<std::filesystem::path> config_dir(std::string_view bundle_id) {
#if defined(__APPLE__)
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / std::string(bundle_id);
#else
  // The XDG base-directory rules ignore a relative value.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg) / std::string(bundle_id);
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config" / std::string(bundle_id);
#endif
}

}  // namespace pagewick_core::platform
