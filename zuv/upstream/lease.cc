/*
 * Registers a lease at an upstream PBX and removes it again, answering a digest challenge on the
 * way. Lease and Unlease share one path: take the key's Call-ID, From tag and next CSeq, build the
 * REGISTER, exchange it, retry once with a credential if challenged, and turn the final answer
 * into granted seconds or an error. The dialog values live in leases_ under mu_ and outlast a
 * single call, so that refreshes continue the same registration. RetainLeases and StaleLeases walk
 * those records in small slices.
 */
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "base/fmt.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/sync.h"
#include "lumek/sip/random_source.h"
#include "zuv/digest/digest.h"
#include "zuv/sipcore/sipcore.h"
#include "zuv/upstream/internal.h"
#include "zuv/upstream/upstream.h"

namespace zuv::upstream {

namespace sip = lumek::sip;

namespace {

struct AuthHeader {
  std::string name;
  std::string value;
};

// 12 bytes from the secure random source as 24 lower-case hexadecimal digits.
std::string newCnonce() {
  std::array<uint8_t, 12> b{};
  base::RandomBytes(b);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::shared_ptr<sip::Request> build(const LeaseInput& in, const Forwarder::LeaseRecord& rec,
                                    const sip::Uri& aor, const sip::Uri& contact, int64_t expires,
                                    const std::optional<AuthHeader>& auth) {
  sip::Uri ruri;
  ruri.Scheme = "sip";
  // Without a domain the request URI names the PBX itself and leaves out the default port: 5060
  // gives no port, 5080 is written. With a domain the URI carries that alone, while the request
  // still goes to the upstream's address.
  if (in.Domain.empty()) {
    ruri.Host = model::URIHost(in.Upstream.Host);
    if (in.Upstream.Port != 5060) ruri.Port = static_cast<int>(in.Upstream.Port);
  } else {
    ruri.Host = model::URIHost(in.Domain);
  }
  auto req = sipcore::NewOwnRequest(sip::REGISTER, ruri, aor, aor);
  // Replaces whatever parameters the new request came with, so that From carries just the tag kept
  // for this lease.
  req->From()->Params = sip::NewParams();
  req->From()->Params.Add("tag", rec.fromTag);
  req->ReplaceHeader(std::make_shared<sip::CallIDHeader>(rec.callID));
  req->ReplaceHeader(std::make_shared<sip::CSeqHeader>(rec.cseq, sip::REGISTER));
  const std::string exp = std::to_string(expires);
  auto c = std::make_shared<sip::ContactHeader>();
  c->Address = contact;
  c->Params = tagParams(in.FeatureTags);
  // Added after the feature tags. The same number goes into the Expires header below, for a PBX
  // that reads only one of the two places.
  c->Params.Add("expires", exp);
  req->AppendHeader(c);
  req->AppendHeader(sip::NewHeader("Expires", exp));
  if (auth) req->AppendHeader(sip::NewHeader(auth->name, auth->value));
  return req;
}

// The answer to a 401 or 407 with the lease's credential.
base::Result<AuthHeader> answer(const sip::Response& res, const sip::Request& req,
                                const LeaseInput& in) {
  const auto& cred = in.Credential;
  if (!cred.Set())
    return base::Unexpected(base::Errorf("%w: no credential", ErrCredentialsRefused));
  const bool proxy = res.StatusCode == 407;
  // The digest covers this URI, so it has to be the text of the request that was challenged. The
  // retry is built from the same input and has the same URI.
  const std::string uri = req.Recipient.String();
  for (const auto& h : res.GetHeaders(proxy ? "Proxy-Authenticate" : "WWW-Authenticate")) {
    auto c = digest::ParseChallenge(h->Value());
    // A challenge that cannot be parsed or answered is skipped; the first usable one, in header
    // order, decides.
    if (!c) continue;
    std::optional<digest::Credentials> creds;
    if (!cred.Password.empty()) {
      creds = digest::Answer(*c, "REGISTER", uri, cred.Username, cred.Password, newCnonce(), 1);
    } else if (c->Algorithm == digest::MD5 && c->Realm == cred.Realm) {
      creds = digest::AnswerHA1(*c, "REGISTER", uri, cred.Username, cred.HA1, newCnonce(), 1);
    }
    if (creds) return AuthHeader{proxy ? "Proxy-Authorization" : "Authorization", creds->String()};
  }
  if (!cred.Password.empty()) {
    return base::Unexpected(base::Errorf("%w: no usable challenge", ErrCredentialsRefused));
  }
  return base::Unexpected(ErrNoRealmChallenge);
}

// What a final answer to a lease REGISTER means.
base::Result<int64_t> outcome(const sip::Response& res, const sip::Uri& contact, int64_t asked,
                              bool answered) {
  const int status = res.StatusCode;
  if (res.IsSuccess()) {
    auto g = grantedExpires(res, contact);
    // The result is capped at what was asked. Asked 3600: a grant of 60 gives 60, a grant of 7200
    // gives 3600, and no stated expiry gives 3600.
    return g ? std::min(*g, std::max<int64_t>(asked, 0)) : asked;
  }
  // A 403 counts as refused credentials only if some were sent; before that it is an ordinary
  // rejection.
  if (status == 401 || status == 407 || (status == 403 && answered)) {
    return base::Unexpected(base::Errorf("%w: %d", ErrCredentialsRefused, status));
  }
  if (status == 423) {
    if (auto h = res.GetHeader("Min-Expires")) {
      // A Min-Expires that is missing, malformed or 0 gives the caller nothing to retry with, so
      // the 423 then falls through to the plain rejection below.
      if (auto v = parseExpiry(base::TrimSpace(h->Value())); v && *v > 0) {
        return base::Unexpected(base::Error::WithDetail(
            base::Sprintf("upstream: lease register: 423, Min-Expires %d", *v),
            IntervalTooBriefError{*v}));
      }
    }
  }
  return base::Unexpected(
      base::Error::WithDetail(base::Sprintf("upstream: lease register: %d %s", status, res.Reason),
                              RejectedError{status, res.Reason}));
}

}  // namespace

Forwarder::LeaseRecord Forwarder::next(const std::string& key) {
  StoredLease l;
  {
    base::MutexLock lk(mu_);
    auto [it, made] = base::TryEmplaceKey(leases_.shardOf(key), key);
    // The random identity is drawn once per key and stays until the record is erased; a later
    // lease under that key starts with a new one.
    if (made) {
      ++made_;
      for (uint64_t& v : it->second.callID) v = sip::randomUint64();
      it->second.fromTag = sip::randomUint64();
    }
    // Raised for each request, the authenticated retry included, because a registrar orders
    // requests of one Call-ID by CSeq. The copy taken under the lock lets the text be made outside
    // it.
    ++it->second.cseq;
    l = it->second;
  }
  return {.callID = sipcore::TagText(l.callID[0]) + sipcore::TagText(l.callID[1]),
          .fromTag = sipcore::TagText(l.fromTag),
          .cseq = l.cseq};
}

boost::asio::awaitable<base::Result<int64_t>> Forwarder::send(base::Context ctx,
                                                              const LeaseInput& in,
                                                              int64_t expires) {
  sip::Uri aor;
  // Checked before next is called, so an unusable address leaves no lease record behind.
  if (base::Error err = sip::ParseUri(in.AOR, aor)) {
    co_return base::Unexpected(base::Errorf("upstream: lease aor: %w", err));
  }
  if (!in.Domain.empty()) aor.Host = in.Domain;
  const sip::Uri contact =
      core_->MasqueradeURI(aor.User, in.Key, model::String(in.Upstream.Transport));
  std::optional<AuthHeader> auth;
  // Two rounds at most: the first without credentials, the second with them. A further 401 or 407
  // finds auth set and goes to outcome, which reports refused credentials.
  for (;;) {
    auto req = build(in, next(in.Key), aor, contact, expires, auth);
    FinalAnswer got = co_await exchange(ctx, *core_, req, in.Upstream);
    // Returned without the transport wrapping, so the caller can tell its own cancellation from a
    // PBX that cannot be reached.
    if (got.ctxErr) co_return base::Unexpected(got.ctxErr);
    if (got.relayErr || got.ended) {
      // Here every failure to get an answer counts as the transport's.
      base::Error cause = got.relayErr ? got.relayErr : endedErr(got.txErr);
      co_return base::Unexpected(
          base::Errorf("upstream: lease register: %w: %w", ErrTransport, cause));
    }
    const auto& res = *got.res;
    if ((res.StatusCode != 401 && res.StatusCode != 407) || auth) {
      co_return outcome(res, contact, expires, auth.has_value());
    }
    auto a = answer(res, *req, in);
    if (!a) co_return base::Unexpected(a.error());
    auth = std::move(*a);
  }
}

boost::asio::awaitable<base::Result<int64_t>> Forwarder::Lease(base::Context ctx, LeaseInput in) {
  co_return co_await send(ctx, in, in.Expires);
}

boost::asio::awaitable<base::Error> Forwarder::Unlease(base::Context ctx, LeaseInput in) {
  // An expiry of 0 asks the PBX to remove the contact. The record is erased only afterwards, since
  // this request must continue its Call-ID and CSeq, and it goes even if the request failed.
  auto r = co_await send(ctx, in, 0);
  {
    base::MutexLock lk(mu_);
    base::EraseKey(leases_.shardOf(in.Key), in.Key);
  }
  co_return r ? base::Error() : r.error();
}

bool Forwarder::Leased(std::string_view key) const {
  base::MutexLock lk(mu_);
  // A record exists from the first attempt to send, so this is true as well for a lease the PBX
  // has refused.
  return leases_.shardOf(key).contains(key);
}

void Forwarder::eachLeaseSlice(
    const std::function<void(std::span<const std::string>)>& judge) const {
  // About a microsecond a key under the lock at a million keys, so a slice is small.
  constexpr size_t kSlice = 128;
  std::vector<std::string> keys;  // reused: after the first slice, copies need no allocation
  decltype(leases_)::Cursor at;
  for (bool more = true; more;) {
    size_t n = 0;
    {
      base::MutexLock lk(mu_);
      more = leases_.walk(at, kSlice, 4 * kSlice, [&](const auto& entry) {
        if (n == keys.size()) keys.emplace_back();
        keys[n++].assign(entry.first.view());
      });
    }
    // judge runs with mu_ released: RetainLeases takes the lock inside it, and a slow callback
    // holds up no sender. The keys are valid only until it returns, as the next slice overwrites
    // them.
    if (n > 0) judge(std::span<const std::string>(keys.data(), n));
  }
}

void Forwarder::RetainLeases(const std::function<bool(std::string_view)>& keep) {
  std::vector<const std::string*> drop;
  eachLeaseSlice([&](std::span<const std::string> keys) {
    drop.clear();
    for (const auto& k : keys) {
      if (!keep(k)) drop.push_back(&k);
    }
    if (drop.empty()) return;
    // The whole slice is judged first and then erased under one lock. The pointers in drop refer
    // to the slice's buffer, not to the map, so erasing does not disturb them.
    base::MutexLock lk(mu_);
    for (const auto* k : drop) base::EraseKey(leases_.shardOf(*k), *k);
  });
}

std::vector<std::string> Forwarder::StaleLeases(
    const std::function<bool(std::string_view)>& keep) const {
  std::vector<std::string> out;
  eachLeaseSlice([&](std::span<const std::string> keys) {
    for (const auto& k : keys) {
      if (!keep(k)) out.push_back(k);
    }
  });
  return out;
}

// For example, x="a;b";audio;;y=1=2 gives x with the value "a;b" including its quotes, audio with
// an empty value, and y with 1=2.
sip::HeaderParams tagParams(std::string_view tags) {
  auto out = sip::NewParams();
  auto add = [&](std::string_view piece) {
    if (piece.empty()) return;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.Add(piece, "");
    } else {
      out.Add(piece.substr(0, eq), piece.substr(eq + 1));
    }
  };
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (tags[i] == '"') {
      quoted = !quoted;
    } else if (tags[i] == ';' && !quoted) {
      add(tags.substr(start, i - start));
      start = i + 1;
    }
  }
  // The text after the last semicolon has no separator to end it. It is empty after a trailing
  // semicolon and is then skipped; after an unclosed quote it holds all the rest as one piece.
  add(tags.substr(start));
  return out;
}

}  // namespace zuv::upstream
