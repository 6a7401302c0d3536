// Upstreams: building and checking an upstream's settings (shared with the configuration
// sync), its app authentication and Kamailio settings, and the four endpoints.

#include <string>

#include "base/fmt.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/json/utf8.h"
#include "base/netip/netip.h"
#include "zuv/api/api.h"
#include "zuv/model/kamailio.h"

namespace zuv::api {
namespace {

// A text that names no value of its enumeration. It only lives until the checks refuse it.
template <class E>
constexpr E kBad = static_cast<E>(99);

// Parsing failures become kBad here, so the request can be copied into the model in one pass and
// the later check reports the error in its own words. For example, an unknown transport text
// becomes 99, which checkUpstream refuses. A value that passed through here must not be stored
// before its check has run.
template <class E>
E parsed(std::optional<E> v) {
  return v ? *v : kBad<E>;
}

// This is 2^32 - 1, the largest unsigned 32-bit value. It does not fit a signed 32-bit integer,
// hence int64_t.
constexpr int64_t kMaxExpires = 4294967295;
// Limits issuer, audience and key-set URL alike, in bytes. The error messages spell out 1024
// themselves, so they must change along with it.
constexpr size_t kBearerMax = 1024;

bool controlRune(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// True when s holds a control character (U+0000 to U+001F, U+007F to U+009F).
bool hasControl(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Whole code points are tested, not bytes, because the bytes 0x80 to 0x9F also occur inside
    // ordinary letters. U+00C0 is encoded as C3 80: a bytewise test would refuse its second byte,
    // while the decoded value passes.
    auto r = base::json::internal::DecodeRune(s.substr(i));
    // A byte that doesn't decode is stepped over and not counted as a control character. Malformed
    // UTF-8 therefore passes this function; only validUTF8 refuses it.
    if (r.size == 0) {
      ++i;
      continue;
    }
    if (controlRune(r.value)) return true;
    i += r.size;
  }
  return false;
}

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto r = base::json::internal::DecodeRune(s.substr(i));
    if (r.size == 0) return false;
    i += r.size;
  }
  return true;
}

base::Error checkRealm(const model::Upstream& u) {
  // No realm is valid in either mode, so the mode matters only once a realm is given.
  if (u.Realm.empty()) return {};
  if (u.Mode != model::Mode::kManaged) return invalid("realm applies only to a managed upstream");
  // The limit counts bytes, so 65 two-byte letters, 130 bytes, are already too long.
  bool ok = u.Realm.size() <= 128 && validUTF8(u.Realm);
  for (char c : u.Realm) {
    // Without the cast, a platform with signed char would see the bytes of non-ASCII letters as
    // negative, 0xC3 as -61, and refuse them as being below 0x20.
    if (c == '"' || c == '\\' || static_cast<uint8_t>(c) < 0x20 || c == 0x7F) ok = false;
  }
  if (!ok) {
    return invalid(base::Sprintf(
        "realm must be at most %d bytes of UTF-8, without quotes, backslashes, or control "
        "characters",
        128));
  }
  return {};
}

// The two named values need a managed upstream, and kNone fits either mode. Whatever is left,
// including the kBad of an unknown text, reaches the last return, which lists the accepted texts.
base::Error checkManagedRegistration(const model::Upstream& u) {
  auto v = u.ManagedRegistration;
  if (v == model::ManagedRegistration::kNone) return {};
  if (v == model::ManagedRegistration::kPerUser || v == model::ManagedRegistration::kPerDevice) {
    if (u.Mode != model::Mode::kManaged) {
      return invalid("managed_registration applies only to a managed upstream");
    }
    return {};
  }
  return invalid(
      base::Sprintf("managed_registration must be empty, %q, or %q", "per_user", "per_device"));
}

// The mode is checked first because the realm and registration checks compare against it. With an
// unknown mode they would complain about the wrong field.
base::Error checkMode(const model::Upstream& u) {
  if (!model::Valid(u.Mode)) {
    return invalid(base::Sprintf("mode must be %q or %q", "passthrough", "managed"));
  }
  if (!model::Valid(u.ContactStrategy)) {
    return invalid(base::Sprintf("contact_strategy must be %q or %q", "path", "masquerade"));
  }
  if (auto err = checkRealm(u)) return err;
  return checkManagedRegistration(u);
}

// An https URL with a host name and without user information, as the key-set fetch reads it:
// the API stores no URL that the fetch could not parse.
bool validJWKSURL(std::string_view s) {
  if (s.size() > kBearerMax) return false;
  auto u = base::http::ParseURL(std::string(s));
  if (!u || u->Scheme != "https" || u->HasUserInfo) return false;
  std::string_view host = u->Host;
  // Host still includes a port if the URL had one. A bracket opens an IPv6 literal, and the size
  // test refuses an empty "[]". In the other case a leading colon, as in ":8443", means a port
  // without a name.
  if (host.starts_with('[')) return host.size() > 2;
  return !host.empty() && !host.starts_with(':');
}

