/*
 * Adapts the gateway's SIP core to the narrower Core interface that this package calls. Calls pass
 * straight through to the wrapped core; only Relay adds something, a hook that may change the
 * request's transport. The factories at the end wrap a core and hand it to the overloads that take
 * the interface.
 */
#include "zuv/sipcore/sipcore.h"
#include "zuv/upstream/internal.h"
#include "zuv/upstream/keepalive.h"
#include "zuv/upstream/upstream.h"

namespace zuv::upstream {

namespace {

class SIPCore final : public Core {
 public:
  explicit SIPCore(std::shared_ptr<sipcore::Core> c) : c_(std::move(c)) {}

  boost::asio::awaitable<base::Result<std::shared_ptr<lumek::sip::ClientTransaction>>> Relay(
      base::Context ctx, std::shared_ptr<lumek::sip::Request> req, std::string dest,
      std::string transport) override {
    // The hook edits the request in place, so a switch to TCP takes effect on the very request
    // being relayed. Its empty error means success.
    return c_->Relay(std::move(ctx), std::move(req), std::move(dest), std::move(transport),
                     {[](lumek::Client&, lumek::sip::Request& r) {
                       tcpWhenTooLarge(r);
                       return base::Error();
                     }});
  }
  bool IsOwnURI(const lumek::sip::Uri& uri) const override { return c_->IsOwnURI(uri); }
  std::optional<std::string> BindingKey(const lumek::sip::Uri& uri) const override {
    return c_->BindingKey(uri);
  }
  lumek::sip::Uri PathURI(std::string_view token, std::string_view transport,
                          bool outbound) const override {
    return c_->PathURI(token, transport, outbound);
  }
  lumek::sip::Uri MasqueradeURI(std::string_view user, std::string_view token,
                                std::string_view transport) const override {
    return c_->MasqueradeURI(user, token, transport);
  }
  std::string Hostname() const override { return c_->Hostname(); }

 private:
  // Shared ownership keeps the wrapped core alive as long as this adapter.
  std::shared_ptr<sipcore::Core> c_;
};

}  // namespace

std::shared_ptr<Core> CoreOf(std::shared_ptr<sipcore::Core> core) {
  return std::make_shared<SIPCore>(std::move(core));
}

// CoreOf changes the pointer's type, which selects the other New overload; passing the core on
// unwrapped would make this function call itself.
std::shared_ptr<Forwarder> New(std::shared_ptr<sipcore::Core> core) {
  return New(CoreOf(std::move(core)));
}

// Picks its overload through CoreOf in the same way. Each call makes a new adapter, but adapters
// made from one core share it.
ProbeFunc OptionsProbe(std::shared_ptr<clock::Clock> clk, std::shared_ptr<sipcore::Core> core) {
  return OptionsProbe(std::move(clk), CoreOf(std::move(core)));
}

}  // namespace zuv::upstream
