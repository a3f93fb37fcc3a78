#pragma once
// The relay server's lifecycle: the I/O contexts and their threads, the
// listener, start and orderly stop.
//
// Ownership: the Server owns its configuration, HTTP server, registry and
// endpoint for its whole life, and its I/O contexts, whose pending handlers
// it destroys before any of those go.
// Thread safety: New, Start, Listen and Stop are called from one thread;
// everything they set up is read-only once the listener is open.

#include "server/admin_server.hpp"
#include "server/config.hpp"
#include "server/endpoint.hpp"
#include "server/http_server.hpp"
#include "server/locator.hpp"
#include "server/registry.hpp"
#include "skrivel/logger.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace server {

class Server : public std::enable_shared_from_this<Server> {
 public:
  // `makeLocator`: the deployment modes this program offers beyond one node
  // (none: one node only); asked once, at start.
  explicit Server(ServerConfig config, LocatorFactory makeLocator = {});
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves until the listener fails (that error is returned) or
  // SIGINT/SIGTERM stops it in order (success). With "drainSeconds", SIGTERM
  // drains first (drain()); a second SIGTERM, or SIGINT, stops at once.
  boost::system::error_code Start();

  // The two halves of Start, for tests: Listen opens the listener and starts
  // `threads` I/O threads (0: one per usable CPU) in the background; Stop
  // closes the listener and joins them.
  boost::system::error_code Listen(unsigned threads = 0);
  void Stop();
  unsigned short Port() const;
  // The admin listener's port (0 without one).
  unsigned short AdminPort() const;

  // Whether the server takes requests: the one place readiness is decided
  // (the admin listener's /readyz asks here), with the locator's word; off
  // while draining.
  bool ready() const;
  // SIGHUP: loads the TLS pair again for new handshakes (a pair that fails
  // to load keeps the old one, with an error line) and reopens the log files.
  // Runs on the listener's context. The salt files and the users are read
  // again on a thread of their own (reloadAccess), off the I/O threads.
  void reload();
  // Reads the salt files and the users file again; rules that fail to load
  // keep the old ones, with an error line. Sessions whose user is gone or
  // whose salt is no longer accepted are closed. Blocks on the files: call
  // it off the I/O threads (reload does).
  void reloadAccess();

  // The sessions and pipes, and the handlers that make them.
  Registry& registry() noexcept { return registry_; }
  // The deployment mode's side of them; set at start.
  Locator* locator() noexcept { return locator_.get(); }
  Endpoint& endpoint() noexcept { return *endpoint_; }

  asio::io_context& ioContext() noexcept { return ioc_; }

 private:
  boost::system::error_code openListener();
  boost::system::error_code openAdmin();
  void serveAdmin();
  void waitSignal(asio::signal_set& signals);  // SIGHUP reloads, SIGINT/SIGTERM stop
  // SIGTERM with "drainSeconds": readiness off and new sessions refused at
  // once, then the stop when no pipe relays any more or the time is up.
  void drain();
  void checkDrained(std::chrono::steady_clock::time_point deadline);

  // One I/O context per thread: a connection's handlers, and a relay's with
  // both its connections, then run on one thread without handing work to
  // another. ioc_ also carries the listener and the signals.
  struct IoContext : asio::io_context {
    IoContext() : asio::io_context(1) {}
    // Destroys every pending handler; the contexts are shut down together
    // before any is destroyed, since a handler of one may own an object of
    // another.
    using asio::io_context::shutdown;
  };
  IoContext ioc_;
  std::vector<std::unique_ptr<IoContext>> workers_;  // the other threads' contexts
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> workerGuards_;
  void startWorkers(unsigned threads);  // builds the contexts and runs one thread on each but ioc_; may throw
  // startWorkers, with a failure logged and returned, and what it started stopped.
  boost::system::error_code startWorkersOrStop(unsigned threads);
  void stopAll() noexcept;

 public:
  std::unique_ptr<HttpServer> httpServer;
  ServerConfig Config;
  skrivel::LoggerPtr logger;

 private:
  LocatorFactory makeLocator_;
  // Made at start (pickLocator); declared before the registry, whose
  // sessions' end hooks may call it, so that it goes after.
  std::unique_ptr<Locator> locator_;
  Registry registry_;
  // "trustedProxies", parsed once at start, shared by both listeners.
  std::shared_ptr<const TrustedProxies> proxies_;
  boost::system::error_code pickLocator();             // makes and starts the locator
  asio::awaitable<boost::system::error_code> serve();  // the accept loop, once the locator is ready for it
  std::unique_ptr<Endpoint> endpoint_;                 // refers to Config, registry_ and logger
  std::vector<std::thread> threads_;
  boost::system::error_code serveError_;
  // The admin listener has a thread and context of its own, so that a scrape
  // never holds up a relay. Only with "admin" in conf.json.
  std::unique_ptr<IoContext> adminIoc_;
  std::unique_ptr<AdminServer> admin_;
  std::atomic<bool> listening_{false};            // the main listener is open
  std::optional<asio::steady_timer> drainTimer_;  // on ioc_, while draining; goes before the contexts
  // Where reloads read their files; made with the first reload.
  std::unique_ptr<asio::thread_pool> reloadPool_;
};

// Loads the configuration, configures logging and builds the Server (with
// `makeLocator`, as the constructor takes it); none when the configuration
// can't be loaded.
std::shared_ptr<Server> New(const std::string& configFile, LocatorFactory makeLocator = {});

}  // namespace server
