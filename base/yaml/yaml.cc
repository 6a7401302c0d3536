/*
 * Turns YAML text into Node trees and Node trees back into text. On the way in, Reader feeds one
 * document at a time through yaml-cpp's event parser, and Builder hangs each event on the
 * innermost open container until a root stands. On the way out, Format has Writer walk the tree
 * and settle line breaks and indentation, while scalarText decides whether a scalar goes out raw,
 * plain or in double quotes. The tag on a scalar links the two sides: IsNull and scalarText both
 * rely on it to tell a typed value from a text with the same characters.
 */
#include "base/yaml/yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <sstream>

#include "base/fmt.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace base::yaml {

Node Node::Text(std::string_view s) {
  Node n;
  n.kind = Kind::kScalar;
  n.tag = kStrTag;
  n.value = s;
  return n;
}

// The tag is what keeps the digits unquoted: Int(5) is written 5, while Text("5") carries kStrTag
// and is written "5" in quotes.
Node Node::Int(int64_t v) {
  Node n;
  n.kind = Kind::kScalar;
  n.tag = kIntTag;
  n.value = Itoa(v);
  return n;
}

Node Node::Float(double v) {
  Node n;
  n.kind = Kind::kScalar;
  n.tag = kFloatTag;
  // NaN is the one value unequal to itself, so this test has to stand in for a comparison with
  // NaN.
  if (v != v) {
    n.value = ".nan";
  } else if (v == std::numeric_limits<double>::infinity()) {
    n.value = ".inf";
  } else if (v == -std::numeric_limits<double>::infinity()) {
    n.value = "-.inf";
  } else {
    n.value = FormatFloat(v, 'g', -1, 64);
  }
  return n;
}

Node Node::Bool(bool v) {
  Node n;
  n.kind = Kind::kScalar;
  n.tag = kBoolTag;
  n.value = v ? "true" : "false";
  return n;
}

Node Node::Seq() {
  Node n;
  n.kind = Kind::kSequence;
  return n;
}

Node Node::Map() {
  Node n;
  n.kind = Kind::kMapping;
  return n;
}

// The returned reference points into entries, so a later Add to the same node may move the storage
// and leave it dangling. A key already present is appended again, not replaced.
Node& Node::Add(std::string_view key, Node value) {
  entries.push_back(Entry{Text(key), std::move(value)});
  return entries.back().value;
}

void Node::Push(Node item) { items.push_back(std::move(item)); }

// The tag outranks the spelling: a quoted "null" carries "!" and stays a text, and Text("") is an
// empty text rather than an absent value. With kNullTag the spelling is not looked at.
bool Node::IsNull() const {
  if (kind == Kind::kNull) return true;
  if (kind != Kind::kScalar) return false;
  if (tag == kNullTag) return true;
  if (tag != kPlainTag) return false;
  return value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL";
}

const Node* Node::Find(std::string_view key) const {
  for (const auto& e : entries) {
    if (e.key.IsScalar() && e.key.value == key) return &e.value;
  }
  return nullptr;
}

std::string_view Node::KindName() const {
  // Asked before the kind, so that a plain ~, though a scalar, is reported as nothing and not as a
  // text.
  if (IsNull()) return "nothing";
  switch (kind) {
    case Kind::kScalar:
      return "a text";
    case Kind::kSequence:
      return "a sequence";
    case Kind::kMapping:
      return "a mapping";
    default:
      return "nothing";
  }
}

// ---- reading

namespace {

// Thrown out of the parser's callback to stop the parse. It is not a YAML::Exception, so Next
// needs a separate catch for it.
struct AliasFound {
  int line;
};

// Builds the tree of one document from the parser's events.
class Builder : public YAML::EventHandler {
 public:
  std::optional<Node> root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override {
    Node n;
    n.line = mark.line + 1;
    place(std::move(n));
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { throw AliasFound{mark.line + 1}; }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t,
                const std::string& value) override {
    Node n;
    n.kind = Node::Kind::kScalar;
    n.tag = tag;
    n.value = value;
    n.line = mark.line + 1;
    place(std::move(n));
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    open(Node::Kind::kSequence, mark, tag);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    open(Node::Kind::kMapping, mark, tag);
  }
  void OnMapEnd() override { close(); }

 private:
  // The open containers, innermost last; for a mapping, whether its next node is a key.
  struct Open {
    // Points into the parent's items or entries, or at root, so the slot must not move while the
    // container is open.
    Node* node;
    bool wantKey;
  };
  std::vector<Open> open_;

  // Stores n where the next node belongs and returns its final address, which open() keeps. For
  // "a: 1" the key pushes an entry with a null value and clears wantKey; the 1 then fills that
  // entry's value and sets wantKey again for the next key.
  Node* place(Node n) {
    if (open_.empty()) {
      root = std::move(n);
      return &*root;
    }
    Open& top = open_.back();
    if (top.node->kind == Node::Kind::kSequence) {
      top.node->items.push_back(std::move(n));
      return &top.node->items.back();
    }
    if (top.wantKey) {
      top.node->entries.push_back(Entry{std::move(n), Node{}});
      top.wantKey = false;
      return &top.node->entries.back().key;
    }
    top.wantKey = true;
    top.node->entries.back().value = std::move(n);
    return &top.node->entries.back().value;
  }

