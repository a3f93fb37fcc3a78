// ferry-bench: the load generator. Plays both peers of a pipe over the real
// protocol (or a plain WebSocket client against the echo server for the
// direct and proxy topologies), runs one workload for a warm-up and a
// measured window and prints one JSON object with the result.
//
//   ferry-bench --mode M --topo direct|nginx|ferry --port N [options]
//
// Modes: throughput, pingpong, openloop, setup, connect, idle-sessions,
// idle-pipes, big, growth-pipes, growth-sessions, scrape. See bench/README.md
// for the options and what each measures.
//
// Pipe data never goes through a WebSocket stream object: frames are built
// pre-masked once per connection and written in batches, and replies are
// parsed in place from the read buffer. Each thread runs its own io_context
// and every connection stays on one of them.

#include "bench/peer.hpp"
#include "util/auth.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bench;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;

struct Options {
  std::string mode = "throughput";
  std::string topo = "direct";
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  unsigned short agentPort = 0;  // ferry: the agent's connections go here (another node); 0 = --port
  std::string salt = "bench-salt";
  std::string user = "bench";  // the token's username
  bool named = false;          // setup: agents claim "bench-<key>" and clients ask for "@bench-<key>"
  std::string path = "/echo";  // upgrade path at the echo server (direct, nginx)
  std::size_t size = 1024;
  int pipes = 1;
  int inflight = 16;
  double warmup = 0.5;
  double duration = 2.0;
  unsigned threads = 0;
  bool verify = false;
  double rate = 20000;  // open loop: messages per second over all pipes
  int concurrency = 64;
  int count = 1000;              // idle modes: sessions or pipes to hold
  double hold = 0;               // idle modes: seconds to keep them open after measuring
  bool ping = false;             // idle modes: each connection sends one ping, and reads its pong, before measuring
  std::vector<int> pids;         // middlebox processes to sample (CPU, RSS)
  bool reset = true;             // churn modes end connections with RST (else FIN)
  unsigned short adminPort = 0;  // scrape: the server's admin listener
  int rounds = 2;                // scrape: pairs of phases without and with scrapes
  // Local addresses the connections are made from, in turn (127.0.0.2-50
  // gives each server port far more source ports than one address has);
  // none: the kernel picks.
  std::vector<asio::ip::address> sources;
  double idleCpu = 0;      // idle modes: seconds over which the middlebox's CPU is measured, once all are open
  std::string latencyOut;  // latency modes: every sample (ns, uint32) is written here
};

Options opt;
std::vector<std::uint8_t> gPattern;     // expected payload bytes
std::vector<std::uint8_t> gMaskedBody;  // the same, masked with kMask from offset 0
// True only during the measured window; Flow::End stores latencies while it is set but counts
// messages regardless.
std::atomic<bool> gRecording{false};
// Set before connections are torn down, so that the errors this causes are not recorded as
// failures of the run.
std::atomic<bool> gStop{false};

std::mutex gErrMutex;  // guards gFirstError
std::string gFirstError;
std::atomic<std::uint64_t> gErrors{0};

// Can be called from any pool thread. Every call raises the count, but only the first text is
// kept.
void NoteError(std::string_view what) {
  gErrors.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(gErrMutex);
  if (gFirstError.empty()) gFirstError = what;
}

// --- connection helpers -----------------------------------------------------

std::string AuthHeader() {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return "Authorization: " + util::MakeAuthorization(opt.user, now.count(), opt.salt) + "\r\n";
}

std::string HostHeader() { return opt.host + ":" + std::to_string(opt.port); }

asio::awaitable<Conn> Connect(asio::io_context& ioc, unsigned short port = 0) {
  tcp::socket s(ioc);
  tcp::endpoint ep(asio::ip::make_address(opt.host), port ? port : opt.port);
  if (!opt.sources.empty()) {
    static std::atomic<std::size_t> next{0};
    s.open(ep.protocol());
    // The port is chosen at connect, per destination: a port taken at bind
    // would be kept from every other connection of the machine (nginx's
    // own to its upstreams among them).
    const int one = 1;
    ::setsockopt(s.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    s.bind(tcp::endpoint(opt.sources[next.fetch_add(1, std::memory_order_relaxed) % opt.sources.size()], 0));
  }
  co_await s.async_connect(ep, asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  co_return Conn(std::move(s));
}

asio::awaitable<void> Upgrade(Conn& c, std::string path, std::string extra) {
  std::string req = UpgradeRequest(HostHeader(), path, extra);
  co_await asio::async_write(c.sock, asio::buffer(req), asio::use_awaitable);
  c.beg = c.end = 0;
  for (;;) {
    if (c.end == c.buf.size()) throw std::runtime_error("upgrade response too long");
    c.end +=
        co_await c.sock.async_read_some(asio::buffer(c.buf.data() + c.end, c.buf.size() - c.end), asio::use_awaitable);
    std::string_view have(reinterpret_cast<const char*>(c.buf.data()), c.end);
    std::size_t e = have.find("\r\n\r\n");
    if (e == std::string_view::npos) continue;
    std::string why = CheckUpgradeResponse(have.substr(0, e + 2));
    if (!why.empty()) throw std::runtime_error(why + " (" + path + ")");
    c.beg = e + 4;
    co_return;
  }
}

// Collects one command message for ReadMessage. A frame of the wrong kind only sets bad, so its
// payload is still gathered and can be quoted in the exception.
struct MessageSink {
  std::string text;
  bool done = false;
  bool bad = false;
  void Begin(std::uint8_t op, bool fin, std::uint64_t len, bool masked, std::array<std::uint8_t, 4>) {
    // A command must be a single unfragmented frame, and servers do not mask. Pings and pongs fail
    // this test as well.
    if (!fin || masked || (op != opText && op != opBinary && op != opClose)) bad = true;
    if (op == opClose) bad = true;
  }
  void Data(const std::uint8_t* p, std::size_t n, std::uint64_t) { text.append(reinterpret_cast<const char*>(p), n); }
  // Returns false where Flow::End returns true: only one message is wanted, and later frames must
  // stay in the buffer for the next call.
  bool End() {
    done = true;
    return false;
  }
};

// Returns one whole message. Bytes left in the buffer are parsed before the socket is read, since
// the server may send a command right behind the upgrade response or behind an earlier command.
asio::awaitable<std::string> ReadMessage(Conn& c) {
  FrameReader rd;
  MessageSink sink;
  for (;;) {
    if (c.beg < c.end) c.beg += rd.Feed(c.buf.data() + c.beg, c.end - c.beg, sink);
    if (sink.done) break;
    // Rewinding is correct only because Feed has consumed all it was given when the message is not
    // yet complete; the reader keeps the partial state.
    c.beg = c.end = 0;
    c.end = co_await c.sock.async_read_some(asio::buffer(c.buf), asio::use_awaitable);
  }
  if (sink.bad) throw std::runtime_error("unexpected frame on a command connection: " + sink.text);
  co_return std::move(sink.text);
}

// Reads one command and checks its type; a type 4 error becomes an exception.
asio::awaitable<json::object> ReadCommand(Conn& c, std::int64_t want) {
  std::string text = co_await ReadMessage(c);
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) throw std::runtime_error("bad command: " + text);
  auto& o = v.as_object();
  auto* t = o.if_contains("type");
  if (!t || !t->is_int64()) throw std::runtime_error("command without type: " + text);
  if (t->as_int64() != want) throw std::runtime_error("expected type " + std::to_string(want) + ", got: " + text);
  auto* p = o.if_contains("payload");
  if (!p || !p->is_object()) throw std::runtime_error("command without payload: " + text);
  co_return p->as_object();
}

// Throws for an absent key and for a value that is not a string, so callers can use the result
// without a check.
std::string Str(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || !v->is_string()) throw std::runtime_error("missing \"" + std::string(key) + "\"");
  return std::string(v->as_string());
}

