#pragma once

// A metrics registry with the Prometheus text exposition (format 0.0.4): counters, gauges and
// histograms, plain or with variable labels, function-backed series, deletion of series, and
// the process collector.
//
// Counting is cheap on hot paths: a vector's series are found in a table that readers probe
// without taking a lock, and a series is a set of atomics.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace zuv::telemetry {

enum class MetricType { kCounter, kGauge, kHistogram };

using LabelPairs = std::vector<std::pair<std::string, std::string>>;

// What a collector contributes to a family: its name, help text and type, the names of its
// variable labels in order, and the labels fixed for every series it gives.
struct Desc {
  std::string Name;
  std::string Help;
  MetricType Type = MetricType::kCounter;
  std::vector<std::string> VariableLabels;
  LabelPairs ConstLabels;
};

// Receives the series of a collector while the registry gathers.
class Emitter {
 public:
  virtual ~Emitter() = default;
  // A counter or gauge series; labelValues follow the desc's VariableLabels.
  virtual void Value(const Desc& d, std::span<const std::string> labelValues, double v) = 0;
  // A histogram series: counts[i] observations fell at or below bounds[i] and above the
  // bound before; counts has one more element for those above the last bound.
  virtual void Histogram(const Desc& d, std::span<const std::string> labelValues,
                         std::span<const double> bounds, std::span<const uint64_t> counts,
                         double sum) = 0;
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<const Desc*> Describe() const = 0;
  // Called while scraping, in the scraping task; must be safe at any time.
  virtual void Collect(Emitter& out) const = 0;
};

// The error of a registration whose family name and const labels are already taken.
inline const base::Error ErrAlreadyRegistered =
    base::Error::New("duplicate metrics collector registration attempted");

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds the collector. Refuses invalid names, a family whose help, type or label names
  // differ from those already registered under its name, and a second series set of a name
  // with the same const labels.
  [[nodiscard]] base::Error Register(std::shared_ptr<const Collector> c);
  // Register, a failure being a programmer error (base::Panic): registration is part of
  // the start-up.
  void MustRegister(std::shared_ptr<const Collector> c);

  // The text exposition: families sorted by name, series by label values, families without
  // series left out.
  std::string Gather() const;

 private:
  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_ GUARDED_BY(mu_);
  std::vector<const Desc*> descs_ GUARDED_BY(mu_);
};

namespace internal {

// One cache line per counter stripe, so threads on different CPUs do not share one.
struct alignas(64) Stripe {
  std::atomic<uint64_t> n{0};
};

// A counter's value, striped over a few cache lines: an increment touches the stripe of the
// calling thread's CPU slot, a read sums them.
class StripedCounter {
 public:
  static constexpr size_t kStripes = 8;
  void Add(uint64_t n);
  uint64_t Load() const;

 private:
  Stripe stripes_[kStripes];
};

// A table of series keyed by label values, probed by readers without a lock. Writers
// (new series, deletions) serialise on a mutex and publish with release stores; a deleted
// series stays allocated until the table itself goes, since a reader may still hold it.
class SeriesTableBase {
 public:
  struct Node {
    virtual ~Node() = default;
    uint64_t hash = 0;
    std::vector<std::string> values;
  };

  SeriesTableBase();
  ~SeriesTableBase();
  SeriesTableBase(const SeriesTableBase&) = delete;
  SeriesTableBase& operator=(const SeriesTableBase&) = delete;

 protected:
  Node* find(std::span<const std::string_view> values) const;
  Node* findOrCreate(std::span<const std::string_view> values,
                     const std::function<std::unique_ptr<Node>()>& make);
  bool erase(std::span<const std::string_view> values);
  // Deletes every series whose value at label position i equals v; gives how many.
  size_t erasePartial(size_t i, std::string_view v);
  // Calls f for every live series, under the writers' mutex.
  void forEach(const std::function<void(const Node&)>& f) const;

 private:
  struct Table;
  static uint64_t hashOf(std::span<const std::string_view> values);
  static bool matches(const Node& n, uint64_t h, std::span<const std::string_view> values);
  Node* probe(const Table& t, uint64_t h, std::span<const std::string_view> values) const;
  void insertLocked(Node* n) REQUIRES(mu_);
  void rebuildLocked(size_t capacity) REQUIRES(mu_);

  std::atomic<Table*> table_;
  mutable base::Mutex mu_;
  // The current table and those retired.
  std::vector<std::unique_ptr<Table>> tables_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Node>> nodes_ GUARDED_BY(mu_);  // live and deleted series
  size_t used_ GUARDED_BY(mu_) = 0;  // live and deleted slots of the current table
};

}  // namespace internal

// A counter series: Inc and Add are a few atomic instructions.
class Counter {
 public:
  void Inc() { v_.Add(1); }
  void Add(uint64_t n) { v_.Add(n); }
  uint64_t Value() const { return v_.Load(); }

