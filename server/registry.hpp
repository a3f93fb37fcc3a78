#pragma once
// The registry: every session (agent and client) and every pipe the server
// has made, found by id, and the rule by which pipe connections attach.
//
// Ownership: owned by the Server; it holds every live Session and Pipe, and
// for a while after they ended (see Retention) the id of an ended session
// (a lookup gives an ended Session made from it) and an ended pipe's record:
// then it forgets them, and an id it has forgotten is one it never saw.
// Thread safety: every call may come from any thread. One private lock
// guards the maps and the src/dst fields of every pipe; it is held only for
// the map or field operation itself, never across I/O, a send, a log call or
// another lock, so a slow peer never stalls the registry. Setting up a
// pipe takes it three times: openPipe, and one attach per end.

#include "server/list_order.hpp"
#include "server/metrics.hpp"
#include "server/pipe.hpp"
#include "server/role.hpp"
#include "server/session.hpp"
#include "util/flat_id_table.hpp"
#include "util/incremental_map.hpp"
#include "util/mutex.hpp"
#include "util/retired_blocks.hpp"
#include "util/ring_queue.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace websocket {
class Connection;
}

namespace server {

class Glob;

class Registry {
 public:
  Registry() = default;
  // The gauges are the process's: what this registry still counts leaves
  // them with it.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  using Clock = std::chrono::steady_clock;
  // How long ended sessions and pipes stay findable: for `window` after they
  // ended, and no more than `max` of them (the oldest go first). A request
  // or attach naming one that is forgotten is answered as for an id never
  // seen. `now` is the clock (tests set their own).
  struct Retention {
    std::chrono::seconds window{3600};
    std::size_t max = 100000;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };
  // Set before serving.
  void setRetention(Retention retention);

  // Stores `session` under its id, replacing one already there. It counts
  // as open until it ends; then only its id is kept, for a while.
  void registerSession(Role role, const std::shared_ptr<Session>& session);
  // The session with this id, client sessions first; none when unknown.
  std::shared_ptr<Session> findSession(std::string_view sessionId) const;

  // Agent names. A name belongs to the newest live agent session that asked
  // for it: claiming takes it over at once (an older holder keeps its id and
  // loses the name), and a session that ends gives it back, to the newest
  // live session still asking, or to nobody. Lookups answer with a session
  // id, so that a directory shared by several servers can answer them too.
  //
  // With users configured a name belongs to the user of its holder: a
  // session of another user is refused (the operator's key takes any name).
  struct Claimed {
    bool refused = false;               // held by a session of another user; nothing changed
    std::shared_ptr<Session> previous;  // the holder it took the name over from, if any
  };
  Claimed claimName(const std::string& name, const std::shared_ptr<Session>& session);
  // Runs after each claim, outside the lock, with the name and the session
  // that now holds it: for tests that act at the very moment a name changes
  // hands. Set before serving.
  std::function<void(const std::string& name, const std::shared_ptr<Session>& holder)> afterClaim;
  // Gives back the claim `session` made; false when it had none.
  bool releaseName(const std::string& name, const Session* session);
  // The id of the session that holds `name` now; none when nobody does.
  std::optional<std::string> nameHolder(std::string_view name) const;
  // The session that holds `name` now, among this node's; none when nobody does.
  std::shared_ptr<Session> nameHolderSession(std::string_view name) const;

  // Stores `pipe` under its id, replacing one already there.
  void registerPipe(const std::shared_ptr<Pipe>& pipe);

  // What a connection request came to: the session it names and the pipe
  // registered from the client to it; neither when no session here has the
  // id, or nobody holds the name.
  struct Opened {
    std::shared_ptr<Session> target;
    std::shared_ptr<Pipe> pipe;
  };
  // A connection request in one step: finds the target, a session id or,
  // with `named`, whoever holds that agent name now, among this node's
  // sessions, and registers a pipe `pipeId` from `clientId` to it. Whether
  // the target has ended is for the caller to ask (the session's own lock is
  // not taken under this one); one that has gives the pipe back with
  // dropPipe.
  // `deadlineContext` becomes the pipe's (see Pipe::armDeadline).
  Opened openPipe(std::string_view clientId, std::string_view target, bool named, std::string_view pipeId,
                  boost::asio::io_context* deadlineContext = nullptr);
  // Removes `pipe`, if it is still the one under its id.
  void dropPipe(Pipe& pipe);

