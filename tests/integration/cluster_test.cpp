// Several server processes on one real redis-server: requests and attaches
// across nodes, and what happens when a node or Redis goes away.

#include "tests/integration/relay_fixture.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/runner.hpp"
#include "tests/support/tcp_proxy.hpp"
#include "tests/support/ws_peer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using relaytest::Session;
using testsupport::Bytes;
using testsupport::WsPeer;
namespace op = testsupport::op;
namespace json = boost::json;

constexpr const char* kSalt = "cluster-test-salt";

struct Node {
  std::string tag;
  unsigned short port = 0;
  unsigned short adminPort = 0;
  std::unique_ptr<testsupport::TempDir> dir;
  std::unique_ptr<testsupport::ServerProcess> process;
};

class Cluster : public ::testing::Test {
 protected:
  testsupport::RedisServer redis;
  std::vector<Node> nodes;
  std::string extraConf;  // more keys for every node's conf.json, each followed by a comma

  // A node that was not killed and did not refuse to start stops in order.
  void TearDown() override {
    for (auto& n : nodes) {
      if (n.process && n.process->wait(std::chrono::milliseconds(1)) == -2) {
        EXPECT_EQ(n.process->stop(SIGTERM), 0) << n.tag;
      }
    }
  }

  // `more`: further members of the "cluster" object, each after a comma.
  std::string conf(const std::string& tag, unsigned short port, const std::string& redisUrl, unsigned short adminPort,
                   const std::string& more = {}) const {
    std::string admin = adminPort ? R"("admin":{"listen":"127.0.0.1:)" + std::to_string(adminPort) + "\"}," : "";
    return "{" + admin + extraConf + R"("host":"127.0.0.1","port":")" + std::to_string(port) + R"(","salt":")" + kSalt +
           R"(","cluster":{"node":")" + tag + R"(","redis":")" + redisUrl + R"(","advertise":"127.0.0.1:)" +
           std::to_string(port) + "\"" + more + "}}";
  }

  // Starts a node (with an admin listener if asked; on `port` if given;
  // reaching Redis at `redisPort` if given, with `more` in its "cluster"
  // object); false when it exits instead of serving. A port chosen here was
  // free a moment ago but may be taken before the node binds it (by a
  // connection of another process): the node then says "listen failed:
  // Address already in use" and exits, and it is started again on other
  // ports.
  bool start(const std::string& tag, bool admin = false, unsigned short port = 0, unsigned short redisPort = 0,
             const std::string& more = {}) {
    std::string url = redisPort ? "redis://127.0.0.1:" + std::to_string(redisPort) : redis.url();
    for (int attempt = 1;; ++attempt) {
      Node n{tag, port ? port : testsupport::freePort(), admin ? testsupport::freePort() : (unsigned short)0,
             std::make_unique<testsupport::TempDir>(), nullptr};
      n.dir->write("conf.json", conf(tag, n.port, url, n.adminPort, more));
      n.process = std::make_unique<testsupport::ServerProcess>(n.dir->path());
      const bool ready = n.process->waitReady(n.port);
      const bool portTaken = !ready && port == 0 && n.process->wait() == 1 &&
                             n.process->out().find("listen failed: Address already in use") != std::string::npos;
      if (portTaken && attempt < 5) continue;
      nodes.push_back(std::move(n));
      return ready;
    }
  }

  void startThree() {
    for (const char* tag : {"n1", "n2", "n3"}) ASSERT_TRUE(start(tag)) << nodes.back().process->out();
  }

  std::unique_ptr<WsPeer> open(unsigned short port, const std::string& path, testsupport::Headers headers = {}) {
    return relaytest::openPeer(port, path, std::move(headers), kSalt);
  }
  static json::object command(WsPeer& peer) { return relaytest::readCommand(peer); }
  static std::string member(json::object& cmd, const char* name) {
    auto* v = cmd["payload"].as_object().if_contains(name);
    return v ? std::string(v->as_string()) : std::string();
  }
  Session session(const Node& n, const std::string& role) {
    return relaytest::openSession(n.port, "/ws/" + role, kSalt);
  }

  static void request(Session& client, const std::string& payload) {
    client.peer->sendFrame(op::text, R"({"type":1,"payload":)" + payload + "}");
  }

  // Sends a request until the answer is not "target session not found"
  // (the directory is written asynchronously), for at most `limit`.
  json::object requestUntilFound(Session& client, const std::string& target,
                                 std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    json::object reply;
    do {
      request(client, R"({"target":")" + target + "\"}");
      reply = command(*client.peer);
      if (reply["type"].as_int64() != 4) return reply;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return reply;
  }

  struct CrossPipe {
    Session agent, client;
    std::string pipeId;
    std::unique_ptr<WsPeer> a, c;
  };
  // Client on node `ci`, agent on node `ai`, both attaching through node `vi`.
  CrossPipe crossPipe(std::size_t ci, std::size_t ai, std::size_t vi) {
    CrossPipe p{session(nodes[ai], "agent"), session(nodes[ci], "client"), {}, nullptr, nullptr};
    auto inited = requestUntilFound(p.client, p.agent.id);
    EXPECT_EQ(inited["type"].as_int64(), 2) << json::serialize(inited);
    EXPECT_EQ(inited, command(*p.agent.peer));
    p.pipeId = member(inited, "sessionId");
    p.a = open(nodes[vi].port, "/ws/pipe/" + p.pipeId, {{"Session", p.agent.id}});
    p.c = open(nodes[vi].port, "/ws/pipe/" + p.pipeId, {{"Session", p.client.id}});
    auto ready = command(*p.client.peer);
    EXPECT_EQ(ready["type"].as_int64(), 3);
    EXPECT_EQ(member(ready, "sessionId"), p.pipeId);
    return p;
  }
};

