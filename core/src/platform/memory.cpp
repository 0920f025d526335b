/*
 * Tunes the C allocator and asks it for figures; where the C library lacks a matching call, the
 * function does nothing or gives no value.
 */
#include "pagewick_core/platform/memory.h"

#if defined(__linux__)
#include <malloc.h>
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#endif

namespace pagewick_core::platform {

void map_large_allocations() {
#if defined(__GLIBC__)
  // Setting the threshold also ends its adjustment.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void share_heaps() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, kSharedHeaps);
#endif
}

void return_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#elif defined(__APPLE__)
  ::malloc_zone_pressure_relief(nullptr, 0);
#endif
}

std::optional<std::size_t> heap_free_bytes() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  // The mallinfo2 fields are size_t, whereas the int fields of mallinfo wrap once a heap passes 2
  // GiB.
  const struct mallinfo2 info = ::mallinfo2();
  return info.fordblks;
#else
  return std::nullopt;
#endif
}

}  // namespace pagewick_core::platform
