#include "lumek/sip/uri.h"

#include <gtest/gtest.h>

namespace lumek::sip {
namespace {

TEST(UriTest, Smoke) {
  Uri u;
  ASSERT_FALSE(ParseUri("sip:alice@pbx:5060;transport=tcp;lr?subject=hi", u));
  EXPECT_EQ(u.String(), "sip:alice@pbx:5060;transport=tcp;lr?subject=hi");
}

}  // namespace
}  // namespace lumek::sip
