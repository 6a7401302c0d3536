/*
 * Sends one request upstream and waits for the single result that ends it. The transaction comes
 * from Core::Relay; its responses are read until a final one arrives or a context ends, and a
 * scope guard terminates it on the way out. A switch to TCP shows on the request object itself, so
 * a second pointer to it is kept across the relay.
 */
#include "base/async/chan.h"
#include "lumek/sip/connection.h"
#include "lumek/sip/transaction.h"
#include "zuv/upstream/internal.h"
#include "zuv/upstream/upstream.h"

namespace zuv::upstream {

namespace {

// Ends the transaction when the exchange is over, however it ended.
struct TerminateOnExit {
  std::shared_ptr<lumek::sip::ClientTransaction> tx;
  ~TerminateOnExit() { tx->Terminate(); }
};

}  // namespace

void tcpWhenTooLarge(lumek::sip::Request& req) {
  if (req.Transport() != "UDP") return;
  // The measure is a throw-away write of the whole request, into one of the transports'
  // reused write buffers rather than a string grown from empty.
  std::string wire = lumek::sip::messageBufferPool::Get();
  req.StringWrite(wire);
  const size_t size = wire.size();
  lumek::sip::messageBufferPool::Put(std::move(wire));
  // Signed arithmetic lets the limit fall below zero when UDPMTUSize is under 200, instead of
  // wrapping. With UDPMTUSize at 1500, a request of 1300 bytes stays on UDP and one of 1301 goes
  // over TCP.
  if (static_cast<long>(size) <= static_cast<long>(lumek::sip::UDPMTUSize.load()) - 200) return;
  req.SetTransport("TCP");
  if (lumek::sip::ViaHeader* via = req.Via()) via->Transport = "TCP";
}

boost::asio::awaitable<FinalAnswer> exchange(base::Context ctx, Core& core,
                                             std::shared_ptr<lumek::sip::Request> req,
                                             const model::Upstream& up) {
  const Hop hop = Addr(up);
  std::shared_ptr<lumek::sip::Request> sentReq = req;
  auto sent = co_await core.Relay(ctx, std::move(req), hop.Dest, hop.Transport);
  // Worked out before the error check, so that a failed relay reports the switch as well.
  const bool overTCP = hop.Transport == "UDP" && sentReq->Transport() == "TCP";
  if (!sent) {
    FinalAnswer out;
    out.relayErr = sent.error();
    out.overTCP = overTCP;
    co_return out;
  }
  auto tx = *sent;
  TerminateOnExit guard{tx};
  for (;;) {
    auto res = co_await tx->Responses().Receive(base::AnyOf(ctx, tx->Done()));
    if (res) {
      if ((*res)->StatusCode < 200) continue;
      FinalAnswer out;
      out.res = std::move(*res);
      out.overTCP = overTCP;
      co_return out;
    }
    FinalAnswer out;
    out.overTCP = overTCP;
    // The context is tested first: when both it and the transaction have ended, the caller gets
    // the context's cause.
    if (ctx.Err()) {
      out.ctxErr = ctx.Cause();
    } else {
      out.ended = true;
      out.txErr = tx->Err();
    }
    co_return out;
  }
}

base::Error endedErr(const base::Error& txErr) {
  static const base::Error terminated = base::Error::New("terminated");
  if (!txErr || base::Is(txErr, lumek::sip::ErrTransactionTerminated)) return terminated;
  return txErr;
}

}  // namespace zuv::upstream