base::Error checkAppAuth(const model::Upstream& u) {
  // An unset value is judged as digest, but only in this local copy; u keeps what it has. Digest
  // needs nothing more, while bearer and both need a managed upstream and all three bearer fields.
  auto v = u.AppAuth == model::AppAuth::kNone ? model::AppAuth::kDigest : u.AppAuth;
  if (!model::Valid(v)) {
    return invalid(base::Sprintf("app_auth must be %q, %q, or %q", "digest", "bearer", "both"));
  }
  if (v == model::AppAuth::kDigest) return {};
  std::string text(model::String(v));
  if (u.Mode != model::Mode::kManaged) {
    return invalid(base::Sprintf("app_auth %q applies only to a managed upstream", text));
  }
  // This test must precede the ones below, which dereference Bearer.
  if (!u.Bearer) return invalid(base::Sprintf("bearer is required when app_auth is %q", text));
  if (u.Bearer->Issuer.empty() || u.Bearer->Issuer.size() > kBearerMax) {
    return invalid(base::Sprintf("bearer.%s is required, at most %d bytes", "issuer", 1024));
  }
  if (u.Bearer->Audience.empty() || u.Bearer->Audience.size() > kBearerMax) {
    return invalid(base::Sprintf("bearer.%s is required, at most %d bytes", "audience", 1024));
  }
  if (!validJWKSURL(u.Bearer->JWKSURL)) {
    return invalid(base::Sprintf(
        "bearer.jwks_url must be an https URL with a host and without user information, at "
        "most %d bytes",
        1024));
  }
  return {};
}

base::Error checkAddress(const model::Kamailio& k) {
  // The two accepted drivers are listed here, so the kBad left by an unknown driver text is
  // refused.
  if (k.Driver != model::KamailioDriver::kMySQL && k.Driver != model::KamailioDriver::kPostgres) {
    return invalid(base::Sprintf("kamailio.driver must be %q or %q", "mysql", "postgres"));
  }
  if (!validHost(k.Host)) {
    return invalid(
        "kamailio.host must be a DNS name or an IP address without a zone, and without a port");
  }
  if (!model::ValidPort(k.Port)) return invalid("kamailio.port must be from 1 to 65535");
  return {};
}

base::Error checkConnection(const model::Kamailio& k) {
  // The address comes first, so when several settings are wrong the answer names the driver, host
  // or port before the login fields.
  if (auto err = checkAddress(k)) return err;
  if (k.User.empty() || k.User.size() > 128 || hasControl(k.User)) {
    return invalid(
        base::Sprintf("kamailio.user must be 1 to %d bytes, without control characters", 128));
  }
  if (k.Database.empty() || k.Database.size() > 64 || hasControl(k.Database)) {
    return invalid(
        base::Sprintf("kamailio.database must be 1 to %d bytes, without control characters", 64));
  }
  // An empty tls text also ends here, since applyKamailio turns it into kBad instead of a default.
  if (k.TLS != model::KamailioTLS::kOff && k.TLS != model::KamailioTLS::kRequire &&
      k.TLS != model::KamailioTLS::kVerify) {
    return invalid(base::Sprintf("kamailio.tls must be %q, %q, or %q", "off", "require", "verify"));
  }
  return {};
}

}  // namespace

// ---- Kamailio settings

void applyKamailio(model::Kamailio& k, const KamailioRequest& r) {
  // Only the fields present in the request overwrite k. That lets creation start from the defaults
  // and a patch start from the stored settings with the same code. An empty driver keeps the
  // current one, unlike an empty tls, which is refused later. The password is not copied; the
  // callers check and seal it separately.
  if (r.Driver && !r.Driver->empty()) k.Driver = parsed(model::ParseKamailioDriver(*r.Driver));
  if (r.Host) k.Host = model::CanonicalHost(*r.Host);
  if (r.Port) k.Port = *r.Port;
  if (r.TLS)
    k.TLS = r.TLS->empty() ? kBad<model::KamailioTLS> : parsed(model::ParseKamailioTLS(*r.TLS));
  if (r.UseDomain) k.UseDomain = *r.UseDomain;
  if (r.User) k.User = *r.User;
  if (r.Database) k.Database = *r.Database;
  if (r.SubscriberTable) k.SubscriberTable = *r.SubscriberTable;
  if (r.UsernameColumn) k.UsernameColumn = *r.UsernameColumn;
  if (r.DomainColumn) k.DomainColumn = *r.DomainColumn;
  if (r.PasswordColumn) k.PasswordColumn = *r.PasswordColumn;
  if (r.HA1Column) k.HA1Column = *r.HA1Column;
  if (r.DomainTable) k.DomainTable = *r.DomainTable;
  if (r.DomainTableColumn) k.DomainTableColumn = *r.DomainTableColumn;
}

