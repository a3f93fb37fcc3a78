#pragma once
// A server on 127.0.0.1:0 in this process and raw-frame peers that open
// sessions and pipes on it.

#include "server/server.hpp"
#include "tests/support/runner.hpp"
#include "tests/support/ws_peer.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace relaytest {

using testsupport::Bytes;
using testsupport::Frame;
using testsupport::WsPeer;
namespace op = testsupport::op;
namespace json = boost::json;

constexpr const char* kSalt = "relay-test-salt";

// A peer upgraded on 127.0.0.1:port with a valid token for `salt`, over TLS
// when `tls` is given.
inline std::unique_ptr<WsPeer> openPeer(unsigned short port, const std::string& path, testsupport::Headers headers,
                                        const std::string& salt, boost::asio::ssl::context* tls = nullptr) {
  auto peer = std::make_unique<WsPeer>();
  EXPECT_FALSE(tls ? peer->connectTls("127.0.0.1", port, *tls) : peer->connect("127.0.0.1", port));
  headers.emplace_back("Authorization", testsupport::authHeader(salt));
  auto reply = peer->upgrade(path, headers);
  EXPECT_TRUE(reply && reply->status == 101) << (reply ? reply->head : reply.error().message());
  return peer;
}

// The next command on a command connection: one whole text frame ending in a line feed.
inline json::object readCommand(WsPeer& peer) {
  auto f = peer.readFrame();
  EXPECT_TRUE(f) << f.error().message();
  if (!f) return {};
  EXPECT_TRUE(f->fin);
  EXPECT_EQ(f->opcode, op::text);
  std::string text = f->text();
  EXPECT_TRUE(!text.empty() && text.back() == '\n') << text;
  return json::parse(text).as_object();
}

// A command connection and the session id it was given.
struct Session {
  std::unique_ptr<WsPeer> peer;
  std::string id;
};
// Opens a command connection on `path` (as openPeer does) and reads the id its first command names.
inline Session openSession(unsigned short port, const std::string& path, const std::string& salt,
                           boost::asio::ssl::context* tls = nullptr) {
  Session s{openPeer(port, path, {}, salt, tls), {}};
  auto cmd = readCommand(*s.peer);
  s.id = std::string(cmd["payload"].as_object()["sessionId"].as_string());
  return s;
}

class Relay : public ::testing::Test {
 protected:
  // Tests may change the limits, or ask for TLS, before SetUp runs (in their constructor).
  server::Limits limits;
  bool useTls = false;
  boost::asio::ssl::context clientTls{boost::asio::ssl::context::tls_client};
  // Runs on the server made in this process before it listens (its
  // registry's test hooks are set there).
  std::function<void(server::Server&)> beforeListen;

  // The server binary in a process of its own instead: its descriptors
  // are its own, and can be counted apart from the test's.
  bool useProcess = false;
  std::string processLog;                // the "log" object of its conf.json, if any
  testsupport::ChildStdio processStdio;  // and its standard descriptors
  std::unique_ptr<testsupport::LocalServer> process_;

  void SetUp() override {
    if (useProcess) {
      process_ = std::make_unique<testsupport::LocalServer>(
          [&](unsigned short port) {
            return "{\"host\":\"127.0.0.1\",\"port\":\"" + std::to_string(port) + "\",\"salt\":\"" + kSalt + "\"" +
                   (processLog.empty() ? "" : ",\"log\":" + processLog) + "}";
          },
          0, processStdio);
      port_ = process_->port;
      ASSERT_TRUE(process_->waitReady());
      return;
    }
    server::ServerConfig config;
    config.limits = limits;
    config.Host = "127.0.0.1";
    config.Port = "0";
    config.Salt = kSalt;
#ifdef FERRY_TEST_CERT
    if (useTls) {
      config.Cert = FERRY_TEST_CERT;
      config.Key = FERRY_TEST_KEY;
    }
#endif
    server_ = std::make_shared<server::Server>(config);
    if (beforeListen) beforeListen(*server_);
    ASSERT_FALSE(server_->Listen(4));
    port_ = server_->Port();
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (process_) {
      EXPECT_EQ(process_->stop(SIGTERM), 0);
    }
  }

  std::unique_ptr<WsPeer> open(const std::string& path, testsupport::Headers headers = {}) {
    return openPeer(port_, path, std::move(headers), kSalt, useTls ? &clientTls : nullptr);
  }
  static json::object command(WsPeer& peer) { return readCommand(peer); }

  using Session = relaytest::Session;
  Session session(const std::string& role) { return sessionAt("/ws/" + role); }
  Session sessionAt(const std::string& path) { return openSession(port_, path, kSalt, useTls ? &clientTls : nullptr); }

  struct PipeEnds {
    Session agent, client;
    std::string pipeId;
    std::unique_ptr<WsPeer> a, c;  // the agent's and the client's pipe connections
  };
  PipeEnds pipe() {
    PipeEnds p{session("agent"), session("client"), {}, nullptr, nullptr};
    p.client.peer->sendFrame(op::text, R"({"type":1,"payload":{"target":")" + p.agent.id + "\"}}");
    auto inited = command(*p.client.peer);
    EXPECT_EQ(inited, command(*p.agent.peer));
    p.pipeId = std::string(inited["payload"].as_object()["sessionId"].as_string());
    p.a = open("/ws/pipe/" + p.pipeId, {{"Session", p.agent.id}});
    p.c = open("/ws/pipe/" + p.pipeId, {{"Session", p.client.id}});
    auto ready = command(*p.client.peer);
    EXPECT_EQ(ready["type"].as_int64(), 3);
    return p;
  }

  std::shared_ptr<server::Server> server_;
  unsigned short port_ = 0;
};

}  // namespace relaytest
