/*
 * Checks a YAML layer in both directions, from text to structs and back. Going in, a Reader hands
 * out one parsed document at a time as a tree of nodes, and a Schema copies that tree into a
 * struct. Going out, the Schema encodes the struct to a tree and Format prints it. The small
 * structs and their nested schemas below give the binder tests plain, optional, list and nested
 * members to work on, and decode() joins the reading steps for them. The formatter tests feed
 * their output back through the Reader, or compare it with exact text.
 */
#include "base/yaml/yaml.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/yaml/bind.h"

namespace base::yaml {
namespace {

using namespace std::chrono_literals;

struct Kam {
  std::string driver;
  std::optional<int64_t> port;
};

struct User {
  std::string username;
  std::optional<bool> enabled;
};

// Holds the optional shapes the binder must tell apart: a list of texts, a single nested struct
// and a list of structs. In each, an unset optional means the key was absent or null, which is not
// the same as a list that is present but empty.
struct Up {
  std::string host;
  int64_t port = 0;
  std::optional<std::vector<std::string>> cidrs;
  std::optional<Kam> kamailio;
  std::optional<std::vector<User>> users;
};

struct File {
  std::string name;
  int port = 0;
  double rate = 0;
  bool on = false;
  std::chrono::nanoseconds wait{0};
  std::vector<std::string> hosts;
  std::optional<std::vector<Up>> upstreams;
};

// The schema is a function-local static, built on first call and kept until the program exits. An
// outer schema can therefore call this one while it is being built itself, whatever the order of
// the calls.
const Schema<Kam>& kamSchema() {
  static const Schema<Kam> s{{Key("driver", &Kam::driver), Key("port", &Kam::port)}};
  return s;
}
const Schema<User>& userSchema() {
  static const Schema<User> s{{Key("username", &User::username), Key("enabled", &User::enabled)}};
  return s;
}
const Schema<Up>& upSchema() {
  // Only users carries kWriteEmpty here: a present but empty users list is printed as "users: []",
  // while an empty cidrs list is left out of the output.
  static const Schema<Up> s{{Key("host", &Up::host), Key("port", &Up::port),
                             Key("cidrs", &Up::cidrs), Key("kamailio", &Up::kamailio, kamSchema()),
                             Key("users", &Up::users, userSchema(), kWriteEmpty)}};
  return s;
}
const Schema<File>& fileSchema() {
  static const Schema<File> s{{Key("name", &File::name), Key("port", &File::port),
                               Key("rate", &File::rate), Key("on", &File::on),
                               Key("wait", &File::wait), Key("hosts", &File::hosts),
                               Key("upstreams", &File::upstreams, upSchema(), kWriteEmpty)}};
  return s;
}

// Reads the first document only; text after it is not looked at. Input with no document at all is
// a success and returns the preset struct.
Result<File> decode(std::string_view text) {
  Reader r(text);
  auto doc = r.Next();
  if (!doc) return Unexpected(doc.error());
  File f;
  // A preset other than the member's own default of 0 shows whether an absent or null key left the
  // port alone or reset it.
  f.port = 7;
  if (*doc) {
    if (Error err = fileSchema().Decode(**doc, f)) return Unexpected(err);
  }
  return f;
}

TEST(Reader, DocumentsOneAtATime) {
  struct Case {
    const char* text;
    int docs;  // documents before the end; -1: an error after them
  } cases[] = {
      {"", 0},
      {"# only\n# comments\n", 0},
      {"---\n", 1},
      {"a: 1\n...\n", 1},
      {"a: 1\n---\n", 2},
      {"a: 1\n---\nb: 2\n", 2},
      {"a: 1\n---\nb: [\n", -1},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    int n = 0;
    bool failed = false;
    for (;;) {
      auto doc = r.Next();
      // Next() has three outcomes: an error, success with nothing inside at the end of the input,
      // or a document. The error must be ruled out first, because the result may be dereferenced
      // only on success.
      if (!doc) {
        failed = true;
        break;
      }
      if (!*doc) break;
      ++n;
    }
    if (c.docs < 0) {
      EXPECT_TRUE(failed) << c.text;
    } else {
      EXPECT_FALSE(failed) << c.text;
      EXPECT_EQ(n, c.docs) << c.text;
    }
  }
}

// A bare "---" counts as a document, so even kRefuse accepts it, while comments alone do not. With
// a second document present, ErrMoreDocuments is expected even where that second one is malformed.
TEST(ReadOne, EmptyInputSwitch) {
  struct Case {
    const char* text;
    Empty empty;
    Error err;  // success when empty
  } cases[] = {
      {"# only comments\n", Empty::kAccept, {}},
      {"# only comments\n", Empty::kRefuse, ErrNoDocument},
      {"", Empty::kRefuse, ErrNoDocument},
      {"---\n", Empty::kRefuse, {}},
      {"a: 1\n---\n", Empty::kAccept, ErrMoreDocuments},
      {"a: 1\n---\nb: [\n", Empty::kRefuse, ErrMoreDocuments},
      {"a: 1\n", Empty::kRefuse, {}},
  };
  for (const auto& c : cases) {
    auto n = ReadOne(c.text, c.empty);
    if (!c.err) {
      EXPECT_TRUE(n) << c.text;
    } else {
      ASSERT_FALSE(n) << c.text;
      EXPECT_TRUE(Is(n.error(), c.err)) << c.text << ": " << n.error().Text();
    }
  }
  auto n = ReadOne("a: 1\n", Empty::kRefuse);
  ASSERT_TRUE(n);
  ASSERT_NE(n->Find("a"), nullptr);
  EXPECT_EQ(n->Find("a")->value, "1");
  EXPECT_TRUE(ReadOne("", Empty::kAccept)->IsNull());
}

TEST(Reader, ErrorsNameTheLine) {
  Reader r("a: 1\nb: [\n");
  auto doc = r.Next();
  ASSERT_FALSE(doc);
  EXPECT_TRUE(doc.error().Text().starts_with("yaml: line 3: ")) << doc.error().Text();

  Reader alias("a: &x 1\nb: *x\n");
  doc = alias.Next();
  ASSERT_FALSE(doc);
  // The position is wrapped around ErrAlias, so Is() still matches it and the text carries the
  // "yaml: " prefix twice.
  EXPECT_TRUE(Is(doc.error(), ErrAlias));
  EXPECT_EQ(doc.error().Text(), "yaml: line 2: yaml: aliases are not supported");
}

TEST(Bind, ReadsEveryKind) {
  auto f = decode(
      "name: 5\n"
      "rate: 2.5\n"
      "on: true\n"
      "wait: 1m30s\n"
      "hosts: [a, ' b ']\n"
      "upstreams:\n"
      "  - host: pbx\n"
      "    port: 0x10\n"
      "    kamailio: {driver: mysql}\n"
      "    users:\n"
      "      - username: u\n"
      "        enabled: false\n"
      "  - host: other\n"
      "    cidrs: []\n");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->name, "5");
  EXPECT_EQ(f->port, 7);  // absent: kept
  EXPECT_EQ(f->rate, 2.5);
  EXPECT_TRUE(f->on);
  EXPECT_EQ(f->wait, 90s);
  EXPECT_EQ(f->hosts, (std::vector<std::string>{"a", " b "}));
  ASSERT_TRUE(f->upstreams);
  ASSERT_EQ(f->upstreams->size(), 2u);
  const Up& a = (*f->upstreams)[0];
  EXPECT_EQ(a.port, 16);
  EXPECT_FALSE(a.cidrs);
  ASSERT_TRUE(a.kamailio);
  EXPECT_EQ(a.kamailio->driver, "mysql");
  EXPECT_FALSE(a.kamailio->port);
  ASSERT_TRUE(a.users);
  ASSERT_EQ(a.users->size(), 1u);
  // Comparing the optional with false passes only when a value is present and false; a dropped key
  // would fail here.
  EXPECT_EQ((*a.users)[0].enabled, false);
  const Up& b = (*f->upstreams)[1];
  // An explicit [] gives a present, empty list, whereas the first entry, which has no cidrs key,
  // keeps an unset one.
  ASSERT_TRUE(b.cidrs);
  EXPECT_TRUE(b.cidrs->empty());
  EXPECT_FALSE(b.users);
}

TEST(Bind, NullsKeepPlainMembersAndResetOptionalOnes) {
  auto f = decode("port:\nname: ~\nupstreams: null\n");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->port, 7);
  EXPECT_FALSE(f->upstreams);
  // The only document here is null, so the root itself is null; that is accepted and leaves the
  // struct as it was, unlike a sequence at the root.
  f = decode("---\n");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->port, 7);
}

