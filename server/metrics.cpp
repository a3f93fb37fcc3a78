/*
 * Counts what the relay does and renders the figures as Prometheus text and as JSON for the
 * dashboard. Frequent events are counted in a slot per thread, which attachThread hands out, and
 * sum and levels add the slots up when somebody asks. Rare events, such as error commands and
 * refused logins, go into small structures behind locks of their own. PrometheusText and StatsJson
 * take the current gauges from their caller and combine them with these sums. Each source is read
 * at its own moment, so one answer may mix figures that are slightly apart in time.
 */
#include "server/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#ifndef FERRY_VERSION
#define FERRY_VERSION "0.0.0"
#endif

namespace server {

std::string_view Version() { return FERRY_VERSION; }

namespace metrics {

// Null while the thread has no slot. It needs no initialization at run time, so it can be read
// even during static initialization.
constinit thread_local ThreadCounters* tlCounters = nullptr;

namespace {

using Clock = std::chrono::steady_clock;
// Taken during static initialization, so the uptime in StatsJson runs from the loading of the
// program and not from the opening of the listener.
const auto startedAt = std::chrono::system_clock::now();

// Every slot ever made; a slot whose thread has ended waits in `idle` for
// the next thread. Slots are never freed, so their counts stay summed.
struct Slots {
  std::mutex lock;  // guards the two containers, not the counts
  // A deque, because appending to it leaves the existing elements where they are: tlCounters, the
  // holders and `idle` all keep plain pointers into it.
  std::deque<ThreadCounters> all;
  std::vector<ThreadCounters*> idle;
};
Slots& slots() {
  static Slots* s = new Slots;  // never destroyed: threads may end after static destruction
  return *s;
}

// Gives the thread's slot back when the thread ends. The counts stay in it and the next thread
// adds to them, so the totals never drop when a thread goes.
struct SlotHolder {
  ThreadCounters* slot = nullptr;
  ~SlotHolder() {
    if (!slot) return;
    // Cleared before the slot is handed back, so that this thread no longer writes through it once
    // another thread may have taken it.
    tlCounters = nullptr;
    std::lock_guard l(slots().lock);
    slots().idle.push_back(slot);
  }
};

// Error commands by text, and the latest few for the dashboard. Errors are
// rare; a plain lock will do.
constexpr std::size_t kRecentErrors = 20;
// `byText` keeps its counts for the life of the process, since a counter must not go backwards,
// while `recent` is trimmed to kRecentErrors. The transparent std::less<> lets a string_view be
// looked up without building a string.
struct Errors {
  std::mutex lock;
  std::map<std::string, std::uint64_t, std::less<>> byText;
  std::deque<RecentError> recent;
};
Errors& errors() {
  static Errors* e = new Errors;
  return *e;
}

// The first `max` bytes of `s`, not cutting a UTF-8 sequence in two.
std::string_view cut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte left out, and it exists because s is longer than max. While it is a
  // continuation byte the cut would split a character, so n moves back to that character's first
  // byte. With the bytes 61 C3 A9 and max 2, s[2] is A9, n becomes 1, s[1] is C3 and the result is
  // the single byte 61.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Refused logins by address and minute. Someone guessing makes many: each
// refusal finds its entry among a few dozen under the lock, or takes the
// oldest entry's place, and allocates nothing.
constexpr std::size_t kAddressMax = 64;  // an IPv6 address with a zone fits
// One address in one minute. The text is stored inside the entry, so filling or copying an entry
// needs no memory from the heap.
struct RefusalEntry {
  std::int64_t minute = 0;
  std::int64_t last = 0;
  // Zero marks an entry that was never used; the search and the listing both pass over it.
  std::uint64_t count = 0;
  std::size_t length = 0;
  std::array<char, kAddressMax> address{};
  std::string_view view() const { return {address.data(), length}; }
};
struct Refusals {
  std::mutex lock;  // guards the ring
  std::array<RefusalEntry, kRefusalRing> ring;
  // Read from here round to the entry before, the ring goes from the oldest entry to the newest.
  // This also holds before the ring is full, since the unused entries are skipped.
  std::size_t oldest = 0;  // the entry replaced next
};
Refusals& refusals() {
  static Refusals* r = new Refusals;
  return *r;
}

// "ip:port" and "[v6]:port" without the port; anything else as it is.
std::string_view hostOf(std::string_view a) {
  if (!a.empty() && a.front() == '[') {
    // Without a closing bracket the text falls through to the colon rule below.
    if (auto end = a.find(']'); end != std::string_view::npos) return a.substr(1, end - 1);
  }
  // Only a text with exactly one colon loses its port. Two or more colons without brackets mean a
  // bare IPv6 address, in which the last group can't be told from a port, so it is kept whole.
  auto colon = a.find(':');
  if (colon != std::string_view::npos && a.find(':', colon + 1) == std::string_view::npos) return a.substr(0, colon);
  return a;
}

std::int64_t unixMillisNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

// The families the client library keeps for us: build information, the
// registry's gauges (set at scrape time) and the pipe set-up histogram.
struct Families {
  // Owns the metrics that the pointers below refer to. Keeping the pointers means that setting a
  // value needs no search by name and labels.
  prometheus::Registry registry;
  prometheus::Gauge* sessions[2];
  prometheus::Gauge* pipesWaiting;
  prometheus::Gauge* pipesRelaying;
  prometheus::Histogram* setup;

