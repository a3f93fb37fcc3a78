#include "server/handleAgent.hpp"

#include "server/metrics.hpp"
#include "websocket/connection.hpp"

namespace server {

void Server::HandleAgent(std::shared_ptr<websocket::Connection> c, Request&) {
  // The read loop starts before the session is registered and before its id
  // is sent: early messages are handled at once, in order.
  auto session = NewSession(std::move(c), sessionOptions());
  session->Start();
  {
    std::lock_guard lock(registryLock);
    registerEntry(agentSession, session);
  }
  metrics::local().sessionsTotal[metrics::agent].add();
  session->Send(NcmdSession(session->Id));
}

}  // namespace server
