#include "server/session.hpp"

#include "server/metrics.hpp"

#include "util/auth.hpp"
#include "util/command_types.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

namespace server {

Session::Session(std::shared_ptr<websocket::Connection> conn, Options options)
    : Id(options.idPrefix + util::GenRandomstring(16 - std::min<std::size_t>(options.idPrefix.size(), 16))),
      options_(options),
      conn_(std::move(conn)) {}

Session::Session(std::string id, std::function<void(std::string text)> remote)
    : Id(std::move(id)), started_(true), remote_(std::move(remote)) {}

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
  asio::co_spawn(conn->get_executor(), [self = shared_from_this()] { return self->readLoop(); }, asio::detached);
}

asio::awaitable<void> Session::readLoop() {
  std::shared_ptr<websocket::Connection> conn;
  {
    std::lock_guard lock(writeLock);
    conn = conn_;
  }
  if (conn) {
    try {
      for (;;) {
        // A new command per message: a payload handed to handlers is never
        // touched by the loop again.
        auto msg = co_await conn->read();
        if (!msg) {
          // The peer learns why before the connection ends.
          if (msg.error() == websocket::error::message_too_big) co_await conn->writeClose(1009, "message too big");
          break;
        }
        auto cmd = DecodeCommand(
            std::string_view(reinterpret_cast<const char*>(msg->data.data()), msg->data.size()));
        if (!cmd) break;
        if (cmd->Type == util::NewConnection) Emit("NewConnection", std::move(cmd->Payload));
        if (ctx_.load(std::memory_order_acquire)) break;
      }
    } catch (const std::exception&) {
      // Out of memory or similar: the session ends like on a failed read.
    }
  }
  end();
}

boost::system::error_code Session::Send(const Command& cmd) { return SendText(EncodeCommand(cmd)); }

boost::system::error_code Session::SendText(std::string text) {
  if (remote_) {
    remote_(std::move(text));
    return {};
  }
  bool spawnWriter = false;
  std::shared_ptr<websocket::Connection> writerConn;
  {
    std::lock_guard lock(writeLock);
    if (ended_ || !conn_) return asio::error::not_connected;
    bool overflow = queue_.size() >= options_.maxQueuedMessages ||
                    (!queue_.empty() && queuedBytes_ + text.size() > options_.maxQueuedBytes);
    if (!overflow) {
      queuedBytes_ += text.size();
      queue_.push_back(std::move(text));
      if (!writing_) writing_ = spawnWriter = true;
      if (spawnWriter) writerConn = conn_;
    }
    if (overflow) {
      metrics::local().sendQueueOverflows.add();
      // A peer that does not read must not pin memory: drop it.
      auto conn = conn_;
      asio::dispatch(conn->get_executor(), [conn] { conn->close(); });
      return asio::error::no_buffer_space;
    }
  }
  if (spawnWriter) {
    asio::co_spawn(writerConn->get_executor(), [self = shared_from_this()] { return self->writeLoop(); },
                   asio::detached);
  }
  return {};
}

asio::awaitable<void> Session::writeLoop() {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  try {
    for (;;) {
      std::string text;
      std::shared_ptr<websocket::Connection> conn;
      {
        std::lock_guard lock(writeLock);
        if (queue_.empty() || ended_ || !conn_) {
          writing_ = false;
          co_return;
        }
        text = std::move(queue_.front());
        queue_.erase(queue_.begin());
        queuedBytes_ -= text.size();
        conn = conn_;
      }
      // A write that makes no progress for too long closes the connection.
      auto done = std::make_shared<bool>(false);
      timer.expires_after(options_.writeTimeout);
      timer.async_wait([done, weak = std::weak_ptr<websocket::Connection>(conn)](const boost::system::error_code& ec) {
        if (ec || *done) return;
        if (auto c = weak.lock()) c->close();
      });
      auto ec = co_await conn->write(websocket::MessageType::text, std::string_view(text));
      *done = true;
      timer.cancel();
      if (ec) {
        std::lock_guard lock(writeLock);
        queue_.clear();
        queuedBytes_ = 0;
        writing_ = false;
        co_return;
      }
    }
  } catch (const std::exception&) {
    std::lock_guard lock(writeLock);
    writing_ = false;
  }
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
    std::vector<std::string>().swap(queue_);
    queuedBytes_ = 0;
    conn = std::move(conn_);
    onEnd = std::move(onEnd_);
    onEnd_ = nullptr;
  }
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
