#pragma once
// Environment variables for one test, put back as they were on destruction;
// and, for the scheduling tests, a jobs folder of its own under a temporary
// XDG_DATA_HOME. One thread only (the test's): setenv is not thread-safe.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace pagewick_test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// HOME and XDG_DATA_HOME inside a temporary folder.
struct JobsHome {
  JobsHome() {
    env.set("HOME", (dir.path() / "home").string());
    env.set("XDG_DATA_HOME", (dir.path() / "data").string());
    env.unset("USERPROFILE");
  }
  std::filesystem::path jobs() const { return dir.path() / "data" / "Pagewick" / "schedules"; }

  TempDir dir;
  ScopedEnv env;
};

}  // namespace pagewick_test
