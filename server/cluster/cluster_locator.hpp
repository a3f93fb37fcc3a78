#pragma once
// Several nodes on one Redis: the locator that puts this node's sessions,
// names and pipes in the shared directory (Cluster) and finds those of the
// others there.
//
// What it adds to the Registry's answers:
// - sessions are recorded in the directory before their id is sent, and
//   marked ended there when they end;
// - a target or attaching session this node does not have is asked of the
//   directory, and stood in for by a Session without a connection whose
//   sends go to its node (Cluster::deliver); commands other nodes send to
//   this node's sessions are written with Session::SendText;
// - an "@name" is asked of the directory first (this node's own claims
//   answer while Redis can't be asked);
// - an attach whose pipe id carries another node's tag is handed over to
//   that node before the upgrade (HandOverToOwner);
// - start() claims the node's tag, and the accept loop waits (three seconds
//   at most) until the node's command channel is subscribed. The node stays
//   ready while Redis can't be reached, as it still serves its own sessions;
//   the metrics show the Redis link (ferry_cluster_redis_up);
// - once the node's lease is lost (its liveness key could not be refreshed
//   for longer than it lasts, so the others count its sessions as ended),
//   its command sessions are closed with 1012 "service restart", new ones
//   likewise, and it is not ready, until the lease is back.
//
// Ownership: made by MakeLocator, owned by the Server; the Cluster it makes
// lives on the Server's main context.

#include "server/locator.hpp"
#include "util/mutex.hpp"

#include <atomic>
#include <unordered_map>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace server::cluster {

class Cluster;

class ClusterLocator final : public Locator {
 public:
  // `parts.config` has a "cluster" object.
  explicit ClusterLocator(const LocatorParts& parts);
  ~ClusterLocator() override;

  boost::system::error_code start() override;
  asio::awaitable<void> readyToServe() override;
  void stop() override;
  bool ready() const override;
  void addGauges(metrics::Gauges& gauges) const override;
  std::string_view idPrefix() const noexcept override;

  asio::awaitable<void> registerSession(Role role, std::shared_ptr<Session> session) override;
  Registry::Claimed claimName(const std::string& name, const std::shared_ptr<Session>& session) override;
  void releaseName(const std::string& name, const Session* session) override;
  asio::awaitable<std::optional<std::string>> nameOwner(std::string name) override;
  asio::awaitable<Registry::Opened> openPipe(std::string_view clientId, std::string_view target, bool named,
                                             asio::io_context* deadlineContext) override;
  asio::awaitable<Registry::Attach> attach(std::string_view pipeId, std::string_view sessionId,
                                           std::shared_ptr<websocket::Connection> conn,
                                           const Identity* who = nullptr) override;
  asio::awaitable<bool> handOver(ResponseWriter& w, const Request& r, std::string_view pipeId) override;

  // The Cluster, once started (for tests and diagnostics).
  const std::shared_ptr<Cluster>& cluster() const noexcept { return cluster_; }

 private:
  // The session with this id: this node's own, or one standing for a
  // session of another node that the directory has (with `liveOnly`, only
  // while it is live), or none. An id that is an end of the pipe `endOf`
  // registered here is known without asking (it was found when the pipe was
  // made); with `needUser` its user is asked all the same, and it stands in
  // without one when the directory can't say.
  asio::awaitable<std::shared_ptr<Session>> findSession(std::string id, bool liveOnly, std::string_view endOf,
                                                        bool needUser = false);
  // Who holds `name`: the directory's answer, or this node's own claims
  // when Redis can't be asked.
  asio::awaitable<std::optional<std::string>> nameHolder(std::string name);
  // The directory's claim of `name` ("<id>" or "<id> <user>"), or none when
  // nobody holds it; the outer none when Redis can't be asked.
  asio::awaitable<std::optional<std::optional<std::string>>> askClaim(const std::string& name);
  // A session of another node, with the user its record carries, if any.
  std::shared_ptr<Session> standIn(const std::string& id, std::optional<std::string> user = {}) const;
  // Answers an attach whose owner can't be reached: close 1011 "owner unreachable".
  asio::awaitable<void> refuseAttach(ResponseWriter& w, const Request& r, std::string_view pipeId);

  asio::io_context& main_;
  Registry& registry_;
  const ServerConfig& config_;
  const skrivel::LoggerPtr& logger_;
  std::shared_ptr<Cluster> cluster_;
  // This node's command sessions, to be closed when the node loses its
  // lease; none is taken while it is lost. Shared with the Cluster's lease
  // callback and the sessions' end hooks, which may outlive the locator.
  struct Members {
    util::Mutex lock;
    std::unordered_map<const Session*, std::weak_ptr<Session>> sessions FERRY_GUARDED_BY(lock);
    std::atomic<bool> fenced{false};
    void closeAll();
  };
  std::shared_ptr<Members> members_ = std::make_shared<Members>();
};

// The locator factory of the ferry-server program: a ClusterLocator when
// the configuration has a "cluster" object, none otherwise (one node).
std::unique_ptr<Locator> MakeLocator(const LocatorParts& parts);

}  // namespace server::cluster
