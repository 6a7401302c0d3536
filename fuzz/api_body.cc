// Fuzz target of the admin API's strict body decoder: the input is decoded as an upstream
// body (every kind of member, nested objects, lists), as an app body and as a configuration
// sync (lists of records nested in records), with and without an empty body allowed and under
// a small limit; a decoded string is always valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/utf8.h"
#include "zuv/api/api.h"

namespace {

void mustBeUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto r = base::json::internal::DecodeRune(s.substr(i));
    if (r.size == 0) abort();
    i += r.size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  zuv::api::CreateUpstreamRequest u;
  auto f = zuv::api::DecodeJSON(in, u, size % 2 == 0, 1 << 20);
  if (f.kind == zuv::api::DecodeFailure::kNone) {
    mustBeUTF8(u.Name);
    mustBeUTF8(u.Host);
    if (u.InviteSourceCIDRs) {
      for (const auto& c : *u.InviteSourceCIDRs) mustBeUTF8(c);
    }
    if (u.Kamailio && u.Kamailio->Host) mustBeUTF8(*u.Kamailio->Host);
    (void)zuv::api::newUpstream("t", u);
  } else if (zuv::api::jsonError(f).empty()) {
    abort();
  }
  zuv::api::CreateAppRequest a;
  (void)zuv::api::DecodeJSON(in, a, false, 64);
  zuv::api::SyncRequest sync;
  if (zuv::api::DecodeJSON(in, sync, false, 1 << 20).kind == zuv::api::DecodeFailure::kNone) {
    for (const auto& app : sync.Snapshot.Apps.value_or(std::vector<zuv::api::CreateAppRequest>{})) {
      mustBeUTF8(app.BundleID);
    }
    if (sync.Snapshot.Upstreams) {
      for (const auto& up : *sync.Snapshot.Upstreams) {
        mustBeUTF8(up.Host);
        if (!up.Users) continue;
        for (const auto& user : *up.Users) mustBeUTF8(user.Username);
      }
    }
  }
  return 0;
}
