#pragma once
// The gate and the WebSocket endpoint: every HTTP request passes ServeHTTP
// (logged, authorised, routed); "/ws/" upgrades become agent, client or pipe
// connections, registered through the Locator.
//
// Ownership: owned by the Server, which also owns the configuration, the
// registry and the logger this holds references to, and outlives it.
// Thread safety: the routes are set up by registHandler before the server
// serves; afterwards every handler may run on any I/O thread at once.

#include "server/access.hpp"
#include "server/access_log.hpp"
#include "server/command.hpp"
#include "server/config.hpp"
#include "server/http_server.hpp"
#include "server/router.hpp"
#include "server/session.hpp"
#include "skrivel/logger.hpp"
#include "util/mutex.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace websocket {
class Connection;
}

namespace server {

class Locator;
class Registry;
struct Pipe;

class Endpoint {
 public:
  Endpoint(const ServerConfig& config, Registry& registry, const skrivel::LoggerPtr& logger);

  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Routes "/hello" and "/ws/" to their handlers.
  void registHandler();

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r);
  // A request the HTTP server refused before it could be read whole (a
  // broken or too large header): its access line.
  void refusedUnread(const std::string& remoteAddr, unsigned status) const;
  // The gate; with users configured it also notes who the request comes
  // from in r.who.
  bool auth(Request& r);
  asio::awaitable<void> HandleHello(ResponseWriter& w, Request& r);
  void HandleUnAutherized(ResponseWriter& w, Request& r);

  asio::awaitable<void> HandleWs(ResponseWriter& w, Request& r);
  // The role handlers run on the connection's strand, in the request's
  // coroutine; they wait only for their sends.
  asio::awaitable<void> HandleClient(std::shared_ptr<websocket::Connection> conn, Request& r);
  asio::awaitable<void> HandleAgent(std::shared_ptr<websocket::Connection> c, Request& r);
  // Attaches a pipe connection to its pipe and starts the relay once both
  // ends are there.
  asio::awaitable<void> HandlePipe(std::shared_ptr<websocket::Connection> conn, Request& r);
  // The contexts relays are spread over, in turn, whichever threads the
  // pipe's connections were accepted on. Set before serving starts.
  void setRelayContexts(std::vector<asio::io_context*> contexts) { relayContexts_ = std::move(contexts); }
  // Where sessions are registered, names claimed and pipes opened and
  // attached. Set before serving starts; it outlives the endpoint's work.
  void setLocator(Locator& locator) noexcept { locator_ = &locator; }

  // From now on new command sessions are refused with 503; pipes, attaches
  // and the sessions already open go on. Any thread.
  void stopNewSessions() noexcept { draining_.store(true, std::memory_order_relaxed); }
  bool draining() const noexcept { return draining_.load(std::memory_order_relaxed); }

  // The "NewConnection" handler of a client session, bound to the session and
  // its own new_session command; runs on a task of its own per request, on
  // the session's strand, and the session reads its next request when it is
  // done.
  asio::awaitable<void> handleNewConnection(std::shared_ptr<Session> client, Command command,
                                            const std::optional<PayloadMap>& payload);

  // The salts and users requests are judged by. setAccess swaps them
  // whole (a reload, from any thread); requests already judged keep what
  // they were judged by.
  std::shared_ptr<const AccessRules> access() const {
    util::LockGuard lock(accessLock_);
    return access_;
  }
  void setAccess(std::shared_ptr<const AccessRules> rules) {
    {
      util::LockGuard lock(accessLock_);
      access_.swap(rules);
    }
    // The rules of before go here, outside the lock, unless a request
    // still holds them.
  }
  // Whether the rules may change on a reload (a salt file, or users).
  bool reloadable() const noexcept { return reloadable_; }
  // After setAccess: closes, with 1008 and the reason, every session whose
  // user is gone or whose salt is no longer accepted, and ends their pipes.
  void revokeStale(const AccessRules& now);

 private:
  // With users configured: why `who` may not claim `name` now ("name not
  // allowed", "name held by another user"), or nothing.
  asio::awaitable<std::optional<std::string_view>> nameRefusal(const Identity& who, std::string name) const;
  // Whether `client` may reach `target`, by the client's user's rules now.
  bool mayReach(const Session& client, const Session& target, bool named, std::string_view key) const;
  // A session just registered whose user lost its access meanwhile is
  // closed as a reload would have closed it.
  void closeIfRevoked(Session& session) const;
  void auditPipe(const Pipe& pipe, const Session& client, const Session& target, bool named, std::string_view key,
                 const PayloadMap& request) const;
  // The audit lines that have more than one caller.
  void auditRevoked(const Session& session, std::string_view why) const;
  void auditName(const std::string& name, const char* outcome, const Identity& who, const std::string& text,
                 std::vector<skrivel::Field> more) const;
  Session::Options sessionOptions() const;
  // The access line's entry for a request, as far as the request tells.
  AccessEntry accessEntry(const Request& r, unsigned status) const;
  // The next of relayContexts_; none when there are none.
  asio::io_context* relayContext() noexcept;

  const ServerConfig& config_;
  Registry& registry_;
  Locator* locator_ = nullptr;
  const skrivel::LoggerPtr& logger;
  skrivel::LoggerPtr audit_;                    // "audit": grants and refusals, with users configured
  std::shared_ptr<const AccessLog> accessLog_;  // "access"
  mutable util::Mutex accessLock_;              // guards access_ alone, for the copy or the swap
  std::shared_ptr<const AccessRules> access_ FERRY_GUARDED_BY(accessLock_);
  bool usersOn_ = false;     // fixed at start: conf.json is not read again
  bool reloadable_ = false;  // otherwise the gate uses config_.Salt as it stands
  std::unique_ptr<Router> mux;
  std::vector<asio::io_context*> relayContexts_;
  std::atomic<unsigned> nextRelay_{0};
  std::atomic<bool> draining_{false};
};

}  // namespace server
