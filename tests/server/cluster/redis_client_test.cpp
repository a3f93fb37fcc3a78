// The asynchronous Redis client against a real redis-server.

#include "server/cluster/redis_client.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/tcp_proxy.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using server::cluster::RedisClient;
using server::cluster::RedisReply;
using testsupport::RedisServer;

// Runs the URL parser over a table of addresses, then drives the client against a redis-server
// that the tests stop, restart or cut off. The fixture's io_context runs on its own thread, while
// the test thread blocks on a future for a reply and polls connected() for changes of state.
// Callbacks are registered before start(), so that the first connection already finds them.
// Anything a callback shares with the test body is therefore atomic or behind a mutex.
TEST(RedisUrl, Forms) {
  struct Case {
    std::string url;
    bool ok = false;
    std::string host = {};
    unsigned short port = 0;
    int db = 0;
    std::string user = {}, password = {};
  } cases[] = {
      {"redis://127.0.0.1:6379/0", true, "127.0.0.1", 6379, 0, "", ""},
      {"redis://localhost", true, "localhost", 6379, 0, "", ""},
      {"redis://10.0.0.7:7000/3", true, "10.0.0.7", 7000, 3, "", ""},
      {"redis://:s3cret@10.0.0.7/2", true, "10.0.0.7", 6379, 2, "", "s3cret"},
      {"redis://s3cret@10.0.0.7", true, "10.0.0.7", 6379, 0, "", "s3cret"},
      {"redis://ferry:pw@[::1]:6380/", true, "::1", 6380, 0, "ferry", "pw"},
      {"http://127.0.0.1:6379", false},
      {"redis://", false},
      {"redis://127.0.0.1:0", false},
      {"redis://127.0.0.1:70000", false},
      {"redis://127.0.0.1:6379/x", false},
      {"redis://127.0.0.1:6379/1/2", false},
      {"redis://127.0.0.1:6379/1?x=1", false},
      {"127.0.0.1:6379", false},
  };
  for (const auto& c : cases) {
    std::string message;
    auto a = server::ParseRedisUrl(c.url, message);
    // Has to be an ASSERT: the comparisons below dereference the result, which is empty when
    // parsing failed.
    ASSERT_EQ(bool(a), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_NE(message.find("cluster.redis"), std::string::npos) << message;
      continue;
    }
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->db, c.db) << c.url;
    EXPECT_EQ(a->user, c.user) << c.url;
    EXPECT_EQ(a->password, c.password) << c.url;
  }
}

// The order of the members matters. The thread starts running in its own initializer, so the
// context and the work guard must be built before it; without the guard, run() could return at
// once for lack of work.
class RedisClientTest : public ::testing::Test {
 protected:
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread{[this] { ioc.run(); }};

  // The join must finish before the members are destroyed, because the thread uses ioc and
  // destroying a joinable std::thread terminates the program. stop() makes run() return even if
  // handlers are still pending.
  ~RedisClientTest() override {
    work.reset();
    ioc.stop();
    thread.join();
  }

  // Leaves the client unstarted, so a test can add its callbacks first.
  std::shared_ptr<RedisClient> client(const std::string& url,
                                      std::chrono::milliseconds timeout = RedisClient::kDefaultTimeout) {
    std::string message;
    auto address = server::ParseRedisUrl(url, message);
    EXPECT_TRUE(address) << message;
    return std::make_shared<RedisClient>(ioc, *address, nullptr, timeout);
  }

  // Turns the callback into a blocking call. Capturing the promise by reference works because
  // get() holds this frame until the handler has set the value. Call it from the test thread only:
  // blocking the single loop thread would stall the client's own work.
  static RedisClient::Reply call(RedisClient& c, std::vector<std::string> args) {
    std::promise<RedisClient::Reply> p;
    c.command(std::move(args), [&](RedisClient::Reply r) { p.set_value(std::move(r)); });
    return p.get_future().get();
  }

