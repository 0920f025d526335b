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

// The user's documents folder, where files saved without a chosen folder are
// proposed: on Linux the XDG_DOCUMENTS_DIR of $XDG_CONFIG_HOME/user-dirs.dirs
// (or ~/.config/user-dirs.dirs; "$HOME/..." expanded) when it names an
// absolute folder other than the home folder, else <home>/Documents when it
// is a folder, else the home folder; none without a home folder.
std::optional<std::filesystem::path> documents_dir();

}  // namespace pagewick_app::platform
