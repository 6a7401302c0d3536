#pragma once

// A hash table split into a fixed number of shards, each a table of its own. One table that
// grows rehashes all of its entries at once (at a million entries, a quarter of a second, with
// its owner's lock held); split, a growth rehashes one shard's entries, so that no single
// operation costs more than a small share of the table, however large it grows.
//
// Map is an unordered map or set; an entry lives in the shard that shardOf picks for its key,
// and the caller finds, inserts and erases it there. Walks go shard by shard, bucket by
// bucket (Cursor), so that a long walk can be cut into short pieces.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace base {

template <class Map, size_t Shards = 1024>
class ShardedMap {
  static_assert(std::has_single_bit(Shards) && Shards > 1);

 public:
  ShardedMap() : shards_(Shards) {}

  template <class K>
  Map& shardOf(const K& key) {
    return shards_[index(key)];
  }
  template <class K>
  const Map& shardOf(const K& key) const {
    return shards_[index(key)];
  }

  // A place in a walk: the next bucket to read. A shard that rehashes between two pieces of
  // a walk may have entries missed or read twice.
  struct Cursor {
    size_t shard = 0, bucket = 0;
  };
  // fn(entry) for the entries from cursor on, bucket by bucket, until at least `atLeast`
  // entries were read or `buckets` buckets visited; false once the walk has passed the end.
  template <class Fn>
  bool walk(Cursor& c, size_t atLeast, size_t buckets, Fn&& fn) const {
    size_t n = 0, seen = 0;
    for (; c.shard < Shards; ++c.shard, c.bucket = 0) {
      const Map& m = shards_[c.shard];
      if (m.empty()) continue;
      for (const size_t count = m.bucket_count(); c.bucket < count; ++c.bucket) {
        if (n >= atLeast || seen >= buckets) return true;
        ++seen;
        for (auto it = m.begin(c.bucket); it != m.end(c.bucket); ++it, ++n) fn(*it);
      }
    }
    return false;
  }

 private:
  template <class K>
  size_t index(const K& key) const {
    // The shard from the hash's top bits after a multiply: the shard's own table picks its
    // bucket from the same hash modulo its (prime) bucket count.
    uint64_t h = static_cast<uint64_t>(typename Map::hasher{}(key)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> (64 - std::countr_zero(Shards)));
  }

  std::vector<Map> shards_;
};

}  // namespace base
