/*
 * Carries metrics from the recorded event to the scraped text. Updates are relaxed atomic
 * operations on a series, which a vector finds through a hash table that is read without a lock;
 * creating, deleting and walking series take the table's mutex. Gather has the collectors send
 * their samples to a Gatherer, which groups them by family, and then sorts and writes them.
 * Deleted nodes and replaced tables stay allocated as long as their vector, because readers may
 * still hold them. Gather takes the registry's lock before a table's lock, so code under a table's
 * lock must not enter the registry.
 */
#include "zuv/telemetry/registry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "base/fmt.h"
#include "base/panic.h"
#include "base/strconv.h"
#include "base/sync.h"

namespace zuv::telemetry {

namespace internal {

namespace {

// Each thread takes a number at its first call and keeps it for every counter. Threads whose
// numbers are kStripes apart share a stripe, which costs speed but no counts, because the addition
// is atomic.
size_t stripeOfThread() {
  static std::atomic<size_t> next{0};
  thread_local size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % StripedCounter::kStripes;
}

// Marks a slot whose series was deleted; probes go on past it.
SeriesTableBase::Node tombstone;

}  // namespace

void StripedCounter::Add(uint64_t n) {
  stripes_[stripeOfThread()].n.fetch_add(n, std::memory_order_relaxed);
}

// The stripes are read one after another, so an Add running at the same time may or may not be in
// the sum.
uint64_t StripedCounter::Load() const {
  uint64_t sum = 0;
  for (const auto& s : stripes_) sum += s.n.load(std::memory_order_relaxed);
  return sum;
}

// The capacity must be a power of two, because the mask stands in for a modulo: 16 slots give mask
// 15, and hash 35 starts at slot 3.
struct SeriesTableBase::Table {
  explicit Table(size_t capacity) : mask(capacity - 1), slots(new std::atomic<Node*>[capacity]) {
    for (size_t i = 0; i < capacity; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
  }
  size_t capacity() const { return mask + 1; }

  size_t mask;
  std::unique_ptr<std::atomic<Node*>[]> slots;
};

// tables_ owns every table ever built, while table_ points to the current one for readers without
// the lock.
SeriesTableBase::SeriesTableBase() {
  tables_.push_back(std::make_unique<Table>(16));
  table_.store(tables_.back().get(), std::memory_order_release);
}

SeriesTableBase::~SeriesTableBase() = default;

// The order of the values matters. 0xff is mixed in after each value, so {"ab", "c"} and {"a",
// "bc"} feed different bytes. The unsigned char keeps bytes above 127 from being sign-extended.
uint64_t SeriesTableBase::hashOf(std::span<const std::string_view> values) {
  uint64_t h = 14695981039346656037ull;
  for (auto v : values) {
    for (unsigned char c : v) {
      h ^= c;
      h *= 1099511628211ull;
    }
    h ^= 0xff;
    h *= 1099511628211ull;
  }
  return h;
}

// The hash is compared first as a cheap filter; the values decide, so two label sets with the same
// hash stay separate series.
bool SeriesTableBase::matches(const Node& n, uint64_t h, std::span<const std::string_view> values) {
  if (n.hash != h || n.values.size() != values.size()) return false;
  for (size_t i = 0; i < values.size(); ++i) {
    if (n.values[i] != values[i]) return false;
  }
  return true;
}

// Searches slot by slot from the hash's position and wraps at the end: with mask 15, hash 31
// starts at slot 15 and goes on at 0. A null slot ends the search, since an insertion would have
// used it. Gives null when the series is absent.
SeriesTableBase::Node* SeriesTableBase::probe(const Table& t, uint64_t h,
                                              std::span<const std::string_view> values) const {
  size_t i = h & t.mask;
  for (size_t step = 0; step < t.capacity(); ++step, i = (i + 1) & t.mask) {
    // The acquire pairs with the release in insertLocked, so a node that is seen here has its hash
    // and values filled in.
    Node* n = t.slots[i].load(std::memory_order_acquire);
    if (n == nullptr) return nullptr;
    if (n != &tombstone && matches(*n, h, values)) return n;
  }
  return nullptr;
}

SeriesTableBase::Node* SeriesTableBase::find(std::span<const std::string_view> values) const {
  return probe(*table_.load(std::memory_order_acquire), hashOf(values), values);
}

// An existing series is found without the lock, so the mutex is paid only for a new label set.
// make runs with the mutex held and must not use this table.
SeriesTableBase::Node* SeriesTableBase::findOrCreate(
    std::span<const std::string_view> values, const std::function<std::unique_ptr<Node>()>& make) {
  uint64_t h = hashOf(values);
  if (Node* n = probe(*table_.load(std::memory_order_acquire), h, values)) return n;
  base::MutexLock lock(mu_);
  // Another thread may have added the series between the first probe and the lock. Without this
  // second probe, one label set could get two nodes and split its counts.
  if (Node* n = probe(*table_.load(std::memory_order_relaxed), h, values)) return n;
  auto node = make();
  // The hash and values must be set before insertLocked, which makes the node visible to readers
  // without the lock.
  node->hash = h;
  node->values.assign(values.begin(), values.end());
  Node* raw = node.get();
  // Nodes are not removed from nodes_ on deletion, so a series pointer handed out earlier stays
  // valid.
  nodes_.push_back(std::move(node));
  insertLocked(raw);
  return raw;
}

// The caller holds mu_ and has checked that the label set is absent.
void SeriesTableBase::insertLocked(Node* n) {
  Table* t = table_.load(std::memory_order_relaxed);
  // used_ counts tombstones as well as live nodes. With 16 slots the ninth used slot triggers a
  // rebuild, as 9 * 2 exceeds 16. Null slots therefore remain, and the search loops rely on them
  // to end early.
  if ((used_ + 1) * 2 > t->capacity()) {
    size_t live = 0;
    for (size_t i = 0; i < t->capacity(); ++i) {
      Node* m = t->slots[i].load(std::memory_order_relaxed);
      if (m != nullptr && m != &tombstone) ++live;
    }
    // The size follows the live nodes only: 8 live ones need 36 and get 64 slots, while 1 live
    // node among 7 tombstones needs 8 and gets a fresh table of 16.
    size_t capacity = 16;
    while (capacity < (live + 1) * 4) capacity *= 2;
    rebuildLocked(capacity);
    t = table_.load(std::memory_order_relaxed);
  }
  size_t i = n->hash & t->mask;
  for (;; i = (i + 1) & t->mask) {
    Node* m = t->slots[i].load(std::memory_order_relaxed);
    // A reused tombstone was already counted in used_ when its slot was first filled.
    if (m == nullptr) ++used_;
    if (m == nullptr || m == &tombstone) break;
  }
  t->slots[i].store(n, std::memory_order_release);
}

// Copies live nodes by their stored hash and drops the tombstones. No values are compared, because
// the old table holds each label set once.
void SeriesTableBase::rebuildLocked(size_t capacity) {
  Table* old = table_.load(std::memory_order_relaxed);
  auto t = std::make_unique<Table>(capacity);
  used_ = 0;
  for (size_t i = 0; i < old->capacity(); ++i) {
    Node* m = old->slots[i].load(std::memory_order_relaxed);
    if (m == nullptr || m == &tombstone) continue;
    size_t j = m->hash & t->mask;
    while (t->slots[j].load(std::memory_order_relaxed) != nullptr) j = (j + 1) & t->mask;
    // Relaxed is enough here, because no other thread can see the new table before table_ is
    // stored with release.
    t->slots[j].store(m, std::memory_order_relaxed);
    ++used_;
  }
  // Readers still probing the old table find what they find; the old table stays allocated.
  table_.store(t.get(), std::memory_order_release);
  tables_.push_back(std::move(t));
}

// Returns false when the series is absent. A later findOrCreate for the same values makes a new
// node and does not revive the old one.
bool SeriesTableBase::erase(std::span<const std::string_view> values) {
  uint64_t h = hashOf(values);
  base::MutexLock lock(mu_);
  Table* t = table_.load(std::memory_order_relaxed);
  size_t i = h & t->mask;
  for (size_t step = 0; step < t->capacity(); ++step, i = (i + 1) & t->mask) {
    Node* n = t->slots[i].load(std::memory_order_relaxed);
    if (n == nullptr) return false;
    if (n != &tombstone && matches(*n, h, values)) {
      // A null here would cut the search short: if two nodes start at slot 3 and the second sits
      // in slot 4, clearing slot 3 would hide the second.
      t->slots[i].store(&tombstone, std::memory_order_release);
      return true;
    }
  }
  return false;
}

// Looks at every slot, because the hash covers all values together and can't be searched by one.
// pos is the label's position, and the result is the number of series removed.
size_t SeriesTableBase::erasePartial(size_t pos, std::string_view v) {
  base::MutexLock lock(mu_);
  Table* t = table_.load(std::memory_order_relaxed);
  size_t count = 0;
  for (size_t i = 0; i < t->capacity(); ++i) {
    Node* n = t->slots[i].load(std::memory_order_relaxed);
    if (n == nullptr || n == &tombstone) continue;
    if (pos < n->values.size() && n->values[pos] == v) {
      t->slots[i].store(&tombstone, std::memory_order_release);
      ++count;
    }
  }
  return count;
}

// f runs under the mutex, so it must not create or delete series of this table. The order is that
// of the slots, and Gather sorts later.
void SeriesTableBase::forEach(const std::function<void(const Node&)>& f) const {
  base::MutexLock lock(mu_);
  Table* t = table_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < t->capacity(); ++i) {
    Node* n = t->slots[i].load(std::memory_order_relaxed);
    if (n != nullptr && n != &tombstone) f(*n);
  }
}

}  // namespace internal

// Series kinds

Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_->size() + 1]) {
  // The one extra count is for values above the last bound.
  for (size_t i = 0; i <= bounds_->size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// Bounds are inclusive and must ascend: with bounds {1, 2}, the value 2 goes to index 1 and 2.5 to
// index 2, the extra one.
void Histogram::Observe(double v) {
  // The first bucket whose upper bound is at least v; past the last, the +Inf bucket.
  size_t i = std::lower_bound(bounds_->begin(), bounds_->end(), v) - bounds_->begin();
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Gives the count of each bucket by itself; Gather adds them up. An Observe running at the same
// time may show in the counts and not yet in the sum.
void Histogram::Snapshot(std::vector<uint64_t>& counts, double& sum) const {
  counts.resize(bounds_->size() + 1);
  for (size_t i = 0; i <= bounds_->size(); ++i)
    counts[i] = counts_[i].load(std::memory_order_relaxed);
  sum = sum_.load(std::memory_order_relaxed);
}

namespace {

// The kind is chosen at compile time, so counters and gauges need only Value, and histograms only
// Snapshot and Bounds.
template <class S>
void emit(Emitter& out, const Desc& d, std::span<const std::string> values, const S& s) {
  if constexpr (std::is_same_v<S, Histogram>) {
    std::vector<uint64_t> counts;
    double sum = 0;
    s.Snapshot(counts, sum);
    out.Histogram(d, values, s.Bounds(), counts, sum);
  } else {
    out.Value(d, values, static_cast<double>(s.Value()));
  }
}

}  // namespace

template <class S>
Vec<S>::Vec(Desc d, std::function<std::unique_ptr<S>()> make)
    : desc_(std::move(d)), make_(std::move(make)) {}

template <class S>
S* Vec<S>::With(std::initializer_list<std::string_view> values) {
  return With(std::span<const std::string_view>(values.begin(), values.size()));
}

// Values are matched to the label names by position, and a wrong number of them panics. The
// pointer belongs to this vector and stays usable after a deletion, but updates through it are
// then no longer exported.
template <class S>
S* Vec<S>::With(std::span<const std::string_view> values) {
  if (values.size() != desc_.VariableLabels.size()) {
    base::Panic(base::Sprintf("telemetry: %s takes %d label values, got %d", desc_.Name,
                              desc_.VariableLabels.size(), values.size()));
  }
  Node* n = findOrCreate(values, [this] {
    // Nodes made here are SeriesNode objects, which is what makes the casts below and in Collect
    // valid.
    auto node = std::make_unique<SeriesNode>();
    node->s = make_();
    return node;
  });
  return static_cast<SeriesNode*>(n)->s.get();
}

// Unlike With, a wrong number of values is no panic here: no such series can exist, so the answer
// is false.
template <class S>
bool Vec<S>::Delete(std::initializer_list<std::string_view> values) {
  if (values.size() != desc_.VariableLabels.size()) return false;
  return erase(std::span<const std::string_view>(values.begin(), values.size()));
}

// Turns the label name into its position for erasePartial. Constant labels are not searched, and
// an unknown name deletes nothing.
template <class S>
size_t Vec<S>::DeletePartialMatch(std::string_view label, std::string_view value) {
  auto it = std::find(desc_.VariableLabels.begin(), desc_.VariableLabels.end(), label);
  if (it == desc_.VariableLabels.end()) return 0;
  return erasePartial(it - desc_.VariableLabels.begin(), value);
}

template <class S>
void Vec<S>::Collect(Emitter& out) const {
  forEach([&](const Node& n) { emit(out, desc_, n.values, *static_cast<const SeriesNode&>(n).s); });
}

// The member templates are defined in this file, so a further series kind needs its own
// instantiation here to link.
template class Vec<Counter>;
template class Vec<Gauge>;
template class Vec<Histogram>;

template <class S>
void Single<S>::Collect(Emitter& out) const {
  emit(out, desc_, {}, *s_);
}

template class Single<Counter>;
template class Single<Gauge>;
template class Single<Histogram>;

// The callback runs at each scrape under the registry's lock, so it should be quick and must not
// call that registry. An empty one gives 0.
void FuncSeries::Collect(Emitter& out) const { out.Value(desc_, {}, fn_ ? fn_() : 0); }

// Constructors

namespace {

// Drops a final +Inf, because Histogram adds that bucket itself and Gather would otherwise write
// it twice: {1, 2, +Inf} becomes {1, 2}.
std::shared_ptr<const std::vector<double>> checkedBounds(std::vector<double> b) {
  if (!b.empty() && std::isinf(b.back()) && b.back() > 0) b.pop_back();
  return std::make_shared<const std::vector<double>>(std::move(b));
}

}  // namespace

std::shared_ptr<CounterVec> NewCounterVec(std::string name, std::string help,
                                          std::vector<std::string> labels) {
  return std::make_shared<CounterVec>(
      Desc{std::move(name), std::move(help), MetricType::kCounter, std::move(labels), {}},
      [] { return std::make_unique<Counter>(); });
}

std::shared_ptr<GaugeVec> NewGaugeVec(std::string name, std::string help,
                                      std::vector<std::string> labels) {
  return std::make_shared<GaugeVec>(
      Desc{std::move(name), std::move(help), MetricType::kGauge, std::move(labels), {}},
      [] { return std::make_unique<Gauge>(); });
}

std::shared_ptr<HistogramVec> NewHistogramVec(std::string name, std::string help,
                                              std::vector<std::string> labels,
                                              std::vector<double> bounds) {
  // Every series of the vector shares this one list of bounds through the pointer that the factory
  // captures.
  auto b = checkedBounds(std::move(bounds));
  return std::make_shared<HistogramVec>(
      Desc{std::move(name), std::move(help), MetricType::kHistogram, std::move(labels), {}},
      [b] { return std::make_unique<Histogram>(b); });
}

std::shared_ptr<Single<Counter>> NewCounter(std::string name, std::string help) {
  return std::make_shared<Single<Counter>>(
      Desc{std::move(name), std::move(help), MetricType::kCounter, {}, {}},
      std::make_unique<Counter>());
}

std::shared_ptr<Single<Gauge>> NewGauge(std::string name, std::string help) {
  return std::make_shared<Single<Gauge>>(
      Desc{std::move(name), std::move(help), MetricType::kGauge, {}, {}},
      std::make_unique<Gauge>());
}

std::shared_ptr<Single<Histogram>> NewHistogram(std::string name, std::string help,
                                                std::vector<double> bounds) {
  return std::make_shared<Single<Histogram>>(
      Desc{std::move(name), std::move(help), MetricType::kHistogram, {}, {}},
      std::make_unique<Histogram>(checkedBounds(std::move(bounds))));
}

// Several of these may share a name if their constant labels differ, as for one gauge per
// transport.
std::shared_ptr<FuncSeries> NewGaugeFunc(std::string name, std::string help,
                                         std::function<double()> fn, LabelPairs constLabels) {
  return std::make_shared<FuncSeries>(
      Desc{std::move(name), std::move(help), MetricType::kGauge, {}, std::move(constLabels)},
      std::move(fn));
}

std::shared_ptr<FuncSeries> NewCounterFunc(std::string name, std::string help,
                                           std::function<double()> fn, LabelPairs constLabels) {
  return std::make_shared<FuncSeries>(
      Desc{std::move(name), std::move(help), MetricType::kCounter, {}, std::move(constLabels)},
      std::move(fn));
}

// Gives n bounds, each factor times the one before: 1, 2, 4 gives 1, 2, 4, 8. n must not be
// negative, since reserve would throw.
std::vector<double> ExponentialBuckets(double start, double factor, int n) {
  std::vector<double> b;
  b.reserve(n);
  for (double v = start; n-- > 0; v *= factor) b.push_back(v);
  return b;
}

// Registry

namespace {

// A digit may not come first. The colon is allowed here but not in label names.
bool validMetricName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Names that begin with two underscores are reserved for Prometheus itself.
bool validLabelName(std::string_view s) {
  if (s.empty() || s.starts_with("__")) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Sorting makes the comparison in Register independent of declaration order and puts equal names
// side by side for checkDesc.
std::vector<std::string> labelNames(const Desc& d) {
  std::vector<std::string> names = d.VariableLabels;
  for (const auto& [k, v] : d.ConstLabels) names.push_back(k);
  std::sort(names.begin(), names.end());
  return names;
}

LabelPairs sortedConst(const Desc& d) {
  LabelPairs p = d.ConstLabels;
  std::sort(p.begin(), p.end());
  return p;
}

// Gives an empty Error when the description can be exported.
base::Error checkDesc(const Desc& d) {
  if (!validMetricName(d.Name)) return base::Errorf("telemetry: invalid metric name %q", d.Name);
  auto names = labelNames(d);
  for (size_t i = 0; i < names.size(); ++i) {
    if (!validLabelName(names[i])) {
      return base::Errorf("telemetry: %s: invalid label name %q", d.Name, names[i]);
    }
    if (i > 0 && names[i] == names[i - 1]) {
      return base::Errorf("telemetry: %s: duplicate label name %q", d.Name, names[i]);
    }
    // Gather adds its own "le" to bucket lines, so a second one would make the label set
    // ambiguous.
    if (d.Type == MetricType::kHistogram && names[i] == "le") {
      return base::Errorf("telemetry: %s: \"le\" is reserved for histogram buckets", d.Name);
    }
  }
  return {};
}

// Line breaks must be escaped because a sample or help text fills one line. Quotes are escaped
// only in label values, which stand between quotes.
void escapeInto(std::string& out, std::string_view s, bool quotes) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quotes) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
}

const char* typeText(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// Either value or the three histogram fields are filled, and the family's type decides which of
// them Gather writes.
struct SeriesOut {
  LabelPairs labels;  // sorted by name
  double value = 0;
  std::vector<double> bounds;
  std::vector<uint64_t> counts;
  double sum = 0;
};

struct FamilyOut {
  std::string help;
  MetricType type = MetricType::kCounter;
  std::vector<SeriesOut> series;
};

// Copies all it is given, so the text can be built after the registry's lock is released. The map
// keeps the families in name order.
class Gatherer final : public Emitter {
 public:
  std::map<std::string, FamilyOut> families;

  void Value(const Desc& d, std::span<const std::string> values, double v) override {
    SeriesOut& s = add(d, values);
    s.value = v;
  }
  void Histogram(const Desc& d, std::span<const std::string> values, std::span<const double> bounds,
                 std::span<const uint64_t> counts, double sum) override {
    SeriesOut& s = add(d, values);
    s.bounds.assign(bounds.begin(), bounds.end());
    s.counts.assign(counts.begin(), counts.end());
    s.sum = sum;
  }

 private:
  // The reference is good only until the next sample of the family, since the vector may move its
  // elements. Both callers fill it at once.
  SeriesOut& add(const Desc& d, std::span<const std::string> values) {
    FamilyOut& f = families[d.Name];
    f.help = d.Help;
    f.type = d.Type;
    SeriesOut& s = f.series.emplace_back();
    s.labels = d.ConstLabels;
    for (size_t i = 0; i < d.VariableLabels.size() && i < values.size(); ++i) {
      s.labels.emplace_back(d.VariableLabels[i], values[i]);
    }
    // Constant and variable labels are merged into one name order, so Gather can compare two
    // series index by index.
    std::sort(s.labels.begin(), s.labels.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return s;
  }
};

// le is kept apart from the labels and written last. It needs no escaping, because it holds number
// text or "+Inf".
void writeLabels(std::string& out, const LabelPairs& labels, const std::string* le) {
  if (labels.empty() && le == nullptr) return;
  out += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    escapeInto(out, v, true);
    out += '"';
  }
  if (le != nullptr) {
    if (!first) out += ',';
    out += "le=\"";
    out += *le;
    out += '"';
  }
  out += '}';
}

void writeSample(std::string& out, const std::string& name, std::string_view suffix,
                 const LabelPairs& labels, const std::string* le, double v) {
  out += name;
  out += suffix;
  writeLabels(out, labels, le);
  out += ' ';
  out += FormatValue(v);
  out += '\n';
}

}  // namespace

// Spells infinities and NaN as the text format expects. Negative zero equals 0 and so prints as
// "0".
std::string FormatValue(double v) {
  if (v == 1) return "1";
  if (v == 0) return "0";
  if (v == -1) return "-1";
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return base::FormatFloat(v, 'g', -1, 64);
}

// All descriptions are checked before anything is stored, so a failed call leaves the registry as
// it was. One name may come from several collectors if help, type and label names agree and the
// constant labels differ.
base::Error Registry::Register(std::shared_ptr<const Collector> c) {
  if (!c) return base::Error::New("telemetry: no collector");
  std::vector<const Desc*> descs = c->Describe();
  base::MutexLock lock(mu_);
  for (size_t i = 0; i < descs.size(); ++i) {
    const Desc& d = *descs[i];
    if (base::Error err = checkDesc(d)) return err;
    auto names = labelNames(d);
    auto consts = sortedConst(d);
    auto clash = [&](const Desc& o) -> base::Error {
      if (o.Name != d.Name) return {};
      if (o.Help != d.Help || o.Type != d.Type || labelNames(o) != names) {
        return base::Errorf(
            "telemetry: %s: registered before with a different help text, type or label names",
            d.Name);
      }
      // The same constant labels would produce the same series twice. The wrapped error lets a
      // caller tell this case from a mismatch.
      if (sortedConst(o) == consts)
        return base::Errorf("telemetry: %s: %w", d.Name, ErrAlreadyRegistered);
      return {};
    };
    for (const Desc* o : descs_) {
      if (base::Error err = clash(*o)) return err;
    }
    // Descriptions of the same collector are not in descs_ yet, so they are compared with each
    // other here.
    for (size_t j = 0; j < i; ++j) {
      if (base::Error err = clash(*descs[j])) return err;
    }
  }
  // descs_ holds plain pointers into the collector, and the shared pointer stored next keeps them
  // valid.
  descs_.insert(descs_.end(), descs.begin(), descs.end());
  collectors_.push_back(std::move(c));
  return {};
}

void Registry::MustRegister(std::shared_ptr<const Collector> c) {
  if (base::Error err = Register(std::move(c))) base::Panic(err.Text());
}

std::string Registry::Gather() const {
  Gatherer g;
  {
    base::MutexLock lock(mu_);
    for (const auto& c : collectors_) c->Collect(g);
  }
  std::string out;
  // A vector without series sends no sample and has no entry here, so its HELP and TYPE lines are
  // absent too.
  for (auto& [name, f] : g.families) {
    if (f.series.empty()) continue;
    // Register makes label names agree within a family, so comparing values by index is enough.
    // This gives a steady order whatever slots the series occupy.
    std::sort(f.series.begin(), f.series.end(), [](const SeriesOut& a, const SeriesOut& b) {
      for (size_t i = 0; i < a.labels.size() && i < b.labels.size(); ++i) {
        if (a.labels[i].second != b.labels[i].second)
          return a.labels[i].second < b.labels[i].second;
      }
      return a.labels.size() < b.labels.size();
    });
    out += "# HELP ";
    out += name;
    out += ' ';
    escapeInto(out, f.help, false);
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += typeText(f.type);
    out += '\n';
    for (const SeriesOut& s : f.series) {
      if (f.type != MetricType::kHistogram) {
        writeSample(out, name, "", s.labels, nullptr, s.value);
        continue;
      }
      // Bucket lines count everything up to their bound: bounds {1, 2} with counts {2, 1, 4} give
      // 2, 3 and, for +Inf, 7.
      uint64_t cumulative = 0;
      for (size_t i = 0; i < s.bounds.size(); ++i) {
        cumulative += s.counts[i];
        std::string le = FormatValue(s.bounds[i]);
        writeSample(out, name, "_bucket", s.labels, &le, static_cast<double>(cumulative));
      }
      cumulative += s.counts.empty() ? 0 : s.counts.back();
      std::string inf = "+Inf";
      writeSample(out, name, "_bucket", s.labels, &inf, static_cast<double>(cumulative));
      writeSample(out, name, "_sum", s.labels, nullptr, s.sum);
      // The count comes from the same bucket figures, so it equals the +Inf bucket even when
      // values are observed during the scrape.
      writeSample(out, name, "_count", s.labels, nullptr, static_cast<double>(cumulative));
    }
  }
  return out;
}

}  // namespace zuv::telemetry
