// Faults, floods and limits: peers that die mid-message, stop reading or
// send too much, and the server's limits as settings. The server must end
// what the fault touches, give every descriptor back and keep serving.

#include "server/metrics.hpp"
#include "server/registry.hpp"
#include "tests/integration/relay_fixture.hpp"

#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

namespace {

using namespace relaytest;
using namespace std::chrono_literals;

long rssKiB() {
  std::string status = testsupport::readFile("/proc/self/status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

// Waits until the process holds `expected` descriptors again.
bool fdsReturnTo(int expected) {
  for (int i = 0; i < 300; ++i) {
    if (testsupport::openFds() <= expected) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(Relay, DeadPeersEndTheRelayAndGiveBackEveryDescriptor) {
  enum class Fault { finMidMessage, resetMidMessage, halfClose };
  for (Fault fault : {Fault::finMidMessage, Fault::resetMidMessage, Fault::halfClose}) {
    int before = testsupport::openFds();
    {
      auto p = pipe();
      if (fault != Fault::halfClose) {
        auto frame = testsupport::encodeFrame(op::binary, std::string(1000, 'x'));
        frame.resize(frame.size() / 2);  // killed in the middle of a message
        p.c->sendRaw(frame);
      }
      if (fault == Fault::resetMidMessage) {
        ::linger l{1, 0};
        ::setsockopt(p.c->socket().native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        p.c->close();
      } else {
        p.c->shutdownSend();
      }
      EXPECT_TRUE(p.a->waitClosed()) << int(fault);
      p.agent.peer->close();
      p.client.peer->close();
      p.a->close();
      p.c->close();
    }
    EXPECT_TRUE(fdsReturnTo(before)) << int(fault) << ": " << testsupport::openFds() << " > " << before;
    std::printf("fault %d: descriptors before %d, after %d\n", int(fault), before, testsupport::openFds());
    EXPECT_EQ(testsupport::httpRequest(port_, "GET", "/hello").status, 200);
  }
}

TEST_F(Relay, AReaderThatStopsSlowsTheSenderAndLosesNothing) {
  auto p = pipe();
  constexpr int kMessages = 400;
  constexpr std::size_t kSize = 64 * 1024;
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) {
      Bytes m(kSize, static_cast<std::uint8_t>(i));
      if (p.c->sendFrame(op::binary, m)) return;
      ++sent;
    }
  });
  long rssBefore = rssKiB();
  std::this_thread::sleep_for(500ms);
  // With nobody reading, the sender is held back by flow control: the server
  // buffers at most one message per direction, never the whole stream.
  EXPECT_LT(sent.load(), kMessages);
  std::printf("reader stopped: %d of %d messages sent, RSS +%ld KiB\n", sent.load(), kMessages, rssKiB() - rssBefore);
  for (int i = 0; i < kMessages; ++i) {
    auto f = p.a->readFrame();
    ASSERT_TRUE(f) << i << ": " << f.error().message();
    ASSERT_EQ(f->payload.size(), kSize) << i;
    ASSERT_EQ(f->payload.front(), static_cast<std::uint8_t>(i)) << i;
  }
  sender.join();
}

TEST_F(Relay, PingFloodFromAPeerThatNeverReadsLeavesOtherPipesAlone) {
  auto flooded = pipe();
  auto other = pipe();
  std::atomic<int> pings{0};
  long rssBefore = rssKiB();
  std::thread flood([&] {
    flooded.c->socket().non_blocking(true);
    auto ping = testsupport::encodeFrame(op::ping, std::string(125, 'p'));
    // Up to 100,000 pings, until the server stops taking them for two seconds.
    int blockedMs = 0;
    while (pings < 100000 && blockedMs < 2000) {
      boost::system::error_code ec;
      flooded.c->socket().write_some(boost::asio::buffer(ping), ec);
      if (ec == boost::asio::error::would_block) {
        std::this_thread::sleep_for(1ms);
        ++blockedMs;
      } else if (ec) {
        break;
      } else {
        ++pings;
        blockedMs = 0;
      }
    }
  });
  for (int i = 0; i < 50; ++i) {
    other.c->sendFrame(op::text, "m" + std::to_string(i));
    auto f = other.a->readFrame();
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(f->text(), "m" + std::to_string(i));
  }
  flood.join();
  std::printf("ping flood: %d pings written, RSS +%ld KiB\n", pings.load(), rssKiB() - rssBefore);
}

class LimitedRelay : public Relay {
 protected:
  LimitedRelay() {
    limits.commandMessageMax = 1000;
    limits.pipeMessageMax = 5000;
  }
};

TEST_F(LimitedRelay, OversizedMessagesEndTheirConnection) {
  auto s = session("client");
  s.peer->sendFrame(op::text, R"({"type":0,"payload":{"x":")" + std::string(990, 'x') + "\"}}");
  auto closing = s.peer->readFrame();  // told why, then closed
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->opcode, op::close);
  EXPECT_EQ(closing->closeCode(), 1009);
  EXPECT_TRUE(s.peer->waitClosed());

  auto p = pipe();
  p.c->sendFrame(op::binary, std::string(5000, 'a'));
  auto f = p.a->readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload.size(), 5000u);
  testsupport::FrameOptions first;
  first.fin = false;
  p.c->sendFrame(op::binary, std::string(3000, 'b'), first);  // the limit counts every fragment
  p.c->sendFrame(op::continuation, std::string(3000, 'b'));
  EXPECT_TRUE(p.a->waitClosed());
  EXPECT_TRUE(p.c->waitClosed());
}

