#include "server/session.hpp"

#include "server/metrics.hpp"
#include "server/pipe.hpp"

#include "util/auth.hpp"
#include "util/command_types.hpp"
#include "util/tcp_progress.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

Session::Session(std::shared_ptr<websocket::Connection> conn, const Options& options)
    : Id(options.idPrefix + util::GenRandomstring(16 - std::min<std::size_t>(options.idPrefix.size(), 16))),
      EventEmitter(conn->get_executor()),
      options_(options),
      conn_(std::move(conn)) {}

// A remote session has no connection, so nothing of it ever waits or fires:
// its emitter is never used, and it never makes a wake channel or a stall
// timer.
Session::Session(std::string id, std::function<void(std::string text)> remote)
    : Id(std::move(id)), EventEmitter(asio::system_executor()), started_(true),
      remote_(remote ? std::make_unique<const std::function<void(std::string)>>(std::move(remote)) : nullptr) {}

Session::Session(std::string id, EndedTag)
    : Id(std::move(id)), EventEmitter(asio::system_executor()), ended_(true), started_(true) {}

std::shared_ptr<Session> NewSession(std::shared_ptr<websocket::Connection> conn, const Session::Options& options) {
  return std::make_shared<Session>(std::move(conn), options);
}

void Session::Start() {
  std::shared_ptr<websocket::Connection> conn;
  bool startWriter = false;
  {
    util::LockGuard lock(writeLock);
    if (started_) return;
    started_ = true;
    conn = conn_;
    // What was queued before the start goes out now.
    startWriter = queued() > 0 && !writing_;
    if (startWriter) writing_ = true;
  }
  if (!conn) return;
  if (startWriter) spawnWriter();
  conn->setMaxMessageSize(options_.maxMessage);
  startReading(std::move(conn), false);
}

// However the loop ends (a failed read, or an exception such as running out
// of memory), the session ends with it, unless it ended because nothing was
// left to read: then the session waits for its next byte with no coroutine
// at all (waitIdle), and the loop is started again when it comes. Commands
// are rare on a session; a session idle for hours so holds its socket's wait
// alone, not the frames of a suspended loop.
void Session::startReading(std::shared_ptr<websocket::Connection> conn, bool readable) {
  auto self = shared_from_this();
  const auto executor = conn->get_executor();
  try {
    asio::co_spawn(
        executor,
        [self, conn = std::move(conn), readable]() mutable { return self->readLoop(std::move(conn), readable); },
        [self](const std::exception_ptr& e, bool idle) {
          if (!e && idle) {
            self->waitIdle();
          } else {
            self->end();
          }
        });
  } catch (...) {
    end();  // no memory for the loop: nobody would read
  }
}

void Session::waitIdle() {
  std::shared_ptr<websocket::Connection> conn;
  {
    util::LockGuard lock(writeLock);
    conn = conn_;
  }
  if (!conn) return;  // ended meanwhile (its writer failed): nothing more to read
  try {
    // The handler holds the session, and runs on the connection's strand.
    conn->waitReadable([self = shared_from_this()](const boost::system::error_code& ec, std::size_t /*n*/) {
      std::shared_ptr<websocket::Connection> conn;
      if (!ec && !self->ctx_.load(std::memory_order_acquire)) {
        util::LockGuard lock(self->writeLock);
        conn = self->conn_;
      }
      // Stopped while the byte was on its way: nothing more is read.
      if (!conn) {
        self->end();
        return;
      }
      self->startReading(std::move(conn), true);  // the wait took the first byte
    });
  } catch (...) {
    end();
  }
}

// Returns true when the connection has nothing to read yet (the caller waits
// for it), false when the session is over.
asio::awaitable<bool> Session::readLoop(std::shared_ptr<websocket::Connection> conn, bool readable) {
  for (;;) {
    // A new command per message: a payload handed to handlers is never
    // touched by the loop again.
    auto msg = co_await conn->readUnlessIdle(std::exchange(readable, false));
    if (!msg && msg.error() == websocket::error::idle) co_return true;
    if (!msg) {
      // The peer learns why before the connection ends.
      if (msg.error() == websocket::error::message_too_big) co_await conn->writeClose(1009, "message too big");
      break;
    }
    if (auto* note = conn->note()) note->bytesIn += msg->data.size();
    if (!co_await handle(std::string_view(reinterpret_cast<const char*>(msg->data.data()), msg->data.size()))) break;
    if (ctx_.load(std::memory_order_acquire)) break;
  }
  co_return false;
}

// Apart from the loop, so that what handling a command needs is held only
// while one is handled, not by every idle session's waiting loop.
// `text` is the connection's buffer, left alone until the loop reads again.
asio::awaitable<bool> Session::handle(std::string_view text) {
  auto cmd = DecodeCommand(text);
  if (!cmd) co_return false;
  // The next message waits until this request has been handled.
  if (cmd->Type == util::NewConnection) co_await EventEmitter.EmitAndWait("NewConnection", std::move(cmd->Payload));
  co_return true;
}

