/*
 * Builds the JSON logger and decides which attributes reach its output. A record passes two
 * filters in turn: RawDropHandler takes out attributes keyed "data" and strings or errors that
 * hold a raw SIP message, then the JSON handler asks secretOrOpaque about what is left. Neither
 * filter masks a value: an attribute is dropped or written, though a group can lose single
 * members. The raw filter scans first and copies attributes only when something must go. Key names
 * are folded by IsSecretKey before they are compared.
 */
#include "zuv/telemetry/logging.h"

#include "base/strings.h"

namespace zuv::telemetry {

namespace {

using base::log::Attr;
using base::log::Value;

// Compared with the whole folded name, so "key" is secret but "binding_key" is not. Entries must
// be lower case with "_", or they can never match.
constexpr std::string_view kSecretNames[] = {"token", "password", "pn_prid", "authorization",
                                             "key"};
// Found anywhere in the folded name: "credentials" matches through "cred", and "apns_key_pem"
// through "pem".
constexpr std::string_view kSecretParts[] = {"secret", "private_key", "service_account", "pem",
                                             "cred",   "data_key",    "master_key",      "api_key"};

// Values that may carry anything: records, maps, lists and arrays. Errors are written as
// their text and are not opaque.
bool opaque(const Value& v) {
  // An AnyKind missing from the list below counts as writable, so a new container kind has to be
  // added there to be dropped.
  if (v.kind() != Value::Kind::Any) return false;
  switch (v.AsAny().kind) {
    case base::log::AnyKind::Record:
    case base::log::AnyKind::Map:
    case base::log::AnyKind::List:
    case base::log::AnyKind::Array:
      return true;
    default:
      return false;
  }
}

// Both marks are needed: the lone text "SIP/2.0 200 OK" has no CRLF and is kept.
bool isRawMessage(std::string_view s) {
  return s.find("\r\n") != std::string_view::npos && s.find("SIP/2.0") != std::string_view::npos;
}

// Declared early because keepAttr and keepAttrs call each other to walk nested groups.
std::vector<Attr> keepAttrs(std::span<const Attr> attrs);

// Whether keepAttr keeps a as it is, its group members included: most records have nothing
// to drop, and then they pass on without a copy of their attributes.
bool keptWhole(const Attr& a) {
  // These cases must match keepAttr's. If this returned true for something keepAttr drops, Handle
  // would pass the record on unfiltered.
  if (base::EqualFold(a.key, "data")) return false;
  switch (a.value.kind()) {
    case Value::Kind::Group:
      for (const Attr& m : a.value.AsGroup()) {
        if (!keptWhole(m)) return false;
      }
      return true;
    case Value::Kind::String:
      return !isRawMessage(a.value.AsString());
    case Value::Kind::Error:
      return !isRawMessage(a.value.AsError().Text());
    default:
      return true;
  }
}

bool keptWhole(std::span<const Attr> attrs) {
  for (const Attr& a : attrs) {
    if (!keptWhole(a)) return false;
  }
  return true;
}

std::optional<Attr> keepAttr(const Attr& a) {
  if (base::EqualFold(a.key, "data")) return std::nullopt;
  switch (a.value.kind()) {
    case Value::Kind::Group:
      // The group stays under its key even when none of its members do.
      return Attr{a.key, Value(keepAttrs(a.value.AsGroup()))};
    case Value::Kind::String:
      if (isRawMessage(a.value.AsString())) return std::nullopt;
      return a;
    case Value::Kind::Error:
      // An error may quote the message it failed on: a leak just like a string.
      if (isRawMessage(a.value.AsError().Text())) return std::nullopt;
      return a;
    default:
      return a;
  }
}

std::vector<Attr> keepAttrs(std::span<const Attr> attrs) {
  std::vector<Attr> kept;
  kept.reserve(attrs.size());
  for (const Attr& a : attrs) {
    if (auto k = keepAttr(a)) kept.push_back(std::move(*k));
  }
  return kept;
}

class RawDropHandler final : public base::log::Handler {
 public:
  explicit RawDropHandler(std::shared_ptr<base::log::Handler> next) : next_(std::move(next)) {}