class FragmentLimitedRelay : public Relay {
 protected:
  FragmentLimitedRelay() { limits.pipeFragmentedMax = 10000; }
};

// Only fragmented messages are held whole, so only they are limited.
TEST_F(FragmentLimitedRelay, OnlyJoinedMessagesAreLimited) {
  auto p = pipe();
  Bytes large(100000, 7);
  p.c->sendFrame(op::binary, large);
  auto f = p.a->readFrame();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->payload == large);

  testsupport::FrameOptions first;
  first.fin = false;
  for (int part = 0; part < 3; ++part)
    p.c->sendFrame(part == 0 ? op::text : op::continuation, std::string(3000, 'a' + part),
                   part < 2 ? first : testsupport::FrameOptions{});
  auto joined = p.a->readFrame();
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->text(), std::string(3000, 'a') + std::string(3000, 'b') + std::string(3000, 'c'));

  p.c->sendFrame(op::binary, std::string(6000, 'x'), first);
  p.c->sendFrame(op::continuation, std::string(6000, 'y'));
  EXPECT_TRUE(p.a->waitClosed());
  EXPECT_TRUE(p.c->waitClosed());
}

// Pipes whose second end never comes are ended at the attach deadline
// (limits.pipeAttachSeconds), short here.
class AttachDeadline : public Relay {
 protected:
  AttachDeadline() { limits.pipeAttachSeconds = 1; }

  std::string request(Session& client, const Session& target) {
    client.peer->sendFrame(op::text, R"({"type":1,"payload":{"target":")" + target.id + "\"}}");
    auto inited = command(*client.peer);
    return std::string(inited["payload"].as_object()["sessionId"].as_string());
  }
};

