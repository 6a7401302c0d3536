/*
 * Tests the metrics registry through its text output and the values of its series. Most tests
 * register collectors, update the series and compare what Gather prints, while the number format
 * and the growth of a vector's table are checked directly. A base::Error tests true when it holds
 * a failure, so ASSERT_FALSE around Register means the registration succeeded. Each test builds
 * its own collectors and any registry it needs, so no state passes between tests.
 */
#include "zuv/telemetry/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace zuv::telemetry {
namespace {

// The rows sit on both sides of each switch to exponent form: 100000 and 0.0001 print plainly, 1e6
// and 0.00001 do not.
TEST(FormatValue, Table) {
  struct {
    double in;
    const char* want;
  } cases[] = {
      {1, "1"},
      {0, "0"},
      {-1, "-1"},
      {40.96, "40.96"},
      {0.005, "0.005"},
      {100000, "100000"},
      {1e6, "1e+06"},
      {1798761599, "1.798761599e+09"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.in), c.want) << c.in;
}

TEST(Registry, ExpositionFormat) {
  Registry reg;
  // The labels are declared as zeta, alpha and With takes values in that order, yet the output
  // prints alpha first because label names are sorted.
  auto vec = NewCounterVec("b_total", "Help with \\ and\nnewline.", {"zeta", "alpha"});
  // Registered but never given a series, so a_empty must not appear in the text, not even as HELP
  // and TYPE lines.
  auto empty = NewGaugeVec("a_empty", "Never set.", {"x"});
  auto hist = NewHistogramVec("c_seconds", "Times.", {"kind"}, {0.5, 1});
  auto fn = NewGaugeFunc("d_fn", "Function.", [] { return 2.5; }, {{"const", "v"}});
  for (auto c : std::vector<std::shared_ptr<const Collector>>{vec, empty, hist, fn}) {
    ASSERT_FALSE(reg.Register(c)) << c;
  }
  vec->With({"z\"q\\\n", "a"})->Add(3);
  vec->With({"b", "a"})->Inc();
  hist->With({"k"})->Observe(0.5);  // at a bound: counted in that bucket
  hist->With({"k"})->Observe(0.7);
  // Above the last bound, so it shows only under +Inf. The three observations fall one per bucket,
  // which the exposition accumulates to 1, 2 and 3, and their sum is 0.5 + 0.7 + 9 = 10.2.
  hist->With({"k"})->Observe(9);

  EXPECT_EQ(reg.Gather(),
            "# HELP b_total Help with \\\\ and\\nnewline.\n"
            "# TYPE b_total counter\n"
            "b_total{alpha=\"a\",zeta=\"b\"} 1\n"
            "b_total{alpha=\"a\",zeta=\"z\\\"q\\\\\\n\"} 3\n"
            "# HELP c_seconds Times.\n"
            "# TYPE c_seconds histogram\n"
            "c_seconds_bucket{kind=\"k\",le=\"0.5\"} 1\n"
            "c_seconds_bucket{kind=\"k\",le=\"1\"} 2\n"
            "c_seconds_bucket{kind=\"k\",le=\"+Inf\"} 3\n"
            "c_seconds_sum{kind=\"k\"} 10.2\n"
            "c_seconds_count{kind=\"k\"} 3\n"
            "# HELP d_fn Function.\n"
            "# TYPE d_fn gauge\n"
            "d_fn{const=\"v\"} 2.5\n");
}

TEST(Registry, RefusesBadRegistrations) {
  Registry reg;
  ASSERT_FALSE(reg.Register(NewCounter("x_total", "X.")));
  // The same family may be registered twice when the const labels differ, here t="tls" and
  // t="wss"; repeating t="tls" below is the duplicate.
  ASSERT_FALSE(reg.Register(NewGaugeFunc("g", "G.", [] { return 1; }, {{"t", "tls"}})));
  ASSERT_FALSE(reg.Register(NewGaugeFunc("g", "G.", [] { return 1; }, {{"t", "wss"}})));

  base::Error dup = reg.Register(NewCounter("x_total", "X."));
  EXPECT_TRUE(base::Is(dup, ErrAlreadyRegistered)) << dup.Text();
  EXPECT_TRUE(base::Is(reg.Register(NewGaugeFunc("g", "G.", [] { return 1; }, {{"t", "tls"}})),
                       ErrAlreadyRegistered));
  // The x_total rows depend on the counter registered above, since they fail by disagreeing with
  // it. No y_total or h is registered, so those rows can fail only because of their own label
  // names.
  struct {
    const char* name;
    std::shared_ptr<const Collector> c;
  } bad[] = {
      {"other help", NewCounter("x_total", "Other.")},
      {"other type", NewGauge("x_total", "X.")},
      {"other labels", NewCounterVec("x_total", "X.", {"a"})},
      {"bad name", NewCounter("1x", "X.")},
      {"bad label", NewCounterVec("y_total", "Y.", {"a-b"})},
      {"reserved label", NewCounterVec("y_total", "Y.", {"__a"})},
      {"duplicate label", NewCounterVec("y_total", "Y.", {"a", "a"})},
      {"le on a histogram", NewHistogramVec("h", "H.", {"le"}, {1})},
  };
  for (const auto& c : bad) EXPECT_TRUE(reg.Register(c.c)) << c.name;
}

TEST(Vec, DeleteAndPartialMatch) {
  Registry reg;
  auto vec = NewCounterVec("v_total", "V.", {"upstream", "result"});
  ASSERT_FALSE(reg.Register(vec));
  Counter* a = vec->With({"A", "found"});
  a->Inc();
  vec->With({"A", "missing"})->Inc();
  vec->With({"B", "found"})->Inc();
  // The same values find the existing series, so the pointer is equal and no second node is made.
  EXPECT_EQ(vec->With({"A", "found"}), a);

  EXPECT_EQ(vec->DeletePartialMatch("upstream", "A"), 2u);
  EXPECT_EQ(vec->DeletePartialMatch("upstream", "A"), 0u);
  // An unknown label name matches nothing, so the B series survives for the Gather below.
  EXPECT_EQ(vec->DeletePartialMatch("nolabel", "B"), 0u);
  EXPECT_EQ(reg.Gather(),
            "# HELP v_total V.\n# TYPE v_total counter\n"
            "v_total{result=\"found\",upstream=\"B\"} 1\n");

  // A series made again after its deletion starts from zero.
  EXPECT_EQ(vec->With({"A", "found"})->Value(), 0u);
  EXPECT_TRUE(vec->Delete({"B", "found"}));
  EXPECT_FALSE(vec->Delete({"B", "found"}));
  // Too few values match no series; they are not taken as a prefix.
  EXPECT_FALSE(vec->Delete({"B"}));
}

// Deleted slots still count as used in the table, so the rounds exercise rebuilding as well as
// growth. The last loop of a round makes the 150 deleted series again, so every later round starts
// with all 300 live.
TEST(Vec, ManySeriesSurviveGrowthAndChurn) {
  auto vec = NewGaugeVec("g", "G.", {"id"});
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 300; ++i) vec->With({std::to_string(i)})->Set(i + round);
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(vec->With({std::to_string(i)})->Value(), i + round);
    }
    for (int i = 0; i < 300; i += 2) ASSERT_TRUE(vec->Delete({std::to_string(i)}));
    for (int i = 0; i < 300; ++i) {
      // Odd ids keep their value and even ids come back as new gauges at 0: in round 2, id 5 reads
      // 7 and id 4 reads 0.
      ASSERT_EQ(vec->With({std::to_string(i)})->Value(), i % 2 ? i + round : 0) << i;
    }
  }
}

