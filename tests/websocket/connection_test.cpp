#include "websocket/connection.hpp"

#include "tests/support/ws_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <utility>

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using testsupport::Bytes;
using testsupport::Frame;
using testsupport::FrameOptions;
using testsupport::WsPeer;
using websocket::Connection;
using websocket::MessageType;
namespace op = testsupport::op;
using namespace std::chrono_literals;

// Failures arrive as an error_code inside the awaited tuple instead of as exceptions, so a
// coroutine can test `ec` and go on.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

using ConnPtr = std::shared_ptr<Connection>;
using Body = std::function<asio::awaitable<void>(ConnPtr)>;

// An acceptor on 127.0.0.1:0 served by two threads; each accepted socket
// becomes a Connection on a strand of its own and runs the test's body.
class Loopback : public testing::Test {
 protected:
  // Two threads run the context, so handlers that share no strand can run in parallel. They start
  // with nothing to do, and the guard in work_ is what keeps run() from returning at once.
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  // stop() makes run() return even when coroutines are still suspended, so a failed test cannot
  // hang here. The joins have to come before the members go away: a std::thread destroyed while
  // joinable terminates the program, and a running thread would still use ioc_.
  void TearDown() override {
    error_code ec;
    acceptor_.close(ec);
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  // Accepts one connection, runs `body` on it, and returns a peer connected to it.
  std::unique_ptr<WsPeer> serve(Body body) {
    // The body's captures must outlive its coroutine: the fixture keeps it.
    const Body* kept = &bodies_.emplace_back(std::move(body));
    // Each call accepts exactly one socket, so a test that loops over cases gets a fresh
    // connection and body every time. It does not matter whether the accept or the connect below
    // happens first, because the listening socket queues the connection.
    asio::co_spawn(
        ioc_,
        [this, kept]() -> asio::awaitable<void> {
          // The strand becomes the accepted socket's executor, and the body is spawned on it too.
          // Whatever a body spawns on its own executor is therefore serialised with the
          // connection's I/O, although two threads run the context.
          auto strand = asio::make_strand(ioc_);
          auto [ec, socket] = co_await acceptor_.async_accept(strand, kUseTuple);
          if (ec) co_return;
          auto conn = std::make_shared<Connection>(websocket::Stream(std::move(socket)));
          // The body is called here and only the awaitable it returns goes to co_spawn. A lambda
          // coroutine reaches its captures through the closure object, so that object must stay
          // alive and in place, which is why `kept` points into bodies_.
          asio::co_spawn(strand, (*kept)(conn), asio::detached);
        },
        asio::detached);
    auto peer = std::make_unique<WsPeer>();
    // ASSERT macros return without a value and cannot be used in a function that returns one. A
    // failed connect is recorded here and the test goes on with an unconnected peer.
    const auto ec = peer->connect("127.0.0.1", acceptor_.local_endpoint().port());
    EXPECT_FALSE(ec) << ec.message();
    return peer;
  }

  // A list keeps the addresses of its elements when it grows, so the pointers serve() took stay
  // valid. It is declared before ioc_ and so destroyed after it: coroutines still suspended when
  // the context is destroyed can refer to their closures to the end.
  std::list<Body> bodies_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  // Port 0 lets the system pick a free port, which serve() reads back from local_endpoint(). Test
  // processes running side by side do not collide.
  tcp::acceptor acceptor_{ioc_, {asio::ip::address_v4::loopback(), 0}};
  std::vector<std::thread> threads_;
};

// What an echo body saw: the messages, and the error that ended its reads.
struct EchoLog {
  // Added before the echo is written, so a message whose echo fails is counted too.
  std::vector<std::pair<MessageType, std::string>> messages;
  // Also holds the error of a failed echo write, since either failure ends the loop.
  error_code readError;
  std::uint16_t peerCloseCode = 0;
  // Stays without an error unless the reads ended with `closed` or `protocol_error`, the two cases
  // in which the late write is tried.
  error_code writeAfterEnd;
};

// Echoes every message; when the read fails, records why, tries one more
// data write if a close frame was sent, and closes the connection.
Body echo(std::shared_ptr<std::promise<EchoLog>> done, std::size_t maxMessage = 0) {
  return [done, maxMessage](ConnPtr c) -> asio::awaitable<void> {
    c->setMaxMessageSize(maxMessage);
    EchoLog log;
    while (true) {
      auto m = co_await c->read();
      if (!m) {
        log.readError = m.error();
        break;
      }
      log.messages.emplace_back(m->type, testsupport::toString(m->data));
      if (auto ec = co_await c->write(m->type, m->data)) {
        log.readError = ec;
        break;
      }
    }
    log.peerCloseCode = c->peerCloseCode();
    // After a close frame went out, data writes must fail.
    if (log.readError == websocket::error::closed || log.readError == websocket::error::protocol_error)
      log.writeAfterEnd = co_await c->write(MessageType::text, std::string_view("late"));
    // Closing comes before the promise is fulfilled, so a test that has the log knows close() was
    // already called. The log is moved into the promise, so nothing may use it afterwards.
    c->close();
    done->set_value(std::move(log));
  };
}

// Waits at most ten seconds, so a server coroutine that hangs fails the test instead of blocking
// the run. On a timeout the caller gets a default log and its own checks go on. get() empties the
// future, so call this once for each one.
template <class Log>
Log await(std::future<Log>& f) {
  if (f.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the server side did not finish";
    return {};
  }
  return f.get();
}

// On failure the caller gets a default Frame, and its next checks report the mismatch. f.error()
// is evaluated only when the expectation fails, because gtest skips the streamed message
// otherwise.
Frame readFrame(WsPeer& peer) {
  auto f = peer.readFrame();
  EXPECT_TRUE(f) << f.error().message();
  return f ? *f : Frame{};
}

// The same seed gives the same bytes on every run, so a failure can be repeated. The cast keeps
// the low eight bits of each 32-bit output.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

TEST_F(Loopback, EchoesMessagesUnchanged) {
  auto done = std::make_shared<std::promise<EchoLog>>();
  auto result = done->get_future();
  auto peer = serve(echo(done));

  struct Case {
    std::uint8_t opcode;
    std::string payload;
  };
  // The sizes sit on both sides of the switches in length encoding: up to 125 fits the 7-bit
  // field, 126 to 65535 takes 16 bits, and 65536 needs 64. The text that is not UTF-8 must come
  // back unchanged, so message text is not validated, unlike the reason in a close frame.
  const Case cases[] = {
      {op::text, "hello"},
      {op::binary, std::string("\x00\x01\x02\xFF", 4)},
      {op::text, ""},
      {op::binary, ""},
      {op::text, "\xFF\xFE not UTF-8 \xC0\xAF"},
      {op::binary, randomBytes(125, 1)},
      {op::binary, randomBytes(126, 2)},
      {op::binary, randomBytes(65535, 3)},
      {op::binary, randomBytes(65536, 4)},
      {op::binary, randomBytes(1 << 20, 5)},
  };
  // Each echo is read before the next message is sent, so the two sides never both block on full
  // socket buffers.
  for (const auto& c : cases) {
    ASSERT_FALSE(peer->sendFrame(c.opcode, c.payload));
    const Frame f = readFrame(*peer);
    EXPECT_TRUE(f.fin);
    EXPECT_FALSE(f.masked);
    EXPECT_EQ(f.rsv, 0);
    EXPECT_EQ(f.opcode, c.opcode);
    EXPECT_EQ(f.payload.size(), c.payload.size());
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not up to a megabyte of
    // random bytes.
    EXPECT_TRUE(f.text() == c.payload) << "size " << c.payload.size();
  }
  // The echo body is waiting in read() and finishes only when that fails, so the peer has to close
  // before await().
  peer->close();
  EXPECT_EQ(await(result).messages.size(), std::size(cases));
}

TEST_F(Loopback, JoinsFragmentsAndAnswersPingsOnTheWay) {
  auto done = std::make_shared<std::promise<EchoLog>>();
  auto result = done->get_future();
  auto peer = serve(echo(done));

  FrameOptions more;
  more.fin = false;
  // Three fragments, with a ping and a pong between them, all in one write.
  Bytes blob;
  auto add = [&](Bytes b) { blob.insert(blob.end(), b.begin(), b.end()); };
  add(testsupport::encodeFrame(op::text, "one ", more));
  add(testsupport::encodeFrame(op::ping, "are you there"));
  add(testsupport::encodeFrame(op::continuation, "two ", more));
  add(testsupport::encodeFrame(op::pong, "unasked"));
  add(testsupport::encodeFrame(op::continuation, "three"));
  ASSERT_FALSE(peer->sendRaw(blob));

  // The ping lies between the first and second fragments, so its pong is due before the joined
  // text. The unasked pong must draw no reply, so the very next frame is the message.
  Frame f = readFrame(*peer);
  EXPECT_EQ(f.opcode, op::pong);
  EXPECT_EQ(f.text(), "are you there");
  f = readFrame(*peer);
  EXPECT_EQ(f.opcode, op::text);
  EXPECT_TRUE(f.fin);
  EXPECT_EQ(f.text(), "one two three");

  // A ping alone is answered and never delivered as a message.
  ASSERT_FALSE(peer->sendFrame(op::ping, ""));
  f = readFrame(*peer);
  EXPECT_EQ(f.opcode, op::pong);
  EXPECT_TRUE(f.payload.empty());
  // 125 bytes is the largest payload a control frame may carry, so this ping must still be
  // answered in full.
  ASSERT_FALSE(peer->sendFrame(op::ping, std::string(125, 'p')));
  f = readFrame(*peer);
  EXPECT_EQ(f.opcode, op::pong);
  EXPECT_EQ(f.text(), std::string(125, 'p'));

  peer->close();
  const EchoLog log = await(result);
  // Three pings and one pong went in as well; only the joined text may have reached the body.
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0].first, MessageType::text);
}

