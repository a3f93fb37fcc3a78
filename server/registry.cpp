#include "server/registry.hpp"

#include "util/check.hpp"
#include "websocket/connection.hpp"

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

}  // namespace

void Registry::registerSession(Role role, const std::shared_ptr<Session>& session) {
  Locked lock(*this);
  if (role == Role::agent) {
    registerEntry(agentSession, session);
  } else {
    registerEntry(clientSession, session);
  }
}

std::shared_ptr<Session> Registry::findSession(std::string_view sessionId) const {
  Locked lock(*this);
  return findSessionLocked(sessionId);
}

std::shared_ptr<Session> Registry::findSessionLocked(std::string_view sessionId) const {
  if (auto it = clientSession.find(sessionId); it != clientSession.end()) return it->second;
  if (auto it = agentSession.find(sessionId); it != agentSession.end()) return it->second;
  return nullptr;
}

void Registry::claimName(const std::string& name, const std::shared_ptr<Session>& session) {
  {
    Locked lock(*this);
    names[name].push_back(session);
  }
  if (afterClaim) afterClaim(name, session);
}

bool Registry::releaseName(const std::string& name, const Session* session) {
  std::shared_ptr<Session> gone;  // dropped after the lock is released
  {
    Locked lock(*this);
    auto it = names.find(name);
    if (it == names.end()) return false;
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
  return gone != nullptr;
}

std::optional<std::string> Registry::nameHolder(std::string_view name) const {
  Locked lock(*this);
  auto it = names.find(std::string(name));
  if (it == names.end() || it->second.empty()) return std::nullopt;
  return it->second.back()->Id;
}

void Registry::registerPipe(const std::shared_ptr<Pipe>& pipe) {
  Locked lock(*this);
  registerEntry(pipes, pipe);
}

Registry::Opened Registry::openPipe(std::string_view clientId, std::string_view target, bool named,
                                    std::string_view pipeId, boost::asio::io_context* deadlineContext) {
  Opened opened;
  const std::string name(named ? target : std::string_view());  // the names' key, made before the lock
  Locked lock(*this);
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
  Locked lock(*this);
  auto it = pipes.find(pipe.Id.view());
  if (it == pipes.end() || it->second.get() != &pipe) return;
  gone = std::move(it->second);
  pipes.erase(it);
}

Registry::Attach Registry::attach(std::string_view pipeId, std::string_view sessionId,
                                  std::shared_ptr<websocket::Connection> conn, std::shared_ptr<Session> found) {
  Attach result{Attach::Outcome::noSession, {}, {}, {}, {}, {}};
  Locked lock(*this);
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
    FERRY_ASSERT(pipe.startsRelay.load(std::memory_order_relaxed) == nullptr);  // once per pipe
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
  Locked lock(*this);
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
    Locked lock(*this);
    src = std::move(pipe.src);
    dst = std::move(pipe.dst);
  }
}

Registry::Abandoned Registry::abandon(Pipe& pipe) {
  Abandoned abandoned;
  Locked lock(*this);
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
  Locked lock(*this);
  auto it = pipes.find(pipeId);
  if (it == pipes.end()) return std::nullopt;
  return stateOf(*it->second);
}

std::vector<Registry::PipeState> Registry::pipeStates() const {
  Locked lock(*this);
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
    Locked lock(*this);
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
