// Field use: several services per agent, SOCKS5, an agent that waits for
// its relay, the messages a user reads, and an agent facing a relay that
// misbehaves (the python fake of fake_relay.py).

#include "tests/peer/fixture.hpp"
#include "tests/support/ws_peer.hpp"
#include "util/auth.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>

#include <signal.h>

#ifndef FERRY_FAKE_RELAY
#define FERRY_FAKE_RELAY "fake_relay.py"
#endif

namespace peertest {
namespace {

using testsupport::readFile;
using testsupport::TempDir;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Resumes one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa". `part` should not be empty, as that would match at every position.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(Services, TwoOnOneAgentAndAnUnknownOneNamed) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("www"));
  writeRandomFile(dir.file("www/page"), 200000, 3);
  writeRandomFile(dir.file("data"), 300000, 4);
  Relay relay;
  relay.start();
  Service http(dir, "http", dir.file("www"));
  Service sink(dir, "sink", "-");
  // Agent passes one --forward itself, and the second service comes in through the extra
  // arguments. Web before sink is also the order the refusal message below lists them in.
  Agent agent(dir, relay.url(), "web=" + http.address(), {"--forward", "sink=" + sink.address()});
  std::string id = agent.waitId();
  ASSERT_FALSE(id.empty()) << agent.proc().err();

  Client web(dir, relay.url(), id, {"--service", "web"});
  ASSERT_FALSE(web.address().empty()) << web.proc().err();
  ASSERT_EQ(curl(dir, {"-f", "-o", dir.file("page.got"), "http://" + web.address() + "/page"}), 0) << web.proc().err();
  EXPECT_EQ(readFile(dir.file("page.got")), readFile(dir.file("www/page")));

  Invocation up =
      ferryInvocation(dir, "up", {"client", "--server", relay.url(), "--target", id, "--service", "sink", "--stdio"});
  // The file is the client's standard input. Its end has to travel through the tunnel as a
  // half-close, because the sink answers only after reading to the end. The digest comes back on
  // standard output without a line feed, so it can be compared directly.
  up.in = dir.file("data");
  Child c(up);
  ASSERT_EQ(c.wait(std::chrono::seconds(30)), 0) << c.err();
  EXPECT_EQ(c.out(), sha256File(dir.file("data")));

