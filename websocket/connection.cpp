#include "websocket/connection.hpp"

#include "websocket/connection_impl.hpp"
#include "websocket/exact_size.hpp"
#include "websocket/frame.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <poll.h>
#include <sys/socket.h>

namespace websocket {

namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Answers to control frames must be on the wire within this, counting the
// wait for an earlier write to finish.
constexpr auto kControlWriteLimit = std::chrono::seconds(1);

// While a waiting connection has unread bytes, its readiness says nothing
// new, so a hang-up is looked for at this pace instead.
constexpr auto kHangupPoll = std::chrono::seconds(1);

class ErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "websocket"; }
  std::string message(int ev) const override {
    switch (static_cast<error>(ev)) {
      case error::closed: return "the peer closed the WebSocket connection";
      case error::protocol_error: return "WebSocket protocol violation";
      case error::message_too_big: return "WebSocket message too big";
      case error::close_sent: return "a close frame was already sent";
      case error::write_broken: return "an earlier write failed; the connection cannot be written";
      case error::idle: return "nothing to read yet";
    }
    return "unknown websocket error";
  }
};

}  // namespace

const boost::system::error_category& errorCategory() noexcept {
  static const ErrorCategory category;
  return category;
}

boost::system::error_code make_error_code(error e) noexcept { return {static_cast<int>(e), errorCategory()}; }

// ---- writing -----------------------------------------------------------

// Writes one frame; `control` frames get the one-second limit.
asio::awaitable<error_code> Connection::Impl::writeFrame(Opcode op, std::span<const std::uint8_t> payload,
                                                         bool control) {
  const auto deadline = control ? Clock::now() + kControlWriteLimit : Clock::time_point::max();
  if (!co_await lock(deadline)) co_return closed ? asio::error::operation_aborted : asio::error::timed_out;
  const error_code ec = co_await writeLocked(op, payload, control, deadline);
  unlock();
  co_return ec;
}

asio::awaitable<error_code> Connection::Impl::writeLocked(Opcode op, std::span<const std::uint8_t> payload,
                                                          bool control, Clock::time_point deadline) {
  if (writeBroken) co_return error::write_broken;
  if (closeSent) co_return error::close_sent;
  if (closed) co_return asio::error::operation_aborted;
  if (op == Opcode::close) closeSent = true;

  const std::size_t n = encodeServerHeader(header, op, payload.size());
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(header.data(), n),
                                                  asio::buffer(payload.data(), payload.size())};
  const std::size_t total = n + payload.size();
  std::size_t written = 0;
  auto progress = [&written](const error_code& ec, std::size_t sofar) -> std::size_t {
    written = sofar;
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  };

  error_code ec;
  if (control) {
    // The write alone is cancelled when the deadline comes first. Its timer
    // is not raced against it as a group of two coroutines: what such a
    // group leaves behind stays with the connection for as long as it is
    // idle. The timer's handler may run after this frame is gone (on this
    // strand), so what it touches is shared with it.
    struct Deadline {
      explicit Deadline(const asio::any_io_executor& ex) : timer(ex) {}
      asio::steady_timer timer;
      asio::cancellation_signal cancel;
      bool passed = false;
    };
    auto limit = std::make_shared<Deadline>(co_await asio::this_coro::executor);
    limit->timer.expires_at(deadline);
    limit->timer.async_wait([limit](const error_code& tec) {
      if (tec) return;
      limit->passed = true;
      limit->cancel.emit(asio::cancellation_type::all);
    });
    auto [wec, wn] = co_await asio::async_write(conn.stream_, buffers, progress,
                                                asio::bind_cancellation_slot(limit->cancel.slot(), kUseTuple));
    limit->cancel.slot().clear();  // a deadline that passes from here on finds nothing to cancel
    limit->timer.cancel();
    ec = limit->passed && wec == asio::error::operation_aborted ? error_code(asio::error::timed_out) : wec;
    // A frame cut in the middle leaves the stream unusable; one never
    // started leaves it as it was.
    if (ec && written > 0 && written < total) writeBroken = true;
  } else {
    auto [wec, wn] = co_await asio::async_write(conn.stream_, buffers, kUseTuple);
    ec = wec;
    if (ec) writeBroken = true;
  }
  co_return ec;
}

