#include <gtest/gtest.h>

#include "zuv/kamailio/testdata/servers.h"

namespace zuv::kamailio {
namespace {

class ServersEnv : public ::testing::Environment {
 public:
  void TearDown() override { testing::StopAll(); }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new ServersEnv);

TEST(Servers, Start) {
  ASSERT_EQ(testing::MariaDB().Failure(), "");
  ASSERT_EQ(testing::Postgres().Failure(), "");
}

}  // namespace
}  // namespace zuv::kamailio
