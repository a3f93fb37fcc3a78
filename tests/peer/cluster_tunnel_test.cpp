// The ferry peer, unchanged, against two relay nodes on one Redis: the agent
// on one node, the client on the other, curl through the tunnel. The
// client's node makes the pipe, so the agent's attach is handed over.

#include "tests/peer/fixture.hpp"
#include "tests/support/redis_server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace peertest {
namespace {

using testsupport::readFile;
using testsupport::TempDir;

class ClusterTunnel : public ::testing::TestWithParam<bool> {};

TEST_P(ClusterTunnel, AgentOnOneNodeClientOnAnother) {
  bool tls = GetParam();
  // Over TLS the nodes check each other's certificate, here the test's own,
  // when they hand an attach over.
  if (tls) ::setenv("SSL_CERT_FILE", FERRY_PEER_CERT, 1);
  testsupport::RedisServer redis;
  auto cluster = [&](const std::string& tag) {
    return R"({"node":")" + tag + R"(","redis":")" + redis.url() + R"(","advertise":"localhost:@PORT@"})";
  };
  Relay one(tls, testSalt, cluster("a1"));
  Relay two(tls, testSalt, cluster("b2"));
  one.start();
  two.start();
  ::unsetenv("SSL_CERT_FILE");

  TempDir dir;
  std::filesystem::create_directory(dir.file("www"));
  writeRandomFile(dir.file("www/big"), 2 * 1024 * 1024 + 3, 11);
  Service http(dir, "http", dir.file("www"));
  std::vector<std::string> ca;
  if (tls) ca = {"--ca", FERRY_PEER_CERT};
  Agent agent(dir, one.url(), http.address(), ca);
  std::string id = agent.waitId();
  ASSERT_FALSE(id.empty()) << agent.proc().err();
  EXPECT_EQ(id.substr(0, 2), "a1");
  Client client(dir, two.url(), id, ca);
  ASSERT_FALSE(client.address().empty()) << client.proc().err();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(curl(dir, {"-f", "-o", dir.file("got"), "http://" + client.address() + "/big"}), 0)
        << client.proc().err() << agent.proc().err() << one.log() << two.log();
    EXPECT_EQ(readFile(dir.file("got")), readFile(dir.file("www/big")));
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ClusterTunnel, ::testing::Bool());

}  // namespace
}  // namespace peertest
