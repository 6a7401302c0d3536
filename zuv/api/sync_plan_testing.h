/*
 * Lets plans be computed, and their writes applied, in memory with no HTTP or store behind them. A
 * test takes a tenant from NewTenant, whose data key comes from the server object's own vault, and
 * the PlanServer overrides then build records and seal secrets under that key. Sealing is given
 * the tenant ID, the record ID and a field name, so whoever reads a secret back, through Open or
 * storedDatabasePassword, has to name the same three. ApplyWrites carries the resulting writes
 * into a TenantConfig, which can then serve as the starting point of a further plan.
 */
#pragma once

// A PlanServer for tests and benchmarks: a real vault, and record builders that apply the
// defaults and the few checks the planner's tests lean on (no provider key validation). A
// "VAPID key" here is any text; its public key is the text's bytes behind "pub:".

#include <cstring>

#include "base/fmt.h"
#include "zuv/api/sync_plan.h"

namespace zuv::api::testing {

// The key is a fixed pattern, so separately built test vaults share one master key and runs do not
// depend on random key setup.
inline secrets::Vault TestVault() {
  uint8_t key[32];
  std::memset(key, 7, sizeof key);
  return secrets::NewVault(std::span<const uint8_t, 32>(key, 32));
}

class FakePlanServer : public PlanServer {
 public:
  FakePlanServer() : vault_(TestVault()) {}

  // The ID is set before the data key is made because the key is made for that ID; giving the
  // tenant another ID afterwards would part the two.
  model::Tenant NewTenant(std::string id = "tenant-1") const {
    model::Tenant t;
    t.ID = std::move(id);
    t.DataKey = *vault_.NewDataKey(t.ID);
    return t;
  }
  // Failure comes back as a marker text instead of an error, so a test can compare the result with
  // the expected plaintext and see a wrong tenant, record or field in the mismatch.
  std::string Open(const model::Tenant& t, const model::Bytes& sealed, std::string_view id,
                   std::string_view field) const {
    auto p = vault_.Decrypt(t.DataKey, sealed, {t.ID, std::string(id), std::string(field)});
    return p ? std::string(p->begin(), p->end()) : "<does not open>";
  }
  static model::Bytes PublicKeyOf(std::string_view pem) {
    std::string s = base::Sprintf("pub:%s", pem);
    return model::Bytes(s.begin(), s.end());
  }

  const secrets::Vault& vault() const override { return vault_; }

  // Takes the request by value so that it can fill in a key without touching the caller's copy.
  // The ID inside the made-up key gives each new web app its own key text, and appFrom then treats
  // it like one that was sent.
  base::Result<model::App> newApp(const model::Tenant& t, CreateAppRequest req) const override {
    if (req.Platform == "web" && req.VAPIDPrivateKeyPEM.empty()) {
      req.VAPIDPrivateKeyPEM = "generated-" + model::NewID();
    }
    return appFrom(t, model::NewID(), req);
  }

  // Builds the whole record under an ID the caller chooses, so the same code serves a new app and
  // one that already has an ID. The first failed check ends the build, and no partly filled app is
  // returned.
  base::Result<model::App> appFrom(const model::Tenant& t, std::string_view id,
                                   const CreateAppRequest& req) const override {
    if (req.BundleID.empty()) return base::Unexpected(invalid("bundle_id is required"));
    model::App a;
    a.ID = std::string(id);
    a.TenantID = t.ID;
    a.BundleID = req.BundleID;
    a.DeliveryMode =
        model::ParseDeliveryMode(req.DeliveryMode).value_or(model::DeliveryMode::kNone);
    a.ManagedRefreshPush = req.ManagedRefreshPush;
    // Reads a.ID when called, so the ID must be assigned before the first seal; otherwise the
    // secret would be bound to an empty record ID.
    auto seal = [&](std::string_view text, std::string_view field) {
      return *vault_.Encrypt(t.DataKey, text, {t.ID, a.ID, std::string(field)});
    };
    auto p = model::ParsePlatform(req.Platform);
    a.Platform = p.value_or(model::Platform::kNone);
    switch (a.Platform) {
      case model::Platform::kIOS:
        if (req.APNsKeyPEM.empty()) {
          return base::Unexpected(
              invalid("apns_team_id, apns_key_id, and apns_key_pem are required for ios"));
        }
        a.APNsTeamID = req.APNsTeamID;
        a.APNsKeyID = req.APNsKeyID;
        // An empty environment means production, while other text is stored as given.
        a.APNsEnvironment = req.APNsEnvironment.empty() ? "production" : req.APNsEnvironment;
        a.APNsKeyEnc = seal(req.APNsKeyPEM, secrets::kFieldAPNsKey);
        break;
      case model::Platform::kAndroid:
        if (req.FCMServiceAccountJSON.empty()) {
          return base::Unexpected(
              invalid("fcm_project_id and fcm_service_account_json are required for android"));
        }
        a.FCMProjectID = req.FCMProjectID;
        a.FCMProjectNumber = req.FCMProjectNumber;
        a.FCMServiceAccEnc = seal(req.FCMServiceAccountJSON, secrets::kFieldFCMServiceAccount);
        break;
      case model::Platform::kWeb:
        a.VAPIDSubject = req.VAPIDSubject;
        // newApp has filled in a key by this point, so the empty case arises when appFrom is
        // called directly. The public key and the sealed private key are then both left unset,
        // which keeps the pair consistent.
        if (!req.VAPIDPrivateKeyPEM.empty()) {
          a.VAPIDPublicKey = PublicKeyOf(req.VAPIDPrivateKeyPEM);
          a.VAPIDPrivateKeyEnc = seal(req.VAPIDPrivateKeyPEM, secrets::kFieldVAPIDPrivateKey);
        }
        break;
      default:
        return base::Unexpected(invalid("platform must be \"ios\", \"android\", or \"web\""));
    }
    return a;
  }

