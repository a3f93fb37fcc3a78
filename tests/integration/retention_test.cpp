// What the server keeps of ended sessions and pipes, and the gauges that
// count them, seen from the peers.

#include "server/metrics.hpp"
#include "server/registry.hpp"
#include "tests/integration/relay_fixture.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace relaytest;

// Waits for `done`, looking every few milliseconds, for up to ten seconds.
bool until(const std::function<bool()>& done) {
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (done()) return true;
  }
  return done();
}

// The server's registry on a clock the test moves.
class Retained : public Relay {
 protected:
  void useRetention(std::size_t max, std::chrono::seconds window) {
    server::Registry::Retention r;
    r.window = window;
    r.max = max;
    r.now = [this] { return server::Registry::Clock::now() + std::chrono::seconds(offset_.load()); };
    server_->registry().setRetention(std::move(r));
  }
  void advance(std::chrono::seconds s) { offset_ += s.count(); }
  std::size_t kept() { return server_->registry().endedKept(); }

  // Sends a connection request and returns the error text of the answer, or
  // "" when it made a pipe.
  std::string request(Session& client, const std::string& target) {
    client.peer->sendFrame(op::text, R"({"type":1,"payload":{"target":")" + target + "\"}}");
    auto answer = command(*client.peer);
    if (answer["type"].as_int64() != 4) return "";
    return std::string(answer["payload"].as_object()["error"].as_string());
  }
  // Attaches as `session` to `pipeId` and returns the error command's text.
  std::string attachRefused(Session& session, const std::string& pipeId) {
    auto conn = open("/ws/pipe/" + pipeId, {{"Session", session.id}});
    auto answer = command(*session.peer);
    EXPECT_TRUE(conn->waitClosed());
    return std::string(answer["payload"].as_object()["error"].as_string());
  }

 private:
  std::atomic<long> offset_{0};
};

TEST_F(Retained, AnEndedTargetIsForgottenAfterItsTimeAndAnsweredAsOneNeverSeen) {
  useRetention(1000, std::chrono::seconds(60));
  auto client = session("client");
  auto p = pipe();
  // The relay ends, then both of its sessions.
  p.c->sendClose(1000);
  EXPECT_TRUE(p.a->waitClosed());
  p.agent.peer->close();
  p.client.peer->close();
  ASSERT_TRUE(until([&] { return kept() == 3; }));

  // Kept: the ended target is refused as it is today, the ended pipe takes no attach.
  EXPECT_EQ(request(client, p.agent.id), "target session not found");
  auto endedAgent = server_->registry().findSession(p.agent.id);
  ASSERT_TRUE(endedAgent);
  EXPECT_TRUE(endedAgent->ended());
  EXPECT_EQ(attachRefused(client, p.pipeId), "not endpoint of current pipe");

  advance(std::chrono::seconds(61));
  EXPECT_EQ(request(client, p.agent.id), "target session not found");
  EXPECT_FALSE(server_->registry().findSession(p.agent.id));
  EXPECT_FALSE(server_->registry().findSession(p.client.id));
  EXPECT_EQ(attachRefused(client, p.pipeId), "pipe not found");
  EXPECT_EQ(kept(), 0u);
}

TEST_F(Retained, APipeIsStillAttachedByEndsWhoseSessionsHaveEnded) {
  useRetention(1000, std::chrono::seconds(60));
  auto agent = session("agent");
  auto client = session("client");
  client.peer->sendFrame(op::text, R"({"type":1,"payload":{"target":")" + agent.id + "\"}}");
  auto inited = command(*client.peer);
  command(*agent.peer);
  std::string pipeId(inited["payload"].as_object()["sessionId"].as_string());
  agent.peer->close();
  client.peer->close();
  ASSERT_TRUE(until([&] { return kept() == 2; }));
  auto a = open("/ws/pipe/" + pipeId, {{"Session", agent.id}});
  auto c = open("/ws/pipe/" + pipeId, {{"Session", client.id}});
  c->sendFrame(op::binary, "both ways");
  auto f = a->readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text(), "both ways");
}

