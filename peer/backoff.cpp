#include "peer/backoff.hpp"

#include <algorithm>
#include <random>

namespace peer {

Backoff::Backoff(std::chrono::milliseconds base, std::chrono::milliseconds cap, Random random)
    : base_(std::max(base, std::chrono::milliseconds(1))), cap_(std::max(cap, base_)), random_(std::move(random)) {
  if (!random_) {
    random_ = [gen = std::mt19937_64(std::random_device{}())]() mutable { return gen(); };
  }
}

std::chrono::milliseconds Backoff::next() {
  std::int64_t ceiling = base_.count();
  for (unsigned i = 0; i < attempt_ && ceiling < cap_.count(); ++i) ceiling *= 2;
  ceiling = std::min<std::int64_t>(ceiling, cap_.count());
  if (attempt_ < 64) ++attempt_;
  return upperHalf(ceiling);
}

std::chrono::milliseconds Backoff::atCap() { return upperHalf(cap_.count()); }

std::chrono::milliseconds Backoff::upperHalf(std::int64_t ceiling) {
  std::int64_t low = ceiling / 2;
  std::uint64_t span = static_cast<std::uint64_t>(ceiling - low) + 1;
  return std::chrono::milliseconds(low + static_cast<std::int64_t>(random_() % span));
}

bool RetryLog::failed(Clock::time_point now, bool news) {
  ++attempts_;
  if (!verbose_ && !news && attempts_ > 1 && now - last_ < quiet_) return false;
  last_ = now;
  told_ = true;
  return true;
}

bool RetryLog::succeeded() {
  bool wasTold = told_;
  attempts_ = 0;
  told_ = false;
  return wasTold;
}

}  // namespace peer
