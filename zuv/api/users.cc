// The users of upstreams whose user source is the gateway's own, and revocations.

#include "base/fmt.h"
#include "base/json/json.h"
#include "base/json/utf8.h"
#include "base/netip/netip.h"
#include "zuv/api/api.h"

namespace zuv::api {
namespace {

// The reason a user name is refused; empty when it passes.
std::string usernameReason(std::string_view name) {
  // The limit counts bytes, not characters: 43 characters of three bytes each make 129 bytes and
  // are refused.
  if (name.empty() || name.size() > 128)
    return base::Sprintf("username must be 1 to %d bytes", 128);
  size_t i = 0;
  while (i < name.size()) {
    // Decodes whole code points so that a byte inside a longer character is not mistaken for a
    // control. The bytes C2 85 are U+0085 and refused, while C3 85 is U+00C5 and passes, though
    // both hold the byte 85.
    auto r = base::json::internal::DecodeRune(name.substr(i));
    // Steps one byte when the decoder consumed nothing; without this the loop would never end.
    if (r.size == 0) {
      ++i;
      continue;
    }
    // Covers the controls below 0x20, DEL at 0x7F, and the second block from 0x80 to 0x9F.
    if (r.value < 0x20 || (r.value >= 0x7F && r.value <= 0x9F)) {
      return "username must not contain control characters";
    }
    i += r.size;
  }
  return {};
}

// Shared by the single answers and the list, so a user looks the same in both. The sealed password
// is never written, and auth_username is left out when it is empty.
void writeUserView(base::json::Writer& w, const model::User& u) {
  w.BeginObject();
  w.Key("id").String(u.ID);
  w.Key("upstream_id").String(u.UpstreamID);
  w.Key("username").String(u.Username);
  if (!u.AuthUsername.empty()) w.Key("auth_username").String(u.AuthUsername);
  w.Key("enabled").Bool(u.Enabled);
  w.Key("last_seen_at").String(formatTime(u.LastSeenAt));
  w.Key("created_at").String(formatTime(u.CreatedAt));
  w.EndObject();
}

std::string userJSON(const model::User& u) {
  base::json::Writer w;
  writeUserView(w, u);
  return w.str();
}

// RevokeUser looks up the upstream and the user's credential within 20 s each before it
// removes anything, so the answer may come well after the server's usual 30 s for writing.
constexpr std::chrono::seconds kRevokeWriteDeadline{90};

}  // namespace

// Returns an empty error on success, which tests as false, so callers can write if (auto err =
// ...).
base::Error checkUsername(std::string_view name) {
  std::string reason = usernameReason(name);
  return reason.empty() ? base::Error() : invalid(reason);
}

base::Error checkAuthUsername(std::string_view name) {
  // The field is optional, so an empty name passes here, while checkUsername refuses one.
  if (name.empty()) return {};
  std::string reason = usernameReason(name);
  return reason.empty() ? base::Error() : invalid("auth_username: " + reason);
}

base::Error checkPassword(std::string_view password) {
  // Only the length in bytes is limited; unlike user names, passwords may hold control characters.
  if (password.empty() || password.size() > 256) {
    return invalid(base::Sprintf("password must be 1 to %d bytes", 256));
  }
  return {};
}

// Needs the upstream because the same domain can be required or forbidden, depending on its
// settings.
base::Error checkRevocation(const model::Upstream& u, std::string_view username,
                            std::string_view domain) {
  if (u.Mode != model::Mode::kManaged) {
    return invalid("revocations apply only to a managed upstream");
  }
  if (auto err = checkUsername(username)) return err;
  // The optional Kamailio settings are tested before they are read. A domain is needed only when
  // the database tells users apart by domain.
  if (u.UserSource == model::UserSource::kKamailio && u.Kamailio && u.Kamailio->UseDomain) {
    if (domain.empty()) return invalid("domain is required on a Kamailio upstream with use_domain");
    // The check runs on the canonical form, so a spelling that CanonicalHost normalizes is judged
    // by its result.
    std::string host = model::CanonicalHost(domain);
    if (!base::netip::ParseAddr(host) && !validHostName(host)) {
      return invalid("domain must be a DNS name or an IP address");
    }
    return {};
  }
  // A domain that would have no effect is refused instead of ignored, so the caller learns that
  // the revocation is not limited by it.
  if (!domain.empty()) return invalid("domain applies only to a Kamailio upstream with use_domain");
  return {};
}

// The api:: prefix is needed: without it the name would find this member first, and the call would
// recurse without end.
base::Error Server::checkUsername(std::string_view name) const { return api::checkUsername(name); }

base::Error Server::checkAuthUsername(std::string_view name) const {
  return api::checkAuthUsername(name);
}

// Binds the sealed bytes to the tenant, the user ID and the field, and the same three are needed
// to open them. The user's ID must therefore be final before this is called.
base::Result<model::Bytes> Server::sealPassword(const model::Tenant& t, std::string_view userID,
                                                std::string_view password) const {
  auto sealed = vault_.Encrypt(
      t.DataKey, password, {t.ID, std::string(userID), std::string(secrets::kFieldSIPPassword)});
  if (!sealed) return std::unexpected(base::Errorf("encrypt user password: %w", sealed.error()));
  return sealed;
}

Awaitable<int64_t> Server::revokeUser(Request& req, Response& resp, std::string_view upstreamID,
                                      std::string_view username, std::string_view domain) {
  // Without a registrar there are no registrations to remove, so the count is 0 and the caller
  // goes on as usual.
  if (!reg_) co_return 0;
  // Has to be set before the wait below, which may outlast the usual deadline.
  resp.SetWriteDeadline(kRevokeWriteDeadline);
  co_return co_await reg_->RevokeUser(req.Ctx, upstreamID, username, domain);
}

// An empty result means that the answer has already been written, so callers just return.
Awaitable<std::optional<model::Upstream>> Server::zuvUpstream(Request& req, Response& resp,
                                                              const model::Tenant& t) {
  auto u = co_await tenantUpstream(req, resp, t);
  if (!u) co_return std::nullopt;
  if (u->UserSource == model::UserSource::kKamailio) {
    writeError(resp, 409, "users of this upstream come from Kamailio");
    co_return std::nullopt;
  }
  co_return u;
}

Awaitable<void> Server::createUser(Request& req, Response& resp, const model::Tenant& t) {
  CreateUserRequest body;
  if (!decode(req, resp, body)) co_return;
  std::string failures;
  // Collects the failures of all three fields, one per line, so the caller can correct them in one
  // go. They run before the upstream is looked up.
  for (const auto& err :
       {api::checkUsername(body.Username), api::checkAuthUsername(body.AuthUsername),
        checkPassword(body.Password)}) {
    if (!err) continue;
    if (!failures.empty()) failures += '\n';
    failures += err.Text();
  }
  if (!failures.empty()) {
    writeError(resp, 400, failures);
    co_return;
  }
  auto u = co_await zuvUpstream(req, resp, t);
  if (!u) co_return;
  model::User user;
  // The ID is made here and not by the store, because sealing the password needs it.
  user.ID = model::NewID();
  user.TenantID = t.ID;
  user.UpstreamID = u->ID;
  user.Username = body.Username;
  user.AuthUsername = body.AuthUsername;
  user.Enabled = body.Enabled.value_or(true);
  auto sealed = sealPassword(t, user.ID, body.Password);
  if (!sealed) {
    internalError(resp, req, t.ID, sealed.error());
    co_return;
  }
  user.PasswordEnc = std::move(*sealed);
  if (auto err = co_await store_->CreateUser(req.Ctx, user)) {
    // Uniqueness is left to the store, so two requests at once cannot both pass a check made
    // beforehand.
    if (base::Is(err, store::ErrConflict)) {
      writeError(resp, 409, "a user with this username exists on the upstream");
    } else if (base::Is(err, store::ErrUsersFederated)) {
      writeError(resp, 409, "users of this upstream come from Kamailio");
    } else {
      internalError(resp, req, t.ID, err);
    }
    co_return;
  }
  writeJSON(resp, 201, userJSON(user));
}

Awaitable<void> Server::listUsers(Request& req, Response& resp, const model::Tenant& t) {
  auto u = co_await zuvUpstream(req, resp, t);
  if (!u) co_return;
  auto users = co_await store_->ListUsers(req.Ctx, t.ID, u->ID);
  if (!users) {
    internalError(resp, req, t.ID, users.error());
    co_return;
  }
  base::json::Writer w;
  w.BeginObject().Key("items").BeginArray();
  for (const auto& user : *users) writeUserView(w, user);
  w.EndArray().EndObject();
  writeJSON(resp, 200, w.str());
}

// Input is checked and the password sealed before the store is touched. Fields left out of the
// body keep their values.
Awaitable<void> Server::patchUser(Request& req, Response& resp, const model::Tenant& t) {
  PatchUserRequest body;
  if (!decode(req, resp, body)) co_return;
  if (body.AuthUsername) {
    if (auto err = api::checkAuthUsername(*body.AuthUsername)) {
      writeError(resp, 400, err.Text());
      co_return;
    }
  }
  std::string id(req.PathValue("id"));
  std::optional<model::Bytes> sealed;
  if (body.Password) {
    if (auto err = checkPassword(*body.Password)) {
      writeError(resp, 400, err.Text());
      co_return;
    }
    // Sealed with the ID from the path before it is known whether the user exists; an unknown ID
    // then ends in the 404 from UpdateUser.
    auto s = sealPassword(t, id, *body.Password);
    if (!s) {
      internalError(resp, req, t.ID, s.error());
      co_return;
    }
    sealed = std::move(*s);
  }
  auto user =
      co_await store_->UpdateUser(req.Ctx, t.ID, id, [sealed, body](model::User& u) -> base::Error {
        if (sealed) u.PasswordEnc = *sealed;
        if (body.Enabled) u.Enabled = *body.Enabled;
        // An empty string that was sent clears the name, whereas a missing field leaves it alone.
        if (body.AuthUsername) u.AuthUsername = *body.AuthUsername;
        return {};
      });
  if (!user) {
    if (base::Is(user.error(), store::ErrNotFound)) {
      writeError(resp, 404, "no such user");
    } else {
      internalError(resp, req, t.ID, user.error());
    }
    co_return;
  }
  // Runs after the update, so the user is already disabled when the registrations go. It looks at
  // the resulting state, so patching a user who was already disabled revokes again. The count is
  // not reported.
  if (!user->Enabled) (void)co_await revokeUser(req, resp, user->UpstreamID, user->Username, "");
  writeJSON(resp, 200, userJSON(*user));
}

// Disables, revokes and then deletes, in that order. Revoking needs the upstream and user name
// that the update returns, which would be gone after the delete.
Awaitable<void> Server::deleteUser(Request& req, Response& resp, const model::Tenant& t) {
  std::string id(req.PathValue("id"));
  base::Error err;
  if (reg_) {
    // Disabled first, so that no registration authenticates as the user any more.
    auto user = co_await store_->UpdateUser(req.Ctx, t.ID, id, [](model::User& u) -> base::Error {
      u.Enabled = false;
      return {};
    });
    if (user) {
      (void)co_await revokeUser(req, resp, user->UpstreamID, user->Username, "");
    } else {
      err = user.error();
    }
  }
  // Skipped when disabling failed, so that error is the one reported. Without a registrar this is
  // the first step, and an unknown ID is found here.
  if (!err) err = co_await store_->DeleteUser(req.Ctx, t.ID, id);
  if (err) {
    if (base::Is(err, store::ErrNotFound)) {
      writeError(resp, 404, "no such user");
    } else {
      internalError(resp, req, t.ID, err);
    }
    co_return;
  }
  resp.Status = 204;
}

// Uses tenantUpstream and not zuvUpstream, because users that come from Kamailio can be revoked
// too.
Awaitable<void> Server::revoke(Request& req, Response& resp, const model::Tenant& t) {
  RevocationRequest body;
  if (!decode(req, resp, body)) co_return;
  auto u = co_await tenantUpstream(req, resp, t);
  if (!u) co_return;
  if (auto err = checkRevocation(*u, body.Username, body.Domain)) {
    writeError(resp, 400, err.Text());
    co_return;
  }
  // A count of 0 is still a 200, for instance when the server has no registrar.
  int64_t n = co_await revokeUser(req, resp, u->ID, body.Username, body.Domain);
  base::json::Writer w;
  w.BeginObject().Key("revoked").Int(n).EndObject();
  writeJSON(resp, 200, w.str());
}

}  // namespace zuv::api
