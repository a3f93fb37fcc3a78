#include "websocket/connection.hpp"

#include "websocket/frame.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <variant>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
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
constexpr std::size_t kInitialBuffer = std::size_t{8} * 1024;

// A relay's read buffer doubles while reads fill it, up to this. Frames up to
// this size are relayed whole; larger ones are passed on in pieces.
constexpr std::size_t kRelayBufferMax = std::size_t{256} * 1024;
// Payloads up to this are moved next to the frame before them so that a run
// of small frames leaves as one contiguous write; larger ones are written
// from where they were read.
constexpr std::size_t kRelayCopyMax = 4096;
// Separate pieces of one relay write at most.
constexpr std::size_t kRelayPieces = 16;

// While a waiting connection has unread bytes, its readiness says nothing
// new, so a hang-up is looked for at this pace instead.
constexpr auto kHangupPoll = std::chrono::seconds(1);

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

// One non-blocking receive on plain TCP into [p, p+n). `got` is what it read,
// 0 when nothing was waiting; the error is the one that ends reading (EOF
// included).
error_code receiveNow(int fd, std::uint8_t* p, std::size_t n, std::size_t& got) noexcept {
  got = 0;
  const ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
  if (r > 0) {
    got = static_cast<std::size_t>(r);
    return {};
  }
  if (r == 0) return asio::error::eof;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
  return {errno, boost::system::system_category()};
}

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

