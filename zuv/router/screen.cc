// The PBX port's first check, made before a request has a transaction: a request that the
// router would refuse for its source alone is refused there, once, without the INVITE server
// transaction, its timers and its task. A refused INVITE over UDP otherwise had its 403 sent
// eleven times over 32 s (Timer G) toward a source nobody checked, which anyone can spoof.
//
// The answer is one stateless 403 per request, over UDP as over TCP, as a stateless proxy
// answers (RFC 3261 16.3): a PBX that is not listed yet learns why its calls fail at once, and
// a forged source receives no more than one answer, smaller than the request, per request sent.

#include "zuv/router/router.h"
#include "zuv/sipcore/sipcore.h"

namespace zuv::router {

void RouterCore::Screen(std::function<sip::ScreenVerdict(const sip::Request&)>) {}

sip::ScreenVerdict Router::screen(const sip::Request& req) {
  if (sipcore::SideOf(req) != sipcore::SidePBX) return {};
  const bool ack = req.IsAck();
  // What the handlers refuse for the source alone: a PBX's INVITE or OPTIONS outside a dialog
  // (in a dialog the binding comes first, and its answers differ), and any ACK, which nothing
  // answers and nothing relays from an unlisted source.
  if (!ack && ((!req.IsInvite() && req.Method != sip::OPTIONS) || hasToTag(req))) return {};
  // While stopping the handlers answer 503 before any check.
  if (isStopping()) return {};
  // Unknown (lists not loaded or due for a reload): the handler's check loads them.
  auto listed = allow_->fromAnyUpstreamNow(req.Source());
  if (!listed || *listed) return {};
  if (ack) return {false, nullptr};
  if (req.IsInvite()) {
    countRefusal(req, "forbidden", "the source is not an upstream's",
                 sipcore::RequestLogger(log_, req));
  }
  return {false, sipcore::Forbidden.To(req)};
}

}  // namespace zuv::router
