// Command connections under floods: a peer that reads is never dropped,
// however many requests name it, and one client's flood slows only itself.

#include "tests/integration/relay_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace relaytest;
using namespace std::chrono_literals;

std::string request(const std::string& target, std::size_t noteBytes = 0) {
  return R"({"type":1,"payload":{"target":")" + target + R"(","note":")" + std::string(noteBytes, 'n') + "\"}}";
}

// `n` requests in one buffer, so that they arrive in one TCP write.
Bytes requests(const std::string& target, int n, std::size_t noteBytes = 0) {
  Bytes all;
  for (int i = 0; i < n; ++i) {
    auto f = testsupport::encodeFrame(op::text, request(target, noteBytes));
    all.insert(all.end(), f.begin(), f.end());
  }
  return all;
}

TEST_F(Relay, OneWriteOf400RequestsReachesTheAgentWhole) {
  auto agent = session("agent");
  auto client = session("client");
  constexpr int kRequests = 400;
  ASSERT_FALSE(client.peer->sendRaw(requests(agent.id, kRequests)));
  for (int i = 0; i < kRequests; ++i) {
    auto cmd = command(*agent.peer);
    ASSERT_EQ(cmd["type"].as_int64(), 2) << i;
  }
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(command(*client.peer)["type"].as_int64(), 2) << i;
  // Both stay connected and go on working.
  client.peer->sendFrame(op::text, request(agent.id));
  EXPECT_EQ(command(*agent.peer)["type"].as_int64(), 2);
  EXPECT_EQ(command(*client.peer)["type"].as_int64(), 2);
  auto registered = server_->registry().findSession(agent.id);
  ASSERT_TRUE(registered);
  EXPECT_FALSE(registered->ended());
}

// Requests sent at once after the upgrade, before the client has read its
// own id, are all answered, after that id.
TEST_F(Relay, RequestsSentBeforeTheIdArrivesAreAnswered) {
  auto agent = session("agent");
  auto client = open("/ws/client");
  constexpr int kRequests = 50;
  ASSERT_FALSE(client->sendRaw(requests(agent.id, kRequests)));
  EXPECT_EQ(command(*client)["type"].as_int64(), 0);
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(command(*client)["type"].as_int64(), 2) << i;
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(command(*agent.peer)["type"].as_int64(), 2) << i;
}

class SmallQueueRelay : public Relay {
 protected:
  SmallQueueRelay() {
    limits.sendQueueMessages = 2;
    limits.sendQueueBytes = 64 * 1024;
    limits.sendStallSeconds = 1;
  }
};

// Several clients send large requests to an agent that reads slowly through
// a small receive buffer: the queue in front of it is full most of the time,
// its senders wait, and it gets every message.
TEST_F(SmallQueueRelay, ASlowReadingAgentFedBySeveralClientsIsNotDropped) {
  auto agent = session("agent");
  int small = 16 * 1024;
  ::setsockopt(agent.peer->socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  constexpr int kClients = 6, kEach = 5;
  constexpr std::size_t kNote = 250 * 1000;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      auto s = session("client");
      s.peer->sendRaw(requests(agent.id, kEach, kNote));
      for (int i = 0; i < kEach; ++i) {
        auto f = s.peer->readFrame();
        if (f && f->payload.size() > kNote) ++answered;
      }
    });
  }
  for (int i = 0; i < kClients * kEach; ++i) {
    auto f = agent.peer->readFrame();
    ASSERT_TRUE(f) << i << ": " << f.error().message();
    auto cmd = json::parse(f->text()).as_object();
    ASSERT_EQ(cmd["type"].as_int64(), 2) << i;
    EXPECT_EQ(cmd["payload"].as_object()["note"].as_string().size(), kNote);
    std::this_thread::sleep_for(10ms);
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, kClients * kEach);
  auto registered = server_->registry().findSession(agent.id);
  ASSERT_TRUE(registered);
  EXPECT_FALSE(registered->ended());
}

// An agent that reads nothing, through a tiny receive buffer: once its
// writes have not moved for the stall time it is closed, and its senders go
// on (they were waiting for room, not wedged).
TEST_F(SmallQueueRelay, APeerThatTakesNothingIsClosedAfterTheStallTime) {
  auto agent = session("agent");
  int tiny = 4096;
  ::setsockopt(agent.peer->socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
  auto client = session("client");
  // Far more than the kernel's buffers take, so that a write waits.
  constexpr int kRequests = 200;
  auto all = requests(agent.id, kRequests, 100 * 1000);
  std::thread send([&] { client.peer->sendRaw(all); });  // read and written at once, as a peer does
  for (int i = 0; i < kRequests; ++i) {
    auto f = client.peer->readFrame();
    if (!f) {  // every request is answered, the stuck agent's closing included
      ADD_FAILURE() << i << ": " << f.error().message();
      break;
    }
  }
  send.join();
  auto registered = server_->registry().findSession(agent.id);
  ASSERT_TRUE(registered);
  for (int i = 0; i < 100 && !registered->ended(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(registered->ended());
  client.peer->sendFrame(op::text, request(client.id));  // the client itself goes on
  EXPECT_EQ(command(*client.peer)["type"].as_int64(), 2);
}

// A client that floods requests at an agent, and reads none of its answers,
// waits for its own sends; /hello and another client's request are answered
// meanwhile.
TEST_F(SmallQueueRelay, AFloodingClientDelaysNeitherHelloNorOtherClients) {
  auto flooded = session("agent");
  auto flooder = session("client");
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    while (!stop && flooded.peer->readFrame()) {
    }
  });
  std::thread flood([&] {
    auto burst = requests(flooded.id, 200, 2000);
    while (!stop && !flooder.peer->sendRaw(burst)) {
    }
  });
  std::this_thread::sleep_for(200ms);  // the flood is under way

  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(testsupport::httpRequest(port_, "GET", "/hello").status, 200) << round;
    auto agent = session("agent");
    auto client = session("client");
    client.peer->sendFrame(op::text, request(agent.id));
    EXPECT_EQ(command(*client.peer)["type"].as_int64(), 2) << round;
    EXPECT_EQ(command(*agent.peer)["type"].as_int64(), 2) << round;
  }
  // Shut down under the blocked threads; the sockets are closed after.
  stop = true;
  ::shutdown(flooder.peer->socket().native_handle(), SHUT_RDWR);
  ::shutdown(flooded.peer->socket().native_handle(), SHUT_RDWR);
  flood.join();
  drain.join();
}

}  // namespace
