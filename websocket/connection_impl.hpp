#pragma once
// The private part of a Connection: its read buffer, its write lock and its
// state, shared by the connection (connection.cpp: reading, writing, the
// wait for a hang-up) and by the relay engine (relay.cpp), which works on
// the same buffer and lock. Included by those two files only.
//
// Thread safety: as Connection; every member is touched on the strand the
// connection runs on.

#include "websocket/connection.hpp"
#include "websocket/frame.hpp"
#include "websocket/relay.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace websocket {

// The read buffer starts at this size and doubles, as bytes actually arrive,
// for frames that do not fit. Buffers of this size are kept in the relay's
// per-thread cache (relay.cpp). 16 KiB: a relay that wakes to a burst of
// small frames reads it in fewer calls than with 8 (an idle connection
// holds none either way).
constexpr std::size_t kInitialBuffer = std::size_t{16} * 1024;

// A buffer of kInitialBuffer bytes from this thread's cache, or nullptr when
// there is no memory for one. Defined in relay.cpp, beside the cache.
std::uint8_t* takeCachedBuffer() noexcept;

// One non-blocking receive on plain TCP into [p, p+n). `got` is what it read,
// 0 when nothing was waiting; the error is the one that ends reading (EOF
// included). Defined in relay.cpp, beside the relay's reads.
boost::system::error_code receiveNow(int fd, std::uint8_t* p, std::size_t n, std::size_t& got) noexcept;

struct Connection::Impl {
  using error_code = boost::system::error_code;
  using Clock = std::chrono::steady_clock;
  static constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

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
  // An idle connection waits for its next byte by reading that one byte
  // here, with no buffer: a wait for readiness alone can end on bytes
  // already read, and a buffer taken then would be held through the real
  // wait. fill() puts the byte at the front of the buffer it takes.
  std::uint8_t firstByte = 0;
  bool haveFirstByte = false;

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

  // ---- the read buffer (relay.cpp, where the per-thread cache is) ---------

  // Takes an empty buffer of the initial size from the cache; false when
  // there is no memory for one. The relay's own: inline there.
  inline bool takeBuffer() noexcept;
  // Gives the buffer back: to the cache when it has the initial size.
  void releaseBuffer() noexcept;

  // ---- write lock ---------------------------------------------------------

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

  // ---- the connection (connection.cpp) ------------------------------------
  //
  // The members declared inline below are each defined, and called, in one
  // of the two files only, so that the compiler inlines them there; those
  // called from both files (answerControl, failProtocol, releaseBuffer) are
  // not.

  inline asio::awaitable<error_code> writeFrame(Opcode op, std::span<const std::uint8_t> payload, bool control);
  inline asio::awaitable<error_code> writeLocked(Opcode op, std::span<const std::uint8_t> payload, bool control,
                                                 Clock::time_point deadline);
  inline asio::awaitable<error_code> writeFrames(std::span<const Outgoing> messages);
  inline asio::awaitable<error_code> writeClose(std::uint16_t code, std::string_view reason);

  inline bool readBuffered(Message& out) noexcept;
  inline asio::awaitable<error_code> fill(std::size_t need);
  inline void compact() noexcept;
  inline bool grow() noexcept;
  asio::awaitable<error_code> failProtocol(std::string_view reason);
  asio::awaitable<error_code> answerControl(const FrameHeader& h);
  inline error_code settleIdleBuffer() noexcept;
  inline void joinFrame(const FrameHeader& h, bool& inMessage, MessageType& type) noexcept;
  // unlessIdle, readable: see Connection::readUnlessIdle.
  inline asio::awaitable<boost::system::result<Message>> read(bool unlessIdle, bool readable);

  inline asio::awaitable<error_code> waitForHangup();
  inline asio::awaitable<bool> answerWaitingControl();
  inline void stopWaiting();
  inline void close();

  // ---- relaying (relay.cpp) -----------------------------------------------

  struct Run;
  enum class Stop;
  // Buffers one relay write passes on at most (writeHeld).
  static constexpr std::size_t kMaxPieces = 2;
  static inline void addFrame(Run& out, const std::uint8_t* frame, std::size_t headerSize, Opcode op,
                              std::size_t length) noexcept;
  static inline Stop scan(Run& out, std::uint8_t* b, std::size_t& p, std::size_t e, std::size_t messageMax,
                          ParseResult& r) noexcept;
  static inline Stop scanFrom(Run& out, std::uint8_t* b, std::size_t& p, std::size_t e, std::size_t messageMax,
                              ParseResult& r) noexcept;
  enum class WriteNow { done, held, queued };
  inline WriteNow tryWriteNow(const asio::const_buffer& run, std::size_t& sent, error_code& ec) noexcept;
  inline asio::awaitable<error_code> finishWrite(WriteNow how, asio::const_buffer run, std::size_t sent);

  inline error_code writeRefused() const noexcept;
  inline error_code sendNow(std::span<const asio::const_buffer> buffers, std::size_t& sent, bool& all) noexcept;
  inline asio::awaitable<error_code> writeHeld(std::span<const asio::const_buffer> buffers);
  inline asio::awaitable<error_code> writeRest(std::span<const asio::const_buffer> buffers, std::size_t sent);
  inline asio::awaitable<error_code> writeRaw(std::span<const asio::const_buffer> buffers);
  inline bool reserve(std::size_t need) noexcept;
  inline asio::awaitable<std::pair<error_code, std::size_t>> readSome(std::uint8_t* p, std::size_t n, bool likely);
  inline std::optional<asio::socket_base::wait_type> readTlsNow(std::uint8_t* p, std::size_t n, std::size_t& got,
                                                                error_code& ec) noexcept;
  inline asio::awaitable<error_code> writeTls(std::span<asio::const_buffer> buffers);
  inline asio::awaitable<std::optional<RelayEnd>> streamFrame(Impl& to, const FrameHeader& h, bool& busy);
  inline void startRelay(const RelayLimits& limits) noexcept;
  inline RelayEnd readEnded(error_code ec) noexcept;
  inline error_code receiveRelayed(bool afterWait, bool& busy, bool& more) noexcept;
  inline error_code prepareTlsRead(bool busy, bool streaming) noexcept;
  inline std::optional<asio::socket_base::wait_type> refillNow(bool waited, bool& busy, bool& more,
                                                               error_code& ec) noexcept;
  inline bool keepPartial(const ParseResult& r, bool busy) noexcept;
  inline asio::awaitable<std::optional<RelayEnd>> relayJoined(Impl& to, const RelayCounter& counter);
  inline asio::awaitable<RelayEnd> relayTo(Impl& to, RelayLimits limits, RelayCounter counter);
};

}  // namespace websocket
