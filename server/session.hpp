#pragma once
// Sessions: the command connections.

#include "pealwick/emitter.hpp"
#include "server/command.hpp"
#include "util/mutex.hpp"
#include "websocket/connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

namespace asio = boost::asio;

struct Identity;
struct Pipe;

// A command connection: its id, its connection, its read loop and its
// emitter. The connection's executor is its strand (accepted connections
// are made on one); the loop, the writer and the emitter's callbacks run
// there.
//
// Sending: Send may be called from any thread. The commands are written one
// whole message at a time, in the order they were queued, by one writer on
// the connection's strand. A full queue makes the sender wait for room, so
// a peer that reads is never dropped, however many senders it has; only a
// peer whose writes make no progress at all (not one byte acknowledged) for
// `stallTimeout` is closed.
//
// Reading: the loop hands each connection request to the "NewConnection"
// handlers and waits until they are done before it reads the next, so a
// client that floods costs one request's memory and slows only itself. On
// plain TCP the loop ends whenever nothing is left to read, and the session
// waits for its next byte with a plain completion handler; the loop is
// started again when it comes.
//
// Ownership: held by shared_ptr by the Registry for the life of the
// server; its read loop, its wait for the next byte and its writer hold
// references while they run. When the
// loop ends the connection is closed and released; the record stays.
class Session : public std::enable_shared_from_this<Session> {
 public:
  struct Bounds {
    std::size_t maxMessage = std::size_t{1024} * 1024;      // larger incoming messages end the session
    std::size_t maxQueuedMessages = 256;                    // a sender waits while this many commands wait
    std::size_t maxQueuedBytes = std::size_t{1024} * 1024;  // or while a command would take the waiting bytes past this
    std::chrono::milliseconds stallTimeout{30000};          // writes that make no progress this long close it
  };
  struct Options : Bounds {
    std::string idPrefix;  // every id starts with it (Locator::idPrefix)
  };

  // The values of "NewConnection": the request's payload.
  using Emitter = pealwick::Emitter<std::optional<PayloadMap>>;

  Session(std::shared_ptr<websocket::Connection> conn, const Options& options);
  // A session of another node: no connection here; every command sent to it
  // goes to `remote`, which carries it to the session's own node.
  Session(std::string id, std::function<void(std::string text)> remote);
  // A session that has ended, made from its id alone (what the registry
  // keeps of an ended session): it has ended, and every send fails.
  struct EndedTag {};
  Session(std::string id, EndedTag);

  const std::string Id;
  // With users configured: who opened the session, and the agent name it
  // asked for (empty: none). Set before the session is registered, read-only
  // afterwards.
  std::shared_ptr<const Identity> who;
  std::string name;
  // Where the command connection came from ("ADDR:PORT", the request's
  // remote address) and when the session was made. Set before the session
  // is registered, read-only afterwards.
  std::string remoteAddr;
  const std::chrono::system_clock::time_point since = std::chrono::system_clock::now();
  // The Registry's, under its lock: the session's place in its listing.
  std::uint64_t listSeq = 0;

  // The pipes this session is an end of, for the operator's view: added
  // once the pipe is set up, from any thread; an ended pipe's bytes stay in
  // the session's totals.
  void addPipe(std::shared_ptr<Pipe> pipe);
  struct Traffic {
    std::size_t pipes = 0;   // not ended
    std::uint64_t in = 0;    // bytes relayed from this session's peer
    std::uint64_t out = 0;   // bytes relayed to it
  };
  Traffic traffic() const;

  // Starts the read loop on the connection's strand and returns at once.
  // Called exactly once. Commands queued before it are written from then
  // on, so nothing reaches the peer before its handler has done its part.
  void Start();

  // Queues cmd for the writer, first waiting for room while the queue is
  // full. Fails when the session has ended (before or while waiting). A
  // session of another node hands the command on at once.
  asio::awaitable<boost::system::error_code> Send(Command cmd);
  // Queues cmd when there is room; fails with no_buffer_space, queueing
  // nothing, when there is none. For callers that cannot wait.
  boost::system::error_code TrySend(const Command& cmd);
  // TrySend for a command already encoded (a command another node sends,
  // handed over from a callback that cannot wait).
  boost::system::error_code SendText(std::string text);

  bool remote() const noexcept { return static_cast<bool>(remote_); }

  // The emitter's operations, offered as the session's own.
  template <class F>
  void On(const std::string& event, F&& callback) {
    EventEmitter.On(event, std::forward<F>(callback));
  }

  // Closes the connection; the read loop then ends at its read.
  void Close();
  // Fires the cancellation token and closes the connection.
  void Stop();
  // Sends a close frame with `code` and `reason`, then closes the
  // connection; the read loop then ends.
  void CloseWith(std::uint16_t code, std::string reason);

