#pragma once

// A registrar over a scripted PBX (the upstream client over a fake SIP core), an in-memory
// store and the fake clock, for tests that drive it through its public operations.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/testing.h"
#include "base/log/log.h"
#include "lumek/sip/parser.h"
#include "zuv/clock/fake.h"
#include "zuv/digest/digest.h"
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

// A server transaction that keeps the responses sent on it.
class FakeServerTx final : public sip::ServerTransaction {
 public:
  std::vector<std::shared_ptr<sip::Response>> sent;
  base::Chan<std::shared_ptr<sip::Request>>& Acks() override { return acks_; }
  base::Signal Done() const override { return done_; }
  base::Error Err() const override { return {}; }
  bool OnCancel(sip::FnTxCancel) override { return false; }
  bool OnTerminate(sip::FnTxTerminate) override { return false; }
  boost::asio::awaitable<base::Error> Respond(std::shared_ptr<sip::Response> res) override {
    sent.push_back(std::move(res));
    co_return base::Error();
  }
  void Terminate() override { done_.Set(); }

 private:
  base::Chan<std::shared_ptr<sip::Request>> acks_{1};
  base::Event done_;
};

// What was logged: each record's level, message and its string, error and integer attributes
// as text.
class LogLines {
 public:
  struct Line {
    base::log::Level level = base::log::Level::Info;
    std::string msg;
    std::map<std::string, std::string> attrs;
  };

  base::log::Logger logger() const {
    return base::log::Logger(std::make_shared<handler>(st_, Line{}));
  }
  std::vector<Line> with(std::string_view msg) const {
    std::lock_guard lk(st_->mu);
    std::vector<Line> out;
    for (const auto& l : st_->lines) {
      if (l.msg == msg) out.push_back(l);
    }
    return out;
  }
  size_t count(std::string_view msg) const { return with(msg).size(); }

 private:
  struct state {
    std::mutex mu;
    std::vector<Line> lines;
  };
  static void add(Line& line, const base::log::Attr& a) {
    using K = base::log::Value::Kind;
    switch (a.value.kind()) {
      case K::String:
        line.attrs[a.key] = a.value.AsString();
        break;
      case K::Error:
        line.attrs[a.key] = a.value.AsError().Text();
        break;
      case K::Int64:
        line.attrs[a.key] = std::to_string(a.value.AsInt64());
        break;
      default:
        line.attrs[a.key] = "";
    }
  }
  class handler final : public base::log::Handler {
   public:
    handler(std::shared_ptr<state> st, Line with) : st_(std::move(st)), with_(std::move(with)) {}
    bool Enabled(base::log::Level) const override { return true; }
    void Handle(const base::log::Record& r) override {
      Line line = with_;
      line.level = r.level;
      line.msg = std::string(r.message);
      for (const auto& a : r.attrs) add(line, a);
      std::lock_guard lk(st_->mu);
      st_->lines.push_back(std::move(line));
    }
    std::shared_ptr<base::log::Handler> WithAttrs(
        std::vector<base::log::Attr> attrs) const override {
      Line with = with_;
      for (const auto& a : attrs) add(with, a);
      return std::make_shared<handler>(st_, std::move(with));
    }
    std::shared_ptr<base::log::Handler> WithGroup(std::string) const override {
      return std::make_shared<handler>(st_, with_);
    }

   private:
    std::shared_ptr<state> st_;
    Line with_;
  };
  std::shared_ptr<state> st_ = std::make_shared<state>();
};

inline std::string header(const sip::Message& m, std::string_view name) {
  auto h = m.GetHeader(name);
  return h ? h->Value() : "";
}

inline std::vector<std::string> values(const sip::Message& m, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : m.GetHeaders(name)) out.push_back(h->Value());
  return out;
}

// The flow token of a REGISTER's first Contact (the lease key of a lease at the PBX).
inline std::string contactToken(const sip::Request& r) {
  for (const auto& h : r.GetHeaders("Contact")) {
    auto c = std::dynamic_pointer_cast<sip::ContactHeader>(h);
    if (!c) continue;
    auto [v, ok] = c->Address.UriParams.Get("ft");
    if (ok) return std::string(v);
  }
  return "";
}