// Runs on the merged settings, so a patch that changes one column is still judged together with
// the stored ones.
base::Error checkKamailio(const model::Kamailio& k) {
  if (auto err = checkConnection(k)) return err;
  struct {
    std::string_view key;
    // The table refers to the strings inside k without copying them, so it may not outlive this
    // call.
    const std::string& value;
    bool emptyOK;
  } ids[] = {
      {"subscriber_table", k.SubscriberTable, false},
      {"username_column", k.UsernameColumn, false},
      {"domain_column", k.DomainColumn, false},
      {"password_column", k.PasswordColumn, true},
      {"ha1_column", k.HA1Column, true},
      {"domain_table", k.DomainTable, false},
      {"domain_table_column", k.DomainTableColumn, false},
  };
  for (const auto& id : ids) {
    // Either password column may be empty, which means it is not used. The test after the loop
    // makes sure that one of them remains: an empty password_column with ha1_column "ha1" passes,
    // two empty ones do not.
    if (id.emptyOK && id.value.empty()) continue;
    if (!model::ValidIdentifier(id.value)) {
      return invalid(base::Sprintf(
          "kamailio.%s must be a letter or an underscore, then at most 63 letters, digits, or "
          "underscores",
          id.key));
    }
  }
  if (k.PasswordColumn.empty() && k.HA1Column.empty()) {
    return invalid("kamailio.password_column and kamailio.ha1_column can't both be empty");
  }
  return {};
}

// A missing password is refused just like an empty one. Creation relies on this to demand one, and
// a patch calls it only when the request carries a password.
base::Error checkDatabasePassword(const std::optional<std::string>& password) {
  if (!password || password->empty() || password->size() > 256) {
    return invalid(base::Sprintf("kamailio.password must be 1 to %d bytes", 256));
  }
  return {};
}

// Needs u.Mode to be set already. When it succeeds with the Kamailio source, the request is known
// to hold both the settings and a password, which createUpstream relies on. The settings enter u
// only after all checks have passed.
base::Error setUserSource(model::Upstream& u, const CreateUpstreamRequest& req) {
  u.UserSource = model::UserSource::kZuv;
  if (req.UserSource == "kamailio") {
    if (u.Mode != model::Mode::kManaged) {
      return invalid(base::Sprintf("user_source %q needs mode %q", "kamailio", "managed"));
    }
    if (!req.Kamailio) {
      return invalid(base::Sprintf("kamailio is required with user_source %q", "kamailio"));
    }
    model::Kamailio k = model::DefaultKamailio();
    applyKamailio(k, *req.Kamailio);
    // The default port depends on the driver, so it can be chosen only after the request's driver
    // has been applied: "postgres" without a port gives 5432, "mysql" gives 3306. A port sent as 0
    // counts as given and is refused by checkKamailio.
    if (!req.Kamailio->Port) k.Port = k.Driver == model::KamailioDriver::kPostgres ? 5432 : 3306;
    if (auto err = checkKamailio(k)) return err;
    if (auto err = checkDatabasePassword(req.Kamailio->Password)) return err;
    u.UserSource = model::UserSource::kKamailio;
    u.Kamailio = std::move(k);
    return {};
  }
  if (!req.UserSource.empty() && req.UserSource != "zuv") {
    return invalid(base::Sprintf("user_source must be %q or %q", "zuv", "kamailio"));
  }
  // Settings sent with another user source are refused instead of ignored, so the client learns
  // that they would have no effect.
  if (req.Kamailio) {
    return invalid(base::Sprintf("kamailio applies only with user_source %q", "kamailio"));
  }
  return {};
}

base::Error refuseStoredPasswordElsewhere(const model::Kamailio& stored,
                                          const model::Kamailio& next) {
  // Only the four values that decide where and how the connection is made are compared. A change
  // of user, database, table or column names goes through with the stored password.
  if (next.Driver == stored.Driver && next.Host == stored.Host && next.Port == stored.Port &&
      next.TLS == stored.TLS) {
    return {};
  }
  // The live check would log in with the stored password wherever the settings now point, so
  // a tenant could read it off a database of its own.
  return invalid(
      "kamailio.password is required when kamailio.driver, host, port, or tls changes; the "
      "stored password goes only to the database it was given for");
}

