// The server binary as users run it: conf.json in the working directory,
// start-up messages, log lines, exit status, HTTPS and the orderly stop.

#include "tests/support/runner.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::LocalServer;
using testsupport::ServerProcess;
using testsupport::TempDir;

// Builds conf.json's text. `extra` is spliced in right after the salt, so it must be empty or
// start with a comma: `,"cert":"cert.pem"` gives `"salt":"s","cert":"cert.pem","log":...`. The
// level defaults to debug because the auth line checked below is a debug line.
std::string conf(unsigned short port, const std::string& extra = "", const std::string& level = "debug") {
  return "{\"host\":\"127.0.0.1\",\"port\":\"" + std::to_string(port) + "\",\"salt\":\"s\"" + extra +
         ",\"log\":{\"categories\":{\"server\":{\"level\":\"" + level + "\"}}}}";
}

// The temporary directory stays empty, so opening the file fails. The comparison is for equality:
// the message names the absolute path, ends without a newline, and nothing else may stand on
// standard output.
TEST(Process, MissingConfigurationFails) {
  TempDir dir;
  ServerProcess p(dir.path());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.out(), "read config file failed: open " + dir.path() + "/conf.json: No such file or directory");
}

// A number where the configuration wants a string. Only the message's prefix is fixed here; like
// the open failure above, it ends without a newline.
TEST(Process, ConfigurationOfTheWrongTypeFails) {
  TempDir dir;
  dir.write("conf.json", "{\"port\": 8080}");
  ServerProcess p(dir.path());
  EXPECT_EQ(p.wait(), 1);
  std::string out = p.out();
  EXPECT_EQ(out.rfind("parse config file failed: ", 0), 0u) << out;
  EXPECT_NE(out.back(), '\n');
}

// Checks the exact bytes of the console log's first lines, colours included, then that a path with
// an encoded newline stays on one line.
TEST(Process, LogsStartAndEveryRequestThenStopsInOrder) {
  LocalServer p([](unsigned short port) { return conf(port); });
  ASSERT_TRUE(p.waitReady()) << p.out() << p.err();
  // `%20` decodes to a blank and `%0A` to a newline. The log must show the newline as a backslash
  // and an `n`, while the request itself gets a 401.
  auto r = testsupport::httpRequest(p.port, "GET", "/a%20b%0Ac");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(p.stop(SIGTERM), 0);

  std::string out = p.out();
  const std::string time = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])";
  // Makes the regex for one console line. `msg` goes in as a pattern, so dots that are meant
  // literally need escaping, as in the auth line. The colour reset comes after the newline, so
  // each line's reset stands directly before the next line's colour code.
  auto line = [&](const std::string& color, const std::string& level, const std::string& msg) {
    return "\x1b\\[1;" + color + "m" + time + " server : " + level + " - " + msg + "\n\x1b\\[0m";
  };
  // The four lines are joined with nothing between them, so another log line in their midst fails
  // the match. The test requests only the encoded path itself; the `/hello` line comes from the
  // readiness probe. Later output is not constrained.
  std::regex expected("^" + line("32", "INFO", "create server") + line("32", "INFO", "start http server") +
                      line("32", "INFO", "request: /hello") + line("34", "DEBUG", R"(auth: 127\.0\.0\.1:\d+)"));
  EXPECT_TRUE(std::regex_search(out, expected)) << out;
  // A request path cannot forge a log line.
  EXPECT_NE(out.find("request: /a b\\nc"), std::string::npos) << out;
}

