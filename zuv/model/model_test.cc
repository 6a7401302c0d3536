/*
 * Checks the model's pure helpers: enumeration texts, record methods, validators, canonical hosts,
 * AORs and random tokens. Most tests are either direct calls or a table of inputs and wanted
 * results run through one loop, with the input streamed into the message so that a failing row can
 * be identified. No test needs a fixture or shares state with another; within the records test,
 * though, later expectations build on fields set earlier. The AOR cases also exercise
 * CanonicalHost and URIHost, which AOR calls in turn.
 */
#include "zuv/model/model.h"

#include <gtest/gtest.h>

namespace zuv::model {
namespace {

TEST(Enums, TextsRoundTrip) {
  // Every enumerator's text parses back to it; the empty text is the zero value.
  auto check = []<class E>(auto parse, std::initializer_list<E> values) {
    // String is picked by overload from E, but the parsers differ only in return type and so have
    // separate names; that is why the parser is passed in.
    for (auto v : values) {
      auto got = parse(String(v));
      // Guards the dereference below. A failure returns from the lambda only, so the checks of the
      // other enumerations still run.
      ASSERT_TRUE(got.has_value()) << String(v);
      EXPECT_EQ(*got, v) << String(v);
    }
  };
  // The values are listed by hand, so a new enumerator is not covered until it is added here.
  check(ParsePlatform, {Platform::kNone, Platform::kIOS, Platform::kAndroid, Platform::kWeb});
  check(ParseProvider, {Provider::kNone, Provider::kAPNs, Provider::kFCM, Provider::kWebPush});
  check(ParseEventType,
        {EventType::kCall, EventType::kMissed, EventType::kTest, EventType::kRefresh});
  check(ParseDeliveryMode,
        {DeliveryMode::kNone, DeliveryMode::kProvisional, DeliveryMode::kAlwaysPush});
  check(ParseKamailioTLS, {KamailioTLS::kOff, KamailioTLS::kRequire, KamailioTLS::kVerify});
  // A store written before TLS upstreams were refused may still hold "tls".
  check(ParseTransport, {Transport::kUDP, Transport::kTCP, Transport::kTLS});
  // A round trip would still pass with two texts of a table swapped or misspelt; these literals
  // pin the actual spelling.
  EXPECT_EQ(String(ManagedRegistration::kPerDevice), "per_device");
  EXPECT_EQ(String(EventType::kMissed), "missed");
  EXPECT_EQ(String(Provider::kWebPush), "webpush");
  // The stored texts of the delivery modes.
  EXPECT_EQ(String(DeliveryMode::kNone), "");
  EXPECT_EQ(String(DeliveryMode::kProvisional), "provisional");
  EXPECT_EQ(String(DeliveryMode::kAlwaysPush), "always_push");
  // Parsing does not fold case, so a capitalised text is unknown rather than a near match.
  EXPECT_FALSE(ParseDeliveryMode("Provisional").has_value());
  EXPECT_FALSE(ParseTransport("UDP").has_value());
  EXPECT_FALSE(ParseAppAuth("Both").has_value());
  // The empty text must give a value; nullopt would compare unequal to kNone.
  EXPECT_EQ(ParseMode(""), Mode::kNone);
}

TEST(Enums, Predicates) {
  EXPECT_EQ(PlatformOf(Provider::kAPNs), Platform::kIOS);
  EXPECT_EQ(PlatformOf(Provider::kFCM), Platform::kAndroid);
  EXPECT_EQ(PlatformOf(Provider::kWebPush), Platform::kWeb);
  EXPECT_EQ(PlatformOf(Provider::kNone), Platform::kNone);

  // The Valid overloads treat kNone differently: a mode and a contact strategy must be set, while
  // a managed registration may be left to the default.
  EXPECT_FALSE(Valid(Mode::kNone));
  EXPECT_TRUE(Valid(Mode::kManaged));
  EXPECT_FALSE(Valid(ContactStrategy::kNone));
  EXPECT_TRUE(Valid(ManagedRegistration::kNone));
  // The empty AppAuth allows digest but is not valid.
  EXPECT_FALSE(Valid(AppAuth::kNone));
  EXPECT_TRUE(AllowsDigest(AppAuth::kNone));
  EXPECT_TRUE(AllowsDigest(AppAuth::kBoth));
  EXPECT_FALSE(AllowsDigest(AppAuth::kBearer));
  EXPECT_FALSE(AllowsBearer(AppAuth::kNone));
  EXPECT_FALSE(AllowsBearer(AppAuth::kDigest));
  EXPECT_TRUE(AllowsBearer(AppAuth::kBoth));
}

TEST(Records, Methods) {
  App app;
  // Upper case is not recognised, so the result follows the default; asking with both defaults
  // shows that the field itself decides nothing.
  app.ManagedRefreshPush = "ON";
  EXPECT_TRUE(app.ManagedRefreshPushOr(true));
  EXPECT_FALSE(app.ManagedRefreshPushOr(false));
  app.ManagedRefreshPush = "off";
  EXPECT_FALSE(app.ManagedRefreshPushOr(true));
  app.ManagedRefreshPush = "on";
  EXPECT_TRUE(app.ManagedRefreshPushOr(false));
  // DeliveryMode is still kNone here, so the argument comes back; once the field is set it wins
  // over the same argument.
  EXPECT_EQ(app.DeliveryModeOr(DeliveryMode::kProvisional), DeliveryMode::kProvisional);
  app.DeliveryMode = DeliveryMode::kAlwaysPush;
  EXPECT_EQ(app.DeliveryModeOr(DeliveryMode::kProvisional), DeliveryMode::kAlwaysPush);
  EXPECT_FALSE(app.UsesAPNsSandbox());
  app.APNsEnvironment = "sandbox";
  EXPECT_TRUE(app.UsesAPNsSandbox());

  // An empty param never matches, even when both project fields are empty.
  app.Platform = Platform::kAndroid;
  EXPECT_FALSE(app.MatchesFCMParam(""));
  app.FCMProjectID = "proj";
  app.FCMProjectNumber = "1234";
  EXPECT_TRUE(app.MatchesFCMParam("proj"));
  EXPECT_TRUE(app.MatchesFCMParam("1234"));
  EXPECT_FALSE(app.MatchesFCMParam("other"));
  // The project fields still match "proj", so only the change of platform can turn the answer.
  app.Platform = Platform::kIOS;
  EXPECT_FALSE(app.MatchesFCMParam("proj"));

  Upstream up;
  EXPECT_FALSE(up.Federated());
  // The registration is unset at this point, so the default is returned.
  EXPECT_EQ(up.RegistrationOr(ManagedRegistration::kPerUser), ManagedRegistration::kPerUser);
  up.UserSource = UserSource::kKamailio;
  up.ManagedRegistration = ManagedRegistration::kPerDevice;
  EXPECT_TRUE(up.Federated());
  EXPECT_EQ(up.RegistrationOr(ManagedRegistration::kPerUser), ManagedRegistration::kPerDevice);

  User u;
  u.Username = "alice";
  EXPECT_EQ(u.DigestName(), "alice");
  u.AuthUsername = "a1";
  EXPECT_EQ(u.DigestName(), "a1");

  // Walks one binding through its states: no provider, then a provider and no dead reason, then
  // dead with the provider still set.
  Binding b;
  EXPECT_FALSE(b.Pushable());
  b.Provider = Provider::kFCM;
  EXPECT_TRUE(b.Pushable());
  b.DeadReason = "unregistered";
  EXPECT_TRUE(b.Dead());
  EXPECT_FALSE(b.Pushable());
}

TEST(Validators, Table) {
  // The last two rows sit on either side of the 64-byte limit. The accented letter is two bytes in
  // UTF-8 and fails at the first.
  struct {
    std::string_view in;
    bool want;
  } ids[] = {
      {"_x", true},
      {"subscriber", true},
      {"Ha1_2", true},
      {"1x", false},
      {"", false},
      {"a-b", false},
      {"é", false},
      {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), true},
      {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
       false}};
  for (const auto& c : ids) EXPECT_EQ(ValidIdentifier(c.in), c.want) << c.in;