TEST_F(AttachDeadline, APipeNotCompleteInTimeIsEndedAndOneCompleteInTimeRelaysOn) {
  const auto abandonedBefore = server::metrics::sum().pipesAbandoned;
  auto agent = session("agent");
  auto client = session("client");
  auto nextInited = [&] { command(*agent.peer); };
  // One the agent attaches alone, one nobody attaches, one complete.
  const std::string alone = request(client, agent);
  nextInited();
  const std::string nobody = request(client, agent);
  nextInited();
  const std::string done = request(client, agent);
  nextInited();
  auto a = open("/ws/pipe/" + alone, {{"Session", agent.id}});
  auto da = open("/ws/pipe/" + done, {{"Session", agent.id}});
  auto dc = open("/ws/pipe/" + done, {{"Session", client.id}});
  EXPECT_EQ(command(*client.peer)["type"].as_int64(), 3);

  // The end that waited alone is closed, without a close frame.
  EXPECT_TRUE(a->waitClosed());
  auto& registry = server_->registry();
  for (int i = 0; i < 200 && !registry.pipeState(nobody)->ended; ++i) std::this_thread::sleep_for(10ms);
  auto aloneState = registry.pipeState(alone);
  auto nobodyState = registry.pipeState(nobody);
  ASSERT_TRUE(aloneState && nobodyState);
  EXPECT_TRUE(aloneState->ended);
  EXPECT_FALSE(aloneState->srcAttached || aloneState->dstAttached);
  EXPECT_TRUE(nobodyState->ended);
  EXPECT_FALSE(registry.pipeState(done)->ended);
  EXPECT_EQ(server::metrics::sum().pipesAbandoned - abandonedBefore, 2u);
  auto gauges = registry.gauges();
  EXPECT_EQ(gauges.pipesWaiting, 0u);
  EXPECT_EQ(gauges.pipesRelaying, 1u);

  // Ended pipes take no attach, from either end.
  for (const auto& [pipeId, s] : {std::pair{alone, &client}, std::pair{nobody, &agent}}) {
    SCOPED_TRACE(pipeId);
    auto late = open("/ws/pipe/" + pipeId, {{"Session", s->id}});
    auto refused = command(*s->peer);
    EXPECT_EQ(refused["type"].as_int64(), 4);
    EXPECT_EQ(refused["payload"].as_object()["error"].as_string(), "not endpoint of current pipe");
    EXPECT_TRUE(late->waitClosed());
  }

  // The pair that completed in time relays on, past its deadline.
  da->sendFrame(op::binary, "still here");
  auto f = dc->readFrame();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->text(), "still here");
  dc->sendFrame(op::text, "and back");
  f = da->readFrame();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->text(), "and back");
}

// A peer that pings while it waits for the other end is answered; the
// pings are taken off without touching what it sends, which the relay
// delivers once the pair is complete, and a ping behind such data is
// answered then.
TEST_F(Relay, AWaitingEndsPingIsAnsweredAndItsDataWaitsForTheRelay) {
  auto agent = session("agent");
  auto client = session("client");
  client.peer->sendFrame(op::text, R"({"type":1,"payload":{"target":")" + agent.id + "\"}}");
  const std::string pipeId(command(*client.peer)["payload"].as_object()["sessionId"].as_string());
  command(*agent.peer);
  auto a = open("/ws/pipe/" + pipeId, {{"Session", agent.id}});
  for (const std::string& data : std::vector<std::string>{"", "are you there?", std::string(125, 'p')}) {
    a->sendFrame(op::ping, data);
    auto pong = a->readFrame();
    ASSERT_TRUE(pong) << pong.error().message();
    EXPECT_EQ(pong->opcode, op::pong);
    EXPECT_EQ(pong->text(), data);
  }
  a->sendFrame(op::pong, "unasked");  // taken and dropped
  a->sendFrame(op::binary, "early");
  a->sendFrame(op::ping, "behind the data");
  auto c = open("/ws/pipe/" + pipeId, {{"Session", client.id}});
  EXPECT_EQ(command(*client.peer)["type"].as_int64(), 3);
  auto f = c->readFrame();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->opcode, op::binary);
  EXPECT_EQ(f->text(), "early");
  auto pong = a->readFrame();
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(pong->opcode, op::pong);
  EXPECT_EQ(pong->text(), "behind the data");
  c->sendFrame(op::text, "back");
  f = a->readFrame();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->text(), "back");
}

