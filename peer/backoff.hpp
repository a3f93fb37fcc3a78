#pragma once
// Exponential back-off with jitter for reconnecting. Not thread-safe; one per
// reconnecting loop.

#include <chrono>
#include <cstdint>
#include <functional>

namespace peer {

class Backoff {
 public:
  using Random = std::function<std::uint64_t()>;  // uniform over all 64-bit values

  // `random` defaults to a generator seeded from the operating system.
  Backoff(std::chrono::milliseconds base, std::chrono::milliseconds cap, Random random = {});

  // The wait before the next attempt: the ceiling base * 2^n (at most cap)
  // for the n-th call since reset(), drawn uniformly from its upper half so
  // that peers cut off together do not come back together.
  std::chrono::milliseconds next();
  void reset() { attempt_ = 0; }

 private:
  std::chrono::milliseconds base_;
  std::chrono::milliseconds cap_;
  Random random_;
  unsigned attempt_ = 0;
};

}  // namespace peer
