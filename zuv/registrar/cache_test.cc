#include "zuv/registrar/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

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
struct Step {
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
  std::vector<Step> steps = {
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
  Cache c;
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
  Cache c;
  for (auto k : {"k1", "k2", "k3"}) c.put(shared(k, 1));
  struct Change {
    std::string remove;
    std::optional<model::Binding> put;
    std::vector<std::string> left;  // in key order
  };
  std::vector<Change> changes = {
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
  Cache c;
  c.put(binding("k", "sip:a@h", "sip:a@h", "h:1", "tok", 1));
  auto b = c.get("k");
  b->CallToken = "changed";
  auto all = c.all();
  all[0].AOR = "changed";
  EXPECT_EQ(c.get("k")->CallToken, "tok");
  EXPECT_EQ(c.get("k")->AOR, "sip:a@h");
}

TEST(Cache, PagesOfATenant) {
  Cache c;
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
  Cache c;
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

// A put that records the flow's user name in the same write does what the put followed by
// the matching digest call does; flowUser finds it through the flow's latest binding.
TEST(Cache, PutRecordsTheFlowUserAndFlowUserFindsIt) {
  using D = Cache::DigestChange;
  Cache c;
  auto b = binding("k", "sip:a@h", "sip:a@h", "h:1", "", 1);
  b.UpstreamID = "u1";
  struct Case {
    std::string name;
    std::string flow;
    D change;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"nothing recorded", "h:1", D{}, std::nullopt},
      {"add records", "h:1", D{D::kAdd, "alice"}, "alice"},
      {"add keeps the flow's first", "h:1", D{D::kAdd, "mallory"}, "alice"},
      {"keep leaves it", "h:1", D{}, "alice"},
      {"set replaces", "h:1", D{D::kSet, "bob"}, "bob"},
      {"a new flow hides it", "h:2", D{}, std::nullopt},
      {"add on the new flow", "h:2", D{D::kAdd, ""}, ""},
      {"forget drops it", "h:2", D{D::kForget, ""}, std::nullopt},
  };
  for (const auto& tc : cases) {
    b.RemoteAddr = tc.flow;
    c.put(b, tc.change);
    EXPECT_EQ(c.digestUser("k"), tc.want) << tc.name;
    EXPECT_EQ(c.flowUser("tls", tc.flow, "u1", "sip:a@h"), tc.want) << tc.name;
  }
  c.put(b, D{D::kSet, "carol"});
  EXPECT_EQ(c.flowUser("TLS", "h:2", "u1", "sip:a@h"), "carol");
  EXPECT_FALSE(c.flowUser("TLS", "h:2", "u2", "sip:a@h")) << "another upstream";
  EXPECT_FALSE(c.flowUser("TLS", "h:2", "u1", "sip:b@h")) << "another AOR";
  EXPECT_FALSE(c.flowUser("TLS", "h:1", "u1", "sip:a@h")) << "another flow";
  // A later binding on the flow decides, even without a user of its own.
  auto later = binding("m", "sip:a@h", "sip:a@h", "h:2", "", 2);
  later.UpstreamID = "u1";
  c.put(later);
  EXPECT_FALSE(c.flowUser("TLS", "h:2", "u1", "sip:a@h"));
  c.remove("m");
  EXPECT_EQ(c.flowUser("TLS", "h:2", "u1", "sip:a@h"), "carol");

  // The counter read with the AOR's bindings, and read again later through its place.
  Cache::AORVersion v{99, nullptr};
  EXPECT_THAT(keys(c.forAOR("t1", "sip:a@h", v)), ElementsAreArray({"k"}));
  EXPECT_EQ(v.value, c.version("t1", "sip:a@h"));
  c.put(binding("n", "sip:a@h", "sip:n@h", "h:3", "", 3));
  EXPECT_EQ(c.versionNow("t1", "sip:a@h", v), v.value + 1);
  Cache::AORVersion none{99, nullptr};
  EXPECT_TRUE(c.forAOR("t1", "sip:none@h", none).empty());
  EXPECT_EQ(none.value, 0u);
  c.put(binding("o", "sip:none@h", "sip:o@h", "h:4", "", 4));  // the AOR's first binding
  EXPECT_EQ(c.versionNow("t1", "sip:none@h", none), 1u);
}

// Every field of a binding, for comparing two of them whole.
std::string dump(const model::Binding& b) {
  auto t = [](model::Time x) { return std::to_string(x.time_since_epoch().count()); };
  return base::Sprintf("%s|%s|%s|%s|%s|%s|%d|%d|%t|%t|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s",
                       b.Key, b.TenantID, b.AppID, b.UpstreamID, b.AOR, b.ContactURI,
                       static_cast<int>(b.Platform), static_cast<int>(b.Provider), b.Sandbox,
                       b.Managed, b.Param, b.CallToken, b.RemoteToken, b.PURR, b.CallStr,
                       b.FeatureTags, b.Instance, b.Transport, b.RemoteAddr, t(b.AppExpires),
                       t(b.UpstreamExpires), t(b.LastRegisterAt), t(b.RefreshPushAt), b.DeadReason);
}

TEST(Cache, EveryFieldSurvivesTheRecord) {
  model::Binding full{
      .Key = "key",
      .TenantID = "tenant",
      .AppID = "app",
      .UpstreamID = "upstream",
      .AOR = "sip:alice@example.com",
      .ContactURI = "sip:alice@192.0.2.1:5061;transport=tls",
      .Platform = model::Platform::kIOS,
      .Provider = model::Provider::kAPNs,
      .Sandbox = true,
      .Managed = true,
      .Param = "com.example.app",
      .CallToken = std::string(300, 'c'),
      .RemoteToken = "remote",
      .PURR = "purr",
      .CallStr = "callstr",
      .FeatureTags = "+sip.instance",
      .Instance = "\"<urn:uuid:1>\"",
      .Transport = "tls",
      .RemoteAddr = "192.0.2.1:5061",
      .AppExpires = at(1),
      .UpstreamExpires = at(2),
      .LastRegisterAt = at(3),
      .RefreshPushAt = at(4),
      .DeadReason = "unregistered",
  };
  Cache c;
  c.put(full);
  model::Binding empty{.Key = "empty"};  // every text empty, every time zero
  c.put(empty);
  EXPECT_EQ(dump(*c.get("key")), dump(full));
  EXPECT_EQ(dump(*c.get("empty")), dump(empty));
  EXPECT_EQ(dump(*c.getByFlow("TLS", "192.0.2.1:5061")), dump(full));
  EXPECT_EQ(c.byContact("sip:alice@192.0.2.1:5061").size(), 1u);

  // A record views some texts in others where they are spelled alike; each binding still
  // comes back as it went in and is found under its keys.
  struct {
    std::string transport, contact, addr;  // addr: the Contact's address form ("": none)
  } layouts[] = {
      {"TLS", "sip:alice@192.0.2.1:5061;transport=tls", "sip:alice@192.0.2.1:5061"},
      {"WSS", "sip:alice@192.0.2.1:5061", "sip:alice@192.0.2.1:5061"},
      {"Tls", "SIP:alice@192.0.2.1:5061;ob", "sip:alice@192.0.2.1:5061"},
      {"", "not a uri", ""},
  };
  int i = 0;
  for (const auto& l : layouts) {
    model::Binding b = full;
    b.Key = "layout" + std::to_string(i++);
    b.Transport = l.transport;
    b.RemoteAddr = "198.51.100." + std::to_string(i) + ":5061";
    b.ContactURI = l.contact;
    b.CallToken = b.Key;
    c.put(b);
    EXPECT_EQ(dump(*c.get(b.Key)), dump(b)) << b.Key;
    std::string lower = l.transport;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto byFlow = c.getByFlow(lower, b.RemoteAddr);
    ASSERT_TRUE(byFlow) << b.Key;
    EXPECT_EQ(byFlow->Key, b.Key);
    if (!l.addr.empty()) {
      EXPECT_THAT(keys(c.byContact(l.addr)), ::testing::Contains(b.Key));
    }
  }
  EXPECT_TRUE(c.byContact("").empty());

  // Texts past 64 KiB in all: the record keeps wider offsets.
  model::Binding big = full;
  big.Key = "big";
  big.CallToken = std::string(70000, 't');
  big.FeatureTags = std::string(1000, 'f');
  c.put(big);
  EXPECT_EQ(dump(*c.get("big")), dump(big));
  EXPECT_EQ(keys(c.withCallToken(big.CallToken)), std::vector<std::string>{"big"});
}

// A list of bindings and what sequential puts make of it, against load on several threads.
TEST(Cache, LoadMatchesPutsInOrder) {
  std::vector<model::Binding> list;
  for (int i = 0; i < 6000; ++i) {
    // Groups of three share an AOR, of five a Contact, of seven a flow, of eleven a token;
    // every thirteenth Contact does not parse and every seventeenth has no token.
    auto b = binding(base::Sprintf("k%05d", (i * 7919) % 6000), base::Sprintf("sip:u%d@h", i / 3),
                     i % 13 == 0 ? "not a uri" : base::Sprintf("sip:u@192.0.2.%d:5061", i / 5),
                     base::Sprintf("198.51.100.%d:5061", i / 7),
                     i % 17 == 0 ? "" : base::Sprintf("tok%d", i / 11), i % 50);
    b.TenantID = base::Sprintf("t%d", i % 2);
    // Managed ones and passthrough ones, with and without push, ending at various times.
    b.Managed = i % 4 == 0;
    b.Provider = i % 3 == 0 ? model::Provider::kNone : model::Provider::kFCM;
    b.AppExpires = b.UpstreamExpires = at(60 + i % 100);
    list.push_back(std::move(b));
  }
  // Keys met again: the same identity, a changed Contact, a move to another AOR.
  auto again = [&](int i, auto change) {
    auto b = list[i];
    change(b);
    list.push_back(b);
  };
  again(10, [](model::Binding& b) { b.LastRegisterAt = at(99); });
  again(20, [](model::Binding& b) { b.ContactURI = "sip:moved@192.0.2.250"; });
  again(30, [](model::Binding& b) { b.AOR = "sip:elsewhere@h"; });
  again(30, [](model::Binding& b) { b.AOR = "sip:elsewhere@h"; });

  Cache puts, loaded;
  for (const auto& b : list) puts.put(b);
  loaded.load(list, 4);

  auto dumps = [](const std::vector<model::Binding>& bs) {
    std::vector<std::string> out;
    for (const auto& b : bs) out.push_back(dump(b));
    return out;
  };
  ASSERT_EQ(loaded.len(), puts.len());
  EXPECT_EQ(dumps(loaded.all()), dumps(puts.all()));  // every field; the indexes by key below
  // Each AOR, Contact address, flow and token once.
  std::set<std::pair<std::string, std::string>> aors;
  std::set<std::string> addrs, flows, tokens;
  for (const auto& b : list) {
    aors.emplace(b.TenantID, b.AOR);
    addrs.insert(contactAddr(b.ContactURI));
    flows.insert(b.RemoteAddr);
    tokens.insert(b.CallToken);
  }
  for (const auto& [t, aor] : aors) {
    EXPECT_EQ(loaded.version(t, aor), puts.version(t, aor)) << aor;
    EXPECT_EQ(keys(loaded.forAOR(t, aor)), keys(puts.forAOR(t, aor))) << aor;
  }
  for (const auto& a : addrs) EXPECT_EQ(keys(loaded.byContact(a)), keys(puts.byContact(a))) << a;
  for (const auto& f : flows) {
    EXPECT_EQ(loaded.getByFlow("tls", f).value().Key, puts.getByFlow("tls", f).value().Key) << f;
  }
  auto sorted = [&](std::vector<model::Binding> bs) {
    sortByKey(bs);
    return keys(bs);
  };
  for (const auto& t : tokens) {
    EXPECT_EQ(sorted(loaded.withCallToken(t)), sorted(puts.withCallToken(t))) << t;
  }
  EXPECT_EQ(loaded.version("t0", "sip:elsewhere@h"), 1u);
  EXPECT_TRUE(loaded.byContact("").empty());
  // Whole indexes, and windows whose bounds a misordered tree would misplace (sixty bindings
  // share each time).
  for (auto i : {Cache::kRefreshDue, Cache::kExpiryDue, Cache::kSilenceDue}) {
    EXPECT_EQ(keys(loaded.due(i, model::Time::min(), model::Time::max())),
              keys(puts.due(i, model::Time::min(), model::Time::max())))
        << int(i);
    for (int from : {0, 59, 60, 75, 98, 159}) {
      EXPECT_EQ(keys(loaded.due(i, at(from), at(from + 7))),
                keys(puts.due(i, at(from), at(from + 7))))
          << int(i) << " from " << from;
    }
  }
  auto managedKeys = [](const Cache& c) {
    std::vector<std::string> out;
    for (const auto& r : c.managedAfter("", 100000)) out.emplace_back(r->key());
    return out;
  };
  EXPECT_EQ(managedKeys(loaded), managedKeys(puts));

  // The loaded cache is an ordinary one afterwards.
  loaded.remove("k00000");
  loaded.put(list[1]);
  EXPECT_EQ(loaded.len(), puts.len() - 1);
  auto moved = list[4];  // managed
  moved.Key = "k00000x";
  moved.AppExpires = moved.UpstreamExpires = at(61);
  loaded.put(moved);
  puts.remove("k00000");
  puts.put(moved);
  for (auto i : {Cache::kRefreshDue, Cache::kExpiryDue, Cache::kSilenceDue}) {
    EXPECT_EQ(keys(loaded.due(i, at(61), at(62))), keys(puts.due(i, at(61), at(62)))) << int(i);
  }
  EXPECT_EQ(managedKeys(loaded), managedKeys(puts));
}

// A user's tags: those of the AOR's managed bindings at the upstream, in key order, the
// empty ones left out.
TEST(Cache, ManagedTagsOfAnAOR) {
  Cache c;
  auto put = [&](std::string key, std::string aor, bool managed, std::string upstream,
                 std::string tags) {
    auto b = binding(key, aor, "sip:a@192.0.2.1", "192.0.2.1:5061", "", 0);
    b.Managed = managed;
    b.UpstreamID = std::move(upstream);
    b.FeatureTags = std::move(tags);
    c.put(b);
  };
  put("k3", "sip:u@h", true, "up1", "+c");
  put("k1", "sip:u@h", true, "up1", "+a");
  put("k2", "sip:u@h", true, "up1", "");
  put("k4", "sip:u@h", false, "up1", "+passthrough");
  put("k5", "sip:u@h", true, "up2", "+other-upstream");
  put("k6", "sip:v@h", true, "up1", "+other-aor");
  put("k0", "sip:u@h", true, "up1", "+b");
  EXPECT_THAT(c.managedTags("t1", "sip:u@h", "up1"), ElementsAreArray({"+b", "+a", "+c"}));
  EXPECT_TRUE(c.managedTags("t2", "sip:u@h", "up1").empty());
  EXPECT_TRUE(c.managedTags("t1", "sip:w@h", "up1").empty());
}

// Each due index holds exactly the bindings its pass may act on, at the time it may act,
// and follows every put and removal.
TEST(Cache, DueIndexesFollowTheBindings) {
  auto b = [](std::string key, bool managed, model::Provider p, model::Platform pl, int lastReg,
              int end) {
    model::Binding x =
        binding(key, "sip:" + key + "@h", "sip:a@192.0.2.1", "192.0.2.1:5061", "", lastReg);
    x.Managed = managed;
    x.Provider = p;
    x.Platform = pl;
    x.AppExpires = managed ? at(end) : at(end + 1000);  // the other end never counts
    x.UpstreamExpires = managed ? at(end + 1000) : at(end);
    return x;
  };
  using P = model::Provider;
  using Pl = model::Platform;
  Cache c;
  c.put(b("ios", false, P::kAPNs, Pl::kIOS, 0, 3600));         // refresh at 3480
  c.put(b("android", false, P::kFCM, Pl::kAndroid, 0, 3600));  // refresh at 3000
  c.put(b("short", true, P::kFCM, Pl::kIOS, 0, 100));          // half its life: at 50
  c.put(b("web", false, P::kWebPush, Pl::kWeb, 0, 3600));      // never pushed
  c.put(b("nopush", true, P::kNone, Pl::kIOS, 10, 3600));      // never pushed
  auto dead = b("dead", true, P::kFCM, Pl::kIOS, 20, 3600);
  dead.DeadReason = "provider 410";
  c.put(dead);
  auto refreshed = b("refreshed", false, P::kAPNs, Pl::kIOS, 30, 3600);
  refreshed.RefreshPushAt = at(40);
  c.put(refreshed);

  struct Query {
    Cache::DueIndex i;
    int from, before;
    std::vector<std::string> want;
  };
  auto check = [&](const std::vector<Query>& qs, const std::string& when) {
    for (const auto& q : qs) {
      EXPECT_EQ(keys(c.due(q.i, at(q.from), at(q.before))), q.want)
          << when << ": index " << int(q.i) << " [" << q.from << ", " << q.before << ")";
    }
  };
  check({{Cache::kRefreshDue, -100000, 100000, {"android", "ios", "short"}},
         {Cache::kRefreshDue, 0, 3000, {"short"}},
         {Cache::kRefreshDue, 3000, 3480, {"android"}},
         {Cache::kRefreshDue, 3000, 3481, {"android", "ios"}},
         {Cache::kExpiryDue, -100000, 100000, {"android", "ios", "refreshed", "web"}},
         {Cache::kExpiryDue, -100000, 3600, {}},
         {Cache::kSilenceDue, -100000, 100000, {"dead", "nopush", "short"}},
         {Cache::kSilenceDue, -100000, 20, {"nopush", "short"}}},
        "put");

  // A new registration takes the refreshed binding back into the refresh index; a recorded
  // push takes one out; a removal takes a binding out of every index.
  refreshed.LastRegisterAt = at(50);
  c.put(refreshed);
  auto ios = c.get("ios").value();
  ios.RefreshPushAt = at(3500);
  c.put(ios);
  c.remove("short");
  check({{Cache::kRefreshDue, -100000, 100000, {"android", "refreshed"}},
         {Cache::kSilenceDue, -100000, 100000, {"dead", "nopush"}}},
        "changed");

  std::vector<std::string> managed;
  for (const auto& r : c.managedAfter("", 10)) managed.emplace_back(r->key());
  EXPECT_THAT(managed, ElementsAreArray({"dead", "nopush"}));
  EXPECT_EQ(c.managedAfter("dead", 10).size(), 1u);
  EXPECT_TRUE(c.managedAfter("nopush", 10).empty());
}

// A start that fails midway (the store's read ends in an error) leaves the cache untouched.
TEST(Cache, AnUnfinishedLoadLeavesNothing) {
  Cache c;
  {
    Cache::Loader l(c, 4);
    for (int i = 0; i < 6000; ++i) {
      l.add(binding(base::Sprintf("k%d", i), "sip:a@h", "sip:a@h", "h:1", "tok", i));
    }
  }
  EXPECT_EQ(c.len(), 0u);
  EXPECT_EQ(c.version("t1", "sip:a@h"), 0u);
  c.put(binding("k1", "sip:a@h", "sip:a@h", "h:1", "tok", 1));
  EXPECT_EQ(c.forAOR("t1", "sip:a@h").size(), 1u);
}

// Records and nodes given back are used again: churn over the same bindings does not grow
// the pool.
TEST(Cache, ChurnReusesThePool) {
  Cache c;
  // Records of one size, about 1 KB: a round's worth fills a chunk.
  auto round = [&](int r) {
    for (int i = 0; i < 2000; ++i) {
      c.put(binding(base::Sprintf("k%04d", i), base::Sprintf("sip:u%03d@h", i % 100),
                    base::Sprintf("sip:u@192.0.2.%02d", i % 50), base::Sprintf("h:%05d", i + r),
                    base::Sprintf("%04d", i) + std::string(1000, char('a' + r)), r));
    }
    for (int i = 0; i < 2000; i += 2) c.remove(base::Sprintf("k%04d", i));
  };
  round(0);
  round(1);
  auto settled = c.memory();
  for (int r = 2; r < 6; ++r) round(r);
  EXPECT_EQ(c.memory().chunkBytes, settled.chunkBytes);
  EXPECT_GT(c.memory().freeBlocks, 0u);
}

TEST(BlockPool, ReusesBlocksOfTheirSize) {
  BlockPool p;
  void* a = p.allocate(100);
  void* b = p.allocate(100);
  EXPECT_NE(a, b);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % BlockPool::kAlign, 0u);
  p.deallocate(a, 100);
  EXPECT_EQ(p.allocate(97), a) << "the same size class";
  p.deallocate(b, 100);
  EXPECT_NE(p.allocate(200), b) << "another size class";
  {
    BlockPool::Carver carve(p);
    void* c = carve.allocate(48);
    p.deallocate(c, 48);
    EXPECT_EQ(p.allocate(48), c);
  }
  // Large blocks: the general allocator below the mapped size, a mapping of their own above.
  void* mid = p.allocate(BlockPool::kMaxBlock + 1);
  void* big = p.allocate(BlockPool::kMapped);
  static_cast<char*>(big)[BlockPool::kMapped - 1] = 1;
  EXPECT_EQ(p.stats().mappedBytes, BlockPool::kMapped);
  p.deallocate(mid, BlockPool::kMaxBlock + 1);
  p.deallocate(big, BlockPool::kMapped);
  EXPECT_EQ(p.stats().mappedBytes, 0u);
  // Blocks of a chunk are handed out until it is used up.
  size_t before = p.stats().chunkBytes;
  for (size_t i = 0; i < BlockPool::kChunk / BlockPool::kMaxBlock + 1; ++i) {
    (void)p.allocate(BlockPool::kMaxBlock);
  }
  EXPECT_GT(p.stats().chunkBytes, before);
}

}  // namespace
}  // namespace zuv::registrar