  base::Result<model::Upstream> newUpstream(std::string_view tenantID,
                                            const CreateUpstreamRequest& req) const override {
    if (req.Name.empty()) return base::Unexpected(invalid("name is required"));
    model::Upstream u;
    u.ID = model::NewID();
    u.TenantID = std::string(tenantID);
    u.Name = req.Name;
    u.Host = model::CanonicalHost(req.Host);
    // Zero stands for "not given" here and for MaxExpires below: port 0 becomes 5060 and 0 seconds
    // becomes 3600.
    u.Port = req.Port ? req.Port : 5060;
    u.Transport = model::ParseTransport(req.Transport).value_or(model::Transport::kNone);
    // Both missing and unrecognised transports end up as UDP, so the built record does not carry
    // kNone.
    if (u.Transport == model::Transport::kNone) u.Transport = model::Transport::kUDP;
    u.MaxExpires = req.MaxExpires ? req.MaxExpires : 3600;
    u.InviteSourceCIDRs = req.InviteSourceCIDRs.value_or(std::vector<std::string>{});
    // StrictPath and KeepaliveSeconds are optionals, so an explicit false or 0 is kept and the
    // default applies only when the field is absent.
    u.StrictPath = req.StrictPath.value_or(true);
    u.KeepaliveSeconds = req.KeepaliveSeconds.value_or(30);
    u.Realm = req.Realm;
    u.Mode = req.Mode == "managed" ? model::Mode::kManaged : model::Mode::kPassthrough;
    // Managed mode forces masquerade whatever the request says. In passthrough it has to be asked
    // for by name, and other text gives kPath.
    u.ContactStrategy = u.Mode == model::Mode::kManaged || req.ContactStrategy == "masquerade"
                            ? model::ContactStrategy::kMasquerade
                            : model::ContactStrategy::kPath;
    u.ManagedRegistration = model::ParseManagedRegistration(req.ManagedRegistration)
                                .value_or(model::ManagedRegistration::kNone);
    u.UserSource = model::UserSource::kZuv;
    // The user source and the kamailio block must come together: the name without the block is
    // refused here, and the block without the name in the else branch.
    if (req.UserSource == "kamailio") {
      if (!req.Kamailio)
        return base::Unexpected(invalid("kamailio is required with user_source \"kamailio\""));
      const KamailioRequest& k = *req.Kamailio;
      model::Kamailio b;
      b.Driver =
          model::ParseKamailioDriver(k.Driver.value_or("")).value_or(model::KamailioDriver::kNone);
      b.Host = model::CanonicalHost(k.Host.value_or(""));
      // The default port follows the driver, so the driver has to be parsed first: Postgres gives
      // 5432, and the rest give 3306.
      b.Port = k.Port.value_or(b.Driver == model::KamailioDriver::kPostgres ? 5432 : 3306);
      b.User = k.User.value_or("");
      b.Database = k.Database.value_or("");
      b.TLS =
          model::ParseKamailioTLS(k.TLS.value_or("verify")).value_or(model::KamailioTLS::kVerify);
      b.UseDomain = k.UseDomain.value_or(true);
      b.SubscriberTable = k.SubscriberTable.value_or("subscriber");
      b.UsernameColumn = k.UsernameColumn.value_or("username");
      b.DomainColumn = k.DomainColumn.value_or("domain");
      b.PasswordColumn = k.PasswordColumn.value_or("password");
      b.HA1Column = k.HA1Column.value_or("ha1");
      b.DomainTable = k.DomainTable.value_or("domain");
      b.DomainTableColumn = k.DomainTableColumn.value_or("domain");
      // The password is only checked for length and is not put in the record. PasswordEnc stays
      // unset until a caller seals the text with sealKamailioPassword under the upstream's ID.
      std::string pw = k.Password.value_or("");
      if (pw.empty() || pw.size() > 256) {
        return base::Unexpected(invalid("kamailio.password must be 1 to 256 bytes"));
      }
      u.UserSource = model::UserSource::kKamailio;
      u.Kamailio = b;
    } else if (req.Kamailio) {
      return base::Unexpected(invalid("kamailio applies only with user_source \"kamailio\""));
    }
    u.AppAuth = req.AppAuth.empty()
                    ? model::AppAuth::kDigest
                    : model::ParseAppAuth(req.AppAuth).value_or(model::AppAuth::kNone);
    // A missing app_auth has become digest by now, so a bearer block sent without app_auth is
    // refused as well.
    if (u.AppAuth == model::AppAuth::kDigest) {
      if (req.Bearer) {
        return base::Unexpected(
            invalid("bearer applies only when app_auth is \"bearer\" or \"both\""));
      }
    } else if (req.Bearer) {
      u.Bearer = model::Bearer{req.Bearer->Issuer.value_or(""), req.Bearer->Audience.value_or(""),
                               req.Bearer->JWKSURL.value_or("")};
    }
    return u;
  }