base::Error patchKamailio(model::Upstream& u, const std::optional<KamailioRequest>& req,
                          const std::optional<model::Bytes>& sealedPassword) {
  if (!req) return {};
  // The second test guards the dereference further down.
  if (u.UserSource != model::UserSource::kKamailio || !u.Kamailio) {
    return invalid(
        base::Sprintf("kamailio applies only to an upstream with user_source %q", "kamailio"));
  }
  if (req->Password) {
    if (auto err = checkDatabasePassword(req->Password)) return err;
  }
  // The changes are made on a copy, so u keeps its old settings if a check fails.
  model::Kamailio k = *u.Kamailio;
  applyKamailio(k, *req);
  if (auto err = checkKamailio(k)) return err;
  // Compares the settings before and after the merge, so it has to run while u still holds the old
  // ones. Repeating the stored host or port in the request is no change.
  if (!req->Password) {
    if (auto err = refuseStoredPasswordElsewhere(*u.Kamailio, k)) return err;
  }
  // Without a newly sealed password the copy keeps the stored PasswordEnc. That is the case for a
  // patch without a password, and also for the trial run in checkPatchedKamailio, where nothing
  // has been sealed yet.
  if (sealedPassword) k.PasswordEnc = *sealedPassword;
  u.Kamailio = std::move(k);
  return {};
}

// ---- upstream settings

base::Error applyBearer(model::Upstream& u, const std::optional<std::string>& appAuth,
                        const std::optional<BearerRequest>& bearer) {
  // A missing app_auth keeps the value in u. newUpstream uses this: it sets AppAuth itself and
  // passes nullopt.
  if (appAuth) u.AppAuth = parsed(model::ParseAppAuth(*appAuth));
  if (u.AppAuth == model::AppAuth::kDigest) {
    if (bearer) {
      return invalid(
          base::Sprintf("bearer applies only when app_auth is %q or %q", "bearer", "both"));
    }
    // Switching to digest drops the stored bearer settings, so switching back later needs all of
    // them again.
    u.Bearer.reset();
    return {};
  }
  if (bearer) {
    // Missing fields keep their stored values: a patch with only an audience leaves issuer and URL
    // alone. On a new upstream the same fields start empty, and checkAppAuth then refuses those
    // that were not given.
    model::Bearer b = u.Bearer.value_or(model::Bearer{});
    if (bearer->Issuer) b.Issuer = *bearer->Issuer;
    if (bearer->Audience) b.Audience = *bearer->Audience;
    if (bearer->JWKSURL) b.JWKSURL = *bearer->JWKSURL;
    u.Bearer = std::move(b);
  }
  return {};
}

base::Result<std::vector<std::string>> maskedCIDRs(const std::vector<std::string>& cidrs) {
  std::vector<std::string> out;
  out.reserve(cidrs.size());
  for (size_t i = 0; i < cidrs.size(); ++i) {
    auto p = base::netip::ParsePrefix(cidrs[i]);
    if (!p || !p->Addr().Zone().empty()) {
      return std::unexpected(
          invalid(base::Sprintf("invite_source_cidrs[%d] is not a CIDR prefix", i)));
    }
    out.push_back(p->Masked().String());
  }
  return out;
}

// The common last step of creation and patch. It takes u by reference because it also replaces the
// source prefixes with their masked form, which happens only after everything else has passed. The
// host's syntax is not checked here: newUpstream does that, and a patch can't change it.
base::Error checkUpstream(model::Upstream& u) {
  if (u.Name.empty()) return invalid("name is required");
  if (auto err = checkMode(u)) return err;
  if (auto err = checkAppAuth(u)) return err;
  if (u.Transport != model::Transport::kUDP && u.Transport != model::Transport::kTCP) {
    return invalid(base::Sprintf("transport must be %q or %q; zuv doesn't connect to PBXs over TLS",
                                 "udp", "tcp"));
  }
  if (!model::ValidPort(u.Port)) return invalid("port must be from 1 to 65535");
  // 0 is accepted apart from the range, so 0, 5 and 3600 pass while 4 and 3601 are refused.
  if (u.KeepaliveSeconds != 0 && (u.KeepaliveSeconds < 5 || u.KeepaliveSeconds > 3600)) {
    return invalid(base::Sprintf("keepalive_seconds must be 0 or from %d to %d", 5, 3600));
  }
  if (u.MaxExpires < 1 || u.MaxExpires > kMaxExpires) {
    return invalid(base::Sprintf("max_expires must be from 1 to %d", kMaxExpires));
  }
  auto masked = maskedCIDRs(u.InviteSourceCIDRs);
  if (!masked) return masked.error();
  // A host that doesn't parse as an address is taken for a DNS name and needs at least one prefix.
  // With a literal address the list may stay empty.
  if (!base::netip::ParseAddr(u.Host) && masked->empty()) {
    return invalid("invite_source_cidrs is required when host is a DNS name");
  }
  u.InviteSourceCIDRs = std::move(*masked);
  return {};
}