// Writes several data frames under one hold of the lock. Asio hands at
// most 64 buffers to one sendmsg, so frames go out 32 at a time.
asio::awaitable<error_code> Connection::Impl::writeFrames(std::span<const Outgoing> messages) {
  if (!co_await lock(Clock::time_point::max())) co_return asio::error::operation_aborted;
  error_code ec;
  if (writeBroken)
    ec = error::write_broken;
  else if (closeSent)
    ec = error::close_sent;
  else if (closed)
    ec = asio::error::operation_aborted;
  constexpr std::size_t kFramesPerWrite = 32;
  std::array<std::array<std::uint8_t, maxServerHeader>, kFramesPerWrite> headers;
  std::array<asio::const_buffer, 2 * kFramesPerWrite> buffers;
  while (!ec && !messages.empty()) {
    const std::size_t n = std::min(messages.size(), kFramesPerWrite);
    for (std::size_t i = 0; i < n; ++i) {
      const Outgoing& m = messages[i];
      const auto op = m.type == MessageType::text ? Opcode::text : Opcode::binary;
      const std::size_t hn = encodeServerHeader(headers[i], op, m.data.size());
      buffers[2 * i] = asio::buffer(headers[i].data(), hn);
      buffers[2 * i + 1] = asio::buffer(m.data.data(), m.data.size());
    }
    auto [wec, wn] =
        co_await asio::async_write(conn.stream_, std::span<const asio::const_buffer>(buffers.data(), 2 * n), kUseTuple);
    if (wec) {
      ec = wec;
      writeBroken = true;
    }
    messages = messages.subspan(n);
  }
  unlock();
  co_return ec;
}

// ---- reading -----------------------------------------------------------

bool Connection::Impl::readBuffered(Message& out) noexcept {
  if (readError || buf == nullptr || pos == end) return false;
  const auto parsed = parseClientHeader(std::span<const std::uint8_t>(buf + pos, end - pos));
  if (parsed.status != ParseStatus::header) return false;
  const FrameHeader& h = parsed.header;
  if (!h.fin || (h.opcode != Opcode::text && h.opcode != Opcode::binary)) return false;
  const std::size_t limit = conn.maxMessage_;
  if (limit != 0 && h.length > limit) return false;
  if (h.length > end - pos - h.headerSize) return false;
  const std::size_t length = static_cast<std::size_t>(h.length);
  const std::span<std::uint8_t> payload(buf + pos + h.headerSize, length);
  unmask(payload, h.mask);
  pos += h.headerSize + length;
  msgBase = pos;
  msgLen = 0;
  out = Message{h.opcode == Opcode::text ? MessageType::text : MessageType::binary, payload};
  return true;
}

// Makes room for a frame of `need` bytes starting at `pos` and reads more.
asio::awaitable<error_code> Connection::Impl::fill(std::size_t need) {
  if (buf == nullptr) {
    buf = takeCachedBuffer();
    if (buf == nullptr) co_return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    cap = kInitialBuffer;
    msgBase = pos = end = 0;
    msgLen = 0;
    if (std::exchange(haveFirstByte, false)) buf[end++] = firstByte;
  }
  if (pos + need > cap && (msgBase > 0 || pos > msgBase + msgLen)) compact();
  if (end == cap) {
    // Grows only as far as bytes have arrived, never on an announced length.
    if (!grow()) co_return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
  }
  auto [ec, n] = co_await conn.stream_.async_read_some(asio::buffer(buf + end, cap - end), kUseTuple);
  if (ec) co_return ec;
  lastReadFull = n == cap - end;
  end += n;
  co_return error_code{};
}

// Moves the joined payload to the front and the unparsed bytes after it.
void Connection::Impl::compact() noexcept {
  if (msgLen > 0 && msgBase > 0) std::memmove(buf, buf + msgBase, msgLen);
  msgBase = 0;
  const std::size_t pending = end - pos;
  if (pending > 0 && pos != msgLen) std::memmove(buf + msgLen, buf + pos, pending);
  pos = msgLen;
  end = pos + pending;
}

