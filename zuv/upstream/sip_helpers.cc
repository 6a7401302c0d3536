/*
 * Builds and edits the SIP messages that the upstream client works with. A relayed request is a
 * clone, so the one passed in stays as it was; its top Via is rebuilt and marked with the sender's
 * address before it goes back into the clone. The gateway's own requests start from nothing and
 * take their From tag and Call-ID from the same random hex generator. No state is kept between
 * calls.
 */
#include "zuv/upstream/sip_helpers.h"

#include <array>
#include <cstdint>

#include "base/netip/hostport.h"
#include "base/netip/netip.h"
#include "base/random.h"
#include "base/strings.h"

namespace zuv::upstream {

namespace sip = lumek::sip;

namespace {

// Marks a copied Via with the address the request came from (RFC 3581): an empty rport gets
// the source port, and received the source host unless the Via already names that address.
void markReceived(sip::ViaHeader& via, std::string_view source) {
  auto hp = base::SplitHostPort(source);
  // A source that does not split into host and port leaves the Via unmarked.
  if (!hp) return;
  bool filled = false;
  // Names are gathered first because Params must not change while it is being walked; the copy
  // also keeps the sender's spelling, such as "RPort".
  std::vector<std::string> rports;
  for (const auto& kv : via.Params) {
    if (base::EqualFold(kv.K, "rport") && kv.V.empty()) rports.emplace_back(kv.K);
  }
  for (const auto& name : rports) {
    via.Params.Add(name, hp->port);
    filled = true;
  }
  if (!filled) {
    std::string_view host = via.Host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    auto a = base::netip::ParseAddr(host);
    auto b = base::netip::ParseAddr(hp->host);
    if (a && b && a->Unmap() == b->Unmap()) return;
  }
  // Drops any received the sender wrote itself, so that the value comes from the source address.
  std::vector<std::string> received;
  for (const auto& kv : via.Params) {
    if (base::EqualFold(kv.K, "received")) received.emplace_back(kv.K);
  }
  for (const auto& name : received) via.Params.Remove(name);
  via.Params.Add("received", hp->host);
}

}  // namespace

std::shared_ptr<sip::Request> CloneForRelay(const sip::Request& req) {
  auto out = req.Clone();
  if (const auto* top = out->Via()) {
    auto via = std::make_shared<sip::ViaHeader>();
    via->ProtocolName = top->ProtocolName;
    via->ProtocolVersion = top->ProtocolVersion;
    via->Transport = top->Transport;
    via->Host = top->Host;
    if (top->Port > 0) via->Port = top->Port;
    via->Params = top->Params.Clone();
    markReceived(*via, req.Source());
    out->ReplaceHeader(via);
  }
  // An existing value is carried over without being lowered; this function counts no hop.
  if (const auto* mf = out->MaxForwards()) {
    out->ReplaceHeader(std::make_shared<sip::MaxForwardsHeader>(mf->Val()));
  } else {
    out->AppendHeader(std::make_shared<sip::MaxForwardsHeader>(71));
  }
  return out;
}

std::string NewTag() {
  std::array<uint8_t, 8> b{};
  base::RandomBytes(b);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  // High digit first, zeros kept: byte 0x0a gives "0a", so the length is always 16.
  for (uint8_t c : b) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::shared_ptr<sip::Request> NewOwnRequest(const sip::RequestMethod& method,
                                            const sip::Uri& recipient, const sip::Uri& from,
                                            const sip::Uri& to) {
  auto req = sip::NewRequest(method, recipient);
  auto f = std::make_shared<sip::FromHeader>();
  f->Address = from;
  f->Params.Add("tag", NewTag());
  req->AppendHeader(f);
  auto t = std::make_shared<sip::ToHeader>();
  t->Address = to;
  req->AppendHeader(t);
  req->AppendHeader(std::make_shared<sip::CallIDHeader>(NewTag() + NewTag()));
  // The CSeq method has to equal the request's method, hence the same argument.
  req->AppendHeader(std::make_shared<sip::CSeqHeader>(1, method));
  req->AppendHeader(std::make_shared<sip::MaxForwardsHeader>(70));
  req->AppendHeader(std::make_shared<sip::ContentLengthHeader>(0));
  return req;
}

void RemoveHeaders(sip::MessageData& m, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    // Runs once per match, so repeated headers go too.
    for (const auto& h : m.GetHeaders(name)) m.RemoveHeader(h->Name());
  }
}

}  // namespace zuv::upstream
