#include "server/registry.hpp"

#include "server/access.hpp"
#include "server/metrics.hpp"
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
  map.try_emplace(std::string_view(entry->Id), entry);
}

// Ended entries whose time is up that one call forgets at most.
constexpr std::size_t kForgetBatch = 64;

}  // namespace

Registry::~Registry() {
  Locked lock(*this);
  auto& c = metrics::local();
  c.sessionsOpen[metrics::agent].add(-static_cast<std::int64_t>(agentSession.size()));
  c.sessionsOpen[metrics::client].add(-static_cast<std::int64_t>(clientSession.size()));
  for (auto& [id, pipe] : pipes) {
    pipe->ended = true;
    recount(*pipe);
  }
}

void Registry::setRetention(Retention retention) {
  Locked lock(*this);
  retention_ = std::move(retention);
  ended_.setBound(retention_.max + 1);  // one more: an entry is forgotten after the next one comes
}

void Registry::registerSession(Role role, const std::shared_ptr<Session>& session) {
  {
    Forgotten gone;
    Locked lock(*this);
    forgetDue(gone);
    auto tag = static_cast<std::uint8_t>(role);
    if (role == Role::agent) {
      registerListed(agentSession, sessionOrder_, session, tag);
    } else {
      registerListed(clientSession, sessionOrder_, session, tag);
    }
  }
  // Open from here until it ends (at once, if it has ended already). The
  // role is in the code, not in the hook, which so holds two pointers and
  // nothing on the heap.
  metrics::local().sessionsOpen[index(role)].add(1);
  if (role == Role::agent) {
    session->OnEnd([this, s = session.get()] { sessionEnded(Role::agent, *s); });
  } else {
    session->OnEnd([this, s = session.get()] { sessionEnded(Role::client, *s); });
  }
}

void Registry::sessionEnded(Role role, const Session& session) {
  metrics::local().sessionsOpen[index(role)].add(-1);
  std::shared_ptr<Session> whole;  // let go after the lock
  Forgotten gone;
  Locked lock(*this);
  auto& map = role == Role::agent ? agentSession : clientSession;
  auto it = map.find(std::string_view(session.Id));
  if (it == map.end() || it->second.get() != &session) return;  // replaced under its id meanwhile
  whole = std::move(it->second);
  map.erase(it);  // a map that has lost most of its entries gives its buckets back
  sessionOrder_.remove(session.listSeq);
  // Its id is kept for a while (an id too long to keep is forgotten at once).
  static_assert(util::FlatIdTable::kMaxKey >= InlineId::capacity);
  if (session.Id.size() <= InlineId::capacity) {
    // An older entry of the same id now stands for nothing: this one is newer.
    endedSessions.assign(session.Id, static_cast<std::uint32_t>(endedNext_), &gone.blocks);
    pushEnded(Ended{retention_.now(), InlineId(session.Id), nullptr});
  }
  forgetDue(gone);
}

void Registry::forgetDue(Forgotten& gone) {
  if (ended_.empty()) return;
  auto cut = retention_.now() - retention_.window;
  std::size_t due = 0;
  while (!ended_.empty() && (ended_.size() > retention_.max || (due < kForgetBatch && ended_.front().at <= cut))) {
    if (ended_.front().at <= cut) ++due;
    const std::uint64_t seq = endedNext_ - ended_.size();
    Ended e = ended_.pop_front(&gone.blocks);
    forget(e, seq, gone);
  }
}

void Registry::pushEnded(Ended e) {
  ended_.push_back(std::move(e));
  ++endedNext_;
}

void Registry::forget(Ended& e, std::uint64_t seq, Forgotten& gone) {
  if (e.pipe) {
    // The entry's own reference is the last one: the record goes after the lock.
    auto it = pipes.find(e.pipe->Id.view());
    if (it != pipes.end() && it->second == e.pipe) {
      pipes.erase(it);
      pipeOrder_.remove(e.pipe->listSeq);
    }
    gone.pipes.push_back(std::move(e.pipe));
    return;
  }
  // The id is forgotten with its newest entry only.
  if (endedSessions.find(e.id.view()) == static_cast<std::uint32_t>(seq))
    endedSessions.erase(e.id.view(), &gone.blocks);
}

