/*
 * Checks the helpers and error values that the push senders share by feeding them fixed inputs and
 * comparing results; no case contacts a provider. Time is passed in as one constant instant, so
 * date and lifetime results do not depend on the machine's clock. Tables cover the input variants,
 * and rows sit on both sides of the limits so that an off-by-one shows up. The tests share nothing
 * but that constant, so they can run in any order.
 */
#include "zuv/push/push.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fmt.h"

namespace zuv::push {
namespace {

using namespace std::chrono_literals;

// 2024-01-01T00:00:00Z
const model::Time kNow{std::chrono::seconds(1704067200)};

// Dates are measured from kNow, which is midnight on 1 January 2024. The leap-day row therefore
// expects 31 days to reach 1 February and 28 more to reach the 29th, 59 in all.
TEST(ParseRetryAfter, Table) {
  struct Case {
    std::string in;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"120", 120s},
      {"+7", 7s},
      {"0", 0s},
      {"-5", 0s},
      {"-99999999999999999999999", 0s},
      {"999999", 86400s},
      {"86400", 86400s},
      {"99999999999999999999999999", 86400s},  // past the 64-bit range
      {"", 0s},
      {"soon", 0s},
      {"12s", 0s},
      {" 5", 0s},
      {"+", 0s},
      {"Mon, 01 Jan 2024 00:00:30 GMT", 30s},       // IMF-fixdate
      {"Monday, 01-Jan-24 00:01:00 GMT", 60s},      // RFC 850
      {"Mon Jan  1 00:00:45 2024", 45s},            // asctime, day padded with a blank
      {"Wed Jan 10 00:00:00 2024", 9 * 24h},        // asctime, two-digit day
      {"Sun, 31 Dec 2023 23:59:00 GMT", 0s},        // past
      {"Mon, 01 Jan 2024 00:00:00 GMT", 0s},        // now
      {"Mon, 01 Jan 2024 00:00:30 UTC", 0s},        // not GMT
      {"Mon, 32 Jan 2024 00:00:30 GMT", 0s},        // no such day
      {"Thu, 29 Feb 2024 00:00:00 GMT", 59 * 24h},  // leap day
      {"Thu, 29 Feb 2025 00:00:00 GMT", 0s},        // not a leap year
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.in, kNow), c.want) << c.in;
  }
}

TEST(TrimCallerFields, Limits) {
  const std::string e3 = "\xc3\xa9";  // é, two bytes, one character
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte é and the
  // three-byte ellipsis each count as one.
  auto chars = [](const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xc0) != 0x80;
    return n;
  };
  struct Case {
    std::string display;
    std::string wantDisplay;
  } cases[] = {
      {std::string(128, 'a'), std::string(128, 'a')},
      {std::string(129, 'a'), std::string(127, 'a') + "\u2026"},
      {std::string(200, 'a'), std::string(127, 'a') + "\u2026"},
  };
  // With a limit of 128, the 129-character text keeps 127 characters and the ellipsis takes the
  // last place, so the result is again exactly 128 long.
  for (const auto& c : cases) {
    Event e = TrimCallerFields(Event{.FromDisplay = c.display});
    EXPECT_EQ(e.FromDisplay, c.wantDisplay);
  }
  // Multi-byte characters count as one each and are never split.
  std::string many;
  // 130 characters here are 260 bytes, so a cut that counted bytes would end at a different place
  // than one that counts characters.
  for (int i = 0; i < 130; ++i) many += e3;
  Event e = TrimCallerFields(Event{.FromDisplay = many});
  EXPECT_EQ(chars(e.FromDisplay), 128u);
  std::string want;
  for (int i = 0; i < 127; ++i) want += e3;
  EXPECT_EQ(e.FromDisplay, want + "\u2026");
  // Invalid bytes count as one character each.
  e = TrimCallerFields(Event{.CallStr = std::string(65, '\xff')});
  EXPECT_EQ(e.CallStr, std::string(63, '\xff') + "\u2026");

  // FromURI is one character over its limit, while ToAOR and CallStr are exactly at theirs and
  // must come back unchanged.
  Event all{.Type = model::EventType::kCall,
            .CallID = std::string(300, 'c'),
            .FromURI = std::string(257, 'u'),
            .FromDisplay = "Bob",
            .ToAOR = std::string(256, 't'),
            .CallStr = std::string(64, 's')};
  Event got = TrimCallerFields(all);
  EXPECT_EQ(got.FromURI, std::string(255, 'u') + "\u2026");
  EXPECT_EQ(got.ToAOR, all.ToAOR);
  EXPECT_EQ(got.CallStr, all.CallStr);
  EXPECT_EQ(got.FromDisplay, "Bob");
  EXPECT_EQ(got.CallID, all.CallID);  // not a caller field
  EXPECT_TRUE(HasCallerFields(got));
  EXPECT_FALSE(HasCallerFields(WithoutCallerFields(got)));
  EXPECT_EQ(WithoutCallerFields(got).CallID, all.CallID);
}

