#pragma once
// The seam between the relay and how it is deployed: everything that
// differs between one node on its own and several nodes sharing sessions.
// The endpoint asks a Locator where it would otherwise ask the Registry
// straight away; the Server picks one at start and keeps it.
//
// One node: LocalLocator (server/local_locator.hpp) answers every question
// from the Registry at once. Another deployment mode implements this
// interface (see ARCHITECTURE.md, "The locator seam") and offers a
// LocatorFactory that the program hands to the Server.
//
// Thread safety: every call may come from any I/O thread at once, except
// start() and stop(), which the Server makes from the thread that starts
// and stops it, when no I/O thread runs. A coroutine resumes on the
// executor of the coroutine that awaits it, whichever thread an answer
// came from; views passed in must outlive the awaited call.

#include "server/config.hpp"
#include "server/http_server.hpp"
#include "server/metrics.hpp"
#include "server/registry.hpp"
#include "server/role.hpp"
#include "server/session.hpp"
#include "skrivel/logger.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace websocket {
class Connection;
}

namespace server {

class Locator {
 public:
  virtual ~Locator() = default;

  // Before the listener takes connections, with no I/O thread running (it
  // may block): joins whatever the mode shares. An error refuses the start;
  // the locator has logged why.
  virtual boost::system::error_code start() = 0;
  // Awaited by the accept loop before it takes the first connection, which
  // waits in the listen queue meanwhile.
  virtual asio::awaitable<void> readyToServe() = 0;
  // After the I/O threads have stopped (it may block): leaves what start()
  // joined.
  virtual void stop() = 0;
  // Whether this node can take requests, as far as the mode knows (the
  // listener being open is the Server's part).
  virtual bool ready() const = 0;

  // Adds what the mode reports to the metrics (from the admin thread).
  virtual void addGauges(metrics::Gauges& gauges) const = 0;

  // What every session id and pipe id this node makes starts with.
  virtual std::string_view idPrefix() const noexcept = 0;

  // Registers a new session under its role; resumes once the session can
  // be found by its id, so its id can be sent.
  virtual asio::awaitable<void> registerSession(Role role, std::shared_ptr<Session> session) = 0;
  // An agent's claim of `name`, and its return when the session ends
  // (Registry::claimName, releaseName). With users, a claim that is refused
  // (the name is another user's) changes nothing.
  virtual Registry::Claimed claimName(const std::string& name, const std::shared_ptr<Session>& session) = 0;
  virtual void releaseName(const std::string& name, const Session* session) = 0;
  // With users configured: the user whose session holds `name` now,
  // wherever that session is (empty: the operator's key); none when nobody
  // holds it.
  virtual asio::awaitable<std::optional<std::string>> nameOwner(std::string name) = 0;

  // A connection request of client `clientId` for `target` (a session id,
  // or with `named` an agent name): the target and the pipe registered to
  // it under a new id, as Registry::openPipe answers. A target that has
  // ended is for the caller to find out, as there. The pipe's attach
  // deadline runs on `deadlineContext` (the caller's thread).
  virtual asio::awaitable<Registry::Opened> openPipe(std::string_view clientId, std::string_view target, bool named,
                                                     asio::io_context* deadlineContext) = 0;
  // Attaches pipe connection `conn` of session `sessionId` to pipe
  // `pipeId`, as Registry::attach does (`who`: who makes the attach, with
  // users configured).
  virtual asio::awaitable<Registry::Attach> attach(std::string_view pipeId, std::string_view sessionId,
                                                   std::shared_ptr<websocket::Connection> conn,
                                                   const Identity* who = nullptr) = 0;
  // Before the upgrade of an attach to pipe `pipeId`: true when the request
  // has been handed on to where the pipe is (the connection is taken from
  // `w`); false when the attach is this node's to handle.
  virtual asio::awaitable<bool> handOver(ResponseWriter& w, const Request& r, std::string_view pipeId) = 0;
};

// What a deployment mode's locator is made from: the Server's own parts,
// which outlive it.
struct LocatorParts {
  asio::io_context& main;  // the listener's context: the mode's own connections may run there
  Registry& registry;
  const ServerConfig& config;
  const skrivel::LoggerPtr& logger;
};

// Makes the locator of the deployment mode the configuration asks for; none
// when it asks for nothing this factory offers (the Server then runs as one
// node, and refuses to start if the configuration needs more).
using LocatorFactory = std::function<std::unique_ptr<Locator>(const LocatorParts& parts)>;

}  // namespace server
