#include "peer/bridge.hpp"

#include "peer/command.hpp"
#include "peer/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace peer {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t chunkSize = std::size_t{256} * 1024;
constexpr std::ptrdiff_t readAhead = 4;  // chunks of standard input read before they are asked for

bool isEnd(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected;
}

}  // namespace

// ---- TCP ----

asio::awaitable<boost::system::result<std::size_t>> TcpLocal::readSome(asio::mutable_buffer b) {
  auto [ec, n] = co_await s_.async_read_some(b, nothrow);
  if (ec) co_return ec;
  co_return n;
}

asio::awaitable<error_code> TcpLocal::writeAll(asio::const_buffer b) {
  auto [ec, n] = co_await asio::async_write(s_, b, nothrow);
  co_return ec;
}

void TcpLocal::shutdownSend() {
  error_code ignored;
  s_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void TcpLocal::close() {
  error_code ignored;
  s_.close(ignored);
}

// ---- standard input and output ----

struct StdioLocal::State {
  using Chunk = asio::experimental::channel<void(error_code, std::string)>;

  State(const asio::any_io_executor& ex, int in, int out) : ex(ex), in(in), out(out), chunks(ex, readAhead + 1) {}

  asio::any_io_executor ex;
  int in;
  int out;
  Chunk chunks;                                  // used on the io thread only
  std::counting_semaphore<64> space{readAhead};  // chunks the reader may still read ahead
  std::atomic<bool> closed{false};
  bool readerStarted = false;
  std::string pending;  // the part of the last chunk not handed out yet
  std::size_t pendingAt = 0;
  bool outClosed = false;
  asio::thread_pool writer{1};
};

namespace {

// The reader thread holds the state alive (the thread's own copy of the
// pointer `st` refers to lasts as long as the loop); it posts each chunk to
// the io thread, which owns the channel.
void readLoop(const std::shared_ptr<StdioLocal::State>& st) {
  for (;;) {
    st->space.acquire();
    if (st->closed) return;
    std::string chunk(chunkSize, '\0');
    ssize_t n;
    do {
      n = ::read(st->in, chunk.data(), chunk.size());
    } while (n < 0 && errno == EINTR);
    error_code ec;
    if (n > 0) {
      chunk.resize(static_cast<std::size_t>(n));
    } else {
      chunk.clear();
      ec = n == 0 ? error_code(asio::error::eof) : error_code(errno, boost::system::system_category());
    }
    asio::post(st->ex, [st, ec, chunk = std::move(chunk)]() mutable {
      if (!st->closed) st->chunks.try_send(ec, std::move(chunk));
    });
    if (n <= 0) return;
  }
}

}  // namespace

StdioLocal::StdioLocal(const asio::any_io_executor& ex, int in, int out) : st_(std::make_shared<State>(ex, in, out)) {}

StdioLocal::~StdioLocal() {
  close();
  st_->writer.join();
}

asio::awaitable<boost::system::result<std::size_t>> StdioLocal::readSome(asio::mutable_buffer b) {
  if (!st_->readerStarted) {
    st_->readerStarted = true;
    std::thread(readLoop, st_).detach();
  }
  if (st_->pendingAt >= st_->pending.size()) {
    auto [ec, chunk] = co_await st_->chunks.async_receive(nothrow);
    if (ec) co_return ec;
    st_->space.release();
    st_->pending = std::move(chunk);
    st_->pendingAt = 0;
  }
  std::size_t n = std::min(b.size(), st_->pending.size() - st_->pendingAt);
  std::memcpy(b.data(), st_->pending.data() + st_->pendingAt, n);
  st_->pendingAt += n;
  co_return n;
}

asio::awaitable<error_code> StdioLocal::writeAll(asio::const_buffer b) {
  if (st_->outClosed) co_return asio::error::broken_pipe;
  int fd = st_->out;
  // Blocking write(2) on the writer thread; the coroutine resumes on its
  // own executor when it is done.
  co_return co_await asio::co_spawn(
      st_->writer,
      [fd, b]() -> asio::awaitable<error_code> {
        const char* p = static_cast<const char*>(b.data());
        std::size_t left = b.size();
        while (left > 0) {
          ssize_t n = ::write(fd, p, left);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) co_return error_code(errno, boost::system::system_category());
          p += n;
          left -= static_cast<std::size_t>(n);
        }
        co_return error_code();
      },
      asio::use_awaitable);
}

