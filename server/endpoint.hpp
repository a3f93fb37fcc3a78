#pragma once
// The gate and the WebSocket endpoint: every HTTP request passes ServeHTTP
// (logged, authorised, routed); "/ws/" upgrades become agent, client or pipe
// connections, registered through the Locator.
//
// Ownership: owned by the Server, which also owns the configuration, the
// registry and the logger this holds references to, and outlives it.
// Thread safety: the routes are set up by registHandler before the server
// serves; afterwards every handler may run on any I/O thread at once.

#include "server/command.hpp"
#include "server/config.hpp"
#include "server/http_server.hpp"
#include "server/router.hpp"
#include "server/session.hpp"
#include "skrivel/logger.hpp"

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

class Endpoint {
 public:
  Endpoint(const ServerConfig& config, Registry& registry, const skrivel::LoggerPtr& logger);

  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Routes "/hello" and "/ws/" to their handlers.
  void registHandler();

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r);
  bool auth(const Request& r);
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

 private:
  Session::Options sessionOptions() const;
  // The next of relayContexts_; none when there are none.
  asio::io_context* relayContext() noexcept;

  const ServerConfig& config_;
  Registry& registry_;
  Locator* locator_ = nullptr;
  const skrivel::LoggerPtr& logger;
  std::unique_ptr<Router> mux;
  std::vector<asio::io_context*> relayContexts_;
  std::atomic<unsigned> nextRelay_{0};
  std::atomic<bool> draining_{false};
};

}  // namespace server
