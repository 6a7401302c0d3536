#pragma once

// The records every layer of the gateway passes around, the text enumerations their
// fields take, and a few pure helpers (canonical hosts, AORs, identifiers, validators).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zuv::model {

// A wall-clock instant; the zero value (the Unix epoch) means none or never.
using Time = std::chrono::system_clock::time_point;
// A byte string that may be empty (sealed values, keys).
using Bytes = std::vector<uint8_t>;

// Text enumerations. Each has an enumerator for the empty text (kNone), which is the
// zero value of the field; Parse<Type> maps a text to its value (the empty text to kNone)
// and gives nullopt for any other text; String gives the text back.

enum class Platform { kNone, kIOS, kAndroid, kWeb };
enum class Provider { kNone, kAPNs, kFCM, kWebPush };
enum class Mode { kNone, kPassthrough, kManaged };
enum class ContactStrategy { kNone, kPath, kMasquerade };
// kNone takes the configured default.
enum class ManagedRegistration { kNone, kPerUser, kPerDevice };
enum class AppAuth { kNone, kDigest, kBearer, kBoth };
enum class UserSource { kNone, kZuv, kKamailio };
enum class KamailioDriver { kNone, kMySQL, kPostgres };
enum class KamailioTLS { kNone, kOff, kRequire, kVerify };
// kTLS is only ever read from a store written before TLS upstreams were refused; the API
// accepts udp and tcp only.
enum class Transport { kNone, kUDP, kTCP, kTLS };
enum class EventType { kNone, kCall, kMissed, kTest, kRefresh };
// How an app's calls reach a device with a live flow; kNone takes the configured default.
enum class DeliveryMode { kNone, kProvisional, kAlwaysPush };

std::string_view String(Platform v);
std::string_view String(Provider v);
std::string_view String(Mode v);
std::string_view String(ContactStrategy v);
std::string_view String(ManagedRegistration v);
std::string_view String(AppAuth v);
std::string_view String(UserSource v);
std::string_view String(KamailioDriver v);
std::string_view String(KamailioTLS v);
std::string_view String(Transport v);
std::string_view String(EventType v);
std::string_view String(DeliveryMode v);

std::optional<Platform> ParsePlatform(std::string_view s);
std::optional<Provider> ParseProvider(std::string_view s);
std::optional<Mode> ParseMode(std::string_view s);
std::optional<ContactStrategy> ParseContactStrategy(std::string_view s);
std::optional<ManagedRegistration> ParseManagedRegistration(std::string_view s);
std::optional<AppAuth> ParseAppAuth(std::string_view s);
std::optional<UserSource> ParseUserSource(std::string_view s);
std::optional<KamailioDriver> ParseKamailioDriver(std::string_view s);
std::optional<KamailioTLS> ParseKamailioTLS(std::string_view s);
std::optional<Transport> ParseTransport(std::string_view s);
std::optional<EventType> ParseEventType(std::string_view s);
std::optional<DeliveryMode> ParseDeliveryMode(std::string_view s);

// The platform a provider serves: apns -> ios, fcm -> android, webpush -> web, else none.
Platform PlatformOf(Provider p);
// True for passthrough and managed.
bool Valid(Mode v);
// True for path and masquerade.
bool Valid(ContactStrategy v);
// True for every value, the empty one included.
bool Valid(ManagedRegistration v);
// True for every value, the empty one included.
bool Valid(DeliveryMode v);
// True for digest, bearer and both; the empty value is not valid.
bool Valid(AppAuth v);
// True unless the value is exactly bearer (so the empty value allows digest).
bool AllowsDigest(AppAuth v);
// True for bearer and both.
bool AllowsBearer(AppAuth v);

// The unit that owns apps, upstreams, users and bindings.
struct Tenant {
  std::string ID;
  std::string Name;
  Bytes DataKey;  // the tenant's data key sealed under the master key (60 bytes)
  Time CreatedAt{};
};

// One push-enabled app of a tenant.
struct App {
  std::string ID;
  std::string TenantID;
  model::Platform Platform = model::Platform::kNone;
  std::string BundleID;
  std::string APNsTeamID;
  std::string APNsKeyID;
  Bytes APNsKeyEnc;             // sealed PEM of the PKCS #8 P-256 signing key
  std::string APNsEnvironment;  // "production" or "sandbox"
  std::string FCMProjectID;
  std::string FCMProjectNumber;
  Bytes FCMServiceAccEnc;    // sealed service-account JSON
  Bytes VAPIDPublicKey;      // uncompressed P-256 point, 65 bytes
  Bytes VAPIDPrivateKeyEnc;  // sealed PKCS #8 DER
  std::string VAPIDSubject;
  model::DeliveryMode DeliveryMode = model::DeliveryMode::kNone;
  std::string ManagedRefreshPush;  // "", "on" or "off"
  Time CreatedAt{};