// A PBX's 2xx to a REGISTER: every Contact with the smaller of its own expiry and grant (0
// stays 0), and the Path headers when keepPath.
inline Script granted(const sip::Request& r, int64_t grant, bool keepPath = true) {
  auto res = upstream::testing::Reply(r, 200, "OK");
  if (keepPath) {
    for (const auto& h : r.GetHeaders("Path")) res->AppendHeader(sip::HeaderClone(h));
  }
  for (const auto& h : r.GetHeaders("Contact")) {
    auto c = std::dynamic_pointer_cast<sip::ContactHeader>(h)->Clone();
    auto [v, ok] = c->Params.Get("expires");
    int64_t e = ok ? std::stoll(std::string(v)) : grant;
    c->Params.Add("expires", std::to_string(std::min(e, grant)));
    res->AppendHeader(c);
  }
  return Script{{res}};
}

// A Contact of an app at 192.0.2.1 with the URI parameters given (push parameters among
// them) and header parameters after the URI.
inline std::string contact(std::string uriParams, int port = 5061, std::string after = "") {
  return "Contact: <sip:alice@192.0.2.1:" + std::to_string(port) + ";transport=tls" + uriParams +
         ">" + after;
}

// A Contact of an iPhone app with its VoIP token.
inline std::string pushContact(std::string token = "voip-token-1", int port = 5061,
                               std::string after = "") {
  return contact(";pn-provider=apns;pn-prid=" + token + ";pn-param=TEAM.com.example.app.voip", port,
                 after);
}

struct harness {
  // A passthrough upstream "up1" of tenant "t1" at example.com with an iPhone app "app1"; the
  // PBX grants every REGISTER `grant` seconds.
  void init() {
    up = model::Upstream{.ID = "up1",
                         .TenantID = "t1",
                         .Host = "example.com",
                         .Port = 5060,
                         .Transport = model::Transport::kUDP,
                         .Mode = model::Mode::kPassthrough,
                         .ContactStrategy = model::ContactStrategy::kPath,
                         .MaxExpires = 3600};
    st->upstreams["up1"] = up;
    st->apps["app1"] = model::App{.ID = "app1",
                                  .TenantID = "t1",
                                  .Platform = model::Platform::kIOS,
                                  .BundleID = "com.example.app"};
    core->answer = [this](const sip::Request& r) { return granted(r, grant); };
    opts.Store = st;
    opts.Clock = clk;
    opts.Executor = loop.executor();
    opts.Logger = logs.logger();
    opts.Forwarder = upstream::New(std::shared_ptr<upstream::Core>(core));
  }
  // Makes "up1" a managed upstream of own users (digest, per device unless perUser) with the
  // user "alice" (password "secret"), granted 300 s by the PBX.
  void managed(bool perUser = false) {
    up.Mode = model::Mode::kManaged;
    up.UserSource = model::UserSource::kZuv;
    up.AppAuth = model::AppAuth::kDigest;
    up.ManagedRegistration =
        perUser ? model::ManagedRegistration::kPerUser : model::ManagedRegistration::kPerDevice;
    up.MaxExpires = 300;
    st->upstreams["up1"] = up;
    st->tenants["t1"] = {.ID = "t1", .DataKey = *vault.NewDataKey("t1")};
    addUser("up1", "alice");
    opts.Vault = &vault;
    grant = 300;
  }
  // An own user of upstreamID with the password "secret".
  void addUser(const std::string& upstreamID, const std::string& name, bool enabled = true) {
    model::User u{.ID = upstreamID + "-" + name,
                  .TenantID = "t1",
                  .UpstreamID = upstreamID,
                  .Username = name,
                  .Enabled = enabled};
    u.PasswordEnc = *vault.Encrypt(st->tenants["t1"].DataKey, "secret",
                                   {"t1", u.ID, std::string(secrets::kFieldSIPPassword)});
    st->users[upstreamID + "/" + name] = u;
  }
  void finish() {
    if (reg) stop();
  }

