/*
 * Runs real programs through run_program and checks what comes back: the exit code and both output
 * streams as a result, or an error chain. A program that cannot start or overruns its time limit
 * is an error, while one that ends with a nonzero code or by a signal is still a result.
 */
#include "pagewick_core/platform/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pagewick_core::platform {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(RunProgram, FeedsInputAndCapturesBothStreams) {
  // More than a pipe holds in each direction, so a runner that wrote all
  // input before reading would stall.
  std::string input;
  // This comes to about 2.3 MB, while a Linux pipe holds 64 KiB by default.
  for (int i = 0; i < 200000; ++i) input += "line " + std::to_string(i) + "\n";
  auto r = run_program({{"sh", "-c", "cat; echo oops >&2; exit 3"}, input, 60s});
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, input);
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_FALSE(r->exited_zero());
}

TEST(RunProgram, ArgumentsAreNotShellText) {
  // printf reuses its format until the arguments run out, so four arguments give four fields ended
  // by a bar. A shell in between would have expanded $(id) and split "a b".
  auto r = run_program({{"printf", "%s|", "a b", "$(id)", "`x`", "it's"}, "", 60s});
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_EQ(r->out, "a b|$(id)|`x`|it's|");
  EXPECT_TRUE(r->exited_zero());
}

TEST(RunProgram, FailuresToStartTimeOutsAndSignals) {
  auto missing = run_program({{"pagewick-no-such-program"}, "", 60s});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().chain(), "starting pagewick-no-such-program: No such file or directory");

  auto slow = run_program({{"sleep", "30"}, "", 200ms});
  ASSERT_FALSE(slow.has_value());
  EXPECT_THAT(slow.error().chain(), HasSubstr("did not finish within 200 ms"));

  // $$ is the shell's own pid, so the child dies by signal and has no exit code to report.
  auto killed = run_program({{"sh", "-c", "kill -9 $$"}, "", 60s});
  ASSERT_TRUE(killed.has_value()) << killed.error().chain();
  EXPECT_EQ(killed->exit_code, std::nullopt);

  // A child that never reads its input still ends normally.
  auto deaf = run_program({{"true"}, std::string(1 << 20, 'x'), 60s});
  ASSERT_TRUE(deaf.has_value()) << deaf.error().chain();
  EXPECT_EQ(deaf->exit_code, 0);
}

}  // namespace
}  // namespace pagewick_core::platform