  // No "default" here: a client that names no service is told what there is.
  for (std::vector<std::string> service : {std::vector<std::string>{"--service", "nope"}, std::vector<std::string>{}}) {
    std::string asked = service.empty() ? "default" : "nope";
    SCOPED_TRACE(asked);
    std::vector<std::string> args = {"client", "--server", relay.url(), "--target", id, "--stdio"};
    args.insert(args.end(), service.begin(), service.end());
    Child refused(ferryInvocation(dir, "refused", args));
    EXPECT_EQ(refused.wait(std::chrono::seconds(10)), 1);
    // The whole of standard error is compared, so the refusal must be a single line with nothing
    // before or after it.
    EXPECT_EQ(refused.err(), "ferry: agent " + id + " has no service " + asked + " (it offers: web, sink) (relay " +
                                 relay.url() + ")\n");
  }
  // Refusing a service concerns one request and must not end the agent.
  EXPECT_TRUE(agent.proc().running());
}

TEST(Socks, CurlReachesAllowedDestinationsAndIsRefusedTheRest) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("www"));
  writeRandomFile(dir.file("www/file"), 1024 * 1024 + 17, 9);
  Relay relay;
  relay.start();
  Service http(dir, "http", dir.file("www"));
  std::string port = std::to_string(http.port());
  // The port was free a moment ago and nothing listens on it. As a rule allows it, the failure has
  // to come from connecting, not from the rules.
  std::string closedPort = std::to_string(testsupport::freePort());
  // Agent always passes a --forward, so one is given here although the SOCKS requests name their
  // own destinations. The first --allow holds two ports for the same address.
  Agent agent(dir, relay.url(), "127.0.0.1:1",
              {"--allow", "127.0.0.1:" + port + "," + closedPort, "--allow", "localhost:" + port});
  std::string id = agent.waitId();
  ASSERT_FALSE(id.empty()) << agent.proc().err();
  Invocation s = ferryInvocation(dir, "socks",
                                 {"client", "--server", relay.url(), "--target", id, "--socks", "127.0.0.1:0", "-v"});
  // Started without the Client class, which would add --listen, so the test has to wait for the
  // printed address itself.
  Child proc(s);
  std::string address;
  ASSERT_TRUE(eventually([&] { return !(address = firstLine(s.out)).empty(); })) << proc.err();

  struct Case {
    std::string url;
    int curlStatus;  // 97: the proxy refused the connection
    std::string clientSays;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/file", 0, ""},
      {"http://localhost:" + port + "/file", 0, ""},
      {"http://[::1]:" + port + "/file", 97, "does not allow [::1]:" + port},
      {"http://127.0.0.1:22/", 97, "does not allow 127.0.0.1:22 (see its --allow rules)"},
      {"http://127.0.0.1:" + closedPort + "/", 97, "cannot reach 127.0.0.1:" + closedPort + ": Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Removes the file left by the case before, so that an old download cannot pass for a new one.
    std::remove(dir.file("got").c_str());
    // With --socks5-hostname curl leaves resolving to the proxy, so "localhost" arrives as a name
    // and is held against the name rule.
    EXPECT_EQ(curl(dir, {"-f", "--socks5-hostname", address, "-o", dir.file("got"), c.url}), c.curlStatus)
        << proc.err();
    if (c.curlStatus == 0) {
      EXPECT_EQ(readFile(dir.file("got")), readFile(dir.file("www/file")));
    }
    if (!c.clientSays.empty()) {
      // Polled, because curl can be finished before the client's message has reached its file.
      EXPECT_TRUE(eventually([&] { return contains(proc.err(), c.clientSays); })) << proc.err();
    }
  }

  // Without rules nothing is allowed, and the agent says how to change that.
  Agent closed(dir, relay.url(), "127.0.0.1:1");
  std::string closedId = closed.waitId();
  ASSERT_FALSE(closedId.empty());
  Invocation s2 = ferryInvocation(dir, "socks2",
                                  {"client", "--server", relay.url(), "--target", closedId, "--socks", "127.0.0.1:0"});
  Child proc2(s2);
  // Each poll assigns `address` anew, so the first proxy's address is gone and the curl below
  // talks to the second client.
  ASSERT_TRUE(eventually([&] { return !(address = firstLine(s2.out)).empty(); })) << proc2.err();
  // The same URL worked through the first agent, so the 97 comes from the missing rules and not
  // from the service.
  EXPECT_EQ(curl(dir, {"--socks5-hostname", address, "-o", "/dev/null", "http://127.0.0.1:" + port + "/file"}), 97);
  EXPECT_TRUE(eventually([&] { return contains(proc2.err(), "allows no SOCKS destinations (start it with --allow"); }))
      << proc2.err();
}

// The reply code of a SOCKS5 server at `proxy` (port on 127.0.0.1) to a
// CONNECT to `host` by name; -1 when it gives none.
int socksReply(unsigned short proxy, const std::string& host, std::uint16_t port) {
  // The greeting (version 5, one method, no authentication) and the start of a CONNECT by name go
  // out in one piece. The length 7 has to be given, because the bytes include zeros at which a
  // plain literal would end.
  std::string ask("\x05\x01\x00\x05\x01\x00\x03", 7);
  // The length is a single byte, so `host` may have at most 255 characters.
  ask += static_cast<char>(host.size());
  ask += host;
  // The port goes high byte first: 9 is sent as 00 09.
  ask += static_cast<char>(port >> 8);
  ask += static_cast<char>(port & 0xff);
  std::string got = testsupport::rawExchange(proxy, ask, std::chrono::seconds(15));
  // The method chosen (05 00), then the reply (05 REP ...).
  if (got.size() < 4 || got.compare(0, 2, std::string("\x05\x00", 2)) != 0) return -1;
  // The two bytes of the method answer come first, then the reply's version at index 2 and its
  // code at index 3. Going through unsigned char keeps codes above 127 from turning negative and
  // being mixed up with -1.
  return static_cast<unsigned char>(got[3]);
}

