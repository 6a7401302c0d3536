/*
 * Decides by which transport and to which address a SIP message goes, writes it as wire text, and
 * builds copies, responses and ACKs out of existing messages. Stored overrides win; without them
 * the values are worked out from Route, Request-URI and Via each time they are asked for. Cloning
 * stores the worked-out values as overrides, so later header edits do not redirect the copy. The
 * body setters maintain Content-Length, so the builders add their other headers first and set the
 * body afterwards, which puts Content-Length last.
 */
#include "lumek/sip/message.h"

#include <cstring>

#include "base/netip/hostport.h"
#include "base/strconv.h"
#include "lumek/sip/random_source.h"
#include "lumek/sip/text.h"

namespace lumek::sip {

namespace {

// host:port, the host in brackets when it holds a colon and has none yet.
std::string joinHostPort(std::string_view host, int port) {
  std::string s;  // no reserve: an IPv4 address and port fit in the short buffer
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    s.push_back('[');
    s.append(host);
    s.push_back(']');
  } else {
    s.append(host);
  }
  s.push_back(':');
  appendInt(s, port);
  return s;
}

// Host and port of a Via with received and rport applied; the port defaults by transport.
HostAndPort viaHostPort(const ViaHeader& via, std::string_view transport) {
  // The default port follows the transport the caller passes, which can differ from the one named
  // in the Via.
  HostAndPort hp{via.Host, via.Port > 0 ? via.Port : DefaultPort(transport)};
  if (auto [received, ok] = via.Params.Get("received"); ok && !received.empty()) {
    hp.Host.assign(received);
  }
  if (auto [rport, ok] = via.Params.Get("rport"); ok && !rport.empty()) {
    if (auto n = base::Atoi(rport); n && *n >= INT32_MIN && *n <= INT32_MAX) hp.Port = int(*n);
  }
  return hp;
}

// The clone functions pass in the results of the getters, not the raw fields, which is what fixes
// a computed value in the copy.
void copyOverrides(const Message& from, MessageData& to, std::string tp, std::string src,
                   std::string dest) {
  (void)from;
  to.SetTransport(std::move(tp));
  to.SetSource(std::move(src));
  to.SetDestination(std::move(dest));
}

}  // namespace

// ---- MessageData ----

void MessageData::SetBody(std::optional<std::string_view> body) {
  if (body) {
    if (body->empty()) {
      // An empty body still counts as present: HasBody() turns true although Body() has no bytes.
      body_ = {};
      bodyOwner_.reset();
    } else {
      // The new buffer is filled before the old owner is released, so the argument may be a view
      // of this message's current body.
      auto buf = std::make_shared_for_overwrite<char[]>(body->size());
      std::memcpy(buf.get(), body->data(), body->size());
      body_ = std::string_view(buf.get(), body->size());
      bodyOwner_ = std::move(buf);
    }
    hasBody_ = true;
  } else {
    body_ = {};
    bodyOwner_.reset();
    hasBody_ = false;
  }
  uint32_t n = uint32_t(body_.size());
  const ContentLengthHeader* cl = ContentLength();
  if (!cl) {
    AppendHeader(std::make_shared<ContentLengthHeader>(n));
  } else if (cl->Val() != n) {
    // A new header object is put in rather than the old one edited, because CloneShared may have
    // placed the same object in another message. Going from "abc" to "abcd" swaps a header of 3
    // for one of 4.
    ReplaceHeader(std::make_shared<ContentLengthHeader>(n));
  }
}

// Copies no bytes: body must point into memory that owner keeps alive. Clones use it to share one
// body buffer.
void MessageData::setBodyShared(std::string_view body, std::shared_ptr<const void> owner) {
  body_ = body;
  bodyOwner_ = std::move(owner);
  hasBody_ = true;
  uint32_t n = uint32_t(body_.size());
  const ContentLengthHeader* cl = ContentLength();
  if (!cl) {
    AppendHeader(std::make_shared<ContentLengthHeader>(n));
  } else if (cl->Val() != n) {
    ReplaceHeader(std::make_shared<ContentLengthHeader>(n));
  }
}