// The first server must be ready before the second starts, or the second could win the port. The
// start line is logged before listening is tried, so the failing server shows both lines. The
// first is stopped with SIGINT, which must end in status 0 just as SIGTERM does.
TEST(Process, PortInUseFailsAfterTheStartLine) {
  LocalServer first([](unsigned short port) { return conf(port); });
  ASSERT_TRUE(first.waitReady());
  TempDir dir2;
  dir2.write("conf.json", conf(first.port));
  ServerProcess second(dir2.path());
  EXPECT_EQ(second.wait(), 1);
  std::string out = second.out();
  EXPECT_NE(out.find("start http server"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR - listen failed: "), std::string::npos) << out;
  EXPECT_EQ(first.stop(SIGINT), 0);
}

// The test never creates cert.pem, so a start that tried to load it would fail. "start http
// server" cannot match the HTTPS line by accident, since that one has an `s` before the blank.
TEST(Process, CertificateWithoutKeyServesPlainHttp) {
  LocalServer p([](unsigned short port) { return conf(port, ",\"cert\":\"cert.pem\""); });
  ASSERT_TRUE(p.waitReady());
  // The logger writes on a thread of its own: the output is complete once the process has ended.
  EXPECT_EQ(p.stop(SIGTERM), 0);
  EXPECT_NE(p.out().find("start http server"), std::string::npos) << p.out();
}

// Readiness is found by polling with curl over TLS, and the log is read only after the process has
// ended.
TEST(Process, ServesHttpsWithASelfSignedPair) {
  LocalServer p([](unsigned short port) {
    return conf(port, std::string(",\"cert\":\"") + FERRY_TEST_CERT + "\",\"key\":\"" + FERRY_TEST_KEY + "\"");
  });
  // `-k` accepts the self-signed certificate, `-s` keeps progress output away, and `--max-time`
  // stops a hanging handshake from blocking the test.
  std::string cmd = "curl -sk --max-time 5 https://127.0.0.1:" + std::to_string(p.port) + "/hello";
  std::string body;
  // Until the server listens, curl prints nothing and the loop tries again, up to 200 times with
  // 20 ms between tries. The body is cleared each time so that partial answers do not add up.
  for (int i = 0; i < 200 && body != "hello"; ++i) {
    body.clear();
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) body.append(buf, n);
    ::pclose(f);
    // No pause after a success: the loop condition ends the polling at once.
    if (body != "hello") ::usleep(20000);
  }
  EXPECT_EQ(body, "hello");
  EXPECT_EQ(p.stop(SIGTERM), 0);
  EXPECT_NE(p.out().find("start https server"), std::string::npos) << p.out();
}

}  // namespace

namespace {

// Eight connections pipeline 1,250 requests each, so 10,000 lines pass through the logger shortly
// before the stop, and every one must be in the file afterwards. The test does not make `logs/a`;
// the server has to create it.
TEST(Process, SigtermLosesNoQueuedLogLine) {
  LocalServer p([](unsigned short port) {
    return "{\"host\":\"127.0.0.1\",\"port\":\"" + std::to_string(port) +
           "\",\"salt\":\"s\",\"log\":{\"appenders\":{\"f\":{\"type\":\"file\",\"options\":{\"file\":"
           "\"logs/a/server.log\"}}},"
           "\"categories\":{\"server\":{\"level\":\"info\",\"appenders\":[\"f\"]}}}}";
  });
  ASSERT_TRUE(p.waitReady()) << p.out() << p.err();
  constexpr int kConnections = 8, kPerConnection = 1250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kConnections; ++t) {
    // The port and `t` are captured by value: the loop changes `t` while earlier threads may still
    // be building their requests.
    threads.emplace_back([port = p.port, t] {
      std::string batch;
      for (int i = 0; i < kPerConnection; ++i)
        batch += "GET /r/" + std::to_string(t) + "/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
      // `Connection: close` makes the server end the connection after the last answer, so the
      // exchange need not wait for its time limit. `/last` does not match the pattern below and is
      // not counted.
      batch += "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      testsupport::rawExchange(port, batch, std::chrono::seconds(20));
    });
  }
  // All exchanges are over before SIGTERM is sent, so a missing line points to the log queue and
  // not to a request cut off by the stop.
  for (auto& t : threads) t.join();
  EXPECT_EQ(p.stop(SIGTERM), 0);

