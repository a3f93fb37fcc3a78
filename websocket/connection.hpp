#pragma once
// The server side of an RFC 6455 connection over a Stream, after the opening
// handshake.
//
// Reads whole data messages (fragments joined, text not checked for UTF-8)
// and writes each message as one unmasked frame. While reading it answers
// control frames on its own: ping -> pong with the same data, pong ignored,
// close -> close with the same status code and no reason (an empty close
// frame when the peer's had no code) and the read fails with error::closed.
// Any protocol violation makes it send a close frame with status 1002 and a
// short reason, and the read fails with error::protocol_error. Control
// answers are written with a one-second limit. After a close frame has been
// sent, data writes fail with error::close_sent.
//
// Thread safety: none of its own. Every call on one Connection, and every
// completion, runs on one strand: the connection's own, or the strand of the
// pipe that relays it. One read and one write may be outstanding together;
// writes (data and control answers) are serialised inside, so frames never
// mix. close() may be called at any time on that strand and makes pending
// operations fail.
//
// Ownership: held by shared_ptr by its session or pipe; the coroutines that
// use it hold a reference for as long as they run.
//
// Memory: the read buffer is taken on the first byte of a message (16 KiB,
// doubling only as the bytes of a larger frame arrive) and, on plain TCP,
// given back whenever a read starts, or a control frame between messages
// ends, with nothing pending, so an idle connection holds no buffer, pinged
// or not. Reads fail with the errors above, with the
// stream's own (eof, connection_reset, operation_aborted after close()) or
// with errc::not_enough_memory; after a failure every later read fails too.

#include "websocket/exact_size.hpp"
#include "websocket/relay.hpp"
#include "websocket/stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

namespace websocket {

enum class MessageType : std::uint8_t { text = 1, binary = 2 };

enum class error {
  closed = 1,       // the peer sent a close frame (answered already)
  protocol_error,   // the peer broke RFC 6455 (close 1002 sent already)
  message_too_big,  // a message exceeded the limit set on the connection
  close_sent,       // a close frame was already written: no more data writes
  write_broken,     // an earlier write failed or timed out; the stream is unusable for writing
  idle,             // readUnlessIdle(): nothing to read yet (not sticky: read again once readable)
};

const boost::system::error_category& errorCategory() noexcept;
boost::system::error_code make_error_code(error e) noexcept;

// One received data message. `data` points into the connection's read buffer
// and stays valid until the next read() on the same connection (messages
// taken with readBuffered() in between stay valid too).
struct Message {
  MessageType type = MessageType::binary;
  std::span<std::uint8_t> data;
};

// One data message to send; the bytes are the caller's and must stay valid
// until the write completes.
struct Outgoing {
  MessageType type = MessageType::binary;
  std::span<const std::uint8_t> data;
};

class Connection;

// What the connection's owner keeps with it: the bytes of its messages,
// counted by whoever reads and writes them (on the connection's strand),
// and a last word when the connection is destroyed.
class ConnectionNote {
 public:
  virtual ~ConnectionNote() = default;
  // Runs once, from the connection's destructor, with the connection whole.
  virtual void ended(const Connection& conn) noexcept = 0;
  std::uint64_t bytesIn = 0;   // payload bytes of the messages read
  std::uint64_t bytesOut = 0;  // payload bytes of the messages written
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `stream` is the upgraded stream. The handshake has been answered already.
  explicit Connection(Stream stream);
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads the next whole data message. Control frames met on the way are
  // answered. Waits without deadline.
  boost::asio::awaitable<boost::system::result<Message>> read();

  // As read(), except that on plain TCP, where read() would wait for the
  // next byte with nothing pending (at the start, or after answering a
  // control frame between messages), it returns error::idle instead. The
  // caller then waits with waitReadable() and reads again, saying that the
  // socket is `readable` (the byte that wait took begins the read): a connection
  // idle for hours so holds the caller's frame alone, not the reading
  // coroutine's as well.
  boost::asio::awaitable<boost::system::result<Message>> readUnlessIdle(bool readable = false);
  // Waits for the next byte and takes it (the read after it, with
  // `readable`, begins with it), or fails; no coroutine of its own. A wait
  // for readiness alone can end on bytes already read: the buffer the read
  // then took would be held through the real wait.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> waitReadable();
  // The same with any completion token, a plain completion handler
  // `void(error_code, std::size_t)` among them: a caller that waits with
  // one holds, while idle, that wait alone (the handler, and the socket's
  // operation around it, allocated at their own size).
  template <class Token>
  auto waitReadable(Token&& token) {
    return stream_.socket().async_read_some(boost::asio::buffer(firstByteSlot(), 1),
                                            boost::asio::bind_allocator(ExactSize<void>(), std::forward<Token>(token)));
  }