bool Connection::Impl::grow() noexcept {
  const std::size_t newCap = cap * 2;
  auto* p = new (std::nothrow) std::uint8_t[newCap];
  if (p == nullptr) return false;
  std::memcpy(p, buf, end);
  releaseBuffer();
  buf = p;
  cap = newCap;
  return true;
}

asio::awaitable<error_code> Connection::Impl::writeClose(std::uint16_t code, std::string_view reason) {
  if (conn.sentCloseCode_ == 0) conn.sentCloseCode_ = code;
  std::array<std::uint8_t, maxControlPayload> payload{};
  payload[0] = static_cast<std::uint8_t>(code >> 8);
  payload[1] = static_cast<std::uint8_t>(code & 0xFF);
  const std::size_t n = std::min(reason.size(), payload.size() - 2);
  std::memcpy(payload.data() + 2, reason.data(), n);
  co_return co_await writeFrame(Opcode::close, std::span<const std::uint8_t>(payload.data(), n + 2), true);
}

asio::awaitable<error_code> Connection::Impl::failProtocol(std::string_view reason) {
  readError = error::protocol_error;
  co_await writeClose(1002, reason);
  co_return readError;
}

// Answers a whole control frame at buf+pos (header `h`) and moves past it,
// as read() does; returns the error that ends reading, if any.
asio::awaitable<error_code> Connection::Impl::answerControl(const FrameHeader& h) {
  const std::span<std::uint8_t> payload(buf + pos + h.headerSize, static_cast<std::size_t>(h.length));
  unmask(payload, h.mask);
  pos += h.headerSize + payload.size();
  if (h.opcode == Opcode::ping) {
    const error_code ec = co_await writeFrame(Opcode::pong, payload, true);
    if (ec && ec != error::close_sent && ec != asio::error::timed_out) co_return readError = ec;
  } else if (h.opcode == Opcode::close) {
    if (auto why = checkClosePayload(payload)) co_return co_await failProtocol(*why);
    conn.peerCloseCode_ =
        payload.empty() ? std::uint16_t{1005} : static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
    readError = error::closed;
    co_await writeFrame(Opcode::close, payload.first(std::min<std::size_t>(payload.size(), 2)), true);
    co_return readError;
  }
  co_return error_code{};  // a pong needs nothing
}

// With nothing pending, the previous message is dead: empties the buffer
// and decides whether to keep it. An idle connection gives it back; on
// plain TCP one whose last read filled it probably has bytes waiting and
// keeps it, grown or not, with what one non-blocking receive finds, for as
// long as they come. Over TLS a grown buffer is kept while more is on its
// way (bytes in the socket, or received and not yet read), so a stream of
// large messages does not grow a new one, copying as it goes, for each;
// with nothing on its way, OpenSSL's record buffers go back too.
error_code Connection::Impl::settleIdleBuffer() noexcept {
  msgBase = msgLen = pos = end = 0;
  if (buf == nullptr) return {};
  if (!conn.stream_.isTls()) {
    if (lastReadFull) {
      std::size_t got = 0;
      if (auto ec = receiveNow(conn.stream_.socket().native_handle(), buf, cap, got)) return ec;
      if (got > 0) {
        end = got;
        lastReadFull = end == cap;
      }
    }
    if (end == 0) releaseBuffer();
  } else {
    error_code ec;
    TlsStream& tls = *conn.stream_.tls();
    const bool waiting = tls.hasPending() || (conn.stream_.socket().available(ec) > 0 && !ec);
    if (!waiting) {
      if (cap > kInitialBuffer) releaseBuffer();
      tls.releaseBuffers();
    }
  }
  return {};
}

// Adds the unmasked payload of the whole data frame at pos (header `h`) to
// the message being read and moves past it. The first fragment stays where
// it is; later ones are moved up to it.
void Connection::Impl::joinFrame(const FrameHeader& h, bool& inMessage, MessageType& type) noexcept {
  const std::span<std::uint8_t> payload(buf + pos + h.headerSize, static_cast<std::size_t>(h.length));
  unmask(payload, h.mask);
  if (!inMessage) {
    type = h.opcode == Opcode::text ? MessageType::text : MessageType::binary;
    inMessage = true;
    msgBase = pos + h.headerSize;
    msgLen = payload.size();
  } else {
    std::memmove(buf + msgBase + msgLen, payload.data(), payload.size());
    msgLen += payload.size();
  }
  pos += h.headerSize + payload.size();
}

