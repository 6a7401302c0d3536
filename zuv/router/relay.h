#pragma once

// Pure pieces of the router's relaying: the requests it builds for apps on its own account,
// the merge of a fork's final answers, and the choice of an app request's next hop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/context.h"
#include "base/netip/netip.h"
#include "lumek/sip/message.h"
#include "lumek/sip/uri.h"
#include "zuv/clock/clock.h"
#include "zuv/model/model.h"

namespace zuv::router {

namespace sip = lumek::sip;

// The CANCEL of an INVITE: its Request-URI, a copy of its top Via (same branch), its Routes,
// From, To, Call-ID, its CSeq number with CANCEL, Max-Forwards 70, Content-Length 0; sent to
// the INVITE's destination over its transport.
std::shared_ptr<sip::Request> newCancel(const sip::Request& invite);

// A request inside the dialog that the app's 2xx set up: to the 2xx's Contact (else the
// INVITE's Request-URI), routed by the 2xx's Record-Route entries above the gateway's own
// (isOwnRoute recognises those), reversed. No Via: the client adds it.
std::shared_ptr<sip::Request> requestInDialog(
    const sip::RequestMethod& method, const sip::Request& invite, const sip::Response& ok,
    uint32_t cseq, const std::string& dest, const std::string& transport,
    const std::function<bool(const sip::Uri&)>& isOwnRoute);

// What requestInDialog reads of an INVITE (its Request-URI, From, Call-ID and CSeq), as text:
// a record kept for a late 2xx of an ended call holds this, not the call's attempt, whose
// INVITE shares the text of the messages it was made from (about 7 KB a call).
struct DialogSeed {
  std::string uri, from, callID;
  uint32_t cseq = 0;

  static DialogSeed of(const sip::Request& invite);
  // The INVITE again as far as requestInDialog reads it; null when its URI does not parse.
  std::shared_ptr<sip::Request> invite() const;
};

// The request came over the binding's own app connection: the whole flow, transport (in any
// case) and address, not the address alone.
bool onFlow(const sip::Request& req, const model::Binding& b);

// The better of two final answers of a fork's legs: any 4xx beats any 5xx, which beats any
// 3xx; within a class the lower code wins; on a tie the earlier stays. best may be null.
std::shared_ptr<sip::Response> betterFinal(std::shared_ptr<sip::Response> best,
                                           std::shared_ptr<sip::Response> cand);

// 500 after a transport error, else 408: what a requester gets when the relayed INVITE's
// transaction ended without a final answer.
struct Status {
  int code = 0;
  std::string reason;
};
Status failedRelayResponse(const base::Error& err);

// A next hop: "host:port" and the transport in upper case.
struct Hop {
  std::string dest;
  std::string transport;
};

// Where an app's request goes: the Routes whose hosts pass within (or that name the gateway)
// are kept in order, the others dropped (their URIs listed); the destination is the first kept
// loose Route's or else the Request-URI's host when it is a sip URI inside the upstream's
// allow-list and not the gateway, otherwise the upstream itself.
struct NextHopResult {
  Hop to;
  std::vector<sip::Uri> dropped;
};
NextHopResult nextHop(sip::Request& copy, const model::Upstream& up,
                      const std::function<bool(std::string_view host)>& within,
                      const std::function<bool(const sip::Uri&)>& isZuv);

// The gateway's own names: own URIs, and IP literals on an own port that are loopback,
// unspecified or an address of this machine.
bool namesZuv(const sip::Uri& uri, const std::function<bool(const sip::Uri&)>& isOwnURI,
              const std::function<bool(const sip::Uri&)>& onOwnPort,
              const std::function<bool(const base::netip::Addr&)>& isLocal);

// Whether the address is one of this machine's interfaces (listed once, again after a minute;
// yes when they cannot be listed).
bool isLocalAddr(const base::netip::Addr& a);

// A timer of the clock whose firing sets a signal, for waits on several things at once.
struct SignalTimer {
  base::Event fired;
  std::shared_ptr<clock::Timer> t;

  static std::optional<SignalTimer> start(clock::Clock& clk, clock::Duration d) {
    SignalTimer s;
    s.t = clk.AfterFunc(d, [e = s.fired] { e.Set(); });
    return s;
  }
  // Its signal; none for no timer.
  static base::Signal of(const std::optional<SignalTimer>& t) {
    return t ? t->fired.signal() : base::Signal();
  }
  static void stop(std::optional<SignalTimer>& t) {
    if (t) t->t->Stop();
    t.reset();
  }
};

}  // namespace zuv::router