  EXPECT_TRUE(ValidManagedRefreshPush("off"));
  EXPECT_FALSE(ValidManagedRefreshPush("yes"));
  EXPECT_FALSE(ValidPort(0));
  EXPECT_TRUE(ValidPort(1));
  EXPECT_TRUE(ValidPort(65535));
  EXPECT_FALSE(ValidPort(65536));
}

TEST(CanonicalHost, Table) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"Example.COM.", "example.com"},
      {"a.example..", "a.example"},
      {"CAFE.bad.", "cafe.bad"},  // hex digits only, yet a name
      {"[2001:DB8:0:0::1]", "2001:db8::1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"[::ffff:192.0.2.1]", "192.0.2.1"},
      {"::1.2.3.4", "::102:304"},
      {"192.0.2.1", "192.0.2.1"},
      {"[192.0.2.1]", "[192.0.2.1]"},
      {"[example.com]", "[example.com]"},
      {"[::1", "[::1"},
      {"[", "["},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"[fe80::1%eth0]", "[fe80::1%eth0]"},
      {"192.0.2.01", "192.0.2.01"},  // not an address: kept as a name
      {"B\xC3\xBC"
       "cher.Example.",
       "B\xC3\xBC"
       "cher.Example."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHost(c.in), c.want) << c.in;
}

