/*
 * Serves blocks of up to 2048 bytes from a free list, else by moving a cursor through a 2 MiB
 * chunk; larger ones come from operator new or, from 1 MiB, their own mapping. Blocks carry no
 * size, so deallocate finds the same route again from the n it is given. Under AddressSanitizer,
 * chunk memory stays poisoned while it is not handed out.
 */
#include "zuv/registrar/cache_pool.h"

#include <sys/mman.h>

#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define ZUV_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ZUV_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#endif
#endif
#ifndef ZUV_POOL_POISON
#define ZUV_POOL_POISON(p, n) ((void)(p), (void)(n))
#define ZUV_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace zuv::registrar {

namespace {

constexpr size_t kPage = 4096;

size_t pagesOf(size_t n) { return (n + kPage - 1) / kPage * kPage; }

char* mapped(size_t n, bool huge) {
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Only advice: without huge pages the memory is the same, in small pages.
  if (huge) madvise(p, n, MADV_HUGEPAGE);
  return static_cast<char*>(p);
}

}  // namespace

// Unmaps chunks only: a block above kMaxBlock must be deallocated before the pool goes.
BlockPool::~BlockPool() {
  for (char* c : chunks_) munmap(c, kChunk);
}

void BlockPool::setHuge(bool on) {
  base::MutexLock lk(mu_);
  huge_ = on;
}

char* BlockPool::newChunkLocked() {
  char* c = mapped(kChunk, huge_);
  ZUV_POOL_POISON(c, kChunk);
  chunks_.push_back(c);
  return c;
}

void* BlockPool::allocate(size_t n) {
  if (n > kMaxBlock) {
    if (n < kMapped) return ::operator new(n);
    bool huge;
    {
      base::MutexLock lk(mu_);
      mappedBytes_ += pagesOf(n);
      huge = huge_;
    }
    return mapped(pagesOf(n), huge);
  }
  // For example, 20 bytes give class 3, a 24-byte block.
  size_t c = classOf(n);
  size_t bytes = c * kAlign;
  base::MutexLock lk(mu_);
  void* p;
  if (FreeBlock* f = free_[c]) {
    ZUV_POOL_UNPOISON(f, sizeof(FreeBlock));
    free_[c] = f->next;
    p = f;
  } else {
    // Both cursors start null, so the first small block takes a chunk too; a tail too short for
    // this block is abandoned.
    if (static_cast<size_t>(end_ - cur_) < bytes) {
      cur_ = newChunkLocked();
      end_ = cur_ + kChunk;
    }
    p = cur_;
    cur_ += bytes;
  }
  ZUV_POOL_UNPOISON(p, bytes);
  return p;
}

void BlockPool::deallocate(void* p, size_t n) {
  if (n > kMaxBlock) {
    if (n < kMapped) return ::operator delete(p);
    munmap(p, pagesOf(n));
    base::MutexLock lk(mu_);
    mappedBytes_ -= pagesOf(n);
    return;
  }
  size_t c = classOf(n);
  ZUV_POOL_POISON(p, c * kAlign);
  ZUV_POOL_UNPOISON(p, sizeof(FreeBlock));
  auto* f = static_cast<FreeBlock*>(p);
  base::MutexLock lk(mu_);
  f->next = free_[c];
  free_[c] = f;
  // Poisoned before the lock is released: afterwards another thread may already own the block.
  ZUV_POOL_POISON(f, sizeof(FreeBlock));
}

void* BlockPool::Carver::allocate(size_t n) {
  if (n > kMaxBlock) return pool_->allocate(n);
  size_t bytes = classOf(n) * kAlign;
  if (static_cast<size_t>(end_ - cur_) < bytes) {
    // The lock covers only taking the chunk, which chunks_ records for the destructor; the pool's
    // own cursor stays put.
    base::MutexLock lk(pool_->mu_);
    cur_ = pool_->newChunkLocked();
    end_ = cur_ + kChunk;
  }
  void* p = cur_;
  cur_ += bytes;
  ZUV_POOL_UNPOISON(p, bytes);
  return p;
}

BlockPool::Usage BlockPool::stats() const {
  base::MutexLock lk(mu_);
  Usage u{.chunkBytes = chunks_.size() * kChunk, .mappedBytes = mappedBytes_};
  for (const FreeBlock* f : free_) {
    while (f) {
      ++u.freeBlocks;
      // The link is poisoned while its block is free, so it is opened just for this read.
      ZUV_POOL_UNPOISON(f, sizeof(FreeBlock));
      const FreeBlock* next = f->next;
      ZUV_POOL_POISON(const_cast<FreeBlock*>(f), sizeof(FreeBlock));
      f = next;
    }
  }
  return u;
}

}  // namespace zuv::registrar
