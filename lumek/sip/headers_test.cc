#include "lumek/sip/headers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lumek/sip/debug_log.h"
#include "lumek/sip/message.h"
#include "lumek/sip/value_parsers.h"

namespace lumek::sip {
namespace {

std::shared_ptr<ViaHeader> via(std::string host) {
  auto v = std::make_shared<ViaHeader>();
  v->ProtocolName = "SIP";
  v->ProtocolVersion = "2.0";
  v->Transport = "UDP";
  v->Host = std::move(host);
  return v;
}

std::shared_ptr<ContactHeader> contact(std::string host) {
  auto c = std::make_shared<ContactHeader>();
  c->Address.Host = std::move(host);
  return c;
}

std::shared_ptr<Request> request() {
  Uri u;
  u.Host = "pbx";
  return NewRequest(INVITE, u);
}

std::atomic<int> lazyFailures{0};
std::string lastLazyError;
void countFailure(std::string_view, const base::Error& err) {
  ++lazyFailures;
  lastLazyError = err.Text();
}

TEST(HeaderTest, ValueTexts) {
  auto to = std::make_shared<ToHeader>();
  to->Address.Host = "10.0.0.2";
  EXPECT_EQ(to->String(), "To: <sip:10.0.0.2>");
  to->DisplayName = "Alice";
  to->Params.Add("tag", "123");
  EXPECT_EQ(to->String(), "To: \"Alice\" <sip:10.0.0.2>;tag=123");
  to->DisplayName = "A\\\"B";  // kept as written, escapes included
  EXPECT_EQ(to->Value(), "\"A\\\"B\" <sip:10.0.0.2>;tag=123");

  auto star = contact("*");
  star->Address.Wildcard = true;
  star->Params.Add("expires", "0");
  EXPECT_EQ(star->String(), "Contact: *");

  auto v = via("10.0.0.1");
  v->Port = 5060;
  v->Params.Add("branch", "z9hG4bK.abc").Add("rport", "");
  EXPECT_EQ(v->String(), "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK.abc;rport");
  auto v6 = via("::1");
  EXPECT_EQ(v6->Value(), "SIP/2.0/UDP [::1]");
  EXPECT_EQ(v6->SentBy(), "::1");
  v6->Port = 5060;
  EXPECT_EQ(v6->SentBy(), "::1:5060");
  v6->Port = -3;
  EXPECT_EQ(v6->Value(), "SIP/2.0/UDP [::1]");
  EXPECT_EQ(v6->Clone()->Port, 0);

  EXPECT_EQ(CSeqHeader(4294967295u, INVITE).String(), "CSeq: 4294967295 INVITE");
  EXPECT_EQ(NewHeader("x-foo", " raw ")->String(), "x-foo:  raw ");
  EXPECT_EQ(MaxForwardsHeader(70).String(), "Max-Forwards: 70");
  EXPECT_EQ(MaxForwardsHeader(70).Dec()->Val(), 69u);
  EXPECT_EQ(ContentLengthHeader(0).String(), "Content-Length: 0");
  auto rr = std::make_shared<RecordRouteHeader>();
  rr->Address.Host = "p1";
  rr->Address.UriParams.Add("lr", "");
  EXPECT_EQ(rr->String(), "Record-Route: <sip:p1;lr>");
}

TEST(HeaderTest, CloneRules) {
  auto callid = std::make_shared<CallIDHeader>("abc");
  EXPECT_EQ(HeaderClone(callid), callid);  // immutable values are shared
  auto generic = NewHeader("Expires", "60");
  EXPECT_EQ(HeaderClone(generic), generic);

  auto cseq = std::make_shared<CSeqHeader>(1, INVITE);
  auto cseqCopy = std::static_pointer_cast<CSeqHeader>(HeaderClone(cseq));
  cseqCopy->SeqNo = 2;
  EXPECT_EQ(cseq->SeqNo, 1u);

  auto from = std::make_shared<FromHeader>();
  from->Address.Host = "h";
  from->Address.UriParams.Add("lr", "");
  from->Params.Add("tag", "1");
  auto fromCopy = from->Clone();
  fromCopy->Address.UriParams.Add("lr", "x");
  fromCopy->Params.Add("tag", "2");
  EXPECT_EQ(from->String(), "From: <sip:h;lr>;tag=1");
  EXPECT_EQ(from->AsTo()->String(), "To: <sip:h;lr>;tag=1");
}

TEST(HeadersTest, Shortcuts) {
  auto r = request();
  auto v1 = via("a"), v2 = via("b"), v3 = via("c");
  r->AppendHeader(v1);
  r->AppendHeader(v2);
  EXPECT_EQ(r->Via(), v1.get());
  r->PrependHeader(v3);
  EXPECT_EQ(r->Via(), v3.get());
  EXPECT_EQ(r->Headers().front(), v3);
  EXPECT_FALSE(r->RemoveHeader("via"));  // exact names for removal
  EXPECT_EQ(r->GetHeaders("VIA").size(), 3u);
  EXPECT_TRUE(r->RemoveHeader("Via"));
  EXPECT_EQ(r->Via(), v1.get());

  auto c1 = contact("h1"), c2 = contact("h2");
  r->AppendHeader(c1);
  r->AppendHeader(c2);
  EXPECT_EQ(r->Contact(), c2.get());
  EXPECT_TRUE(r->RemoveHeader("Contact"));  // removes c1; c2 becomes the shortcut again
  EXPECT_EQ(r->Contact(), c2.get());

  r->ReplaceHeader(std::make_shared<MaxForwardsHeader>(70));
  EXPECT_EQ(r->MaxForwards(), nullptr);

  // A generic value put in the place of a typed one leaves the shortcut at the old value,
  // which stays alive although the list let it go.
  r->AppendHeader(std::make_shared<MaxForwardsHeader>(70));
  r->ReplaceHeader(NewHeader("Max-Forwards", "69"));
  EXPECT_EQ(r->MaxForwards()->Val(), 70u);
  EXPECT_EQ(r->GetHeader("max-forwards")->Value(), "69");

  auto to1 = std::make_shared<ToHeader>(), to2 = std::make_shared<ToHeader>();
  r->AppendHeader(to1);
  r->ReplaceHeader(to2);
  EXPECT_EQ(r->To(), to2.get());
  EXPECT_EQ(r->GetHeaders("to").size(), 1u);

  // Removing a generic header named like a typed kind leaves the shortcut alone.
  r->AppendHeader(NewHeader("Via", "SIP/2.0/UDP x"));
  auto before = r->Via();
  r->PrependHeader(NewHeader("Via", "SIP/2.0/UDP y"));
  r->RemoveHeader("Via");  // the generic one in front
  EXPECT_EQ(r->Via(), before);

  r->AppendHeaderAfter(NewHeader("X-A", "1"), "Via");  // the last Via is the last header
  EXPECT_EQ(r->GetHeader("x-a"), r->Headers().back());
  auto c3 = contact("h3");
  r->AppendHeaderAfter(c3, "Contact");  // right after c2, and it becomes the shortcut
  EXPECT_EQ(r->Headers()[3], c3);
  EXPECT_EQ(r->Contact(), c3.get());
}

// RemoveHeadersFolded against what it replaces, a RemoveHeader of each header GetHeaders
// gives: the same headers go, and each typed shortcut ends the same (a typed one named
// exactly like a generic one in front of it, names in other cases, other kinds between).
TEST(HeadersTest, RemoveHeadersFoldedAsRemovingEachInTurn) {
  // V typed Via, g/l/L generic "Via"/"via"/"VIA", C typed Contact, R typed Route, x "X-A".
  auto make = [](char c) -> HeaderPtr {
    switch (c) {
      case 'V':
        return via("v");
      case 'g':
        return NewHeader("Via", "SIP/2.0/UDP g");
      case 'l':
        return NewHeader("via", "SIP/2.0/UDP l");
      case 'L':
        return NewHeader("VIA", "SIP/2.0/UDP L");
      case 'C':
        return contact("c");
      case 'R':
        return std::make_shared<RouteHeader>();
      default:
        return NewHeader("X-A", "1");
    }
  };
  struct Case {
    std::string headers;
    std::string_view name;
  };
  const Case cases[] = {
      {"", "Via"},          {"x", "Via"},
      {"V", "Via"},         {"VV", "via"},
      {"gV", "Via"},        {"Vg", "Via"},
      {"lVgL", "VIA"},      {"VxCVRgV", "Via"},
      {"CVCxC", "contact"}, {"RVRR", "Route"},
      {"xVx", "X-A"},       {"gLl", "via"},
      {"VlVlV", "Via"},     {"CRV", "Max-Forwards"},
  };
  for (const auto& c : cases) {
    auto eachInTurn = request(), folded = request();
    for (char h : c.headers) {
      auto hp = make(h);
      eachInTurn->AppendHeader(hp);
      folded->AppendHeader(hp);
    }
    const auto matches = eachInTurn->GetHeaders(c.name);
    for (const auto& h : matches) eachInTurn->RemoveHeader(h->Name());
    EXPECT_EQ(folded->RemoveHeadersFolded(c.name), matches.size()) << c.headers;
    EXPECT_EQ(folded->Headers(), eachInTurn->Headers()) << c.headers;
    EXPECT_EQ(folded->Via(), eachInTurn->Via()) << c.headers;
    EXPECT_EQ(folded->Contact(), eachInTurn->Contact()) << c.headers;
    EXPECT_EQ(folded->Route(), eachInTurn->Route()) << c.headers;
    EXPECT_TRUE(folded->GetHeaders(c.name).empty()) << c.headers;
  }
}

TEST(HeadersTest, ReplaceHeaderAt) {
  auto r = request();
  auto v1 = via("a"), v2 = via("b");
  r->AppendHeader(v1);
  r->AppendHeader(NewHeader("X-A", "1"));
  r->AppendHeader(v2);
  // The second Via replaced: the shortcut stays at the first, the order is kept.
  auto v2b = via("b2");
  r->ReplaceHeaderAt(2, v2b);
  EXPECT_EQ(r->Via(), v1.get());
  EXPECT_EQ(r->Headers()[2], v2b);
  // The first replaced: the shortcut follows.
  auto v1b = via("a2");
  r->ReplaceHeaderAt(0, v1b);
  EXPECT_EQ(r->Via(), v1b.get());
  EXPECT_EQ(r->GetHeaders("Via").size(), 2u);
  EXPECT_EQ(r->Headers()[1]->Value(), "1");
}

TEST(HeadersTest, Block) {
  auto r = request();
  EXPECT_EQ(r->HeaderList::String(), "\r\n");
  r->AppendHeader(via("h"));
  r->AppendHeader(NewHeader("Supported", "path"));
  r->AppendHeader(NewHeader("X-Other", "1"));
  EXPECT_EQ(r->HeaderList::String(), "Via: SIP/2.0/UDP h\r\nSupported: path\r\nX-Other: 1\r\n");
  r->CompactHeaders = true;
  EXPECT_EQ(r->HeaderList::String(), "v: SIP/2.0/UDP h\r\nk: path\r\nX-Other: 1\r\n");
}

TEST(HeadersTest, LazyParse) {
  setLazyFailureHook(&countFailure);
  lazyFailures = 0;

  auto r = request();
  r->AppendHeader(NewHeader("v", "SIP/2.0/TCP h:5060;branch=z9hG4bK.1"));
  r->AppendHeader(NewHeader("Contact", "<sip:a@h1>;expires=60"));
  r->AppendHeader(NewHeader("Max-Forwards", "abc"));
  r->AppendHeader(NewHeader("Refer-To", "<sip:c@h>"));
  ASSERT_NE(r->Via(), nullptr);
  EXPECT_EQ(r->Via()->Transport, "TCP");
  ContactHeader* c = r->Contact();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(r->Contact(), c);  // kept
  c->Params.Add("expires", "1");
  EXPECT_EQ(r->GetHeader("contact")->Value(), "<sip:a@h1>;expires=60");  // a copy

  EXPECT_EQ(r->MaxForwards(), nullptr);
  EXPECT_EQ(r->MaxForwards(), nullptr);
  EXPECT_EQ(lazyFailures.load(), 2);  // logged on every try
  EXPECT_EQ(r->ReferTo()->Address.User, "c");
  EXPECT_NE(r->ReferTo(), r->ReferTo());  // parsed anew
  EXPECT_EQ(r->CSeq(), nullptr);          // no header: nothing logged
  EXPECT_EQ(lazyFailures.load(), 2);

  auto two = request();
  two->AppendHeader(NewHeader("Contact", "<sip:a@h1>, <sip:b@h2>"));
  EXPECT_EQ(two->Contact(), nullptr);
  EXPECT_EQ(lastLazyError, "comma detected");

  auto bad = request();
  bad->AppendHeader(NewHeader("Contact", "<sip:a@h1"));
  bad->AppendHeader(NewHeader("Contact", "<sip:b@h2>"));
  EXPECT_EQ(bad->Contact(), nullptr);  // the second one is never tried
  EXPECT_EQ(lastLazyError, "invalid uri, missing end bracket");
  setLazyFailureHook(nullptr);
}

// Readers of one message may run on several threads; the first one to need a typed value
// parses it, the others see the same value.
TEST(HeadersTest, LazyParseConcurrentReaders) {
  for (int round = 0; round < 20; ++round) {
    auto r = request();
    r->AppendHeader(NewHeader("Via", "SIP/2.0/UDP h;branch=z9hG4bK.x"));
    r->AppendHeader(NewHeader("Call-ID", "abc"));
    const Request& cr = *r;
    std::vector<const ViaHeader*> seen(4);
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, i] {
        seen[i] = cr.Via();
        EXPECT_EQ(cr.CallID()->Text(), "abc");
      });
    }
    for (auto& t : ts) t.join();
    for (auto* v : seen) EXPECT_EQ(v, seen[0]);
  }
}

TEST(HeadersTest, CopyHeaders) {
  auto a = request(), b = request();
  a->AppendHeader(NewHeader("Path", "<sip:p1>"));
  a->AppendHeader(NewHeader("path", "<sip:p2>"));
  auto rr = std::make_shared<RecordRouteHeader>();
  a->AppendHeader(rr);
  CopyHeaders("PATH", *a, *b);
  CopyHeaders("record-route", *a, *b);
  ASSERT_EQ(b->Headers().size(), 3u);
  EXPECT_EQ(b->Headers()[1]->Value(), "<sip:p2>");
  EXPECT_NE(b->RecordRoute(), rr.get());
  EXPECT_EQ(a->CloneHeaders().size(), 3u);
}

}  // namespace
}  // namespace lumek::sip