bool Session::hasRoom(std::size_t bytes) const {
  // An empty queue takes any command, so one larger than the byte bound
  // still goes, alone.
  return queued() == 0 || (queued() < options_.maxQueuedMessages && queuedBytes_ + bytes <= options_.maxQueuedBytes);
}

bool Session::enqueue(std::string& text, bool& startWriter) {
  if (!hasRoom(text.size())) return false;
  queuedBytes_ += text.size();
  queue_.push_back(std::move(text));
  // Before the start the writer waits: a session's first commands leave
  // only once its handler has set everything up.
  startWriter = started_ && !writing_;
  if (startWriter) writing_ = true;
  return true;
}

asio::awaitable<boost::system::error_code> Session::Send(Command cmd) {
  std::string text = EncodeCommand(cmd);
  if (remote_) {
    // Another node's session: the command goes there at once.
    (*remote_)(std::move(text));
    co_return boost::system::error_code{};
  }
  bool waited = false;
  for (;;) {
    boost::system::error_code failed;
    bool queued = false, startWriter = false, wakeNext = false;
    RoomChannel* room = nullptr;
    {
      util::LockGuard lock(writeLock);
      if (waited) --waiters_;
      if (ended_ || !conn_) {
        failed = asio::error::not_connected;
      } else if (enqueue(text, startWriter)) {
        queued = true;
        // Room may be left for another waiting sender: pass the wake on.
        wakeNext = waiters_ > 0 && this->queued() < options_.maxQueuedMessages;
      } else {
        ++waiters_;
        if (!room_) room_ = std::make_unique<RoomChannel>(EventEmitter.executor(), 1);
      }
      room = room_.get();  // once made, it lives as long as the session
    }
    if (failed) co_return failed;
    if (queued) {
      if (wakeNext) room->try_send(boost::system::error_code{});
      if (startWriter) spawnWriter();
      co_return boost::system::error_code{};
    }
    waited = true;
    co_await room->async_receive(tupleAwaitable);
  }
}

boost::system::error_code Session::TrySend(const Command& cmd) { return SendText(EncodeCommand(cmd)); }

boost::system::error_code Session::SendText(std::string text) {
  if (remote_) {
    (*remote_)(std::move(text));
    return {};
  }
  bool startWriter = false;
  {
    util::LockGuard lock(writeLock);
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
    util::LockGuard lock(writeLock);
    conn = conn_;
  }
  if (!conn) return;
  asio::co_spawn(
      conn->get_executor(), [self = shared_from_this()] { return self->writeLoop(); },
      [self = shared_from_this()](const std::exception_ptr& e) {
        if (e) self->end();  // a writer that cannot go on leaves nobody to write
      });
}

asio::awaitable<void> Session::writeLoop() {
  std::shared_ptr<websocket::Connection> conn;
  {
    util::LockGuard lock(writeLock);
    conn = conn_;
  }
  if (!conn) co_return;
  for (;;) {
    std::string text;
    RoomChannel* wake = nullptr;
    {
      util::LockGuard lock(writeLock);
      if (queued() == 0 || ended_ || !conn_) {
        writing_ = false;
        break;
      }
      text = popFront();
      if (waiters_ > 0) wake = room_.get();  // a waiter made it
    }
    if (wake) wake->try_send(boost::system::error_code{});
    watchWrite(conn);
    auto ec = co_await conn->write(websocket::MessageType::text, std::string_view(text));
    stall_->writing.reset();
    if (auto* note = conn->note(); note && !ec) note->bytesOut += text.size();
    if (ec) {
      // The connection cannot be written any more: the session is over, and
      // the senders still waiting are told so.
      end();
      break;
    }
  }
}

