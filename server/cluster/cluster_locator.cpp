#include "server/cluster/cluster_locator.hpp"

#include "server/cluster/cluster.hpp"
#include "server/cluster/handover.hpp"
#include "server/cluster/hello_probe.hpp"
#include "server/access.hpp"
#include "server/pipe.hpp"
#include "websocket/connection.hpp"
#include "websocket/handshake.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace server::cluster {

namespace {

// Awaits an answer given to a callback: `start` gets a callback taking the
// answer, which may run at once or later on another thread (the Redis
// strand); the awaiting coroutine resumes on its own executor either way.
template <class... T, class Start>
auto awaitCallback(Start start) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(T...)>(
      [start = std::move(start)](auto handler) mutable {
        // The handler is move-only; the callback is a std::function.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        start([h](T... values) {
          auto ex = asio::get_associated_executor(*h);
          asio::dispatch(ex, [h, ... values = std::move(values)]() mutable { std::move (*h)(std::move(values)...); });
        });
      },
      asio::use_awaitable);
}

}  // namespace

ClusterLocator::ClusterLocator(const LocatorParts& parts)
    : main_(parts.main), registry_(parts.registry), config_(parts.config), logger_(parts.logger) {}

ClusterLocator::~ClusterLocator() = default;

boost::system::error_code ClusterLocator::start() {
  // A command held back longer than a pipe waits for its attach is of no
  // use to anyone: its pipe has been given up by then.
  cluster_ = std::make_shared<Cluster>(main_, *config_.Cluster, logger_,
                                       std::chrono::seconds(config_.limits.pipeAttachSeconds));
  std::string why;
  // Blocking, but before any I/O thread runs. Redis unreachable now is no
  // reason not to serve: the tag is taken once it can be reached. A tag
  // held at this node's own address is this node's after a restart when
  // nothing answers there within a second (this listener is not open yet).
  const bool tls = !config_.Cert.empty();
  auto answers = [tls](const std::string& address) { return AnswersHello(address, tls, std::chrono::seconds(1)); };
  if (cluster_->claim(why, answers) == Cluster::Claim::tagAlive) {
    logger_->Error("cluster refused:", why);
    cluster_.reset();
    return boost::system::errc::make_error_code(boost::system::errc::address_in_use);
  }
  // Commands other nodes send to this node's sessions.
  cluster_->onDelivery([&registry = registry_](std::string_view id, std::string_view text) {
    if (auto session = registry.findSession(id)) session->SendText(std::string(text));
  });
  cluster_->onLease([members = members_](bool held) {
    members->fenced = !held;
    if (!held) members->closeAll();
  });
  cluster_->start();
  return {};
}

asio::awaitable<void> ClusterLocator::readyToServe() {
  // Connections are taken once commands from other nodes can reach this
  // node's sessions (its channel is subscribed), or after three seconds
  // without Redis.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 300 && !cluster_->subscribed(); ++i) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void ClusterLocator::stop() {
  // This node's sessions count as ended at once.
  if (cluster_) cluster_->remove();
}

bool ClusterLocator::ready() const {
  // Without Redis the node still serves its own sessions, running pipes and
  // attaches to its own pipes: a load balancer must not drop every node for
  // a Redis outage. Without its lease it serves no command session.
  return cluster_ != nullptr && !members_->fenced;
}

void ClusterLocator::Members::closeAll() {
  std::vector<std::shared_ptr<Session>> open;
  {
    util::LockGuard guard(lock);
    for (const auto& [key, weak] : sessions)
      if (auto s = weak.lock()) open.push_back(std::move(s));
  }
  // Their peers reconnect through the balancer, to a node that can register them.
  for (const auto& s : open) s->CloseWith(1012, "service restart");
}

void ClusterLocator::addGauges(metrics::Gauges& gauges) const {
  if (!cluster_) return;
  gauges.cluster = metrics::ClusterState{config_.Cluster->Node, cluster_->reachable(), cluster_->handOvers(), cluster_->commandsDelivered(),
                                         cluster_->commandsReceived(), cluster_->staleCommands()};
}

