#pragma once

// Printf-style formatting with Go's verbs, checked against the argument types at compile time.
//
//   base::Sprintf("%s has %d items", name, n)
//   base::Errorf("sqlite: %s: %w", op, err)     // keeps err as a cause: base::Is finds it
//
// Verbs: %v (natural form), %s, %d, %q (base::Quote), %o, %x, %X, %t, %w (Errorf only), %%.
// Flags: '-' (pad right), '0' (zero padding of numbers), '+' and ' ' (sign of numbers),
// '#' (0x / 0 prefix for %x %X %o); a decimal width after the flags.
//
// Argument kinds and their verbs:
//   strings (std::string, std::string_view, const char*)   %v %s %q %x %X
//   integers of every width (not plain char)                %v %d %o %x %X
//   bool                                                    %v %t
//   float, double (shortest digits, as Go's %v)             %v
//   base::Error (its text; success prints as Go's nil)      %v %s %q %x %X, %w in Errorf
//   std::chrono durations (Go's Duration.String)            %v %s %q %x %X
//   types with a String() member, enums with a String(e)    %v %s %q %x %X
// A verb that does not suit its argument, a missing or an extra argument is a compile error.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/strconv.h"

namespace base {

namespace fmt_internal {

enum class Kind : uint8_t {
  kString,
  kInt,
  kUint,
  kBool,
  kFloat,
  kError,
  kDuration,
  kStringer,
  kNone
};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasStringFunction = std::is_enum_v<T> && requires(const T& v) {
  { String(v) } -> std::convertible_to<std::string_view>;
};

template <class T>
consteval Kind KindOf() {
  if constexpr (std::is_same_v<T, bool>) {
    return Kind::kBool;
  } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, wchar_t> ||
                       std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
                       std::is_same_v<T, char32_t>) {
    return Kind::kNone;  // ambiguous: pass std::string_view(&c, 1) or an integer
  } else if constexpr (std::is_integral_v<T>) {
    return std::is_signed_v<T> ? Kind::kInt : Kind::kUint;
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return Kind::kFloat;
  } else if constexpr (std::is_same_v<T, Error>) {
    return Kind::kError;
  } else if constexpr (IsDuration<T>::value) {
    return Kind::kDuration;
  } else if constexpr (HasStringMethod<T> || HasStringFunction<T>) {
    return Kind::kStringer;
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
                       std::is_convertible_v<const T&, std::string_view>) {
    return Kind::kString;
  } else {
    return Kind::kNone;
  }
}

template <class T>
inline constexpr Kind kKindOf = KindOf<std::decay_t<T>>();

// What is wrong with a format, for its arguments.
enum class Fault : uint8_t {
  kNone,
  kDanglingPercent,
  kMissingArgument,
  kExtraArgument,
  kUnknownVerb,
  kUnformattableArgument,
  kVerbDoesNotSuitArgument,
  kWrapOutsideErrorf,
  kFlagDoesNotSuitVerb,
};

// Checks a format against the kinds of its arguments.
constexpr Fault CheckFormat(std::string_view f, const Kind* kinds, size_t n, bool errorf) {
  size_t arg = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    ++i;
    bool plus = false, sharp = false, space = false;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-' || c == '0') continue;
      if (c == '+') {
        plus = true;
      } else if (c == '#') {
        sharp = true;
      } else if (c == ' ') {
        space = true;
      } else {
        break;
      }
    }
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
    if (i >= f.size()) return Fault::kDanglingPercent;
    char verb = f[i];
    if (verb == '%') continue;
    if (arg >= n) return Fault::kMissingArgument;
    Kind k = kinds[arg++];
    bool numeric = k == Kind::kInt || k == Kind::kUint || k == Kind::kFloat;
    bool textual =
        k == Kind::kString || k == Kind::kError || k == Kind::kDuration || k == Kind::kStringer;
    bool integer = k == Kind::kInt || k == Kind::kUint;
    switch (verb) {
      case 'v':
        if (k == Kind::kNone) return Fault::kUnformattableArgument;
        break;
      case 's':
      case 'q':
        if (!textual) return Fault::kVerbDoesNotSuitArgument;
        break;
      case 'd':
        if (!integer) return Fault::kVerbDoesNotSuitArgument;
        break;
      case 'o':
        if (!integer) return Fault::kVerbDoesNotSuitArgument;
        break;
      case 'x':
      case 'X':
        if (!integer && !textual) return Fault::kVerbDoesNotSuitArgument;
        break;
      case 't':
        if (k != Kind::kBool) return Fault::kVerbDoesNotSuitArgument;
        break;
      case 'w':
        if (!errorf) return Fault::kWrapOutsideErrorf;
        if (k != Kind::kError) return Fault::kVerbDoesNotSuitArgument;
        break;
      default:
        return Fault::kUnknownVerb;
    }
    bool hexText = textual && (verb == 'x' || verb == 'X');
    if (plus && !numeric) return Fault::kFlagDoesNotSuitVerb;
    if (space && !numeric && !hexText) return Fault::kFlagDoesNotSuitVerb;
    if (sharp && verb != 'x' && verb != 'X' && verb != 'o') return Fault::kFlagDoesNotSuitVerb;
  }
  if (arg != n) return Fault::kExtraArgument;
  return Fault::kNone;
}

template <class... Args>
constexpr Fault Check(std::string_view f, bool errorf) {
  constexpr Kind kinds[] = {kKindOf<Args>..., Kind::kNone};
  return CheckFormat(f, kinds, sizeof...(Args), errorf);
}