std::string Session::popFront() {
  std::string text = std::move(queue_[head_++]);
  queuedBytes_ -= text.size();
  if (head_ == queue_.size()) {
    // Drained: the queue gives its memory back, so an idle session holds
    // none (commands are few; a burst reuses the storage until it drains).
    std::vector<std::string>().swap(queue_);
    head_ = 0;
  } else if (head_ >= 64 && head_ * 2 >= queue_.size()) {
    // A queue that never drains: drop the taken front so it stays bounded.
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return text;
}

void Session::watchWrite(const std::shared_ptr<websocket::Connection>& conn) {
  bool rest = !stall_;
  if (rest) stall_ = std::make_unique<StallWatch>(conn->get_executor());
  stall_->writing = conn;
  stall_->progressAt = std::chrono::steady_clock::now();
  stall_->ackedKnown = false;  // read at the first round, not on every write
  if (rest) armStall();
}

void Session::armStall() {
  auto tick = std::clamp<std::chrono::milliseconds>(options_.stallTimeout / 10, std::chrono::milliseconds(10),
                                                    std::chrono::milliseconds(1000));
  stall_->timer.expires_after(tick);
  stall_->timer.async_wait([weak = weak_from_this()](const boost::system::error_code&) {
    if (auto self = weak.lock()) self->checkWrite();
  });
}

void Session::checkWrite() {
  auto& watch = *stall_;
  auto conn = watch.writing;
  if (!conn) {
    // No write in progress: the watch rests until the next one.
    stall_.reset();
    return;
  }
  auto acked = util::BytesAcked(conn->stream().socket().native_handle());
  auto now = std::chrono::steady_clock::now();
  if (acked && (!watch.ackedKnown || *acked != watch.acked)) {
    if (watch.ackedKnown) watch.progressAt = now;  // the peer took bytes since the last round
    watch.acked = *acked;
    watch.ackedKnown = true;
  } else if (now - watch.progressAt >= options_.stallTimeout) {
    // Not one byte taken by the peer for the whole time: the write fails on
    // the closed connection and the session ends; the round after it lets
    // the watch go.
    conn->close();
  }
  armStall();
}

void Session::end() {
  // The hooks go first, outside the lock, each once. The session counts as
  // ended in the same step that finds none left, so a hook added meanwhile
  // still runs here and one added after runs at once (OnEnd).
  std::shared_ptr<websocket::Connection> conn;
  RoomChannel* room = nullptr;
  for (;;) {
    std::vector<std::function<void()>> hooks;
    {
      util::LockGuard lock(writeLock);
      if (endHooks_.empty()) {
        ended_ = true;
        std::vector<std::string>().swap(queue_);
        head_ = 0;
        queuedBytes_ = 0;
        conn = std::move(conn_);
        room = room_.get();
        break;
      }
      hooks.swap(endHooks_);
    }
    for (auto& hook : hooks) hook();
  }
  if (room) room->close();
  if (conn) asio::dispatch(conn->get_executor(), [conn] { conn->close(); });
}

void Session::OnEnd(std::function<void()> hook) {
  if (!hook) return;
  {
    util::LockGuard lock(writeLock);
    if (!ended_) {
      endHooks_.push_back(std::move(hook));
      return;
    }
  }
  hook();
}

void Session::addPipe(std::shared_ptr<Pipe> pipe) {
  util::LockGuard lock(writeLock);
  if (!pipes_) pipes_ = std::make_unique<Pipes>();
  pipes_->list.push_back(std::move(pipe));
  if (pipes_->list.size() >= pipes_->foldAt) {
    Traffic t;
    foldEnded(t);
    pipes_->foldAt = std::max<std::size_t>(4, 2 * pipes_->list.size());
  }
}

Session::Traffic Session::traffic() const {
  Traffic t;
  util::LockGuard lock(writeLock);
  foldEnded(t);
  return t;
}

void Session::foldEnded(Traffic& t) const {
  if (!pipes_) return;
  auto& list = pipes_->list;
  std::size_t kept = 0;
  for (auto& p : list) {
    const bool src = p->Src == std::string_view(Id);
    // Once the pipe is over its counts are final; what is read before the
    // mark may be older.
    const bool over = p->over.load(std::memory_order_acquire);
    const std::uint64_t in = p->bytesRelayed(src ? metrics::toTarget : metrics::toClient);
    const std::uint64_t out = p->bytesRelayed(src ? metrics::toClient : metrics::toTarget);
    if (over) {
      pipes_->endedIn += in;
      pipes_->endedOut += out;
      continue;
    }
    ++t.pipes;
    t.in += in;
    t.out += out;
    if (&list[kept] != &p) list[kept] = std::move(p);
    ++kept;
  }
  list.resize(kept);
  t.in += pipes_->endedIn;
  t.out += pipes_->endedOut;
}

void Session::Close() {
  std::shared_ptr<websocket::Connection> conn;
  {
    util::LockGuard lock(writeLock);
    conn = conn_;
  }
  if (conn) asio::dispatch(conn->get_executor(), [conn] { conn->close(); });
}

void Session::CloseWith(std::uint16_t code, std::string reason) {
  std::shared_ptr<websocket::Connection> conn;
  {
    util::LockGuard lock(writeLock);
    conn = conn_;
  }
  if (!conn) return;
  asio::co_spawn(
      conn->get_executor(),
      [conn, code, reason = std::move(reason)]() -> asio::awaitable<void> {
        co_await conn->writeClose(code, reason);
        conn->close();
      },
      asio::detached);
}

void Session::Stop() {
  ctx_.store(true, std::memory_order_release);
  Close();
}

bool Session::ended() const {
  util::LockGuard lock(writeLock);
  return ended_;
}

}  // namespace server