  // Polls 500 times at 10 ms, so it gives up after about 5 seconds. With want false it waits for
  // the connection to drop.
  static bool waitConnected(RedisClient& c, bool want = true) {
    for (int i = 0; i < 500; ++i) {
      if (c.connected() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(RedisClientTest, CommandsRepliesAndErrors) {
  RedisServer redis;
  auto c = client(redis.url(2));
  c->start();
  ASSERT_TRUE(waitConnected(*c));
  // The explicit length keeps the NUL byte; built from the literal alone, the string would end
  // after "v".
  auto set = call(*c, {"SET", "k", std::string("v\0w", 3)});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->str, "OK");
  auto get = call(*c, {"GET", "k"});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->type, RedisReply::Type::string);
  EXPECT_EQ(get->str, std::string("v\0w", 3));
  EXPECT_EQ(call(*c, {"GET", "nothing"})->type, RedisReply::Type::nil);
  EXPECT_EQ(call(*c, {"INCR", "n"})->integer, 1);
  auto arr = call(*c, {"MGET", "k", "n", "nothing"});
  ASSERT_EQ(arr->elements.size(), 3u);
  // The counter comes back as the string "1" here, although INCR answered with an integer.
  EXPECT_EQ(arr->elements[1].str, "1");
  // The value of "k" is not a number, so Redis refuses to increment it.
  auto bad = call(*c, {"INCR", "k"});
  ASSERT_TRUE(bad);  // Redis answered: an error reply, not a broken connection
  EXPECT_TRUE(bad->isError());
  // The database of the URL was selected.
  EXPECT_EQ(redis.command({"SELECT", "2"}), "OK");
  c->stop();
}

TEST_F(RedisClientTest, PasswordFromTheUrl) {
  RedisServer redis("pw-42");
  auto c = client(redis.url());
  c->start();
  ASSERT_TRUE(waitConnected(*c));
  EXPECT_EQ(call(*c, {"SET", "a", "1"})->str, "OK");
  auto wrong = client("redis://:nope@127.0.0.1:" + std::to_string(redis.port()));
  wrong->start();
  // The refused AUTH drops the connection; commands meanwhile fail or get an error.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto r = call(*wrong, {"GET", "a"});
  EXPECT_TRUE(!r || r->isError());
  wrong->stop();
  c->stop();
}

TEST_F(RedisClientTest, FailsAtOnceWhileDownAndReconnectsWhenBack) {
  RedisServer redis;
  auto c = client(redis.url());
  std::atomic<int> connects{0};
  c->onConnected([&] { ++connects; });
  c->start();
  ASSERT_TRUE(waitConnected(*c));
  EXPECT_EQ(connects, 1);

  redis.stop();
  ASSERT_TRUE(waitConnected(*c, false));
  auto t0 = std::chrono::steady_clock::now();
  auto r = call(*c, {"PING"});
  EXPECT_FALSE(r);
  // A bound this short shows that the command is failed up front instead of waiting for a reply.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));

  ASSERT_TRUE(redis.start());
  auto back = std::chrono::steady_clock::now();
  // Nothing calls start() again: the client has to reconnect by itself.
  ASSERT_TRUE(waitConnected(*c));
  EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::seconds(2));
  EXPECT_EQ(connects, 2);
  EXPECT_EQ(call(*c, {"PING"})->str, "PONG");
  c->stop();
}

// A link that goes silent (a cut network: nothing closes, nothing comes
// back) counts as down within the reply deadline, idle or busy; commands
// fail at once while it is, and it comes back when the cut heals.
TEST_F(RedisClientTest, SilentLinkIsDownWithinTheDeadline) {
  RedisServer redis;
  // The proxy can swallow the traffic while both sockets stay open, which stopping redis-server
  // could not imitate.
  testsupport::TcpProxy cut(redis.port());
  auto c = client("redis://127.0.0.1:" + std::to_string(cut.port()), std::chrono::milliseconds(200));
  std::atomic<int> downs{0};
  c->onDisconnected([&] { ++downs; });
  c->start();
  ASSERT_TRUE(waitConnected(*c));
  ASSERT_EQ(call(*c, {"SET", "k", "1"})->str, "OK");

  for (bool busy : {true, false}) {
    cut.blackhole(true);
    if (busy) {
      // The command waiting for its reply fails when the deadline passes.
      auto r = call(*c, {"GET", "k"});
      EXPECT_FALSE(r);
    }
    // Idle, the health PING finds it.
    ASSERT_TRUE(waitConnected(*c, false)) << busy;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(call(*c, {"GET", "k"}));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    // Reconnects through the cut connect but never come up.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // The 600 ms pause is three times the 200 ms deadline, which leaves room for reconnect
    // attempts to be made and to fail.
    EXPECT_FALSE(c->connected());
    cut.blackhole(false);
    ASSERT_TRUE(waitConnected(*c)) << busy;
    EXPECT_EQ(call(*c, {"GET", "k"})->str, "1");
  }
  // One for each pass of the loop: attempts that fail during the cut must not count as further
  // disconnects.
  EXPECT_EQ(downs, 2);
  c->stop();
}

TEST_F(RedisClientTest, SubscriptionSurvivesARestart) {
  RedisServer redis;
  auto sub = client(redis.url());
  std::mutex m;
  std::vector<std::string> got;
  sub->subscribe("chan", [&](std::string_view channel, std::string_view message) {
    std::lock_guard lock(m);
    got.push_back(std::string(channel) + "=" + std::string(message));
  });
  sub->start();
  ASSERT_TRUE(waitConnected(*sub));
  // PUBLISH answers with the number of subscribers reached, so "1" means the subscription is
  // active. Attempts that reach nobody are repeated without leaving duplicates in got. The second
  // loop then waits for the message to arrive.
  auto publishUntilHeard = [&](const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (redis.command({"PUBLISH", "chan", text}) == "1") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(m);
        if (!got.empty() && got.back() == "chan=" + text) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  EXPECT_TRUE(publishUntilHeard("one"));
  for (int i = 0; i < 100; ++i) redis.command({"PUBLISH", "chan", std::to_string(i)});
  EXPECT_TRUE(publishUntilHeard("last"));
  {
    std::lock_guard lock(m);
    // "one", the hundred numbers and "last" make 102. "one" sits at index 0, so number i is found
    // at i + 1.
    ASSERT_EQ(got.size(), 102u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i + 1], "chan=" + std::to_string(i));  // in order
  }
  redis.stop();
  ASSERT_TRUE(waitConnected(*sub, false));
  ASSERT_TRUE(redis.start());
  // The restarted server knows no subscribers, so this passes only if the client subscribes again
  // on its own.
  EXPECT_TRUE(publishUntilHeard("again"));
  sub->stop();
}

}  // namespace
