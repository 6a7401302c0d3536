/*
 * Turns a logging call into a Record for a handler, and keeps the two process-wide pieces behind
 * it: the clock and the default logger. Logger checks the level first, then emit stamps the time
 * from Now and passes the record on. The default logger is built on first use, writing JSON to
 * standard output, and sits behind a mutex; the clock is a lone atomic function pointer. Level
 * names are parsed and printed here too, as a base name plus an offset.
 */
#include "base/log/log.h"

#include <climits>

#include "base/fmt.h"
#include "base/log/json_handler.h"
#include "base/log/locked_writer.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/sync.h"

namespace base::log {

std::string LevelString(Level l) {
  int v = static_cast<int>(l);
  auto name = [](const char* base, int off) {
    if (off == 0) return std::string(base);
    return Sprintf("%s%+d", base, off);
  };
  // Picks the highest named level not above v, with DEBUG taking everything below Info: 3 prints
  // INFO+3, and -7 prints DEBUG-3.
  if (v < static_cast<int>(Level::Info)) return name("DEBUG", v - static_cast<int>(Level::Debug));
  if (v < static_cast<int>(Level::Warn)) return name("INFO", v - static_cast<int>(Level::Info));
  if (v < static_cast<int>(Level::Error)) return name("WARN", v - static_cast<int>(Level::Warn));
  return name("ERROR", v - static_cast<int>(Level::Error));
}

Result<Level> ParseLevel(std::string_view s) {
  std::string_view name = s;
  int64_t offset = 0;
  if (size_t i = s.find_first_of("+-"); i != std::string_view::npos) {
    name = s.substr(0, i);
    // num keeps its sign, so "info+" hands Atoi a bare "+" and fails there, while "+1" parses and
    // fails later on the empty name.
    std::string_view num = s.substr(i);
    auto n = Atoi(num);
    if (!n) return Unexpected(Errorf("slog: level string %q: %w", s, n.error()));
    // Levels are ints here; an offset that cannot make one is out of range.
    if (*n < INT_MIN / 2 || *n > INT_MAX / 2) {
      return Unexpected(Errorf("slog: level string %q: %w", s,
                               Errorf("strconv.Atoi: parsing %q: %w", num, ErrRange)));
    }
    offset = *n;
  }
  Level base;
  if (EqualFold(name, "debug")) {
    base = Level::Debug;
  } else if (EqualFold(name, "info")) {
    base = Level::Info;
  } else if (EqualFold(name, "warn")) {
    base = Level::Warn;
  } else if (EqualFold(name, "error")) {
    base = Level::Error;
  } else {
    return Unexpected(Errorf("slog: level string %q: unknown name", s));
  }
  // The range check above keeps the offset within half of int, so adding a base from -4 to 8
  // cannot overflow.
  return static_cast<Level>(static_cast<int>(base) + static_cast<int>(offset));
}

bool Value::IsEmpty() const {
  const AnyValue* a = std::get_if<AnyValue>(&v_);
  // A JSON null given to Any sets json, so it does not count as empty; a default-constructed Value
  // does.
  return a && a->kind == AnyKind::Null && !a->json;
}

Attr Any(std::string key, json::Value v) {
  AnyKind kind = AnyKind::Scalar;
  switch (v.kind()) {
    case json::Value::Kind::Null:
      kind = AnyKind::Null;
      break;
    case json::Value::Kind::Object:
      kind = AnyKind::Map;
      break;
    case json::Value::Kind::Array:
      kind = AnyKind::List;
      break;
    default:
      break;
  }
  return Any(std::move(key), kind, std::move(v));
}

Attr Any(std::string key, AnyKind kind, json::Value v) {
  return {std::move(key), Value(AnyValue{kind, std::make_shared<const json::Value>(std::move(v))})};
}

// Logger

void Logger::emit(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  // Log has already checked Enabled, which is false without a handler, so h_ is set here.
  Record r{.time = Now(), .level = level, .message = msg, .attrs = attrs};
  h_->Handle(r);
}

Logger Logger::With(std::vector<Attr> attrs) const {
  if (!h_ || attrs.empty()) return *this;
  return Logger(h_->WithAttrs(std::move(attrs)));
}

Logger Logger::WithGroup(std::string name) const {
  if (!h_ || name.empty()) return *this;
  return Logger(h_->WithGroup(std::move(name)));
}

// Clock

namespace {

std::chrono::system_clock::time_point systemNow() { return std::chrono::system_clock::now(); }

std::atomic<ClockFunc> g_clock{&systemNow};

struct DefaultState {
  Mutex mu;
  Logger logger GUARDED_BY(mu);
};

DefaultState& defaultState() {
  // Runs once even when threads race to the first call; the state is never deleted, so it outlives
  // static destructors.
  static DefaultState* s = [] {
    IgnoreSigpipe();
    auto* st = new DefaultState;
    MutexLock lock(st->mu);
    st->logger = Logger(std::make_shared<JSONHandler>(StdoutWriter()));
    return st;
  }();
  return *s;
}

}  // namespace

void SetClock(ClockFunc now) { g_clock.store(now ? now : &systemNow); }

std::chrono::system_clock::time_point Now() { return g_clock.load(std::memory_order_relaxed)(); }

Logger Default() {
  DefaultState& s = defaultState();
  MutexLock lock(s.mu);
  return s.logger;
}

namespace {
class DiscardHandler final : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  void Handle(const Record&) override {}
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) const override {
    return std::make_shared<DiscardHandler>();
  }
  std::shared_ptr<Handler> WithGroup(std::string) const override {
    return std::make_shared<DiscardHandler>();
  }
};
}  // namespace

Logger Discard() { return Logger(std::make_shared<DiscardHandler>()); }

void SetDefault(Logger l) {
  DefaultState& s = defaultState();
  // Declared outside the locked scope so that a handler destructor which logs through Default()
  // does not run while mu is held.
  Logger old;
  {
    MutexLock lock(s.mu);
    old = std::exchange(s.logger, std::move(l));
  }
  // The old handler is released outside the lock.
}

}  // namespace base::log
