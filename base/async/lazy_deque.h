#pragma once

// A FIFO queue whose storage is made on its first value: an empty std::deque allocates its
// map and a block, and most queues of a channel or a transaction never hold a value (a
// rendezvous, a response handed straight to a waiting reader).

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace base {

template <class T>
class LazyDeque {
 public:
  bool empty() const { return !q_ || q_->empty(); }
  size_t size() const { return q_ ? q_->size() : 0; }
  // Lets the storage go too.
  void clear() { q_.reset(); }
  void push_back(T v) {
    if (!q_) q_.emplace();
    q_->push_back(std::move(v));
  }
  // Only when not empty.
  T& front() { return q_->front(); }
  const T& front() const { return q_->front(); }
  void pop_front() { q_->pop_front(); }

 private:
  std::optional<std::deque<T>> q_;
};

}  // namespace base