// Whether `c` comes to hold no read buffer: looked at on its strand, again
// after whatever else is queued there, until it holds none or the wait ends.
bool becomesBufferless(const asio::any_io_executor& strand, const ConnPtr& c) {
  auto done = std::make_shared<std::promise<void>>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      strand,
      [c, done, stop]() -> asio::awaitable<void> {
        while (c->holdsReadBuffer() && !*stop)
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (!*stop) done->set_value();
      },
      asio::detached);
  const bool ok = done->get_future().wait_for(10s) == std::future_status::ready;
  *stop = true;
  return ok;
}

// A ping answered between messages leaves the connection holding no buffer,
// as it is between messages; what comes after it, in the same segment or
// later, and a message it interrupts, are read whole.
TEST_F(Loopback, PingBetweenMessagesLeavesNoBufferHeld) {
  FrameOptions more;
  more.fin = false;
  const Bytes ping = testsupport::encodeFrame(op::ping, "hi");
  const Bytes pong = testsupport::encodeFrame(op::pong, "unasked");
  const Bytes split = testsupport::encodeFrame(op::text, "split");
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  // One send after another; after each, frames are read up to the pongs it
  // asks for (echoes met on the way are kept), and then, where `bufferless`,
  // the connection must come to hold no buffer.
  struct Send {
    Bytes bytes;
    int pongs;
    bool bufferless;
  };
  struct Case {
    const char* name;
    std::vector<Send> sends;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"ping alone, then a message",
       {{ping, 1, true}, {testsupport::encodeFrame(op::text, "after"), 0, false}},
       {"after"}},
      {"a pong alone, then a message",
       {{pong, 0, false}, {ping, 1, true}, {testsupport::encodeFrame(op::binary, "b"), 0, false}},
       {"b"}},
      {"a message, a ping, a message",
       {{testsupport::encodeFrame(op::text, "first"), 0, false},
        {ping, 1, true},
        {testsupport::encodeFrame(op::text, "second"), 0, false}},
       {"first", "second"}},
      {"ping and a message in one segment",
       {{join({ping, testsupport::encodeFrame(op::text, "at once")}), 1, false}, {ping, 1, true}},
       {"at once"}},
      {"ping and half a frame in one segment",
       {{join({ping, Bytes(split.begin(), split.begin() + 4)}), 1, false},
        {Bytes(split.begin() + 4, split.end()), 0, false},
        {ping, 1, true}},
       {"split"}},
      {"ping between fragments sent apart",
       {{testsupport::encodeFrame(op::text, "one ", more), 0, false},
        {ping, 1, false},
        {testsupport::encodeFrame(op::continuation, "two ", more), 0, false},
        {join({ping, pong}), 1, false},
        {testsupport::encodeFrame(op::continuation, "three"), 0, false},
        {ping, 1, true}},
       {"one two three"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto done = std::make_shared<std::promise<EchoLog>>();
    auto result = done->get_future();
    auto seen = std::make_shared<std::promise<std::pair<asio::any_io_executor, ConnPtr>>>();
    auto seenFuture = seen->get_future();
    auto peer = serve([done, seen](ConnPtr c) -> asio::awaitable<void> {
      seen->set_value({co_await asio::this_coro::executor, c});
      co_await echo(done)(c);
    });
    ASSERT_EQ(seenFuture.wait_for(10s), std::future_status::ready);
    const auto [strand, conn] = seenFuture.get();
    std::vector<std::string> echoes;
    for (const auto& send : tc.sends) {
      ASSERT_FALSE(peer->sendRaw(send.bytes));
      for (int pongs = 0; pongs < send.pongs;) {
        const Frame f = readFrame(*peer);
        if (f.opcode == op::pong) {
          EXPECT_EQ(f.text(), "hi");
          ++pongs;
        } else {
          echoes.push_back(f.text());
        }
        if (HasFailure()) break;
      }
      if (send.bufferless) {
        EXPECT_TRUE(becomesBufferless(strand, conn));
      }
    }
    while (echoes.size() < tc.messages.size() && !HasFailure()) echoes.push_back(readFrame(*peer).text());
    EXPECT_EQ(echoes, tc.messages);
    peer->close();
    const EchoLog log = await(result);
    ASSERT_EQ(log.messages.size(), tc.messages.size());
    for (std::size_t i = 0; i < tc.messages.size(); ++i) EXPECT_EQ(log.messages[i].second, tc.messages[i]);
  }
}

// A reader that waits for its connection itself: readUnlessIdle hands back
// "idle" wherever read() would wait for a first byte (before anything came,
// and after a ping answered between messages), never inside a message, and
// after the caller's wait the bytes are read at once.
TEST_F(Loopback, ReadUnlessIdleLeavesTheWaitToTheCaller) {
  // What the body saw, in order: "idle", or a message's text.
  auto done = std::make_shared<std::promise<std::vector<std::string>>>();
  auto result = done->get_future();
  auto peer = serve([done](ConnPtr c) -> asio::awaitable<void> {
    std::vector<std::string> seen;
    bool readable = false;
    while (seen.empty() || seen.back() != "three") {
      auto msg = co_await c->readUnlessIdle(std::exchange(readable, false));
      if (!msg && msg.error() == websocket::error::idle) {
        seen.emplace_back("idle");
        EXPECT_FALSE(c->holdsReadBuffer());
        auto [ec, n] = co_await c->waitReadable();
        if (ec) break;
        readable = true;
        continue;
      }
      if (!msg) break;
      seen.emplace_back(reinterpret_cast<const char*>(msg->data.data()), msg->data.size());
    }
    done->set_value(seen);
  });
  FrameOptions more;
  more.fin = false;
  const Bytes first = testsupport::encodeFrame(op::text, "one ", more);
  const Bytes rest = testsupport::encodeFrame(op::continuation, "two");
  ASSERT_FALSE(peer->sendRaw(testsupport::encodeFrame(op::ping, "hi")));
  EXPECT_EQ(readFrame(*peer).opcode, op::pong);
  // A message in two segments with a ping between them: no idle inside it.
  ASSERT_FALSE(peer->sendRaw(first));
  ASSERT_FALSE(peer->sendRaw(testsupport::encodeFrame(op::ping, "hi")));
  EXPECT_EQ(readFrame(*peer).opcode, op::pong);
  ASSERT_FALSE(peer->sendRaw(rest));
  ASSERT_FALSE(peer->sendRaw(testsupport::encodeFrame(op::text, "three")));
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  // Idle at the start, idle after the ping, the message, then idle (or, if
  // "three" came with the rest, straight on) and the last message.
  auto seen = result.get();
  ASSERT_GE(seen.size(), 4U);
  EXPECT_EQ(seen[0], "idle");
  EXPECT_EQ(seen[1], "idle");
  EXPECT_EQ(seen[2], "one two");
  seen.erase(std::remove(seen.begin() + 3, seen.end(), "idle"), seen.end());
  ASSERT_EQ(seen.size(), 4U);
  EXPECT_EQ(seen[3], "three");
  peer->close();
}

// Many messages of random sizes, split into random fragments with pings
// between them, sent in one stream: exercises partial headers, buffer
// growth, compaction and bytes of the next frame kept after a message.
TEST_F(Loopback, RandomFragmentationOfAStream) {
  auto done = std::make_shared<std::promise<EchoLog>>();
  auto result = done->get_future();
  auto peer = serve(echo(done));

  std::mt19937 rng(42);
  std::vector<std::string> sent;
  Bytes blob;
  auto add = [&](Bytes b) { blob.insert(blob.end(), b.begin(), b.end()); };
  int pings = 0;
  for (int i = 0; i < 60; ++i) {
    // Every tenth message has 200000 to 299999 bytes, the others 0 to 2999, so the connection
    // meets large messages followed by runs of small ones.
    const std::size_t size = (i % 10 == 0) ? 200000 + rng() % 100000 : rng() % 3000;
    std::string msg = randomBytes(size, static_cast<unsigned>(i));
    sent.push_back(msg);
    std::size_t at = 0;
    bool first = true;
    // The test is at the bottom so that an empty message still produces one frame: with size 0 the
    // piece is 0, `at + piece == msg.size()` holds and FIN is set.
    do {
      const std::size_t piece = std::min<std::size_t>(msg.size() - at, 1 + rng() % 70000);
      FrameOptions o;
      o.fin = at + piece == msg.size();
      // The mask differs from frame to frame, so unmasking a fragment with the key of an earlier
      // one would corrupt the payload.
      o.mask = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()), 7, 9};
      add(testsupport::encodeFrame(first ? op::binary : op::continuation, std::string_view(msg).substr(at, piece), o));
      if (rng() % 4 == 0) {
        // Each ping carries its ordinal, so the reader can check that no pong is lost, repeated or
        // out of order.
        add(testsupport::encodeFrame(op::ping, std::to_string(pings++)));
      }
      at += piece;
      first = false;
    } while (at < msg.size());
  }
  // Sent from another thread, in odd-sized writes, while this one reads.
  std::thread writer([&] {
    // The server echoes while it receives. If this thread sent everything before reading, the
    // echoes could fill the socket buffers, the server would stop reading, and both ends would
    // wait for each other.
    std::size_t at = 0;
    std::mt19937 r2(3);
    while (at < blob.size()) {
      // Writes of 1 to 20000 bytes ignore the frame limits, so headers and payloads get cut at
      // arbitrary points.
      const std::size_t n = std::min<std::size_t>(blob.size() - at, 1 + r2() % 20000);
      if (peer->sendRaw(std::span(blob).subspan(at, n))) break;
      at += n;
    }
  });
  std::size_t messages = 0;
  int pongs = 0;
  while (messages < sent.size()) {
    const Frame f = readFrame(*peer);
    if (f.opcode == op::pong) {
      EXPECT_EQ(f.text(), std::to_string(pongs++));
      continue;
    }
    ASSERT_EQ(f.opcode, op::binary);
    ASSERT_TRUE(f.text() == sent[messages]) << "message " << messages;
    ++messages;
  }
  // The last message has been echoed, so the server already has its final fragment and at most one
  // trailing ping is left to send. The loop below collects the pong for it.
  writer.join();
  while (pongs < pings) {
    const Frame f = readFrame(*peer);
    ASSERT_EQ(f.opcode, op::pong);
    EXPECT_EQ(f.text(), std::to_string(pongs++));
  }
  peer->close();
  await(result);
}