  bool ended() const;
  // Adds `hook` to what the session's end runs: each hook once, in the order
  // they were added, outside every lock, and all of them before the session
  // counts as ended (so whoever sees it ended never finds it still holding
  // a name). A hook added once the session has ended runs at once.
  void OnEnd(std::function<void()> hook);
  Emitter EventEmitter;  // made with the session, lives as long as it does

 private:
  void startReading(std::shared_ptr<websocket::Connection> conn, bool readable);
  void waitIdle();  // on the strand: waits for the next byte, then reads again
  asio::awaitable<bool> readLoop(std::shared_ptr<websocket::Connection> conn, bool readable);
  asio::awaitable<bool> handle(std::string_view text);  // false: a message that is no command
  asio::awaitable<void> writeLoop();
  void watchWrite(const std::shared_ptr<websocket::Connection>& conn);  // on the strand, as a write starts
  void armStall();    // on the strand: starts a round of the stall timer
  void checkWrite();  // the stall timer's round
  // Queues text if there is room. Call under writeLock.
  bool enqueue(std::string& text, bool& spawnWriter) FERRY_REQUIRES(writeLock);
  bool hasRoom(std::size_t bytes) const FERRY_REQUIRES(writeLock);
  std::size_t queued() const FERRY_REQUIRES(writeLock) { return queue_.size() - head_; }
  std::string popFront() FERRY_REQUIRES(writeLock);  // queued() > 0
  void spawnWriter();
  void end();  // marks the session ended and closes its connection

  Bounds options_;                // the session keeps only what it goes on reading
  std::atomic<bool> ctx_{false};  // the cancellation token, fired only by Stop

  // Held only for the fields it guards, never across I/O.
  mutable util::Mutex writeLock;
  std::shared_ptr<websocket::Connection> conn_ FERRY_GUARDED_BY(writeLock);
  // The waiting commands are queue_[head_...]: an idle session's queue holds
  // no memory, and taking one off the front moves nothing.
  std::vector<std::string> queue_ FERRY_GUARDED_BY(writeLock);
  std::size_t head_ FERRY_GUARDED_BY(writeLock) = 0;
  std::size_t queuedBytes_ FERRY_GUARDED_BY(writeLock) = 0;
  std::size_t waiters_ FERRY_GUARDED_BY(writeLock) = 0;  // senders waiting for room
  bool writing_ FERRY_GUARDED_BY(writeLock) = false;
  bool ended_ FERRY_GUARDED_BY(writeLock) = false;
  bool started_ FERRY_GUARDED_BY(writeLock) = false;
  // Wakes one waiting sender when room appears; closed when the session
  // ends, which wakes them all. Made by the first sender that has to wait
  // (most sessions never have one) and kept from then on: once made, it is
  // used without the lock.
  using RoomChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::unique_ptr<RoomChannel> room_ FERRY_GUARDED_BY(writeLock);
  // What the end runs, in order (an agent's name given back, the session
  // marked ended elsewhere); most sessions have none.
  std::vector<std::function<void()>> endHooks_ FERRY_GUARDED_BY(writeLock);
  // Its pipes, with those that ended folded into the totals now and then
  // (when the list has doubled since, and whenever it is asked). Made with
  // the first pipe: most sessions wait with none.
  struct Pipes {
    std::vector<std::shared_ptr<Pipe>> list;
    std::uint64_t endedIn = 0;
    std::uint64_t endedOut = 0;
    std::size_t foldAt = 4;
  };
  void foldEnded(Traffic& t) const FERRY_REQUIRES(writeLock);
  std::unique_ptr<Pipes> pipes_ FERRY_GUARDED_BY(writeLock);

  // The stall watch, touched only on the connection's strand. The timer is
  // armed at most once per round while writes go on, and is left to expire
  // rather than cancelled, so a quick write costs no timer work. It exists
  // only while writes go on: the round that finds no write in progress lets
  // it go.
  struct StallWatch {
    explicit StallWatch(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    std::shared_ptr<websocket::Connection> writing;  // the connection a write is in progress on
    bool ackedKnown = false;
    std::uint64_t acked = 0;                           // bytes the peer had acknowledged at the last progress
    std::chrono::steady_clock::time_point progressAt;  // when the current write started or last moved
  };
  std::unique_ptr<StallWatch> stall_;
  // Another node's session: where its commands go (none for a session of
  // this node, which so keeps no empty function).
  const std::unique_ptr<const std::function<void(std::string)>> remote_;
};

std::shared_ptr<Session> NewSession(std::shared_ptr<websocket::Connection> conn,
                                    const Session::Options& options = Session::Options{});

}  // namespace server