asio::awaitable<boost::system::result<Message>> Connection::Impl::read(bool unlessIdle, bool readable) {
  if (readError) co_return readError;
  bool idle = pos == end;
  msgBase = pos;
  msgLen = 0;
  bool inMessage = false;
  auto type = MessageType::binary;

  while (true) {
    if (idle) {
      // Nothing pending, neither at the start nor after a control frame
      // between messages: settled as an idle connection.
      idle = false;
      if (auto ec = settleIdleBuffer()) co_return readError = ec;
      if (buf == nullptr && !conn.stream_.isTls()) {
        if (std::exchange(readable, false)) {
          haveFirstByte = true;  // the caller's waitReadable() took it
        } else {
          if (unlessIdle) co_return error::idle;
          // Wait for the first byte before taking memory: idle connections
          // then cost no buffer. Waiting here rather than in fill() keeps
          // fill()'s frame out of what an idle connection holds.
          auto [ec, n] = co_await conn.stream_.socket().async_read_some(
              asio::buffer(&firstByte, 1), asio::bind_allocator(ExactSize<void>(), kUseTuple));
          if (ec) co_return readError = ec;
          haveFirstByte = true;
        }
      }
      msgBase = pos;
    }
    const auto parsed = parseClientHeader(std::span<const std::uint8_t>(buf + pos, end - pos));
    if (parsed.status == ParseStatus::need_more) {
      if (auto ec = co_await fill(end - pos + 1)) co_return readError = ec;
      continue;
    }
    if (parsed.status == ParseStatus::violation) co_return co_await failProtocol(parsed.reason);

    const FrameHeader& h = parsed.header;
    const bool control = isControl(h.opcode);
    if (!control) {
      if (auto why = checkSequence(h.opcode, inMessage)) co_return co_await failProtocol(*why);
      const std::size_t limit = conn.maxMessage_;
      if (limit != 0 && (h.length > limit || msgLen + h.length > limit)) co_return readError = error::message_too_big;
    }
    if (h.length > std::numeric_limits<std::size_t>::max() / 2) co_return readError = error::message_too_big;
    const std::size_t total = h.headerSize + static_cast<std::size_t>(h.length);
    while (end - pos < total) {
      if (auto ec = co_await fill(total)) co_return readError = ec;
    }

    if (control) {
      if (auto ec = co_await answerControl(h)) co_return ec;
      idle = !inMessage && pos == end;
      continue;
    }
    joinFrame(h, inMessage, type);
    if (h.fin) co_return Message{type, std::span<std::uint8_t>(buf + msgBase, msgLen)};
  }
}

// ---- waiting for a hang-up ----------------------------------------------

asio::awaitable<error_code> Connection::Impl::waitForHangup() {
  hangupStopped = false;
  auto& socket = conn.stream_.socket();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A frame destroyed while it sleeps (its context going away) must not
  // leave the timer's address behind.
  struct Unlink {
    Impl& impl;
    ~Unlink() { impl.hangupTimer = nullptr; }
  } unlink{*this};
  for (;;) {
    if (closed || hangupStopped || !socket.is_open()) co_return asio::error::operation_aborted;
    pollfd pfd{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) co_return error_code{};
    if ((pfd.revents & POLLIN) != 0) {
      // A ping or pong at the front is taken and answered; anything else
      // stays unread for the relay.
      if (!conn.stream_.isTls() && co_await answerWaitingControl()) continue;
      // Unread bytes keep the socket readable: look again after a while.
      timer.expires_after(kHangupPoll);
      hangupTimer = &timer;
      co_await timer.async_wait(kUseTuple);
      hangupTimer = nullptr;
    } else {
      co_await socket.async_wait(tcp::socket::wait_read, kUseTuple);
    }
  }
}

