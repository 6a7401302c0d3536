/*
 * Counts a credential as usable from Password or HA1 alone, ignoring Username and Realm.
 */
#include "zuv/usersource/usersource.h"

namespace zuv::usersource {

bool Credential::Set() const { return !Password.empty() || !HA1.empty(); }

}  // namespace zuv::usersource
