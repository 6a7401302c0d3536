/*
 * Turns a request into a client transaction or a plain write, and for Do and DoDigestAuth waits
 * for the final response. A send first prepares the request, then hands it to TxRequester when one
 * is set, else to the user agent's transaction or transport layer. The variants ending in Now
 * return nullopt instead of suspending, and also when TxRequester is set. Digest authentication
 * edits the challenged request and sends it through TransactionRequest again, so it needs the
 * request that drew the challenge.
 */
#include "lumek/client.h"

#include <array>
#include <cstdint>

#include "base/fmt.h"
#include "base/random.h"
#include "lumek/digest.h"
#include "lumek/sip/random_source.h"
#include "lumek/sip/tracer.h"

namespace lumek {

namespace asio = boost::asio;
namespace log = base::log;

ClientOption WithClientLogger(base::log::Logger l) {
  return [l = std::move(l)](Client& c) {
    // The logger is copied, not moved, so one option can configure several clients.
    c.log_ = l;
    return base::Error();
  };
}
ClientOption WithClientHostname(std::string host) {
  return [host = std::move(host)](Client& c) {
    c.host_ = host;
    return base::Error();
  };
}
ClientOption WithClientPort(int port) {
  return [port](Client& c) {
    c.port_ = port;
    return base::Error();
  };
}
ClientOption WithClientNAT() {
  return [](Client& c) {
    // Makes newVia add an empty rport, which asks the receiver to fill in the port it saw and to
    // answer there.
    c.rport_ = true;
    return base::Error();
  };
}

// Options run after the default logger is set, so WithClientLogger replaces it. The first failing
// option discards the client. Without the hostname and port options, newVia writes an empty host
// and port 0.
base::Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<UserAgent> ua,
                                                std::vector<ClientOption> options) {
  auto c = std::make_shared<Client>(std::move(ua));
  c->log_ = log::Default().With({log::String("caller", "Client")});
  for (auto& opt : options) {
    if (base::Error err = opt(*c)) return base::Unexpected(err);
  }
  return c;
}

std::shared_ptr<sip::ViaHeader> Client::newVia(const sip::Request& req) const {
  auto via = std::make_shared<sip::ViaHeader>();
  via->ProtocolName = "SIP";
  via->ProtocolVersion = "2.0";
  via->Transport = req.Transport();
  via->Host = host_;
  via->Port = port_;
  // The branch identifies the transaction, so each Via gets a freshly generated one.
  via->Params.Add("branch", sip::GenerateBranchN(16));
  if (rport_) via->Params.Add("rport", "");
  return via;
}

base::Error ClientRequestAddVia(Client& c, sip::Request& req) {
  auto via = c.newVia(req);
  if (sip::ViaHeader* prev = req.Via(); prev && prev->Params.Has("rport")) {
    if (auto src = sip::ParseAddr(req.Source())) {
      prev->Params.Add("rport", std::to_string(src->Port));
      prev->Params.Add("received", src->Host);
    }
  }
  req.PrependHeader(std::move(via));
  return {};
}

// Headers already present are left alone. The missing ones are gathered in add and put in front of
// the request by one call.
void Client::fill(sip::Request& req) const {
  std::vector<sip::HeaderPtr> add;
  if (!req.Via()) add.push_back(newVia(req));
  if (!req.From()) {
    auto from = std::make_shared<sip::FromHeader>();
    from->DisplayName = ua_->Name();
    from->Address.Scheme = req.Recipient.Scheme;
    from->Address.User = ua_->Name();
    // The user agent's hostname wins; the client's own is the fallback.
    from->Address.Host = ua_->Hostname().empty() ? host_ : ua_->Hostname();
    from->Params.Add("tag", sip::GenerateTagN(16));
    add.push_back(std::move(from));
  }
  if (!req.To()) {
    // No tag is set here: the tag in To is the answering side's to choose.
    auto to = std::make_shared<sip::ToHeader>();
    to->Address.Scheme = req.Recipient.Scheme;
    to->Address.User = req.Recipient.User;
    to->Address.Host = req.Recipient.Host;
    add.push_back(std::move(to));
  }
  if (!req.CallID()) add.push_back(std::make_shared<sip::CallIDHeader>(sip::newUUID()));
  if (!req.CSeq()) {
    std::array<uint8_t, 4> b{};
    base::RandomBytes(b);
    uint32_t n = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    if (n == 0) n = 1;
    // The mask keeps the low 15 bits, so the start is at most 32767 and leaves ample room for
    // increments below the protocol's limit of 2^31. Random bytes 12 34 56 78 (hex) give 0x5678,
    // which is 22136.
    add.push_back(std::make_shared<sip::CSeqHeader>(n & 0x7fff, req.Method));
  }
  if (!req.MaxForwards()) add.push_back(std::make_shared<sip::MaxForwardsHeader>(70));
  if (!add.empty()) req.PrependHeader(std::move(add));
  if (!req.HasBody()) req.SetBody("");
  if (connAddr_.IP) connAddr_.Copy(req.Laddr);
}

