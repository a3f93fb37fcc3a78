#include "server/registry.hpp"

#include "server/access.hpp"
#include "server/cluster.hpp"
#include "websocket/connection.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unordered_set>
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
  if (std::get<0>(asked)) {
    auto& claim = std::get<1>(asked);
    if (!claim) co_return std::nullopt;
    co_return Cluster::splitClaim(*claim).first;
  }
  co_return nameHolder(name);
}

asio::awaitable<std::optional<std::string>> Registry::nameOwnerAsync(std::string name) const {
  if (cluster_) {
    auto asked = co_await awaitCallback<bool, std::optional<std::string>>(
        [this, &name](std::function<void(bool, std::optional<std::string>)> done) {
          cluster_->nameHolder(name, std::move(done));
        });
    if (std::get<0>(asked)) {
      auto& claim = std::get<1>(asked);
      if (!claim) co_return std::nullopt;
      co_return Cluster::splitClaim(*claim).second;
    }
  }
  // No cluster, or Redis can't be asked: this node's own claims.
  auto holder = nameHolderSession(name);
  if (!holder || !holder->who) co_return std::nullopt;
  co_return std::string(holder->who->owner());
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

namespace {
// Whether a session of `holder` keeps `who` from taking what the holder has.
bool otherUser(const Identity* who, const Identity* holder) noexcept {
  return who && holder && !who->isOperator() && who->owner() != holder->owner();
}
}  // namespace

Registry::Claimed Registry::claimName(const std::string& name, const std::shared_ptr<Session>& session) {
  Claimed claimed;
  {
    auto lock = locked();
    auto& holders = names[name];
    if (!holders.empty()) {
      if (otherUser(session->who.get(), holders.back()->who.get())) {
        claimed.refused = true;
        return claimed;
      }
      claimed.previous = holders.back();
    }
    holders.push_back(session);
  }
  if (cluster_) {
    cluster_->nameClaimed(name, session->Id,
                          session->who ? std::optional<std::string>(session->who->owner()) : std::nullopt);
  }
  return claimed;
}

std::shared_ptr<Session> Registry::nameHolderSession(std::string_view name) const {
  const std::string key(name);
  auto lock = locked();
  auto it = names.find(key);
  if (it == names.end() || it->second.empty()) return nullptr;
  return it->second.back();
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
                                    std::string_view pipeId) {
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
  opened.pipe = std::make_shared<Pipe>(pipeId, clientId, opened.target->Id);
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
                                  std::shared_ptr<websocket::Connection> conn, std::shared_ptr<Session> found,
                                  const Identity* who) {
  Attach result{Attach::Outcome::noSession, {}, {}, {}, {}, {}};
  auto lock = locked();
  result.session = found ? std::move(found) : findSessionLocked(sessionId);
  if (!result.session) return result;
  if (otherUser(who, result.session->who.get())) {
    result.outcome = Attach::Outcome::refused;
    return result;
  }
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
  if (!end || pipe.relayStarted || pipe.revoked.load(std::memory_order_relaxed)) {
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

std::vector<std::shared_ptr<Session>> Registry::userSessions() const {
  std::vector<std::shared_ptr<Session>> out;
  auto lock = locked();
  for (const auto* map : {&agentSession, &clientSession}) {
    for (const auto& [id, s] : *map) {
      if (s->who && !s->who->isOperator()) out.push_back(s);
    }
  }
  return out;
}

std::vector<std::string> Registry::endPipesOf(const std::vector<std::string>& ids) {
  std::vector<std::string> ended;
  if (ids.empty()) return ended;
  std::unordered_set<std::string_view> of(ids.begin(), ids.end());
  std::vector<std::shared_ptr<Pipe>> relaying;
  std::vector<std::shared_ptr<websocket::Connection>> waiting;
  std::vector<websocket::Stream::executor_type> strands;
  {
    auto lock = locked();
    for (const auto& [id, p] : pipes) {
      if (p->relayStarted && !p->src && !p->dst) continue;  // its relay is over
      if (!of.contains(p->Src.view()) && !of.contains(p->Dst.view())) continue;
      if (p->revoked.exchange(true)) continue;
      ended.emplace_back(p->Id.view());
      if (p->relayStarted) {
        relaying.push_back(p);
        continue;
      }
      // Not relaying: no attach completes the pair any more (nor makes a
      // first end), so a waiting end stays on its strand; it is taken from
      // the pipe and closed there.
      for (auto* end : {&p->src, &p->dst}) {
        if (!*end) continue;
        strands.push_back((*end)->get_executor());
        waiting.push_back(std::move(*end));
      }
    }
  }
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    asio::dispatch(strands[i], [c = std::move(waiting[i])] { c->close(); });
  }
  for (auto& p : relaying) {
    // A relay that has not started yet sees the mark itself when it does.
    if (auto* context = p->relayAt.load()) {
      asio::post(*context, [this, p] { closeRelay(*p); });
    }
  }
  return ended;
}

void Registry::closeRelay(Pipe& pipe) {
  std::shared_ptr<websocket::Connection> src, dst;
  {
    auto lock = locked();
    src = pipe.src;
    dst = pipe.dst;
  }
  if (src) src->close();
  if (dst) dst->close();
}

Registry::PipeState Registry::stateOf(const Pipe& pipe) {
  return PipeState{pipe.Id, pipe.Src, pipe.Dst, pipe.src != nullptr, pipe.dst != nullptr, pipe.relayStarted};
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
        ++g.pipesWaiting;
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
