/*
 * Checks log lines byte for byte by sending them through a real pipe. Capture owns the pipe and
 * hands out loggers whose JSONHandler writes to it; Take reads back what arrived. The LogTest
 * fixture pins the clock to kNow, so expected lines can start with the constant kHead. Further
 * tests wrap a handler in a filter, take levels through ParseLevel and LevelString, swap the
 * default logger, and drive LockedWriter directly, from competing threads and against a closed
 * pipe. Tests that replace the clock or the default logger put them back.
 */
#include "base/log/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <thread>

#include "base/log/json_handler.h"
#include "base/log/locked_writer.h"

namespace base::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// 2024-03-05T06:07:08.009999Z and a little more (the fraction below a millisecond is cut).
const system_clock::time_point kNow =
    system_clock::time_point(std::chrono::seconds(1709618828)) + std::chrono::microseconds(9999);
// The start of every line stamped with kNow, up to the comma before "level"; the 9999 microseconds
// appear as .009999.
constexpr std::string_view kHead = R"({"time":"2024-03-05T06:07:08.009999Z",)";

// Lines written to a pipe, read back.
class Capture {
 public:
  Capture() {
    EXPECT_EQ(pipe(fds_), 0);
    // The write end stays open, so a blocking read in Take would hang once the pipe is drained;
    // non-blocking, it returns -1 and ends the loop. The write end still blocks, so a test that
    // logs and reads on one thread must keep its output within the pipe's buffer.
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    writer_ = std::make_shared<LockedWriter>(fds_[1]);
  }
  ~Capture() {
    // LockedWriter does not own its descriptor, so both ends are closed here. A logger from
    // NewLogger must not write after its Capture is gone.
    close(fds_[0]);
    close(fds_[1]);
  }
  Logger NewLogger(HandlerOptions opts = {}) {
    return Logger(std::make_shared<JSONHandler>(writer_, std::move(opts)));
  }
  // Everything written since the last call.
  std::string Take() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }

 private:
  int fds_[2];
  std::shared_ptr<LockedWriter> writer_;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ClockFunc is a plain function pointer, so the lambda may capture nothing; kNow has to live
    // at namespace scope for that.
    SetClock([] { return kNow; });
  }
  void TearDown() override { SetClock(nullptr); }
  Capture cap_;
};

TEST_F(LogTest, LineWithEveryKind) {
  Logger l = cap_.NewLogger();
  l.Info(
      "zuv ready",
      {String("s", "a<b>&\"c\"\n\u2028"), Int("i", -3), Uint("u", 18446744073709551615ULL),
       Float("f", 2.5), Float("nan", std::nan("")), Bool("b", true),
       Duration("d", milliseconds(1500)), Time("t", kNow + milliseconds(1)),
       Err(Error::New("dial: refused")), Err("ok", Error()),
       Any("m", json::Value::MakeObject().Add("k", "<v>").Add("n", 1)), Any("nothing", nullptr)});
  // Quotes and control characters are escaped, and so is U+2028, while <, > and & pass through.
  // 1500 ms comes out as 1500000000 ns, NaN as a string holding the error text, and both the
  // success error and the null value as null.
  EXPECT_EQ(cap_.Take(),
            std::string(kHead) +
                R"("level":"INFO","msg":"zuv ready","s":"a<b>&\"c\"\n\u2028","i":-3,)"
                R"("u":18446744073709551615,"f":2.5,"nan":"!ERROR:json: unsupported value: NaN",)"
                R"("b":true,"d":1500000000,"t":"2024-03-05T06:07:08.010999Z","err":"dial: refused",)"
                R"("ok":null,"m":{"k":"<v>","n":1},"nothing":null})"
                "\n");
}

TEST_F(LogTest, LevelsAndThreshold) {
  auto level = std::make_shared<LevelVar>(Level::Warn);
  Logger l = cap_.NewLogger({.level = level});
  l.Debug("d");
  l.Info("i");
  l.Warn("w");
  l.Error("e");
  // An unnamed level passes the threshold by its number: 6 is at least Warn (4), and it prints as
  // WARN+2.
  l.Log(static_cast<Level>(6), "between");
  EXPECT_EQ(cap_.Take(), std::string(kHead) +
                             R"("level":"WARN","msg":"w"})"
                             "\n" +
                             std::string(kHead) +
                             R"("level":"ERROR","msg":"e"})"
                             "\n" +
                             std::string(kHead) +
                             R"("level":"WARN+2","msg":"between"})"
                             "\n");
  EXPECT_FALSE(l.Enabled(Level::Info));
  level->Set(Level::Debug);  // shared: the running logger follows
  EXPECT_TRUE(l.Enabled(Level::Debug));
  l.Debug("now");
  EXPECT_EQ(cap_.Take(), std::string(kHead) + R"("level":"DEBUG","msg":"now"})"
                                              "\n");

  EXPECT_FALSE(Logger().Enabled(Level::Error));
  Logger().Error("discarded");  // a default Logger has no handler and drops everything
}

