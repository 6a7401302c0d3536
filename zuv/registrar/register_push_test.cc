// Passthrough REGISTERs with push parameters, end to end: capability queries, Web Push
// (VAPID, a refused host), FCM and APNs refresh intervals, an upstream deleted while the PBX
// answered, and push parameters refused before anything reaches the PBX.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding/base64.h"
#include "zuv/registrar/harness_test.h"

namespace zuv::registrar {
namespace {

using namespace std::chrono_literals;
using testing::contact;
using testing::Harness;
using testing::header;
using testing::Script;

// Holds the bytes 4, 5, 6 and so on up to 68. No two are alike, so a key that was cut or reordered
// on its way into Feature-Caps would not match.
const model::Bytes kVAPID = [] {
  model::Bytes b(65);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i + 4);
  return b;
}();

// The leading semicolon lets a case append this to its expected Feature-Caps. The encoding is
// unpadded, so the 65 bytes give 87 characters with no "=" at the end.
std::string vapidCap() {
  return ";+sip.vapid=\"" + base::base64::RawURLEncoding.EncodeToString(kVAPID) + "\"";
}

// The text with "<purr>" replaced by purr.
std::string withPurr(std::string s, const std::string& purr) {
  // Replaces the first marker only; 6 is the length of "<purr>". Text without the marker comes
  // back unchanged, so cases that make no binding can go through here too.
  if (auto at = s.find("<purr>"); at != std::string::npos) s.replace(at, 6, purr);
  return s;
}

// Each case sends one REGISTER to a fresh harness and compares the answer, the number of requests
// relayed and the bindings kept. The case's own check then looks at logs, stored fields or the
// last relayed request.
TEST(RegisterPush, Answers) {
  struct Case {
    std::string name;
    std::string contact;
    std::function<void(Harness&)> setup;
    int status;
    std::string reason;
    std::string featureCaps;     // "<purr>" stands for the binding's PURR; empty: none
    std::string contactExpires;  // the app's Contact in the answer carries "expires=" this
    size_t relayed;
    size_t bindings;
    std::function<void(Harness&, const lumek::sip::Response&)> check;
    // Last in the struct so that a case can leave it out; only the hour-long FCM case sets it.
    std::string expires = "600";  // asked by the app
  };
  const std::string apnsParam = ";pn-param=TEAM.com.example.app.voip";
  // Percent-encoded because it is the value of a Contact parameter. The binding is expected to
  // hold the decoded URL as its call token.
  const std::string subscription = "https%3A%2F%2Fpush.example.com%2Fsub%2F1";
  auto webApp = [](Harness& t) {
    t.st->apps["web1"] = model::App{.ID = "web1",
                                    .TenantID = "t1",
                                    .Platform = model::Platform::kWeb,
                                    .VAPIDPublicKey = kVAPID};
    // The only push host allowed, so the case with a subscription at evil.example is refused
    // before anything is relayed.
    t.opts.WebPushHosts = pn::WebPushHosts{{"push.example.com"}};
  };
  auto androidApp = [](Harness& t) {
    t.st->apps["and1"] = model::App{.ID = "and1",
                                    .TenantID = "t1",
                                    .Platform = model::Platform::kAndroid,
                                    .FCMProjectID = "proj"};
  };
  // Clears the upstreams inside the PBX's answer, after the lookup and before the binding is
  // written. The test on the relayed count limits this to the first REGISTER; the one that undoes
  // it is simply granted.
  auto deleteUpstreamAtThePBX = [](Harness& t) {
    t.core->answer = [&t](const lumek::sip::Request& r) {
      if (t.relayed() == 1) t.st->upstreams.clear();  // deleted while the PBX answers
      return testing::granted(r, t.grant);
    };
  };
  // In a successful case the Contact shows 600 for a query, as asked, but 60 for a binding unless
  // the case sets another grant. A relayed count of 2 means the REGISTER plus the one that undoes
  // it.
  const std::vector<Case> cases = {
      {"an APNs capability query makes no binding", contact(";pn-provider=apns" + apnsParam),
       nullptr, 200, "", "*;+sip.pns=\"apns\"", "600", 1, 0,
       [](Harness& t, const lumek::sip::Response&) {
         // A binding fetch: no Contact of the app is registered at the PBX.
         EXPECT_EQ(t.lastRelayed("Contact"), "");
         EXPECT_EQ(t.logs.count("push capability query answered"), 1u);
       }},
      {"an FCM capability query needs no app", contact(";pn-provider=fcm;pn-param=proj;pn-prid="),
       nullptr, 200, "", "*;+sip.pns=\"fcm\"", "600", 1, 0},
      {"a Web Push capability query carries the VAPID key", contact(";pn-provider=webpush"), webApp,
       200, "", "*;+sip.pns=\"webpush\"" + vapidCap(), "600", 1, 0},
      {"a Web Push binding: no refresh interval, the VAPID key",
       contact(";pn-provider=webpush;pn-prid=" + subscription), webApp, 200, "",
       "*;+sip.pns=\"webpush\";+sip.pnspurr=\"<purr>\"" + vapidCap(), "60", 1, 1,
       [](Harness& t, const lumek::sip::Response&) {
         // The check runs only when the binding count matched, so front() has an element here.
         auto b = t.reg->Bindings().front();
         EXPECT_EQ(b.Platform, model::Platform::kWeb);
         EXPECT_EQ(b.AppID, "web1");
         EXPECT_EQ(b.CallToken, "https://push.example.com/sub/1");
       }},
      {"a Web Push subscription at a host not allowed",
       contact(";pn-provider=webpush;pn-prid=https%3A%2F%2Fevil.example%2Fsub"), webApp, 400,
       "Bad Push Parameters", "", "", 0, 0,
       [](Harness& t, const lumek::sip::Response& res) {
         EXPECT_EQ(header(res, "Warning"), "399 zuv \"push subscription host not allowed\"");
         // One warning per tenant per 10 minutes.
         EXPECT_EQ(t.send({contact(";pn-provider=webpush;pn-prid=https%3A%2F%2Fevil.example%2Fx"),
                           "Expires: 600"})
                       ->StatusCode,
                   400);
         // Two refusals have been answered by now, but only the first one logged.
         EXPECT_EQ(t.logs.count("push subscription host not allowed"), 1u);
       }},
      {"an FCM binding granted an hour refreshes 600 s ahead",
       contact(";pn-provider=fcm;pn-param=proj;pn-prid=fcm-token"),
       [=](Harness& t) {
         // The shared setup adds the app; the longer grant is this case's own. Both the asked and
         // the granted lifetime must be 3600 to get expires=3600.
         androidApp(t);
         t.grant = 3600;
       },
       200, "", "*;+sip.pns=\"fcm\";+sip.pnsreg=\"600\";+sip.pnspurr=\"<purr>\"", "3600", 1, 1,
       [](Harness& t, const lumek::sip::Response&) {
         auto b = t.reg->Bindings().front();
         EXPECT_EQ(b.Platform, model::Platform::kAndroid);
         EXPECT_EQ(b.AppID, "and1");
         EXPECT_EQ(b.CallToken, "fcm-token");
         // Half of 3600 is 1800, well above the 600 s lead, so nothing is cut.
         EXPECT_EQ(t.logs.count("refresh lead cut to half the granted lifetime"), 0u);
       },
       "3600"},
      {"an APNs binding granted a minute refreshes at half of it, and says so",
       contact(";pn-provider=apns;pn-prid=voip-1" + apnsParam), nullptr, 200, "",
       "*;+sip.pns=\"apns\";+sip.pnsreg=\"30\";+sip.pnspurr=\"<purr>\"", "60", 1, 1,
       [](Harness& t, const lumek::sip::Response&) {
         auto lines = t.logs.with("refresh lead cut to half the granted lifetime");
         // Stops this check when the line is missing, since lines[0] would then be out of range.
         ASSERT_EQ(lines.size(), 1u);
         // The platform wants 120 s, but only 60 s were granted, so the lead becomes 60 / 2 = 30,
         // the sip.pnsreg value expected above.
         EXPECT_EQ(lines[0].attrs["platform_lead"], "120");
         EXPECT_EQ(lines[0].attrs["granted"], "60");
       }},
      {"the upstream deleted while the PBX answered",
       contact(";pn-provider=apns;pn-prid=voip-1" + apnsParam), deleteUpstreamAtThePBX, 404,
       "Not Found", "", "", 2, 0,
       [](Harness& t, const lumek::sip::Response&) {
         EXPECT_EQ(t.lastRelayed("Expires"), "0");  // undone at the PBX
         EXPECT_TRUE(t.st->bindings.empty());
         EXPECT_EQ(t.logs.count("upstream deleted during the registration"), 1u);
       }},
      {"the store reports the upstream gone when the binding is written",
       contact(";pn-provider=apns;pn-prid=voip-1" + apnsParam),
       [](Harness& t) { t.st->putErr = store::ErrUpstreamNotExist; }, 404, "Not Found", "", "", 2,
       0,
       [](Harness& t, const lumek::sip::Response&) { EXPECT_EQ(t.lastRelayed("Expires"), "0"); }},
      {"a push token of 60 KB",
       contact(";pn-provider=fcm;pn-param=proj;pn-prid=" + std::string(60 * 1024, 't')), androidApp,
       400, "Bad Push Parameters", "", "", 0, 0},
      {"a push token holding NUL, CR and LF",
       contact(";pn-provider=apns;pn-prid=voip%00%0d%0a" + apnsParam), nullptr, 400,
       "Bad Push Parameters", "", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    t.init();
    if (c.setup) c.setup(t);
    // Starts only after the setup, so that the case's apps, options and PBX answers are in place
    // first.
    t.start();
    auto res = t.send({c.contact, "Expires: " + c.expires});
    // Not an ASSERT: finish() below must run even when no answer came.
    EXPECT_TRUE(res);
    if (res) {
      EXPECT_EQ(res->StatusCode, c.status);
      if (!c.reason.empty()) EXPECT_EQ(res->Reason, c.reason);
      EXPECT_EQ(t.relayed(), c.relayed);
      EXPECT_EQ(t.reg->Count(), c.bindings);
      // The PURR is made during the registration, so the expected header can be completed only
      // now.
      std::string purr = t.reg->Count() ? t.reg->Bindings().front().PURR : "";
      EXPECT_EQ(header(*res, "Feature-Caps"), withPurr(c.featureCaps, purr));
      if (!c.contactExpires.empty()) {
        EXPECT_THAT(header(*res, "Contact"), ::testing::HasSubstr(";expires=" + c.contactExpires));
      }
      // Count() reads the registrar's cache; this looks at the store, where a refused registration
      // must leave nothing either.
      if (c.bindings == 0) EXPECT_TRUE(t.st->bindings.empty());
      if (c.check && t.reg->Count() == c.bindings) c.check(t, *res);
    }
    t.finish();
  }
}

}  // namespace
}  // namespace zuv::registrar