base::Error Client::prepare(sip::Request& req, std::vector<ClientRequestOption>& options) {
  if (options.empty()) {
    fill(req);
    return {};
  }
  // The first error stops the loop, and what earlier options changed in the request stays changed.
  for (auto& opt : options) {
    if (base::Error err = opt(*this, req)) return err;
  }
  return {};
}

asio::awaitable<base::Result<std::shared_ptr<sip::ClientTransaction>>> Client::TransactionRequest(
    base::Context ctx, std::shared_ptr<sip::Request> req,
    std::vector<ClientRequestOption> options) {
  // An ACK gets no response, so a client transaction would have nothing to wait for.
  if (req->Method == sip::ACK) {
    co_return base::Unexpected(
        base::Error::New("ACK request must be sent directly through transport. Use WriteRequest"));
  }
  if (base::Error err = prepare(*req, options)) co_return base::Unexpected(err);
  if (TxRequester) co_return co_await TxRequester->Request(std::move(ctx), std::move(req));
  // On a stream, Content-Length tells the receiver where the body ends. Its absence is only
  // logged, and the request is still sent.
  if (!sip::isUnreliable(req->Transport()) && !req->ContentLength()) {
    log_.Warn("Missing Content-Length for reliable transport");
  }
  // Without a wait when the request's connection is pooled (the relay's usual case).
  if (auto now = ua_->TransactionLayer().RequestNow(req)) {
    // The optional tells whether the attempt could be made without waiting, the Result inside it
    // whether that attempt succeeded. With nullopt, control falls through to the waiting Request
    // with the request already prepared, so the options run just once.
    if (!*now) co_return base::Unexpected(now->error());
    co_return std::shared_ptr<sip::ClientTransaction>(**now);
  }
  auto tx = co_await ua_->TransactionLayer().Request(std::move(ctx), std::move(req));
  if (!tx) co_return base::Unexpected(tx.error());
  co_return std::shared_ptr<sip::ClientTransaction>(*tx);
}

std::optional<base::Result<std::shared_ptr<sip::ClientTransaction>>> Client::TransactionRequestNow(
    const std::shared_ptr<sip::Request>& req, std::vector<ClientRequestOption> options,
    sip::FnTxResponse onResponse) {
  // Checked before prepare, so in these two cases the request is still untouched. After a later
  // nullopt the options have already run, and running ClientRequestAddVia again would add a second
  // Via.
  if (TxRequester || req->Method == sip::ACK) return std::nullopt;
  if (base::Error err = prepare(*req, options)) return base::Unexpected(err);
  if (!sip::isUnreliable(req->Transport()) && !req->ContentLength()) {
    log_.Warn("Missing Content-Length for reliable transport");
  }
  auto now = ua_->TransactionLayer().RequestNow(req, std::move(onResponse));
  if (!now) return std::nullopt;
  if (!*now) return base::Unexpected(now->error());
  return std::shared_ptr<sip::ClientTransaction>(**now);
}

asio::awaitable<base::Error> Client::WriteRequest(std::shared_ptr<sip::Request> req,
                                                  std::vector<ClientRequestOption> options) {
  if (base::Error err = prepare(*req, options)) co_return err;
  if (TxRequester) {
    // The transaction is dropped and only its error is reported. The empty context means the
    // caller has no way to cancel through it.
    auto tx = co_await TxRequester->Request(base::Context(), std::move(req));
    co_return tx ? base::Error() : tx.error();
  }
  co_return co_await ua_->TransportLayer().WriteMsg(std::move(req));
}