TEST(Bind, Refusals) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"name: x\nbogus: 1\n", "yaml: line 2: unknown key \"bogus\""},
      {"name: x\nname: y\n", "yaml: line 2: duplicate key \"name\""},
      {"port: '45'\n", "yaml: line 1: port: want an integer, got the quoted text \"45\""},
      {"port: 2.5\n", "yaml: line 1: port: want an integer, got \"2.5\""},
      {"port: 99999999999\n", "yaml: line 1: port: 99999999999 is out of range"},
      {"port: 0755x\n", "yaml: line 1: port: want an integer, got \"0755x\""},
      {"on: yes\n", "yaml: line 1: on: want true or false, got \"yes\""},
      {"on: y\n", "yaml: line 1: on: want true or false, got \"y\""},
      {"on: 'true'\n", "yaml: line 1: on: want true or false, got the quoted text \"true\""},
      {"rate: fast\n", "yaml: line 1: rate: want a number, got \"fast\""},
      {"wait: 0\n",
       "yaml: line 1: wait: want a duration text such as \"30s\", got the plain value \"0\""},
      {"wait: 10x\n", "yaml: line 1: wait: time: unknown unit \"x\" in duration \"10x\""},
      {"hosts: a\n", "yaml: line 1: hosts: want a sequence, got a text"},
      {"hosts:\n  - [a]\n", "yaml: line 2: hosts: want a text, got a sequence"},
      {"upstreams:\n  - host: h\n    users:\n      - username: u\n        pw: x\n",
       "yaml: line 5: unknown key \"pw\""},
      {"upstreams:\n  - ~\n", "yaml: line 2: upstreams: want a value, got nothing"},
      {"[1, 2]\n", "yaml: line 1: want a mapping, got a sequence"},
      {"? [a]\n: b\n", "yaml: line 1: a key must be a text"},
  };
  for (const auto& c : cases) {
    auto f = decode(c.text);
    ASSERT_FALSE(f) << c.text;
    EXPECT_EQ(f.error().Text(), c.err) << c.text;
  }
  // A quoted duration is a text, so "0" is zero.
  auto f = decode("wait: '0'\n");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->wait, 0s);
}

