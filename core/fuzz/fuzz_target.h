#pragma once
// One fuzz target's entry point. In the fuzz build (clang, -fsanitize=fuzzer)
// it is libFuzzer's LLVMFuzzerTestOneInput; in the test build the same body
// becomes pw_fuzz_<name>, which the replay tests run over the committed
// corpus and the inputs that once failed, so every library compiler checks it.
//
// A body asserts its properties with PW_FUZZ_CHECK: a broken one aborts, and
// the sanitizers report it with the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#ifdef PW_FUZZ_REPLAY
#define PW_FUZZ_TARGET(name) int pw_fuzz_##name(const std::uint8_t* data, std::size_t size)
#else
#define PW_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#endif

#define PW_FUZZ_CHECK(cond, what)                                                  \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "fuzz property failed: %s (%s:%d)\n", what, __FILE__, __LINE__); \
      std::abort();                                                               \
    }                                                                             \
  } while (0)

namespace pagewick_fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at its first line feed: a short header (a base URL, a
// command name) and the rest. No line feed: an empty head.
inline std::pair<std::string_view, std::string_view> split_head(std::string_view text) {
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) return {{}, text};
  return {text.substr(0, nl), text.substr(nl + 1)};
}

}  // namespace pagewick_fuzz
