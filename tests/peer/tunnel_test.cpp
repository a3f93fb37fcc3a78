// End to end: the relay server, python3 services, curl and the ferry peer,
// all as separate processes on loopback.

#include "tests/peer/fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

namespace peertest {
namespace {

using testsupport::readFile;
using testsupport::TempDir;

std::string url(const std::string& address, const std::string& path) { return "http://" + address + path; }

// The relay, a web server on dir/www, an agent publishing it and a client
// listening for it: the whole tunnel of the fetch tests.
struct WebTunnel {
  // The steps depend on each other: the relay must be up before the agent joins, and the client
  // needs the session id that the agent prints. Fatal gtest assertions can't be used in a
  // constructor, so a failure is recorded with EXPECT and the early return leaves client unset for
  // ready() to report.
  explicit WebTunnel(const TempDir& dir) : http(dir, "http", dir.file("www")) {
    relay.start();
    agent.emplace(dir, relay.url(), http.address());
    std::string id = agent->waitId();
    EXPECT_FALSE(id.empty()) << agent->proc().err();
    if (id.empty()) return;
    client.emplace(dir, relay.url(), id);
    EXPECT_FALSE(client->address().empty()) << client->proc().err();
  }
  // False both when the client was never created and when it has no listening address. Tests
  // assert this before they dereference the two optionals, which may be empty after a failed
  // start.
  bool ready() const { return client && !client->address().empty(); }

  // Destruction runs in reverse order of declaration, so the client goes first, then the agent,
  // the web server and last the relay they all depend on.
  Relay relay;
  Service http;
  // Optional because neither peer can be built in the initialiser list: both are given values that
  // exist only once the constructor body has started the relay.
  std::optional<Agent> agent;
  std::optional<Client> client;
};

TEST(Tunnel, CurlFetchesFilesByteIdentical) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("www"));
  // Empty, one byte, exactly one bridge chunk, and several chunks plus a tail.
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"empty", 0}, {"one", 1}, {"chunk", 65536}, {"big", 3 * 1024 * 1024 + 7}};
  // The big file has 3145735 bytes, which is 48 chunks of 65536 and a tail of 7, so both full and
  // partial chunks are carried.
  for (const auto& [name, size] : files) writeRandomFile(dir.file("www/" + name), size, 7);

  WebTunnel tunnel(dir);
  ASSERT_TRUE(tunnel.ready());
  Agent& agent = *tunnel.agent;
  Client& client = *tunnel.client;

  for (const auto& [name, size] : files) {
    SCOPED_TRACE(name);
    // With -f curl exits non-zero on an HTTP error status, so an error page can't pass for a
    // download.
    ASSERT_EQ(curl(dir, {"-f", "-o", dir.file(name + ".got"), url(client.address(), "/" + name)}), 0)
        << client.proc().err();
    EXPECT_EQ(readFile(dir.file(name + ".got")), readFile(dir.file("www/" + name)));
  }
  // -v logs what happens, never the shared secret.
  EXPECT_EQ(agent.proc().err().find(testSalt), std::string::npos);
  EXPECT_EQ(client.proc().err().find(testSalt), std::string::npos);
  // Both peers have to outlive the connections they served; a finished download must not end
  // either process.
  EXPECT_TRUE(agent.proc().running());
  EXPECT_TRUE(client.proc().running());
}

TEST(Tunnel, TwentyParallelDownloadsThroughOneClient) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("www"));
  // Twenty different files, so that bytes crossing between tunnels show.
  for (int i = 0; i < 20; ++i) writeRandomFile(dir.file("www/f" + std::to_string(i)), 1024 * 1024 + 4099 * i, 100 + i);
  WebTunnel tunnel(dir);
  ASSERT_TRUE(tunnel.ready());
  [[maybe_unused]] Agent& agent = *tunnel.agent;
  Client& client = *tunnel.client;

  // -Z makes curl transfer in parallel, and the limit of 20 lets all the downloads be open at the
  // same time. Run one after the other, they would not show streams getting mixed up.
  std::vector<std::string> args = {"-f", "-Z", "--parallel-max", "20"};
  for (int i = 0; i < 20; ++i) {
    // curl pairs each -o with a URL in the order given, so got3 receives f3. Keep the two pushes
    // together for each file.
    args.push_back("-o");
    args.push_back(dir.file("got" + std::to_string(i)));
    args.push_back(url(client.address(), "/f" + std::to_string(i)));
  }
  ASSERT_EQ(curl(dir, args), 0) << client.proc().err();
  for (int i = 0; i < 20; ++i) {
    std::string n = std::to_string(i);
    EXPECT_EQ(readFile(dir.file("got" + n)), readFile(dir.file("www/f" + n))) << "download " << i;
  }
}

