#pragma once
// A first-in first-out queue in a short chain of circular arrays (rings):
// pushes go to the newest ring, pops come from the oldest, and a ring that
// empties is freed. No entry is ever moved from one block to another: when
// the newest ring is full a new one is started beside it, made to hold
// twice what the queue holds (so that the older rings drain before it
// fills, and the queue comes back to one ring that wraps); when the queue
// has shrunk to less than a quarter of its newest ring, new pushes go to a
// ring half that size and the big one goes once it has drained. So no push
// or pop costs more than allocating or freeing a block, whatever the size;
// and the owner may have a drained block given back after its lock.
//
// The slots are allocated uninitialised: an entry is constructed when it is
// pushed and destroyed when it is popped, so that what it held goes with it
// at once, and a fresh ring's pages are not touched before entries come.
// The rings are few large blocks (each made for twice what the older ones
// hold, or for the bound), never one per entry: a long-lived queue that turns
// over so leaves no small blocks scattered among those of short-lived
// objects, as a deque's chunks would. No ring is made larger than the bound
// it was given while the queue holds no more.
//
// T is movable.
// Thread safety: none; the owner guards it.

#include "util/retired_blocks.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace util {

template <class T>
class RingQueue {
 public:
  static constexpr std::size_t kFirstCapacity = 16;

  RingQueue() = default;
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  ~RingQueue() {
    while (!empty()) pop_front();
    for (Ring& r : rings_) free(r);
  }

  // The size the queue is expected to reach at most (0: none): no ring is
  // made for more while it holds fewer, and past it rings double again.
  void setBound(std::size_t bound) noexcept { bound_ = bound; }

  void push_back(T value) {
    if (rings_.empty() || rings_.back().size == rings_.back().capacity || shrunk()) startRing();
    Ring& r = rings_.back();
    std::construct_at(r.slots + (r.head + r.size) % r.capacity, std::move(value));
    ++r.size;
    ++size_;
  }
  T& front() noexcept { return rings_.front().at(0); }
  const T& front() const noexcept { return rings_.front().at(0); }
  T& back() noexcept { return rings_.back().at(rings_.back().size - 1); }
  // Removes the oldest entry and hands it back. A ring that drains is given
  // back at once, or, with `retired`, when that goes.
  T pop_front(RetiredBlocks* retired = nullptr) {
    Ring& r = rings_.front();
    T* slot = r.slots + r.head;
    T value = std::move(*slot);
    std::destroy_at(slot);
    r.head = (r.head + 1) % r.capacity;
    --r.size;
    --size_;
    if (r.size == 0) {
      // An older ring that has drained goes; so does the last one, once
      // empty, if it is larger than the first size (an idle queue holds
      // little).
      if (rings_.size() > 1 || r.capacity > kFirstCapacity) {
        free(r, retired);
        rings_.erase(rings_.begin());
      } else {
        r.head = 0;
      }
    }
    return value;
  }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  // Slots allocated, over all rings.
  std::size_t capacity() const noexcept { return capacity_; }
  // Rings in the chain (for tests).
  std::size_t rings() const noexcept { return rings_.size(); }

 private:
  struct Ring {
    T* slots;
    std::size_t capacity;
    std::size_t head = 0;
    std::size_t size = 0;
    T& at(std::size_t i) const noexcept { return slots[(head + i) % capacity]; }
  };

  // Whether the queue holds less than a quarter of its newest ring: new
  // pushes then go to a smaller one.
  bool shrunk() const noexcept {
    const std::size_t newest = rings_.back().capacity;
    return newest > kFirstCapacity && size_ * 4 < newest;
  }

  void startRing() {
    std::size_t capacity = std::max(kFirstCapacity, 2 * size_);
    if (bound_ > size_) capacity = std::min(capacity, bound_);
    T* slots = std::allocator<T>{}.allocate(capacity);
    try {
      rings_.push_back(Ring{slots, capacity});
    } catch (...) {
      std::allocator<T>{}.deallocate(slots, capacity);
      throw;
    }
    capacity_ += capacity;
  }
  void free(Ring& r, RetiredBlocks* retired = nullptr) noexcept {
    if (retired != nullptr) {
      retired->add(r.slots, r.capacity * sizeof(T), [](void* block, std::size_t bytes) noexcept {
        std::allocator<T>{}.deallocate(static_cast<T*>(block), bytes / sizeof(T));
      });
    } else {
      std::allocator<T>{}.deallocate(r.slots, r.capacity);
    }
    capacity_ -= r.capacity;
  }

  std::vector<Ring> rings_;  // the oldest first
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t bound_ = 0;
};

}  // namespace util