  Families() {
    prometheus::BuildGauge()
        .Name("ferry_build_info")
        .Help("ferry-server build information")
        .Register(registry)
        .Add({{"version", std::string(Version())}})
        .Set(1);
    auto& s = prometheus::BuildGauge()
                  .Name("ferry_sessions")
                  .Help("Sessions whose command connection is open")
                  .Register(registry);
    sessions[agent] = &s.Add({{"role", "agent"}});
    sessions[client] = &s.Add({{"role", "client"}});
    auto& p = prometheus::BuildGauge().Name("ferry_pipes").Help("Pipes by state").Register(registry);
    pipesWaiting = &p.Add({{"state", "waiting"}});
    pipesRelaying = &p.Add({{"state", "relaying"}});
    // The boundaries are upper limits in seconds: a set-up of 30 ms is first counted under 0.05,
    // and one longer than 30 s only under the +Inf bucket that the library adds.
    setup = &prometheus::BuildHistogram()
                 .Name("ferry_pipe_setup_seconds")
                 .Help("Time from a connection request to connection_ready")
                 .Register(registry)
                 .Add({}, prometheus::Histogram::BucketBoundaries{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                  0.5, 1, 2.5, 5, 10, 30});
  }
};
// Built on first use, by a pipe set-up or a scrape, whichever comes first; threads that arrive
// together wait for the one construction.
Families& families() {
  static Families* f = new Families;
  return *f;
}

// Makes a value by hand for a count that the library's registry doesn't hold. The serializer reads
// the member that matches the family's type, so this belongs in a Counter family and gaugeValue in
// a Gauge family.
prometheus::ClientMetric counterValue(double v, std::vector<prometheus::ClientMetric::Label> labels = {}) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = v;
  return m;
}

prometheus::ClientMetric gaugeValue(double v) {
  prometheus::ClientMetric m;
  m.gauge.value = v;
  return m;
}

prometheus::MetricFamily family(std::string name, std::string help, prometheus::MetricType type,
                                std::vector<prometheus::ClientMetric> values) {
  return prometheus::MetricFamily{std::move(name), std::move(help), type, std::move(values)};
}

// Several nodes: the Redis link and the traffic between nodes.
void clusterFamilies(const ClusterState& c, std::vector<prometheus::MetricFamily>& out) {
  using prometheus::MetricType;
  out.push_back(family("ferry_cluster_redis_up", "Whether the node's Redis connection is up (1) or not (0)",
                       MetricType::Gauge, {gaugeValue(c.redisUp ? 1 : 0)}));
  out.push_back(family("ferry_cluster_handovers_total", "Attaches handed on to the node that owns the pipe",
                       MetricType::Counter, {counterValue(static_cast<double>(c.handOvers))}));
  out.push_back(family("ferry_cluster_remote_commands_total", "Commands carried between this node and the others",
                       MetricType::Counter,
                       {counterValue(static_cast<double>(c.commandsSent), {{"direction", "sent"}}),
                        counterValue(static_cast<double>(c.commandsReceived), {{"direction", "received"}})}));
  out.push_back(family("ferry_cluster_stale_commands_total",
                       "Commands of other nodes dropped as older than the attach deadline when they arrived",
                       MetricType::Counter, {counterValue(static_cast<double>(c.staleCommands))}));
}

// The standard process metrics, from /proc (memory, not disk).
void processFamilies(std::vector<prometheus::MetricFamily>& out) {
  using prometheus::MetricType;
  // These stay 0, and are still reported, when /proc can't be read or has fewer fields than
  // expected.
  double cpu = 0, rss = 0, start = 0;
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold spaces.
  if (auto close = stat.rfind(')'); close != std::string::npos) {
    // The last parenthesis is the right one, since the name may itself hold one. Two characters
    // on, past it and the space, the state begins: "7 (a) b) S 1" leaves "S 1".
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    // f[0] is field 3 (state): utime is field 14, stime 15, starttime 22, rss 24.
    if (f.size() > 21) {
      double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
      // User and system time are in clock ticks: at 100 ticks a second, 250 and 50 make 3 seconds.
      cpu = (std::stod(f[11]) + std::stod(f[12])) / tick;
      // The kernel gives the resident size in pages, hence the factor.
      rss = std::stod(f[21]) * static_cast<double>(::sysconf(_SC_PAGESIZE));
      std::ifstream procStat("/proc/stat");
      for (std::string key; procStat >> key;) {
        if (key == "btime") {
          double btime = 0;
          procStat >> btime;
          // The start time is in ticks since boot and btime is the boot in Unix seconds. With
          // btime 1000000, 500 ticks at 100 a second give 1000005.
          start = btime + std::stod(f[19]) / tick;
          break;
        }
        // Drops the rest of the line, so that the next key read is the first word of a line and
        // not one of this line's values.
        procStat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
      }
    }
  }
  double fds = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      // Passes over "." and ".."; the other entries are named by descriptor number.
      if (e->d_name[0] != '.') ++fds;
    }
    ::closedir(d);
    fds -= 1;  // the directory's own descriptor
  }
  rlimit rl{};
  // The soft limit, which is the one the kernel enforces when a descriptor is opened.
  double maxFds = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? static_cast<double>(rl.rlim_cur) : 0;
  out.push_back(family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                       MetricType::Counter, {counterValue(cpu)}));
  out.push_back(
      family("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge, {gaugeValue(rss)}));
  out.push_back(family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, {gaugeValue(fds)}));
  out.push_back(
      family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, {gaugeValue(maxFds)}));
  out.push_back(family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                       MetricType::Gauge, {gaugeValue(start)}));
}

}  // namespace

