/*
 * Exercises the client's request building and the digest computation without opening a connection.
 * The client tests build a Client on an io_context of their own, pass it a request with few or no
 * headers, and check which headers it adds, alters or leaves alone. The digest test needs no
 * fixture: it parses one challenge and compares answers computed from it with published values.
 * Generated values such as tags and branches differ per run, so they are checked by length, prefix
 * or range.
 */
#include "lumek/client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/async/testing.h"
#include "lumek/digest.h"
#include "lumek/sip/transaction_testing.h"

namespace lumek {
namespace {

namespace asio = boost::asio;

// io is declared first because members are destroyed in reverse order: ua and cli, built on its
// executor, are released before it goes.
struct ClientFixture {
  asio::io_context io;
  std::shared_ptr<UserAgent> ua;
  std::shared_ptr<Client> cli;
  explicit ClientFixture(std::vector<ClientOption> opts = {}) {
    ua = *NewUA(io.get_executor(), {WithUserAgent("zuv"), WithUserAgentHostname("gw.example")});
    cli = *NewClient(ua, std::move(opts));
  }
};

// EXPECT_FALSE means success here, since a returned error converts to true. The port and transport
// parameter are in the URI so that the fill test can see where each ends up.
std::shared_ptr<sip::Request> bare() {
  sip::Uri u;
  EXPECT_FALSE(sip::ParseUri("sip:bob@pbx.example:5070;transport=tcp", u));
  return sip::NewRequest(sip::OPTIONS, u);
}

TEST(ClientTest, FillAddsOnlyMissingHeaders) {
  ClientFixture f({WithClientHostname("10.0.0.1"), WithClientPort(5080)});
  auto req = bare();
  f.cli->fill(*req);
  const auto& hs = req->Headers();
  ASSERT_GE(hs.size(), 7u);
  std::vector<std::string> names;
  for (const auto& h : hs) names.emplace_back(h->Name());
  // Comparing the whole list also fixes the header order and would expose a duplicate.
  EXPECT_EQ(names, (std::vector<std::string>{"Via", "From", "To", "Call-ID", "CSeq", "Max-Forwards",
                                             "Content-Length"}));
  // The transport comes from the URI's transport=tcp, written in upper case in the Via.
  EXPECT_EQ(req->Via()->Transport, "TCP");
  EXPECT_EQ(req->Via()->SentBy(), "10.0.0.1:5080");
  EXPECT_TRUE(req->Via()->Params.Get("branch").first.starts_with("z9hG4bK."));
  // The first 35 characters stop after ";ta", just before the random tag value.
  EXPECT_EQ(req->From()->String().substr(0, 35), "From: \"zuv\" <sip:zuv@gw.example>;ta");
  EXPECT_EQ(req->From()->Params.Get("tag").first.size(), 16u);
  // The To header drops both the port 5070 and the transport parameter of the request URI.
  EXPECT_EQ(req->To()->String(), "To: <sip:bob@pbx.example>");
  EXPECT_EQ(req->CallID()->Text().size(), 36u);
  EXPECT_LE(req->CSeq()->SeqNo, 32767u);
  EXPECT_EQ(req->CSeq()->MethodName, "OPTIONS");
  EXPECT_EQ(req->MaxForwards()->Val(), 70u);
  EXPECT_EQ(req->ContentLength()->Val(), 0u);

  auto kept = bare();
  kept->AppendHeader(sip::NewHeader("Call-ID", "mine"));
  f.cli->fill(*kept);
  EXPECT_EQ(kept->CallID()->Text(), "mine");
  EXPECT_EQ(kept->GetHeaders("Call-ID").size(), 1u);
}

TEST(ClientTest, AddViaWithRportMarksThePreviousHop) {
  ClientFixture f({WithClientHostname("10.0.0.1"), WithClientNAT()});
  auto req = sip::AsRequest(
      sip::testing::parseMsg("OPTIONS sip:bob@pbx.example SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 192.0.2.7:5062;branch=z9hG4bK.up;rport\r\n"
                             "Content-Length: 0\r\n\r\n"));
  ASSERT_TRUE(req);
  req->SetSource("198.51.100.9:40000");
  EXPECT_FALSE(ClientRequestAddVia(*f.cli, *req));
  auto vias = req->GetHeaders("Via");
  ASSERT_EQ(vias.size(), 2u);
  // The client's own Via is on top, its rport left without a value for the next hop to fill in.
  EXPECT_TRUE(vias[0]->Value().ends_with(";rport")) << vias[0]->Value();
  EXPECT_EQ(vias[1]->Value(),
            "SIP/2.0/UDP 192.0.2.7:5062;branch=z9hG4bK.up;rport=40000;received=198.51.100.9");
  EXPECT_FALSE(req->From());  // an option replaces the fill
}

TEST(ClientTest, AckIsRefused) {
  ClientFixture f;
  // The fixture is passed as a parameter, not captured, so the reference lives in the coroutine
  // frame. ASSERT macros contain a plain return, which a coroutine does not allow, hence EXPECT
  // followed by an if.
  base::testing::RunCoro([](ClientFixture& f) -> asio::awaitable<void> {
    auto req = bare();
    req->Method = sip::ACK;
    auto tx = co_await f.cli->TransactionRequest(base::Context(), req);
    EXPECT_FALSE(tx);
    if (!tx) {
      EXPECT_EQ(tx.error().Text(),
                "ACK request must be sent directly through transport. Use WriteRequest");
    }
    EXPECT_TRUE(req->Headers().empty());  // refused before any option or fill
  }(f));
}

// The examples of RFC 7616 3.9.1.
TEST(DigestTest, Rfc7616Examples) {
  // The comma inside the quoted qop must not end the parameter.
  auto c = parseDigestChallenge(
      "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
      "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
      "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->qop, (std::vector<std::string>{"auth", "auth-int"}));
  // A fixed cnonce makes the response reproducible; left empty, it would be random.
  const std::string cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  struct Case {
    std::string alg, response;
  };
  for (const auto& tc :
       {Case{"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
        Case{"MD5", "8ca523f5e9506fed4657c9700eebdbec"}}) {
    c->algorithm = tc.alg;
    auto a = computeDigest(*c, "GET", "/dir/index.html", "Mufasa", "Circle of Life", "", cnonce);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->response, tc.response) << tc.alg;
    EXPECT_EQ(
        a->String(),
        "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
        "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", "
        "response=\"" +
            tc.response + "\", algorithm=" + tc.alg + ", cnonce=\"" + cnonce +
            "\", qop=auth, nc=00000001, opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
  }
  EXPECT_FALSE(parseDigestChallenge("Basic realm=\"x\""));
  // SHA-1 is refused before anything is hashed.
  c->algorithm = "SHA-1";
  EXPECT_FALSE(computeDigest(*c, "GET", "/", "u", "p", ""));
}

}  // namespace
}  // namespace lumek