// For waitForHangup() on plain TCP: when the bytes at the front of the
// socket are one whole ping or pong, takes exactly that frame off the
// socket and answers a ping with its pong. Anything else (data, a close
// frame, a frame not all there yet, a violation) is left where it is, in
// order, for the relay. Returns whether it took a frame.
asio::awaitable<bool> Connection::Impl::answerWaitingControl() {
  std::array<std::uint8_t, maxClientHeader + maxControlPayload> frame;
  const int fd = conn.stream_.socket().native_handle();
  const ssize_t peeked = ::recv(fd, frame.data(), frame.size(), MSG_PEEK | MSG_DONTWAIT);
  if (peeked <= 0) co_return false;
  const auto parsed = parseClientHeader(std::span<const std::uint8_t>(frame.data(), static_cast<std::size_t>(peeked)));
  if (parsed.status != ParseStatus::header) co_return false;
  const FrameHeader& h = parsed.header;
  if (h.opcode != Opcode::ping && h.opcode != Opcode::pong) co_return false;
  const std::size_t total = h.headerSize + static_cast<std::size_t>(h.length);
  if (total > static_cast<std::size_t>(peeked)) co_return false;
  // The bytes are there: nothing else reads this socket.
  if (::recv(fd, frame.data(), total, MSG_DONTWAIT) != static_cast<ssize_t>(total)) {
    close();  // cut inside a frame: nothing sound can be read after it
    co_return false;
  }
  if (h.opcode == Opcode::pong) co_return true;
  const std::span<std::uint8_t> payload(frame.data() + h.headerSize, static_cast<std::size_t>(h.length));
  unmask(payload, h.mask);
  hangupAnswering = true;
  co_await writeFrame(Opcode::pong, payload, true);  // a failed answer is noticed by the relay's writes
  hangupAnswering = false;
  co_return true;
}

void Connection::Impl::stopWaiting() {
  hangupStopped = true;
  if (hangupTimer != nullptr) hangupTimer->cancel();
  // A pong being written is let finish (within the control frames' limit):
  // cut, it would leave the connection unusable.
  if (hangupAnswering) return;
  error_code ec;
  conn.stream_.socket().cancel(ec);
}

void Connection::Impl::close() {
  closed = true;
  if (hangupTimer != nullptr) hangupTimer->cancel();
  conn.stream_.close();
  for (Waiter* w = head; w != nullptr; w = w->next) w->timer.cancel();
}

Connection::Connection(Stream stream) : stream_(std::move(stream)), impl_(std::make_unique<Impl>(*this)) {
  auto& socket = stream_.socket();
  if (socket.is_open()) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
  }
}

Connection::~Connection() {
  if (note_) note_->ended(*this);
}

asio::awaitable<boost::system::result<Message>> Connection::read() { return impl_->read(false, false); }

asio::awaitable<boost::system::result<Message>> Connection::readUnlessIdle(bool readable) {
  return impl_->read(true, readable);
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> Connection::waitReadable() {
  return waitReadable(Impl::kUseTuple);
}

std::uint8_t* Connection::firstByteSlot() noexcept { return &impl_->firstByte; }

asio::awaitable<boost::system::error_code> Connection::write(MessageType type, std::span<const std::uint8_t> data) {
  return impl_->writeFrame(type == MessageType::text ? Opcode::text : Opcode::binary, data, false);
}

bool Connection::readBuffered(Message& out) noexcept { return impl_->readBuffered(out); }

bool Connection::holdsReadBuffer() const noexcept { return impl_->buf != nullptr; }

asio::awaitable<boost::system::error_code> Connection::write(std::span<const Outgoing> messages) {
  return impl_->writeFrames(messages);
}

asio::awaitable<boost::system::error_code> Connection::write(MessageType type, std::string_view data) {
  return write(type, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

bool Connection::moveTo(const Stream::executor_type& executor) {
  Impl& i = *impl_;
  if (i.closed || i.locked || i.head != nullptr || i.buf != nullptr || i.readError) return false;
  if (!stream_.isOpen()) return false;
  if (stream_.moveTo(executor)) {
    i.closed = true;
    return false;
  }
  return true;
}

void Connection::close() { impl_->close(); }

asio::awaitable<boost::system::error_code> Connection::writeClose(std::uint16_t code, std::string_view reason) {
  return impl_->writeClose(code, reason);
}

asio::awaitable<boost::system::error_code> Connection::waitForHangup() { return impl_->waitForHangup(); }

void Connection::stopWaiting() { impl_->stopWaiting(); }

bool Connection::isOpen() noexcept { return !impl_->closed && stream_.isOpen(); }

}  // namespace websocket