// The counts of threads that could get no slot of their own (no memory for
// one): shared by them, so they may lose a few counts to each other, and
// summed with the rest.
namespace {
constinit ThreadCounters spill;
}  // namespace

// Gives the calling thread a slot, an idle one if there is one, so the number of slots follows how
// many counting threads live at once and not how many were ever started. tlCounters is set last:
// when memory runs out it stays null and the thread counts into `spill` for now.
ThreadCounters& attachThread() noexcept {
  thread_local SlotHolder holder;
  try {
    auto& s = slots();
    std::lock_guard l(s.lock);
    if (!s.idle.empty()) {
      holder.slot = s.idle.back();
      s.idle.pop_back();
    } else {
      // Makes room in `idle` for every slot, the coming one included, before that slot exists:
      // with 3 slots it reserves 4. If this throws, no slot has been added that `idle` might have
      // no room for.
      s.idle.reserve(s.all.size() + 1);  // so that a thread's end never needs memory
      holder.slot = &s.all.emplace_back();
    }
  } catch (const std::exception&) {
    return spill;  // asked again next time: a later count may find memory
  }
  tlCounters = holder.slot;
  return *holder.slot;
}

void countErrorCommand(std::string_view error, std::string_view target) {
  // The copies are made before the lock is taken, which keeps the time under it short. The target
  // is cut to kMaxTarget bytes; the error text is kept whole, as it is also the key of its count.
  RecentError recent{unixMillisNow(), std::string(error), std::string(cut(target, kMaxTarget))};
  auto& e = errors();
  std::lock_guard l(e.lock);
  auto it = e.byText.find(error);
  // The key is copied only for a text not seen before.
  if (it == e.byText.end()) it = e.byText.emplace(std::string(error), 0).first;
  ++it->second;
  e.recent.push_back(std::move(recent));
  if (e.recent.size() > kRecentErrors) e.recent.pop_front();
}

void countRefusedLogin(std::string_view remoteAddr) { countRefusedLogin(remoteAddr, unixMillisNow()); }

