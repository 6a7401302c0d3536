#pragma once

// A SIP core for the package's tests: the gateway's own URIs on host gw.example.net (PBX port
// 5070, app port 5061), and a Relay that records each request and answers it from a script.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/chan.h"
#include "base/async/context.h"
#include "base/strings.h"
#include "base/sync.h"
#include "lumek/sip/client_transaction.h"
#include "lumek/sip/message.h"
#include "lumek/sip/parser.h"
#include "zuv/upstream/core.h"
#include "zuv/upstream/internal.h"

namespace zuv::upstream::testing {

namespace sip = lumek::sip;

// What a relayed request gets: final and provisional responses in order, or the end of the
// transaction with an error (empty: a clean end), or nothing at all (silent).
struct Script {
  std::vector<std::shared_ptr<sip::Response>> responses;
  bool end = false;
  base::Error endErr;
};

class FakeTx final : public sip::ClientTransaction {
 public:
  base::Signal Done() const override { return done_; }
  base::Error Err() const override {
    base::MutexLock lk(mu_);
    return err_;
  }
  bool OnRetransmission(sip::FnTxResponse) override { return false; }
  bool OnTerminate(sip::FnTxTerminate) override { return false; }
  base::Chan<std::shared_ptr<sip::Response>>& Responses() override { return responses_; }
  void Terminate() override {
    terminated = true;
    end(base::Error());
  }
  void end(base::Error err) {
    {
      base::MutexLock lk(mu_);
      if (done_.IsSet()) return;
      err_ = std::move(err);
    }
    done_.Set();
  }
  std::atomic<bool> terminated = false;

 private:
  mutable base::Mutex mu_;
  base::Error err_ GUARDED_BY(mu_);
  base::Event done_;
  base::Chan<std::shared_ptr<sip::Response>> responses_{16};
};

// A response to req as a PBX would send it (the core's Via on top).
inline std::shared_ptr<sip::Response> Reply(
    const sip::Request& req, int status, std::string reason = "",
    std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto res = sip::NewResponseFromRequest(req, status, reason.empty() ? "Reason" : reason, {});
  for (auto& [k, v] : headers) res->AppendHeader(sip::NewHeader(k, v));
  return res;
}

class FakeCore final : public Core {
 public:
  static constexpr const char* host = "gw.example.net";

  // Answers each relayed request (after the core's Via was added).
  std::function<Script(const sip::Request&)> answer = [](const sip::Request&) { return Script{}; };
  base::Error relayErr;  // Relay fails with it when set
  // Only once the request has been moved to TCP (a dial that failed).
  bool relayErrOverTCP = false;

  boost::asio::awaitable<base::Result<std::shared_ptr<sip::ClientTransaction>>> Relay(
      base::Context, std::shared_ptr<sip::Request> req, std::string dest,
      std::string transport) override {
    if (relayErr && !relayErrOverTCP) co_return base::Unexpected(relayErr);
    auto via = std::make_shared<sip::ViaHeader>();
    via->ProtocolName = "SIP";
    via->ProtocolVersion = "2.0";
    via->Transport = transport;
    via->Host = host;
    via->Port = 5070;
    auto tx = std::make_shared<FakeTx>();
    {
      base::MutexLock lk(mu_);
      via->Params.Add("branch", "z9hG4bK-fake-" + std::to_string(sent.size()));
      req->PrependHeader(via);
      req->SetDestination(dest);
      req->SetTransport(transport);
      tcpWhenTooLarge(*req);  // as the gateway's core does
      sent.push_back(req);
      dests.push_back(dest + " " + req->Transport());
      txs.push_back(tx);
    }
    if (relayErr) co_return base::Unexpected(relayErr);
    Script s = answer(*req);
    // As read from the wire: typed headers where the parser types them.
    for (auto& r : s.responses) {
      (void)tx->Responses().TrySend(sip::AsResponse(*sip::NewParser()->ParseSIP(r->String())));
    }
    if (s.end) tx->end(s.endErr);
    co_return tx;
  }

  bool IsOwnURI(const sip::Uri& uri) const override {
    std::string h = uri.Host;
    if (!h.empty() && h.back() == '.') h.pop_back();
    return base::EqualFold(h, host) && (uri.Port == 0 || uri.Port == 5061 || uri.Port == 5070);
  }
  std::optional<std::string> BindingKey(const sip::Uri& uri) const override {
    if (!IsOwnURI(uri)) return std::nullopt;
    auto [v, ok] = uri.UriParams.Get("ft");
    if (!ok || v.empty()) return std::nullopt;
    return std::string(v);
  }
  sip::Uri PathURI(std::string_view token, std::string_view transport,
                   bool outbound) const override {
    sip::Uri u = base(transport);
    u.UriParams.Add("lr", "");
    u.UriParams.Add("ft", token);
    if (outbound) u.UriParams.Add("ob", "");
    return u;
  }
  sip::Uri MasqueradeURI(std::string_view user, std::string_view token,
                         std::string_view transport) const override {
    sip::Uri u = base(transport);
    u.User = user;
    u.UriParams.Add("ft", token);
    return u;
  }
  std::string Hostname() const override { return host; }

  // What was relayed, in order; read them once the calls have returned.
  std::vector<std::shared_ptr<sip::Request>> sent;
  std::vector<std::string> dests;
  std::vector<std::shared_ptr<FakeTx>> txs;

 private:
  static sip::Uri base(std::string_view transport) {
    sip::Uri u;
    u.Scheme = "sip";
    u.Host = host;
    u.Port = 5070;
    if (base::EqualFold(transport, "tcp")) u.UriParams.Add("transport", "tcp");
    return u;
  }
  base::Mutex mu_;
};

}  // namespace zuv::upstream::testing
