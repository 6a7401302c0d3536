// Requests the router sends to apps on its own account: CANCELs of INVITEs it sent, and the
// ACK and BYE that end an answer that came too late.

#include "base/async/panic.h"
#include "base/strings.h"
#include "lumek/sip/header.h"
#include "zuv/router/relay.h"
#include "zuv/router/router.h"
#include "zuv/sipcore/sipcore.h"

namespace zuv::router {

namespace {

using namespace std::chrono_literals;
namespace lg = base::log;

// Limits sending and waiting together, so a silent app cannot hold the coroutine longer.
constexpr auto kRequestWait = 32s;

const base::Error ErrNoRelaying = base::Error::New("router: this SIP core view does not relay");

}  // namespace

// ---- the parts of the SIP core a view may lack ----

boost::asio::awaitable<base::Error> RouterCore::RelayResponse(std::shared_ptr<sip::Response>,
                                                              const sip::Request&,
                                                              sip::ServerTransaction&) {
  co_return ErrNoRelaying;
}

boost::asio::awaitable<base::Result<std::shared_ptr<sip::ClientTransaction>>> RouterCore::Request(
    base::Context, std::shared_ptr<sip::Request>, bool) {
  co_return base::Unexpected(ErrNoRelaying);
}

boost::asio::awaitable<base::Error> RouterCore::WriteRequest(std::shared_ptr<sip::Request>, bool) {
  co_return ErrNoRelaying;
}

boost::asio::awaitable<base::Error> RouterCore::ForwardStateless(std::shared_ptr<sip::Request>,
                                                                 std::string, std::string) {
  co_return ErrNoRelaying;
}

// Builds the non-waiting form on plain Handle: h runs first and may finish the request itself, and
// only the rest it hands back, if any, is awaited. The coroutine reads h from the closure, so the
// registered closure must outlive each run.
void RouterCore::HandleNow(const sip::RequestMethod& method, RequestHandlerNow h) {
  Handle(method,
         [h = std::move(h)](
             std::shared_ptr<sip::Request> req,
             std::shared_ptr<sip::ServerTransaction> tx) -> boost::asio::awaitable<void> {
           if (auto rest = h(std::move(req), std::move(tx))) co_await std::move(*rest);
         });
}

std::optional<base::Error> RouterCore::ForwardStatelessNow(std::shared_ptr<sip::Request>,
                                                           const std::string&, const std::string&) {
  // No value instead of ErrNoRelaying, so a caller can tell "not possible without waiting" from a
  // send that failed.
  return std::nullopt;
}

std::optional<base::Result<std::shared_ptr<sip::ClientTransaction>>> RouterCore::RelayNow(
    const std::shared_ptr<sip::Request>&, const std::string&, const std::string&,
    sip::FnTxResponse) {
  return std::nullopt;
}

base::Error RouterCore::RelayResponseNow(std::shared_ptr<sip::Response>, const sip::Request&,
                                         sip::ServerTx&) {
  // This return type has no empty state, so here the missing ability has to be reported as an
  // error.
  return ErrNoRelaying;
}

// A view that does not override this claims no address as its own.
bool RouterCore::OnOwnPort(const sip::Uri&) const { return false; }

std::shared_ptr<sip::Response> RouterCore::SIPSNeedsTLS(const sip::Request& req) const {
  return sipcore::Response{480, "Temporarily Unavailable"}.To(req);
}

// ---- sending ----

boost::asio::awaitable<base::Error> Router::requestAndWait(base::Context ctx,
                                                           std::shared_ptr<sip::Request> req,
                                                           bool addVia) {
  auto [wctx, cancel] = clock::WithTimeout(ctx, *clock_, kRequestWait);
  // A failure to send ends here; there is no transaction to terminate then.
  auto tx = co_await core_->Request(wctx, std::move(req), addVia);
  if (!tx) co_return tx.error();
  // Any answer, provisional or final, or the transaction's end, or the wait's end.
  (void)co_await (*tx)->Responses().Receive(base::AnyOf(wctx, (*tx)->Done()));
  (*tx)->Terminate();
  // Success means only that the request went out: a rejection, or silence until the deadline,
  // returns the same empty error.
  co_return base::Error();
}

boost::asio::awaitable<void> Router::cancelTo(std::shared_ptr<sip::Request> invite,
                                              std::string dest, std::string transport,
                                              std::shared_ptr<sip::Request> pbxCancel,
                                              lg::Logger log) {
  auto c = newCancel(*invite);
  // Null when the router cancels on its own account. Otherwise the caller's Reason headers,
  // however many, are passed on so that the app learns why the call ended; they are cloned so that
  // the two messages share no header.
  if (pbxCancel) {
    for (const auto& h : pbxCancel->Headers()) {
      if (base::EqualFold(h->Name(), "Reason")) c->AppendHeader(sip::HeaderClone(h));
    }
  }
  // The destination is given explicitly, so that the CANCEL goes where the caller says the INVITE
  // went.
  c->SetDestination(dest);
  c->SetTransport(transport);
  // Sent as it is: the CANCEL carries the INVITE's own Via.
  if (base::Error err = co_await requestAndWait(base_.ctx, std::move(c), false)) {
    log.Warn("cancel failed", {lg::String("dest", dest),
                               lg::String("by", pbxCancel ? "caller" : "zuv"), lg::Err(err)});
  }
}

boost::asio::awaitable<void> Router::hangUp(std::shared_ptr<sip::Request> invite,
                                            std::shared_ptr<sip::Response> ok, std::string dest,
                                            std::string transport, lg::Logger log) {
  // The ACK repeats the INVITE's number and the BYE takes the next: an INVITE with 7 gives ACK 7
  // and BYE 8. Without a CSeq header they are 0 and 1.
  uint32_t n = invite->CSeq() ? invite->CSeq()->SeqNo : 0;
  // Lets requestInDialog recognise this router's own routes; it captures this, so it must not
  // outlive the router.
  auto own = [this](const sip::Uri& u) { return isOwnRoute(u); };
  auto ack = requestInDialog(sip::ACK, *invite, *ok, n, dest, transport, own);
  // An ACK gets no response, so it is written without a transaction to wait on. If that fails, the
  // BYE is still tried.
  if (base::Error err = co_await core_->WriteRequest(std::move(ack), true)) {
    log.Warn("hang-up ack failed", {lg::String("dest", dest), lg::Err(err)});
  }
  auto bye = requestInDialog(sip::BYE, *invite, *ok, n + 1, dest, transport, own);
  // Runs under the hang-ups' own context, not the one cancelTo uses, so the two can be ended
  // separately.
  if (base::Error err = co_await requestAndWait(hangUps_.ctx, std::move(bye), true)) {
    log.Warn("hang-up bye failed", {lg::String("dest", dest), lg::Err(err)});
  }
}

boost::asio::awaitable<void> Router::hangUpApp(std::shared_ptr<Attempt> a,
                                               std::shared_ptr<sip::Response> ok, lg::Logger log) {
  // Not a coroutine itself: the address and transport are copied into hangUpFlow's parameters
  // here, so the attempt need not live until the hang-up ends.
  return hangUpFlow(a->out, a->b.RemoteAddr, a->b.Transport, std::move(ok), std::move(log));
}

boost::asio::awaitable<void> Router::hangUpFlow(std::shared_ptr<sip::Request> invite,
                                                std::string addr, std::string transport,
                                                std::shared_ptr<sip::Response> ok,
                                                lg::Logger log) {
  // Without the flow neither ACK nor BYE is tried. Mind the argument order: transport comes first
  // here but last in hangUp, and both are strings, so a swap would still compile.
  if (!core_->FlowAlive(transport, addr)) {
    log.Info("app flow closed; answer not hung up");
    co_return;
  }
  co_await hangUp(std::move(invite), std::move(ok), std::move(addr), std::move(transport),
                  std::move(log));
}

}  // namespace zuv::router
