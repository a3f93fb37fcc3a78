// Whether a server answers "/hello" at an address: a restarted node asks
// its own address before it takes its tag back.

#include "server/cluster/hello_probe.hpp"
#include "server/server.hpp"
#include "tests/support/runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using server::cluster::AnswersHello;
using namespace std::chrono_literals;

std::shared_ptr<server::Server> listening(bool tls) {
  server::ServerConfig config;
  config.Host = "127.0.0.1";
  config.Port = "0";
  config.Salt = "hello-probe-test-salt";
  if (tls) {
    config.Cert = FERRY_TEST_CERT;
    config.Key = FERRY_TEST_KEY;
  }
  auto s = std::make_shared<server::Server>(config);
  EXPECT_FALSE(s->Listen(1));
  return s;
}

TEST(HelloProbe, AnswerOverPlainAndTlsAndNoneWhereNothingServes) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto s = listening(tls);
    const std::string address = "127.0.0.1:" + std::to_string(s->Port());
    EXPECT_TRUE(AnswersHello(address, tls, 1s));
    // Plain HTTP to a TLS listener, or the reverse, is no answer.
    EXPECT_FALSE(AnswersHello(address, !tls, 1s));
    s->Stop();
    EXPECT_FALSE(AnswersHello(address, tls, 1s));  // refused at once
  }
  // Something that takes the connection but never answers: no answer, in time.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(AnswersHello("127.0.0.1:" + std::to_string(silent.local_endpoint().port()), false, 200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_FALSE(AnswersHello("no-port", false, 200ms));
}

}  // namespace
