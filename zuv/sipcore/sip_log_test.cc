// The SIP message log: redaction, the two forms, the level rule and the bounded queue.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "base/log/json_handler.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/tracer.h"
#include "zuv/clock/fake.h"
#include "zuv/sipcore/internal.h"

namespace zuv::sipcore {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\r\n";
    else
      out += c;
  }
  return out;
}

// A writer over an in-memory file, and what was written to it.
struct Capture {
  Capture() : fd(memfd_create("siplog", 0)), w(std::make_shared<base::log::LockedWriter>(fd)) {}
  ~Capture() { close(fd); }
  std::string text() const {
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = pread(fd, buf, sizeof buf, off);
      if (n <= 0) return out;
      out.append(buf, size_t(n));
      off += n;
    }
  }
  base::log::Logger logger(base::log::Level level) {
    base::log::HandlerOptions o;
    o.level = std::make_shared<base::log::LevelVar>(level);
    return base::log::Logger(std::make_shared<base::log::JSONHandler>(w, o));
  }
  int fd;
  std::shared_ptr<base::log::LockedWriter> w;
};

TEST(Redact, Head) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {"Contact: <sip:a@h;pn-prid=T0K;pn-param=P;pn-provider=apns>",
       "Contact: <sip:a@h;pn-prid=[redacted];pn-param=[redacted];pn-provider=[redacted]>"},
      {"To: <sip:a@h;%70n-prid=T>", "To: <sip:a@h;%70n-prid=[redacted]>"},
      {"To: <sip:a@h;pn-prid = \"a;b\">;x", "To: <sip:a@h;pn-prid = [redacted]>;x"},
      // A byte that is not UTF-8 does not end the value early.
      {"To: <sip:a@h;pn-prid=ab\xff"
       "cd;lr>",
       "To: <sip:a@h;pn-prid=[redacted];lr>"},
      {"Contact: <sip:alice:s3cret@h>", "Contact: <sip:alice:[redacted]@h>"},
      {"Contact: <sip:alice@h:5060>", "Contact: <sip:alice@h:5060>"},
      {"Authorization: Digest response=\"x\"", "Authorization: [redacted]"},
      {"Cookie: a=b", "Cookie: [redacted]"},
      {"X-Api-Key: k", "X-Api-Key: [redacted]"},
      {"Via: SIP/2.0/UDP h;branch=b", "Via: SIP/2.0/UDP h;branch=b"},
      {std::string("X-Raw: a\rb\0c\td", 14), "X-Raw: a\\x0db\\x00c\td"},
      // A secret header's name is written as it came, but its control bytes escaped too.
      {"X-Secret\x1b]0;x\x07: v", "X-Secret\\x1b]0;x\\x07: [redacted]"},
      {"\rpn_: v", "\\x0dpn_: [redacted]"},
  };
  for (const auto& c : cases) {
    std::string msg = "OPTIONS sip:x SIP/2.0\r\n" + c.line + "\r\n\r\n";
    std::string want = "OPTIONS sip:x SIP/2.0\n" + c.want + "\n\n";
    EXPECT_EQ(internal::redactMessage(msg), want) << c.line;
  }
  // A folded secret header loses its continuation.
  EXPECT_EQ(internal::redactMessage(
                crlf("OPTIONS sip:x SIP/2.0\nAuthorization: Digest a=1,\n b=2\nX: 1\n\n")),
            "OPTIONS sip:x SIP/2.0\nAuthorization: [redacted]\nX: 1\n\n");
}

TEST(Redact, Bodies) {
  std::string sdp =
      "v=0\r\na=crypto:1 AES_CM_128 inline:KEY\r\na=ice-pwd:PW\r\nk=clear:K\r\nm=audio 1 RTP/AVP "
      "0\r\n";
  std::string head = "INVITE sip:x SIP/2.0\r\nContent-Type: application/SDP;charset=x\r\n";
  EXPECT_EQ(internal::redactMessage(head + "\r\n" + sdp),
            "INVITE sip:x SIP/2.0\nContent-Type: application/SDP;charset=x\n\n"
            "v=0\na=crypto:[redacted]\na=ice-pwd:[redacted]\nk=[redacted]\nm=audio 1 RTP/AVP 0\n");
  EXPECT_THAT(internal::redactMessage(head + "c: application/sdp\r\n\r\n" + sdp),
              HasSubstr("\n\n[body redacted]\n"));
  EXPECT_THAT(
      internal::redactMessage("MESSAGE sip:x SIP/2.0\r\nContent-Type: text/plain\r\n\r\nhi"),
      HasSubstr("\n\n[body redacted]\n"));
}