// Increments, new series, deletions and scrapes at once; run under ThreadSanitizer.
TEST(Vec, ConcurrentUse) {
  Registry reg;
  auto vec = NewCounterVec("c_total", "C.", {"k"});
  auto hist = NewHistogramVec("h_seconds", "H.", {"k"}, {0.1, 1});
  ASSERT_FALSE(reg.Register(vec));
  ASSERT_FALSE(reg.Register(hist));
  constexpr int kThreads = 4, kIncs = 20000;
  // The shared series exist before the scrapes start: a family without series is left out.
  vec->With({"shared"});
  hist->With({"shared"});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIncs; ++i) {
        vec->With({"shared"})->Inc();
        hist->With({"shared"})->Observe(0.5);
        if (i % 100 == 0) {
          // The key holds the thread number and the iteration, so no thread deletes another's
          // series. Each thread makes and drops 200 of them while the others probe the same table.
          std::string k = std::to_string(t) + "-" + std::to_string(i);
          vec->With({k})->Inc();
          vec->Delete({k});
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) EXPECT_NE(reg.Gather().find("c_total"), std::string::npos);
  });
  // Joining orders all the increments before the reads below, so the totals must be exact: 4 *
  // 20000 = 80000.
  for (auto& t : threads) t.join();
  EXPECT_EQ(vec->With({"shared"})->Value(), uint64_t{kThreads} * kIncs);
  std::string text = reg.Gather();
  EXPECT_NE(text.find("h_seconds_count{k=\"shared\"} 80000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("c_total{k=\"shared\"} 80000\n"), std::string::npos);
}

TEST(ProcessCollector, ReportsTheProcess) {
  Registry reg;
  ASSERT_FALSE(reg.Register(NewProcessCollector()));
  ASSERT_FALSE(reg.Register(NewBuildInfoCollector("1.2.3", "abc123")));
  ASSERT_FALSE(reg.Register(NewRuntimeCollector([] { return 7.0; })));
  std::string text = reg.Gather();
  for (const char* name :
       {"process_cpu_seconds_total ", "process_open_fds ", "process_max_fds ",
        "process_virtual_memory_bytes ", "process_resident_memory_bytes ",
        "process_start_time_seconds ", "zuv_build_info{revision=\"abc123\",version=\"1.2.3\"} 1",
        "zuv_runtime_threads ", "zuv_runtime_heap_bytes ", "zuv_runtime_tasks 7\n"}) {
    // The leading newline ties the match to the start of a sample line, so the name inside a HELP
    // or TYPE line does not count.
    EXPECT_NE(text.find(std::string("\n") + name), std::string::npos) << name << "\n" << text;
  }
  auto value = [&](std::string_view name) {
    auto at = text.find(std::string("\n") + std::string(name) + " ");
    // The 2 skips the newline before the name and the space after it, leaving strtod at the
    // number.
    return std::strtod(text.c_str() + at + name.size() + 2, nullptr);
  };
  EXPECT_GT(value("process_resident_memory_bytes"), 1e6);
  // Standard input, output and error are normally open, hence at least 3.
  EXPECT_GE(value("process_open_fds"), 3);
  EXPECT_GE(value("zuv_runtime_threads"), 1);
  EXPECT_GT(value("zuv_runtime_heap_bytes"), 0);
  double start = value("process_start_time_seconds");
  double now = static_cast<double>(std::time(nullptr));
  // The second of slack allows for time() giving whole seconds. The lower limit assumes the test
  // process began within the last hour, and would catch a start time given in the wrong unit or
  // counted from boot.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);
}

}  // namespace
}  // namespace zuv::telemetry
