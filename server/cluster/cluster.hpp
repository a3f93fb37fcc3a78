#pragma once
// Several nodes on one Redis: the node's part in
// the shared session directory and in carrying commands between nodes.
//
// Redis holds, for each node tag:
//   ferry:node:<tag>   "<advertise> <instance>", expiring cluster.leaseMs
//                      (15 s) after the last refresh (every
//                      cluster.leaseRefreshMs, 5 s): the node is alive while
//                      it is there
//   ferry:live:<tag>   hash of the node's live sessions, id -> "<role>", or
//                      with the user its token named "<role> <user>"; goes
//                      an hour after its node has stopped refreshing it
//   ferry:ended:<id>   the record of an ended session, as in ferry:live,
//                      kept for an hour
//   ferry:name:<name>  the agent sessions that claimed the name, ranked by
//                      the time each claim was first made (its node's wall
//                      clock, microseconds): "<id>", or with users
//                      "<id> <user>"
//   ferry:names:<tag>  the names the node's sessions claimed, so that the
//                      node's next run withdraws those claims at its start
//   ferry:cmd:<tag>    pub/sub channel of commands for the node's sessions,
//                      each message "<sent> <session id> <command text>",
//                      <sent> the sender's wall clock in milliseconds since
//                      the epoch (a message without it is taken as sent now)
// A session counts as ended when its record says so or its node is gone.
//
// Thread safety: every member may be called from any thread. State lives on
// the Redis client's strand; callbacks run there.

#include "server/cluster_config.hpp"
#include "server/cluster/redis_client.hpp"
#include "server/role.hpp"
#include "skrivel/logger.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace server::cluster {

class Cluster : public std::enable_shared_from_this<Cluster> {
 public:
  // What the directory knows of a session id.
  struct Entry {
    enum class State { unknown, live, ended } state = State::unknown;
    Role role = Role::agent;
    std::optional<std::string> user;  // the user its token named; none for the operator's key or without users
    bool found() const noexcept { return state != State::unknown; }
  };
  enum class Claim { claimed, tagAlive, unreachable };

  static constexpr std::chrono::seconds kEndedRetention{3600};

  // A command from another node that arrives more than `commandMaxAge`
  // after it was sent is dropped (and counted): Redis held it for a node
  // that was cut off, and whoever sent it has given up by then.
  Cluster(boost::asio::io_context& ioc, ClusterConfig config, skrivel::LoggerPtr logger,
          std::chrono::milliseconds commandMaxAge = std::chrono::seconds(30));
  ~Cluster();

  // At start-up, before any I/O thread runs (it blocks, for at most two
  // seconds, and a second more to ask `answers`): takes the node's liveness
  // key unless a live node holds the tag. A key left by an earlier run at
  // this node's own advertise address is taken over when `answers` (asked
  // whether anything serves at that address) says nothing does: the node
  // was restarted before its key ran out. Redis unreachable: the key is
  // taken once Redis can be reached.
  Claim claim(std::string& why, const std::function<bool(const std::string& address)>& answers = {});

  // Connects, refreshes the liveness key, listens for commands. Call after
  // claim().
  void start();
  // Stops the connections. Then, blocking and from a thread that is not an
  // I/O thread, remove() drops the liveness key, so this node's sessions
  // count as ended at once.
  void stop();
  void remove();

  const std::string& node() const noexcept { return config_.Node; }
  const std::string& advertise() const noexcept { return config_.Advertise; }
  static std::string_view tagOf(std::string_view id) noexcept { return id.substr(0, 2); }
  bool owns(std::string_view id) const noexcept { return tagOf(id) == config_.Node; }
  bool reachable() const noexcept { return redis_->connected(); }
  // This node's command channel is subscribed: other nodes' commands reach it.
  bool subscribed() const noexcept { return subscriber_->subscribed(); }

  // The session directory. A session is recorded before its id is sent
  // (`recorded` runs once Redis has it, or has failed to take it, so a peer
  // that knows an id finds it from any node) and marked ended when its
  // command connection ends. `user`: the user its token named, if any, kept
  // with the record so that other nodes judge rules by it.
  void sessionStarted(const std::string& id, Role role, const std::optional<std::string>& user = {},
                      std::function<void()> recorded = {});
  void sessionEnded(const std::string& id);
  // `done` gets the session's entry; unknown when Redis can't be asked.
  void lookup(const std::string& id, std::function<void(Entry)> done);
  // Agent names: ferry:name:<name> ranks every claim by the time it was
  // first made; the holder is the newest claim of a session whose node is
  // alive. A claim sent again (Redis came back empty) keeps its time.
  // `owner`, with users configured: the claimer's user (empty for the
  // operator's key), kept with the claim.
  void nameClaimed(const std::string& name, const std::string& id, const std::optional<std::string>& owner = {});
  void nameReleased(const std::string& name, const std::string& id);
  // `done` gets the holder's claim (its id, and its user with users
  // configured: splitClaim parts them); none when nobody holds it; `asked`
  // false when Redis could not be asked.
  void nameHolder(const std::string& name, std::function<void(bool asked, std::optional<std::string> id)> done);