  std::string log = testsupport::readFile(p.dir.file("logs/a/server.log"));
  // The closing newline is part of the pattern, so a line cut short at the end of the file does
  // not count.
  std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] server : INFO - request: /r/(\d+)/(\d+)\n)");
  // Keys are "connection/request", such as "3/17". A set is used so that a line written twice
  // cannot make up for one that is missing.
  std::set<std::string> seen;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    seen.insert((*it)[1].str() + "/" + (*it)[2].str());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kConnections * kPerConnection));
}

}  // namespace

namespace {

// Out of descriptors, the sanitizers' runtime cannot check memory (it needs
// descriptors of its own) and reports faults that are not there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
// Gates the tests that lower the server's descriptor limit.
constexpr bool kSanitized = false;
#endif

// Start-up that cannot go on: a clear message and exit status 1, never an
// abort. A refusal that comes from the file is made the same way by --check:
// the same line on the same output, and exit status 1.
TEST(Process, StartUpFailuresExitWithAMessage) {
  // An empty `out` or `err` means no text is looked for there. Failures to read or parse the file
  // are expected on standard output, values refused after parsing on standard error; the latter
  // rows also set `silent`.
  struct Case {
    std::string name;
    std::string conf;        // conf.json's text; empty: conf.json is a directory
    unsigned long maxFiles;  // descriptor limit of the server, 0: the test's own
    std::string out, err;    // found in standard output and standard error
    bool silent = false;     // nothing at all on standard output
    bool fromFile = true;    // the file is at fault, so --check refuses it too
  };
  // A valid configuration, for the rows where only the descriptor limit makes the start fail. Port
  // "0" lets the system choose a free port.
  const std::string ok = R"({"host":"127.0.0.1","port":"0","salt":"s"})";
  // Adds members before the closing brace. The comma is already there, so `members` must not begin
  // with one, unlike `extra` in `conf`.
  auto with = [](const std::string& members) {
    return R"({"host":"127.0.0.1","port":"0","salt":"s",)" + members + "}";
  };
  // Several rows hold numbers that would turn into usable ports if they were cut down instead of
  // refused: 80800 becomes 15264 in 16 bits, -1 becomes 65535, and 18446744073709559080 becomes
  // 7464 when it wraps at 64 bits.
  auto port = [](const std::string& p) { return R"({"host":"127.0.0.1","port":")" + p + R"(","salt":"s"})"; };
  auto invalidPort = [](const std::string& p) {
    return "config: listen address \"127.0.0.1:" + p + "\": invalid port\n";
  };
  const std::string tooFew = " failed: Too many open files";  // "listen failed" or "start failed"
  const std::string noSalt = "config: salt is empty; set a long random salt in conf.json\n";
  // `{dir}` stands for the case's temporary directory, whose path is not known yet. The row "log
  // file under a file" uses conf.json itself as the obstacle: it is a regular file, so no
  // directory can be made beneath it.
  std::vector<Case> cases = {
      {"conf.json is a directory", "", 0, "read config file failed: read {dir}/conf.json: Is a directory", ""},
      {"not JSON", "{port", 0, "parse config file failed: json: ", ""},
      {"a port of the wrong type", R"({"port":8080,"salt":"s"})", 0,
       "parse config file failed: json: cannot unmarshal number into field port of type string", ""},
      {"port above 65535", port("99999"), 0, "", invalidPort("99999"), true},
      {"port 80800", port("80800"), 0, "", invalidPort("80800"), true},
      {"port 65536", port("65536"), 0, "", invalidPort("65536"), true},
      {"negative port", port("-1"), 0, "", invalidPort("-1"), true},
      {"port by service name", port("http"), 0, "", invalidPort("http"), true},
      {"port with a sign", port("+80"), 0, "", invalidPort("+80"), true},
      {"port with a blank", port(" 80"), 0, "", invalidPort(" 80"), true},
      {"port of twenty digits", port("18446744073709559080"), 0, "", invalidPort("18446744073709559080"), true},
      {"host that is not an address", R"({"host":"[::1","port":"0","salt":"s"})", 0, "",
       "config: listen address \"[::1:0\": '[::1:0' is not HOST:PORT\n", true},
      {"no salt", R"({"host":"127.0.0.1","port":"0"})", 0, "", noSalt, true},
      {"empty salt", R"({"host":"127.0.0.1","port":"0","salt":""})", 0, "", noSalt, true},
      {"null salt", R"({"host":"127.0.0.1","port":"0","SALT":null})", 0, "", noSalt, true},
      {"admin listen out of range", with(R"("admin":{"listen":"999.1.1.1:99999"})"), 0, "",
       "config: admin.listen \"999.1.1.1:99999\": invalid port\n", true},
      {"admin listen without a port", with(R"("admin":{"listen":"127.0.0.1"})"), 0, "",
       "config: admin.listen \"127.0.0.1\": '127.0.0.1' is not HOST:PORT\n", true},
      {"admin listen empty", with(R"("admin":{})"), 0, "", "config: admin.listen \"\": '' is not HOST:PORT\n", true},
      {"certificate file missing", with(R"("cert":"missing.pem","key":"missing.key")"), 0, "",
       "config: load certificate failed: ", true},
      {"certificate and key swapped",
       with(std::string(R"("cert":")") + FERRY_TEST_KEY + R"(","key":")" + FERRY_TEST_CERT + "\""), 0, "",
       "config: load certificate failed: ", true},
      {"log file under a file",
       with(R"("log":{"appenders":{"f":{"type":"file","options":{"file":"conf.json/x/server.log"}}}})"), 0, "",
       "config: log appender f: can't write conf.json/x/server.log: conf.json: not a directory\n", true},
      {"a trusted proxy that is not a network", with(R"("trustedProxies":["10.0.0.0/8","10.0.0/8"])"), 0, "",
       "config: trustedProxies: \"10.0.0/8\" is not an address or a network (\"10.0.0.0/8\", \"fd00::/8\")\n", true},
      {"a trusted proxy with a prefix too long", with(R"("trustedProxies":["::1/129"])"), 0, "",
       "config: trustedProxies: \"::1/129\": the prefix length must be 0 to 128\n", true},
      {"a log format nobody knows", with(R"("log":{"format":"xml"})"), 0,
       "parse config file failed: json: format \"xml\" is not one of \"text\", \"json\"", ""},
      {"cluster node of three characters",
       with(R"("cluster":{"node":"abc","redis":"redis://127.0.0.1:1","advertise":"127.0.0.1:1"})"), 0,
       "parse config file failed: cluster.node: must be 2 characters of a-z A-Z 0-9, not \"abc\"", ""},
      {"cluster password file missing",
       with(R"("cluster":{"node":"ab","redis":"redis://127.0.0.1:1","advertise":"127.0.0.1:1",)"
            R"("redisPasswordFile":"none.pw"})"),
       0, "read config file failed: open {dir}/none.pw: No such file or directory", ""},
  };
  if (!kSanitized) {
    // `silent` is false because log lines may come before the failure. `fromFile` is false because
    // the file is valid, so no `--check` run is expected to refuse it.
    cases.push_back({"descriptor limit 8", ok, 8, tooFew, "", false, false});
    cases.push_back({"descriptor limit 12", ok, 12, tooFew, "", false, false});
    // With this many CPUs, 20 descriptors run out while the I/O threads start.
    cpu_set_t set;
    // The affinity mask counts the CPUs this process may use, which the child inherits, and not
    // all those installed. With fewer than eight, 20 descriptors might suffice and the start would
    // not fail.
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 8)
      cases.push_back({"descriptor limit 20", ok, 20, tooFew, "", false, false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A directory can be opened for reading but not read, which is why this row expects "read" in
    // its message where a missing file gives "open".
    if (c.conf.empty()) {
      ASSERT_EQ(::mkdir(dir.file("conf.json").c_str(), 0755), 0);
    } else {
      dir.write("conf.json", c.conf);
    }
    // Replaces the first `{dir}` only; 5 is the length of that marker. It is applied to `out` but
    // not to `err`, so a new row cannot use the marker in its `err` text.
    auto expand = [&](std::string text) {
      if (auto at = text.find("{dir}"); at != std::string::npos) text.replace(at, 5, dir.path());
      return text;
    };
    // Starts with one run that has no arguments, the plain start. Both runs use the same directory
    // and so the same conf.json.
    std::vector<std::vector<std::string>> runs = {{}};
    if (c.fromFile) runs.push_back({"--check"});
    for (const auto& args : runs) {
      SCOPED_TRACE(args.empty() ? "start" : "--check");
      ServerProcess p(dir.path(), c.maxFiles, {}, args);
      EXPECT_EQ(p.wait(), 1);
      std::string out = p.out(), err = p.err();
      if (!c.out.empty()) {
        EXPECT_NE(out.find(expand(c.out)), std::string::npos) << out;
        // On a plain start the message may follow log lines, so finding it anywhere is enough.
        // With `--check` it must be the first thing printed, and a newline must end the output.
        if (!args.empty()) {
          EXPECT_EQ(out.rfind(expand(c.out), 0), 0u) << out;  // the same line, ended
          EXPECT_EQ(out.back(), '\n') << out;
        }
      }
      if (!c.err.empty()) {
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
      }
      // The C++ runtime prints this text when an exception escapes, so its absence shows that the
      // failure was handled.
      EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
      if (c.silent) {
        EXPECT_EQ(out, "");  // refused before anything starts
      }
      if (!args.empty()) {
        EXPECT_EQ(out.find("configuration ok"), std::string::npos) << out;
      }
    }
  }
}

// Keys the server does not know are named, one line each on standard error,
// and ignored: the start goes on, and --check passes the file.
TEST(Process, UnknownKeysWarnAndStillStart) {
  // Continues an open JSON object: it starts with a comma, and its last brace closes `log`, not
  // the whole. Unknown keys are placed at several depths, next to known ones.
  const std::string extra =
      R"(,"lmits":{},"limits":{"pipeMessageMax":0,"foo":1},"admin":{"listen":"127.0.0.1:0","Port":1},)"
      R"("log\n":1,"log":{"appenders":{"f":{"type":"console","options":{"anything":1},"lvl":2}},)"
      R"("categories":{"server":{"level":"info","levl":"x"}},"backlogmax":0})";
  // The newline inside the key `log\n` must come out as a backslash and an `n`, keeping one line
  // for each key. `anything` under `options` and `backlogmax` are not in the list, so a warning
  // about either fails the test.
  const std::string warnings =
      "config: unknown key lmits (ignored)\n"
      "config: unknown key limits.foo (ignored)\n"
      "config: unknown key admin.Port (ignored)\n"
      "config: unknown key log\\n (ignored)\n"
      "config: unknown key log.appenders.f.lvl (ignored)\n"
      "config: unknown key log.categories.server.levl (ignored)\n";
  LocalServer p([&](unsigned short port) {
    return "{\"host\":\"127.0.0.1\",\"port\":\"" + std::to_string(port) + "\",\"salt\":\"a-long-enough-salt\"" + extra +
           "}";
  });
  ASSERT_TRUE(p.waitReady()) << p.out() << p.err();
  EXPECT_EQ(p.stop(SIGTERM), 0);
  // Equality fixes the order and rules out other warnings. The salt has 18 characters so that the
  // one about salts under 16 does not join in.
  EXPECT_EQ(p.err(), warnings);

  // Runs in the first server's directory, so it judges the very same conf.json.
  ServerProcess check(p.dir.path(), 0, {}, {"--check"});
  EXPECT_EQ(check.wait(), 0);
  EXPECT_EQ(check.out(), "configuration ok\n");
  EXPECT_EQ(check.err(), warnings);
}

// --config names the file; relative paths in it still name places under the
// working directory, not under the file's own.
TEST(Process, ConfigOptionReadsThatFile) {
  // No conf.json is written at the top of this directory, so a server that ignored the option
  // would find nothing to read.
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("etc").c_str(), 0755), 0);
  // One port serves all three runs, so each server must have stopped before the next starts.
  unsigned short port = testsupport::freePort();
  dir.write("etc/ferry.json", "{\"host\":\"127.0.0.1\",\"port\":\"" + std::to_string(port) +
                                  "\",\"salt\":\"a-long-enough-salt\",\"log\":{\"appenders\":{\"f\":{\"type\":"
                                  "\"file\",\"options\":{\"file\":\"logs/server.log\"}}},\"categories\":{\"server\":"
                                  "{\"level\":\"info\",\"appenders\":[\"f\"]}}}}");
  // Three spellings: the long option with a relative path, the short one with an absolute path,
  // and the long one joined by `=`.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--config", "etc/ferry.json"},
                                               std::vector<std::string>{"-c", dir.file("etc/ferry.json")},
                                               std::vector<std::string>{"--config=etc/ferry.json"}}) {
    SCOPED_TRACE(args.front());
    ServerProcess p(dir.path(), 0, {}, args);
    ASSERT_TRUE(p.waitReady(port)) << p.out() << p.err();
    EXPECT_EQ(p.stop(SIGTERM), 0);
    EXPECT_NE(testsupport::readFile(dir.file("logs/server.log")).find("INFO - start http server"), std::string::npos);
  }
  // This directory would exist if the log path had been resolved against the place of ferry.json.
  EXPECT_FALSE(std::filesystem::exists(dir.file("etc/logs")));