std::string_view ClusterLocator::idPrefix() const noexcept { return config_.Cluster->Node; }

asio::awaitable<void> ClusterLocator::registerSession(Role role, std::shared_ptr<Session> session) {
  registry_.registerSession(role, session);
  {
    util::LockGuard lock(members_->lock);
    members_->sessions.emplace(session.get(), session);
  }
  session->OnEnd([members = std::weak_ptr<Members>(members_), key = session.get()] {
    auto m = members.lock();
    if (!m) return;
    util::LockGuard lock(m->lock);
    m->sessions.erase(key);
  });
  if (members_->fenced) session->CloseWith(1012, "service restart");
  co_await awaitCallback<>([this, role, &session](std::function<void()> recorded) {
    // The record carries the session's user, so that other nodes judge
    // rules about it as this node does.
    std::optional<std::string> user;
    if (session->who && !session->who->isOperator()) user = std::string(session->who->owner());
    cluster_->sessionStarted(session->Id, role, user, std::move(recorded));
    session->OnEnd([weak = std::weak_ptr<Cluster>(cluster_), id = session->Id] {
      if (auto cluster = weak.lock()) cluster->sessionEnded(id);
    });
  });
}

Registry::Claimed ClusterLocator::claimName(const std::string& name, const std::shared_ptr<Session>& session) {
  auto claimed = registry_.claimName(name, session);
  if (claimed.refused) return claimed;
  // With users the claim carries its user, so that every node judges a
  // claim of the name by its owner.
  cluster_->nameClaimed(name, session->Id,
                        session->who ? std::optional<std::string>(session->who->owner()) : std::nullopt);
  return claimed;
}

asio::awaitable<std::optional<std::optional<std::string>>> ClusterLocator::askClaim(const std::string& name) {
  auto asked = co_await awaitCallback<bool, std::optional<std::string>>(
      [this, &name](std::function<void(bool, std::optional<std::string>)> done) {
        cluster_->nameHolder(name, std::move(done));
      });
  if (!std::get<0>(asked)) co_return std::nullopt;
  co_return std::move(std::get<1>(asked));
}

asio::awaitable<std::optional<std::string>> ClusterLocator::nameOwner(std::string name) {
  if (auto claim = co_await askClaim(name)) {
    if (!*claim) co_return std::nullopt;
    co_return Cluster::splitClaim(**claim).second;
  }
  // Redis can't be asked: this node's own claims.
  co_return OwnerOf(registry_.nameHolderSession(name));
}

void ClusterLocator::releaseName(const std::string& name, const Session* session) {
  if (registry_.releaseName(name, session)) cluster_->nameReleased(name, session->Id);
}

std::shared_ptr<Session> ClusterLocator::standIn(const std::string& id, std::optional<std::string> user) const {
  auto s = std::make_shared<Session>(
      id, [cluster = cluster_, id](std::string text) { cluster->deliver(id, std::move(text)); });
  // Its user, as its record gives it: rules about the session are judged
  // here by it, as for a session of this node. It holds no salt and is
  // never registered, so it is never judged for revocation here.
  if (user) {
    auto rules = std::make_shared<UserRules>();
    rules->name = *user;
    auto who = std::make_shared<Identity>();
    who->username = std::move(*user);
    who->rules = std::move(rules);
    s->who = std::move(who);
  }
  return s;
}

asio::awaitable<std::shared_ptr<Session>> ClusterLocator::findSession(std::string id, bool liveOnly,
                                                                      std::string_view endOf, bool needUser) {
  auto local = registry_.findSession(id);
  if (local || cluster_->owns(id)) co_return local;
  bool known = false;
  if (!endOf.empty()) {
    auto pipe = registry_.pipeState(endOf);
    known = pipe && (pipe->Src == id || pipe->Dst == id);
    if (known && !needUser) co_return standIn(id);
  }
  auto entry = co_await awaitCallback<Cluster::Entry>(
      [this, &id](std::function<void(Cluster::Entry)> done) { cluster_->lookup(id, std::move(done)); });
  if (known) co_return standIn(id, entry.found() ? std::move(entry.user) : std::nullopt);
  if (!entry.found() || (liveOnly && entry.state == Cluster::Entry::State::ended)) co_return nullptr;
  co_return standIn(id, std::move(entry.user));
}

