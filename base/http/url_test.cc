/*
 * A table of URLs goes through ParseURL one by one. Each row gives either the exact error text or
 * the host and user-info flag of the parsed result.
 */
#include <gtest/gtest.h>

#include "base/http/client.h"

namespace base::http {
namespace {

TEST(ParseURL, RefusesWhatLibcurlAloneWouldSend) {
  struct {
    const char* url;
    const char* err;  // empty: accepted
    const char* host;
    bool userInfo;
  } cases[] = {
      {"https://h.example:8443/j?x=%41", "", "h.example:8443", false},
      {"http://[::1]:8080/api", "", "[::1]:8080", false},
      {"https://u@h/j", "", "h", true},
      {"https://:pw@h/j", "", "h", true},
      {"https://@h/j", "", "h", true},
      {"https://h/j@k", "", "h", false},
      {"https://host:abc/j",
       "http: invalid URL: Port number was not a decimal number between 0 "
       "and 65535",
       "", false},
      // libcurl takes the first path segment as the host here.
      {"http:///api", "http: invalid URL: no host", "", false},
      {"https:///j", "http: invalid URL: no host", "", false},
      // libcurl sends these as they stand.
      {"https://h/%zz", "http: invalid URL: malformed % escape", "", false},
      {"https://h/a%2", "http: invalid URL: malformed % escape", "", false},
      {"https://h/j?q=%", "http: invalid URL: malformed % escape", "", false},
      {"https://ho%zzst/j", "http: invalid URL: malformed % escape", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseURL(c.url);
    // A refused row stops here, as a failed result has no host to compare. A failed ASSERT ends
    // the whole test, so later rows do not run.
    if (*c.err) {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->HasUserInfo, c.userInfo);
  }
}

}  // namespace
}  // namespace base::http
