#pragma once

// The Kamailio settings an upstream starts from.

#include "zuv/model/model.h"

namespace zuv::model {

// TLS verified, users looked up with their domain, in the tables and columns of Kamailio's
// own schema.
inline Kamailio DefaultKamailio() {
  Kamailio k;
  k.TLS = KamailioTLS::kVerify;
  k.UseDomain = true;
  k.SubscriberTable = "subscriber";
  k.UsernameColumn = "username";
  k.DomainColumn = "domain";
  k.PasswordColumn = "password";
  k.HA1Column = "ha1";
  k.DomainTable = "domain";
  k.DomainTableColumn = "domain";
  return k;
}

}  // namespace zuv::model
