#pragma once

// The request records that a configuration snapshot is made of (the same records the single
// record endpoints take) and the admin API's invalid-request error, as the sync planner uses
// them. An optional member tells a value that was not given from a given empty one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"

namespace zuv::api {

// The member list of a record, for the strict body decoder (body.h).
class Fields;

// Every refusal of a request; its text is "invalid request: " and the reason.
inline const base::Error errInvalid = base::Error::New("invalid request");

// An invalid-request error with the reason.
inline base::Error invalid(std::string_view reason) {
  return base::Errorf("%w: %s", errInvalid, reason);
}

// An app as the apps endpoint creates it; every member is text.
struct CreateAppRequest {
  std::string Platform;
  std::string BundleID;
  std::string APNsTeamID;
  std::string APNsKeyID;
  std::string APNsKeyPEM;
  std::string APNsEnvironment;
  std::string FCMProjectID;
  std::string FCMProjectNumber;
  std::string FCMServiceAccountJSON;
  std::string VAPIDSubject;
  std::string VAPIDPrivateKeyPEM;
  std::string DeliveryMode;
  std::string ManagedRefreshPush;
  void Describe(Fields& f);
};

// Bearer-token issuer settings; a member not given leaves the setting as it was.
struct BearerRequest {
  std::optional<std::string> Issuer;
  std::optional<std::string> Audience;
  std::optional<std::string> JWKSURL;
  void Describe(Fields& f);
};

// The Kamailio settings of an upstream; every member is optional.
struct KamailioRequest {
  std::optional<std::string> Driver;
  std::optional<std::string> Host;
  std::optional<int64_t> Port;
  std::optional<std::string> User;
  std::optional<std::string> Password;
  std::optional<std::string> Database;
  std::optional<std::string> TLS;
  std::optional<bool> UseDomain;
  std::optional<std::string> SubscriberTable;
  std::optional<std::string> UsernameColumn;
  std::optional<std::string> DomainColumn;
  std::optional<std::string> PasswordColumn;
  std::optional<std::string> HA1Column;
  std::optional<std::string> DomainTable;
  std::optional<std::string> DomainTableColumn;
  void Describe(Fields& f);
};

// An upstream as the upstreams endpoint creates it. Texts and integers read a missing value as
// empty or 0; the optional members keep "not given" apart.
struct CreateUpstreamRequest {
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string Transport;
  int64_t MaxExpires = 0;
  std::optional<std::vector<std::string>> InviteSourceCIDRs;
  std::optional<bool> StrictPath;
  std::string ContactStrategy;
  std::optional<int64_t> KeepaliveSeconds;
  std::string Realm;
  std::string Mode;
  std::string ManagedRegistration;
  std::string UserSource;
  std::optional<KamailioRequest> Kamailio;
  std::string AppAuth;
  std::optional<BearerRequest> Bearer;
  void Describe(Fields& f);
};

// A user of an upstream whose users the gateway keeps.
struct CreateUserRequest {
  std::string Username;
  std::string AuthUsername;
  std::string Password;
  std::optional<bool> Enabled;
  void Describe(Fields& f);
};

}  // namespace zuv::api
