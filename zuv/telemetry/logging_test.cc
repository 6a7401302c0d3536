/*
 * Checks the secret-name rules alone, then the assembled logger by the exact bytes it writes.
 * LoggerTest gives each test a fresh memory file and a fixed log clock, so expected lines can be
 * spelled out in full, time included. The logger tests cover attributes passed with a record,
 * attributes and groups bound beforehand, and long lines written by two threads at once.
 */
#include "zuv/telemetry/logging.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <thread>

namespace zuv::telemetry {
namespace {

namespace log = base::log;
namespace json = base::json;

TEST(IsSecretKey, Table) {
  // Pairs near misses with hits: "tokens" and "user_password" contain a listed word but are not
  // equal to it, while "call_token" is caught by its ending.
  struct {
    const char* name;
    bool want;
  } cases[] = {
      {"pn-prid", true},        {"Authorization", true}, {"call_token", true},
      {"apns_key_pem", true},   {"credentials", true},   {"vapid_private_key", true},
      {"Pn-Param", true},       {"KEY", true},           {"token", true},
      {"master-key", true},     {"x_api_key_id", true},  {"client_secret", true},
      {"user_password", false}, {"binding_key", false},  {"aor", false},
      {"reason", false},        {"call_id", false},      {"tokens", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSecretKey(c.name), c.want) << c.name;
  // Names longer than the folding buffer are folded just the same.
  std::string pad(70, 'x');
  // 77 characters, past the 64-byte buffer. The capital and the "-" prove that the heap path folds
  // as well.
  EXPECT_TRUE(IsSecretKey(pad + "-Secret"));
  EXPECT_TRUE(IsSecretKey(pad + "_TOKEN"));
  EXPECT_FALSE(IsSecretKey(pad + "_aor"));
}

// A logger over a memory file; Lines gives what was written.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = memfd_create("log", 0);
    ASSERT_GE(fd_, 0);
    // One second after the epoch, which prints as 1970-01-01T00:00:01Z in the expected lines.
    log::SetClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1)); });
    logger_ = NewLogger(NewLockedWriter(fd_), log::Level::Debug);
  }
  void TearDown() override {
    // The clock is set for the whole process, so it is put back before other tests run.
    log::SetClock(nullptr);
    close(fd_);
  }
  std::string Output() {
    // Seeking to the end gives the size and leaves the offset where the next write belongs; pread
    // then reads from 0 without moving it.
    std::string out(static_cast<size_t>(lseek(fd_, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

  int fd_ = -1;
  log::Logger logger_;
};

// Holds both marks of a raw message, the CRLF and "SIP/2.0".
const std::string kRawSIP = "REGISTER sip:pbx.example SIP/2.0\r\nAuthorization: Digest x\r\n\r\n";

TEST_F(LoggerTest, DropsSecretsOpaqueValuesAndRawMessages) {
  json::Value list = json::Value::MakeArray();
  logger_.Info("registered",
               {log::String("Pn-Param", "p"), log::String("reason", "ok"),
                log::Any("binding", log::AnyKind::Record, json::Value::MakeObject()),
                log::Any("tokens", std::move(list)), log::Err(base::Error::New("boom")),
                log::Duration("took", std::chrono::milliseconds(5)),
                log::Group("credentials", {log::String("user", "alice")}),
                log::Group("call", {log::String("call_id", "c1"), log::String("msg", kRawSIP)}),
                log::String("DATA", "anything"), log::String("sip", kRawSIP),
                log::String("line", "SIP/2.0 200 OK"),
                log::Err("cause", base::Error::New("sip: parse: " + kRawSIP))});
  // The group "call" survives without its raw member, "line" stays because it has no CRLF, and 5
  // ms is written as 5000000 nanoseconds. "cause" goes because its error text quotes the message.
  EXPECT_EQ(Output(),
            "{\"time\":\"1970-01-01T00:00:01Z\",\"level\":\"INFO\",\"msg\":\"registered\","
            "\"reason\":\"ok\",\"err\":\"boom\",\"took\":5000000,\"call\":{\"call_id\":\"c1\"},"
            "\"line\":\"SIP/2.0 200 OK\"}\n");
}

TEST_F(LoggerTest, FiltersWithAttrsAndGroups) {
  log::Logger l = logger_
                      .With({log::String("api_key", "k"), log::String("upstream", "u1"),
                             log::String("data", "d")})
                      .WithGroup("credentials");
  // "provider" is a harmless key, but the open group "credentials" makes it secret. "upstream" was
  // bound before that group was opened, so it remains.
  l.Warn("refresh", {log::String("provider", "apns"), log::String("raw", kRawSIP)});
  logger_.WithGroup("call").Info("held",
                                 {log::String("call_id", "c1"), log::String("raw", kRawSIP)});
  // Nothing to drop: the record and the With attributes pass whole.
  logger_.With({log::String("source", "127.0.0.1:5060")})
      .Info("clean", {log::Group("call", {log::Int("n", 1)}), log::String("reason", "ok")});
  // Everything inside the group named credentials is secret by its group name.
  EXPECT_EQ(Output(),
            "{\"time\":\"1970-01-01T00:00:01Z\",\"level\":\"WARN\",\"msg\":\"refresh\","
            "\"upstream\":\"u1\"}\n"
            "{\"time\":\"1970-01-01T00:00:01Z\",\"level\":\"INFO\",\"msg\":\"held\","
            "\"call\":{\"call_id\":\"c1\"}}\n"
            "{\"time\":\"1970-01-01T00:00:01Z\",\"level\":\"INFO\",\"msg\":\"clean\","
            "\"source\":\"127.0.0.1:5060\",\"call\":{\"n\":1},\"reason\":\"ok\"}\n");
}

TEST_F(LoggerTest, LevelAndLongLinesFromTwoThreads) {
  log::Logger info = NewLogger(NewLockedWriter(fd_), LogLevel("bogus"));
  info.Debug("hidden");
  EXPECT_EQ(Output(), "");
  EXPECT_EQ(LogLevel("WARN"), log::Level::Warn);
  // Debug is -4, and the offset of 2 gives -2.
  EXPECT_EQ(LogLevel("debug+2"), static_cast<log::Level>(-2));

  // Lines this long would show a break in the middle if the two threads' writes could mix.
  std::string big(200000, 'x');
  auto write = [&] {
    for (int i = 0; i < 10; ++i) info.Info("long", {log::String("v", big)});
  };
  std::thread a(write), b(write);
  a.join();
  b.join();
  std::string out = Output();
  size_t lines = 0;
  for (size_t at = 0; at < out.size(); ++lines) {
    size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(out.data() + at, end - at);
    EXPECT_TRUE(line.starts_with("{\"time\"") && line.ends_with("\"}")) << line.substr(0, 40);
    // The text around the value is 66 characters, from the opening brace to the closing one,
    // without the newline.
    EXPECT_EQ(line.size(), big.size() + 66);
    at = end + 1;
  }
  // Two threads with ten lines each; the hidden debug line added none.
  EXPECT_EQ(lines, 20u);
}

}  // namespace
}  // namespace zuv::telemetry
