/*
 * Supplies collectors whose figures are read when a scrape asks for them: process figures, runtime
 * figures and a constant build record. Collect takes its values from /proc, system calls, the
 * allocator or a callback, and stores none of them between scrapes. The Desc members serve both
 * steps, since Describe hands their addresses to the registry and Collect sends samples under the
 * same objects. The classes stay private to this file and are reached through the factory
 * functions at its end.
 */
#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "zuv/telemetry/registry.h"

// The allocators' own counts, found at run time: each is there only when its allocator is
// linked into the program.
extern "C" {
// A weak function that no linked library defines has a null address, so heapBytes must test the
// name before it calls.
int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));
size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
}

namespace zuv::telemetry {

namespace {

// Reads the standard process figures from /proc/self at each scrape. A figure that cannot
// be read is left out of that scrape.
class ProcessCollector final : public Collector {
 public:
  ProcessCollector()
      : cpu_{"process_cpu_seconds_total",
             "Total user and system CPU time spent in seconds.",
             MetricType::kCounter,
             {},
             {}},
        openFds_{
            "process_open_fds", "Number of open file descriptors.", MetricType::kGauge, {}, {}},
        maxFds_{"process_max_fds",
                "Maximum number of open file descriptors.",
                MetricType::kGauge,
                {},
                {}},
        vsize_{"process_virtual_memory_bytes",
               "Virtual memory size in bytes.",
               MetricType::kGauge,
               {},
               {}},
        rss_{"process_resident_memory_bytes",
             "Resident memory size in bytes.",
             MetricType::kGauge,
             {},
             {}},
        start_{"process_start_time_seconds",
               "Start time of the process since unix epoch in seconds.",
               MetricType::kGauge,
               {},
               {}} {}

  // Lists all six even though a scrape may leave some out. The pointers lead into this object, so
  // they hold only while the collector lives.
  std::vector<const Desc*> Describe() const override {
    return {&cpu_, &openFds_, &maxFds_, &vsize_, &rss_, &start_};
  }

  void Collect(Emitter& out) const override {
    // The kernel gives CPU and start times in clock ticks. At 100 ticks a second, utime 250 and
    // stime 50 come out as 3 seconds.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    if (auto stat = readStat()) {
      out.Value(cpu_, {}, (stat->utime + stat->stime) / ticks);
      out.Value(vsize_, {}, stat->vsize);
      // rss counts pages, so 1000 pages of 4096 bytes give 4096000.
      out.Value(rss_, {}, stat->rss * static_cast<double>(sysconf(_SC_PAGESIZE)));
      // starttime counts from boot, so the boot time is added to reach the epoch: 5000 ticks at
      // 100 a second and a boot time of 1700000000 give 1700000050. Without a boot time the figure
      // would be wrong, so it is left out.
      if (double boot = bootTime(); boot > 0) out.Value(start_, {}, stat->starttime / ticks + boot);
    }
    if (DIR* d = opendir("/proc/self/fd")) {
      double n = 0;
      while (dirent* e = readdir(d)) {
        // Descriptors are listed by number; the test skips the "." and ".." entries.
        if (e->d_name[0] != '.') ++n;
      }
      closedir(d);
      out.Value(openFds_, {}, n);
    }
    rlimit rl{};
    // rlim_cur is the soft limit, the one at which opening further descriptors fails.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
      out.Value(maxFds_, {}, static_cast<double>(rl.rlim_cur));
  }

 private:
  // Holds the figures in the kernel's units: times in ticks, vsize in bytes and rss in pages.
  // Collect converts them.
  struct Stat {
    double utime, stime, starttime, vsize, rss;
  };

  static std::optional<Stat> readStat() {
    std::ifstream f("/proc/self/stat");
    std::string line;
    if (!std::getline(f, line)) return std::nullopt;
    // The command name is in parentheses and may hold spaces; the fields follow the last ")".
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream in(line.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string t; in >> t;) fields.push_back(t);
    // fields[0] is field 3 (state) of proc(5).
    auto field = [&](size_t n) { return std::strtod(fields[n - 3].c_str(), nullptr); };
    // field(24) reads index 21, so at least 22 entries are needed. The check must come before the
    // first call of field, which does no bounds check itself.
    if (fields.size() < 22) return std::nullopt;
    return Stat{field(14), field(15), field(22), field(23), field(24)};
  }

