#include "websocket/connection.hpp"

#include "websocket/frame.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
#include <new>
#include <string>
#include <variant>
#include <vector>

#include <unistd.h>

namespace websocket {

namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Answers to control frames must be on the wire within this, counting the
// wait for an earlier write to finish.
constexpr auto kControlWriteLimit = std::chrono::seconds(1);

// The read buffer starts at this size and doubles, as bytes actually arrive,
// for frames that do not fit.
constexpr std::size_t kInitialBuffer = 8 * 1024;

// Buffers of the initial size go back to a small per-thread cache when a
// connection goes idle, so an idle connection holds no read buffer and a busy
// one does not reach the allocator for every message.
class BufferCache {
 public:
  ~BufferCache() {
    for (auto* p : free_) delete[] p;
  }
  std::uint8_t* take() noexcept {
    if (!free_.empty()) {
      auto* p = free_.back();
      free_.pop_back();
      return p;
    }
    return new (std::nothrow) std::uint8_t[kInitialBuffer];
  }
  void give(std::uint8_t* p) noexcept {
    if (free_.size() < kMaxCached) {
      try {
        free_.push_back(p);
        return;
      } catch (const std::bad_alloc&) {
        // No room to cache it: it is freed below instead.
      }
    }
    delete[] p;
  }

 private:
  static constexpr std::size_t kMaxCached = 32;
  std::vector<std::uint8_t*> free_;
};

thread_local BufferCache bufferCache;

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
    }
    return "unknown websocket error";
  }
};

}  // namespace

const boost::system::error_category& errorCategory() noexcept {
  static const ErrorCategory category;
  return category;
}

boost::system::error_code make_error_code(error e) noexcept {
  return {static_cast<int>(e), errorCategory()};
}

struct Connection::Impl {
  explicit Impl(Connection& c) : conn(c) {}
  ~Impl() { releaseBuffer(); }

  Connection& conn;

  // Read buffer. Layout: [msgBase, msgBase+msgLen) holds the payload joined so
  // far of the message being read, [pos, end) bytes received and not parsed.
  std::uint8_t* buf = nullptr;
  std::size_t cap = 0;
  std::size_t msgBase = 0;
  std::size_t msgLen = 0;
  std::size_t pos = 0;
  std::size_t end = 0;
  error_code readError;  // sticky: once a read fails, every later read does

  // Write side. All of it is touched only on the connection's strand.
  struct Waiter {
    Waiter(Impl& o, const asio::any_io_executor& ex) : owner(o), timer(ex) {}
    // A waiting coroutine destroyed without being resumed (the io_context
    // going away) must not stay in the queue.
    ~Waiter() {
      if (linked) owner.unlink(this);
    }
    Impl& owner;
    asio::steady_timer timer;
    bool granted = false;
    bool linked = false;
    Waiter* next = nullptr;
    Waiter* prev = nullptr;
  };
  bool locked = false;  // one frame at a time on the wire
  Waiter* head = nullptr;
  Waiter* tail = nullptr;
  bool closed = false;       // close() was called
  bool closeSent = false;    // a close frame was started
  bool writeBroken = false;  // a frame was cut, or a data write failed
  std::array<std::uint8_t, maxServerHeader> header{};  // used by the lock holder only

  void releaseBuffer() noexcept {
    if (buf == nullptr) return;
    if (cap == kInitialBuffer) bufferCache.give(buf);
    else delete[] buf;
    buf = nullptr;
    cap = 0;
  }

  // ---- write lock --------------------------------------------------------

  asio::awaitable<bool> lock(Clock::time_point deadline) {
    if (closed) co_return false;
    if (!locked) {
      locked = true;
      co_return true;
    }
    const auto executor = co_await asio::this_coro::executor;
    Waiter w(*this, executor);
    w.timer.expires_at(deadline);
    w.prev = tail;
    (tail ? tail->next : head) = &w;
    tail = &w;
    w.linked = true;
    co_await w.timer.async_wait(kUseTuple);
    if (w.granted) co_return true;  // unlink() was done by unlock()
    unlink(&w);
    co_return false;
  }

