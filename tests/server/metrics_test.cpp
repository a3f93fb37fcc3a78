#include "server/metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using server::metrics::Totals;

// Threads count, end, and new threads take over their slots; a scrape runs
// all the while. Nothing counted is lost or counted twice.
TEST(Metrics, CountsFromEndedAndReusedThreadsAllSumUp) {
  Totals before = server::metrics::sum();
  constexpr int kThreads = 8, kRounds = 3, kPerThread = 10000;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    std::uint64_t last = 0;
    while (!done) {
      Totals t = server::metrics::sum();
      EXPECT_GE(t.relayedMessages[server::metrics::toTarget], last);  // never goes back
      last = t.relayedMessages[server::metrics::toTarget];
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([] {
        for (int n = 0; n < kPerThread; ++n) {
          server::metrics::countRelayed(server::metrics::toTarget, 1, 3);
          server::metrics::countRelayed(server::metrics::toClient, 2, 5);
          server::metrics::countHttpRequest(101);
        }
        server::metrics::countHttpRequest(599);
        server::metrics::countHttpRequest(600);  // out of range: not counted, no harm
      });
    }
    for (auto& t : threads) t.join();
  }
  done = true;
  scraper.join();

  Totals after = server::metrics::sum();
  const std::uint64_t n = std::uint64_t{kThreads} * kRounds * kPerThread;
  EXPECT_EQ(after.relayedMessages[server::metrics::toTarget] - before.relayedMessages[server::metrics::toTarget], n);
  EXPECT_EQ(after.relayedBytes[server::metrics::toTarget] - before.relayedBytes[server::metrics::toTarget], 3 * n);
  EXPECT_EQ(after.relayedMessages[server::metrics::toClient] - before.relayedMessages[server::metrics::toClient],
            2 * n);
  EXPECT_EQ(after.relayedBytes[server::metrics::toClient] - before.relayedBytes[server::metrics::toClient], 5 * n);
  auto count = [](const Totals& t, unsigned code) {
    for (auto [c, v] : t.httpRequests) {
      if (c == code) return v;
    }
    return std::uint64_t{0};
  };
  EXPECT_EQ(count(after, 101) - count(before, 101), n);
  EXPECT_EQ(count(after, 599) - count(before, 599), std::uint64_t{kThreads} * kRounds);
}

// Label values come from error texts: the exposition escapes them.
TEST(Metrics, ErrorTextsAreEscapedLabelValues) {
  // The counters belong to the process: what an earlier run in it counted stays.
  const std::string sample = "ferry_error_commands_total{error=\"a \\\"quoted\\\" \\\\ text\\nwith a line feed\"} ";
  auto counted = [&sample](const std::string& text) -> long long {
    auto at = text.find(sample);
    return at == std::string::npos ? 0 : std::stoll(text.substr(at + sample.size()));
  };
  const long long before = counted(server::metrics::PrometheusText({}));
  server::metrics::countErrorCommand("a \"quoted\" \\ text\nwith a line feed");
  server::metrics::countErrorCommand("a \"quoted\" \\ text\nwith a line feed");
  std::string text = server::metrics::PrometheusText({});
  EXPECT_NE(text.find(sample + std::to_string(before + 2) + "\n"), std::string::npos) << text;
  auto recent = server::metrics::recentErrors();
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent.back().error, "a \"quoted\" \\ text\nwith a line feed");
}

}  // namespace
