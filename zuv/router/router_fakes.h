#pragma once

// Fakes of the router's neighbours for its tests and benchmarks: the SIP core's per-instance
// parts (the rest is the real code), the registrar's cache, the push dispatcher and a server
// transaction that records its answers.

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/sync.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/transaction.h"
#include "lumek/sip/uri.h"
#include "zuv/router/router.h"
#include "zuv/sipcore/sipcore.h"

namespace zuv::router::fakes {

// A client transaction the test answers.
class FakeClientTx : public sip::ClientTransaction {
 public:
  std::shared_ptr<sip::Request> req;
  base::Event done;
  base::Error err;
  bool terminated = false;

  base::Signal Done() const override { return done; }
  base::Error Err() const override { return err; }
  bool OnRetransmission(sip::FnTxResponse) override { return false; }
  bool OnTerminate(sip::FnTxTerminate) override { return false; }
  base::Chan<std::shared_ptr<sip::Response>>& Responses() override { return ch_; }
  void Terminate() override {
    terminated = true;
    end(sip::ErrTransactionCanceled);
  }
  // Hands a response to the transaction's reader (the channel holds 16).
  void give(std::shared_ptr<sip::Response> res) {
    if (ch_.TrySend(std::move(res))) throw std::logic_error("fakeClientTx: channel full");
  }
  void end(base::Error e) {
    if (done.IsSet()) return;
    err = std::move(e);
    done.Set();
  }

 private:
  base::Chan<std::shared_ptr<sip::Response>> ch_{16};
};

// The parts of the SIP core that belong to one core instance; the rest is the real code.
class FakeCore : public RouterCore {
 public:
  std::shared_ptr<sip::Response> ToTagged(int status, std::string_view reason,
                                          const sip::Request& req,
                                          std::string_view tag) const override {
    return sipcore::Response{status, std::string(reason)}.ToTagged(req, tag);
  }
  sip::HeaderPtr RecordRouteAppFor(std::string_view token, std::string_view, bool) const override {
    return sip::NewHeader("Record-Route", base::Sprintf("<sip:gw:5061;lr;ft=%s>", token));
  }
  sip::HeaderPtr RecordRoutePBX(std::string_view token, std::string_view) const override {
    return sip::NewHeader("Record-Route", base::Sprintf("<sip:gw:5060;lr;ft=%s>", token));
  }
  sip::HeaderPtr ContactPBX(std::string_view token, std::string_view) const override {
    return sip::NewHeader("Contact", base::Sprintf("<sip:gw:5060;ft=%s>", token));
  }
  std::shared_ptr<sip::Request> CloneForRelay(const sip::Request& req) const override {
    return sipcore::CloneForRelay(req);
  }
  bool SecureRequest(const sip::Request& req) const override { return sipcore::SecureRequest(req); }
  bool HasOptionTag(const sip::HeaderList& m, std::string_view name,
                    std::string_view tag) const override {
    return sipcore::HasOptionTag(m, name, tag);
  }
  std::string NewTag() const override { return sipcore::NewTag(); }