TEST_F(Cluster, ClientOnOneNodeReachesAgentOnAnotherThroughAThird) {
  startThree();
  auto p = crossPipe(0, 2, 1);
  EXPECT_EQ(p.agent.id.substr(0, 2), "n3");
  EXPECT_EQ(p.client.id.substr(0, 2), "n1");
  EXPECT_EQ(p.pipeId.substr(0, 2), "n1");  // made by the client's node
  EXPECT_EQ(p.pipeId.size(), 16u);

  Bytes big(1 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13 + i / 7);
  Bytes kib(1024);
  for (std::size_t i = 0; i < kib.size(); ++i) kib[i] = static_cast<std::uint8_t>(i);
  for (auto& [from, to] : {std::pair{p.c.get(), p.a.get()}, std::pair{p.a.get(), p.c.get()}}) {
    for (int round = 0; round < 3; ++round) {
      ASSERT_FALSE(from->sendFrame(op::binary, kib));
      ASSERT_FALSE(from->sendFrame(op::binary, big));
      ASSERT_FALSE(from->sendFrame(op::text, "n" + std::to_string(round)));
    }
    for (int round = 0; round < 3; ++round) {
      auto f1 = to->readFrame(), f2 = to->readFrame(), f3 = to->readFrame();
      ASSERT_TRUE(f1 && f2 && f3);
      EXPECT_EQ(f1->payload, kib);
      EXPECT_EQ(f2->payload, big);
      EXPECT_EQ(f3->opcode, op::text);
      EXPECT_EQ(f3->text(), "n" + std::to_string(round));
    }
  }
  // A close goes through the hand-over like any other frame.
  p.c->sendClose(1000);
  auto answer = p.c->readFrame();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->closeCode(), 1000);
  EXPECT_TRUE(p.a->waitClosed());
}

TEST_F(Cluster, ErrorRepliesAsOnOneNode) {
  startThree();
  auto agent = session(nodes[2], "agent");
  auto client = session(nodes[0], "client");
  std::string own = R"({"type":0,"payload":{"sessionId":")" + client.id + "\"}}";
  struct Case {
    std::string payload;
    std::string error;
  } cases[] = {
      {R"({"note":"x"})", "target field is required"},
      {R"({"target":""})", "target session not found"},
      {R"({"target":"n3aaaaaaaaaaaaaa"})", "target session not found"},  // another node, no such session
      {R"({"target":"n1aaaaaaaaaaaaaa"})", "target session not found"},  // this node
      {R"({"target":"zzaaaaaaaaaaaaaa"})", "target session not found"},  // no such node
  };
  for (const auto& c : cases) {
    request(client, c.payload);
    auto reply = command(*client.peer);
    EXPECT_EQ(reply["type"].as_int64(), 4) << c.payload;
    EXPECT_EQ(member(reply, "error"), c.error) << c.payload;
    EXPECT_EQ(member(reply, "originalcmd"), own) << c.payload;
  }
  // Further keys are carried to the remote target too, in the same order of sends.
  auto inited = requestUntilFound(client, agent.id);
  ASSERT_EQ(inited["type"].as_int64(), 2);
  request(client, R"({"target":")" + agent.id + R"(","service":"ssh","sessionId":"mine"})");
  auto second = command(*client.peer);
  EXPECT_EQ(member(second, "service"), "ssh");
  EXPECT_EQ(member(second, "sessionId"), "mine");
  EXPECT_EQ(command(*agent.peer), inited);
  EXPECT_EQ(command(*agent.peer), second);
}

