// The apps endpoints: creation with validated and sealed provider credentials, the list, the
// few settings that may change, and the web app's VAPID key.

#include <span>

#include "base/fmt.h"
#include "base/json/json.h"
#include "zuv/api/api.h"
#include "zuv/push/apns/apns.h"
#include "zuv/push/fcm/fcm.h"
#include "zuv/push/webpush/webpush.h"

namespace zuv::api {
namespace {

// A view without a copy, so the text must outlive the span.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string deliveryModeMessage() {
  return base::Sprintf("delivery_mode must be empty, %q, or %q",
                       model::String(model::DeliveryMode::kProvisional),
                       model::String(model::DeliveryMode::kAlwaysPush));
}
std::string refreshPushMessage() {
  return base::Sprintf("managed_refresh_push must be empty, %q, or %q", "on", "off");
}
constexpr std::string_view kSubjectMessage =
    "vapid_subject must be a mailto: or https: URI, the contact that push services see";

// True for empty text as well. setFCMCredential relies on this to let the project number be left
// out.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Encrypts one credential under the tenant's data key, together with the tenant ID, App ID and
// field name. Decryption has to name the same three, as getVAPIDKey does, so changing an ID or a
// field constant would cut off credentials already stored. The App's ID must be final before this
// is called.
base::Result<model::Bytes> seal(const secrets::Vault& vault, const model::Tenant& t,
                                const std::string& appID, std::string_view field,
                                std::span<const uint8_t> plain) {
  auto sealed = vault.Encrypt(t.DataKey, plain, {t.ID, appID, std::string(field)});
  if (!sealed) return std::unexpected(base::Errorf("encrypt app credential: %w", sealed.error()));
  return sealed;
}

// Fills the APNs fields of an App whose ID is already set. All checks come before the first
// assignment, and the key is kept only in sealed form.
base::Error setAPNsCredential(const secrets::Vault& vault, const model::Tenant& t, model::App& a,
                              const CreateAppRequest& req) {
  if (req.APNsTeamID.empty() || req.APNsKeyID.empty() || req.APNsKeyPEM.empty()) {
    return invalid("apns_team_id, apns_key_id, and apns_key_pem are required for ios");
  }
  std::string env = req.APNsEnvironment.empty() ? "production" : req.APNsEnvironment;
  if (env != "production" && env != "sandbox") {
    return invalid(base::Sprintf("apns_environment must be %q or %q", "production", "sandbox"));
  }
  // A returned error means the key was refused. Its detail is dropped in favour of a fixed message
  // that tells the client which form is expected.
  if (push::apns::ValidateKey(bytes(req.APNsKeyPEM))) {
    return invalid("apns_key_pem must be a .p8 key: a PKCS #8 P-256 private key in PEM");
  }
  a.APNsTeamID = req.APNsTeamID;
  a.APNsKeyID = req.APNsKeyID;
  a.APNsEnvironment = env;
  auto sealed = seal(vault, t, a.ID, secrets::kFieldAPNsKey, bytes(req.APNsKeyPEM));
  if (!sealed) return sealed.error();
  a.APNsKeyEnc = std::move(*sealed);
  return {};
}

// Fills the FCM fields in the same order: check, assign, then seal the service account under the
// App's ID.
base::Error setFCMCredential(const secrets::Vault& vault, const model::Tenant& t, model::App& a,
                             const CreateAppRequest& req) {
  if (req.FCMProjectID.empty() || req.FCMServiceAccountJSON.empty()) {
    return invalid("fcm_project_id and fcm_service_account_json are required for android");
  }
  if (fcm::ValidateServiceAccount(bytes(req.FCMServiceAccountJSON))) {
    return invalid("fcm_service_account_json must be a service account key");
  }
  // The number is optional: empty text passes, 123456 passes, and 12a4 is refused.
  if (!allDigits(req.FCMProjectNumber)) {
    return invalid("fcm_project_number must be the Firebase project number, digits only");
  }
  // Catches a number put in the wrong field: 123456 as the project ID is refused, my-app-1 is not.
  // Empty text can't get here, as the first check has refused it.
  if (allDigits(req.FCMProjectID)) {
    return invalid(
        "fcm_project_id must be the Firebase project ID, not its number; put the number in "
        "fcm_project_number");
  }
  a.FCMProjectID = req.FCMProjectID;
  a.FCMProjectNumber = req.FCMProjectNumber;
  auto sealed =
      seal(vault, t, a.ID, secrets::kFieldFCMServiceAccount, bytes(req.FCMServiceAccountJSON));
  if (!sealed) return sealed.error();
  a.FCMServiceAccEnc = std::move(*sealed);
  return {};
}

base::Error setVAPIDCredential(const secrets::Vault& vault, const model::Tenant& t, model::App& a,
                               const CreateAppRequest& req) {
  if (!push::webpush::ValidSubject(req.VAPIDSubject)) return invalid(std::string(kSubjectMessage));
  a.VAPIDSubject = req.VAPIDSubject;
  // Without a key the App keeps its subject and has no key pair. Creation doesn't take this path,
  // because newApp fills in a generated key beforehand; a direct call of appFrom can.
  if (req.VAPIDPrivateKeyPEM.empty()) return {};
  auto key = push::webpush::ParsePEM(bytes(req.VAPIDPrivateKeyPEM));
  if (!key) {
    return invalid("vapid_private_key_pem must be a P-256 private key in PEM, PKCS #8 or SEC 1");
  }
  // Either accepted PEM form is stored as PKCS #8 DER, the one form that getVAPIDKey parses when
  // it hands the key back.
  auto der = key->MarshalPKCS8();
  if (!der) return base::Errorf("marshal vapid key: %w", der.error());
  auto sealed = seal(vault, t, a.ID, secrets::kFieldVAPIDPrivateKey, bytes(*der));
  if (!sealed) return sealed.error();
  a.VAPIDPrivateKeyEnc = std::move(*sealed);
  // The public half is stored unsealed, so that writeAppView can show it without the vault.
  auto pub = key->PublicKey();
  a.VAPIDPublicKey.assign(pub.begin(), pub.end());
  return {};
}

}  // namespace

