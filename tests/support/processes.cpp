#include "support/processes.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace pagewick_test {

namespace {

struct StatFields {
  int pid = 0;
  char state = '?';
  int ppid = 0;
  int pgrp = 0;
};

// Every process of /proc with the leading fields of its stat line.
template <typename Visit>
void for_each_process(Visit visit) {
  std::error_code ec;
  // Processes come and go while /proc is read: advance without throwing.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while its files are read makes the read fail, and
    // the file buffer throws: such a process is simply gone.
    try {
      std::ifstream in(entry.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // "pid (comm) state ppid pgrp …"; comm may hold spaces and parentheses.
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      StatFields f;
      f.pid = std::atoi(name.c_str());
      fields >> f.state >> f.ppid >> f.pgrp;
      if (fields) visit(entry.path(), f);
    } catch (const std::ios_base::failure&) {
      continue;
    }
  }
}

}  // namespace

std::vector<ProcessInfo> group_processes(int pgid) {
  std::vector<ProcessInfo> out;
  for_each_process([&](const std::filesystem::path& dir, const StatFields& f) {
    if (f.pgrp != pgid) return;
    ProcessInfo info;
    info.pid = f.pid;
    info.state = f.state;
    std::ifstream statm(dir / "statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    if (statm >> size >> resident) {
      info.rss_kb = resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
    }
    out.push_back(info);
  });
  return out;
}

std::vector<int> child_group_leaders(int parent_pid) {
  std::vector<int> out;
  for_each_process([&](const std::filesystem::path&, const StatFields& f) {
    if (f.ppid == parent_pid && f.pgrp == f.pid) out.push_back(f.pid);
  });
  return out;
}

std::vector<ProcessInfo> live_group_processes(int pgid) {
  auto all = group_processes(pgid);
  std::erase_if(all, [](const ProcessInfo& p) { return p.state == 'Z' || p.state == 'X'; });
  return all;
}

std::vector<ProcessInfo> live_group_processes_after(int pgid, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto live = live_group_processes(pgid);
    if (live.empty() || std::chrono::steady_clock::now() >= deadline) return live;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace pagewick_test
