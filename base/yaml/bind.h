#pragma once

// Strict binding of YAML trees to records, declared once per record as a table of keys:
//
//   struct Server { std::string host; int64_t port = 0; std::optional<bool> tls; };
//   struct File { std::optional<std::vector<Server>> servers; };
//
//   const yaml::Schema<Server>& serverSchema() {
//     static const yaml::Schema<Server> s{
//         {yaml::Key("host", &Server::host), yaml::Key("port", &Server::port),
//          yaml::Key("tls", &Server::tls)}};
//     return s;
//   }
//   const yaml::Schema<File>& fileSchema() {
//     static const yaml::Schema<File> s{
//         {yaml::Key("servers", &File::servers, serverSchema(), yaml::kWriteEmpty)}};
//     return s;
//   }
//   File f;
//   if (base::Error err = fileSchema().Decode(root, f)) ...   // keys absent keep f's values
//   auto text = yaml::Format(fileSchema().Encode(f));
//
// Reading is strict: the record's node must be a mapping (or nothing); a key that no field
// takes, a key given twice and a value of the wrong kind are refused with their line. Member
// types and what they take:
//   std::string                 any scalar, as written (a plain 5 is the text "5")
//   int64_t, int, ...           a plain integer (decimal with a sign, 0x or 0o); never a
//                               quoted one, never a fraction
//   double                      a plain integer or float (.inf and .nan included)
//   bool                        a plain true, True, TRUE, false, False or FALSE
//   std::chrono::nanoseconds    a duration text ("30s", "1h30m", "0"); never a bare number
//   std::vector<X>              a sequence of X
//   a record (with its Schema)  a mapping, read by that schema
//   std::optional<X>            X; it records that the key was given
// A null value (an empty value, ~ or null) leaves a plain member as it was and resets an
// optional one; a list's null clears it.
//
// Writing leaves a key out when its value is empty text, 0, false, a zero duration, an empty
// list (unless the field has kWriteEmpty, which writes []), a record that writes no key, or
// an optional that was not given. A given optional is written whatever its value (a given
// record even as {}).

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/yaml/yaml.h"

namespace base::yaml {

// Field flags.
inline constexpr unsigned kWriteEmpty = 1;

template <class T>
struct Field {
  std::string key;
  std::function<Error(const Node&, T&)> read;
  std::function<std::optional<Node>(const T&)> write;
};

template <class T>
class Schema {
 public:
  Schema(std::vector<Field<T>> fields) : fields_(std::move(fields)) {}

  // Reads a mapping (or nothing, which changes nothing) into out, over the values out holds.
  [[nodiscard]] Error Decode(const Node& n, T& out) const;
  // The mapping of v, keys in the table's order.
  Node Encode(const T& v) const;

  const std::vector<Field<T>>& Fields() const { return fields_; }

 private:
  std::vector<Field<T>> fields_;
};

namespace bind_internal {

// The failures of the binder: "yaml: line %d: %s: %s" with the key and the reason.
Error Fail(const Node& n, std::string_view key, std::string_view reason);
// Refuses a node that is not a mapping, a key that is not a text, a duplicate key and a key
// outside keys; returns the first such failure.
Error CheckKeys(const Node& n, const std::vector<std::string_view>& keys);

Error ReadText(const Node& n, std::string_view key, std::string& out);
Error ReadInt(const Node& n, std::string_view key, int64_t lo, int64_t hi, int64_t& out);
Error ReadUint(const Node& n, std::string_view key, uint64_t& out);
Error ReadNumber(const Node& n, std::string_view key, double& out);
Error ReadBool(const Node& n, std::string_view key, bool& out);
Error ReadDuration(const Node& n, std::string_view key, std::chrono::nanoseconds& out);
Node DurationNode(std::chrono::nanoseconds d);

// The nested-record type of scalar members.
struct NoRecord {};

template <class M>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};
template <class M>
struct IsVector : std::false_type {};
template <class X, class A>
struct IsVector<std::vector<X, A>> : std::true_type {};

// Sub is the record type of a nested schema (NoRecord for scalar members).
template <class M, class Sub>
Error read(const Node& n, std::string_view key, M& out, const Schema<Sub>* sub) {
  if constexpr (IsOptional<M>::value) {
    if (n.IsNull()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return read(n, key, *out, sub);
  } else if constexpr (IsVector<M>::value) {
    if (n.IsNull()) {
      out.clear();
      return {};
    }
    if (!n.IsSequence())
      return Fail(n, key, std::string("want a sequence, got ") + std::string(n.KindName()));
    M items;
    items.reserve(n.items.size());
    for (const auto& item : n.items) {
      if (item.IsNull()) return Fail(item, key, "want a value, got nothing");
      typename M::value_type v{};
      if (Error err = read(item, key, v, sub)) return err;
      items.push_back(std::move(v));
    }
    out = std::move(items);
    return {};
  } else if constexpr (std::is_same_v<M, Sub>) {
    return sub->Decode(n, out);
  } else {
    if (n.IsNull()) return {};
    if constexpr (std::is_same_v<M, std::string>) {
      return ReadText(n, key, out);
    } else if constexpr (std::is_same_v<M, bool>) {
      return ReadBool(n, key, out);
    } else if constexpr (std::is_same_v<M, std::chrono::nanoseconds>) {
      return ReadDuration(n, key, out);
    } else if constexpr (std::is_floating_point_v<M>) {
      double v = 0;
      if (Error err = ReadNumber(n, key, v)) return err;
      out = static_cast<M>(v);
      return {};
    } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
      int64_t v = 0;
      if (Error err =
              ReadInt(n, key, std::numeric_limits<M>::min(), std::numeric_limits<M>::max(), v)) {
        return err;
      }
      out = static_cast<M>(v);
      return {};
    } else if constexpr (std::is_integral_v<M>) {
      uint64_t v = 0;
      if (Error err = ReadUint(n, key, v)) return err;
      if (v > std::numeric_limits<M>::max()) return Fail(n, key, "value out of range");
      out = static_cast<M>(v);
      return {};
    } else {
      static_assert(sizeof(M) == 0, "no YAML binding for this member type");
    }
  }
}

// The node of v, or nothing when the key is left out; given is true inside an optional.
template <class M, class Sub>
std::optional<Node> write(const M& v, unsigned flags, const Schema<Sub>* sub, bool given) {
  if constexpr (IsOptional<M>::value) {
    if (!v) return std::nullopt;
    return write(*v, flags, sub, true);
  } else if constexpr (IsVector<M>::value) {
    if (v.empty() && !(flags & kWriteEmpty)) return std::nullopt;
    Node seq = Node::Seq();
    for (const auto& item : v) {
      auto n = write(item, 0, sub, true);
      seq.Push(n ? std::move(*n) : Node{});
    }
    return seq;
  } else if constexpr (std::is_same_v<M, Sub>) {
    Node m = sub->Encode(v);
    if (m.entries.empty() && !given && !(flags & kWriteEmpty)) return std::nullopt;
    return m;
  } else {
    bool zero = v == M{};
    if (zero && !given && !(flags & kWriteEmpty)) return std::nullopt;
    if constexpr (std::is_same_v<M, std::string>) {
      return Node::Text(v);
    } else if constexpr (std::is_same_v<M, bool>) {
      return Node::Bool(v);
    } else if constexpr (std::is_same_v<M, std::chrono::nanoseconds>) {
      return DurationNode(v);
    } else if constexpr (std::is_floating_point_v<M>) {
      return Node::Float(static_cast<double>(v));
    } else if constexpr (std::is_integral_v<M>) {
      return Node::Int(static_cast<int64_t>(v));
    } else {
      static_assert(sizeof(M) == 0, "no YAML binding for this member type");
    }
  }
}

template <class M>
struct RecordOf {
  using type = M;
};
template <class X>
struct RecordOf<std::optional<X>> : RecordOf<X> {};
template <class X, class A>
struct RecordOf<std::vector<X, A>> : RecordOf<X> {};

}  // namespace bind_internal