TEST_F(Cluster, NamesAreFoundFromAnyNodeAndFollowTheNewestClaim) {
  startThree();
  auto client = session(nodes[0], "client");
  auto named = [&](const Node& n) { return relaytest::openSession(n.port, "/ws/agent?name=printer-3", kSalt); };
  auto ask = [&] {
    request(client, R"({"target":"@printer-3"})");
    return command(*client.peer);
  };
  auto first = named(nodes[2]);
  auto reply = ask();
  ASSERT_EQ(reply["type"].as_int64(), 2) << json::serialize(reply);
  EXPECT_EQ(member(reply, "target"), "@printer-3");
  EXPECT_EQ(command(*first.peer), reply);
  // The agent comes back through another node: the name follows at once,
  // though the old session is still there.
  auto second = named(nodes[1]);
  reply = ask();
  ASSERT_EQ(reply["type"].as_int64(), 2);
  EXPECT_EQ(command(*second.peer), reply);
  // The newest ends: the name goes back to the one still asking.
  auto released = [&](const std::string& id) {
    for (int i = 0; i < 200 && redis.command({"ZSCORE", "ferry:name:printer-3", id}) != "(nil)"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  second.peer->sendClose(1000);
  second.peer->waitClosed();
  released(second.id);
  reply = ask();
  ASSERT_EQ(reply["type"].as_int64(), 2);
  EXPECT_EQ(command(*first.peer), reply);
  first.peer->sendClose(1000);
  first.peer->waitClosed();
  released(first.id);
  EXPECT_EQ(member(reply = ask(), "error"), "target session not found");
}

TEST_F(Cluster, ANameOwnedOnOneNodeIsRefusedToAnotherUserOnAnother) {
  extraConf = R"("users":{"alice":{"salt":"alice-salt-0123456789","names":["printer-*"],"reach":["*"]},
                          "bob":{"salt":"bob-salt-0123456789","names":["printer-*"],"reach":["*"]}},)";
  ASSERT_TRUE(start("n1"));
  ASSERT_TRUE(start("n2"));
  auto agent = [&](const Node& n, const std::string& user) {
    auto peer = std::make_unique<WsPeer>();
    EXPECT_FALSE(peer->connect("127.0.0.1", n.port));
    auto reply = peer->upgrade("/ws/agent?name=printer-3",
                               {{"Authorization", testsupport::authHeader(user + "-salt-0123456789", 0, user)}});
    EXPECT_TRUE(reply);
    return std::make_pair(std::move(peer), reply ? *reply : testsupport::HttpReply{});
  };
  auto [held, first] = agent(nodes[0], "alice");
  ASSERT_EQ(first.status, 101);
  // The claim carries its owner in Redis.
  std::string claims;
  for (int i = 0; i < 200 && (claims = redis.command({"ZRANGE", "ferry:name:printer-3", "0", "-1"})).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(claims.find(" alice"), std::string::npos) << claims;

  // Judged on the node where the claim arrives, with the owner from Redis.
  auto [refused, second] = agent(nodes[1], "bob");
  EXPECT_EQ(second.status, 403);
  EXPECT_EQ(second.body, "name held by another user");
  // Alice's agent coming back through the other node takes it over.
  auto [back, third] = agent(nodes[1], "alice");
  EXPECT_EQ(third.status, 101);
}

TEST_F(Cluster, UserPatternsReachSessionsOfAnotherNodeByTheUserTheirRecordCarries) {
  extraConf = R"("users":{"alice":{"salt":"alice-salt-0123456789","reach":["user:bob"]},
                          "dave":{"salt":"dave-salt-0123456789","reach":["user:carol"]},
                          "bob":{"salt":"bob-salt-0123456789"},
                          "carol":{"salt":"carol-salt-0123456789"}},)";
  ASSERT_TRUE(start("n1"));
  ASSERT_TRUE(start("n2"));
  // A command session in `user`'s name (none: the operator's key).
  auto as = [&](const Node& n, const std::string& role, const std::string& user) {
    auto peer = std::make_unique<WsPeer>();
    EXPECT_FALSE(peer->connect("127.0.0.1", n.port));
    const std::string salt = user.empty() ? kSalt : user + "-salt-0123456789";
    auto reply = peer->upgrade("/ws/" + role,
                               {{"Authorization", testsupport::authHeader(salt, 0, user.empty() ? "tester" : user)}});
    EXPECT_TRUE(reply && reply->status == 101) << user;
    Session s{std::move(peer), {}};
    auto first = command(*s.peer);
    s.id = member(first, "sessionId");
    return s;
  };
  auto bob = as(nodes[1], "agent", "bob");
  auto op = as(nodes[1], "agent", "");
  // The record carries the user the token named, and nothing for the operator's key.
  EXPECT_EQ(redis.command({"HGET", "ferry:live:n2", bob.id}), "agent bob");
  EXPECT_EQ(redis.command({"HGET", "ferry:live:n2", op.id}), "agent");

  auto alice = as(nodes[0], "client", "alice");
  auto dave = as(nodes[0], "client", "dave");
  // Bob's unnamed agent on the other node is any session of bob.
  auto inited = requestUntilFound(alice, bob.id);
  ASSERT_EQ(inited["type"].as_int64(), 2) << json::serialize(inited);
  EXPECT_EQ(command(*bob.peer), inited);

  // Refused targets are answered as missing ones, to the same originalcmd.
  struct Case {
    Session* client;
    Session* target;
  } refused[] = {
      {&dave, &bob},  // another user's session
      {&alice, &op},  // the operator's session belongs to no user
  };
  for (const auto& c : refused) {
    request(*c.client, R"({"target":")" + c.target->id + "\"}");
    auto reply = command(*c.client->peer);
    EXPECT_EQ(reply["type"].as_int64(), 4) << c.client->id << " -> " << c.target->id;
    EXPECT_EQ(member(reply, "error"), "target session not found");
    EXPECT_EQ(member(reply, "originalcmd"), R"({"type":0,"payload":{"sessionId":")" + c.client->id + "\"}}");
  }
  // Neither target heard of it: the next thing bob's agent hears is alice's next request.
  request(alice, R"({"target":")" + bob.id + "\"}");
  auto again = command(*alice.peer);
  ASSERT_EQ(again["type"].as_int64(), 2);
  EXPECT_EQ(command(*bob.peer), again);

  // An attach as bob's session in carol's name, on the pipe's node, is
  // refused as it is for a session of that node; the pipe stays whole.
  const std::string pipeId = member(inited, "sessionId");
  auto attach = [&](const std::string& user, const std::string& session) {
    auto peer = std::make_unique<WsPeer>();
    EXPECT_FALSE(peer->connect("127.0.0.1", nodes[0].port));
    auto reply = peer->upgrade(
        "/ws/pipe/" + pipeId,
        {{"Authorization", testsupport::authHeader(user + "-salt-0123456789", 0, user)}, {"Session", session}});
    EXPECT_TRUE(reply && reply->status == 101) << user;
    return peer;
  };
  auto stolen = attach("carol", bob.id);
  EXPECT_TRUE(stolen->waitClosed());
  auto a = attach("bob", bob.id);
  auto c = attach("alice", alice.id);
  EXPECT_EQ(command(*alice.peer)["type"].as_int64(), 3);
  ASSERT_FALSE(c->sendFrame(op::binary, "through"));
  auto got = a->readFrame();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text(), "through");
}

