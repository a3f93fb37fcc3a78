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
  // The wait when trying again soon is no use (the relay refused us): the
  // cap, drawn from its upper half alike. Leaves the doubling where it is.
  std::chrono::milliseconds atCap();
  void reset() { attempt_ = 0; }

 private:
  std::chrono::milliseconds upperHalf(std::int64_t ceiling);

  std::chrono::milliseconds base_;
  std::chrono::milliseconds cap_;
  Random random_;
  unsigned attempt_ = 0;
};

// Decides which failed attempts to reconnect are told on stderr: every one
// when verbose, else the first of a run and then one a minute, so a device
// waiting for days for its relay does not fill its log.
class RetryLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RetryLog(bool verbose, std::chrono::seconds quiet = std::chrono::seconds(60))
      : verbose_(verbose), quiet_(quiet) {}

  // One failed attempt at `now`; true when it should be told. `news` (a
  // failure of another kind than the one before) is told at once.
  bool failed(Clock::time_point now, bool news = false);
  // The attempt succeeded; true when failures had been told (so the
  // recovery should be too).
  bool succeeded();
  unsigned attempts() const { return attempts_; }

 private:
  bool verbose_;
  std::chrono::seconds quiet_;
  unsigned attempts_ = 0;
  bool told_ = false;
  Clock::time_point last_{};
};

}  // namespace peer