TEST_F(Relay, RefusedUpgradeAndPipelinedRequestAreJudgedApart) {
  std::string auth = testsupport::authHeader(kSalt);
  std::string refused = "POST /ws/agent HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth +
                        "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nContent-Length: 0\r\n\r\n";
  std::string second =
      "GET /ws/agent HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  std::string out = testsupport::rawExchange(port_, refused + second, 2s);
  EXPECT_EQ(out.rfind("HTTP/1.1 405", 0), 0u) << out;
  EXPECT_NE(out.find("HTTP/1.1 401"), std::string::npos) << out;
  EXPECT_EQ(out.find("101 Switching"), std::string::npos) << out;

  // Data sent before the 101 reply: the upgrade is refused by closing.
  std::string early = "GET /ws/agent HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth +
                      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\nEARLY";
  EXPECT_EQ(testsupport::rawExchange(port_, early, 2s), "");
}

TEST(Exhaustion, SlowHeadersAndHeaderBombs) {
  testsupport::LocalServer p([](unsigned short port) {
    return "{\"host\":\"127.0.0.1\",\"port\":\"" + std::to_string(port) +
           "\",\"salt\":\"s\",\"limits\":{\"headerTimeoutSeconds\":1}}";
  });
  ASSERT_TRUE(p.waitReady());

  // A header that never ends is cut off at the limit (the server closes:
  // the exchange ends with nothing sent back, long before its own 30 s),
  // and "/hello" keeps answering meanwhile.
  std::string slowReply = "unset";
  bool closedByServer = false;
  std::thread slow(
      [&] { slowReply = testsupport::rawExchange(p.port, "GET /hello HTTP/1.1\r\nX-Slow: 1", 30s, &closedByServer); });
  EXPECT_EQ(testsupport::httpRequest(p.port, "GET", "/hello").status, 200);
  slow.join();
  EXPECT_TRUE(closedByServer);
  EXPECT_EQ(slowReply, "");

  std::string manyFields = "GET /hello HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 5000; ++i) manyFields += "X-Field-" + std::to_string(i) + ": value\r\n";
  std::string bigField = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n";
  for (const auto& bomb : {manyFields, bigField}) {
    std::string out = testsupport::rawExchange(p.port, bomb + "\r\n", 3s);
    EXPECT_EQ(out.rfind("HTTP/1.1 431", 0), 0u) << out.substr(0, 100);
  }
  EXPECT_EQ(testsupport::httpRequest(p.port, "GET", "/hello").status, 200);
  EXPECT_EQ(p.stop(SIGTERM), 0);
}