  // Takes the next message without any I/O when it is already whole in the
  // read buffer as one unfragmented text or binary frame within the size
  // limit. Returns false, changing nothing, for anything else (no bytes, a
  // partial frame, a fragment, a control frame, a violation): read() then
  // deals with it. Never call it while a read() is outstanding. Messages it
  // returns, and the one read() returned before, stay valid until the next
  // read().
  bool readBuffered(Message& out) noexcept;

  // Whether the connection holds a read buffer now. Call it on the
  // connection's strand.
  bool holdsReadBuffer() const noexcept;

  // Writes `data` as one data frame of the given type (FIN set, unmasked).
  // Waits for earlier writes (data or control) to finish first.
  boost::asio::awaitable<boost::system::error_code> write(MessageType type, std::span<const std::uint8_t> data);
  boost::asio::awaitable<boost::system::error_code> write(MessageType type, std::string_view data);

  // Writes each message as its own data frame, in order, gathered into as
  // few socket writes as possible; no other frame comes between them.
  boost::asio::awaitable<boost::system::error_code> write(std::span<const Outgoing> messages);

  // Writes a close frame with `code` and `reason` (cut to fit a control
  // frame), with the one-second limit of control answers. Later data writes
  // fail with error::close_sent.
  boost::asio::awaitable<boost::system::error_code> writeClose(std::uint16_t code, std::string_view reason);

  // For a connection that is attached but not read yet: waits, without
  // reading a byte, until the peer has hung up (shut down its sending side,
  // reset the connection) and returns success, or until stopWaiting() or
  // close() ends the wait, and returns operation_aborted. Bytes the peer sent
  // stay unread, in order, for later reads, except that on plain TCP a
  // ping or pong at the very front is taken off and a ping answered with its
  // pong, so a peer that pings while it waits is not left without an answer
  // (what comes after a data message waits with it). While data is pending
  // unread the hang-up is looked for once a second; otherwise the socket's
  // readiness wakes it. At most one wait at a time, on the connection's
  // strand.
  boost::asio::awaitable<boost::system::error_code> waitForHangup();
  // Ends a waitForHangup() in progress (its completion still runs, later, on
  // the connection's strand), or the next one at once when none has begun:
  // a connection that is to be relayed waits no more. Call it on that
  // strand.
  void stopWaiting();

  // Closes the network connection without a close frame. Idempotent.
  void close();
  bool isOpen() noexcept;

  // Largest message accepted by read(), counting all fragments; 0 = no limit.
  // A larger message fails the read with error::message_too_big and sends
  // nothing.
  void setMaxMessageSize(std::size_t n) noexcept { maxMessage_ = n; }

  // The status code of the peer's close frame after read() failed with
  // error::closed; 1005 when the frame carried none.
  std::uint16_t peerCloseCode() const noexcept { return peerCloseCode_; }
  // The status code of the first close frame this side sent (a protocol
  // violation's 1002 included), not counting the answer to the peer's; 0
  // when none was.
  std::uint16_t sentCloseCode() const noexcept { return sentCloseCode_; }

  // The owner's note (none by default), set before the connection is
  // shared; it goes with the connection.
  void setNote(std::unique_ptr<ConnectionNote> note) noexcept { note_ = std::move(note); }
  ConnectionNote* note() const noexcept { return note_.get(); }

  // Moves a connection, plain or TLS, that has not been used yet (never
  // read, no write under way, not closed; the pongs waitForHangup() wrote
  // do not count) onto `executor`, for example another thread's context, so
  // that later operations complete there. Returns false and changes nothing
  // when the connection has been used; returns false
  // with the connection closed if the socket could not be moved. Call it
  // where nothing else is using the connection.
  bool moveTo(const Stream::executor_type& executor);

  Stream& stream() noexcept { return stream_; }
  friend boost::asio::awaitable<RelayEnd> relay(Connection& from, Connection& to, RelayLimits limits,
                                                RelayCounter counter);
  Stream::executor_type get_executor() noexcept { return stream_.get_executor(); }

 private:
  struct Impl;
  std::uint8_t* firstByteSlot() noexcept;  // where waitReadable() puts the byte it takes
  Stream stream_;
  std::size_t maxMessage_ = 0;
  std::uint16_t peerCloseCode_ = 0;
  std::uint16_t sentCloseCode_ = 0;
  std::unique_ptr<ConnectionNote> note_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace websocket

template <>
struct boost::system::is_error_code_enum<websocket::error> : std::true_type {};