  // What attaching a pipe connection came to.
  struct Attach {
    enum class Outcome {
      noSession,    // no session has the attaching id: nothing else was looked at
      notFound,     // no pipe has this id
      notEndpoint,  // the session is neither end, or the pipe is relaying or ended
      waiting,      // the connection now holds its end; the other end is still missing
      complete,     // both ends are held: the caller starts the relay with src and dst
      refused,      // the attaching request's user is not the session's: nothing was looked at further
    } outcome;
    std::shared_ptr<Session> session;                 // the attaching session, unless noSession
    std::shared_ptr<Pipe> pipe;                       // set from notEndpoint on
    std::shared_ptr<websocket::Connection> replaced;  // an earlier connection of the same end, to close
    std::shared_ptr<websocket::Connection> waiting;   // complete: the other end, whose watch starts the relay
    std::shared_ptr<Session> client;                  // complete: the session of the pipe's Src, told it is ready
  };
  // One attach in one step: finds the session `sessionId` (as findSession
  // does), then attaches `conn` as the end of pipe `pipeId` that this session
  // holds (its source end first when the session is both). A connection the
  // end already had is handed back in `replaced`; once complete, the pipe
  // takes no further attach, and the waiting end's watch can tell from
  // Pipe::startsRelay that it is the one to start the relay. A session
  // found elsewhere (one standing for a session this registry does not
  // hold) is passed as `found` and not looked up again.
  // `who`, with users configured: who makes the attach; a session of another
  // user is refused (the operator's key may attach to any).
  Attach attach(std::string_view pipeId, std::string_view sessionId, std::shared_ptr<websocket::Connection> conn,
                std::shared_ptr<Session> found = nullptr, const Identity* who = nullptr);

  // Revocation. The sessions opened by users (not by the operator's key),
  // for a reload to judge; and every pipe one of whose ends is a session of
  // `ids` ended (a waiting end closed at once, a relay closed on its thread;
  // the pipe takes no further attach). Returns the ids of the pipes ended.
  std::vector<std::shared_ptr<Session>> userSessions() const;
  std::vector<std::string> endPipesOf(const std::vector<std::string>& ids);

  // Ends a relayed pipe: lets it go of its connections, so that it costs no
  // more than its record, and keeps that for a while (then it is forgotten).
  void release(Pipe& pipe);

  // Ends a pipe whose attach deadline has passed, unless its pair is
  // complete by now: it takes no further attach ("not endpoint of current
  // pipe") and lets go of the end attached alone, handed back to be closed.
  // Its record is kept for a while, as release keeps it.
  struct Abandoned {
    bool ended = false;  // false: the pair completed (or the pipe ended) first; nothing changed
    std::shared_ptr<websocket::Connection> src, dst;
  };
  Abandoned abandon(Pipe& pipe);

  // How the watch of a pipe end that waited for the other ended, for a watch
  // that was not stopped by the attach completing the pair: the pair
  // completed meanwhile (the caller starts the relay), the end was let go
  // because its peer hung up or it was closed here (the caller closes it),
  // or the connection is no longer the pipe's (replaced by another attach of
  // the same end, or let go when the pipe ended).
  enum class Waited { start, dropped, gone };
  Waited waitEnded(Pipe& pipe, const std::shared_ptr<websocket::Connection>& conn);

  // A pipe's record as it stands, copied under the lock (for tests and
  // diagnostics).
  struct PipeState {
    InlineId Id, Src, Dst;
    bool srcAttached = false;
    bool dstAttached = false;
    bool relayStarted = false;
    bool ended = false;  // ended before its pair was complete
  };
  std::optional<PipeState> pipeState(std::string_view pipeId) const;
  std::vector<PipeState> pipeStates() const;

