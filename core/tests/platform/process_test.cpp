/*
 * Runs programs through ChildProcess and checks that a failed start comes back as an error value,
 * that kill_and_reap ends the child's process group, and that descriptors reach the child by
 * explicit mapping. A test must see has_value before it touches the child, and the reaping call
 * then yields the raw wait status. What the child did is observed from outside, through the
 * group's process list, a pipe and a stderr file.
 */
#include "pagewick_core/platform/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "support/processes.h"
#include "support/temp_dir.h"

namespace pagewick_core::platform {
namespace {

using namespace std::chrono_literals;
using Clock = ChildProcess::Clock;

TEST(ChildProcessTest, MissingProgramIsAnError) {
  auto child = ChildProcess::spawn({.argv = {"/nonexistent/program"}});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().chain(), "starting /nonexistent/program: No such file or directory");
}

TEST(ChildProcessTest, KillingReachesTheWholeGroup) {
  // The shell's background child is a grandchild: it must die with the group.
  auto child = ChildProcess::spawn({.argv = {"/bin/sh", "-c", "sleep 30 & sleep 30"}});
  ASSERT_TRUE(child.has_value()) << child.error().chain();
  const int pgid = child->pid();
  // Polls for up to about 2 s (200 turns of 10 ms), because the shell needs time to start both
  // sleeps. Killing sooner could pass without a grandchild to reach.
  for (int i = 0; i < 200 && pagewick_test::live_group_processes(pgid).size() < 3; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(pagewick_test::live_group_processes(pgid).size(), 3u);  // sh and two sleeps
  EXPECT_FALSE(child->wait_for_exit(Clock::now() + 20ms));

  const int status = child->kill_and_reap();
  EXPECT_TRUE(WIFSIGNALED(status));
  // The sleeps may reach their exit a little after the shell is reaped.
  EXPECT_TRUE(pagewick_test::live_group_processes_after(pgid, 5s).empty());
}

TEST(ChildProcessTest, PassesMappedDescriptorsAndNothingElse) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // Off the child's slot numbers, as spawn requires.
  const int high = ::fcntl(out[1], F_DUPFD_CLOEXEC, 10);
  ::close(out[1]);
  out[1] = high;
  const int stray = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(stray, 0);
  pagewick_test::TempDir dir;
  const std::string script = "echo mapped >&3; if [ -e /proc/self/fd/" + std::to_string(stray) +
                             " ]; then echo leaked >&3; fi; echo oops >&2";
  auto child = ChildProcess::spawn({.argv = {"/bin/sh", "-c", script},
                                    .fds = {{out[1], 3}},
                                    .stderr_path = dir.path() / "err.log"});
  ::close(out[1]);
  ::close(stray);
  ASSERT_TRUE(child.has_value()) << child.error().chain();
  EXPECT_TRUE(child->wait_for_exit(Clock::now() + 10s));
  // The child has already exited by itself, so a raw status of 0 means exit code 0 and not a kill.
  EXPECT_EQ(child->kill_and_reap(), 0);

  std::string got(64, '\0');
  // With the child gone and the parent's write end closed, this read cannot block. A failed read
  // gives -1, which is raised to 0 because the cast would turn it into a huge size.
  got.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(out[0], got.data(), got.size()))));
  ::close(out[0]);
  EXPECT_EQ(got, "mapped\n");
  std::ifstream err(dir.path() / "err.log");
  std::string line;
  std::getline(err, line);
  EXPECT_EQ(line, "oops");
}

}  // namespace
}  // namespace pagewick_core::platform
