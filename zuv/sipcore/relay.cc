// Relaying: requests to the next hop, responses back, the gateway's own requests, the status
// values and the push-parameter strip toward PBXs.

#include <re2/re2.h>

#include <cstdio>

#include "base/netip/hostport.h"
#include "base/strings.h"
#include "lumek/sip/random_source.h"
#include "lumek/sip/text.h"
#include "lumek/sip/transport_layer.h"
#include "zuv/pn/pn.h"
#include "zuv/sipcore/internal.h"

namespace zuv::sipcore {

namespace asio = boost::asio;

// ---- status values ----

std::shared_ptr<sip::Response> Response::To(const sip::Request& req) const {
  return sip::NewResponseFromRequest(req, Status, Reason, std::nullopt);
}

// The To header is edited as a clone and swapped in. A tag already in the request is dropped
// first, so the response ends up with one tag, the given one; a caller answering inside a dialog
// therefore passes that dialog's tag. A 100 goes out with no To tag at all.
std::shared_ptr<sip::Response> Response::ToTagged(const sip::Request& req,
                                                  std::string_view tag) const {
  auto res = To(req);
  if (const sip::ToHeader* to = res->To()) {
    auto copy = to->Clone();
    copy->Params.Remove("tag");
    if (Status != 100) copy->Params.Add("tag", tag);
    res->ReplaceHeader(copy);
  }
  return res;
}

std::shared_ptr<sip::Response> Core::SIPSNeedsTLS(const sip::Request& req) const {
  std::string host = st_->cfg.Hostname;
  // An IPv6 literal needs brackets as a host in the Warning value. A Hostname that already has
  // them is kept, so they are not doubled.
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  auto res = TemporarilyUnavailable.To(req);
  res->AppendHeader(sip::NewHeader("Warning", "399 " + host + " \"sips requires a TLS upstream\""));
  return res;
}

// ---- push parameters ----

namespace internal {

namespace {

const RE2& pushParamPattern() {
  // Compiled once, on first use, and never freed, so the reference stays valid for as long as the
  // process runs, static destruction included.
  static const RE2* re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_case_sensitive(false);
    // The match takes the leading semicolon with the parameter, so no empty parameter is left
    // behind. The quoted form is tried first: in ;pn-prid="a;b";lr the inner semicolon belongs to
    // the value and ;lr remains. An unquoted value ends at a semicolon, comma, closing angle
    // bracket, question mark or whitespace. Latin-1 lets bytes that are not valid UTF-8 count as
    // part of a value.
    return new RE2(R"re(;\s*pn-[^;,>?\s=]*(?:=(?:"(?:[^"\\]|\\.)*"|[^;,>?\s]*))?)re", o);
  }();
  return *re;
}

}  // namespace

// Works on raw text, for headers that have no parsed form, and removes each match:
// sip:a@b;pn-prid=x;lr becomes sip:a@b;lr. Text without a match comes back unchanged.
std::string stripPushParamText(std::string_view value) {
  std::string s(value);
  RE2::GlobalReplace(&s, pushParamPattern(), "");
  return s;
}

}  // namespace internal

namespace {

bool hasPushParam(const sip::HeaderParams& params) {
  // The prefix test only rules parameters out. When it says "maybe", the loop decides by
  // pn::IsParam.
  if (!params.MayHaveNamePrefix("pn-")) return false;
  for (const auto& kv : params) {
    if (pn::IsParam(kv.K)) return true;
  }
  return false;
}

// Whether text holds "pn-" in any case: every push parameter the pattern finds does.
bool mentionsPushParam(std::string_view text) {
  // Written as i + 3 <= size because size() - 3 would wrap around for text shorter than three
  // bytes.
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    // Setting bit 0x20 folds the upper-case letter onto the lower-case one (0x50 becomes 0x70),
    // and the hyphen has no case to fold.
    if ((text[i] | 0x20) == 'p' && (text[i + 1] | 0x20) == 'n' && text[i + 2] == '-') return true;
  }
  return false;
}

// An edited copy of the name-addr header h without push parameters, or null when it has none.
template <class T>
std::shared_ptr<T> strippedNameAddr(const sip::Header& h) {
  // The cast is unchecked, so T has to be the type that belongs to h.kind(); the switch in
  // StripPushParams pairs them.
  const auto& v = static_cast<const T&>(h);
  if (!hasPushParam(v.Address.UriParams) && !hasPushParam(v.Params)) return nullptr;
  auto c = v.Clone();
  // Parameters inside the URI and those after it are separate lists, and either can carry push
  // parameters. One hit in either list is enough for both to be filtered.
  c->Address.UriParams = pn::Strip(c->Address.UriParams);
  c->Params = pn::Strip(c->Params);
  return c;
}