// The colon alone decides; the host is not parsed or canonicalised here.
TEST(URIHost, Brackets) {
  EXPECT_EQ(URIHost("2001:db8::1"), "[2001:db8::1]");
  EXPECT_EQ(URIHost("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(URIHost("pbx.example"), "pbx.example");
}

TEST(AOR, Table) {
  // Different spellings of one user must end in one AOR: "%61lice" equals "alice", and "a b"
  // equals "a%20b". A "+" stays a plus, because path unescaping does not turn it into a space. The
  // mapped address loses its brackets, since it becomes IPv4 and no longer contains a colon.
  struct {
    std::string_view user, host, want;
  } cases[] = {
      {"alice", "PBX.example.", "sip:alice@pbx.example"},
      {"%61lice", "pbx.example", "sip:alice@pbx.example"},
      {"a b", "pbx.example", "sip:a%20b@pbx.example"},
      {"a%20b", "pbx.example", "sip:a%20b@pbx.example"},
      {"a@b", "pbx.example", "sip:a%40b@pbx.example"},
      {"/x/y", "pbx.example", "sip:%2Fx/y@pbx.example"},
      {"+4930", "pbx.example", "sip:+4930@pbx.example"},
      {"u-_.!~*'()&=+$,;?", "h", "sip:u-_.!~*'()&=+$,;?@h"},
      {"\xC3\xA9", "h", "sip:%C3%A9@h"},
      {"bob", "::1", "sip:bob@[::1]"},
      {"bob", "[::FFFF:10.0.0.1]", "sip:bob@10.0.0.1"},
  };
  for (const auto& c : cases) {
    auto got = AOR(c.user, c.host);
    // The streamed message is evaluated only on failure, so error() is not called on a successful
    // result.
    ASSERT_TRUE(got.has_value()) << c.user << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.user;
  }

  // The host "." passes as input but is empty once trailing dots are stripped, which is why
  // emptiness is tested on the canonical form. The escape errors quote the text from the bad "%"
  // on, so "a%2" reports "%2".
  struct {
    std::string_view user, host, want;
  } bad[] = {
      {"%zz", "h", "invalid address-of-record: user: invalid URL escape \"%zz\""},
      {"a%2", "h", "invalid address-of-record: user: invalid URL escape \"%2\""},
      {"", "h", "invalid address-of-record: empty user or host"},
      {"bob", "", "invalid address-of-record: empty user or host"},
      {"bob", ".", "invalid address-of-record: empty user or host"},
  };
  for (const auto& c : bad) {
    auto got = AOR(c.user, c.host);
    ASSERT_FALSE(got.has_value()) << c.user << "@" << c.host;
    // Checks that the sentinel can still be found through the wrapping, apart from the wording
    // checked next.
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidAOR));
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(RandomToken, Form) {
  // Repeated because a single token may happen to contain no "-" or "_", the two characters that
  // set the URL-safe alphabet apart.
  for (int i = 0; i < 20; ++i) {
    std::string id = NewID();
    // 16 bytes are 128 bits; at 6 bits a character that takes 22 characters without padding.
    // Likewise 32 bytes take 43.
    ASSERT_EQ(id.size(), 22u);
    EXPECT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << id;
  }
  EXPECT_EQ(RandomToken(32).size(), 43u);
  EXPECT_NE(NewID(), NewID());
}

}  // namespace
}  // namespace zuv::model