TEST_F(Loopback, CloseIsAnsweredWithTheSameCode) {
  struct Case {
    const char* name;
    Bytes payload;
    Bytes reply;
    std::uint16_t peerCode;
  };
  // The reply repeats the code but not the reason. A close without a payload gets an empty reply
  // and is reported as 1005, the code that stands for "no code received" and may not itself be
  // sent.
  const Case cases[] = {
      {"1000", testsupport::closePayload(1000), testsupport::closePayload(1000), 1000},
      {"1001 with reason", testsupport::closePayload(1001, "going away"), testsupport::closePayload(1001), 1001},
      {"4000", testsupport::closePayload(4000, "x"), testsupport::closePayload(4000), 4000},
      {"no code", {}, {}, 1005},
  };
  for (const auto& c : cases) {
    auto done = std::make_shared<std::promise<EchoLog>>();
    auto result = done->get_future();
    auto peer = serve(echo(done));
    // On the server the read fails with `closed`, echo() then tries its "late" write, which must
    // be refused with `close_sent`, and only after that drops the connection.
    ASSERT_FALSE(peer->sendFrame(op::close, c.payload));
    const Frame f = readFrame(*peer);
    EXPECT_EQ(f.opcode, op::close) << c.name;
    EXPECT_EQ(f.payload, c.reply) << c.name;
    EXPECT_TRUE(peer->waitClosed()) << c.name;  // and no late data frame
    const EchoLog log = await(result);
    EXPECT_EQ(log.readError, websocket::error::closed) << c.name;
    EXPECT_EQ(log.peerCloseCode, c.peerCode) << c.name;
    EXPECT_EQ(log.writeAfterEnd, websocket::error::close_sent) << c.name;
  }
}

