/*
 * Lets tests inspect log output and stand in for the tenant store. Capture hands out loggers whose
 * handlers append to one mutex-guarded list, which tests read back as copies. Tenants answers for
 * the single tenant it was given and reports an error for other ids.
 */
#pragma once

// Test helpers: a log handler that keeps every record's message and string attributes, and a
// tenant reader over one tenant.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/sync.h"
#include "zuv/model/model.h"
#include "zuv/store/views.h"

namespace zuv::kamailio::testing {

class Capture {
 public:
  struct Line {
    std::string msg;
    std::map<std::string, std::string> attrs;
  };

  Capture() : st_(std::make_shared<State>()) {}

  // The handler shares ownership of the state, so a logger may outlive the Capture that made it.
  base::log::Logger Logger() const { return base::log::Logger(std::make_shared<Handler>(st_)); }

  // Returns a copy taken under the lock, so callers can walk it while other threads keep logging.
  std::vector<Line> Lines() const {
    base::MutexLock l(st_->mu);
    return st_->lines;
  }
  // The lines with this message.
  std::vector<Line> With(const std::string& msg) const {
    std::vector<Line> out;
    for (auto& l : Lines()) {
      if (l.msg == msg) out.push_back(l);
    }
    return out;
  }

 private:
  struct State {
    base::Mutex mu;
    std::vector<Line> lines GUARDED_BY(mu);
  };
  class Handler : public base::log::Handler {
   public:
    explicit Handler(std::shared_ptr<State> st) : st_(std::move(st)) {}
    bool Enabled(base::log::Level) const override { return true; }
    // Only string and error attributes are kept; a number, for instance, leaves no entry in attrs.
    // If a key repeats, the last value wins. The line is built before the lock is taken, and holds
    // its own copy of the message.
    void Handle(const base::log::Record& r) override {
      Line line{std::string(r.message), {}};
      for (const auto& a : r.attrs) {
        if (a.value.kind() == base::log::Value::Kind::String) {
          line.attrs[a.key] = a.value.AsString();
        } else if (a.value.kind() == base::log::Value::Kind::Error) {
          line.attrs[a.key] = a.value.AsError().Text();
        }
      }
      base::MutexLock l(st_->mu);
      st_->lines.push_back(std::move(line));
    }
    // Derived loggers write to the same list, but attributes bound this way are dropped: only
    // those on the record itself reach Lines(). WithGroup likewise discards the group name, so
    // keys appear without a prefix.
    std::shared_ptr<base::log::Handler> WithAttrs(std::vector<base::log::Attr>) const override {
      return std::make_shared<Handler>(st_);
    }
    std::shared_ptr<base::log::Handler> WithGroup(std::string) const override {
      return std::make_shared<Handler>(st_);
    }

   private:
    std::shared_ptr<State> st_;
  };

  std::shared_ptr<State> st_;
};

class Tenants : public store::TenantReader {
 public:
  explicit Tenants(model::Tenant t) : t_(std::move(t)) {}
  store::Awaitable<base::Result<model::Tenant>> GetTenant(base::Context,
                                                          std::string_view id) override {
    if (id != t_.ID) co_return base::Unexpected(base::Error::New("store: not found"));
    co_return t_;
  }

 private:
  model::Tenant t_;
};

}  // namespace zuv::kamailio::testing
