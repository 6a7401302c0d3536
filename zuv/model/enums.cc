/*
 * Maps the model's enumerations to and from their texts and answers the small yes-or-no and
 * fallback questions the records ask about themselves. Each enumeration has one constant table,
 * and both String and its Parse function read that table, so the two directions cannot drift
 * apart. Only position links a text to its enumerator, so a table must follow the order of the
 * declaration in model.h. The remaining functions depend on nothing but their arguments or the
 * record's own fields and keep no state.
 */
#include <array>
#include <utility>

#include "zuv/model/model.h"

namespace zuv::model {

namespace {

// Texts of an enumeration, indexed by its value; index 0 is the empty text.
template <class E, size_t N>
struct Texts {
  // N counts the empty text too. Listing fewer texts than N still compiles and leaves empty views
  // at the end, so those values would print as "".
  std::array<std::string_view, N> text;

  // A value outside the table gives the same empty text as kNone. The cast turns a negative value
  // into a huge index, so one comparison guards both ends.
  std::string_view Of(E v) const {
    auto i = static_cast<size_t>(v);
    return i < N ? text[i] : std::string_view();
  }
  // The match is exact and case-sensitive: "tcp" stops at index 2 of kTransport and becomes
  // Transport::kTCP, while "TCP" gives nullopt. The empty text succeeds with kNone, so a caller
  // that needs a set value must check for that separately.
  std::optional<E> Parse(std::string_view s) const {
    for (size_t i = 0; i < N; ++i) {
      if (text[i] == s) return static_cast<E>(i);
    }
    return std::nullopt;
  }
};

// A new enumerator needs its text at the matching position and a larger N here; without them
// String gives "" for it and Parse never yields it.
constexpr Texts<Platform, 4> kPlatform{{"", "ios", "android", "web"}};
constexpr Texts<Provider, 4> kProvider{{"", "apns", "fcm", "webpush"}};
constexpr Texts<Mode, 3> kMode{{"", "passthrough", "managed"}};
constexpr Texts<ContactStrategy, 3> kContactStrategy{{"", "path", "masquerade"}};
constexpr Texts<ManagedRegistration, 3> kManagedRegistration{{"", "per_user", "per_device"}};
constexpr Texts<AppAuth, 4> kAppAuth{{"", "digest", "bearer", "both"}};
constexpr Texts<UserSource, 3> kUserSource{{"", "zuv", "kamailio"}};
constexpr Texts<KamailioDriver, 3> kKamailioDriver{{"", "mysql", "postgres"}};
constexpr Texts<KamailioTLS, 4> kKamailioTLS{{"", "off", "require", "verify"}};
constexpr Texts<Transport, 4> kTransport{{"", "udp", "tcp", "tls"}};
constexpr Texts<EventType, 5> kEventType{{"", "call", "missed", "test", "refresh"}};
constexpr Texts<DeliveryMode, 3> kDeliveryMode{{"", "provisional", "always_push"}};

}  // namespace

// The views point at string literals, so they stay valid for the life of the program.
std::string_view String(Platform v) { return kPlatform.Of(v); }
std::string_view String(Provider v) { return kProvider.Of(v); }
std::string_view String(Mode v) { return kMode.Of(v); }
std::string_view String(ContactStrategy v) { return kContactStrategy.Of(v); }
std::string_view String(ManagedRegistration v) { return kManagedRegistration.Of(v); }
std::string_view String(AppAuth v) { return kAppAuth.Of(v); }
std::string_view String(UserSource v) { return kUserSource.Of(v); }
std::string_view String(KamailioDriver v) { return kKamailioDriver.Of(v); }
std::string_view String(KamailioTLS v) { return kKamailioTLS.Of(v); }
std::string_view String(Transport v) { return kTransport.Of(v); }
std::string_view String(EventType v) { return kEventType.Of(v); }
std::string_view String(DeliveryMode v) { return kDeliveryMode.Of(v); }

std::optional<Platform> ParsePlatform(std::string_view s) { return kPlatform.Parse(s); }
std::optional<Provider> ParseProvider(std::string_view s) { return kProvider.Parse(s); }
std::optional<Mode> ParseMode(std::string_view s) { return kMode.Parse(s); }
std::optional<ContactStrategy> ParseContactStrategy(std::string_view s) {
  return kContactStrategy.Parse(s);
}
std::optional<ManagedRegistration> ParseManagedRegistration(std::string_view s) {
  return kManagedRegistration.Parse(s);
}
std::optional<AppAuth> ParseAppAuth(std::string_view s) { return kAppAuth.Parse(s); }
std::optional<UserSource> ParseUserSource(std::string_view s) { return kUserSource.Parse(s); }
std::optional<KamailioDriver> ParseKamailioDriver(std::string_view s) {
  return kKamailioDriver.Parse(s);
}
std::optional<KamailioTLS> ParseKamailioTLS(std::string_view s) { return kKamailioTLS.Parse(s); }
std::optional<Transport> ParseTransport(std::string_view s) { return kTransport.Parse(s); }
std::optional<EventType> ParseEventType(std::string_view s) { return kEventType.Parse(s); }
std::optional<DeliveryMode> ParseDeliveryMode(std::string_view s) { return kDeliveryMode.Parse(s); }

Platform PlatformOf(Provider p) {
  switch (p) {
    case Provider::kAPNs:
      return Platform::kIOS;
    case Provider::kFCM:
      return Platform::kAndroid;
    case Provider::kWebPush:
      return Platform::kWeb;
    // Also takes kNone and out-of-range values. With a default present, -Wswitch stays silent
    // about a new provider that has no case.
    default:
      return Platform::kNone;
  }
}

bool Valid(Mode v) { return v == Mode::kPassthrough || v == Mode::kManaged; }
bool Valid(ContactStrategy v) {
  return v == ContactStrategy::kPath || v == ContactStrategy::kMasquerade;
}
bool Valid(ManagedRegistration v) {
  // kNone passes because RegistrationOr can replace it with the configured default.
  return v == ManagedRegistration::kNone || v == ManagedRegistration::kPerUser ||
         v == ManagedRegistration::kPerDevice;
}
bool Valid(DeliveryMode v) {
  return v == DeliveryMode::kNone || v == DeliveryMode::kProvisional ||
         v == DeliveryMode::kAlwaysPush;
}
bool Valid(AppAuth v) {
  return v == AppAuth::kDigest || v == AppAuth::kBearer || v == AppAuth::kBoth;
}
bool AllowsDigest(AppAuth v) { return v != AppAuth::kBearer; }
bool AllowsBearer(AppAuth v) { return v == AppAuth::kBearer || v == AppAuth::kBoth; }

bool App::ManagedRefreshPushOr(bool def) const {
  // Exact texts only: "ON" falls through to def just as the empty text does.
  if (ManagedRefreshPush == "on") return true;
  if (ManagedRefreshPush == "off") return false;
  return def;
}

// The types are qualified because inside App the plain name DeliveryMode means the field.
model::DeliveryMode App::DeliveryModeOr(model::DeliveryMode def) const {
  return DeliveryMode != model::DeliveryMode::kNone ? DeliveryMode : def;
}

bool App::UsesAPNsSandbox() const { return APNsEnvironment == "sandbox"; }

bool App::MatchesFCMParam(std::string_view param) const {
  // Without the empty check, an empty param would match an app whose project ID or number is
  // unset.
  return Platform == model::Platform::kAndroid && !param.empty() &&
         (param == FCMProjectID || param == FCMProjectNumber);
}

bool Upstream::Federated() const { return UserSource == model::UserSource::kKamailio; }

model::ManagedRegistration Upstream::RegistrationOr(model::ManagedRegistration def) const {
  return ManagedRegistration != model::ManagedRegistration::kNone ? ManagedRegistration : def;
}

// The reference is to a field of this User, so it must not outlive the record.
const std::string& User::DigestName() const {
  return AuthUsername.empty() ? Username : AuthUsername;
}

bool Binding::Dead() const { return !DeadReason.empty(); }
bool Binding::Pushable() const { return Provider != model::Provider::kNone && !Dead(); }

bool ValidManagedRefreshPush(std::string_view s) { return s.empty() || s == "on" || s == "off"; }

bool ValidIdentifier(std::string_view s) {
  // Must come first, since s[0] needs a non-empty text. The size is in bytes.
  if (s.empty() || s.size() > 64) return false;
  if (s[0] >= '0' && s[0] <= '9') return false;
  for (char c : s) {
    // Explicit ASCII ranges keep the result independent of the locale and refuse every byte of a
    // UTF-8 sequence.
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The wide parameter lets 65536 be refused instead of wrapping to 0.
bool ValidPort(int64_t port) { return port >= 1 && port <= 65535; }

}  // namespace zuv::model