TEST_F(Loopback, ViolationsGetClose1002) {
  FrameOptions unmasked;
  unmasked.masked = false;
  FrameOptions rsv;
  rsv.rsv = 4;
  FrameOptions more;
  more.fin = false;
  FrameOptions huge;
  // Only the header claims this length; no payload follows. The top bit of a 64-bit length must be
  // zero, so the header alone has to be refused.
  huge.length = 1ULL << 63;
  auto concat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Each case breaks one rule. In "text inside a message" the first frame is valid and opens a
  // message, and it is the second frame, a new text instead of a continuation, that is the
  // violation.
  const Case cases[] = {
      {"unmasked", testsupport::encodeFrame(op::text, "hi", unmasked)},
      {"reserved bit", testsupport::encodeFrame(op::binary, "hi", rsv)},
      {"opcode 3", testsupport::encodeFrame(3, "hi")},
      {"opcode 11", testsupport::encodeFrame(11, "hi")},
      {"ping of 126 bytes", testsupport::encodeFrame(op::ping, std::string(126, 'x'))},
      {"fragmented ping", testsupport::encodeFrame(op::ping, "x", more)},
      {"continuation first", testsupport::encodeFrame(op::continuation, "x")},
      {"text inside a message",
       concat(testsupport::encodeFrame(op::text, "a", more), testsupport::encodeFrame(op::text, "b"))},
      {"close code 1005", testsupport::encodeFrame(op::close, testsupport::closePayload(1005))},
      {"close code 999", testsupport::encodeFrame(op::close, testsupport::closePayload(999))},
      {"close code 5000", testsupport::encodeFrame(op::close, testsupport::closePayload(5000))},
      {"close of one byte", testsupport::encodeFrame(op::close, Bytes{3})},
      {"close reason not UTF-8", testsupport::encodeFrame(op::close, testsupport::closePayload(1000, "\xC0\xAF"))},
      {"length top bit", testsupport::encodeFrame(op::binary, "", huge)},
  };
  for (const auto& c : cases) {
    auto done = std::make_shared<std::promise<EchoLog>>();
    auto result = done->get_future();
    auto peer = serve(echo(done));
    ASSERT_FALSE(peer->sendRaw(c.bytes));
    // The close must be the first frame back: no offending payload, nor the valid fragment "a"
    // before one, may be echoed.
    const Frame f = readFrame(*peer);
    EXPECT_EQ(f.opcode, op::close) << c.name;
    EXPECT_EQ(f.closeCode(), 1002) << c.name;
    EXPECT_FALSE(f.closeReason().empty()) << c.name;
    // A control frame holds at most 125 bytes, and the code takes two, which leaves 123 for the
    // reason.
    EXPECT_LE(f.payload.size(), 125u) << c.name;
    EXPECT_TRUE(peer->waitClosed()) << c.name;
    const EchoLog log = await(result);
    EXPECT_EQ(log.readError, websocket::error::protocol_error) << c.name;
    EXPECT_TRUE(log.messages.empty()) << c.name;
    EXPECT_EQ(log.writeAfterEnd, websocket::error::close_sent) << c.name;
  }
}