// The macro form builds the message and its attributes only once the level is enabled.
TEST_F(LogTest, MacroEvaluatesNothingBelowTheLevel) {
  auto level = std::make_shared<LevelVar>(Level::Info);
  Logger l = cap_.NewLogger({.level = level});
  int built = 0;
  auto attr = [&](int64_t v) {
    ++built;
    return Int("n", v);
  };
  // The comma expression counts an evaluation of the message as well, so built would show it if
  // the macro touched either the message or an attribute.
  ZUV_LOG_DEBUG(l, (++built, "off"), attr(1), attr(2));
  ZUV_LOG_DEBUG(Logger(), "no handler", attr(3));
  EXPECT_EQ(built, 0);
  EXPECT_EQ(cap_.Take(), "");

  level->Set(Level::Debug);
  ZUV_LOG_DEBUG(l, "on", attr(1), Group("g", {attr(2), String("s", "x")}));
  ZUV_LOG_DEBUG(l, "bare");
  // Still counts from zero: attr(1) and attr(2) ran once each, so the macro does not evaluate its
  // arguments twice.
  EXPECT_EQ(built, 2);
  EXPECT_EQ(cap_.Take(), std::string(kHead) +
                             R"("level":"DEBUG","msg":"on","n":1,"g":{"n":2,"s":"x"}})"
                             "\n" +
                             std::string(kHead) +
                             R"("level":"DEBUG","msg":"bare"})"
                             "\n");
}

TEST_F(LogTest, WithAndGroups) {
  // Each case logs one line through a fresh logger; want is the text between the message and the
  // closing brace, with its leading comma, or empty when no attribute survives.
  struct Case {
    const char* name;
    std::function<void(Logger)> log;
    std::string_view want;  // after "msg":"m"
  };
  const Case cases[] = {
      {"With first, then the record",
       [](Logger l) { l.With({Int("a", 1)}).With({Int("b", 2)}).Info("m", {Int("c", 3)}); },
       R"(,"a":1,"b":2,"c":3)"},
      {"WithGroup nests the record", [](Logger l) { l.WithGroup("g").Info("m", {Int("a", 1)}); },
       R"(,"g":{"a":1})"},
      {"WithGroup without attributes is left out",
       [](Logger l) { l.WithGroup("g").WithGroup("h").Info("m"); }, ""},
      {"With inside a group, then a deeper group left empty",
       [](Logger l) { l.WithGroup("g").With({Int("a", 1)}).WithGroup("h").Info("m"); },
       R"(,"g":{"a":1})"},
      {"With inside a group, then the record in a deeper group",
       [](Logger l) {
         // The second With lands inside g and the record inside h, so both groups must be closed
         // at the end of the line, innermost first.
         l.With({Int("top", 0)})
             .WithGroup("g")
             .With({Int("a", 1)})
             .WithGroup("h")
             .Info("m", {Int("b", 2)});
       },
       R"(,"top":0,"g":{"a":1,"h":{"b":2}})"},
      {"nested groups, empty ones dropped with their separators",
       [](Logger l) {
         // e is empty and o holds nothing but an empty group, so both vanish; a comma left behind
         // by either would break the exact match.
         l.Info("m",
                {Int("a", 1), Group("e", {}), Group("o", {Group("i", {})}),
                 Group("p", {String("x", std::string_view("y")), Group("q", {Bool("z", false)})}),
                 Int("b", 2)});
       },
       R"(,"a":1,"p":{"x":"y","q":{"z":false}},"b":2)"},
      {"a group without a key is inlined",
       [](Logger l) {
         l.WithGroup("g").Info("m", {Group("", {Int("a", 1), Int("b", 2)})});
       },
       R"(,"g":{"a":1,"b":2})"},
      {"empty attributes are ignored",
       [](Logger l) {
         l.With({Attr{}}).Info("m", {Attr{}, Int("a", 1), Attr{}});
       },
       R"(,"a":1)"},
      {"With of only empty groups changes nothing",
       [](Logger l) { l.WithGroup("g").With({Group("e", {})}).Info("m"); }, ""},
      {"an empty group name is no group",
       [](Logger l) { l.WithGroup("").Info("m", {Int("a", 1)}); }, R"(,"a":1)"},
  };
  for (const Case& c : cases) {
    c.log(cap_.NewLogger());
    EXPECT_EQ(cap_.Take(),
              std::string(kHead) + R"("level":"INFO","msg":"m")" + std::string(c.want) + "}\n")
        << c.name;
  }
}