  // A container is placed empty first and filled through its pointer afterwards. The starting
  // wantKey of true matters for mappings alone; place does not read it for a sequence.
  void open(Node::Kind kind, const YAML::Mark& mark, const std::string& tag) {
    Node n;
    n.kind = kind;
    n.tag = tag;
    n.line = mark.line + 1;
    // The container's slot in its parent stays put while it is open: nothing else is added
    // to the parent until it closes.
    open_.push_back(Open{place(std::move(n)), true});
  }
  void close() {
    if (!open_.empty()) open_.pop_back();
  }
};

}  // namespace

// The member order matters: parser is constructed from in, so in must be declared first, and it is
// then destroyed last.
struct Reader::Impl {
  std::istringstream in;
  YAML::Parser parser;
  Error failed;

  // The text is copied into the stream, so the caller's view need not outlive the constructor.
  explicit Impl(std::string_view text) : in(std::string(text)), parser(in) {}
};

Reader::Reader(std::string_view text) : impl_(std::make_unique<Impl>(text)) {}
Reader::~Reader() = default;

Result<std::optional<Node>> Reader::Next() {
  // The first failure is kept and returned by each later call; the parser is not resumed after an
  // exception has cut it off.
  if (impl_->failed) return Unexpected(impl_->failed);
  Builder b;
  try {
    if (!impl_->parser.HandleNextDocument(b)) return std::optional<Node>();
  } catch (const AliasFound& a) {
    impl_->failed = Errorf("yaml: line %d: %w", a.line, ErrAlias);
  } catch (const YAML::Exception& e) {
    impl_->failed = Errorf("yaml: line %d: %s", e.mark.line + 1, e.msg);
  }
  if (impl_->failed) return Unexpected(impl_->failed);
  // A document was handled but no node was placed: the caller gets a null root, distinct from the
  // empty optional that means the end of the input.
  if (!b.root) return std::optional<Node>(Node{});
  return std::move(b.root);
}

Result<Node> ReadOne(std::string_view text, Empty empty) {
  Reader r(text);
  auto doc = r.Next();
  if (!doc) return Unexpected(doc.error());
  if (!*doc) {
    if (empty == Empty::kRefuse) return Unexpected(ErrNoDocument);
    return Node{};
  }
  auto more = r.Next();
  // Passes just when the second call succeeds and finds nothing. For "a: 1", "---", "b: 2" it
  // finds a root, so the input is refused.
  if (!more || *more) return Unexpected(ErrMoreDocuments);
  return std::move(**doc);
}

// ---- writing

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Texts that YAML 1.1 or 1.2 reads as null, a boolean or a number, or that need quotes to
// stand as a key or a value.
bool readsAsOther(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "~",   "null", "Null", "NULL", "y",    "Y",     "yes",   "Yes",   "YES", "n",  "N",  "no",
      "No",  "NO",   "true", "True", "TRUE", "false", "False", "FALSE", "on",  "On", "ON", "off",
      "Off", "OFF",  ".inf", ".Inf", ".INF", ".nan",  ".NaN",  ".NAN",  "<<",  "="};
  std::string_view t = s;
  // The sign is dropped so that "+5", "+.5" and "-.inf" are caught by the tests below. The other
  // words are compared with their sign, so "+no" does not match "no".
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  for (auto w : kWords) {
    if (s == w || (w.starts_with('.') && t == w)) return true;
  }
  // Every integer, float, sexagesimal number and timestamp begins with a digit, or with a
  // sign or a point before one.
  if (!t.empty() && isDigit(t[0])) return true;
  if (t.size() >= 2 && t[0] == '.' && isDigit(t[1])) return true;
  return false;
}

// Inner characters count only where they would end the scalar: "a:b" and "a#b" stay plain, "a: b"
// and "a #b" do not. Spaces at either end would be lost without quotes.
bool plainSafe(std::string_view s) {
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (s.empty() || readsAsOther(s)) return false;
  if (kIndicators.find(s[0]) != std::string_view::npos) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return false;
  }
  return true;
}

// YAML's printable characters, less the line separators and the byte-order mark.
bool printable(char32_t r) {
  // Tab and line breaks fall below 0x20 and so count as not printable, which sends a text holding
  // them to the quoted form.
  if (r >= 0x20 && r <= 0x7e) return true;
  if (r >= 0xa0 && r <= 0xd7ff) return r != 0x2028 && r != 0x2029;
  if (r >= 0xe000 && r <= 0xfffd) return r != 0xfeff;
  return r >= 0x10000 && r <= 0x10ffff;
}