TEST(Tunnel, StdioCarries100MiBEachWay) {
  TempDir dir;
  const std::size_t size = 100 * 1024 * 1024;
  writeRandomFile(dir.file("data"), size, 23);
  // Both directions are checked against this one digest: the upload through the sink's reply, the
  // download by hashing the file that arrived.
  std::string want = sha256File(dir.file("data"));
  Relay relay;
  relay.start();

  {
    // Up: stdin to a service that answers the SHA-256 of what it read once
    // it sees the end, so the half-close has to cross the tunnel and the
    // answer has to come back after it.
    Service sink(dir, "sink", "-");
    Agent agent(dir, relay.url(), sink.address());
    std::string id = agent.waitId();
    ASSERT_FALSE(id.empty()) << agent.proc().err();
    Invocation s = ferryInvocation(dir, "up", {"client", "--server", relay.url(), "--target", id, "--stdio"});
    // The child's stdin is the file itself, so it reaches end of file after the last byte, and
    // that end is what makes the sink answer.
    s.in = dir.file("data");
    Child c(s);
    ASSERT_EQ(c.wait(std::chrono::seconds(60)), 0) << c.err();
    // An exact comparison: stdout may hold nothing but the bytes that came through the tunnel, so
    // a log line printed there would fail the test.
    EXPECT_EQ(c.out(), want);
  }
  {
    // Down: a service that sends the file and closes; stdin is empty from
    // the start and must not cut the download short.
    Service source(dir, "source", dir.file("data"));
    Agent agent(dir, relay.url(), source.address());
    std::string id = agent.waitId();
    ASSERT_FALSE(id.empty()) << agent.proc().err();
    Invocation s = ferryInvocation(dir, "down", {"client", "--server", relay.url(), "--target", id, "--stdio"});
    Child c(s);
    ASSERT_EQ(c.wait(std::chrono::seconds(60)), 0) << c.err();
    // The length is checked apart from the digest, so a download cut short is reported as such and
    // not just as a differing hash.
    EXPECT_EQ(std::filesystem::file_size(dir.file("down.out")), size);
    EXPECT_EQ(sha256File(dir.file("down.out")), want);
  }
}

TEST(Tunnel, AgentReconnectsAfterRelayRestart) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("www"));
  dir.write("www/hello.txt", "still here\n");
  Relay relay;
  relay.start();
  Service http(dir, "http", dir.file("www"));
  Agent agent(dir, relay.url(), http.address());
  std::string first = agent.waitId();
  ASSERT_FALSE(first.empty()) << agent.proc().err();

  // The agent got the relay's URL once, when it was started, and is not told of the restart. It
  // can only come back if the new relay process answers at the same address.
  relay.kill();
  relay.start();
  std::string second = agent.waitId(first);
  ASSERT_FALSE(second.empty()) << agent.proc().err();
  EXPECT_TRUE(agent.proc().running());
  // Each session id is printed on its own line.
  EXPECT_EQ(agent.proc().out(), first + "\n" + second + "\n");

  // The client is made only now and targets the second id, so the fetch proves that the session
  // opened after the restart carries data and is not merely announced.
  Client client(dir, relay.url(), second);
  ASSERT_FALSE(client.address().empty()) << client.proc().err();
  ASSERT_EQ(curl(dir, {"-f", "-o", dir.file("got"), url(client.address(), "/hello.txt")}), 0) << client.proc().err();
  EXPECT_EQ(readFile(dir.file("got")), "still here\n");
}

