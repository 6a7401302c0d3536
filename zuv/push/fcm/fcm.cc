// The FCM sender's network side: the push request and the OAuth2 token source.

#include "zuv/push/fcm/fcm.h"

#include <openssl/evp.h>

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "base/async/panic.h"
#include "base/async/single_flight.h"
#include "base/encoding/url.h"
#include "base/fmt.h"
#include "base/hash.h"
#include "base/json/parse.h"
#include "base/sync.h"
#include "zuv/push/fcm/service_account.h"

namespace zuv::fcm {

using namespace std::chrono_literals;

namespace {

// Cap on the answer to a push, which is read only to tell a dead token. The token request sets its
// own limit of 1 MiB.
constexpr size_t kMaxAnswerBytes = 8192;
// A cached access token is used until this long before its expiry.
constexpr auto kExpiryDelta = 10s;
// A failed fetch answers for this long.
constexpr auto kFailureMemo = 2s;
// A source unused this long is dropped when another one is created.
constexpr auto kSourceIdle = 1h;
// When the token endpoint names no lifetime.
constexpr auto kDefaultTokenLifetime = 1h;

// Set in each result of Send, failures included.
const std::string kPushType = "data";

// A refusal by the token endpoint: its HTTP status.
struct TokenRejection {
  int Status = 0;
};

// One service account's access token, reused until it nears its expiry. Token is called by
// one fetch at a time (the sender's single-flight); Valid by anyone.
class ReusingSource {
 public:
  ReusingSource(ServiceAccount sa, PkeyPtr key, std::string tokenURL, base::http::Client client,
                std::shared_ptr<clock::Clock> clk)
      : sa_(std::move(sa)),
        key_(std::move(key)),
        tokenURL_(std::move(tokenURL)),
        client_(std::move(client)),
        clock_(std::move(clk)) {}

  // Gives a copy, so the lock ends with the call. With an expiry at 60 s the token is given at 49
  // s (49 + 10 < 60) but no longer at 50 s, as the comparison is strict.
  std::optional<std::string> Valid(const clock::Time& now) {
    base::MutexLock lk(mu_);
    if (!token_.empty() && now + kExpiryDelta < expiry_) return token_;
    return std::nullopt;
  }

  // The cached token while valid, else a new one from the token endpoint. Detached from every
  // caller's cancellation: the client's time-out bounds it.
  boost::asio::awaitable<base::Result<std::string>> Token() {
    // Looked at again inside the fetch: a push that missed the token just before another fetch
    // ended finds it here and sends no second request.
    if (auto t = Valid(clock_->Now())) co_return *t;
    clock::Time now = clock_->Now();
    auto assertion = signAssertion(sa_, key_.get(), tokenURL_, now.Unix());
    if (!assertion) co_return base::Unexpected(assertion.error());
    // Both values are escaped because this is a form body: the grant type has colons in it.
    std::string form =
        "grant_type=" + base::QueryEscape("urn:ietf:params:oauth:grant-type:jwt-bearer") +
        "&assertion=" + base::QueryEscape(*assertion);
    auto resp = co_await client_.Do(
        base::Background(), {.Method = "POST",
                             .URL = tokenURL_,
                             .Headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                             .Body = std::move(form),
                             .MaxBodyBytes = 1 << 20});
    if (!resp) co_return base::Unexpected(resp.error());
    // The status travels as a detail of the error, so that tokenError can tell a refusal from a
    // failure on the provider's side without reading the text.
    if (resp->StatusCode < 200 || resp->StatusCode > 299) {
      // The body may explain, but it is the endpoint's text about a secret: never passed on.
      co_return base::Unexpected(
          base::Error::WithDetail(base::Sprintf("oauth2: cannot fetch token: %d", resp->StatusCode),
                                  TokenRejection{resp->StatusCode}));
    }
    auto j = base::json::Parse(resp->Body);
    if (!j || !j->is_object()) {
      co_return base::Unexpected(
          base::Error::New("oauth2: cannot fetch token: the answer is not a JSON object"));
    }
    // An empty token counts as missing, since an empty token_ means to Valid that there is none
    // yet.
    auto at = j->find("access_token");
    if (at == j->end() || !at->is_string() || at->get_ref<const std::string&>().empty()) {
      co_return base::Unexpected(base::Error::New("oauth2: server response missing access_token"));
    }
    // expires_in may be a fraction, hence the double. A missing, non-numeric, zero or negative
    // value leaves the default of one hour.
    auto lifetime = std::chrono::duration_cast<clock::Duration>(kDefaultTokenLifetime);
    if (auto ei = j->find("expires_in"); ei != j->end() && ei->is_number() && *ei > 0) {
      lifetime = std::chrono::duration_cast<clock::Duration>(
          std::chrono::duration<double>(ei->get<double>()));
    }
    // Locked only after the last co_await, so Valid can answer during the request. Token and
    // expiry change under one lock: a reader cannot pair a new token with an old expiry.
    base::MutexLock lk(mu_);
    token_ = at->get<std::string>();
    expiry_ = clock_->Now() + lifetime;
    co_return token_;
  }

