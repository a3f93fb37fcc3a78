/*
 * Pairs the two WebSocket connections that name the same pipe and copies messages between them
 * until one side ends. HandlePipe files each connection under registryLock: the first is left with
 * Watch, the second marks the pair complete and stops that watch. Watch then calls start, which
 * brings both connections onto one I/O context and spawns a forward coroutine per direction. Once
 * relayStarted is set, under the lock, it stays set and the slots belong to the relay.
 */
#include "server/handlePipe.hpp"

#include "server/main.hpp"
#include "util/auth.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>


namespace server {

std::shared_ptr<Pipe> NewPipe(const std::string& src, const std::string& dst) {
  return std::make_shared<Pipe>(util::GenRandomstring(16), src, dst);
}

// Holds only `this`, so the pipe's entry in `pipes` must outlast the watch. The flags are set
// under the lock and acted on after it is released, so neither start nor close runs with
// registryLock held.
asio::awaitable<void> Pipe::Watch(std::shared_ptr<websocket::Connection> waiting, std::mutex& registryLock,
                                 asio::io_context& relayContext, websocket::RelayLimits limits) {
  const auto ec = co_await waiting->waitForHangup();
  bool startHere = false;
  bool drop = false;
  {
    std::lock_guard lock(registryLock);
    // False when a later attach by the same session took this slot; HandlePipe closes the replaced
    // connection, so this watch just ends.
    const bool attached = src == waiting || dst == waiting;
    if (attached && relayStarted) {
      // The other end completed the pair and stopped this watch.
      startHere = true;
      registryLock_ = &registryLock;
      limits_ = limits;
    } else if (attached && !ec) {
      (src == waiting ? src : dst).reset();
      drop = true;
    }
  }
  if (startHere) start(waiting, relayContext);
  else if (drop) waiting->close();
}

void Pipe::start(const std::shared_ptr<websocket::Connection>& waiting, asio::io_context& context) {
  // Both connections are unread: from here on they are driven from one
  // strand, and the forwarders never run at the same time.
  running_ = 2;
  auto other = waiting == src ? dst : src;
  // A plain io_context executor, not a strand: keeping the forwarders apart relies on that context
  // being run by a single thread.
  auto target = context.get_executor();
  auto contextOf = [](const std::shared_ptr<websocket::Connection>& c) -> asio::io_context& {
    return static_cast<asio::io_context&>(asio::query(c->get_executor(), asio::execution::context));
  };
  // A TLS end's own context replaces the one offered; the waiting end is asked first, so with two
  // TLS ends its context decides.
  if (waiting->stream().isTls()) target = contextOf(waiting).get_executor();
  else if (other->stream().isTls()) target = contextOf(other).get_executor();
  if (&contextOf(waiting) != &target.context()) waiting->moveTo(target);
  // The other end is moved on its own strand, where its attach has run.
  asio::dispatch(other->get_executor(), [self = shared_from_this(), other, target] {
    if (&static_cast<asio::io_context&>(asio::query(other->get_executor(), asio::execution::context)) !=
        &target.context())
      other->moveTo(target);
    // Spawned only once both ends are on the target, since each forwarder uses both connections.
    // The captured self keeps the pipe alive meanwhile.
    asio::co_spawn(target, [self] { return self->forward(self->src, self->dst); }, asio::detached);
    asio::co_spawn(target, [self] { return self->forward(self->dst, self->src); }, asio::detached);
  });
}

asio::awaitable<void> Pipe::forward(std::shared_ptr<websocket::Connection> from,
                                    std::shared_ptr<websocket::Connection> to) {
  try {
    co_await websocket::relay(*from, *to, limits_);
  } catch (const std::exception&) {
  }
  if (!stopped_) {
    stopped_ = true;
    src->close();
    dst->close();
  }
  // The count goes 2, 1, 0, so the slots are emptied once, by the last forwarder to finish.
  if (--running_ == 0) {
    std::lock_guard lock(*registryLock_);
    src.reset();
    dst.reset();
  }
}

// Takes registryLock itself, a non-recursive mutex, so callers must not hold it. The returned
// shared_ptr keeps the session usable after the lock is released.
std::shared_ptr<Session> Server::findSession(const std::string& sessionId) {
  std::lock_guard lock(registryLock);
  if (auto it = clientSession.find(sessionId); it != clientSession.end()) return it->second;
  if (auto it = agentSession.find(sessionId); it != agentSession.end()) return it->second;
  return nullptr;
}

namespace {
void closeOnItsStrand(const std::shared_ptr<websocket::Connection>& c) {
  if (c) asio::dispatch(c->get_executor(), [c] { c->close(); });
}
}  // namespace

void Server::HandlePipe(std::shared_ptr<websocket::Connection> conn, Request& r) {
  std::string sessionId;
  if (auto it = r.msg.find("Session"); it != r.msg.end()) sessionId = std::string(it->value());
  if (sessionId.empty()) {
    logger->Error("no session header");
    conn->close();
    return;
  }
  auto cmdSession = findSession(sessionId);
  if (!cmdSession) {
    conn->close();
    logger->Error("command session not found");
    return;
  }
  // "/ws/pipe" and one separator character come before the id, whatever
  // that character is; a shorter path carries an empty id.
  std::string pipeId = r.path.size() > 9 ? r.path.substr(9) : std::string();
  if (Config.limits.pipeMessageMax > 0) conn->setMaxMessageSize(static_cast<std::size_t>(Config.limits.pipeMessageMax));

  // Decided under the lock but acted on after it: the complete branch calls findSession, which
  // locks registryLock again and would deadlock.
  enum class Outcome { notFound, notEndpoint, waiting, complete } outcome;
  std::shared_ptr<Pipe> pipe;
  std::shared_ptr<websocket::Connection> replaced;
  std::shared_ptr<websocket::Connection> waiting;  // the other end, when this attach completes the pair
  {
    std::lock_guard lock(registryLock);
    auto it = pipes.find(pipeId);
    if (it == pipes.end()) {
      outcome = Outcome::notFound;
    } else {
      pipe = it->second;
      std::shared_ptr<websocket::Connection>* end = nullptr;
      std::shared_ptr<websocket::Connection>* other = nullptr;
      if (sessionId == pipe->Src) {
        end = &pipe->src;
        other = &pipe->dst;
      } else if (sessionId == pipe->Dst) {
        end = &pipe->dst;
        other = &pipe->src;
      }
      if (!end || pipe->relayStarted) {
        // Neither end, or a late attach to a pipe that is relaying or ended.
        outcome = Outcome::notEndpoint;
      } else {
        // A session that attaches again before its peer arrives takes over its own slot; the
        // earlier connection is closed below, outside the lock.
        replaced = std::exchange(*end, conn);
        if (*other) {
          pipe->relayStarted = true;
          waiting = *other;
          outcome = Outcome::complete;
        } else {
          outcome = Outcome::waiting;
        }
      }
    }
  }

  switch (outcome) {
    case Outcome::notFound:
      conn->close();
      logger->Error("pipe not found");
      cmdSession->Send(NewErrorResponse("pipe not found", nullptr));
      return;
    case Outcome::notEndpoint:
      cmdSession->Send(NewErrorResponse("not endpoint of current pipe", nullptr));
      conn->close();
      return;
    case Outcome::waiting: {
      closeOnItsStrand(replaced);
      websocket::RelayLimits limits;
      limits.messageMax = static_cast<std::size_t>(Config.limits.pipeMessageMax);
      limits.fragmentedMax = static_cast<std::size_t>(Config.limits.pipeFragmentedMax);
      asio::co_spawn(conn->get_executor(), pipe->Watch(conn, registryLock, relayContext(), limits), asio::detached);
      return;
    }
    case Outcome::complete:
      closeOnItsStrand(replaced);
      // The end that waited starts the relay once its watch has stopped.
      asio::dispatch(waiting->get_executor(), [waiting] { waiting->stopWaiting(); });
      // Only the client that asked for the pipe is told; if its session is gone, the relay starts
      // all the same.
      if (auto client = findSession(pipe->Src.str())) client->Send(NcmdConnectionReady(pipe->Id.str()));
      return;
  }
}

}  // namespace server