  // Gives the boot time in seconds since the epoch, or 0 when no "btime" line can be read, which
  // Collect takes as unknown.
  static double bootTime() {
    std::ifstream f("/proc/stat");
    for (std::string line; std::getline(f, line);) {
      if (line.starts_with("btime ")) return std::strtod(line.c_str() + 6, nullptr);
    }
    return 0;
  }

  Desc cpu_, openFds_, maxFds_, vsize_, rss_, start_;
};

// The information sits in the constant labels and the value is always 1, so a query can join these
// labels to other series by multiplying.
class BuildInfoCollector final : public Collector {
 public:
  BuildInfoCollector(std::string version, std::string revision)
      : desc_{"zuv_build_info",
              "A metric with a constant '1' value labeled by the version and source revision "
              "zuv was built from.",
              MetricType::kGauge,
              {},
              {{"version", std::move(version)}, {"revision", std::move(revision)}}} {}
  std::vector<const Desc*> Describe() const override { return {&desc_}; }
  void Collect(Emitter& out) const override { out.Value(desc_, {}, 1); }

 private:
  Desc desc_;
};

// Describe and Collect test tasks_ in the same way, so the task family is declared exactly when it
// is sent.
class RuntimeCollector final : public Collector {
 public:
  explicit RuntimeCollector(std::function<double()> tasks)
      : tasks_(std::move(tasks)),
        threads_{"zuv_runtime_threads", "OS threads of the process.", MetricType::kGauge, {}, {}},
        heap_{"zuv_runtime_heap_bytes",
              "Heap bytes allocated and not yet freed, as the allocator counts them.",
              MetricType::kGauge,
              {},
              {}},
        taskCount_{
            "zuv_runtime_tasks", "Tasks started and not yet ended.", MetricType::kGauge, {}, {}} {}

  std::vector<const Desc*> Describe() const override {
    std::vector<const Desc*> d{&threads_, &heap_};
    if (tasks_) d.push_back(&taskCount_);
    return d;
  }

  void Collect(Emitter& out) const override {
    if (auto n = threads()) out.Value(threads_, {}, *n);
    out.Value(heap_, {}, heapBytes());
    if (tasks_) out.Value(taskCount_, {}, tasks_());
  }

 private:
  static std::optional<double> threads() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);) {
      // The offset 8 skips the text "Threads:", and strtod skips the white space that follows.
      if (line.starts_with("Threads:")) return std::strtod(line.c_str() + 8, nullptr);
    }
    return std::nullopt;
  }

  // Asks the linked replacement allocators first, since glibc's own figures do not cover memory
  // that another allocator hands out.
  static double heapBytes() {
    if (MallocExtension_GetNumericProperty) {
      size_t v = 0;
      // A zero result means that the property is not known, and the next source is tried.
      if (MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &v)) {
        return static_cast<double>(v);
      }
    }
    if (__sanitizer_get_current_allocated_bytes) {
      return static_cast<double>(__sanitizer_get_current_allocated_bytes());
    }
    struct mallinfo2 mi = mallinfo2();
    // Large blocks that glibc maps directly are counted in hblkhd and not in uordblks, so both are
    // needed.
    return static_cast<double>(mi.uordblks + mi.hblkhd);
  }

  std::function<double()> tasks_;
  Desc threads_, heap_, taskCount_;
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }

// An empty function is allowed and leaves zuv_runtime_tasks out.
std::shared_ptr<Collector> NewRuntimeCollector(std::function<double()> tasks) {
  return std::make_shared<RuntimeCollector>(std::move(tasks));
}

std::shared_ptr<Collector> NewBuildInfoCollector(std::string version, std::string revision) {
  return std::make_shared<BuildInfoCollector>(std::move(version), std::move(revision));
}

}  // namespace zuv::telemetry