asio::awaitable<void> SendText(Conn& c, std::string_view text) {
  // Room for the longest header; PutHeader reports how much it used, and only that much plus the
  // text is written. The vector lives in the coroutine frame, so it stays valid while the write is
  // suspended.
  std::vector<std::uint8_t> f(kMaxHeader + text.size());
  std::size_t h = PutHeader(f.data(), opText, text.size(), true);
  XorMask(f.data() + h, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), kMask, 0);
  co_await asio::async_write(c.sock, asio::buffer(f.data(), h + text.size()), asio::use_awaitable);
}

void Abort(tcp::socket& s) {
  // Reset instead of a FIN so that setup loops leave no TIME_WAIT behind and
  // the ephemeral ports last the whole run.
  boost::system::error_code ec;
  // Lingering for zero seconds makes the close send a reset. Both calls take ec, so neither throws
  // on a socket that has already failed.
  if (opt.reset) s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

// A command connection: upgrade and the session id the server hands out.
asio::awaitable<std::pair<Conn, std::string>> OpenSession(asio::io_context& ioc, std::string path,
                                                          unsigned short port = 0) {
  Conn c = co_await Connect(ioc, port);
  co_await Upgrade(c, path, AuthHeader());
  // The server speaks first on a command connection, with a type 0 command that carries the
  // session id.
  auto p = co_await ReadCommand(c, 0);
  std::string id = Str(p, "sessionId");
  co_return std::pair{std::move(c), std::move(id)};
}

// Everything a full pipe holds open: two command connections and two ends.
struct PipeEnds {
  // Filled one by one during setup, so a setup that throws leaves only the later ones empty, and
  // destroying the struct closes those that were opened.
  std::optional<Conn> agentCmd, clientCmd, agentPipe, clientPipe;
};

asio::awaitable<void> SetupFerryPipe(asio::io_context& cioc, asio::io_context& aioc, PipeEnds& p, std::string key) {
  const std::string name = "bench-" + key;
  // Made apart: a temporary of a conditional inside a co_await's operands
  // is destroyed twice by this compiler.
  std::string agentPath = "/ws/agent";
  if (opt.named) agentPath += "?name=" + name;
  auto [agent, aid] = co_await OpenSession(aioc, agentPath, opt.agentPort);
  p.agentCmd.emplace(std::move(agent));
  auto [client, cid] = co_await OpenSession(cioc, "/ws/client");
  p.clientCmd.emplace(std::move(client));
  std::string target = aid;
  if (opt.named) target = "@" + name;
  json::object req{{"type", 1}, {"payload", json::object{{"target", target}, {"k", key}}}};
  co_await SendText(*p.clientCmd, json::serialize(req));
  auto c2 = co_await ReadCommand(*p.clientCmd, 2);
  auto a2 = co_await ReadCommand(*p.agentCmd, 2);
  std::string pid = Str(c2, "sessionId");
  if (Str(c2, "k") != key || Str(a2, "k") != key || Str(a2, "sessionId") != pid || Str(c2, "target") != target)
    throw std::runtime_error("connection request answered with the wrong pipe");
  p.agentPipe.emplace(co_await Connect(aioc, opt.agentPort));
  p.clientPipe.emplace(co_await Connect(cioc));
  std::string path = "/ws/pipe/" + pid;
  co_await (Upgrade(*p.agentPipe, path, AuthHeader() + "Session: " + aid + "\r\n") &&
            Upgrade(*p.clientPipe, path, AuthHeader() + "Session: " + cid + "\r\n"));
  auto c3 = co_await ReadCommand(*p.clientCmd, 3);
  if (Str(c3, "sessionId") != pid) throw std::runtime_error("connection_ready for another pipe");
}

// --- the data path ----------------------------------------------------------

struct FlowStats {
  // Atomic because the main thread sums it while the flow's own thread adds to it.
  std::atomic<std::uint64_t> msgs{0};
};

// With closed, a message leaves only when an echo has made room, so a slow peer also slows the
// sender. With openloop, messages follow the clock, so a slow peer shows up as latency.
enum class Pace { closed, openloop };

// The client end of one pipe: a writer that keeps `inflight` messages
// outstanding (or sends on a schedule) and a reader that counts, checks and
// times the echoes. Both coroutines run on the socket's own executor.
class Flow : public std::enable_shared_from_this<Flow> {
 public:
  Flow(Conn c, Pace pace, double interval, bool wantLatency)
      : c_(std::move(c)), wake_(c_.sock.get_executor()), pace_(pace), interval_(interval), wantLatency_(wantLatency) {
    std::size_t s = opt.size;
    hdr_ = PutHeader(scratch_, opBinary, s, true);
    slots_ = static_cast<std::size_t>(pace_ == Pace::openloop ? 64 : opt.inflight);
    contiguous_ = s <= 4096;
    if (contiguous_) {
      std::size_t fs = hdr_ + s;
      frames_.resize(slots_ * fs);
      for (std::size_t i = 0; i < slots_; ++i) {
        std::memcpy(frames_.data() + i * fs, scratch_, hdr_);
        std::memcpy(frames_.data() + i * fs + hdr_, gMaskedBody.data(), s);
      }
    } else {
      frames_.resize(slots_ * (hdr_ + 8));
      for (std::size_t i = 0; i < slots_; ++i) std::memcpy(frames_.data() + i * (hdr_ + 8), scratch_, hdr_);
    }
    iov_.reserve(2 * slots_);
    sentAt_.resize(static_cast<std::size_t>(std::max(opt.inflight, 1)));
    credit_ = opt.inflight;
    wake_.expires_at(Clock::time_point::max());
  }

  void Start(const std::uint8_t* pending, std::size_t n) {
    auto self = shared_from_this();
    std::vector<std::uint8_t> early(pending, pending + n);
    asio::co_spawn(
        c_.sock.get_executor(), [self, early]() { return self->Reader(early); }, asio::detached);
    asio::co_spawn(
        c_.sock.get_executor(), [self]() { return self->Writer(); }, asio::detached);
  }

  FlowStats stats;
  // Appended to on the flow's thread without a lock; RunData may read it only after Pool::Stop has
  // joined that thread.
  std::vector<std::uint32_t> latencyNs;

 private:
  // Fills frames for sequence numbers seq_ .. seq_+n-1 and writes them.
  asio::awaitable<bool> WriteBatch(std::size_t n) {
    std::size_t s = opt.size;
    auto now = Clock::now();
    iov_.clear();
    for (std::size_t i = 0; i < n; ++i) {
      // Copied in the machine's own byte order, which is enough because End reads it back in this
      // same process.
      std::uint64_t seq = seq_++;
      std::uint8_t seqBytes[8];
      std::memcpy(seqBytes, &seq, 8);
      // Points just past the header of slot i. Slots are reused by every batch, so the previous
      // write must have completed first; Writer ensures that by awaiting each batch.
      std::uint8_t* at = contiguous_ ? frames_.data() + i * (hdr_ + s) + hdr_ : frames_.data() + i * (hdr_ + 8) + hdr_;
      // Overwrites the first 8 payload bytes of the slot. The mask starts at offset 0 there,
      // matching the rest of the payload, which was masked from the same origin.
      XorMask(at, seqBytes, 8, kMask, 0);
      if (!contiguous_) {
        iov_.emplace_back(at - hdr_, hdr_ + 8);
        // The remaining payload comes from the shared body at offset 8, where its mask phase
        // already fits.
        iov_.emplace_back(gMaskedBody.data() + 8, s - 8);
      }
      // Stamped before the write starts, so an echo cannot find an old time here. With 16 in
      // flight, number 35 uses entry 3, which number 19 has finished with. An open loop computes
      // its send times from the schedule instead.
      if (wantLatency_ && pace_ == Pace::closed) sentAt_[seq % sentAt_.size()] = now;
    }
    boost::system::error_code ec;
    if (contiguous_) {
      std::tie(ec, std::ignore) = co_await asio::async_write(c_.sock, asio::buffer(frames_.data(), n * (hdr_ + s)),
                                                             asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(c_.sock, iov_, asio::as_tuple(asio::use_awaitable));
    }
    if (ec) {
      // Errors after the stop flag are just the run ending and are not counted.
      if (!gStop.load()) NoteError("write: " + ec.message());
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> Writer() {
    // The origin of the open-loop schedule: message n is due at start_ plus n intervals, both here
    // and in End.
    start_ = Clock::now();
    while (!gStop.load(std::memory_order_relaxed) && !dead_) {
      if (pace_ == Pace::closed) {
        if (credit_ == 0) {
          // Tells End that a cancel is needed. Both coroutines share one thread, so no echo can
          // slip in between setting this and suspending on the timer.
          waiting_ = true;
          co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
          waiting_ = false;
          // Goes back to the loop condition because the wake-up may also mean that Reader has
          // ended and set dead_.
          continue;
        }
        // Takes all credit at once. Several echoes parsed in one Feed wake the writer once, and it
        // answers them with a single write.
        std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(credit_), slots_);
        credit_ -= static_cast<int>(n);
        if (!co_await WriteBatch(n)) break;
      } else {
        // Send every message whose intended time has come; late ones go at once
        // and are timed from when they should have left.
        auto elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        // The added 1 is message 0, which is due at time zero. With an interval of 1 ms and 3.5 ms
        // elapsed, due is 4, covering numbers 0 to 3.
        std::uint64_t due = static_cast<std::uint64_t>(elapsed / interval_) + 1;
        if (due > seq_) {
          // A backlog larger than the slots goes out in several batches: 150 late messages take
          // 64, 64 and 22, unless more fall due meanwhile.
          std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(due - seq_, slots_));
          if (!co_await WriteBatch(n)) break;
          continue;
        }
        // Nothing is due, so seq_ is the next message and this is its moment. Computing it from
        // start_ keeps rounding and late wake-ups from adding up.
        wake_.expires_at(start_ + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(interval_ * static_cast<double>(seq_))));
        co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
  }

  // FrameReader sink.
  void Begin(std::uint8_t op, bool fin, std::uint64_t len, bool masked, std::array<std::uint8_t, 4>) {
    curLen_ = len;
    if (op != opBinary || !fin || masked || len != opt.size) {
      NoteError("unexpected frame: opcode " + std::to_string(op) + " length " + std::to_string(len));
      dead_ = true;
    }
  }
  void Data(const std::uint8_t* p, std::size_t n, std::uint64_t off) {
    if (off < 8) {
      std::size_t k = std::min<std::size_t>(8 - static_cast<std::size_t>(off), n);
      std::memcpy(seqBuf_ + off, p, k);
    }
    if (opt.verify) {
      std::size_t skip = off < 8 ? std::min<std::size_t>(8 - static_cast<std::size_t>(off), n) : 0;
      if (off + n <= gPattern.size() && std::memcmp(p + skip, gPattern.data() + off + skip, n - skip) != 0) {
        NoteError("payload bytes differ from what was sent");
        dead_ = true;
      }
    }
  }
  bool End() {
    std::uint64_t seq;
    std::memcpy(&seq, seqBuf_, 8);
    if (opt.verify && seq != expect_) {
      NoteError("echo out of order: got " + std::to_string(seq) + ", expected " + std::to_string(expect_));
      dead_ = true;
    }
    expect_ = seq + 1;
    stats.msgs.fetch_add(1, std::memory_order_relaxed);
    if (wantLatency_ && gRecording.load(std::memory_order_relaxed)) {
      auto now = Clock::now();
      Clock::time_point sent = pace_ == Pace::closed
                                   ? sentAt_[seq % sentAt_.size()]
                                   : start_ + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(interval_ * static_cast<double>(seq)));
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent).count();
      latencyNs.push_back(static_cast<std::uint32_t>(std::clamp<std::int64_t>(ns, 0, 0xffffffff)));
    }
    if (pace_ == Pace::closed) {
      ++credit_;
      if (waiting_) wake_.cancel();
    }
    return true;
  }
  friend class bench::FrameReader;

  asio::awaitable<void> Reader(std::vector<std::uint8_t> early) {
    FrameReader rd;
    if (!early.empty()) rd.Feed(early.data(), early.size(), *this);
    constexpr std::size_t kBuf = 256 * 1024;
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kBuf]);
    while (!gStop.load(std::memory_order_relaxed) && !dead_) {
      auto [ec, n] =
          co_await c_.sock.async_read_some(asio::buffer(buf.get(), kBuf), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (!gStop.load()) NoteError("read: " + ec.message());
        break;
      }
      rd.Feed(buf.get(), n, *this);
    }
    dead_ = true;
    wake_.cancel();
  }

  // Must stay declared before wake_, which is initialised from this socket's executor.
  Conn c_;
  asio::steady_timer wake_;
  Pace pace_;
  double interval_;
  bool wantLatency_;
  std::uint8_t scratch_[kMaxHeader];
  std::size_t hdr_ = 0;
  std::size_t slots_ = 0;
  bool contiguous_ = true;
  std::vector<std::uint8_t> frames_;
  std::vector<asio::const_buffer> iov_;
  std::vector<Clock::time_point> sentAt_;
  Clock::time_point start_;
  std::uint64_t seq_ = 0;
  std::uint64_t expect_ = 0;
  std::uint8_t seqBuf_[8] = {};
  std::uint64_t curLen_ = 0;
  // How many messages may still leave now. Together with those outstanding it adds up to
  // opt.inflight. It and the two flags below need no lock, since one thread runs both coroutines.
  int credit_ = 0;
  bool waiting_ = false;
  bool dead_ = false;
};

