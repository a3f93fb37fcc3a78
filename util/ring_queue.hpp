#pragma once
// A first-in first-out queue in one circular array: the slots are allocated
// in one block, which is reallocated only when the queue doubles (full) or
// halves (less than a quarter full), never per entry, and never grows past
// the bound it was given while it holds no more. A long-lived queue that turns
// over so leaves no small blocks scattered among those of short-lived
// objects, as a deque's chunks would.
//
// T is default-constructible and movable; a slot that is let go of is reset
// to T{}, so that what it held goes with it.
// Thread safety: none; the owner guards it.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

namespace util {

template <class T>
class RingQueue {
 public:
  static constexpr std::size_t kFirstCapacity = 16;

  RingQueue() = default;
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;

  // The size the queue is expected to reach at most (0: none): it grows by
  // doubling up to it and no further, and past it by doubling again.
  void setBound(std::size_t bound) noexcept { bound_ = bound; }

  void push_back(T value) {
    if (size_ == capacity_) {
      std::size_t next = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
      if (bound_ > size_) next = std::min(next, bound_);
      resize(next);
    }
    slots_[(head_ + size_) % capacity_] = std::move(value);
    ++size_;
  }
  T& front() noexcept { return slots_[head_]; }
  const T& front() const noexcept { return slots_[head_]; }
  T& back() noexcept { return slots_[(head_ + size_ - 1) % capacity_]; }
  // Removes the oldest entry and hands it back.
  T pop_front() {
    T value = std::exchange(slots_[head_], T{});
    head_ = (head_ + 1) % capacity_;
    --size_;
    if (capacity_ > kFirstCapacity && size_ * 4 < capacity_) resize(std::max(capacity_ / 2, kFirstCapacity));
    return value;
  }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  void resize(std::size_t capacity) {
    auto slots = std::make_unique<T[]>(capacity);
    for (std::size_t i = 0; i < size_; ++i) slots[i] = std::move(slots_[(head_ + i) % capacity_]);
    slots_ = std::move(slots);
    capacity_ = capacity;
    head_ = 0;
  }

  std::unique_ptr<T[]> slots_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t bound_ = 0;
};

}  // namespace util
