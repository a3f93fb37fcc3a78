#pragma once
// An allocator for what a connection holds while it is idle for hours.

#include <cstddef>
#include <memory>

namespace websocket {

// Allocates every block at its own size. Asio would otherwise reuse a block
// from the thread's small cache of freed ones, which may be several times
// larger: after a ping is answered, the one its timed write freed. Bound to
// an idle connection's wait for its next byte (asio::bind_allocator).
template <class T>
struct ExactSize {
  using value_type = T;
  ExactSize() = default;
  template <class U>
  ExactSize(const ExactSize<U>& /*other*/) noexcept {}  // NOLINT(google-explicit-constructor): rebinding
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  friend bool operator==(const ExactSize& /*a*/, const ExactSize& /*b*/) noexcept { return true; }
};

}  // namespace websocket