  bool Enabled(base::log::Level level) const override { return next_->Enabled(level); }

  void Handle(const base::log::Record& r) override {
    if (keptWhole(r.attrs)) {
      next_->Handle(r);
      return;
    }
    std::vector<Attr> kept = keepAttrs(r.attrs);
    // The caller's record is const, so the kept attributes go into a copy, with its other fields
    // unchanged.
    base::log::Record out = r;
    out.attrs = kept;
    next_->Handle(out);
  }

  std::shared_ptr<base::log::Handler> WithAttrs(std::vector<Attr> attrs) const override {
    // Attributes bound here go straight to next_ and are not in the records Handle gets later, so
    // this is where they must be filtered.
    if (!keptWhole(attrs)) attrs = keepAttrs(attrs);
    return std::make_shared<RawDropHandler>(next_->WithAttrs(std::move(attrs)));
  }

  std::shared_ptr<base::log::Handler> WithGroup(std::string name) const override {
    // The new handler is wrapped again, or records logged inside the group would skip the raw
    // filter.
    return std::make_shared<RawDropHandler>(next_->WithGroup(std::move(name)));
  }

 private:
  std::shared_ptr<base::log::Handler> next_;
};

}  // namespace

std::shared_ptr<LockedWriter> NewLockedWriter(int fd) { return std::make_shared<LockedWriter>(fd); }

base::log::Level LogLevel(std::string_view name) {
  auto l = base::log::ParseLevel(name);
  return l ? *l : base::log::Level::Info;
}

bool IsSecretKey(std::string_view name) {
  // Folded on the stack: this runs for every attribute of every line written.
  char buf[64];
  std::string heap;
  char* p = buf;
  // Up to 64 characters fit in buf; a name of 65 takes the heap string, and the loop below writes
  // through p either way.
  if (name.size() > sizeof buf) {
    heap.resize(name.size());
    p = heap.data();
  }
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Folds ASCII letters only, whatever the locale: "Pn-Prid" becomes "pn_prid".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
    p[i] = c;
  }
  std::string_view k(p, name.size());
  for (auto s : kSecretNames) {
    if (k == s) return true;
  }
  if (k.ends_with("_token") || k.starts_with("pn_")) return true;
  for (auto s : kSecretParts) {
    if (k.find(s) != std::string_view::npos) return true;
  }
  return false;
}

namespace internal {

bool secretOrOpaque(std::span<const std::string_view> groups, const Attr& a) {
  if (IsSecretKey(a.key)) return true;
  // An enclosing secret group condemns harmless keys too: "user" inside "credentials" is dropped.
  for (auto g : groups) {
    if (IsSecretKey(g)) return true;
  }
  return opaque(a.value);
}

std::optional<Attr> dropSecret(std::span<const std::string_view> groups, const Attr& a) {
  if (secretOrOpaque(groups, a)) return std::nullopt;
  return a;
}

}  // namespace internal

std::shared_ptr<base::log::Handler> DropRawMessages(std::shared_ptr<base::log::Handler> next) {
  return std::make_shared<RawDropHandler>(std::move(next));
}

base::log::Logger NewLogger(std::shared_ptr<LockedWriter> w, base::log::Level level) {
  base::log::HandlerOptions opts;
  opts.level = std::make_shared<base::log::LevelVar>(level);
  // dropSecret, without the copy of each attribute it keeps.
  opts.drop_attr = internal::secretOrOpaque;
  auto json = std::make_shared<base::log::JSONHandler>(std::move(w), std::move(opts));
  return base::log::Logger(DropRawMessages(std::move(json)));
}

}  // namespace zuv::telemetry