TEST(Socks, ARefusalDoesNotTellWhetherANameExists) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("www"));
  dir.write("www/hello.txt", "by address\n");
  Relay relay;
  relay.start();
  Service http(dir, "http", dir.file("www"));
  // The single rule is an address rule at the service's port. No rule covers port 9, so resolving
  // a name could not change the answer there.
  Agent agent(dir, relay.url(), "127.0.0.1:1", {"--allow", "127.0.0.1:" + std::to_string(http.port())});
  std::string id = agent.waitId();
  ASSERT_FALSE(id.empty()) << agent.proc().err();
  Invocation s = ferryInvocation(dir, "socks",
                                 {"client", "--server", relay.url(), "--target", id, "--socks", "127.0.0.1:0", "-v"});
  Child proc(s);
  std::string address;
  ASSERT_TRUE(eventually([&] { return !(address = firstLine(s.out)).empty(); })) << proc.err();
  auto proxy = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));

  // A name that exists and one that does not, at a port no rule has: the
  // same refusal, and the name is never looked up.
  struct Case {
    std::string host;
    std::uint16_t port;
    int reply;
  };
  // Code 2 means "not allowed by the rules" in SOCKS5. An existing name, a missing one and a plain
  // address have to give the same code, or the difference would tell which names the agent can
  // resolve.
  const std::vector<Case> cases = {
      {"localhost", 9, 2},
      {"no-such-host.invalid", 9, 2},
      {"127.0.0.1", 9, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(socksReply(proxy, c.host, c.port), c.reply) << proc.err() << agent.proc().err();
  }
  // Names under .invalid never resolve, so an attempted lookup would have failed. No such failure
  // may appear in the agent's output.
  EXPECT_FALSE(contains(agent.proc().err(), "cannot resolve")) << agent.proc().err();
  // A name still reaches what the address rules allow once it is resolved.
  EXPECT_EQ(curl(dir, {"-f", "--socks5-hostname", address, "-o", dir.file("got"),
                       "http://localhost:" + std::to_string(http.port()) + "/hello.txt"}),
            0)
      << proc.err();
  EXPECT_EQ(readFile(dir.file("got")), "by address\n");
}

TEST(Reconnect, AnAgentStartedBeforeItsRelayConnectsOnceItStarts) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("www"));
  dir.write("www/hello.txt", "late relay\n");
  // The port is chosen in the constructor, so the agent can be pointed at a URL where nothing
  // listens yet.
  Relay relay;  // not started yet
  Service http(dir, "http", dir.file("www"));
  Agent agent(dir, relay.url(), http.address());
  // Waits for a first failed attempt before the relay starts. Otherwise the relay could be up in
  // time for it, and the retry would go untested.
  ASSERT_TRUE(eventually([&] { return contains(agent.proc().err(), "cannot reach the relay (Connection refused)"); }))
      << agent.proc().err();
  EXPECT_TRUE(agent.proc().running());
  relay.start();
  std::string id = agent.waitId();
  ASSERT_FALSE(id.empty()) << agent.proc().err();
  Client client(dir, relay.url(), id);
  ASSERT_FALSE(client.address().empty()) << client.proc().err();
  ASSERT_EQ(curl(dir, {"-f", "-o", dir.file("got"), "http://" + client.address() + "/hello.txt"}), 0);
  EXPECT_EQ(readFile(dir.file("got")), "late relay\n");
}

