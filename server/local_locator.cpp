/*
 * Answers each locator call from the one registry it refers to, on the thread that calls. None of
 * the coroutines awaits anything, so each runs from its first line to its result once it is
 * awaited, and the views passed to it need to live only that long. Until then nothing has been
 * registered, opened or attached.
 */
#include "server/local_locator.hpp"

#include "server/pipe.hpp"
#include "websocket/connection.hpp"

#include <utility>

namespace server {

asio::awaitable<void> LocalLocator::readyToServe() { co_return; }

asio::awaitable<void> LocalLocator::registerSession(Role role, std::shared_ptr<Session> session) {
  registry_.registerSession(role, session);
  co_return;
}

Registry::Claimed LocalLocator::claimName(const std::string& name, const std::shared_ptr<Session>& session) {
  return registry_.claimName(name, session);
}

asio::awaitable<std::optional<std::string>> LocalLocator::nameOwner(std::string name) {
  co_return OwnerOf(registry_.nameHolderSession(name));
}

void LocalLocator::releaseName(const std::string& name, const Session* session) {
  registry_.releaseName(name, session);
}

asio::awaitable<Registry::Opened> LocalLocator::openPipe(std::string_view clientId, std::string_view target, bool named,
                                                         asio::io_context* deadlineContext) {
  // The new pipe id is made before the registry is entered, whatever the registry then answers
  // about the target.
  co_return registry_.openPipe(clientId, target, named, NewPipeId(), deadlineContext);
}

asio::awaitable<Registry::Attach> LocalLocator::attach(std::string_view pipeId, std::string_view sessionId,
                                                       std::shared_ptr<websocket::Connection> conn,
                                                       const Identity* who) {
  co_return registry_.attach(pipeId, sessionId, std::move(conn), nullptr, who);
}

// Leaves the writer untouched, so the caller still has its connection to upgrade.
asio::awaitable<bool> LocalLocator::handOver(ResponseWriter&, const Request&, std::string_view) { co_return false; }

}  // namespace server
