#pragma once

// App authentication for managed upstreams: which user source answers for an upstream, the
// realm, the 401 challenges, the check of digest credentials and of bearer access tokens,
// the refusals with their failure reasons, and the gateway's own-user source.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/http/client.h"
#include "base/sync.h"
#include "zuv/bearer/bearer.h"
#include "zuv/digest/digest.h"
#include "zuv/registrar/handling.h"
#include "zuv/secrets/vault.h"

namespace zuv::registrar {

// The gateway's own users, from the store.
class ZuvSource final : public usersource::Source {
 public:
  ZuvSource(Store& st, const secrets::Vault* vault, telemetry::Metrics metrics)
      : store_(st), vault_(vault), metrics_(std::move(metrics)) {}
  boost::asio::awaitable<usersource::LookupResult> Lookup(base::Context ctx,
                                                          usersource::Query q) override;

 private:
  Store& store_;
  const secrets::Vault* vault_;
  const telemetry::Metrics metrics_;
};

// A federated upstream whose Kamailio source is not open.
class Unopened final : public usersource::Source {
 public:
  boost::asio::awaitable<usersource::LookupResult> Lookup(base::Context ctx,
                                                          usersource::Query q) override;
};

// The key sets of bearer-token issuers, one per upstream, made anew when its issuer settings
// change.
class IssuerKeys {
 public:
  IssuerKeys(base::http::Client client, std::shared_ptr<clock::Clock> clk,
             telemetry::Metrics metrics)
      : client_(std::move(client)), clock_(std::move(clk)), metrics_(std::move(metrics)) {}
  std::shared_ptr<bearer::Keys> of(const model::Upstream& up);

 private:
  struct UpstreamKeys {
    model::Bearer issuer;
    std::shared_ptr<bearer::Keys> keys;
  };
  const base::http::Client client_;
  const std::shared_ptr<clock::Clock> clock_;
  const telemetry::Metrics metrics_;
  base::Mutex mu_;
  std::map<std::string, UpstreamKeys, std::less<>> byUpstream_ GUARDED_BY(mu_);
};

// What a successful check gives: the user's stored credential and, for own users, the user.
struct Authenticated {
  usersource::Credential cred;
  std::optional<model::User> user;
};

// The realm of an upstream's challenges, given the federated domain (empty unless the
// upstream is federated with domains).
std::string realm(const model::Upstream& up, std::string_view domain);
// The user source of an upstream.
std::shared_ptr<usersource::Source> sourceOf(const RegistrarParts& reg, const model::Upstream& up);
// The domain as the upstream's domain table spells it.
base::Result<std::string> storedDomain(const RegistrarParts& reg, const model::Upstream& up,
                                       std::string_view domain);
// The one bearer token of the request's Authorization headers.
std::optional<std::string> bearerToken(const lumek::sip::Request& req);
struct SubjectMatch {
  bool isSIP = false, same = false;
};
SubjectMatch sameSubject(std::string_view subject, const lumek::sip::Uri& to);
bool verified(std::string_view realm, const digest::Credentials& creds,
              const usersource::Credential& stored);

// The checks of one managed REGISTER; every refusal is answered on the spot.
class AuthCheck {
 public:
  explicit AuthCheck(Handling& h) : h_(h) {}

  // The federated domain of the request ("" unless the upstream keeps users per domain);
  // nullopt when it has been answered.
  std::optional<std::string> federatedDomain(const model::Upstream& up);
  // The whole check; nullopt when the REGISTER has been answered.
  boost::asio::awaitable<std::optional<Authenticated>> authenticate(base::Context ctx,
                                                                    model::Upstream up,
                                                                    std::string domain);

  void challengeAs(const model::Upstream& up, std::string_view realm, bool stale, bool bearerError,
                   std::string_view reason);
  void challenge(const model::Upstream& up, std::string_view realm, std::string_view reason) {
    challengeAs(up, realm, false, false, reason);
  }
  void refuse(int status, std::string_view phrase, std::string_view reason);
  void sourceUnavailable(const model::Upstream& up, const base::Error& err);
  boost::asio::awaitable<void> touch(base::Context ctx, const model::User& user);

 private:
  boost::asio::awaitable<std::optional<Authenticated>> authenticateDigest(base::Context ctx,
                                                                          const model::Upstream& up,
                                                                          const std::string& domain,
                                                                          const std::string& realm);
  boost::asio::awaitable<std::optional<Authenticated>> authenticateBearer(
      base::Context ctx, const model::Upstream& up, const std::string& domain);
  // The To URI's user, percent-decoded as a path segment.
  std::optional<std::string> toUser() const;

  Handling& h_;
};

}  // namespace zuv::registrar
