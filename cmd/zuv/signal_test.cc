// The process's signals while serve runs. Its own executable: the signal thread must be the
// only thread that takes the signals, so catchSignals runs before any other thread starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cmd/zuv/fake_api_test.h"
#include "cmd/zuv/run_test.h"
#include "cmd/zuv/serve.h"

namespace zuv::cmd {
namespace {

template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 200; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Signals, HangUpReloadsThenIsIgnoredUntilServeEnds) {
  base::Context ctx = catchSignals();
  testing::TempDir dir;
  std::ofstream(dir.File("config.yaml")) << "hostname: gw.example.com\n";
  bool ran = false;
  SetServerRun([&](base::Context runCtx, const ServeCall& call) {
    ran = true;
    // Two hang-ups make one pending reload.
    ::kill(::getpid(), SIGHUP);
    ::kill(::getpid(), SIGHUP);
    EXPECT_TRUE(Eventually([&] { return call.reload->Len() == 1; }));
    // The first interrupt ends the context that the run watches.
    ::kill(::getpid(), SIGINT);
    EXPECT_TRUE(Eventually([&] { return bool(runCtx.Err()); }));
    // While the gateway shuts down, a hang-up neither reloads nor ends the process.
    (void)call.reload->TryReceive();
    ::kill(::getpid(), SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(call.reload->Len(), 0u);
    return base::Error();
  });
  std::ostringstream out, err;
  auto env = loadEnviron(dir.path(), testing::Lookup({}));
  ASSERT_TRUE(env);
  EXPECT_FALSE(serve(ctx, *env, {}, out, err));
  SetServerRun(nullptr);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(bool(ctx.Err()));
}

}  // namespace
}  // namespace zuv::cmd
