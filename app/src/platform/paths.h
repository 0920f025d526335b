#pragma once
// Where the desktop app keeps its files on this platform.

#include <filesystem>
#include <optional>
#include <string_view>

namespace pagewick_app::platform {

// HOME when set and not empty, else the account's home in the user database.
std::optional<std::filesystem::path> home_dir();

// The folder of "settings.json": on Linux $XDG_CONFIG_HOME/<bundle id> when
// that variable holds an absolute path, else <home>/.config/<bundle id>;
// none without a home folder. Nothing is created.
std::optional<std::filesystem::path> config_dir(std::string_view bundle_id);

}  // namespace pagewick_app::platform
