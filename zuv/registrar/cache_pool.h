#pragma once

// The binding cache's memory: small blocks (records, index nodes) carved from large chunks,
// kept on one free list per size class for reuse, and large blocks (bucket arrays) mapped on
// their own. A million bindings make several million small blocks; carving them from chunks
// costs a fraction of the allocator's calls and page faults, and while the pool is told to
// (the load at start, which fills the cache at once) chunks and large blocks ask for
// transparent huge pages, which cut the first touch of fresh memory by far.
//
// Freed blocks are kept for reuse, never handed back; every chunk goes with the pool.
// allocate and deallocate may be called from any thread (a record's last reference may drop
// on a reader's thread).

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/sync.h"

namespace zuv::registrar {

class BlockPool {
 public:
  // Nothing the cache keeps needs more (pointers, 64-bit counts): a finer size class keeps
  // most nodes and records a word smaller.
  static constexpr size_t kAlign = 8;
  // Larger blocks come from the general allocator, or are mapped on their own from kMapped.
  static constexpr size_t kMaxBlock = 2048;
  static constexpr size_t kMapped = size_t{1} << 20;
  static constexpr size_t kChunk = size_t{2} << 20;

  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();

  // n > 0; the block is aligned to kAlign.
  void* allocate(size_t n);
  // p came from allocate(n) of this pool (or a carver of it) with the same n.
  void deallocate(void* p, size_t n);
  // Whether new chunks and mapped blocks ask for huge pages.
  void setHuge(bool on);

  // Blocks for one thread without the pool's lock: it takes a chunk at a time. Its blocks
  // are the pool's like any other (freed with deallocate); what is left of its last chunk
  // stays unused.
  class Carver {
   public:
    explicit Carver(BlockPool& pool) : pool_(&pool) {}
    void* allocate(size_t n);

   private:
    BlockPool* pool_;
    char* cur_ = nullptr;
    char* end_ = nullptr;
  };

  // Bytes in chunks and mapped blocks, and the blocks on free lists (for tests).
  struct Usage {
    size_t chunkBytes = 0;
    size_t mappedBytes = 0;
    size_t freeBlocks = 0;
  };
  Usage stats() const;

 private:
  static size_t classOf(size_t n) { return (n + kAlign - 1) / kAlign; }
  // A fresh chunk.
  char* newChunkLocked() REQUIRES(mu_);

  struct FreeBlock {
    FreeBlock* next;
  };

  mutable base::Mutex mu_;
  std::array<FreeBlock*, kMaxBlock / kAlign + 1> free_ GUARDED_BY(mu_){};
  char* cur_ GUARDED_BY(mu_) = nullptr;
  char* end_ GUARDED_BY(mu_) = nullptr;
  std::vector<char*> chunks_ GUARDED_BY(mu_);
  size_t mappedBytes_ GUARDED_BY(mu_) = 0;
  bool huge_ GUARDED_BY(mu_) = false;
};

// A standard allocator over a BlockPool, for the cache's tables.
template <class T>
class PoolAllocator {
 public:
  using value_type = T;
  explicit PoolAllocator(BlockPool& p) noexcept : pool_(&p) {}
  template <class U>
  PoolAllocator(const PoolAllocator<U>& o) noexcept : pool_(o.pool()) {}
  T* allocate(size_t n) {
    static_assert(alignof(T) <= BlockPool::kAlign);
    return static_cast<T*>(pool_->allocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { pool_->deallocate(p, n * sizeof(T)); }
  BlockPool* pool() const noexcept { return pool_; }
  template <class U>
  bool operator==(const PoolAllocator<U>& o) const noexcept {
    return pool_ == o.pool();
  }

 private:
  BlockPool* pool_;
};

}  // namespace zuv::registrar
