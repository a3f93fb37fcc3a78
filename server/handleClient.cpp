#include "server/handleClient.hpp"

#include "server/handlePipe.hpp"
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
  Command command = NcmdSession(session->Id);
  session->Send(command);

  // The handler quotes the client's own new_session command in its error
  // replies. Weak references: the session owns the handler.
  std::weak_ptr<Server> weakServer = weak_from_this();
  std::weak_ptr<Session> weakSession = session;
  session->On("NewConnection", [weakServer, weakSession, command](const pealwick::Args& args) {
    auto server = weakServer.lock();
    auto client = weakSession.lock();
    if (!server || !client) return;
    std::optional<PayloadMap> payload;
    if (!args.empty()) {
      if (const auto* p = std::any_cast<std::optional<PayloadMap>>(&args.front())) payload = *p;
    }
    server->handleNewConnection(client, command, payload);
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
  // The request's own members are carried along; one named "sessionId"
  // replaces the pipe id in what both ends are told.
  Command inited = NcmdConnectionInited(pipe->Id);
  for (const auto& [k, v] : request) (*inited.Payload)[k] = v;
  client->Send(inited);
  targetSession->Send(inited);
}

}  // namespace server
