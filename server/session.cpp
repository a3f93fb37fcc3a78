#include "server/session.hpp"

#include "server/metrics.hpp"

#include "util/auth.hpp"
#include "util/command_types.hpp"
#include "util/tcp_progress.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace server {

namespace {
constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);
}  // namespace

Session::Session(std::shared_ptr<websocket::Connection> conn, Options options)
    : Id(options.idPrefix + util::GenRandomstring(16 - std::min<std::size_t>(options.idPrefix.size(), 16))),
      EventEmitter(conn->get_executor()),
      options_(options),
      conn_(std::move(conn)),
      room_(conn_->get_executor(), 1),
      stall_(conn_->get_executor()) {}

// A remote session has no connection, so nothing of it ever waits or fires:
// its emitter, wake channel and stall timer are never used.
Session::Session(std::string id, std::function<void(std::string text)> remote)
    : Id(std::move(id)),
      EventEmitter(asio::system_executor()),
      started_(true),
      room_(asio::system_executor(), 1),
      stall_(asio::system_executor()),
      remote_(std::move(remote)) {}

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
    if (!msg) {
      // The peer learns why before the connection ends.
      if (msg.error() == websocket::error::message_too_big) co_await conn->writeClose(1009, "message too big");
      break;
    }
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
  if (remote_) {
    // Another node's session: the command goes there at once.
    remote_(std::move(text));
    co_return boost::system::error_code{};
  }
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

boost::system::error_code Session::TrySend(const Command& cmd) { return SendText(EncodeCommand(cmd)); }

boost::system::error_code Session::SendText(std::string text) {
  if (remote_) {
    remote_(std::move(text));
    return {};
  }
  bool startWriter = false;
  {
    std::lock_guard lock(writeLock);
    if (ended_ || !conn_) return asio::error::not_connected;
    if (!enqueue(text, startWriter)) {
      metrics::local().sendQueueOverflows.add();
      return asio::error::no_buffer_space;
    }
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
    watchWrite();
    writing_conn_ = conn;
    auto ec = co_await conn->write(websocket::MessageType::text, std::string_view(text));
    writing_conn_.reset();
    if (ec) {
      // The connection cannot be written any more: the session is over, and
      // the senders still waiting are told so.
      end();
      break;
    }
  }
}

void Session::watchWrite() {
  progressAt_ = std::chrono::steady_clock::now();
  ackedKnown_ = false;  // read at the first round, not on every write
  if (stallArmed_) return;
  stallArmed_ = true;
  auto tick = std::clamp<std::chrono::milliseconds>(options_.stallTimeout / 10, std::chrono::milliseconds(10),
                                                    std::chrono::milliseconds(1000));
  stall_.expires_after(tick);
  stall_.async_wait([weak = weak_from_this()](const boost::system::error_code&) {
    if (auto self = weak.lock()) self->checkWrite();
  });
}

void Session::checkWrite() {
  stallArmed_ = false;
  auto conn = writing_conn_;
  if (!conn) return;  // no write in progress: the watch rests until the next one
  auto acked = util::BytesAcked(conn->stream().socket().native_handle());
  auto now = std::chrono::steady_clock::now();
  if (acked && (!ackedKnown_ || *acked != acked_)) {
    if (ackedKnown_) progressAt_ = now;  // the peer took bytes since the last round
    acked_ = *acked;
    ackedKnown_ = true;
  } else if (now - progressAt_ >= options_.stallTimeout) {
    // Not one byte taken by the peer for the whole time: the write fails on
    // the closed connection and the session ends.
    conn->close();
    return;
  }
  // Re-armed for the write in progress; watchWrite keeps its start time.
  auto start = progressAt_;
  auto known = ackedKnown_;
  watchWrite();
  progressAt_ = start;
  ackedKnown_ = known;
}

void Session::end() {
  // What hangs on the end (an agent's name) goes first, so whoever sees the
  // session ended never finds it still holding a name; a hook set meanwhile
  // runs below.
  std::function<void()> first;
  {
    std::lock_guard lock(writeLock);
    first = std::exchange(onEnd_, nullptr);
  }
  if (first) first();

  std::shared_ptr<websocket::Connection> conn;
  std::function<void()> hook;
  std::function<void()> onEnd;
  {
    std::lock_guard lock(writeLock);
    if (!ended_) hook = std::move(onEnded_);
    ended_ = true;
    std::deque<std::string>().swap(queue_);
    queuedBytes_ = 0;
    conn = std::move(conn_);
    onEnd = std::move(onEnd_);
    onEnd_ = nullptr;
  }
  room_.close();
  if (conn) asio::dispatch(conn->get_executor(), [conn] { conn->close(); });
  if (onEnd) onEnd();
  if (hook) hook();
}

void Session::OnEnded(std::function<void()> hook) {
  {
    std::lock_guard lock(writeLock);
    if (!ended_) {
      onEnded_ = std::move(hook);
      return;
    }
  }
  hook();
}

void Session::OnEnd(std::function<void()> f) {
  {
    std::lock_guard lock(writeLock);
    if (!ended_) {
      onEnd_ = std::move(f);
      return;
    }
  }
  if (f) f();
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