base::Result<model::Upstream> newUpstream(std::string_view tenantID,
                                          const CreateUpstreamRequest& req) {
  std::string host = model::CanonicalHost(req.Host);
  // The canonical form is what gets checked and stored, not the text as sent.
  if (!validHost(host)) {
    return std::unexpected(
        invalid("host must be a DNS name or an IP address without a zone, and without a port"));
  }
  model::Upstream u;
  u.ID = model::NewID();
  u.TenantID = std::string(tenantID);
  u.Name = req.Name;
  u.Host = host;
  u.Port = req.Port;
  u.Transport =
      req.Transport.empty() ? model::Transport::kUDP : parsed(model::ParseTransport(req.Transport));
  u.MaxExpires = req.MaxExpires;
  u.Mode = model::Mode::kPassthrough;
  u.ContactStrategy = model::ContactStrategy::kPath;
  u.StrictPath = req.StrictPath.value_or(true);
  if (!req.Mode.empty()) u.Mode = parsed(model::ParseMode(req.Mode));
  // A managed upstream has only one possible contact strategy, so it is set without asking, and a
  // request that names another one is refused. An unknown mode takes the other branch and is
  // refused by a later check.
  if (u.Mode == model::Mode::kManaged) {
    u.ContactStrategy = model::ContactStrategy::kMasquerade;
    if (!req.ContactStrategy.empty() && req.ContactStrategy != "masquerade") {
      return std::unexpected(invalid(base::Sprintf(
          "a managed upstream registers zuv's own Contact; contact_strategy must be %q",
          "masquerade")));
    }
  } else if (!req.ContactStrategy.empty()) {
    u.ContactStrategy = parsed(model::ParseContactStrategy(req.ContactStrategy));
  }
  // Must follow the mode, which decides whether a Kamailio source is allowed.
  if (auto err = setUserSource(u, req)) return std::unexpected(err);
  u.AppAuth =
      req.AppAuth.empty() ? model::AppAuth::kDigest : parsed(model::ParseAppAuth(req.AppAuth));
  if (auto err = applyBearer(u, std::nullopt, req.Bearer)) return std::unexpected(err);
  // This field is optional in the request, so an explicit 0 is kept and only a missing value
  // becomes 30. Port and max_expires below can't tell the two apart: there 0 turns into the
  // default.
  u.KeepaliveSeconds = req.KeepaliveSeconds.value_or(30);
  if (u.Port == 0) u.Port = 5060;
  if (u.MaxExpires == 0) u.MaxExpires = 3600;
  u.InviteSourceCIDRs = req.InviteSourceCIDRs.value_or(std::vector<std::string>{});
  u.Realm = req.Realm;
  u.ManagedRegistration = parsed(model::ParseManagedRegistration(req.ManagedRegistration));
  if (auto err = checkUpstream(u)) return std::unexpected(err);
  return u;
}

// Compares each fixed field with the stored value and accepts a repetition, so a client may send
// back most of what it has read. The host is the exception: its mere presence is refused.
base::Error refuseFixedChange(const model::Upstream& stored, const PatchUpstreamRequest& p) {
  auto refused = [](std::string_view key) {
    return invalid(base::Sprintf("%s cannot change; delete the upstream and create it again", key));
  };
  if (p.Host) return refused("host");
  if (p.Mode && *p.Mode != model::String(stored.Mode)) return refused("mode");
  if (p.ContactStrategy && *p.ContactStrategy != model::String(stored.ContactStrategy)) {
    return refused("contact_strategy");
  }
  if (p.Realm && *p.Realm != stored.Realm) return refused("realm");
  if (p.UserSource && *p.UserSource != model::String(stored.UserSource)) {
    return refused("user_source");
  }
  // When the stored upstream has no Kamailio settings there is nothing to compare, and
  // patchKamailio refuses the request afterwards.
  if (p.Kamailio && p.Kamailio->UseDomain && stored.Kamailio &&
      *p.Kamailio->UseDomain != stored.Kamailio->UseDomain) {
    return refused("kamailio.use_domain");
  }
  return {};
}

