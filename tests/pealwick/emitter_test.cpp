#include "pealwick/emitter.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Records each callback run: its thread, the address of its value list and
// the values it saw. wait(n) blocks until n runs were recorded.
struct Runs {
  struct Run {
    std::thread::id thread;
    const pealwick::Args* args;
    std::size_t size;
    std::string tag;
  };
  std::mutex m;  // guards runs
  std::condition_variable cv;
  std::vector<Run> runs;

  pealwick::Callback record(std::string tag) {
    return [this, tag](const pealwick::Args& a) {
      std::lock_guard<std::mutex> g(m);
      runs.push_back({std::this_thread::get_id(), &a, a.size(), tag});
      cv.notify_all();
    };
  }
  bool wait(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, limit, [&] { return runs.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard<std::mutex> g(m);
    return runs.size();
  }
};

// Points the emitter at an io_context that only this test runs, so that the
// number of tasks a firing starts can be counted exactly.
class Counted : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = pealwick::GetExecutor();
    pealwick::SetExecutor(ioc.get_executor());
  }
  void TearDown() override { pealwick::SetExecutor(saved); }
  // Runs what has been started so far; returns how many tasks ran.
  std::size_t run() {
    auto n = ioc.poll();
    ioc.restart();
    return n;
  }
  boost::asio::io_context ioc;
  boost::asio::any_io_executor saved;
};

TEST(Emit, StartsEachCallbackOnItsOwnTaskWithSharedValues) {
  auto e = pealwick::NewEmitter();
  Runs r;
  std::atomic<const std::map<std::string, std::string>*> seen[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    e->On("NewConnection", [&, i](const pealwick::Args& a) {
      seen[i] = std::any_cast<std::map<std::string, std::string>>(&a.at(0));
      using Payload = std::map<std::string, std::string>;
      EXPECT_EQ(std::any_cast<Payload>(a.at(0)).at("target"), "abc");
      EXPECT_EQ(std::any_cast<int>(a.at(1)), 7);
      r.record("cb")(a);
    });
  }
  e->Emit("NewConnection", std::map<std::string, std::string>{{"target", "abc"}}, 7);
  ASSERT_TRUE(r.wait(2));
  EXPECT_EQ(r.runs[0].args, r.runs[1].args);  // one list, not copied
  EXPECT_EQ(seen[0].load(), seen[1].load());
  for (const auto& run : r.runs) {
    EXPECT_NE(run.thread, std::this_thread::get_id());
    EXPECT_EQ(run.size, 2u);
  }
}

TEST_F(Counted, WithoutCallbacksStartsNothingAndIsNotRemembered) {
  auto e = pealwick::NewEmitter();
  Runs r;
  e->Emit("nobody");
  e->On("other", r.record("other"));
  e->Emit("Nobody");  // names match exactly
  EXPECT_EQ(run(), 0u);
  e->On("nobody", r.record("late"));
  EXPECT_EQ(run(), 0u);
  e->Emit("other");
  EXPECT_EQ(r.count(), 0u);  // never in the caller
  EXPECT_EQ(run(), 1u);
  ASSERT_EQ(r.count(), 1u);
  EXPECT_EQ(r.runs[0].tag, "other");
}

TEST_F(Counted, EmptyValueListAndLateRegistration) {
  auto e = pealwick::NewEmitter();
  Runs r;
  e->On("ev", r.record("early"));
  e->Emit("ev");
  e->On("ev", r.record("late"));
  EXPECT_EQ(run(), 1u);
  e->Emit("ev");
  EXPECT_EQ(run(), 2u);
  ASSERT_EQ(r.count(), 3u);
  std::vector<std::string> tags;
  for (const auto& run : r.runs) {
    EXPECT_EQ(run.size, 0u);
    tags.push_back(run.tag);
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"early", "early", "late"}));
}

TEST_F(Counted, OnceCallbacksRunOnTheFirstFiringOnly) {
  auto e = pealwick::NewEmitter();
  Runs r;
  e->Once("ev", r.record("once1"));
  e->Once("ev", r.record("once2"));
  e->On("ev", r.record("always"));
  e->Emit("ev", 5);
  EXPECT_EQ(run(), 3u);
  e->Emit("ev");
  EXPECT_EQ(run(), 1u);
  e->Once("ev", r.record("once3"));  // the emptied entry takes new ones
  e->Emit("ev");
  EXPECT_EQ(run(), 2u);
  std::vector<std::string> tags;
  for (const auto& run : r.runs) tags.push_back(run.tag);
  // Started in list order: regular callbacks first, then the once list.
  EXPECT_EQ(tags, (std::vector<std::string>{"always", "once1", "once2", "always", "always", "once3"}));
  EXPECT_EQ(r.runs[0].args, r.runs[2].args);
}

TEST(Emit, DoesNotWaitForASlowCallback) {
  auto e = pealwick::NewEmitter();
  std::latch release(1);
  std::latch done(2);
  e->On("ev", [&](const pealwick::Args&) {
    release.wait();
    done.count_down();
  });
  // Both firings return while the first callback is still blocked; the
  // second firing runs concurrently with the first.
  e->Emit("ev");
  e->Emit("ev");
  release.count_down();
  done.wait();
}

TEST(Emit, CallbackMayUseItsOwnEmitterAndMayThrow) {
  auto e = pealwick::NewEmitter();
  std::latch done(3);  // the emitter must outlive the callbacks that use it
  e->On("first", [&](const pealwick::Args&) {
    e->On("second", [&](const pealwick::Args&) { done.count_down(); });
    e->Emit("second");
    done.count_down();
    throw std::runtime_error("dropped by the task");
  });
  e->On("first", [&](const pealwick::Args&) {
    done.count_down();
    throw 1;
  });
  e->Emit("first");
  done.wait();
  // The pool survived the exceptions and still runs callbacks.
  std::promise<void> after;
  e->On("third", [&](const pealwick::Args&) { after.set_value(); });
  e->Emit("third");
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

TEST(EmitSync, RunsInTheCallingThreadInOrder) {
  auto e = pealwick::NewEmitter();
  std::vector<std::string> order;
  std::vector<std::thread::id> threads;
  auto cb = [&](std::string tag) {
    return [&, tag](const pealwick::Args& a) {
      order.push_back(tag + std::to_string(a.size()));
      threads.push_back(std::this_thread::get_id());
    };
  };
  e->Once("ev", cb("once"));
  e->On("ev", cb("a"));
  e->On("ev", [](const pealwick::Args&) { throw std::runtime_error("ignored"); });
  e->On("ev", cb("b"));
  e->EmitSync("ev", 1, std::string("x"));
  e->EmitSync("ev");
  EXPECT_EQ(order, (std::vector<std::string>{"a2", "b2", "once2", "a0", "b0"}));
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

}  // namespace
