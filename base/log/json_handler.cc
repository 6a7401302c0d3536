/*
 * Formats a log record as one line of JSON and hands it to a shared writer. Attributes bound by
 * WithAttrs are filtered and encoded once into pre_, which Format copies into each line before the
 * record's own attributes. WithGroup only notes a name in groups_; opened_ counts how many of
 * those names already have their brace in pre_, and Format closes them at the end. Derived
 * handlers are copies that share the writer, level and filters through shared_.
 */
#include "base/log/json_handler.h"

#include <charconv>
#include <cstdio>

#include "base/encoding/rfc3339.h"
#include "base/json/json.h"

namespace base::log {

namespace {

// Attributes are written after a separator unless they open an object: the text before them
// ends in '{' exactly when they are the first member.
void sep(std::string& out) {
  // Empty text is the start of a new pre_, which Format places after "msg", so it needs the comma
  // too. A string value ending in { is no trap, as its closing quote comes last.
  if (out.empty() || out.back() != '{') out += ',';
}

void appendKey(std::string& out, std::string_view key) {
  sep(out);
  json::AppendString(out, key, false);
  out += ':';
}

template <class T>
void appendNumber(std::string& out, T v) {
  // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so the conversion fits.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// A value that cannot be written is written as the text of why, as "!ERROR:<reason>".
void appendFailure(std::string& out, const Error& err) {
  json::AppendString(out, "!ERROR:" + err.Text(), false);
}

void appendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String:
      json::AppendString(out, v.AsString(), false);
      break;
    case Value::Kind::Int64:
      appendNumber(out, v.AsInt64());
      break;
    case Value::Kind::Uint64:
      appendNumber(out, v.AsUint64());
      break;
    case Value::Kind::Float64:
      // A failed AppendFloat has added nothing, so the failure string becomes the value: NaN gives
      // "!ERROR:json: unsupported value: NaN".
      if (!json::AppendFloat(out, v.AsFloat64())) {
        appendFailure(out, json::UnsupportedFloat(v.AsFloat64()));
      }
      break;
    case Value::Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      break;
    case Value::Kind::Duration:
      appendNumber(out, v.AsDuration().count());
      break;
    case Value::Kind::Time:
      out += '"';
      AppendTime(out, v.AsTime());
      out += '"';
      break;
    case Value::Kind::Error:
      if (v.AsError()) {
        json::AppendString(out, v.AsError().Text(), false);
      } else {
        out += "null";
      }
      break;
    case Value::Kind::Any: {
      const AnyValue& a = v.AsAny();
      if (!a.json) {
        out += "null";
        break;
      }
      auto text = json::Encode(*a.json, {.escape_html = false});
      if (text) {
        out += *text;
      } else {
        appendFailure(out, text.error());
      }
      break;
    }
    case Value::Kind::Group:
      // Groups are written by appendAttr.
      break;
  }
}

struct Filters {
  const DropAttrFunc& drop;
  const ReplaceAttrFunc& replace;
};

// Writes a (after the rewrite, if any) and reports whether anything was written.
bool appendAttr(std::string& out, std::vector<std::string_view>& groups, const Filters& f,
                const Attr& a) {
  std::optional<Attr> replaced;
  const Attr* p = &a;
  const bool group = a.value.kind() == Value::Kind::Group;
  // The filters are not called for a group itself, only for its members, with the enclosing names
  // in groups. Drop sees the attribute before any rewrite.
  if (f.drop && !group && f.drop(groups, a)) return false;
  if (const ReplaceAttrFunc& rep = f.replace; rep && !group) {
    replaced = rep(groups, a);
    if (!replaced) return false;
    p = &*replaced;
  }
  if (p->IsEmpty()) return false;
  // Tests the kind again, through p, because the rewrite may have turned a plain value into a
  // group.
  if (p->value.kind() != Value::Kind::Group) {
    appendKey(out, p->key);
    appendValue(out, p->value);
    return true;
  }
  const std::vector<Attr>& members = p->value.AsGroup();
  if (members.empty()) return false;
  size_t pos = out.size();
  // A group without a name adds no key or brace: its members land in the surrounding object.
  bool named = !p->key.empty();
  if (named) {
    appendKey(out, p->key);
    out += '{';
    groups.push_back(p->key);
  }
  bool any = false;
  // |= evaluates its right side each time; a short-circuiting || would skip the members after the
  // first one written.
  for (const Attr& m : members) any |= appendAttr(out, groups, f, m);
  if (named) groups.pop_back();
  if (!any) {
    // pos was taken before the separator, so the cut removes the comma, key and brace of a group
    // that got no members.
    out.resize(pos);
    return false;
  }
  if (named) out += '}';
  return true;
}

}  // namespace

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  out += FormatRFC3339Nano(t);
}