std::shared_ptr<CallIDHeader> MessageData::callIDShared() const { return callIDOwner(); }

// ---- Message ----

std::string Message::StartLine() const {
  std::string s;
  StartLineWrite(s);
  return s;
}

// Appends to sink without clearing it. The header block already ends in CR LF, so the CR LF added
// after it forms the empty line before the body. The HeaderList:: qualifier is needed because this
// method hides the inherited one, and a plain call would recurse.
void Message::StringWrite(std::string& sink) const {
  StartLineWrite(sink);
  sink.append("\r\n");
  // Without headers the empty line follows the start line directly: a block of a lone CR LF
  // would leave two bytes that a receiver reads as a body.
  if (!Headers().empty()) HeaderList::StringWrite(sink);
  sink.append("\r\n");
  if (HasBody()) sink.append(Body());
}

std::string Message::String() const {
  std::string s;
  s.reserve(512 + Body().size());
  StringWrite(s);
  return s;
}

// ---- Request ----

std::string Request::Transport() const {
  if (!tp_.empty()) return tp_;
  // Later steps overrule earlier ones: UDP, then the top Via, then the transport parameter of the
  // Route or, without a Route, of the Request-URI. Only the parameter is upper-cased; a Via
  // transport keeps its spelling.
  std::string tp = "UDP";
  if (const ViaHeader* via = Via(); via && !via->Transport.empty()) tp = via->Transport;
  const RouteHeader* route = Route();
  const Uri& u = route ? route->Address : Recipient;
  if (auto [t, ok] = u.UriParams.Get("transport"); ok && !t.empty()) tp = ASCIIToUpper(t);
  // A sips URI turns the plain stream names into their TLS forms, after the parameter has had its
  // say. The comparison is exact, so "TCP" becomes "TLS" while "tcp" from a Via stays as it is.
  if (u.Scheme == "sips") {
    if (tp == "TCP") {
      tp = "TLS";
    } else if (tp == "WS") {
      tp = "WSS";
    }
  }
  return tp;
}

HostAndPort Request::sourceViaHostPort() const {
  const ViaHeader* via = Via();
  if (!via) return {};
  return viaHostPort(*via, Transport());
}

std::string Request::sourceVia() const {
  HostAndPort hp = sourceViaHostPort();
  // A view into hp, which must outlive it. Brackets are stripped here so that joinHostPort adds
  // exactly one pair where the host has a colon. Without a Via the result is ":0".
  std::string_view host = hp.Host;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return joinHostPort(host, hp.Port);
}

std::string Request::Source() const { return src_.empty() ? sourceVia() : src_; }

std::string Request::Destination() const {
  if (!dest_.empty()) return dest_;
  const RouteHeader* route = Route();
  const Uri& u = route ? route->Address : Recipient;
  return joinHostPort(u.Host, u.Port > 0 ? u.Port : DefaultPort(Transport()));
}

void Request::StartLineWrite(std::string& sink) const {
  sink.append(Method);
  sink.push_back(' ');
  Recipient.StringWrite(sink);
  sink.push_back(' ');
  sink.append(SipVersion);
}

std::string Request::Short() const {
  std::string s = "request method=";
  s.append(Method).append(" Recipient=").append(Recipient.String());
  s.append(" transport=").append(Transport()).append(" source=").append(Source());
  return s;
}

std::shared_ptr<Request> Request::Clone() const { return cloneWith(false); }

std::shared_ptr<Request> Request::CloneShared() const { return cloneWith(true); }

