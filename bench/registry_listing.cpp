// What listing every session costs the registry's other callers, at a
// scale one process can't hold connections for: `sessions` sessions (default
// 100,000) in the registry, one thread looking sessions up as attaches do
// (one lock acquisition each), first alone, then while another thread lists
// all of them again and again in pages of 1,000. Prints the lookups' latency
// (median, 99th and 99.9th percentile, max) in both phases, the time of a full listing
// and the longest single page.
//
//   ferry-bench-registry-listing [sessions] [seconds per phase]

#include "server/registry.hpp"
#include "server/session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Lookups {
  std::vector<double> took;  // microseconds
  double at(double q) {
    std::sort(took.begin(), took.end());
    return took.empty() ? 0 : took[static_cast<std::size_t>(q * static_cast<double>(took.size() - 1))];
  }
};

Lookups lookUp(const server::Registry& registry, const std::vector<std::string>& ids, double seconds) {
  Lookups l;
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, ids.size() - 1);
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    const auto& id = ids[pick(rng)];
    auto t = Clock::now();
    auto s = registry.findSession(id);
    l.took.push_back(us(Clock::now() - t));
    if (!s) std::abort();
  }
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 100000;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3;
  server::Registry registry;
  std::vector<std::string> ids;
  for (int i = 0; i < sessions; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "s%015d", i);
    auto s = std::make_shared<server::Session>(id, [](const std::string&) {});
    s->name = "agent-" + std::to_string(i);
    s->remoteAddr = "10.0.0.1:" + std::to_string(1024 + i % 60000);
    registry.registerSession(server::Role::agent, s);
    ids.emplace_back(id);
  }

  auto alone = lookUp(registry, ids, seconds);

  std::atomic<bool> stop{false};
  std::vector<double> listings, pages;
  std::thread lister([&] {
    while (!stop.load()) {
      auto start = Clock::now();
      server::Registry::SessionQuery q;
      q.limit = 1000;
      std::size_t listed = 0;
      for (;;) {
        auto t = Clock::now();
        auto page = registry.listSessions(q);
        pages.push_back(us(Clock::now() - t));
        listed += page.sessions.size();
        if (!page.next) break;
        q.after = *page.next;
      }
      if (listed != static_cast<std::size_t>(sessions)) std::abort();
      listings.push_back(us(Clock::now() - start) / 1000);
    }
  });
  auto listed = lookUp(registry, ids, seconds);
  stop = true;
  lister.join();

  std::sort(listings.begin(), listings.end());
  std::printf("%d sessions; lookups alone: %zu, median %.2f us, p99 %.2f us, p99.9 %.2f us, max %.1f us\n",
              sessions, alone.took.size(), alone.at(0.5), alone.at(0.99), alone.at(0.999), alone.at(1));
  std::printf("while listing all of them back to back: %zu lookups, median %.2f us, p99 %.2f us, p99.9 %.2f us, "
              "max %.1f us\n",
              listed.took.size(), listed.at(0.5), listed.at(0.99), listed.at(0.999), listed.at(1));
  std::printf("%zu full listings in pages of 1,000: median %.1f ms; longest page %.0f us\n", listings.size(),
              listings.empty() ? 0 : listings[listings.size() / 2],
              pages.empty() ? 0 : *std::max_element(pages.begin(), pages.end()));
  return 0;
}