void Registry::keepEnded(Pipe& pipe, Forgotten& gone) {
  if (auto it = pipes.find(pipe.Id.view()); it != pipes.end() && it->second.get() == &pipe) {
    pushEnded(Ended{retention_.now(), InlineId(), it->second});
    forgetDue(gone);
  }
}

std::size_t Registry::endedKept() const {
  Locked lock(*this);
  return ended_.size();
}

std::shared_ptr<Session> Registry::findSession(std::string_view sessionId) const {
  Locked lock(*this);
  return findSessionLocked(sessionId);
}

std::shared_ptr<Session> Registry::findSessionLocked(std::string_view sessionId) const {
  if (auto it = clientSession.find(sessionId); it != clientSession.end()) return it->second;
  if (auto it = agentSession.find(sessionId); it != agentSession.end()) return it->second;
  // An ended session still known stands for itself: ended, every send to it fails.
  if (endedSessions.find(sessionId)) return std::make_shared<Session>(std::string(sessionId), Session::EndedTag{});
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
  Forgotten gone;
  Locked lock(*this);
  forgetDue(gone);
  registerListed(pipes, pipeOrder_, pipe);
  recount(*pipe);
}

Registry::Opened Registry::openPipe(std::string_view clientId, std::string_view target, bool named,
                                    std::string_view pipeId, boost::asio::io_context* deadlineContext) {
  Opened opened;
  const std::string name(named ? target : std::string_view());  // the names' key, made before the lock
  Forgotten gone;
  Locked lock(*this);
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
  opened.pipe = std::make_shared<Pipe>(pipeId, clientId, opened.target->Id, deadlineContext);
  registerListed(pipes, pipeOrder_, opened.pipe);
  recount(*opened.pipe);
  return opened;
}

void Registry::dropPipe(Pipe& pipe) {
  std::shared_ptr<Pipe> gone;  // the last reference may go, after the lock is released
  Locked lock(*this);
  auto it = pipes.find(pipe.Id.view());
  if (it == pipes.end() || it->second.get() != &pipe) return;
  gone = std::move(it->second);
  pipes.erase(it);
  pipeOrder_.remove(pipe.listSeq);
  pipe.ended = true;  // no longer anybody's to attach
  recount(pipe);
}

Registry::Attach Registry::attach(std::string_view pipeId, std::string_view sessionId,
                                  std::shared_ptr<websocket::Connection> conn, std::shared_ptr<Session> found,
                                  const Identity* who) {
  Attach result{Attach::Outcome::noSession, {}, {}, {}, {}, {}};
  Forgotten gone;
  Locked lock(*this);
  forgetDue(gone);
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
  pipe.attachedOnce = true;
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
  recount(pipe);
  return result;
}

Registry::Waited Registry::waitEnded(Pipe& pipe, const std::shared_ptr<websocket::Connection>& conn) {
  std::shared_ptr<websocket::Connection> left;  // let go after the lock
  Locked lock(*this);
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
  Locked lock(*this);
  if (pipe.ended) return;
  pipe.ended = true;
  src = std::move(pipe.src);
  dst = std::move(pipe.dst);
  recount(pipe);
  keepEnded(pipe, gone);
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
  if (ids.empty()) return {};
  std::unordered_set<std::string_view> of(ids.begin(), ids.end());
  return endPipesWhere([this, &of](auto&& end) FERRY_REQUIRES(registryLock) {
    for (const auto& [id, p] : pipes) {
      if (of.contains(p->Src.view()) || of.contains(p->Dst.view())) end(p);
    }
  });
}

