#pragma once

// Structured logging: levels, attributes, records, the handler interface and the Logger that
// feeds handlers, and the process-wide default logger.
//
//   log::Logger l = log::Default().With({log::String("caller", "registrar")});
//   l.Info("registered", {log::String("aor", aor), log::Duration("took", d)});
//
// A disabled level costs one Enabled check: nothing is formatted. The attributes of a call,
// though, are built before it; where that costs (debug logging on hot paths), the macros
// below build them only past the check:
//
//   ZUV_LOG_DEBUG(l, "binding refreshed", log::String("aor", aor), log::Int("n", n));

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace base::log {

// Levels with room between them: any int is a level, named after the nearest one below.
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR", and a level between them as the name below plus the offset
// ("INFO+2", "DEBUG-1").
std::string LevelString(Level l);

// Reads a level name in any case, optionally followed by a signed offset: "info", "WARN",
// "debug+2", "Error-1". Errors read `slog: level string "x": unknown name` and the like.
Result<Level> ParseLevel(std::string_view s);

// A level that can change while handlers use it.
class LevelVar {
 public:
  explicit LevelVar(Level l = Level::Info) : v_(static_cast<int>(l)) {}
  Level Get() const { return static_cast<Level>(v_.load(std::memory_order_relaxed)); }
  void Set(Level l) { v_.store(static_cast<int>(l), std::memory_order_relaxed); }

 private:
  std::atomic<int> v_;
};

struct Attr;

// What an Any attribute holds, so that filters can tell composite values (which may carry
// anything) from plain ones without looking inside.
enum class AnyKind {
  Null,    // no value (prints null)
  Scalar,  // a string, number or flag
  Record,  // a structure
  Map,
  List,
  Array,
};

struct AnyValue {
  AnyKind kind = AnyKind::Null;
  std::shared_ptr<const json::Value> json;  // what is written; none prints null
};

// The value of an attribute.
class Value {
 public:
  enum class Kind { String, Int64, Uint64, Float64, Bool, Duration, Time, Error, Group, Any };

  Value();  // the empty value (Any of nothing)
  Value(std::string s);
  Value(int64_t i);
  Value(uint64_t u);
  Value(double d);
  Value(bool b);
  Value(std::chrono::nanoseconds d);
  Value(std::chrono::system_clock::time_point t);
  Value(base::Error e);
  Value(std::vector<Attr> group);
  Value(AnyValue a);

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // Accessors; asking for the wrong kind throws std::bad_variant_access.
  const std::string& AsString() const { return std::get<std::string>(v_); }
  int64_t AsInt64() const { return std::get<int64_t>(v_); }
  uint64_t AsUint64() const { return std::get<uint64_t>(v_); }
  double AsFloat64() const { return std::get<double>(v_); }
  bool AsBool() const { return std::get<bool>(v_); }
  std::chrono::nanoseconds AsDuration() const { return std::get<std::chrono::nanoseconds>(v_); }
  std::chrono::system_clock::time_point AsTime() const {
    return std::get<std::chrono::system_clock::time_point>(v_);
  }
  const base::Error& AsError() const { return std::get<base::Error>(v_); }
  const std::vector<Attr>& AsGroup() const { return std::get<std::vector<Attr>>(v_); }
  const AnyValue& AsAny() const { return std::get<AnyValue>(v_); }

  // The empty value: an Any holding nothing.
  bool IsEmpty() const;

 private:
  std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds,
               std::chrono::system_clock::time_point, base::Error, std::vector<Attr>, AnyValue>
      v_;
};

// A key and a value. An Attr with an empty key and the empty value is ignored by handlers; a
// group with an empty key has its members written in its place.
struct Attr {
  std::string key;
  Value value;

  bool IsEmpty() const { return key.empty() && value.IsEmpty(); }
};

// Defined here, where Attr is complete.
inline Value::Value() : v_(AnyValue{}) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(int64_t i) : v_(i) {}
inline Value::Value(uint64_t u) : v_(u) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(std::chrono::nanoseconds d) : v_(d) {}
inline Value::Value(std::chrono::system_clock::time_point t) : v_(t) {}
inline Value::Value(base::Error e) : v_(std::move(e)) {}
inline Value::Value(std::vector<Attr> group) : v_(std::move(group)) {}
inline Value::Value(AnyValue a) : v_(std::move(a)) {}

// Takes anything a std::string can be made from (std::string, std::string_view, const char*).
template <class S>
concept StringLike = std::constructible_from<std::string, S>;

template <StringLike S>
Attr String(std::string key, S&& v) {
  return {std::move(key), Value(std::string(std::forward<S>(v)))};
}
inline Attr Int(std::string key, int64_t v) { return {std::move(key), Value(v)}; }
inline Attr Uint(std::string key, uint64_t v) { return {std::move(key), Value(v)}; }
inline Attr Float(std::string key, double v) { return {std::move(key), Value(v)}; }
inline Attr Bool(std::string key, bool v) { return {std::move(key), Value(v)}; }
// Written as integer nanoseconds.
inline Attr Duration(std::string key, std::chrono::nanoseconds v) {
  return {std::move(key), Value(v)};
}
inline Attr Time(std::string key, std::chrono::system_clock::time_point v) {
  return {std::move(key), Value(v)};
}
// An error under the key "err", written as its text (null for success).
inline Attr Err(base::Error e) { return {"err", Value(std::move(e))}; }
inline Attr Err(std::string key, base::Error e) { return {std::move(key), Value(std::move(e))}; }
inline Attr Group(std::string key, std::vector<Attr> attrs) {
  return {std::move(key), Value(std::move(attrs))};
}
// A composite or otherwise opaque value; the kind is taken from the value (object: Map, array:
// List, null: Null, anything else: Scalar) unless given.
Attr Any(std::string key, json::Value v);
Attr Any(std::string key, AnyKind kind, json::Value v);

// One log event. The views are valid only during the Handle call that receives it.
struct Record {
  std::chrono::system_clock::time_point time;  // the epoch: no time
  Level level = Level::Info;
  std::string_view message;
  std::span<const Attr> attrs;
};

// Receives records. Handlers are immutable: WithAttrs and WithGroup return new handlers, so a
// handler that wraps another can filter what passes (including a group's members and the
// attributes given to With) and hand the rest to the inner handler.
class Handler {
 public:
  virtual ~Handler() = default;
  // Whether records of this level would be handled; called before a record is built.
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const Record& r) = 0;
  // A handler that writes the attributes with every record, after those it already has.
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  // A handler that puts every later attribute (of With and of records) into the named group.
  virtual std::shared_ptr<Handler> WithGroup(std::string name) const = 0;
};

