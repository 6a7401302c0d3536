/*
 * Wraps a sipcore::Core in a class private to this namespace that implements RouterCore, so that
 * callers hold the interface alone. Calls go on either to the shared core or to a free function of
 * sipcore that needs no core. Request and WriteRequest do a little more: they choose a client by
 * the request's transport and pass it one option that settles whether a Via is added. The view
 * holds no state of its own besides its share of the core, which keeps the core alive as long as
 * the view is.
 */
#include "lumek/client.h"
#include "zuv/router/router.h"
#include "zuv/sipcore/sipcore.h"

namespace zuv::router {

namespace {

// An option is always given: with one, the client neither adds a Via nor fills in headers.
lumek::ClientRequestOption viaOption(bool addVia) {
  // The other option does nothing and returns an empty error, so the send goes on with the headers
  // as they are. A caller that passes false must have put the Via in itself, as for a CANCEL,
  // which has to repeat the branch of the INVITE it cancels.
  if (addVia) return lumek::ClientRequestAddVia;
  return [](lumek::Client&, sip::Request&) { return base::Error(); };
}

class SIPCoreView final : public RouterCore {
 public:
  // The pointer is used without a check by the methods that forward to the core, so it must not be
  // null.
  explicit SIPCoreView(std::shared_ptr<sipcore::Core> c) : c_(std::move(c)) {}

  std::shared_ptr<sip::Response> ToTagged(int status, std::string_view reason,
                                          const sip::Request& req,
                                          std::string_view tag) const override {
    return sipcore::Response{status, std::string(reason)}.ToTagged(req, tag);
  }
  sip::HeaderPtr RecordRouteAppFor(std::string_view token, std::string_view transport,
                                   bool secure) const override {
    return c_->RecordRouteAppFor(token, transport, secure);
  }
  sip::HeaderPtr RecordRoutePBX(std::string_view token, std::string_view transport) const override {
    return c_->RecordRoutePBX(token, transport);
  }
  sip::HeaderPtr ContactPBX(std::string_view token, std::string_view transport) const override {
    return c_->ContactPBX(token, transport);
  }
  std::shared_ptr<sip::Request> CloneForRelay(const sip::Request& req) const override {
    return sipcore::CloneForRelay(req);
  }
  bool SecureRequest(const sip::Request& req) const override { return sipcore::SecureRequest(req); }
  bool HasOptionTag(const sip::HeaderList& m, std::string_view name,
                    std::string_view tag) const override {
    return sipcore::HasOptionTag(m, name, tag);
  }
  std::string NewTag() const override { return sipcore::NewTag(); }

  void Handle(const sip::RequestMethod& method, RequestHandler h) override {
    c_->Handle(method, std::move(h));
  }
  void HandleNow(const sip::RequestMethod& method, RequestHandlerNow h) override {
    c_->HandleNow(method, std::move(h));
  }
  std::optional<base::Error> ForwardStatelessNow(std::shared_ptr<sip::Request> req,
                                                 const std::string& dest,
                                                 const std::string& transport) override {
    // Three outcomes pass through here unchanged: no value, an empty error and a set error. No
    // value is not a failure, so it must not be folded into an error.
    return c_->ForwardStatelessNow(std::move(req), dest, transport);
  }
  void OnStrayResponse(std::function<void(std::shared_ptr<sip::Response>)> hook) override {
    c_->OnStrayResponse(std::move(hook));
  }
  void Screen(std::function<sip::ScreenVerdict(const sip::Request&)> screen) override {
    c_->Screen(std::move(screen));
  }
  std::optional<std::string> ProcessRoutes(sip::Request& req) const override {
    return c_->ProcessRoutes(req);
  }
  std::optional<std::string> BindingKey(const sip::Uri& uri) const override {
    return c_->BindingKey(uri);
  }
  bool IsOwnURI(const sip::Uri& uri) const override { return c_->IsOwnURI(uri); }
  bool FlowAlive(std::string_view transport, std::string_view addr) const override {
    return c_->FlowAlive(transport, addr);
  }
  boost::asio::awaitable<base::Result<std::shared_ptr<sip::ClientTransaction>>> Relay(
      base::Context ctx, std::shared_ptr<sip::Request> req, std::string dest,
      std::string transport) override {
    // A plain function, not a coroutine: it returns the core's own awaitable, with the arguments
    // moved into that call, so nothing refers to this function's parameters later.
    return c_->Relay(std::move(ctx), std::move(req), std::move(dest), std::move(transport));
  }
  base::Error SendStateless(std::shared_ptr<sip::Response> res, const std::string& dest,
                            std::string_view transport) override {
    return c_->SendStateless(std::move(res), dest, transport);
  }
  boost::asio::awaitable<base::Error> RelayResponse(std::shared_ptr<sip::Response> res,
                                                    const sip::Request& req,
                                                    sip::ServerTransaction& tx) override {
    // req and tx go on by reference, so the caller keeps both alive until the awaitable has
    // completed.
    return sipcore::RelayResponse(std::move(res), req, tx);
  }
  std::optional<base::Result<std::shared_ptr<sip::ClientTransaction>>> RelayNow(
      const std::shared_ptr<sip::Request>& req, const std::string& dest,
      const std::string& transport, sip::FnTxResponse onResponse) override {
    // The request comes by const reference, so the caller still holds it if no value comes back
    // and can send it by the waiting way.
    return c_->RelayNow(req, dest, transport, std::move(onResponse));
  }
  base::Error RelayResponseNow(std::shared_ptr<sip::Response> res, const sip::Request& req,
                               sip::ServerTx& tx) override {
    return sipcore::RelayResponseNow(std::move(res), req, tx);
  }
  boost::asio::awaitable<base::Result<std::shared_ptr<sip::ClientTransaction>>> Request(
      base::Context ctx, std::shared_ptr<sip::Request> req, bool addVia) override {
    // The transport is read while req still holds the request, since the next line moves it away.
    lumek::Client& c = c_->ClientFor(req->Transport());
    return c.TransactionRequest(std::move(ctx), std::move(req), {viaOption(addVia)});
  }
  boost::asio::awaitable<base::Error> WriteRequest(std::shared_ptr<sip::Request> req,
                                                   bool addVia) override {
    // Picks the client as Request does, but the result is only an error: no transaction comes back
    // that could deliver a response.
    lumek::Client& c = c_->ClientFor(req->Transport());
    return c.WriteRequest(std::move(req), {viaOption(addVia)});
  }
  boost::asio::awaitable<base::Error> ForwardStateless(std::shared_ptr<sip::Request> req,
                                                       std::string dest,
                                                       std::string transport) override {
    return c_->ForwardStateless(std::move(req), std::move(dest), std::move(transport));
  }
  bool OnOwnPort(const sip::Uri& uri) const override { return c_->OnOwnPort(uri); }
  std::shared_ptr<sip::Response> SIPSNeedsTLS(const sip::Request& req) const override {
    return c_->SIPSNeedsTLS(req);
  }

 private:
  const std::shared_ptr<sipcore::Core> c_;
};

}  // namespace

std::shared_ptr<RouterCore> NewCore(std::shared_ptr<sipcore::Core> core) {
  // The shared pointer converts to the interface on return, which leaves this function as the way
  // to get a view from outside.
  return std::make_shared<SIPCoreView>(std::move(core));
}

}  // namespace zuv::router