asio::awaitable<std::optional<std::string>> ClusterLocator::nameHolder(std::string name) {
  if (auto claim = co_await askClaim(name)) {
    if (!*claim) co_return std::nullopt;
    co_return Cluster::splitClaim(**claim).first;
  }
  co_return registry_.nameHolder(name);
}

asio::awaitable<Registry::Opened> ClusterLocator::openPipe(std::string_view clientId, std::string_view target,
                                                           bool named, asio::io_context* deadlineContext) {
  // The name is asked of the directory, where every node's claims are. A
  // target on another node is looked up there too; the pipe is made here
  // all the same, with this node's tag.
  std::optional<std::string> targetId(target);
  if (named) targetId = co_await nameHolder(std::string(target));
  Registry::Opened opened;
  if (!targetId) co_return opened;
  opened = registry_.openPipe(clientId, *targetId, false, NewPipeId(idPrefix()), deadlineContext);
  if (!opened.target) {
    opened.target = co_await findSession(*targetId, true, {});
    if (opened.target) {
      opened.pipe = NewPipe(std::string(clientId), opened.target->Id, idPrefix());
      opened.pipe->deadlineContext = deadlineContext;
      registry_.registerPipe(opened.pipe);
    }
  }
  co_return opened;
}

asio::awaitable<Registry::Attach> ClusterLocator::attach(std::string_view pipeId, std::string_view sessionId,
                                                         std::shared_ptr<websocket::Connection> conn,
                                                         const Identity* who) {
  // A session this node does not have may be another node's: the directory
  // is asked, and the attach is made again, on the awaiting coroutine's
  // strand, once it answers.
  auto a = registry_.attach(pipeId, sessionId, conn, nullptr, who);
  if (a.outcome == Registry::Attach::Outcome::noSession) {
    // Whose the session is matters to an attach in a user's name.
    const bool needUser = who != nullptr && !who->isOperator();
    if (auto remote = co_await findSession(std::string(sessionId), false, pipeId, needUser))
      a = registry_.attach(pipeId, sessionId, std::move(conn), std::move(remote), who);
  }
  co_return a;
}

asio::awaitable<bool> ClusterLocator::handOver(ResponseWriter& w, const Request& r, std::string_view pipeId) {
  // The listener is TLS (a certificate without its key was dropped at
  // load), so the owner's is too.
  auto result = co_await HandOverToOwner(w, r, *cluster_, pipeId, !config_.Cert.empty());
  if (result == HandOverResult::here) co_return false;
  if (result == HandOverResult::unreachable) co_await refuseAttach(w, r, pipeId);
  co_return true;
}

asio::awaitable<void> ClusterLocator::refuseAttach(ResponseWriter& w, const Request& r, std::string_view pipeId) {
  // The attaching end learns at once that its pipe's owner can't be
  // reached: the upgrade, then close 1011. A handshake this server would
  // refuse anyway is refused as usual.
  logger_->Error("hand-over failed:", "owner of pipe " + std::string(pipeId) + " unreachable");
  if (auto refusal = websocket::checkHandshake(r.msg)) {
    w.res = websocket::refusalReply(refusal->status, r.msg.version());
    co_return;
  }
  auto stream = w.hijack();
  std::string reply = websocket::switchingProtocolsReply(r.msg[http::field::sec_websocket_key]);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    stream.close();
    co_return;
  }
  websocket::Connection conn(std::move(stream));
  co_await conn.writeClose(1011, "owner unreachable");
  conn.close();
}

std::unique_ptr<Locator> MakeLocator(const LocatorParts& parts) {
  if (!parts.config.Cluster) return nullptr;
  return std::make_unique<ClusterLocator>(parts);
}

}  // namespace server::cluster