// The rewrite sees every non-group attribute with its enclosing groups, and can drop it.
TEST_F(LogTest, ReplaceAttrSeesGroupsAndDrops) {
  // Records the dotted path of each attribute offered to the rewrite, in call order.
  std::vector<std::string> seen;
  HandlerOptions opts;
  opts.replace_attr = [&](std::span<const std::string_view> groups,
                          const Attr& a) -> std::optional<Attr> {
    std::string path;
    for (auto g : groups) path += std::string(g) + ".";
    seen.push_back(path + a.key);
    // Drops by enclosing group, not by key: "user" goes because "credentials" is among its groups.
    for (auto g : groups) {
      if (g == "credentials") return std::nullopt;
    }
    if (a.key == "password") return std::nullopt;
    // Multiplying shows how often the rewrite runs: applied again for each record, 1 would become
    // 100 in the second line instead of staying 10.
    if (a.key == "n") return Int("n", a.value.AsInt64() * 10);
    return a;
  };
  // These attributes go through the rewrite when With is called, so password and n appear once in
  // seen although two records follow.
  Logger l = cap_.NewLogger(opts).WithGroup("call").With({String("password", "x"), Int("n", 1)});
  l.Info("m", {Group("credentials", {String("user", "u")}), String("call_id", "c1")});
  // The one member is dropped, which leaves credentials and then sub empty, so neither group is
  // written.
  l.WithGroup("sub").Info("m", {Group("credentials", {String("user", "u")})});
  EXPECT_EQ(cap_.Take(), std::string(kHead) +
                             R"("level":"INFO","msg":"m","call":{"n":10,"call_id":"c1"}})"
                             "\n" +
                             std::string(kHead) +
                             R"("level":"INFO","msg":"m","call":{"n":10}})"
                             "\n");
  // The group credentials has no entry of its own, just its member user, with the WithGroup names
  // in front.
  EXPECT_THAT(seen, ::testing::ElementsAre("call.password", "call.n", "call.credentials.user",
                                           "call.call_id", "call.sub.credentials.user"));
}

// A handler that wraps another and filters what reaches it, the way the gateway's log filters
// work: record attributes, With attributes and group members are all visible to it.
class DropData : public Handler {
 public:
  explicit DropData(std::shared_ptr<Handler> next) : next_(std::move(next)) {}
  bool Enabled(Level level) const override { return next_->Enabled(level); }
  void Handle(const Record& r) override {
    // r2.attrs is a view into kept, so kept has to stay alive until the inner Handle returns.
    std::vector<Attr> kept = keep(r.attrs);
    Record r2 = r;
    r2.attrs = kept;
    next_->Handle(r2);
  }
  // Filters before passing on, because the inner handler may write these attributes out at once
  // and Handle never sees them again. The result is wrapped anew so that later records are
  // filtered too.
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    return std::make_shared<DropData>(next_->WithAttrs(keep(attrs)));
  }
  std::shared_ptr<Handler> WithGroup(std::string name) const override {
    return std::make_shared<DropData>(next_->WithGroup(std::move(name)));
  }

 private:
  // Copies the attributes whose key is not "data", descending into groups. A group that loses all
  // its members is still passed on empty, and leaving it out is up to the inner handler.
  static std::vector<Attr> keep(std::span<const Attr> attrs) {
    std::vector<Attr> out;
    for (const Attr& a : attrs) {
      if (a.key == "data") continue;
      if (a.value.kind() == Value::Kind::Group) {
        out.push_back(Group(a.key, keep(a.value.AsGroup())));
      } else {
        out.push_back(a);
      }
    }
    return out;
  }
  std::shared_ptr<Handler> next_;
};

TEST_F(LogTest, WrappingHandlerFiltersEverywhere) {
  Logger l(std::make_shared<DropData>(cap_.NewLogger().handler()));
  l.With({String("data", "w"), Int("a", 1)})
      .WithGroup("g")
      .Info("m", {String("data", "r"), Group("h", {String("data", "x")}), Int("b", 2)});
  // "data" is gone from With, from the record and from h; h had no other member, so it is missing
  // as a whole.
  EXPECT_EQ(cap_.Take(), std::string(kHead) + R"("level":"INFO","msg":"m","a":1,"g":{"b":2}})"
                                              "\n");
}