 private:
  internal::StripedCounter v_;
};

class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Histogram {
 public:
  explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);
  void Observe(double v);
  // Counts per bucket (one more than bounds, for +Inf) and the sum.
  void Snapshot(std::vector<uint64_t>& counts, double& sum) const;
  const std::vector<double>& Bounds() const { return *bounds_; }

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

// A family of series of one kind with variable labels. With() finds or makes the series of
// the given label values (one per variable label, in order); the pointer stays valid for
// the vector's life, even after the series is deleted (a deleted series no longer shows).
template <class S>
class Vec final : public Collector, private internal::SeriesTableBase {
 public:
  Vec(Desc d, std::function<std::unique_ptr<S>()> make);

  S* With(std::initializer_list<std::string_view> values);
  S* With(std::span<const std::string_view> values);
  // Deletes the series of exactly these label values; true when one was there.
  bool Delete(std::initializer_list<std::string_view> values);
  // Deletes every series whose label `label` has the value; gives how many.
  size_t DeletePartialMatch(std::string_view label, std::string_view value);

  std::vector<const Desc*> Describe() const override { return {&desc_}; }
  void Collect(Emitter& out) const override;

 private:
  struct SeriesNode : Node {
    std::unique_ptr<S> s;
  };
  Desc desc_;
  std::function<std::unique_ptr<S>()> make_;
};

using CounterVec = Vec<Counter>;
using GaugeVec = Vec<Gauge>;
using HistogramVec = Vec<Histogram>;

std::shared_ptr<CounterVec> NewCounterVec(std::string name, std::string help,
                                          std::vector<std::string> labels);
std::shared_ptr<GaugeVec> NewGaugeVec(std::string name, std::string help,
                                      std::vector<std::string> labels);
std::shared_ptr<HistogramVec> NewHistogramVec(std::string name, std::string help,
                                              std::vector<std::string> labels,
                                              std::vector<double> bounds);

// A collector of one series without labels (a Counter, Gauge or Histogram).
template <class S>
class Single final : public Collector {
 public:
  Single(Desc d, std::unique_ptr<S> s) : desc_(std::move(d)), s_(std::move(s)) {}
  S& Get() const { return *s_; }
  std::vector<const Desc*> Describe() const override { return {&desc_}; }
  void Collect(Emitter& out) const override;

 private:
  Desc desc_;
  std::unique_ptr<S> s_;
};

std::shared_ptr<Single<Counter>> NewCounter(std::string name, std::string help);
std::shared_ptr<Single<Gauge>> NewGauge(std::string name, std::string help);
std::shared_ptr<Single<Histogram>> NewHistogram(std::string name, std::string help,
                                                std::vector<double> bounds);

// A counter or gauge series whose value a function gives at each scrape.
class FuncSeries final : public Collector {
 public:
  FuncSeries(Desc d, std::function<double()> fn) : desc_(std::move(d)), fn_(std::move(fn)) {}
  std::vector<const Desc*> Describe() const override { return {&desc_}; }
  void Collect(Emitter& out) const override;

 private:
  Desc desc_;
  std::function<double()> fn_;
};

std::shared_ptr<FuncSeries> NewGaugeFunc(std::string name, std::string help,
                                         std::function<double()> fn, LabelPairs constLabels = {});
std::shared_ptr<FuncSeries> NewCounterFunc(std::string name, std::string help,
                                           std::function<double()> fn, LabelPairs constLabels = {});

// n bounds: start, start*factor, ... (each the one before times factor).
std::vector<double> ExponentialBuckets(double start, double factor, int n);

// The standard process collector, from /proc/self: process_cpu_seconds_total,
// process_open_fds, process_max_fds, process_virtual_memory_bytes,
// process_resident_memory_bytes and process_start_time_seconds.
std::shared_ptr<Collector> NewProcessCollector();

// The build-information gauge: zuv_build_info{revision, version} 1.
std::shared_ptr<Collector> NewBuildInfoCollector(std::string version, std::string revision);

// The run-time collector: zuv_runtime_threads (the process's OS threads),
// zuv_runtime_heap_bytes (heap bytes in use, as the allocator counts them: tcmalloc, a
// sanitizer's or glibc's) and, when tasks is given, zuv_runtime_tasks (tasks started and not
// yet ended). A figure that cannot be read is left out of that scrape.
std::shared_ptr<Collector> NewRuntimeCollector(std::function<double()> tasks = nullptr);

// How the exposition prints a sample value: 1, 0, -1, NaN, +Inf, -Inf, else the shortest
// form that reads back as the value, with an exponent for magnitudes from 1e+06 up and
// below 1e-04 (40.96, 100000, 1e+06, 1.798761599e+09).
std::string FormatValue(double v);

}  // namespace zuv::telemetry