TEST_F(Loopback, MessageSizeLimit) {
  FrameOptions more;
  more.fin = false;
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, std::size_t>> frames;  // opcode, size; the last has FIN
    bool fits;
  };
  // The limit of 100 applies to the joined message and not to single frames: 60 + 41 = 101 is
  // refused although both frames are below it, while 60 + 40 = 100 passes.
  const Case cases[] = {
      {"exactly the limit", {{op::binary, 100}}, true},
      {"one frame over", {{op::binary, 101}}, false},
      {"fragments over", {{op::text, 60}, {op::continuation, 41}}, false},
      {"fragments at the limit", {{op::text, 60}, {op::continuation, 40}}, true},
  };
  for (const auto& c : cases) {
    auto done = std::make_shared<std::promise<EchoLog>>();
    auto result = done->get_future();
    auto peer = serve(echo(done, 100));
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      FrameOptions o;
      o.fin = i + 1 == c.frames.size();
      ASSERT_FALSE(peer->sendFrame(c.frames[i].first, std::string(c.frames[i].second, 'm'), o));
    }
    if (c.fits) {
      const Frame f = readFrame(*peer);
      EXPECT_EQ(f.payload.size(), 100u) << c.name;
      peer->close();
      EXPECT_TRUE(await(result).messages.size() == 1) << c.name;
    } else {
      // Nothing at all is sent: the connection just ends.
      auto f = peer->readFrame();
      // The opcode is read only when this check fails, which is just when `f` holds a frame. The
      // missing close frame sets this error apart from a protocol violation, which is answered
      // with 1002.
      EXPECT_FALSE(f) << c.name << ": got a frame of opcode " << int(f->opcode);
      const EchoLog log = await(result);
      EXPECT_EQ(log.readError, websocket::error::message_too_big) << c.name;
    }
  }
}

