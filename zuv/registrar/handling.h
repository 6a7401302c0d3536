#pragma once

// What the checks of one REGISTER (bans, authentication) use: the parts of the registrar they
// read and change, and the per-REGISTER record with the answer functions of the REGISTER
// entry, which that entry implements.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "base/sync.h"
#include "lumek/sip/message.h"
#include "zuv/clock/clock.h"
#include "zuv/registrar/bans.h"
#include "zuv/registrar/cache.h"
#include "zuv/registrar/store.h"
#include "zuv/telemetry/metrics.h"
#include "zuv/usersource/usersource.h"

namespace zuv::digest {
class Nonces;
}
namespace zuv::secrets {
class Vault;
}

namespace zuv::registrar {

class IssuerKeys;

// One warning per key per interval.
class WarnLimit {
 public:
  WarnLimit(std::shared_ptr<clock::Clock> clk, clock::Duration interval)
      : clock_(std::move(clk)), interval_(interval) {}
  bool allow(const std::string& key);

 private:
  const std::shared_ptr<clock::Clock> clock_;
  const clock::Duration interval_;
  base::Mutex mu_;
  std::map<std::string, clock::Time, std::less<>> last_ GUARDED_BY(mu_);
};

// The federated upstreams (the Kamailio registry).
class Federation {
 public:
  virtual ~Federation() = default;
  // The one federated upstream whose domains hold the host.
  virtual base::Result<std::string> Claim(std::string_view host) const = 0;
  // The user source of a federated upstream, when it is open.
  virtual std::shared_ptr<usersource::Source> Source(std::string_view upstreamID) const = 0;
  // The domain as the upstream's domain table spells it.
  virtual base::Result<std::string> StoredDomain(std::string_view upstreamID,
                                                 std::string_view domain) const = 0;
};

// The parts of the registrar that the checks use. The registrar owns them all.
struct RegistrarParts {
  Cache* bindings = nullptr;
  AuthBans* bans = nullptr;
  WarnLimit* warns = nullptr;
  Store* store = nullptr;
  std::shared_ptr<clock::Clock> clock;
  telemetry::Metrics metrics;
  const secrets::Vault* vault = nullptr;  // may be absent
  digest::Nonces* nonces = nullptr;
  IssuerKeys* bearer = nullptr;
  usersource::Source* users = nullptr;  // the gateway's own users
  const Federation* fed = nullptr;      // may be absent
};

// One REGISTER being handled.
class Handling {
 public:
  Handling(RegistrarParts* reg, std::shared_ptr<lumek::sip::Request> req, base::log::Logger log)
      : reg(reg), req(std::move(req)), log(std::move(log)) {}
  virtual ~Handling() = default;

  RegistrarParts* reg;
  std::shared_ptr<lumek::sip::Request> req;
  base::log::Logger log;   // with the request's call_id and source
  std::string source;      // the source key
  std::string aor;         // set by refuseBanned
  bool boundFlow = false;  // set by refuseBanned
  bool bearer = false;     // set by bearer authentication

  // Sends the response on the REGISTER's transaction.
  virtual void respond(std::shared_ptr<lumek::sip::Response> res) = 0;
  // The gateway's own answer: the status response with a fresh To tag.
  virtual std::shared_ptr<lumek::sip::Response> own(int status, std::string_view reason) = 0;
  // Counts a rejected registration and answers with the status.
  virtual void reply(int status, std::string_view reason) = 0;
  // 500 with Retry-After 5, counted rejected.
  virtual void unavailable() = 0;

  // The ban checks of this REGISTER.
  bool refuseBanned(std::string_view upstreamID, std::string_view aor);
  bool isBoundFlow(std::string_view upstreamID, std::string_view aor) const;
  void countAuthFailure(const lumek::sip::Response& res, std::string_view reason);
  void recordDigestUser(std::string_view bindingKey);
  // What recordDigestUser does to a binding's recorded user name, for a put to make at once.
  Cache::DigestChange digestChange() const;
  void logChallenge(const model::Upstream& up, bool stale);
};

}  // namespace zuv::registrar