TEST(Tunnel, FailuresReachTheUser) {
  TempDir dir;
  Relay relay;
  relay.start();

  {
    SCOPED_TRACE("stdio, unknown target: non-zero exit, one line");
    Child c(ferryInvocation(dir, "stdio", {"client", "--server", relay.url(), "--target", "NoSuchSession000", "--stdio"}));
    EXPECT_EQ(c.wait(), 1);
    std::string err = c.err();
    EXPECT_NE(err.find("target session not found"), std::string::npos) << err;
    // Exactly one newline: the error has to be the only line on stderr, so extra log output fails
    // the test as surely as a missing message.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  {
    SCOPED_TRACE("listen, unknown target: the connection is closed, the client stays");
    Client client(dir, relay.url(), "NoSuchSession000");
    // The client must come up and listen even though its target doesn't exist; the failure is
    // expected at the curl below, not at start.
    ASSERT_FALSE(client.address().empty()) << client.proc().err();
    EXPECT_NE(curl(dir, {"-o", "/dev/null", url(client.address(), "/")}), 0);
    EXPECT_TRUE(client.proc().running());
    EXPECT_NE(client.proc().err().find("target session not found"), std::string::npos) << client.proc().err();
  }
  {
    SCOPED_TRACE("the agent's service is down: the tunnel closes at once");
    // The address names a port picked as free, so nothing should be listening there. The agent
    // must still get its session id, and the trouble may show only when a tunnel is opened.
    Agent agent(dir, relay.url(), "127.0.0.1:" + std::to_string(testsupport::freePort()));
    std::string id = agent.waitId();
    ASSERT_FALSE(id.empty()) << agent.proc().err();
    Client client(dir, relay.url(), id);
    ASSERT_FALSE(client.address().empty()) << client.proc().err();
    // Taken after both peers are up, so only the failing request is timed. The steady clock is not
    // affected by changes to the system time.
    auto started = std::chrono::steady_clock::now();
    EXPECT_NE(curl(dir, {"-o", "/dev/null", url(client.address(), "/")}), 0);
    // Well below the 30 s the client would wait for a pipe that never comes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_NE(agent.proc().err().find("cannot reach"), std::string::npos) << agent.proc().err();
    EXPECT_TRUE(agent.proc().running());
  }
}

TEST(Tunnel, SecureRelayVerifiesItsCertificate) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("www"));
  dir.write("www/secret.txt", "over tls\n");
  Relay relay(true);
  relay.start();
  Service http(dir, "http", dir.file("www"));
  // The agent is a TLS client of the relay too, so it needs the test certificate as its CA just as
  // the client does.
  Agent agent(dir, relay.url(), http.address(), {"--ca", FERRY_PEER_CERT});
  std::string id = agent.waitId();
  ASSERT_FALSE(id.empty()) << agent.proc().err();

  {
    SCOPED_TRACE("trusting the private CA");
    Client client(dir, relay.url(), id, {"--ca", FERRY_PEER_CERT});
    ASSERT_FALSE(client.address().empty()) << client.proc().err();
    // curl still speaks plain HTTP to the client's local address. TLS covers only the connections
    // to the relay, which is why curl needs no CA option.
    ASSERT_EQ(curl(dir, {"-f", "-o", dir.file("got"), url(client.address(), "/secret.txt")}), 0)
        << client.proc().err();
    EXPECT_EQ(readFile(dir.file("got")), "over tls\n");
  }
  {
    SCOPED_TRACE("the system store does not know the test CA");
    // The same target as in the block above but without --ca, so the only thing that can differ is
    // the trust in the certificate.
    Child c(ferryInvocation(dir, "untrusted", {"client", "--server", relay.url(), "--target", id, "--stdio"}));
    EXPECT_EQ(c.wait(), 1);
    EXPECT_NE(c.err().find("certificate verify failed"), std::string::npos) << c.err();
  }
  {
    SCOPED_TRACE("verification skipped on request, loudly");
    Client client(dir, relay.url(), id, {"--insecure-skip-verify"});
    ASSERT_FALSE(client.address().empty()) << client.proc().err();
    EXPECT_EQ(curl(dir, {"-f", "-o", "/dev/null", url(client.address(), "/secret.txt")}), 0) << client.proc().err();
    // Skipping the check must work and also leave a warning on stderr, so both the successful
    // fetch and the text are required.
    EXPECT_NE(client.proc().err().find("NOT checked"), std::string::npos) << client.proc().err();
  }
}

}  // namespace
}  // namespace peertest
