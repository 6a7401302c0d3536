#include "zuv/telemetry/logging.h"

#include "base/strings.h"

namespace zuv::telemetry {

namespace {

using base::log::Attr;
using base::log::Value;

constexpr std::string_view kSecretNames[] = {"token", "password", "pn_prid", "authorization",
                                             "key"};
constexpr std::string_view kSecretParts[] = {"secret", "private_key", "service_account", "pem",
                                             "cred",   "data_key",    "master_key",      "api_key"};

// Values that may carry anything: records, maps, lists and arrays. Errors are written as
// their text and are not opaque.
bool opaque(const Value& v) {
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

bool isRawMessage(std::string_view s) {
  return s.find("\r\n") != std::string_view::npos && s.find("SIP/2.0") != std::string_view::npos;
}

std::vector<Attr> keepAttrs(std::span<const Attr> attrs);

std::optional<Attr> keepAttr(const Attr& a) {
  if (base::EqualFold(a.key, "data")) return std::nullopt;
  switch (a.value.kind()) {
    case Value::Kind::Group:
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
    std::vector<Attr> kept = keepAttrs(r.attrs);
    base::log::Record out = r;
    out.attrs = kept;
    next_->Handle(out);
  }

  std::shared_ptr<base::log::Handler> WithAttrs(std::vector<Attr> attrs) const override {
    return std::make_shared<RawDropHandler>(next_->WithAttrs(keepAttrs(attrs)));
  }

  std::shared_ptr<base::log::Handler> WithGroup(std::string name) const override {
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
  std::string k(name);
  for (char& c : k) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  for (auto s : kSecretNames) {
    if (k == s) return true;
  }
  if (k.ends_with("_token") || k.starts_with("pn_")) return true;
  for (auto s : kSecretParts) {
    if (k.find(s) != std::string::npos) return true;
  }
  return false;
}

namespace internal {

std::optional<Attr> dropSecret(std::span<const std::string_view> groups, const Attr& a) {
  if (IsSecretKey(a.key)) return std::nullopt;
  for (auto g : groups) {
    if (IsSecretKey(g)) return std::nullopt;
  }
  if (opaque(a.value)) return std::nullopt;
  return a;
}

}  // namespace internal

std::shared_ptr<base::log::Handler> DropRawMessages(std::shared_ptr<base::log::Handler> next) {
  return std::make_shared<RawDropHandler>(std::move(next));
}

base::log::Logger NewLogger(std::shared_ptr<LockedWriter> w, base::log::Level level) {
  base::log::HandlerOptions opts;
  opts.level = std::make_shared<base::log::LevelVar>(level);
  opts.replace_attr = internal::dropSecret;
  auto json = std::make_shared<base::log::JSONHandler>(std::move(w), std::move(opts));
  return base::log::Logger(DropRawMessages(std::move(json)));
}

}  // namespace zuv::telemetry
