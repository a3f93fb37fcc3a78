#include "server/metrics.hpp"
#include "server/pipe.hpp"
#include "server/registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using server::Registry;

// A registry on a clock the test moves.
struct ClockedRegistry {
  explicit ClockedRegistry(std::size_t max, std::chrono::seconds window = std::chrono::seconds(60)) {
    Registry::Retention r;
    r.window = window;
    r.max = max;
    r.now = [this] { return start + offset; };
    registry.setRetention(std::move(r));
  }
  Registry::Clock::time_point start = Registry::Clock::now();
  Registry::Clock::duration offset{};
  Registry registry;
};

std::shared_ptr<server::Pipe> pipeNamed(int i) {
  std::string id = "pipe" + std::to_string(1000000 + i);  // 11 characters, unique per i
  return std::make_shared<server::Pipe>(id, "src", "dst");
}

TEST(Registry, EndedPipesAreKeptForTheirTimeThenForgotten) {
  ClockedRegistry r(100);
  auto ended = pipeNamed(1);
  r.registry.registerPipe(ended);
  r.registry.release(*ended);
  r.offset = std::chrono::seconds(59);
  r.registry.registerPipe(pipeNamed(2));  // any call that takes the lock forgets what is due
  EXPECT_TRUE(r.registry.pipeState(ended->Id));
  EXPECT_EQ(r.registry.endedKept(), 1u);

  r.offset = std::chrono::seconds(60);
  r.registry.registerPipe(pipeNamed(3));
  EXPECT_FALSE(r.registry.pipeState(ended->Id));
  EXPECT_EQ(r.registry.endedKept(), 0u);
  // Only ended pipes are forgotten: the two others still wait.
  EXPECT_TRUE(r.registry.pipeState(pipeNamed(2)->Id));
  EXPECT_EQ(r.registry.pipeStates().size(), 2u);
  // Nothing holds the forgotten record any more.
  std::weak_ptr<server::Pipe> weak = ended;
  ended.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(Registry, NoMoreEndedPipesThanTheBoundTheOldestGoFirst) {
  ClockedRegistry r(3, std::chrono::hours(1));
  for (int i = 0; i < 10; ++i) {
    auto p = pipeNamed(i);
    r.registry.registerPipe(p);
    r.registry.release(*p);
    r.offset += std::chrono::milliseconds(1);
  }
  EXPECT_EQ(r.registry.endedKept(), 3u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(r.registry.pipeState(pipeNamed(i)->Id).has_value(), i >= 7) << i;

  // Bounded to none: an ended pipe is forgotten as it ends.
  ClockedRegistry none(0);
  auto p = pipeNamed(1);
  none.registry.registerPipe(p);
  none.registry.release(*p);
  EXPECT_FALSE(none.registry.pipeState(p->Id));
}

TEST(Registry, AForgottenPipeIsNotFoundByAnAttach) {
  ClockedRegistry r(100);
  r.registry.registerSession(Registry::Role::client, std::make_shared<server::Session>("src", [](std::string) {}));
  auto p = pipeNamed(1);
  r.registry.registerPipe(p);
  r.registry.release(*p);
  // Ended but kept: the late attach of today.
  EXPECT_EQ(r.registry.attach(p->Id, "src", nullptr).outcome, Registry::Attach::Outcome::notEndpoint);
  r.offset = std::chrono::minutes(2);
  EXPECT_EQ(r.registry.attach(p->Id, "src", nullptr).outcome, Registry::Attach::Outcome::notFound);
}

TEST(Registry, APipeLeavesItsGaugeOnceWhicheverWayItEnds) {
  // The levels are the process's; this test looks at what it moves.
  auto waiting = [] { return static_cast<std::int64_t>(server::metrics::levels().pipesWaiting); };
  const std::int64_t before = waiting();
  ClockedRegistry r(100);
  auto released = pipeNamed(1), dropped = pipeNamed(2), twice = pipeNamed(3);
  for (const auto& p : {released, dropped, twice}) r.registry.registerPipe(p);
  EXPECT_EQ(waiting() - before, 3);
  r.registry.release(*released);
  r.registry.dropPipe(*dropped);
  r.registry.release(*twice);
  r.registry.release(*twice);
  r.registry.dropPipe(*twice);
  EXPECT_EQ(waiting() - before, 0);

  // The gauges are read without the registry's lock.
  const auto locks = r.registry.lockAcquisitions();
  (void)r.registry.gauges();
  EXPECT_EQ(r.registry.lockAcquisitions(), locks);
}

}  // namespace