// With shared set, the copy holds the very header objects of this request; otherwise HeaderClone
// decides per header. The body bytes are shared either way, as SetBody never writes into an
// existing buffer.
std::shared_ptr<Request> Request::cloneWith(bool shared) const {
  auto c = std::make_shared<Request>();
  c->Method = Method;
  c->Recipient = Recipient;
  c->SipVersion = SipVersion;
  // The extra slot is for the Content-Length that setting the body adds when this request has
  // none.
  c->reserveHeaders(Headers().size() + 1);
  for (const auto& h : Headers()) c->AppendHeader(shared ? h : HeaderClone(h));
  if (HasBody()) {
    c->setBodyShared(Body(), bodyOwner());
  } else {
    // Not redundant on a fresh request: it makes the copy carry Content-Length: 0.
    c->SetBody(std::nullopt);
  }
  copyOverrides(*this, *c, Transport(), Source(), Destination());
  c->Laddr = Laddr;
  c->raddr_ = raddr_;
  return c;
}

// ---- Response ----

std::string Response::Transport() const {
  if (!tp_.empty()) return tp_;
  if (const ViaHeader* via = Via(); via && !via->Transport.empty()) return via->Transport;
  return "UDP";
}

std::string Response::Destination() const {
  if (!dest_.empty()) return dest_;
  const ViaHeader* via = Via();
  if (!via) return {};
  HostAndPort hp = viaHostPort(*via, Transport());
  // A bracketed Via host passes through unchanged, and a bare IPv6 address from received gets its
  // brackets here.
  return joinHostPort(hp.Host, hp.Port);
}

// Parses the text of Destination() back into an address. If that fails the result is a default
// Addr; if the host is not an IP address, only the port is set.
Addr Response::remoteAddress() const {
  Addr a;
  auto hp = ParseAddr(Destination());
  if (!hp) return a;
  a.Port = hp->Port;
  if (auto ip = base::netip::ParseAddr(hp->Host)) a.IP = *ip;
  return a;
}

bool Response::IsAck() const {
  // A response has no method of its own, so the CSeq supplies it; without a CSeq the answer is
  // false.
  const CSeqHeader* c = CSeq();
  return c && c->MethodName == ACK;
}

bool Response::IsCancel() const {
  const CSeqHeader* c = CSeq();
  return c && c->MethodName == CANCEL;
}

void Response::StartLineWrite(std::string& sink) const {
  sink.append(SipVersion);
  sink.push_back(' ');
  appendInt(sink, StatusCode);
  sink.push_back(' ');
  sink.append(Reason);
}

std::string Response::Short() const {
  std::string s = "response status=";
  appendInt(s, StatusCode);
  s.append(" reason=").append(Reason).append(" transport=").append(Transport());
  s.append(" source=").append(src_);
  return s;
}

std::shared_ptr<Response> Response::Clone() const { return cloneWith(false); }

std::shared_ptr<Response> Response::CloneShared() const { return cloneWith(true); }

std::shared_ptr<Response> Response::cloneWith(bool shared) const {
  auto c = NewResponse(StatusCode, Reason);
  c->SipVersion = SipVersion;
  c->reserveHeaders(Headers().size() + 1);
  for (const auto& h : Headers()) c->AppendHeader(shared ? h : HeaderClone(h));
  if (HasBody()) {
    c->setBodyShared(Body(), bodyOwner());
  } else {
    c->SetBody(std::nullopt);
  }
  // The source is passed raw because a response does not compute one: it stays empty until set.
  copyOverrides(*this, *c, Transport(), src_, Destination());
  return c;
}

// ---- construction ----

std::shared_ptr<Request> NewRequest(RequestMethod method, const Uri& recipient) {
  auto r = std::make_shared<Request>();
  r->SipVersion = "SIP/2.0";
  r->Method = std::move(method);
  r->Recipient = recipient;
  r->reserveHeaders(10);
  return r;
}

std::shared_ptr<Response> NewResponse(int statusCode, std::string reason) {
  auto r = std::make_shared<Response>();
  r->SipVersion = "SIP/2.0";
  r->StatusCode = statusCode;
  r->Reason = std::move(reason);
  r->reserveHeaders(10);
  return r;
}