// Builds an App from a request under an ID the caller chooses, without touching the store.
// Failures the client can mend are made with invalid(); a failure to seal or marshal is passed on
// as another error, and createApp tells the two apart to choose the answer.
base::Result<model::App> appFrom(const secrets::Vault& vault, const model::Tenant& tenant,
                                 std::string appID, const CreateAppRequest& req) {
  if (req.BundleID.empty()) return std::unexpected(invalid("bundle_id is required"));
  auto mode = model::ParseDeliveryMode(req.DeliveryMode);
  if (!mode) return std::unexpected(invalid(deliveryModeMessage()));
  if (!model::ValidManagedRefreshPush(req.ManagedRefreshPush)) {
    return std::unexpected(invalid(refreshPushMessage()));
  }
  model::App a;
  // The ID is set before any credential, because seal binds the ciphertext to it.
  a.ID = std::move(appID);
  a.TenantID = tenant.ID;
  auto platform = model::ParsePlatform(req.Platform);
  // An unknown platform becomes kNone only for the moment: the last branch of the chain below
  // refuses it, so no such App is returned.
  a.Platform = platform.value_or(model::Platform::kNone);
  a.BundleID = req.BundleID;
  a.DeliveryMode = *mode;
  a.ManagedRefreshPush = req.ManagedRefreshPush;
  // Refuses these fields on other platforms instead of ignoring them. As this runs before the
  // platform itself is checked, an unknown platform sent with a VAPID field gets this message.
  if (req.Platform != "web" && (!req.VAPIDSubject.empty() || !req.VAPIDPrivateKeyPEM.empty())) {
    return std::unexpected(invalid(
        base::Sprintf("vapid_subject and vapid_private_key_pem are only for platform %q", "web")));
  }
  base::Error err;
  if (req.Platform == "ios") {
    err = setAPNsCredential(vault, tenant, a, req);
  } else if (req.Platform == "android") {
    err = setFCMCredential(vault, tenant, a, req);
  } else if (req.Platform == "web") {
    err = setVAPIDCredential(vault, tenant, a, req);
  } else {
    err = invalid(base::Sprintf("platform must be %q, %q, or %q", "ios", "android", "web"));
  }
  if (err) return std::unexpected(err);
  return a;
}