TEST(Exhaustion, OutOfDescriptorsTheServerWaitsAndRecovers) {
  testsupport::LocalServer p(
      [](unsigned short port) {
        return "{\"host\":\"127.0.0.1\",\"port\":\"" + std::to_string(port) + "\",\"salt\":\"s\"}";
      },
      64);
  ASSERT_TRUE(p.waitReady()) << p.out() << p.err();

  testsupport::HeldConnections held(p.port, 100);
  // Out of descriptors once the accept loop says so (it writes that line itself, at once).
  for (int i = 0; i < 1000 && p.err().find("Accept error") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(p.err().find("Accept error"), std::string::npos) << p.err();
  double cpuBefore = testsupport::cpuSeconds(p.pid());
  std::this_thread::sleep_for(1s);
  double cpuUsed = testsupport::cpuSeconds(p.pid()) - cpuBefore;
  EXPECT_LT(cpuUsed, 0.5) << "the accept loop spins while out of descriptors";

  held.release();  // the server serves again as soon as connections close
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    served = testsupport::httpRequest(p.port, "GET", "/hello").status == 200;
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(p.stop(SIGTERM), 0);
}

long processRssKiB(pid_t pid) {
  std::string status = testsupport::readFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

// A burst of connections that each hold a large part of a request header
// grows every I/O thread's heap; once they are gone and the server is
// quiet, that memory goes back to the system instead of staying resident.
TEST(Exhaustion, MemoryOfABurstIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory by design";
#endif
  constexpr int kConnections = 1500;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 8192);
  ::setrlimit(RLIMIT_NOFILE, &rl);  // before the server starts, so that it inherits it
  if (rl.rlim_cur < 2 * kConnections) GTEST_SKIP() << "descriptor limit " << rl.rlim_cur << " too low";
  testsupport::LocalServer p([](unsigned short port) {
    return "{\"host\":\"127.0.0.1\",\"port\":\"" + std::to_string(port) + "\",\"salt\":\"s\"}";
  });
  ASSERT_TRUE(p.waitReady()) << p.out() << p.err();
  long base = processRssKiB(p.pid());
  const std::string partial = "GET /hello HTTP/1.1\r\nX-Long: " + std::string(60000, 'a');
  for (int round = 0; round < 2; ++round) {
    long peak = 0;
    {
      testsupport::HeldConnections held(p.port, kConnections, partial);
      for (int i = 0; i < 50; ++i, std::this_thread::sleep_for(20ms)) peak = std::max(peak, processRssKiB(p.pid()));
    }
    ASSERT_GT(peak - base, 40 * 1024) << "the burst did not grow the server";
    long after = peak;
    for (int i = 0; i < 100 && after > base + (peak - base) / 4; ++i, std::this_thread::sleep_for(100ms))
      after = processRssKiB(p.pid());
    std::printf("burst %d: resident %ld MiB before, %ld MiB at the peak, %ld MiB after\n", round, base / 1024,
                peak / 1024, after / 1024);
    EXPECT_LE(after, base + (peak - base) / 4) << "round " << round;
  }
  EXPECT_EQ(testsupport::httpRequest(p.port, "GET", "/hello").status, 200);
  EXPECT_EQ(p.stop(SIGTERM), 0);
}

}  // namespace

