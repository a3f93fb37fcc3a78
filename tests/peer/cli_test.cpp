// The command line: help, usage errors, start-up failures and tokens.

#include "peer/backoff.hpp"
#include "tests/peer/fixture.hpp"
#include "util/auth.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace peertest {
namespace {

using testsupport::TempDir;

// Runs ferry as a child process and judges it from outside, by exit status and by what it prints
// on its two output streams. Each test builds an argument list, turns it into an Invocation in its
// own temporary directory, starts a Child and waits for it before checking the output. The salt
// reaches the child through the invocation's environment, so tests of another salt source, or of
// none, first clear that environment and unset FERRY_SALT. Tokens are then checked in this process
// with the util functions, and the backoff test calls its class directly, with no child at all.
std::size_t lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(Cli, HelpForEveryMode) {
  TempDir dir;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--help"}, "usage: ferry MODE"},
      {{"agent", "--help"}, "usage: ferry agent"},
      {{"agent", "--help"}, "--max-pipes N             at most N pipes open at once (default 256)"},
      {{"client", "--help"}, "--backoff-max SECONDS     the longest wait between attempts to reach the relay"},
      {{"client", "-h"}, "usage: ferry client"},
      {{"token", "--help"}, "usage: ferry token"},
  };
  for (const auto& [args, start] : cases) {
    SCOPED_TRACE(args.front() + " " + args.back());
    Invocation s = ferryInvocation(dir, "help", args);
    s.unsetEnv = {"FERRY_SALT"};  // help needs no salt
    Child c(s);
    EXPECT_EQ(c.wait(), 0) << c.err();
    if (start.rfind("usage", 0) == 0) {
      EXPECT_EQ(c.out().rfind(start, 0), 0u) << c.out();
    } else {
      EXPECT_NE(c.out().find(start), std::string::npos) << c.out();
    }
  }
}