// --- measurement ------------------------------------------------------------

struct ProcSample {
  double cpuSeconds = 0;
  std::uint64_t rssKiB = 0;
};

// Adds up CPU time and resident size over the listed processes. One that has gone contributes
// nothing, which lowers the sums without an error.
ProcSample SampleProcs() {
  ProcSample out;
  static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (int pid : opt.pids) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The process name sits in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last closing one.
    auto rp = line.rfind(')');
    if (rp != std::string::npos) {
      std::istringstream rest(line.substr(rp + 2));
      std::string f;
      // Fields after the name start at 3 (state); utime and stime are 14 and 15.
      for (int i = 3; i <= 13 && rest >> f; ++i) {
      }
      double ut = 0, st = 0;
      rest >> ut >> st;
      // The kernel reports clock ticks: at 100 per second, 250 user and 50 system ticks make 3
      // seconds.
      out.cpuSeconds += (ut + st) / tick;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line)) {
      // The number is in kB; parsing skips the padding before it and stops at the unit.
      if (line.rfind("VmRSS:", 0) == 0) out.rssKiB += std::stoull(line.substr(6));
    }
  }
  return out;
}

// CPU time of this process, to show the generator had headroom.
double SelfCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

void SleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

struct Pool {
  // One thread per io_context, so handlers on the same context never overlap. The work guards keep
  // run() from returning while no connection exists yet.
  explicit Pool(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      iocs.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*iocs.back()));
    }
    for (auto& c : iocs) threads.emplace_back([ioc = c.get()] { ioc->run(); });
  }
  // Wraps around, so callers can pass any index: with 4 threads, index 9 gives context 1.
  asio::io_context& At(std::size_t i) { return *iocs[i % iocs.size()]; }
  // May be called again after a first stop, as RunData and then Finish do; threads already joined
  // are skipped. Suspended coroutines are abandoned, not completed.
  void Stop() {
    for (auto& c : iocs) c->stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
};