TEST(Format, CanonicalBlockForm) {
  // Keys come out in schema order, and plain members still at zero (port, rate, on, wait) are left
  // out.
  File f;
  f.name = "gw";
  f.hosts = {"a.example", "*.b.example"};
  Up up;
  up.host = "10.0.0.1";
  up.cidrs = std::vector<std::string>{};  // present but empty: left out
  up.kamailio = Kam{};                    // given, all members left out
  // An optional that holds false is written, unlike a plain bool that is false; bob's unset one is
  // not.
  up.users = std::vector<User>{{"alice", false}, {"bob", std::nullopt}};
  Up bare;
  bare.host = "pbx.example";
  bare.users = std::vector<User>{};
  f.upstreams = std::vector<Up>{up, bare};
  auto text = Format(fileSchema().Encode(f));
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text,
            "name: gw\n"
            "hosts:\n"
            "  - a.example\n"
            "  - \"*.b.example\"\n"
            "upstreams:\n"
            "  - host: \"10.0.0.1\"\n"
            "    kamailio: {}\n"
            "    users:\n"
            "      - username: alice\n"
            "        enabled: false\n"
            "      - username: bob\n"
            "  - host: pbx.example\n"
            "    users: []\n");

  // A present but empty upstreams list is written because of kWriteEmpty; an untouched File has no
  // keys left and prints as "{}".
  File none;
  none.upstreams = std::vector<Up>{};
  text = Format(fileSchema().Encode(none));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "upstreams: []\n");
  text = Format(fileSchema().Encode(File{}));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{}\n");
}