TEST(Cli, FailuresExitNonZeroWithOneLine) {
  TempDir dir;
  dir.write("empty-salt", "\n");
  dir.write("salty.json", R"({"server": "ws://127.0.0.1:1", "salt": "x"})");
  dir.write("odd.json", R"({"server": ["ws://127.0.0.1:1"], "forward": {"web": 80}})");
  std::string nobody = "ws://127.0.0.1:" + std::to_string(testsupport::freePort());
  // A port that is taken for as long as the test runs.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor busy(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string busyPort = std::to_string(busy.local_endpoint().port());
  struct Case {
    std::vector<std::string> args;
    bool withSalt;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{}, true, 2, "no mode"},
      {{"relay"}, true, 2, "unknown mode"},
      {{"agent", "--server", nobody}, true, 2, "--forward"},
      {{"agent", "--server", nobody, "--forward", "we b=127.0.0.1:1"}, true, 2, "not a service name"},
      {{"agent", "--server", nobody, "--forward", "127.0.0.1:1", "--forward", "default=127.0.0.1:2"},
       true,
       2,
       "given twice"},
      {{"agent", "--server", nobody, "--allow", "10.0.0.0/33:22"}, true, 2, "CIDR:PORTS"},
      {{"agent", "--server", nobody, "--allow", "example.org:0"}, true, 2, "CIDR:PORTS"},
      {{"agent", "--server", nobody, "--forward", "127.0.0.1:1", "--name", "printer 3"}, true, 2, "not a name"},
      {{"agent", "--server", nobody, "--forward", "127.0.0.1:1", "--max-pipes", "0"}, true, 2, "--max-pipes"},
      {{"agent", "--server", nobody, "--forward", "127.0.0.1:1", "--backoff-max", "0"}, true, 2, "--backoff-max"},
      {{"token", "--backoff-max", "5"}, true, 2, "unknown option '--backoff-max'"},
      {{"client", "--server", nobody, "--target", "@a/b", "--stdio"}, true, 2, "not a name"},
      {{"client", "--server", nobody, "--target", "x", "--socks", "127.0.0.1:0", "--service", "ssh"},
       true,
       2,
       "--service has no meaning"},
      {{"agent", "--config", dir.file("missing.json")}, true, 2, "No such file"},
      {{"agent", "--config", dir.file("salty.json")}, true, 2, "salt-file"},
      {{"agent", "--config", dir.file("odd.json")}, true, 2, "under \"forward\" must be"},
      {{"agent", "--server", nobody, "--forward", "nohost"}, true, 2, "HOST:PORT"},
      {{"agent", "--forward", "127.0.0.1:1"}, true, 2, "--server"},
      {{"agent", "--server", nobody, "--forward", "127.0.0.1:1", "--salt", "x"}, true, 2, "never taken"},
      {{"agent", "--server", "http://127.0.0.1:1", "--forward", "127.0.0.1:1"}, true, 2, "ws://"},
      {{"client", "--server", nobody, "--target", "x"}, true, 2, "--listen"},
      {{"client", "--server", nobody, "--target", "x", "--stdio", "--listen", "127.0.0.1:0"}, true, 2, "exactly one"},
      {{"client", "--server", nobody, "--stdio"}, true, 2, "--target"},
      {{"client", "--server", nobody, "--target", "x", "--bogus"}, true, 2, "unknown option"},
      {{"token"}, false, 1, "FERRY_SALT"},
      {{"token", "--salt-file", dir.file("missing")},
       false,
       1,
       "cannot read the salt file " + dir.file("missing") + ": No such file or directory"},
      {{"token", "--salt-file", dir.file("empty-salt")}, false, 1, "empty"},
      {{"agent", "--server", nobody, "--forward", "127.0.0.1:1", "--once"}, true, 1, "refused"},
      {{"client", "--server", nobody, "--target", "x", "--stdio"}, true, 1, "refused"},
      {{"client", "--server", nobody, "--target", "x", "--listen", "127.0.0.1:0", "--once"}, true, 1, "refused"},
      // A busy port is this machine's problem: named, and the relay left out.
      {{"client", "--server", nobody, "--target", "x", "--listen", "127.0.0.1:" + busyPort},
       true,
       1,
       "--listen: cannot listen on 127.0.0.1:" + busyPort + ": Address already in use\n"},
      {{"client", "--server", "wss://127.0.0.1:1", "--target", "x", "--stdio", "--ca", dir.file("missing")},
       true,
       1,
       "CA file"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Invocation s = ferryInvocation(dir, "fail", c.args);
    if (!c.withSalt) {
      s.env.clear();
      s.unsetEnv = {"FERRY_SALT"};
    }
    Child p(s);
    EXPECT_EQ(p.wait(), c.status) << p.err();
    EXPECT_EQ(lines(p.err()), 1u) << p.err();
    EXPECT_NE(p.err().find(c.says), std::string::npos) << p.err();
  }
}

TEST(Cli, WrongSaltIsNamedAsACredentialsProblem) {
  TempDir dir;
  Relay relay;
  relay.start();
  dir.write("salt", "not-the-salt\n");
  Invocation s = ferryInvocation(
      dir, "agent",
      {"agent", "--server", relay.url(), "--forward", "127.0.0.1:1", "--salt-file", dir.file("salt"), "--once"});
  // Leaves the salt file as the only source, so the relay sees a token made with the wrong salt.
  s.env.clear();
  s.unsetEnv = {"FERRY_SALT"};
  Child c(s);
  EXPECT_EQ(c.wait(), 1);
  EXPECT_NE(c.err().find("refused the credentials"), std::string::npos) << c.err();
}

TEST(Cli, TokenPassesTheRelaysCheck) {
  TempDir dir;
  dir.write("salt", testSalt + "\n");
  // The salt file's line ending is dropped, and so is one in FERRY_SALT
  // (FERRY_SALT="$(cat file; echo)" or a unit file's Environment= line).
  for (std::string source : {"environment", "environment with a line feed", "salt file"}) {
    SCOPED_TRACE(source);
    bool fromFile = source == "salt file";
    std::vector<std::string> args = {"token", "--user", "alice"};
    if (fromFile) args.insert(args.end(), {"--salt-file", dir.file("salt")});
    Invocation s = ferryInvocation(dir, "token", args);
    if (fromFile) {
      s.env.clear();
      s.unsetEnv = {"FERRY_SALT"};
    }
    if (source == "environment with a line feed") s.env = {{"FERRY_SALT", testSalt + "\n"}};
    Child c(s);
    ASSERT_EQ(c.wait(), 0) << c.err();
    std::string value = c.out();
    ASSERT_FALSE(value.empty());
    // Drops the line feed that ends the printed token; the check above keeps this from running on
    // an empty string.
    value.pop_back();
    auto parsed = util::ParseAuthEntity(value);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->Username, "alice");
    // A line feed kept from either source would make a token for a different salt and fail here.
    // The next check shows that verification does depend on the salt.
    EXPECT_TRUE(util::VerifyAuth(*parsed, testSalt));
    EXPECT_FALSE(util::VerifyAuth(*parsed, testSalt + "x"));
  }
}

TEST(Backoff, DoublesUpToTheCapWithJitterInTheUpperHalf) {
  for (std::uint64_t r : {std::uint64_t{0}, ~std::uint64_t{0}, std::uint64_t{123456789}}) {
    peer::Backoff b(std::chrono::milliseconds(100), std::chrono::milliseconds(1000), [r] { return r; });
    std::int64_t ceiling = 100;
    for (int i = 0; i < 8; ++i) {
      auto d = b.next().count();
      EXPECT_GE(d, ceiling / 2) << "attempt " << i;
      EXPECT_LE(d, ceiling) << "attempt " << i;
      ceiling = std::min<std::int64_t>(ceiling * 2, 1000);
    }
    b.reset();
    EXPECT_LE(b.next().count(), 100);
    // Retrying after a refusal waits as long as the cap allows, and leaves
    // the doubling where it was.
    auto capped = b.atCap().count();
    EXPECT_GE(capped, 500);
    EXPECT_LE(capped, 1000);
    auto d = b.next().count();
    EXPECT_GE(d, 100);
    EXPECT_LE(d, 200);
  }
}

}  // namespace
}  // namespace peertest
