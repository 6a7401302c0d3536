#pragma once

// The JSON handler: one line per record,
//   {"time":"2006-01-02T15:04:05.000Z","level":"INFO","msg":"...",<attributes>}
// with the attributes of With first and then the record's, groups as nested objects (a group
// left without members is left out; WithGroup nests everything after it), durations as integer
// nanoseconds, errors as their text, times in RFC 3339 (UTC, milliseconds), strings without HTML
// escaping. Each line reaches the writer in one Write.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/locked_writer.h"
#include "base/log/log.h"

namespace base::log {

// Rewrites an attribute before it is written: called for every attribute that is not a group
// (members of groups included, With attributes when With is called), with the names of the
// groups that enclose it (WithGroup names first). nullopt drops the attribute. Not called for
// time, level and msg.
using ReplaceAttrFunc =
    std::function<std::optional<Attr>(std::span<const std::string_view> groups, const Attr& a)>;

// Tells which attributes to leave out, called where ReplaceAttrFunc would be: true drops the
// attribute, false writes it as it is. For filters that only drop, it saves the copy of every
// attribute that a rewrite makes.
using DropAttrFunc = std::function<bool(std::span<const std::string_view> groups, const Attr& a)>;

struct HandlerOptions {
  // The minimum level, which may change at any time; null means Info.
  std::shared_ptr<const LevelVar> level = nullptr;
  ReplaceAttrFunc replace_attr = nullptr;
  // Applied before replace_attr: an attribute it drops is not offered to the rewrite.
  DropAttrFunc drop_attr = nullptr;
};

class JSONHandler : public Handler {
 public:
  explicit JSONHandler(std::shared_ptr<LockedWriter> w, HandlerOptions opts = {});

  bool Enabled(Level level) const override;
  void Handle(const Record& r) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<Handler> WithGroup(std::string name) const override;

  // The line Handle writes for r (with its final newline).
  std::string Format(const Record& r) const;

 private:
  struct Shared {
    std::shared_ptr<LockedWriter> w;
    std::shared_ptr<const LevelVar> level;
    ReplaceAttrFunc replace;
    DropAttrFunc drop;
  };

  std::shared_ptr<const Shared> shared_;
  std::string pre_;                  // the With attributes, written, inside the open groups
  std::vector<std::string> groups_;  // every WithGroup name, outermost first
  size_t opened_ = 0;                // how many of groups_ pre_ has opened
};

// Writes t as RFC 3339 in UTC with up to nine fraction digits, trailing zeros trimmed.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace base::log
