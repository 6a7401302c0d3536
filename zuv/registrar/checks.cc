/*
 * Decides whether one REGISTER is refused for a ban, counts its failed logins, and records the
 * digest user of its binding. refuseBanned has to run before countAuthFailure and logChallenge,
 * since it fills in the aor and boundFlow that they read. The user names a binding recorded
 * through recordDigestUser are what isBoundFlow later compares a new request with, so the two must
 * read credentials the same way, through digestUsers.
 */
#include <cmath>

#include "base/fmt.h"
#include "zuv/registrar/handling.h"

namespace zuv::registrar {

namespace log = base::log;

// A refused call leaves the stored time alone, so the interval runs from the last allowed warning:
// with 60 s, calls at 0, 59 and 60 s give true, false, true.
bool WarnLimit::allow(const std::string& key) {
  clock::Time now = clock_->Now();
  base::MutexLock lk(mu_);
  auto it = last_.find(key);
  if (it != last_.end() && now - it->second < interval_) return false;
  last_.insert_or_assign(key, now);
  return true;
}

// True means the 503 is already sent and the caller must not answer again.
bool Handling::refuseBanned(std::string_view upstreamID, std::string_view aorText) {
  aor = aorText;
  boundFlow = isBoundFlow(upstreamID, aorText);
  // A bound flow returns before the bans are asked, so a ban on its source does not stop it.
  if (boundFlow) return false;
  auto left = reg->bans->banned(source);
  if (!left) return false;
  // The cast cuts 2.3 s to 2, which the next line raises to 3; a remainder of 0 becomes 1.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(*left);
  if (secs < *left) ++secs;  // rounded up
  if (secs < std::chrono::seconds(1)) secs = std::chrono::seconds(1);
  auto res = lumek::sip::NewResponseFromRequest(*req, 503, "Service Unavailable", std::nullopt);
  res->AppendHeader(lumek::sip::NewHeader("Retry-After", std::to_string(secs.count())));
  reg->metrics.CountBannedRegister();
  reg->metrics.CountRegistration("rejected");
  respond(std::move(res));
  return true;
}

bool Handling::isBoundFlow(std::string_view upstreamID, std::string_view aorText) const {
  auto recorded = reg->bindings->flowUser(req->Transport(), req->Source(), upstreamID, aorText);
  if (!recorded) return false;
  if (*recorded == kBearerMarker) return onlyBearer(*req);
  auto users = digestUsers(*req);
  if (!users) return false;
  // An empty list passes the loop, so a request without digest users still counts as bound; one
  // differing name is enough to fail.
  for (const auto& u : *users) {
    if (u != *recorded) return false;
  }
  return true;
}

void Handling::countAuthFailure(const lumek::sip::Response& res, std::string_view reason) {
  if (boundFlow || !isAuthFailure(*req, res)) return;
  reg->metrics.CountAuthFailure(reason);
  ZUV_LOG_DEBUG(log, "register credentials refused", log::String("reason", reason),
                log::String("aor", aor));
  switch (reg->bans->fail(source, aor)) {
    case FailOutcome::bannedNow:
      reg->metrics.CountAuthBan();
      log.Warn(
          "register source banned",
          {log::String("banned_source", source), log::String("aor", aor),
           log::Int("failures", reg->bans->limit()),
           log::Int(
               "ban",
               std::chrono::duration_cast<std::chrono::seconds>(reg->bans->banLength()).count())});
      break;
    case FailOutcome::tableFull:
      reg->metrics.CountAuthFailureDropped();
      log.Warn("register ban table full", {log::Int("sources", AuthBans::kMaxSources)});
      break;
    // Counted like tableFull but without its warning.
    case FailOutcome::stillFull:
      reg->metrics.CountAuthFailureDropped();
      break;
    case FailOutcome::counted:
      break;
  }
}

// Users alice, alice give kSet with alice; alice, bob give kForget; an empty list gives kAdd with
// no name.
Cache::DigestChange Handling::digestChange() const {
  using D = Cache::DigestChange;
  auto users = digestUsers(*req);
  if (!users) return D{D::kForget, {}};
  if (users->empty()) return D{D::kAdd, {}};
  for (const auto& u : *users) {
    if (u != users->front()) return D{D::kForget, {}};
  }
  return D{D::kSet, std::string(users->front())};
}

void Handling::recordDigestUser(std::string_view bindingKey) {
  auto d = digestChange();
  switch (d.kind) {
    case Cache::DigestChange::kForget:
      reg->bindings->forgetDigestUser(bindingKey);
      return;
    case Cache::DigestChange::kAdd:
      reg->bindings->addDigestUser(bindingKey, d.user);
      return;
    case Cache::DigestChange::kSet:
      reg->bindings->setDigestUser(bindingKey, d.user);
      return;
    case Cache::DigestChange::kKeep:
      return;
  }
}

void Handling::logChallenge(const model::Upstream& up, bool stale) {
  // Leaves early so that credentials are not parsed for a line nobody logs.
  if (!log.Enabled(log::Level::Debug)) return;
  HeldCredentials held = credentialsIn(*req);
  std::string_view cause;
  // The first match wins, so stale hides the other causes.
  if (stale) {
    cause = "stale nonce";
  } else if (held.bearer && !model::AllowsBearer(up.AppAuth)) {
    cause = "Bearer token, but app_auth is digest";
  } else if (held.digest) {
    cause = up.AppAuth == model::AppAuth::kBearer ? "digest credentials, but app_auth is bearer"
                                                  : "digest credentials for another realm";
  } else if (held.bearer) {
    cause = "Bearer header without one token";
  } else {
    cause = "no credentials";
  }
  log.Debug("register challenged",
            {log::String("upstream", up.ID), log::String("aor", aor),
             log::String("offers", offeredMethods(up.AppAuth)), log::String("cause", cause)});
}

}  // namespace zuv::registrar