// Builds an App under a fresh ID. The request is taken by value so that a generated VAPID key can
// be written into it.
base::Result<model::App> newApp(const secrets::Vault& vault, const model::Tenant& tenant,
                                CreateAppRequest req) {
  if (req.Platform == "web" && req.VAPIDPrivateKeyPEM.empty()) {
    auto key = push::webpush::GenerateKey();
    if (!key) return std::unexpected(base::Errorf("generate vapid key: %w", key.error()));
    auto pem = key->PEM();
    if (!pem) return std::unexpected(base::Errorf("generate vapid key: %w", pem.error()));
    // A generated key goes in as PEM, so it passes through the same parsing and sealing as one the
    // client supplies.
    req.VAPIDPrivateKeyPEM = std::move(*pem);
  }
  return appFrom(vault, tenant, model::NewID(), req);
}

// The one JSON form of an App, shared by create, list and patch. It writes none of the sealed
// credentials; a new secret field must be kept out of here too.
void writeAppView(base::json::Writer& w, const model::App& a) {
  // Leaves out empty fields, so an iOS App shows no fcm_ or vapid_ keys. The delivery mode and
  // refresh setting below are written even when empty.
  auto opt = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  w.BeginObject();
  w.Key("id").String(a.ID);
  w.Key("platform").String(model::String(a.Platform));
  w.Key("bundle_id").String(a.BundleID);
  opt("apns_team_id", a.APNsTeamID);
  opt("apns_key_id", a.APNsKeyID);
  opt("apns_environment", a.APNsEnvironment);
  opt("fcm_project_id", a.FCMProjectID);
  opt("fcm_project_number", a.FCMProjectNumber);
  if (!a.VAPIDPublicKey.empty()) {
    w.Key("vapid_public_key").String(push::webpush::EncodePublicKey(a.VAPIDPublicKey));
  }
  opt("vapid_subject", a.VAPIDSubject);
  w.Key("delivery_mode").String(model::String(a.DeliveryMode));
  w.Key("managed_refresh_push").String(a.ManagedRefreshPush);
  w.Key("created_at").String(formatTime(a.CreatedAt));
  w.EndObject();
}

namespace {

std::string appJSON(const model::App& a) {
  base::json::Writer w;
  writeAppView(w, a);
  return w.str();
}

}  // namespace

// Applies the same checks as createApp with the server's own vault, and stores nothing.
base::Result<model::App> Server::newApp(const model::Tenant& tenant, CreateAppRequest req) const {
  return api::newApp(vault_, tenant, std::move(req));
}

base::Result<model::App> Server::appFrom(const model::Tenant& tenant, std::string_view appID,
                                         const CreateAppRequest& req) const {
  return api::appFrom(vault_, tenant, std::string(appID), req);
}

