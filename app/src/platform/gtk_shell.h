#pragma once
// The desktop window on Linux: GTK 3 with a WebKitGTK view of the served UI,
// and the GTK dialogs behind the shell routes.
//
// One thread only (the main thread runs the GTK loop), except quit() and the
// Dialogs interface, which any thread may call: those hop onto the loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pagewick_core/error.h"
#include "platform/shell.h"

namespace pagewick_app::platform {

struct WindowSettings {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// What to ask before the window closes: a warning, or none to quit at once.
struct QuitWarning {
  std::string message;
  std::string detail;
};
using QuitGuard = std::function<std::optional<QuitWarning>()>;

// Whether a display is named (DISPLAY or WAYLAND_DISPLAY set and not empty).
bool has_display_env();

class GtkShell {
 public:
  // Connects to the display; fails when it cannot be opened.
  static pagewick_core::Result<std::unique_ptr<GtkShell>> open();
  ~GtkShell();
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Creates the window showing `url`; only pages of `origin` may load in it.
  pagewick_core::Status create_window(const WindowSettings& settings, const std::string& url,
                                      const std::string& origin);

  // Asked on the main thread when the user closes the window; a warning it
  // answers is shown with "Keep crawling" and "Stop and quit". A signal
  // (SIGTERM, SIGINT) or quit() ends the loop without asking.
  void set_quit_guard(QuitGuard guard);

  // Runs the loop until the window is closed or quit() is called. Dialogs
  // asked for afterwards answer as cancelled at once.
  void run();

  // Any thread, also from a signal watch: ends run().
  void quit();

  // Valid while the shell lives.
  Dialogs& dialogs();

 private:
  struct Impl;
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pagewick_app::platform