 private:
  // The const members are read without a lock; mu_ guards the token and its expiry.
  const ServiceAccount sa_;
  const PkeyPtr key_;
  const std::string tokenURL_;
  const base::http::Client client_;
  const std::shared_ptr<clock::Clock> clock_;
  base::Mutex mu_;
  std::string token_ GUARDED_BY(mu_);
  clock::Time expiry_ GUARDED_BY(mu_);
};

// used is the time of the latest push that asked for the source; the idle sweep goes by it.
struct CachedSource {
  std::shared_ptr<ReusingSource> source;
  clock::Time used;
};

// err has already been through tokenError, so a push answered from here gets the same error as the
// one that made the request.
struct FailedFetch {
  base::Error err;
  clock::Time at;
};

// A token failure as the dispatcher's breaker should see it: a TransportError when the
// provider could not be reached or failed on its side.
base::Error tokenError(const base::Error& err) {
  const TokenRejection* r = base::As<TokenRejection>(err);
  // No status at all: the client failed, the answer was unusable or the assertion was not signed.
  // These count as transport failures.
  if (!r) return push::NewTransportError("fcm: access token", err);
  if (r->Status == 0) return base::Error::New("fcm: access token: rejected");
  base::Error plain = base::Errorf("fcm: access token: status %d", r->Status);
  // A 400 stays a plain error, which the breaker ignores; a 503 gets the same text with a
  // TransportError attached.
  if (r->Status < 500) return plain;
  return base::Error::WithDetail(plain.Text(), push::TransportError{plain}, {plain});
}

}  // namespace

// Held through shared_ptr by the sender, by the default token source and by each running fetch, so
// a fetch can still store its outcome after the push that began it has gone.
struct Sender::State {
  State(base::http::Client c, std::shared_ptr<clock::Clock> clk, std::string url)
      : tokenClient(std::move(c)), clock(std::move(clk)), tokenURL(std::move(url)) {}

  const base::http::Client tokenClient;
  const std::shared_ptr<clock::Clock> clock;
  const std::string tokenURL;
  // Joins the fetches of one key, which is what keeps ReusingSource::Token to one call at a time.
  base::SingleFlight<std::string, std::string> fetches;

