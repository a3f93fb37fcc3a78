#include "server/handleClient.hpp"

#include "server/handlePipe.hpp"
#include "server/metrics.hpp"
#include "websocket/connection.hpp"

#include <any>

namespace server {

Session::Options Server::sessionOptions() const {
  Session::Options o;
  o.maxMessage = static_cast<std::size_t>(Config.limits.commandMessageMax);
  o.maxQueuedMessages = static_cast<std::size_t>(Config.limits.sendQueueMessages);
  return o;
}

void Server::HandleClient(std::shared_ptr<websocket::Connection> conn, Request&) {
  auto session = NewSession(std::move(conn), sessionOptions());
  session->Start();
  {
    std::lock_guard lock(registryLock);
    registerEntry(clientSession, session);
  }
  metrics::local().sessionsTotal[metrics::client].add();
  Command command = NcmdSession(session->Id);
  session->Send(command);

  // The handler quotes the client's own new_session command in its error
  // replies; that command is made again from the id when needed, so the
  // handler holds two plain pointers and nothing on the heap. Both outlive
  // it: the session owns the handler, and the server owns the session and
  // drops every pending task before it goes.
  Server* server = this;
  Session* client = session.get();
  session->On("NewConnection", [server, client](const pealwick::Args& args) {
    std::optional<PayloadMap> payload;
    if (!args.empty()) {
      if (const auto* p = std::any_cast<std::optional<PayloadMap>>(&args.front())) payload = *p;
    }
    server->handleNewConnection(client->shared_from_this(), NcmdSession(client->Id), payload);
  });
}

void Server::handleNewConnection(const std::shared_ptr<Session>& client, const Command& command,
                                 const std::optional<PayloadMap>& payload) {
  static const PayloadMap empty;
  const PayloadMap& request = payload ? *payload : empty;
  auto target = request.find("target");
  if (target == request.end()) {
    client->Send(NewErrorResponse("target field is required", &command));
    return;
  }
  auto targetSession = findSession(target->second);
  if (!targetSession) {
    client->Send(NewErrorResponse("target session not found", &command));
    return;
  }
  auto pipe = NewPipe(client->Id, target->second);
  {
    std::lock_guard lock(registryLock);
    registerEntry(pipes, pipe);
  }
  metrics::local().pipesTotal.add();
  // The request's own members are carried along; one named "sessionId"
  // replaces the pipe id in what both ends are told.
  Command inited = NcmdConnectionInited(pipe->Id.str());
  for (const auto& [k, v] : request) (*inited.Payload)[k] = v;
  client->Send(inited);
  targetSession->Send(inited);
}

}  // namespace server
