#pragma once

// Bearer access tokens (RFC 9068 "at+jwt", signed with ES256) checked against an issuer's
// JSON Web Key Set, fetched over HTTPS, cached and refreshed.
//
//   auto keys = bearer::NewKeys(upstream.Bearer.JWKSURL, client, clk);
//   keys->OnFetchFailure([m, id] { m->CountBearerKeyFetchFailure(id); });
//   auto sub = co_await bearer::Verify(ctx, token, issuer, audience, keys, clk->Now());
//   if (!sub && base::Is(sub.error(), bearer::ErrKeysUnavailable)) ...;  // not the token's fault
//
// A verification never waits for a refresh of a set that has its key; a set that has never
// loaded is fetched by every verification (concurrent ones share one fetch); an unknown key
// ID makes the set fetch at most once a minute.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/async/context.h"
#include "base/async/group.h"
#include "base/async/single_flight.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/sync.h"
#include "zuv/bearer/parse.h"
#include "zuv/clock/clock.h"

namespace zuv::bearer {

inline const base::Error ErrKeysUnavailable = base::Error::New("bearer: keys unavailable");
// The key-set client's refusal of a redirect.
inline const base::Error errOtherHost = base::Error::New("redirect to another host");

class Keys : public std::enable_shared_from_this<Keys> {
 public:
  // The hook runs after each failed fetch, with the set's mutex held: it must not call back
  // into the set. Gives the set, for chaining after NewKeys.
  std::shared_ptr<Keys> OnFetchFailure(std::function<void()> hook);

  // Waits for the background refreshes in progress.
  boost::asio::awaitable<void> Wait();
  // Ends the background refreshes (and refuses new ones), then waits for them.
  boost::asio::awaitable<void> Close();

  Keys(std::string url, base::http::Client client, std::shared_ptr<clock::Clock> clk);
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;

 private:
  friend boost::asio::awaitable<base::Result<std::string>> Verify(base::Context, std::string,
                                                                  std::string, std::string,
                                                                  std::shared_ptr<Keys>,
                                                                  clock::Time);

  boost::asio::awaitable<base::Result<std::shared_ptr<const PublicKey>>> key(base::Context ctx,
                                                                             std::string kid);
  boost::asio::awaitable<base::Error> load(base::Context ctx);
  boost::asio::awaitable<base::Result<KeyMap>> get(base::Context ctx);

  const std::string url_;
  const base::http::Client client_;
  const std::shared_ptr<clock::Clock> clk_;
  base::SingleFlight<int, bool> fetch_;
  base::TaskScope refreshing_;

  base::Mutex mu_;  // held by the hook, never across a wait
  std::function<void()> onFailure_ GUARDED_BY(mu_);
  KeyMap byKID_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
  clock::Time refreshAt_ GUARDED_BY(mu_);
  clock::Time lastUnknown_ GUARDED_BY(mu_);
};

// A key set at url, fetched with client (which follows no redirect: the set's own policy
// follows those to the same https host, at most nine). Nothing is fetched yet.
std::shared_ptr<Keys> NewKeys(std::string url, base::http::Client client,
                              std::shared_ptr<clock::Clock> clk);

// Verifies token for issuer and audience at now; gives its subject. The error is either
// errInvalidToken wrapped with the failing part, or one that wraps ErrKeysUnavailable.
boost::asio::awaitable<base::Result<std::string>> Verify(base::Context ctx, std::string token,
                                                         std::string issuer, std::string audience,
                                                         std::shared_ptr<Keys> keys,
                                                         clock::Time now);

}  // namespace zuv::bearer