  base::Result<model::Bytes> sealKamailioPassword(const model::Tenant& t, std::string_view id,
                                                  std::string_view pw) const override {
    return vault_.Encrypt(t.DataKey, pw,
                          {t.ID, std::string(id), std::string(secrets::kFieldKamailioPassword)});
  }
  // The upstream must have its Kamailio part set, since it is dereferenced unchecked. Its ID must
  // be the one passed to sealKamailioPassword, or decryption fails and the vault's error is
  // wrapped.
  base::Result<std::string> storedDatabasePassword(const model::Tenant& t,
                                                   const model::Upstream& u) const override {
    auto p = vault_.Decrypt(t.DataKey, u.Kamailio->PasswordEnc,
                            {t.ID, u.ID, std::string(secrets::kFieldKamailioPassword)});
    if (!p) return base::Unexpected(base::Errorf("decrypt kamailio password: %w", p.error()));
    return std::string(p->begin(), p->end());
  }
  base::Result<model::Bytes> sealPassword(const model::Tenant& t, std::string_view id,
                                          std::string_view pw) const override {
    if (FailSealing) return base::Unexpected(base::Error::New("encrypt user password: broken"));
    return vault_.Encrypt(t.DataKey, pw,
                          {t.ID, std::string(id), std::string(secrets::kFieldSIPPassword)});
  }
  // An error that tests false means the name is accepted. The limit counts bytes, so 128 is
  // accepted and 129 is not, and non-ASCII names reach it with fewer characters.
  base::Error checkUsername(std::string_view name) const override {
    if (name.empty() || name.size() > 128) return invalid("username must be 1 to 128 bytes");
    return {};
  }
  // Unlike the username, this name is optional, so empty passes before the shared length rule is
  // applied.
  base::Error checkAuthUsername(std::string_view name) const override {
    if (name.empty()) return {};
    if (auto err = checkUsername(name)) {
      return invalid(base::Sprintf("auth_username: %s", "username must be 1 to 128 bytes"));
    }
    return {};
  }

  // Set by a test to make sealPassword fail; sealing of app keys and of the Kamailio password does
  // not look at it.
  bool FailSealing = false;

 private:
  secrets::Vault vault_;
};

// Applies writes to a configuration as the store's sync does, stamping created records.
inline void ApplyWrites(store::TenantConfig& cfg, const store::TenantWrites& w) {
  // Erases by ID and ignores IDs that are not in the list.
  auto drop = [](auto& list, const std::vector<std::string>& ids) {
    std::erase_if(
        list, [&](const auto& r) { return std::find(ids.begin(), ids.end(), r.ID) != ids.end(); });
  };
  drop(cfg.Users, w.DeleteUsers);
  drop(cfg.Apps, w.DeleteApps);
  // Deleting an upstream takes its users along, even those that DeleteUsers does not name: with
  // DeleteUpstreams {"u1"}, each user whose UpstreamID is "u1" goes.
  for (const auto& id : w.DeleteUpstreams) {
    std::erase_if(cfg.Users, [&](const model::User& u) { return u.UpstreamID == id; });
  }
  drop(cfg.Upstreams, w.DeleteUpstreams);
  // Replaces the whole record, so an update must carry the unchanged fields too. An ID that is not
  // found adds nothing, which means a record both deleted and updated stays deleted.
  auto update = [](auto& list, const auto& recs) {
    for (const auto& r : recs) {
      for (auto& s : list) {
        if (s.ID == r.ID) s = r;
      }
    }
  };
  update(cfg.Upstreams, w.UpdateUpstreams);
  update(cfg.Apps, w.UpdateApps);
  update(cfg.Users, w.UpdateUsers);
  // Created records are appended last, in the order of the writes, so the deletes and updates
  // above cannot touch them.
  cfg.Upstreams.insert(cfg.Upstreams.end(), w.CreateUpstreams.begin(), w.CreateUpstreams.end());
  cfg.Apps.insert(cfg.Apps.end(), w.CreateApps.begin(), w.CreateApps.end());
  cfg.Users.insert(cfg.Users.end(), w.CreateUsers.begin(), w.CreateUsers.end());
}

}  // namespace zuv::api::testing
