// The registry's history of ended sessions alone: the queue of ended
// entries (util::RingQueue) and the table of their ids (util::FlatIdTable),
// changed as the registry changes them under its lock. Each step one
// session ends (its entry queued, its id assigned) and, beyond the bound,
// the oldest is forgotten (popped, its id erased); so both grow to the
// bound, turn over, and at the end shrink to nothing as the rest is
// forgotten. Times each step and prints one JSON line: p50, p99.9 and the
// slowest step, with its number (growth, turnover, then the drain).
//
//   ferry-bench-ended-history [sessions (3000000)] [bound (1000000)]

#include "util/flat_id_table.hpp"
#include "util/retired_blocks.hpp"
#include "util/ring_queue.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// As large as the registry's entry: a time, an inline id, a pointer.
struct Entry {
  Clock::time_point at;
  char id[24];
  std::shared_ptr<int> pipe;
};

void idOf(std::size_t i, char (&buf)[24]) { std::snprintf(buf, sizeof buf, "s%015zu", i % 1000000000000000); }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t sessions = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 3000000;
  const std::size_t bound = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  util::RingQueue<Entry> queue;
  queue.setBound(bound + 1);
  util::FlatIdTable ids;
  std::vector<std::uint32_t> ns;
  ns.reserve(2 * sessions);
  std::uint32_t worst = 0;
  std::size_t worstAt = 0;
  auto timed = [&](auto&& step) {
    const auto t0 = Clock::now();
    step();
    const auto took = static_cast<std::uint32_t>(std::min<long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count(), UINT32_MAX));
    if (took > worst) {
      worst = took;
      worstAt = ns.size();
    }
    ns.push_back(took);
  };
  // What the queue and the table let go of is given back after the step,
  // as the registry gives it back after its lock.
  auto forget = [&](util::RetiredBlocks& retired) {
    Entry e = queue.pop_front(&retired);
    ids.erase(e.id, &retired);
  };
  for (std::size_t i = 0; i < sessions; ++i) {
    util::RetiredBlocks retired;
    timed([&] {
      Entry e{Clock::now(), {}, nullptr};
      idOf(i, e.id);
      ids.assign(e.id, static_cast<std::uint32_t>(i), &retired);
      queue.push_back(std::move(e));
      if (queue.size() > bound) forget(retired);
    });
  }
  while (!queue.empty()) {
    util::RetiredBlocks retired;
    timed([&] { forget(retired); });
  }
  auto pct = [&ns](double q) {
    auto i = static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1));
    std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(i), ns.end());
    return ns[i] / 1000.0;
  };
  std::printf(
      "{\"mode\":\"ended-history\",\"sessions\":%zu,\"bound\":%zu,\"steps\":%zu,\"p50_us\":%.3f,\"p999_us\":%.3f,"
      "\"max_us\":%.2f,\"max_at\":%zu}\n",
      sessions, bound, ns.size(), pct(0.5), pct(0.999), worst / 1000.0, worstAt);
  return 0;
}