TEST_F(Cluster, AttachErrorsReachTheHeaderSessionOnItsNode) {
  startThree();
  auto agent = session(nodes[2], "agent");
  auto client = session(nodes[0], "client");
  auto inited = requestUntilFound(client, agent.id);
  command(*agent.peer);
  std::string pipeId = member(inited, "sessionId");

  struct Case {
    const char* name;
    std::string path;
    std::string sessionId;
    std::string error;  // to the agent, over its own node
  } cases[] = {
      {"no such pipe on its owner", "/ws/pipe/n1zzzzzzzzzzzzzz", agent.id, "pipe not found"},
      {"pipe of a gone node", "/ws/pipe/n7zzzzzzzzzzzzzz", agent.id, "pipe not found"},
  };
  for (const auto& c : cases) {
    auto peer = open(nodes[1].port, c.path, {{"Session", c.sessionId}});
    EXPECT_TRUE(peer->waitClosed()) << c.name;
    auto err = command(*agent.peer);
    EXPECT_EQ(err["type"].as_int64(), 4) << c.name;
    EXPECT_EQ(member(err, "error"), c.error) << c.name;
    EXPECT_FALSE(err["payload"].as_object().contains("originalcmd")) << c.name;
  }
  // A session that is neither end, on a third node, once the directory has it.
  auto other = session(nodes[1], "agent");
  auto listed = [&] { return redis.command({"HGET", "ferry:live:n2", other.id}) != "(nil)"; };
  for (int i = 0; i < 1000 && !listed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(listed());
  auto peer = open(nodes[2].port, "/ws/pipe/" + pipeId, {{"Session", other.id}});
  EXPECT_TRUE(peer->waitClosed());
  auto err = command(*other.peer);
  EXPECT_EQ(member(err, "error"), "not endpoint of current pipe");
  // The owner logged what it logs on one node.
  auto waitLogged = [&](Node& n, const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (n.process->out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  EXPECT_TRUE(waitLogged(nodes[0], "pipe not found"));
  EXPECT_TRUE(waitLogged(nodes[1], "pipe not found"));
}

TEST_F(Cluster, KilledNodeEndsItsPipesAndItsSessionsCountAsEnded) {
  startThree();
  auto p = crossPipe(0, 2, 1);  // the pipe is n1's; both ends reach it through n2
  auto q = crossPipe(1, 2, 2);  // n2's pipe, to the same agent
  ASSERT_EQ(nodes[0].process->stop(SIGKILL), -1);
  nodes[0].process.reset();
  // n1's pipe ends, for the end on another node too.
  EXPECT_TRUE(p.a->waitClosed());
  // The other nodes go on: n2's pipe relays, and new requests between them work.
  q.c->sendFrame(op::text, "still here");
  auto f = q.a->readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text(), "still here");
  auto client = session(nodes[1], "client");
  EXPECT_EQ(requestUntilFound(client, p.agent.id)["type"].as_int64(), 2);
  // Once n1's liveness key has run out, a request naming one of its sessions
  // is answered as for an ended session. The key would run out within 15 s;
  // the test makes it run out now.
  EXPECT_EQ(redis.command({"PEXPIRE", "ferry:node:n1", "1"}), "1");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  json::object reply;
  do {
    request(client, R"({"target":")" + p.client.id + "\"}");
    reply = command(*client.peer);
    if (reply["type"].as_int64() == 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(member(reply, "error"), "target session not found");
}

int countLines(const std::string& out, const std::string& text) {
  int n = 0;
  for (auto pos = out.find(text); pos != std::string::npos; pos = out.find(text, pos + 1)) ++n;
  return n;
}

// The value of one series on a node's /metrics; -1 when it is not there.
double metric(const Node& n, const std::string& series) {
  std::string text = testsupport::httpRequest(n.adminPort, "GET", "/metrics").body;
  for (auto pos = text.find(series + " "); pos != std::string::npos; pos = text.find(series + " ", pos + 1)) {
    if (pos == 0 || text[pos - 1] == '\n') return std::stod(text.substr(pos + series.size() + 1));
  }
  return -1;
}

TEST_F(Cluster, RedisDownKeepsLocalWorkAndComesBackEmpty) {
  ASSERT_TRUE(start("n1", true));
  ASSERT_TRUE(start("n2"));
  auto local = crossPipe(0, 0, 0);    // all on n1
  auto crossed = crossPipe(1, 0, 0);  // n2's pipe, attached through n1: both handed over
  auto remoteAgent = session(nodes[1], "agent");
  auto client = session(nodes[0], "client");
  ASSERT_EQ(requestUntilFound(client, remoteAgent.id)["type"].as_int64(), 2);
  command(*remoteAgent.peer);

  // What went between the nodes: connect_inited to the agent on n2, and
  // from n2 to the agent here; the two attaches to n2's pipe.
  EXPECT_EQ(metric(nodes[0], "ferry_cluster_redis_up"), 1);
  EXPECT_GE(metric(nodes[0], R"(ferry_cluster_remote_commands_total{direction="sent"})"), 1);
  EXPECT_GE(metric(nodes[0], R"(ferry_cluster_remote_commands_total{direction="received"})"), 1);
  EXPECT_EQ(metric(nodes[0], "ferry_cluster_handovers_total"), 2);

  auto readyz = [&] { return testsupport::httpRequest(nodes[0].adminPort, "GET", "/readyz").status; };
  EXPECT_EQ(readyz(), 200);
  redis.stop();
  // Still ready while Redis is away (it serves its own sessions); the
  // metrics show the link down.
  for (int i = 0; i < 500 && metric(nodes[0], "ferry_cluster_redis_up") != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(metric(nodes[0], "ferry_cluster_redis_up"), 0);
  EXPECT_EQ(readyz(), 200);
  // What is local goes on: the running pipe and a same-node request.
  local.c->sendFrame(op::text, "during the outage");
  auto f = local.a->readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text(), "during the outage");
  auto sameNodeAgent = session(nodes[0], "agent");
  request(client, R"({"target":")" + sameNodeAgent.id + "\"}");
  EXPECT_EQ(command(*client.peer)["type"].as_int64(), 2);
  // What needs Redis fails as not found, logged once per outage.
  for (int i = 0; i < 20; ++i) {
    request(client, R"({"target":")" + remoteAgent.id + "\"}");
    auto reply = command(*client.peer);
    EXPECT_EQ(member(reply, "error"), "target session not found");
  }
  // Log lines are written by the logger's own writer: give it a moment.
  auto logged = [&](Node& n, int count) {
    for (int i = 0; i < 200 && countLines(n.process->out(), "redis unreachable") < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return countLines(n.process->out(), "redis unreachable");
  };
  EXPECT_EQ(logged(nodes[0], 1), 1) << nodes[0].process->out();

  // Back, empty: every node registers its live sessions again within 5 s.
  ASSERT_TRUE(redis.start());
  auto back = std::chrono::steady_clock::now();
  auto reply = requestUntilFound(client, remoteAgent.id, std::chrono::seconds(5));
  EXPECT_EQ(reply["type"].as_int64(), 2) << json::serialize(reply);
  EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::seconds(5));
  EXPECT_EQ(command(*remoteAgent.peer), reply);
  EXPECT_EQ(readyz(), 200);
  EXPECT_EQ(metric(nodes[0], "ferry_cluster_redis_up"), 1);
  for (auto& n : nodes) {
    EXPECT_EQ(logged(n, 1), 1) << n.tag;
    EXPECT_NE(n.process->wait(std::chrono::milliseconds(1)), 0);  // still running
  }
}

// Redis cut off from one node without a word (no reset, no close): that
// node's requests that need Redis fail within the reply deadline, an attach
// it would hand over is refused at once, the link shows down and the outage
// is logged once; after the heal all is as before.
TEST_F(Cluster, SilentRedisPartitionFailsWithinTheDeadline) {
  testsupport::TcpProxy cut(redis.port());
  ASSERT_TRUE(start("n1", true, 0, cut.port(), R"(,"redisTimeoutMs":300)"));
  ASSERT_TRUE(start("n2"));
  auto remoteAgent = session(nodes[1], "agent");
  auto client = session(nodes[0], "client");
  ASSERT_EQ(requestUntilFound(client, remoteAgent.id)["type"].as_int64(), 2);
  command(*remoteAgent.peer);
  auto remotePipe = crossPipe(1, 1, 1);  // n2's own pipe
  EXPECT_EQ(metric(nodes[0], "ferry_cluster_redis_up"), 1);

  cut.blackhole(true);
  auto t0 = std::chrono::steady_clock::now();
  request(client, R"({"target":")" + remoteAgent.id + "\"}");
  auto first = command(*client.peer);
  EXPECT_EQ(member(first, "error"), "target session not found");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  for (int i = 0; i < 500 && metric(nodes[0], "ferry_cluster_redis_up") != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(metric(nodes[0], "ferry_cluster_redis_up"), 0);
  EXPECT_EQ(testsupport::httpRequest(nodes[0].adminPort, "GET", "/readyz").status, 200);
  for (int i = 0; i < 5; ++i) {  // while down, at once
    request(client, R"({"target":")" + remoteAgent.id + "\"}");
    auto reply = command(*client.peer);
    EXPECT_EQ(member(reply, "error"), "target session not found");
  }
  // An attach to another node's pipe: where that node is can't be asked.
  auto attach = open(nodes[0].port, "/ws/pipe/" + remotePipe.pipeId, {{"Session", remotePipe.agent.id}});
  auto closing = attach->readFrame();
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->closeCode(), 1011);
  EXPECT_EQ(closing->closeReason(), "owner unreachable");
  // The pipe on n2 is unhurt.
  remotePipe.c->sendFrame(op::text, "on n2");
  auto f = remotePipe.a->readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text(), "on n2");

  cut.blackhole(false);
  auto reply = requestUntilFound(client, remoteAgent.id);
  EXPECT_EQ(reply["type"].as_int64(), 2) << json::serialize(reply);
  EXPECT_EQ(command(*remoteAgent.peer), reply);
  EXPECT_EQ(metric(nodes[0], "ferry_cluster_redis_up"), 1);
  std::string out;
  for (int i = 0; i < 200 && countLines(out = nodes[0].process->out(), "redis connected") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(countLines(out, "redis unreachable: no reply within 300 ms"), 1) << out;
  EXPECT_EQ(countLines(out, "redis unreachable"), 1) << out;
}