  void unlink(Waiter* w) noexcept {
    (w->prev ? w->prev->next : head) = w->next;
    (w->next ? w->next->prev : tail) = w->prev;
    w->prev = w->next = nullptr;
    w->linked = false;
  }

  void unlock() {
    if (Waiter* w = head) {
      unlink(w);
      w->granted = true;
      w->timer.cancel();
    } else {
      locked = false;
    }
  }

  // ---- writing -----------------------------------------------------------

  // Writes one frame; `control` frames get the one-second limit.
  asio::awaitable<error_code> writeFrame(Opcode op, std::span<const std::uint8_t> payload, bool control) {
    const auto deadline = control ? Clock::now() + kControlWriteLimit : Clock::time_point::max();
    if (!co_await lock(deadline)) co_return closed ? asio::error::operation_aborted : asio::error::timed_out;
    const error_code ec = co_await writeLocked(op, payload, control, deadline);
    unlock();
    co_return ec;
  }

  asio::awaitable<error_code> writeLocked(Opcode op, std::span<const std::uint8_t> payload, bool control,
                                          Clock::time_point deadline) {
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
      using namespace asio::experimental::awaitable_operators;
      const auto executor = co_await asio::this_coro::executor;
      asio::steady_timer timer(executor);
      timer.expires_at(deadline);
      auto r = co_await (asio::async_write(conn.stream_, buffers, progress, kUseTuple) ||
                         timer.async_wait(kUseTuple));
      if (r.index() == 0) ec = std::get<0>(std::get<0>(r));
      else ec = asio::error::timed_out;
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
  asio::awaitable<error_code> writeFrames(std::span<const Outgoing> messages) {
    if (!co_await lock(Clock::time_point::max())) co_return asio::error::operation_aborted;
    error_code ec;
    if (writeBroken) ec = error::write_broken;
    else if (closeSent) ec = error::close_sent;
    else if (closed) ec = asio::error::operation_aborted;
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
      auto [wec, wn] = co_await asio::async_write(
          conn.stream_, std::span<const asio::const_buffer>(buffers.data(), 2 * n), kUseTuple);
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

  bool readBuffered(Message& out) noexcept {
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
  asio::awaitable<error_code> fill(std::size_t need) {
    if (buf == nullptr) {
      buf = bufferCache.take();
      if (buf == nullptr) co_return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
      cap = kInitialBuffer;
      msgBase = pos = end = 0;
      msgLen = 0;
    }
    if (pos + need > cap && (msgBase > 0 || pos > msgBase + msgLen)) compact();
    if (end == cap) {
      // Grows only as far as bytes have arrived, never on an announced length.
      if (!grow()) co_return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    }
    auto [ec, n] = co_await conn.stream_.async_read_some(asio::buffer(buf + end, cap - end), kUseTuple);
    if (ec) co_return ec;
    end += n;
    co_return error_code{};
  }

  // Moves the joined payload to the front and the unparsed bytes after it.
  void compact() noexcept {
    if (msgLen > 0 && msgBase > 0) std::memmove(buf, buf + msgBase, msgLen);
    msgBase = 0;
    const std::size_t pending = end - pos;
    if (pending > 0 && pos != msgLen) std::memmove(buf + msgLen, buf + pos, pending);
    pos = msgLen;
    end = pos + pending;
  }

  bool grow() noexcept {
    const std::size_t newCap = cap * 2;
    auto* p = new (std::nothrow) std::uint8_t[newCap];
    if (p == nullptr) return false;
    std::memcpy(p, buf, end);
    releaseBuffer();
    buf = p;
    cap = newCap;
    return true;
  }

  asio::awaitable<error_code> failProtocol(std::string_view reason) {
    readError = error::protocol_error;
    std::array<std::uint8_t, maxControlPayload> payload{};
    payload[0] = 1002 >> 8;
    payload[1] = 1002 & 0xFF;
    const std::size_t n = std::min(reason.size(), payload.size() - 2);
    std::memcpy(payload.data() + 2, reason.data(), n);
    co_await writeFrame(Opcode::close, std::span<const std::uint8_t>(payload.data(), n + 2), true);
    co_return readError;
  }

  asio::awaitable<boost::system::result<Message>> read() {
    if (readError) co_return readError;
    if (pos == end) {
      // Nothing pending: the previous message is dead and the buffer empty.
      msgBase = msgLen = pos = end = 0;
      if (buf != nullptr) {
        if (!conn.stream_.isTls()) {
          // An idle connection gives its buffer back; one with bytes already
          // waiting keeps it, grown or not, for the next message.
          error_code ec;
          if (conn.stream_.socket().available(ec) == 0 || ec) releaseBuffer();
        } else if (cap > kInitialBuffer) {
          releaseBuffer();
        }
      }
    }
    if (buf == nullptr && !conn.stream_.isTls()) {
      // Wait for the first byte before taking memory: idle connections then
      // cost no buffer. Waiting here rather than in fill() keeps fill()'s
      // frame out of what an idle connection holds.
      auto [ec] = co_await conn.stream_.socket().async_wait(tcp::socket::wait_read, kUseTuple);
      if (ec) co_return readError = ec;
    }
    msgBase = pos;
    msgLen = 0;
    bool inMessage = false;
    auto type = MessageType::binary;

    while (true) {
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
        if (limit != 0 && (h.length > limit || msgLen + h.length > limit))
          co_return readError = error::message_too_big;
      }
      if (h.length > std::numeric_limits<std::size_t>::max() / 2)
        co_return readError = error::message_too_big;
      const std::size_t total = h.headerSize + static_cast<std::size_t>(h.length);
      while (end - pos < total) {
        if (auto ec = co_await fill(total)) co_return readError = ec;
      }

      const std::span<std::uint8_t> payload(buf + pos + h.headerSize, static_cast<std::size_t>(h.length));
      unmask(payload, h.mask);

      if (control) {
        pos += total;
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
        continue;  // a pong needs nothing
      }

      if (!inMessage) {
        type = h.opcode == Opcode::text ? MessageType::text : MessageType::binary;
        inMessage = true;
        // The first fragment stays where it is; later ones are moved up to it.
        msgBase = pos + h.headerSize;
        msgLen = payload.size();
      } else {
        std::memmove(buf + msgBase + msgLen, payload.data(), payload.size());
        msgLen += payload.size();
      }
      pos += total;
      if (h.fin) co_return Message{type, std::span<std::uint8_t>(buf + msgBase, msgLen)};
    }
  }

  void close() {
    closed = true;
    conn.stream_.close();
    for (Waiter* w = head; w != nullptr; w = w->next) w->timer.cancel();
  }
};

Connection::Connection(Stream stream) : stream_(std::move(stream)), impl_(std::make_unique<Impl>(*this)) {
  auto& socket = stream_.socket();
  if (socket.is_open()) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
  }
}

Connection::~Connection() = default;

asio::awaitable<boost::system::result<Message>> Connection::read() { return impl_->read(); }

asio::awaitable<boost::system::error_code> Connection::write(MessageType type, std::span<const std::uint8_t> data) {
  return impl_->writeFrame(type == MessageType::text ? Opcode::text : Opcode::binary, data, false);
}

bool Connection::readBuffered(Message& out) noexcept { return impl_->readBuffered(out); }

asio::awaitable<boost::system::error_code> Connection::write(std::span<const Outgoing> messages) {
  return impl_->writeFrames(messages);
}

asio::awaitable<boost::system::error_code> Connection::write(MessageType type, std::string_view data) {
  return write(type, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

bool Connection::moveTo(const Stream::executor_type& executor) {
  Impl& i = *impl_;
  if (stream_.isTls() || i.closed || i.locked || i.head != nullptr || i.buf != nullptr || i.readError) return false;
  auto& socket = stream_.socket();
  if (!socket.is_open()) return false;
  boost::system::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return false;
  const auto fd = socket.release(ec);
  if (ec) return false;
  tcp::socket moved(executor);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    i.closed = true;
    return false;
  }
  // Built anew rather than assigned: the socket's service belongs to the new
  // context.
  std::destroy_at(&stream_);
  std::construct_at(&stream_, std::move(moved));
  return true;
}

void Connection::close() { impl_->close(); }

bool Connection::isOpen() noexcept { return !impl_->closed && stream_.isOpen(); }

}  // namespace websocket
