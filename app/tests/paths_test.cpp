// Where files are proposed: the documents folder read from the user's XDG
// folders file, with its fall-backs.

#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace pagewick_app::platform {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DocumentsDir, FollowsTheUserDirsFileThenDocumentsThenHome) {
  struct Case {
    const char* name;
    const char* user_dirs_line;  // null: no file
    const char* make;            // a folder made under home, or null
    const char* expected;        // under home; "" is home itself
  };
  const Case cases[] = {
      {"listed with $HOME", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"", "Papers", "Papers"},
      {"listed but missing", "XDG_DOCUMENTS_DIR=\"$HOME/Gone\"", "Documents", "Documents"},
      {"listed as home means none", "XDG_DOCUMENTS_DIR=\"$HOME/\"", "Documents", "Documents"},
      {"relative is refused", "XDG_DOCUMENTS_DIR=\"Papers\"", "Papers", ""},
      {"no file, Documents exists", nullptr, "Documents", "Documents"},
      {"nothing at all", nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    pagewick_test::TempDir home;
    ScopedEnv home_env("HOME", home.path().string());
    ScopedEnv xdg_env("XDG_CONFIG_HOME", std::nullopt);
    if (c.make) fs::create_directories(home.path() / c.make);
    if (c.user_dirs_line) {
      fs::create_directories(home.path() / ".config");
      std::ofstream(home.path() / ".config" / "user-dirs.dirs") << "# written by a test\n" << c.user_dirs_line << "\n";
    }
    auto found = documents_dir();
    ASSERT_TRUE(found.has_value()) << c.name;
    const fs::path expected = std::string(c.expected).empty() ? home.path() : home.path() / c.expected;
    EXPECT_EQ(found->lexically_normal(), expected.lexically_normal()) << c.name;
  }
}

}  // namespace
}  // namespace pagewick_app::platform