// Takes the sample at the rounded-down rank and converts nanoseconds to microseconds: with 1000
// samples, 0.99 picks index 989. It reorders v, which is harmless to later calls. An empty set
// gives 0.
double Percentile(std::vector<std::uint32_t>& v, double q) {
  if (v.empty()) return 0;
  std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i] / 1000.0;
}

// Runs `make(i)` for i in [0, n) with at most `width` at a time; returns
// when all have ended or the deadline passed.
template <class Make>
void InWaves(Pool& pool, int n, int width, double deadlineSeconds, Make make) {
  std::atomic<int> done{0};
  auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(deadlineSeconds));
  int started = 0;
  while (done.load() < n && Clock::now() < deadline) {
    while (started < n && started - done.load() < width) {
      int i = started++;
      asio::co_spawn(pool.At(static_cast<std::size_t>(i)), make(i), [&done](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            NoteError(std::string("setup: ") + ex.what());
          }
        }
        done.fetch_add(1);
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (done.load() < n) {
    NoteError("setup did not finish in time");
    // Whatever is still running refers to `done`; leave the process.
    std::printf("{\"mode\":\"%s\",\"topo\":\"%s\",\"error\":\"setup did not finish in time\"}\n", opt.mode.c_str(),
                opt.topo.c_str());
    std::fflush(stdout);
    std::_Exit(1);
  }
}

json::object Base() {
  json::object o;
  o["mode"] = opt.mode;
  o["topo"] = opt.topo;
  o["threads"] = opt.threads;
  o["verify"] = opt.verify;
  return o;
}

[[noreturn]] void Finish(Pool& pool, json::object o) {
  gStop = true;
  // After the join no other thread can touch the error text, so it is read below without its
  // mutex.
  pool.Stop();
  o["errors"] = gErrors.load();
  if (!gFirstError.empty()) o["first_error"] = gFirstError;
  std::printf("%s\n", json::serialize(o).c_str());
  // _Exit does not flush stdio buffers, so the result could be lost without this.
  std::fflush(stdout);
  // Connections and coroutines still suspended die with the process.
  std::_Exit(gErrors.load() && opt.verify ? 1 : 0);
}

void RunData(Pool& pool) {
  bool latency = opt.mode != "throughput";
  Pace pace = opt.mode == "openloop" ? Pace::openloop : Pace::closed;
  if (opt.mode == "pingpong") opt.inflight = 1;
  double interval = pace == Pace::openloop ? opt.pipes / opt.rate : 0;
  std::vector<std::shared_ptr<Flow>> flows(static_cast<std::size_t>(opt.pipes));
  std::vector<PipeEnds> ends(static_cast<std::size_t>(opt.pipes));
  bool ferry = opt.topo == "ferry";
  InWaves(pool, opt.pipes, opt.concurrency, 120, [&](int i) -> asio::awaitable<void> {
    auto& cioc = pool.At(static_cast<std::size_t>(2 * i));
    auto& aioc = pool.At(static_cast<std::size_t>(2 * i + 1));
    auto& e = ends[static_cast<std::size_t>(i)];
    if (ferry) {
      co_await SetupFerryPipe(cioc, aioc, e, "k" + std::to_string(i));
      Conn& a = *e.agentPipe;
      auto* sock = &a.sock;
      std::vector<std::uint8_t> early(a.buf.begin() + static_cast<std::ptrdiff_t>(a.beg),
                                      a.buf.begin() + static_cast<std::ptrdiff_t>(a.end));
      asio::co_spawn(
          a.sock.get_executor(),
          [sock, early]() -> asio::awaitable<void> { co_await EchoLoop(*sock, true, early.data(), early.size()); },
          asio::detached);
    } else {
      e.clientPipe.emplace(co_await Connect(cioc));
      co_await Upgrade(*e.clientPipe, opt.path, AuthHeader());
    }
    Conn& c = *e.clientPipe;
    std::size_t beg = c.beg, end = c.end;
    std::vector<std::uint8_t> early(c.buf.begin() + static_cast<std::ptrdiff_t>(beg),
                                    c.buf.begin() + static_cast<std::ptrdiff_t>(end));
    auto f = std::make_shared<Flow>(std::move(c), pace, interval, latency);
    flows[static_cast<std::size_t>(i)] = f;
    f->Start(early.data(), early.size());
  });
  if (gErrors.load()) Finish(pool, Base());
  auto total = [&] {
    std::uint64_t n = 0;
    for (auto& f : flows) n += f->stats.msgs.load(std::memory_order_relaxed);
    return n;
  };
  SleepFor(opt.warmup);
  std::uint64_t m0 = total();
  ProcSample p0 = SampleProcs();
  double g0 = SelfCpuSeconds();
  auto t0 = Clock::now();
  gRecording = true;
  SleepFor(opt.duration);
  gRecording = false;
  std::uint64_t m1 = total();
  ProcSample p1 = SampleProcs();
  double g1 = SelfCpuSeconds();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  gStop = true;
  pool.Stop();

  json::object o = Base();
  o["size"] = opt.size;
  o["pipes"] = opt.pipes;
  o["inflight"] = opt.inflight;
  double msgs = static_cast<double>(m1 - m0);
  o["seconds"] = secs;
  o["msgs_per_s"] = msgs / secs;
  o["mb_per_s"] = msgs * static_cast<double>(opt.size) / secs / 1e6;
  // Every echoed message crosses the middlebox twice, once each way.
  double gb = 2 * msgs * static_cast<double>(opt.size) / 1e9;
  o["gb_relayed"] = gb;
  // Share of the generator's CPUs it used; near 1 would mean it, not the
  // topology, set the pace.
  o["gen_cpu_util"] = (g1 - g0) / secs / opt.threads;
  if (!opt.pids.empty()) {
    o["mb_cpu_s"] = p1.cpuSeconds - p0.cpuSeconds;
    if (gb > 0) o["mb_cpu_s_per_gb"] = (p1.cpuSeconds - p0.cpuSeconds) / gb;
  }
  if (latency) {
    std::vector<std::uint32_t> all;
    for (auto& f : flows) all.insert(all.end(), f->latencyNs.begin(), f->latencyNs.end());
    o["samples"] = all.size();
    if (pace == Pace::openloop) o["rate"] = opt.rate;
    o["p50_us"] = Percentile(all, 0.50);
    if (!opt.latencyOut.empty()) {
      std::ofstream out(opt.latencyOut, std::ios::binary);
      out.write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size() * sizeof(all[0])));
    }
    o["p99_us"] = Percentile(all, 0.99);
    o["p999_us"] = Percentile(all, 0.999);
    o["max_us"] = all.empty() ? 0.0 : *std::max_element(all.begin(), all.end()) / 1000.0;
  }
  Finish(pool, std::move(o));
}

