// When the heap trimmer reads the heap's use and when it trims, driven with
// made-up figures one period at a time.

#include "util/heap_trimmer.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace {

constexpr std::size_t MiB = std::size_t{1024} * 1024;
constexpr std::size_t kSlack = 32 * MiB;

struct Schedule {
  int looks = 0;
  std::vector<int> trims;   // the periods that trimmed
  std::vector<int> looked;  // the periods that read the heap's use
};

// Runs `periods` periods of a heap whose figures `heap` gives; a trim leaves
// resident only what is in use plus 4 MiB, until the heap grows past that.
Schedule drive(int periods, const std::function<util::HeapFigures(int)>& heap) {
  util::TrimSchedule schedule(kSlack);
  Schedule run;
  bool trimmedOnce = false;
  for (int t = 0; t < periods; ++t) {
    util::HeapFigures f = heap(t);
    if (trimmedOnce) f.residentBytes = std::min(f.residentBytes, f.inUseBytes + 4 * MiB);
    if (!schedule.wantsLook(f.residentBytes)) continue;
    ++run.looks;
    run.looked.push_back(t);
    if (!schedule.shouldTrim(f)) continue;
    run.trims.push_back(t);
    trimmedOnce = true;
    f.residentBytes = f.inUseBytes + 4 * MiB;
    schedule.trimmed(f);
  }
  return run;
}

TEST(TrimSchedule, AHeapThatStaysIsReadSeldom) {
  // A large heap in steady use: every read of it stalls the threads that
  // allocate, so a quarter of an hour of periods reads it only a few dozen times.
  Schedule run = drive(900, [](int) { return util::HeapFigures{300 * MiB, 290 * MiB}; });
  EXPECT_TRUE(run.trims.empty());
  EXPECT_LE(run.looks, 900 / int{util::TrimSchedule::kLongestInterval} + 8);
  EXPECT_GE(run.looks, 900 / int{util::TrimSchedule::kLongestInterval});
}

TEST(TrimSchedule, ABurstIsGivenBackOnceItIsOver) {
  // Steady for a minute, five periods of growth to 450 MiB, held for `hold`
  // periods, then let go: the heap's use falls to where it was.
  for (int hold : {1, 10, 100}) {
    const int grow = 60, held = grow + 5, over = held + hold;
    Schedule run = drive(over + 80, [=](int t) {
      if (t < grow) return util::HeapFigures{50 * MiB, 45 * MiB};
      if (t < held)
        return util::HeapFigures{(50 + 80 * std::size_t(t - grow + 1)) * MiB,
                                 (45 + 80 * std::size_t(t - grow + 1)) * MiB};
      if (t < over) return util::HeapFigures{450 * MiB, 440 * MiB};
      return util::HeapFigures{450 * MiB, 45 * MiB};
    });
    ASSERT_EQ(run.trims.size(), 1u) << "held " << hold;
    EXPECT_GE(run.trims[0], over) << "held " << hold;
    // Let go after long use, it may wait for the next look, never beyond the
    // longest interval; soon after a short hold.
    EXPECT_LE(run.trims[0], over + std::min<int>(hold + 1, util::TrimSchedule::kLongestInterval)) << "held " << hold;
    for (int t : run.looked) EXPECT_FALSE(t > grow && t < held) << "read the heap while it grew, period " << t;
  }
}

TEST(TrimSchedule, NothingIsTrimmedWhileTheHeapsUseGrows) {
  // Resident memory stays while the heap reuses what it has: 40 MiB more in
  // use each period, and memory beyond use all along.
  Schedule reuse = drive(10, [](int t) { return util::HeapFigures{500 * MiB, (100 + 40 * std::size_t(t)) * MiB}; });
  EXPECT_TRUE(reuse.trims.empty());
  // Resident memory creeping up by less than the slack a period is read
  // again once it has moved by the slack.
  Schedule creep = drive(100, [](int t) {
    return util::HeapFigures{(100 + 10 * std::size_t(t)) * MiB, (95 + 10 * std::size_t(t)) * MiB};
  });
  EXPECT_TRUE(creep.trims.empty());
  for (std::size_t i = 1; i < creep.looked.size(); ++i)
    EXPECT_LE(creep.looked[i] - creep.looked[i - 1], 4) << "after period " << creep.looked[i - 1];
}

}  // namespace
