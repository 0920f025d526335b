#pragma once
// The one output format of every benchmark: "bench <name> <value> <unit>",
// one line per figure, which `make bench` output is read for.

#include <cstdio>
#include <string_view>

namespace pagewick_bench {

inline void report(std::string_view name, double value, std::string_view unit) {
  std::printf("bench %.*s %.6g %.*s\n", static_cast<int>(name.size()), name.data(), value,
              static_cast<int>(unit.size()), unit.data());
  std::fflush(stdout);
}

}  // namespace pagewick_bench
