#pragma once
// Pipes: the pair of pipe connections of one connection request and the
// relay that copies every data message between them.

#include "websocket/connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace server {

// Ownership: registered in the server's `pipes` for the life of the server.
// The attached connections belong to the pipe; its relay closes them.
// Thread safety: src and dst are written only under the server's
// registryLock, and only until the pair is complete; the relay reads them
// afterwards without the lock.
struct Pipe : std::enable_shared_from_this<Pipe> {
  Pipe(std::string id, std::string src, std::string dst)
      : Id(std::move(id)), Src(std::move(src)), Dst(std::move(dst)) {}

  const std::string Id;
  const std::string Src;  // session id of the client that asked for the pipe
  const std::string Dst;  // session id of the target
  std::shared_ptr<websocket::Connection> src;
  std::shared_ptr<websocket::Connection> dst;
  bool relayStarted = false;  // set by the attach that completes the pair

  // Starts the relay: one forwarder per direction, both on the source's
  // strand, with a plain-TCP destination moved onto the source's I/O context
  // so the whole relay runs on one thread; then returns. The first forwarder
  // to end closes both connections; once both have ended the pipe lets go of
  // them (under `registryLock`), so an ended pipe costs no more than its
  // record.
  void Start(std::mutex& registryLock);

 private:
  boost::asio::awaitable<void> forward(std::shared_ptr<websocket::Connection> from,
                                       std::shared_ptr<websocket::Connection> to);
  bool stopped_ = false;  // touched only on the relay's strand
  int running_ = 0;       // forwarders still running; on the relay's strand
  std::mutex* registryLock_ = nullptr;
};

std::shared_ptr<Pipe> NewPipe(const std::string& src, const std::string& dst);

}  // namespace server
