#pragma once
// Where the application keeps its files on this platform.
//
// The home folder is HOME when it is set and not empty, else the home
// directory of the current user's account in the user database. The
// configuration folder (which holds "settings.json") is, on macOS,
// "Library/Application Support/<bundle id>" under the home folder; on Linux,
// "<bundle id>" under XDG_CONFIG_HOME when that is an absolute path, else
// under "~/.config".
//
// Reads the environment and the user database on each call; any thread.

#include <filesystem>
#include <optional>
#include <string_view>

namespace pagewick_core::platform {

std::optional<std::filesystem::path> home_dir();

// None when the home folder cannot be determined (and, on Linux, no
// XDG_CONFIG_HOME is set).
std::optional<std::filesystem::path> config_dir(std::string_view bundle_id);

}  // namespace pagewick_core::platform
