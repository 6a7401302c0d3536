// Fuzzes what the SIP core reads of peer text: a received message's routes and flow tokens,
// its Vias and the relay copy, the push-parameter strip toward a PBX, the request checks, the
// source address, the message log's redaction and the WebSocket upgrade head. Checks that a
// stripped message keeps no push parameter where the strip applies and that redaction never
// lets a raw line break through.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lumek/sip/parser.h"
#include "zuv/sipcore/internal.h"

namespace {

namespace sip = lumek::sip;
using namespace zuv::sipcore;

Core& core() {
  static boost::asio::io_context io;
  static std::shared_ptr<Core> c = [] {
    Config cfg;
    cfg.Hostname = "gw.example";
    cfg.AppListen = "192.0.2.10:5061";
    cfg.AppWSSListen = "[2001:db8::1]:8443";
    cfg.UpstreamListen = "0.0.0.0:5060";
    cfg.AppLimits = {1, std::chrono::seconds(1), {}};
    return *New(io.get_executor(), {}, cfg);
  }();
  return *c;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)SourceAddr(in);
  (void)SourceHost(in);
  (void)internal::readUpgradeRequest(in);
  std::string red = internal::redactMessage(in);
  check(red.find('\r') == std::string::npos);

  static auto parser = sip::NewParser();
  auto m = parser->ParseSIP(in);
  if (!m) return 0;
  if (auto req = sip::AsRequest(*m)) {
    (void)ViaWritable(*req);
    (void)CheckMaxForwards(*req);
    (void)CheckPushParamsInRequestURI(*req);
    (void)CheckProxyRequire(*req);
    (void)SecureRequest(*req);
    req->SetSource("198.51.100.7:40000");
    auto copy = CloneForRelay(*req);
    (void)core().ProcessRoutes(*copy);
    StripPushParams(*copy);
    for (const auto& kv : copy->Recipient.UriParams) {
      check(!(kv.K.size() >= 3 && (kv.K.substr(0, 3) == "pn-" || kv.K.substr(0, 3) == "PN-")));
    }
    (void)copy->String();
    (void)internal::responseDestination(*req);
  } else if (auto res = sip::AsResponse(*m)) {
    StripPushParams(*res);
    (void)res->String();
  }
  return 0;
}
