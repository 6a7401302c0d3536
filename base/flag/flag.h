#pragma once

// Command-line flags with the conventions of Go's flag package:
//
//   base::flag::FlagSet fs("zuv serve");
//   fs.SetOutput(&err);
//   std::string& config = fs.String("config", "", "YAML configuration file");
//   if (base::Error e = fs.Parse(args)) ...   // ErrHelp, or the complaint already printed
//   fs.Args();                                // what follows the flags
//
// A flag is "-name" or "--name"; its value follows after "=" or as the next argument. A
// boolean flag is true when named alone and takes a value only after "=" ("-v=false").
// Parsing stops before the first argument that is not a flag (a lone "-" included) and after
// a lone "--". Integers are read in base 0 ("0x1f", "0o17", "017", "1_000"). "-h" and
// "-help", unless defined, print the usage and give ErrHelp. Any other failure prints its
// complaint and the usage on the output and is returned:
//   flag provided but not defined: -x
//   flag needs an argument: -n
//   invalid value "abc" for flag -n: parse error
//   invalid boolean value "maybe" for -v: parse error
//   bad flag syntax: ---x
// The usage is "Usage of <name>:" followed by every flag sorted by name: "  -name type" and,
// on the next line after four spaces and a tab, its help text and " (default v)" when the
// default is not the zero value (a text default in quotes). A one-letter boolean flag keeps
// its help on the same line after a tab. A name in back quotes in the help text replaces the
// type word.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::flag {

// Returned by Parse for -h or -help when no such flag is defined; the usage was printed.
inline const Error ErrHelp = Error::New("flag: help requested");

// The value of one flag.
class Value {
 public:
  virtual ~Value() = default;
  virtual std::string String() const = 0;
  [[nodiscard]] virtual Error Set(std::string_view s) = 0;
  // A boolean flag needs no value argument.
  virtual bool IsBoolFlag() const { return false; }
  // The type word of the usage ("string", "int", "duration", ...).
  virtual std::string_view TypeName() const { return "value"; }
  // String() of the type's zero value; a default equal to it is not printed.
  virtual std::string ZeroString() const { return ""; }
};

struct Flag {
  std::string Name;
  std::string Usage;
  Value* Val = nullptr;
  std::string DefValue;  // the default as text
};

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }
  // Where complaints and the usage go; standard error when unset.
  void SetOutput(std::ostream* out) { out_ = out; }
  std::ostream& Output() const;

  // Flags whose values the set keeps; the references stay valid for the set's life.
  std::string& String(std::string name, std::string def, std::string usage);
  bool& Bool(std::string name, bool def, std::string usage);
  int64_t& Int(std::string name, int64_t def, std::string usage);
  uint64_t& Uint(std::string name, uint64_t def, std::string usage);
  double& Float64(std::string name, double def, std::string usage);
  std::chrono::nanoseconds& Duration(std::string name, std::chrono::nanoseconds def,
                                     std::string usage);
  // A flag that calls fn with each value given.
  void Func(std::string name, std::string usage, std::function<Error(std::string_view)> fn);
  // A boolean-style flag (no value needed) that calls fn with "true" or the "=" value.
  void BoolFunc(std::string name, std::string usage, std::function<Error(std::string_view)> fn);
  // A flag of the caller's own value, which must outlive the set. Defining a name twice is a
  // programmer error (std::logic_error).
  void Var(Value& v, std::string name, std::string usage);

  // Parses the arguments (without the program or command name). May be called again, for
  // example on what Args left over.
  [[nodiscard]] Error Parse(std::vector<std::string> args);
  bool Parsed() const { return parsed_; }
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }

  const Flag* Lookup(std::string_view name) const;
  // Sets a flag as if given on the command line; "no such flag" when undefined.
  [[nodiscard]] Error Set(std::string_view name, std::string_view value);
  // True when the flag was given (by Parse or Set).
  bool IsSet(std::string_view name) const;
  // The flags given, sorted by name; every flag, sorted by name.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // The listing of the flags as described above.
  void PrintDefaults() const;
  // Replaces the usage printer (the default prints "Usage of <name>:" and the listing).
  std::function<void()> Usage;

 private:
  Error failf(const std::string& msg);
  void usage() const;
  Value& own(std::unique_ptr<Value> v, std::string name, std::string usage);

  std::string name_;
  std::ostream* out_ = nullptr;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, const Flag*, std::less<>> actual_;
  std::vector<std::unique_ptr<Value>> owned_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

}  // namespace base::flag