  std::vector<std::string> check = {"--check", "--config", "etc/ferry.json"};
  ServerProcess checked(dir.path(), 0, {}, check);
  EXPECT_EQ(checked.wait(), 0);
  EXPECT_EQ(checked.out(), "configuration ok\n");
  // The relative path is resolved against the working directory, and the message shows the
  // absolute result.
  ServerProcess missing(dir.path(), 0, {}, {"-c", "etc/none.json"});
  EXPECT_EQ(missing.wait(), 1);
  EXPECT_EQ(missing.out(), "read config file failed: open " + dir.path() + "/etc/none.json: No such file or directory");
}

// Port 8080 would be written "008080". The probe uses the plain number, so the server must read
// the digits as decimal, not as octal.
TEST(Process, PortWithLeadingZerosIsTheSamePort) {
  LocalServer p([](unsigned short port) {
    return R"({"host":"127.0.0.1","port":"00)" + std::to_string(port) + R"(","salt":"s"})";
  });
  ASSERT_TRUE(p.waitReady()) << p.out() << p.err();
  EXPECT_EQ(p.stop(SIGTERM), 0);
}

TEST(Process, ShortSaltWarnsOnStandardError) {
  // Lengths 1, 15 and 16, the last two on either side of the limit. The short ones bring only a
  // warning: the server must still start and stop with status 0.
  for (const std::string salt : {"s", "fifteen-chars-x", "sixteen-chars-xx"}) {
    SCOPED_TRACE(salt);
    LocalServer p([&](unsigned short port) {
      return "{\"host\":\"127.0.0.1\",\"port\":\"" + std::to_string(port) + "\",\"salt\":\"" + salt + "\"}";
    });
    ASSERT_TRUE(p.waitReady()) << p.out() << p.err();
    EXPECT_EQ(p.stop(SIGTERM), 0);
    bool warned = p.err().find("config: salt is shorter than 16 characters") != std::string::npos;
    EXPECT_EQ(warned, salt.size() < 16) << p.err();
  }
}

