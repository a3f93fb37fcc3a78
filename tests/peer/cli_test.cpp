// The command line: help, usage errors, start-up failures and tokens.

#include "peer/backoff.hpp"
#include "tests/peer/fixture.hpp"
#include "util/auth.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace peertest {
namespace {

using testsupport::TempDir;

std::size_t lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(Cli, HelpForEveryMode) {
  TempDir dir;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--help"}, "usage: ferry MODE"},
      {{"agent", "--help"}, "usage: ferry agent"},
      {{"client", "-h"}, "usage: ferry client"},
      {{"token", "--help"}, "usage: ferry token"},
  };
  for (const auto& [args, start] : cases) {
    SCOPED_TRACE(args.front() + " " + args.back());
    Invocation s = ferryInvocation(dir, "help", args);
    s.unsetEnv = {"FERRY_SALT"};  // help needs no salt
    Child c(s);
    EXPECT_EQ(c.wait(), 0) << c.err();
    EXPECT_EQ(c.out().rfind(start, 0), 0u) << c.out();
  }
}

TEST(Cli, FailuresExitNonZeroWithOneLine) {
  TempDir dir;
  dir.write("empty-salt", "\n");
  std::string nobody = "ws://127.0.0.1:" + std::to_string(testsupport::freePort());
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
      {{"agent", "--server", nobody, "--forward", "nohost"}, true, 2, "HOST:PORT"},
      {{"agent", "--forward", "127.0.0.1:1"}, true, 2, "--server"},
      {{"agent", "--server", nobody, "--forward", "127.0.0.1:1", "--salt", "x"}, true, 2, "never taken"},
      {{"agent", "--server", "http://127.0.0.1:1", "--forward", "127.0.0.1:1"}, true, 2, "ws://"},
      {{"client", "--server", nobody, "--target", "x"}, true, 2, "--listen"},
      {{"client", "--server", nobody, "--target", "x", "--stdio", "--listen", "127.0.0.1:0"}, true, 2, "exactly one"},
      {{"client", "--server", nobody, "--stdio"}, true, 2, "--target"},
      {{"client", "--server", nobody, "--target", "x", "--bogus"}, true, 2, "unknown option"},
      {{"token"}, false, 1, "FERRY_SALT"},
      {{"token", "--salt-file", dir.file("missing")}, false, 1, "cannot read"},
      {{"token", "--salt-file", dir.file("empty-salt")}, false, 1, "empty"},
      {{"agent", "--server", nobody, "--forward", "127.0.0.1:1"}, true, 1, "refused"},
      {{"client", "--server", nobody, "--target", "x", "--stdio"}, true, 1, "refused"},
      {{"client", "--server", "wss://127.0.0.1:1", "--target", "x", "--stdio", "--ca", dir.file("missing")},
       true, 1, "CA file"},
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
  Invocation s = ferryInvocation(dir, "agent", {"agent", "--server", relay.url(), "--forward", "127.0.0.1:1", "--salt-file",
                                    dir.file("salt")});
  s.env.clear();
  s.unsetEnv = {"FERRY_SALT"};
  Child c(s);
  EXPECT_EQ(c.wait(), 1);
  EXPECT_NE(c.err().find("refused the credentials"), std::string::npos) << c.err();
}

TEST(Cli, TokenPassesTheRelaysCheck) {
  TempDir dir;
  dir.write("salt", testSalt + "\n");
  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "salt file" : "environment");
    std::vector<std::string> args = {"token", "--user", "alice"};
    if (fromFile) args.insert(args.end(), {"--salt-file", dir.file("salt")});
    Invocation s = ferryInvocation(dir, "token", args);
    if (fromFile) {
      s.env.clear();
      s.unsetEnv = {"FERRY_SALT"};
    }
    Child c(s);
    ASSERT_EQ(c.wait(), 0) << c.err();
    std::string value = c.out();
    ASSERT_FALSE(value.empty());
    value.pop_back();
    auto parsed = util::ParseAuthEntity(value);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->Username, "alice");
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
  }
}

}  // namespace
}  // namespace peertest