// The same for a header that carries only a URI.
template <class T>
std::shared_ptr<T> strippedAddress(const sip::Header& h) {
  const auto& v = static_cast<const T&>(h);
  if (!hasPushParam(v.Address.UriParams)) return nullptr;
  auto c = v.Clone();
  c->Address.UriParams = pn::Strip(c->Address.UriParams);
  return c;
}

}  // namespace

// Header values may be shared with the message the relay copy was made from (CloneShared):
// an edited header is a new value put in place of the old one, and one without push
// parameters is left as it is.
void StripPushParams(sip::Message& m) {
  if (m.IsRequest()) {
    auto& req = static_cast<sip::Request&>(m);
    // The Request-URI is not in the header list, so the loop below would miss it. Responses have
    // none.
    if (hasPushParam(req.Recipient.UriParams)) {
      req.Recipient.UriParams = pn::Strip(req.Recipient.UriParams);
    }
  }
  // Names of unparsed headers that need a rewrite. They are only collected in the first pass,
  // because removing and appending headers would shift the positions the index loop relies on.
  std::vector<std::string> names;
  const std::vector<sip::HeaderPtr>& hs = m.Headers();
  for (std::size_t i = 0; i < hs.size(); ++i) {
    const sip::Header& h = *hs[i];
    sip::HeaderPtr edited;
    switch (h.kind()) {
      // Each parsed kind goes to the helper that fits its shape: the first three have only their
      // URI checked, the next four also the parameters after the URI.
      case sip::HeaderKind::Route:
        edited = strippedAddress<sip::RouteHeader>(h);
        break;
      case sip::HeaderKind::RecordRoute:
        edited = strippedAddress<sip::RecordRouteHeader>(h);
        break;
      case sip::HeaderKind::ReferTo:
        edited = strippedAddress<sip::ReferToHeader>(h);
        break;
      case sip::HeaderKind::Contact:
        edited = strippedNameAddr<sip::ContactHeader>(h);
        break;
      case sip::HeaderKind::From:
        edited = strippedNameAddr<sip::FromHeader>(h);
        break;
      case sip::HeaderKind::To:
        edited = strippedNameAddr<sip::ToHeader>(h);
        break;
      case sip::HeaderKind::ReferredBy:
        edited = strippedNameAddr<sip::ReferredByHeader>(h);
        break;
      case sip::HeaderKind::Generic: {
        std::string_view name = h.Name();
        // Credentials stay as they are: a digest is computed over the URI quoted in the header, so
        // cutting a parameter out of it would make the check at the far end fail.
        if (base::EqualFold(name, "Authorization") ||
            base::EqualFold(name, "Proxy-Authorization")) {
          break;
        }
        std::string_view contents = static_cast<const sip::GenericHeader&>(h).Contents();
        // The plain scan comes first to spare most headers the regular expression. It can say yes
        // where the pattern says no, for example for "pn-" without a semicolon before it, so the
        // pattern has the last word.
        if (!mentionsPushParam(contents) ||
            !RE2::PartialMatch(contents, internal::pushParamPattern())) {
          break;
        }
        // A name is recorded once however many of its headers match, because the second pass
        // handles all headers of that name together.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
        break;
      }
      default:
        break;
    }
    // The replacement keeps its position, which matters for Route and Record-Route, where order is
    // meaning. h may refer to a released header after this and is not used again.
    if (edited) m.ReplaceHeaderAt(i, std::move(edited));
  }
  for (const auto& name : names) {
    // The new values are built before the old headers are removed, since they are made from them.
    // Appending in the same sequence keeps the headers of one name in order among themselves, but
    // moves them to the end of the message.
    std::vector<sip::HeaderPtr> edited;
    for (const auto& h : m.Headers()) {
      if (h->Name() == name) {
        edited.push_back(sip::NewHeader(name, internal::stripPushParamText(h->Value())));
      }
    }
    while (m.RemoveHeader(name)) {
    }
    for (auto& h : edited) m.AppendHeader(std::move(h));
  }
}

// ---- relaying ----

