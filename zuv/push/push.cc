#include "zuv/push/push.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <vector>

#include "base/fmt.h"
#include "base/strings.h"

namespace zuv::push {

using namespace std::chrono_literals;

std::optional<std::chrono::seconds> Event::Lifetime(model::Time now) const {
  if (Expires == model::Time{}) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::seconds>(Expires - now);
  return std::max(left, std::chrono::seconds(1));
}

std::string_view String(TokenKind k) {
  switch (k) {
    case TokenKind::TokenCall:
      return "call";
    case TokenKind::TokenRemote:
      return "remote";
    default:
      return "none";
  }
}

std::string Result::DeadReason() const { return base::Sprintf("provider %d", StatusCode); }

bool Result::Retryable() const {
  if (!Err) return false;
  if (TokenDead()) return false;
  if (base::Is(Err, ErrSkipped) || base::Is(Err, ErrRefused)) return false;
  if (StatusCode != 0) return StatusCode == 429 || StatusCode >= 500;
  return true;
}

base::Error NewTransportError(std::string_view provider, const base::Error& cause) {
  base::Error inner = base::Errorf("%s: %w", provider, cause);
  return base::Error::WithDetail(inner.Text(), TransportError{inner}, {inner});
}

namespace {

constexpr int64_t kMaxRetryAfterSeconds = 86400;

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads exactly n digits at s[*i].
bool digits(std::string_view s, size_t* i, size_t n, int* out) {
  if (*i + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[*i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *i += n;
  *out = v;
  return true;
}

bool literal(std::string_view s, size_t* i, std::string_view lit) {
  if (s.substr(*i, lit.size()) != lit) return false;
  *i += lit.size();
  return true;
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

template <size_t N>
bool word(std::string_view s, size_t* i, const std::array<std::string_view, N>& words, int* out) {
  for (size_t k = 0; k < N; ++k) {
    if (s.substr(*i, words[k].size()) == words[k]) {
      *i += words[k].size();
      *out = static_cast<int>(k);
      return true;
    }
  }
  return false;
}

bool clockTime(std::string_view s, size_t* i, std::tm* tm) {
  return digits(s, i, 2, &tm->tm_hour) && literal(s, i, ":") && digits(s, i, 2, &tm->tm_min) &&
         literal(s, i, ":") && digits(s, i, 2, &tm->tm_sec);
}

// The three date forms HTTP/1.1 allows, all in GMT.
std::optional<model::Time> parseHTTPDate(std::string_view s) {
  std::tm tm{};
  int day = 0, ignored = 0;
  size_t i = 0;
  bool ok = false;
  if (s.size() > 3 && s[3] == ',') {  // Sun, 06 Nov 1994 08:49:37 GMT
    ok = word(s, &i, kDays, &ignored) && literal(s, &i, ", ") && digits(s, &i, 2, &day) &&
         literal(s, &i, " ") && word(s, &i, kMonths, &tm.tm_mon) && literal(s, &i, " ") &&
         digits(s, &i, 4, &tm.tm_year) && literal(s, &i, " ") && clockTime(s, &i, &tm) &&
         literal(s, &i, " GMT") && i == s.size();
    tm.tm_year -= 1900;
  } else if (s.find(',') != std::string_view::npos) {  // Sunday, 06-Nov-94 08:49:37 GMT
    ok = word(s, &i, kLongDays, &ignored) && literal(s, &i, ", ") && digits(s, &i, 2, &day) &&
         literal(s, &i, "-") && word(s, &i, kMonths, &tm.tm_mon) && literal(s, &i, "-") &&
         digits(s, &i, 2, &tm.tm_year) && literal(s, &i, " ") && clockTime(s, &i, &tm) &&
         literal(s, &i, " GMT") && i == s.size();
    if (tm.tm_year < 69) tm.tm_year += 100;  // two-digit years 69-99 are the 1900s
  } else {                                   // Sun Nov  6 08:49:37 1994
    ok = word(s, &i, kDays, &ignored) && literal(s, &i, " ") && word(s, &i, kMonths, &tm.tm_mon) &&
         literal(s, &i, " ");
    if (ok && i < s.size() && s[i] == ' ') {
      ++i;
      ok = digits(s, &i, 1, &day);
    } else {
      ok = ok && digits(s, &i, 2, &day);
    }
    ok = ok && literal(s, &i, " ") && clockTime(s, &i, &tm) && literal(s, &i, " ") &&
         digits(s, &i, 4, &tm.tm_year) && i == s.size();
    tm.tm_year -= 1900;
  }
  if (!ok) return std::nullopt;
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day < 1 || day > kMonthDays[tm.tm_mon] || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 59) {
    return std::nullopt;
  }
  tm.tm_mday = day;
  std::tm check = tm;
  time_t t = timegm(&tm);
  if (tm.tm_mday != check.tm_mday) return std::nullopt;  // 29 February of a common year
  return model::Time(std::chrono::seconds(t));
}

}  // namespace

std::chrono::nanoseconds ParseRetryAfter(std::string_view value, model::Time now) {
  std::string_view digitsPart = value;
  bool negative = false;
  if (!digitsPart.empty() && (digitsPart[0] == '+' || digitsPart[0] == '-')) {
    negative = digitsPart[0] == '-';
    digitsPart.remove_prefix(1);
  }
  if (allDigits(digitsPart)) {
    if (negative) return 0s;
    // Past 86400 the exact value no longer matters, so long inputs saturate, never overflow.
    int64_t n = 0;
    for (char c : digitsPart) {
      n = n * 10 + (c - '0');
      if (n > kMaxRetryAfterSeconds) return std::chrono::seconds(kMaxRetryAfterSeconds);
    }
    return std::chrono::seconds(n);
  }
  auto at = parseHTTPDate(value);
  if (!at || *at <= now) return 0s;
  return *at - now;
}

base::http::Options NewTransport(std::optional<std::string> caFile) {
  base::http::Options o;
  o.Timeout = 10s;
  o.PingInterval = 30s;
  o.DeadPeerTimeout = 15s;
  o.HealthChecks = true;
  if (caFile) {
    o.CAFile = std::move(*caFile);
    o.SystemRoots = false;
  }
  return o;
}

namespace {

// Cuts s to limit characters (an invalid byte counts as one), the last one being "…".
void trimField(std::string& s, size_t limit) {
  size_t count = 0, cut = 0;
  std::string_view rest = s;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t w = std::max<size_t>(base::DecodeRune(rest.substr(pos)).width, 1);
    ++count;
    if (count == limit) cut = pos;  // where the ellipsis goes if the field is too long
    pos += w;
    if (count > limit) {
      s.resize(cut);
      s += "\u2026";
      return;
    }
  }
}

}  // namespace

Event TrimCallerFields(Event e) {
  trimField(e.FromDisplay, 128);
  trimField(e.FromURI, 256);
  trimField(e.ToAOR, 256);
  trimField(e.CallStr, 64);
  return e;
}

bool HasCallerFields(const Event& e) {
  return !e.FromURI.empty() || !e.FromDisplay.empty() || !e.ToAOR.empty() || !e.CallStr.empty();
}

Event WithoutCallerFields(Event e) {
  e.FromURI.clear();
  e.FromDisplay.clear();
  e.ToAOR.clear();
  e.CallStr.clear();
  return e;
}

std::string RedactTokens(std::string_view text, std::span<const model::Binding> bindings) {
  std::vector<std::string_view> tokens;
  for (const auto& b : bindings) {
    if (!b.CallToken.empty()) tokens.push_back(b.CallToken);
    if (!b.RemoteToken.empty()) tokens.push_back(b.RemoteToken);
  }
  // Longest first; tokens of one length keep their list order.
  std::vector<size_t> order(tokens.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return tokens[a].size() != tokens[b].size() ? tokens[a].size() > tokens[b].size() : a < b;
  });
  std::string out(text);
  for (size_t i : order) {
    std::string_view tok = tokens[i];
    std::string next;
    size_t from = 0;
    for (size_t at; (at = out.find(tok, from)) != std::string::npos; from = at + tok.size()) {
      next.append(out, from, at - from);
      next += "<redacted>";
    }
    if (from == 0) continue;
    next.append(out, from);
    out = std::move(next);
  }
  return out;
}

}  // namespace zuv::push