// Replacing "abc" first would turn "abcdef" into "<redacted>def" and leave part of the longer
// token readable. The binding without tokens matters too: an empty search text matches at every
// position, so it has to be skipped.
TEST(RedactTokens, Table) {
  model::Binding prefix{.CallToken = "abc", .RemoteToken = "abcdef"};
  model::Binding other{.CallToken = "zzz"};
  model::Binding none{};
  struct Case {
    std::string text;
    std::vector<model::Binding> bindings;
    std::string want;
  } cases[] = {
      // The longer token goes first, so the one it contains does not split it.
      {"abcdef abc", {prefix}, "<redacted> <redacted>"},
      {"token abc and zzz", {prefix, other}, "token <redacted> and <redacted>"},
      {"abcabc", {prefix}, "<redacted><redacted>"},
      {"nothing here", {prefix}, "nothing here"},
      {"abc", {none}, "abc"},
      {"abc", {}, "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactTokens(c.text, c.bindings), c.want) << c.text;
  }
}

// A result without an error has nothing to retry, and a dead token rules out a retry even with a
// 500. The last two rows have no status at all, so the error alone decides.
TEST(Result, Retryable) {
  base::Error some = base::Error::New("provider said no");
  struct Case {
    Result r;
    bool want;
  } cases[] = {
      {Result{}, false},
      {Result{.StatusCode = 429, .Err = some}, true},
      {Result{.StatusCode = 503, .Err = some}, true},
      {Result{.StatusCode = 400, .Err = some}, false},
      {Result{.StatusCode = 404, .Err = some}, false},
      {Result{.StatusCode = 500, .DeadToken = TokenKind::TokenCall, .Err = some}, false},
      {Result{.Err = base::Errorf("web: %w", ErrSkipped)}, false},
      {Result{.Err = ErrRefused}, false},
      {Result{.Err = errQueueFull}, true},
      {Result{.Err = NewTransportError("apns", some)}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.Retryable(), c.want) << c.r.Err.Text();
  EXPECT_EQ((Result{.StatusCode = 410}).DeadReason(), "provider 410");
}

TEST(Vocabulary, ErrorsAndKinds) {
  EXPECT_EQ(String(static_cast<TokenKind>(5)), "none");
  EXPECT_EQ(String(TokenKind::TokenRemote), "remote");
  // Every test for the app back-off also catches the device back-off; the texts differ.
  EXPECT_TRUE(base::Is(deviceBackoff, errAppBackoff));
  // Wrapping works in one direction only: code that asks for the device back-off must not match an
  // app-wide one.
  EXPECT_FALSE(base::Is(errAppBackoff, deviceBackoff));
  EXPECT_EQ(deviceBackoff.Text(), "push: device in backoff");

  base::Error cause = base::Error::New("connection refused");
  base::Error t = NewTransportError("fcm", cause);
  EXPECT_EQ(t.Text(), "fcm: connection refused");
  ASSERT_NE(base::As<TransportError>(t), nullptr);
  EXPECT_TRUE(base::Is(t, cause));
  EXPECT_TRUE(base::As<TransportError>(base::Errorf("wrapped: %w", t)));

  // 300.7 s is cut to 300. 0.4 s is cut to 0 and then raised to the minimum of 1, as is the expiry
  // 10 s in the past.
  Event e{.Expires = kNow + 300700ms};
  EXPECT_EQ(e.Lifetime(kNow), std::optional(std::chrono::seconds(300)));
  e.Expires = kNow + 400ms;
  EXPECT_EQ(e.Lifetime(kNow), std::optional(std::chrono::seconds(1)));
  e.Expires = kNow - 10s;
  EXPECT_EQ(e.Lifetime(kNow), std::optional(std::chrono::seconds(1)));
  EXPECT_EQ(Event{}.Lifetime(kNow), std::nullopt);

  auto o = NewTransport("/etc/ca.pem");
  EXPECT_EQ(o.CAFile, "/etc/ca.pem");
  EXPECT_FALSE(o.SystemRoots);
  EXPECT_EQ(o.PingInterval, 30s);
  EXPECT_EQ(o.DeadPeerTimeout, 15s);
  EXPECT_TRUE(o.HealthChecks);
  EXPECT_TRUE(NewTransport().SystemRoots);
}

}  // namespace
}  // namespace zuv::push
