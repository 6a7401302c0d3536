// Preloaded beside the full tcmalloc (libtcmalloc.so), writes tcmalloc's sampled heap every
// HEAPSAMPLE_EVERY seconds (60) to $HEAPSAMPLE.<n>.heap, for google-pprof (--base=EARLIER), and
// its statistics (bytes the program holds, bytes in tcmalloc's free lists) to .<n>.stats. The
// sampling (TCMALLOC_SAMPLE_PARAMETER) costs little, where the heap profiler's stack of every
// allocation slowed the gateway until its calls failed. Built and used by zuv_soak.sh.
#include <gperftools/malloc_extension.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

void loop(std::string prefix, int every) {
  for (int i = 1;; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(every));
    std::string s;
    MallocExtension::instance()->GetHeapSample(&s);
    std::ofstream(prefix + "." + std::to_string(i) + ".heap") << s;
    char stats[8192];
    MallocExtension::instance()->GetStats(stats, sizeof stats);
    std::ofstream(prefix + "." + std::to_string(i) + ".stats") << stats;
  }
}

__attribute__((constructor)) void start() {
  const char* p = std::getenv("HEAPSAMPLE");
  if (!p) return;
  const char* e = std::getenv("HEAPSAMPLE_EVERY");
  std::thread(loop, std::string(p), e ? std::atoi(e) : 60).detach();
}

}  // namespace