  void start() {
    auto made = run(New(opts));
    ASSERT_TRUE(made) << made.error().Text();
    reg = *made;
  }
  base::Error stop() { return run(reg->Stop(base::Background())); }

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
  void run(boost::asio::awaitable<void> a) {
    loop.Spawn(std::move(a));
    loop.RunUntilIdle();
  }

  // Handles one REGISTER; its answer, or null when there was none.
  std::shared_ptr<sip::Response> send(std::shared_ptr<sip::Request> req) {
    auto tx = std::make_shared<FakeServerTx>();
    run(reg->HandleRegister(std::move(req), tx));
    EXPECT_LE(tx->sent.size(), 1u);
    return tx->sent.empty() ? nullptr : tx->sent.back();
  }
  std::shared_ptr<sip::Response> send(std::vector<std::string> extra,
                                      std::string source = "192.0.2.1:5061") {
    return send(Register(extra, std::move(source)));
  }
  // A managed REGISTER answered by the gateway after its challenge, as the user "alice".
  std::shared_ptr<sip::Response> authed(std::vector<std::string> extra,
                                        std::string source = "192.0.2.1:5061") {
    auto challenged = send(extra, source);
    EXPECT_EQ(challenged ? challenged->StatusCode : 0, 401);
    if (!challenged) return nullptr;
    auto c = digest::ParseChallenge(header(*challenged, "WWW-Authenticate"));
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    extra.push_back(
        "Authorization: " +
        digest::Answer(*c, "REGISTER", "sip:example.com", "alice", "secret", "cn", 1).String());
    return send(extra, source);
  }

  // A managed binding of upstreamID's AOR, pushable (so never retired), due for a lease.
  model::Binding managedBinding(std::string key, std::string aor = "sip:alice@example.com",
                                std::string upstreamID = "up1") {
    model::Binding b{.Key = key,
                     .TenantID = "t1",
                     .AppID = "app1",
                     .UpstreamID = std::move(upstreamID),
                     .AOR = std::move(aor),
                     .ContactURI = "sip:alice@192.0.2.1:5061;transport=tls",
                     .Platform = model::Platform::kIOS,
                     .Provider = model::Provider::kAPNs,
                     .Managed = true,
                     .CallToken = "tok-" + key,
                     .Transport = "TLS",
                     .RemoteAddr = "192.0.2.1:5061"};
    b.LastRegisterAt = clk->Now().Wall();
    b.AppExpires = b.LastRegisterAt + std::chrono::hours(1);
    b.UpstreamExpires = b.LastRegisterAt + std::chrono::seconds(300);
    return b;
  }
  // Stores and caches b.
  void put(const model::Binding& b) {
    base::Error err = run(reg->Update(base::Background(), b));
    ASSERT_FALSE(err) << err.Text();
  }

  // The REGISTERs the PBX received so far, and those with expiry 0 (un-REGISTERs).
  size_t relayed() const { return core->sent.size(); }
  std::string lastRelayed(std::string_view name) const {
    return core->sent.empty() ? "" : header(*core->sent.back(), name);
  }
  // The flow tokens of the REGISTERs from the index on, un-REGISTERs or others.
  std::vector<std::string> tokens(size_t from, bool unregisters) const {
    std::vector<std::string> out;
    for (size_t i = from; i < core->sent.size(); ++i) {
      if ((header(*core->sent[i], "Expires") == "0") == unregisters) {
        out.push_back(contactToken(*core->sent[i]));
      }
    }
    return out;
  }

  base::testing::Loop loop;
  std::shared_ptr<clock::FakeClock> clk = std::make_shared<clock::FakeClock>(loop.executor());
  std::shared_ptr<FakeStore> st = std::make_shared<FakeStore>();
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();
  secrets::Vault vault = secrets::NewVault(std::array<uint8_t, 32>{7});
  LogLines logs;
  model::Upstream up;
  int64_t grant = 60;
  Options opts;
  std::shared_ptr<Registrar> reg;
};

// A test whose registrar is set up by the test itself (init is done; start is the test's).
class RegistrarFixture : public ::testing::Test, public harness {
 protected:
  void SetUp() override { init(); }
  void TearDown() override { finish(); }
};

}  // namespace zuv::registrar::testing
