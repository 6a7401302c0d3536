#include "base/numcpu.h"

#include <sched.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <thread>

namespace base {

namespace {

struct CpuSetFree {
  void operator()(cpu_set_t* s) const { CPU_FREE(s); }
};

// The processors of the calling thread's mask; 0 when it cannot be read. A machine with more
// processors than a cpu_set_t holds (CPU_SETSIZE, 1024) refuses a set too small with EINVAL:
// the set then grows until it holds the kernel's mask.
unsigned affinityCount() {
  constexpr size_t kMaxCPUs = size_t(1) << 18;
  for (size_t n = CPU_SETSIZE; n <= kMaxCPUs; n *= 2) {
    std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(n));
    if (!set) return 0;
    const size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set.get());
    if (sched_getaffinity(0, size, set.get()) == 0) {
      int c = CPU_COUNT_S(size, set.get());
      return c > 0 ? unsigned(c) : 0;
    }
    if (errno != EINVAL) return 0;
  }
  return 0;
}

}  // namespace

unsigned NumCPU() {
  if (unsigned n = affinityCount()) return n;
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace base