// Echoes like echo(), but after each read takes every further message that
// readBuffered() gives and writes them all with one gathered write; records
// how many went into each write.
struct BatchLog {
  // Each entry is at least 1, as the message that read() returned is counted with those taken
  // after it.
  std::vector<std::size_t> batches;
  error_code readError;
};

Body batchEcho(std::shared_ptr<std::promise<BatchLog>> done, std::size_t maxMessage) {
  return [done, maxMessage](ConnPtr c) -> asio::awaitable<void> {
    c->setMaxMessageSize(maxMessage);
    BatchLog log;
    while (true) {
      auto m = co_await c->read();
      if (!m) {
        log.readError = m.error();
        break;
      }
      // read() supplies the first message and may suspend; the loop after it adds what is already
      // buffered. `next` is reused, so its type and data go into the batch before the following
      // call overwrites them.
      std::vector<websocket::Outgoing> batch{{m->type, m->data}};
      websocket::Message next;
      while (c->readBuffered(next)) batch.push_back({next.type, next.data});
      log.batches.push_back(batch.size());
      // The write is awaited before the loop goes round, because `batch` is local to one iteration
      // and the span refers to it.
      if (auto ec = co_await c->write(std::span<const websocket::Outgoing>(batch))) {
        log.readError = ec;
        break;
      }
    }
    c->close();
    done->set_value(std::move(log));
  };
}

// Everything below is sent in one piece, so it all sits in the read buffer
// when the first read returns. Only whole unfragmented data frames may be
// taken without a read; pings are answered in their place in the stream.
TEST_F(Loopback, BufferedMessagesAreTakenWholeAndInOrder) {
  struct Sent {
    std::uint8_t opcode;
    std::string payload;
    bool fin = true;
  };
  struct Case {
    const char* name;
    std::vector<Sent> frames;
    std::size_t maxMessage;
    std::vector<std::pair<std::uint8_t, std::string>> expected;  // frames the peer gets back
    std::size_t largestBatch;                                    // at least this many in one write
  };
  const std::string big = randomBytes(70000, 9);
  // The last number of each case follows from where a run must stop. The plain run asks for 4 of
  // 5, since the 70000-byte message may not be wholly buffered yet. At the fragment, "x" goes
  // alone, then read() joins "y1y2" and "z" is taken with it, which makes 2. Under the limit of 8,
  // "ok" and "fine" go together and the 12-byte message is left for read() to refuse.
  const Case cases[] = {
      {"plain run",
       {{op::text, "a"}, {op::binary, "bb"}, {op::text, ""}, {op::text, "end"}, {op::binary, big}},
       0,
       {{op::text, "a"}, {op::binary, "bb"}, {op::text, ""}, {op::text, "end"}, {op::binary, big}},
       4},
      {"stops at a ping",
       {{op::text, "1"}, {op::text, "2"}, {op::ping, "p"}, {op::text, "3"}, {op::text, "4"}},
       0,
       {{op::text, "1"}, {op::text, "2"}, {op::pong, "p"}, {op::text, "3"}, {op::text, "4"}},
       2},
      {"stops at a fragment",
       {{op::binary, "x"}, {op::binary, "y1", false}, {op::continuation, "y2"}, {op::binary, "z"}},
       0,
       {{op::binary, "x"}, {op::binary, "y1y2"}, {op::binary, "z"}},
       2},
      {"stops before a message over the limit",
       {{op::text, "ok"}, {op::text, "fine"}, {op::text, "far too long"}},
       8,
       {{op::text, "ok"}, {op::text, "fine"}},
       2},
  };
  for (const auto& c : cases) {
    auto done = std::make_shared<std::promise<BatchLog>>();
    auto result = done->get_future();
    auto peer = serve(batchEcho(done, c.maxMessage));
    Bytes blob;
    for (const auto& f : c.frames) {
      FrameOptions o;
      o.fin = f.fin;
      const Bytes b = testsupport::encodeFrame(f.opcode, f.payload, o);
      blob.insert(blob.end(), b.begin(), b.end());
    }
    ASSERT_FALSE(peer->sendRaw(blob)) << c.name;
    for (const auto& [opcode, payload] : c.expected) {
      const Frame f = readFrame(*peer);
      EXPECT_TRUE(f.fin) << c.name;
      EXPECT_FALSE(f.masked) << c.name;
      EXPECT_EQ(f.opcode, opcode) << c.name;
      EXPECT_TRUE(f.text() == payload) << c.name << ": payload of " << payload.size() << " bytes differs";
    }
    peer->close();
    const BatchLog log = await(result);
    std::size_t total = 0;
    for (auto n : log.batches) total += n;
    std::size_t dataFrames = 0;
    // The comparison adds 1 for a data frame and 0 for a pong, so `total` must equal the number of
    // echoed messages: none skipped, none taken twice.
    for (const auto& e : c.expected) dataFrames += e.first != op::pong;
    EXPECT_EQ(total, dataFrames) << c.name;
    // The test for an empty list guards the dereference, as max_element would return end().
    EXPECT_GE(log.batches.empty() ? 0 : *std::max_element(log.batches.begin(), log.batches.end()), c.largestBatch)
        << c.name;
    if (c.maxMessage != 0) {
      EXPECT_EQ(log.readError, websocket::error::message_too_big) << c.name;
    }
  }
}

