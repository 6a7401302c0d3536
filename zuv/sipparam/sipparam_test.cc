/*
 * Checks the order and overwrite rules of New, its panic on an odd count, and the name matching of
 * Get.
 */
#include "zuv/sipparam/sipparam.h"

#include <gtest/gtest.h>

#include "base/async/panic.h"

namespace zuv::sipparam {
namespace {

TEST(New, PairsInOrderARepeatedNameKeepsItsPlace) {
  // The second a changes 1 to 3 in place, while A is a separate entry.
  auto p = New({"a", "1", "b", "2", "a", "3", "lr", "", "A", "4"});
  EXPECT_EQ(p.ToString(';'), "a=3;b=2;lr;A=4");
  EXPECT_TRUE(New({}).empty());
}

TEST(New, OddNumberOfArgumentsPanics) {
  try {
    (void)New({"a", "1", "b"});
    FAIL() << "no panic";
  } catch (const base::PanicError& e) {
    EXPECT_STREQ(e.what(), "sipparam.New: odd number of arguments");
  }
}

TEST(Get, FirstMatchIgnoringCase) {
  auto p = New({"Transport", "tcp", "lr", "", "transport", "udp"});
  EXPECT_EQ(Get(p, "TRANSPORT"), std::make_pair(std::string_view("tcp"), true));
  // An empty value and a missing name differ in the flag alone.
  EXPECT_EQ(Get(p, "LR"), std::make_pair(std::string_view(), true));
  EXPECT_EQ(Get(p, "ft"), std::make_pair(std::string_view(), false));
}

}  // namespace
}  // namespace zuv::sipparam