// Counts a refusal at `now`, in Unix milliseconds. Refusals of one address within one minute share
// an entry; a new address or a new minute takes a new one.
void countRefusedLogin(std::string_view remoteAddr, std::int64_t now) {
  // The cut also guarantees that the copy at the end fits into the entry's array.
  const std::string_view address = cut(hostOf(remoteAddr), kAddressMax);
  // The start of the minute: 125000 becomes 120000.
  const std::int64_t minute = now - now % 60000;
  auto& r = refusals();
  std::lock_guard l(r.lock);
  for (RefusalEntry& e : r.ring) {
    // The test for a count keeps out unused entries, whose zero minute and empty address could
    // otherwise match.
    if (e.count != 0 && e.minute == minute && e.view() == address) {
      ++e.count;
      e.last = now;
      return;
    }
  }
  // Overwrites the entry that was begun first, however many refusals it holds and however recent
  // its last one: adding to an entry doesn't move it in the ring.
  RefusalEntry& e = r.ring[r.oldest];
  r.oldest = (r.oldest + 1) % r.ring.size();
  e.minute = minute;
  e.last = now;
  e.count = 1;
  e.length = address.size();
  // Bytes of a longer earlier address may remain after this one; view() stops at `length`.
  std::copy(address.begin(), address.end(), e.address.begin());
}

void observePipeSetup(std::chrono::steady_clock::duration d) {
  // Converted to seconds, the unit of the histogram's boundaries.
  families().setup->Observe(std::chrono::duration<double>(d).count());
}

// Adds up the slots of running and ended threads alike. Threads go on counting meanwhile, so the
// result is not a snapshot of one instant.
Totals sum() {
  Totals t;
  std::uint64_t status[ThreadCounters::kMaxStatus] = {};
  auto& s = slots();
  auto add = [&](const ThreadCounters& c) {
    // `d` is a direction for the relayed counts and a role for the sessions; both have two values,
    // so one loop serves them.
    for (std::size_t d = 0; d < 2; ++d) {
      t.relayedMessages[d] += c.relayedMessages[d].get();
      t.relayedBytes[d] += c.relayedBytes[d].get();
      t.sessionsTotal[d] += c.sessionsTotal[d].get();
    }
    t.pipesTotal += c.pipesTotal.get();
    t.pipesAbandoned += c.pipesAbandoned.get();
    t.authFailures += c.authFailures.get();
    t.sendQueueOverflows += c.sendQueueOverflows.get();
    for (std::size_t r = 0; r < 3; ++r) t.accessDenied[r] += c.accessDenied[r].get();
    for (unsigned i = 0; i < ThreadCounters::kMaxStatus; ++i) status[i] += c.httpRequests[i].get();
  };
  // `spill` lies outside the deque, so it has to be added separately and needs no lock.
  add(spill);
  {
    std::lock_guard l(s.lock);
    for (const ThreadCounters& c : s.all) add(c);
  }
  for (unsigned i = 0; i < ThreadCounters::kMaxStatus; ++i) {
    // Only codes that were answered at least once are listed, in ascending order.
    if (status[i]) t.httpRequests.emplace_back(i, status[i]);
  }
  return t;
}

Gauges levels() {
  // Signed, so that a sum which comes out below zero can be recognized further down.
  std::int64_t sessions[kRoles] = {}, waiting = 0, relaying = 0;
  auto add = [&](const ThreadCounters& c) {
    for (std::size_t r = 0; r < kRoles; ++r) sessions[r] += c.sessionsOpen[r].get();
    waiting += c.pipesWaiting.get();
    relaying += c.pipesRelaying.get();
  };
  add(spill);
  {
    auto& s = slots();
    std::lock_guard l(s.lock);
    for (const ThreadCounters& c : s.all) add(c);
  }
  // The slots are read one after another while threads count, so a sum may include a decrease and
  // miss the increase before it. Such a -1 becomes 0 here; converted straight to unsigned it would
  // be an enormous number.
  auto level = [](std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : std::uint64_t{0}; };
  Gauges g;
  g.sessions[agent] = level(sessions[agent]);
  g.sessions[client] = level(sessions[client]);
  g.pipesWaiting = level(waiting);
  g.pipesRelaying = level(relaying);
  return g;
}

std::vector<std::pair<std::string, std::uint64_t>> errorCommands() {
  auto& e = errors();
  std::lock_guard l(e.lock);
  // Copied under the lock, so the caller formats the list without holding up new errors. The order
  // is that of the texts.
  return {e.byText.begin(), e.byText.end()};
}

std::vector<RecentError> recentErrors() {
  auto& e = errors();
  std::lock_guard l(e.lock);
  return {e.recent.begin(), e.recent.end()};
}

