#pragma once

// The strict decoder of request bodies. A body is one JSON object bound into a record that
// lists its members (Describe); the rules are those of a strict JSON decoder that refuses
// unknown keys:
//   - the whole first value is checked for syntax before anything is bound, so a syntax
//     error anywhere wins over a type error or an unknown key;
//   - a key matches a member exactly or, failing that, regardless of ASCII case; a repeated
//     key is bound again (the last wins); null leaves a member as it was;
//   - binding stops at the first type error or unknown key, in document order;
//   - integers are 64-bit and written without fraction or exponent; strings keep their text,
//     each invalid UTF-8 byte and each lone surrogate escape becoming U+FFFD;
//   - a list holds at most the entries its Describe allows (kMaxListEntries unless it names a
//     bound), and a body at most kMaxBodyEntries list entries in all: the entry past a bound
//     refuses the body before anything is built for it, so what a body costs stays within a
//     few times its size however small its entries are.
//
//   struct Req { std::string Name; std::optional<int64_t> Port;
//                void Describe(api::Fields& f) { f.Add("name", Name); f.Add("port", Port); } };
//   Req r;
//   api::DecodeFailure fail = api::DecodeJSON(body, r, /*allowEmpty=*/false, 1 << 20);
//   if (fail.kind != DecodeFailure::kNone) ... jsonError(fail) ...

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuv::api {

class Fields;

// The entries a list of records or of strings may hold when its Describe names no bound.
inline constexpr size_t kMaxListEntries = 10000;
// The list entries (records and strings) of one body, at most.
inline constexpr size_t kMaxBodyEntries = 200000;

template <class R>
concept Describable = requires(R& r, Fields& f) {
  r.Describe(f);
};

// The members of one record, as its Describe lists them.
class Fields {
 public:
  enum class Kind {
    kString,
    kOptString,
    kInt,
    kOptInt,
    kBool,
    kOptBool,
    kOptStrings,
    kObject,
    kObjects
  };

  void Add(std::string_view key, std::string& v) { add(key, Kind::kString, &v); }
  void Add(std::string_view key, std::optional<std::string>& v) { add(key, Kind::kOptString, &v); }
  void Add(std::string_view key, int64_t& v) { add(key, Kind::kInt, &v); }
  void Add(std::string_view key, std::optional<int64_t>& v) { add(key, Kind::kOptInt, &v); }
  void Add(std::string_view key, bool& v) { add(key, Kind::kBool, &v); }
  void Add(std::string_view key, std::optional<bool>& v) { add(key, Kind::kOptBool, &v); }
  void Add(std::string_view key, std::optional<std::vector<std::string>>& v,
           size_t max = kMaxListEntries) {
    add(key, Kind::kOptStrings, &v);
    members_.back().max = max;
  }
  // A nested record: made present when the key holds an object, then bound member by member.
  template <Describable R>
  void Add(std::string_view key, std::optional<R>& v) {
    Member m{std::string(key), Kind::kObject, nullptr, {}, {}, {}, 0};
    m.open = [&v](Fields& f) {
      if (!v) v.emplace();
      v->Describe(f);
    };
    members_.push_back(std::move(m));
  }
  // A nested record that is always there: bound member by member when the key holds an object.
  template <Describable R>
  void Add(std::string_view key, R& v) {
    Member m{std::string(key), Kind::kObject, nullptr, {}, {}, {}, 0};
    m.open = [&v](Fields& f) { v.Describe(f); };
    members_.push_back(std::move(m));
  }
  // A list of records: an array makes it present and holds its elements, each bound member by
  // member (a null element stays an empty record); at most max of them.
  template <Describable R>
  void Add(std::string_view key, std::optional<std::vector<R>>& v, size_t max = kMaxListEntries) {
    Member m{std::string(key), Kind::kObjects, nullptr, {}, {}, {}, max};
    m.begin = [&v] { v.emplace(); };
    m.open = [&v](Fields& f) {
      v->emplace_back();
      v->back().Describe(f);
    };
    m.append = [&v] { v->emplace_back(); };
    members_.push_back(std::move(m));
  }

  struct Member {
    std::string key;
    Kind kind;
    void* target;
    std::function<void(Fields&)> open;  // kObject; kObjects: a new element
    std::function<void()> begin;        // kObjects: the list, present and empty
    std::function<void()> append;       // kObjects: a new empty element (a null one)
    size_t max = 0;                     // kObjects, kOptStrings: the most entries
  };
  const std::vector<Member>& members() const { return members_; }

 private:
  void add(std::string_view key, Kind kind, void* target) {
    members_.push_back({std::string(key), kind, target, {}, {}, {}, 0});
  }
  std::vector<Member> members_;
};

struct DecodeFailure {
  enum Kind {
    kNone,           // decoded (or an empty body where one is allowed)
    kTooLarge,       // the body is longer than the limit
    kNotObject,      // the top-level value is neither an object nor null
    kType,           // a member holds a value of the wrong kind
    kSyntax,         // malformed JSON
    kUnexpectedEnd,  // the body ended inside the value, or was empty
    kUnknownField,   // a key that the record does not have
    kTrailing,       // something other than white space follows the value
    kTooMany,        // a list, or the body, holds more entries than allowed
  };
  Kind kind = kNone;
  // kType: the dotted path; kUnknownField: the key; kTooMany: the list's dotted path, empty
  // for the whole body.
  std::string field;
  std::string expected;  // kType: "a string", "a number", "a boolean", "an array", "an object"
  int64_t offset = 0;    // kSyntax: the bytes read up to and including the faulty one
  int64_t limit = 0;     // kTooLarge: the bytes; kTooMany: the entries
};

// Decodes body into the record that describe lists. allowEmpty accepts a body that holds
// nothing but white space, leaving the record untouched. A negative limit counts as 0.
DecodeFailure DecodeJSON(std::string_view body, const std::function<void(Fields&)>& describe,
                         bool allowEmpty, int64_t limit);

template <Describable R>
DecodeFailure DecodeJSON(std::string_view body, R& record, bool allowEmpty, int64_t limit) {
  return DecodeJSON(
      body, [&record](Fields& f) { record.Describe(f); }, allowEmpty, limit);
}

// The reason of a failure as the API words it (the text after "invalid JSON body: ").
std::string jsonError(const DecodeFailure& f);

}  // namespace zuv::api