// Commands published while a node was cut off from Redis never reach its
// sessions after the heal: the agent's next command is the next request's.
TEST_F(Cluster, NothingLateAfterAPartitionHeals) {
  testsupport::TcpProxy cut(redis.port());
  ASSERT_TRUE(start("n1", true, 0, cut.port(), R"(,"redisTimeoutMs":300)"));
  ASSERT_TRUE(start("n2", true));
  auto agent = session(nodes[0], "agent");
  auto client = session(nodes[1], "client");
  ASSERT_EQ(requestUntilFound(client, agent.id)["type"].as_int64(), 2);
  command(*agent.peer);

  cut.blackhole(true);
  for (int i = 0; i < 500 && metric(nodes[0], "ferry_cluster_redis_up") != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(metric(nodes[0], "ferry_cluster_redis_up"), 0);
  // n1's lease has not run out: n2 still takes it for alive and sends.
  request(client, R"({"target":")" + agent.id + "\"}");
  auto lost = command(*client.peer);
  EXPECT_EQ(lost["type"].as_int64(), 2) << json::serialize(lost);

  cut.blackhole(false);
  for (int i = 0; i < 500 && metric(nodes[0], "ferry_cluster_redis_up") != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto fresh = requestUntilFound(client, agent.id);
  ASSERT_EQ(fresh["type"].as_int64(), 2);
  EXPECT_EQ(command(*agent.peer), fresh);
}

// A node cut off from Redis for longer than its lease (made short here)
// stops serving as a member: its command sessions are closed 1012 "service
// restart", new ones too, and it is not ready; the others answer requests
// for its sessions "target session not found" at once. After the heal it
// takes sessions again.
TEST_F(Cluster, NodeWithoutItsLeaseClosesItsSessions) {
  testsupport::TcpProxy cut(redis.port());
  ASSERT_TRUE(start("n1", true, 0, cut.port(), R"(,"redisTimeoutMs":200,"leaseMs":1500,"leaseRefreshMs":250)"));
  ASSERT_TRUE(start("n2"));
  auto agent = session(nodes[0], "agent");
  auto client = session(nodes[1], "client");
  ASSERT_EQ(requestUntilFound(client, agent.id)["type"].as_int64(), 2);
  command(*agent.peer);
  auto readyz = [&] { return testsupport::httpRequest(nodes[0].adminPort, "GET", "/readyz").status; };
  EXPECT_EQ(readyz(), 200);

  cut.blackhole(true);
  testsupport::Frame closing;
  for (;;) {  // the agent's close comes when the lease has run out
    auto f = agent.peer->readFrame();
    ASSERT_TRUE(f);
    if (f->opcode == op::close) {
      closing = *f;
      break;
    }
  }
  EXPECT_EQ(closing.closeCode(), 1012);
  EXPECT_EQ(closing.closeReason(), "service restart");
  EXPECT_EQ(readyz(), 503);
  // A new command session on n1 is closed the same way.
  auto late = open(nodes[0].port, "/ws/agent");
  for (;;) {
    auto f = late->readFrame();
    ASSERT_TRUE(f);
    if (f->opcode != op::close) continue;
    EXPECT_EQ(f->closeCode(), 1012);
    break;
  }
  // n1 gives up a little before Redis drops its key (it counts from when it
  // sent the last refresh); once the key is gone, n2 knows its sessions are.
  for (int i = 0; i < 500 && redis.command({"EXISTS", "ferry:node:n1"}) != "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  request(client, R"({"target":")" + agent.id + "\"}");
  auto reply = command(*client.peer);
  EXPECT_EQ(member(reply, "error"), "target session not found");

  cut.blackhole(false);
  for (int i = 0; i < 500 && readyz() != 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(readyz(), 200);
  auto again = session(nodes[0], "agent");
  auto found = requestUntilFound(client, again.id);
  EXPECT_EQ(found["type"].as_int64(), 2) << json::serialize(found);
  EXPECT_EQ(command(*again.peer), found);
  std::string out = nodes[0].process->out();
  EXPECT_EQ(countLines(out, "cluster lease lost"), 1) << out;
}

TEST_F(Cluster, ANodeThatCannotListenLeavesItsTagFree) {
  // A port bound by another socket (not listening, so nothing hangs on it).
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_FALSE(start("n1", false, taken.local_endpoint().port()));
  EXPECT_EQ(nodes.back().process->wait(), 1);
  EXPECT_NE(nodes.back().process->out().find("listen failed"), std::string::npos) << nodes.back().process->out();
  EXPECT_EQ(redis.command({"EXISTS", "ferry:node:n1"}), "0");
  // Started again elsewhere at once, it serves.
  EXPECT_TRUE(start("n1")) << nodes.back().process->out();
}

TEST_F(Cluster, TagAlreadyAliveRefusesToStart) {
  ASSERT_TRUE(start("n1"));
  EXPECT_FALSE(start("n1"));
  EXPECT_EQ(nodes.back().process->wait(), 1);
  std::string out = nodes.back().process->out();  // complete: the process has ended
  EXPECT_NE(out.find("node n1 is alive already"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// A node killed with SIGKILL leaves its liveness key behind for up to 15 s.
// Started again with the same tag at the same address, it takes the tag at
// once, as nothing answers there; at another address, or while the first
// run still answers, it is refused.
TEST_F(Cluster, RestartedNodeTakesItsTagBack) {
  ASSERT_TRUE(start("n1"));
  ASSERT_TRUE(start("n2"));
  const unsigned short port = nodes[0].port;
  // The first run answers at that address: refused (the first run's
  // "/hello" answers, so only the exit tells).
  {
    testsupport::TempDir dir;
    dir.write("conf.json", conf("n1", port, redis.url(), 0));
    testsupport::ServerProcess again(dir.path());
    EXPECT_EQ(again.wait(), 1);
    EXPECT_NE(again.out().find("node n1 is alive already"), std::string::npos) << again.out();
  }

  EXPECT_EQ(nodes[0].process->stop(SIGKILL), -1);
  // Another address while the key lives: refused as before.
  EXPECT_FALSE(start("n1"));
  EXPECT_EQ(nodes.back().process->wait(), 1);
  EXPECT_NE(nodes.back().process->out().find("node n1 is alive already"), std::string::npos)
      << nodes.back().process->out();
  // The same address: taken at once, well within the key's 15 s.
  auto restart = std::chrono::steady_clock::now();
  ASSERT_TRUE(start("n1", false, port)) << nodes.back().process->out();
  EXPECT_LT(std::chrono::steady_clock::now() - restart, std::chrono::seconds(5));
  // And it is n1 for the others: a client on n2 reaches an agent on it.
  auto agent = session(nodes.back(), "agent");
  EXPECT_EQ(agent.id.substr(0, 2), "n1");
  auto client = session(nodes[1], "client");
  auto inited = requestUntilFound(client, agent.id);
  EXPECT_EQ(inited["type"].as_int64(), 2) << json::serialize(inited);
  EXPECT_EQ(command(*agent.peer), inited);
}

}  // namespace
