/*
 * Checks which fields make a credential usable and that lookup errors stay recognisable once
 * wrapped.
 */
#include "zuv/usersource/usersource.h"

#include <gtest/gtest.h>

#include "base/fmt.h"

namespace zuv::usersource {
namespace {

TEST(Credential, Set) {
  // Rows fill Username, Password, HA1, Realm in declaration order, so the first has a name and
  // realm but no secret.
  struct {
    Credential c;
    bool want;
  } cases[] = {
      {{"alice", "", "", "pbx"}, false},
      {{"", "", "0123abcd", ""}, true},
      {{"", "pw", "", ""}, true},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.c.Set(), c.want) << c.c.Username << c.c.HA1;
}

TEST(Errors, IdentityThroughWrapping) {
  base::Error wrapped = base::Errorf("%w: federated upstream not open", ErrUserUnavailable);
  EXPECT_EQ(wrapped.Text(), "usersource: user unavailable: federated upstream not open");
  EXPECT_TRUE(base::Is(wrapped, ErrUserUnavailable));
  EXPECT_FALSE(base::Is(wrapped, ErrUserMissing));
  base::Error store = base::Error::New("store: not found");
  // With two %w verbs the result must match both errors, not just the first.
  base::Error both = base::Errorf("%w: %w", ErrUserUnavailable, store);
  EXPECT_TRUE(base::Is(both, ErrUserUnavailable));
  EXPECT_TRUE(base::Is(both, store));
}

}  // namespace
}  // namespace zuv::usersource