boost::system::error_code make_error_code(error e) noexcept { return {static_cast<int>(e), errorCategory()}; }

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
  error_code readError;       // sticky: once a read fails, every later read does
  bool lastReadFull = false;  // read(): the last read filled the room it had, more is probably waiting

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
  bool closed = false;                                 // close() was called
  bool closeSent = false;                              // a close frame was started
  bool writeBroken = false;                            // a frame was cut, or a data write failed
  std::array<std::uint8_t, maxServerHeader> header{};  // used by the lock holder only

  // waitForHangup(): the timer it sleeps on while bytes are pending,
  // whether stopWaiting() has ended it, and whether it is writing a pong
  // (which stopWaiting() lets finish).
  asio::steady_timer* hangupTimer = nullptr;
  bool hangupStopped = false;
  bool hangupAnswering = false;

  void releaseBuffer() noexcept {
    if (buf == nullptr) return;
    if (cap == kInitialBuffer)
      bufferCache.give(buf);
    else
      delete[] buf;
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
      auto r = co_await (asio::async_write(conn.stream_, buffers, progress, kUseTuple) || timer.async_wait(kUseTuple));
      if (r.index() == 0)
        ec = std::get<0>(std::get<0>(r));
      else
        ec = asio::error::timed_out;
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

  // Writes raw frame bytes (at most kRelayPieces + 2 buffers); the caller
  // holds the lock. On plain TCP one non-blocking send goes first: when the
  // socket takes everything, as it mostly does, the write costs that one
  // system call and no pass through the reactor.
  asio::awaitable<error_code> writeHeld(std::span<const asio::const_buffer> buffers) {
    if (writeBroken) co_return error::write_broken;
    if (closeSent) co_return error::close_sent;
    if (closed) co_return asio::error::operation_aborted;
    constexpr std::size_t kMax = kRelayPieces + 2;
    std::size_t sent = 0;
    if (!conn.stream_.isTls() && buffers.size() <= kMax) {
      std::array<iovec, kMax> iov;
      std::size_t total = 0;
      for (std::size_t i = 0; i < buffers.size(); ++i) {
        iov[i] = {const_cast<void*>(buffers[i].data()), buffers[i].size()};
        total += buffers[i].size();
      }
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = buffers.size();
      const ssize_t n = ::sendmsg(conn.stream_.socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0 && static_cast<std::size_t>(n) == total) co_return error_code{};
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        writeBroken = true;
        co_return error_code(errno, boost::system::system_category());
      }
      if (n > 0) sent = static_cast<std::size_t>(n);
    }
    // The rest when the socket has room again.
    std::array<asio::const_buffer, kMax> rest;
    std::size_t m = 0;
    for (const auto& b : buffers) {
      if (sent >= b.size()) {
        sent -= b.size();
        continue;
      }
      if (m == rest.size()) break;
      rest[m++] = asio::buffer(static_cast<const std::uint8_t*>(b.data()) + sent, b.size() - sent);
      sent = 0;
    }
    auto [ec, n] =
        co_await asio::async_write(conn.stream_, std::span<const asio::const_buffer>(rest.data(), m), kUseTuple);
    if (ec) writeBroken = true;
    co_return ec;
  }

  asio::awaitable<error_code> writeRaw(std::span<const asio::const_buffer> buffers) {
    if (!co_await lock(Clock::time_point::max())) co_return asio::error::operation_aborted;
    const error_code ec = co_await writeHeld(buffers);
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
    lastReadFull = n == cap - end;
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

  asio::awaitable<error_code> writeClose(std::uint16_t code, std::string_view reason) {
    std::array<std::uint8_t, maxControlPayload> payload{};
    payload[0] = static_cast<std::uint8_t>(code >> 8);
    payload[1] = static_cast<std::uint8_t>(code & 0xFF);
    const std::size_t n = std::min(reason.size(), payload.size() - 2);
    std::memcpy(payload.data() + 2, reason.data(), n);
    co_return co_await writeFrame(Opcode::close, std::span<const std::uint8_t>(payload.data(), n + 2), true);
  }

  asio::awaitable<error_code> failProtocol(std::string_view reason) {
    readError = error::protocol_error;
    co_await writeClose(1002, reason);
    co_return readError;
  }

  // Answers a whole control frame at buf+pos (header `h`) and moves past it,
  // as read() does; returns the error that ends reading, if any.
  asio::awaitable<error_code> answerControl(const FrameHeader& h) {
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

  // ---- relaying ------------------------------------------------------------

  // The frames of one relay write: pieces of the read buffer in server form.
  struct Pieces {
    std::array<asio::const_buffer, kRelayPieces> v;
    std::size_t n = 0;
    std::uint8_t* runEnd = nullptr;  // end of the last piece
    std::uint64_t messages = 0;      // whole messages in the pieces, and their payload bytes
    std::uint64_t bytes = 0;
  };

  // Rewrites the whole unfragmented data frame at `frame` into server form
  // in place (the payload unmasked where it is, the shorter header right
  // before it) and adds it to `out`, moved up against the piece before when
  // it is small.
  static void addFrame(Pieces& out, std::uint8_t* frame, const FrameHeader& h) noexcept {
    std::uint8_t* payload = frame + h.headerSize;
    const auto length = static_cast<std::size_t>(h.length);
    ++out.messages;
    out.bytes += length;
    unmask(std::span<std::uint8_t>(payload, length), h.mask);
    std::array<std::uint8_t, maxServerHeader> head;
    const std::size_t hn = encodeServerHeader(head, h.opcode, length);
    std::uint8_t* start = payload - hn;  // fits: the client's header is longer by its mask
    std::memcpy(start, head.data(), hn);
    if (out.n > 0 && length <= kRelayCopyMax) {
      std::memmove(out.runEnd, start, hn + length);
      auto& last = out.v[out.n - 1];
      last = asio::const_buffer(last.data(), last.size() + hn + length);
      out.runEnd += hn + length;
    } else {
      out.v[out.n++] = asio::const_buffer(start, hn + length);
      out.runEnd = payload + length;
    }
  }

  enum class Stop { drained, partial, full, control, fragment, stream, violation, tooBig };

  // Takes the whole unfragmented data frames at [p, e) of `b` into `out` and
  // says what stopped it; `r` then holds the header of the frame at p.
  static Stop scan(Pieces& out, std::uint8_t* b, std::size_t& p, std::size_t e, std::size_t messageMax,
                   ParseResult& r) noexcept {
    while (p < e) {
      r = parseClientHeader(std::span<const std::uint8_t>(b + p, e - p));
      if (r.status == ParseStatus::need_more) return Stop::partial;
      if (r.status == ParseStatus::violation) return Stop::violation;
      const FrameHeader& h = r.header;
      const std::uint64_t total = h.headerSize + h.length;
      if (isControl(h.opcode)) return total <= e - p ? Stop::control : Stop::partial;
      if (!h.fin || h.opcode == Opcode::continuation) return Stop::fragment;
      if (messageMax != 0 && h.length > messageMax) return Stop::tooBig;
      if (total > e - p) return total > kRelayBufferMax ? Stop::stream : Stop::partial;
      if (out.n == out.v.size() && h.length > kRelayCopyMax) return Stop::full;
      addFrame(out, b + p, h);
      p += static_cast<std::size_t>(total);
    }
    return Stop::drained;
  }

  // Relays the whole frames at [p, e) of `b` in one write (see scan); its
  // frame, with the table of pieces, lives only while it runs, so an idle
  // relay does not carry the table.
  asio::awaitable<Stop> relayWhole(Impl& to, std::uint8_t* b, std::size_t& p, std::size_t e, std::size_t messageMax,
                                   ParseResult& r, error_code& ec, const RelayCounter& counter) {
    Pieces out;
    const Stop stop = scan(out, b, p, e, messageMax, r);
    if (out.n > 0) {
      ec = co_await to.writeRaw(std::span<const asio::const_buffer>(out.v.data(), out.n));
      if (!ec) counter(out.messages, out.bytes);
    }
    co_return stop;
  }

  bool takeBuffer() noexcept {
    buf = bufferCache.take();
    if (buf == nullptr) return false;
    cap = kInitialBuffer;
    msgBase = msgLen = pos = end = 0;
    return true;
  }

  // Grows the read buffer (doubling) to hold at least `need` bytes, keeping
  // [0, end).
  bool reserve(std::size_t need) noexcept {
    if (need <= cap) return true;
    std::size_t newCap = cap;
    while (newCap < need) newCap *= 2;
    auto* p = new (std::nothrow) std::uint8_t[newCap];
    if (p == nullptr) return false;
    if (end > 0) std::memcpy(p, buf, end);
    const std::size_t keepEnd = end;
    releaseBuffer();
    buf = p;
    cap = newCap;
    end = keepEnd;
    return true;
  }

  static error_code noMemory() noexcept {
    return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
  }

  // Reads into [p, p+n): on plain TCP, when more is probably waiting, with
  // one non-blocking receive first, which saves the pass through the
  // reactor; otherwise (or when it finds nothing) asynchronously.
  asio::awaitable<std::pair<error_code, std::size_t>> readSome(std::uint8_t* p, std::size_t n, bool likely) {
    if (likely && !conn.stream_.isTls()) {
      std::size_t got = 0;
      if (auto ec = receiveNow(conn.stream_.socket().native_handle(), p, n, got)) co_return std::pair{ec, got};
      if (got > 0) co_return std::pair{error_code{}, got};
    }
    auto [ec, got] = co_await conn.stream_.async_read_some(asio::buffer(p, n), kUseTuple);
    co_return std::pair{ec, got};
  }

  // Passes on the frame at buf+pos (header `h`, longer than the buffer) as
  // its bytes arrive, holding `to`'s write lock from its header to its end.
  // Returns how the relay ends, or nothing when the frame is through.
  asio::awaitable<std::optional<RelayEnd>> streamFrame(Impl& to, const FrameHeader& h, bool& busy) {
    std::array<std::uint8_t, maxServerHeader> head;
    std::size_t hn = encodeServerHeader(head, h.opcode, h.length);
    std::uint64_t left = h.length;
    std::size_t offset = 0;
    pos += h.headerSize;
    if (!co_await to.lock(Clock::time_point::max())) co_return RelayEnd{false, asio::error::operation_aborted};
    std::optional<RelayEnd> result;
    for (;;) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, end - pos));
      unmask(std::span<std::uint8_t>(buf + pos, piece), h.mask, offset);
      const std::array<asio::const_buffer, 2> pieces{asio::buffer(head.data(), hn), asio::buffer(buf + pos, piece)};
      if (auto ec = co_await to.writeHeld(pieces)) {
        result = RelayEnd{false, ec};
        break;
      }
      hn = 0;
      left -= piece;
      offset += piece;
      pos += piece;
      if (left == 0) break;
      pos = end = 0;
      if (busy && cap < kRelayBufferMax && !reserve(cap * 2)) {
        result = RelayEnd{true, readError = noMemory()};
        break;
      }
      // The sender is in the middle of the frame: its next bytes are likely there.
      auto [ec, n] = co_await readSome(buf, cap, true);
      if (ec) {
        result = RelayEnd{true, readError = ec};
        break;
      }
      end = n;
      busy = n == cap;
    }
    // A frame cut short leaves nothing sound to write after it.
    if (result && hn == 0) to.writeBroken = true;
    to.unlock();
    co_return result;
  }

  // Readies this connection's reading for a relay: fragmented messages are
  // joined by read(), under the smaller of the two limits.
  void startRelay(const RelayLimits& limits) noexcept {
    std::size_t joinMax = limits.fragmentedMax;
    if (limits.messageMax != 0 && (joinMax == 0 || limits.messageMax < joinMax)) joinMax = limits.messageMax;
    conn.maxMessage_ = joinMax;
    if (buf == nullptr) pos = end = 0;
    msgBase = pos;
    msgLen = 0;
  }

  // Ends a relay on a failed read of this connection; every later read fails
  // the same way.
  RelayEnd readEnded(error_code ec) noexcept {
    readError = ec;
    return RelayEnd{true, ec};
  }

  // Reads on plain TCP into the emptied buffer with one non-blocking receive:
  // after the wait for readability, into a buffer from the thread's cache;
  // while the sender keeps it full, into the one held, doubled up to the
  // relay's maximum. `busy` and `more` say whether the read filled it.
  error_code receiveRelayed(bool afterWait, bool& busy, bool& more) noexcept {
    if (afterWait ? !takeBuffer() : (cap < kRelayBufferMax && !reserve(cap * 2))) return noMemory();
    std::size_t got = 0;
    if (auto ec = receiveNow(conn.stream_.socket().native_handle(), buf, cap, got)) return ec;
    end = got;
    busy = more = got == cap;  // nothing after all (got == 0): the relay waits again
    return {};
  }

  // Readies the emptied buffer for a TLS read. TLS holds buffers of its own
  // anyway: a grown one goes back when the peer is quiet, one the last read
  // filled doubles.
  error_code prepareTlsRead(bool busy) noexcept {
    if (buf != nullptr && cap > kInitialBuffer && !busy) releaseBuffer();
    if (buf == nullptr && !takeBuffer()) return noMemory();
    if (busy && cap < kRelayBufferMax && !reserve(cap * 2)) return noMemory();
    return {};
  }

  // Moves the partial frame at pos to the front and makes room for the rest
  // of it: the whole frame once its header is in, and a doubled buffer while
  // reads fill it.
  bool keepPartial(const ParseResult& r, bool busy) noexcept {
    const std::size_t pending = end - pos;
    if (pos > 0) std::memmove(buf, buf + pos, pending);
    pos = 0;
    end = pending;
    std::size_t need = pending + 1;
    if (r.status == ParseStatus::header) need = r.header.headerSize + static_cast<std::size_t>(r.header.length);
    if (busy) need = std::max(need, std::min(cap * 2, kRelayBufferMax));
    return reserve(need);
  }

  // Passes on a fragmented message, joined by read() and written as one
  // frame. Returns how the relay ends, or nothing when the message is through.
  asio::awaitable<std::optional<RelayEnd>> relayJoined(Impl& to, const RelayCounter& counter) {
    auto msg = co_await read();
    if (!msg) co_return RelayEnd{true, msg.error()};
    const auto op = msg->type == MessageType::text ? Opcode::text : Opcode::binary;
    if (auto ec = co_await to.writeFrame(op, msg->data, false)) co_return RelayEnd{false, ec};
    counter(1, msg->data.size());
    co_return std::nullopt;
  }

  asio::awaitable<RelayEnd> relayTo(Impl& to, const RelayLimits limits, const RelayCounter counter) {
    if (readError) co_return RelayEnd{true, readError};
    const bool plain = !conn.stream_.isTls();
    startRelay(limits);

    ParseResult r;
    bool busy = false;  // the last read of the buffer filled its room: the buffer may grow
    bool more = false;  // the last read filled its room: more is probably waiting
    for (;;) {
      if (buf == nullptr || pos == end) {
        pos = end = 0;
        if (plain) {
          // Caught up when the last read left the socket empty: wait for
          // readability without reading and without a buffer. Still busy:
          // read on into the buffer held.
          const bool caughtUp = buf == nullptr || !more;
          if (caughtUp) {
            releaseBuffer();
            auto [ec] = co_await conn.stream_.socket().async_wait(tcp::socket::wait_read, kUseTuple);
            if (ec) co_return readEnded(ec);
          }
          if (auto ec = receiveRelayed(caughtUp, busy, more)) co_return readEnded(ec);
          continue;
        }
        if (auto ec = prepareTlsRead(busy)) co_return readEnded(ec);
        auto [ec, n] = co_await conn.stream_.async_read_some(asio::buffer(buf, cap), kUseTuple);
        if (ec) co_return readEnded(ec);
        end = n;
        busy = more = n == cap;
        continue;
      }

      // Everything whole goes out in one write.
      error_code wec;
      std::size_t p = pos;
      const Stop stop = co_await relayWhole(to, buf, p, end, limits.messageMax, r, wec, counter);
      if (wec) co_return RelayEnd{false, wec};
      pos = p;
      if (stop == Stop::drained) continue;

      switch (stop) {
        case Stop::drained:
        case Stop::full: break;
        case Stop::partial: {
          if (!keepPartial(r, busy)) co_return readEnded(noMemory());
          auto [ec, n] = co_await readSome(buf + end, cap - end, more);
          if (ec) co_return readEnded(ec);
          busy = more = n == cap - end;
          end += n;
          break;
        }
        case Stop::control:
          if (auto ec = co_await answerControl(r.header)) co_return RelayEnd{true, ec};
          break;
        case Stop::fragment:
          if (auto ended = co_await relayJoined(to, counter)) co_return *ended;
          break;
        case Stop::stream:
          if (auto ended = co_await streamFrame(to, r.header, busy)) co_return *ended;
          counter(1, r.header.length);
          break;
        case Stop::violation: co_return RelayEnd{true, co_await failProtocol(r.reason)};
        case Stop::tooBig: co_return readEnded(error::message_too_big);
      }
    }
  }

  // ---- waiting for a hang-up ----------------------------------------------

  asio::awaitable<error_code> waitForHangup() {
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
  asio::awaitable<bool> answerWaitingControl() {
    std::array<std::uint8_t, maxClientHeader + maxControlPayload> frame;
    const int fd = conn.stream_.socket().native_handle();
    const ssize_t peeked = ::recv(fd, frame.data(), frame.size(), MSG_PEEK | MSG_DONTWAIT);
    if (peeked <= 0) co_return false;
    const auto parsed =
        parseClientHeader(std::span<const std::uint8_t>(frame.data(), static_cast<std::size_t>(peeked)));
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

  void stopWaiting() {
    hangupStopped = true;
    if (hangupTimer != nullptr) hangupTimer->cancel();
    // A pong being written is let finish (within the control frames' limit):
    // cut, it would leave the connection unusable.
    if (hangupAnswering) return;
    error_code ec;
    conn.stream_.socket().cancel(ec);
  }

  // With nothing pending, the previous message is dead: empties the buffer
  // and decides whether to keep it. An idle connection gives it back; on
  // plain TCP one whose last read filled it probably has bytes waiting and
  // keeps it, grown or not, with what one non-blocking receive finds, for as
  // long as they come. Over TLS a grown buffer is kept while more is on its
  // way (bytes in the socket, or decrypted and not yet read), so a stream of
  // large messages does not grow a new one, copying as it goes, for each.
  error_code settleIdleBuffer() noexcept {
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
    } else if (cap > kInitialBuffer) {
      error_code ec;
      const bool waiting =
          SSL_pending(conn.stream_.tls()->native_handle()) > 0 || (conn.stream_.socket().available(ec) > 0 && !ec);
      if (!waiting) releaseBuffer();
    }
    return {};
  }

  // Adds the unmasked payload of the whole data frame at pos (header `h`) to
  // the message being read and moves past it. The first fragment stays where
  // it is; later ones are moved up to it.
  void joinFrame(const FrameHeader& h, bool& inMessage, MessageType& type) noexcept {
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

  asio::awaitable<boost::system::result<Message>> read() {
    if (readError) co_return readError;
    if (pos == end) {
      if (auto ec = settleIdleBuffer()) co_return readError = ec;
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
        if (limit != 0 && (h.length > limit || msgLen + h.length > limit)) co_return readError = error::message_too_big;
      }
      if (h.length > std::numeric_limits<std::size_t>::max() / 2) co_return readError = error::message_too_big;
      const std::size_t total = h.headerSize + static_cast<std::size_t>(h.length);
      while (end - pos < total) {
        if (auto ec = co_await fill(total)) co_return readError = ec;
      }

      if (control) {
        if (auto ec = co_await answerControl(h)) co_return ec;
        continue;
      }
      joinFrame(h, inMessage, type);
      if (h.fin) co_return Message{type, std::span<std::uint8_t>(buf + msgBase, msgLen)};
    }
  }

  void close() {
    closed = true;
    if (hangupTimer != nullptr) hangupTimer->cancel();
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

asio::awaitable<RelayEnd> relay(Connection& from, Connection& to, RelayLimits limits, RelayCounter counter) {
  return from.impl_->relayTo(*to.impl_, limits, counter);
}

bool Connection::isOpen() noexcept { return !impl_->closed && stream_.isOpen(); }

}  // namespace websocket
