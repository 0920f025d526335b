#include "pagewick_core/platform/cpus.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>

#include <thread>
#include <vector>
#endif

namespace pagewick_core::platform {
namespace {

#if defined(__linux__)
// The processors this thread may run on now.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// A thread held to the first `count` of the allowed processors, as a
// taskset holds a process, counts those and not the machine's.
TEST(UsableCpus, CountsTheProcessorsAThreadIsHeldTo) {
  const std::vector<int> allowed = allowed_cpus();
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(usable_cpus(), allowed.size());
  for (std::size_t count : {std::size_t{1}, std::size_t{2}, allowed.size()}) {
    if (count > allowed.size()) continue;
    unsigned seen = 0;
    bool held = false;
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (std::size_t i = 0; i < count; ++i) CPU_SET(allowed[i], &set);
      held = ::sched_setaffinity(0, sizeof set, &set) == 0;
      seen = usable_cpus();
    }).join();
    ASSERT_TRUE(held) << count;
    EXPECT_EQ(seen, count) << "held to " << count << " of " << allowed.size();
  }
}

#endif

}  // namespace
}  // namespace pagewick_core::platform
