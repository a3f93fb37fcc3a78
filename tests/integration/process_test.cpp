// The server binary as users run it: conf.json in the working directory,
// start-up messages, log lines, exit status, HTTPS and the orderly stop.

#include "tests/support/runner.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::ServerProcess;
using testsupport::TempDir;

std::string conf(unsigned short port, const std::string& extra = "", const std::string& level = "debug") {
  return "{\"host\":\"127.0.0.1\",\"port\":\"" + std::to_string(port) + "\",\"salt\":\"s\"" + extra +
         ",\"log\":{\"categories\":{\"server\":{\"level\":\"" + level + "\"}}}}";
}

TEST(Process, MissingConfigurationFails) {
  TempDir dir;
  ServerProcess p(dir.path());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.out(), "read config file failed: open " + dir.path() + "/conf.json: No such file or directory");
}

TEST(Process, ConfigurationOfTheWrongTypeFails) {
  TempDir dir;
  dir.write("conf.json", "{\"port\": 8080}");
  ServerProcess p(dir.path());
  EXPECT_EQ(p.wait(), 1);
  std::string out = p.out();
  EXPECT_EQ(out.rfind("parse config file failed: ", 0), 0u) << out;
  EXPECT_NE(out.back(), '\n');
}

TEST(Process, LogsStartAndEveryRequestThenStopsInOrder) {
  TempDir dir;
  auto port = testsupport::freePort();
  dir.write("conf.json", conf(port));
  ServerProcess p(dir.path());
  ASSERT_TRUE(p.waitReady(port)) << p.out() << p.err();
  auto r = testsupport::httpRequest(port, "GET", "/a%20b%0Ac");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(p.stop(SIGTERM), 0);

  std::string out = p.out();
  const std::string time = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])";
  auto line = [&](const std::string& color, const std::string& level, const std::string& msg) {
    return "\x1b\\[1;" + color + "m" + time + " server : " + level + " - " + msg + "\n\x1b\\[0m";
  };
  std::regex expected("^" + line("32", "INFO", "create server") + line("32", "INFO", "start http server") +
                      line("32", "INFO", "request: /hello") + line("34", "DEBUG", R"(auth: 127\.0\.0\.1:\d+)"));
  EXPECT_TRUE(std::regex_search(out, expected)) << out;
  // A request path cannot forge a log line.
  EXPECT_NE(out.find("request: /a b\\nc"), std::string::npos) << out;
}

TEST(Process, PortInUseFailsAfterTheStartLine) {
  TempDir dir;
  auto port = testsupport::freePort();
  dir.write("conf.json", conf(port));
  ServerProcess first(dir.path());
  ASSERT_TRUE(first.waitReady(port));
  TempDir dir2;
  dir2.write("conf.json", conf(port));
  ServerProcess second(dir2.path());
  EXPECT_EQ(second.wait(), 1);
  std::string out = second.out();
  EXPECT_NE(out.find("start http server"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR - listen failed: "), std::string::npos) << out;
  EXPECT_EQ(first.stop(SIGINT), 0);
}

TEST(Process, CertificateWithoutKeyServesPlainHttp) {
  TempDir dir;
  auto port = testsupport::freePort();
  dir.write("conf.json", conf(port, ",\"cert\":\"cert.pem\""));
  ServerProcess p(dir.path());
  ASSERT_TRUE(p.waitReady(port));
  EXPECT_NE(p.out().find("start http server"), std::string::npos);
  EXPECT_EQ(p.stop(SIGTERM), 0);
}

TEST(Process, ServesHttpsWithASelfSignedPair) {
  TempDir dir;
  auto port = testsupport::freePort();
  dir.write("conf.json",
            conf(port, std::string(",\"cert\":\"") + FERRY_TEST_CERT + "\",\"key\":\"" + FERRY_TEST_KEY + "\""));
  ServerProcess p(dir.path());
  std::string cmd = "curl -sk --max-time 5 https://127.0.0.1:" + std::to_string(port) + "/hello";
  std::string body;
  for (int i = 0; i < 200 && body != "hello"; ++i) {
    body.clear();
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) body.append(buf, n);
    ::pclose(f);
    if (body != "hello") ::usleep(20000);
  }
  EXPECT_EQ(body, "hello");
  EXPECT_NE(p.out().find("start https server"), std::string::npos);
  EXPECT_EQ(p.stop(SIGTERM), 0);
}

TEST(Process, UnreadableCertificateFails) {
  TempDir dir;
  auto port = testsupport::freePort();
  dir.write("conf.json", conf(port, ",\"cert\":\"missing.pem\",\"key\":\"missing.key\""));
  ServerProcess p(dir.path());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.out().find("start https server"), std::string::npos);
}

}  // namespace

namespace {

TEST(Process, SigtermLosesNoQueuedLogLine) {
  TempDir dir;
  auto port = testsupport::freePort();
  dir.write("conf.json", "{\"host\":\"127.0.0.1\",\"port\":\"" + std::to_string(port) +
                             "\",\"log\":{\"appenders\":{\"f\":{\"type\":\"file\",\"options\":{\"file\":\"logs/a/server.log\"}}},"
                             "\"categories\":{\"server\":{\"level\":\"info\",\"appenders\":[\"f\"]}}}}");
  ServerProcess p(dir.path());
  ASSERT_TRUE(p.waitReady(port)) << p.out() << p.err();
  constexpr int kConnections = 8, kPerConnection = 1250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kConnections; ++t) {
    threads.emplace_back([port, t] {
      std::string batch;
      for (int i = 0; i < kPerConnection; ++i)
        batch += "GET /r/" + std::to_string(t) + "/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
      batch += "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      testsupport::rawExchange(port, batch, std::chrono::seconds(20));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(p.stop(SIGTERM), 0);

  std::string log = testsupport::readFile(dir.file("logs/a/server.log"));
  std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] server : INFO - request: /r/(\d+)/(\d+)\n)");
  std::set<std::string> seen;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    seen.insert((*it)[1].str() + "/" + (*it)[2].str());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kConnections * kPerConnection));
}

}  // namespace
