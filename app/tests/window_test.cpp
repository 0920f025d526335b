// The real window under Xvfb: it opens with its title and size, shows the
// served UI, and a screenshot is kept as a test artefact to look at.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app_process.h"
#include "support/temp_dir.h"

namespace pagewick_app {
namespace {

using pagewick_app_test::AppProcess;
using pagewick_app_test::Clock;

// Runs a helper program to its end; its standard output, or none on failure.
std::optional<std::string> run_tool(const std::string& program, const std::vector<std::string>& args,
                                    const std::string& display) {
  AppProcess tool(args, {{"DISPLAY", display}}, program);
  const auto code = tool.exit_code(Clock::now() + std::chrono::seconds(120));
  if (!code || *code != 0) return std::nullopt;
  return tool.all_stdout();
}

TEST(Window, OpensUnderXvfbAndShowsTheUi) {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/import", "/usr/bin/identify", "/usr/bin/xwininfo"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  AppProcess xvfb({"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {}, "/usr/bin/Xvfb");
  const auto number = xvfb.read_stdout_line(Clock::now() + std::chrono::seconds(60));
  ASSERT_TRUE(number.has_value()) << "Xvfb did not start";
  const std::string display = ":" + *number;

  pagewick_test::TempDir home;
  AppProcess app({}, {{"HOME", home.path().string()},
                      {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                      {"DISPLAY", display},
                      {"WAYLAND_DISPLAY", ""},
                      {"LSAN_OPTIONS", "suppressions=" PW_TEST_DATA_DIR "/gtk.lsan.supp:print_suppressions=0"}});
  const auto open = app.wait_for_stdout("", Clock::now() + std::chrono::seconds(120));
  bool window_line = false;
  for (auto line = open; line; line = app.read_stdout_line(Clock::now() + std::chrono::seconds(120))) {
    if (line->find("window open on http://127.0.0.1:") != std::string::npos) {
      window_line = true;
      break;
    }
  }
  ASSERT_TRUE(window_line) << app.all_stdout() << app.all_stderr();

  const auto tree = run_tool("/usr/bin/xwininfo", {"-root", "-tree"}, display);
  ASSERT_TRUE(tree.has_value());
  EXPECT_NE(tree->find("\"Pagewick\""), std::string::npos) << *tree;
  EXPECT_NE(tree->find("1440x900"), std::string::npos) << *tree;

  // The page paints once its script has run: wait until the screen is more
  // than a blank window (a handful of colours), then keep that picture.
  const std::filesystem::path artifacts = PW_TEST_ARTIFACT_DIR;
  std::filesystem::create_directories(artifacts);
  const std::string shot = (artifacts / "window.png").string();
  long colours = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(180);
  while (Clock::now() < deadline) {
    ASSERT_TRUE(run_tool("/usr/bin/import", {"-window", "root", shot}, display).has_value());
    const auto count = run_tool("/usr/bin/identify", {"-format", "%k", shot}, display);
    ASSERT_TRUE(count.has_value());
    colours = std::stol(*count);
    if (colours > 100) break;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  EXPECT_GT(colours, 100) << "the window stayed blank; see " << shot;
  std::printf("window screenshot: %s (%ld colours)\n", shot.c_str(), colours);

  app.signal(SIGTERM);
  const auto code = app.exit_code(Clock::now() + std::chrono::seconds(120));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << app.all_stderr();
  EXPECT_EQ(app.all_stderr().find("CRITICAL"), std::string::npos) << app.all_stderr();
}

}  // namespace
}  // namespace pagewick_app