// Opens and tears down connections in a loop: `setup` does full pipes (ferry),
// `connect` one WebSocket connection (a command connection up to its session
// id for ferry, an upgrade through the proxy or to the echo server otherwise).
void RunChurn(Pool& pool) {
  bool full = opt.mode == "setup";
  if (full && opt.topo != "ferry") throw std::runtime_error("setup needs --topo ferry");
  std::atomic<std::uint64_t> completed{0};
  std::atomic<int> running{0};
  auto worker = [&](int w) -> asio::awaitable<void> {
    auto& ioc = pool.At(static_cast<std::size_t>(w));
    auto& other = pool.At(static_cast<std::size_t>(w + 1));
    std::uint64_t k = 0;
    while (!gStop.load(std::memory_order_relaxed)) {
      try {
        if (full) {
          PipeEnds e;
          co_await SetupFerryPipe(ioc, other, e, "w" + std::to_string(w) + "." + std::to_string(k++));
          for (auto* c : {&e.clientPipe, &e.agentPipe, &e.clientCmd, &e.agentCmd}) Abort((*c)->sock);
        } else if (opt.topo == "ferry") {
          auto [c, id] = co_await OpenSession(ioc, "/ws/client");
          Abort(c.sock);
        } else {
          Conn c = co_await Connect(ioc);
          co_await Upgrade(c, opt.path, AuthHeader());
          Abort(c.sock);
        }
        completed.fetch_add(1, std::memory_order_relaxed);
      } catch (const std::exception& ex) {
        if (!gStop.load()) NoteError(ex.what());
        if (gErrors.load() > 100) break;
      }
    }
  };
  for (int w = 0; w < opt.concurrency; ++w) {
    running.fetch_add(1);
    asio::co_spawn(pool.At(static_cast<std::size_t>(w)), worker(w),
                   [&running](std::exception_ptr) { running.fetch_sub(1); });
  }
  SleepFor(opt.warmup);
  std::uint64_t c0 = completed.load();
  ProcSample p0 = SampleProcs();
  double g0 = SelfCpuSeconds();
  auto t0 = Clock::now();
  SleepFor(opt.duration);
  std::uint64_t c1 = completed.load();
  ProcSample p1 = SampleProcs();
  double g1 = SelfCpuSeconds();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  gStop = true;
  // Let the workers see the flag so their last connections are reset, not
  // left for the kernel; bounded by two seconds.
  for (int i = 0; i < 2000 && running.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  json::object o = Base();
  o["concurrency"] = opt.concurrency;
  o["seconds"] = secs;
  o["per_s"] = static_cast<double>(c1 - c0) / secs;
  o["gen_cpu_util"] = (g1 - g0) / secs / opt.threads;
  if (!opt.pids.empty()) o["mb_cpu_util"] = (p1.cpuSeconds - p0.cpuSeconds) / secs;
  Finish(pool, std::move(o));
}

// Holds `count` idle sessions (agent command connections), idle pipes (ferry)
// or WebSocket connections (direct, nginx) and reports the middlebox's RSS
// growth per item.
void RunIdle(Pool& pool) {
  bool pipes = opt.mode == "idle-pipes";
  ProcSample before = SampleProcs();
  std::vector<PipeEnds> ends(static_cast<std::size_t>(opt.count));
  const auto c0 = Clock::now();
  InWaves(pool, opt.count, opt.concurrency, 300, [&](int i) -> asio::awaitable<void> {
    auto& e = ends[static_cast<std::size_t>(i)];
    auto& ioc = pool.At(static_cast<std::size_t>(i));
    if (opt.topo == "ferry") {
      if (pipes) {
        co_await SetupFerryPipe(ioc, pool.At(static_cast<std::size_t>(i + 1)), e, "i" + std::to_string(i));
      } else {
        auto [c, id] = co_await OpenSession(ioc, "/ws/agent");
        e.agentCmd.emplace(std::move(c));
      }
    } else {
      e.clientPipe.emplace(co_await Connect(ioc));
      co_await Upgrade(*e.clientPipe, opt.path, AuthHeader());
    }
  });
  const double connectSecs = std::chrono::duration<double>(Clock::now() - c0).count();
  if (opt.ping) {
    // One empty ping per connection, as a keep-alive sends; the pong must
    // come back before memory is measured.
    InWaves(pool, opt.count, opt.concurrency, 300, [&](int i) -> asio::awaitable<void> {
      auto& e = ends[static_cast<std::size_t>(i)];
      Conn& c = e.agentCmd ? *e.agentCmd : pipes ? *e.agentPipe : *e.clientPipe;
      std::array<std::uint8_t, kMaxHeader> ping{};
      const std::size_t h = PutHeader(ping.data(), opPing, 0, true);
      co_await asio::async_write(c.sock, asio::buffer(ping.data(), h), asio::use_awaitable);
      std::array<std::uint8_t, 2> pong{};
      co_await asio::async_read(c.sock, asio::buffer(pong), asio::use_awaitable);
      if (pong[0] != (0x80 | opPong) || pong[1] != 0) throw std::runtime_error("no pong to a ping");
    });
  }
  // Let the middlebox finish whatever it does after the last upgrade.
  SleepFor(1.0);
  ProcSample after = SampleProcs();
  json::object o = Base();
  o["count"] = opt.count;
  o["ping"] = opt.ping;
  o["connect_s"] = connectSecs;
  o["connects_per_s"] = opt.count / connectSecs;
  o["rss_before_kib"] = before.rssKiB;
  o["rss_after_kib"] = after.rssKiB;
  o["rss_per_item_kib"] =
      (static_cast<double>(after.rssKiB) - static_cast<double>(before.rssKiB)) / static_cast<double>(opt.count);
  if (opt.idleCpu > 0) {
    // Nothing moves: what the middlebox spends now is its idle cost.
    ProcSample i0 = SampleProcs();
    SleepFor(opt.idleCpu);
    ProcSample i1 = SampleProcs();
    o["idle_cpu_s"] = i1.cpuSeconds - i0.cpuSeconds;
    o["idle_cpu_util"] = (i1.cpuSeconds - i0.cpuSeconds) / opt.idleCpu;
  }
  if (opt.hold > 0) {
    // Reported first, so that whoever started this can act (stop the
    // middlebox, say) while the connections are still open.
    o["errors"] = gErrors.load();
    std::printf("%s\n", json::serialize(o).c_str());
    std::fflush(stdout);
    SleepFor(opt.hold);
    std::_Exit(0);
  }
  Finish(pool, std::move(o));
}

// One pipe through ferry; the client end sends --count messages of --size
// bytes each as one frame (written from one masked 1 MiB chunk, so the
// generator holds no whole message), the agent end reads and counts them. The
// middlebox's resident size is sampled every 10 ms: a relay that holds whole
// messages grows by the message size, one that passes them on does not.
void RunBig(Pool& pool) {
  PipeEnds e;
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> failed{false};
  const std::uint64_t serverHeader = opt.size > 65535 ? 10 : opt.size > 125 ? 4 : 2;
  const std::uint64_t expected = static_cast<std::uint64_t>(opt.count) * (serverHeader + opt.size);
  ProcSample before;
  InWaves(pool, 1, 1, 60, [&](int) -> asio::awaitable<void> {
    co_await SetupFerryPipe(pool.At(0), pool.At(1), e, "big");
    before = SampleProcs();
    Conn* a = &*e.agentPipe;
    Conn* c = &*e.clientPipe;
    received += a->end - a->beg;
    asio::co_spawn(
        a->sock.get_executor(),
        [a, &received, &failed, expected]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> buf(1 << 20);
          while (received.load() < expected) {
            auto [ec, n] = co_await a->sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec) {
              failed = true;
              co_return;
            }
            received += n;
          }
        },
        asio::detached);
    asio::co_spawn(
        c->sock.get_executor(),
        [c, &failed]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> chunk(1 << 20);
          for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 131 + 7);
          XorMask(chunk.data(), chunk.data(), chunk.size(), kMask, 0);  // 1 MiB keeps the key's phase
          for (int m = 0; m < opt.count; ++m) {
            std::uint8_t hdr[kMaxHeader];
            std::size_t hn = PutHeader(hdr, opBinary, opt.size, true);
            auto [ec, n] =
                co_await asio::async_write(c->sock, asio::buffer(hdr, hn), asio::as_tuple(asio::use_awaitable));
            for (std::uint64_t left = opt.size; !ec && left > 0;) {
              std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
              std::tie(ec, n) = co_await asio::async_write(c->sock, asio::buffer(chunk.data(), k),
                                                           asio::as_tuple(asio::use_awaitable));
              left -= k;
            }
            if (ec) {
              failed = true;
              co_return;
            }
          }
        },
        asio::detached);
  });
  auto t0 = Clock::now();
  std::uint64_t peak = before.rssKiB;
  while (received.load() < expected && !failed.load() &&
         std::chrono::duration<double>(Clock::now() - t0).count() < opt.duration) {
    peak = std::max(peak, SampleProcs().rssKiB);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  json::object o = Base();
  o["size"] = opt.size;
  o["count"] = opt.count;
  o["complete"] = received.load() >= expected;
  o["seconds"] = secs;
  o["mb_per_s"] = static_cast<double>(received.load()) / secs / 1e6;
  o["rss_before_kib"] = before.rssKiB;
  o["rss_peak_kib"] = peak;
  o["rss_growth_kib"] = static_cast<double>(peak) - static_cast<double>(before.rssKiB);
  if (failed.load() || received.load() < expected) NoteError("big: the messages did not arrive whole");
  Finish(pool, std::move(o));
}