// Validates and seals first, then takes the lock for the duplicate checks and the insert, so the
// key work holds up no other creation.
Awaitable<void> Server::createApp(Request& req, Response& resp, const model::Tenant& t) {
  CreateAppRequest body;
  if (!decode(req, resp, body)) co_return;
  auto app = api::newApp(vault_, t, body);
  if (!app) {
    // Only errors marked errInvalid go to the client as text; the others take the internal error
    // path.
    if (base::Is(app.error(), errInvalid)) {
      writeError(resp, 400, app.error().Text());
    } else {
      internalError(resp, req, t.ID, app.error());
    }
    co_return;
  }
  // The duplicate checks and the insert run under one lock, so that two creations cannot
  // both pass the checks.
  auto guard = co_await appsMu_.Lock(req.Ctx);
  if (!guard) {
    internalError(resp, req, t.ID, guard.error());
    co_return;
  }
  // One web App per tenant. Here a successful find is the conflict and ErrNotFound is the way
  // forward; any other error stops the creation, since it leaves open whether a web App exists.
  if (app->Platform == model::Platform::kWeb) {
    auto web = co_await store_->FindWebApp(req.Ctx, t.ID);
    if (web) {
      writeError(resp, 409, "the tenant already has a web App");
      co_return;
    }
    if (!base::Is(web.error(), store::ErrNotFound)) {
      internalError(resp, req, t.ID, web.error());
      co_return;
    }
  } else if (app->Platform == model::Platform::kAndroid) {
    auto apps = co_await store_->ListApps(req.Ctx, t.ID);
    if (!apps) {
      internalError(resp, req, t.ID, apps.error());
      co_return;
    }
    // Compares both the new ID and the new number with each App of the tenant, so that a project
    // already in use is found by either of them.
    for (const auto& other : *apps) {
      if (other.MatchesFCMParam(app->FCMProjectID) ||
          other.MatchesFCMParam(app->FCMProjectNumber)) {
        writeError(resp, 409, "an Android App with this Firebase project ID or number exists");
        co_return;
      }
    }
  }
  // A repeated platform and bundle ID is left to the store to report. An iOS App has no other
  // duplicate check.
  if (auto err = co_await store_->CreateApp(req.Ctx, *app)) {
    if (base::Is(err, store::ErrConflict)) {
      writeError(resp, 409, "an App with this platform and bundle ID exists");
    } else {
      internalError(resp, req, t.ID, err);
    }
    co_return;
  }
  writeJSON(resp, 201, appJSON(*app));
}

// Returns all the tenant's Apps in one answer, in the store's order. A tenant without Apps gets an
// empty items array.
Awaitable<void> Server::listApps(Request& req, Response& resp, const model::Tenant& t) {
  auto apps = co_await store_->ListApps(req.Ctx, t.ID);
  if (!apps) {
    internalError(resp, req, t.ID, apps.error());
    co_return;
  }
  base::json::Writer w;
  w.BeginObject().Key("items").BeginArray();
  for (const auto& a : *apps) writeAppView(w, a);
  w.EndArray().EndObject();
  writeJSON(resp, 200, w.str());
}

// Loads the App named by the path's id for this tenant. On nullopt the response has already been
// written, so the caller must return without writing another.
Awaitable<std::optional<model::App>> Server::tenantApp(Request& req, Response& resp,
                                                       const model::Tenant& t) {
  auto app = co_await store_->GetApp(req.Ctx, req.PathValue("id"));
  if (!app) {
    if (base::Is(app.error(), store::ErrNotFound)) {
      writeError(resp, 404, "no such App");
    } else {
      internalError(resp, req, t.ID, app.error());
    }
    co_return std::nullopt;
  }
  // The store looks up by ID alone, so ownership is checked here. The answer equals that for an
  // unknown ID, which keeps a tenant from learning that another tenant's App exists.
  if (app->TenantID != t.ID) {
    writeError(resp, 404, "no such App");
    co_return std::nullopt;
  }
  co_return std::move(*app);
}

namespace {

// The first refusal of a patch, as its bare message; empty when the patch may apply.
std::string patchError(const model::App& a, const PatchAppRequest& p) {
  // Refused on every platform and whatever the value, even an empty one; only a field that is
  // absent passes.
  if (p.VAPIDPrivateKeyPEM) {
    return "vapid_private_key_pem can't change, because a new key ends every browser "
           "subscription; delete and recreate the App";
  }
  if (p.DeliveryMode && !model::ParseDeliveryMode(*p.DeliveryMode)) return deliveryModeMessage();
  if (p.ManagedRefreshPush && !model::ValidManagedRefreshPush(*p.ManagedRefreshPush)) {
    return refreshPushMessage();
  }
  if (p.VAPIDSubject) {
    if (a.Platform != model::Platform::kWeb) {
      return base::Sprintf("vapid_subject is only for platform %q", "web");
    }
    if (!push::webpush::ValidSubject(*p.VAPIDSubject)) return std::string(kSubjectMessage);
  }
  return {};
}

}  // namespace