TEST_F(Retained, NoMoreEndedSessionsAreKeptThanTheBound) {
  useRetention(3, std::chrono::seconds(3600));
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    auto s = session(i % 2 ? "agent" : "client");
    ids.push_back(s.id);
    s.peer->close();
    ASSERT_TRUE(until([&] { return kept() == static_cast<std::size_t>(std::min(i + 1, 3)); })) << i;
  }
  auto client = session("client");
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(server_->registry().findSession(ids[static_cast<std::size_t>(i)]) != nullptr, i >= 3) << i;
    EXPECT_EQ(request(client, ids[static_cast<std::size_t>(i)]), "target session not found");
  }
}

TEST_F(Relay, GaugesFollowSessionsAndPipesAndAreReadWithoutTheRegistryLock) {
  auto& registry = server_->registry();
  auto before = registry.gauges();
  auto delta = [&](std::uint64_t now, std::uint64_t was) { return static_cast<std::int64_t>(now - was); };

  // Many sessions that come and go, and one relay that ends.
  std::vector<Session> sessions;
  for (int i = 0; i < 40; ++i) sessions.push_back(session(i % 4 ? "agent" : "client"));
  auto relaying = pipe();
  auto ended = pipe();
  ended.c->sendClose(1000);
  EXPECT_TRUE(ended.a->waitClosed());
  for (std::size_t i = 0; i < sessions.size(); i += 2) sessions[i].peer->close();
  // 20 of the 40 are left, all agents, and the four of the pipes.
  ASSERT_TRUE(until([&] {
    auto g = registry.gauges();
    return delta(g.sessions[server::metrics::agent], before.sessions[server::metrics::agent]) == 20 + 2 &&
           delta(g.sessions[server::metrics::client], before.sessions[server::metrics::client]) == 0 + 2 &&
           delta(g.pipesRelaying, before.pipesRelaying) == 1 && delta(g.pipesWaiting, before.pipesWaiting) == 0;
  }));
  const auto locks = registry.lockAcquisitions();
  for (int i = 0; i < 10; ++i) (void)registry.gauges();
  EXPECT_EQ(registry.lockAcquisitions(), locks);
}

TEST_F(Relay, AWaitingPipeWhoseEndLeftWaitsNoMore) {
  auto& registry = server_->registry();
  auto waiting = [&] { return static_cast<std::int64_t>(registry.gauges().pipesWaiting); };
  const auto before = waiting();
  auto agent = session("agent");
  auto client = session("client");
  // Requests whose first end attaches and leaves, from either side.
  std::vector<std::unique_ptr<WsPeer>> ends;
  std::vector<std::string> pipeIds;
  for (int i = 0; i < 20; ++i) {
    client.peer->sendFrame(op::text, R"({"type":1,"payload":{"target":")" + agent.id + "\"}}");
    auto inited = command(*client.peer);
    command(*agent.peer);
    pipeIds.emplace_back(inited["payload"].as_object()["sessionId"].as_string());
  }
  // Requested, not yet attached: they wait.
  EXPECT_EQ(waiting() - before, 20);
  for (int i = 0; i < 20; ++i) {
    auto& by = i % 2 ? agent : client;
    ends.push_back(open("/ws/pipe/" + pipeIds[static_cast<std::size_t>(i)], {{"Session", by.id}}));
  }
  EXPECT_EQ(waiting() - before, 20);
  for (auto& e : ends) e->close();
  EXPECT_TRUE(until([&] { return waiting() == before; })) << waiting() - before;

  // An end that attaches again makes it wait again; the pair completes it.
  auto a = open("/ws/pipe/" + pipeIds[0], {{"Session", agent.id}});
  ASSERT_TRUE(until([&] { return waiting() == before + 1; }));
  auto c = open("/ws/pipe/" + pipeIds[0], {{"Session", client.id}});
  EXPECT_EQ(command(*client.peer)["type"].as_int64(), 3);
  EXPECT_EQ(waiting(), before);
}

}  // namespace
