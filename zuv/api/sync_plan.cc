/*
 * Works out which apps, upstreams and users of a tenant have to be created, updated or deleted to
 * turn the stored configuration into a wanted snapshot. planRun opens the stored secrets, lets
 * planSync build the changes and the matching writes, then takes a digest of the changes and picks
 * the users to revoke or disable. The writes are handed back as data and not carried out here.
 * applyPlanner plans again on the configuration it is given and turns down a plan with deletes
 * unless the request carries the same digest. snapshotOf goes the other way and leaves the secrets
 * out.
 */
#include "zuv/api/sync_plan.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "base/fmt.h"
#include "base/hash.h"
#include "base/json/json.h"

namespace zuv::api {

namespace {

constexpr size_t kMaxPasswordBytes = 256;

// An unknown kind ranks 3 and so sorts after the three known ones.
int kindRank(std::string_view kind) {
  if (kind == "app") return 0;
  if (kind == "upstream") return 1;
  if (kind == "user") return 2;
  return 3;
}

// The planner's order of changes: kind rank, then key, then op, texts compared byte by byte.
std::tuple<int, std::string_view, std::string_view> order(const Change& c) {
  // The tuple borrows its texts from c, so it must not outlive the change. With equal kind and key
  // the op decides, and "create" comes before "delete", which comes before "update".
  return {kindRank(c.Kind), c.Key, c.Op};
}

// The request's platform goes in as written, while a stored app goes in as model::String spells
// it. The two meet only when both texts are equal byte for byte; otherwise the wanted app counts
// as a new one.
std::string appKey(std::string_view platform, std::string_view bundleID) {
  return base::Sprintf("%s/%s", platform, bundleID);
}

std::string appKey(const model::App& a) { return appKey(model::String(a.Platform), a.BundleID); }

std::string userKey(std::string_view host, std::string_view username) {
  return base::Sprintf("%s/%s", host, username);
}

// Hands out a reference, so a missing id must yield the static empty string and not a temporary.
// Callers therefore can't tell a missing secret from an empty one, and they treat both as having
// no secret. The map has to outlive the reference.
const std::string& lookup(const std::map<std::string, std::string>& m, const std::string& id) {
  static const std::string empty;
  auto it = m.find(id);
  return it == m.end() ? empty : it->second;
}

base::Error listedTwice(std::string_view kind, std::string_view key) {
  return invalid(base::Sprintf("%s %s: the file lists it more than once", kind, key));
}

// One planning run: the stored configuration, the opened secrets, and what was planned so far.
class SyncPlanner {
 public:
  // The planner keeps references to all its arguments except prune, so they must outlive it.
  SyncPlanner(const PlanServer& srv, const model::Tenant& tenant, const OpenedSecrets& opened,
              bool prune, const store::TenantConfig& stored)
      : srv_(srv), tenant_(tenant), opened_(opened), prune_(prune), stored_(stored) {}

  base::Error planApps(const std::optional<std::vector<CreateAppRequest>>& want);
  base::Error planUpstreams(const std::optional<std::vector<SnapshotUpstream>>& want);

  // Moves the results out, so it belongs at the end of a run, after both plan methods have
  // succeeded. Only the changes are sorted; the writes stay in the order in which they were
  // planned.
  Plan take() {
    std::sort(changes_.begin(), changes_.end(),
              [](const Change& a, const Change& b) { return order(a) < order(b); });
    return Plan{std::move(changes_), std::move(writes_)};
  }

 private:
  // Each call goes with one push to a list in writes_, so the reported changes and the writes
  // match. The fields are names of settings, never their values, which keeps secrets out of the
  // changes.
  void record(std::string op, std::string kind, std::string key,
              std::vector<std::string> fields = {}, int64_t devices = 0) {
    changes_.push_back(
        Change{std::move(op), std::move(kind), std::move(key), std::move(fields), devices});
  }
  // Used for deletes of apps and upstreams, to report how many devices hang on the record. An id
  // that isn't in the map counts as 0.
  int64_t devices(const std::string& id) const {
    auto it = stored_.Devices.find(id);
    return it == stored_.Devices.end() ? 0 : it->second;
  }

  base::Result<model::App> planApp(const model::App* stored, const CreateAppRequest& want,
                                   const std::string& key);
  base::Result<model::App> updatedApp(const model::App& stored, const CreateAppRequest& want,
                                      std::vector<std::string>& fields);
  base::Result<model::Upstream> planUpstream(const model::Upstream* stored,
                                             const CreateUpstreamRequest& want);
  base::Result<model::Upstream> createUpstream(const CreateUpstreamRequest& want);
  base::Result<model::Upstream> updatedUpstream(const model::Upstream& stored,
                                                const CreateUpstreamRequest& want,
                                                std::vector<std::string>& fields);
  base::Error planUsers(const model::Upstream& up,
                        const std::optional<std::vector<CreateUserRequest>>& want,
                        const std::vector<const model::User*>& stored);
  base::Error planUser(const model::Upstream& up, const model::User* stored,
                       const CreateUserRequest& want, const std::string& key);

