#pragma once

// Conversions between numbers and text with Go's strconv rules and error texts.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The sentinels of failed number parsing, wrapped by every parse error.
inline const Error ErrSyntax = Error::New("invalid syntax");
inline const Error ErrRange = Error::New("value out of range");

// Detail of a parse error (base::As<NumError>): the function ("ParseInt", "ParseUint",
// "Atoi", "ParseBool"), the input, and the reason (ErrSyntax, ErrRange or another error).
// The error's text is `strconv.<Func>: parsing "<Num quoted>": <Err text>`.
struct NumError {
  std::string Func;
  std::string Num;
  Error Err;
};

// Parses an integer in the given base (2 to 36, or 0: the prefix decides: "0x", "0o", "0b",
// a leading "0" for octal, else decimal; only base 0 allows '_' between digits) with an
// optional sign, and checks it fits in bitSize bits (0 means 64).
Result<int64_t> ParseInt(std::string_view s, int base, int bitSize);
// As ParseInt without a sign.
Result<uint64_t> ParseUint(std::string_view s, int base, int bitSize);
// ParseInt(s, 10, 64), reporting errors as "strconv.Atoi".
Result<int64_t> Atoi(std::string_view s);
// Accepts 1 t T TRUE true True and 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);
// Parses a 64-bit float as Go's strconv.ParseFloat(s, 64): a decimal mantissa with an
// optional exponent, a hexadecimal one ("0x1.8p3", the "p" exponent required), "inf",
// "infinity" or "nan" in any case, each with an optional sign. Too large a value fails with
// ErrRange; too small a one gives 0. Errors are reported as "strconv.ParseFloat".
Result<double> ParseFloat(std::string_view s);

// Decimal text of an integer.
std::string Itoa(int64_t v);

// Formats f as Go's strconv.FormatFloat: fmt is 'e' (-d.dddde±dd), 'f' (-ddd.dddd) or 'g'
// ('e' for large exponents, else 'f'); prec is the number of digits after the point ('e',
// 'f') or of significant digits ('g'), and -1 gives the fewest digits that read back as the
// same value; bitSize is 32 (f is a float) or 64.
std::string FormatFloat(double f, char fmt, int prec, int bitSize);

// s in double quotes with Go's escapes (strconv.Quote): \" \\ \a \b \f \n \r \t \v, other
// control bytes as \xNN, invalid UTF-8 bytes as \xNN, printable runes as they are, others as
// \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);

}  // namespace base