// Computes the changed upstream without touching the store or the network, so patchUpstream can
// run it inside the store's transaction after checkPatchedKamailio has already run it for the live
// check. Both runs must apply the same rules.
base::Result<model::Upstream> patched(const model::Upstream& stored, const PatchUpstreamRequest& p,
                                      const std::optional<model::Bytes>& sealedPassword) {
  model::Upstream u = stored;
  if (auto err = refuseFixedChange(u, p)) return std::unexpected(err);
  if (auto err = patchKamailio(u, p.Kamailio, sealedPassword)) return std::unexpected(err);
  // An empty app_auth leaves the setting as it is: the command line sends the flag even when
  // it is empty, and the store keeps only digest, bearer or both.
  std::optional<std::string> appAuth = p.AppAuth;
  if (appAuth && appAuth->empty()) appAuth.reset();
  if (auto err = applyBearer(u, appAuth, p.Bearer)) return std::unexpected(err);
  if (p.Name) u.Name = *p.Name;
  if (p.Port) u.Port = *p.Port;
  if (p.Transport) u.Transport = parsed(model::ParseTransport(*p.Transport));
  if (p.MaxExpires) u.MaxExpires = *p.MaxExpires;
  if (p.InviteSourceCIDRs) u.InviteSourceCIDRs = *p.InviteSourceCIDRs;
  if (p.StrictPath) u.StrictPath = *p.StrictPath;
  if (p.KeepaliveSeconds) u.KeepaliveSeconds = *p.KeepaliveSeconds;
  if (p.ManagedRegistration) {
    u.ManagedRegistration = parsed(model::ParseManagedRegistration(*p.ManagedRegistration));
  }
  // The result is checked as a whole, not just the changed fields. Emptying the prefixes of an
  // upstream whose host is a DNS name is refused here although the host is not in the request.
  if (auto err = checkUpstream(u)) return std::unexpected(err);
  return u;
}

void writeUpstreamView(base::json::Writer& w, const model::Upstream& u) {
  w.BeginObject();
  w.Key("id").String(u.ID);
  w.Key("name").String(u.Name);
  w.Key("host").String(u.Host);
  w.Key("port").Int(u.Port);
  w.Key("transport").String(model::String(u.Transport));
  w.Key("mode").String(model::String(u.Mode));
  w.Key("contact_strategy").String(model::String(u.ContactStrategy));
  w.Key("max_expires").Int(u.MaxExpires);
  w.Key("invite_source_cidrs").BeginArray();
  for (const auto& c : u.InviteSourceCIDRs) w.String(c);
  w.EndArray();
  w.Key("strict_path").Bool(u.StrictPath);
  w.Key("keepalive_seconds").Int(u.KeepaliveSeconds);
  // An empty realm is left out of the object, whereas managed_registration is written even when
  // nothing is set.
  if (!u.Realm.empty()) w.Key("realm").String(u.Realm);
  w.Key("managed_registration").String(model::String(u.ManagedRegistration));
  w.Key("user_source").String(model::String(u.UserSource));
  if (u.UserSource == model::UserSource::kKamailio && u.Kamailio) {
    const auto& k = *u.Kamailio;
    w.Key("kamailio").BeginObject();
    w.Key("driver").String(model::String(k.Driver));
    w.Key("host").String(k.Host);
    w.Key("port").Int(k.Port);
    w.Key("user").String(k.User);
    w.Key("database").String(k.Database);
    w.Key("tls").String(model::String(k.TLS));
    // Readers learn only whether a password is stored. Neither its text nor its sealed form goes
    // into the view.
    w.Key("password_set").Bool(!k.PasswordEnc.empty());
    w.Key("use_domain").Bool(k.UseDomain);
    w.Key("subscriber_table").String(k.SubscriberTable);
    w.Key("username_column").String(k.UsernameColumn);
    w.Key("domain_column").String(k.DomainColumn);
    w.Key("password_column").String(k.PasswordColumn);
    w.Key("ha1_column").String(k.HA1Column);
    w.Key("domain_table").String(k.DomainTable);
    w.Key("domain_table_column").String(k.DomainTableColumn);
    w.EndObject();
  }
  w.Key("app_auth").String(model::String(u.AppAuth));
  if (u.Bearer) {
    w.Key("bearer").BeginObject();
    w.Key("issuer").String(u.Bearer->Issuer);
    w.Key("audience").String(u.Bearer->Audience);
    w.Key("jwks_url").String(u.Bearer->JWKSURL);
    w.EndObject();
  }
  w.Key("created_at").String(formatTime(u.CreatedAt));
  w.EndObject();
}

namespace {

std::string upstreamJSON(const model::Upstream& u) {
  base::json::Writer w;
  writeUpstreamView(w, u);
  return w.str();
}

// Sealing and opening must use the same label, so both build it here. The upstream's ID is part of
// it and therefore has to be settled before the password is sealed.
secrets::Label kamailioLabel(const model::Tenant& t, std::string_view upstreamID) {
  return {t.ID, std::string(upstreamID), std::string(secrets::kFieldKamailioPassword)};
}

}  // namespace

// ---- the Kamailio steps of the endpoints

base::Result<model::Upstream> Server::newUpstream(std::string_view tenantID,
                                                  const CreateUpstreamRequest& req) const {
  // The qualification is needed: inside the class the plain name would find this member again, and
  // the call would recurse.
  return api::newUpstream(tenantID, req);
}