  void Handle(const sip::RequestMethod& method, RequestHandler) override {
    methods.push_back(method);
  }
  void OnStrayResponse(std::function<void(std::shared_ptr<sip::Response>)>) override {
    stray = true;
  }
  std::optional<std::string> ProcessRoutes(sip::Request& req) const override {
    return BindingKey(req.Recipient);
  }
  std::optional<std::string> BindingKey(const sip::Uri& uri) const override {
    if (!IsOwnURI(uri)) return std::nullopt;
    auto [v, ok] = uri.UriParams.Get("ft");
    if (!ok || v.empty()) return std::nullopt;
    return std::string(v);
  }
  bool IsOwnURI(const sip::Uri& uri) const override { return uri.Host == "gw"; }
  bool FlowAlive(std::string_view transport, std::string_view addr) const override {
    return alive.contains(std::string(transport) + "|" + std::string(addr));
  }
  // Without relaying every relay fails; with it each one is a FakeClientTx in relayed.
  boost::asio::awaitable<base::Result<std::shared_ptr<sip::ClientTransaction>>> Relay(
      base::Context, std::shared_ptr<sip::Request> req, std::string dest,
      std::string transport) override {
    if (!relaying) co_return base::Unexpected(base::Error::New("not in the fake"));
    req->SetDestination(dest);
    req->SetTransport(transport);
    auto tx = std::make_shared<FakeClientTx>();
    tx->req = req;
    base::MutexLock lk(mu);
    relayed.push_back(tx);
    co_return tx;
  }
  boost::asio::awaitable<base::Result<std::shared_ptr<sip::ClientTransaction>>> Request(
      base::Context, std::shared_ptr<sip::Request> req, bool) override {
    auto tx = std::make_shared<FakeClientTx>();
    tx->req = req;
    base::MutexLock lk(mu);
    requests.push_back(tx);
    co_return tx;
  }
  // As the SIP core passes an answer back: a 100 goes nowhere, the rest over the transaction.
  boost::asio::awaitable<base::Error> RelayResponse(std::shared_ptr<sip::Response> res,
                                                    const sip::Request&,
                                                    sip::ServerTransaction& tx) override {
    if (!relaying) co_return base::Error::New("not in the fake");
    if (res->StatusCode == 100) co_return base::Error();
    co_return co_await tx.Respond(std::move(res));
  }
  base::Error SendStateless(std::shared_ptr<sip::Response> res, const std::string& dest,
                            std::string_view transport) override {
    sentStateless.push_back({res, dest, std::string(transport)});
    return {};
  }

  std::vector<std::string> methods;
  bool stray = false;
  std::set<std::string> alive;
  bool relaying = false;
  // Guards relayed and requests while the router's threads add to them; not GUARDED_BY: the
  // single-threaded tests read them between the loop's runs, when no task runs.
  base::Mutex mu;
  std::vector<std::shared_ptr<FakeClientTx>> relayed;   // Relay
  std::vector<std::shared_ptr<FakeClientTx>> requests;  // the router's own (CANCEL, BYE)
  struct Stateless {
    std::shared_ptr<sip::Response> res;
    std::string dest, transport;
  };
  std::vector<Stateless> sentStateless;
};

class FakeRegistrar : public Registrar {
 public:
  std::map<std::string, model::Binding> bindings;
  std::map<std::string, std::vector<model::Binding>> aors;
  std::vector<std::string> markedDead;
  bool throwOnRead = false;

  std::optional<model::Binding> ByKey(const std::string& key) const override {
    if (throwOnRead) throw std::runtime_error("cache broken");
    auto it = bindings.find(key);
    if (it == bindings.end()) return std::nullopt;
    return it->second;
  }
  std::function<void()> afterAORRead;  // runs after each ByAORKey
  AORBindings ByAORKey(const std::string& key) const override {
    AORBindings out;
    if (auto it = aors.find(key); it != aors.end()) out = {it->second, true};
    if (afterAORRead) afterAORRead();
    return out;
  }
  boost::asio::awaitable<void> MarkDead(base::Context, model::Binding b, push::Result) override {
    markedDead.push_back(b.Key);
    bindings.erase(b.Key);
    co_return;
  }
};

class FakePush : public PushSender {
 public:
  // Guards sent and results (not GUARDED_BY: tests read them between the loop's runs).
  mutable base::Mutex mu;
  std::vector<push::Event> sent;
  std::deque<push::Result> results;  // the next results; success when empty
  std::optional<base::Event> gate;   // when set, a push waits for it (or its context)
  std::function<void()> onSend;      // runs as each push arrives