std::shared_ptr<Response> NewResponseFromRequest(const Request& req, int statusCode,
                                                 std::string reason,
                                                 std::optional<std::string_view> body) {
  auto res = NewResponse(statusCode, std::move(reason));
  res->SipVersion = req.SipVersion;
  CopyHeaders("Record-Route", req, *res);
  // Every Via is copied, in order, since the response retraces the request's path. The rport edit
  // below relies on these being separate values, so the request keeps its own.
  CopyHeaders("Via", req, *res);
  if (const FromHeader* from = req.From()) res->AppendHeader(from->Clone());
  if (const ToHeader* to = req.To()) res->AppendHeader(to->Clone());
  // Shares the Call-ID object with the request, whereas From and To are cloned because they can be
  // edited, as To is below.
  if (auto callid = req.callIDShared()) res->AppendHeader(std::move(callid));
  if (const CSeqHeader* cseq = req.CSeq()) {
    res->AppendHeader(std::make_shared<CSeqHeader>(cseq->SeqNo, cseq->MethodName));
  }

  if (ViaHeader* via = res->Via()) {
    if (auto [rport, ok] = via->Params.Get("rport"); ok && rport.empty()) {
      if (auto hp = base::SplitHostPort(req.Source())) {
        via->Params.Add("rport", hp->port);
        via->Params.Add("received", hp->host);
      }
    }
  }

  if (statusCode == 100) {
    CopyHeaders("Timestamp", req, *res);
  } else if (ToHeader* to = res->To(); to && !to->Params.Has("tag")) {
    to->Params.Add("tag", newUUID());
  }

  res->SetBody(body);
  res->SetTransport(req.Transport());
  const Addr& raddr = req.remoteAddress();
  // A valid resolved remote address wins over the source, even one set explicitly. The source
  // covers requests for which no address was resolved.
  res->SetDestination(raddr.IP && raddr.IP->IsValid() ? raddr.String() : req.Source());
  return res;
}

std::shared_ptr<Request> newAckRequestNon2xx(const Request& invite, const Response& res,
                                             std::optional<std::string_view> body) {
  auto ack = NewRequest(ACK, invite.Recipient);
  ack->SipVersion = invite.SipVersion;
  // RFC 3261 17.1.1.3: the ACK carries only the top Via of the INVITE.
  if (HeaderPtr via = invite.GetHeader("Via")) ack->AppendHeader(HeaderClone(via));
  // The ACK repeats the INVITE's Route headers so that it takes the same path.
  CopyHeaders("Route", invite, *ack);
  ack->AppendHeader(std::make_shared<MaxForwardsHeader>(70));
  if (const FromHeader* from = invite.From()) ack->AppendHeader(from->Clone());
  // To comes from the response, not the INVITE, because it carries the tag added by the answering
  // side.
  if (const ToHeader* to = res.To()) ack->AppendHeader(to->Clone());
  if (auto callid = invite.callIDShared()) ack->AppendHeader(std::move(callid));
  if (const CSeqHeader* cseq = invite.CSeq()) {
    // The sequence number stays that of the INVITE and only the method changes: 7 INVITE is
    // acknowledged by 7 ACK.
    ack->AppendHeader(std::make_shared<CSeqHeader>(cseq->SeqNo, ACK));
  }
  if (const ContactHeader* contact = invite.Contact()) ack->AppendHeader(contact->Clone());
  ack->SetBody(body);
  // Transport and source are fixed to what the INVITE yields now, so the ACK does not work them
  // out again from its own headers.
  ack->SetTransport(invite.Transport());
  ack->SetSource(invite.Source());
  ack->Laddr = invite.Laddr;
  return ack;
}

std::shared_ptr<Request> AsRequest(const std::shared_ptr<Message>& m) {
  // The static cast holds because the kind flag is const and set by the Request and Response
  // constructors. A null message gives null.
  return m && m->IsRequest() ? std::static_pointer_cast<Request>(m) : nullptr;
}

std::shared_ptr<Response> AsResponse(const std::shared_ptr<Message>& m) {
  return m && !m->IsRequest() ? std::static_pointer_cast<Response>(m) : nullptr;
}

std::string messageShortString(const Message* m) {
  if (!m) return "Unknown message type";
  return m->Short();
}

}  // namespace lumek::sip
