#include "peer/client.hpp"

#include "peer/backoff.hpp"
#include "peer/bridge.hpp"
#include "peer/command.hpp"
#include "peer/error.hpp"
#include "peer/log.hpp"
#include "peer/socks.hpp"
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

// A key that is not in the queue is no error; forget() relies on this, as a request waits in one
// queue or the other.
void eraseKey(std::deque<std::string>& q, const std::string& key) {
  q.erase(std::remove(q.begin(), q.end(), key), q.end());
}

}  // namespace

ClientSession::ClientSession(std::shared_ptr<const Relay> relay, ClientOptions o)
    : relay_(std::move(relay)), o_(std::move(o)) {}

asio::awaitable<error_code> ClientSession::connect(std::string* why) {
  auto ex = co_await asio::this_coro::executor;
  Declined declined;
  auto dialed = co_await Dial(*relay_, RelayTarget(relay_->Url, "client"), {}, &declined);
  auto failed = [&](error_code ec) {
    if (why) *why = DescribeRelayFailure(ec, *relay_, declined);
    return ec;
  };
  if (!dialed) co_return failed(dialed.error());
  auto first = co_await (*dialed)->readMessage();
  if (!first) co_return failed(first.error());
  auto greeting = DecodeCommand(*first);
  id_ = greeting ? Member(*greeting, "sessionId") : std::string();
  if (!greeting || greeting->Type != util::NewSession || !ValidId(id_)) {
    (*dialed)->abort();
    co_return failed(error::bad_greeting);
  }
  link_ = std::move(*dialed);
  outbox_ = std::make_shared<asio::experimental::channel<void(error_code, std::string)>>(ex, 64);
  auto self = shared_from_this();
  asio::co_spawn(
      ex, [self] { return self->writer(); }, asio::detached);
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
      // Aborting makes the pending read in run() fail, and run() then tells the open requests that
      // the connection is lost.
      link_->abort();
      co_return;
    }
  }
}

void ClientSession::deliver(const std::shared_ptr<Events>& ev, const Command& cmd) {
  // try_send does not wait, so a slow request cannot hold up the read loop. The result is ignored:
  // a command that finds the channel full is dropped.
  if (ev) ev->try_send(error_code(), cmd);
}

// Removes every trace of a request, whichever step it had reached; an unknown key does nothing.
// The key must not be a reference into byKey_ itself, because it is still read after the map entry
// is erased.
void ClientSession::forget(const std::string& key) {
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return;
  if (!it->second.pipeId.empty()) keyByPipe_.erase(it->second.pipeId);
  byKey_.erase(it);
  eraseKey(awaitingInited_, key);
  eraseKey(awaitingReady_, key);
}

// Reads commands until the connection fails, then wakes all open requests with an error. A command
// that does not decode is skipped and does not end the session.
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
        // This answer is matched by the correlation member. It brings the pipe id, and
        // connection_ready is then matched by that id through keyByPipe_.
        auto it = byKey_.find(Member(*cmd, correlationKey));
        std::string pipeId = Member(*cmd, "sessionId");
        if (it == byKey_.end() || pipeId.empty()) {
          Info("ignoring connect_inited for no open request");
          break;
        }
        it->second.pipeId = pipeId;
        keyByPipe_[pipeId] = it->first;
        // Moving the key from one queue to the other keeps each queue in order of age, which the
        // guess for unnamed errors below depends on.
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
          // A quoted key that is no longer open is dropped, so the queue decides instead.
          if (!byKey_.count(key)) key.clear();
        }
        // The wording picks the step: "target session not found" contains "target" and goes to the
        // oldest request without a pipe id, while other texts go to the oldest one waiting for its
        // pipe to be ready.
        bool aboutRequest = text.find("target") != std::string::npos;
        auto& queue = aboutRequest ? awaitingInited_ : awaitingReady_;
        if (key.empty() && !queue.empty()) key = queue.front();
        auto it = byKey_.find(key);
        // Also reached with an empty key: request keys are numbers from 1 up, so the empty string
        // matches none.
        if (it == byKey_.end()) {
          Warn("the relay reported: ", text);
          break;
        }
        deliver(it->second.events, *cmd);
        break;
      }
      default: break;
    }
  }
  // Set before the requests are woken, so that the session already counts as ended when they
  // resume.
  ended_ = true;
  for (auto& [key, req] : byKey_) {
    if (req.events) req.events->try_send(error::command_connection_lost, Command{});
  }
  // Ends the writer's wait for the next request, which lets go of its hold on the session.
  if (outbox_) outbox_->close();
  if (link_) link_->abort();
  co_return end;
}

