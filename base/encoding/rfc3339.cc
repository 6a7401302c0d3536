/*
 * Writes time points as RFC 3339 text in UTC and parses such text back to a time point. Both
 * formatters split the time into a whole second and a fraction, and share PutDateTime for the 19
 * characters up to the seconds. Parsing is one pass from left to right: Parser holds the whole
 * input for messages and a shrinking view of what remains, and Run takes field after field from
 * its front. The fields are turned into a tick count only after the entire text has been accepted.
 */
#include "base/encoding/rfc3339.h"

#include <cstdint>
#include <limits>

namespace base {

namespace {

using std::chrono::system_clock;

// Only quoted in error messages; the order of fields is fixed in Parser::Run.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Writes "YYYY-MM-DDThh:mm:ss" for the whole second s into buf (19 bytes).
void PutDateTime(char* buf, std::chrono::sys_seconds s) {
  // Rounding down keeps the time of day between 0 and 86399 before 1970 too: one second before the
  // epoch falls on day -1 with 86399 left, which is 23:59:59.
  auto day = std::chrono::floor<std::chrono::days>(s);
  std::chrono::year_month_day ymd(day);
  int64_t tod = (s - day).count();
  auto put2 = [](char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  int y = static_cast<int>(ymd.year());
  // The year has room for four digits, so it must lie between 0 and 9999.
  put2(buf, static_cast<unsigned>(y / 100));
  put2(buf + 2, static_cast<unsigned>(y % 100));
  buf[4] = '-';
  put2(buf + 5, static_cast<unsigned>(ymd.month()));
  buf[7] = '-';
  put2(buf + 8, static_cast<unsigned>(ymd.day()));
  buf[10] = 'T';
  put2(buf + 11, static_cast<unsigned>(tod / 3600));
  buf[13] = ':';
  put2(buf + 14, static_cast<unsigned>(tod / 60 % 60));
  buf[16] = ':';
  put2(buf + 17, static_cast<unsigned>(tod % 60));
}

// The quoting of the time parser's errors: bytes below 0x20 or from 0x80 as \xNN, '"' and
// '\' escaped, the rest as it is.
std::string QuoteTime(std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up do not turn negative and look like control
  // characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// An index past the end counts as "not a digit", so callers can look ahead without checking the
// length.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Good for one Run, which uses up v_. It holds views and owns no text, so the input must outlive
// it.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in), v_(in) {}

  Result<system_clock::time_point> Run();

 private:
  Error CannotParse(std::string_view value_elem, std::string_view layout_elem) const {
    return Error::New("parsing time " + QuoteTime(in_) + " as " + QuoteTime(kLayout) +
                      ": cannot parse " + QuoteTime(value_elem) + " as " + QuoteTime(layout_elem));
  }
  Error Message(std::string_view msg) const {
    return Error::New("parsing time " + QuoteTime(in_) + std::string(msg));
  }
  Error OutOfRange(std::string_view what) const {
    return Message(": " + std::string(what) + " out of range");
  }

  // Takes the literal c.
  bool Literal(char c) {
    // On a mismatch v_ stays as it was, which lets the caller quote the text that did not fit.
    // Number keeps to the same rule.
    if (v_.empty() || v_[0] != c) return false;
    v_.remove_prefix(1);
    return true;
  }
  // Takes two digits, or (when one_ok) a single digit not followed by another.
  bool Number(int* out, bool one_ok) {
    if (!IsDigit(v_, 0)) return false;
    if (!IsDigit(v_, 1)) {
      if (!one_ok) return false;
      *out = v_[0] - '0';
      v_.remove_prefix(1);
      return true;
    }
    *out = (v_[0] - '0') * 10 + (v_[1] - '0');
    v_.remove_prefix(2);
    return true;
  }

  std::string_view in_;
  std::string_view v_;  // what is left to parse
};

Result<system_clock::time_point> Parser::Run() {
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0, offset = 0;
  int64_t nsec = 0;

  if (v_.size() < 4 || !IsDigit(v_, 0) || !IsDigit(v_, 1) || !IsDigit(v_, 2) || !IsDigit(v_, 3)) {
    return Unexpected(CannotParse(v_, "2006"));
  }
  year = (v_[0] - '0') * 1000 + (v_[1] - '0') * 100 + (v_[2] - '0') * 10 + (v_[3] - '0');
  v_.remove_prefix(4);

  if (!Literal('-')) return Unexpected(CannotParse(v_, "-"));
  if (!Number(&month, false)) return Unexpected(CannotParse(v_, "01"));
  if (month < 1 || month > 12) return Unexpected(OutOfRange("month"));
  if (!Literal('-')) return Unexpected(CannotParse(v_, "-"));
  if (!Number(&day, false)) return Unexpected(CannotParse(v_, "02"));
  // The day's range is not checked yet, because it depends on month and year. "2023-02-30Tx"
  // therefore fails on the hour, not on the day.
  if (!Literal('T')) return Unexpected(CannotParse(v_, "T"));
  // A one-digit hour is accepted, as in "T7:04:05"; the other fields need their full width.
  if (!Number(&hour, true)) return Unexpected(CannotParse(v_, "15"));
  if (hour >= 24) return Unexpected(OutOfRange("hour"));
  if (!Literal(':')) return Unexpected(CannotParse(v_, ":"));
  if (!Number(&min, false)) return Unexpected(CannotParse(v_, "04"));
  if (min >= 60) return Unexpected(OutOfRange("minute"));
  if (!Literal(':')) return Unexpected(CannotParse(v_, ":"));
  if (!Number(&sec, false)) return Unexpected(CannotParse(v_, "05"));
  if (sec >= 60) return Unexpected(OutOfRange("second"));

  // A separator without a digit after it is left in place and then fails as a zone: "05.Z" cannot
  // parse ".Z".
  if (v_.size() >= 2 && (v_[0] == '.' || v_[0] == ',') && IsDigit(v_, 1)) {
    size_t n = 2;
    while (IsDigit(v_, n)) n++;
    // n counts the separator as well. For ".5" used is 2, so nsec starts as 5 and is multiplied by
    // ten eight times to give 500000000. Digits after the ninth do not count but are still removed
    // from v_.
    size_t used = n < 10 ? n : 10;  // nine digits after the separator
    for (size_t i = 1; i < used; i++) nsec = nsec * 10 + (v_[i] - '0');
    for (size_t i = used; i < 10; i++) nsec *= 10;
    v_.remove_prefix(n);
  }

  if (!v_.empty() && v_[0] == 'Z') {
    v_.remove_prefix(1);
  } else {
    // Kept for the error messages, since v_ moves past the offset before its digits are checked.
    std::string_view hold = v_;
    if (v_.size() < 6 || v_[3] != ':') return Unexpected(CannotParse(hold, "Z07:00"));
    char sign = v_[0];
    std::string_view hh = v_.substr(1, 2), mm = v_.substr(4, 2);
    v_.remove_prefix(6);
    auto two = [](std::string_view s, int* out) {
      if (!IsDigit(s, 0) || !IsDigit(s, 1)) return false;
      *out = (s[0] - '0') * 10 + (s[1] - '0');
      return true;
    };
    int oh = 0, om = 0;
    // A failed pair leaves its number at 0, and the range checks run before ok is looked at.
    // "+25:xx" is thus reported as an hour out of range, not as unreadable.
    bool ok = two(hh, &oh) && two(mm, &om);
    // Offsets of 24 hours or 60 minutes are written by some; accept them.
    if (oh > 24) return Unexpected(OutOfRange("time zone offset hour"));
    if (om > 60) return Unexpected(OutOfRange("time zone offset minute"));
    if (!ok || (sign != '+' && sign != '-')) return Unexpected(CannotParse(hold, "Z07:00"));
    // "+05:30" becomes 19800 seconds. Subtracting it below turns local time into UTC, so 12:00
    // there is 06:30 UTC.
    offset = (oh * 60 + om) * 60;
    if (sign == '-') offset = -offset;
  }

  if (!v_.empty()) return Unexpected(Message(": extra text: " + QuoteTime(v_)));

  std::chrono::year_month_day ymd{std::chrono::year(year),
                                  std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows the month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
  if (day < 1 || !ymd.ok()) return Unexpected(Message(": day out of range"));

  // The day count is widened first, because the seconds of a distant year do not fit in 32 bits.
  int64_t secs =
      static_cast<int64_t>(std::chrono::sys_days(ymd).time_since_epoch().count()) * 86400 +
      hour * 3600 + min * 60 + sec - offset;
  using Rep = system_clock::duration::rep;
  // The clock's tick length depends on the platform, so the fraction is scaled to it; with
  // nanosecond ticks the divisor below is 1.
  constexpr int64_t kPerSecond = system_clock::period::den / system_clock::period::num;
  Rep ticks = 0;
  // With nanosecond ticks a year such as 9999 is valid text but does not fit in 64 bits. Before
  // 1970 the fraction is still added: 23:59:59.5 on the last day of 1969 is -1 s + 0.5 s.
  if (__builtin_mul_overflow(secs, kPerSecond, &ticks) ||
      __builtin_add_overflow(ticks, nsec / (1'000'000'000 / kPerSecond), &ticks)) {
    return Unexpected(Message(": time outside the supported range"));
  }
  return system_clock::time_point(system_clock::duration(ticks));
}

}  // namespace

std::string FormatRFC3339(system_clock::time_point t) {
  // Nineteen characters plus the "Z"; there is no terminating zero, so the length is passed on.
  char buf[20];
  PutDateTime(buf, std::chrono::floor<std::chrono::seconds>(t));
  buf[19] = 'Z';
  return std::string(buf, sizeof buf);
}

std::string FormatRFC3339Nano(system_clock::time_point t) {
  auto s = std::chrono::floor<std::chrono::seconds>(t);
  // Not negative even before 1970, because s was rounded down.
  int64_t frac = std::chrono::duration_cast<std::chrono::nanoseconds>(t - s).count();
  // The longest text is 19 characters, the ".", nine digits and the "Z".
  char buf[30];
  PutDateTime(buf, s);
  size_t n = 19;
  if (frac != 0) {
    buf[n++] = '.';
    char digits[9];
    // Filled from the right so that leading zeros are kept: 1500000 ns gives "001500000", which is
    // then cut to "0015".
    for (int i = 8; i >= 0; i--) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    // The trimming stops before the start because a non-zero fraction has at least one non-zero
    // digit.
    int len = 9;
    while (digits[len - 1] == '0') len--;
    for (int i = 0; i < len; i++) buf[n++] = digits[i];
  }
  buf[n++] = 'Z';
  return std::string(buf, n);
}

Result<system_clock::time_point> ParseRFC3339(std::string_view s) { return Parser(s).Run(); }

}  // namespace base