  // A claim's session id and, if it carries one, its user.
  static std::pair<std::string, std::optional<std::string>> splitClaim(std::string_view claim);
  // A session record's value ("<role>" or "<role> <user>") and back.
  static std::string recordValue(Role role, const std::optional<std::string>& user);
  static void readRecord(std::string_view value, Entry& e);

  // The advertised address of a live node, or none; `asked` false when
  // Redis could not be asked.
  void nodeAddress(const std::string& tag, std::function<void(bool asked, std::optional<std::string>)> done);

  // Carries `text` (a command as it goes on the wire) to the node of
  // `sessionId`, whose handler writes it to that session. Commands to one
  // session arrive in the order of the calls.
  void deliver(const std::string& sessionId, std::string text);
  // The node's lease: its liveness key, refreshed in time. `handler` gets
  // false when the key could not be refreshed for longer than it lasts (the
  // others count this node's sessions as ended from then on), and true when
  // it is held again. Runs on the Redis strand. Set before start().
  void onLease(std::function<void(bool held)> handler) { onLease_ = std::move(handler); }
  bool leaseLost() const noexcept { return leaseLost_.load(std::memory_order_relaxed); }

  // Gets the commands other nodes send to this node's sessions. Set before start().
  void onDelivery(std::function<void(std::string_view sessionId, std::string_view text)> handler) {
    onDelivery_ = std::move(handler);
  }

  // Redis commands sent so far, for the figures.
  std::uint64_t commandsSent() const noexcept { return commands_.load(std::memory_order_relaxed); }
  // Commands carried to other nodes' sessions (deliver) and from other
  // nodes to this node's, and attaches handed over: for the metrics.
  std::uint64_t commandsDelivered() const noexcept { return delivered_.load(std::memory_order_relaxed); }
  std::uint64_t commandsReceived() const noexcept { return received_.load(std::memory_order_relaxed); }
  std::uint64_t handOvers() const noexcept { return handOvers_.load(std::memory_order_relaxed); }
  // Commands from other nodes dropped as older than commandMaxAge.
  std::uint64_t staleCommands() const noexcept { return stale_.load(std::memory_order_relaxed); }
  void countHandOver() noexcept { handOvers_.fetch_add(1, std::memory_order_relaxed); }

 private:
  void send(std::vector<std::string> args, RedisClient::ReplyCallback done = {});
  void connected();  // on the strand: claim if need be, refresh, register every live session again
  void refresh();
  void scheduleRefresh();
  void extendLease(std::chrono::steady_clock::time_point sentAt);  // a SET of the node key sent then was taken
  void armLease();
  struct NameClaim;
  void sendClaim(const NameClaim& claim);
  std::string nodeKey(std::string_view tag) const { return "ferry:node:" + std::string(tag); }
  std::string liveKey(std::string_view tag) const { return "ferry:live:" + std::string(tag); }
  std::string nodeValue() const { return config_.Advertise + " " + instance_; }
  std::string namesKey() const { return "ferry:names:" + config_.Node; }
  std::string leaseMs() const { return std::to_string(config_.LeaseMs); }

  ClusterConfig config_;
  skrivel::LoggerPtr logger_;
  std::string instance_;  // tells this run of the node from an earlier one with the same tag
  std::shared_ptr<RedisClient> redis_;
  std::shared_ptr<RedisClient> subscriber_;
  std::function<void(std::string_view, std::string_view)> onDelivery_;
  std::function<void(bool)> onLease_;
  std::atomic<bool> leaseLost_{false};
  std::atomic<std::uint64_t> commands_{0};
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> handOvers_{0};
  std::atomic<std::uint64_t> stale_{0};
  std::chrono::milliseconds commandMaxAge_;

  // On redis_'s strand:
  std::unordered_map<std::string, std::string> live_;  // this node's live sessions: id -> record value
  struct NameClaim {
    std::string name;
    std::string claim;    // the member of ferry:name:<name>: "<id>", or with users "<id> <user>"
    std::int64_t at = 0;  // when it was first made: this node's wall clock, microseconds since the epoch
  };
  std::vector<NameClaim> names_;  // this node's claims, oldest first
  bool claimed_ = false;
  bool conflictLogged_ = false;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  std::unique_ptr<boost::asio::steady_timer> leaseTimer_;
  std::chrono::steady_clock::time_point leaseUntil_{};  // held till then, at least: the last SET taken, plus its TTL
};

}  // namespace server::cluster