JSONHandler::JSONHandler(std::shared_ptr<LockedWriter> w, HandlerOptions opts)
    : shared_(std::make_shared<const Shared>(
          Shared{.w = std::move(w),
                 .level = opts.level ? std::move(opts.level) : std::make_shared<const LevelVar>(),
                 .replace = std::move(opts.replace_attr),
                 .drop = std::move(opts.drop_attr)})) {}

bool JSONHandler::Enabled(Level level) const {
  return static_cast<int>(level) >= static_cast<int>(shared_->level->Get());
}

std::string JSONHandler::Format(const Record& r) const {
  std::string out;
  out.reserve(256 + pre_.size());
  out += '{';
  if (r.time != std::chrono::system_clock::time_point{}) {
    out += R"("time":")";
    AppendTime(out, r.time);
    out += '"';
  }
  appendKey(out, "level");
  out += '"';
  out += LevelString(r.level);
  out += '"';
  appendKey(out, "msg");
  json::AppendString(out, r.message, false);
  out += pre_;
  // Counts the group braces to close. With groups a and b and opened_ 1, a record whose attributes
  // write something opens b and closes two; otherwise b is cut away and only a is closed.
  size_t open = opened_;
  if (!r.attrs.empty()) {
    size_t pos = out.size();
    // Filters get the full path, including groups whose braces are already in pre_.
    std::vector<std::string_view> groups(groups_.begin(), groups_.end());
    for (size_t i = opened_; i < groups_.size(); ++i) {
      appendKey(out, groups_[i]);
      out += '{';
    }
    bool any = false;
    for (const Attr& a : r.attrs)
      any |= appendAttr(out, groups, {shared_->drop, shared_->replace}, a);
    if (any) {
      open = groups_.size();
    } else {
      out.resize(pos);
    }
  }
  out.append(open, '}');
  out += "}\n";
  return out;
}

void JSONHandler::Handle(const Record& r) {
  std::string line = Format(r);
  (void)shared_->w->Write(line);
}

std::shared_ptr<Handler> JSONHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto h = std::make_shared<JSONHandler>(*this);
  std::string out = pre_;
  size_t pos = out.size();
  std::vector<std::string_view> groups(groups_.begin(), groups_.end());
  for (size_t i = opened_; i < groups_.size(); ++i) {
    appendKey(out, groups_[i]);
    out += '{';
  }
  bool any = false;
  for (const Attr& a : attrs) any |= appendAttr(out, groups, {shared_->drop, shared_->replace}, a);
  // pre_ and opened_ change together, since Format relies on pre_ having exactly opened_ open
  // braces. If nothing was written, the copy keeps both and its pending groups stay unopened.
  if (any) {
    h->pre_ = std::move(out);
    h->opened_ = groups_.size();
  } else {
    out.resize(pos);
  }
  return h;
}

std::shared_ptr<Handler> JSONHandler::WithGroup(std::string name) const {
  auto h = std::make_shared<JSONHandler>(*this);
  // The brace waits until an attribute is written inside, so an unused group leaves no empty
  // object. An empty name adds no level.
  if (!name.empty()) h->groups_.push_back(std::move(name));
  return h;
}

}  // namespace base::log
