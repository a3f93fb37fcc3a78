#include "server/session.hpp"

#include "util/auth.hpp"
#include "util/command_types.hpp"
#include "util/tcp_progress.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace server {

namespace {
constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);
}  // namespace

// What the writer tells the watch about the write in progress; on the
// connection's strand only.
struct Session::Watch {
  explicit Watch(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool busy = false;  // a write is in progress
  bool done = false;  // the writer has ended
  std::uint64_t acked = 0;
  std::chrono::steady_clock::time_point since;  // when the peer last acknowledged a byte
};

Session::Session(std::shared_ptr<websocket::Connection> conn, Options options)
    : Id(util::GenRandomstring(16)),
      EventEmitter(conn->get_executor()),
      options_(options),
      conn_(std::move(conn)),
      room_(conn_->get_executor(), 1) {}

std::shared_ptr<Session> NewSession(std::shared_ptr<websocket::Connection> conn, Session::Options options) {
  return std::make_shared<Session>(std::move(conn), options);
}

void Session::Start() {
  std::shared_ptr<websocket::Connection> conn;
  {
    std::lock_guard lock(writeLock);
    if (started_) return;
    started_ = true;
    conn = conn_;
  }
  if (!conn) return;
  conn->setMaxMessageSize(options_.maxMessage);
  // However the loop ends (a failed read, or an exception such as running
  // out of memory), the session ends with it.
  asio::co_spawn(conn->get_executor(), [self = shared_from_this()] { return self->readLoop(); },
                 [self = shared_from_this()](const std::exception_ptr&) { self->end(); });
}

asio::awaitable<void> Session::readLoop() {
  std::shared_ptr<websocket::Connection> conn;
  {
    std::lock_guard lock(writeLock);
    conn = conn_;
  }
  if (!conn) co_return;
  for (;;) {
    // A new command per message: a payload handed to handlers is never
    // touched by the loop again.
    auto msg = co_await conn->read();
    if (!msg) break;
    auto cmd = DecodeCommand(std::string_view(reinterpret_cast<const char*>(msg->data.data()), msg->data.size()));
    if (!cmd) break;
    // The next message waits until this request has been handled.
    if (cmd->Type == util::NewConnection) co_await EventEmitter.EmitAndWait("NewConnection", std::move(cmd->Payload));
    if (ctx_.load(std::memory_order_acquire)) break;
  }
}

bool Session::hasRoom(std::size_t bytes) const {
  // An empty queue takes any command, so one larger than the byte bound
  // still goes, alone.
  return queue_.empty() || (queue_.size() < options_.maxQueuedMessages && queuedBytes_ + bytes <= options_.maxQueuedBytes);
}

bool Session::enqueue(std::string& text, bool& startWriter) {
  if (!hasRoom(text.size())) return false;
  queuedBytes_ += text.size();
  queue_.push_back(std::move(text));
  startWriter = !writing_;
  writing_ = true;
  return true;
}

asio::awaitable<boost::system::error_code> Session::Send(Command cmd) {
  std::string text = EncodeCommand(cmd);
  bool waited = false;
  for (;;) {
    boost::system::error_code failed;
    bool queued = false, startWriter = false, wakeNext = false;
    {
      std::lock_guard lock(writeLock);
      if (waited) --waiters_;
      if (ended_ || !conn_) {
        failed = asio::error::not_connected;
      } else if (enqueue(text, startWriter)) {
        queued = true;
        // Room may be left for another waiting sender: pass the wake on.
        wakeNext = waiters_ > 0 && queue_.size() < options_.maxQueuedMessages;
      } else {
        ++waiters_;
      }
    }
    if (failed) co_return failed;
    if (queued) {
      if (wakeNext) room_.try_send(boost::system::error_code{});
      if (startWriter) spawnWriter();
      co_return boost::system::error_code{};
    }
    waited = true;
    co_await room_.async_receive(tupleAwaitable);
  }
}

boost::system::error_code Session::TrySend(const Command& cmd) {
  std::string text = EncodeCommand(cmd);
  bool startWriter = false;
  {
    std::lock_guard lock(writeLock);
    if (ended_ || !conn_) return asio::error::not_connected;
    if (!enqueue(text, startWriter)) return asio::error::no_buffer_space;
  }
  if (startWriter) spawnWriter();
  return {};
}

void Session::spawnWriter() {
  std::shared_ptr<websocket::Connection> conn;
  {
    std::lock_guard lock(writeLock);
    conn = conn_;
  }
  if (!conn) return;
  asio::co_spawn(conn->get_executor(), [self = shared_from_this()] { return self->writeLoop(); },
                 [self = shared_from_this()](const std::exception_ptr& e) {
                   if (e) self->end();  // a writer that cannot go on leaves nobody to write
                 });
}

asio::awaitable<void> Session::writeLoop() {
  std::shared_ptr<websocket::Connection> conn;
  {
    std::lock_guard lock(writeLock);
    conn = conn_;
  }
  if (!conn) co_return;
  auto watch = std::make_shared<Watch>(co_await asio::this_coro::executor);
  asio::co_spawn(watch->timer.get_executor(), watchWrites(conn, watch), [](const std::exception_ptr&) {});
  for (;;) {
    std::string text;
    bool wake = false;
    {
      std::lock_guard lock(writeLock);
      if (queue_.empty() || ended_ || !conn_) {
        writing_ = false;
        break;
      }
      text = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= text.size();
      wake = waiters_ > 0;
    }
    if (wake) room_.try_send(boost::system::error_code{});
    watch->busy = true;
    watch->since = std::chrono::steady_clock::now();
    watch->acked = util::BytesAcked(conn->stream().socket().native_handle()).value_or(0);
    auto ec = co_await conn->write(websocket::MessageType::text, std::string_view(text));
    watch->busy = false;
    if (ec) {
      // The connection cannot be written any more: the session is over, and
      // the senders still waiting are told so.
      end();
      break;
    }
  }
  watch->done = true;
  watch->timer.cancel();
}

asio::awaitable<void> Session::watchWrites(std::shared_ptr<websocket::Connection> conn, std::shared_ptr<Watch> watch) {
  using namespace std::chrono;
  auto tick = std::clamp<milliseconds>(options_.stallTimeout / 10, milliseconds(10), milliseconds(1000));
  while (!watch->done) {
    watch->timer.expires_after(tick);
    co_await watch->timer.async_wait(tupleAwaitable);
    if (watch->done || !watch->busy) continue;
    auto now = steady_clock::now();
    auto acked = util::BytesAcked(conn->stream().socket().native_handle());
    if (acked && *acked != watch->acked) {
      watch->acked = *acked;
      watch->since = now;
    } else if (now - watch->since >= options_.stallTimeout) {
      // Not one byte taken by the peer for the whole time: the write fails
      // on the closed connection and the session ends.
      conn->close();
      break;
    }
  }
}

void Session::end() {
  std::shared_ptr<websocket::Connection> conn;
  {
    std::lock_guard lock(writeLock);
    ended_ = true;
    std::deque<std::string>().swap(queue_);
    queuedBytes_ = 0;
    conn = std::move(conn_);
  }
  room_.close();
  if (conn) asio::dispatch(conn->get_executor(), [conn] { conn->close(); });
}

void Session::Close() {
  std::shared_ptr<websocket::Connection> conn;
  {
    std::lock_guard lock(writeLock);
    conn = conn_;
  }
  if (conn) asio::dispatch(conn->get_executor(), [conn] { conn->close(); });
}

void Session::Stop() {
  ctx_.store(true, std::memory_order_release);
  Close();
}

bool Session::ended() const {
  std::lock_guard lock(writeLock);
  return ended_;
}

}  // namespace server