TEST(Reconnect, AClientFollowsANamedAgentAcrossARelayRestart) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("www"));
  dir.write("www/hello.txt", "same name\n");
  Relay relay;
  relay.start();
  Service http(dir, "http", dir.file("www"));
  Agent agent(dir, relay.url(), http.address(), {"--name", "printer-3"});
  std::string first = agent.waitId();
  ASSERT_FALSE(first.empty()) << agent.proc().err();
  Client client(dir, relay.url(), "@printer-3");
  ASSERT_FALSE(client.address().empty()) << client.proc().err();
  // The client's listening address is taken once and used again after the restart, so the later
  // fetch can succeed only if this client process is still there.
  std::string page = "http://" + client.address() + "/hello.txt";
  ASSERT_EQ(curl(dir, {"-f", "-o", dir.file("got"), page}), 0) << client.proc().err();

  relay.kill();
  relay.start();
  // The id file can still hold the old id until the agent has registered again, so `first` must be
  // excluded or the wait could end at once with a stale one.
  ASSERT_FALSE(agent.waitId(first).empty()) << agent.proc().err();
  // The same client, never restarted, reaches the agent under its new id.
  EXPECT_TRUE(eventually(
      [&] {
        // The client has its own connection to find again, possibly later than the agent, so a
        // failed fetch is repeated until the limit.
        return curl(dir, {"-f", "-o", dir.file("got"), page}) == 0;
      },
      std::chrono::seconds(20)))
      << client.proc().err();
  EXPECT_EQ(readFile(dir.file("got")), "same name\n");

  // A stale id, and a name nobody holds, are told apart.
  struct Case {
    std::string target;
    std::string says;
  };
  // `first` was given out by the relay process that was killed, so the new process does not know
  // it. That message advises using a name, which would be no help to a client that already used
  // one.
  const std::vector<Case> cases = {
      {first, "target session not found: the agent may have reconnected with a new id (use --target @NAME)"},
      {"@printer-4", "target session not found: no agent holds the name printer-4 now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Child p(ferryInvocation(dir, "stale", {"client", "--server", relay.url(), "--target", c.target, "--stdio"}));
    EXPECT_EQ(p.wait(), 1);
    // rfind with position 0 looks only at the start, so this checks a prefix and leaves the rest
    // of the line open.
    EXPECT_EQ(p.err().rfind("ferry: " + c.says, 0), 0u) << p.err();
  }
}

TEST(Reconnect, ARelayThatStopsAnsweringIsFoundDeadWithinAMinute) {
  TempDir dir;
  Relay relay;
  relay.start();
  Agent agent(dir, relay.url(), "127.0.0.1:1");
  std::string first = agent.waitId();
  ASSERT_FALSE(first.empty()) << agent.proc().err();
  // Stopped, not gone: its connections stay open and nothing answers on them.
  relay.signal(SIGSTOP);
  bool noticed =
      eventually([&] { return contains(agent.proc().err(), "lost the command connection"); }, std::chrono::seconds(60));
  // Comes before the ASSERT, which leaves the function when it fails: the relay must not stay
  // stopped in that case.
  relay.signal(SIGCONT);
  ASSERT_TRUE(noticed) << agent.proc().err();
  // The relay runs again with its port unchanged, so the agent has to come back and receive an id
  // different from its first.
  EXPECT_FALSE(agent.waitId(first).empty()) << agent.proc().err();
}