TEST(LevelTest, ParseAndString) {
  struct Case {
    std::string_view in;
    int want;
    std::string_view text;
  };
  // The printed name need not be the parsed one: warn-1 is 3, nearest above Info, so it prints
  // INFO+3, and warn+4 is exactly 8, so it prints ERROR.
  const Case ok[] = {
      {"debug", -4, "DEBUG"},  {"INFO", 0, "INFO"},          {"Warn", 4, "WARN"},
      {"eRRoR", 8, "ERROR"},   {"debug+2", -2, "DEBUG+2"},   {"info+2", 2, "INFO+2"},
      {"warn-1", 3, "INFO+3"}, {"error+10", 18, "ERROR+10"}, {"debug-3", -7, "DEBUG-3"},
      {"INFO+0", 0, "INFO"},   {"warn+4", 8, "ERROR"},
  };
  for (const Case& c : ok) {
    auto l = ParseLevel(c.in);
    ASSERT_TRUE(l.has_value()) << c.in << ": " << l.error().Text();
    EXPECT_EQ(static_cast<int>(*l), c.want) << c.in;
    EXPECT_EQ(LevelString(*l), c.text) << c.in;
  }
  struct Bad {
    std::string_view in;
    std::string_view err;
  };
  // A bad offset is reported before a bad name. "+1" has a valid offset but an empty name, so it
  // ends as an unknown name.
  const Bad bad[] = {
      {"", R"(slog: level string "": unknown name)"},
      {"verbose", R"(slog: level string "verbose": unknown name)"},
      {" info", R"(slog: level string " info": unknown name)"},
      {"info+", R"(slog: level string "info+": strconv.Atoi: parsing "+": invalid syntax)"},
      {"info+x", R"(slog: level string "info+x": strconv.Atoi: parsing "+x": invalid syntax)"},
      {"+1", R"(slog: level string "+1": unknown name)"},
  };
  for (const Bad& b : bad) {
    auto l = ParseLevel(b.in);
    ASSERT_FALSE(l.has_value()) << b.in;
    EXPECT_EQ(l.error().Text(), b.err);
  }
}

TEST(DefaultTest, InfoOnStdoutUntilReplaced) {
  // Kept so that the same logger can be put back below; the default is shared by the whole
  // process.
  Logger first = Default();
  EXPECT_TRUE(first.Enabled(Level::Info));
  EXPECT_FALSE(first.Enabled(Level::Debug));

  SetClock([] { return kNow; });
  Capture cap;
  SetDefault(cap.NewLogger());
  Default().Warn("replaced");
  // Must come before cap goes out of scope, or the default logger would keep writing to a closed
  // descriptor.
  SetDefault(first);
  SetClock(nullptr);
  EXPECT_EQ(cap.Take(), std::string(kHead) + R"("level":"WARN","msg":"replaced"})"
                                             "\n");
}

TEST(LockedWriterTest, ConcurrentLongLinesStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  LockedWriter w(fds[1]);
  // Lines longer than the pipe's buffer, so that writes are partial.
  constexpr int kThreads = 6, kLines = 20, kLen = 100000;
  std::string got;
  // Has to run alongside the writers: they send 6 * 20 * 100000 = 12000000 bytes, and without a
  // reader they would block for good on a full pipe.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, n);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // Each thread fills its lines with its own letter, so a foreign byte inside a line reveals
      // interleaving. The newline replaces the last letter, keeping the length at kLen.
      std::string line(kLen, static_cast<char>('a' + t));
      line.back() = '\n';
      for (int i = 0; i < kLines; ++i) {
        WriteResult r = w.Write(line);
        EXPECT_EQ(r.n, line.size());
        EXPECT_FALSE(r.err);
      }
    });
  }
  for (auto& th : writers) th.join();
  // Closed after the writers finish and before the reader is joined: closing the last write end
  // makes read return 0, which ends the reader's loop. After that join, got can be used without a
  // lock.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  ASSERT_EQ(got.size(), size_t{kThreads} * kLines * kLen);
  int counts[kThreads] = {};
  // Lines have equal length, so whole lines start at multiples of kLen, whichever order the
  // threads won the lock in.
  for (size_t pos = 0; pos < got.size(); pos += kLen) {
    char c = got[pos];
    ASSERT_TRUE(c >= 'a' && c < 'a' + kThreads);
    // The first byte that differs from the line's letter must be its final newline.
    ASSERT_EQ(got.find_first_not_of(c, pos), pos + kLen - 1) << "line at " << pos << " mixed";
    ASSERT_EQ(got[pos + kLen - 1], '\n');
    ++counts[c - 'a'];
  }
  for (int n : counts) EXPECT_EQ(n, kLines);
}

TEST(LockedWriterTest, ClosedPipeIsAnErrorNotASignal) {
  IgnoreSigpipe();
  // Called twice to show that repeating it does no harm.
  IgnoreSigpipe();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With no reader left, the write fails with EPIPE; if SIGPIPE were not ignored, its default
  // action would end the test process here.
  close(fds[0]);
  LockedWriter w(fds[1]);
  WriteResult r = w.Write("line\n");
  close(fds[1]);
  // The very first write failed, so nothing counts as written.
  EXPECT_EQ(r.n, 0u);
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Text(), ::testing::StartsWith("write: "));
}

}  // namespace
}  // namespace base::log
