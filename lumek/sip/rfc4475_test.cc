// The SIP torture messages of RFC 4475 (testdata/rfc4475).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "lumek/sip/parser.h"
#include "lumek/sip/stream.h"

namespace lumek::sip {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> load(const std::string& group) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(fs::path(LUMEK_SIP_TESTDATA) / "rfc4475" / group)) {
    std::ifstream in(e.path(), std::ios::binary);
    // The stream-buffer iterators copy raw bytes, whitespace included; the empty braces are the
    // end-of-stream iterator.
    out[e.path().stem().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// EXPECT rather than ASSERT, because ASSERT can only return from a void function. A refused
// message therefore records a failure and comes back as null.
std::shared_ptr<Message> mustParse(const std::string& text) {
  auto m = NewParser()->ParseSIP(text);
  EXPECT_TRUE(m) << m.error().Text();
  return m ? *m : nullptr;
}

TEST(RFC4475Test, ValidMessagesParseAndWriteBackEquivalent) {
  auto valid = load("valid");
  // Pins the number of files, so that an empty or incomplete group cannot pass by looping over too
  // little.
  ASSERT_EQ(valid.size(), 22u);
  for (const auto& [name, text] : valid) {
    SCOPED_TRACE(name);
    auto m = mustParse(text);
    ASSERT_NE(m, nullptr);
    std::string once = m->String();
    auto again = mustParse(once);
    ASSERT_NE(again, nullptr);
    // Compared with the first written form, not with the input: writing may change the layout, but
    // writing again must change nothing more.
    EXPECT_EQ(again->String(), once);
    // A header lost in the first write would be missing from both strings above, so the counts are
    // taken against the message parsed from the original text.
    EXPECT_EQ(again->Headers().size(), m->Headers().size());
    EXPECT_EQ(again->GetHeaders("via").size(), m->GetHeaders("via").size());
    EXPECT_EQ(again->Body(), m->Body());
    if (const ContentLengthHeader* cl = m->ContentLength()) {
      EXPECT_EQ(cl->Val(), m->Body().size());
    }

    // The same bytes read from a stream one byte at a time give the same message.
    auto s = NewParser()->NewSIPStream();
    std::vector<std::shared_ptr<Message>> got;
    for (char c : text) {
      base::Error err = s->ParseSIPStream(std::string_view(&c, 1),
                                          [&](std::shared_ptr<Message> x) { got.push_back(x); });
      // Partial data is the normal answer until the last byte of a message arrives; any other
      // error ends the test.
      ASSERT_TRUE(!err || err == ErrSIPPartialData) << err.Text();
    }
    // At least one, not exactly one: dblreq holds two requests, and ParseSIP gives only the first.
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0]->String(), once);
  }
}

TEST(RFC4475Test, ValidMessageFields) {
  auto valid = load("valid");

  auto ws = mustParse(valid["wsinv"]);
  EXPECT_EQ(ws->To()->Params.Get("tag").first, "1918181833n");
  // The C++ literal stands for three backslashes and a quote: the display name keeps its escapes
  // as received, undecoded.
  EXPECT_EQ(ws->From()->DisplayName, "J Rosenberg \\\\\\\"");
  EXPECT_EQ(ws->From()->Params.Get("tag").first, "98asjd8");
  EXPECT_EQ(ws->MaxForwards()->Val(), 68u);
  EXPECT_EQ(ws->CSeq()->SeqNo, 9u);
  EXPECT_EQ(ws->CSeq()->MethodName, "INVITE");
  auto vias = ws->GetHeaders("via");
  ASSERT_EQ(vias.size(), 3u);
  EXPECT_EQ(vias[0]->Value(), "SIP/2.0/UDP 192.0.2.2;branch=390skdjuw");
  EXPECT_EQ(vias[1]->Value(), "SIP/2.0/TCP spindle.example.com;branch=z9hG4bK9ikj8");
  EXPECT_EQ(vias[2]->Value(), "SIP/2.0/UDP 192.168.255.111;branch=z9hG4bK30239");
  EXPECT_EQ(ws->Contact()->String(),
            "Contact: \"Quoted string \\\"\\\"\" <sip:jdrosen@example.com>;newparam=newvalue;"
            "secondparam;q=0.33");
  // Parameters keep their order, and one without a value is written without an equals sign.
  EXPECT_EQ(ws->Route()->Address.UriParams.ToString(';'), "lr;unknownwith=value;unknown-no-value");
  EXPECT_EQ(ws->GetHeader("NewFangledHeader")->Value(),
            "newfangled value continued newfangled value");
  EXPECT_EQ(ws->Body().size(), 150u);

  auto im = mustParse(valid["intmeth_nonul"]);
  auto req = AsRequest(im);
  EXPECT_EQ(req->Method, "!interesting-Method0123456789_*+`.%indeed'~");
  EXPECT_EQ(req->Method, im->CSeq()->MethodName);
  EXPECT_EQ(req->Recipient.Password, "&it+has=1,weird!*pas$wo~d_too.(doesn't-it)");
  EXPECT_EQ(im->From()->DisplayName, "token1~` token2'+_ token3*%!.-");
  EXPECT_EQ(im->From()->Params.Get("tag").first, "_token~1'+`*%!-.");

  // %47 is G and %45 is E, yet the method must not be decoded into REGISTER.
  EXPECT_EQ(AsRequest(mustParse(valid["esc02"]))->Method, "RE%47IST%45R");
  EXPECT_EQ(mustParse(valid["esc02"])->GetHeaders("contact").size(), 2u);  // C%6Fntact is not
  EXPECT_EQ(mustParse(valid["escnull"])->GetHeaders("contact").size(), 2u);
  EXPECT_EQ(mustParse(valid["lwsdisp"])->From()->DisplayName, "caller");
  // The semicolon belongs to the user part here, and %40 stays escaped instead of becoming @.
  EXPECT_EQ(AsRequest(mustParse(valid["semiuri"]))->Recipient.User, "user;par=u%40example.net");
  EXPECT_EQ(mustParse(valid["transports"])->GetHeaders("via").size(), 5u);
  EXPECT_EQ(AsRequest(mustParse(valid["novelsc"]))->Recipient.Scheme, "soap.beep");
  EXPECT_EQ(AsRequest(mustParse(valid["unkscm"]))->Recipient.Scheme, "nobodyknowsthisscheme");
  EXPECT_EQ(mustParse(valid["unksm2"])->To()->Address.Scheme, "isbn");
  EXPECT_EQ(mustParse(valid["cparam01"])->Contact()->Params.Has("unknownparam"), true);
  EXPECT_EQ(mustParse(valid["cparam02"])->Contact()->Address.UriParams.Has("unknownparam"), true);
  EXPECT_EQ(AsResponse(mustParse(valid["noreason"]))->Reason, "");
  EXPECT_EQ(AsResponse(mustParse(valid["unreason"]))->StatusCode, 200);

  auto dbl = mustParse(valid["dblreq"]);
  EXPECT_EQ(AsRequest(dbl)->Method, REGISTER);  // the bytes after the first message are ignored
  EXPECT_FALSE(dbl->HasBody());
  auto s = NewParser()->NewSIPStream();
  int n = 0;
  // A false error means success: one call consumes both requests.
  EXPECT_FALSE(s->ParseSIPStream(valid["dblreq"], [&](std::shared_ptr<Message>) { ++n; }));
  EXPECT_EQ(n, 2);  // a stream delivers both

  auto lr = mustParse(valid["longreq"]);
  EXPECT_EQ(lr->GetHeaders("via").size(), 33u);
  EXPECT_GT(lr->From()->Params.Get("tag").first.size(), 200u);
}