  // True for "on", false for "off", the default for anything else.
  bool ManagedRefreshPushOr(bool def) const;
  // DeliveryMode when not kNone, else the default.
  model::DeliveryMode DeliveryModeOr(model::DeliveryMode def) const;
  // APNsEnvironment is exactly "sandbox".
  bool UsesAPNsSandbox() const;
  // An android app whose FCM project ID or number equals the non-empty param.
  bool MatchesFCMParam(std::string_view param) const;
};

// The database settings of a federated upstream.
struct Kamailio {
  KamailioDriver Driver = KamailioDriver::kNone;
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Database;
  KamailioTLS TLS = KamailioTLS::kNone;
  Bytes PasswordEnc;
  bool UseDomain = false;
  std::string SubscriberTable;
  std::string UsernameColumn;
  std::string DomainColumn;
  std::string PasswordColumn;
  std::string HA1Column;
  std::string DomainTable;
  std::string DomainTableColumn;
};

// The token issuer whose bearer tokens apps of an upstream present.
struct Bearer {
  std::string Issuer;
  std::string Audience;
  std::string JWKSURL;
};

// One PBX of a tenant.
struct Upstream {
  std::string ID;
  std::string TenantID;
  std::string Name;
  std::string Host;  // CanonicalHost form
  int64_t Port = 0;
  model::Transport Transport = model::Transport::kNone;
  model::Mode Mode = model::Mode::kNone;
  model::ContactStrategy ContactStrategy = model::ContactStrategy::kNone;
  int64_t MaxExpires = 0;
  std::vector<std::string> InviteSourceCIDRs;
  bool StrictPath = false;
  int64_t KeepaliveSeconds = 0;
  std::string Realm;
  model::ManagedRegistration ManagedRegistration = model::ManagedRegistration::kNone;
  model::UserSource UserSource = model::UserSource::kNone;
  std::optional<model::Kamailio> Kamailio;  // present exactly for user source kamailio
  model::AppAuth AppAuth = model::AppAuth::kNone;
  std::optional<model::Bearer> Bearer;  // present exactly when AppAuth is not digest
  Time CreatedAt{};

  // UserSource is kamailio.
  bool Federated() const;
  // ManagedRegistration when not empty, else the default.
  model::ManagedRegistration RegistrationOr(model::ManagedRegistration def) const;
};

// A SIP user of a managed upstream whose user source is zuv.
struct User {
  std::string ID;
  std::string TenantID;
  std::string UpstreamID;
  std::string Username;
  std::string AuthUsername;
  Bytes PasswordEnc;
  bool Enabled = false;
  Time LastSeenAt{};
  Time CreatedAt{};

  // AuthUsername when not empty, else Username.
  const std::string& DigestName() const;
};

// One registered device.
struct Binding {
  std::string Key;
  std::string TenantID;
  std::string AppID;
  std::string UpstreamID;
  std::string AOR;
  std::string ContactURI;
  model::Platform Platform = model::Platform::kNone;
  model::Provider Provider = model::Provider::kNone;
  bool Sandbox = false;
  bool Managed = false;
  std::string Param;
  std::string CallToken;
  std::string RemoteToken;
  std::string PURR;
  std::string CallStr;
  std::string FeatureTags;
  std::string Instance;
  std::string Transport;  // "TLS" or "WSS", as the SIP stack names it
  std::string RemoteAddr;
  Time AppExpires{};
  Time UpstreamExpires{};
  Time LastRegisterAt{};
  Time RefreshPushAt{};
  std::string DeadReason;

  // DeadReason is not empty.
  bool Dead() const;
  // Provider is set and the binding is not dead.
  bool Pushable() const;
};

// The record of one push attempt.
struct PushEvent {
  int64_t ID = 0;
  std::string TenantID;
  std::string BindingKey;
  EventType Type = EventType::kNone;
  model::Provider Provider = model::Provider::kNone;
  std::string PushType;
  int64_t StatusCode = 0;
  int64_t LatencyMS = 0;
  std::string Error;
  std::string CallID;
  Time CreatedAt{};
};

inline const base::Error ErrInvalidAOR = base::Error::New("invalid address-of-record");

// The one form in which hosts are stored and compared: IPv6 brackets removed, IP literals
// re-printed (RFC 5952; IPv4-mapped as IPv4), names lower-cased without trailing dots. A
// zoned address, a bracketed IPv4 address or name, an unclosed bracket and a name with
// bytes above 0x7F come back unchanged.
std::string CanonicalHost(std::string_view h);
// The host as written in a SIP URI: bracketed when it contains ":".
std::string URIHost(std::string_view h);
// "sip:" + the user percent-decoded and re-escaped + "@" + URIHost(CanonicalHost(host));
// fails with an error wrapping ErrInvalidAOR.
base::Result<std::string> AOR(std::string_view user, std::string_view host);

// n bytes from the secure random source in unpadded URL-safe base64.
std::string RandomToken(size_t n);
// RandomToken(16): 22 characters.
std::string NewID();

// True for "", "on" and "off".
bool ValidManagedRefreshPush(std::string_view s);
// 1 to 64 ASCII letters, digits or "_", the first not a digit.
bool ValidIdentifier(std::string_view s);
// 1 to 65535.
bool ValidPort(int64_t port);

}  // namespace zuv::model
