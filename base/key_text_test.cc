#include "base/key_text.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

namespace base {
namespace {

// A key reads back whole in place and on the heap, after a move too, and a table of such keys
// is searched with a view.
TEST(KeyText, HoldsTextsOfEverySize) {
  for (size_t n : {0, 1, 22, 23, 24, 200}) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    KeyText k(s);
    EXPECT_EQ(k.view(), s);
    KeyText moved(std::move(k));
    EXPECT_EQ(moved.view(), s);
    EXPECT_EQ(k.view(), "");  // NOLINT(bugprone-use-after-move): a moved key is empty
    std::unordered_map<KeyText, int, KeyTextHash, KeyTextEq> m;
    m.emplace(KeyText(s), 1);
    m.emplace(KeyText(s + "x"), 2);
    EXPECT_EQ(m.find(std::string_view(s))->second, 1) << n;
    EXPECT_EQ(m.find(s + "x")->second, 2) << n;
  }
}

}  // namespace
}  // namespace base