TEST(RFC4475Test, InvalidMessagesAreRefused) {
  // The texts are matched exactly, so rewording a parser error means changing it here too. In
  // bigcode, 4294967301 is 2^32 + 5, which would wrap to 5 in 32 bits if the range were not
  // checked.
  const std::map<std::string, std::string> want = {
      {"badinv01", "Malformed protocol name in Via header"},
      {"bigcode", "strconv.ParseUint: parsing \"4294967301\": value out of range"},
      {"clerr", "reading body incomplete"},
      {"intmeth", "line holds a bare LF or a NUL"},
      {"ltgtruri", "invalid uri scheme"},
      {"lwsruri",
       "transmission beginning 'INVITE sip:user@example.com; lr SIP/2.0' is not a "
       "SIP message"},
      {"lwsstart",
       "transmission beginning 'INVITE  sip:user@example.com  SIP/2.0' is not a "
       "SIP message"},
      {"mcl01", "conflicting Content-Length values"},
      {"ncl", "strconv.ParseUint: parsing \"-999\": invalid syntax"},
      {"quotbal", "invalid uri display name inside quotes"},
      {"scalarlg", "strconv.ParseUint: parsing \"9292394834772304023312\": value out of range"},
      {"trws",
       "transmission beginning 'OPTIONS sip:remote-target@example.com SIP/2.0 ' is not "
       "a SIP message"},
  };
  auto invalid = load("invalid");
  // The extra file is scalar02, which parses and so has no expected error.
  ASSERT_EQ(invalid.size(), want.size() + 1);
  for (const auto& [name, text] : invalid) {
    if (name == "scalar02") {
      // Its CSeq is out of range: the request is kept so that it can be answered 400.
      auto m = NewParser()->ParseSIP(text);
      ASSERT_TRUE(m) << m.error().Text();
      EXPECT_EQ((*m)->CSeq(), nullptr);
      continue;
    }
    auto m = NewParser()->ParseSIP(text);
    ASSERT_FALSE(m) << name;
    // A file without an entry makes at() throw, so it cannot go unnoticed.
    EXPECT_EQ(m.error().Text(), want.at(name)) << name;
    auto s = NewParser()->NewSIPStream();
    // Any error counts as refusal here, partial data included, so the text is not compared.
    EXPECT_TRUE(s->ParseSIPStream(text, [](std::shared_ptr<Message>) {})) << name;
  }
}

// Either outcome of the parse is accepted; what parses is also written out, to exercise the writer
// on odd values.
TEST(RFC4475Test, SemanticallyInvalidMessagesDoNotCrash) {
  for (const auto& [name, text] : load("other")) {
    auto m = NewParser()->ParseSIP(text);
    if (m) (void)(*m)->String();
  }
}

}  // namespace
}  // namespace lumek::sip