// SIGTERM while the accept loop waits out a descriptor shortage is the
// orderly stop like any other.
TEST(Process, SigtermWhileOutOfDescriptorsStopsInOrder) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers misreport while descriptors run out";
  LocalServer p([](unsigned short port) { return conf(port); }, 64);
  ASSERT_TRUE(p.waitReady()) << p.out() << p.err();
  // 100 connections against a limit of 64 descriptors, so accepting has to fail. `held` stays in
  // scope until the test ends, which keeps the shortage going during the stop.
  testsupport::HeldConnections held(p.port, 100);
  // Waits up to about 2 seconds (200 times 10 ms) for proof that accepting has failed; without it
  // the stop would not be tested in the state meant here.
  for (int i = 0; i < 200 && p.err().find("Accept error") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(p.err().find("Accept error"), std::string::npos) << p.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into the back-off
  EXPECT_EQ(p.stop(SIGTERM), 0);
  // A shortage while running must not be reported as a failure to listen.
  EXPECT_EQ(p.out().find("listen failed"), std::string::npos) << p.out();
}

// The path is judged before the body: a body the handler does not want is
// discarded (up to its limit, else the connection closes after the answer),
// and a peer that waits for "100 Continue" gets the answer instead.
TEST(Process, RequestBodiesAreJudgedAfterThePath) {
  LocalServer p([](unsigned short port) { return conf(port); });
  ASSERT_TRUE(p.waitReady()) << p.out() << p.err();
  // 2,097,152 bytes are announced but only 65,536 are sent, so a server that insisted on the whole
  // body could not answer.
  const std::string big = std::to_string(2 * 1024 * 1024);
  // `/` gives 404, unlike the first requests' 200 or 401, so the answers show which request each
  // belongs to. Its `Connection: close` ends the exchange.
  const std::string next = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> answers;  // status lines, in order
    bool closesFirst;                  // the connection ends after the first answer
  } cases[] = {
      {"large body on /hello",
       "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: " + big + "\r\n\r\n" + std::string(64 * 1024, 'b'),
       {"HTTP/1.1 200 OK"},
       true},
      {"large body on a closed path",
       "POST /big-body HTTP/1.1\r\nHost: x\r\nContent-Length: " + big + "\r\n\r\n" + std::string(64 * 1024, 'b'),
       {"HTTP/1.1 401 Unauthorized"},
       true},
      {"100-continue",
       "POST /hello HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       {"HTTP/1.1 200 OK"},
       true},
      {"small body, then the next request",
       "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789" + next,
       {"HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found"},
       false},
      {"chunked body, then the next request",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + next,
       {"HTTP/1.1 401 Unauthorized", "HTTP/1.1 404 Not Found"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    // A server that waits for the body answers nothing before the exchange gives up.
    std::string out = testsupport::rawExchange(p.port, c.bytes, std::chrono::seconds(5), &closed);
    EXPECT_TRUE(closed);
    // Each search starts where the last status line was found, which checks the order. It does not
    // step past that match, so two equal statuses in a row would match the same line; the count
    // below covers that.
    std::size_t at = 0;
    for (const auto& status : c.answers) {
      at = out.find(status, at);
      if (at == std::string::npos) {
        ADD_FAILURE() << "no " << status << " in: " << out.substr(0, 400);
        break;
      }
    }
    // Counts every status line, so an interim "100 Continue" or a leftover body taken for another
    // request shows up as one too many.
    std::size_t statusLines = 0;
    for (std::size_t k = out.find("HTTP/1.1 "); k != std::string::npos; k = out.find("HTTP/1.1 ", k + 1)) ++statusLines;
    EXPECT_EQ(statusLines, c.answers.size()) << out.substr(0, 400);
    if (c.closesFirst) {
      EXPECT_NE(out.find("Connection: close"), std::string::npos) << out.substr(0, 400);
    }
    // `/hello` must still deliver its own body right after the headers, whatever body the request
    // carried.
    if (c.answers.front() == "HTTP/1.1 200 OK") {
      EXPECT_NE(out.find("\r\n\r\nhello"), std::string::npos) << out.substr(0, 400);
    }
  }
  EXPECT_EQ(p.stop(SIGTERM), 0);
  // The path is logged even though the announced body never arrived in full.
  EXPECT_NE(p.out().find("INFO - request: /big-body"), std::string::npos);
}

}  // namespace