std::optional<base::Error> Client::WriteRequestNow(const std::shared_ptr<sip::Request>& req,
                                                   std::vector<ClientRequestOption> options) {
  if (TxRequester) return std::nullopt;
  if (base::Error err = prepare(*req, options)) return err;
  // Looks only for a pooled connection; an empty reference means one would have to be dialled or a
  // name resolved.
  sip::ConnRef c = ua_->TransportLayer().clientRequestConnectionPooled(*req);
  if (!c) return std::nullopt;
  return c->Send(*req);
}

asio::awaitable<base::Result<std::shared_ptr<sip::Response>>> Client::wait(
    base::Context ctx, base::Result<std::shared_ptr<sip::ClientTransaction>> tx) {
  // A failed start is passed on here, which is why Do and DoDigestAuth hand over their result
  // unchecked.
  if (!tx) co_return base::Unexpected(tx.error());
  auto t = *tx;
  for (;;) {
    // Wakes on a response, on the caller's context ending or on the transaction ending.
    auto res = co_await t->Responses().Receive(base::AnyOf(ctx, t->Done()));
    if (!res) {
      t->Terminate();
      // The caller's own cancellation takes precedence over the transaction's error, and the
      // generic error is used when neither has one.
      if (base::Error err = ctx.Err()) co_return base::Unexpected(err);
      base::Error err = t->Err();
      co_return base::Unexpected(err ? err : sip::ErrTransactionTerminated);
    }
    // With 100, 180 and 200 arriving in turn, the first two are dropped and the 200 is returned.
    if ((*res)->StatusCode >= 200) {
      t->Terminate();
      co_return *res;
    }
  }
}

asio::awaitable<base::Result<std::shared_ptr<sip::Response>>> Client::Do(
    base::Context ctx, std::shared_ptr<sip::Request> req,
    std::vector<ClientRequestOption> options) {
  auto tx = co_await TransactionRequest(ctx, std::move(req), std::move(options));
  co_return co_await wait(ctx, std::move(tx));
}

asio::awaitable<base::Result<std::shared_ptr<sip::ClientTransaction>>>
Client::TransactionDigestAuth(base::Context ctx, std::shared_ptr<sip::Request> req,
                              const sip::Response& res, DigestAuth auth) {
  // A 407 selects the proxy pair of headers; a 401, like any other status, selects the WWW pair.
  // The response is held by reference and read when the coroutine runs, so it must outlive the
  // await.
  bool proxy = res.StatusCode == 407;
  const char* challengeName = proxy ? "Proxy-Authenticate" : "WWW-Authenticate";
  const char* answerName = proxy ? "Proxy-Authorization" : "Authorization";
  auto h = res.GetHeader(challengeName);
  if (!h) {
    co_return base::Unexpected(base::Error::New(proxy ? "No Proxy-Authenticate header present"
                                                      : "No WWW-Authenticate header present"));
  }
  std::string value = h->Value();
  auto chal = parseDigestChallenge(value);
  if (!chal) {
    co_return base::Unexpected(
        proxy ? base::Errorf("fail to parse challenge authHeader=%q: %w", value, chal.error())
              : base::Errorf("fail to parse chalenge wwwauth=%q: %w", value, chal.error()));
  }
  auto ans = computeDigest(*chal, req->Method, req->Recipient.Addr(), auth.Username, auth.Password,
                           req->Body());
  if (!ans) co_return base::Unexpected(base::Errorf("fail to build digest: %w", ans.error()));
  // Credentials from an earlier round must go first, or the request would carry stale ones beside
  // the new.
  req->RemoveHeader(answerName);
  req->AppendHeader(sip::NewHeader(answerName, ans->String()));
  // The retry is a new request in the same sequence: CSeq 7 becomes 8.
  if (sip::CSeqHeader* cseq = req->CSeq()) cseq->SeqNo++;
  // The old Via carries the finished transaction's branch. ClientRequestAddVia then supplies a new
  // one, and as an option it also keeps fill from running.
  req->RemoveHeader("Via");
  co_return co_await TransactionRequest(std::move(ctx), std::move(req), {ClientRequestAddVia});
}

asio::awaitable<base::Result<std::shared_ptr<sip::Response>>> Client::DoDigestAuth(
    base::Context ctx, std::shared_ptr<sip::Request> req, const sip::Response& res,
    DigestAuth auth) {
  auto tx = co_await TransactionDigestAuth(ctx, std::move(req), res, std::move(auth));
  co_return co_await wait(ctx, std::move(tx));
}

}  // namespace lumek