// Not constexpr: reaching one in a constant evaluation makes the format a compile error
// whose note names the fault.
void format_ends_with_a_lone_percent();
void format_has_more_verbs_than_arguments();
void format_has_more_arguments_than_verbs();
void format_has_an_unknown_verb();
void format_argument_type_cannot_be_printed();
void format_verb_does_not_suit_the_argument_type();
void format_wrap_verb_is_only_for_Errorf();
void format_flag_does_not_suit_the_verb();

constexpr void Report(Fault f) {
  switch (f) {
    case Fault::kNone:
      break;
    case Fault::kDanglingPercent:
      format_ends_with_a_lone_percent();
      break;
    case Fault::kMissingArgument:
      format_has_more_verbs_than_arguments();
      break;
    case Fault::kExtraArgument:
      format_has_more_arguments_than_verbs();
      break;
    case Fault::kUnknownVerb:
      format_has_an_unknown_verb();
      break;
    case Fault::kUnformattableArgument:
      format_argument_type_cannot_be_printed();
      break;
    case Fault::kVerbDoesNotSuitArgument:
      format_verb_does_not_suit_the_argument_type();
      break;
    case Fault::kWrapOutsideErrorf:
      format_wrap_verb_is_only_for_Errorf();
      break;
    case Fault::kFlagDoesNotSuitVerb:
      format_flag_does_not_suit_the_verb();
      break;
  }
}

template <bool kErrorf, class... Args>
struct BasicFormat {
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval BasicFormat(const S& s) : str(s) {  // NOLINT: implicit like std::format_string
    Report(Check<Args...>(str, kErrorf));
  }
  std::string_view str;
};

// One argument, erased for the formatter in fmt.cc.
struct Arg {
  Kind kind = Kind::kNone;
  bool f32 = false;
  uint64_t bits = 0;  // integer, bool or nanoseconds
  double f = 0;
  std::string_view s;
  const void* p = nullptr;
  std::string (*str)(const void*) = nullptr;
};

// Nanoseconds of a duration, saturated at the int64 range as Go's Duration is.
template <class R, class P>
int64_t Nanos(const std::chrono::duration<R, P>& v) {
  long double ns = static_cast<long double>(v.count()) * P::num / P::den * 1e9L;
  if (ns != ns) return 0;
  if (ns > -9.2e18L && ns < 9.2e18L) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  }
  return ns > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

template <class T>
Arg MakeArg(const T& v) {
  using D = std::decay_t<T>;
  constexpr Kind k = kKindOf<T>;
  Arg a;
  a.kind = k;
  if constexpr (k == Kind::kBool || k == Kind::kInt || k == Kind::kUint) {
    a.bits = static_cast<uint64_t>(v);
  } else if constexpr (k == Kind::kFloat) {
    a.f = v;
    a.f32 = std::is_same_v<D, float>;
  } else if constexpr (k == Kind::kError) {
    a.p = &v;
  } else if constexpr (k == Kind::kDuration) {
    a.bits = static_cast<uint64_t>(Nanos(v));
  } else if constexpr (k == Kind::kStringer) {
    a.p = &v;
    if constexpr (HasStringMethod<D>) {
      a.str = [](const void* p) { return std::string(static_cast<const D*>(p)->String()); };
    } else {
      a.str = [](const void* p) { return std::string(String(*static_cast<const D*>(p))); };
    }
  } else if constexpr (k == Kind::kString) {
    if constexpr (std::is_pointer_v<D>) {
      const char* ptr = v;
      if (ptr != nullptr) a.s = std::string_view(ptr);
    } else {
      a.s = std::string_view(v);
    }
  }
  return a;
}

// Appends the formatted text to out; when causes is given, %w arguments are added to it.
void Format(std::string& out, std::string_view f, const Arg* args, size_t n,
            std::vector<Error>* causes);
Error MakeError(std::string text, std::vector<Error> causes);

}  // namespace fmt_internal

// The format string of Sprintf: a compile-time checked string.
template <class... Args>
using FormatString = fmt_internal::BasicFormat<false, std::type_identity_t<Args>...>;
// The format string of Errorf, where %w is allowed.
template <class... Args>
using ErrorFormatString = fmt_internal::BasicFormat<true, std::type_identity_t<Args>...>;

template <class... Args>
std::string Sprintf(FormatString<Args...> f, const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) == 0) {
    fmt_internal::Format(out, f.str, nullptr, 0, nullptr);
  } else {
    const fmt_internal::Arg a[] = {fmt_internal::MakeArg(args)...};
    fmt_internal::Format(out, f.str, a, sizeof...(Args), nullptr);
  }
  return out;
}

// Formats like Sprintf and makes an error of the text; each %w argument that is an error is
// kept as a cause, in order. Without a %w the error wraps nothing.
template <class... Args>
Error Errorf(ErrorFormatString<Args...> f, const Args&... args) {
  std::string out;
  std::vector<Error> causes;
  if constexpr (sizeof...(Args) == 0) {
    fmt_internal::Format(out, f.str, nullptr, 0, &causes);
  } else {
    const fmt_internal::Arg a[] = {fmt_internal::MakeArg(args)...};
    fmt_internal::Format(out, f.str, a, sizeof...(Args), &causes);
  }
  return fmt_internal::MakeError(std::move(out), std::move(causes));
}

}  // namespace base