// A logger: a cheap value over a shared handler. A default-constructed Logger discards
// everything.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<Handler> h) : h_(std::move(h)) {}

  const std::shared_ptr<Handler>& handler() const { return h_; }

  bool Enabled(Level level) const { return h_ && h_->Enabled(level); }

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    if (Enabled(level)) emit(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
    if (Enabled(level)) emit(level, msg, attrs);
  }
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Debug, msg, attrs);
  }
  void Debug(std::string_view msg, const std::vector<Attr>& attrs) const {
    Log(Level::Debug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Info, msg, attrs);
  }
  void Info(std::string_view msg, const std::vector<Attr>& attrs) const {
    Log(Level::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Warn, msg, attrs);
  }
  void Warn(std::string_view msg, const std::vector<Attr>& attrs) const {
    Log(Level::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Error, msg, attrs);
  }
  void Error(std::string_view msg, const std::vector<Attr>& attrs) const {
    Log(Level::Error, msg, attrs);
  }

  // A logger whose records carry these attributes (after any it already has).
  Logger With(std::vector<Attr> attrs) const;
  // A logger whose later attributes go into the named group; an empty name changes nothing.
  Logger WithGroup(std::string name) const;

 private:
  void emit(Level level, std::string_view msg, std::span<const Attr> attrs) const;

  std::shared_ptr<Handler> h_;
};

// The clock records are stamped with: the system clock unless replaced (tests). SetClock(nullptr)
// restores the system clock.
using ClockFunc = std::chrono::system_clock::time_point (*)();
void SetClock(ClockFunc now);
std::chrono::system_clock::time_point Now();

// The process-wide default logger: at first a JSON handler on standard output (StdoutWriter) at
// level Info. Setting it up also ignores SIGPIPE process-wide.
Logger Default();
void SetDefault(Logger l);

// A logger whose handler is enabled for no level: for components that take the default logger
// when handed an empty one, where nothing may be written (benchmarks).
Logger Discard();

}  // namespace base::log

// Logs msg and the attributes through logger at level when the level is enabled; otherwise
// neither the message nor the attributes are evaluated.
#define ZUV_LOG_AT(level, logger, msg, ...)                                   \
  do {                                                                        \
    const ::base::log::Logger& zuv_log_logger_ = (logger);                    \
    if (zuv_log_logger_.Enabled(level)) {                                     \
      zuv_log_logger_.Log(level, msg, {__VA_ARGS__});                         \
    }                                                                         \
  } while (false)
#define ZUV_LOG_DEBUG(logger, msg, ...) \
  ZUV_LOG_AT(::base::log::Level::Debug, logger, msg, __VA_ARGS__)
