#pragma once
// The registry: every session (agent and client) and every pipe the server
// has made, found by id, and the rule by which pipe connections attach.
//
// Ownership: owned by the Server; it holds every Session and Pipe until it
// is destroyed.
// Thread safety: every call may come from any thread. One private lock
// guards the maps and the src/dst fields of every pipe; it is held only for
// the map or field operation itself, never across I/O, a send, a log call or
// another lock, so a slow peer never stalls the registry. Setting up a
// pipe takes it three times: openPipe, and one attach per end.

#include "server/metrics.hpp"
#include "server/pipe.hpp"
#include "server/role.hpp"
#include "server/session.hpp"
#include "util/mutex.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace websocket {
class Connection;
}

namespace server {

class Registry {
 public:
  // Stores `session` under its id, replacing one already there.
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
  void dropPipe(const Pipe& pipe);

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

  // Lets an ended pipe go of its connections, so that it costs no more than
  // its record.
  void release(Pipe& pipe);

  // Ends a pipe whose attach deadline has passed, unless its pair is
  // complete by now: it takes no further attach ("not endpoint of current
  // pipe") and lets go of the end attached alone, handed back to be closed.
  struct Abandoned {
    bool ended = false;  // false: the pair completed (or the pipe ended) first; nothing changed
    std::shared_ptr<websocket::Connection> src, dst;
  };
  Abandoned abandon(Pipe& pipe);

  // How the watch of a pipe end that waited for the other ended, for a watch
  // that was not stopped by the attach completing the pair: the pair
  // completed meanwhile (the caller starts the relay), the end was let go
  // because its peer hung up (the caller closes it), or the connection is no
  // longer the pipe's (replaced by another attach of the same end).
  enum class Waited { start, dropped, gone };
  Waited waitEnded(Pipe& pipe, const std::shared_ptr<websocket::Connection>& conn, bool hungUp);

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

  // Sessions whose command connection is open, by role, and pipes waiting
  // for an end or relaying: what the metrics show.
  metrics::Gauges gauges() const;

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
  void closeRelay(Pipe& pipe);  // on the relay's thread
  std::shared_ptr<Session> findSessionLocked(std::string_view sessionId) const FERRY_REQUIRES(registryLock);

  mutable util::Mutex registryLock;
  mutable std::atomic<std::uint64_t> lockAcquisitions_{0};
  // Keyed by views of the entries' own ids, which live as long as the
  // entries do: an id is stored once. Insert with registerEntry.
  std::unordered_map<std::string_view, std::shared_ptr<Session>> clientSession FERRY_GUARDED_BY(registryLock);
  std::unordered_map<std::string_view, std::shared_ptr<Session>> agentSession FERRY_GUARDED_BY(registryLock);
  std::unordered_map<std::string_view, std::shared_ptr<Pipe>> pipes FERRY_GUARDED_BY(registryLock);
  // Per name, the live sessions that asked for it, newest last.
  std::unordered_map<std::string, std::vector<std::shared_ptr<Session>>> names FERRY_GUARDED_BY(registryLock);
};

// With users configured: the user of `holder` (empty for the operator's
// key); none without a holder or without users.
std::optional<std::string> OwnerOf(const std::shared_ptr<Session>& holder);

}  // namespace server