// The characters of numbers, booleans and null as Node::Int, Float and Bool write them; a
// typed scalar of anything else is written as a text.
bool rawForm(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The order of the tests matters: null and typed scalars leave first, so only texts reach the
// quoting rules, where a word such as true gets quotes.
Result<std::string> scalarText(const Node& n) {
  if (n.IsNull()) return std::string("null");
  if (n.kind != Node::Kind::kScalar) return Unexpected(Error::New("yaml: a key must be a text"));
  if ((n.tag == kIntTag || n.tag == kFloatTag || n.tag == kBoolTag || n.tag == kNullTag) &&
      rawForm(n.value)) {
    return n.value;
  }
  std::string_view s = n.value;
  bool allPrintable = true;
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = DecodeRune(s.substr(i));
    // A width of 1 marks a byte that did not decode; a genuine U+FFFD takes three bytes and
    // passes. This loop covers the whole text, so the second one need not check again.
    if (r == 0xfffd && w == 1) return Unexpected(Error::New("yaml: a text is not valid UTF-8"));
    if (!printable(r)) allPrintable = false;
    i += w;
  }
  if (allPrintable && plainSafe(s)) return std::string(s);
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = DecodeRune(s.substr(i));
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (printable(r)) {
      out.append(s.substr(i, w));
    } else if (r < 0x100) {
      out += Sprintf("\\x%02X", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += Sprintf("\\u%04X", static_cast<unsigned>(r));
    } else {
      out += Sprintf("\\U%08X", static_cast<unsigned>(r));
    }
    i += w;
  }
  out += '"';
  return out;
}

bool emptyContainer(const Node& n) {
  return (n.IsSequence() && n.items.empty()) || (n.IsMapping() && n.entries.empty());
}

class Writer {
 public:
  static constexpr size_t kMaxImplicitKey = 1024;
  std::string out;

  // Writes n at the given indentation; when inline_ is set the first line continues the
  // current one (after "- ").
  Error block(const Node& n, size_t indent, bool inline_) {
    if (n.IsMapping() && !n.entries.empty()) {
      bool first = true;
      for (const auto& e : n.entries) {
        if (!(first && inline_)) out.append(indent, ' ');
        first = false;
        auto k = scalarText(e.key);
        if (!k) return k.error();
        // The size is in bytes, never less than the count of characters, so a key of non-ASCII
        // text may take the explicit form early but none over the limit is missed.
        if (k->size() > kMaxImplicitKey) {
          // An implicit key holds at most 1024 characters, and escaping can grow a key past
          // that: a long key is written in the explicit form, "? key" then ": value".
          out += "? ";
          out += *k;
          out += '\n';
          // Needed even for an inline first entry, because a new line has begun: the ':' must
          // stand under the '?'.
          out.append(indent, ' ');
        } else {
          out += *k;
        }
        out += ':';
        if (Error err = value(e.value, indent + 2)) return err;
      }
      return {};
    }
    if (n.IsSequence() && !n.items.empty()) {
      bool first = true;
      for (const auto& item : n.items) {
        if (!(first && inline_)) out.append(indent, ' ');
        first = false;
        out += '-';
        if (item.IsMapping() && !item.entries.empty()) {
          // After "- " the item's first key is two columns in, so indent + 2 lines its later keys
          // up under it. With indent 2, "  - a: 1" is followed by "    b: 2".
          out += ' ';
          if (Error err = block(item, indent + 2, true)) return err;
        } else if (item.IsSequence() && !item.items.empty()) {
          out += ' ';
          if (Error err = block(item, indent + 2, true)) return err;
        } else if (Error err = value(item, indent + 2)) {
          return err;
        }
      }
      return {};
    }
    // Reached only for a root that is a scalar, null or an empty container; the other callers pass
    // containers that have content.
    if (!inline_) out.append(indent, ' ');
    return flat(n);
  }

 private:
  // A value after "key:" or "-": on the same line when it is a scalar or empty, else on
  // the lines below at the given indentation.
  Error value(const Node& n, size_t indent) {
    if (n.IsScalar() || n.kind == Node::Kind::kNull || emptyContainer(n)) {
      out += ' ';
      return flat(n);
    }
    out += '\n';
    return block(n, indent, false);
  }

  // Callers must have ruled out containers with content: the kind alone is checked here, and the
  // items would be dropped.
  Error flat(const Node& n) {
    if (n.IsSequence()) {
      out += "[]\n";
      return {};
    }
    if (n.IsMapping()) {
      out += "{}\n";
      return {};
    }
    auto s = scalarText(n);
    if (!s) return s.error();
    out += *s;
    out += '\n';
    return {};
  }
};

}  // namespace

Result<std::string> Format(const Node& root) {
  Writer w;
  // On failure the text written so far is discarded with w, so a caller never receives part of a
  // document.
  if (Error err = w.block(root, 0, false)) return Unexpected(err);
  return std::move(w.out);
}

}  // namespace base::yaml
