#pragma once

// A registrar over a scripted PBX (the upstream client over a fake SIP core), an in-memory
// store and the fake clock, for tests that drive it through its public operations. The
// harness's parts are compiled once, in harness_test.cc.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/testing.h"
#include "base/log/log.h"
#include "lumek/sip/parser.h"
#include "zuv/clock/fake.h"
#include "zuv/registrar/fakes_test.h"
#include "zuv/registrar/leaser.h"
#include "zuv/registrar/registrar.h"
#include "zuv/secrets/vault.h"
#include "zuv/store/store.h"
#include "zuv/upstream/testdata/fake_core.h"

namespace zuv::registrar::testing {

namespace sip = lumek::sip;
using upstream::testing::FakeCore;
using upstream::testing::Script;

// What was logged: each record's level, message and its string, error and integer attributes
// as text.
class LogLines {
 public:
  struct Line {
    base::log::Level level = base::log::Level::Info;
    std::string msg;
    std::map<std::string, std::string> attrs;
  };

  LogLines();
  base::log::Logger logger() const;
  std::vector<Line> with(std::string_view msg) const;
  size_t count(std::string_view msg) const { return with(msg).size(); }

 private:
  struct State;
  class Handler;
  std::shared_ptr<State> st_;
};

std::string header(const sip::Message& m, std::string_view name);
std::vector<std::string> values(const sip::Message& m, std::string_view name);
// The flow token of a REGISTER's first Contact (the lease key of a lease at the PBX).
std::string contactToken(const sip::Request& r);
// A PBX's 2xx to a REGISTER: every Contact with the smaller of its own expiry and grant (0
// stays 0), and the Path headers when keepPath.
Script granted(const sip::Request& r, int64_t grant, bool keepPath = true);
// A Contact of an app at 192.0.2.1 with the URI parameters given (push parameters among
// them) and header parameters after the URI.
std::string contact(std::string uriParams, int port = 5061, std::string after = "");
// A Contact of an iPhone app with its VoIP token.
std::string pushContact(std::string token = "voip-token-1", int port = 5061,
                        std::string after = "");

struct Harness {
  Harness();
  ~Harness();

  // A passthrough upstream "up1" of tenant "t1" at example.com with an iPhone app "app1"; the
  // PBX grants every REGISTER `grant` seconds.
  void init();
  // Makes "up1" a managed upstream of own users (digest, per device unless perUser) with the
  // user "alice" (password "secret"), granted 300 s by the PBX.
  void managed(bool perUser = false);
  // An own user of upstreamID with the password "secret".
  void addUser(const std::string& upstreamID, const std::string& name, bool enabled = true);
  // Builds the registrar from opts (loading the store's bindings); stops it.
  void start();
  base::Error stop();
  void finish();

  // Runs a to its end on the loop (with the fake clock as it stands) and gives its result.
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    std::optional<T> out;
    loop.Spawn(
        [](boost::asio::awaitable<T> a, std::optional<T>& out) -> boost::asio::awaitable<void> {
          out.emplace(co_await std::move(a));
        }(std::move(a), out));
    loop.RunUntilIdle();
    if (!out) throw std::runtime_error("the task did not end");
    return std::move(*out);
  }
  void run(boost::asio::awaitable<void> a);

  // Handles one REGISTER; its answer, or null when there was none.
  std::shared_ptr<sip::Response> send(std::shared_ptr<sip::Request> req);
  std::shared_ptr<sip::Response> send(std::vector<std::string> extra,
                                      std::string source = "192.0.2.1:5061");
  // A managed REGISTER answered by the gateway after its challenge, as the user "alice".
  std::shared_ptr<sip::Response> authed(std::vector<std::string> extra,
                                        std::string source = "192.0.2.1:5061");

  // A managed binding of upstreamID's AOR, pushable (so never retired), due for a lease.
  model::Binding managedBinding(std::string key, std::string aor = "sip:alice@example.com",
                                std::string upstreamID = "up1");
  // Stores and caches b.
  void put(const model::Binding& b);

  // The REGISTERs the PBX received so far.
  size_t relayed() const { return core->sent.size(); }
  std::string lastRelayed(std::string_view name) const;
  // The flow tokens of the REGISTERs from the index on, un-REGISTERs (expiry 0) or others.
  std::vector<std::string> tokens(size_t from, bool unregisters) const;

  base::testing::Loop loop;
  std::shared_ptr<clock::FakeClock> clk;
  std::shared_ptr<FakeStore> st;
  std::shared_ptr<FakeCore> core;
  secrets::Vault vault;
  LogLines logs;
  model::Upstream up;
  int64_t grant = 60;
  Options opts;
  std::shared_ptr<Registrar> reg;
};

// A test whose registrar is set up by the test itself (init is done; start is the test's).
class RegistrarFixture : public ::testing::Test, public Harness {
 protected:
  void SetUp() override { init(); }
  void TearDown() override { finish(); }
};

}  // namespace zuv::registrar::testing
