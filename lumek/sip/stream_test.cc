/*
 * Feeds hand-built SIP messages to a ParserStream in chosen pieces and checks what is delivered,
 * what is reported and what stays buffered. A small builder makes wire text with a correct
 * Content-Length, and a collector gathers the parsed messages through the callback it hands to the
 * stream. Most checks go through ParseSIPStream, which folds a call into one error and starts
 * afresh after lost framing; others use Feed, whose result tells a skipped message from a lost
 * stream, or drive Write and ParseNext directly. Order matters within a test, because one stream
 * carries its buffer and state from call to call.
 */
#include "lumek/sip/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumek/sip/parser.h"

namespace lumek::sip {
namespace {

// Content-Length is computed from body, so the message ends exactly where the text ends. extra is
// pasted in as whole header lines before it and must bring its own CR LF; a malformed line there
// spoils the message but leaves its end known.
std::string message(std::string callID, std::string body = "", std::string extra = "") {
  return "MESSAGE sip:b@h SIP/2.0\r\nVia: SIP/2.0/TCP 10.0.0.1;branch=z9hG4bK.1\r\n"
         "From: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\nCall-ID: " +
         callID + "\r\nCSeq: 1 MESSAGE\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Collector {
  std::vector<std::shared_ptr<Message>> got;
  // The callback captures this, so the Collector must outlive every call that is given it.
  std::function<void(std::shared_ptr<Message>)> cb() {
    return [this](std::shared_ptr<Message> m) { got.push_back(std::move(m)); };
  }
};

// The wire holds a folded header, a stray double CR LF between messages and a message without a
// body, so each kind of boundary gets split between calls.
TEST(ParserStreamTest, OneByteAtATime) {
  std::string wire = message("c1", "hello", "Subject: a\r\n b\r\n") + "\r\n\r\n" + message("c2") +
                     message("c3", "x");
  auto s = NewParser()->NewSIPStream();
  Collector c;
  int partial = 0;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    base::Error err = s->ParseSIPStream(wire.substr(i, 1), c.cb());
    if (err) {
      ASSERT_EQ(err, ErrSIPPartialData) << i << ": " << err.Text();
      ++partial;
    }
  }
  ASSERT_EQ(c.got.size(), 3u);
  EXPECT_EQ(c.got[0]->CallID()->Text(), "c1");
  EXPECT_EQ(c.got[0]->Body(), "hello");
  EXPECT_EQ(c.got[0]->GetHeader("subject")->Value(), "a b");  // folded across reads
  EXPECT_EQ(c.got[1]->CallID()->Text(), "c2");
  EXPECT_FALSE(c.got[1]->HasBody());
  EXPECT_EQ(c.got[2]->Body(), "x");
  // Only the byte that completes a message returns no error, which happens three times. The four
  // bytes of the CR LF pairs between c1 and c2 count as partial too, although they leave nothing
  // to parse.
  EXPECT_EQ(partial, int(wire.size()) - 3);
  EXPECT_EQ(s->Buffer(), "");
}

TEST(ParserStreamTest, SeveralMessagesInOneRead) {
  auto s = NewParser()->NewSIPStream();
  Collector c;
  std::string m3 = message("c3", "tail");
  EXPECT_FALSE(s->ParseSIPStream(message("c1") + message("c2", "b"), c.cb()));
  EXPECT_EQ(c.got.size(), 2u);
  // c4 is complete and is delivered by this call; the error only tells that the first 30 bytes of
  // m3 wait in the buffer.
  EXPECT_EQ(s->ParseSIPStream(message("c4") + m3.substr(0, 30), c.cb()), ErrSIPPartialData);
  EXPECT_EQ(c.got.size(), 3u);
  EXPECT_FALSE(s->ParseSIPStream(m3.substr(30), c.cb()));
  ASSERT_EQ(c.got.size(), 4u);
  EXPECT_EQ(c.got[3]->Body(), "tail");

  // A keep-alive alone is consumed and delivers nothing.
  EXPECT_EQ(s->ParseSIPStream("\r\n\r\n", c.cb()), ErrSIPPartialData);
  EXPECT_EQ(s->Buffer(), "");
  EXPECT_EQ(c.got.size(), 4u);
}

TEST(ParserStreamTest, SizeLimit) {
  auto build = [](std::size_t total, std::string prefix) {
    // Measured with a 10000-byte body so that Content-Length has five digits, as it has in the
    // final message; an empty body would give one digit and a total four bytes too long.
    std::size_t fixed = (prefix + message("c1", std::string(10000, 'x'))).size() - 10000;
    return prefix + message("c1", std::string(total - fixed, 'x'));
  };
  // The leading CR LF pairs count towards the limit: with the prefix, the message itself must be
  // four bytes shorter to reach the same total.
  for (std::string prefix : {"", "\r\n\r\n"}) {
    std::string exact = build(65535, prefix);
    ASSERT_EQ(exact.size(), 65535u);
    auto s = NewParser()->NewSIPStream();
    Collector c;
    EXPECT_FALSE(s->ParseSIPStream(exact, c.cb()));
    EXPECT_EQ(c.got.size(), 1u);

    std::string over = build(65536, prefix);
    ASSERT_EQ(over.size(), 65536u);
    EXPECT_EQ(s->ParseSIPStream(over, c.cb()), ErrMessageTooLarge);
    EXPECT_EQ(c.got.size(), 1u);
    EXPECT_EQ(s->Buffer(), "");
    // The stream goes on with the next message.
    EXPECT_FALSE(s->ParseSIPStream(message("c9"), c.cb()));
    EXPECT_EQ(c.got.size(), 2u);
  }

  // A header block that never ends is dropped once it passes the limit.
  auto s = NewParser()->NewSIPStream();
  Collector c;
  EXPECT_EQ(s->ParseSIPStream("MESSAGE sip:b@h SIP/2.0\r\n", c.cb()), ErrSIPPartialData);
  base::Error err;
  std::string line = "X-Filler: " + std::string(1000, 'y') + "\r\n";
  for (int i = 0; i < 70 && !err; ++i) {
    err = s->ParseSIPStream(line, c.cb());
    // Partial is the expected answer below the limit; clearing it lets the loop stop only at a
    // real failure.
    if (err == ErrSIPPartialData) err = {};
  }
  EXPECT_EQ(err, ErrMessageTooLarge);
  EXPECT_EQ(s->Buffer(), "");
}

TEST(ParserStreamTest, FailuresDropTheMessage) {
  struct Case {
    std::string bad;
    base::Error want;
  };
  // In order: no Content-Length, a CR without LF, a bare LF, and two lengths that disagree, the
  // second in the compact form l.
  const Case cases[] = {
      {"MESSAGE sip:b@h SIP/2.0\r\nCall-ID: x\r\n\r\n", ErrBodyIncomplete},
      {"MESSAGE sip:b@h SIP/2.0\r\nX-A: 1\rX-B: 2\r\n\r\n", ErrLineNoCRLF},
      {"MESSAGE sip:b@h SIP/2.0\r\nX-A: 1\nX-B: 2\r\n\r\n", ErrLineBadChar},
      {"MESSAGE sip:b@h SIP/2.0\r\nContent-Length: 3\r\nl: 4\r\n\r\nabcd",
       ErrContentLengthConflict},
  };
  for (const auto& c : cases) {
    auto s = NewParser()->NewSIPStream();
    Collector col;
    EXPECT_EQ(s->ParseSIPStream(c.bad, col.cb()), c.want) << c.bad;
    EXPECT_EQ(s->Buffer(), "");
    // ParseSIPStream takes new messages after any of these failures, whereas Feed would stay lost
    // until Reset.
    EXPECT_FALSE(s->ParseSIPStream(message("ok"), col.cb()));
    EXPECT_EQ(col.got.size(), 1u);
  }

  // A malformed message whose length is known is skipped; what follows it in the same read
  // is delivered by the same call.
  auto s = NewParser()->NewSIPStream();
  Collector col;
  std::string bad = message("c1", "0123456789", "Max-Forwards: 70abc\r\n");
  EXPECT_EQ(s->ParseSIPStream(bad + message("c2"), col.cb()).Text(),
            "strconv.ParseUint: parsing \"70abc\": invalid syntax");
  ASSERT_EQ(col.got.size(), 1u);
  // An empty read shows that the earlier failure is not reported twice and that nothing was left
  // over.
  EXPECT_FALSE(s->ParseSIPStream("", col.cb()));
  ASSERT_EQ(col.got.size(), 1u);
  EXPECT_EQ(col.got[0]->CallID()->Text(), "c2");

  // A message too large for the limit is skipped whole, also the part of its body that
  // arrives later, so the stream stays in step.
  std::string big = message("c3", std::string(70000, 'z'));
  // The first 1000 bytes already hold the whole header block, so the declared 70000 bytes fail at
  // once, before the body has arrived.
  EXPECT_EQ(s->ParseSIPStream(big.substr(0, 1000), col.cb()), ErrMessageTooLarge);
  for (std::size_t i = 1000; i < big.size(); i += 8192) {
    base::Error e = s->ParseSIPStream(big.substr(i, 8192), col.cb());
    // While the rest of the body is dropped, a second failure would mean that body bytes were
    // being read as a new message.
    EXPECT_TRUE(!e || e == ErrSIPPartialData) << e.Text();
  }
  EXPECT_FALSE(s->ParseSIPStream(message("c4"), col.cb()));
  ASSERT_EQ(col.got.size(), 2u);
  EXPECT_EQ(col.got[1]->CallID()->Text(), "c4");
}

// One read holding a bad message and a good one: the good one is delivered by the same call
// when the bad one's end is known; otherwise the framing is lost and the caller closes.
TEST(ParserStreamTest, FeedDeliversWhatFollowsABadMessage) {
  // Content-Length is present here, but the bare LF line ends still make the framing count as
  // lost.
  const std::string bareLF =
      "MESSAGE sip:b@h SIP/2.0\nVia: SIP/2.0/TCP 10.0.0.1;branch=z9hG4bK.2\nCall-ID: lf\n"
      "Content-Length: 0\n\n";
  struct Case {
    std::string name, bad;
    StreamStatus status;
    std::string err;  // of the skipped message, or of the lost framing
  };
  const Case cases[] = {
      {"bad Via port with Content-Length",
       message("bad", "abc", "Via: SIP/2.0/TCP 10.0.0.2:50x60;branch=z9hG4bK.3\r\n"),
       StreamStatus::Idle,
       "Malformed port in Via header: strconv.Atoi: parsing \"50x60\": invalid syntax"},
      {"no Content-Length", "MESSAGE sip:b@h SIP/2.0\r\nCall-ID: x\r\n\r\n",
       StreamStatus::FramingLost, ErrBodyIncomplete.Text()},
      {"bare LF", bareLF, StreamStatus::FramingLost, ErrLineBadChar.Text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewParser()->NewSIPStream();
    Collector col;
    std::vector<std::string> skipped;
    // All three messages arrive in one read, so the result shows whether parsing went on past the
    // bad one.
    StreamResult r = s->Feed(message("before") + c.bad + message("after"), col.cb(),
                             [&](const base::Error& e) { skipped.push_back(e.Text()); });
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(s->Buffer(), "");
    std::vector<std::string> got;
    for (const auto& m : col.got) got.emplace_back(m->CallID()->Text());
    if (c.status == StreamStatus::FramingLost) {
      EXPECT_EQ(got, std::vector<std::string>{"before"});
      EXPECT_EQ(r.Err.Text(), c.err);
      // The message that loses the framing is reported in Err and not counted as skipped.
      EXPECT_EQ(r.Skipped, 0);
      // A lost stream parses nothing more: the connection is to be closed.
      r = s->Feed(message("later"), col.cb());
      EXPECT_EQ(r.Status, StreamStatus::FramingLost);
      EXPECT_EQ(col.got.size(), 1u);
    } else {
      EXPECT_EQ(got, (std::vector<std::string>{"before", "after"}));
      // A skipped message reaches the caller through onSkipped and the count; Err stays empty
      // because the framing held.
      EXPECT_FALSE(r.Err);
      EXPECT_EQ(r.Skipped, 1);
      EXPECT_EQ(skipped, std::vector<std::string>{c.err});
    }
  }

  // A partial message after a skipped one stays buffered.
  auto s = NewParser()->NewSIPStream();
  Collector col;
  std::string next = message("next");
  StreamResult r =
      s->Feed(message("bad", "", "Max-Forwards: x\r\n") + next.substr(0, 20), col.cb());
  EXPECT_EQ(r.Status, StreamStatus::Partial);
  EXPECT_EQ(r.Skipped, 1);
  r = s->Feed(next.substr(20), col.cb());
  EXPECT_EQ(r.Status, StreamStatus::Idle);
  ASSERT_EQ(col.got.size(), 1u);
}

TEST(ParserStreamTest, ParseNextAndBuffer) {
  auto s = NewParser()->NewSIPStream();
  EXPECT_EQ(s->ParseNext().err, ErrUnexpectedEnd);  // no buffer yet
  std::string m = message("c1", "ab");
  s->Write("\r\n" + m);
  auto n = s->ParseNext();
  ASSERT_FALSE(n.err);
  // totalRead includes the CR LF skipped before the message, hence the 2 extra bytes.
  EXPECT_EQ(n.totalRead, m.size() + 2);
  s->Write("junk");
  s->Reset();
  EXPECT_EQ(s->Buffer(), "");
  s->Close();
  EXPECT_EQ(s->Buffer(), "");
}

}  // namespace
}  // namespace lumek::sip
