#pragma once
// What the server counts for its operators, and the Prometheus text of it.
//
// Counters live per thread: each thread that counts owns a slot and is its
// only writer (a relaxed load and store, no read-modify-write shared with
// another thread), and a scrape sums the slots. A thread's slot outlives it
// with its counts and is handed to the next thread that starts counting, so
// nothing counted is ever lost. The gauges (sessions open, pipes waiting or
// relaying) are levels kept the same way: the thread on which a session or
// pipe changes state moves its own slot up or down, and a scrape sums the
// slots without asking the registry anything.

#include "server/role.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// The server's version, as --version and ferry_build_info show it.
std::string_view Version();

namespace metrics {

// A count written by one thread only, read by any.
class Count {
 public:
  void add(std::uint64_t n = 1) noexcept {
    v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t get() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

// A level moved by one thread only, read by any. One thread may move it up
// and another down, so a slot alone may go below zero; the sum over all
// slots is the level.
class Level {
 public:
  void add(std::int64_t n) noexcept {
    v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::int64_t get() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

enum Direction : std::size_t { toTarget = 0, toClient = 1 };  // to_target: from the client to its target
// The per-role tables' indices.
inline constexpr std::size_t agent = index(Role::agent);
inline constexpr std::size_t client = index(Role::client);
// Why a rule refused: a name claim, a request or attach, a session revoked.
enum Denied : std::size_t { deniedName = 0, deniedReach = 1, deniedRevoked = 2 };

// One thread's counts.
struct ThreadCounters {
  static constexpr unsigned kMaxStatus = 600;
  Count relayedMessages[2];
  Count relayedBytes[2];
  Count httpRequests[kMaxStatus];  // by status code
  Count authFailures;
  Count sessionsTotal[kRoles];
  Count pipesTotal;
  Count pipesAbandoned;  // ended because their second end did not attach in time
  Count sendQueueOverflows;
  Count accessDenied[3];  // by Denied
  Level sessionsOpen[kRoles];  // by role
  Level pipesWaiting;
  Level pipesRelaying;
};

ThreadCounters& attachThread() noexcept;
extern constinit thread_local ThreadCounters* tlCounters;

// This thread's counters.
inline ThreadCounters& local() noexcept {
  ThreadCounters* p = tlCounters;
  return p ? *p : attachThread();
}

// The relay's one hook: `messages` messages of `bytes` payload bytes went on.
inline void countRelayed(Direction d, std::uint64_t messages, std::uint64_t bytes) noexcept {
  ThreadCounters& c = local();
  c.relayedMessages[d].add(messages);
  c.relayedBytes[d].add(bytes);
}

inline void countHttpRequest(unsigned status) noexcept {
  if (status < ThreadCounters::kMaxStatus) local().httpRequests[status].add();
}

// An error command was sent with this text; kept by text, with the latest
// few, their times and what they were about (the target or pipe id the peer
// named, cut to kMaxTarget bytes; empty when none) for the dashboard.
void countErrorCommand(std::string_view error, std::string_view target = {});

// A request was refused for its Authorization, from "ip:port" (or "[v6]:port",
// or an address alone). Kept for the dashboard by address and minute in a
// small ring: a lock is held only to find or replace one of its entries.
void countRefusedLogin(std::string_view remoteAddr);
void countRefusedLogin(std::string_view remoteAddr, std::int64_t unixMillis);  // at that time

// A pipe reached connection_ready this long after its request.
void observePipeSetup(std::chrono::steady_clock::duration d);

// The counters summed over every thread, for the dashboard and the tests.
struct Totals {
  std::uint64_t relayedMessages[2] = {};
  std::uint64_t relayedBytes[2] = {};
  std::uint64_t sessionsTotal[kRoles] = {};
  std::uint64_t pipesTotal = 0;
  std::uint64_t pipesAbandoned = 0;
  std::uint64_t authFailures = 0;
  std::uint64_t sendQueueOverflows = 0;
  std::uint64_t accessDenied[3] = {};
  std::vector<std::pair<unsigned, std::uint64_t>> httpRequests;  // status, count; only those seen
};
Totals sum();

inline constexpr std::size_t kMaxTarget = 128;
struct RecentError {
  std::int64_t unixMillis;
  std::string error;
  std::string target;
};
// Error command counts by text, and the most recent ones, newest last.
std::vector<std::pair<std::string, std::uint64_t>> errorCommands();
std::vector<RecentError> recentErrors();

// Refused logins from one address within one minute.
struct RefusedLogins {
  std::int64_t minuteMillis = 0;  // the minute's start
  std::int64_t lastMillis = 0;    // the latest refusal in it
  std::string address;            // without the port
  std::uint64_t count = 0;
};
inline constexpr std::size_t kRefusalRing = 32;
// The ring's entries, the oldest minute first.
std::vector<RefusedLogins> refusedLogins();

// What several nodes sharing sessions report of their link (none on one
// node, which then shows none of it).
struct ClusterState {
  std::string node;                    // the node's tag
  bool redisUp = false;                // the node's Redis connection is up
  std::uint64_t handOvers = 0;         // attaches handed on to the node that owns the pipe
  std::uint64_t commandsSent = 0;      // commands carried to sessions of other nodes
  std::uint64_t commandsReceived = 0;  // commands other nodes sent to this node's sessions
  std::uint64_t staleCommands = 0;     // commands of other nodes dropped as arriving too late
};

// What the registry holds right now.
struct Gauges {
  std::uint64_t sessions[kRoles] = {};  // command connections open, by role
  std::uint64_t pipesWaiting = 0;        // pipes waiting for an end (see Registry::gauges)
  std::uint64_t pipesRelaying = 0;
  std::optional<ClusterState> cluster;  // filled by the locator (Locator::addGauges)
};
// The levels summed over every thread: what Gauges shows, taking no lock of
// the registry. A sum taken while a change is counted on one thread and not
// yet on another is off by that change for the moment; one that would come
// out below zero reads as zero.
Gauges levels();

// The whole exposition, Prometheus text format 0.0.4.
std::string PrometheusText(const Gauges& gauges);

// The running totals the dashboard's chart is drawn from, taken once a second.
struct Sample {
  std::int64_t unixMillis = 0;
  std::uint64_t relayedBytes = 0;
  std::uint64_t relayedMessages = 0;
  std::uint64_t pipesTotal = 0;
  std::uint64_t authFailures = 0;
};
Sample sample();

// The JSON of the dashboard's /api/stats: the gauges, the totals, the recent
// error commands and refused logins, the cluster link's state, and
// per-second rates from the samples (oldest first).
std::string StatsJson(const Gauges& gauges, const std::vector<Sample>& samples);

}  // namespace metrics
}  // namespace server