// A connection nobody has used yet moves to another context: its I/O then
// completes there. Once it has been read it stays where it is.
TEST_F(Loopback, AnUnusedConnectionMovesToAnotherContext) {
  struct Seen {
    bool moved = false;
    bool ranThere = false;
    bool usedRefused = false;
  };
  asio::io_context other;
  // Without the guard, run() in the other thread would return before the connection brings it any
  // work.
  auto guard = asio::make_work_guard(other);
  std::thread runner([&other] { other.run(); });
  auto done = std::make_shared<std::promise<Seen>>();
  auto result = done->get_future();
  auto peer = serve([&other, done](ConnPtr c) -> asio::awaitable<void> {
    auto strand = asio::make_strand(other);
    // A refused move still fulfils the promise, with all flags false, so the test fails on its
    // checks and not on a timeout.
    if (!c->moveTo(strand)) {
      done->set_value({});
      co_return;
    }
    // The connection now belongs to the new strand, so all further use is spawned there. co_spawn
    // is given the lambda itself and keeps it while its coroutine runs, so these captures need no
    // other owner.
    asio::co_spawn(
        strand,
        [c, done, &other]() -> asio::awaitable<void> {
          Seen seen;
          seen.moved = true;
          auto m = co_await c->read();
          // Only `runner` runs this context, so true here proves that the read resumed on the new
          // context's thread.
          seen.ranThere = other.get_executor().running_in_this_thread();
          if (m) {
            // Even a move to the executor it already has is refused, so what counts is that the
            // connection was used, not where it would go.
            seen.usedRefused = !c->moveTo(c->get_executor());
            co_await c->write(m->type, m->data);
          }
          done->set_value(seen);
        },
        asio::detached);
  });
  EXPECT_FALSE(peer->sendFrame(op::text, "over there"));
  const Frame f = readFrame(*peer);
  EXPECT_EQ(f.opcode, op::text);
  EXPECT_EQ(f.text(), "over there");
  const Seen seen = await(result);
  EXPECT_TRUE(seen.moved);
  EXPECT_TRUE(seen.ranThere);
  EXPECT_TRUE(seen.usedRefused);
  peer->close();
  // The thread has to be joined before `other` and `runner` go out of scope. The checks above are
  // EXPECTs, since a failing ASSERT would return past the join and destroy a joinable thread.
  guard.reset();
  other.stop();
  runner.join();
}