TEST(Format, QuotesWhatWouldReadAsAnotherText) {
  struct Case {
    // std::string rather than a C string, so that the case with an embedded NUL keeps its fourth
    // byte.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "plain text"},
      {"héllo", "héllo"},
      {"123456", "\"123456\""},
      {"1.5", "\"1.5\""},
      {"-1", "\"-1\""},
      {".5", "\".5\""},
      {"-.inf", "\"-.inf\""},
      {"true", "\"true\""},
      {"yes", "\"yes\""},
      {"Off", "\"Off\""},
      {"~", "\"~\""},
      {"null", "\"null\""},
      {"", "\"\""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"- x", "\"- x\""},
      {"tab\there", "\"tab\\there\""},
      {"two\nlines\r", "\"two\\nlines\\r\""},
      {"say \"hi\" \\o/", "say \"hi\" \\o/"},
      {"\"q\"", "\"\\\"q\\\"\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"\xc2\x85", "\"\\x85\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) {
    Node m = Node::Map();
    m.Add("k", Node::Text(c.in));
    auto text = Format(m);
    ASSERT_TRUE(text) << c.in;
    EXPECT_EQ(*text, "k: " + c.out + "\n") << c.in;
    // Whatever the form, it reads back as the same text.
    Reader r(*text);
    auto doc = r.Next();
    ASSERT_TRUE(doc && *doc) << *text;
    const Node* v = (*doc)->Find("k");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->value, c.in) << *text;
    // Texts such as "~" and "null" must come back as texts, not as YAML's null.
    EXPECT_FALSE(v->IsNull()) << *text;
  }
  Node m = Node::Map();
  // The byte 0xff can't occur in UTF-8, so Format returns an error instead of printing it.
  m.Add("k", Node::Text("\xff"));
  EXPECT_FALSE(Format(m));
}

TEST(Format, KeysPastTheImplicitKeyLimitReadBack) {
  // 1024 characters is the most an implicit key may hold; escaped, a key of control bytes
  // grows fourfold past it.
  for (std::string key : {std::string(1024, 'k'), std::string(1025, 'k'), std::string(300, '\x01')}) {
    Node inner = Node::Map();
    inner.Add(key, Node::Text("v"));
    Node m = Node::Map();
    m.Add(key, Node::Text("v"));
    m.Add("nested", std::move(inner));
    auto text = Format(m);
    ASSERT_TRUE(text) << key.size();
    Reader r(*text);
    auto doc = r.Next();
    ASSERT_TRUE(doc && *doc) << *text;
    const Node* v = (*doc)->Find(key);
    ASSERT_NE(v, nullptr) << *text;
    EXPECT_EQ(v->value, "v");
    const Node* n = (*doc)->Find("nested");
    ASSERT_NE(n, nullptr) << *text;
    ASSERT_NE(n->Find(key), nullptr) << *text;
    EXPECT_EQ(n->Find(key)->value, "v");
  }
}

TEST(Format, RoundTripsThroughTheBinder) {
  File f;
  f.name = "0123";
  // The plain members are given nonzero values on purpose: a port of 0 would be left out of the
  // text, and decode() would then return its preset 7.
  f.port = -5;
  f.rate = 1e6;
  f.on = true;
  f.wait = 1500ms;
  f.hosts = {"", "x y"};
  auto text = Format(fileSchema().Encode(f));
  ASSERT_TRUE(text);
  auto back = decode(*text);
  ASSERT_TRUE(back) << back.error().Text() << "\n" << *text;
  EXPECT_EQ(back->name, f.name);
  EXPECT_EQ(back->port, f.port);
  EXPECT_EQ(back->rate, f.rate);
  EXPECT_EQ(back->on, f.on);
  EXPECT_EQ(back->wait, f.wait);
  EXPECT_EQ(back->hosts, f.hosts);
}

}  // namespace
}  // namespace base::yaml
