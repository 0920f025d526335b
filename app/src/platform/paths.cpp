/*
 * Works out the home, configuration and documents folders from the environment, the user database
 * and the desktop's user-dirs.dirs file. The other two lookups build on home_dir(), and an empty
 * result means that no home was found. Nothing is cached, so each call sees the current
 * environment.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace pagewick_app::platform {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() may give -1 for "no limit known"; a fixed size is used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown user is not an error to getpwuid_r(): it returns 0 and leaves `found` null.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  // pw_dir points into `buffer`, so it is copied out before the buffer goes.
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> config_dir(std::string_view bundle_id) {
  // A relative value is ignored, as if unset.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / bundle_id;
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config" / bundle_id;
}

namespace {

// The XDG_DOCUMENTS_DIR line of a user-dirs.dirs file: XDG_DOCUMENTS_DIR="$HOME/Docs"
// or an absolute path in quotes; anything else is no answer.
std::optional<std::filesystem::path> documents_from_user_dirs(const std::filesystem::path& file,
                                                              const std::filesystem::path& home) {
  std::ifstream in(file);
  std::string line;
  constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=\"";
  // A few hundred lines at most in any real file; a huge one is not read whole.
  for (int n = 0; n < 1000 && std::getline(in, line); ++n) {
    // The key ends with the opening quote, so one more character is required; otherwise that quote
    // could pass for the closing one.
    if (!line.starts_with(kKey) || line.size() < kKey.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
    // "$HOME" is five characters: with home /home/u, "$HOME/Docs" becomes "/home/u/Docs".
    if (value.starts_with("$HOME")) value = home.string() + value.substr(5);
    // The first well-formed line decides; a relative path ends the search.
    if (value.empty() || value.front() != '/') return std::nullopt;
    return std::filesystem::path(value).lexically_normal();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> documents_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  std::filesystem::path config = *home / ".config";
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') config = xdg;
  // Makes the folder checks answer false on an error instead of throwing. The added "" below gives
  // both paths a trailing slash, so "/home/u" and "/home/u/" compare equal.
  std::error_code ec;
  // The home folder itself as the documents folder means "none set".
  if (auto listed = documents_from_user_dirs(config / "user-dirs.dirs", *home);
      listed && (*listed / "").lexically_normal() != (*home / "").lexically_normal() &&
      std::filesystem::is_directory(*listed, ec)) {
    return listed;
  }
  if (std::filesystem::is_directory(*home / "Documents", ec)) return *home / "Documents";
  return *home;
}

}  // namespace pagewick_app::platform
