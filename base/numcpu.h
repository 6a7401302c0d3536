#pragma once

// How many processors the process may run on.

namespace base {

// The processors in the calling thread's affinity mask: what taskset, a cpuset or a
// container's CPU set leaves it, not every processor of the machine. Falls back to
// std::thread::hardware_concurrency when the mask cannot be read; at least 1. Size thread
// pools with it.
unsigned NumCPU();

}  // namespace base
