// OPTIONS: asked of the gateway itself, a PBX's probe of a device (answered by the gateway,
// which never wakes a device for it), an app's query of a party behind its PBX, or inside a
// dialog.

#include "lumek/sip/header.h"
#include "zuv/router/router.h"
#include "zuv/sipcore/sipcore.h"

namespace zuv::router {

namespace {

namespace lg = base::log;

constexpr std::string_view kAllow =
    "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, UPDATE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, "
    "PUBLISH, PRACK";

}  // namespace

// The order of the tests decides. A To tag wins even when the URI is the gateway's own, and an own
// URI that carries a user or a Route header is not a question to the gateway: it goes on to the
// app or device case.
Router::OptionsTarget Router::optionsTargetOf(const sip::Request& req) const {
  if (hasToTag(req)) return OptionsTarget::inDialog;
  if (req.Recipient.User.empty() && !req.GetHeader("Route") && core_->IsOwnURI(req.Recipient)) {
    return OptionsTarget::zuv;
  }
  if (sipcore::SideOf(req) == sipcore::SideApp) return OptionsTarget::fromApp;
  return OptionsTarget::device;
}

// An app must be sending over the flow of a known binding; any other sender is checked by source
// against the upstreams.
boost::asio::awaitable<bool> Router::mayQueryZuv(const sip::Request& req) {
  if (sipcore::SideOf(req) == sipcore::SideApp) {
    co_return reg_->ByFlow(req.Transport(), req.Source()).has_value();
  }
  co_return co_await allow_->fromAnyUpstream(req.Source());
}

boost::asio::awaitable<void> Router::answerOwnOptions(const sip::Request& req,
                                                      sip::ServerTransaction& tx,
                                                      const lg::Logger& log) {
  // Checked before the permission test, so while stopping even a sender that would get 403 gets
  // 503.
  if (isStopping()) {
    co_await reply(log, tx, req, 503, "Service Unavailable");
    co_return;
  }
  if (!co_await mayQueryZuv(req)) {
    co_await reply(log, tx, req, 403, "Forbidden");
    co_return;
  }
  auto res = sipcore::Response{200, "OK"}.To(req);
  res->AppendHeader(sip::NewHeader("Allow", kAllow));
  res->AppendHeader(sip::NewHeader("Accept", "application/sdp"));
  res->AppendHeader(sip::NewHeader("Accept-Encoding", "identity"));
  res->AppendHeader(sip::NewHeader("Accept-Language", "en"));
  res->AppendHeader(sip::NewHeader("Supported", ""));
  if (base::Error err = co_await tx.Respond(std::move(res))) {
    log.Warn("options response not sent", {lg::Err(err)});
  }
}

boost::asio::awaitable<void> Router::handleOptions(std::shared_ptr<sip::Request> req,
                                                   std::shared_ptr<sip::ServerTransaction> tx) {
  OptionsTarget to = optionsTargetOf(*req);
  if (to == OptionsTarget::inDialog) {
    co_await handleInDialog(std::move(req), std::move(tx));
    co_return;
  }
  if (to == OptionsTarget::fromApp) {
    co_await handleFromApp(std::move(req), std::move(tx));
    co_return;
  }
  // Entered only after the two hand-offs above, which move req and tx away and return.
  base::TaskScope::Entry in = tasks_.Enter();
  lg::Logger log = sipcore::RequestLogger(log_, *req);
  if (to == OptionsTarget::zuv) {
    co_await answerOwnOptions(*req, *tx, log);
    co_return;
  }
  // Routes are processed on a copy, so req still has its own Route headers when it is resolved and
  // answered.
  auto copy = core_->CloneForRelay(*req);
  std::optional<std::string> token = core_->ProcessRoutes(*copy);
  // The lambda borrows token and req by reference; both outlive it because admit is awaited here.
  Admitted ad = co_await admit(*req, *tx, log,
                               [&]() -> boost::asio::awaitable<std::optional<model::Binding>> {
                                 co_return co_await resolve(*req, token);
                               });
  // A reason means no admission. admit was given the transaction, so nothing more is sent from
  // here.
  if (!ad.reason.empty()) co_return;
  // A binding already marked dead is answered as not found, although its record still exists.
  if (!ad.binding->DeadReason.empty()) {
    co_await reply(log, *tx, *req, 404, "Not Found");
    co_return;
  }
  auto res = sipcore::Response{200, "OK"}.To(*req);
  res->AppendHeader(sip::NewHeader("Allow", kAllow));
  if (base::Error err = co_await tx->Respond(std::move(res))) {
    log.Warn("options response not sent", {lg::String("binding", ad.binding->Key), lg::Err(err)});
  }
}

}  // namespace zuv::router
