#pragma once
// Sessions: the command connections.

#include "pealwick/emitter.hpp"
#include "server/command.hpp"
#include "websocket/connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <functional>
#include <string>
#include <vector>

namespace server {

namespace asio = boost::asio;

// A command connection: its id, its connection, its read loop and its
// emitter. The connection's executor is its strand (accepted connections
// are made on one); the loop and the writer run there. Send may be called from any thread; the commands are written one
// whole message at a time, in the order of the calls, by one writer on the
// connection's strand.
//
// Ownership: held by shared_ptr by the Registry for the life of the
// server; its read loop and writer hold references while they run. When the
// loop ends the connection is closed and released; the record stays.
class Session : public std::enable_shared_from_this<Session> {
 public:
  struct Options {
    std::size_t maxMessage = 1024 * 1024;       // larger incoming messages end the session
    std::size_t maxQueuedMessages = 256;        // more waiting commands close the connection
    std::size_t maxQueuedBytes = 1024 * 1024;   // as many bytes waiting close it too
    std::chrono::seconds writeTimeout{30};      // a command write that takes longer closes it
    std::string idPrefix;                       // the node tag in cluster mode: ids start with it
  };

  Session(std::shared_ptr<websocket::Connection> conn, Options options);
  // A session of another node: no connection here; every command sent to it
  // goes to `remote`, which carries it to the session's own node.
  Session(std::string id, std::function<void(std::string text)> remote);

  const std::string Id;

  // Starts the read loop on the connection's strand and returns at once.
  // Called exactly once.
  void Start();

  // Queues cmd for the writer and returns at once. Fails when the session has
  // ended or its queue is over its limits (the connection is then closed).
  boost::system::error_code Send(const Command& cmd);
  // The same for a command already encoded (a command another node sends).
  boost::system::error_code SendText(std::string text);

  // `hook` runs once when the session ends (at once if it has ended). Set it
  // once.
  void OnEnded(std::function<void()> hook);
  bool remote() const noexcept { return static_cast<bool>(remote_); }

  // The emitter's operations, offered as the session's own.
  void On(const std::string& event, pealwick::Callback callback) { EventEmitter.On(event, std::move(callback)); }
  template <class... V>
  void Emit(const std::string& event, V&&... data) {
    EventEmitter.Emit(event, std::forward<V>(data)...);
  }

  // Closes the connection; the read loop then ends at its read.
  void Close();
  // Fires the cancellation token and closes the connection.
  void Stop();

  bool ended() const;
  // Runs `f` once when the session ends (at once if it has already ended),
  // outside every lock. One hook per session; a later call replaces it.
  void OnEnd(std::function<void()> f);
  pealwick::EventEmitter EventEmitter;  // made with the session, lives as long as it does

 private:
  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  void end();  // marks the session ended and closes its connection

  Options options_;
  std::atomic<bool> ctx_{false};  // the cancellation token, fired only by Stop

  // Guards conn_, queue_, queuedBytes_, writing_ and ended_; held only for
  // those fields, never across I/O.
  mutable std::mutex writeLock;
  std::shared_ptr<websocket::Connection> conn_;
  std::vector<std::string> queue_;  // rarely more than one; empty costs nothing
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool ended_ = false;
  bool started_ = false;
  std::function<void()> onEnd_;
  std::function<void()> onEnded_;
  const std::function<void(std::string)> remote_;
};

std::shared_ptr<Session> NewSession(std::shared_ptr<websocket::Connection> conn,
                                    Session::Options options = Session::Options{});

}  // namespace server