std::vector<RefusedLogins> refusedLogins() {
  std::array<RefusalEntry, kRefusalRing> ring;
  std::size_t oldest = 0;
  {
    auto& r = refusals();
    std::lock_guard l(r.lock);
    // Copies the whole ring under the lock, which needs no allocation; the strings are made
    // afterwards, when logins can be counted again.
    ring = r.ring;
    oldest = r.oldest;
  }
  std::vector<RefusedLogins> out;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    // Begins at the oldest entry and wraps round: in a ring of 4 with `oldest` 1 the order is 1,
    // 2, 3, 0.
    const RefusalEntry& e = ring[(oldest + i) % ring.size()];
    if (e.count != 0) out.push_back({e.minute, e.last, std::string(e.view()), e.count});
  }
  return out;
}

// Builds one scrape: the families kept by the library first, then those made from the slot sums,
// then the cluster's if there is one, and the process metrics last.
std::string PrometheusText(const Gauges& gauges) {
  using prometheus::MetricType;
  auto& f = families();
  // The gauges have to be set before Collect below, which copies the values they hold at that
  // moment.
  f.sessions[agent]->Set(static_cast<double>(gauges.sessions[agent]));
  f.sessions[client]->Set(static_cast<double>(gauges.sessions[client]));
  f.pipesWaiting->Set(static_cast<double>(gauges.pipesWaiting));
  f.pipesRelaying->Set(static_cast<double>(gauges.pipesRelaying));
  std::vector<prometheus::MetricFamily> out = f.registry.Collect();

  Totals t = sum();
  auto byDirection = [](const std::uint64_t(&v)[2]) {
    return std::vector{counterValue(static_cast<double>(v[toTarget]), {{"direction", "to_target"}}),
                       counterValue(static_cast<double>(v[toClient]), {{"direction", "to_client"}})};
  };
  out.push_back(family("ferry_sessions_total", "Sessions opened", MetricType::Counter,
                       {counterValue(static_cast<double>(t.sessionsTotal[agent]), {{"role", "agent"}}),
                        counterValue(static_cast<double>(t.sessionsTotal[client]), {{"role", "client"}})}));
  out.push_back(family("ferry_pipes_total", "Pipes created", MetricType::Counter,
                       {counterValue(static_cast<double>(t.pipesTotal))}));
  out.push_back(family("ferry_pipes_abandoned_total", "Pipes ended because their second end did not attach in time",
                       MetricType::Counter, {counterValue(static_cast<double>(t.pipesAbandoned))}));
  out.push_back(
      family("ferry_relayed_messages_total", "Messages relayed", MetricType::Counter, byDirection(t.relayedMessages)));
  out.push_back(
      family("ferry_relayed_bytes_total", "Payload bytes relayed", MetricType::Counter, byDirection(t.relayedBytes)));
  // One series for each status code seen so far; before the first answer the family has no values.
  std::vector<prometheus::ClientMetric> codes;
  for (auto [code, n] : t.httpRequests) {
    codes.push_back(counterValue(static_cast<double>(n), {{"code", std::to_string(code)}}));
  }
  out.push_back(family("ferry_http_requests_total", "Requests answered on the main listener", MetricType::Counter,
                       std::move(codes)));
  out.push_back(family("ferry_auth_failures_total", "Requests refused for their authorization", MetricType::Counter,
                       {counterValue(static_cast<double>(t.authFailures))}));
  std::vector<prometheus::ClientMetric> errs;
  // Each distinct error text becomes a label value, and so a series of its own.
  for (auto& [text, n] : errorCommands()) errs.push_back(counterValue(static_cast<double>(n), {{"error", text}}));
  out.push_back(
      family("ferry_error_commands_total", "Error commands sent, by error text", MetricType::Counter, std::move(errs)));
  out.push_back(family("ferry_send_queue_overflows_total", "Sessions closed because their send queue was full",
                       MetricType::Counter, {counterValue(static_cast<double>(t.sendQueueOverflows))}));
  out.push_back(family("ferry_access_denied_total", "Refusals by the users' rules", MetricType::Counter,
                       {counterValue(static_cast<double>(t.accessDenied[deniedName]), {{"reason", "name"}}),
                        counterValue(static_cast<double>(t.accessDenied[deniedReach]), {{"reason", "reach"}}),
                        counterValue(static_cast<double>(t.accessDenied[deniedRevoked]), {{"reason", "revoked"}})}));
  if (gauges.cluster) clusterFamilies(*gauges.cluster, out);
  processFamilies(out);

  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, out);
  // Moving the stream lets str() hand over its buffer instead of copying the text.
  return std::move(text).str();
}

