// The ring queue against a deque: order and contents kept through growth,
// turnover and shrinking with the rings wrapped; no entry moved once it is
// in (growth starts a new ring beside the full one); each entry constructed
// and destroyed exactly once, what a popped slot held let go of at once; a
// queue that turns over at a steady size coming back to one ring, no larger
// than its bound, and memory given back as it shrinks (or handed to the
// caller to give back).

#include "util/ring_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

namespace {

// Counts the objects alive; a moved-from one holds -1.
struct Counted {
  static inline long alive = 0;
  int value;
  explicit Counted(int v) : value(v) { ++alive; }
  Counted(Counted&& o) noexcept : value(std::exchange(o.value, -1)) { ++alive; }
  Counted& operator=(Counted&& o) noexcept {
    value = std::exchange(o.value, -1);
    return *this;
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { --alive; }
};

struct Model {
  util::RingQueue<Counted>& ring;
  std::deque<std::pair<int, const Counted*>> entries;  // each value and where it lies
  int next = 0;
  util::RetiredBlocks* retired = nullptr;  // where drained rings go, if anywhere

  void push() {
    ring.push_back(Counted(next));
    ASSERT_EQ(ring.back().value, next);
    entries.emplace_back(next++, &ring.back());
  }
  void pop() {
    ASSERT_FALSE(entries.empty());
    ASSERT_EQ(&ring.front(), entries.front().second) << "an entry moved";
    EXPECT_EQ(ring.pop_front(retired).value, entries.front().first);
    entries.pop_front();
  }
  void check() const {
    ASSERT_EQ(ring.size(), entries.size());
    ASSERT_EQ(Counted::alive, static_cast<long>(entries.size()));  // every popped entry destroyed, once
    if (!entries.empty()) {
      ASSERT_EQ(ring.front().value, entries.front().first);
      ASSERT_EQ(ring.back().value, entries.back().first);
    }
  }
  // Pushes or pops (`grow`) until `size` entries are in, checking each step,
  // with a pop after every `popEvery`-th push (0: never).
  void moveTo(std::size_t size, int popEvery = 0) {
    int pushes = 0;
    while (entries.size() != size) {
      if (entries.size() < size) {
        push();
        if (popEvery > 0 && ++pushes % popEvery == 0) pop();
      } else {
        pop();
      }
      check();
    }
  }
  void turnOver(int times) {
    for (int i = 0; i < times; ++i) {
      pop();
      push();
      check();
    }
  }
};

TEST(RingQueue, OrderContentsAndPlaceThroughGrowthAndShrinking) {
  struct Case {
    const char* name;
    std::size_t bound;
    std::size_t peak;  // entries held at the peak
  };
  const Case cases[] = {
      {"no bound", 0, 1000},
      {"a bound reached", 700, 700},
      {"a bound not reached", 5000, 1000},
      {"past the bound", 700, 900},
  };
  constexpr std::size_t kFirst = util::RingQueue<Counted>::kFirstCapacity;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      util::RingQueue<Counted> ring;
      ring.setBound(c.bound);
      Model m{ring, {}};
      // A few turned over first, so that the first ring is wrapped as it grows.
      m.moveTo(10);
      m.turnOver(7);
      // Grows with pops between, then turns over at the peak: back to one ring
      // that holds it all, no larger than the bound while it holds no more.
      m.moveTo(c.peak, 5);
      EXPECT_GT(ring.rings(), 1u);
      m.turnOver(static_cast<int>(3 * c.peak));
      EXPECT_EQ(ring.rings(), 1u);
      EXPECT_GE(ring.capacity(), c.peak);
      EXPECT_LE(ring.capacity(), 2 * c.peak);
      if (c.bound >= c.peak) {
        EXPECT_LE(ring.capacity(), c.bound);
      }
      // Shrinks to a tenth: new entries go to a smaller ring, the big one
      // goes, here kept to be given back later (drained rings only: the
      // sanitizers tell a ring freed twice, or never).
      {
        util::RetiredBlocks retired;
        m.retired = &retired;
        const std::size_t before = ring.capacity();
        m.moveTo(c.peak / 10);
        m.turnOver(static_cast<int>(c.peak));
        m.retired = nullptr;
        EXPECT_EQ(ring.rings(), 1u);
        EXPECT_GE(retired.size(), 1u);
        EXPECT_LT(ring.capacity(), before);
      }
      EXPECT_LE(ring.capacity(), std::max(kFirst, 4 * (c.peak / 10)));
      // Empties, and grows again from nothing.
      m.moveTo(0);
      EXPECT_LE(ring.capacity(), kFirst);
      m.moveTo(c.peak / 2, 3);
      m.turnOver(100);
    }
    EXPECT_EQ(Counted::alive, 0);  // what the queue still held went with it
  }
}

TEST(RingQueue, APoppedSlotKeepsNothing) {
  util::RingQueue<std::shared_ptr<int>> ring;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> weak = held;
  ring.push_back(std::move(held));
  ring.push_back(std::make_shared<int>(2));
  { auto out = ring.pop_front(); }
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(*ring.front(), 2);
}

}  // namespace