  base::Mutex mu;
  // Both maps use the key built in serviceAccountToken, so a source and its last failure can be
  // dropped together.
  std::unordered_map<std::string, CachedSource> sources GUARDED_BY(mu);
  std::unordered_map<std::string, FailedFetch> failures GUARDED_BY(mu);
};

namespace {

using State = Sender::State;

// The parameters are taken by value: the coroutine frame must keep them alive when the push that
// started the fetch stops waiting.
boost::asio::awaitable<base::Result<std::string>> fetch(std::shared_ptr<State> st, std::string key,
                                                        std::shared_ptr<ReusingSource> src) {
  auto tok = co_await src->Token();
  base::MutexLock lk(st->mu);
  if (!tok) {
    base::Error mapped = tokenError(tok.error());
    // The 2 s count from the end of the failed fetch, not from its start.
    st->failures[key] = {mapped, st->clock->Now()};
    co_return base::Unexpected(mapped);
  }
  // A success ends the memo at once, even within its 2 s.
  st->failures.erase(key);
  co_return tok;
}

// Finds or builds the source, then tries the failure memo, the cached token and at last a shared
// fetch. creds is a reference, read only before the first co_await; what the fetch needs is
// copied.
boost::asio::awaitable<base::Result<std::string>> serviceAccountToken(
    std::shared_ptr<State> st, base::Context ctx, const push::Credentials& creds) {
  std::string_view raw(reinterpret_cast<const char*>(creds.FCMServiceAccountJSON.data()),
                       creds.FCMServiceAccountJSON.size());
  // The hash makes a replaced key file a new source with its own token, and keeps the private key
  // out of the map's keys.
  std::string key = creds.FCMProject + "/" + base::HexHash(EVP_sha256(), raw);
  clock::Time now = st->clock->Now();

  std::shared_ptr<ReusingSource> src;
  {
    base::MutexLock lk(st->mu);
    if (auto it = st->sources.find(key); it != st->sources.end()) src = it->second.source;
  }
  if (!src) {
    // Reading the key file is plain work: done outside the lock.
    auto sa = readServiceAccount(creds.FCMServiceAccountJSON);
    // Failures up to here are not remembered: the next push reads the file again, but no request
    // is sent for it.
    if (!sa) co_return base::Unexpected(base::Errorf("fcm: service account: %w", sa.error()));
    ParsedKey pk = parseRSAKey(sa->PrivateKey, /*requirePEM=*/false);
    if (pk.Err == KeyError::kNotRSA) {
      co_return base::Unexpected(base::Error::New(
          "fcm: service account: private key should be a PEM or plain PKCS1 or PKCS8"));
    }
    auto fresh = std::make_shared<ReusingSource>(std::move(*sa), std::move(pk.Key), st->tokenURL,
                                                 st->tokenClient, st->clock);
    base::MutexLock lk(st->mu);
    // The lock was released while the key was read, so two pushes may both have built a source.
    // The first one stored wins and the other is dropped, which leaves one token for both.
    if (auto it = st->sources.find(key); it != st->sources.end()) {
      src = it->second.source;  // created meanwhile by another push
    } else {
      // The sweep runs only when a source is added. The failure goes first, because it->first dies
      // with the source's entry.
      for (auto it = st->sources.begin(); it != st->sources.end();) {
        if (now - it->second.used >= kSourceIdle) {
          st->failures.erase(it->first);
          it = st->sources.erase(it);
        } else {
          ++it;
        }
      }
      st->sources[key] = {fresh, now};
      src = fresh;
    }
  }
  {
    base::MutexLock lk(st->mu);
    // The entry may have been swept since it was found; src still keeps the source itself alive.
    if (auto it = st->sources.find(key); it != st->sources.end()) it->second.used = now;
    // A failure at 0 s answers at 1 s; at exactly 2 s a push fetches again.
    if (auto it = st->failures.find(key);
        it != st->failures.end() && now - it->second.at < kFailureMemo) {
      co_return base::Unexpected(it->second.err);
    }
  }
  // The usual path: a cached token needs no single-flight.
  if (auto t = src->Valid(now)) co_return *t;
  // ctx bounds only this push's wait. The lambda owns copies of st, key and src, since the fetch
  // may go on for other waiters.
  auto tok = co_await st->fetches.Do(ctx, key, [st, key, src] { return fetch(st, key, src); });
  // Fetch errors come back already mapped. Only the end of this push's own context is wrapped
  // here, so that a deadline passed while waiting also counts as a transport failure.
  if (!tok && ctx.Err() && !base::As<push::TransportError>(tok.error()) &&
      base::Is(tok.error(), ctx.Err())) {
    co_return base::Unexpected(push::NewTransportError("fcm: access token", tok.error()));
  }
  co_return tok;
}

}  // namespace

Sender::Sender(base::http::Client client, std::string endpoint, TokenSource source,
               std::shared_ptr<clock::Clock> clk, std::shared_ptr<State> st)
    : client_(std::move(client)),
      endpoint_(std::move(endpoint)),
      tokenSource_(std::move(source)),
      clock_(std::move(clk)),
      st_(std::move(st)) {}

base::Result<std::shared_ptr<Sender>> New(std::optional<base::http::Client> client,
                                          std::string endpoint, std::string tokenURL,
                                          TokenSource source, std::shared_ptr<clock::Clock> clk) {
  if (!clk) base::Panic("fcm: a clock is required");
  if (!client) {
    auto c = base::http::NewClient(push::NewTransport());
    if (!c) return base::Unexpected(c.error());
    client = *c;
  }
  if (endpoint.empty()) endpoint = kDefaultEndpoint;
  if (endpoint.ends_with('/')) endpoint.pop_back();
  if (tokenURL.empty()) tokenURL = kDefaultTokenURL;
  // No caller can cancel a token fetch, so its client must have a time-out; without one, a silent
  // endpoint would hold up the waiting pushes.
  auto timeout = client->options().Timeout;
  auto st = std::make_shared<State>(
      client->WithTimeout(timeout.count() > 0 ? timeout : std::chrono::milliseconds(10s)), clk,
      std::move(tokenURL));
  if (!source) {
    // A plain lambda that returns the coroutine: st is copied into the coroutine's parameter, so
    // the frame does not depend on the closure. State holds no source in return, so there is no
    // ownership cycle.
    source = [st](base::Context ctx, const push::Credentials& creds) {
      return serviceAccountToken(st, std::move(ctx), creds);
    };
  }
  // The constructor is private and open to New as a friend, which std::make_shared is not.
  return std::shared_ptr<Sender>(
      new Sender(*client, std::move(endpoint), std::move(source), std::move(clk), std::move(st)));
}

// The event, the target and the body are settled before a token is asked for, so a push that
// cannot be sent costs no request. The arguments are references and must live until the call has
// ended.
boost::asio::awaitable<push::Result> Sender::Send(base::Context ctx, const push::Credentials& creds,
                                                  const push::Target& target,
                                                  const push::Event& e) {
  push::Result res{.PushType = kPushType};
  // Moves res out, with whatever was set before the failure, such as StatusCode or DeadToken; res
  // must not be used afterwards.
  auto fail = [&res](base::Error err) {
    res.Err = std::move(err);
    return std::move(res);
  };
  auto cfg = androidConfig(e, clock_->Now());
  if (!cfg) co_return fail(cfg.error());
  if (target.CallToken.empty()) co_return fail(base::Error::New("fcm: no registration token"));
  if (creds.FCMProject.empty()) co_return fail(base::Error::New("fcm: no project"));

  push::Event trimmed = push::TrimCallerFields(e);
  auto body = encodeMessage(target.CallToken, trimmed, *cfg);
  // One more try, only for a message over the limit that still has caller fields to give up. If
  // the rest is too long as well, as with a call id of 5000 bytes, errOverLimit is the result.
  if (!body && base::Is(body.error(), errOverLimit) && push::HasCallerFields(trimmed)) {
    body = encodeMessage(target.CallToken, push::WithoutCallerFields(trimmed), *cfg);
  }
  if (!body) co_return fail(body.error());

  auto token = co_await tokenSource_(ctx, creds);
  if (!token) co_return fail(token.error());

  std::string url =
      endpoint_ + "/v1/projects/" + base::PathEscape(creds.FCMProject) + "/messages:send";
  // An unusable endpoint is told apart here as a plain error; from Do it would come back as a
  // TransportError.
  if (auto u = base::http::ParseURL(url); !u) {
    co_return fail(base::Errorf("fcm: build request: %w", u.error()));
  }
  auto resp = co_await client_.Do(ctx, {.Method = "POST",
                                        .URL = std::move(url),
                                        .Headers = {{"Authorization", "Bearer " + *token},
                                                    {"Content-Type", "application/json"}},
                                        .Body = std::move(*body),
                                        .MaxBodyBytes = kMaxAnswerBytes});
  if (!resp) co_return fail(push::NewTransportError("fcm", resp.error()));

  // Set only once FCM has answered: 0 means that no answer came.
  res.StatusCode = resp->StatusCode;
  if (resp->StatusCode == 200) co_return res;
  if (isDead(resp->StatusCode, resp->Body)) res.DeadToken = push::TokenKind::TokenCall;
  // Only these statuses carry a waiting time; for others RetryAfter keeps its default.
  if (resp->StatusCode == 429 || resp->StatusCode >= 500) {
    res.RetryAfter = push::ParseRetryAfter(resp->Header("Retry-After"), clock_->Now());
  }
  co_return fail(base::Errorf("fcm: %d", resp->StatusCode));
}

}  // namespace zuv::fcm
