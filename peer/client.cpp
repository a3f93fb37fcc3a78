#include "peer/client.hpp"

#include "peer/backoff.hpp"
#include "peer/bridge.hpp"
#include "peer/command.hpp"
#include "peer/error.hpp"
#include "peer/log.hpp"
#include "util/command_types.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>

namespace peer {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// The request member that ties a connect_inited to its request. The relay
// copies request members into its answer.
const std::string correlationKey = "ferryRequest";

void eraseKey(std::deque<std::string>& q, const std::string& key) {
  q.erase(std::remove(q.begin(), q.end(), key), q.end());
}

}  // namespace

ClientSession::ClientSession(std::shared_ptr<const Relay> relay, std::string target)
    : relay_(std::move(relay)), target_(std::move(target)) {}

asio::awaitable<error_code> ClientSession::connect() {
  auto ex = co_await asio::this_coro::executor;
  auto dialed = co_await Dial(*relay_, "/ws/client");
  if (!dialed) co_return dialed.error();
  auto first = co_await (*dialed)->readMessage();
  if (!first) co_return first.error();
  auto greeting = DecodeCommand(*first);
  id_ = greeting ? Member(*greeting, "sessionId") : std::string();
  if (!greeting || greeting->Type != util::NewSession || id_.empty()) {
    (*dialed)->abort();
    co_return error::bad_greeting;
  }
  link_ = std::move(*dialed);
  outbox_ = std::make_shared<asio::experimental::channel<void(error_code, std::string)>>(ex, 64);
  auto self = shared_from_this();
  asio::co_spawn(ex, [self] { return self->writer(); }, asio::detached);
  Info("client session ", id_);
  co_return error_code();
}

asio::awaitable<void> ClientSession::writer() {
  // The only writer of the command connection: requests from many local
  // connections go out one whole message at a time.
  auto outbox = outbox_;
  for (;;) {
    auto [ec, text] = co_await outbox->async_receive(nothrow);
    if (ec || !link_) co_return;
    auto wec = co_await link_->write(asio::buffer(text), false);
    if (wec) {
      Info("command write: ", wec.message());
      link_->abort();
      co_return;
    }
  }
}

void ClientSession::deliver(const std::shared_ptr<Events>& ev, const Command& cmd) {
  if (ev) ev->try_send(error_code(), cmd);
}

void ClientSession::forget(const std::string& key) {
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return;
  if (!it->second.pipeId.empty()) keyByPipe_.erase(it->second.pipeId);
  byKey_.erase(it);
  eraseKey(awaitingInited_, key);
  eraseKey(awaitingReady_, key);
}

asio::awaitable<error_code> ClientSession::run() {
  error_code end;
  while (link_) {
    auto msg = co_await link_->readMessage();
    if (!msg) {
      end = msg.error();
      break;
    }
    auto cmd = DecodeCommand(*msg);
    if (!cmd) {
      Info("ignoring a command that does not decode: ", cmd.error().message());
      continue;
    }
    switch (cmd->Type) {
      case util::ConnectInited: {
        auto it = byKey_.find(Member(*cmd, correlationKey));
        std::string pipeId = Member(*cmd, "sessionId");
        if (it == byKey_.end() || pipeId.empty()) {
          Info("ignoring connect_inited for no open request");
          break;
        }
        it->second.pipeId = pipeId;
        keyByPipe_[pipeId] = it->first;
        eraseKey(awaitingInited_, it->first);
        awaitingReady_.push_back(it->first);
        deliver(it->second.events, *cmd);
        break;
      }
      case util::ConnectionReady: {
        auto kp = keyByPipe_.find(Member(*cmd, "sessionId"));
        if (kp == keyByPipe_.end()) break;
        auto it = byKey_.find(kp->second);
        if (it == byKey_.end()) break;
        eraseKey(awaitingReady_, it->first);
        deliver(it->second.events, *cmd);
        break;
      }
      case util::ErrorCmd: {
        std::string text = Member(*cmd, "error");
        // The relay answers requests in order, so an error about a request
        // belongs to the oldest one still unanswered, unless the quoted
        // command names our correlation member.
        std::string key;
        if (auto quoted = DecodeCommand(Member(*cmd, "originalcmd"))) {
          key = Member(*quoted, correlationKey);
          if (!byKey_.count(key)) key.clear();
        }
        bool aboutRequest = text.find("target") != std::string::npos;
        auto& queue = aboutRequest ? awaitingInited_ : awaitingReady_;
        if (key.empty() && !queue.empty()) key = queue.front();
        auto it = byKey_.find(key);
        if (it == byKey_.end()) {
          Warn("the relay reported: ", text);
          break;
        }
        deliver(it->second.events, *cmd);
        break;
      }
      default:
        break;
    }
  }
  ended_ = true;
  for (auto& [key, req] : byKey_) {
    if (req.events) req.events->try_send(error::command_connection_lost, Command{});
  }
  if (outbox_) outbox_->close();
  if (link_) link_->abort();
  co_return end;
}

void ClientSession::stop() {
  if (link_) link_->abort();
}