void ClientSession::stop() {
  // Only breaks the link; the cleanup happens in run() when its read fails.
  if (link_) link_->abort();
}

// Asks for a pipe, waits for its id, attaches a second connection to it and waits until the relay
// calls it ready. Each failure path forgets the request, so its key cannot attract later errors.
// `why` is filled only when there is more to say than the error code does.
asio::awaitable<boost::system::result<std::unique_ptr<Link>>> ClientSession::openPipe(std::string& why,
                                                                                      std::string connect) {
  auto ex = co_await asio::this_coro::executor;
  if (!alive()) co_return error::command_connection_lost;
  auto self = shared_from_this();  // the maps must outlive this call
  std::string key = std::to_string(++counter_);
  auto events = std::make_shared<Events>(ex, 4);
  byKey_[key] = Request{key, "", events};
  // Registered before sending, so the answer finds its request. Nothing suspends between here and
  // the send, so the queue has the same order as the requests in the outbox.
  awaitingInited_.push_back(key);

  Command request;
  request.Type = util::NewConnection;
  request.Payload[std::string("target")] = o_.Target;
  request.Payload[correlationKey] = key;
  // Naming the service (even "default") tells the agent that we read its
  // verdicts, so it can say why it refuses.
  if (!connect.empty()) {
    request.Payload[std::string("connect")] = connect;
  } else {
    request.Payload[std::string("service")] = o_.Service.empty() ? std::string("default") : o_.Service;
  }
  // Waits when 64 requests are already queued, and fails once run() has closed the outbox.
  auto [sec] = co_await outbox_->async_send(error_code(), EncodeCommand(request), nothrow);
  if (sec) {
    forget(key);
    co_return error::command_connection_lost;
  }

  // Waits for the next command of this request, within the step limit.
  auto next = [&]() -> asio::awaitable<boost::system::result<Command>> {
    // A new timer per call: the announcement and the ready command each get the full limit, and
    // the dial between them is not counted.
    asio::steady_timer t(ex, stepLimit);
    auto r = co_await (events->async_receive(nothrow) || t.async_wait(nothrow));
    if (r.index() == 1) co_return error::pipe_timeout;
    auto [ec, cmd] = std::get<0>(std::move(r));
    if (ec) co_return ec;
    if (cmd.Type == util::ErrorCmd) {
      why = Member(cmd, "error");
      if (why == "target session not found") {
        // A target "@printer" is reported as the name printer; a target without the @ gets the
        // general message.
        why = o_.Target[0] == '@' ? "target session not found: no agent holds the name " + o_.Target.substr(1) +
                                        " now (is it running and connected to this relay?)"
                                  : make_error_code(error::target_not_found).message();
        co_return error::target_not_found;
      }
      why = "the relay reported: " + Printable(why);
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
  // The id comes from the relay and goes into the request target of the next dial, so it is
  // checked first.
  if (!ValidId(pipeId)) {
    forget(key);
    why = "the relay announced a pipe id that is not an id: \"" + Printable(pipeId) + "\"";
    co_return error::bad_command;
  }
  Info("pipe ", pipeId, ": announced, attaching");
  Headers headers;
  // Ties the pipe connection to this command session by the id from the greeting.
  headers.emplace_back(std::string("Session"), id_);
  auto link = co_await Dial(*relay_, RelayTarget(relay_->Url, "pipe", pipeId), std::move(headers));
  if (!link) {
    forget(key);
    co_return link.error();
  }
  // The ready command, or the loss of the command connection, may come in during the dial; the
  // channel holds it until this wait.
  auto ready = co_await next();
  // Done before the result is looked at, since the request is over either way and only the link is
  // still needed.
  forget(key);
  if (!ready) {
    (*link)->abort();
    co_return ready.error();
  }
  Info("pipe ", pipeId, ": ready");
  co_return std::move(*link);
}

namespace {

// Falls back to the code's message for failures that leave `why` empty, such as a timeout.
std::string describe(const error_code& ec, const std::string& why) { return why.empty() ? ec.message() : why; }

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

using Current = std::shared_ptr<std::shared_ptr<ClientSession>>;

// The live session, waiting a while for one while the relay is reconnected.
asio::awaitable<std::shared_ptr<ClientSession>> liveSession(Current current) {
  // Looks again every 100 ms, up to 100 times, so a connection waits about 10 s before it gets
  // null. *current is read anew each time because keepSession() replaces it.
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 100; ++i) {
    auto s = *current;
    if (s && s->alive()) co_return s;
    asio::steady_timer t(ex, std::chrono::milliseconds(100));
    co_await t.async_wait(nothrow);
  }
  co_return nullptr;
}

// SOCKS5: the destination from the SOCKS client, then the agent's verdict
// before any data. Returns the link ready for the bridge, or null when the
// SOCKS client has been answered with a failure.
asio::awaitable<std::unique_ptr<Link>> socksPipe(std::shared_ptr<ClientSession> session, tcp::socket& socket,
                                                 const std::string& from) {
  auto ex = co_await asio::this_coro::executor;
  // Covers the whole SOCKS exchange up to the request, so a silent client does not hold its socket
  // for ever.
  asio::steady_timer limit(ex, std::chrono::seconds(10));
  auto asked = co_await (SocksAccept(socket) || limit.async_wait(nothrow));
  if (asked.index() == 1) {
    Warn("SOCKS client ", from, ": no request within 10 s");
    co_return nullptr;
  }
  auto req = std::get<0>(std::move(asked));
  if (!req) {
    Info("SOCKS client ", from, ": ", req.error().message());
    co_return nullptr;
  }
  std::string dest = req->Destination();
  std::string why;
  auto link = co_await session->openPipe(why, dest);
  if (!link) {
    Warn("SOCKS ", from, " to ", Printable(dest), ": ", describe(link.error(), why));
    co_await SocksReply(socket, socks::generalFailure);
    co_return nullptr;
  }
  auto word = co_await (*link)->readMessage();
  // Starts as a failure, so a failed read and a message that is not text both end in the branch
  // below.
  boost::system::result<Verdict> v = error::bad_command;
  if (word && (*link)->gotText()) v = DecodeVerdict(*word);
  if (!v) {
    Warn("SOCKS ", from, " to ", Printable(dest), ": the agent did not answer as a SOCKS-capable agent (is it older?)");
    co_await SocksReply(socket, socks::generalFailure);
    (*link)->abort();
    co_return nullptr;
  }
  if (!v->Ok) {
    Warn("SOCKS ", from, " to ", Printable(dest), ": ", Printable(v->Error));
    // Passes on the agent's own reply code, so the SOCKS client learns the reason and not just a
    // general failure.
    co_await SocksReply(socket, static_cast<std::uint8_t>(v->Reply));
    (*link)->abort();
    co_return nullptr;
  }
  // Success is told only after the agent's verdict, because the client may send data as soon as it
  // reads this.
  if (auto ec = co_await SocksReply(socket, socks::succeeded)) {
    (*link)->abort();
    co_return nullptr;
  }
  Info("SOCKS ", from, " to ", Printable(dest), ": open");
  co_return std::move(*link);
}

// Serves one accepted connection from start to end. Once the pipe is open the bridge uses only the
// link and the socket, not the command connection.
asio::awaitable<void> tunnel(Current current, ClientOptions o, tcp::socket socket) {
  error_code ignored;
  std::string from = endpointText(socket.remote_endpoint(ignored));
  auto session = co_await liveSession(current);
  if (!session) {
    Warn("connection from ", from, ": no command connection to the relay");
    socket.close(ignored);
    co_return;
  }
  std::unique_ptr<Link> link;
  if (o.Socks) {
    link = co_await socksPipe(session, socket, from);
  } else {
    std::string why;
    auto opened = co_await session->openPipe(why);
    if (opened) {
      link = std::move(*opened);
    } else {
      Warn("connection from ", from, ": ", describe(opened.error(), why));
    }
  }
  if (!link) {
    socket.close(ignored);
    co_return;
  }
  socket.set_option(tcp::no_delay(true), ignored);
  TcpLocal local(std::move(socket));
  BridgeResult r = co_await Bridge(*link, local);
  // No cleanup is needed here, as Bridge() leaves both ends closed.
  if (!r.Refusal.empty()) {
    Warn("connection from ", from, ": ", Printable(r.Refusal));
    co_return;
  }
  Info("connection from ", from, ": done, ", r.Up, " bytes out, ", r.Down, " bytes in", r.Clean ? "" : " (cut short)");
}

// Keeps a command connection up for the listener, reconnecting after losses
// and after failed attempts, for ever. With o.Once it returns the first failure.
asio::awaitable<error_code> keepSession(std::shared_ptr<const Relay> relay, ClientOptions o, Current current) {
  auto ex = co_await asio::this_coro::executor;
  Backoff backoff(std::chrono::milliseconds(250), o.BackoffCap);
  RetryLog retries(Verbose());
  error_code refusedBefore;
  for (;;) {
    auto fresh = std::make_shared<ClientSession>(relay, o);
    std::string why;
    error_code ec = co_await fresh->connect(&why);
    if (!ec) {
      *current = fresh;
      backoff.reset();
      refusedBefore = {};
      if (retries.succeeded()) Warn("reached the relay again");
      ec = co_await fresh->run();
      if (o.Once) co_return ec;
      Warn("lost the command connection (", DescribeRelayFailure(ec), "); reconnecting");
    } else {
      if (o.Once) co_return ec;
      // Refused credentials are said at the first refusal and tried again
      // only at the cap: soon would meet the same answer.
      bool refused = IsRefusal(ec);
      auto wait = refused ? backoff.atCap() : backoff.next();
      bool news = refused && ec != refusedBefore;
      refusedBefore = refused ? ec : error_code();
      if (retries.failed(std::chrono::steady_clock::now(), news)) {
        const char* quiet = Verbose() ? "" : " (told once a minute; -v tells every attempt)";
        if (refused) {
          Warn(why, "; attempt ", retries.attempts(), ", retrying in ", wait.count(), " ms", quiet);
        } else {
          Warn("cannot reach the relay (", why, "), attempt ", retries.attempts(), "; retrying in ", wait.count(),
               " ms", quiet);
        }
      }
      asio::steady_timer t(ex, wait);
      co_await t.async_wait(nothrow);
      continue;
    }
    asio::steady_timer t(ex, backoff.next());
    co_await t.async_wait(nothrow);
  }
}

asio::awaitable<error_code> acceptLoop(tcp::acceptor& acceptor, Current current, ClientOptions o) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [aec, socket] = co_await acceptor.async_accept(nothrow);
    // Reported when the accept is cancelled or the acceptor closed; other errors are retried.
    if (aec == asio::error::operation_aborted) co_return aec;
    if (aec) {
      // Out of descriptors and the like: pause instead of spinning.
      Warn("accept: ", aec.message());
      asio::steady_timer t(ex, std::chrono::milliseconds(100));
      co_await t.async_wait(nothrow);
      continue;
    }
    // Each tunnel runs by itself with its own copies, so a slow one does not delay the next
    // accept.
    asio::co_spawn(
        ex, [current, o, s = std::move(socket)]() mutable { return tunnel(current, o, std::move(s)); }, asio::detached);
  }
}

}  // namespace

