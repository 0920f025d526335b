#pragma once
// The processors this process may run on.

namespace pagewick_core::platform {

// How many processors the calling thread may run on (the process's, unless
// the thread was given a narrower set): its affinity where the system keeps
// one (a taskset, a container's cpuset), else the machine's; at least one.
// Threads sized from the machine's count alone would outnumber the
// processors they share.
unsigned usable_cpus();

}  // namespace pagewick_core::platform
