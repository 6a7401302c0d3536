// Fuzzes the push-parameter reader and the Web Push allow-list. The input is a parameter
// list ("name=value;name=value"), a line break, and a subscription URI. A URI that Check
// allows has an authority of plain host characters only, which every URL reader splits
// alike; Strip leaves nothing that reads as a push parameter.
#include "zuv/pn/pn.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using zuv::model::Provider;

lumek::sip::HeaderParams paramsOf(std::string_view s) {
  lumek::sip::HeaderParams p;
  while (!s.empty()) {
    size_t semi = s.find(';');
    std::string_view kv = s.substr(0, semi);
    size_t eq = kv.find('=');
    p.Add(kv.substr(0, eq), eq == std::string_view::npos ? "" : kv.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    s.remove_prefix(semi + 1);
  }
  return p;
}

bool plainAuthority(std::string_view uri) {
  size_t start = uri.find("//");
  if (start == std::string_view::npos) return false;
  std::string_view a = uri.substr(start + 2);
  a = a.substr(0, a.find_first_of("/?#"));
  for (char c : a) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view params = in.substr(0, nl);
  std::string_view uri = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  auto list = paramsOf(params);
  auto r = zuv::pn::Parse(list);
  if (r.Err && r.Params != zuv::pn::Params{}) std::abort();
  if (r.Found && !r.Err) {
    const auto& p = r.Params;
    if (p.Query && (!p.CallToken.empty() || !p.RemoteToken.empty())) std::abort();
    if (!p.Query && p.CallToken.empty() && p.RemoteToken.empty()) std::abort();
    if (p.Provider == Provider::kAPNs && !p.Query && (p.TeamID.empty() || p.BundleID.empty())) {
      std::abort();
    }
    // What is kept (stored with a binding, sent to push services) is short and printable.
    for (const std::string* v :
         {&p.Param, &p.TeamID, &p.BundleID, &p.CallToken, &p.RemoteToken, &p.CallStr}) {
      if (v->size() > zuv::pn::kMaxValue) std::abort();
      for (unsigned char c : *v) {
        if (c < 0x20 || c == 0x7f) std::abort();
      }
    }
  }
  auto stripped = zuv::pn::Strip(list);
  for (const auto& kv : stripped) {
    if (zuv::pn::IsParam(kv.K)) std::abort();
  }
  if (zuv::pn::Parse(stripped).Found) std::abort();

  static const zuv::pn::WebPushHosts hosts{
      {"push.example.com", "*.push.example.net", "10.0.0.1:8443", "[2001:db8::1]:8443"}};
  if (!hosts.Check(uri) && !plainAuthority(uri)) std::abort();
  if (!zuv::pn::WebPushHosts{{std::string(uri)}}.Check(uri)) {
    // An entry allows a URI only when it is the URI's host.
    if (!plainAuthority(uri)) std::abort();
  }
  if (zuv::pn::ValidWebPushHost(uri) && uri.find(':') == std::string_view::npos &&
      !uri.starts_with("*.")) {
    if (zuv::pn::WebPushHosts{{std::string(uri)}}.Check("https://" + std::string(uri) + "/s")) {
      std::abort();
    }
  }
  return 0;
}