namespace internal {

// Run as a request option while sending. A request without Max-Forwards passes unchanged, and one
// that arrives at 0 gives an error instead of being lowered further. CloneForRelay makes sure the
// header exists, so its default of 71 leaves here as 70.
base::Error decreaseMaxForwards(lumek::Client&, sip::Request& req) {
  const sip::MaxForwardsHeader* mf = req.MaxForwards();
  if (!mf) return {};
  if (mf->Val() == 0) return base::Error::New("max-forwards is 0");
  req.ReplaceHeader(mf->Dec());
  return {};
}

// The host is the address the request came from, not the one its Via claims. The port is the
// Via's, or the transport's default when the Via has none; an rport without a value selects the
// source port instead. With Via port 5062 and source port 40000, the answer goes to 5062, or to
// 40000 if a bare rport is present. Without a Via or with an unreadable source the result is
// empty.
std::string responseDestination(const sip::Request& req) {
  const sip::ViaHeader* via = req.Via();
  if (!via) return {};
  auto hp = base::SplitHostPort(req.Source());
  if (!hp) return {};
  std::string port =
      via->Port > 0 ? std::to_string(via->Port) : std::to_string(sip::DefaultPort(req.Transport()));
  auto [rport, ok] = via->Params.Get("rport");
  if (ok && rport.empty()) port = hp->port;
  return base::JoinHostPort(hp->host, port);
}

}  // namespace internal

lumek::Client& Core::ClientFor(std::string_view transport) const {
  return TowardPBX(transport) ? *st_->pbxClient : *st_->appClient;
}

namespace {

// Shared first step of the four request senders. It changes the request in place, so callers pass
// a relay copy and not the request they received.
void prepare(sip::Request& req, const std::string& dest, const std::string& transport) {
  if (TowardPBX(transport)) StripPushParams(req);
  req.SetDestination(dest);
  req.SetTransport(lumek::sip::ASCIIToUpper(transport));
}

}  // namespace

// An asio awaitable starts running only when it is awaited, so the request is untouched until
// then, and the by-value parameters keep everything alive across the suspension. The caller's
// options are placed after the two standard ones.
asio::awaitable<base::Result<std::shared_ptr<sip::ClientTransaction>>> Core::Relay(
    base::Context ctx, std::shared_ptr<sip::Request> req, std::string dest, std::string transport,
    std::vector<lumek::ClientRequestOption> opts) {
  prepare(*req, dest, transport);
  std::vector<lumek::ClientRequestOption> all{lumek::ClientRequestAddVia,
                                              internal::decreaseMaxForwards};
  for (auto& o : opts) all.push_back(std::move(o));
  co_return co_await ClientFor(transport).TransactionRequest(std::move(ctx), std::move(req),
                                                             std::move(all));
}

// The request is already prepared when the client is asked, so it has been changed even if the
// returned optional is empty.
std::optional<base::Result<std::shared_ptr<sip::ClientTransaction>>> Core::RelayNow(
    const std::shared_ptr<sip::Request>& req, const std::string& dest, const std::string& transport,
    sip::FnTxResponse onResponse) {
  prepare(*req, dest, transport);
  return ClientFor(transport).TransactionRequestNow(
      req, {lumek::ClientRequestAddVia, internal::decreaseMaxForwards}, std::move(onResponse));
}

// Sends through WriteRequest, which yields only an error value: there is no client transaction
// here for a caller to follow.
asio::awaitable<base::Error> Core::ForwardStateless(std::shared_ptr<sip::Request> req,
                                                    std::string dest, std::string transport) {
  prepare(*req, dest, transport);
  co_return co_await ClientFor(transport).WriteRequest(
      std::move(req), {lumek::ClientRequestAddVia, internal::decreaseMaxForwards});
}

std::optional<base::Error> Core::ForwardStatelessNow(std::shared_ptr<sip::Request> req,
                                                     const std::string& dest,
                                                     const std::string& transport) {
  prepare(*req, dest, transport);
  return ClientFor(transport).WriteRequestNow(
      req, {lumek::ClientRequestAddVia, internal::decreaseMaxForwards});
}

base::Error Core::SendStateless(std::shared_ptr<sip::Response> res, const std::string& dest,
                                std::string_view transport) {
  // Done before the connection is looked up, so the response has lost its push parameters even
  // when the call returns an error.
  if (TowardPBX(transport)) StripPushParams(*res);
  auto conn = st_->ua->TransportLayer().GetConnection(sip::NetworkToLower(transport), dest);
  if (!conn) return base::Errorf("sipcore: connection to %s: %w", dest, conn.error());
  res->SetDestination(dest);
  return (*conn)->Send(*res);
}

