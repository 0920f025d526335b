#pragma once
// The processes of a process group, read from /proc (Linux), for tests that
// check a child left nothing running and for benchmarks that sum memory.

#include <chrono>
#include <cstdint>
#include <vector>

namespace pagewick_test {

struct ProcessInfo {
  int pid = 0;
  char state = '?';         // as /proc/<pid>/stat shows it: R, S, D, Z, …
  std::uint64_t rss_kb = 0;  // resident memory
};

// Every process whose group id is pgid, zombies included.
std::vector<ProcessInfo> group_processes(int pgid);

// The group's processes that still run (zombies are dead and only wait to be reaped).
std::vector<ProcessInfo> live_group_processes(int pgid);

// Those still running once the group is gone or `wait` has passed: killed
// processes reach their exit a little after the signal, later on a busy machine.
std::vector<ProcessInfo> live_group_processes_after(int pgid, std::chrono::milliseconds wait);

// The children of parent_pid that lead a process group of their own, as a
// browser started for rendering does.
std::vector<int> child_group_leaders(int parent_pid);

}  // namespace pagewick_test
