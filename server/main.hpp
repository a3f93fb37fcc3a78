#pragma once
// The relay server: configuration, start-up, the request gate, the WebSocket
// endpoint and the registries of sessions and pipes.
//
// Ownership: the Server owns its configuration, router, HTTP server and the
// registries for its whole life; the registries hold every Session and Pipe
// until the Server is destroyed.
// Thread safety: everything set up by New and Start is read-only once the
// listener is open; the registries are guarded by registryLock.

#include "server/http.hpp"
#include "server/session.hpp"
#include "skrivel/logger.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace websocket {
class Connection;
}

namespace server {

class Session;
struct Pipe;

// Limits that keep a peer from pinning the server; the optional "limits"
// object of conf.json.
struct Limits {
  std::int64_t headerTimeoutSeconds = 60;   // a request header must be complete within this
  std::int64_t maxHeaderBytes = 65536;      // larger request headers get 431
  std::int64_t commandMessageMax = 1048576; // larger command messages end the session
  std::int64_t pipeMessageMax = 0;          // 0 = no limit; a larger message ends the relay
  std::int64_t sendQueueMessages = 256;     // commands waiting for one session before it is closed
};

struct ServerConfig {
  std::string Port;
  std::string Host;
  std::string Cert;
  std::string Key;
  std::string Salt;
  std::optional<skrivel::LoggersConfig> Logger;
  Limits limits;
};

// Decodes the text of conf.json with the system's decoding rules; on failure
// `message` holds the decoder's complaint.
boost::system::result<ServerConfig> DecodeConfig(std::string_view text, std::string& message);

// Reads and decodes the configuration file ("conf.json" in the working
// directory when empty) and resolves the certificate and key paths against
// its directory. Prints the failure to standard output.
boost::system::result<ServerConfig> LoadConfig(const std::string& configFile);

// `path` when absolute, else `basePath` and `path` joined and cleaned.
std::string Abs(const std::string& basePath, const std::string& path);

// Control characters of untrusted text escaped (\n \r \t, others as \xNN),
// so that no request can forge a log line or send terminal escapes.
std::string escapeForLog(std::string_view s);

// Number of CPUs this process may run on (its affinity mask).
unsigned usableCpus();

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(ServerConfig config);
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves until the listener fails (that error is returned) or
  // SIGINT/SIGTERM stops it in order (success).
  boost::system::error_code Start();

  // The two halves of Start, for tests: Listen opens the listener and starts
  // `threads` I/O threads (0: one per usable CPU) in the background; Stop
  // closes the listener and joins them.
  boost::system::error_code Listen(unsigned threads = 0);
  void Stop();
  unsigned short Port() const;

  void registHandler();

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r);
  bool auth(const Request& r);
  asio::awaitable<void> HandleHello(ResponseWriter& w, Request& r);
  void HandleUnAutherized(ResponseWriter& w, Request& r);

  asio::awaitable<void> HandleWs(ResponseWriter& w, Request& r);
  void HandleClient(std::shared_ptr<websocket::Connection> conn, Request& r);
  void HandleAgent(std::shared_ptr<websocket::Connection> c, Request& r);
  void HandlePipe(std::shared_ptr<websocket::Connection> conn, Request& r);
  std::shared_ptr<Session> findSession(const std::string& sessionId);
  // The "NewConnection" handler of a client session, bound to the session and
  // its own new_session command; runs on a task of its own per request.
  void handleNewConnection(const std::shared_ptr<Session>& client, const Command& command,
                           const std::optional<PayloadMap>& payload);

  asio::io_context& ioContext() noexcept { return ioc_; }

 private:
  boost::system::error_code openListener();
  Session::Options sessionOptions() const;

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
  std::unique_ptr<Router> mux;
  ServerConfig Config;
  skrivel::LoggerPtr logger;
  // Keyed by views of the entries' own ids, which live as long as the
  // entries do: an id is stored once. Insert with registerEntry.
  std::unordered_map<std::string_view, std::shared_ptr<Session>> clientSession;
  std::unordered_map<std::string_view, std::shared_ptr<Session>> agentSession;
  std::unordered_map<std::string_view, std::shared_ptr<Pipe>> pipes;
  // Guards the three maps and the src/dst fields of every pipe. Held only
  // for the map or field operation itself: never across I/O, a send, a log
  // call or another lock, so a slow peer never stalls the registry.
  std::mutex registryLock;

 private:
  std::vector<std::thread> threads_;
  boost::system::error_code serveError_;
};

// Stores `entry` under its own id, replacing an entry already there (the
// old key views the old entry's id, so it goes first). Call under
// registryLock.
template <class Map, class Entry>
void registerEntry(Map& map, const std::shared_ptr<Entry>& entry) {
  map.erase(std::string_view(entry->Id));
  map.emplace(std::string_view(entry->Id), entry);
}

// Loads the configuration, configures logging and builds the Server; none
// when the configuration can't be loaded.
std::shared_ptr<Server> New(const std::string& configFile);

}  // namespace server
