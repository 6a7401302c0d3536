/*
 * Keeps an issuer's key set in memory, fetched over https, and verifies access tokens against it.
 * Verify parses the token, asks key() for the header's kid, then checks the signature and last the
 * claims. key() answers from the cache where it can and otherwise waits for load(), which shares
 * one get() among its callers and stores the outcome. The map, the refresh time and the flags are
 * shared under mu_, which is not held during network requests.
 */
#include <boost/asio/this_coro.hpp>

#include "base/fmt.h"
#include "base/sync.h"
#include "zuv/bearer/bearer.h"

namespace zuv::bearer {

using base::Error;
using base::Result;
using base::Unexpected;
using namespace std::chrono_literals;

namespace {

constexpr auto kFetchTimeout = 5s;
constexpr auto kRetryAfterFailure = 60s;
constexpr auto kRefreshAfterSuccess = std::chrono::hours(1);
constexpr auto kUnknownKidEvery = 60s;
constexpr size_t kMaxSet = 65536;
constexpr int kMaxRequests = 10;

Error unavailable(Error cause) { return base::Errorf("%w: %w", ErrKeysUnavailable, cause); }

// 300 and 304 are left out, so get() reports them as a plain status error.
bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

Keys::Keys(std::string url, base::http::Client client, std::shared_ptr<clock::Clock> clk)
    : url_(std::move(url)), client_(std::move(client)), clk_(std::move(clk)) {}

std::shared_ptr<Keys> NewKeys(std::string url, base::http::Client client,
                              std::shared_ptr<clock::Clock> clk) {
  return std::make_shared<Keys>(std::move(url), std::move(client), std::move(clk));
}

std::shared_ptr<Keys> Keys::OnFetchFailure(std::function<void()> hook) {
  base::MutexLock lk(mu_);
  onFailure_ = std::move(hook);
  // Needs the object to be owned by a shared_ptr already, as NewKeys arranges.
  return shared_from_this();
}

boost::asio::awaitable<void> Keys::Wait() { (void)co_await refreshing_.Wait(); }

boost::asio::awaitable<void> Keys::Close() {
  refreshing_.Close();
  (void)co_await refreshing_.Wait();
}

// The URL is checked here and not in the constructor, so a bad one shows as ErrKeysUnavailable at
// the first fetch.
boost::asio::awaitable<Result<KeyMap>> Keys::get(base::Context ctx) {
  auto first = base::http::ParseURL(url_);
  if (!first || first->Scheme != "https")
    co_return Unexpected(unavailable(Error::New("not an https URL")));
  // One deadline covers the whole chain of redirects: ten requests together get 5 s, not 5 s
  // apiece.
  auto [dctx, cancel] = clock::WithTimeout(ctx, *clk_, kFetchTimeout);
  std::string url = url_;
  for (int requests = 1;; ++requests) {
    auto resp = co_await client_.Do(dctx, {.URL = url, .MaxBodyBytes = kMaxSet});
    if (!resp) co_return Unexpected(unavailable(resp.error()));
    // A redirect without a target falls through and is reported as its status.
    if (isRedirect(resp->StatusCode) && !resp->RedirectURL.empty()) {
      // Followed only to the first request's host, over https, at most nine times.
      auto next = base::http::ParseURL(resp->RedirectURL);
      if (!next || next->Scheme != "https" || next->Host != first->Host ||
          requests >= kMaxRequests) {
        co_return Unexpected(unavailable(errOtherHost));
      }
      url = resp->RedirectURL;
      continue;
    }
    if (resp->StatusCode != 200) {
      co_return Unexpected(unavailable(base::Errorf("status %d", resp->StatusCode)));
    }
    // Tested before parsing, so that a cut-off body is not mistaken for a JSON syntax error.
    if (resp->Truncated) co_return Unexpected(unavailable(Error::New("key set over 64 KB")));
    auto set = parseSet(resp->Body);
    if (!set) co_return Unexpected(unavailable(base::Errorf("key set: %w", set.error())));
    co_return std::move(*set);
  }
}

boost::asio::awaitable<Error> Keys::load(base::Context ctx) {
  auto self = shared_from_this();
  // One fetch at a time, shared by every caller that comes while it runs; it does not end
  // with any one caller's context.
  auto r = co_await fetch_.Do(ctx, 0, [self]() -> boost::asio::awaitable<Result<bool>> {
    auto set = co_await self->get(base::Context());
    // Read after the fetch, so both intervals count from its end.
    auto now = self->clk_->Now();
    base::MutexLock lk(self->mu_);
    if (!set) {
      // A failure leaves byKID_ and loaded_ alone: keys fetched earlier go on verifying.
      self->refreshAt_ = now + kRetryAfterFailure;
      if (self->onFailure_) self->onFailure_();
      co_return Unexpected(set.error());
    }
    // Replaces the whole map, so a key the issuer has dropped goes too. A verification already
    // holding that key keeps it alive through its shared_ptr.
    self->byKID_ = std::move(*set);
    self->loaded_ = true;
    self->refreshAt_ = now + kRefreshAfterSuccess;
    co_return true;
  });
  co_return r ? Error() : r.error();
}

boost::asio::awaitable<Result<std::shared_ptr<const PublicKey>>> Keys::key(base::Context ctx,
                                                                           std::string kid) {
  auto now = clk_->Now();
  std::shared_ptr<const PublicKey> found;
  bool due, fetch;
  {
    base::MutexLock lk(mu_);
    if (auto it = byKID_.find(kid); it != byKID_.end()) found = it->second;
    due = !(now < refreshAt_);
    fetch = !loaded_;
    // One limit for unknown kids together, so made-up kids cannot cause a fetch per token. After a
    // fetch at 100 s, another unknown kid at 130 s is refused from the cache, and one at 160 s
    // fetches again.
    if (!found && loaded_ && now - lastUnknown_ >= kUnknownKidEvery) {
      fetch = true;
      lastUnknown_ = now;
    }
    // Moved on at once, so that callers arriving during the refresh do not start their own. With a
    // set loaded at 0 s, the first caller at 3600 s sets 3660 s, and load() then writes the final
    // time.
    if (found && due) refreshAt_ = now + kRetryAfterFailure;
  }
  if (found) {
    if (due) {
      // A refresh in the background; this verification goes on with the cached key.
      auto self = shared_from_this();
      // self is passed as an argument to live in the coroutine's frame; a capture would die with
      // the lambda at the end of this statement.
      refreshing_.Spawn(co_await boost::asio::this_coro::executor,
                        [](std::shared_ptr<Keys> self) -> boost::asio::awaitable<void> {
                          (void)co_await self->load(self->refreshing_.ctx());
                        }(std::move(self)));
    }
    co_return found;
  }
  if (fetch) {
    if (Error err = co_await load(ctx)) co_return Unexpected(err);
  }
  // Looks again even without a fetch of its own, since another caller's load may have brought the
  // key meanwhile.
  base::MutexLock lk(mu_);
  if (auto it = byKID_.find(kid); it != byKID_.end()) co_return it->second;
  co_return Unexpected(invalid("kid"));
}

boost::asio::awaitable<Result<std::string>> Verify(base::Context ctx, std::string token,
                                                   std::string issuer, std::string audience,
                                                   std::shared_ptr<Keys> keys, clock::Time now) {
  // Parsing comes first, so a malformed token costs no fetch. The parts hold a view into token,
  // which stays valid across the co_await because token is a by-value parameter.
  auto parts = parseToken(token);
  if (!parts) co_return Unexpected(parts.error());
  auto key = co_await keys->key(ctx, parts->header.kid);
  if (!key) co_return Unexpected(key.error());
  if (!verifySignature(**key, parts->signedText, parts->signature)) {
    co_return Unexpected(invalid("signature"));
  }
  auto wall = now.Wall().time_since_epoch();
  double secs = std::chrono::duration<double>(wall).count();
  co_return checkClaims(parts->claims, issuer, audience, secs);
}

}  // namespace zuv::bearer
