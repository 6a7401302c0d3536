/*
 * Decodes hand-written JSON bodies into small local records and into request records of the API,
 * then compares the failure text or the bound members with what is expected. Failures go through
 * jsonError, so a test pins both which problem the decoder reports and how it is worded. The
 * bodies for the entry bounds are built from the size constants, while their expected texts spell
 * the numbers out, so changing a constant means changing those texts too.
 */
#include "zuv/api/body.h"

#include <gtest/gtest.h>

#include "zuv/api/api.h"

namespace zuv::api {
namespace {

struct Inner {
  std::optional<int64_t> Port;
  std::optional<std::string> Host;
  void Describe(Fields& f) {
    f.Add("port", Port);
    f.Add("host", Host);
  }
};

// Two keys share Platform, so binding either one writes the same string.
struct Rec {
  std::string Name;
  int64_t Count = 0;
  std::optional<bool> Flag;
  std::optional<std::vector<std::string>> List;
  std::optional<Inner> Nested;
  std::string Platform;
  void Describe(Fields& f) {
    f.Add("name", Name);
    f.Add("count", Count);
    f.Add("flag", Flag);
    f.Add("list", List);
    f.Add("nested", Nested);
    f.Add("platform", Platform);
    f.Add("Platform_Exact", Platform);  // a second key that folds differently
  }
};

// Every failure, with the reason the API gives for it.
TEST(DecodeJSON, FailureTexts) {
  // The integer rows sit at the edges of int64_t: 9223372036854775808 is one past the maximum and
  // is refused as not a number, while its negative is the minimum and decodes.
  struct {
    std::string body;
    std::string want;  // "" when the body decodes
    bool allowEmpty = false;
    // The rows with a small limit show which part of the body is judged. With limit 30 the 51-byte
    // name body is too large, but "{x" fails at byte 2, before the limit matters. With limit 2,
    // "{} " closes its object in time and its third byte counts as trailing data.
    int64_t limit = 1 << 20;
  } cases[] = {
      {"", "unexpected end"},
      {" \n\t", "unexpected end"},
      {"", "", true},
      {"  \r\n", "", true},
      {"null", ""},
      {"{}", ""},
      {"{} \n", ""},
      {"{}{}", "data after the object"},
      {"{} x", "data after the object"},
      {"[1]", "body must be a JSON object"},
      {"\"x\"", "body must be a JSON object"},
      {"5", "body must be a JSON object"},
      {"{\"name\":5}", "name must be a string"},
      {"{\"count\":\"5060\"}", "count must be a number"},
      {"{\"count\":1.0}", "count must be a number"},
      {"{\"count\":1e2}", "count must be a number"},
      {"{\"count\":9223372036854775808}", "count must be a number"},
      {"{\"count\":-9223372036854775808}", ""},
      {"{\"flag\":1}", "flag must be a boolean"},
      {"{\"list\":{}}", "list must be an array"},
      {"{\"list\":[\"a\",1]}", "list must be a string"},
      {"{\"nested\":[]}", "nested must be an object"},
      {"{\"nested\":{\"port\":\"x\"}}", "nested.port must be a number"},
      {"{\"nested\":{\"nope\":1}}", "unknown field \"nope\""},
      {"{\"nope\":1}", "unknown field \"nope\""},
      // Document order: the first problem is reported.
      {"{\"nope\":1,\"name\":5}", "unknown field \"nope\""},
      {"{\"name\":5,\"nope\":1}", "name must be a string"},
      // A syntax error anywhere wins over both.
      {"{\"nope\":1,\"name\":5,}", "syntax error at byte 20"},
      {"{\"a\" x}", "syntax error at byte 6"},
      {"{\"count\":01}", "syntax error at byte 11"},
      {"{\"name\":\"a\x01\"}", "syntax error at byte 11"},
      {"{\"name\":\"\\x\"}", "syntax error at byte 11"},
      {"tru!", "syntax error at byte 4"},
      {"x", "syntax error at byte 1"},
      {"  }", "syntax error at byte 3"},
      {"{\"name\":", "unexpected end"},
      {"{\"name\":\"abc", "unexpected end"},
      {"[", "unexpected end"},
      {"{\"count\":-", "unexpected end"},
      {"{\"name\":\"" + std::string(40, 'a') + "\"}", "larger than 30 bytes", false, 30},
      {"{}", "larger than 0 bytes", false, -1},
      {"{} ", "data after the object", false, 2},
      {"  ", "larger than 1 bytes", true, 1},
      // Within the limit, a syntax error still comes first.
      {"{x" + std::string(40, ' '), "syntax error at byte 2", false, 30},
  };
  for (const auto& c : cases) {
    Rec r;
    DecodeFailure f = DecodeJSON(c.body, r, c.allowEmpty, c.limit);
    std::string got = f.kind == DecodeFailure::kNone ? "" : jsonError(f);
    EXPECT_EQ(got, c.want) << c.body;
  }
}

TEST(DecodeJSON, DeepNestingIsNoCrash) {
  Rec r;
  std::string deep(20000, '[');
  // The first 10000 open brackets pass the syntax check and the next one is refused, which bounds
  // the nesting a body can force on the decoder.
  EXPECT_EQ(jsonError(DecodeJSON(deep, r, false, 1 << 20)), "syntax error at byte 10001");
  std::string ok = std::string(5000, '[') + std::string(5000, ']');
  // Half the accepted depth, properly closed, is valid JSON, so the failure is now about the kind
  // of the top-level value.
  EXPECT_EQ(jsonError(DecodeJSON(ok, r, false, 1 << 20)), "body must be a JSON object");
}

TEST(DecodeJSON, Binding) {
  Rec r;
  r.Name = "kept";
  r.Count = 7;
  // Repeated keys show different merge rules: the second list replaces the first entirely, whereas
  // the second nested object adds host and keeps the port already bound. The key platform_exact
  // has no exact match and reaches Platform only by ignoring case.
  std::string body =
      "{\"NAME\":\"a\",\"name\":null,\"Count\":3,\"count\":-4,\"flag\":false,"
      "\"list\":[\"x\",null],\"list\":[\"y\"],\"nested\":{\"PORT\":5}, \"nested\":{\"host\":\"h\"},"
      "\"platform_exact\":\"p\"}";
  DecodeFailure f = DecodeJSON(body, r, false, 1 << 20);
  ASSERT_EQ(f.kind, DecodeFailure::kNone) << jsonError(f);
  EXPECT_EQ(r.Name, "a");  // case-insensitive match; null leaves it
  EXPECT_EQ(r.Count, -4);  // the last duplicate wins
  EXPECT_EQ(r.Flag, false);
  EXPECT_EQ(r.List, std::vector<std::string>{"y"});
  ASSERT_TRUE(r.Nested);
  EXPECT_EQ(r.Nested->Port, 5);  // objects merge key by key
  EXPECT_EQ(r.Nested->Host, "h");
  EXPECT_EQ(r.Platform, "p");

  Rec s;
  // The name holds an escaped letter, a surrogate pair that joins into U+1F600, a lone high
  // surrogate that becomes U+FFFD, and an escaped slash. The null list entry still takes a place,
  // as an empty string.
  ASSERT_EQ(DecodeJSON("{\"list\":[null],\"name\":\"\\u00e9\\ud83d\\ude00\\ud800x\\u002F\"}", s,
                       false, 1 << 20)
                .kind,
            DecodeFailure::kNone);
  EXPECT_EQ(s.List, std::vector<std::string>{""});
  EXPECT_EQ(s.Name, "\u00e9\U0001F600\uFFFDx/");

  // Invalid UTF-8 becomes U+FFFD, one per byte, instead of an error.
  Rec u;
  // The bytes E2 82 open a three-byte sequence that z cuts short; they count as two bad bytes,
  // which with FF makes three replacements, and z itself survives.
  ASSERT_EQ(DecodeJSON("{\"name\":\"a\xff\xe2\x82z\"}", u, false, 1 << 20).kind,
            DecodeFailure::kNone);
  EXPECT_EQ(u.Name, "a\uFFFD\uFFFD\uFFFDz");
}

TEST(DecodeJSON, APIRecordPaths) {
  CreateUpstreamRequest r;
  EXPECT_EQ(jsonError(DecodeJSON("{\"kamailio\":{\"port\":\"3306\"}}", r, false, 1 << 20)),
            "kamailio.port must be a number");
  CreateAppRequest a;
  EXPECT_EQ(jsonError(DecodeJSON("{\"platform\":1}", a, false, 1 << 20)),
            "platform must be a string");
}

// The records of a list, and the list entries of a body, are bounded as they are bound: the
// entry past a bound refuses the body before it is built, however cheap the entries are.
TEST(DecodeJSON, EntryBounds) {
  auto repeat = [](std::string_view item, size_t n) {
    std::string out;
    out.reserve(n * (item.size() + 1));
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      out += item;
    }
    return out;
  };
  auto sync = [](std::string snapshot) {
    return "{\"snapshot\":{" + snapshot + "},\"dry_run\":true}";
  };
  // Null entries count as the records they stand for, and are cheaper to build.
  auto upstreamWithUsers = [&](size_t n) {
    return "{\"host\":\"h\",\"users\":[" + repeat("null", n) + "]}";
  };
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  // In the row over the body's bound, 200000 / 10000 gives 20 upstreams of 10000 strings each. No
  // single list is too long, but 20 records and 200000 strings make 200020 entries, so the total
  // refuses the body and the message names no path.
  std::vector<Case> cases = {
      {"apps at the bound", sync("\"apps\":[" + repeat("{}", kMaxSnapshotApps) + "]"), ""},
      {"one app more", sync("\"apps\":[" + repeat("{}", kMaxSnapshotApps + 1) + "]"),
       "snapshot.apps has more than 1000 entries"},
      {"one upstream more",
       sync("\"upstreams\":[" + repeat("null", kMaxSnapshotUpstreams + 1) + "]"),
       "snapshot.upstreams has more than 10000 entries"},
      {"one user more", sync("\"upstreams\":[" + upstreamWithUsers(kMaxSnapshotUsers + 1) + "]"),
       "snapshot.upstreams.users has more than 100000 entries"},
      {"entries over the body's bound",
       sync("\"upstreams\":[" +
            repeat("{\"invite_source_cidrs\":[" + repeat("\"\"", kMaxListEntries) + "]}",
                   kMaxBodyEntries / kMaxListEntries) +
            "]"),
       "more than 200000 list entries in all"},
      {"strings",
       sync("\"upstreams\":[{\"invite_source_cidrs\":[" + repeat("\"\"", kMaxListEntries + 1) +
            "]}]"),
       "snapshot.upstreams.invite_source_cidrs has more than 10000 entries"},
  };
  for (const auto& c : cases) {
    SyncRequest r;
    DecodeFailure f = DecodeJSON(c.body, r, false, 16 << 20);
    EXPECT_EQ(f.kind == DecodeFailure::kNone ? "" : jsonError(f), c.want) << c.name;
  }

  // The sync of 16 MiB of empty apps: refused at the first app past the bound, with no more
  // built than the bound.
  std::string body = "{\"snapshot\":{\"apps\":[";
  while (body.size() < (16u << 20) - 64) body += "{},";
  // The last {} follows the comma the loop left, which keeps the body valid JSON; a syntax error
  // would otherwise win over the entry count. The 64 bytes held back leave room for this tail, so
  // the size limit is not what refuses the body.
  body += "{}]},\"dry_run\":true}";
  SyncRequest r;
  EXPECT_EQ(jsonError(DecodeJSON(body, r, false, 16 << 20)),
            "snapshot.apps has more than 1000 entries");
  // A refused body leaves in the record what was bound before the failure, so the list can be
  // counted: 1000 apps, out of several million in the body.
  ASSERT_TRUE(r.Snapshot.Apps);
  EXPECT_EQ(r.Snapshot.Apps->size(), kMaxSnapshotApps);
}

}  // namespace
}  // namespace zuv::api