// Returns true only when the check reports no failed step. Otherwise the 400 answer is already
// written and the caller just returns.
Awaitable<bool> Server::passesCheck(Request& req, Response& resp, std::string_view password,
                                    const model::Kamailio& settings) {
  // Without a configured check the step keeps this value, so the settings are refused instead of
  // being accepted unchecked.
  std::string step = "connect";
  if (checkKamailio_) step = co_await checkKamailio_(req.Ctx, settings, password);
  if (step.empty()) co_return true;
  writeError(resp, 400, "kamailio check failed: " + step);
  co_return false;
}

// Only returns its error, so it can be used where there is no response to write.
// sealDatabasePassword wraps it for the endpoints and answers for them.
base::Result<model::Bytes> Server::sealKamailioPassword(const model::Tenant& t,
                                                        std::string_view upstreamID,
                                                        std::string_view password) const {
  auto sealed = vault_.Encrypt(t.DataKey, password, kamailioLabel(t, upstreamID));
  if (!sealed) {
    return std::unexpected(base::Errorf("encrypt kamailio password: %w", sealed.error()));
  }
  return sealed;
}

std::optional<model::Bytes> Server::sealDatabasePassword(Response& resp, const Request& req,
                                                         const model::Tenant& t,
                                                         std::string_view upstreamID,
                                                         std::string_view password) const {
  // The empty optional tells the caller that the error answer is already written.
  auto sealed = sealKamailioPassword(t, upstreamID, password);
  if (!sealed) {
    internalError(resp, req, t.ID, sealed.error());
    return std::nullopt;
  }
  return std::move(*sealed);
}

base::Result<std::string> Server::storedDatabasePassword(const model::Tenant& t,
                                                         const model::Upstream& u) const {
  model::Bytes sealed = u.Kamailio ? u.Kamailio->PasswordEnc : model::Bytes{};
  auto plain = vault_.Decrypt(t.DataKey, sealed, kamailioLabel(t, u.ID));
  if (!plain) return std::unexpected(base::Errorf("decrypt kamailio password: %w", plain.error()));
  return std::string(plain->begin(), plain->end());
}

// ---- endpoints

Awaitable<std::optional<model::Upstream>> Server::tenantUpstream(Request& req, Response& resp,
                                                                 const model::Tenant& t) {
  auto u = co_await store_->GetUpstreamByID(req.Ctx, req.PathValue("id"));
  if (!u) {
    // Only a missing row is the client's mistake; other store failures are reported as internal
    // errors.
    if (base::Is(u.error(), store::ErrNotFound)) {
      writeError(resp, 404, "no such upstream");
    } else {
      internalError(resp, req, t.ID, u.error());
    }
    co_return std::nullopt;
  }
  // The lookup goes by ID alone, so this comparison is what confines a tenant to its own
  // upstreams. The answer equals that for an unknown ID, so it doesn't reveal that another tenant
  // has one.
  if (u->TenantID != t.ID) {
    writeError(resp, 404, "no such upstream");
    co_return std::nullopt;
  }
  co_return std::move(*u);
}

Awaitable<void> Server::listUpstreams(Request& req, Response& resp, const model::Tenant& t) {
  auto list = co_await store_->ListUpstreams(req.Ctx, t.ID);
  if (!list) {
    internalError(resp, req, t.ID, list.error());
    co_return;
  }
  base::json::Writer w;
  w.BeginObject().Key("items").BeginArray();
  for (const auto& u : *list) writeUpstreamView(w, u);
  w.EndArray().EndObject();
  writeJSON(resp, 200, w.str());
}

Awaitable<void> Server::createUpstream(Request& req, Response& resp, const model::Tenant& t) {
  CreateUpstreamRequest body;
  if (!decode(req, resp, body)) co_return;
  // All checks that need no network run first, so a malformed request never causes a database
  // login.
  auto u = api::newUpstream(t.ID, body);
  if (!u) {
    writeError(resp, 400, u.error().Text());
    co_return;
  }
  if (u->UserSource == model::UserSource::kKamailio) {
    // Both dereferences rely on setUserSource, which refuses a Kamailio source without settings or
    // password.
    const std::string& password = *body.Kamailio->Password;
    if (!co_await passesCheck(req, resp, password, *u->Kamailio)) co_return;
    auto sealed = sealDatabasePassword(resp, req, t, u->ID, password);
    if (!sealed) co_return;
    // The sealed password joins the settings only after the live check has accepted it and before
    // the row is written.
    u->Kamailio->PasswordEnc = std::move(*sealed);
  }
  if (auto err = co_await store_->CreateUpstream(req.Ctx, *u)) {
    if (base::Is(err, store::ErrConflict)) {
      writeError(resp, 409, "an upstream with this host exists");
    } else {
      internalError(resp, req, t.ID, err);
    }
    co_return;
  }
  // Runs only once the row is stored, since the error paths have returned by then, and is awaited
  // before the client gets its answer.
  co_await upstreamsChanged();
  writeJSON(resp, 201, upstreamJSON(*u));
}

