#include "zuv/registrar/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fmt.h"

namespace zuv::registrar {
namespace {

using ::testing::ElementsAreArray;

model::Time at(int s) { return model::Time(std::chrono::seconds(1700000000 + s)); }

model::Binding binding(std::string key, std::string aor, std::string contact, std::string flow,
                       std::string token, int registered) {
  model::Binding b;
  b.Key = std::move(key);
  b.TenantID = "t1";
  b.AOR = std::move(aor);
  b.ContactURI = std::move(contact);
  b.Transport = "TLS";
  b.RemoteAddr = std::move(flow);
  b.CallToken = std::move(token);
  b.LastRegisterAt = at(registered);
  return b;
}

std::vector<std::string> keys(const std::vector<model::Binding>& bs) {
  std::vector<std::string> out;
  for (const auto& b : bs) out.push_back(b.Key);
  return out;
}

// One change of the cache and what every index shows after it.
struct step {
  std::string name;
  std::optional<model::Binding> put;
  std::string remove;
  std::map<std::string, uint64_t> versions;  // AOR -> counter
  std::map<std::string, std::string> flows;  // remote address (looked up as "tls") -> latest key
  std::map<std::string, std::vector<std::string>> contacts;  // address -> keys, latest first
  std::map<std::string, std::vector<std::string>> aors;      // AOR -> keys in key order
  std::map<std::string, std::vector<std::string>> tokens;    // call token -> keys
};

TEST(Cache, IndexesAndVersionsFollowPutsAndRemoves) {
  const std::string A = "sip:alice@example.com", B = "sip:bob@example.com";
  const std::string c1 = "sip:alice@192.0.2.1:5061;transport=tls";
  const std::string c1Addr = "sip:alice@192.0.2.1:5061";
  std::vector<step> steps = {
      {.name = "new binding",
       .put = binding("k2", A, c1, "192.0.2.1:5061", "tok", 10),
       .versions = {{A, 1}, {B, 0}},
       .flows = {{"192.0.2.1:5061", "k2"}},
       .contacts = {{c1Addr, {"k2"}}},
       .aors = {{A, {"k2"}}},
       .tokens = {{"tok", {"k2"}}}},
      {.name = "only the registration time changes: no bump",
       .put = binding("k2", A, c1, "192.0.2.1:5061", "tok", 20),
       .versions = {{A, 1}},
       .flows = {{"192.0.2.1:5061", "k2"}},
       .aors = {{A, {"k2"}}}},
      {.name = "a Contact that does not parse stays out of the contact index",
       .put = binding("k1", A, "not a uri", "192.0.2.1:5061", "", 20),
       .versions = {{A, 2}},
       .flows = {{"192.0.2.1:5061", "k1"}},  // same time: the smaller key
       .contacts = {{c1Addr, {"k2"}}, {"", {}}},
       .aors = {{A, {"k1", "k2"}}},
       .tokens = {{"tok", {"k2"}}, {"", {}}}},
      {.name = "the later registration wins the flow",
       .put = binding("k2", A, c1, "192.0.2.1:5061", "tok", 30),
       .versions = {{A, 2}},
       .flows = {{"192.0.2.1:5061", "k2"}}},
      {.name = "a new call token re-identifies",
       .put = binding("k2", A, c1, "192.0.2.1:5061", "tok2", 30),
       .versions = {{A, 3}},
       .tokens = {{"tok", {}}, {"tok2", {"k2"}}}},
      {.name = "a second binding on the same Contact, registered earlier",
       .put = binding("k3", B, c1, "192.0.2.9:7000", "", 5),
       .versions = {{A, 3}, {B, 1}},
       .flows = {{"192.0.2.9:7000", "k3"}, {"192.0.2.1:5061", "k2"}},
       .contacts = {{c1Addr, {"k2", "k3"}}},
       .aors = {{B, {"k3"}}}},
      {.name = "moving between AORs bumps both and moves the flow",
       .put = binding("k2", B, c1, "192.0.2.2:6000", "tok2", 40),
       .versions = {{A, 4}, {B, 2}},
       .flows = {{"192.0.2.1:5061", "k1"}, {"192.0.2.2:6000", "k2"}},
       .contacts = {{c1Addr, {"k2", "k3"}}},
       .aors = {{A, {"k1"}}, {B, {"k2", "k3"}}}},
      {.name = "remove",
       .remove = "k2",
       .versions = {{A, 4}, {B, 3}},
       .flows = {{"192.0.2.2:6000", ""}},
       .contacts = {{c1Addr, {"k3"}}},
       .aors = {{B, {"k3"}}},
       .tokens = {{"tok2", {}}}},
      {.name = "removing an unknown key changes nothing",
       .remove = "k2",
       .versions = {{A, 4}, {B, 3}}},
  };
  cache c;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.put) c.put(*s.put);
    if (!s.remove.empty()) c.remove(s.remove);
    for (const auto& [aor, v] : s.versions) EXPECT_EQ(c.version("t1", aor), v) << aor;
    for (const auto& [addr, key] : s.flows) {
      auto got = c.getByFlow("tls", addr);
      EXPECT_EQ(got ? got->Key : "", key) << addr;
    }
    for (const auto& [addr, want] : s.contacts) {
      EXPECT_THAT(keys(c.byContact(addr)), ElementsAreArray(want)) << addr;
    }
    for (const auto& [aor, want] : s.aors) {
      EXPECT_THAT(keys(c.forAOR("t1", aor)), ElementsAreArray(want)) << aor;
    }
    for (const auto& [tok, want] : s.tokens) {
      EXPECT_THAT(keys(c.withCallToken(tok)), ElementsAreArray(want)) << tok;
    }
  }
  EXPECT_THAT(keys(c.all()), ElementsAreArray({"k1", "k3"}));
  EXPECT_EQ(c.len(), 2u);
  EXPECT_EQ(c.version("t2", A), 0u);  // another tenant's AOR
  // The chooser sees the candidates latest first; the bad-Contact binding is never offered,
  // though get and the flow and AOR indexes have it.
  auto chosen = c.getByContactFor(c1Addr, [](const model::Binding& b) { return b.Key == "k3"; });
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->Key, "k3");
  EXPECT_TRUE(c.get("k1"));
}

