#include "pealwick/emitter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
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

namespace asio = boost::asio;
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

  auto record(std::string tag) {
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

// An emitter on an io_context that only this test runs, so that the number
// of tasks a firing starts can be counted exactly.
class Counted : public ::testing::Test {
 protected:
  // Runs what has been started so far; returns how many tasks ran to their end.
  std::size_t run() {
    ioc.poll();
    ioc.restart();
    return ended.exchange(0);
  }
  asio::io_context ioc;
  std::atomic<std::size_t> ended{0};
  pealwick::EventEmitter e{ioc.get_executor()};
  Runs r;
  auto record(std::string tag) {
    return [this, f = r.record(tag)](const pealwick::Args& a) {
      f(a);
      ++ended;
    };
  }
};

TEST(Emit, StartsEachCallbackOnItsOwnTaskWithSharedValues) {
  asio::thread_pool pool(2);
  auto e = pealwick::NewEmitter(pool.get_executor());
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
  pool.join();
}

TEST_F(Counted, WithoutCallbacksStartsNothingAndIsNotRemembered) {
  e.Emit("nobody");
  e.On("other", record("other"));
  e.Emit("Nobody");  // names match exactly
  EXPECT_EQ(run(), 0u);
  e.On("nobody", record("late"));
  EXPECT_EQ(run(), 0u);
  e.Emit("other");
  EXPECT_EQ(r.count(), 0u);  // never in the caller
  EXPECT_EQ(run(), 1u);
  ASSERT_EQ(r.count(), 1u);
  EXPECT_EQ(r.runs[0].tag, "other");
}

TEST_F(Counted, EmptyValueListAndLateRegistration) {
  e.On("ev", record("early"));
  e.Emit("ev");
  e.On("ev", record("late"));
  EXPECT_EQ(run(), 1u);
  e.Emit("ev");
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
  e.Once("ev", record("once1"));
  e.Once("ev", record("once2"));
  e.On("ev", record("always"));
  e.Emit("ev", 5);
  EXPECT_EQ(run(), 3u);
  e.Emit("ev");
  EXPECT_EQ(run(), 1u);
  e.Once("ev", record("once3"));  // the emptied entry takes new ones
  e.Emit("ev");
  EXPECT_EQ(run(), 2u);
  std::vector<std::string> tags;
  for (const auto& run : r.runs) tags.push_back(run.tag);
  // Started in list order: regular callbacks first, then the once list.
  EXPECT_EQ(tags, (std::vector<std::string>{"always", "once1", "once2", "always", "always", "once3"}));
  EXPECT_EQ(r.runs[0].args, r.runs[2].args);
}

TEST(Emit, DoesNotWaitForASlowCallback) {
  asio::thread_pool pool(2);
  pealwick::EventEmitter e(pool.get_executor());
  std::latch release(1);
  std::latch done(2);
  e.On("ev", [&](const pealwick::Args&) {
    release.wait();
    done.count_down();
  });
  // Both firings return while the first callback is still blocked; the
  // second firing runs concurrently with the first.
  e.Emit("ev");
  e.Emit("ev");
  release.count_down();
  done.wait();
  pool.join();
}

// Nine coroutine callbacks of one firing, of which the first eight wait
// until the ninth has started: they all run together, whether the executor
// has one thread or is a strand of a pool, and EmitAndWait returns only
// once all nine have ended.
TEST(Emit, ANinthCallbackWaitingOnTheOtherEightRuns) {
  using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto check = [](asio::any_io_executor ex) {
    pealwick::Emitter<std::string> e(ex);
    std::atomic<int> started{0}, finished{0};
    Gate gate(ex, 16);
    constexpr int kCallbacks = 9;
    for (int i = 0; i < kCallbacks; ++i) {
      e.On("ev", [&](const std::string& v) -> asio::awaitable<void> {
        EXPECT_EQ(v, "go");
        if (++started == kCallbacks) {
          for (int k = 1; k < kCallbacks; ++k) gate.try_send(boost::system::error_code{});
        } else {
          co_await gate.async_receive(asio::use_awaitable);
        }
        ++finished;
      });
    }
    auto waited = asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<int> {
          co_await e.EmitAndWait("ev", "go");
          co_return finished.load();
        },
        asio::use_future);
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waited.get(), kCallbacks);
  };

  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  std::thread one([&] { ioc.run(); });
  check(ioc.get_executor());
  guard.reset();
  one.join();

  asio::thread_pool pool(2);
  check(asio::make_strand(pool));
  pool.join();
}

TEST(Emit, TypedValuesAreSharedByTheCallbacksOfAFiring) {
  asio::io_context ioc;
  pealwick::Emitter<std::map<std::string, std::string>, int> e(ioc.get_executor());
  std::vector<const void*> seen;
  for (int i = 0; i < 3; ++i) {
    e.On("ev", [&](const std::map<std::string, std::string>& m, const int& n) {
      EXPECT_EQ(m.at("target"), "abc");
      EXPECT_EQ(n, 7);
      seen.push_back(&m);
    });
  }
  e.Emit("ev", {{"target", "abc"}}, 7);
  ioc.run();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1], seen[2]);
}

TEST(Emit, CallbackMayUseItsOwnEmitterAndMayThrow) {
  asio::thread_pool pool(2);
  auto e = pealwick::NewEmitter(pool.get_executor());
  std::latch done(3);  // the emitter must outlive the callbacks that use it
  e->On("first", [&](const pealwick::Args&) {
    e->On("second", [&](const pealwick::Args&) { done.count_down(); });
    e->Emit("second");
    done.count_down();
    throw std::runtime_error("dropped by the task");
  });
  e->On("first", [&](const pealwick::Args&) -> asio::awaitable<void> {
    done.count_down();
    throw 1;
    co_return;
  });
  e->Emit("first");
  done.wait();
  // The executor survived the exceptions and still runs callbacks.
  std::promise<void> after;
  e->On("third", [&](const pealwick::Args&) { after.set_value(); });
  e->Emit("third");
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
  pool.join();
}

TEST(EmitSync, RunsInTheCallingThreadInOrder) {
  asio::io_context ioc;
  pealwick::EventEmitter e(ioc.get_executor());
  std::vector<std::string> order;
  std::vector<std::thread::id> threads;
  auto cb = [&](std::string tag) {
    return [&, tag](const pealwick::Args& a) {
      order.push_back(tag + std::to_string(a.size()));
      threads.push_back(std::this_thread::get_id());
    };
  };
  e.Once("ev", cb("once"));
  e.On("ev", cb("a"));
  e.On("ev", [](const pealwick::Args&) { throw std::runtime_error("ignored"); });
  e.On("ev", cb("b"));
  e.EmitSync("ev", 1, std::string("x"));
  e.EmitSync("ev");
  EXPECT_EQ(order, (std::vector<std::string>{"a2", "b2", "once2", "a0", "b0"}));
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

}  // namespace
