#include "server/endpoint.hpp"

#include "server/locator.hpp"
#include "server/metrics.hpp"
#include "server/pipe.hpp"
#include "server/registry.hpp"
#include "util/agent_name.hpp"
#include "util/auth.hpp"
#include "util/log_escape.hpp"
#include "websocket/connection.hpp"
#include "websocket/handshake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include <chrono>
#include <string>

namespace server {

namespace {
asio::io_context* contextOf(const asio::any_io_executor& executor) {
  return &static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

void closeOnItsStrand(const std::shared_ptr<websocket::Connection>& c) {
  if (c) asio::dispatch(c->get_executor(), [c] { c->close(); });
}

// The name an agent asks for with "?name=" on its path: empty when it asks
// for none, nothing when what it asks for is not a name (or asked twice).
std::optional<std::string> requestedName(const Request& r) {
  auto parsed = boost::urls::parse_query(r.rawQuery);
  if (!parsed) return std::nullopt;
  std::optional<std::string> name;
  for (const auto& p : boost::urls::params_view(*parsed)) {
    if (p.key != "name") continue;
    if (name || !util::ValidAgentName(p.value)) return std::nullopt;
    name = std::string(p.value);
  }
  return name ? name : std::string();
}
}  // namespace

void Endpoint::closeIfRevoked(Session& session) const {
  // A reload that came between this session's token and its registration
  // did not see it; it is judged by the rules as they are now.
  if (!session.who || session.who->isOperator()) return;
  std::string_view why = Revoked(*session.who, *access());
  if (why.empty()) return;
  metrics::local().accessDenied[metrics::deniedRevoked].add();
  auditRevoked(session, why);
  session.CloseWith(1008, "access revoked: " + std::string(why));
}

void Endpoint::auditPipe(const Pipe& pipe, const Session& client, const Session& target, bool named,
                         std::string_view key, const PayloadMap& request) const {
  std::string line = pipe.Id.str() + ": " + client.who->logName() + "(" + client.Id + ") -> " +
                     (target.who ? target.who->logName() : std::string("?")) + "(" + target.Id;
  if (named) line += " @" + std::string(key);
  line += ")";
  for (const char* k : {"service", "connect"}) {
    if (auto it = request.find(k); it != request.end())
      line += std::string(" ") + k + "=" + util::escapeForLog(it->second);
  }
  std::vector<skrivel::Field> fields{
      {"event", "pipe"},
      {"pipe", pipe.Id.str()},
      {"user", client.who->logName()},
      {"session", client.Id},
      {"targetUser", target.who ? skrivel::Value(target.who->logName()) : skrivel::Value()},
      {"target", target.Id}};
  if (named) fields.push_back({"name", std::string(key)});
  for (const char* k : {"service", "connect"}) {
    if (auto it = request.find(k); it != request.end()) fields.push_back({k, it->second});
  }
  audit_->logFields(3, {"pipe", std::move(line)}, std::move(fields));
}

void Endpoint::auditRevoked(const Session& session, std::string_view why) const {
  audit_->logFields(
      3, {"revoked:", session.who->logName() + "(" + session.Id + "): " + std::string(why)},
      {{"event", "revoked"}, {"user", session.who->logName()}, {"session", session.Id}, {"reason", std::string(why)}});
}

void Endpoint::auditName(const std::string& name, const char* outcome, const Identity& who, const std::string& text,
                         std::vector<skrivel::Field> more) const {
  std::vector<skrivel::Field> fields{{"event", "name"}, {"name", name}, {"outcome", outcome}, {"user", who.logName()}};
  for (auto& f : more) fields.push_back(std::move(f));
  audit_->logFields(3, {"name", text}, std::move(fields));
}

asio::io_context* Endpoint::relayContext() noexcept {
  if (relayContexts_.empty()) return nullptr;
  return relayContexts_[nextRelay_.fetch_add(1, std::memory_order_relaxed) % relayContexts_.size()];
}

Endpoint::Endpoint(const ServerConfig& config, Registry& registry, const skrivel::LoggerPtr& logger)
    : config_(config),
      registry_(registry),
      logger(logger),
      audit_(skrivel::GetLogger("audit")),
      accessLog_(std::make_shared<const AccessLog>(skrivel::GetLogger("access"))) {
  util::LockGuard lock(accessLock_);
  if (config.Access) {
    access_ = config.Access;
    usersOn_ = config.Access->usersOn;
    reloadable_ = usersOn_ || !config.SaltFile.empty();
  } else {
    auto rules = std::make_shared<AccessRules>();
    rules->operatorSalts.push_back(config.Salt);
    access_ = std::move(rules);
  }
}

void Endpoint::registHandler() {
  if (!mux) mux = std::make_unique<Router>();
  mux->Handle("/hello", [this](ResponseWriter& w, Request& r) { return HandleHello(w, r); });
  mux->Handle("/ws/", [this](ResponseWriter& w, Request& r) { return HandleWs(w, r); });
}

asio::awaitable<void> Endpoint::ServeHTTP(ResponseWriter& w, Request& r) {
  logger->Info("request:", util::escapeForLog(r.path));
  const auto start = std::chrono::steady_clock::now();
  if (!auth(r)) {
    metrics::local().authFailures.add();
    metrics::countRefusedLogin(r.remoteAddr);
    HandleUnAutherized(w, r);
  } else {
    co_await mux->serve(w, r);
  }
  // An upgraded connection has its line when it ends.
  const auto status = static_cast<unsigned>(w.res.result());
  if (!w.hijacked() && status >= 400 && accessLog_->on()) {
    AccessEntry e = accessEntry(r, status);
    e.start = start;
    accessLog_->write(e);
  }
}

AccessEntry Endpoint::accessEntry(const Request& r, unsigned status) const {
  AccessEntry e;
  e.remote = r.remoteAddr;
  e.path = util::escapeForLog(r.path);
  e.status = status;
  if (r.who) e.user = r.who->logName();
  std::string_view lpath = r.path;
  if (lpath.starts_with("/ws/")) {
    lpath.remove_prefix(4);
    for (std::string_view role : {"agent", "client", "pipe"}) {
      if (lpath.starts_with(role)) e.role = std::string(role);
    }
  }
  if (e.role == "agent") e.name = requestedName(r).value_or(std::string());
  if (e.role == "pipe") {
    if (auto it = r.msg.find("Session"); it != r.msg.end()) e.session = util::escapeForLog(it->value());
    if (r.path.size() > 9) e.pipe = util::escapeForLog(std::string_view(r.path).substr(9));
  }
  return e;
}

void Endpoint::refusedUnread(const std::string& remoteAddr, unsigned status) const {
  if (!accessLog_->on()) return;
  AccessEntry e;
  e.remote = remoteAddr;
  e.status = status;
  accessLog_->write(e);
}

bool Endpoint::auth(Request& r) {
  logger->Debug("auth:", r.remoteAddr);
  r.who.reset();
  if (r.path == "/" || r.path == "/hello") return true;
  auto it = r.msg.find(http::field::authorization);
  if (it == r.msg.end() || it->value().empty()) return false;
  auto entity = util::ParseAuthEntity(it->value());
  if (!entity) return false;
  if (!reloadable_) return util::VerifyAuth(*entity, config_.Salt);
  auto rules = access();
  if (!usersOn_) return VerifyOperator(*rules, *entity);
  r.who = Authenticate(*rules, *entity);
  return r.who != nullptr;
}

asio::awaitable<std::optional<std::string_view>> Endpoint::nameRefusal(const Identity& who, std::string name) const {
  if (who.isOperator()) co_return std::nullopt;
  if (!who.rules->mayClaim(name)) co_return "name not allowed";
  // The holder may be on another node: the locator knows whose it is.
  auto owner = co_await locator_->nameOwner(std::move(name));
  if (owner && *owner != who.owner()) co_return "name held by another user";
  co_return std::nullopt;
}

bool Endpoint::mayReach(const Session& client, const Session& target, bool named, std::string_view key) const {
  if (!client.who || client.who->isOperator()) return true;
  // The rules as they are now, not as they were when the client came.
  auto rules = access();
  const auto* user = rules->user(client.who->rules->name);
  if (!user) return false;
  std::string_view name = named ? key : std::string_view(target.name);
  for (const auto& r : (*user)->reach) {
    switch (r.kind) {
      case UserRules::Reach::Kind::any: return true;
      case UserRules::Reach::Kind::named:
        if (!name.empty() && r.glob.matches(name)) return true;
        break;
      case UserRules::Reach::Kind::user:
        if (target.who && !target.who->isOperator() && r.glob.matches(target.who->owner())) return true;
        break;
    }
  }
  return false;
}

void Endpoint::revokeStale(const AccessRules& now) {
  if (!usersOn_) return;
  std::vector<std::string> revoked;
  for (const auto& s : registry_.userSessions()) {
    if (s->ended()) continue;
    std::string_view why = Revoked(*s->who, now);
    if (why.empty()) continue;
    auditRevoked(*s, why);
    metrics::local().accessDenied[metrics::deniedRevoked].add();
    s->CloseWith(1008, "access revoked: " + std::string(why));
    revoked.push_back(s->Id);
  }
  for (const auto& id : registry_.endPipesOf(revoked)) {
    audit_->logFields(3, {"pipe", id + " ended: revoked"},
                      {{"event", "pipe"}, {"pipe", id}, {"outcome", "ended: revoked"}});
  }
}

asio::awaitable<void> Endpoint::HandleHello(ResponseWriter& w, Request&) {
  w.res.set(http::field::content_type, "text/plain; charset=utf-8");
  w.res.body() = "hello";
  co_return;
}

void Endpoint::HandleUnAutherized(ResponseWriter& w, Request&) { w.res.result(http::status::unauthorized); }

asio::awaitable<void> Endpoint::HandleWs(ResponseWriter& w, Request& r) {
  std::string lpath = r.path.substr(r.path.compare(0, 4, "/ws/") == 0 ? 4 : 0);

  // An attach to a pipe that is not here goes where it is as it came,
  // handshake and all.
  if (lpath.starts_with("pipe")) {
    std::string_view pipeId = r.path.size() > 9 ? std::string_view(r.path).substr(9) : std::string_view();
    if (co_await locator_->handOver(w, r, pipeId)) co_return;
  }

  // A draining server takes no new sessions: the load balancer sends them
  // to another node.
  if (draining() && (lpath.starts_with("agent") || lpath.starts_with("client"))) {
    w.res = websocket::refusalReply(http::status::service_unavailable, r.msg.version());
    logger->Info("refuse session:", "draining");
    co_return;
  }
  // The upgrade comes first: every well-formed handshake under "/ws/" is
  // accepted, whatever its path.
  if (auto refusal = websocket::checkHandshake(r.msg)) {
    w.res = websocket::refusalReply(refusal->status, r.msg.version());
    logger->Error("upgrade failed:", refusal->reason);
    co_return;
  }
  if (lpath.starts_with("agent")) {
    auto name = requestedName(r);
    if (!name) {
      // Refused before anything exists: no session, no name taken.
      w.res = websocket::refusalReply(http::status::bad_request, r.msg.version());
      logger->Error("upgrade failed:", "agent name must be 1 to 64 of A-Z a-z 0-9 . _ -");
      co_return;
    }
    if (usersOn_ && !name->empty() && r.who) {
      if (auto refusal = co_await nameRefusal(*r.who, *name)) {
        w.res.result(http::status::forbidden);
        w.res.set(http::field::content_type, "text/plain; charset=utf-8");
        w.res.body() = std::string(*refusal);
        metrics::local().accessDenied[metrics::deniedName].add();
        auditName(*name, "refused", *r.who,
                  *name + " refused: " + r.who->logName() + " from " + r.remoteAddr + ": " + std::string(*refusal),
                  {{"remote", r.remoteAddr}, {"reason", std::string(*refusal)}});
        co_return;
      }
    }
  }
  if (w.buffered() > 0) {
    auto stream = w.hijack();
    stream.close();
    logger->Error("upgrade failed:", "websocket: client sent data before handshake is complete");
    co_return;
  }
  auto stream = w.hijack();
  std::string reply = websocket::switchingProtocolsReply(r.msg[http::field::sec_websocket_key]);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    stream.close();
    logger->Error("upgrade failed:", ec);
    co_return;
  }
  metrics::countHttpRequest(101);  // the HTTP server does not see a taken connection's answer
  auto conn = std::make_shared<websocket::Connection>(std::move(stream));
  if (accessLog_->on()) conn->setNote(std::make_unique<AccessNote>(accessLog_, accessEntry(r, 101)));

