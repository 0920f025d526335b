#pragma once
// Process entry and desktop start-up: the argument scan, the application
// context, and the desktop run (window or headless) with its start-up hook.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets.h"
#include "pagewick_core/error.h"
#include "pagewick_service/state.h"
#include "platform/gtk_shell.h"

namespace pagewick_app {

inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitStartFailed = 101;

inline constexpr std::string_view kScheduleRunFlag = "--schedule-run";
inline constexpr std::string_view kMissingJobFile = "--schedule-run needs a job file";

// What the command line asks for. Only "--schedule-run" is understood, as a
// whole argument; the argument after the first one is the job file, whatever
// it looks like.
struct EntryChoice {
  enum class Kind { desktop, scheduled, missing_job_file };
  Kind kind = Kind::desktop;
  std::string job_file;  // for scheduled
};
EntryChoice scan_arguments(const std::vector<std::string>& args);

// The process entry: the exit status for these arguments (program path first).
int main(const std::vector<std::string>& args);

// The fixed description of the desktop app. Immutable once built.
struct AppContext {
  std::string product_name = "Pagewick";
  std::string version = PW_VERSION;
  std::string bundle_id = "app.pagewick.desktop";
  std::string package_name = "pagewick-app";
  std::string description = "Pagewick desktop application";
  std::string window_label = "main";
  platform::WindowSettings window{"Pagewick", 1440, 900, 1200, 720};
  const assets::AssetTable* assets = nullptr;
  std::string token;  // this launch's IPC token
};

// Builds the context on a thread of its own with an 8 MiB stack and waits
// for it. Errors: the thread cannot start, or the token cannot be drawn.
pagewick_core::Result<AppContext> build_context();

// The start-up hook: points the state at its configuration folder and loads
// the settings (no folder without a home: defaults for the whole run).
void load_configuration(const AppContext& context, pagewick_service::state::AppState& state);

// The desktop app: a window when there is a display, else the served UI at a
// printed address until SIGINT or SIGTERM. Returns the exit status (0, or 101
// when it did not start).
int run();

}  // namespace pagewick_app