// Checks the whole patch before the first write, so a refused one changes nothing. Absent fields
// keep their values, and a patch without fields simply returns the App.
Awaitable<void> Server::patchApp(Request& req, Response& resp, const model::Tenant& t) {
  PatchAppRequest body;
  if (!decode(req, resp, body)) co_return;
  auto app = co_await tenantApp(req, resp, t);
  if (!app) co_return;
  if (std::string msg = patchError(*app, body); !msg.empty()) {
    writeError(resp, 400, msg);
    co_return;
  }
  // One store call per field; a failure leaves the earlier ones applied.
  base::Error err;
  if (body.DeliveryMode) {
    // patchError has refused a text that is no delivery mode.
    err = co_await store_->SetAppDeliveryMode(req.Ctx, t.ID, app->ID,
                                              *model::ParseDeliveryMode(*body.DeliveryMode));
  }
  // Each step runs only while err is empty. If this call fails, a new delivery mode stays stored,
  // the subject isn't tried, and the client gets the error instead of the App.
  if (!err && body.ManagedRefreshPush) {
    err =
        co_await store_->SetAppManagedRefreshPush(req.Ctx, t.ID, app->ID, *body.ManagedRefreshPush);
  }
  if (!err && body.VAPIDSubject) {
    err = co_await store_->SetAppVAPIDSubject(req.Ctx, t.ID, app->ID, *body.VAPIDSubject);
    // Announced only once the new subject is stored; the other two settings don't call this.
    if (!err) appsChanged({app->ID});
  }
  if (err) {
    // tenantApp found the App a moment ago, but no lock is held here, so it may have been deleted
    // in between.
    if (base::Is(err, store::ErrNotFound)) {
      writeError(resp, 404, "no such App");
    } else {
      internalError(resp, req, t.ID, err);
    }
    co_return;
  }
  // Read again because app still holds the values from before the writes.
  auto stored = co_await store_->GetApp(req.Ctx, app->ID);
  if (!stored) {
    internalError(resp, req, t.ID, stored.error());
    co_return;
  }
  writeJSON(resp, 200, appJSON(*stored));
}

// Returns the private key of a web App to its tenant. It is the only endpoint here that unseals a
// credential.
Awaitable<void> Server::getVAPIDKey(Request& req, Response& resp, const model::Tenant& t) {
  auto app = co_await tenantApp(req, resp, t);
  if (!app) co_return;
  // The App exists and belongs to the tenant, but another platform has no VAPID key, so the answer
  // is 404 as well.
  if (app->Platform != model::Platform::kWeb) {
    writeError(resp, 404, "no such web App");
    co_return;
  }
  // The three names must equal those that seal was given in setVAPIDCredential.
  auto der = vault_.Decrypt(t.DataKey, app->VAPIDPrivateKeyEnc,
                            {t.ID, app->ID, std::string(secrets::kFieldVAPIDPrivateKey)});
  if (!der) {
    internalError(resp, req, t.ID, base::Errorf("decrypt vapid key: %w", der.error()));
    co_return;
  }
  auto key = push::webpush::ParsePKCS8(*der);
  if (!key) {
    internalError(resp, req, t.ID, base::Errorf("parse vapid key: %w", key.error()));
    co_return;
  }
  // The PEM is encoded anew from the stored key, so it may differ in form from the text that was
  // uploaded, for example when that was SEC 1.
  auto pem = key->PEM();
  if (!pem) {
    internalError(resp, req, t.ID, base::Errorf("encode vapid key: %w", pem.error()));
    co_return;
  }
  base::json::Writer w;
  w.BeginObject().Key("private_key_pem").String(*pem).EndObject();
  writeJSON(resp, 200, w.str());
}

}  // namespace zuv::api