// A server that streams data while it reads pings: pongs must fall between
// whole data frames, never inside one.
TEST_F(Loopback, ConcurrentReadAndWriteKeepFramesWhole) {
  constexpr int kMessages = 200;
  auto done = std::make_shared<std::promise<EchoLog>>();
  auto result = done->get_future();
  const std::string big = randomBytes(100000, 9);
  auto peer = serve([done, &big](ConnPtr c) -> asio::awaitable<void> {
    auto writerDone = std::make_shared<std::promise<void>>();
    // The executor is fetched in a statement of its own: GCC 12 can destroy
    // the temporaries of a full-expression that holds a co_await twice.
    auto ex = co_await asio::this_coro::executor;
    // The writer shares the strand with the reader below, so the two never run at the same
    // instant, but they interleave wherever one of them suspends.
    asio::co_spawn(
        ex,
        [c, &big, writerDone]() -> asio::awaitable<void> {
          for (int i = 0; i < kMessages; ++i)
            if (co_await c->write(MessageType::binary, big)) break;
          writerDone->set_value();
        },
        asio::detached);
    EchoLog log;
    // One read is enough: the peer sends no data messages, only pings, which never make read()
    // return.
    auto m = co_await c->read();  // pings are answered inside; the close ends it
    log.readError = m ? error_code{} : m.error();
    c->close();
    done->set_value(std::move(log));
  });

  std::thread pinger([&] {
    for (int i = 0; i < 100; ++i) ASSERT_FALSE(peer->sendFrame(op::ping, std::to_string(i)));
  });
  int data = 0, pongs = 0;
  while (data < kMessages || pongs < 100) {
    const Frame f = readFrame(*peer);
    if (f.opcode == op::pong) {
      EXPECT_EQ(f.text(), std::to_string(pongs++));
    } else {
      ASSERT_EQ(f.opcode, op::binary);
      ASSERT_TRUE(f.text() == big);
      ++data;
    }
  }
  // Until here only the pinger sends while this thread reads. Joining first means that the close
  // below is never sent from two threads at once with a ping.
  pinger.join();
  ASSERT_FALSE(peer->sendClose(1000));
  const Frame f = readFrame(*peer);
  EXPECT_EQ(f.closeCode(), 1000);
  EXPECT_EQ(await(result).readError, websocket::error::closed);
}

// The server's data write is stuck on a peer that does not read, so a pong
// cannot get the write lock within its second: it is dropped and reading
// goes on.
TEST_F(Loopback, PongThatCannotBeWrittenInTimeIsDropped) {
  auto done = std::make_shared<std::promise<EchoLog>>();
  auto result = done->get_future();
  auto writeEnded = std::make_shared<std::promise<error_code>>();
  auto writeResult = writeEnded->get_future();
  auto peer = serve([done, writeEnded](ConnPtr c) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [c, writeEnded]() -> asio::awaitable<void> {
          // 64 MiB is far more than the socket buffers hold, so the write stays pending while the
          // peer reads nothing. The string lives in the coroutine and so outlasts the write.
          const std::string huge(64 << 20, 'h');
          writeEnded->set_value(co_await c->write(MessageType::binary, huge));
        },
        asio::detached);
    EchoLog log;
    auto m = co_await c->read();
    if (m)
      log.messages.emplace_back(m->type, testsupport::toString(m->data));
    else
      log.readError = m.error();
    c->close();  // also makes the stuck write fail
    done->set_value(std::move(log));
  });
  ASSERT_FALSE(peer->sendFrame(op::ping, "p"));
  std::this_thread::sleep_for(1500ms);  // longer than the pong's limit
  ASSERT_FALSE(peer->sendFrame(op::text, "after the ping"));
  // If the blocked pong held up the reader for good, this wait would run into its ten-second
  // limit.
  const EchoLog log = await(result);
  ASSERT_EQ(log.messages.size(), 1u) << log.readError.message();
  EXPECT_EQ(log.messages[0].second, "after the ping");
  ASSERT_EQ(writeResult.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(writeResult.get()) << "the stuck write should fail once the connection is closed";
}

TEST_F(Loopback, CloseMakesPendingOperationsFail) {
  auto readEnded = std::make_shared<std::promise<error_code>>();
  auto readResult = readEnded->get_future();
  auto closed = std::make_shared<std::promise<std::pair<bool, error_code>>>();
  auto closedResult = closed->get_future();
  auto peer = serve([readEnded, closed](ConnPtr c) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [c, readEnded]() -> asio::awaitable<void> {
          auto m = co_await c->read();
          readEnded->set_value(m ? error_code{} : m.error());
        },
        asio::detached);
    // The delay gives the spawned read time to start and wait. The peer sends nothing, so only
    // close() can end it.
    asio::steady_timer t(ex, 100ms);
    co_await t.async_wait(kUseTuple);
    c->close();
    c->close();  // idempotent
    const bool open = c->isOpen();
    closed->set_value({open, co_await c->write(MessageType::text, std::string_view("x"))});
  });
  ASSERT_EQ(readResult.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(readResult.get());
  ASSERT_EQ(closedResult.wait_for(5s), std::future_status::ready);
  auto [open, writeError] = closedResult.get();
  EXPECT_FALSE(open);
  EXPECT_TRUE(writeError);
  EXPECT_TRUE(peer->waitClosed());
}

TEST_F(Loopback, PeerThatVanishesEndsTheRead) {
  auto done = std::make_shared<std::promise<EchoLog>>();
  auto result = done->get_future();
  auto peer = serve(echo(done));
  // Half a frame, then gone.
  const Bytes frame = testsupport::encodeFrame(op::binary, std::string(1000, 'z'));
  ASSERT_FALSE(peer->sendRaw(std::span(frame).first(500)));
  peer->close();
  const EchoLog log = await(result);
  EXPECT_TRUE(log.readError);
  // A stream that breaks off is a transport failure and not a breach of the protocol, so it must
  // not be reported as one.
  EXPECT_NE(log.readError, websocket::error::protocol_error);
  EXPECT_TRUE(log.messages.empty());
}

}  // namespace
