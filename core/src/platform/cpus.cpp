#include "pagewick_core/platform/cpus.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

namespace pagewick_core::platform {

unsigned usable_cpus() {
#if defined(__linux__)
  struct Free {
    void operator()(cpu_set_t* set) const { CPU_FREE(set); }
  };
  // A set too small for the kernel's count of processors is refused
  // (EINVAL): asked again with one twice as large.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    std::unique_ptr<cpu_set_t, Free> set(CPU_ALLOC(cpus));
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set.get());
    if (::sched_getaffinity(0, bytes, set.get()) == 0) {
      return static_cast<unsigned>(std::max(1, CPU_COUNT_S(bytes, set.get())));
    }
    if (errno != EINVAL) break;
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace pagewick_core::platform
