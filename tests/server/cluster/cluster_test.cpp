// The session directory, node liveness and command delivery against a real
// redis-server.

#include "server/cluster/cluster.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/tcp_proxy.hpp"
#include "util/json.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace {

using server::ClusterConfig;
using server::Role;
using server::cluster::Cluster;
using testsupport::RedisServer;

class ClusterTest : public ::testing::Test {
 protected:
  RedisServer redis;
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread{[this] { ioc.run(); }};
  std::vector<std::shared_ptr<Cluster>> nodes;

  ~ClusterTest() override {
    for (auto& n : nodes) n->stop();
    work.reset();
    ioc.stop();
    thread.join();
  }

  // `redisPort`: Redis is reached there (a proxy) rather than directly;
  // `advertise` and `answers` as the node's claim takes them.
  std::shared_ptr<Cluster> node(const std::string& tag, Cluster::Claim expect = Cluster::Claim::claimed,
                                std::function<void(std::string_view, std::string_view)> onDelivery = {},
                                unsigned short redisPort = 0, std::string advertise = {},
                                const std::function<bool(const std::string&)>& answers = {}) {
    std::string message;
    std::string url = redisPort ? "redis://127.0.0.1:" + std::to_string(redisPort) : redis.url();
    if (advertise.empty()) advertise = "127.0.0.1:9" + std::to_string(nodes.size());
    auto v = util::ParseJson(R"({"node":")" + tag + R"(","redis":")" + url + R"(","advertise":")" + advertise +
                             R"(","redisTimeoutMs":200})");
    std::optional<ClusterConfig> config;
    EXPECT_TRUE(server::DecodeClusterConfig(*v, config, message)) << message;
    auto c = std::make_shared<Cluster>(ioc, *config, skrivel::GetLogger("cluster-test"));
    std::string why;
    EXPECT_EQ(c->claim(why, answers), expect) << why;
    if (expect != Cluster::Claim::claimed) return c;
    if (onDelivery) c->onDelivery(std::move(onDelivery));
    c->start();
    nodes.push_back(c);
    for (int i = 0; i < 1000 && !c->reachable(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(c->reachable()) << tag;
    return c;
  }

  static std::string holder(Cluster& c, const std::string& name) {
    std::promise<std::string> p;
    c.nameHolder(name, [&](bool asked, std::optional<std::string> id) {
      p.set_value(!asked ? "(not asked)" : id ? *id : "(none)");
    });
    return p.get_future().get();
  }
  static bool waitHolder(Cluster& c, const std::string& name, const std::string& want) {
    for (int i = 0; i < 300; ++i) {
      if (holder(c, name) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Stops `c` and waits until it has: stop() is carried out on the client's
  // strand, and until then a refresh may still write the liveness key (a
  // server, too, removes its key only once its threads have ended).
  static void stopped(Cluster& c) {
    c.stop();
    for (int i = 0; i < 1000 && c.reachable(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(c.reachable());
  }

  static Cluster::Entry lookup(Cluster& c, const std::string& id) {
    std::promise<Cluster::Entry> p;
    c.lookup(id, [&](Cluster::Entry e) { p.set_value(e); });
    return p.get_future().get();
  }

  // Polls `c` until the entry of `id` is in `state`, for at most `limit`.
  static bool waitState(Cluster& c, const std::string& id, Cluster::Entry::State state,
                        std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      if (lookup(c, id).state == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
};

TEST_F(ClusterTest, TagAliveRefusesAndGoneNodeFrees) {
  auto a = node("a1");
  node("a1", Cluster::Claim::tagAlive);
  // The key runs out 15 s after the last refresh: a node that stops is gone by then.
  long long ttl = std::stoll(redis.command({"PTTL", "ferry:node:a1"}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 15000);
  stopped(*a);
  a->remove();
  EXPECT_EQ(redis.command({"EXISTS", "ferry:node:a1"}), "0");
  node("a1");
}

TEST_F(ClusterTest, ASessionsRecordCarriesItsUser) {
  auto a = node("a1");
  auto b = node("b2");
  a->sessionStarted("a1bobxxxxxxxxxxx", Role::agent, "bob");
  a->sessionStarted("a1clientbobxxxxx", Role::client, "bob");
  a->sessionStarted("a1operatorxxxxxx", Role::agent, "");  // the operator's key
  a->sessionStarted("a1nousersxxxxxxx", Role::client);
  // Written by a node that keeps no user in its records.
  redis.command({"HSET", "ferry:live:a1", "a1oldxxxxxxxxxxx", "client"});
  struct Case {
    const char* id;
    Role role;
    std::optional<std::string> user;
  } cases[] = {
      {"a1bobxxxxxxxxxxx", Role::agent, "bob"}, {"a1clientbobxxxxx", Role::client, "bob"},
      {"a1operatorxxxxxx", Role::agent, {}},    {"a1nousersxxxxxxx", Role::client, {}},
      {"a1oldxxxxxxxxxxx", Role::client, {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(waitState(*b, c.id, Cluster::Entry::State::live)) << c.id;
    auto e = lookup(*b, c.id);
    EXPECT_EQ(e.role, c.role) << c.id;
    EXPECT_EQ(e.user, c.user) << c.id;
  }
  // The ended record keeps it.
  a->sessionEnded("a1clientbobxxxxx");
  ASSERT_TRUE(waitState(*b, "a1clientbobxxxxx", Cluster::Entry::State::ended));
  EXPECT_EQ(lookup(*b, "a1clientbobxxxxx").user, "bob");
  EXPECT_EQ(lookup(*b, "a1clientbobxxxxx").role, Role::client);
}

TEST_F(ClusterTest, DirectoryRecordsLiveEndedAndGone) {
  auto a = node("a1");
  auto b = node("b2");
  a->sessionStarted("a1agentxxxxxxxxx", Role::agent);
  a->sessionStarted("a1clientxxxxxxxx", Role::client);
  ASSERT_TRUE(waitState(*b, "a1agentxxxxxxxxx", Cluster::Entry::State::live));
  EXPECT_EQ(lookup(*b, "a1agentxxxxxxxxx").role, Role::agent);
  EXPECT_EQ(lookup(*b, "a1clientxxxxxxxx").role, Role::client);
  EXPECT_EQ(lookup(*b, "a1nobodyxxxxxxxx").state, Cluster::Entry::State::unknown);
  EXPECT_EQ(lookup(*b, "").state, Cluster::Entry::State::unknown);

  a->sessionEnded("a1agentxxxxxxxxx");
  ASSERT_TRUE(waitState(*b, "a1agentxxxxxxxxx", Cluster::Entry::State::ended));
  EXPECT_EQ(lookup(*b, "a1agentxxxxxxxxx").role, Role::agent);
  long long retention = std::stoll(redis.command({"TTL", "ferry:ended:a1agentxxxxxxxxx"}));
  EXPECT_GE(retention, 3590);
  EXPECT_LE(retention, 3600);

  // A node whose liveness key is gone: its sessions count as ended.
  stopped(*a);
  redis.command({"DEL", "ferry:node:a1"});
  EXPECT_EQ(lookup(*b, "a1clientxxxxxxxx").state, Cluster::Entry::State::ended);
}

TEST_F(ClusterTest, RedisBackEmptyGetsEverythingAgain) {
  auto a = node("a1");
  auto b = node("b2");
  a->sessionStarted("a1livexxxxxxxxxx", Role::agent);
  a->sessionStarted("a1endsxxxxxxxxxx", Role::agent);
  a->sessionEnded("a1endsxxxxxxxxxx");
  ASSERT_TRUE(waitState(*b, "a1livexxxxxxxxxx", Cluster::Entry::State::live));

  redis.stop();
  // Without Redis a lookup knows nothing, at once.
  EXPECT_EQ(lookup(*b, "a1livexxxxxxxxxx").state, Cluster::Entry::State::unknown);
  a->sessionStarted("a1duringxxxxxxxx", Role::client);
  ASSERT_TRUE(redis.start());
  // Live sessions, those started during the outage too, are back within 5 s.
  EXPECT_TRUE(waitState(*b, "a1livexxxxxxxxxx", Cluster::Entry::State::live, std::chrono::seconds(5)));
  EXPECT_TRUE(waitState(*b, "a1duringxxxxxxxx", Cluster::Entry::State::live, std::chrono::seconds(1)));
  EXPECT_EQ(redis.command({"EXISTS", "ferry:node:a1"}), "1");
  EXPECT_EQ(redis.command({"EXISTS", "ferry:node:b2"}), "1");
  EXPECT_EQ(lookup(*b, "a1endsxxxxxxxxxx").state, Cluster::Entry::State::unknown);  // not kept through an empty restart
}

TEST_F(ClusterTest, DeliveryKeepsOrderPerSession) {
  std::mutex m;
  std::vector<std::string> got;
  std::promise<void> all;
  constexpr int kCount = 300;
  auto a = node("a1");
  std::atomic<bool> warm{false};
  auto b = node("b2", Cluster::Claim::claimed, [&](std::string_view id, std::string_view text) {
    if (id.starts_with("b2warmup")) return void(warm = true);
    std::lock_guard lock(m);
    got.push_back(std::string(id) + "|" + std::string(text));
    if (got.size() == kCount) all.set_value();
  });
  // The subscription is up once a publish reaches one subscriber.
  for (int i = 0; i < 200 && !warm; ++i) {
    redis.command({"PUBLISH", "ferry:cmd:b2", "b2warmupxxxxxxxx x"});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::thread other([&] {
    for (int i = 0; i < kCount / 2; ++i) a->deliver("b2secondxxxxxxxx", "{\"n\":" + std::to_string(i) + "}\n");
  });
  for (int i = 0; i < kCount / 2; ++i) a->deliver("b2firstxxxxxxxxx", "{\"n\":" + std::to_string(i) + "}\n");
  other.join();
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::lock_guard lock(m);
  int next[2] = {0, 0};
  for (const auto& g : got) {
    int which = g.starts_with("b2first") ? 0 : 1;
    EXPECT_EQ(g.substr(17), "{\"n\":" + std::to_string(next[which]++) + "}\n") << g;
  }
  EXPECT_EQ(next[0], kCount / 2);
  EXPECT_EQ(next[1], kCount / 2);
}

// A command carries the time it was sent; one that arrives later than the
// attach deadline (held by Redis for a node that was cut off) is dropped and
// counted. The sender's stamp is written here, so no test waits that long.
TEST_F(ClusterTest, CommandsOlderThanTheirDeadlineAreDropped) {
  std::mutex m;
  std::vector<std::string> got;
  auto b = node("b2", Cluster::Claim::claimed, [&](std::string_view id, std::string_view text) {
    std::lock_guard lock(m);
    got.push_back(std::string(id) + "|" + std::string(text));
  });
  auto heard = [&](const std::string& want) {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lock(m);
        if (!got.empty() && got.back() == want) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Until the subscription is up, fresh ones are published.
  for (int i = 0;
       i < 200 && redis.command({"PUBLISH", "ferry:cmd:b2", std::to_string(now) + " b2warmupxxxxxxxx w"}) != "1"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(heard("b2warmupxxxxxxxx|w"));
  struct Case {
    std::int64_t age;
    bool delivered;
  } cases[] = {{31000, false}, {29000, true}, {3600000, false}, {-5000, true}};  // a clock ahead is no reason to drop
  std::uint64_t dropped = 0;
  for (const auto& c : cases) {
    std::string text = "{\"age\":" + std::to_string(c.age) + "} x";
    redis.command({"PUBLISH", "ferry:cmd:b2", std::to_string(now - c.age) + " b2agentxxxxxxxxx " + text});
    redis.command({"PUBLISH", "ferry:cmd:b2", std::to_string(now) + " b2markerxxxxxxxx " + text});
    ASSERT_TRUE(heard("b2markerxxxxxxxx|" + text)) << c.age;
    std::lock_guard lock(m);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2] == "b2agentxxxxxxxxx|" + text, c.delivered) << c.age;
    dropped += c.delivered ? 0 : 1;
  }
  EXPECT_EQ(b->staleCommands(), dropped);
  // What deliver() sends is stamped now and goes through.
  auto a = node("a1");
  a->deliver("b2sentxxxxxxxxxx", "{\"type\":2} y");
  EXPECT_TRUE(heard("b2sentxxxxxxxxxx|{\"type\":2} y"));
  EXPECT_EQ(b->staleCommands(), dropped);
}

// The holder of a name is the newest claim, by when it was made: a claim
// sent again after Redis came back empty keeps its time, whatever order the
// nodes reconnect in.
TEST_F(ClusterTest, NameOrderSurvivesARestartOfRedis) {
  testsupport::TcpProxy cut(redis.port());
  auto b = node("b2", Cluster::Claim::claimed, {}, cut.port());
  auto a = node("a1");
  b->nameClaimed("printer", "b2olderxxxxxxxxx");
  ASSERT_TRUE(waitHolder(*a, "printer", "b2olderxxxxxxxxx"));
  a->nameClaimed("printer", "a1newerxxxxxxxxx");
  ASSERT_TRUE(waitHolder(*a, "printer", "a1newerxxxxxxxxx"));

  // b2 reconnects last: it is cut off while Redis restarts empty.
  cut.blackhole(true);
  for (int i = 0; i < 300 && b->reachable(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(b->reachable());
  redis.stop();
  ASSERT_TRUE(redis.start());
  ASSERT_TRUE(waitHolder(*a, "printer", "a1newerxxxxxxxxx"));
  cut.blackhole(false);
  for (int i = 0; i < 500 && redis.command({"ZSCORE", "ferry:name:printer", "b2olderxxxxxxxxx"}) == "(nil)"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(redis.command({"ZSCORE", "ferry:name:printer", "b2olderxxxxxxxxx"}), "(nil)");
  EXPECT_EQ(holder(*a, "printer"), "a1newerxxxxxxxxx");
  EXPECT_EQ(holder(*b, "printer"), "a1newerxxxxxxxxx");
}

// A node's next run, taking its tag over after a crash, withdraws what the
// earlier run left: its claims no longer shadow a live one elsewhere, its
// sessions count as ended.
TEST_F(ClusterTest, NextRunWithdrawsTheEarlierRunsClaims) {
  auto b = node("b2");
  auto crashed = node("a1", Cluster::Claim::claimed, {}, 0, "127.0.0.1:7001");
  b->nameClaimed("scanner", "b2livexxxxxxxxxx");
  ASSERT_TRUE(waitHolder(*b, "scanner", "b2livexxxxxxxxxx"));
  crashed->sessionStarted("a1deadxxxxxxxxxx", Role::agent);
  crashed->nameClaimed("scanner", "a1deadxxxxxxxxxx");
  ASSERT_TRUE(waitHolder(*b, "scanner", "a1deadxxxxxxxxxx"));
  stopped(*crashed);  // its key lives on, as after a kill

  auto next = node("a1", Cluster::Claim::claimed, {}, 0, "127.0.0.1:7001", [](const std::string&) { return false; });
  EXPECT_EQ(holder(*b, "scanner"), "b2livexxxxxxxxxx");
  EXPECT_EQ(redis.command({"ZSCORE", "ferry:name:scanner", "a1deadxxxxxxxxxx"}), "(nil)");
  EXPECT_EQ(lookup(*b, "a1deadxxxxxxxxxx").state, Cluster::Entry::State::unknown);
}

}  // namespace
