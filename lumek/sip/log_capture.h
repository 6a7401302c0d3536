/*
 * Gathers log records in memory so that a test can ask afterwards which messages were logged and
 * under which attribute keys. Handlers derived from a capture write to the same mutex-guarded
 * sink, so the test reads everything from the capture it created.
 */
#pragma once

// A logger for tests that keeps what was logged (only tests include this).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"
#include "base/sync.h"
#include "base/thread_annotations.h"

namespace lumek::sip::testing {

// A logger that keeps the message and the attribute keys of every record.
class LogCapture final : public base::log::Handler,
                         public std::enable_shared_from_this<LogCapture> {
 public:
  struct Line {
    std::string msg;
    std::vector<std::string> keys;
  };
  bool Enabled(base::log::Level) const override { return true; }
  void Handle(const base::log::Record& r) override {
    // Keys added through WithAttrs come first, then the record's own; attribute values are
    // dropped.
    Line l{std::string(r.message), keys_};
    for (const auto& a : r.attrs) l.keys.push_back(a.key);
    base::MutexLock lk(sink_->mu);
    sink_->lines.push_back(std::move(l));
  }
  std::shared_ptr<base::log::Handler> WithAttrs(std::vector<base::log::Attr> attrs) const override {
    // Copying the handler copies the sink_ pointer, not the sink, and the keys gathered so far.
    auto h = std::make_shared<LogCapture>(*this);
    for (const auto& a : attrs) h->keys_.push_back(a.key);
    return h;
  }
  std::shared_ptr<base::log::Handler> WithGroup(std::string) const override {
    return std::make_shared<LogCapture>(*this);
  }
  // Needs a LogCapture already owned by a shared_ptr; otherwise shared_from_this throws.
  base::log::Logger logger() { return base::log::Logger(shared_from_this()); }
  std::vector<Line> lines() const {
    base::MutexLock lk(sink_->mu);
    // The copy is made under the lock, so callers iterate without holding it.
    return sink_->lines;
  }
  int count(std::string_view msg) const {
    int n = 0;
    for (const auto& l : lines()) n += l.msg == msg;
    return n;
  }

 private:
  struct Sink {
    mutable base::Mutex mu;
    std::vector<Line> lines GUARDED_BY(mu);
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::vector<std::string> keys_;
};

}  // namespace lumek::sip::testing