// History that comes and goes: `--count` pipe setups (growth-pipes) or
// sessions that open and close (growth-sessions, agents and clients in turn),
// `--concurrency` at a time. At a tenth, three tenths and all of the count the
// work pauses, the middlebox settles, and its resident size is taken with
// the setup latency of the stretch before.
void RunGrowth(Pool& pool) {
  if (opt.topo != "ferry") throw std::runtime_error("growth needs --topo ferry");
  bool pipes = opt.mode == "growth-pipes";
  std::vector<std::uint32_t> latency(static_cast<std::size_t>(opt.count));
  const int points[] = {opt.count / 10, 3 * (opt.count / 10), opt.count};
  json::array out;
  int from = 0;
  auto t0 = Clock::now();
  for (int to : points) {
    auto s0 = Clock::now();
    InWaves(pool, to - from, opt.concurrency, 1800, [&, from](int j) -> asio::awaitable<void> {
      int i = from + j;
      auto& ioc = pool.At(static_cast<std::size_t>(i));
      auto start = Clock::now();
      if (pipes) {
        PipeEnds e;
        co_await SetupFerryPipe(ioc, pool.At(static_cast<std::size_t>(i + 1)), e, "g" + std::to_string(i));
        latency[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        for (auto* c : {&e.clientPipe, &e.agentPipe, &e.clientCmd, &e.agentCmd}) Abort((*c)->sock);
      } else {
        auto [c, id] = co_await OpenSession(ioc, i % 2 ? "/ws/agent" : "/ws/client");
        latency[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        Abort(c.sock);
      }
    });
    double secs = std::chrono::duration<double>(Clock::now() - s0).count();
    if (gErrors.load() > 100) break;
    // The middlebox lets the last connections go and its heap trimmer looks.
    SleepFor(opt.hold > 0 ? opt.hold : 3.0);
    std::vector<std::uint32_t> stretch(latency.begin() + from, latency.begin() + to);
    out.push_back(json::object{{"at", to},
                               {"rss_kib", SampleProcs().rssKiB},
                               {"per_s", (to - from) / secs},
                               {"p50_us", Percentile(stretch, 0.50)},
                               {"p99_us", Percentile(stretch, 0.99)}});
    from = to;
  }
  json::object o = Base();
  o["count"] = opt.count;
  o["concurrency"] = opt.concurrency;
  o["seconds"] = std::chrono::duration<double>(Clock::now() - t0).count();
  if (out.size() == 3) {
    double first = static_cast<double>(out[0].as_object()["rss_kib"].to_number<double>());
    double last = static_cast<double>(out[2].as_object()["rss_kib"].to_number<double>());
    o["rss_growth"] = first > 0 ? last / first - 1 : 0.0;
    o["rss_first_kib"] = first;
    o["rss_last_kib"] = last;
  }
  o["points"] = std::move(out);
  Finish(pool, std::move(o));
}

// One GET of /metrics on the admin listener; the seconds it took, or a
// negative value when it failed.
double Scrape() {
  try {
    asio::io_context ioc;
    tcp::socket s(ioc);
    auto t0 = Clock::now();
    s.connect(tcp::endpoint(asio::ip::make_address(opt.host), opt.adminPort));
    std::string req = "GET /metrics HTTP/1.1\r\nHost: " + opt.host + "\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::string body;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(body), ec);
    if (body.rfind("HTTP/1.1 200", 0) != 0) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  } catch (const std::exception&) {
    return -1;
  }
}

// Connection requests while the history is long: `--count` sessions open and
// close first (`--concurrency` at a time); then `--pipes` clients send
// requests to an agent each, at `--rate` in all, each timed from when it was
// due to its connect_inited, in phases of `--duration` seconds without and
// with one scrape of /metrics a second (`--rounds` pairs).
void RunScrape(Pool& pool) {
  if (opt.topo != "ferry" || opt.adminPort == 0) throw std::runtime_error("scrape needs --topo ferry --admin-port");
  auto h0 = Clock::now();
  InWaves(pool, opt.count, opt.concurrency, 1800, [&](int i) -> asio::awaitable<void> {
    auto [c, id] = co_await OpenSession(pool.At(static_cast<std::size_t>(i)), i % 2 ? "/ws/agent" : "/ws/client");
    Abort(c.sock);
  });
  double historySecs = std::chrono::duration<double>(Clock::now() - h0).count();
  SleepFor(2.0);

  struct Pair {
    std::optional<Conn> agent, client;
    std::string agentId;
  };
  std::vector<Pair> pairs(static_cast<std::size_t>(opt.pipes));
  InWaves(pool, opt.pipes, opt.pipes, 60, [&](int i) -> asio::awaitable<void> {
    auto& p = pairs[static_cast<std::size_t>(i)];
    auto& ioc = pool.At(static_cast<std::size_t>(i));
    auto [a, aid] = co_await OpenSession(ioc, "/ws/agent");
    p.agent.emplace(std::move(a));
    p.agentId = aid;
    auto [c, cid] = co_await OpenSession(ioc, "/ws/client");
    p.client.emplace(std::move(c));
    // The agent hears of every pipe too: it reads them all, so its queue never fills.
    asio::co_spawn(
        ioc,
        [&p]() -> asio::awaitable<void> {
          for (;;) co_await ReadMessage(*p.agent);
        },
        asio::detached);
  });

  const double interval = opt.pipes / opt.rate;
  auto phase = [&](bool scraping, std::vector<std::uint32_t>& lat, std::vector<double>& scrapes) {
    std::mutex m;
    std::atomic<int> running{opt.pipes};
    auto start = Clock::now() + std::chrono::milliseconds(50);
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.duration));
    for (int i = 0; i < opt.pipes; ++i) {
      auto& p = pairs[static_cast<std::size_t>(i)];
      // Spread over the interval so the clients do not ask all at once.
      auto first =
          start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval * i / opt.pipes));
      asio::co_spawn(
          p.client->sock.get_executor(),
          [&p, &m, &lat, first, end, interval]() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor);
            std::vector<std::uint32_t> mine;
            json::object req{{"type", 1}, {"payload", json::object{{"target", p.agentId}}}};
            std::string text = json::serialize(req);
            for (long k = 0;; ++k) {
              auto at =
                  first + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval * k));
              if (at >= end) break;
              t.expires_at(at);
              co_await t.async_wait(asio::use_awaitable);
              co_await SendText(*p.client, text);
              co_await ReadCommand(*p.client, 2);
              mine.push_back(static_cast<std::uint32_t>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - at).count()));
            }
            std::lock_guard l(m);
            lat.insert(lat.end(), mine.begin(), mine.end());
          },
          [&running](std::exception_ptr e) {
            if (e) NoteError("scrape: a request failed");
            running.fetch_sub(1);
          });
    }
    auto next = start;
    while (running.load() > 0) {
      if (scraping && Clock::now() >= next && next < end) {
        double took = Scrape();
        if (took < 0) NoteError("scrape: /metrics failed");
        scrapes.push_back(took);
        next += std::chrono::seconds(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::vector<std::uint32_t> without, with;
  std::vector<double> scrapes, none;
  for (int r = 0; r < opt.rounds; ++r) {
    phase(false, without, none);
    phase(true, with, scrapes);
  }
  auto stats = [](std::vector<std::uint32_t> v) {
    return json::object{{"samples", v.size()},
                        {"p50_us", Percentile(v, 0.50)},
                        {"p99_us", Percentile(v, 0.99)},
                        {"max_us", v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()) / 1000.0}};
  };
  json::object o = Base();
  o["count"] = opt.count;
  o["history_s"] = historySecs;
  o["rate"] = opt.rate;
  o["pipes"] = opt.pipes;
  o["rounds"] = opt.rounds;
  auto off = stats(without), on = stats(with);
  o["without"] = off;
  o["with"] = on;
  o["scrapes"] = scrapes.size();
  o["scrape_max_ms"] = scrapes.empty() ? 0.0 : *std::max_element(scrapes.begin(), scrapes.end()) * 1000;
  double offMax = off["max_us"].to_number<double>(), onMax = on["max_us"].to_number<double>();
  double offP99 = off["p99_us"].to_number<double>(), onP99 = on["p99_us"].to_number<double>();
  if (offMax > 0) o["max_ratio"] = onMax / offMax;
  if (offP99 > 0) o["p99_ratio"] = onP99 / offP99;
  o["rss_kib"] = SampleProcs().rssKiB;
  Finish(pool, std::move(o));
}

void Usage() {
  std::cerr << "usage: ferry-bench --mode throughput|pingpong|openloop|setup|connect|idle-sessions|idle-pipes|big|\n"
               "  growth-pipes|growth-sessions|scrape\n"
               "  --topo direct|nginx|ferry --port N [--host A] [--salt S] [--user U] [--named 0|1] [--path /echo]\n"
               "  [--size B] [--pipes N] [--inflight N] [--warmup S] [--duration S] [--threads N]\n"
               "  [--verify 0|1] [--rate MSG_PER_S] [--concurrency N] [--count N] [--pids P,P,...]\n"
               "  [--close rst|fin] [--hold S] [--ping 0|1] [--admin-port N] [--rounds N]\n"
               "  [--sources a.b.c.X-Y] [--idle-cpu S] [--latency-out FILE]\n";
}

}  // namespace

