#pragma once
// What the UI may ask of the desktop besides commands: file and message
// dialogs, and opening a web link in the user's browser. The GTK layer
// implements the dialogs; without a display there are none.

#include <string>
#include <vector>

#include "pagewick_core/error.h"

namespace pagewick_app::platform {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "crawl", "csv"
};

struct FileDialog {
  enum class Mode { open, save };
  Mode mode = Mode::open;
  std::string title;
  std::string default_path;  // save: the suggested file (folder and name)
  bool multiple = false;     // open only
  bool directory = false;    // open only: choose folders
  std::vector<FileFilter> filters;
};

enum class MessageKind { info, warning, error };

// Thread-safe: transport threads call these and block until the user answers;
// implementations run the dialog on the UI thread.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen paths, empty when cancelled (one path unless `multiple`).
  virtual std::vector<std::string> choose_files(const FileDialog& dialog) = 0;
  virtual void show_message(const std::string& title, const std::string& message, MessageKind kind) = 0;
};

// Thread-safe.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands an already checked http(s) URL to the desktop; fails when the
  // opener program cannot be started.
  virtual pagewick_core::Status open(const std::string& url) = 0;
};

// Runs `program` (looked up on PATH when it has no slash) with the URL as its
// one argument, detached in a session of its own so the browser it may start
// outlives neither a wait of ours nor our process group.
class ProgramOpener final : public UrlOpener {
 public:
  explicit ProgramOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  pagewick_core::Status open(const std::string& url) override;

 private:
  const std::string program_;
};

}  // namespace pagewick_app::platform
