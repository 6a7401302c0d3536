/*
 * Defines command-line flags, parses arguments into them and prints their usage. Each definition
 * ends in Var, which files a Flag under its name in formal_; Parse and Set then look the name up
 * there, hand the text to its Value and, on success, note the flag in actual_. Values made by the
 * set itself live in owned_, and callers hold references into them, so they see parsed results
 * directly. Flags must be defined before Parse, since an unknown name ends parsing with an error.
 */
#include "base/flag/flag.h"

#include <charconv>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "base/duration.h"
#include "base/fmt.h"
#include "base/panic.h"
#include "base/strconv.h"

namespace base::flag {

namespace {

const Error errParse = Error::New("parse error");
const Error errRange = Error::New("value out of range");

// The two reasons a number fails, as the flag messages name them.
Error numError(const Error& err) {
  if (Is(err, ErrRange)) return errRange;
  return errParse;
}

// Keeps v public so that the defining methods of FlagSet can return a reference to it. The Set
// methods below assign v only after a successful parse, so a bad value leaves the old one in
// place.
template <class T>
class Holder : public Value {
 public:
  explicit Holder(T def) : v(def) {}
  T v;
};

class StringValue : public Holder<std::string> {
 public:
  using Holder::Holder;
  std::string String() const override { return v; }
  Error Set(std::string_view s) override {
    v = s;
    return {};
  }
  std::string_view TypeName() const override { return "string"; }
};

// The empty type word makes the usage show "-v" alone, as no value argument is expected.
class BoolValue : public Holder<bool> {
 public:
  using Holder::Holder;
  std::string String() const override { return v ? "true" : "false"; }
  Error Set(std::string_view s) override {
    auto b = ParseBool(s);
    if (!b) return errParse;
    v = *b;
    return {};
  }
  bool IsBoolFlag() const override { return true; }
  std::string_view TypeName() const override { return ""; }
  std::string ZeroString() const override { return "false"; }
};

class IntValue : public Holder<int64_t> {
 public:
  using Holder::Holder;
  std::string String() const override { return Itoa(v); }
  Error Set(std::string_view s) override {
    // Base 0 lets the prefix decide, so "0x1f" gives 31. numError then tells a number that is too
    // large from one that is malformed.
    auto n = ParseInt(s, 0, 64);
    if (!n) return numError(n.error());
    v = *n;
    return {};
  }
  std::string_view TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }
};

class UintValue : public Holder<uint64_t> {
 public:
  using Holder::Holder;
  std::string String() const override { return Sprintf("%d", v); }
  Error Set(std::string_view s) override {
    auto n = ParseUint(s, 0, 64);
    if (!n) return numError(n.error());
    v = *n;
    return {};
  }
  std::string_view TypeName() const override { return "uint"; }
  std::string ZeroString() const override { return "0"; }
};

class FloatValue : public Holder<double> {
 public:
  using Holder::Holder;
  std::string String() const override { return FormatFloat(v, 'g', -1, 64); }
  Error Set(std::string_view s) override {
    auto f = ParseFloat(s);
    if (!f) return numError(f.error());
    v = *f;
    return {};
  }
  std::string_view TypeName() const override { return "float"; }
  std::string ZeroString() const override { return "0"; }
};

class DurationValue : public Holder<std::chrono::nanoseconds> {
 public:
  using Holder::Holder;
  std::string String() const override { return FormatDuration(v); }
  Error Set(std::string_view s) override {
    auto d = ParseDuration(s);
    // Unlike the numeric flags, a duration reports one reason for whatever made it fail.
    if (!d) return errParse;
    v = *d;
    return {};
  }
  std::string_view TypeName() const override { return "duration"; }
  std::string ZeroString() const override { return "0s"; }
};

// Stores nothing itself. String is empty and equals the inherited ZeroString, so the usage prints
// no default.
class FuncValue : public Value {
 public:
  FuncValue(std::function<Error(std::string_view)> fn, bool isBool)
      : fn_(std::move(fn)), bool_(isBool) {}
  std::string String() const override { return ""; }
  Error Set(std::string_view s) override { return fn_(s); }
  bool IsBoolFlag() const override { return bool_; }
  std::string_view TypeName() const override { return bool_ ? "" : "value"; }

