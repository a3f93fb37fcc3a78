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

// Removes `entry` from `map` if it is still the one under its id. A map
// that has lost most of its entries gives its buckets back: the work is the
// size it kept, paid for by the three times as many removals before it.
template <class Map>
void shrink(Map& map) {
  if (map.bucket_count() > 1024 && map.bucket_count() > 4 * map.size()) map.rehash(0);
}

// Ended entries whose time is up that one call forgets at most.
constexpr std::size_t kForgetBatch = 64;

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
    Forgotten gone;
    auto lock = locked();
    forgetDue(gone);
    registerEntry(role == Role::agent ? agentSession : clientSession, session);
  }
  // Open from here until it ends (at once, if it has ended already).
  metrics::local().sessionsOpen[role == Role::agent ? metrics::agent : metrics::client].add(1);
  // The role is in the code, not in the hook, which so holds two pointers
  // and nothing on the heap.
  if (role == Role::agent) {
    session->OnEnded([this, s = session.get()] { sessionEnded(Role::agent, *s); });
  } else {
    session->OnEnded([this, s = session.get()] { sessionEnded(Role::client, *s); });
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

void Registry::sessionEnded(Role role, const Session& session) {
  metrics::local().sessionsOpen[role == Role::agent ? metrics::agent : metrics::client].add(-1);
  std::shared_ptr<Session> whole;  // let go after the lock
  Forgotten gone;
  auto lock = locked();
  auto& map = role == Role::agent ? agentSession : clientSession;
  auto it = map.find(std::string_view(session.Id));
  if (it == map.end() || it->second.get() != &session) return;  // replaced under its id meanwhile
  whole = std::move(it->second);
  map.erase(it);
  shrink(map);
  // Its id is kept for a while (an id too long to keep is forgotten at once).
  if (session.Id.size() <= InlineId::capacity) {
    ended_.push_back(Ended{retention_.now(), InlineId(session.Id), nullptr});
    std::string_view key = ended_.back().id.view();
    endedSessions.erase(key);  // an older entry of the same id: this one is newer
    endedSessions.insert(key);
  }
  forgetDue(gone);
}

void Registry::forgetDue(Forgotten& gone) {
  if (ended_.empty()) return;
  auto cut = retention_.now() - retention_.window;
  std::size_t due = 0;
  while (!ended_.empty() && (ended_.size() > retention_.max || (due < kForgetBatch && ended_.front().at <= cut))) {
    if (ended_.front().at <= cut) ++due;
    forget(ended_.front());
    gone.push_back(std::move(ended_.front()));
    ended_.pop_front();
  }
}

void Registry::forget(const Ended& e) {
  if (e.pipe) {
    // The entry's own reference is the last one: the record goes after the lock.
    auto it = pipes.find(e.pipe->Id.view());
    if (it != pipes.end() && it->second == e.pipe) pipes.erase(it);
    shrink(pipes);
    return;
  }
  // Only the key that views this entry's id is its own.
  auto it = endedSessions.find(e.id.view());
  if (it != endedSessions.end() && it->data() == e.id.view().data()) endedSessions.erase(it);
  shrink(endedSessions);
}

std::size_t Registry::endedKept() const {
  auto lock = locked();
  return ended_.size();
}

std::shared_ptr<Session> Registry::findSessionLocked(std::string_view sessionId) const {
  if (auto it = clientSession.find(sessionId); it != clientSession.end()) return it->second;
  if (auto it = agentSession.find(sessionId); it != agentSession.end()) return it->second;
  // An ended session still known stands for itself: ended, every send to it fails.
  if (endedSessions.contains(sessionId)) return std::make_shared<Session>(std::string(sessionId), Session::EndedTag{});
  return nullptr;
}

void Registry::claimName(const std::string& name, const std::shared_ptr<Session>& session) {
  {
    auto lock = locked();
    names[name].push_back(session);
  }
  if (cluster_) cluster_->nameClaimed(name, session->Id);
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
  Forgotten gone;
  auto lock = locked();
  forgetDue(gone);
  registerEntry(pipes, pipe);
  recount(*pipe);
}

Registry::Opened Registry::openPipe(std::string_view clientId, std::string_view target, bool named,
                                    std::string_view pipeId) {
  Opened opened;
  const std::string name(named ? target : std::string_view());  // the names' key, made before the lock
  Forgotten gone;
  auto lock = locked();
  forgetDue(gone);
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
  recount(*opened.pipe);
  return opened;
}

void Registry::dropPipe(Pipe& pipe) {
  std::shared_ptr<Pipe> gone;  // the last reference may go, after the lock is released
  auto lock = locked();
  auto it = pipes.find(pipe.Id.view());
  if (it == pipes.end() || it->second.get() != &pipe) return;
  gone = std::move(it->second);
  pipes.erase(it);
  pipe.ended = true;  // no longer anybody's to attach
  recount(pipe);
}

Registry::Attach Registry::attach(std::string_view pipeId, std::string_view sessionId,
                                  std::shared_ptr<websocket::Connection> conn, std::shared_ptr<Session> found) {
  Attach result{Attach::Outcome::noSession, {}, {}, {}, {}, {}};
  Forgotten gone;
  auto lock = locked();
  forgetDue(gone);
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
  pipe.attachedOnce = true;
  if (*other) {
    pipe.relayStarted = true;
    result.waiting = *other;
    pipe.startsRelay.store(result.waiting.get(), std::memory_order_release);
    result.outcome = Attach::Outcome::complete;
    result.client = findSessionLocked(pipe.Src);
  } else {
    result.outcome = Attach::Outcome::waiting;
  }
  recount(pipe);
  return result;
}

Registry::Waited Registry::waitEnded(Pipe& pipe, const std::shared_ptr<websocket::Connection>& conn) {
  std::shared_ptr<websocket::Connection> left;  // let go after the lock
  auto lock = locked();
  auto* end = pipe.src == conn ? &pipe.src : pipe.dst == conn ? &pipe.dst : nullptr;
  if (end == nullptr) return Waited::gone;
  if (pipe.relayStarted) return Waited::start;
  // Its peer hung up, or it was closed here: either way it is relayed never.
  left = std::move(*end);
  recount(pipe);
  return Waited::dropped;
}

void Registry::release(Pipe& pipe) {
  std::shared_ptr<websocket::Connection> src, dst;  // let go after the lock
  Forgotten gone;
  auto lock = locked();
  if (pipe.ended) return;
  pipe.ended = true;
  src = std::move(pipe.src);
  dst = std::move(pipe.dst);
  recount(pipe);
  // Kept for a while, if it is still the one under its id.
  if (auto it = pipes.find(pipe.Id.view()); it != pipes.end() && it->second.get() == &pipe) {
    ended_.push_back(Ended{retention_.now(), InlineId(), it->second});
    forgetDue(gone);
  }
}

void Registry::recount(Pipe& pipe) noexcept {
  using Counted = Pipe::Counted;
  Counted now = Counted::none;
  if (pipe.ended) {
    now = Counted::none;
  } else if (pipe.relayStarted) {
    now = Counted::relaying;
  } else if (pipe.src || pipe.dst || !pipe.attachedOnce) {
    // Requested and not yet attached, or one end attached; one whose end
    // came and left, with none attached, counts no more.
    now = Counted::waiting;
  }
  if (now == pipe.counted) return;
  auto& c = metrics::local();
  auto level = [&c](Counted k) -> metrics::Level* {
    return k == Counted::waiting ? &c.pipesWaiting : k == Counted::relaying ? &c.pipesRelaying : nullptr;
  };
  if (auto* was = level(pipe.counted)) was->add(-1);
  if (auto* is = level(now)) is->add(1);
  pipe.counted = now;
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

metrics::Gauges Registry::gauges() const { return metrics::levels(); }

}  // namespace server