asio::awaitable<error_code> RunClientListen(std::shared_ptr<const Relay> relay, ClientOptions o, tcp::endpoint listen,
                                            std::string& why) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  error_code ec;
  acceptor.open(listen.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(listen, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    why = std::string(o.Socks ? "--socks" : "--listen") + ": cannot listen on " + endpointText(listen) + ": " +
          ec.message();
    co_return ec;
  }

  auto current = std::make_shared<std::shared_ptr<ClientSession>>();
  if (o.Once) {
    // As before reconnecting was the default: no relay, no listener.
    auto first = std::make_shared<ClientSession>(relay, o);
    ec = co_await first->connect(&why);
    if (ec) co_return ec;
    *current = first;
  }
  std::string line = endpointText(acceptor.local_endpoint()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  Info("listening on ", line.substr(0, line.size() - 1), o.Socks ? " (SOCKS5)" : "", " for target ", o.Target);
  if (o.Once) {
    auto session = *current;
    auto keep = [session]() -> asio::awaitable<error_code> { co_return co_await session->run(); };
    auto r = co_await (acceptLoop(acceptor, current, o) || keep());
    co_return r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
  }
  auto r = co_await (acceptLoop(acceptor, current, o) || keepSession(relay, o, current));
  co_return r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
}

asio::awaitable<error_code> RunClientStdio(std::shared_ptr<const Relay> relay, ClientOptions o, std::string& why) {
  auto ex = co_await asio::this_coro::executor;
  auto session = std::make_shared<ClientSession>(relay, o);
  error_code ec = co_await session->connect(&why);
  if (ec) co_return ec;
  asio::co_spawn(
      ex, [session] { return session->run(); }, asio::detached);
  auto link = co_await session->openPipe(why);
  if (!link) {
    session->stop();
    why = describe(link.error(), why);
    co_return link.error();
  }
  StdioLocal local(ex);
  BridgeResult r = co_await Bridge(**link, local);
  session->stop();
  Info("tunnel done, ", r.Up, " bytes out, ", r.Down, " bytes in");
  if (!r.Refusal.empty()) {
    why = Printable(r.Refusal);
    co_return error::pipe_closed;
  }
  if (!r.Clean) {
    why = "the tunnel was cut before both sides were done";
    co_return error::pipe_closed;
  }
  co_return error_code();
}

}  // namespace peer
