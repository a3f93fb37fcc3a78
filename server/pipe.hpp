#pragma once
// Pipes: the pair of pipe connections of one connection request and the
// relay that copies every data message between them.

#include "websocket/connection.hpp"
#include "websocket/relay.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string_view>
#include <string>

namespace server {

class Registry;

// The text of a session or pipe id kept inside the record: ids are 16
// characters, one more than a std::string holds without a heap block, and a
// pipe keeps three of them for the life of the server.
class InlineId {
 public:
  static constexpr std::size_t capacity = 16;

  InlineId() = default;
  // Ids are made 16 characters long; a longer text cannot name a session.
  explicit InlineId(std::string_view s) : n_(static_cast<std::uint8_t>(std::min(s.size(), capacity))) {
    std::copy_n(s.data(), n_, b_.data());
  }
  std::string_view view() const noexcept { return {b_.data(), n_}; }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  friend bool operator==(const InlineId& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const InlineId& a, const InlineId& b) noexcept { return a.view() == b.view(); }
  friend std::ostream& operator<<(std::ostream& o, const InlineId& id) { return o << id.view(); }

 private:
  std::array<char, capacity> b_{};
  std::uint8_t n_ = 0;
};

// Ownership: held by the Registry for the life of the server. The attached
// connections belong to the pipe; its relay closes them.
// Thread safety: src, dst, relayStarted, ended and startsRelay are written
// only by the Registry under its lock, and only until the pair is complete
// or the pipe has ended; the relay reads them afterwards without the lock,
// and so does the watch that startsRelay names.
struct Pipe : std::enable_shared_from_this<Pipe> {
  Pipe(std::string_view id, std::string_view src, std::string_view dst,
       boost::asio::io_context* deadlineContext = nullptr)
      : Id(id), Src(src), Dst(dst), deadlineContext(deadlineContext) {}

  const InlineId Id;
  const InlineId Src;         // session id of the client that asked for the pipe
  const InlineId Dst;         // session id of the target
  bool relayStarted = false;  // set by the attach that completes the pair
  // Set when the pipe ends: its relay ended (Registry::release), or the
  // attach deadline passed before the pair was complete (Registry::abandon),
  // or it was given back (Registry::dropPipe). It takes no further attach
  // and holds no connection.
  bool ended = false;
  // The Registry's, under its lock: an end has attached at least once, and
  // the gauge that counts the pipe now.
  bool attachedOnce = false;
  enum class Counted : std::uint8_t { none, waiting, relaying } counted = Counted::none;
  std::uint64_t listSeq = 0;  // the Registry's, under its lock: its place in the listing
  std::shared_ptr<websocket::Connection> src;
  std::shared_ptr<websocket::Connection> dst;
  // The end that waited, set (with relayStarted) by the attach that
  // completes the pair: its watch starts the relay without asking the
  // Registry again. Only compared, never followed.
  std::atomic<const websocket::Connection*> startsRelay{nullptr};
  const std::chrono::steady_clock::time_point requestedAt = std::chrono::steady_clock::now();
  // Revocation: set (under the Registry's lock) when an end's user lost its
  // access; the pipe then takes no further attach and its relay ends. Where
  // the relay runs is published when it starts, so that the relay can be
  // closed there; one of the two always sees the other.
  std::atomic<bool> revoked{false};
  std::atomic<boost::asio::io_context*> relayAt{nullptr};
  // Where the attach deadline runs: the context of the thread the request
  // was handled on (every context is run by one thread). Set before the
  // pipe is registered, read-only afterwards; none: no deadline.
  boost::asio::io_context* deadlineContext = nullptr;

  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();

  // Payload bytes relayed toward the target and toward the client (indexed
  // by metrics::Direction). Written only by the relay's thread, after each
  // write, with a plain load and store; read from any thread.
  std::array<std::atomic<std::uint64_t>, 2> relayedBytes{};
  std::uint64_t bytesRelayed(std::size_t direction) const noexcept {
    return relayedBytes[direction].load(std::memory_order_relaxed);
  }
  // `ended` for readers without the registry's lock: set (under it) when
  // the pipe ends, after the relay's last count, so whoever sees it set
  // sees the final counts.
  std::atomic<bool> over{false};
  // The service the request named: set at most once, by the request's
  // handler, and read from any thread. Empty: none.
  void describe(std::string_view service);
  std::string_view service() const noexcept {
    const std::string* s = service_.load(std::memory_order_acquire);
    return s ? std::string_view(*s) : std::string_view();
  }

  // Arms the attach deadline, on deadlineContext's thread, for `within` of
  // requestedAt: a pipe whose pair is not complete by then is ended
  // (Registry::abandon), its end attached alone closed and counted in
  // ferry_pipes_abandoned_total. Costs one timer while the pipe waits and
  // nothing once it relays.
  void armDeadline(Registry& registry, std::chrono::steady_clock::duration within);
  // From any thread, once the pair is complete: the deadline is cancelled
  // (on its thread) and its timer let go.
  void cancelDeadline();

  // Watches `waiting`, an end attached alone, on its own strand until its
  // peer hangs up (it is then closed and its end of the pipe is free again)
  // or the other end attaches and calls complete(). Nothing it sent is read
  // meanwhile. `registry` outlives the pipe's relay.
  boost::asio::awaitable<void> Watch(std::shared_ptr<websocket::Connection> waiting, Registry& registry,
                                     websocket::RelayLimits limits);
  // For the attach that completed the pair, on the strand of `arrived`, the
  // end that came last: moves `arrived` onto `relayContext` (none: the
  // waiting end's own context) while it is idle there, then tells the watch
  // of `waiting` on its strand, which stops waiting, moves its end there
  // too and starts the relay.
  void complete(const std::shared_ptr<websocket::Connection>& arrived, std::shared_ptr<websocket::Connection> waiting,
                boost::asio::io_context* relayContext);

 private:
  // Starts the relay on relayContext_, where `arrived` already is: the
  // waiting end is moved there (plain TCP or TLS: the descriptor is handed
  // over), so the whole relay runs on one thread. One coroutine there
  // carries one direction, starts a task for the other and waits for both;
  // the first direction to end closes both connections; once both have
  // ended the pipe lets go of them (Registry::release), so an ended pipe
  // costs no more than its record.
  void start(const std::shared_ptr<websocket::Connection>& waiting);
  static boost::asio::awaitable<void> relay(std::shared_ptr<Pipe> self);
  // One way; its payload bytes are counted in relayedBytes[direction].
  boost::asio::awaitable<void> forward(websocket::Connection& from, websocket::Connection& to, int direction);
  // Touched only on the strand of the end that waited, by its watch and by
  // what complete() sends there: where the relay runs (set once told) and
  // whether the watch has ended before it was told (the relay then starts
  // when it is).
  boost::asio::io_context* relayContext_ = nullptr;
  bool watchEnded_ = false;
  Registry* registry_ = nullptr;
  // The attach deadline's timer, touched only on deadlineContext's thread;
  // none before it is armed and once it has fired or been cancelled.
  std::unique_ptr<boost::asio::steady_timer> deadline_;
  websocket::RelayLimits limits_;
  // Owned; most pipes name no service and hold no block for it.
  std::atomic<const std::string*> service_{nullptr};
};

// `idPrefix`: the node tag in cluster mode; the pipe id starts with it.
std::shared_ptr<Pipe> NewPipe(const std::string& src, const std::string& dst, std::string_view idPrefix = {});
// A new random pipe id, as NewPipe makes them.
std::string NewPipeId(std::string_view idPrefix = {});

}  // namespace server