  // The operator's view. A listing copies one page of records under the
  // lock (a bounded stretch of the list at a time) and reads the rest after
  // it. Pages follow the order sessions and pipes were registered in: a
  // page goes on after the `next` of the one before, so one that stays
  // registered throughout is listed exactly once, whatever comes and goes
  // meanwhile. Ended sessions and pipes are not listed.
  struct SessionView {
    std::string id;
    Role role = Role::agent;
    std::string name;  // the agent name it asked for; empty: none
    std::string user;  // with users configured, its user; empty otherwise
    std::string remote;
    std::chrono::system_clock::time_point since;
    Session::Traffic traffic;
  };
  struct SessionQuery {
    std::optional<Role> role;
    const Glob* name = nullptr;  // none: any; otherwise sessions with a name it matches
    std::uint64_t after = 0;     // a page's `next`; 0: from the start
    std::size_t limit = 100;
  };
  struct SessionPage {
    std::vector<SessionView> sessions;
    std::optional<std::uint64_t> next;  // none: nothing after this page
  };
  SessionPage listSessions(const SessionQuery& query) const;
  std::optional<SessionView> sessionView(std::string_view sessionId) const;
  // The live session with this id (not an ended one); none otherwise.
  std::shared_ptr<Session> liveSession(std::string_view sessionId) const;

  struct PipeEndView {
    std::string id;
    std::string name;  // empty: none, or a session this node does not hold
    std::string user;
  };
  struct PipeView {
    std::string id;
    PipeEndView client, agent;
    std::string service;  // empty: none
    bool relaying = false;
    std::chrono::system_clock::time_point since;
    std::uint64_t bytesToTarget = 0, bytesToClient = 0;
  };
  struct PipePage {
    std::vector<PipeView> pipes;
    std::optional<std::uint64_t> next;
  };
  PipePage listPipes(std::uint64_t after, std::size_t limit) const;
  std::optional<PipeView> pipeView(std::string_view pipeId) const;
  // Ends the pipe `pipeId` as endPipesOf ends a pipe; false when no pipe
  // that has not ended has the id.
  bool endPipe(std::string_view pipeId);

  // Sessions whose command connection is open, by role, and pipes waiting
  // for an end or relaying: what the metrics show. Kept as counts that move
  // as sessions and pipes change state, so this takes no lock of the
  // registry, however much it holds. A pipe waits from its request until it
  // is complete, dropped or ended, except while an end that attached has
  // left it and no other is attached.
  metrics::Gauges gauges() const;

  // How many ended sessions and pipes are still kept (for tests and
  // diagnostics).
  std::size_t endedKept() const;

  // How many times the lock has been taken since the registry was made:
  // what a pipe setup costs, for tests and diagnostics.
  std::uint64_t lockAcquisitions() const noexcept { return lockAcquisitions_.load(std::memory_order_relaxed); }

 private:
  // The registry lock, taken and counted for one scope.
  class FERRY_SCOPED_CAPABILITY Locked {
   public:
    explicit Locked(const Registry& r) FERRY_ACQUIRE(r.registryLock) : lock_(r.registryLock) {
      r.lockAcquisitions_.fetch_add(1, std::memory_order_relaxed);
      lock_.lock();
    }
    ~Locked() FERRY_RELEASE() { lock_.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    util::Mutex& lock_;
  };

  static PipeState stateOf(const Pipe& pipe);
  // A live session in either map, without making an ended one.
  Session* liveSessionLocked(std::string_view sessionId) const FERRY_REQUIRES(registryLock);
  struct ListedPipe {
    std::shared_ptr<Pipe> pipe;
    std::shared_ptr<Session> client, agent;
    bool relaying = false;
  };
  ListedPipe listedLocked(Pipe& pipe) const FERRY_REQUIRES(registryLock);
  static PipeView viewOf(const ListedPipe& listed);
  // Stores an entry, replacing one already there, and lists it.
  template <class Map, class Entry>
  void registerListed(Map& map, ListOrder<Entry>& order, const std::shared_ptr<Entry>& entry, std::uint8_t tag = 0)
      FERRY_REQUIRES(registryLock);
  // Ends the pipes `select` hands to its argument under the lock (see endPipesOf).
  template <class Select>
  std::vector<std::string> endPipesWhere(Select select);
  void closeRelay(Pipe& pipe);  // on the relay's thread
  std::shared_ptr<Session> findSessionLocked(std::string_view sessionId) const FERRY_REQUIRES(registryLock);
  void sessionEnded(Role role, const Session& session);

