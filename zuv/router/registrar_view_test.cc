/*
 * Walks one set of hooks through the life of the router: unbound, bound, router destroyed, and
 * RouterHooks itself destroyed. The same h is used throughout, since what it reaches must change
 * without the hooks being made again.
 */
#include "zuv/router/registrar_view.h"

#include <gtest/gtest.h>

#include "base/async/testing.h"
#include "zuv/router/router_fakes.h"
#include "zuv/router/router_testing.h"

namespace zuv::router {
namespace {

using fakes::binding;

// The registrar's hooks are made before the router exists and may run before it is bound or
// after it is gone: then they give no ended calls and drop the registration.
TEST(RouterHooks, ReachTheRouterOnlyWhileItIsBound) {
  base::testing::Loop loop;
  auto hooks = std::make_shared<RouterHooks>();
  registrar::Hooks h = hooks->Hooks();
  EXPECT_TRUE(h.CallStatus(binding()).empty());
  h.Registered(binding());

  Options o;
  o.HoldTime = std::chrono::seconds(30);
  o.DeliveryMode = "provisional";
  o.ProvisionalTimeout = std::chrono::seconds(3);
  o.MaxHeldPerBinding = 5;
  o.MaxHeldInvites = 100;
  o.Core = std::make_shared<fakes::FakeCore>();
  o.Registrar = std::make_shared<fakes::FakeRegistrar>();
  o.Store = std::make_shared<testing::FakeStore>();
  o.Push = std::make_shared<fakes::FakePush>();
  o.Clock = std::make_shared<clock::FakeClock>(loop.executor());
  o.Logger = base::log::Discard();
  o.Executor = loop.executor();
  auto r = New(std::move(o));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  hooks->Bind(*r);
  auto invite = fakes::parse(
      "INVITE sip:bob@example.com SIP/2.0\n"
      "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK-1\n"
      "From: <sip:alice@example.com>;tag=a\n"
      "To: <sip:bob@example.com>\n"
      "Call-ID: call-1\n"
      "CSeq: 1 INVITE\n"
      "Content-Length: 0\n\n");
  // Puts an ended call into the router directly, so a non-empty answer below can only have come
  // through the bound hook.
  ASSERT_TRUE(invite);
  (*r)->recordEnded("b1", *invite);
  EXPECT_EQ(h.CallStatus(binding()), std::vector<std::string>{"call-1"});
  // Reading hands the ended call over: the second query no longer returns call-1.
  EXPECT_TRUE(h.CallStatus(binding()).empty());

  // The router is passed as a parameter, which the coroutine frame keeps; a capture would die with
  // the temporary lambda.
  loop.Spawn([](std::shared_ptr<Router> r) -> boost::asio::awaitable<void> {
    EXPECT_FALSE(co_await r->Stop(base::Context()));
  }(*r));
  loop.RunUntilIdle();
  // Drops the test's own reference, so the hook finds RouterHooks alive but its router expired.
  r->reset();
  EXPECT_TRUE(h.CallStatus(binding()).empty());
  // Now the outer weak link fails too, and both hooks must still be callable.
  hooks.reset();
  EXPECT_TRUE(h.CallStatus(binding()).empty());
  h.Registered(binding());
}

}  // namespace
}  // namespace zuv::router