// Takes running totals, not rates, with both directions added together; StatsJson works out the
// rates from the differences. The values must stand in the order of Sample's fields.
Sample sample() {
  Totals t = sum();
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return {std::chrono::duration_cast<std::chrono::milliseconds>(now).count(),
          t.relayedBytes[toTarget] + t.relayedBytes[toClient],
          t.relayedMessages[toTarget] + t.relayedMessages[toClient], t.pipesTotal, t.authFailures};
}

// `samples` must run from oldest to newest: the search for the last minute stops at the first
// sample that is too young, and the rates compare neighbours.
std::string StatsJson(const Gauges& gauges, const std::vector<Sample>& samples) {
  namespace json = boost::json;
  Totals t = sum();
  auto now = std::chrono::system_clock::now();
  json::object o;
  o["version"] = Version();
  o["uptimeSeconds"] = std::chrono::duration<double>(now - startedAt).count();
  o["time"] = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  o["sessions"] = json::object{{"agent", gauges.sessions[agent]}, {"client", gauges.sessions[client]}};
  o["pipes"] = json::object{{"waiting", gauges.pipesWaiting}, {"relaying", gauges.pipesRelaying}};
  o["pipesTotal"] = t.pipesTotal;
  o["relayedMessages"] = t.relayedMessages[toTarget] + t.relayedMessages[toClient];
  o["relayedBytes"] = t.relayedBytes[toTarget] + t.relayedBytes[toClient];
  json::array recent;
  for (auto& e : recentErrors()) {
    recent.push_back(json::object{{"time", e.unixMillis}, {"error", e.error}, {"target", e.target}});
  }
  o["recentErrors"] = std::move(recent);
  // Refused logins: the total, those of the last minute (against the sample
  // nearest a minute ago; a younger server counts them all), and the ring.
  std::uint64_t minuteAgo = 0;
  // Reads back the time just reported, so the minute is measured from the same instant that the
  // reader sees.
  const std::int64_t nowMillis = o["time"].as_int64();
  for (const Sample& s : samples) {
    // Leaves minuteAgo at the newest sample at least a minute old. At time 100000, with samples at
    // 20000, 39000 and 41000, the limit is 40000 and the one at 39000 counts.
    if (s.unixMillis > nowMillis - 60000) break;
    minuteAgo = s.authFailures;
  }
  json::array logins;
  for (auto& e : refusedLogins()) {
    logins.push_back(
        json::object{{"minute", e.minuteMillis}, {"time", e.lastMillis}, {"address", e.address}, {"count", e.count}});
  }
  // With 12 refusals now and 9 a minute ago, lastMinute is 3. The comparison keeps the unsigned
  // difference from wrapping if the earlier figure is the larger.
  o["refusedLogins"] = json::object{{"total", t.authFailures},
                                    {"lastMinute", t.authFailures >= minuteAgo ? t.authFailures - minuteAgo : 0},
                                    {"recent", std::move(logins)}};
  if (gauges.cluster) {
    o["cluster"] = json::object{{"node", gauges.cluster->node}, {"redisUp", gauges.cluster->redisUp}};
  } else {
    // The key is present in either case, so a reader can tell a single node by the null.
    o["cluster"] = nullptr;
  }
  // Rates between consecutive samples: [time, bytes/s, messages/s, pipe setups/s].
  json::array rates;
  // Starts at the second sample, so fewer than two leave the list empty.
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const Sample& a = samples[i - 1];
    const Sample& b = samples[i];
    double dt = static_cast<double>(b.unixMillis - a.unixMillis) / 1000;
    // The times come from the wall clock, which may be set back, and two samples may share a
    // millisecond; such a pair has no usable interval and is left out.
    if (dt <= 0) continue;
    // A total that grew by 1000000 over 5 seconds gives 200000 a second; one that went down gives
    // 0.
    auto rate = [dt](std::uint64_t x, std::uint64_t y) { return y >= x ? static_cast<double>(y - x) / dt : 0.0; };
    // Each rate carries the time of the later sample, the end of its interval.
    rates.push_back(json::array{b.unixMillis, rate(a.relayedBytes, b.relayedBytes),
                                rate(a.relayedMessages, b.relayedMessages), rate(a.pipesTotal, b.pipesTotal)});
  }
  o["rates"] = std::move(rates);
  return json::serialize(o);
}

}  // namespace metrics
}  // namespace server
