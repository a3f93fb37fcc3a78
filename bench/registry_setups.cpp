// Pipe setups against the registry alone, while everything it holds stays:
// every setup registers an agent and a client session, opens a pipe between
// them and attaches both ends, and all of it stays live (the pipes of a
// thread share two connections that have no socket), so the session maps
// and the pipe map each grow to the count. With `ended`, each pipe is
// released instead and kept as an ended record (the retention is raised to
// the count), as on a server that keeps a long history. Several threads set up at once,
// as the server's I/O threads do. Prints one JSON line: the time of one
// setup (its registry calls) at p50, p99, p99.9 and the slowest, with the
// setup number it came at.
//
//   ferry-bench-registry [setups (1000000)] [threads (4)] [live|ended]

#include "bench/resident.hpp"
#include "server/pipe.hpp"
#include "server/registry.hpp"
#include "server/session.hpp"
#include "websocket/connection.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string idOf(char kind, unsigned thread, std::size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02u%013zu", kind, thread, i);
  return buf;
}

struct Took {
  std::uint32_t ns;
  std::uint32_t at;  // the setup's number, in the order the setups started
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t setups = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 4;
  const bool ended = argc > 3 && std::string(argv[3]) == "ended";
  server::Registry registry;
  if (ended) {
    server::Registry::Retention retention;
    retention.max = setups + 1;
    registry.setRetention(retention);
  }

  std::atomic<std::uint32_t> next{0};
  std::vector<std::vector<Took>> took(threads);
  std::vector<std::thread> workers;
  const long rssBefore = bench::ResidentKiB();
  const auto t0 = Clock::now();
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      boost::asio::io_context ioc;
      auto src = std::make_shared<websocket::Connection>(websocket::Stream(boost::asio::ip::tcp::socket(ioc)));
      auto dst = std::make_shared<websocket::Connection>(websocket::Stream(boost::asio::ip::tcp::socket(ioc)));
      auto& mine = took[t];
      mine.reserve(setups / threads + 1);
      for (std::size_t i = 0;; ++i) {
        const std::uint32_t at = next.fetch_add(1, std::memory_order_relaxed);
        if (at >= setups) break;
        // Made before the clock starts: the server makes them off the lock too.
        auto agent = std::make_shared<server::Session>(idOf('a', t, i), [](std::string) {});
        auto client = std::make_shared<server::Session>(idOf('c', t, i), [](std::string) {});
        const std::string pipeId = idOf('p', t, i);
        const auto s0 = Clock::now();
        registry.registerSession(server::Role::agent, agent);
        registry.registerSession(server::Role::client, client);
        auto opened = registry.openPipe(client->Id, agent->Id, false, pipeId);
        auto a = registry.attach(pipeId, client->Id, src);
        auto b = registry.attach(pipeId, agent->Id, dst);
        if (ended) registry.release(*opened.pipe);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - s0).count();
        if (b.outcome != server::Registry::Attach::Outcome::complete) {
          std::fprintf(stderr, "setup %u did not complete\n", at);
          std::_Exit(1);
        }
        mine.push_back(Took{static_cast<std::uint32_t>(std::min<long long>(ns, UINT32_MAX)), at});
      }
    });
  }
  for (auto& w : workers) w.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();

  std::vector<Took> all;
  for (auto& v : took) all.insert(all.end(), v.begin(), v.end());
  const auto slowest = *std::max_element(all.begin(), all.end(), [](Took a, Took b) { return a.ns < b.ns; });
  std::vector<std::uint32_t> ns;
  ns.reserve(all.size());
  for (auto t : all) ns.push_back(t.ns);
  auto pct = [&ns](double q) {
    auto i = static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1));
    std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(i), ns.end());
    return ns[i] / 1000.0;
  };
  // The ten slowest, to show whether they cluster at a few setup counts.
  std::sort(all.begin(), all.end(), [](Took a, Took b) { return a.ns > b.ns; });
  std::string worst;
  for (std::size_t i = 0; i < std::min<std::size_t>(10, all.size()); ++i) {
    worst +=
        (i ? "," : "") + std::string("[") + std::to_string(all[i].at) + "," + std::to_string(all[i].ns / 1000.0) + "]";
  }
  std::printf(
      "{\"mode\":\"registry-setups\",\"topo\":\"ferry\",\"pipes\":\"%s\",\"setups\":%zu,\"threads\":%u,\"per_s\":%.0f,"
      "\"p50_us\":%.2f,\"p99_us\":%.2f,\"p999_us\":%.2f,\"max_us\":%.2f,\"max_at\":%u,\"slowest\":[%s],"
      "\"rss_growth_kib\":%ld,\"lock_acquisitions\":%llu}\n",
      ended ? "ended" : "live", all.size(), threads, static_cast<double>(all.size()) / secs, pct(0.50), pct(0.99),
      pct(0.999), slowest.ns / 1000.0, slowest.at, worst.c_str(), bench::ResidentKiB() - rssBefore,
      static_cast<unsigned long long>(registry.lockAcquisitions()));
  std::fflush(stdout);
  // Two million sessions need not be taken apart one by one.
  std::_Exit(0);
}
