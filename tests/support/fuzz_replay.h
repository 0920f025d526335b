#pragma once
// Replays a fuzz target's committed inputs as an ordinary test: the seed
// corpus (<dir>/corpus/<name>/) and the inputs that once failed
// (<dir>/regressions/<name>/), each through the target's body, which aborts
// on a broken property. One thread only.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/fixtures.h"

namespace pagewick_test {

using FuzzBody = int (*)(const std::uint8_t*, std::size_t);

// Returns how many inputs ran.
inline std::size_t replay_fuzz_inputs(const std::filesystem::path& dir, const std::string& name, FuzzBody body) {
  std::size_t ran = 0;
  for (const char* kind : {"corpus", "regressions"}) {
    const auto folder = dir / kind / name;
    if (!std::filesystem::is_directory(folder)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string bytes = read_file(entry.path());
      body(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++ran;
    }
  }
  return ran;
}

}  // namespace pagewick_test