namespace {

class ProcessRelay : public Relay {
 protected:
  ProcessRelay() {
    // Raised before the server starts, so that it inherits the limit too.
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    useProcess = true;
  }
};

// Many pipes relaying while peers disconnect at random: no crash, nothing
// corrupted, lost or reordered among what is delivered, every descriptor back.
TEST_F(ProcessRelay, ManyPipesWithRandomDisconnects) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Each test peer holds its own io_context (three descriptors beside its
  // socket): sixteen descriptors per pipe on this side.
  constexpr int kPipes = 1000, kThreads = 8, kMessages = 6;
  if (rl.rlim_cur < 17 * kPipes) GTEST_SKIP() << "descriptor limit " << rl.rlim_cur << " too low";
  int before = testsupport::openFds(process_->pid());
  {
    std::vector<PipeEnds> pipes;
    pipes.reserve(kPipes);
    for (int i = 0; i < kPipes; ++i) pipes.push_back(pipe());
    std::atomic<int> corrupt{0}, delivered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(t);
        for (int i = t; i < kPipes; i += kThreads) {
          auto& p = pipes[i];
          int cut = static_cast<int>(rng() % (kMessages + 3));  // past kMessages: no disconnect
          for (int m = 0; m < kMessages; ++m) {
            if (m == cut) {
              if (rng() % 2) {
                ::linger l{1, 0};
                ::setsockopt(p.c->socket().native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
              }
              p.c->close();
              break;
            }
            std::string msg = std::to_string(i) + ":" + std::to_string(m) + ":" + std::string(m * 100, 'a' + m);
            p.c->sendFrame(op::binary, msg);
          }
          // What arrives is a prefix of what was sent, each message intact.
          for (int m = 0; m < kMessages; ++m) {
            auto f = p.a->readFrame();
            if (!f) break;
            std::string expected = std::to_string(i) + ":" + std::to_string(m) + ":" + std::string(m * 100, 'a' + m);
            if (f->text() != expected) ++corrupt;
            ++delivered;
          }
          p.a->close();
          p.c->close();
          p.agent.peer->close();
          p.client.peer->close();
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(corrupt.load(), 0);
    EXPECT_GT(delivered.load(), 0);
  }
  bool back = false;
  for (int i = 0; i < 300 && !back; ++i, std::this_thread::sleep_for(10ms))
    back = testsupport::openFds(process_->pid()) <= before;
  EXPECT_TRUE(back) << testsupport::openFds(process_->pid()) << " > " << before;
  std::printf("server descriptors before %d, after %d pipes: %d\n", before, kPipes,
              testsupport::openFds(process_->pid()));
  EXPECT_EQ(testsupport::httpRequest(port_, "GET", "/hello").status, 200);
}

}  // namespace

namespace {

// A pipe connection attached alone keeps waiting for the other end; when its
// own peer leaves meanwhile, the server closes it and gives the descriptor
// back, without reading what it sent: that still reaches the other end, in
// order, when the pipe completes.
TEST_F(ProcessRelay, AnAttachedEndWhosePeerLeavesIsClosedWhileItWaits) {
  const pid_t server = process_->pid();
  auto agent = session("agent");
  auto client = session("client");
  auto request = [&] {
    client.peer->sendFrame(op::text, R"({"type":1,"payload":{"target":")" + agent.id + "\"}}");
    auto inited = command(*client.peer);
    command(*agent.peer);
    return std::string(inited["payload"].as_object()["sessionId"].as_string());
  };
  auto serverFdsReturnTo = [&](int expected) {
    for (int i = 0; i < 500; ++i) {
      if (testsupport::openFds(server) <= expected) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  const int before = testsupport::openFds(server);

  // How the peer leaves: a plain close, a reset, or a close after sending
  // data that nobody reads (then only the once-a-second look finds it).
  enum class Leave { fin, reset, finAfterData };
  constexpr int kEach = 20;
  std::vector<std::unique_ptr<WsPeer>> ends;
  for (Leave leave : {Leave::fin, Leave::reset, Leave::finAfterData}) {
    for (int i = 0; i < kEach; ++i) {
      auto end = open("/ws/pipe/" + request(), {{"Session", agent.id}});
      if (leave == Leave::finAfterData) end->sendFrame(op::binary, std::string(100, 'd'));
      ends.push_back(std::move(end));
    }
    std::this_thread::sleep_for(100ms);
    const int waiting = testsupport::openFds(server);
    EXPECT_GE(waiting, before + kEach) << int(leave);
    for (auto& end : ends) {
      if (leave == Leave::reset) {
        ::linger l{1, 0};
        ::setsockopt(end->socket().native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      end->close();
    }
    ends.clear();
    EXPECT_TRUE(serverFdsReturnTo(before)) << int(leave) << ": " << testsupport::openFds(server) << " > " << before;
    std::printf("waiting ends that lost their peer (%d): server descriptors %d before, %d waiting, %d after\n",
                int(leave), before, waiting, testsupport::openFds(server));
  }

  // A freed end can be attached again, and an end that stays keeps what it
  // sent for the relay, in order, however long it waits.
  const std::string id = request();
  open("/ws/pipe/" + id, {{"Session", agent.id}})->close();
  std::this_thread::sleep_for(200ms);
  auto a = open("/ws/pipe/" + id, {{"Session", agent.id}});
  for (int i = 0; i < 3; ++i) a->sendFrame(op::text, "early " + std::to_string(i));
  std::this_thread::sleep_for(1500ms);
  auto c = open("/ws/pipe/" + id, {{"Session", client.id}});
  EXPECT_EQ(command(*client.peer)["type"].as_int64(), 3);
  for (int i = 0; i < 3; ++i) {
    auto f = c->readFrame();
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(f->text(), "early " + std::to_string(i));
  }
  c->sendFrame(op::text, "back");
  auto f = a->readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text(), "back");
}

}  // namespace