// Tries the patched settings against the database before anything is stored. A default
// PatchedKamailio means that the answer is already written. On success, an empty sealed value
// means that the stored password stays. The caller must make sure that p.Kamailio is set.
Awaitable<Server::PatchedKamailio> Server::checkPatchedKamailio(Request& req, Response& resp,
                                                                const model::Tenant& t,
                                                                const PatchUpstreamRequest& p) {
  auto stored = co_await tenantUpstream(req, resp, t);
  if (!stored) co_return PatchedKamailio{};
  // No sealed password exists yet, so next serves only to supply the settings for the check and is
  // then dropped.
  auto next = patched(*stored, p, std::nullopt);
  if (!next) {
    writeError(resp, 400, next.error().Text());
    co_return PatchedKamailio{};
  }
  std::string password;
  if (p.Kamailio->Password) {
    password = *p.Kamailio->Password;
  } else {
    // Reaching this point without a new password means that driver, host, port and tls are
    // unchanged, because patched refuses the request otherwise.
    auto opened = storedDatabasePassword(t, *stored);
    if (!opened) {
      internalError(resp, req, t.ID, opened.error());
      co_return PatchedKamailio{};
    }
    password = std::move(*opened);
  }
  if (!co_await passesCheck(req, resp, password, *next->Kamailio)) co_return PatchedKamailio{};
  if (!p.Kamailio->Password) co_return PatchedKamailio{.ok = true, .sealed = std::nullopt};
  auto sealed = sealDatabasePassword(resp, req, t, stored->ID, password);
  if (!sealed) co_return PatchedKamailio{};
  co_return PatchedKamailio{.ok = true, .sealed = std::move(*sealed)};
}

Awaitable<void> Server::patchUpstream(Request& req, Response& resp, const model::Tenant& t) {
  PatchUpstreamRequest body;
  if (!decode(req, resp, body)) co_return;
  std::optional<model::Bytes> sealed;
  // The live check waits on a foreign database, so it is done before the update and not inside the
  // store's transaction. Patches without Kamailio settings skip it.
  if (body.Kamailio) {
    auto checked = co_await checkPatchedKamailio(req, resp, t, body);
    if (!checked.ok) co_return;
    sealed = std::move(checked.sealed);
  }
  // The change runs on the store's writer inside its transaction, on the row read there.
  auto refusal = std::make_shared<base::Error>();
  // The callback owns copies of the request and the sealed password. It shares refusal with this
  // coroutine, which is how the reason for a refused change gets back here.
  auto result =
      co_await store_->UpdateUpstream(req.Ctx, t.ID, req.PathValue("id"),
                                      [body, sealed, refusal](model::Upstream& u) -> base::Error {
                                        // Computed afresh from the row in the transaction, because
                                        // the row may have changed since checkPatchedKamailio read
                                        // it.
                                        auto next = patched(u, body, sealed);
                                        if (!next) {
                                          *refusal = next.error();
                                          return next.error();
                                        }
                                        u = std::move(*next);
                                        return {};
                                      });
  if (!result) {
    // Tested before the store's own errors: a refused change also makes the update fail, and
    // without this it would be answered as an internal error.
    if (*refusal) {
      writeError(resp, 400, refusal->Text());
    } else if (base::Is(result.error(), store::ErrNotFound)) {
      writeError(resp, 404, "no such upstream");
    } else {
      internalError(resp, req, t.ID, result.error());
    }
    co_return;
  }
  co_await upstreamsChanged();
  writeJSON(resp, 200, upstreamJSON(*result));
}

Awaitable<void> Server::deleteUpstream(Request& req, Response& resp, const model::Tenant& t) {
  std::string force = req.Query("force");
  // A missing or empty parameter means no force. Other spellings such as "1" are refused instead
  // of being read as false.
  if (force != "" && force != "true" && force != "false") {
    writeError(resp, 400, "force must be true or false");
    co_return;
  }
  std::string id(req.PathValue("id"));
  if (auto err = co_await store_->DeleteUpstream(req.Ctx, t.ID, id, force == "true")) {
    if (base::Is(err, store::ErrNotFound)) {
      writeError(resp, 404, "no such upstream");
    } else if (base::Is(err, store::ErrConflict)) {
      writeError(resp, 409,
                 "bindings use this upstream; delete it after they expire, or with force=true");
    } else {
      internalError(resp, req, t.ID, err);
    }
    co_return;
  }
  // The eviction follows the successful delete, so an upstream that is still in use or unknown
  // keeps its entries. reg_ may be null, and then this step is skipped.
  if (reg_) co_await reg_->EvictUpstream(id);
  co_await upstreamsChanged();
  resp.Status = 204;
}

}  // namespace zuv::api
