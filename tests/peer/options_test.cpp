// The peer's settings: command line and config file, --allow rules, ids,
// request targets and how often retries are told. In process, no network.

#include "peer/allow_list.hpp"
#include "peer/backoff.hpp"
#include "peer/command.hpp"
#include "peer/options.hpp"
#include "peer/relay.hpp"
#include "tests/support/runner.hpp"

#include <gtest/gtest.h>

namespace {

using boost::asio::ip::make_address;

TEST(AllowList, RulesMatchNamesAddressesAndPorts) {
  peer::AllowList allow(
      {"10.0.0.0/8:22", "example.org:443,8000-8010", "[fd00::]/16:*", "127.0.0.1:80", "Printer.LAN.:631"});
  struct Case {
    std::string host;  // a name, or an address when it parses as one
    std::uint16_t port;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", 22, true},        {"10.1.2.3", 23, false},         {"11.0.0.1", 22, false},
      {"::ffff:10.9.9.9", 22, true}, {"example.org", 443, true},      {"EXAMPLE.org.", 8005, true},
      {"example.org", 8011, false},  {"www.example.org", 443, false}, {"fd00:1::5", 65535, true},
      {"fd01::5", 1, false},         {"127.0.0.1", 80, true},         {"127.0.0.2", 80, false},
      {"printer.lan", 631, true},    {"127.0.0.1", 22, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    boost::system::error_code ec;
    auto a = make_address(c.host, ec);
    bool got = ec ? allow.allowsName(c.host, c.port) : allow.allowsAddress(a, c.port);
    EXPECT_EQ(got, c.allowed);
  }
  // A name rule says nothing about addresses, nor an address rule about names.
  EXPECT_FALSE(allow.allowsAddress(make_address("93.184.216.34"), 443));
  // allowsName takes its argument as a name even when it looks like an address, so the caller has
  // to parse first, as the loop above does.
  EXPECT_FALSE(allow.allowsName("10.0.0.1", 22));
  EXPECT_TRUE(peer::AllowList().empty());

  // Whether a name is worth resolving at a port: some address rule has the
  // port; whether any name is as good as allowed there: a whole family is.
  peer::AllowList wide({"0.0.0.0/0:53", "[::]/0:443", "10.0.0.0/8:22", "example.org:80"});
  struct Reach {
    std::uint16_t port;
    bool mayResolve, anyAddress;
  };
  // Port 53 is open to all of IPv4 and 443 to all of IPv6, and one whole family is enough for
  // anyAddress. Port 22 has an address rule for part of a family, so only resolving makes sense.
  // Port 80 has just a name rule, which no resolved address could satisfy.
  for (const auto& r : std::vector<Reach>{
           {53, true, true}, {443, true, true}, {22, true, false}, {80, false, false}, {9, false, false}}) {
    SCOPED_TRACE(r.port);
    EXPECT_EQ(wide.mayAllowResolved(r.port), r.mayResolve);
    EXPECT_EQ(wide.allowsAnyAddress(r.port), r.anyAddress);
  }
  EXPECT_FALSE(peer::AllowList().mayAllowResolved(22));

  std::string why;
  // Among the bad rules are a prefix longer than the 32 bits of IPv4, ports outside 1 to 65535, a
  // range that runs backwards, an unclosed bracket, a second prefix and a prefix on a name.
  for (std::string bad : {"10.0.0.0/33:22", "host", ":22", "host:", "host:0", "host:70000", "host:9-8", "[::1:22",
                          "a b:22", "10.0.0.0/8/8:22", "host/8:22"}) {
    EXPECT_FALSE(peer::AllowList::ParseRule(bad, why)) << bad;
  }
}

TEST(Options, ConfigFileGivesTheSameSettingsAndTheCommandLineWins) {
  testsupport::TempDir dir;
  dir.write("agent.json", R"({
    "server": "wss://relay.example:443", "name": "printer-3", "salt-file": "/etc/ferry/salt",
    "forward": {"ssh": "127.0.0.1:22", "web": "127.0.0.1:80"}, "allow": ["10.0.0.0/8:22"],
    "max-pipes": 16, "verbose": true, "once": false})");
  std::string why;
  // The file and the command line both set the name. The expanded list has to let printer-4 win
  // over the file's printer-3 once ParseArgs reads it.
  auto args = peer::ExpandConfig({"agent", "--config", dir.file("agent.json"), "--name", "printer-4"}, why);
  ASSERT_TRUE(args) << why;
  auto parsed = peer::ParseArgs(*args, "alice");
  ASSERT_TRUE(parsed.Parsed) << parsed.Error;
  const peer::Options& o = *parsed.Parsed;
  EXPECT_EQ(o.Server, "wss://relay.example:443");
  EXPECT_EQ(o.Name, "printer-4");
  EXPECT_EQ(o.SaltFile, "/etc/ferry/salt");
  // The object under "forward" gives one service per key, expected in the order ssh, web.
  ASSERT_EQ(o.Services.size(), 2u);
  EXPECT_EQ(o.Services[0].Name, "ssh");
  EXPECT_EQ(o.Services[1].Port, "80");
  EXPECT_EQ(o.Allow, std::vector<std::string>{"10.0.0.0/8:22"});
  EXPECT_EQ(o.MaxPipes, 16u);
  EXPECT_TRUE(o.VerboseLog);
  EXPECT_FALSE(o.Once);

  // The old form is the service "default"; pipes are capped at 256 unless told.
  auto plain = peer::ParseArgs({"agent", "--server", "ws://h", "--forward", "[::1]:8080"}, "alice");
  ASSERT_TRUE(plain.Parsed) << plain.Error;
  ASSERT_EQ(plain.Parsed->Services.size(), 1u);
  EXPECT_EQ(plain.Parsed->Services[0].Name, "default");
  // The brackets only separate the IPv6 address from the port, so the stored host is without them.
  EXPECT_EQ(plain.Parsed->Services[0].Host, "::1");
  EXPECT_EQ(plain.Parsed->MaxPipes, 256u);
}

TEST(Options, ConfigValuesOfTheWrongTypeAreRefused) {
  testsupport::TempDir dir;
  // true for an option that takes a value would take the next argument as
  // its value: {"name": true} and --once made the name "--once".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"server": "ws://h", "forward": "127.0.0.1:1", "name": true})", "name"},
      {R"({"server": "ws://h", "forward": "127.0.0.1:1", "name": false})", "name"},
      {R"({"server": true, "forward": "127.0.0.1:1"})", "server"},
      {R"({"server": "ws://h", "forward": true})", "forward"},
      {R"({"server": "ws://h", "forward": "127.0.0.1:1", "max-pipes": true})", "max-pipes"},
      {R"({"server": "ws://h", "forward": "127.0.0.1:1", "user": true})", "user"},
      {R"({"server": "ws://h", "forward": "127.0.0.1:1", "user": {"name": "alice"}})", "user"},
      {R"({"server": "ws://h", "forward": "127.0.0.1:1", "once": "yes"})", "once"},
      {R"({"server": "ws://h", "forward": "127.0.0.1:1", "verbose": 1})", "verbose"},
      {R"({"server": "ws://h", "forward": "127.0.0.1:1", "insecure-skip-verify": ["x"]})", "insecure-skip-verify"},
  };
  for (const auto& [text, key] : cases) {
    SCOPED_TRACE(text);
    dir.write("c.json", text);
    std::string why;
    // The trailing --once is the argument that a wrongly typed value could swallow. The types have
    // to be checked here, because ParseArgs gets plain strings and can no longer tell true from
    // "true".
    auto args = peer::ExpandConfig({"agent", "--config", dir.file("c.json"), "--once"}, why);
    EXPECT_FALSE(args);
    EXPECT_EQ(why, "the config file " + dir.file("c.json") + ": \"" + key + "\" has a value of the wrong type");
  }
  // A key that names no option is named as unknown, whatever its value.
  dir.write("c.json", R"({"server": "ws://h", "forward": "127.0.0.1:1", "verbos": true})");
  std::string unknownWhy;
  auto unknown = peer::ExpandConfig({"agent", "--config", dir.file("c.json")}, unknownWhy);
  // Expansion succeeds for an unknown key, and it is ParseArgs that refuses it, so the message
  // speaks of the option '--verbos' and not of the file.
  ASSERT_TRUE(unknown) << unknownWhy;
  EXPECT_EQ(peer::ParseArgs(*unknown, "alice").Error,
            "unknown option '--verbos' for 'ferry agent'; see 'ferry agent --help'");

  // The right types: flags true or false, values strings or numbers.
  dir.write("c.json",
            R"({"server": "ws://h", "forward": "127.0.0.1:1", "user": "bob", "backoff-max": 5, "once": false,
                "insecure-skip-verify": true, "name": null})");
  std::string why;
  auto args = peer::ExpandConfig({"agent", "--config", dir.file("c.json"), "--once"}, why);
  ASSERT_TRUE(args) << why;
  auto parsed = peer::ParseArgs(*args, "alice");
  ASSERT_TRUE(parsed.Parsed) << parsed.Error;
  EXPECT_EQ(parsed.Parsed->User, "bob");
  EXPECT_EQ(parsed.Parsed->BackoffMax, std::chrono::seconds(5));
  // The file says false and the command line has --once, so the flag ends up set.
  EXPECT_TRUE(parsed.Parsed->Once);
  EXPECT_TRUE(parsed.Parsed->Tls.InsecureSkipVerify);
  // A null in the file leaves the setting at its default, here the empty name.
  EXPECT_EQ(parsed.Parsed->Name, "");
}

TEST(Options, BackoffMaxIsWholeSecondsFromOneToADay) {
  // Builds a client command line that is complete without `extra`, so a refusal below comes from
  // the value under test.
  auto parse = [](std::vector<std::string> extra) {
    std::vector<std::string> args = {"client", "--server", "ws://h", "--target", "x", "--stdio"};
    args.insert(args.end(), extra.begin(), extra.end());
    return peer::ParseArgs(args, "alice");
  };
  auto plain = parse({});
  ASSERT_TRUE(plain.Parsed) << plain.Error;
  EXPECT_EQ(plain.Parsed->BackoffMax, std::chrono::seconds(30));
  for (std::string good : {"1", "86400"}) {
    auto p = parse({"--backoff-max", good});
    ASSERT_TRUE(p.Parsed) << good << ": " << p.Error;
    EXPECT_EQ(p.Parsed->BackoffMax, std::chrono::seconds(std::stoi(good)));
  }
  // Just outside both ends of the range, then values that are not purely digits: "5s" must not
  // pass as 5, nor "1.5" as 1. The last is too large for a 32-bit integer and must not wrap into
  // the range.
  for (std::string bad : {"0", "86401", "", "5s", "-1", "1.5", "99999999999"}) {
    auto p = parse({"--backoff-max", bad});
    EXPECT_FALSE(p.Parsed) << bad;
    EXPECT_EQ(p.Error, "--backoff-max: '" + bad + "' is not a number of seconds from 1 to 86400") << bad;
  }
}

TEST(Ids, OnlyTheRelaysAlphabetPasses) {
  EXPECT_TRUE(peer::ValidId("abcdefghABCDEF09"));
  // An id has exactly 16 characters, so 15 and 17 fail. The strings with the lone line feed, the
  // slashes, the space and the percent sign are 16 long, and it is their characters that have to
  // refuse them.
  for (std::string bad : {"", "abcdefghABCDEF0", "abcdefghABCDEF090", "abcdefghABCDEF0\n", "abcdefgh\r\nX: 1234",
                          "abcdefgh/../0123", "abcdefgh ABCDEF0", "abcdefgh%41BCDE0"}) {
    EXPECT_FALSE(peer::ValidId(bad)) << peer::Printable(bad);
  }
  // Line breaks, the quote and the byte above ASCII come out as \x and two hex digits, so a
  // printed value stays on one line and inside its quotes.
  EXPECT_EQ(peer::Printable("a\r\nb\"\x9b"), "a\\x0d\\x0ab\\x22\\x9b");
}

TEST(RelayTarget, SegmentsAndParametersAreEncoded) {
  std::string why;
  auto url = peer::ParseRelayUrl("wss://relay.example/base/", why);
  ASSERT_TRUE(url) << why;
  // The base path ends in a slash, yet the joined target has no double one.
  EXPECT_EQ(peer::RelayTarget(*url, "pipe", "abcdefghABCDEF09"), "/base/ws/pipe/abcdefghABCDEF09");
  auto bare = peer::ParseRelayUrl("ws://127.0.0.1:8080", why);
  ASSERT_TRUE(bare) << why;
  // An empty id adds no segment, so the query follows /ws/agent directly.
  EXPECT_EQ(peer::RelayTarget(*bare, "agent", {}, {{"name", "printer-3"}}), "/ws/agent?name=printer-3");
  // Whatever a segment holds stays inside its segment.
  EXPECT_EQ(peer::RelayTarget(*bare, "pipe", "a/b c\r\n"), "/ws/pipe/a%2Fb%20c%0D%0A");
}

TEST(RetryLog, EveryAttemptWhenVerboseElseOneAMinute) {
  using namespace std::chrono_literals;
  // Times are handed to the log by the caller, so the minutes below pass without any waiting.
  auto t0 = peer::RetryLog::Clock::time_point{} + 1000s;
  peer::RetryLog quiet(false);
  std::vector<bool> told;
  for (auto at : {0s, 1s, 30s, 59s, 61s, 100s, 122s}) told.push_back(quiet.failed(t0 + at));
  // The minute counts from the last failure that was told: after 0 s the next is 61 s, 100 s is
  // only 39 s later and stays quiet, and 122 s is 61 s later and is told.
  EXPECT_EQ(told, (std::vector<bool>{true, false, false, false, true, false, true}));
  // Failures that were not told are counted as well.
  EXPECT_EQ(quiet.attempts(), 7u);
  EXPECT_TRUE(quiet.succeeded());
  // Only 1 s has passed since the failure told at 122 s; it is told because succeeded() ended the
  // run before it.
  EXPECT_TRUE(quiet.failed(t0 + 123s));  // a new run is told at once

  peer::RetryLog verbose(true);
  for (auto at : {0s, 1s, 2s}) EXPECT_TRUE(verbose.failed(t0 + at));
}

TEST(RetryLog, AFailureOfANewKindIsToldAtOnce) {
  using namespace std::chrono_literals;
  auto t0 = peer::RetryLog::Clock::time_point{} + 1000s;
  peer::RetryLog log(false);
  EXPECT_TRUE(log.failed(t0));             // the relay is down
  EXPECT_FALSE(log.failed(t0 + 1s));       // still down
  // The true marks a failure of a new kind, which is told although only 2 s have passed since the
  // last one. It also starts the minute anew, so 30 s is quiet and 63 s, 61 s later, is told.
  EXPECT_TRUE(log.failed(t0 + 2s, true));  // it is up, and refuses us
  EXPECT_FALSE(log.failed(t0 + 30s));      // the same refusal
  EXPECT_TRUE(log.failed(t0 + 63s));       // a minute later
  EXPECT_EQ(log.attempts(), 5u);
}

}  // namespace
