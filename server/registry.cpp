#include "server/registry.hpp"

#include "server/cluster.hpp"
#include "websocket/connection.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace server {

namespace {

// Stores `entry` under its own id, replacing an entry already there (the
// old key views the old entry's id, so it goes first). Call under the lock.
template <class Map, class Entry>
void registerEntry(Map& map, const std::shared_ptr<Entry>& entry) {
  map.erase(std::string_view(entry->Id));
  map.emplace(std::string_view(entry->Id), entry);
}

// Awaits an answer given to a callback: `start` gets a callback taking the
// answer, which may run at once or later on another thread (the Redis
// strand); the awaiting coroutine resumes on its own executor either way.
template <class... T, class Start>
auto awaitCallback(Start start) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(T...)>(
      [start = std::move(start)](auto handler) mutable {
        // The handler is move-only; the callback is a std::function.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        start([h](T... values) {
          auto ex = asio::get_associated_executor(*h);
          asio::dispatch(ex, [h, ... values = std::move(values)]() mutable { std::move (*h)(std::move(values)...); });
        });
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::shared_ptr<Session>> Registry::findSessionAsync(std::string id, bool liveOnly,
                                                                     std::string pipeId) const {
  co_return co_await awaitCallback<std::shared_ptr<Session>>(
      [this, &id, liveOnly, &pipeId](std::function<void(std::shared_ptr<Session>)> done) {
        findSession(id, liveOnly, std::move(done), pipeId);
      });
}

asio::awaitable<std::optional<std::string>> Registry::nameHolderAsync(std::string name) const {
  if (!cluster_) co_return nameHolder(name);
  auto asked = co_await awaitCallback<bool, std::optional<std::string>>(
      [this, &name](std::function<void(bool, std::optional<std::string>)> done) {
        cluster_->nameHolder(name, std::move(done));
      });
  if (std::get<0>(asked)) co_return std::get<1>(std::move(asked));
  co_return nameHolder(name);
}

asio::awaitable<void> Registry::registerSessionAsync(Role role, std::shared_ptr<Session> session) {
  if (!cluster_) {
    registerSession(role, session);
    co_return;
  }
  co_await awaitCallback<>(
      [this, role, &session](std::function<void()> done) { registerSession(role, session, std::move(done)); });
}

void Registry::registerSession(Role role, const std::shared_ptr<Session>& session, std::function<void()> then) {
  {
    auto lock = locked();
    registerEntry(role == Role::agent ? agentSession : clientSession, session);
  }
  if (!cluster_) {
    if (then) then();
    return;
  }
  cluster_->sessionStarted(session->Id, role == Role::agent ? Cluster::Role::agent : Cluster::Role::client,
                           std::move(then));
  session->OnEnded([weak = std::weak_ptr<Cluster>(cluster_), id = session->Id] {
    if (auto cluster = weak.lock()) cluster->sessionEnded(id);
  });
}

void Registry::findSession(std::string_view sessionId, bool liveOnly,
                           std::function<void(std::shared_ptr<Session>)> done, std::string_view endOf) const {
  auto local = findSession(sessionId);
  if (local || !cluster_ || cluster_->owns(sessionId)) return done(std::move(local));
  std::string id(sessionId);
  auto remote = [cluster = cluster_, id] {
    return std::make_shared<Session>(id, [cluster, id](std::string text) { cluster->deliver(id, std::move(text)); });
  };
  if (!endOf.empty()) {
    if (auto pipe = pipeState(endOf); pipe && (pipe->Src == sessionId || pipe->Dst == sessionId)) return done(remote());
  }
  cluster_->lookup(id, [remote, liveOnly, done = std::move(done)](Cluster::Entry e) {
    if (!e.found() || (liveOnly && e.state == Cluster::Entry::State::ended)) return done(nullptr);
    done(remote());
  });
}

std::shared_ptr<Session> Registry::findSession(std::string_view sessionId) const {
  auto lock = locked();
  return findSessionLocked(sessionId);
}

std::shared_ptr<Session> Registry::findSessionLocked(std::string_view sessionId) const {
  if (auto it = clientSession.find(sessionId); it != clientSession.end()) return it->second;
  if (auto it = agentSession.find(sessionId); it != agentSession.end()) return it->second;
  return nullptr;
}

void Registry::claimName(const std::string& name, const std::shared_ptr<Session>& session) {
  {
    auto lock = locked();
    names[name].push_back(session);
  }
  if (cluster_) cluster_->nameClaimed(name, session->Id);
  if (afterClaim) afterClaim(name, session);
}

void Registry::releaseName(const std::string& name, const Session* session) {
  std::shared_ptr<Session> gone;  // dropped after the lock is released
  {
    auto lock = locked();
    auto it = names.find(name);
    if (it == names.end()) return;
    auto& holders = it->second;
    for (auto h = holders.begin(); h != holders.end(); ++h) {
      if (h->get() == session) {
        gone = std::move(*h);
        holders.erase(h);
        break;
      }
    }
    if (holders.empty()) names.erase(it);
  }
  if (cluster_ && gone) cluster_->nameReleased(name, gone->Id);
}

std::optional<std::string> Registry::nameHolder(std::string_view name) const {
  auto lock = locked();
  auto it = names.find(std::string(name));
  if (it == names.end() || it->second.empty()) return std::nullopt;
  return it->second.back()->Id;
}

void Registry::registerPipe(const std::shared_ptr<Pipe>& pipe) {
  auto lock = locked();
  registerEntry(pipes, pipe);
}

Registry::Opened Registry::openPipe(std::string_view clientId, std::string_view target, bool named,
                                    std::string_view pipeId, boost::asio::io_context* deadlineContext) {
  Opened opened;
  const std::string name(named ? target : std::string_view());  // the names' key, made before the lock
  auto lock = locked();
  if (named) {
    auto it = names.find(name);
    if (it == names.end() || it->second.empty()) return opened;
    opened.target = it->second.back();
  } else {
    opened.target = findSessionLocked(target);
  }
  if (!opened.target) return opened;
  // The record is made here because its Dst is only known now; it is as
  // small as the map's node that is made with it.
  opened.pipe = std::make_shared<Pipe>(pipeId, clientId, opened.target->Id, deadlineContext);
  registerEntry(pipes, opened.pipe);
  return opened;
}

void Registry::dropPipe(const Pipe& pipe) {
  std::shared_ptr<Pipe> gone;  // the last reference may go, after the lock is released
  auto lock = locked();
  auto it = pipes.find(pipe.Id.view());
  if (it == pipes.end() || it->second.get() != &pipe) return;
  gone = std::move(it->second);
  pipes.erase(it);
}

Registry::Attach Registry::attach(std::string_view pipeId, std::string_view sessionId,
                                  std::shared_ptr<websocket::Connection> conn, std::shared_ptr<Session> found) {
  Attach result{Attach::Outcome::noSession, {}, {}, {}, {}, {}};
  auto lock = locked();
  result.session = found ? std::move(found) : findSessionLocked(sessionId);
  if (!result.session) return result;
  result.outcome = Attach::Outcome::notFound;
  auto it = pipes.find(pipeId);
  if (it == pipes.end()) return result;
  result.pipe = it->second;
  Pipe& pipe = *result.pipe;
  std::shared_ptr<websocket::Connection>* end = nullptr;
  std::shared_ptr<websocket::Connection>* other = nullptr;
  if (sessionId == pipe.Src) {
    end = &pipe.src;
    other = &pipe.dst;
  } else if (sessionId == pipe.Dst) {
    end = &pipe.dst;
    other = &pipe.src;
  }
  if (!end || pipe.relayStarted || pipe.ended) {
    // Neither end, or a late attach to a pipe that is relaying or ended.
    result.outcome = Attach::Outcome::notEndpoint;
    return result;
  }
  result.replaced = std::exchange(*end, std::move(conn));
  if (*other) {
    pipe.relayStarted = true;
    result.waiting = *other;
    pipe.startsRelay.store(result.waiting.get(), std::memory_order_release);
    result.outcome = Attach::Outcome::complete;
    result.client = findSessionLocked(pipe.Src);
  } else {
    result.outcome = Attach::Outcome::waiting;
  }
  return result;
}

Registry::Waited Registry::waitEnded(Pipe& pipe, const std::shared_ptr<websocket::Connection>& conn, bool hungUp) {
  auto lock = locked();
  auto* end = pipe.src == conn ? &pipe.src : pipe.dst == conn ? &pipe.dst : nullptr;
  if (end == nullptr) return Waited::gone;
  if (pipe.relayStarted) return Waited::start;
  if (!hungUp) return Waited::gone;
  end->reset();
  return Waited::dropped;
}

void Registry::release(Pipe& pipe) {
  std::shared_ptr<websocket::Connection> src, dst;
  {
    auto lock = locked();
    src = std::move(pipe.src);
    dst = std::move(pipe.dst);
  }
}

Registry::Abandoned Registry::abandon(Pipe& pipe) {
  Abandoned abandoned;
  auto lock = locked();
  if (pipe.relayStarted || pipe.ended) return abandoned;
  pipe.ended = true;
  abandoned.ended = true;
  abandoned.src = std::move(pipe.src);
  abandoned.dst = std::move(pipe.dst);
  return abandoned;
}

Registry::PipeState Registry::stateOf(const Pipe& pipe) {
  PipeState state{pipe.Id, pipe.Src, pipe.Dst};
  state.srcAttached = pipe.src != nullptr;
  state.dstAttached = pipe.dst != nullptr;
  state.relayStarted = pipe.relayStarted;
  state.ended = pipe.ended;
  return state;
}

std::optional<Registry::PipeState> Registry::pipeState(std::string_view pipeId) const {
  auto lock = locked();
  auto it = pipes.find(pipeId);
  if (it == pipes.end()) return std::nullopt;
  return stateOf(*it->second);
}

std::vector<Registry::PipeState> Registry::pipeStates() const {
  auto lock = locked();
  std::vector<PipeState> out;
  out.reserve(pipes.size());
  for (const auto& [id, pipe] : pipes) out.push_back(stateOf(*pipe));
  return out;
}

metrics::Gauges Registry::gauges() const {
  metrics::Gauges g;
  std::vector<std::shared_ptr<Session>> agents, clients;
  {
    // Only copies under the lock; each session's own lock is taken after.
    auto lock = locked();
    agents.reserve(agentSession.size());
    clients.reserve(clientSession.size());
    for (const auto& [id, s] : agentSession) agents.push_back(s);
    for (const auto& [id, s] : clientSession) clients.push_back(s);
    for (const auto& [id, p] : pipes) {
      if (!p->relayStarted) {
        g.pipesWaiting += !p->ended;
      } else if (p->src) {
        ++g.pipesRelaying;
      }
    }
  }
  for (const auto& s : agents) g.sessions[metrics::agent] += !s->ended();
  for (const auto& s : clients) g.sessions[metrics::client] += !s->ended();
  return g;
}

}  // namespace server
