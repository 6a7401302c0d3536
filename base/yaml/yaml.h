#pragma once

// YAML documents as a small node tree: a reader that takes one document at a time (over
// yaml-cpp's parser) and a writer of a fixed canonical form.
//
//   yaml::Reader r(text);
//   auto doc = r.Next();            // error, nothing (no document), or the document's root
//   auto more = r.Next();           // a second document, or an error in what follows
//
//   yaml::Node m = yaml::Node::Map();
//   m.Add("port", yaml::Node::Int(5060));
//   auto text = yaml::Format(m);    // "port: 5060\n"
//
// Strict reading of records from a tree is in base/yaml/bind.h.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::yaml {

// Tags. A read scalar carries "?" when it was written plain, "!" when it was quoted, or
// its explicit tag ("!!int 5" reads as kIntTag).
inline constexpr std::string_view kPlainTag = "?";
inline constexpr std::string_view kQuotedTag = "!";
inline constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
inline constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
inline constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
inline constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

struct Entry;

struct Node {
  enum class Kind : uint8_t { kNull, kScalar, kSequence, kMapping };

  Kind kind = Kind::kNull;
  std::string tag;             // see the tags above
  std::string value;           // a scalar's text
  int line = 0;                // 1-based line of a read node; 0 for a built one
  std::vector<Node> items;     // a sequence's items
  std::vector<Entry> entries;  // a mapping's entries, in order (duplicates kept)

  // Nodes to write. Text is quoted by Format when it would read back as another type.
  static Node Text(std::string_view s);
  static Node Int(int64_t v);
  static Node Float(double v);
  static Node Bool(bool v);
  static Node Seq();
  static Node Map();
  // Appends an entry to a mapping and returns its value.
  Node& Add(std::string_view key, Node value);
  // Appends an item to a sequence.
  void Push(Node item);

  // An absent value: the null node, or a plain scalar "", "~", "null", "Null" or "NULL".
  bool IsNull() const;
  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  bool IsMapping() const { return kind == Kind::kMapping; }
  // The value of the first entry whose key is the scalar key; nullptr when none.
  const Node* Find(std::string_view key) const;
  // "a text", "a sequence", "a mapping", "nothing": for messages.
  std::string_view KindName() const;
};

struct Entry {
  Node key;
  Node value;
};

// The reader's refusal of an alias ("*name"): the documents read here never need one, and
// following aliases lets a small file stand for a huge tree.
inline const Error ErrAlias = Error::New("yaml: aliases are not supported");

// Reads the documents of one input in turn.
class Reader {
 public:
  explicit Reader(std::string_view text);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next document's root; nothing at the end of the input (a file of only comments
  // holds no document); a document marker with nothing after it gives a null root.
  // Errors: "yaml: line %d: %s" with the parser's message, or ErrAlias wrapped with its line.
  [[nodiscard]] Result<std::optional<Node>> Next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ReadOne's refusals: an input without a document (when refused), and an input with more
// than one document or with an error after the first.
inline const Error ErrNoDocument = Error::New("yaml: the input holds no document");
inline const Error ErrMoreDocuments = Error::New("yaml: the input must hold one document");

// Whether ReadOne takes an input that holds no document (empty, or only comments).
enum class Empty : uint8_t { kAccept, kRefuse };

// The root of the one document of text: a syntax error in it as Reader::Next reports it,
// ErrMoreDocuments when anything but the end of the input follows it, and for an input
// without a document a null root (Empty::kAccept) or ErrNoDocument (Empty::kRefuse).
[[nodiscard]] Result<Node> ReadOne(std::string_view text, Empty empty);

// Writes the tree in block style: mappings and sequences one entry a line, indented by 2
// (a sequence inside a mapping indented under its key), an empty sequence as [] and an empty
// mapping as {}, no folding of long lines, no document marker, characters outside ASCII as
// they are. A text is written in double quotes when YAML 1.1 or 1.2 would read it as another
// type ("123456", "1.5", "true", "yes", "~", "null"), when it holds a character that is not
// printable (tab and line breaks included, written as escapes) or when it could not stand
// plain; else plain. Fails for a text that is not valid UTF-8, which YAML cannot carry.
[[nodiscard]] Result<std::string> Format(const Node& root);

}  // namespace base::yaml