bool Registry::endPipe(std::string_view pipeId) {
  return !endPipesWhere([this, pipeId](auto&& end) FERRY_REQUIRES(registryLock) {
            if (auto it = pipes.find(pipeId); it != pipes.end()) end(it->second);
          }).empty();
}

template <class Select>
std::vector<std::string> Registry::endPipesWhere(Select select) {
  std::vector<std::string> ended;
  std::vector<std::shared_ptr<Pipe>> relaying, notRelaying;
  std::vector<std::shared_ptr<websocket::Connection>> waiting;
  std::vector<websocket::Stream::executor_type> strands;
  Forgotten gone;  // let go after the lock
  {
    Locked lock(*this);
    select([&](const std::shared_ptr<Pipe>& p) {
      if (p->ended || (p->relayStarted && !p->src && !p->dst)) return;  // over already
      if (p->revoked.exchange(true)) return;
      ended.emplace_back(p->Id.view());
      (p->relayStarted ? relaying : notRelaying).push_back(p);
    });
    // Not relaying: no attach completes the pair any more (nor makes a
    // first end), so a waiting end stays on its strand; it is taken from the
    // pipe and closed there. The pipe ends here, as one whose attach
    // deadline ran out (its deadline then finds it ended).
    for (auto& p : notRelaying) {
      p->ended = true;
      for (auto* end : {&p->src, &p->dst}) {
        if (!*end) continue;
        strands.push_back((*end)->get_executor());
        waiting.push_back(std::move(*end));
      }
      recount(*p);
      keepEnded(*p, gone);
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
  Forgotten gone;
  Locked lock(*this);
  if (pipe.relayStarted || pipe.ended) return abandoned;
  pipe.ended = true;
  abandoned.ended = true;
  abandoned.src = std::move(pipe.src);
  abandoned.dst = std::move(pipe.dst);
  recount(pipe);
  keepEnded(pipe, gone);
  return abandoned;
}

void Registry::recount(Pipe& pipe) noexcept {
  pipe.over.store(pipe.ended, std::memory_order_release);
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

metrics::Gauges Registry::gauges() const { return metrics::levels(); }

template <class Map, class Entry>
void Registry::registerListed(Map& map, ListOrder<Entry>& order, const std::shared_ptr<Entry>& entry,
                              std::uint8_t tag) {
  if (auto it = map.find(std::string_view(entry->Id)); it != map.end()) order.remove(it->second->listSeq);
  registerEntry(map, entry);
  entry->listSeq = order.add(entry.get(), tag);
}

namespace {

// How far one hold of the lock walks a listing: a page that filters out
// most of what it walks takes the lock again rather than hold it long.
constexpr std::size_t kWalkPerLock = 4096;

std::string userOf(const Session& s) { return s.who ? std::string(s.who->owner()) : std::string(); }

std::chrono::system_clock::time_point wallClock(std::chrono::steady_clock::time_point t) {
  auto sinceThen = std::chrono::steady_clock::now() - t;
  return std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceThen);
}

Registry::SessionView sessionViewOf(const Session& s, Role role) {
  return Registry::SessionView{s.Id, role, s.name, userOf(s), s.remoteAddr, s.since, s.traffic()};
}

Registry::PipeEndView endOf(std::string_view id, const std::shared_ptr<Session>& s) {
  if (!s) return Registry::PipeEndView{std::string(id), {}, {}};
  return Registry::PipeEndView{s->Id, s->name, userOf(*s)};
}

}  // namespace

Session* Registry::liveSessionLocked(std::string_view sessionId) const {
  if (auto it = clientSession.find(sessionId); it != clientSession.end()) return it->second.get();
  if (auto it = agentSession.find(sessionId); it != agentSession.end()) return it->second.get();
  return nullptr;
}

std::shared_ptr<Session> Registry::liveSession(std::string_view sessionId) const {
  Locked lock(*this);
  Session* s = liveSessionLocked(sessionId);
  return s ? s->shared_from_this() : nullptr;
}

Registry::SessionPage Registry::listSessions(const SessionQuery& query) const {
  struct Listed {
    std::shared_ptr<Session> session;
    Role role;
  };
  std::vector<Listed> listed;
  listed.reserve(query.limit);
  SessionPage page;
  std::uint64_t after = query.after;
  for (;;) {
    ListOrder<Session>::Stop stop;
    {
      Locked lock(*this);
      stop = sessionOrder_.walk(after, kWalkPerLock, [&](Session& s, std::uint8_t tag, std::uint64_t) {
        auto role = static_cast<Role>(tag);
        if (query.role && *query.role != role) return true;
        if (query.name && (s.name.empty() || !query.name->matches(s.name))) return true;
        listed.push_back(Listed{s.shared_from_this(), role});
        return listed.size() < query.limit;
      });
    }
    after = stop.last;
    if (stop.end) break;
    if (listed.size() >= query.limit) {
      page.next = after;
      break;
    }
  }
  // The rest is read after the lock: what a session holds is fixed once it
  // is registered, and its traffic is its own.
  page.sessions.reserve(listed.size());
  for (const auto& l : listed) page.sessions.push_back(sessionViewOf(*l.session, l.role));
  return page;
}

std::optional<Registry::SessionView> Registry::sessionView(std::string_view sessionId) const {
  std::shared_ptr<Session> s;
  Role role = Role::client;
  {
    Locked lock(*this);
    if (auto it = clientSession.find(sessionId); it != clientSession.end()) {
      s = it->second;
    } else if (auto a = agentSession.find(sessionId); a != agentSession.end()) {
      s = a->second;
      role = Role::agent;
    }
  }
  if (!s) return std::nullopt;
  return sessionViewOf(*s, role);
}

Registry::ListedPipe Registry::listedLocked(Pipe& pipe) const {
  auto find = [this](std::string_view id) FERRY_REQUIRES(registryLock) {
    Session* s = liveSessionLocked(id);
    return s ? s->shared_from_this() : nullptr;
  };
  return ListedPipe{pipe.shared_from_this(), find(pipe.Src), find(pipe.Dst), pipe.relayStarted};
}

Registry::PipeView Registry::viewOf(const ListedPipe& l) {
  const Pipe& p = *l.pipe;
  return PipeView{p.Id.str(),
                  endOf(p.Src, l.client),
                  endOf(p.Dst, l.agent),
                  std::string(p.service()),
                  l.relaying,
                  wallClock(p.requestedAt),
                  p.bytesRelayed(metrics::toTarget),
                  p.bytesRelayed(metrics::toClient)};
}

Registry::PipePage Registry::listPipes(std::uint64_t after, std::size_t limit) const {
  std::vector<ListedPipe> listed;
  listed.reserve(limit);
  std::vector<Pipe*> found;
  found.reserve(limit);
  PipePage page;
  for (;;) {
    ListOrder<Pipe>::Stop stop;
    {
      Locked lock(*this);
      found.clear();
      stop = pipeOrder_.walk(after, kWalkPerLock, [&](Pipe& p, std::uint8_t, std::uint64_t) {
        if (p.ended) return true;
        found.push_back(&p);
        return listed.size() + found.size() < limit;
      });
      for (Pipe* p : found) listed.push_back(listedLocked(*p));
    }
    after = stop.last;
    if (stop.end) break;
    if (listed.size() >= limit) {
      page.next = after;
      break;
    }
  }
  page.pipes.reserve(listed.size());
  for (const auto& l : listed) page.pipes.push_back(viewOf(l));
  return page;
}

std::optional<Registry::PipeView> Registry::pipeView(std::string_view pipeId) const {
  ListedPipe listed;
  {
    Locked lock(*this);
    auto it = pipes.find(pipeId);
    if (it == pipes.end() || it->second->ended) return std::nullopt;
    listed = listedLocked(*it->second);
  }
  return viewOf(listed);
}

}  // namespace server
