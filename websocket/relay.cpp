#include "websocket/relay.hpp"

#include "websocket/connection.hpp"
#include "websocket/connection_impl.hpp"
#include "websocket/frame.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace websocket {

namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A relay's read buffer doubles while reads fill it, up to this. Frames up to
// this size are relayed whole; larger ones are passed on in pieces.
constexpr std::size_t kRelayBufferMax = std::size_t{256} * 1024;
// The plaintext of a TLS record of the largest size: a TLS read that brings
// at least this much comes from a peer that is streaming.
constexpr std::size_t kTlsRecord = std::size_t{16} * 1024;

// Buffers of the initial size go back to a small per-thread cache when a
// connection goes idle, so an idle connection holds no read buffer and a busy
// one does not reach the allocator for every message. A few of twice and four
// times that size are kept too: a relay that a burst of small frames fills
// grows its buffer once or twice, gives it back when it has caught up, and
// would otherwise take a fresh (and cold) one from the allocator for every
// burst.
class BufferCache {
 public:
  ~BufferCache() {
    for (auto& c : classes_)
      for (auto* p : c.free) delete[] p;
  }
  // A buffer of `size` bytes, from the cache when one of that size is there.
  std::uint8_t* take(std::size_t size = kInitialBuffer) noexcept {
    if (Class* c = classOf(size); c != nullptr && !c->free.empty()) {
      auto* p = c->free.back();
      c->free.pop_back();
      return p;
    }
    return new (std::nothrow) std::uint8_t[size];
  }
  void give(std::uint8_t* p, std::size_t size) noexcept {
    if (Class* c = classOf(size); c != nullptr && c->free.size() < c->max) {
      try {
        c->free.push_back(p);
        return;
      } catch (const std::bad_alloc&) {
        // No room to cache it: it is freed below instead.
      }
    }
    delete[] p;
  }

 private:
  struct Class {
    std::size_t max;
    std::vector<std::uint8_t*> free;
  };
  // 16, 32 and 64 KiB: at most 32 x 16 + 2 x 32 + 2 x 64 KiB per thread.
  std::array<Class, 3> classes_{Class{32, {}}, Class{2, {}}, Class{2, {}}};
  Class* classOf(std::size_t size) noexcept {
    for (std::size_t i = 0; i < classes_.size(); ++i)
      if (size == kInitialBuffer << i) return &classes_[i];
    return nullptr;
  }
};

thread_local BufferCache bufferCache;

error_code noMemory() noexcept { return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory); }

}  // namespace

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

std::uint8_t* takeCachedBuffer() noexcept { return bufferCache.take(); }

bool Connection::Impl::takeBuffer() noexcept {
  buf = bufferCache.take();
  if (buf == nullptr) return false;
  cap = kInitialBuffer;
  msgBase = msgLen = pos = end = 0;
  return true;
}

void Connection::Impl::releaseBuffer() noexcept {
  if (buf == nullptr) return;
  bufferCache.give(buf, cap);
  buf = nullptr;
  cap = 0;
}

// ---- writing -----------------------------------------------------------

// The error a write gets before it starts: writing broke, a close frame
// went out, or the connection was closed.
error_code Connection::Impl::writeRefused() const noexcept {
  if (writeBroken) return error::write_broken;
  if (closeSent) return error::close_sent;
  if (closed) return asio::error::operation_aborted;
  return {};
}