// A key bound to a member of scalar type (or an optional or a list of one).
template <class T, class M>
Field<T> Key(std::string key, M T::*member, unsigned flags = 0) {
  std::string k = key;
  return Field<T>{
      std::move(key),
      [member, k](const Node& n, T& rec) {
        return bind_internal::read<M, bind_internal::NoRecord>(n, k, rec.*member, nullptr);
      },
      [member, flags](const T& rec) {
        return bind_internal::write<M, bind_internal::NoRecord>(rec.*member, flags, nullptr, false);
      }};
}

// A key bound to a scalar place inside the record that get finds; get is called with T& and
// with const T& (a generic lambda: [](auto& r) -> auto& { return r.hosts.list; }).
template <class T, class Get>
Field<T> KeyAt(std::string key, Get get, unsigned flags = 0) {
  using M = std::remove_cvref_t<decltype(get(std::declval<T&>()))>;
  std::string k = key;
  return Field<T>{std::move(key),
                  [get, k](const Node& n, T& rec) {
                    return bind_internal::read<M, bind_internal::NoRecord>(n, k, get(rec), nullptr);
                  },
                  [get, flags](const T& rec) {
                    return bind_internal::write<M, bind_internal::NoRecord>(get(rec), flags,
                                                                            nullptr, false);
                  }};
}

// A key bound to a member that is a record (or an optional or a list of records) read by
// sub, which must outlive the schema of T.
template <class T, class M, class Sub>
requires std::is_same_v<typename bind_internal::RecordOf<M>::type, Sub> Field<T> Key(
    std::string key, M T::*member, const Schema<Sub>& sub, unsigned flags = 0) {
  std::string k = key;
  const Schema<Sub>* s = &sub;
  return Field<T>{std::move(key),
                  [member, k, s](const Node& n, T& rec) {
                    return bind_internal::read<M, Sub>(n, k, rec.*member, s);
                  },
                  [member, flags, s](const T& rec) {
                    return bind_internal::write<M, Sub>(rec.*member, flags, s, false);
                  }};
}

template <class T>
Error Schema<T>::Decode(const Node& n, T& out) const {
  if (n.IsNull()) return {};
  std::vector<std::string_view> keys;
  keys.reserve(fields_.size());
  for (const auto& f : fields_) keys.push_back(f.key);
  if (Error err = bind_internal::CheckKeys(n, keys)) return err;
  for (const auto& e : n.entries) {
    for (const auto& f : fields_) {
      if (f.key == e.key.value) {
        if (Error err = f.read(e.value, out)) return err;
        break;
      }
    }
  }
  return {};
}

template <class T>
Node Schema<T>::Encode(const T& v) const {
  Node m = Node::Map();
  for (const auto& f : fields_) {
    if (auto n = f.write(v)) m.Add(f.key, std::move(*n));
  }
  return m;
}

}  // namespace base::yaml