// Bindings sharing a Contact, a flow and a call token leave and come back in turn: each
// index still finds the others, whichever member the index entry was first made for.
TEST(Cache, SharedIndexEntriesOutliveTheirFirstMember) {
  const std::string contact = "sip:a@192.0.2.1:5061;transport=tls", addr = "sip:a@192.0.2.1:5061";
  auto shared = [&](std::string key, int registered) {
    return binding(std::move(key), "sip:a@h", contact, "192.0.2.1:5061",
                   std::string(200, 't'),  // a token far longer than any inline string
                   registered);
  };
  cache c;
  for (auto k : {"k1", "k2", "k3"}) c.put(shared(k, 1));
  struct change {
    std::string remove;
    std::optional<model::Binding> put;
    std::vector<std::string> left;  // in key order
  };
  std::vector<change> changes = {
      {.remove = "k1", .left = {"k2", "k3"}},
      {.put = shared("k2", 2), .left = {"k2", "k3"}},  // a new record under the first member
      {.remove = "k3", .left = {"k2"}},
      {.put = shared("k1", 3), .left = {"k1", "k2"}},
      {.remove = "k2", .left = {"k1"}},
      {.remove = "k1", .left = {}},
  };
  for (const auto& ch : changes) {
    SCOPED_TRACE(ch.remove.empty() ? "put " + ch.put->Key : "remove " + ch.remove);
    if (ch.put) c.put(*ch.put);
    if (!ch.remove.empty()) c.remove(ch.remove);
    auto sorted = [](std::vector<model::Binding> bs) {
      sortByKey(bs);
      return keys(bs);
    };
    EXPECT_THAT(sorted(c.byContact(addr)), ElementsAreArray(ch.left));
    EXPECT_THAT(sorted(c.withCallToken(std::string(200, 't'))), ElementsAreArray(ch.left));
    EXPECT_THAT(keys(c.forAOR("t1", "sip:a@h")), ElementsAreArray(ch.left));
    auto flow = c.getByFlow("TLS", "192.0.2.1:5061");
    EXPECT_EQ(flow ? flow->Key : "", ch.left.empty() ? "" : c.byContact(addr).front().Key);
    for (const auto& k : ch.left) EXPECT_TRUE(c.get(k)) << k;
  }
  EXPECT_EQ(c.len(), 0u);
}

TEST(Cache, ReadersGetCopies) {
  cache c;
  c.put(binding("k", "sip:a@h", "sip:a@h", "h:1", "tok", 1));
  auto b = c.get("k");
  b->CallToken = "changed";
  auto all = c.all();
  all[0].AOR = "changed";
  EXPECT_EQ(c.get("k")->CallToken, "tok");
  EXPECT_EQ(c.get("k")->AOR, "sip:a@h");
}

TEST(Cache, PagesOfATenant) {
  cache c;
  for (int i = 1; i <= 250; ++i) {
    auto b = binding(base::Sprintf("k%03d", i), "sip:a@h", "sip:a@h", "h:1", "", i);
    c.put(b);
    b.Key = base::Sprintf("o%03d", i);  // another tenant's, sorting among them
    b.TenantID = "t2";
    c.put(b);
  }
  std::string cursor;
  std::vector<std::pair<std::string, std::string>> pages;  // first key, next cursor
  for (;;) {
    auto p = c.page("t1", cursor, 100);
    for (const auto& b : p.bindings) ASSERT_EQ(b.TenantID, "t1");
    pages.emplace_back(p.bindings.front().Key + ".." + p.bindings.back().Key, p.next);
    if (p.next.empty()) break;
    cursor = p.next;
  }
  using P = std::pair<std::string, std::string>;
  EXPECT_THAT(pages, ElementsAreArray(
                         {P{"k001..k100", "k100"}, P{"k101..k200", "k200"}, P{"k201..k250", ""}}));
  // Exactly a limit's worth left: all of them and no cursor.
  auto last = c.page("t1", "k150", 100);
  EXPECT_EQ(last.bindings.size(), 100u);
  EXPECT_EQ(last.next, "");
}

TEST(Cache, DigestUserBelongsToTheFlowItWasRecordedOn) {
  cache c;
  auto b = binding("k", "sip:a@h", "sip:a@h", "h:1", "", 1);
  c.addDigestUser("k", "alice");  // not cached yet: nothing
  c.put(b);
  EXPECT_FALSE(c.digestUser("k"));
  c.addDigestUser("k", "alice");
  c.addDigestUser("k", "mallory");  // the first user on a flow stays
  EXPECT_EQ(c.digestUser("k"), "alice");
  c.setDigestUser("k", "bob");
  EXPECT_EQ(c.digestUser("k"), "bob");
  b.RemoteAddr = "h:2";  // re-registered over a new connection
  c.put(b);
  EXPECT_FALSE(c.digestUser("k"));
  c.addDigestUser("k", "carol");
  EXPECT_EQ(c.digestUser("k"), "carol");
  c.forgetDigestUser("k");
  EXPECT_FALSE(c.digestUser("k"));
  c.setDigestUser("k", "dave");
  c.remove("k");
  c.put(b);
  EXPECT_FALSE(c.digestUser("k"));  // removal drops the entry
}

}  // namespace
}  // namespace zuv::registrar
