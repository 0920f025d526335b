// The command-argument fuzz target's seed corpus and regression inputs,
// replayed in the ordinary test build (see core/fuzz/fuzz_target.h). The
// target points HOME and the working folder at a scratch folder of its own,
// so it runs in a child process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fuzz_replay.h"

int pw_fuzz_command_args(const std::uint8_t* data, std::size_t size);

namespace {

TEST(FuzzReplay, CommandArgumentInputsRunInAChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::size_t ran = pagewick_test::replay_fuzz_inputs(PW_FUZZ_DIR, "command_args", pw_fuzz_command_args);
        std::exit(ran > 0 ? 0 : 1);  // exit, so the target removes its scratch folder
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