// Makes the same lookup as SendStateless and reports only whether it yields a connection; the code
// here writes nothing to it.
bool Core::FlowAlive(std::string_view transport, std::string_view addr) const {
  auto conn = st_->ua->TransportLayer().GetConnection(sip::NetworkToLower(transport), addr);
  return conn.has_value();
}

namespace {

// What RelayResponse does to res before it is sent; false for a 100, which is not passed on.
bool prepareRelayed(sip::Response& res, const sip::Request& req) {
  if (res.StatusCode == 100) return false;
  // A 503 passed on would tell the previous hop that the gateway itself is unavailable, though
  // only one next hop is, so it is turned into a server error.
  if (res.StatusCode == 503) {
    res.StatusCode = ServerInternalError.Status;
    res.Reason = ServerInternalError.Reason;
  }
  // Takes off the Via the gateway added when relaying the request, so the previous hop finds its
  // own on top.
  res.RemoveHeader("Via");
  // The response travels back to the side the request came from, so that side decides about the
  // strip.
  if (SideOf(req) == SidePBX) StripPushParams(res);
  res.SetDestination(internal::responseDestination(req));
  return true;
}

}  // namespace

asio::awaitable<base::Error> RelayResponse(std::shared_ptr<sip::Response> res,
                                           const sip::Request& req, sip::ServerTransaction& tx) {
  // A 100 ends here without an error: nothing is sent and the caller sees success.
  if (!prepareRelayed(*res, req)) co_return base::Error();
  co_return co_await tx.Respond(std::move(res));
}

base::Error RelayResponseNow(std::shared_ptr<sip::Response> res, const sip::Request& req,
                             sip::ServerTx& tx) {
  if (!prepareRelayed(*res, req)) return base::Error();
  return tx.RespondNow(std::move(res));
}

// The copy shares header values with the received request, so the headers changed here are built
// anew and swapped in, and the original keeps its own.
std::shared_ptr<sip::Request> CloneForRelay(const sip::Request& req) {
  auto c = req.CloneShared();
  if (const sip::ViaHeader* top = c->Via()) {
    auto v = std::make_shared<sip::ViaHeader>();
    v->ProtocolName = top->ProtocolName;
    v->ProtocolVersion = top->ProtocolVersion;
    v->Transport = top->Transport;
    v->Host = top->Host;
    v->Port = top->Port > 0 ? top->Port : 0;
    // When there is nothing to record about the source, the Via parameters are taken over
    // unchanged.
    if (auto p = internal::receivedParams(top->Params, top->Host, req.Source())) {
      v->Params = std::move(*p);
    } else {
      v->Params = top->Params;
    }
    c->ReplaceHeader(v);
  }
  if (const sip::MaxForwardsHeader* mf = c->MaxForwards()) {
    c->ReplaceHeader(std::make_shared<sip::MaxForwardsHeader>(mf->Val()));
  } else {
    // One more than the usual 70, because decreaseMaxForwards takes one off before the request
    // leaves.
    c->AppendHeader(std::make_shared<sip::MaxForwardsHeader>(71));
  }
  return c;
}

// Sixteen zero-padded hexadecimal digits, so 255 gives 00000000000000ff. The seventeenth byte of
// the buffer is for the terminator snprintf writes, which the returned string leaves out.
std::string TagText(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return std::string(buf, 16);
}

std::string NewTag() { return TagText(lumek::sip::randomUint64()); }

// Builds a request outside any dialog: From gets a fresh tag, To gets none, and CSeq starts at 1.
// The Call-ID joins two tags into 32 hexadecimal digits. No Via is set here; the senders above add
// it through ClientRequestAddVia.
std::shared_ptr<sip::Request> NewOwnRequest(const sip::RequestMethod& method,
                                            const sip::Uri& requestURI, const sip::Uri& from,
                                            const sip::Uri& to) {
  auto req = sip::NewRequest(method, requestURI);
  auto f = std::make_shared<sip::FromHeader>();
  f->Address = from;
  f->Params = sip::NewParams();
  f->Params.Add("tag", NewTag());
  req->AppendHeader(f);
  auto t = std::make_shared<sip::ToHeader>();
  t->Address = to;
  t->Params = sip::NewParams();
  req->AppendHeader(t);
  req->AppendHeader(std::make_shared<sip::CallIDHeader>(NewTag() + NewTag()));
  req->AppendHeader(std::make_shared<sip::CSeqHeader>(1, method));
  req->AppendHeader(std::make_shared<sip::MaxForwardsHeader>(70));
  req->AppendHeader(std::make_shared<sip::ContentLengthHeader>(0));
  return req;
}

}  // namespace zuv::sipcore