 private:
  std::function<Error(std::string_view)> fn_;
  bool bool_;
};

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
FlagSet::~FlagSet() = default;

std::ostream& FlagSet::Output() const { return out_ ? *out_ : std::cerr; }

void FlagSet::Var(Value& v, std::string name, std::string usage) {
  // Parse strips the dashes and splits at "=", so a flag with such a name could not be reached
  // from the command line.
  if (name.starts_with('-') || name.find('=') != std::string::npos) {
    base::Panic("flag " + name + " begins with - or contains =");
  }
  if (formal_.contains(name)) {
    base::Panic((name_.empty() ? "" : name_ + " ") + "flag redefined: " + name);
  }
  // The default is recorded as text now, so the usage still shows it after the flag has been
  // changed. The name is copied here because the next line moves it into the key.
  Flag f{name, std::move(usage), &v, v.String()};
  formal_.emplace(std::move(name), std::move(f));
}

Value& FlagSet::own(std::unique_ptr<Value> v, std::string name, std::string usage) {
  // The reference is to the heap object, so it stays valid when the pointer moves into owned_ and
  // when that vector grows. The callers cast it back to the type they have just created.
  Value& ref = *v;
  owned_.push_back(std::move(v));
  Var(ref, std::move(name), std::move(usage));
  return ref;
}

std::string& FlagSet::String(std::string name, std::string def, std::string usage) {
  auto& v = own(std::make_unique<StringValue>(std::move(def)), std::move(name), std::move(usage));
  return static_cast<StringValue&>(v).v;
}
bool& FlagSet::Bool(std::string name, bool def, std::string usage) {
  auto& v = own(std::make_unique<BoolValue>(def), std::move(name), std::move(usage));
  return static_cast<BoolValue&>(v).v;
}
int64_t& FlagSet::Int(std::string name, int64_t def, std::string usage) {
  auto& v = own(std::make_unique<IntValue>(def), std::move(name), std::move(usage));
  return static_cast<IntValue&>(v).v;
}
uint64_t& FlagSet::Uint(std::string name, uint64_t def, std::string usage) {
  auto& v = own(std::make_unique<UintValue>(def), std::move(name), std::move(usage));
  return static_cast<UintValue&>(v).v;
}
double& FlagSet::Float64(std::string name, double def, std::string usage) {
  auto& v = own(std::make_unique<FloatValue>(def), std::move(name), std::move(usage));
  return static_cast<FloatValue&>(v).v;
}
std::chrono::nanoseconds& FlagSet::Duration(std::string name, std::chrono::nanoseconds def,
                                            std::string usage) {
  auto& v = own(std::make_unique<DurationValue>(def), std::move(name), std::move(usage));
  return static_cast<DurationValue&>(v).v;
}
void FlagSet::Func(std::string name, std::string usage, std::function<Error(std::string_view)> fn) {
  own(std::make_unique<FuncValue>(std::move(fn), false), std::move(name), std::move(usage));
}
void FlagSet::BoolFunc(std::string name, std::string usage,
                       std::function<Error(std::string_view)> fn) {
  own(std::make_unique<FuncValue>(std::move(fn), true), std::move(name), std::move(usage));
}

// The pointer leads into a map node, which later definitions do not move; actual_ relies on the
// same property.
const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// Returns the error of the Value as it is and prints nothing, unlike Parse. A failed value does
// not mark the flag as given.
Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Errorf("no such flag -%s", name);
  if (Error err = it->second.Val->Set(value)) return err;
  actual_[it->first] = &it->second;
  return {};
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.contains(name); }

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [_, f] : actual_) fn(*f);
}
void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [_, f] : formal_) fn(f);
}