TEST(Messages, TheWrongSchemeIsNamed) {
  TempDir dir;
  Relay tls(true);
  tls.start();
  Relay plain;
  plain.start();
  struct Case {
    std::string url;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:" + std::to_string(tls.port()), "it serves TLS there, use wss://"},
      {"wss://127.0.0.1:" + std::to_string(plain.port()),
       "does not speak TLS there (it answered in plain HTTP): use ws://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Certificate checks are switched off so that the test's own certificate cannot be the reason
    // for the failure. The message has to come from the mismatch between scheme and server.
    Child p(ferryInvocation(dir, "scheme",
                            {"client", "--server", c.url, "--target", "x", "--stdio", "--insecure-skip-verify"}));
    EXPECT_EQ(p.wait(), 1);
    EXPECT_TRUE(contains(p.err(), c.says)) << p.err();
  }
}

// The fake relay in a directory of its own; log() is what it saw.
struct FakeRelay {
  // The file names are fixed, so each fake relay needs a TempDir to itself: a second one in the
  // same place could take the first one's port file for its own. A failed start is reported with
  // EXPECT, since ASSERT returns from the function and cannot be used in a constructor.
  FakeRelay(const TempDir& dir, const std::string& mode, int count = 0) : dir(dir) {
    Invocation s;
    s.argv = {"python3", FERRY_FAKE_RELAY, dir.file("fake.port"), dir.file("fake.log"), mode, std::to_string(count)};
    s.err = dir.file("fake.err");
    proc = std::make_unique<Child>(s);
    EXPECT_TRUE(eventually([&] { return !firstLine(dir.file("fake.port")).empty(); })) << readFile(s.err);
  }
  std::string url() const { return "ws://127.0.0.1:" + firstLine(dir.file("fake.port")); }
  std::string log() const { return readFile(dir.file("fake.log")); }

  // Held by reference, and url() and log() read from it on each call, so the TempDir has to
  // outlive this object.
  const TempDir& dir;
  std::unique_ptr<Child> proc;
};

TEST(FaultyRelay, AProtocolErrorIsNoticedAtOnceAndNamed) {
  TempDir dir;
  FakeRelay fake(dir, "protocol");
  // With --once the agent ends at the failure instead of retrying, so its exit status can be
  // checked.
  Child agent(ferryInvocation(dir, "agent", {"agent", "--server", fake.url(), "--forward", "127.0.0.1:1", "--once"}));
  // Well before the 15 s the closing handshake could otherwise wait.
  EXPECT_EQ(agent.wait(std::chrono::seconds(5)), 1) << agent.err();
  EXPECT_TRUE(contains(agent.err(), "agent: protocol error from the relay: ")) << agent.err();
}

TEST(FaultyRelay, APipeIdWithHeadersInItIsNeverUsed) {
  TempDir dir;
  Service sink(dir, "sink", "-");
  FakeRelay fake(dir, "inject");
  Agent agent(dir, fake.url(), sink.address());
  // Waits until the well-formed id has been attached. It then has to be the only attach in the
  // log, which shows that the malformed id was dropped without ending the agent's work.
  ASSERT_TRUE(eventually([&] {
    return contains(fake.log(), "attach /ws/pipe/GoodPipeGoodPipe session=AgentAgentAgent1");
  })) << fake.log()
      << agent.proc().err();
  EXPECT_EQ(occurrences(fake.log(), "attach "), 1u) << fake.log();
  EXPECT_FALSE(contains(fake.log(), "X-Evil")) << fake.log();
  // The doubled backslashes stand for the literal text \x0d\x0a: the agent prints the line break
  // escaped, so the id it quotes cannot start a log line of its own.
  EXPECT_TRUE(contains(agent.proc().err(),
                       "ignoring a pipe request whose pipe id is not an id: "
                       "\"abcdefghABCDEF0\\x0d\\x0aX-Evil: 1\""))
      << agent.proc().err();
}

TEST(FaultyRelay, PipesBeyondMaxPipesAreRefusedWithAReason) {
  TempDir dir;
  Service sink(dir, "sink", "-");
  // Five requests against a maximum of two leave 5 - 2 = 3 to be refused. All five are attached,
  // as the reason for a refusal travels over the pipe.
  FakeRelay fake(dir, "flood", 5);
  Agent agent(dir, fake.url(), sink.address(), {"--max-pipes", "2"});
  // Two pipes are served (and stay open); three are attached only to be told why not.
  ASSERT_TRUE(eventually([&] { return occurrences(fake.log(), "attach ") == 5; })) << fake.log();
  ASSERT_TRUE(eventually([&] { return occurrences(fake.log(), "is serving its maximum of 2 pipes") == 3; }))
      << fake.log();
  EXPECT_TRUE(contains(agent.proc().err(), "pipes are open (--max-pipes 2)")) << agent.proc().err();
  EXPECT_TRUE(agent.proc().running());
}

// The Authorization value of the first upgrade the fake relay saw, decoded.
std::optional<util::AuthEntity> firstToken(const std::string& log) {
  std::smatch m;
  // The class holds just the base64 characters, so the match stops at the end of the header line.
  // Without such a header, or with a value that does not parse, the result is nullopt.
  if (!std::regex_search(log, m, std::regex("[Aa]uthorization: ([A-Za-z0-9+/=]+)"))) return std::nullopt;
  auto parsed = util::ParseAuthEntity(m[1].str());
  if (!parsed) return std::nullopt;
  return *parsed;
}

TEST(Refusals, TheRelaysAnswerIsToldWithTheUserAndTheName) {
  // Holds only the config file used by the last case. Everything the processes write goes to a
  // directory made anew for each case.
  TempDir shared;
  shared.write("bob.json", R"({"user": "bob"})");
  struct Case {
    std::string mode;
    std::vector<std::string> args;  // after the server URL
    std::string user;
    std::string says;  // after "ferry: ", before " (relay URL)"
  };
  const std::vector<Case> cases = {
      {"unauthorized",
       {"--forward", "127.0.0.1:1", "--user", "alice"},
       "alice",
       "agent: the relay refused the credentials of user alice (check the salt, the user name and the clock): HTTP "
       "401"},
      {"name-not-allowed",
       {"--forward", "127.0.0.1:1", "--user", "alice", "--name", "printer-1"},
       "alice",
       "agent: the relay does not let user alice hold the name printer-1: HTTP 403 \"name not allowed\""},
      {"name-held",
       {"--forward", "127.0.0.1:1", "--user", "alice", "--name", "printer-1"},
       "alice",
       "agent: the name printer-1 is held by an agent of another user: HTTP 403 \"name held by another user\""},
      {"unauthorized",
       {"--target", "@printer-1", "--stdio", "--config", shared.file("bob.json")},
       "bob",
       "the relay refused the credentials of user bob (check the salt, the user name and the clock): HTTP 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.user);
    // A new directory per case gives an empty log, so firstToken cannot pick up the token of an
    // earlier case.
    TempDir dir;
    FakeRelay fake(dir, c.mode);
    // The first argument tells the two programs apart: cases that begin with --forward run as an
    // agent, the others as a client.
    bool agent = c.args.front() == "--forward";
    // With --once the first refusal is final, so standard error holds that one message and can be
    // compared as a whole.
    std::vector<std::string> args = {agent ? "agent" : "client", "--server", fake.url(), "--once"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child p(ferryInvocation(dir, "peer", args));
    EXPECT_EQ(p.wait(), 1) << p.err();
    EXPECT_EQ(p.err(), "ferry: " + c.says + " (relay " + fake.url() + ")\n");
    // The token names the user and is made with the salt given.
    auto token = firstToken(fake.log());
    ASSERT_TRUE(token) << fake.log();
    EXPECT_EQ(token->Username, c.user);
    // testSalt is what ferryInvocation puts into FERRY_SALT, so a token made with any other salt
    // fails here.
    EXPECT_TRUE(util::VerifyAuth(*token, testSalt));
  }
}

TEST(Refusals, ARefusedAgentSaysWhyAtOnceAndRetriesOnlyAtTheCap) {
  TempDir dir;
  FakeRelay fake(dir, "name-held");
  // Started without the Agent class, which would add -v and with it a different amount of output
  // than the expression below allows.
  Child agent(ferryInvocation(
      dir, "agent",
      {"agent", "--server", fake.url(), "--forward", "127.0.0.1:1", "--name", "printer-1", "--backoff-max", "3600"}));
  // The line feed shows that the message is complete. The expression below is anchored at both
  // ends, so a half-written line would not match.
  ASSERT_TRUE(eventually([&] { return contains(agent.err(), "\n"); })) << agent.err();
  std::smatch m;
  std::string err = agent.err();
  ASSERT_TRUE(std::regex_search(
      err, m,
      std::regex("^[0-9:.]+ ferry warning: the name printer-1 is held by an agent of another user: HTTP 403 "
                 "\"name held by another user\"; attempt 1, retrying in ([0-9]+) ms "
                 "\\(told once a minute; -v tells every attempt\\)\n$")))
      << err;
  // The next attempt waits between half the cap and the cap, not a moment.
  EXPECT_GE(std::stoll(m[1].str()), 1800000);
  EXPECT_LE(std::stoll(m[1].str()), 3600000);
  EXPECT_TRUE(agent.running());
  // With at least half an hour until the next attempt, the fake relay has declined exactly one.
  EXPECT_EQ(occurrences(fake.log(), "declined "), 1u) << fake.log();
}

TEST(Refusals, RefusedPeersComeInOnceTheRelayLetsThemAndSayItOnce) {
  TempDir dir;
  // Two refusals, then a greeting; without -v only the first refusal is told.
  FakeRelay agentRelay(dir, "unauthorized", 2);
  Child agent(ferryInvocation(
      dir, "agent", {"agent", "--server", agentRelay.url(), "--forward", "127.0.0.1:1", "--backoff-max", "1"}));
  // The agent prints its id on standard output, so this line appears only after the greeting, when
  // both refusals are over.
  ASSERT_TRUE(eventually([&] { return firstLine(dir.file("agent.out")) == "AgentAgentAgent1"; })) << agent.err();
  EXPECT_EQ(occurrences(agentRelay.log(), "declined "), 2u) << agentRelay.log();
  EXPECT_EQ(occurrences(agent.err(), "refused the credentials of user"), 1u) << agent.err();
  // Exactly one line feed in all: neither the second refusal nor the success after it may add a
  // line.
  EXPECT_EQ(occurrences(agent.err(), "\n"), 1u) << agent.err();

  // The agent's fake relay still owns the files in `dir`, so the client's gets another directory.
  TempDir clientDir;
  FakeRelay clientRelay(clientDir, "unauthorized", 1);
  Invocation s = ferryInvocation(clientDir, "client",
                                 {"client", "--server", clientRelay.url(), "--target", "x", "--listen", "127.0.0.1:0",
                                  "--backoff-max", "1", "--user", "carol"});
  // Run directly and not through Client, which would add -v and so tell every attempt.
  Child client(s);
  ASSERT_TRUE(eventually([&] { return contains(client.err(), "reached the relay again"); })) << client.err();
  EXPECT_TRUE(contains(client.err(), "ferry warning: the relay refused the credentials of user carol "))
      << client.err();
  // The attempt number and the delay appear once, for the one refusal before the relay let the
  // client in.
  EXPECT_EQ(occurrences(client.err(), "; attempt 1, retrying in "), 1u) << client.err();
}

// Decided: requests nobody attaches do not lock an agent out. The relay ends
// a pipe whose second end has not come within limits.pipeAttachSeconds (2 s
// here), and the agent, which counts the pipe while its end is attached,
// frees its place the moment the relay ends it: an honest request is served
// again within that time and a second.
TEST(Tunnel, RequestsNeverAttachedLockTheAgentOutOnlyUntilTheAttachDeadline) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("www"));
  writeRandomFile(dir.file("www/page"), 1000, 5);
  Relay relay(false, testSalt, {}, R"({"pipeAttachSeconds":2})");
  relay.start();
  Service http(dir, "http", dir.file("www"));
  // Four places, exactly as many as the idle client asks for below, so that no place is left for
  // the honest one.
  Agent agent(dir, relay.url(), http.address(), {"--max-pipes", "4"});
  const std::string id = agent.waitId();
  ASSERT_FALSE(id.empty()) << agent.proc().err();
  Client client(dir, relay.url(), id);
  ASSERT_FALSE(client.address().empty()) << client.proc().err();

  // A client that asks for four pipes and attaches none of them.
  testsupport::WsPeer idle;
  // connect and sendFrame are expected to return something false on success, hence the
  // ASSERT_FALSE.
  ASSERT_FALSE(idle.connect("127.0.0.1", relay.port()));
  auto upgraded = idle.upgrade("/ws/client", {{"Authorization", testsupport::authHeader(testSalt)}});
  ASSERT_TRUE(upgraded && upgraded->status == 101);
  ASSERT_TRUE(idle.readFrame());  // its id
  // Taken before the first request, so the measured time includes the whole attach deadline of all
  // four pipes.
  const auto requested = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(idle.sendFrame(testsupport::op::text, R"({"type":1,"payload":{"target":")" + id + "\"}}"));
    // Reading the answer before the next request keeps the four in step and shows that the relay
    // accepted each one.
    ASSERT_TRUE(idle.readFrame());  // connect_inited
  }
  // The agent attached all four: every place is taken, and an honest
  // request is refused.
  ASSERT_TRUE(eventually([&] { return occurrences(agent.proc().err(), "bridging to") == 4; })) << agent.proc().err();
  const std::string url = "http://" + client.address() + "/page";
  EXPECT_NE(curl(dir, {"-f", "-o", dir.file("refused"), url}), 0);
  EXPECT_TRUE(contains(agent.proc().err(), "4 pipes are open (--max-pipes 4)")) << agent.proc().err();

  // At the deadline the relay ends the four and the agent lets them go.
  ASSERT_TRUE(eventually([&] { return occurrences(agent.proc().err(), ": done, ") == 4; })) << agent.proc().err();
  ASSERT_EQ(curl(dir, {"-f", "-o", dir.file("page.got"), url}), 0) << client.proc().err() << agent.proc().err();
  EXPECT_EQ(readFile(dir.file("page.got")), readFile(dir.file("www/page")));
  // Three seconds cover everything since the first request: the refused fetch, the 2 s deadline
  // and the fetch that succeeded.
  EXPECT_LE(std::chrono::steady_clock::now() - requested, std::chrono::seconds(2 + 1));
  EXPECT_TRUE(agent.proc().running());
}

}  // namespace
}  // namespace peertest
