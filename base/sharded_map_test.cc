#include "base/sharded_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>

namespace base {
namespace {

using Table = ShardedMap<std::unordered_map<std::string, int>, 64>;

// A walk cut into pieces of any size reads every entry exactly once, and no piece reads more
// than its bound allows: at least `atLeast` entries or `buckets` buckets, then it stops.
TEST(ShardedMapTest, WalkInPiecesReadsEachEntryOnce) {
  for (int size : {0, 1, 7, 1000, 20000}) {
    for (size_t piece : {1, 16, 500}) {
      Table t;
      for (int i = 0; i < size; ++i) {
        std::string k = "key-" + std::to_string(i);
        t.shardOf(k).emplace(k, i);
      }
      std::map<std::string, int> seen;
      Table::Cursor at;
      size_t pieces = 0;
      for (bool more = true; more; ++pieces) {
        size_t n = 0;
        more = t.walk(at, piece, 4 * piece, [&](const auto& e) {
          ++seen[e.first];
          ++n;
        });
        // A piece stops at a bucket's end: it reads its bound plus one bucket at most.
        EXPECT_LE(n, piece + 8) << size << " " << piece;
      }
      ASSERT_EQ(seen.size(), static_cast<size_t>(size)) << size << " " << piece;
      for (const auto& [k, times] : seen) EXPECT_EQ(times, 1) << k;
      if (size >= 1000 && piece == 16) EXPECT_GT(pieces, static_cast<size_t>(size) / 64);
    }
  }
}

// The entries spread over the shards: none holds a large share, so none rehashes a large
// share of the table at once.
TEST(ShardedMapTest, KeysSpreadOverTheShards) {
  Table t;
  std::map<const void*, int> perShard;
  for (int i = 0; i < 64000; ++i) {
    std::string k = "tenant/upstream/sip:user" + std::to_string(i) + "@example.com";
    ++perShard[&t.shardOf(k)];
  }
  EXPECT_EQ(perShard.size(), 64u);
  for (const auto& [shard, n] : perShard) EXPECT_LT(n, 1300);
}

}  // namespace
}  // namespace base
