/*
 * Authenticates SIP registrations by digest or bearer token and answers those that fail.
 * AuthCheck::authenticate picks the path from the upstream's settings and the Authorization
 * headers; both paths look the user up in the source that sourceOf selects and return its
 * credential with the user record. An empty result means the request has already been answered
 * with a challenge, a refusal or an unavailable reply, so the caller must not answer again.
 * Throughout, a missing user is kept apart from an unavailable source, because the first is the
 * client's problem and the second is not.
 */
#include "zuv/registrar/auth.h"

#include "base/encoding/url.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "zuv/store/store.h"

namespace zuv::registrar {

namespace log = base::log;
using boost::asio::awaitable;
using usersource::ErrUserMissing;
using usersource::ErrUserUnavailable;
using usersource::LookupResult;

// Fills one result with three possible outcomes: found, missing or unavailable. A store error
// other than not-found becomes unavailable, so an outage does not look like an unknown account. A
// disabled user comes back as missing but with User set, which is how callers tell it from an
// unknown one.
awaitable<LookupResult> ZuvSource::Lookup(base::Context ctx, usersource::Query q) {
  LookupResult out;
  auto user = co_await store_.GetUser(ctx, q.UpstreamID, q.Username);
  if (!user) {
    out.Err = base::Is(user.error(), store::ErrNotFound)
                  ? ErrUserMissing
                  : base::Errorf("%w: %w", ErrUserUnavailable, user.error());
  } else {
    // Holds the first failure among the vault, the tenant and the decryption. The tenant is loaded
    // because its DataKey opens the user's password, so each step needs the one before it.
    base::Error cause;
    std::string password;
    if (!vault_) {
      cause = base::Error::New("no vault for managed passwords");
    } else if (auto tenant = co_await store_.GetTenant(ctx, user->TenantID); !tenant) {
      cause = base::Errorf("tenant of user: %w", tenant.error());
    } else if (auto pw = vault_->Decrypt(
                   tenant->DataKey, user->PasswordEnc,
                   {user->TenantID, user->ID, std::string(secrets::kFieldSIPPassword)});
               !pw) {
      cause = base::Errorf("open user password: %w", pw.error());
    } else {
      password.assign(pw->begin(), pw->end());
    }
    if (cause) {
      // Both errors are wrapped: callers test for ErrUserUnavailable while the log still shows the
      // cause.
      out.Err = base::Errorf("%w: user %s: %w", ErrUserUnavailable, user->ID, cause);
    } else {
      out.Cred.Username = user->DigestName();
      out.Cred.Password = std::move(password);
      if (!user->Enabled) out.Err = ErrUserMissing;  // its credential still serves revocation
      // The move comes last because the name, the ID and the Enabled flag are read from user above
      // it.
      out.User = std::move(*user);
    }
  }
  // A disabled user is counted as missing, since only the error is looked at here.
  metrics_.CountUserSourceLookup(q.UpstreamID, !out.Err                            ? "found"
                                               : base::Is(out.Err, ErrUserMissing) ? "missing"
                                                                                   : "unavailable");
  co_return out;
}

// Stands in for a federated source that is not open. It reports unavailable, not missing, so a
// valid account is not challenged as unknown in the meantime.
awaitable<LookupResult> Unopened::Lookup(base::Context, usersource::Query) {
  LookupResult out;
  out.Err = base::Errorf("%w: federated upstream not open", ErrUserUnavailable);
  co_return out;
}

// Returns the cached key set of an upstream as long as its issuer, audience and key URL are
// unchanged, and builds a new one otherwise. The lock covers both the search and the insert, so
// two requests arriving together for a new upstream get the same set.
std::shared_ptr<bearer::Keys> IssuerKeys::of(const model::Upstream& up) {
  model::Bearer settings = up.Bearer.value_or(model::Bearer{});
  base::MutexLock lk(mu_);
  auto it = byUpstream_.find(up.ID);
  if (it != byUpstream_.end() && it->second.issuer.Issuer == settings.Issuer &&
      it->second.issuer.Audience == settings.Audience &&
      it->second.issuer.JWKSURL == settings.JWKSURL) {
    return it->second.keys;
  }
  auto keys = bearer::NewKeys(settings.JWKSURL, client_, clock_);
  // The callback owns copies of the metrics handle and the ID. The key set is shared and can
  // outlive this call, so capturing up by reference would leave it dangling.
  keys->OnFetchFailure([m = metrics_, id = up.ID] { m.CountBearerKeyFetchFailure(id); });
  // Overwrites the entry with the old settings. Requests still verifying with the previous key set
  // keep it alive through their shared_ptr.
  byUpstream_.insert_or_assign(up.ID, UpstreamKeys{settings, keys});
  return keys;
}

namespace {

// The Kamailio settings are optional, so they are tested before being dereferenced.
bool federatedWithDomains(const model::Upstream& up) {
  return up.UserSource == model::UserSource::kKamailio && up.Kamailio && up.Kamailio->UseDomain;
}

// Whether a realm can stand in a quoted challenge parameter: no control characters.
bool printable(std::string_view s) {
  // The bytes are read as unsigned: as signed chars, those from 0x80 up would be negative, fall
  // below 0x20 and make every UTF-8 realm unprintable.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Whether a To host names the upstream: its host or its realm. The gateway's own users belong
// to no domain of their own, so every other host would make one account a new AOR, with a
// binding and a lease at the PBX of its own, for any name the app writes.
bool namesUpstream(const model::Upstream& up, std::string_view host) {
  std::string h = model::CanonicalHost(host);
  // An empty Realm is left out of the comparison, since callers pass an empty host when there is
  // no To header and the two could match.
  return h == model::CanonicalHost(up.Host) ||
         (!up.Realm.empty() && h == model::CanonicalHost(up.Realm));
}

}  // namespace

std::string realm(const model::Upstream& up, std::string_view domain) {
  if (!up.Realm.empty()) return up.Realm;
  if (federatedWithDomains(up)) return std::string(domain);
  return up.Host;
}

std::shared_ptr<usersource::Source> sourceOf(const RegistrarParts& reg, const model::Upstream& up) {
  if (up.UserSource != model::UserSource::kKamailio) {
    // The aliasing constructor with an empty owner gives a pointer that never deletes its target.
    // reg.users must therefore outlive every source handed out here.
    return std::shared_ptr<usersource::Source>(std::shared_ptr<void>(), reg.users);
  }
  if (reg.fed) {
    // The federation may have no source for this upstream; falling through to Unopened spares
    // callers a null check.
    if (auto s = reg.fed->Source(up.ID)) return s;
  }
  return std::make_shared<Unopened>();
}

// Turns a To domain into the spelling the user database keeps. The domain must already be
// canonical, because it is compared with the canonical form of the upstream's host; on a match the
// host is returned as the settings spell it.
base::Result<std::string> storedDomain(const RegistrarParts& reg, const model::Upstream& up,
                                       std::string_view domain) {
  if (!federatedWithDomains(up)) return std::string(domain);
  if (domain == model::CanonicalHost(up.Host)) return up.Host;
  // Reported as unavailable so that federatedDomain does not answer 404 for a domain that may well
  // exist.
  if (!reg.fed) return base::Unexpected(base::Errorf("%w: no federation", ErrUserUnavailable));
  return reg.fed->StoredDomain(up.ID, domain);
}

// Yields a token only when exactly one Authorization header uses the Bearer scheme and the token
// is not empty. Headers of other schemes are passed over.
std::optional<std::string> bearerToken(const lumek::sip::Request& req) {
  std::optional<std::string> token;
  int n = 0;
  for (const auto& h : req.GetHeaders("Authorization")) {
    // Kept in a local because the views below point into it.
    std::string value = h->Value();
    std::string_view v = base::TrimSpace(value);
    size_t blank = v.find(' ');
    std::string_view word = v.substr(0, blank);
    if (!base::EqualFold(word, "Bearer")) continue;
    ++n;
    // For "Bearer  abc" blank is 6 and the rest, "  abc", is trimmed to "abc". A lone "Bearer" has
    // no blank and gives an empty token, which is rejected below.
    token = std::string(blank == std::string_view::npos ? "" : base::TrimSpace(v.substr(blank)));
  }
  // The count is tested first: with no Bearer header the optional is empty and must not be
  // dereferenced.
  if (n != 1 || token->empty()) return std::nullopt;
  return token;
}

// Answers two questions: whether the token's subject is a sip URI with a user and a host, and
// whether it names the same account as the To address. The caller treats the first failing as a
// bad token and the second as a token for someone else. A sips subject counts as not SIP.
SubjectMatch sameSubject(std::string_view subject, const lumek::sip::Uri& to) {
  lumek::sip::Uri u;
  if (lumek::sip::ParseUri(subject, u) || !base::EqualFold(u.Scheme, "sip") || u.User.empty() ||
      u.Host.empty()) {
    return {};
  }
  // Escapes are resolved before comparing, so "al%69ce" equals "alice". If either side does not
  // decode, same is false but the subject still counts as SIP.
  auto su = base::PathUnescape(u.User);
  auto tu = base::PathUnescape(to.User);
  bool same =
      su && tu && *su == *tu && model::CanonicalHost(u.Host) == model::CanonicalHost(to.Host);
  return {true, same};
}

// A plain password is preferred because it can be hashed for any realm. A stored HA1 already has
// its realm hashed in, so it is usable only when that realm is the one challenged. With neither,
// the check fails.
bool verified(std::string_view realm, const digest::Credentials& creds,
              const usersource::Credential& stored) {
  if (!stored.Password.empty()) return digest::Verify(creds, "REGISTER", realm, stored.Password);
  if (!stored.HA1.empty() && stored.Realm == realm) {
    return digest::VerifyHA1(creds, "REGISTER", realm, stored.HA1);
  }
  return false;
}

// Gives the unescaped To user, or nothing when the header is absent or its escapes are malformed.
std::optional<std::string> AuthCheck::toUser() const {
  const auto* to = h_.req->To();
  if (!to) return std::nullopt;
  auto u = base::PathUnescape(to->Address.User);
  if (!u) return std::nullopt;
  return *u;
}

// An empty string means the upstream uses no domains, while nullopt means the request has been
// answered and the caller must stop.
std::optional<std::string> AuthCheck::federatedDomain(const model::Upstream& up) {
  if (!federatedWithDomains(up)) return std::string();
  const auto* to = h_.req->To();
  auto d = storedDomain(*h_.reg, up, model::CanonicalHost(to ? to->Address.Host : ""));
  if (d) return *d;
  // In this lookup ErrUserMissing speaks of the domain, not of a user, hence the 404.
  if (base::Is(d.error(), ErrUserMissing)) {
    h_.reply(404, "Unknown Domain");
  } else {
    h_.unavailable();
  }
  return std::nullopt;
}

// Offers digest unless the upstream takes only bearer tokens, and Bearer wherever it allows them,
// so one response can carry both. An empty reason marks an ordinary challenge, which is logged but
// not counted as a failure.
void AuthCheck::challengeAs(const model::Upstream& up, std::string_view realmText, bool stale,
                            bool bearerError, std::string_view reason) {
  if (!printable(realmText)) {
    // A realm from a domain table or the settings that a header cannot carry: answering
    // with it would break the response (or let the text add headers of its own).
    // Its own key: "realm|" + ID is the warning about an HA1 realm the PBX does not challenge.
    if (h_.reg->warns && h_.reg->warns->allow("challenge realm|" + up.ID)) {
      h_.log.Warn("upstream realm not usable in a challenge", {log::String("upstream", up.ID)});
    }
    h_.unavailable();
    return;
  }
  auto res = h_.own(401, "Unauthorized");
  if (up.AppAuth != model::AppAuth::kBearer) {
    // One nonce serves every algorithm offered. It is issued for this realm, and
    // authenticateDigest later redeems it with the same realm.
    std::string nonce = h_.reg->nonces->Issue(realmText);
    // The order matters: digest challenges are listed by preference, with the client expected to
    // take the first it supports.
    std::vector<std::string_view> algorithms = {digest::SHA256, digest::MD5};
    if (up.UserSource == model::UserSource::kKamailio) algorithms = {digest::MD5};
    for (auto alg : algorithms) {
      digest::Challenge c;
      c.Realm = realmText;
      c.Nonce = nonce;
      c.Algorithm = alg;
      c.QOP = {"auth"};
      c.Stale = stale;
      res->AppendHeader(lumek::sip::NewHeader("WWW-Authenticate", c.String()));
    }
  }
  if (model::AllowsBearer(up.AppAuth)) {
    std::string v = "Bearer realm=";
    digest::AppendQuoted(v, realmText);
    // Sent only when a token was presented and turned down, not when none came.
    if (bearerError) v += ", error=\"invalid_token\"";
    res->AppendHeader(lumek::sip::NewHeader("WWW-Authenticate", v));
  }
  if (!reason.empty()) {
    h_.countAuthFailure(*res, reason);
  } else {
    h_.logChallenge(up, stale);
  }
  h_.respond(std::move(res));
}

// A final answer without a challenge, for requests where other credentials were not the problem.
// Unlike challengeAs it also counts the registration as rejected.
void AuthCheck::refuse(int status, std::string_view phrase, std::string_view reason) {
  auto res = h_.own(status, phrase);
  h_.countAuthFailure(*res, reason);
  h_.reg->metrics.CountRegistration("rejected");
  h_.respond(std::move(res));
}

// The warning is limited per upstream so that an outage does not flood the log; the client is
// answered whether or not it is written.
void AuthCheck::sourceUnavailable(const model::Upstream& up, const base::Error& err) {
  if (h_.reg->warns && h_.reg->warns->allow("source|" + up.ID)) {
    h_.log.Warn("user source unavailable", {log::String("upstream", up.ID), log::Err(err)});
  }
  h_.unavailable();
}

// Writes the activity time at most once an hour per stored value: last seen at 10:00, a
// registration at 10:59 is skipped and one at 11:00 is written. A failed write is only logged and
// does not undo the authentication.
awaitable<void> AuthCheck::touch(base::Context ctx, const model::User& user) {
  clock::Time now = h_.reg->clock->Now();
  if (now.Wall() - user.LastSeenAt < std::chrono::hours(1)) co_return;
  if (base::Error err = co_await h_.reg->store->TouchUser(ctx, user.ID, now.Wall())) {
    h_.log.Warn("user activity not stored", {log::String("user", user.ID), log::Err(err)});
  }
}

// The upstream and domain are taken by value, so the frame keeps them alive across suspensions
// while the called coroutines hold references to them.
awaitable<std::optional<Authenticated>> AuthCheck::authenticate(base::Context ctx,
                                                                model::Upstream up,
                                                                std::string domain) {
  std::string r = realm(up, domain);
  std::optional<Authenticated> got;
  // Where both schemes are allowed, an unusable or repeated Bearer header leads to the digest
  // path, which skips such headers and normally ends in a challenge.
  if (model::AllowsBearer(up.AppAuth) && bearerToken(*h_.req)) {
    got = co_await authenticateBearer(ctx, up, domain);
  } else if (up.AppAuth == model::AppAuth::kBearer) {
    challenge(up, r, "");
    co_return std::nullopt;
  } else {
    got = co_await authenticateDigest(ctx, up, domain, r);
  }
  if (got && got->user) co_await touch(ctx, *got->user);
  co_return got;
}

// Narrows the headers to one credential for our realm, ties it to the To address, and only then
// spends a lookup, a password check and a nonce, in that order.
awaitable<std::optional<Authenticated>> AuthCheck::authenticateDigest(base::Context ctx,
                                                                      const model::Upstream& up,
                                                                      const std::string& domain,
                                                                      const std::string& r) {
  std::vector<digest::Credentials> found;
  bool ambiguous = false;
  for (const auto& hdr : h_.req->GetHeaders("Authorization")) {
    std::string value = hdr->Value();
    std::string_view v = base::TrimSpace(value);
    if (base::EqualFold(v.substr(0, v.find(' ')), "Bearer")) continue;
    auto creds = digest::ParseCredentials(value);
    // One header that does not parse spoils the whole request, because it cannot be told whether
    // it was meant for this realm. Credentials that parse but name another realm are ignored
    // below.
    if (!creds) {
      ambiguous = true;
      break;
    }
    if (creds->Realm == r) found.push_back(std::move(*creds));
  }
  if (ambiguous || found.size() > 1) {
    challenge(up, r, "ambiguous_credentials");
    co_return std::nullopt;
  }
  // The usual first REGISTER, sent without credentials; the empty reason keeps it out of the
  // failure count.
  if (found.empty()) {
    challenge(up, r, "");
    co_return std::nullopt;
  }
  const digest::Credentials& creds = found.front();
  auto user = toUser();
  // The digest username must be the account being registered, otherwise a valid password for one
  // user could bind another's address.
  if (!user || *user != creds.Username) {
    refuse(403, "Forbidden", "username_mismatch");
    co_return std::nullopt;
  }
  // Refused as the bearer path refuses a foreign subject. The domains of a federated
  // upstream are its Kamailio database's.
  const auto* to = h_.req->To();
  if (up.UserSource != model::UserSource::kKamailio &&
      !namesUpstream(up, to ? to->Address.Host : "")) {
    refuse(403, "Forbidden", "username_mismatch");
    co_return std::nullopt;
  }
  auto src = sourceOf(*h_.reg, up);
  auto got = co_await src->Lookup(
      ctx, {.UpstreamID = up.ID, .Username = creds.Username, .Domain = domain, .Fresh = false});
  // Only a missing user leads to a new challenge. Disabled and unknown accounts differ here in the
  // reason alone.
  if (got.Err) {
    if (!base::Is(got.Err, ErrUserMissing)) {
      sourceUnavailable(up, got.Err);
    } else {
      challenge(up, r, got.User ? "disabled_user" : "unknown_user");
    }
    co_return std::nullopt;
  }
  if (!verified(r, creds, got.Cred)) {
    challenge(up, r, "wrong_password");
    co_return std::nullopt;
  }
  // The nonce is spent only after the password has been proven, so wrong guesses do not use up its
  // counts. A refusal here sets stale, which tells the client to repeat the same credentials with
  // the new nonce instead of asking the user again.
  if (!h_.reg->nonces->Use(creds.Nonce, r, creds.NC)) {
    challengeAs(up, r, true, false, "");
    co_return std::nullopt;
  }
  co_return Authenticated{std::move(got.Cred), std::move(got.User)};
}

awaitable<std::optional<Authenticated>> AuthCheck::authenticateBearer(base::Context ctx,
                                                                      const model::Upstream& up,
                                                                      const std::string& domain) {
  // Relies on authenticate having seen a value from bearerToken for this same request; the
  // dereference is invalid otherwise.
  std::string token = *bearerToken(*h_.req);
  std::string r = realm(up, domain);
  const auto& m = h_.reg->metrics;
  if (!up.Bearer) {  // the settings always name an issuer where tokens are allowed
    sourceUnavailable(up, base::Error::New("registrar: the upstream names no token issuer"));
    co_return std::nullopt;
  }
  auto keys = h_.reg->bearer->of(up);
  clock::Time now = h_.reg->clock->Now();
  auto subject = co_await bearer::Verify(ctx, std::move(token), up.Bearer->Issuer,
                                         up.Bearer->Audience, keys, now);
  // Failing to get the keys says nothing about the token. An invalid_token challenge would tell
  // the client to drop one that may be good.
  if (!subject && base::Is(subject.error(), bearer::ErrKeysUnavailable)) {
    m.CountBearerVerification(up.ID, "keys_unavailable");
    sourceUnavailable(up, subject.error());
    co_return std::nullopt;
  }
  // Carries the reason to the shared ending below: either the verification error or the one set
  // for a subject that is not a sip URI.
  base::Error err = subject ? base::Error() : subject.error();
  if (subject) {
    const auto* to = h_.req->To();
    // A missing To header becomes an empty address, which cannot match because the subject must
    // have a user.
    auto match = sameSubject(*subject, to ? to->Address : lumek::sip::Uri{});
    if (match.isSIP && match.same) {
      // Counted before the lookup, so the metric describes the token and not whether the
      // registration succeeded.
      m.CountBearerVerification(up.ID, "valid");
      auto got = co_await sourceOf(*h_.reg, up)
                     ->Lookup(ctx, {.UpstreamID = up.ID,
                                    .Username = toUser().value_or(""),
                                    .Domain = domain,
                                    .Fresh = false});
      if (got.Err) {
        if (!base::Is(got.Err, ErrUserMissing)) {
          sourceUnavailable(up, got.Err);
        } else {
          challengeAs(up, r, false, true, got.User ? "disabled_user" : "unknown_user");
        }
        co_return std::nullopt;
      }
      // Set only once both the token and the account have been accepted.
      h_.bearer = true;
      co_return Authenticated{std::move(got.Cred), std::move(got.User)};
    }
    // The token is genuine but belongs to another account, so the answer is a plain 403 and not a
    // challenge.
    if (match.isSIP) {
      m.CountBearerVerification(up.ID, "subject_mismatch");
      refuse(403, "Forbidden", "bearer_subject_mismatch");
      co_return std::nullopt;
    }
    err = base::Error::New("sub isn't a sip URI");
  }
  // Reached by tokens that failed verification and by verified ones whose subject is not a sip
  // URI; the client sees the same invalid_token challenge for both.
  m.CountBearerVerification(up.ID, "invalid");
  ZUV_LOG_DEBUG(h_.log, "bearer token refused", log::String("upstream", up.ID), log::Err(err));
  challengeAs(up, r, false, true, "bearer_invalid");
  co_return std::nullopt;
}

}  // namespace zuv::registrar
