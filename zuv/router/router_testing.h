#pragma once

// Test helpers of the router's tests: a log that records its lines, a store of upstreams,
// and a runner of checks on a fake-clock loop.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/testing.h"
#include "base/log/log.h"
#include "base/sync.h"
#include "zuv/clock/fake.h"
#include "zuv/router/call_state.h"
#include "zuv/store/views.h"

namespace zuv::router::testing {

// Records every line with its string and error attributes (With attributes included).
class LogLines {
 public:
  struct Line {
    base::log::Level level;
    std::string msg;
    std::map<std::string, std::string> attrs;
  };

  LogLines() : st_(std::make_shared<State>()) {}

  base::log::Logger logger() const {
    return base::log::Logger(std::make_shared<Handler>(st_, Line{}));
  }

  std::vector<Line> lines() const {
    base::MutexLock l(st_->mu);
    return st_->lines;
  }
  // Lines with this message.
  std::vector<Line> with(const std::string& msg) const {
    std::vector<Line> out;
    for (auto& l : lines()) {
      if (l.msg == msg) out.push_back(l);
    }
    return out;
  }

 private:
  struct State {
    base::Mutex mu;
    std::vector<Line> lines GUARDED_BY(mu);
  };
  static void add(Line& line, const base::log::Attr& a) {
    if (a.value.kind() == base::log::Value::Kind::String) {
      line.attrs[a.key] = a.value.AsString();
    } else if (a.value.kind() == base::log::Value::Kind::Error) {
      line.attrs[a.key] = a.value.AsError().Text();
    }
  }
  class Handler : public base::log::Handler {
   public:
    Handler(std::shared_ptr<State> st, Line with) : st_(std::move(st)), with_(std::move(with)) {}
    bool Enabled(base::log::Level) const override { return true; }
    void Handle(const base::log::Record& r) override {
      Line line = with_;
      line.level = r.level;
      line.msg = std::string(r.message);
      for (const auto& a : r.attrs) add(line, a);
      base::MutexLock l(st_->mu);
      st_->lines.push_back(std::move(line));
    }
    std::shared_ptr<base::log::Handler> WithAttrs(
        std::vector<base::log::Attr> attrs) const override {
      Line with = with_;
      for (const auto& a : attrs) add(with, a);
      return std::make_shared<Handler>(st_, std::move(with));
    }
    std::shared_ptr<base::log::Handler> WithGroup(std::string) const override {
      return std::make_shared<Handler>(st_, with_);
    }

   private:
    std::shared_ptr<State> st_;
    Line with_;
  };

  std::shared_ptr<State> st_;
};

// A router store whose AllUpstreams answers from a settable list or error, optionally only
// once a gate opens (or its context ends). Its apps answer GetApp, and GetAppNow too when
// appsInMemory.
class FakeStore : public store::RouterStore {
 public:
  std::vector<model::Upstream> upstreams;
  base::Error fail;
  std::optional<base::Event> gate;
  std::atomic<int> reads{0};
  std::map<std::string, model::App, std::less<>> apps;
  bool appsInMemory = false;

  store::Awaitable<base::Result<std::vector<model::Upstream>>> AllUpstreams(
      base::Context ctx) override {
    ++reads;
    if (gate) {
      if (base::Error e = co_await gate->Wait(ctx)) co_return base::Unexpected(e);
    }
    if (fail) co_return base::Unexpected(fail);
    co_return upstreams;
  }
  store::Awaitable<base::Result<model::App>> GetApp(base::Context, std::string_view id) override {
    co_return app(id);
  }
  std::optional<base::Result<model::App>> GetAppNow(const base::Context&,
                                                    std::string_view id) override {
    if (!appsInMemory) return std::nullopt;
    return app(id);
  }
  base::Result<model::App> app(std::string_view id) const {
    auto it = apps.find(id);
    if (it == apps.end()) return base::Unexpected(base::Error::New("not in the fake"));
    return it->second;
  }
  store::Awaitable<base::Result<model::Upstream>> GetUpstreamByID(base::Context,
                                                                  std::string_view) override {
    co_return base::Unexpected(base::Error::New("not in the fake"));
  }
};

// A result filled in once its task has run.
template <class T>
struct Pending {
  std::shared_ptr<std::optional<T>> v = std::make_shared<std::optional<T>>();
  bool done() const { return v->has_value(); }
  const T& get() const { return v->value(); }
};

// Starts the task on the loop; it runs at the loop's next RunUntilIdle.
template <class T>
Pending<T> StartTask(base::testing::Loop& loop, boost::asio::awaitable<T> task) {
  Pending<T> p;
  loop.Spawn([](boost::asio::awaitable<T> t,
                std::shared_ptr<std::optional<T>> out) -> boost::asio::awaitable<void> {
    out->emplace(co_await std::move(t));
  }(std::move(task), p.v));
  return p;
}

// Runs the task until the loop is idle and gives its result (none while it still waits).
template <class T>
std::optional<T> RunToIdle(base::testing::Loop& loop, boost::asio::awaitable<T> task) {
  auto p = StartTask(loop, std::move(task));
  loop.RunUntilIdle();
  return *p.v;
}

// Runs the call's task on the loop, as the router's INVITE handler does: first (the steps
// that start the call), then the call's messages to its end. The flag turns true once the
// task has ended.
inline std::shared_ptr<bool> RunCall(
    base::testing::Loop& loop, std::shared_ptr<InviteCall> c,
    std::function<boost::asio::awaitable<void>(InviteCall&)> first) {
  auto ended = std::make_shared<bool>(false);
  loop.Spawn([](std::shared_ptr<InviteCall> c,
                std::function<boost::asio::awaitable<void>(InviteCall&)> first,
                std::shared_ptr<bool> ended) -> boost::asio::awaitable<void> {
    co_await first(*c);
    co_await c->serveToEnd();
    *ended = true;
  }(std::move(c), std::move(first), ended));
  loop.RunUntilIdle();
  return ended;
}

// Runs a task without a result until the loop is idle; true when it finished.
inline bool RunToIdle(base::testing::Loop& loop, boost::asio::awaitable<void> task) {
  auto finished = std::make_shared<bool>(false);
  loop.Spawn([](boost::asio::awaitable<void> t,
                std::shared_ptr<bool> out) -> boost::asio::awaitable<void> {
    co_await std::move(t);
    *out = true;
  }(std::move(task), finished));
  loop.RunUntilIdle();
  return *finished;
}

}  // namespace zuv::router::testing
