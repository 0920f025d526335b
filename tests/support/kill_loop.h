#pragma once
// Crash safety of a file that is replaced whole: a child process saves it
// again and again (save(0), save(1), ...) and is killed with SIGKILL at a
// random moment after its first save; the parent then checks the file. One
// thread only (the test's); fork() keeps only the calling thread.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <random>

#include <gtest/gtest.h>

namespace pagewick_test {

inline void kill_during_saves(int kills, std::uint64_t seed, const std::function<void(std::uint64_t)>& save,
                              const std::function<void()>& check) {
  std::mt19937_64 rng(seed);
  for (int k = 0; k < kills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    int ack[2];
    ASSERT_EQ(::pipe(ack), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ack[0]);
      for (std::uint64_t i = 0;; ++i) {
        save(i);
        if (i == 0) {
          const char byte = 1;
          if (::write(ack[1], &byte, 1) != 1) ::_exit(3);
        }
      }
    }
    ::close(ack[1]);
    char byte = 0;
    const bool saved = ::read(ack[0], &byte, 1) == 1;
    ::close(ack[0]);
    ::usleep(static_cast<useconds_t>(rng() % 4000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(saved) << "the child never saved";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << WEXITSTATUS(status);
    check();
  }
}

}  // namespace pagewick_test