void FlagSet::PrintDefaults() const {
  std::string out;
  for (const auto& [name, f] : formal_) {
    std::string line = "  -" + name;
    // A name in back quotes in the help text is the value's name.
    std::string usage = f.Usage;
    std::string typeName(f.Val->TypeName());
    // With "read `path` first" the type word becomes path and the text "read path first". A single
    // back quote without a partner is left as it stands.
    if (size_t i = usage.find('`'); i != std::string::npos) {
      if (size_t j = usage.find('`', i + 1); j != std::string::npos) {
        typeName = usage.substr(i + 1, j - i - 1);
        usage = usage.substr(0, i) + typeName + usage.substr(j + 1);
      }
    }
    if (!typeName.empty()) line += " " + typeName;
    // "  -" takes three bytes, so at most 4 means a one-byte name without a type word.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      line += c;
      // Indents the continuation lines of a help text to match its first line.
      if (c == '\n') line += "    \t";
    }
    if (f.DefValue != f.Val->ZeroString()) {
      // Only the built-in string flag is quoted; a caller's own Value prints its default bare,
      // whatever it holds.
      if (dynamic_cast<const StringValue*>(f.Val)) {
        line += Sprintf(" (default %q)", f.DefValue);
      } else {
        line += " (default " + f.DefValue + ")";
      }
    }
    out += line + "\n";
  }
  Output() << out;
}

void FlagSet::usage() const {
  if (Usage) {
    Usage();
    return;
  }
  Output() << (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  PrintDefaults();
}

// Prints the complaint before the usage, then returns the same text as a new error. Only the text
// survives, so Is does not find errParse or errRange in it.
Error FlagSet::failf(const std::string& msg) {
  Output() << msg << "\n";
  usage();
  return Error::New(msg);
}

// Works on its own copy of the arguments, so passing Args() back in is fine although args_ gets
// replaced. Flags set before a failure keep their new values, and actual_ is not cleared between
// calls.
Error FlagSet::Parse(std::vector<std::string> args) {
  parsed_ = true;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // An empty argument, a lone "-" or a plain word stops parsing and stays first in Args.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        // Steps over "--" so that it does not show up in Args.
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // "---x" loses two dashes and leaves "-x", which is refused. Here i has not advanced yet, so
    // Args starts with the bad argument itself; after the later failures it starts behind what was
    // consumed.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      return failf("bad flag syntax: " + s);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits: "-kv=a=b" gives name kv and value "a=b". "-n=" counts as having a
    // value, the empty one.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = formal_.find(name);
    Error err;
    if (it == formal_.end()) {
      args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      // Reached only when the name is undefined, so a program can define its own help or h flag.
      if (name == "help" || name == "h") {
        usage();
        return ErrHelp;
      }
      return failf("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    // A boolean flag does not look at the next argument: "-v false" sets v to true and then stops
    // at "false".
    if (f.Val->IsBoolFlag()) {
      if (hasValue) {
        if (Error e = f.Val->Set(value)) {
          err = Error::New(Sprintf("invalid boolean value %q for -%s: %s", value, name, e.Text()));
        }
      } else if (Error e = f.Val->Set("true")) {
        err = Error::New(Sprintf("invalid boolean flag %s: %s", name, e.Text()));
      }
    } else {
      // The next argument is taken even if it begins with a dash, so "-n -5" gives n the value -5.
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) {
        err = Error::New("flag needs an argument: -" + name);
      } else if (Error e = f.Val->Set(value)) {
        err = Error::New(Sprintf("invalid value %q for flag -%s: %s", value, name, e.Text()));
      }
    }
    if (err) {
      args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      return failf(err.Text());
    }
    // Reached only after a successful Set. A repeated flag is set again each time, so for the
    // plain value types the last one wins.
    actual_[it->first] = &f;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace base::flag
