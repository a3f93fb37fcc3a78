#include "server/registry.hpp"

#include "server/access.hpp"
#include "util/check.hpp"
#include "websocket/connection.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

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

namespace {
// Whether a session of `holder` keeps `who` from taking what the holder has.
bool otherUser(const Identity* who, const Identity* holder) noexcept {
  return who && holder && !who->isOperator() && who->owner() != holder->owner();
}
}  // namespace

std::optional<std::string> OwnerOf(const std::shared_ptr<Session>& holder) {
  if (!holder || !holder->who) return std::nullopt;
  return std::string(holder->who->owner());
}

Registry::Claimed Registry::claimName(const std::string& name, const std::shared_ptr<Session>& session) {
  Claimed claimed;
  {
    Locked lock(*this);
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
  if (afterClaim) afterClaim(name, session);
  return claimed;
}

std::shared_ptr<Session> Registry::nameHolderSession(std::string_view name) const {
  const std::string key(name);
  Locked lock(*this);
  auto it = names.find(key);
  if (it == names.end() || it->second.empty()) return nullptr;
  return it->second.back();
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
                                  std::shared_ptr<websocket::Connection> conn, std::shared_ptr<Session> found,
                                  const Identity* who) {
  Attach result{Attach::Outcome::noSession, {}, {}, {}, {}, {}};
  Locked lock(*this);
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
  if (!end || pipe.relayStarted || pipe.ended || pipe.revoked.load(std::memory_order_relaxed)) {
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

std::vector<std::shared_ptr<Session>> Registry::userSessions() const {
  std::vector<std::shared_ptr<Session>> out;
  Locked lock(*this);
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
    Locked lock(*this);
    for (const auto& [id, p] : pipes) {
      if (p->ended || (p->relayStarted && !p->src && !p->dst)) continue;  // over already
      if (!of.contains(p->Src.view()) && !of.contains(p->Dst.view())) continue;
      if (p->revoked.exchange(true)) continue;
      ended.emplace_back(p->Id.view());
      if (p->relayStarted) {
        relaying.push_back(p);
        continue;
      }
      // Not relaying: no attach completes the pair any more (nor makes a
      // first end), so a waiting end stays on its strand; it is taken from
      // the pipe and closed there. Its attach deadline finds it ended.
      p->ended = true;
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
    Locked lock(*this);
    src = pipe.src;
    dst = pipe.dst;
  }
  if (src) src->close();
  if (dst) dst->close();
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
