#pragma once

// The contract between the registrar and the places where a managed upstream's users and
// their credentials live (the gateway's own users, a Kamailio database).

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "base/async/context.h"
#include "base/error.h"
#include "zuv/model/model.h"

namespace zuv::usersource {

// What the registrar asks for.
struct Query {
  std::string UpstreamID;
  std::string Username;
  std::string Domain;  // the AOR's domain; sources that do not match on domains ignore it
  bool Fresh = false;  // answer from the source itself, bypassing any cache
};

// A user's digest credential.
struct Credential {
  std::string Username;  // the digest user name
  std::string Password;  // the plain password, or empty
  std::string HA1;       // hex MD5 of user name, realm and password, or empty
  std::string Realm;     // the realm HA1 was made with, or empty

  // Password or HA1 is set: the credential can answer or check a digest challenge.
  bool Set() const;
};

// The outcome of a lookup: the credential, the user record when the source has one, and
// an error (ErrUserMissing, ErrUserUnavailable, or one wrapping them).
struct LookupResult {
  Credential Cred;
  std::optional<model::User> User;
  base::Error Err;
};

// The source answered: no such user, or one that may not register.
inline const base::Error ErrUserMissing = base::Error::New("usersource: user missing");
// The source cannot answer now.
inline const base::Error ErrUserUnavailable = base::Error::New("usersource: user unavailable");

class Source {
 public:
  virtual ~Source() = default;
  virtual boost::asio::awaitable<LookupResult> Lookup(base::Context ctx, Query q) = 0;
};

}  // namespace zuv::usersource