// One non-blocking send of raw frame bytes (at most kMaxPieces buffers) on
// plain TCP, the lock held: `sent` is what the socket took, `all` whether
// that was everything. The error is one that breaks writing; a full socket
// is none.
error_code Connection::Impl::sendNow(std::span<const asio::const_buffer> buffers, std::size_t& sent,
                                     bool& all) noexcept {
  std::array<iovec, kMaxPieces> iov;
  std::size_t total = 0;
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    iov[i] = {const_cast<void*>(buffers[i].data()), buffers[i].size()};
    total += buffers[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = buffers.size();
  const ssize_t n = ::sendmsg(conn.stream_.socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  sent = n > 0 ? static_cast<std::size_t>(n) : 0;
  all = sent == total;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    writeBroken = true;
    return {errno, boost::system::system_category()};
  }
  return {};
}

// Writes raw frame bytes (at most kMaxPieces buffers); the caller holds
// the lock. On plain TCP one non-blocking send goes first: when the
// socket takes everything, as it mostly does, the write costs that one
// system call and no pass through the reactor.
asio::awaitable<error_code> Connection::Impl::writeHeld(std::span<const asio::const_buffer> buffers) {
  if (auto ec = writeRefused()) co_return ec;
  std::size_t sent = 0;
  if (!conn.stream_.isTls() && buffers.size() <= kMaxPieces) {
    bool all = false;
    if (auto ec = sendNow(buffers, sent, all)) co_return ec;
    if (all) co_return error_code{};
  }
  co_return co_await writeRest(buffers, sent);
}

// Writes what is left of `buffers` after the first `sent` bytes, waiting for
// room as needed; the caller holds the lock.
asio::awaitable<error_code> Connection::Impl::writeRest(std::span<const asio::const_buffer> buffers, std::size_t sent) {
  constexpr std::size_t kMax = kMaxPieces;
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
  if (conn.stream_.isTls()) co_return co_await writeTls(std::span<asio::const_buffer>(rest.data(), m));
  auto [ec, n] =
      co_await asio::async_write(conn.stream_, std::span<const asio::const_buffer>(rest.data(), m), kUseTuple);
  if (ec) writeBroken = true;
  co_return ec;
}

// A relay write of `run` without suspending, when that can be done: with
// the lock free, it takes the lock and sends what the socket takes at once
// (over TLS, as records). `done`: the write is over (`ec` says how) and the
// lock given back; `held`: the socket took `sent` bytes and the rest is the
// caller's to write (writeRest) under the lock it now holds; `queued`: the
// caller writes it all the usual way (writeRaw). So the usual relay write,
// taken whole by the socket, costs its system calls and no coroutine frame.
Connection::Impl::WriteNow Connection::Impl::tryWriteNow(const asio::const_buffer& run, std::size_t& sent,
                                                         error_code& ec) noexcept {
  if (locked || closed) return WriteNow::queued;
  locked = true;
  bool all = false;
  ec = writeRefused();
  const std::span<const asio::const_buffer> buffers(&run, 1);
  if (!ec && conn.stream_.isTls()) {
    // What did not go out is offered again from `sent` on, as the stream
    // asks of a record that could not be sent.
    conn.stream_.tls()->writeNow(buffers, sent, ec);
    all = sent == run.size();
    if (ec) writeBroken = true;
  } else if (!ec) {
    ec = sendNow(buffers, sent, all);
  }
  if (ec || all) {
    unlock();
    return WriteNow::done;
  }
  return WriteNow::held;
}

// Writes all of `buffers` over TLS, straight from them: as many records as
// the socket takes at each turn, then a wait for room.
asio::awaitable<error_code> Connection::Impl::writeTls(std::span<asio::const_buffer> buffers) {
  TlsStream& tls = *conn.stream_.tls();
  while (!buffers.empty()) {
    error_code ec;
    std::size_t put = 0;
    const auto want = tls.writeNow(buffers, put, ec);
    while (put > 0 && put >= buffers.front().size()) {
      put -= buffers.front().size();
      buffers = buffers.subspan(1);
    }
    if (put > 0) buffers.front() += put;
    if (!ec && want != TlsStream::Want::nothing) {
      std::tie(ec) = co_await conn.stream_.socket().async_wait(
          want == TlsStream::Want::read ? tcp::socket::wait_read : tcp::socket::wait_write, kUseTuple);
    }
    if (ec) {
      writeBroken = true;
      co_return ec;
    }
  }
  co_return error_code{};
}

asio::awaitable<error_code> Connection::Impl::writeRaw(std::span<const asio::const_buffer> buffers) {
  if (!co_await lock(Clock::time_point::max())) co_return asio::error::operation_aborted;
  const error_code ec = co_await writeHeld(buffers);
  unlock();
  co_return ec;
}

// The rest of a relay write that tryWriteNow() could not finish.
asio::awaitable<error_code> Connection::Impl::finishWrite(WriteNow how, const asio::const_buffer run,
                                                          std::size_t sent) {
  const std::span<const asio::const_buffer> buffers(&run, 1);
  if (how == WriteNow::queued) co_return co_await writeRaw(buffers);
  const error_code ec = co_await writeRest(buffers, sent);
  unlock();
  co_return ec;
}

// ---- relaying ------------------------------------------------------------

// The frames of one relay write: a run of the read buffer in server form,
// and the whole messages in it with their payload bytes.
struct Connection::Impl::Run {
  std::uint8_t* end = nullptr;
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
};

// Takes the whole unfragmented data frame at `frame` (header `headerSize`
// bytes long, payload `length`, mask at frame + headerSize - 4) into `out`:
// its server header goes where the run ends and its payload, unmasked in
// the same pass, right after it. The run never catches up with the frame
// it takes (a client header is longer than a server one by its mask), so
// the frames ahead are untouched.
// Flattened: the unmask is most of the per-frame work, and a call per frame
// costs about as much as a small frame's unmask.
[[gnu::flatten]] void Connection::Impl::addFrame(Run& out, const std::uint8_t* frame, std::size_t headerSize, Opcode op,
                                                 std::size_t length) noexcept {
  std::uint8_t key[4];
  std::memcpy(key, frame + headerSize - 4, 4);
  std::uint8_t* payload = out.end + putServerHeader(out.end, op, length);
  unmaskTo(payload, frame + headerSize, length, key);
  out.end = payload + length;
  ++out.messages;
  out.bytes += length;
}

enum class Connection::Impl::Stop { drained, partial, control, fragment, stream, violation, tooBig };

// Takes the whole unfragmented data frames at [p, e) of `b` into `out` and
// says what stopped it; `r` then holds the header of the frame at p. The
// usual frame (text or binary with FIN, a 7- or 16-bit length) is read
// here directly; anything else goes through the full header check.
Connection::Impl::Stop Connection::Impl::scan(Run& run, std::uint8_t* b, std::size_t& at, std::size_t e,
                                              std::size_t messageMax, ParseResult& r) noexcept {
  // On copies held in registers: the stores of the run could alias the
  // caller's fields (a coroutine frame's among them).
  Run out = run;
  std::size_t p = at;
  const Stop stop = scanFrom(out, b, p, e, messageMax, r);
  run = out;
  at = p;
  return stop;
}

Connection::Impl::Stop Connection::Impl::scanFrom(Run& out, std::uint8_t* b, std::size_t& p, std::size_t e,
                                                  std::size_t messageMax, ParseResult& r) noexcept {
  const std::uint64_t limit = messageMax == 0 ? ~std::uint64_t{0} : messageMax;
  while (p < e) {
    const std::uint8_t* f = b + p;
    const std::size_t avail = e - p;
    if (avail >= 8) {
      const std::uint8_t b0 = f[0];
      const std::uint8_t b1 = f[1];
      // 0x81 or 0x82, masked, length under 127.
      if (static_cast<std::uint8_t>(b0 - 0x81) < 2 && static_cast<std::uint8_t>(b1 - 0x80) < 127) {
        std::size_t length = b1 & 0x7F;
        std::size_t headerSize = 6;
        if (length == 126) {
          length = (std::size_t{f[2]} << 8) | f[3];
          headerSize = 8;
        }
        if (headerSize + length <= avail && length <= limit) {
          addFrame(out, f, headerSize, static_cast<Opcode>(b0 & 0x0F), length);
          p += headerSize + length;
          continue;
        }
      }
    }
    r = parseClientHeader(std::span<const std::uint8_t>(f, avail));
    if (r.status == ParseStatus::need_more) return Stop::partial;
    if (r.status == ParseStatus::violation) return Stop::violation;
    const FrameHeader& h = r.header;
    const std::uint64_t total = h.headerSize + h.length;
    if (isControl(h.opcode)) return total <= avail ? Stop::control : Stop::partial;
    if (!h.fin || h.opcode == Opcode::continuation) return Stop::fragment;
    if (h.length > limit) return Stop::tooBig;
    if (total > avail) return total > kRelayBufferMax ? Stop::stream : Stop::partial;
    addFrame(out, f, h.headerSize, h.opcode, static_cast<std::size_t>(h.length));
    p += static_cast<std::size_t>(total);
  }
  return Stop::drained;
}

// Grows the read buffer (doubling) to hold at least `need` bytes, keeping
// [0, end).
bool Connection::Impl::reserve(std::size_t need) noexcept {
  if (need <= cap) return true;
  std::size_t newCap = cap;
  while (newCap < need) newCap *= 2;
  auto* p = bufferCache.take(newCap);
  if (p == nullptr) return false;
  if (end > 0) std::memcpy(p, buf, end);
  const std::size_t keepEnd = end;
  releaseBuffer();
  buf = p;
  cap = newCap;
  end = keepEnd;
  return true;
}

// Reads into [p, p+n): on plain TCP, when more is probably waiting, with
// one non-blocking receive first, which saves the pass through the
// reactor; otherwise (or when it finds nothing) asynchronously.
asio::awaitable<std::pair<error_code, std::size_t>> Connection::Impl::readSome(std::uint8_t* p, std::size_t n,
                                                                               bool likely) {
  if (conn.stream_.isTls()) {
    std::size_t got = 0;
    error_code ec;
    while (const auto wait = readTlsNow(p, n, got, ec)) {
      std::tie(ec) = co_await conn.stream_.socket().async_wait(*wait, kUseTuple);
      if (ec) break;
    }
    co_return std::pair{ec, got};
  }
  if (likely) {
    std::size_t got = 0;
    if (auto ec = receiveNow(conn.stream_.socket().native_handle(), p, n, got)) co_return std::pair{ec, got};
    if (got > 0) co_return std::pair{error_code{}, got};
  }
  auto [ec, got] = co_await conn.stream_.async_read_some(asio::buffer(p, n), kUseTuple);
  co_return std::pair{ec, got};
}

// One step of a read over TLS into [p, p+n): every whole record there is at
// once, decrypted where the relay writes from. Nothing when it is done (`got`
// bytes, or `ec`); otherwise what to wait for on the socket, when not even
// one record is in. The callers wait themselves, so that a read over TLS
// costs no coroutine frame of its own.
std::optional<asio::socket_base::wait_type> Connection::Impl::readTlsNow(std::uint8_t* p, std::size_t n,
                                                                         std::size_t& got, error_code& ec) noexcept {
  const auto want = conn.stream_.tls()->readNow(p, n, got, ec);
  if (ec || got > 0 || want == TlsStream::Want::nothing) return std::nullopt;
  return want == TlsStream::Want::read ? tcp::socket::wait_read : tcp::socket::wait_write;
}

// Passes on the frame at buf+pos (header `h`, longer than the buffer) as
// its bytes arrive, holding `to`'s write lock from its header to its end.
// Returns how the relay ends, or nothing when the frame is through.
asio::awaitable<std::optional<RelayEnd>> Connection::Impl::streamFrame(Impl& to, const FrameHeader& h, bool& busy) {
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
void Connection::Impl::startRelay(const RelayLimits& limits) noexcept {
  std::size_t joinMax = limits.fragmentedMax;
  if (limits.messageMax != 0 && (joinMax == 0 || limits.messageMax < joinMax)) joinMax = limits.messageMax;
  conn.maxMessage_ = joinMax;
  if (buf == nullptr) pos = end = 0;
  msgBase = pos;
  msgLen = 0;
}

// Ends a relay on a failed read of this connection; every later read fails
// the same way.
RelayEnd Connection::Impl::readEnded(error_code ec) noexcept {
  readError = ec;
  return RelayEnd{true, ec};
}

// Reads on plain TCP into the emptied buffer with one non-blocking receive:
// after the wait for readability, into a buffer from the thread's cache;
// while the sender keeps it full, into the one held, doubled up to the
// relay's maximum. `busy` and `more` say whether the read filled it.
error_code Connection::Impl::receiveRelayed(bool afterWait, bool& busy, bool& more) noexcept {
  if (afterWait ? !takeBuffer() : (cap < kRelayBufferMax && !reserve(cap * 2))) return noMemory();
  std::size_t got = 0;
  if (auto ec = receiveNow(conn.stream_.socket().native_handle(), buf, cap, got)) return ec;
  end = got;
  busy = more = got == cap;  // nothing after all (got == 0): the relay waits again
  return {};
}

// Readies the emptied buffer for a TLS read. TLS holds buffers of its own
// anyway: a grown one goes back when the peer is quiet (the last read brought
// less than a whole record of the largest size), one the last read filled
// doubles.
error_code Connection::Impl::prepareTlsRead(bool busy, bool streaming) noexcept {
  if (buf != nullptr && cap > kInitialBuffer && !streaming) releaseBuffer();
  if (buf == nullptr && !takeBuffer()) return noMemory();
  if (busy && cap < kRelayBufferMax && !reserve(cap * 2)) return noMemory();
  return {};
}

// One step of filling the emptied buffer, without suspending: nothing when
// it is done (or failed: `ec`), otherwise what to wait for on the socket
// before the next step, which is then told it `waited`. `busy` and `more`
// say whether the read filled the buffer and whether more is probably
// waiting (over TLS: it brought at least a whole record).
std::optional<asio::socket_base::wait_type> Connection::Impl::refillNow(bool waited, bool& busy, bool& more,
                                                                        error_code& ec) noexcept {
  if (!conn.stream_.isTls()) {
    // Caught up when the last read left the socket empty: wait for
    // readability without reading and without a buffer. Still busy: read
    // on into the buffer held.
    if (!waited && (buf == nullptr || !more)) {
      releaseBuffer();
      return tcp::socket::wait_read;
    }
    ec = receiveRelayed(waited, busy, more);
    return std::nullopt;
  }
  if (!waited) {
    ec = prepareTlsRead(busy, more);
    if (ec) return std::nullopt;
  }
  std::size_t n = 0;
  if (const auto wait = readTlsNow(buf, cap, n, ec)) return wait;
  if (ec) return std::nullopt;
  end = n;
  busy = n == cap;
  more = busy || n >= kTlsRecord;
  return std::nullopt;
}

// Moves the partial frame at pos to the front and makes room for the rest
// of it: the whole frame once its header is in, and a doubled buffer while
// reads fill it.
bool Connection::Impl::keepPartial(const ParseResult& r, bool busy) noexcept {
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
asio::awaitable<std::optional<RelayEnd>> Connection::Impl::relayJoined(Impl& to, const RelayCounter& counter) {
  auto msg = co_await conn.read();
  if (!msg) co_return RelayEnd{true, msg.error()};
  if (auto ec = co_await to.conn.write(msg->type, msg->data)) co_return RelayEnd{false, ec};
  counter(1, msg->data.size());
  co_return std::nullopt;
}

asio::awaitable<RelayEnd> Connection::Impl::relayTo(Impl& to, const RelayLimits limits, const RelayCounter counter) {
  if (readError) co_return RelayEnd{true, readError};
  startRelay(limits);

  ParseResult r;
  bool busy = false;  // the last read of the buffer filled its room: the buffer may grow
  // The last read filled its room (over TLS: brought a whole record): more
  // is probably waiting.
  bool more = false;
  for (;;) {
    if (buf == nullptr || pos == end) {
      pos = end = 0;
      error_code ec;
      for (bool waited = false;; waited = true) {
        const auto wait = refillNow(waited, busy, more, ec);
        if (!wait) break;
        std::tie(ec) = co_await conn.stream_.socket().async_wait(*wait, kUseTuple);
        if (ec) break;
      }
      if (ec) co_return readEnded(ec);
      continue;
    }

    // Everything whole becomes one contiguous run starting at pos (see
    // scan) and goes out in one write, whatever the count of frames.
    std::uint8_t* const start = buf + pos;
    Run out{start};
    const Stop stop = scan(out, buf, pos, end, limits.messageMax, r);
    if (out.end != start) {
      const asio::const_buffer run(start, static_cast<std::size_t>(out.end - start));
      std::size_t sent = 0;
      error_code wec;
      if (const WriteNow how = to.tryWriteNow(run, sent, wec); how != WriteNow::done)
        wec = co_await to.finishWrite(how, run, sent);
      if (wec) co_return RelayEnd{false, wec};
      counter(out.messages, out.bytes);
    }

    switch (stop) {
      case Stop::drained: break;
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

asio::awaitable<RelayEnd> relay(Connection& from, Connection& to, RelayLimits limits, RelayCounter counter) {
  return from.impl_->relayTo(*to.impl_, limits, counter);
}

}  // namespace websocket
