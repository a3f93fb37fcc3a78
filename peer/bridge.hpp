#pragma once
// Local ends (a TCP connection, or standard input and output) and the bridge
// that copies bytes between one and a pipe connection of the relay.
//
// On the pipe, bytes travel as binary messages. An empty binary message
// means "no more bytes from my side" (the local end half-closed): the other
// peer half-closes its local end in turn, so a request/response exchange
// ending in a half-close survives the tunnel. When both directions have
// ended the pipe is closed with a close frame; any error or an early end of
// the pipe drops both ends at once. A text message from the other peer is
// its verdict (see Verdict): a refusal ends the bridge and is reported.

#include "peer/relay.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace peer {

// A local byte stream. Same threading rules as Link: one read and one write
// outstanding at a time, close() at any time, all from the io thread.
class Local {
 public:
  virtual ~Local() = default;
  // Fails with asio::error::eof at the end of the stream.
  virtual boost::asio::awaitable<boost::system::result<std::size_t>> readSome(boost::asio::mutable_buffer b) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> writeAll(boost::asio::const_buffer b) = 0;
  // Half-close: no more bytes will be written.
  virtual void shutdownSend() = 0;
  // Ends both directions; pending operations end with an error.
  virtual void close() = 0;
};

class TcpLocal final : public Local {
 public:
  explicit TcpLocal(boost::asio::ip::tcp::socket s) : s_(std::move(s)) {}
  boost::asio::awaitable<boost::system::result<std::size_t>> readSome(boost::asio::mutable_buffer b) override;
  boost::asio::awaitable<boost::system::error_code> writeAll(boost::asio::const_buffer b) override;
  void shutdownSend() override;
  void close() override;

 private:
  boost::asio::ip::tcp::socket s_;
};

// Standard input and output. Blocking reads and writes run on threads of
// their own, so any kind of file works (terminal, pipe, socket, regular
// file) and the descriptors are never switched to non-blocking mode, which
// would leak into the processes that share them. A read blocked on the
// terminal does not keep close() from ending the stream; the thread is left
// to end with the process.
class StdioLocal final : public Local {
 public:
  explicit StdioLocal(const boost::asio::any_io_executor& ex, int in = 0, int out = 1);
  ~StdioLocal() override;
  boost::asio::awaitable<boost::system::result<std::size_t>> readSome(boost::asio::mutable_buffer b) override;
  boost::asio::awaitable<boost::system::error_code> writeAll(boost::asio::const_buffer b) override;
  void shutdownSend() override;
  void close() override;

  struct State;  // shared with the reader thread

 private:
  std::shared_ptr<State> st_;
};

struct BridgeResult {
  std::uint64_t Up = 0;    // bytes from the local end to the pipe
  std::uint64_t Down = 0;  // bytes from the pipe to the local end
  bool Clean = false;      // both directions ended with a half-close
  std::string Refusal;     // the other peer refused the pipe, in its words
};

// Runs until both ends are done. Leaves both closed.
boost::asio::awaitable<BridgeResult> Bridge(Link& link, Local& local);

}  // namespace peer