  boost::asio::awaitable<push::Result> Send(base::Context ctx, model::Binding b,
                                            push::Event e) override {
    return SendUnlessEnded(std::move(ctx), std::move(b), std::move(e), base::Signal());
  }
  boost::asio::awaitable<push::Result> SendUnlessEnded(base::Context ctx, model::Binding,
                                                       push::Event e, base::Signal ended) override {
    if (onSend) onSend();
    if (gate) {
      if (base::Error err = co_await gate->Wait(ctx)) co_return push::Result{.Err = err};
    }
    if (ended.IsSet()) co_return push::Result{.Err = push::ErrCallEnded};
    base::MutexLock lk(mu);
    sent.push_back(std::move(e));
    if (results.empty()) co_return push::Result{.StatusCode = 200};
    push::Result r = results.front();
    results.pop_front();
    co_return r;
  }
  size_t count(model::EventType t) const {
    base::MutexLock lk(mu);
    return std::count_if(sent.begin(), sent.end(),
                         [&](const push::Event& e) { return e.Type == t; });
  }
};

class FakeTx : public sip::ServerTransaction {
 public:
  // Guards sent, onCancel and cancelled (not GUARDED_BY: tests read them between the loop's
  // runs).
  mutable base::Mutex mu;
  std::vector<std::shared_ptr<sip::Response>> sent;
  sip::FnTxCancel onCancel;
  bool refuseCancel = false;
  bool cancelled = false;

  base::Chan<std::shared_ptr<sip::Request>>& Acks() override { return acks_; }
  base::Signal Done() const override { return done_; }
  base::Error Err() const override {
    base::MutexLock lk(mu);
    return cancelled ? sip::ErrTransactionCanceled : base::Error();
  }
  bool OnCancel(sip::FnTxCancel fn) override {
    base::MutexLock lk(mu);
    if (refuseCancel || cancelled) return false;
    onCancel = std::move(fn);
    return true;
  }
  bool OnTerminate(sip::FnTxTerminate) override { return true; }
  boost::asio::awaitable<base::Error> Respond(std::shared_ptr<sip::Response> res) override {
    bool refused = false;
    {
      base::MutexLock lk(mu);
      refused = cancelled;
      if (!refused) sent.push_back(std::move(res));
    }
    co_return refused ? sip::ErrTransactionCanceled : base::Error();
  }
  // The transaction layer takes the PBX's CANCEL of invite: 487 to it, then the callback;
  // nothing once the INVITE has its final answer.
  void cancel(const sip::Request& invite, std::shared_ptr<sip::Request> req) {
    sip::FnTxCancel fn;
    {
      base::MutexLock lk(mu);
      if (cancelled) return;
      for (auto& r : sent) {
        if (r->StatusCode >= 200) return;
      }
      cancelled = true;
      sent.push_back(sipcore::Response{487, "Request Terminated"}.To(invite));
      fn = onCancel;
    }
    if (fn) fn(req);
  }
  void Terminate() override {}

  std::vector<int> statuses() const {
    base::MutexLock lk(mu);
    std::vector<int> out;
    for (auto& r : sent) out.push_back(r->StatusCode);
    return out;
  }
  std::string header(size_t i, std::string_view name) const {
    auto h = sent.at(i)->GetHeader(name);
    return h ? h->Value() : "";
  }

 private:
  base::Chan<std::shared_ptr<sip::Request>> acks_;
  base::Event done_;
};

// The request in text (lines ended by "\n"); null when it does not parse.
inline std::shared_ptr<sip::Request> parse(std::string_view text) {
  std::string wire;
  for (char c : text) {
    if (c == '\n')
      wire += "\r\n";
    else
      wire += c;
  }
  auto m = sip::NewParser()->ParseSIP(wire);
  return m ? sip::AsRequest(*m) : nullptr;
}

// A sleeping Android device of upstream "up1".
inline model::Binding binding(std::string key = "b1") {
  model::Binding b;
  b.Key = key;
  b.TenantID = "t1";
  b.UpstreamID = "up1";
  b.AOR = "sip:bob@example.com";
  b.ContactURI = "sip:bob@198.51.100.1:40000;transport=tls";
  b.Platform = model::Platform::kAndroid;
  b.Provider = model::Provider::kFCM;
  b.CallStr = "cs";
  b.Transport = "TLS";
  b.RemoteAddr = "198.51.100.1:40000";
  return b;
}

}  // namespace zuv::router::fakes