void StdioLocal::shutdownSend() {
  if (st_->outClosed) return;
  st_->outClosed = true;
  ::close(st_->out);
}

void StdioLocal::close() {
  st_->closed = true;
  st_->chunks.close();
  st_->space.release();  // a reader waiting for room sees `closed` and ends
  shutdownSend();
}

// ---- the bridge ----

namespace {

struct BridgeState {
  Link& link;
  Local& local;
  BridgeResult result;
  bool upDone = false;    // the local end half-closed and the marker went out
  bool downDone = false;  // the marker came in and the local end was half-closed
  bool ending = false;    // close or abort started: later errors are expected
};

void abortBoth(BridgeState& s) {
  if (s.ending) return;
  s.ending = true;
  s.link.abort();
  s.local.close();
}

asio::awaitable<void> finish(BridgeState& s) {
  if (s.ending) co_return;
  s.ending = true;
  s.result.Clean = true;
  // The relay drops the other connection of the pipe as soon as one close
  // frame reaches it, so a close that ends in EOF is the normal case.
  auto ec = co_await s.link.close();
  if (ec && !isEnd(ec)) Info("pipe close: ", ec.message());
  s.local.close();
}

asio::awaitable<void> upward(BridgeState& s) {
  std::vector<char> buf(chunkSize);
  for (;;) {
    auto r = co_await s.local.readSome(asio::buffer(buf));
    if (!r) {
      if (s.ending) co_return;
      if (r.error() != asio::error::eof) {
        Info("local read: ", r.error().message());
        abortBoth(s);
        co_return;
      }
      auto ec = co_await s.link.write(asio::const_buffer(), true);
      if (ec) {
        if (!s.ending) Info("pipe write: ", ec.message());
        abortBoth(s);
        co_return;
      }
      s.upDone = true;
      if (s.downDone) co_await finish(s);
      co_return;
    }
    auto ec = co_await s.link.write(asio::buffer(buf.data(), *r), true);
    if (ec) {
      if (!s.ending) Info("pipe write: ", ec.message());
      abortBoth(s);
      co_return;
    }
    s.result.Up += *r;
  }
}

asio::awaitable<void> downward(BridgeState& s) {
  std::vector<char> buf(chunkSize);
  std::size_t inMessage = 0;
  std::size_t filled = 0;  // bytes of the current message not yet written out
  std::string verdict;
  for (;;) {
    bool done = false;
    auto r = co_await s.link.readSome(asio::buffer(buf.data() + filled, buf.size() - filled), done);
    if (!r) {
      if (!s.ending) {
        Info("pipe ended before both sides were done: ", r.error().message());
        abortBoth(s);
      }
      co_return;
    }
    if (s.link.gotText()) {
      // Data is always binary: a text message is the other peer's word.
      if (verdict.size() < 65536) verdict.append(buf.data(), std::min<std::size_t>(*r, 65536 - verdict.size()));
      if (!done) continue;
      auto v = DecodeVerdict(verdict);
      if (v && v->Ok) {
        verdict.clear();
        continue;
      }
      s.result.Refusal = v ? v->Error : Printable(verdict);
      if (s.result.Refusal.empty()) s.result.Refusal = "the other side refused the pipe";
      abortBoth(s);
      co_return;
    }
    inMessage += *r;
    filled += *r;
    // The rest of a message is already on its way: gather it before writing,
    // so that TLS, which hands over one record (16 KiB) per read, does not
    // turn into a local write per record. A message's end is written at once.
    if (!done && filled < buf.size()) continue;
    // Bytes after our end marker arrived would be a protocol slip of the
    // other peer; they have nowhere to go.
    if (filled > 0 && !s.downDone) {
      auto ec = co_await s.local.writeAll(asio::buffer(buf.data(), filled));
      if (ec) {
        if (!s.ending && !isEnd(ec)) Info("local write: ", ec.message());
        abortBoth(s);
        co_return;
      }
      s.result.Down += filled;
    }
    filled = 0;
    if (!done) continue;
    if (inMessage == 0 && !s.downDone) {
      s.downDone = true;
      s.local.shutdownSend();
      if (s.upDone) {
        co_await finish(s);
        co_return;
      }
    }
    inMessage = 0;
  }
}

}  // namespace

asio::awaitable<BridgeResult> Bridge(Link& link, Local& local) {
  BridgeState s{link, local, {}};
  co_await (upward(s) && downward(s));
  abortBoth(s);
  co_return s.result;
}

}  // namespace peer
