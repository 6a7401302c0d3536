/*
 * Joins registrar and router in both directions without either owning the other in a circle. The
 * view forwards the router's lookups to a registrar it shares ownership of. The hooks go the other
 * way through two weak links, first to RouterHooks and then to the router, and do nothing useful
 * when either is gone.
 */
#include "zuv/router/registrar_view.h"

#include <utility>

namespace zuv::router {

namespace {

class RegistrarView final : public router::Registrar {
 public:
  explicit RegistrarView(std::shared_ptr<registrar::Registrar> reg) : reg_(std::move(reg)) {}

  std::optional<model::Binding> ByKey(const std::string& key) const override {
    return reg_->ByKey(key);
  }
  AORBindings ByAORKey(const std::string& key) const override {
    auto [bs, known] = reg_->ByAORKey(key);
    return {.Bindings = std::move(bs), .Known = known};
  }
  boost::asio::awaitable<void> MarkDead(base::Context ctx, model::Binding b,
                                        push::Result r) override {
    co_await reg_->MarkDead(std::move(ctx), std::move(b), std::move(r));
  }
  std::optional<model::Binding> ByFlow(const std::string& transport,
                                       const std::string& remoteAddr) const override {
    return reg_->ByFlow(transport, remoteAddr);
  }
  std::vector<model::Binding> ByContact(const std::string& addr) const override {
    return reg_->ByContact(addr);
  }
  std::vector<model::Binding> ByAOR(const std::string& tenantID,
                                    const std::string& aor) const override {
    return reg_->ByAOR(tenantID, aor);
  }

 private:
  const std::shared_ptr<registrar::Registrar> reg_;
};

}  // namespace

std::shared_ptr<router::Registrar> NewRegistrarView(std::shared_ptr<registrar::Registrar> reg) {
  return std::make_shared<RegistrarView>(std::move(reg));
}

registrar::Hooks RouterHooks::Hooks() {
  // Needs this object to be owned by a shared_ptr already; otherwise the weak pointer is empty and
  // the hooks stay inert for good.
  std::weak_ptr<RouterHooks> w = weak_from_this();
  return {
      .CallStatus = [w](const model::Binding& b) -> std::vector<std::string> {
        auto self = w.lock();
        // The strong pointer keeps the router alive for the whole call, even if its last other
        // owner lets go meanwhile.
        auto r = self ? self->router() : nullptr;
        if (!r) return {};
        return r->CallStatus(b);
      },
      .Registered =
          [w](const model::Binding& b) {
            auto self = w.lock();
            if (auto r = self ? self->router() : nullptr) r->Registered(b);
          },
  };
}

void RouterHooks::Bind(const std::shared_ptr<Router>& r) {
  base::MutexLock lk(mu_);
  router_ = r;
}

// mu_ is released on return, so callers enter the router without holding it.
std::shared_ptr<Router> RouterHooks::router() const {
  base::MutexLock lk(mu_);
  return router_.lock();
}

}  // namespace zuv::router
