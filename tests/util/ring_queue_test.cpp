// The ring queue against a deque: order kept across growth with the ring
// wrapped, growth that stops at the bound, halving as it empties, and what
// a popped slot held let go of at once.

#include "util/ring_queue.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <memory>

namespace {

TEST(RingQueue, OrderThroughGrowthAndShrinkingWrapped) {
  struct Case {
    const char* name;
    std::size_t bound;
    std::size_t most;  // entries held at the peak
    std::size_t capacityAtPeak;
  };
  const Case cases[] = {
      {"no bound: doubling", 0, 100, 128},
      {"a bound: doubling up to it", 70, 70, 70},
      {"past the bound: doubling again", 70, 72, 140},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::RingQueue<int> ring;
    ring.setBound(c.bound);
    std::deque<int> model;
    int next = 0;
    // Turns over a few entries first, so that the ring is wrapped as it grows.
    for (int i = 0; i < 10; ++i) {
      ring.push_back(next);
      model.push_back(next++);
    }
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(ring.pop_front(), model.front());
      model.pop_front();
    }
    while (model.size() < c.most) {
      ring.push_back(next);
      model.push_back(next++);
      ASSERT_EQ(ring.back(), model.back());
      ASSERT_EQ(ring.front(), model.front());
    }
    EXPECT_EQ(ring.capacity(), c.capacityAtPeak);
    // Turning over at the peak keeps the capacity.
    for (int i = 0; i < 500; ++i) {
      ASSERT_EQ(ring.pop_front(), model.front());
      model.pop_front();
      ring.push_back(next);
      model.push_back(next++);
    }
    EXPECT_EQ(ring.capacity(), c.capacityAtPeak);
    while (!model.empty()) {
      ASSERT_EQ(ring.size(), model.size());
      ASSERT_EQ(ring.pop_front(), model.front());
      model.pop_front();
      EXPECT_TRUE(ring.capacity() <= util::RingQueue<int>::kFirstCapacity || ring.size() * 4 >= ring.capacity());
    }
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.capacity(), util::RingQueue<int>::kFirstCapacity);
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