  if (lpath.starts_with("client")) {
    co_await HandleClient(std::move(conn), r);
  } else if (lpath.starts_with("agent")) {
    co_await HandleAgent(std::move(conn), r);
  } else if (lpath.starts_with("pipe")) {
    co_await HandlePipe(std::move(conn), r);
  } else {
    logger->Error("unknown path:", util::escapeForLog(lpath));
    conn->close();
  }
}

asio::awaitable<void> Endpoint::HandleAgent(std::shared_ptr<websocket::Connection> c, Request& r) {
  auto conn = c;
  auto session = NewSession(std::move(c), sessionOptions());
  if (auto* note = AccessNoteOf(*conn)) note->entry.session = session->Id;
  std::string name = requestedName(r).value_or(std::string());
  session->who = r.who;
  session->name = name;
  session->remoteAddr = r.remoteAddr;
  // The id is queued first, so it is the first thing the peer receives: a
  // client that reaches the agent by its name, from another thread, the
  // moment it is claimed, is told of its pipe after it. Nothing is written
  // before Start, so a peer that has its id holds its name (with several
  // nodes the directory has the claim, asked for before the session's own
  // entry, and the session).
  co_await session->Send(NcmdSession(session->Id));
  if (!name.empty()) {
    // Claimed before the loop starts, so that the end of the session, which
    // gives the name back, always comes after (a session that has already
    // ended gives it back at once).
    auto claimed = locator_->claimName(name, session);
    if (claimed.refused) {
      // Another user's agent took the name since the upgrade was judged.
      // Nothing has been written yet: the peer hears only why.
      metrics::local().accessDenied[metrics::deniedName].add();
      auditName(name, "refused", *r.who,
                name + " refused: " + r.who->logName() + " from " + r.remoteAddr + ": name held by another user",
                {{"remote", r.remoteAddr}, {"reason", "name held by another user"}});
      co_await conn->writeClose(1008, "name held by another user");
      conn->close();
      co_return;
    }
    if (usersOn_) {
      std::vector<skrivel::Field> more{{"session", session->Id}, {"remote", r.remoteAddr}};
      if (claimed.previous) more.push_back({"previous", claimed.previous->Id});
      auditName(name, claimed.previous ? "taken over" : "claimed", *session->who,
                name + (claimed.previous ? " taken over: " : " claimed: ") + session->who->logName() + "(" +
                    session->Id + ")" + (claimed.previous ? " from " + claimed.previous->Id : std::string()),
                std::move(more));
    }
    Locator* locator = locator_;
    Session* self = session.get();
    session->OnEnd([locator, name, self] { locator->releaseName(name, self); });
  }
  co_await locator_->registerSession(Role::agent, session);
  metrics::local().sessionsTotal[metrics::agent].add();
  closeIfRevoked(*session);
  session->Start();
}

Session::Options Endpoint::sessionOptions() const {
  Session::Options o;
  o.maxMessage = static_cast<std::size_t>(config_.limits.commandMessageMax);
  o.maxQueuedMessages = static_cast<std::size_t>(config_.limits.sendQueueMessages);
  o.maxQueuedBytes = static_cast<std::size_t>(config_.limits.sendQueueBytes);
  o.stallTimeout = std::chrono::seconds(config_.limits.sendStallSeconds);
  o.idPrefix = locator_->idPrefix();
  return o;
}

asio::awaitable<void> Endpoint::HandleClient(std::shared_ptr<websocket::Connection> conn, Request& r) {
  auto* note = AccessNoteOf(*conn);
  auto session = NewSession(std::move(conn), sessionOptions());
  if (note) note->entry.session = session->Id;
  session->who = r.who;
  session->remoteAddr = r.remoteAddr;
  // The handler is there before the read loop starts, so requests the peer
  // sends before it has read its id are answered too.
  //
  // The handler quotes the client's own new_session command in its error
  // replies; that command is made again from the id when needed, so the
  // handler holds two plain pointers and nothing on the heap. Both outlive
  // it: the session owns the handler, and the server owns the session and
  // this endpoint and drops every pending task before either goes.
  Endpoint* endpoint = this;
  Session* client = session.get();
  session->On("NewConnection", [endpoint, client](const std::optional<PayloadMap>& payload) {
    return endpoint->handleNewConnection(client->shared_from_this(), NcmdSession(client->Id), payload);
  });
  // The id is sent once the session can be found by it.
  co_await locator_->registerSession(Role::client, session);
  metrics::local().sessionsTotal[metrics::client].add();
  closeIfRevoked(*session);
  co_await session->Send(NcmdSession(session->Id));
  session->Start();
}

asio::awaitable<void> Endpoint::handleNewConnection(std::shared_ptr<Session> client, Command command,
                                                    const std::optional<PayloadMap>& payload) {
  static const PayloadMap empty;
  const PayloadMap& request = payload ? *payload : empty;
  auto target = request.find("target");
  if (target == request.end()) {
    co_await client->Send(NewErrorResponse("target field is required", &command));
    co_return;
  }
  // "@name" is resolved now, to whichever session holds the name at this
  // moment; ids never begin with '@'.
  bool named = !target->second.empty() && target->second.front() == util::kNamePrefix;
  std::string_view key = target->second;
  if (named) key.remove_prefix(1);
  // The pipe's attach deadline runs on this thread.
  asio::io_context* here = contextOf(co_await asio::this_coro::executor);
  Registry::Opened opened = co_await locator_->openPipe(client->Id, key, named, here);
  // A session whose command connection has ended would never hear of the
  // pipe: it is answered like one that never was.
  if (!opened.target || opened.target->ended()) {
    if (opened.pipe) registry_.dropPipe(*opened.pipe);
    co_await client->Send(NewErrorResponse("target session not found", &command, target->second));
    co_return;
  }
  auto& pipe = opened.pipe;
  auto& targetSession = opened.target;
  if (usersOn_ && !mayReach(*client, *targetSession, named, key)) {
    // Answered exactly as a target that does not exist.
    registry_.dropPipe(*pipe);
    metrics::local().accessDenied[metrics::deniedReach].add();
    audit_->logFields(
        3, {"refused:", client->who->logName() + "(" + client->Id + ") -> " + util::escapeForLog(target->second)},
        {{"event", "refused"}, {"user", client->who->logName()}, {"session", client->Id}, {"target", target->second}});
    co_await client->Send(NewErrorResponse("target session not found", &command, target->second));
    co_return;
  }
  metrics::local().pipesTotal.add();
  if (auto service = request.find("service"); service != request.end()) pipe->describe(service->second);
  client->addPipe(pipe);
  if (targetSession != client) targetSession->addPipe(pipe);  // a pipe to itself counts once
  // Armed before either end hears of the pipe, so before any attach.
  pipe->armDeadline(registry_, std::chrono::seconds(config_.limits.pipeAttachSeconds));
  if (usersOn_) auditPipe(*pipe, *client, *targetSession, named, key, request);
  // The request's own members are carried along; one named "sessionId"
  // replaces the pipe id in what both ends are told.
  Command inited = NcmdConnectionInited(pipe->Id.str());
  for (const auto& [k, v] : request) (*inited.Payload)[k] = v;
  co_await client->Send(inited);
  co_await targetSession->Send(std::move(inited));
}

asio::awaitable<void> Endpoint::HandlePipe(std::shared_ptr<websocket::Connection> conn, Request& r) {
  std::string sessionId;
  if (auto it = r.msg.find("Session"); it != r.msg.end()) sessionId = std::string(it->value());
  if (sessionId.empty()) {
    logger->Error("no session header");
    conn->close();
    co_return;
  }
  // "/ws/pipe" and one separator character come before the id, whatever
  // that character is; a shorter path carries an empty id.
  std::string pipeId = r.path.size() > 9 ? r.path.substr(9) : std::string();
  if (config_.limits.pipeMessageMax > 0)
    conn->setMaxMessageSize(static_cast<std::size_t>(config_.limits.pipeMessageMax));

  // The session is looked up with the attach.
  using Outcome = Registry::Attach::Outcome;
  auto a = co_await locator_->attach(pipeId, sessionId, conn, r.who.get());

  switch (a.outcome) {
    case Outcome::noSession:
      conn->close();
      logger->Error("command session not found");
      co_return;
    case Outcome::refused:
      // Another user's session: answered as a pipe that does not exist, and
      // that session hears nothing of it.
      conn->close();
      logger->Error("pipe not found");
      metrics::local().accessDenied[metrics::deniedReach].add();
      audit_->logFields(3,
                        {"refused:", r.who->logName() + " -> pipe " + util::escapeForLog(pipeId) + " as " +
                                         util::escapeForLog(sessionId)},
                        {{"event", "refused"},
                         {"user", r.who->logName()},
                         {"remote", r.remoteAddr},
                         {"pipe", pipeId},
                         {"session", sessionId}});
      co_return;
    case Outcome::notFound:
      conn->close();
      logger->Error("pipe not found");
      co_await a.session->Send(NewErrorResponse("pipe not found", nullptr, pipeId));
      co_return;
    case Outcome::notEndpoint:
      co_await a.session->Send(NewErrorResponse("not endpoint of current pipe", nullptr, pipeId));
      conn->close();
      co_return;
    case Outcome::waiting: {
      closeOnItsStrand(a.replaced);
      websocket::RelayLimits limits;
      limits.messageMax = static_cast<std::size_t>(config_.limits.pipeMessageMax);
      limits.fragmentedMax = static_cast<std::size_t>(config_.limits.pipeFragmentedMax);
      asio::co_spawn(conn->get_executor(), a.pipe->Watch(conn, registry_, limits), asio::detached);
      co_return;
    }
    case Outcome::complete: {
      closeOnItsStrand(a.replaced);
      a.pipe->cancelDeadline();
      metrics::observePipeSetup(std::chrono::steady_clock::now() - a.pipe->requestedAt);
      // This end moves to the relay's thread now; the end that waited
      // follows and starts the relay once its watch has stopped.
      a.pipe->complete(conn, std::move(a.waiting), relayContext());
      if (a.client) co_await a.client->Send(NcmdConnectionReady(a.pipe->Id.str()));
      co_return;
    }
  }
}

}  // namespace server
