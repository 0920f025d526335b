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

// The threads share a few heaps (four) instead of one each. What a worker
// frees after a big page then serves the other threads' allocations, where
// in a heap of its own it stays resident, pinned by the few blocks still in
// use between the freed ones (the big-pages bench's 16 workers: 290-310 MB
// resident for about 180 MB in use; with four heaps 180-230 MB). Process-
// wide; takes effect only before the process has more than eight heaps, so
// call it before the threads that allocate start; later calls change
// nothing.
void share_heaps();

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
