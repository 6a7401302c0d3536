/*
 * These tests register flags on a FlagSet, run Parse over argument lists and compare the bound
 * values, the arguments left over, the error text and what was printed. Registration returns a
 * reference, and a later Parse writes through it, so the checks read plain variables. A set keeps
 * its values and its record of given flags from one Parse to the next, so the table cases each
 * build a fresh Set, while the last test reuses one set on purpose.
 */
#include "base/flag/flag.h"

#include <gtest/gtest.h>

#include <sstream>

namespace base::flag {
namespace {

using namespace std::chrono_literals;

// Declaration order matters: fs must exist before the references bound from it, and out is
// declared first so that it outlives the set that holds its address.
struct Set {
  std::ostringstream out;
  FlagSet fs{"zuv test"};
  std::string& s = fs.String("s", "", "a text");
  bool& v = fs.Bool("v", false, "verbose");
  int64_t& n = fs.Int("n", 0, "a count");
  double& f = fs.Float64("f", 0, "a rate");
  std::chrono::nanoseconds& d = fs.Duration("d", 0s, "a wait");
  Set() { fs.SetOutput(&out); }
};

TEST(FlagSet, ParsesGoForms) {
  struct Case {
    std::vector<std::string> args;
    std::string s;
    bool v;
    int64_t n;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-s", "x", "--n=3"}, "x", false, 3, {}},
      {{"--s=a=b", "-v"}, "a=b", true, 0, {}},
      {{"-v", "false"}, "", true, 0, {"false"}},  // a bool takes a value only after =
      {{"-v=false", "-n", "0x1f"}, "", false, 31, {}},
      {{"-n=017"}, "", false, 15, {}},
      {{"-n=1_000"}, "", false, 1000, {}},
      {{"-n", "-5"}, "", false, -5, {}},
      {{"-s", "-v"}, "-v", false, 0, {}},  // the next argument is the value, whatever it is
      {{"pos", "-v"}, "", false, 0, {"pos", "-v"}},
      {{"-v", "-", "-n=1"}, "", true, 0, {"-", "-n=1"}},
      {{"-v", "--", "-n=1"}, "", true, 0, {"-n=1"}},
      {{"-s="}, "", false, 0, {}},
  };
  for (const auto& c : cases) {
    Set t;
    // Parse returns an Error that tests true on failure, and the captured output is added to
    // explain an unexpected one.
    ASSERT_FALSE(t.fs.Parse(c.args)) << t.out.str();
    EXPECT_EQ(t.s, c.s);
    EXPECT_EQ(t.v, c.v);
    EXPECT_EQ(t.n, c.n);
    // Parsing stops at the first argument that is not a flag. A lone "-" stays in the rest, while
    // "--" is consumed.
    EXPECT_EQ(t.fs.Args(), c.rest);
    EXPECT_EQ(t.out.str(), "");
  }
  Set t;
  ASSERT_FALSE(t.fs.Parse({"-f", "2.5", "-d", "1m30s"}));
  EXPECT_EQ(t.f, 2.5);
  EXPECT_EQ(t.d, 90s);
  // IsSet reports whether the flag was given, not whether its value differs from the default.
  EXPECT_TRUE(t.fs.IsSet("f"));
  EXPECT_FALSE(t.fs.IsSet("s"));
}

TEST(FlagSet, ComplaintsThenUsage) {
  // Flags are listed by name, not in the order Set registers them, and zero defaults are not
  // shown. The one-letter bool has its text on the same line.
  const std::string usage =
      "Usage of zuv test:\n"
      "  -d duration\n    \ta wait\n"
      "  -f float\n    \ta rate\n"
      "  -n int\n    \ta count\n"
      "  -s string\n    \ta text\n"
      "  -v\tverbose\n";
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-d", "5"}, "invalid value \"5\" for flag -d: parse error"},
      {{"-f", "fast"}, "invalid value \"fast\" for flag -f: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Set t;
    Error err = t.fs.Parse(c.args);
    ASSERT_TRUE(err);
    // The complaint shows one dash even if two were typed, so "--nope=1" is reported as "-nope".
    EXPECT_EQ(err.Text(), c.complaint);
    EXPECT_FALSE(Is(err, ErrHelp));
    EXPECT_EQ(t.out.str(), c.complaint + "\n" + usage);
  }
  for (const char* h : {"-h", "--help", "-help"}) {
    Set t;
    // The undefined "-x" after the help flag draws no complaint, because help ends the parse
    // first.
    Error err = t.fs.Parse({h, "-x"});
    EXPECT_TRUE(Is(err, ErrHelp)) << h;
    EXPECT_EQ(t.out.str(), usage);
  }
}

TEST(FlagSet, UsageListsDefaultsAndValueNames) {
  std::ostringstream out;
  FlagSet fs("zuv app create");
  fs.SetOutput(&out);
  fs.String("admin", "http://127.0.0.1:8080", "admin API base URL");
  fs.Bool("strict-path", true, "refuse a registration");
  // The "(default 5060)" expected below is part of this help text; the real default, 0, adds
  // nothing.
  fs.Int("port", 0, "PBX port (default 5060)");
  fs.Duration("wait", 5s, "how long");
  // The backquoted word replaces "string" as the value name, and the quotes are dropped from the
  // text.
  fs.String("out", "", "write the PEM to `file`");
  fs.Func("cidr", "a prefix,\nrepeatable", [](std::string_view) { return Error(); });
  fs.PrintDefaults();
  EXPECT_EQ(out.str(),
            "  -admin string\n    \tadmin API base URL (default \"http://127.0.0.1:8080\")\n"
            "  -cidr value\n    \ta prefix,\n    \trepeatable\n"
            "  -out file\n    \twrite the PEM to file\n"
            "  -port int\n    \tPBX port (default 5060)\n"
            "  -strict-path\n    \trefuse a registration (default true)\n"
            "  -wait duration\n    \thow long (default 5s)\n");
}

TEST(FlagSet, FuncFlagsAndReparsing) {
  FlagSet fs("zuv config sync");
  std::ostringstream out;
  fs.SetOutput(&out);
  std::vector<std::string> seen;
  fs.Func("cidr", "prefix", [&](std::string_view v) -> Error {
    if (v.empty()) return Error::New("empty prefix");
    seen.emplace_back(v);
    return {};
  });
  bool& dry = fs.Bool("dry-run", false, "plan only");
  // Flags before and after a positional argument: parse what is left again.
  ASSERT_FALSE(fs.Parse({"--cidr", "10.0.0.0/8", "file.yaml", "--dry-run", "-cidr=::/0"}));
  ASSERT_EQ(fs.Args(), (std::vector<std::string>{"file.yaml", "--dry-run", "-cidr=::/0"}));
  // The check above ensures there is a first element to skip. The tail is copied because the next
  // Parse replaces what Args returns.
  std::vector<std::string> rest(fs.Args().begin() + 1, fs.Args().end());
  ASSERT_FALSE(fs.Parse(rest));
  EXPECT_TRUE(fs.Args().empty());
  EXPECT_TRUE(dry);
  EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.0/8", "::/0"}));
  std::vector<std::string> given;
  // Visit covers flags given in either Parse, once each and by name, although cidr was given
  // twice.
  fs.Visit([&](const Flag& f) { given.push_back(f.Name); });
  EXPECT_EQ(given, (std::vector<std::string>{"cidr", "dry-run"}));

  // An empty value after = still reaches the callback, whose error text ends the complaint.
  Error err = fs.Parse({"-cidr="});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid value \"\" for flag -cidr: empty prefix");
  EXPECT_THROW(fs.Bool("dry-run", false, ""), std::logic_error);
}

}  // namespace
}  // namespace base::flag
