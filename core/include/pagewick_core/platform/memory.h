#pragma once
// How the process's heap gives memory back to the system.
//
// The C library keeps what a thread frees in that thread's heap, ready for
// its next allocation: with many workers, the resident size would follow
// the largest pages each one ever analysed rather than what is alive.

#include <cstddef>
#include <optional>

namespace pagewick_core::platform {

// Allocations from 256 KiB on (page bodies, big link lists) are mapped from
// the system and unmapped when freed. The C library does so by default,
// but raises the threshold to the largest block freed so far: after one
// big page, every worker would keep bodies of megabytes in its own heap.
// Process-wide; idempotent; call before the threads that allocate start.
void map_large_allocations();

// The threads share at most kSharedHeaps heaps instead of one each (the C
// library's default is eight per core). What a worker frees after a big
// page then serves other threads' allocations, where in a heap of its own
// it stays resident, pinned by the few blocks still in use between the
// freed ones (the big-pages bench's 16 workers with a heap each: 290-310 MB
// resident for about 180 MB in use). Process-wide; the C library fixes the
// bound when the first thread after the call takes a heap, so call it
// before the threads that allocate start; later calls change nothing.
void share_heaps();
// Each heap has one lock, taken by every allocation and free in it: with
// four heaps the 10,000-page bench's 16 workers queued there (crawl 2.5-2.6 s;
// with sixteen heaps 2.1-2.3 s, the same CPU time), while the big-pages and
// javadoc peaks stayed within their spread (220-240 MB both ways).
inline constexpr int kSharedHeaps = 16;

// Hands the free memory of every heap back to the system (the pages of
// free blocks in the middle of a heap too). Any thread; holds up the
// allocations of each heap for the moment it is trimmed, and costs
// milliseconds: for after a big page, not after every one.
void return_free_memory();

// The bytes the heaps hold free, counted without changing them; nullopt
// where the C library does not say. Any thread; walks the heaps' free
// lists under each heap's lock, so cheaper than trimming them but not free.
std::optional<std::size_t> heap_free_bytes();

}  // namespace pagewick_core::platform