TEST(SIPLog, TextBlock) {
  internal::SIPLogEntry e;
  e.out = true;
  e.transport = "udp";
  e.remote = "192.0.2.1:5060";
  e.callID = "c\r1";
  e.text = "OPTIONS sip:x SIP/2.0\r\nCall-ID: c1\r\n\r\n";
  e.at = clock::Time(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1704067200500)), {});
  EXPECT_EQ(internal::textBlock(e),
            "--- sip out udp 192.0.2.1:5060 2024-01-01T00:00:00.5Z call-id=c\\x0d1\n"
            "OPTIONS sip:x SIP/2.0\nCall-ID: c1\n\n");
}

// Two cores in one process, as in the tests: stopping the first one's log leaves the second
// one's tracer in place, and the second one's stop removes it.
TEST(SIPLog, StoppingALogRemovesOnlyItsOwnTracer) {
  boost::asio::io_context io;
  auto clk = std::make_shared<clock::FakeClock>(io.get_executor());
  Capture first, second;
  auto msg = sip::NewParser()->ParseSIP(crlf("OPTIONS sip:gw SIP/2.0\nCall-ID: o1\n\n"));
  ASSERT_TRUE(msg.has_value());
  auto a =
      std::make_shared<internal::SIPLogQueue>(clk, first.logger(base::log::Level::Debug), first.w);
  auto b = std::make_shared<internal::SIPLogQueue>(clk, second.logger(base::log::Level::Debug),
                                                   second.w);
  a->start();
  b->start();
  a->stop();
  lumek::sip::traceMessage(false, "UDP", "192.0.2.1:5060", **msg);
  b->stop();
  EXPECT_EQ(first.text(), "");
  EXPECT_THAT(second.text(), HasSubstr("--- sip in udp 192.0.2.1:5060 "));
  EXPECT_FALSE(lumek::sip::tracing());
}

TEST(SIPLog, InfoLevelWarnsOnce) {
  boost::asio::io_context io;
  Capture cap;
  Config cfg;
  cfg.Hostname = "gw";
  cfg.AppListen = "127.0.0.1:0";
  cfg.UpstreamListen = "127.0.0.1:0";
  cfg.AppLimits = {1, std::chrono::seconds(1), {}};
  cfg.SIPLog = true;
  cfg.SIPLogWriter = cap.w;
  auto c = New(io.get_executor(), cap.logger(base::log::Level::Info), cfg);
  ASSERT_TRUE(c.has_value());
  std::string out = cap.text();
  EXPECT_THAT(out,
              HasSubstr("sip_log is on but log_level isn't debug, so zuv logs no SIP messages"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_EQ((*c)->SIPLogDropped(), 0u);
}

TEST(SIPLog, JSONFormAtDebugAndAFullQueue) {
  boost::asio::io_context io;
  auto clk = std::make_shared<clock::FakeClock>(io.get_executor());
  Capture cap;
  auto msg = sip::NewParser()->ParseSIP(
      crlf("REGISTER sip:gw SIP/2.0\nCall-ID: r1\nContact: <sip:a@h;pn-prid=SECRET>\n"
           "Authorization: Digest response=\"R\"\nContent-Length: 0\n\n"));
  ASSERT_TRUE(msg.has_value());
  {
    // Not started: nothing drains, so the queue fills and the rest is dropped and counted.
    auto q =
        std::make_shared<internal::SIPLogQueue>(clk, cap.logger(base::log::Level::Debug), nullptr);
    for (size_t i = 0; i < internal::SIPLogQueue::kCapacity + 10; ++i) {
      q->trace(false, "UDP", "192.0.2.1:5060", **msg);
    }
    EXPECT_EQ(q->Dropped(), 10u);
  }
  auto q =
      std::make_shared<internal::SIPLogQueue>(clk, cap.logger(base::log::Level::Debug), nullptr);
  q->start();
  q->trace(false, "TLS", "192.0.2.1:5061", **msg);
  q->stop();
  std::string out = cap.text();
  EXPECT_THAT(out, HasSubstr("\"msg\":\"sip message\",\"dir\":\"in\",\"transport\":\"tls\","
                             "\"remote\":\"192.0.2.1:5061\",\"call_id\":\"r1\",\"sip\":"));
  EXPECT_THAT(out, HasSubstr("pn-prid=[redacted]"));
  EXPECT_THAT(out, HasSubstr("Authorization: [redacted]"));
  EXPECT_THAT(out, Not(HasSubstr("SECRET")));
  EXPECT_THAT(out, Not(HasSubstr("\\\"R\\\"")));
}

}  // namespace
}  // namespace zuv::sipcore