int main(int argc, char** argv) {
  try {
    for (int i = 1; i < argc; i += 2) {
      std::string k = argv[i];
      if (k == "--help" || i + 1 >= argc) {
        Usage();
        return 2;
      }
      std::string v = argv[i + 1];
      if (k == "--mode")
        opt.mode = v;
      else if (k == "--topo")
        opt.topo = v;
      else if (k == "--host")
        opt.host = v;
      else if (k == "--port")
        opt.port = static_cast<unsigned short>(std::stoi(v));
      else if (k == "--agent-port")
        opt.agentPort = static_cast<unsigned short>(std::stoi(v));
      else if (k == "--salt")
        opt.salt = v;
      else if (k == "--user")
        opt.user = v;
      else if (k == "--named")
        opt.named = v == "1";
      else if (k == "--path")
        opt.path = v;
      else if (k == "--size")
        opt.size = std::stoull(v);
      else if (k == "--pipes")
        opt.pipes = std::stoi(v);
      else if (k == "--inflight")
        opt.inflight = std::stoi(v);
      else if (k == "--warmup")
        opt.warmup = std::stod(v);
      else if (k == "--duration")
        opt.duration = std::stod(v);
      else if (k == "--threads")
        opt.threads = static_cast<unsigned>(std::stoi(v));
      else if (k == "--verify")
        opt.verify = v == "1" || v == "true";
      else if (k == "--rate")
        opt.rate = std::stod(v);
      else if (k == "--concurrency")
        opt.concurrency = std::stoi(v);
      else if (k == "--count")
        opt.count = std::stoi(v);
      else if (k == "--hold")
        opt.hold = std::stod(v);
      else if (k == "--ping")
        opt.ping = v == "1" || v == "true";
      else if (k == "--admin-port")
        opt.adminPort = static_cast<unsigned short>(std::stoi(v));
      else if (k == "--rounds")
        opt.rounds = std::stoi(v);
      else if (k == "--idle-cpu")
        opt.idleCpu = std::stod(v);
      else if (k == "--latency-out")
        opt.latencyOut = v;
      else if (k == "--sources") {
        // a.b.c.X-Y: every address from X to Y in the last byte
        const auto dash = v.rfind('-');
        const auto dot = v.rfind('.', dash);
        if (dash == std::string::npos || dot == std::string::npos) throw std::runtime_error("--sources a.b.c.X-Y");
        const int from = std::stoi(v.substr(dot + 1, dash - dot - 1)), to = std::stoi(v.substr(dash + 1));
        for (int x = from; x <= to; ++x)
          opt.sources.push_back(asio::ip::make_address(v.substr(0, dot + 1) + std::to_string(x)));
      } else if (k == "--close")
        opt.reset = v != "fin";
      else if (k == "--pids") {
        std::istringstream in(v);
        std::string p;
        while (std::getline(in, p, ','))
          if (!p.empty()) opt.pids.push_back(std::stoi(p));
      } else {
        std::cerr << "unknown option " << k << "\n";
        Usage();
        return 2;
      }
    }
    if (opt.port == 0 || opt.size < 8 || opt.pipes < 1 || opt.inflight < 1 || opt.concurrency < 1 || opt.count < 1 ||
        opt.rate <= 0 || opt.duration <= 0 || opt.duration > 600 || opt.warmup < 0 || opt.warmup > 60) {
      std::cerr << "bad options (port required, size >= 8, durations at most 600 s)\n";
      return 2;
    }
    if (opt.threads == 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      opt.threads = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                                : std::thread::hardware_concurrency();
      if (opt.threads == 0) opt.threads = 1;
    }
    // Idle runs hold one descriptor per connection.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    Pool pool(opt.threads);
    if (opt.mode == "big") RunBig(pool);
    gPattern.resize(opt.size);
    for (std::size_t i = 0; i < opt.size; ++i) gPattern[i] = static_cast<std::uint8_t>((i * 131 + 7) ^ (i >> 8));
    gMaskedBody.resize(opt.size);
    XorMask(gMaskedBody.data(), gPattern.data(), opt.size, kMask, 0);

    if (opt.mode == "throughput" || opt.mode == "pingpong" || opt.mode == "openloop")
      RunData(pool);
    else if (opt.mode == "setup" || opt.mode == "connect")
      RunChurn(pool);
    else if (opt.mode == "idle-sessions" || opt.mode == "idle-pipes")
      RunIdle(pool);
    else if (opt.mode == "growth-pipes" || opt.mode == "growth-sessions")
      RunGrowth(pool);
    else if (opt.mode == "scrape")
      RunScrape(pool);
    Usage();
    pool.Stop();
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "ferry-bench: " << e.what() << "\n";
    std::_Exit(1);
  }
}
