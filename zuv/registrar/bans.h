#pragma once

// REGISTER bans: a source whose REGISTERs collect too many refused credentials within a
// window is answered 503 until its ban ends. Also the reading of credential and challenge
// headers that these rules need.
//
// The table is bounded at 65,536 sources. When it is full, a new source takes the place of
// the source that failed least recently among those not banned now, so a holder of many /64s
// cannot stop new sources from being counted by filling the table, and no ban is ever pushed
// out; only a table full of bans refuses new sources, whose failures are then dropped.

#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/sync.h"
#include "lumek/sip/message.h"
#include "zuv/clock/clock.h"
#include "zuv/model/model.h"

namespace zuv::registrar {

// The user name recorded for a flow authenticated by a bearer token: a NUL and "bearer".
inline constexpr std::string_view kBearerMarker{"\0bearer", 7};

// An active ban.
struct Ban {
  std::string Source;
  model::Time Until;
  std::string AOR;
};

enum class FailOutcome { counted, bannedNow, tableFull, stillFull };

class AuthBans {
 public:
  static constexpr size_t kMaxSources = 65536;
  static constexpr size_t kPruneAt = 1024;

  // limit 0 or less turns the table off.
  AuthBans(std::shared_ptr<clock::Clock> clk, int limit, clock::Duration window,
           clock::Duration ban);

  FailOutcome fail(const std::string& key, std::string_view aor);
  // The time left of the source's ban, when it is banned.
  std::optional<clock::Duration> banned(const std::string& key);
  std::vector<Ban> active();
  // Forgets the source; true when it was banned.
  bool lift(const std::string& key);

  int limit() const { return limit_; }
  clock::Duration banLength() const { return ban_; }
  size_t size() const;

 private:
  struct AuthSource {
    std::deque<clock::Time> failures;  // oldest first, at most limit_
    clock::Time until;                 // end of the current or last ban
    std::string aor;
    std::optional<std::list<std::string>::iterator> evictable;  // place in lru_
  };

  bool idle(const AuthSource& s, const clock::Time& now) const;
  void dropLocked(std::unordered_map<std::string, AuthSource>::iterator it) REQUIRES(mu_);

  const std::shared_ptr<clock::Clock> clock_;
  const int limit_;
  const clock::Duration window_;
  const clock::Duration ban_;

  mutable base::Mutex mu_;
  std::unordered_map<std::string, AuthSource> keys_ GUARDED_BY(mu_);
  // Sources not banned, least recently failed first.
  std::list<std::string> lru_ GUARDED_BY(mu_);
  clock::Time pruned_ GUARDED_BY(mu_);
  bool full_ GUARDED_BY(mu_) = false;
};

// The source key of what an operator types to lift a ban: blanks and one pair of brackets
// removed; an IPv4 /32 or IPv6 /64 prefix gives its address's key, any other prefix stays.
std::string banKey(std::string_view text);

// The parameters of an authentication header value split at commas outside quotes; nullopt
// when a quote or an escape is left open.
std::optional<std::vector<std::string_view>> challengeParams(std::string_view value);
// Removes one pair of surrounding double quotes, resolving backslash escapes.
std::string unquote(std::string_view v);
// The value of the first parameter named name (any case), trimmed and unquoted.
std::optional<std::string> authParam(std::string_view value, std::string_view name);
// The usernames of the Authorization, then the Proxy-Authorization headers, in order; nullopt
// when a header has no single username (or has username*) or does not split.
std::optional<std::vector<std::string>> digestUsers(const lumek::sip::Request& req);
// A 401, 403 or 407 to a request that carried credentials; never a stale challenge.
bool isAuthFailure(const lumek::sip::Request& req, const lumek::sip::Response& res);
// Exactly one credential header in all, an Authorization "Bearer <token>".
bool onlyBearer(const lumek::sip::Request& req);

// Which kinds of credential a request holds.
struct HeldCredentials {
  bool bearer = false, digest = false;
};
HeldCredentials credentialsIn(const lumek::sip::Request& req);

// "digest", "bearer" or "digest,bearer" for an upstream's app_auth.
std::string offeredMethods(model::AppAuth a);

}  // namespace zuv::registrar
