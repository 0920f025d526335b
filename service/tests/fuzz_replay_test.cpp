// The settings fuzz target's seed corpus and regression inputs, replayed in
// the ordinary test build (see core/fuzz/fuzz_target.h).
#include <gtest/gtest.h>

#include "support/fuzz_replay.h"

int pw_fuzz_settings(const std::uint8_t* data, std::size_t size);

namespace {

TEST(FuzzReplay, SettingsInputsKeepTheirProperties) {
  EXPECT_GT(pagewick_test::replay_fuzz_inputs(PW_FUZZ_DIR, "settings", pw_fuzz_settings), 0u);
}

}  // namespace
