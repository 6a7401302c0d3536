/*
 * Checks which push clients come out of a given CA file setting, and how a service's base URL
 * becomes its token URL. The first test reuses one Config and changes PushCAFile step by step:
 * left at its default, then a missing file, a file without a certificate, and a real one.
 */
#include "zuv/server/push_clients.h"

#include <gtest/gtest.h>

#include "zuv/server/internal.h"
#include "zuv/server/test_util.h"

namespace zuv::server {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(PushClients, CAFile) {
  TempDir dir;
  Config cfg = defaults();
  // The default settings are not an error: the call succeeds and leaves all three clients empty.
  auto none = pushClients(cfg);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->apns || none->fcm || none->web);

  cfg.PushCAFile = dir.file("missing.pem");
  auto missing = pushClients(cfg);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "server: ZUV_PUSH_CA_FILE: open " + cfg.PushCAFile + ": no such file or directory");

  cfg.PushCAFile = dir.file("empty.pem");
  writeFile(cfg.PushCAFile, "no certificates here\n");
  auto empty = pushClients(cfg);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "server: ZUV_PUSH_CA_FILE holds no PEM certificate");

  // ensureSelfSigned returns an error value, so false means that both files were written.
  ASSERT_FALSE(ensureSelfSigned(dir.file("ca.pem"), dir.file("ca.key"), "push.test",
                                std::chrono::system_clock::now()));
  cfg.PushCAFile = dir.file("ca.pem");
  auto ok = pushClients(cfg);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  ASSERT_TRUE(ok->apns && ok->fcm && ok->web);
  // APNs speaks HTTP/2 only; the others fall back to HTTP/1.1 where a service offers no more.
  EXPECT_TRUE(ok->apns->options().HTTP2Only);
  EXPECT_FALSE(ok->fcm->options().HTTP2Only || ok->web->options().HTTP2Only);
  for (const auto& c : {*ok->apns, *ok->fcm, *ok->web}) {
    EXPECT_TRUE(c.options().HealthChecks);
    EXPECT_TRUE(c.options().SystemRoots);
  }
}

TEST(PushClients, TokenURL) {
  EXPECT_EQ(fcmTokenURL(""), "");
  EXPECT_EQ(fcmTokenURL("https://fcm.test"), "https://fcm.test/token");
  EXPECT_EQ(fcmTokenURL("https://fcm.test/"), "https://fcm.test/token");
  // Just one trailing slash is dropped before "/token" is added, so the first of two slashes
  // stays.
  EXPECT_EQ(fcmTokenURL("https://fcm.test//"), "https://fcm.test//token");
}

}  // namespace
}  // namespace zuv::server