  const PlanServer& srv_;
  const model::Tenant& tenant_;
  const OpenedSecrets& opened_;
  bool prune_;
  const store::TenantConfig& stored_;
  std::vector<Change> changes_;
  store::TenantWrites writes_;
};

// Matches wanted to stored apps by key, then checks the rules that span several apps on the
// outcome as a whole. An absent list and an empty one differ: with prune set, an absent list
// deletes nothing, while an empty list deletes every stored app.
base::Error SyncPlanner::planApps(const std::optional<std::vector<CreateAppRequest>>& want) {
  std::map<std::string, const model::App*> byKey;
  for (const auto& a : stored_.Apps) byKey.emplace(appKey(a), &a);

  std::set<std::string> listed;
  // Holds the wanted apps in their final form, changed or not, because the checks below need them
  // all. plannedKeys runs parallel to it, so index i names the same app in both.
  std::vector<model::App> planned;
  std::vector<std::string> plannedKeys;
  if (want) {
    for (const auto& req : *want) {
      std::string key = appKey(req.Platform, req.BundleID);
      if (!listed.insert(key).second) return listedTwice("app", key);
      auto it = byKey.find(key);
      auto rec = planApp(it == byKey.end() ? nullptr : it->second, req, key);
      if (!rec) return inRecord("app", key, rec.error());
      planned.push_back(std::move(*rec));
      plannedKeys.push_back(std::move(key));
    }
  }

  // Stored apps the file doesn't list and this run doesn't delete. They still take part in the
  // checks below, whereas a pruned app no longer stands in the way of its replacement.
  std::vector<const model::App*> kept;
  for (const auto& a : stored_.Apps) {
    std::string key = appKey(a);
    if (listed.contains(key)) continue;
    if (prune_ && want) {
      writes_.DeleteApps.push_back(a.ID);
      record("delete", "app", key, {}, devices(a.ID));
    } else {
      kept.push_back(&a);
    }
  }

  // A tenant has one web app; a stored one that stays counts.
  int webApps = 0;
  for (const auto* a : kept) webApps += a->Platform == model::Platform::kWeb;
  // The count starts from the kept apps. With one kept web app, the first planned one raises it to
  // 2 and is refused; with none kept, the first passes and the second is refused.
  for (size_t i = 0; i < planned.size(); ++i) {
    if (planned[i].Platform != model::Platform::kWeb) continue;
    if (++webApps > 1) {
      return invalid(base::Sprintf("app %s: the tenant already has a web App; a tenant has one",
                                   plannedKeys[i]));
    }
  }

  // A Firebase project belongs to one Android app; kept apps come first.
  std::vector<const model::App*> all = kept;
  // These pointers lead into planned, which must not grow from here on.
  for (const auto& a : planned) all.push_back(&a);
  // Starts at the first planned app and compares it with everything before it, so two kept apps
  // are never held against each other. With 2 kept and 3 planned apps, i runs from 2 to 4, and i -
  // kept.size() gives 0 to 2 as the index into plannedKeys.
  for (size_t i = kept.size(); i < all.size(); ++i) {
    const model::App& p = *all[i];
    for (size_t j = 0; j < i; ++j) {
      if (all[j]->MatchesFCMParam(p.FCMProjectID) || all[j]->MatchesFCMParam(p.FCMProjectNumber)) {
        return invalid(
            base::Sprintf("app %s: another Android App has this Firebase project ID or number",
                          plannedKeys[i - kept.size()]));
      }
    }
  }
  return {};
}

// Returns the app as it will stand after the run even when nothing changes, since planApps needs
// it for its checks across apps. A write and a change are queued only for a new app or when at
// least one field differs.
base::Result<model::App> SyncPlanner::planApp(const model::App* stored,
                                              const CreateAppRequest& want,
                                              const std::string& key) {
  if (!stored) {
    auto rec = srv_.newApp(tenant_, want);
    if (!rec) return rec;
    writes_.CreateApps.push_back(*rec);
    record("create", "app", key);
    return rec;
  }
  std::vector<std::string> fields;
  auto rec = updatedApp(*stored, want, fields);
  if (!rec) return rec;
  if (!fields.empty()) {
    writes_.UpdateApps.push_back(*rec);
    record("update", "app", key, std::move(fields));
  }
  return rec;
}

// Builds the wanted app through the same request path as a new one, then brings back what must
// survive from the stored record. The names of the changed settings come out in fields.
base::Result<model::App> SyncPlanner::updatedApp(const model::App& stored,
                                                 const CreateAppRequest& want,
                                                 std::vector<std::string>& fields) {
  const std::string& storedKey = lookup(opened_.APNsKeys, stored.ID);
  const std::string& storedAccount = lookup(opened_.FCMServiceAccounts, stored.ID);
  CreateAppRequest req = want;
  // A secret left empty in the file means "keep the current one". It is filled in before appFrom
  // runs, so the app is built from a request that carries the stored secret.
  if (req.APNsKeyPEM.empty()) req.APNsKeyPEM = storedKey;
  if (req.FCMServiceAccountJSON.empty()) req.FCMServiceAccountJSON = storedAccount;

  auto built = srv_.appFrom(tenant_, stored.ID, req);
  if (!built) return built;
  model::App rec = std::move(*built);
  rec.CreatedAt = stored.CreatedAt;

  // Only a key the file itself gives is compared, by its public half. If the file gives none,
  // whatever pair appFrom left in rec is replaced by the stored one further down.
  if (!want.VAPIDPrivateKeyPEM.empty() && rec.VAPIDPublicKey != stored.VAPIDPublicKey) {
    return base::Unexpected(
        invalid("vapid_private_key_pem names another key than the App's, and a new key ends every "
                "browser subscription; delete and recreate the App to change it"));
  }
  // This assignment replaces the whole list, so it has to come before the secret names are
  // appended.
  fields = appFields(stored, rec);
  // The opened texts are compared, not the sealed bytes. When they differ, rec keeps the sealed
  // secret from appFrom, and the name pushed here makes planApp queue an update even if no other
  // setting changed.
  if (stored.Platform == model::Platform::kIOS && req.APNsKeyPEM != storedKey) {
    fields.push_back("apns_key_pem");
  } else if (stored.Platform == model::Platform::kAndroid &&
             req.FCMServiceAccountJSON != storedAccount) {
    fields.push_back("fcm_service_account_json");
  } else {
    // An unchanged secret is never sealed anew, and a web app keeps its key pair.
    rec.APNsKeyEnc = stored.APNsKeyEnc;
    rec.FCMServiceAccEnc = stored.FCMServiceAccEnc;
    rec.VAPIDPublicKey = stored.VAPIDPublicKey;
    rec.VAPIDPrivateKeyEnc = stored.VAPIDPrivateKeyEnc;
  }
  return rec;
}

// Plans each listed upstream and then its users, as the users need the upstream's final ID. Users
// belong to the upstream's own entry, so an upstream that is not listed has none of its users
// planned.
base::Error SyncPlanner::planUpstreams(const std::optional<std::vector<SnapshotUpstream>>& want) {
  std::map<std::string, const model::Upstream*> byHost;
  for (const auto& u : stored_.Upstreams) byHost.emplace(u.Host, &u);
  std::map<std::string, std::vector<const model::User*>> usersOf;
  for (const auto& u : stored_.Users) usersOf[u.UpstreamID].push_back(&u);

  std::set<std::string> listed;
  if (want) {
    for (const auto& req : *want) {
      // Stored hosts are looked up by this canonical form, and two spellings that reduce to the
      // same form count as one upstream listed twice.
      std::string key = model::CanonicalHost(req.Host);
      if (!listed.insert(key).second) return listedTwice("upstream", key);
      auto it = byHost.find(key);
      auto up = planUpstream(it == byHost.end() ? nullptr : it->second, req);
      if (!up) return inRecord("upstream", key, up.error());
      // Asked of the built record and not of the request, so it has to follow planUpstream. An
      // empty user list is let through.
      if (up->Federated() && req.Users && !req.Users->empty()) {
        return invalid(base::Sprintf("upstream %s: users: %s; leave them out of the file", key,
                                     "users of this upstream come from Kamailio"));
      }
      // An updated upstream has its stored ID and finds its stored users here. A new one has a
      // fresh ID and gets the empty list, so all its users are created.
      auto su = usersOf.find(up->ID);
      static const std::vector<const model::User*> none;
      // Returned without inRecord, because a user's key already starts with the host.
      if (auto err = planUsers(*up, req.Users, su == usersOf.end() ? none : su->second)) {
        return err;
      }
    }
  }
  // The users of a deleted upstream get no change or write of their own; deletedUsers finds them
  // through the upstream's ID.
  if (prune_ && want) {
    for (const auto& u : stored_.Upstreams) {
      if (listed.contains(u.Host)) continue;
      writes_.DeleteUpstreams.push_back(u.ID);
      record("delete", "upstream", u.Host, {}, devices(u.ID));
    }
  }
  return {};
}

base::Result<model::Upstream> SyncPlanner::planUpstream(const model::Upstream* stored,
                                                        const CreateUpstreamRequest& want) {
  if (!stored) return createUpstream(want);
  std::vector<std::string> fields;
  auto rec = updatedUpstream(*stored, want, fields);
  if (!rec) return rec;
  if (!fields.empty()) {
    writes_.UpdateUpstreams.push_back(*rec);
    record("update", "upstream", stored->Host, std::move(fields));
  }
  return rec;
}

// Sealing needs the record's ID, so it can only follow newUpstream. A missing password is sealed
// as an empty text.
base::Result<model::Upstream> SyncPlanner::createUpstream(const CreateUpstreamRequest& want) {
  auto rec = srv_.newUpstream(tenant_.ID, want);
  if (!rec) return rec;
  if (rec->Federated() && rec->Kamailio) {
    std::string password = want.Kamailio ? want.Kamailio->Password.value_or("") : "";
    auto sealed = srv_.sealKamailioPassword(tenant_, rec->ID, password);
    if (!sealed) return base::Unexpected(sealed.error());
    rec->Kamailio->PasswordEnc = std::move(*sealed);
  }
  writes_.CreateUpstreams.push_back(*rec);
  record("create", "upstream", rec->Host);
  return rec;
}

// The settings an upstream keeps for life, compared in this order.
base::Error refuseFixedRecordChange(const model::Upstream& stored, const model::Upstream& built) {
  // Only the first difference is named: if both mode and realm differ, the error speaks of mode.
  // use_domain is compared only when both records have Kamailio settings.
  const char* field = nullptr;
  if (built.Mode != stored.Mode) {
    field = "mode";
  } else if (built.ContactStrategy != stored.ContactStrategy) {
    field = "contact_strategy";
  } else if (built.Realm != stored.Realm) {
    field = "realm";
  } else if (built.UserSource != stored.UserSource) {
    field = "user_source";
  } else if (built.Kamailio && stored.Kamailio &&
             built.Kamailio->UseDomain != stored.Kamailio->UseDomain) {
    field = "kamailio.use_domain";
  }
  if (!field) return {};
  return invalid(base::Sprintf("%s cannot change; delete the upstream and create it again", field));
}

// Fills the gaps in the request from the stored record, builds a full upstream from it, refuses
// changes to fixed settings, and then restores the stored identity. The password is handled last,
// since it is compared as opened text and sealed only when it differs.
base::Result<model::Upstream> SyncPlanner::updatedUpstream(const model::Upstream& stored,
                                                           const CreateUpstreamRequest& want,
                                                           std::vector<std::string>& fields) {
  const std::string& storedPassword = lookup(opened_.KamailioPasswords, stored.ID);
  CreateUpstreamRequest req = keepCurrentAuth(stored, want);
  // Filled in before newUpstream, so a file without a password is built as if it named the stored
  // one.
  if (req.Kamailio && req.Kamailio->Password.value_or("").empty()) {
    req.Kamailio->Password = storedPassword;
  }
  auto built = srv_.newUpstream(tenant_.ID, req);
  if (!built) return built;
  model::Upstream rec = std::move(*built);
  if (auto err = refuseFixedRecordChange(stored, rec)) return base::Unexpected(err);
  // Has to read want and not req, where the stored password may already have been filled in. Only
  // when the file gives no password would the stored one be used with the new database settings,
  // so the check below runs just in that case.
  bool passwordGiven = want.Kamailio && !want.Kamailio->Password.value_or("").empty();
  if (rec.Kamailio && stored.Kamailio && !passwordGiven) {
    if (auto err = refuseStoredPasswordElsewhere(*stored.Kamailio, *rec.Kamailio)) {
      return base::Unexpected(err);
    }
  }
  // newUpstream builds the record as a new one. The stored ID must be put back before the caller
  // uses it, because planUpstreams finds the stored users by it.
  rec.ID = stored.ID;
  rec.TenantID = stored.TenantID;
  rec.CreatedAt = stored.CreatedAt;
  fields = upstreamFields(stored, rec);
  if (rec.Federated() && rec.Kamailio) {
    std::string password = req.Kamailio ? req.Kamailio->Password.value_or("") : "";
    if (password != storedPassword) {
      // Sealed under the stored ID, the one openSecrets puts in the label when it decrypts.
      auto sealed = srv_.sealKamailioPassword(tenant_, stored.ID, password);
      if (!sealed) return base::Unexpected(sealed.error());
      rec.Kamailio->PasswordEnc = std::move(*sealed);
      fields.push_back("kamailio.password");
    } else {
      // Keeps the sealed bytes as they are, so an unchanged password is not sealed again and adds
      // no field to the update.
      rec.Kamailio->PasswordEnc = stored.Kamailio ? stored.Kamailio->PasswordEnc : model::Bytes{};
    }
  }
  return rec;
}

// Usernames need to be unique only within one upstream, so the lookup goes by username alone,
// while the key used in changes and errors adds the host. If the users list is absent, stored
// users stay untouched even with prune set.
base::Error SyncPlanner::planUsers(const model::Upstream& up,
                                   const std::optional<std::vector<CreateUserRequest>>& want,
                                   const std::vector<const model::User*>& stored) {
  std::map<std::string, const model::User*> byName;
  for (const auto* u : stored) byName.emplace(u->Username, u);
  std::set<std::string> listed;
  if (want) {
    for (const auto& req : *want) {
      std::string key = userKey(up.Host, req.Username);
      if (!listed.insert(req.Username).second) return listedTwice("user", key);
      auto it = byName.find(req.Username);
      if (auto err = planUser(up, it == byName.end() ? nullptr : it->second, req, key)) {
        return inRecord("user", key, err);
      }
    }
  }
  if (prune_ && want) {
    for (const auto* u : stored) {
      if (listed.contains(u->Username)) continue;
      writes_.DeleteUsers.push_back(u->ID);
      record("delete", "user", userKey(up.Host, u->Username));
    }
  }
  return {};
}

// Checks the user as a whole before anything is queued, then creates it or collects what differs.
// On an update an empty password and an absent enabled flag keep the stored values, whereas
// auth_username is taken as given.
base::Error SyncPlanner::planUser(const model::Upstream& up, const model::User* stored,
                                  const CreateUserRequest& want, const std::string& key) {
  static const std::string none;
  const std::string& storedPassword = stored ? lookup(opened_.SIPPasswords, stored->ID) : none;
  // An empty password falls back to the stored one only for a stored user. For a new user it stays
  // empty and fails the length check, as it does for a stored user with no opened password.
  // Lengths of 1 and 256 bytes pass, 257 does not.
  const std::string& password = (stored && want.Password.empty()) ? storedPassword : want.Password;
  if (auto err = srv_.checkUsername(want.Username)) return err;
  if (auto err = srv_.checkAuthUsername(want.AuthUsername)) return err;
  if (password.empty() || password.size() > kMaxPasswordBytes) {
    return invalid(base::Sprintf("password must be 1 to %d bytes", kMaxPasswordBytes));
  }

  if (!stored) {
    model::User u;
    // The ID is made here, before sealing, because the sealed password is tied to it: openSecrets
    // decrypts with a label built from the tenant ID, this ID and the field.
    u.ID = model::NewID();
    u.TenantID = tenant_.ID;
    u.UpstreamID = up.ID;
    u.Username = want.Username;
    u.AuthUsername = want.AuthUsername;
    u.Enabled = want.Enabled.value_or(true);
    auto sealed = srv_.sealPassword(tenant_, u.ID, password);
    if (!sealed) return sealed.error();
    u.PasswordEnc = std::move(*sealed);
    writes_.CreateUsers.push_back(std::move(u));
    record("create", "user", key);
    return {};
  }

  model::User u = *stored;
  std::vector<std::string> fields;
  if (want.AuthUsername != stored->AuthUsername) {
    u.AuthUsername = want.AuthUsername;
    fields.push_back("auth_username");
  }
  if (password != storedPassword) {
    auto sealed = srv_.sealPassword(tenant_, stored->ID, password);
    if (!sealed) return sealed.error();
    u.PasswordEnc = std::move(*sealed);
    fields.push_back("password");
  }
  // An absent flag means no change here, while at creation it means enabled.
  if (want.Enabled && *want.Enabled != stored->Enabled) {
    u.Enabled = *want.Enabled;
    fields.push_back("enabled");
  }
  if (!fields.empty()) {
    writes_.UpdateUsers.push_back(std::move(u));
    record("update", "user", key, std::move(fields));
  }
  return {};
}

// Appends s as the digest encodes strings: the JSON writer's escapes, except that a backspace
// and a form feed are written \b and \f.
void appendDigestString(std::string& out, std::string_view s) {
  out += '"';
  std::string piece;
  size_t start = 0;
  // Runs one step past the end, so the last piece is written by the same code as the others. For
  // a, backspace, c, the step at i = 1 writes a and then \b, and the step at i = 3 writes c.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '\b' && s[i] != '\f') continue;
    piece.clear();
    base::json::AppendString(piece, s.substr(start, i - start));
    // AppendString puts quotes around the piece, and this copies all but its first and last
    // character. An empty piece is just the two quotes, so nothing is added.
    out.append(piece, 1, piece.size() - 2);
    if (i < s.size()) out += s[i] == '\b' ? "\\b" : "\\f";
    start = i + 1;
  }
  out += '"';
}

// The entry's exact bytes go into the digest, so member order and spacing are fixed. A create
// without fields reads {"op":"create","kind":"app","key":"web/x"}. The device count is left out,
// so devices that come or go don't change the digest.
std::string digestEntry(const Change& c) {
  std::string out = "{\"op\":";
  appendDigestString(out, c.Op);
  out += ",\"kind\":";
  appendDigestString(out, c.Kind);
  out += ",\"key\":";
  appendDigestString(out, c.Key);
  if (!c.Fields.empty()) {
    out += ",\"fields\":[";
    for (size_t i = 0; i < c.Fields.size(); ++i) {
      if (i) out += ',';
      appendDigestString(out, c.Fields[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace

// Tries every secret before it gives up, so one error reports all that failed to open. If even one
// fails there is no result, which keeps the planner from taking an unreadable secret for a missing
// one.
base::Result<OpenedSecrets> openSecrets(const secrets::Vault& vault, const model::Tenant& tenant,
                                        const std::vector<model::App>& apps,
                                        const std::vector<model::Upstream>& upstreams,
                                        const std::vector<model::User>& users) {
  OpenedSecrets out;
  std::vector<base::Error> failures;
  auto open = [&](const model::Bytes& sealed, const std::string& id, std::string_view field,
                  std::map<std::string, std::string>& into) {
    // A record without a sealed value gets no entry, and lookup later reads that as an empty text.
    if (sealed.empty()) return;
    auto plain =
        vault.Decrypt(tenant.DataKey, sealed, secrets::Label{tenant.ID, id, std::string(field)});
    if (!plain) {
      failures.push_back(base::Errorf("decrypt %s of %s: %w", field, id, plain.error()));
      return;
    }
    into[id] = std::string(plain->begin(), plain->end());
  };
  for (const auto& a : apps) {
    open(a.APNsKeyEnc, a.ID, secrets::kFieldAPNsKey, out.APNsKeys);
    open(a.FCMServiceAccEnc, a.ID, secrets::kFieldFCMServiceAccount, out.FCMServiceAccounts);
  }
  for (const auto& u : upstreams) {
    if (u.Kamailio) {
      open(u.Kamailio->PasswordEnc, u.ID, secrets::kFieldKamailioPassword, out.KamailioPasswords);
    }
  }
  for (const auto& u : users)
    open(u.PasswordEnc, u.ID, secrets::kFieldSIPPassword, out.SIPPasswords);
  if (!failures.empty()) return base::Unexpected(base::Join(std::move(failures)));
  return out;
}

base::Result<Plan> planSync(const PlanServer& srv, const model::Tenant& tenant,
                            const OpenedSecrets& opened, bool prune,
                            const store::TenantConfig& stored, const Snapshot& want) {
  SyncPlanner p(srv, tenant, opened, prune, stored);
  if (auto err = p.planApps(want.Apps)) return base::Unexpected(err);
  if (auto err = p.planUpstreams(want.Upstreams)) return base::Unexpected(err);
  return p.take();
}

// Turns the stored configuration into a snapshot in a fixed order, whatever order the records are
// stored in. Secrets are left empty, which the planner reads as "keep the current one". Both top
// lists are always present, even when empty, so with prune set the snapshot of an empty
// configuration asks for everything to be deleted.
Snapshot snapshotOf(const store::TenantConfig& cfg) {
  Snapshot s;
  auto& apps = s.Apps.emplace();
  for (const auto& a : cfg.Apps) {
    CreateAppRequest r;
    r.Platform = std::string(model::String(a.Platform));
    r.BundleID = a.BundleID;
    r.APNsTeamID = a.APNsTeamID;
    r.APNsKeyID = a.APNsKeyID;
    r.APNsEnvironment = a.APNsEnvironment;
    r.FCMProjectID = a.FCMProjectID;
    r.FCMProjectNumber = a.FCMProjectNumber;
    r.VAPIDSubject = a.VAPIDSubject;
    r.DeliveryMode = std::string(model::String(a.DeliveryMode));
    r.ManagedRefreshPush = a.ManagedRefreshPush;
    apps.push_back(std::move(r));
  }
  std::sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) {
    return appKey(a.Platform, a.BundleID) < appKey(b.Platform, b.BundleID);
  });

  std::map<std::string, std::vector<CreateUserRequest>> usersOf;
  for (const auto& u : cfg.Users) {
    usersOf[u.UpstreamID].push_back(CreateUserRequest{u.Username, u.AuthUsername, "", u.Enabled});
  }
  auto& ups = s.Upstreams.emplace();
  for (const auto& u : cfg.Upstreams) {
    SnapshotUpstream r;
    r.Name = u.Name;
    r.Host = u.Host;
    r.Port = u.Port;
    r.Transport = std::string(model::String(u.Transport));
    r.MaxExpires = u.MaxExpires;
    // No ranges leaves the field unset instead of giving an empty list.
    if (!u.InviteSourceCIDRs.empty()) r.InviteSourceCIDRs = u.InviteSourceCIDRs;
    r.StrictPath = u.StrictPath;
    r.ContactStrategy = std::string(model::String(u.ContactStrategy));
    r.KeepaliveSeconds = u.KeepaliveSeconds;
    r.Realm = u.Realm;
    r.Mode = std::string(model::String(u.Mode));
    r.ManagedRegistration = std::string(model::String(u.ManagedRegistration));
    r.UserSource = std::string(model::String(u.UserSource));
    r.AppAuth = std::string(model::String(u.AppAuth));
    if (u.Bearer) r.Bearer = BearerRequest{u.Bearer->Issuer, u.Bearer->Audience, u.Bearer->JWKSURL};
    if (u.Kamailio) {
      const model::Kamailio& k = *u.Kamailio;
      r.Kamailio = KamailioRequest{
          .Driver = std::string(model::String(k.Driver)),
          .Host = k.Host,
          .Port = k.Port,
          .User = k.User,
          .Password = std::nullopt,
          .Database = k.Database,
          .TLS = std::string(model::String(k.TLS)),
          .UseDomain = k.UseDomain,
          .SubscriberTable = k.SubscriberTable,
          .UsernameColumn = k.UsernameColumn,
          .DomainColumn = k.DomainColumn,
          .PasswordColumn = k.PasswordColumn,
          .HA1Column = k.HA1Column,
          .DomainTable = k.DomainTable,
          .DomainTableColumn = k.DomainTableColumn,
      };
    }
    // Federated upstreams get no user list, since planUpstreams refuses one with entries. For the
    // others the list is present even when empty, and moving it out is fine because each upstream
    // takes only the users under its own ID.
    if (!u.Federated()) {
      auto& users = r.Users.emplace(std::move(usersOf[u.ID]));
      std::sort(users.begin(), users.end(),
                [](const auto& a, const auto& b) { return a.Username < b.Username; });
    }
    ups.push_back(std::move(r));
  }
  std::sort(ups.begin(), ups.end(), [](const auto& a, const auto& b) { return a.Host < b.Host; });
  return s;
}

// Puts the record's kind and key before an error. For an invalid request the leading prefix is cut
// first, so that it doesn't end up in the middle of the text: "invalid request: bad port"
// contributes only "bad port". Other errors are wrapped with %w.
base::Error inRecord(std::string_view kind, std::string_view key, const base::Error& err) {
  constexpr std::string_view prefix = "invalid request: ";
  const std::string& text = err.Text();
  if (base::Is(err, errInvalid) && text.starts_with(prefix)) {
    return invalid(
        base::Sprintf("%s %s: %s", kind, key, std::string_view(text).substr(prefix.size())));
  }
  return base::Errorf("%s %s: %w", kind, key, err);
}

// Completes the auth settings of an update. An empty app_auth takes the stored mode, and unless
// the mode is "digest" the bearer settings are merged one by one: a file that gives only the
// audience keeps the stored issuer and JWKS URL. If nothing is stored for bearer, the file's
// settings pass through unchanged.
CreateUpstreamRequest keepCurrentAuth(const model::Upstream& stored,
                                      const CreateUpstreamRequest& want) {
  CreateUpstreamRequest req = want;
  if (req.AppAuth.empty()) req.AppAuth = std::string(model::String(stored.AppAuth));
  if (req.AppAuth != "digest" && stored.Bearer) {
    BearerRequest b{stored.Bearer->Issuer, stored.Bearer->Audience, stored.Bearer->JWKSURL};
    if (want.Bearer) {
      if (want.Bearer->Issuer) b.Issuer = want.Bearer->Issuer;
      if (want.Bearer->Audience) b.Audience = want.Bearer->Audience;
      if (want.Bearer->JWKSURL) b.JWKSURL = want.Bearer->JWKSURL;
    }
    req.Bearer = std::move(b);
  }
  return req;
}

// Names the settings that differ, in a fixed order that reaches the digest through Change, so
// moving a line changes the digest of plans that touch both settings. Secrets are not compared
// here; updatedApp adds them after this list.
std::vector<std::string> appFields(const model::App& s, const model::App& p) {
  std::vector<std::string> f;
  auto cmp = [&](const std::string& a, const std::string& b, const char* name) {
    if (a != b) f.emplace_back(name);
  };
  cmp(s.APNsTeamID, p.APNsTeamID, "apns_team_id");
  cmp(s.APNsKeyID, p.APNsKeyID, "apns_key_id");
  cmp(s.APNsEnvironment, p.APNsEnvironment, "apns_environment");
  cmp(s.FCMProjectID, p.FCMProjectID, "fcm_project_id");
  cmp(s.FCMProjectNumber, p.FCMProjectNumber, "fcm_project_number");
  cmp(s.VAPIDSubject, p.VAPIDSubject, "vapid_subject");
  if (s.DeliveryMode != p.DeliveryMode) f.emplace_back("delivery_mode");
  cmp(s.ManagedRefreshPush, p.ManagedRefreshPush, "managed_refresh_push");
  return f;
}

// Leaves out the host, by which the records were matched, and the settings that
// refuseFixedRecordChange has already turned down.
std::vector<std::string> upstreamFields(const model::Upstream& s, const model::Upstream& p) {
  std::vector<std::string> f;
  auto add = [&](bool differs, const char* name) {
    if (differs) f.emplace_back(name);
  };
  // Missing bearer settings count as default ones, so adding or dropping them lists just the parts
  // that differ from the defaults.
  static const model::Bearer noBearer;
  const model::Bearer& sb = s.Bearer ? *s.Bearer : noBearer;
  const model::Bearer& pb = p.Bearer ? *p.Bearer : noBearer;
  add(s.Name != p.Name, "name");
  add(s.Port != p.Port, "port");
  add(s.Transport != p.Transport, "transport");
  add(s.MaxExpires != p.MaxExpires, "max_expires");
  add(s.InviteSourceCIDRs != p.InviteSourceCIDRs, "invite_source_cidrs");
  add(s.StrictPath != p.StrictPath, "strict_path");
  add(s.KeepaliveSeconds != p.KeepaliveSeconds, "keepalive_seconds");
  add(s.ManagedRegistration != p.ManagedRegistration, "managed_registration");
  add(s.AppAuth != p.AppAuth, "app_auth");
  add(sb.Issuer != pb.Issuer, "bearer.issuer");
  add(sb.Audience != pb.Audience, "bearer.audience");
  add(sb.JWKSURL != pb.JWKSURL, "bearer.jwks_url");
  for (auto& k : kamailioFields(s, p)) f.push_back(std::move(k));
  return f;
}

// Missing Kamailio settings count as default ones. The password is not compared here, as
// updatedUpstream compares its opened text. kamailioChecks relies on the "kamailio." prefix of
// these names.
std::vector<std::string> kamailioFields(const model::Upstream& s, const model::Upstream& p) {
  std::vector<std::string> f;
  auto add = [&](bool differs, const char* name) {
    if (differs) f.emplace_back(name);
  };
  static const model::Kamailio none;
  const model::Kamailio& a = s.Kamailio ? *s.Kamailio : none;
  const model::Kamailio& b = p.Kamailio ? *p.Kamailio : none;
  add(a.Driver != b.Driver, "kamailio.driver");
  add(a.Host != b.Host, "kamailio.host");
  add(a.Port != b.Port, "kamailio.port");
  add(a.User != b.User, "kamailio.user");
  add(a.Database != b.Database, "kamailio.database");
  add(a.TLS != b.TLS, "kamailio.tls");
  add(a.SubscriberTable != b.SubscriberTable, "kamailio.subscriber_table");
  add(a.UsernameColumn != b.UsernameColumn, "kamailio.username_column");
  add(a.DomainColumn != b.DomainColumn, "kamailio.domain_column");
  add(a.PasswordColumn != b.PasswordColumn, "kamailio.password_column");
  add(a.HA1Column != b.HA1Column, "kamailio.ha1_column");
  add(a.DomainTable != b.DomainTable, "kamailio.domain_table");
  add(a.DomainTableColumn != b.DomainTableColumn, "kamailio.domain_table_column");
  return f;
}

// Hashes the changes as one JSON array with SHA-256. The entries are sorted here, so the order of
// the argument has no effect, and an empty plan hashes the text [].
std::string planDigest(const std::vector<Change>& changes) {
  struct Sorted {
    const Change* c;
    std::string json;
  };
  std::vector<Sorted> entries;
  entries.reserve(changes.size());
  for (const auto& c : changes) entries.push_back({&c, digestEntry(c)});
  std::sort(entries.begin(), entries.end(), [](const Sorted& a, const Sorted& b) {
    auto oa = order(*a.c), ob = order(*b.c);
    // Equal kind, key and op fall back to the JSON text, so even such entries have a fixed order.
    return oa != ob ? oa < ob : a.json < b.json;
  });
  std::string list = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) list += ',';
    list += entries[i].json;
  }
  list += ']';
  return base::HexHash(EVP_sha256(), list);
}

// Goes through the stored users once, so a user appears once even if both it and its upstream are
// being deleted. The sets only borrow the IDs from writes, while the result holds copies.
std::vector<model::User> deletedUsers(const store::TenantConfig& cfg,
                                      const store::TenantWrites& writes) {
  std::set<std::string_view> users(writes.DeleteUsers.begin(), writes.DeleteUsers.end());
  std::set<std::string_view> ups(writes.DeleteUpstreams.begin(), writes.DeleteUpstreams.end());
  std::vector<model::User> out;
  for (const auto& u : cfg.Users) {
    if (users.contains(u.ID) || ups.contains(u.UpstreamID)) out.push_back(u);
  }
  return out;
}

base::Result<SyncRun> planRun(const PlanServer& srv, const model::Tenant& tenant,
                              const store::TenantConfig& cfg, const SyncRequest& req) {
  auto opened = openSecrets(srv.vault(), tenant, cfg.Apps, cfg.Upstreams, cfg.Users);
  if (!opened) return base::Unexpected(opened.error());
  auto plan = planSync(srv, tenant, *opened, req.Prune, cfg, req.Snapshot);
  if (!plan) return base::Unexpected(plan.error());
  SyncRun run;
  run.changes = std::move(plan->Changes);
  run.writes = std::move(plan->Writes);
  // The plan's parts have been moved into run by now, so both this and the next line must read
  // them from there.
  run.digest = planDigest(run.changes);
  run.revoke = deletedUsers(cfg, run.writes);
  std::map<std::string_view, const model::User*> byID;
  for (const auto& u : cfg.Users) byID.emplace(u.ID, &u);
  for (const auto& u : run.writes.UpdateUsers) {
    auto it = byID.find(u.ID);
    // Takes only users that go from enabled to disabled. One that was already disabled and merely
    // gets a new password is not listed.
    if (it != byID.end() && it->second->Enabled && !u.Enabled) run.disable.push_back(u);
  }
  return run;
}

bool hasDeletes(const std::vector<Change>& changes) {
  return std::any_of(changes.begin(), changes.end(),
                     [](const Change& c) { return c.Op == "delete"; });
}

// The returned function holds references to all four arguments, so they must live until its last
// call. Each call replaces run: with an empty one if planning fails, otherwise with the fresh
// plan.
store::SyncPlanner applyPlanner(const PlanServer& srv, const model::Tenant& tenant,
                                const SyncRequest& req, SyncRun& run) {
  return [&srv, &tenant, &req,
          &run](const store::TenantConfig& cfg) -> base::Result<store::TenantWrites> {
    auto planned = planRun(srv, tenant, cfg, req);
    if (!planned) {
      run = SyncRun{};
      return base::Unexpected(planned.error());
    }
    run = std::move(*planned);
    // Only a plan with deletes has to match the digest in the request; creates and updates alone
    // pass without one. On a mismatch run already holds the new plan and its digest.
    if (hasDeletes(run.changes) && req.PlanDigest != run.digest) {
      return base::Unexpected(errPlanChanged);
    }
    // Returns a copy, so run keeps its own writes.
    return run.writes;
  };
}

// Collects the database settings and password of each federated upstream whose Kamailio connection
// is new or changed. The first password that can't be had ends the whole call with its error.
base::Result<std::vector<SyncCheck>> kamailioChecks(const PlanServer& srv,
                                                    const model::Tenant& tenant,
                                                    const std::vector<Change>& changes,
                                                    const store::TenantWrites& writes) {
  std::map<std::string_view, const model::Upstream*> byHost;
  for (const auto& u : writes.CreateUpstreams) byHost[u.Host] = &u;
  for (const auto& u : writes.UpdateUpstreams) byHost[u.Host] = &u;
  std::vector<SyncCheck> checks;
  for (const auto& c : changes) {
    if (c.Kind != "upstream") continue;
    auto it = byHost.find(c.Key);
    // Deleted upstreams drop out here, since the map is filled only from creates and updates.
    if (it == byHost.end() || !it->second->Federated() || !it->second->Kamailio) continue;
    // An update counts only if a kamailio. field changed, the password included. A changed name or
    // port alone calls for no check.
    bool needed = c.Op != "update" ||
                  std::any_of(c.Fields.begin(), c.Fields.end(),
                              [](const std::string& f) { return f.starts_with("kamailio."); });
    if (!needed) continue;
    auto password = srv.storedDatabasePassword(tenant, *it->second);
    if (!password) return base::Unexpected(password.error());
    checks.push_back(SyncCheck{it->second->Host, *it->second->Kamailio, std::move(*password)});
  }
  std::sort(checks.begin(), checks.end(),
            [](const SyncCheck& a, const SyncCheck& b) { return a.host < b.host; });
  return checks;
}

}  // namespace zuv::api