  // An ended session or pipe, kept in the order they ended. Of a session
  // only its id is kept (a lookup makes an ended Session from it); a pipe
  // keeps its record, which its connections have already left.
  struct Ended {
    Clock::time_point at;
    InlineId id;  // of a session
    std::shared_ptr<Pipe> pipe;
  };
  // The records of pipes forgotten under the lock, and the blocks the queue
  // and the table of ended entries let go of, given back after it: declared
  // before the lock so that they go after it.
  struct Forgotten {
    util::RetiredBlocks blocks;
    std::vector<std::shared_ptr<Pipe>> pipes;
  };
  // Under the lock: forgets the oldest ended entries beyond the bound, and
  // up to a batch of those whose time is up (the rest at the next calls, so
  // that no call holds the lock long).
  void forgetDue(Forgotten& gone) FERRY_REQUIRES(registryLock);
  void forget(Ended& e, std::uint64_t seq, Forgotten& gone) FERRY_REQUIRES(registryLock);
  void pushEnded(Ended e) FERRY_REQUIRES(registryLock);
  // Keeps an ended pipe's record for a while, if it is still the one under its id.
  void keepEnded(Pipe& pipe, Forgotten& gone) FERRY_REQUIRES(registryLock);
  // Under the lock, after any change to the pipe's ends or state: moves the
  // pipe from the gauge that counted it to the one that counts it now.
  static void recount(Pipe& pipe) noexcept;

  mutable util::Mutex registryLock;
  mutable std::atomic<std::uint64_t> lockAcquisitions_{0};
  // Keyed by views of the entries' own ids, which live as long as the
  // entries do: an id is stored once. Insert with registerEntry. The maps
  // grow and shrink a few entries per change (util::IncrementalMap), so no
  // call waits while one of them rehashes; iterating one visits every
  // entry once, in no stable order, as long as nothing is inserted or erased.
  util::IncrementalMap<std::string_view, std::shared_ptr<Session>> clientSession FERRY_GUARDED_BY(registryLock);
  util::IncrementalMap<std::string_view, std::shared_ptr<Session>> agentSession FERRY_GUARDED_BY(registryLock);
  util::IncrementalMap<std::string_view, std::shared_ptr<Pipe>> pipes FERRY_GUARDED_BY(registryLock);
  // Per name, the live sessions that asked for it, newest last.
  util::IncrementalMap<std::string, std::vector<std::shared_ptr<Session>>> names FERRY_GUARDED_BY(registryLock);
  // The listing orders of the sessions (both maps; the tag is the role) and
  // of the pipes.
  ListOrder<Session> sessionOrder_ FERRY_GUARDED_BY(registryLock);
  ListOrder<Pipe> pipeOrder_ FERRY_GUARDED_BY(registryLock);
  // The ended entries, oldest first, and the number the next one gets: the
  // front's is endedNext_ - ended_.size(). Both this queue and the table of
  // ids live in a few large blocks, however many entries come and go.
  util::RingQueue<Ended> ended_ FERRY_GUARDED_BY(registryLock);
  std::uint64_t endedNext_ FERRY_GUARDED_BY(registryLock) = 0;
  // The ended sessions still known: each id to the number (its low 32 bits)
  // of its newest entry in ended_, which fewer than 2^32 entries share.
  util::FlatIdTable endedSessions FERRY_GUARDED_BY(registryLock);
  Retention retention_ FERRY_GUARDED_BY(registryLock);
};

// With users configured: the user of `holder` (empty for the operator's
// key); none without a holder or without users.
std::optional<std::string> OwnerOf(const std::shared_ptr<Session>& holder);

}  // namespace server
