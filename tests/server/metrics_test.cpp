#include "server/metrics.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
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
    // Joining here ends all eight threads before the next round starts, which is what gives later
    // threads ended ones to take over from.
    for (auto& t : threads) t.join();
  }
  // Set only after the last round, so the scraper's reads overlap the counting in all rounds.
  done = true;
  scraper.join();

  Totals after = server::metrics::sum();
  // 8 * 3 * 10000 = 240000 calls per direction. Each toClient call adds 2 messages and 5 bytes,
  // hence 480000 messages and 1200000 bytes.
  const std::uint64_t n = std::uint64_t{kThreads} * kRounds * kPerThread;
  EXPECT_EQ(after.relayedMessages[server::metrics::toTarget] - before.relayedMessages[server::metrics::toTarget], n);
  EXPECT_EQ(after.relayedBytes[server::metrics::toTarget] - before.relayedBytes[server::metrics::toTarget], 3 * n);
  EXPECT_EQ(after.relayedMessages[server::metrics::toClient] - before.relayedMessages[server::metrics::toClient],
            2 * n);
  EXPECT_EQ(after.relayedBytes[server::metrics::toClient] - before.relayedBytes[server::metrics::toClient], 5 * n);
  // A code without an entry counts as zero, so a code first seen during this test still gives a
  // correct difference.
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

// Refused logins are kept by address (without the port) and minute; the
// ring keeps the newest entries when more addresses come than it holds.
TEST(Metrics, RefusedLoginsByAddressAndMinute) {
  using server::metrics::countRefusedLogin;
  using server::metrics::kRefusalRing;
  const std::int64_t minute = 1'700'000'040'000;  // a minute's start
  // Fill the ring with entries of this test only, the first to be dropped.
  for (std::size_t i = 0; i < kRefusalRing; ++i) countRefusedLogin("10.9.9." + std::to_string(i) + ":1", minute);
  countRefusedLogin("192.0.2.7:40000", minute + 1000);
  countRefusedLogin("192.0.2.7:40001", minute + 59'999);  // another port, the same minute
  countRefusedLogin("192.0.2.7:40002", minute + 60'000);  // the next minute
  countRefusedLogin("[2001:db8::1]:443", minute + 60'001);
  countRefusedLogin("2001:db8::1", minute + 60'002);  // an address alone
  countRefusedLogin(std::string(300, 'x') + ":1", minute + 60'003);

  auto ring = server::metrics::refusedLogins();
  ASSERT_EQ(ring.size(), kRefusalRing);
  // Four entries of the test's own took the place of the four oldest.
  EXPECT_EQ(ring.front().address, "10.9.9.4");
  struct Want {
    std::string address;
    std::int64_t minute, last;
    std::uint64_t count;
  };
  const Want want[] = {{"192.0.2.7", minute, minute + 59'999, 2},
                       {"192.0.2.7", minute + 60'000, minute + 60'000, 1},
                       {"2001:db8::1", minute + 60'000, minute + 60'002, 2},
                       {std::string(64, 'x'), minute + 60'000, minute + 60'003, 1}};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& got = ring[ring.size() - std::size(want) + i];
    EXPECT_EQ(got.address, want[i].address) << i;
    EXPECT_EQ(got.minuteMillis, want[i].minute) << i;
    EXPECT_EQ(got.lastMillis, want[i].last) << i;
    EXPECT_EQ(got.count, want[i].count) << i;
  }
}

// Refusals counted on many threads while the dashboard reads the ring: none
// is lost.
TEST(Metrics, RefusedLoginsFromManyThreadsAllCount) {
  const std::int64_t minute = 1'700'000'400'000;  // a minute no other test uses
  constexpr int kThreads = 8, kEach = 2000;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) EXPECT_LE(server::metrics::refusedLogins().size(), server::metrics::kRefusalRing);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, minute] {
      const std::string from = "198.51.100." + std::to_string(t % 4) + ":" + std::to_string(1000 + t);
      for (int i = 0; i < kEach; ++i) server::metrics::countRefusedLogin(from, minute + i % 60'000);
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  std::uint64_t counted = 0;
  std::size_t entries = 0;
  for (const auto& e : server::metrics::refusedLogins()) {
    if (e.minuteMillis != minute) continue;
    counted += e.count;
    ++entries;
    EXPECT_EQ(e.address.substr(0, 11), "198.51.100.") << e.address;
  }
  EXPECT_EQ(entries, 4U);
  EXPECT_EQ(counted, std::uint64_t{kThreads} * kEach);
}

// The dashboard's JSON: an error's target (cut, not inside a UTF-8
// sequence), the refused logins of the last minute against the sample
// nearest a minute ago, and the cluster's node and link.
TEST(Metrics, StatsJsonShowsTargetsRefusalsAndCluster) {
  server::metrics::countErrorCommand("target session not found", std::string(127, 'a') + "\xc3\xa9tail");
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::uint64_t before = server::metrics::sum().authFailures;
  server::metrics::local().authFailures.add(5);
  std::vector<server::metrics::Sample> samples(3);
  samples[0] = {now - 120'000, 0, 0, 0, before};
  samples[1] = {now - 65'000, 0, 0, 0, before + 2};  // a minute ago: 3 since
  samples[2] = {now - 30'000, 0, 0, 0, before + 4};
  server::metrics::Gauges gauges;
  gauges.cluster = server::metrics::ClusterState{"b2", false};
  auto o = boost::json::parse(server::metrics::StatsJson(gauges, samples)).as_object();

  const auto& errors = o.at("recentErrors").as_array();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().at("target").as_string(), std::string(127, 'a'));
  EXPECT_EQ(o.at("refusedLogins").at("lastMinute").as_int64(), 3);
  EXPECT_EQ(o.at("refusedLogins").at("total").as_int64(), static_cast<std::int64_t>(before + 5));
  EXPECT_EQ(o.at("cluster").at("node").as_string(), "b2");
  EXPECT_EQ(o.at("cluster").at("redisUp").as_bool(), false);
  EXPECT_TRUE(boost::json::parse(server::metrics::StatsJson({}, samples)).at("cluster").is_null());
}

}  // namespace