asio::awaitable<boost::system::result<std::unique_ptr<Link>>> ClientSession::openPipe(std::string& why) {
  auto ex = co_await asio::this_coro::executor;
  if (!alive()) co_return error::command_connection_lost;
  auto self = shared_from_this();  // the maps must outlive this call
  std::string key = std::to_string(++counter_);
  auto events = std::make_shared<Events>(ex, 4);
  byKey_[key] = Request{key, "", events};
  awaitingInited_.push_back(key);

  Command request;
  request.Type = util::NewConnection;
  request.Payload[std::string("target")] = target_;
  request.Payload[correlationKey] = key;
  auto [sec] = co_await outbox_->async_send(error_code(), EncodeCommand(request), nothrow);
  if (sec) {
    forget(key);
    co_return error::command_connection_lost;
  }

  // Waits for the next command of this request, within the step limit.
  auto next = [&]() -> asio::awaitable<boost::system::result<Command>> {
    asio::steady_timer t(ex, stepLimit);
    auto r = co_await (events->async_receive(nothrow) || t.async_wait(nothrow));
    if (r.index() == 1) co_return error::pipe_timeout;
    auto [ec, cmd] = std::get<0>(std::move(r));
    if (ec) co_return ec;
    if (cmd.Type == util::ErrorCmd) {
      why = Member(cmd, "error");
      if (why == "target session not found") co_return error::target_not_found;
      co_return error::relay_error;
    }
    co_return cmd;
  };

  auto inited = co_await next();
  if (!inited) {
    forget(key);
    co_return inited.error();
  }
  std::string pipeId = Member(*inited, "sessionId");
  Info("pipe ", pipeId, ": announced, attaching");
  Headers headers;
  headers.emplace_back(std::string("Session"), id_);
  auto link = co_await Dial(*relay_, "/ws/pipe/" + pipeId, std::move(headers));
  if (!link) {
    forget(key);
    co_return link.error();
  }
  auto ready = co_await next();
  forget(key);
  if (!ready) {
    (*link)->abort();
    co_return ready.error();
  }
  Info("pipe ", pipeId, ": ready");
  co_return std::move(*link);
}

namespace {

std::string describe(const error_code& ec, const std::string& why) {
  if (ec == error::relay_error && !why.empty()) return "the relay reported: " + why;
  return ec.message();
}

asio::awaitable<void> tunnel(std::shared_ptr<ClientSession> session, tcp::socket socket) {
  error_code ignored;
  auto peerEp = socket.remote_endpoint(ignored);
  std::string from = peerEp.address().to_string() + ":" + std::to_string(peerEp.port());
  std::string why;
  auto link = co_await session->openPipe(why);
  if (!link) {
    Warn("connection from ", from, ": ", describe(link.error(), why));
    socket.close(ignored);
    co_return;
  }
  socket.set_option(tcp::no_delay(true), ignored);
  TcpLocal local(std::move(socket));
  BridgeResult r = co_await Bridge(**link, local);
  Info("connection from ", from, ": done, ", r.Up, " bytes out, ", r.Down, " bytes in",
       r.Clean ? "" : " (cut short)");
}

// Keeps a command connection up for the listener, reconnecting after losses.
asio::awaitable<void> keepSession(std::shared_ptr<const Relay> relay, std::string target,
                                  std::shared_ptr<std::shared_ptr<ClientSession>> current) {
  auto ex = co_await asio::this_coro::executor;
  Backoff backoff(std::chrono::milliseconds(250), std::chrono::seconds(30));
  for (;;) {
    auto session = *current;
    error_code ec = co_await session->run();
    Warn("lost the command connection (", ec.message(), "); reconnecting");
    for (;;) {
      asio::steady_timer t(ex, backoff.next());
      co_await t.async_wait(nothrow);
      auto fresh = std::make_shared<ClientSession>(relay, target);
      error_code cec = co_await fresh->connect();
      if (!cec) {
        *current = fresh;
        backoff.reset();
        break;
      }
      Info("reconnect failed: ", cec.message());
    }
  }
}

}  // namespace

asio::awaitable<error_code> RunClientListen(std::shared_ptr<const Relay> relay, std::string target,
                                            tcp::endpoint listen) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  error_code ec;
  acceptor.open(listen.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(listen, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return ec;

  auto current = std::make_shared<std::shared_ptr<ClientSession>>(std::make_shared<ClientSession>(relay, target));
  ec = co_await (*current)->connect();
  if (ec) co_return ec;
  asio::co_spawn(ex, [relay, target, current] { return keepSession(relay, target, current); }, asio::detached);

  auto bound = acceptor.local_endpoint();
  std::string line = (bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string()) +
                     ":" + std::to_string(bound.port()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  Info("listening on ", line.substr(0, line.size() - 1), " for target ", target);
  for (;;) {
    auto [aec, socket] = co_await acceptor.async_accept(nothrow);
    if (aec == asio::error::operation_aborted) co_return aec;
    if (aec) {
      // Out of descriptors and the like: pause instead of spinning.
      Warn("accept: ", aec.message());
      asio::steady_timer t(ex, std::chrono::milliseconds(100));
      co_await t.async_wait(nothrow);
      continue;
    }
    auto session = *current;
    asio::co_spawn(
        ex, [session, s = std::move(socket)]() mutable { return tunnel(session, std::move(s)); }, asio::detached);
  }
}

asio::awaitable<error_code> RunClientStdio(std::shared_ptr<const Relay> relay, std::string target, std::string& why) {
  auto ex = co_await asio::this_coro::executor;
  auto session = std::make_shared<ClientSession>(relay, target);
  error_code ec = co_await session->connect();
  if (ec) co_return ec;
  asio::co_spawn(ex, [session] { return session->run(); }, asio::detached);
  std::string relayWords;
  auto link = co_await session->openPipe(relayWords);
  if (!link) {
    session->stop();
    why = describe(link.error(), relayWords);
    co_return link.error();
  }
  StdioLocal local(ex);
  BridgeResult r = co_await Bridge(**link, local);
  session->stop();
  Info("tunnel done, ", r.Up, " bytes out, ", r.Down, " bytes in");
  if (!r.Clean) {
    why = "the tunnel was cut before both sides were done";
    co_return error::pipe_closed;
  }
  co_return error_code();
}

}  // namespace peer
