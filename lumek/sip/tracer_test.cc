/*
 * Tests the two tracing hooks by installing callbacks that record what reaches them and comparing
 * the record with the calls made. The callbacks refer to locals of the test, so each test
 * uninstalls its own before those locals go away.
 */
#include "lumek/sip/tracer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lumek/sip/message.h"

namespace lumek::sip {
namespace {

TEST(TracerTest, InstallReplaceRemove) {
  auto msg = NewResponse(200, "OK");
  traceMessage(false, "UDP", "10.0.0.1:5060", *msg);  // none installed: nothing happens

  std::atomic<int> first{0}, second{0};
  std::string seen;
  SetMessageTracer([&](bool out, std::string_view tp, std::string_view addr, const Message& m) {
    ++first;
    seen = std::string(out ? "out " : "in ") + std::string(tp) + " " + std::string(addr) + " " +
           m.StartLine();
  });
  traceMessage(true, "TLS", "[::1]:5061", *msg);
  EXPECT_EQ(seen, "out TLS [::1]:5061 SIP/2.0 200 OK");
  // Counts only: the four threads below would race on the plain string seen if the earlier tracer
  // were still installed.
  SetMessageTracer([&](bool, std::string_view, std::string_view, const Message&) { ++first; });

  // Replaced while other threads trace: every call reaches one of the two, none is lost.
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) traceMessage(false, "UDP", "a", *msg);
    });
  }
  SetMessageTracer([&](bool, std::string_view, std::string_view, const Message&) { ++second; });
  for (auto& t : ts) t.join();
  // 1 call from the TLS trace above plus 4 threads * 1000; how the 4000 split between the counters
  // depends on timing.
  EXPECT_EQ(first + second, 4001);

  SetMessageTracer(nullptr);
  traceMessage(false, "UDP", "a", *msg);
  // Still 4001, so the call after removal reached neither counter.
  EXPECT_EQ(first + second, 4001);
}

TEST(TracerTest, RawDumps) {
  struct Hook : RawTraceHook {
    std::string log;
    void Read(std::string_view tp, std::string_view l, std::string_view r,
              std::string_view b) override {
      log += std::string(tp) + " " + std::string(l) + "<-" + std::string(r) + ":" + std::string(b);
    }
    void Write(std::string_view tp, std::string_view l, std::string_view r,
               std::string_view b) override {
      log += std::string(tp) + " " + std::string(l) + "->" + std::string(r) + ":" + std::string(b);
    }
  } hook;
  // Debug is off here, so the dumps below reach the hook without it.
  EXPECT_FALSE(debugEnabled());
  SetRawTraceHook(&hook);
  logSIPRead("UDP", "l", "r", "x");
  logSIPWrite("TCP", "l", "r", "y");
  SetRawTraceHook(nullptr);
  EXPECT_EQ(hook.log, "UDP l<-r:xTCP l->r:y");
}

}  // namespace
}  // namespace lumek::sip
