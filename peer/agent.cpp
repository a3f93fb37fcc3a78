#include "peer/agent.hpp"

#include "peer/backoff.hpp"
#include "peer/bridge.hpp"
#include "peer/command.hpp"
#include "peer/error.hpp"
#include "peer/log.hpp"
#include "util/command_types.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstdio>
#include <fstream>

namespace peer {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

void publishId(const std::string& id, const std::string& idFile) {
  std::string line = id + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (idFile.empty()) return;
  // Written beside and renamed, so a reader never sees half an id.
  std::string tmp = idFile + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << id << "\n";
    if (!out) {
      Warn("cannot write ", tmp);
      return;
    }
  }
  if (std::rename(tmp.c_str(), idFile.c_str()) != 0) Warn("cannot rename ", tmp, " to ", idFile);
}

asio::awaitable<void> servePipe(std::shared_ptr<const Relay> relay, AgentOptions o, std::string agentId,
                                std::string pipeId) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream service(ex);
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(o.ForwardHost, o.ForwardPort, nothrow);
  error_code cec = rec;
  if (!cec) {
    service.expires_after(std::chrono::seconds(10));
    auto [ec, ep] = co_await service.async_connect(endpoints, nothrow);
    cec = ec;
    service.expires_never();
  }
  Headers headers;
  headers.emplace_back(std::string("Session"), agentId);
  auto link = co_await Dial(*relay, "/ws/pipe/" + pipeId, std::move(headers));
  if (!link) {
    Warn("pipe ", pipeId, ": cannot attach: ", link.error().message());
    co_return;
  }
  if (cec) {
    // Attaching and closing at once ends the client's side of the pipe
    // now instead of leaving it waiting.
    Warn("pipe ", pipeId, ": cannot reach ", o.ForwardHost, ":", o.ForwardPort, ": ", cec.message());
    co_await (*link)->close();
    co_return;
  }
  Info("pipe ", pipeId, ": bridging to ", o.ForwardHost, ":", o.ForwardPort);
  service.socket().set_option(tcp::no_delay(true));
  TcpLocal local(service.release_socket());
  BridgeResult r = co_await Bridge(**link, local);
  Info("pipe ", pipeId, ": done, ", r.Up, " bytes out, ", r.Down, " bytes in", r.Clean ? "" : " (cut short)");
}

// One command connection from its greeting to its loss. Sets `greeted`
// once the relay gave a session id.
asio::awaitable<error_code> session(std::shared_ptr<const Relay> relay, const AgentOptions& o, bool& greeted) {
  auto ex = co_await asio::this_coro::executor;
  auto dialed = co_await Dial(*relay, "/ws/agent");
  if (!dialed) co_return dialed.error();
  auto& link = **dialed;
  auto first = co_await link.readMessage();
  if (!first) co_return first.error();
  auto greeting = DecodeCommand(*first);
  std::string id = greeting ? Member(*greeting, "sessionId") : std::string();
  if (!greeting || greeting->Type != util::NewSession || id.empty()) {
    link.abort();
    co_return error::bad_greeting;
  }
  greeted = true;
  publishId(id, o.IdFile);
  Info("agent session ", id, " is waiting for clients");
  for (;;) {
    auto msg = co_await link.readMessage();
    if (!msg) co_return msg.error();
    auto cmd = DecodeCommand(*msg);
    if (!cmd) {
      Info("ignoring a command that does not decode: ", cmd.error().message());
      continue;
    }
    if (cmd->Type == util::ConnectInited) {
      std::string pipeId = Member(*cmd, "sessionId");
      if (pipeId.empty()) continue;
      Info("pipe ", pipeId, ": requested");
      asio::co_spawn(
          ex, [relay, o, id, pipeId] { return servePipe(relay, o, id, pipeId); }, asio::detached);
    } else if (cmd->Type == util::ErrorCmd) {
      Warn("the relay reported: ", Member(*cmd, "error"));
    }
  }
}

}  // namespace

asio::awaitable<error_code> RunAgent(std::shared_ptr<const Relay> relay, AgentOptions o) {
  auto ex = co_await asio::this_coro::executor;
  Backoff backoff(o.BackoffBase, o.BackoffCap);
  bool everGreeted = false;
  for (;;) {
    bool greeted = false;
    error_code ec = co_await session(relay, o, greeted);
    if (!everGreeted && !greeted) co_return ec;
    everGreeted = true;
    if (greeted) backoff.reset();
    auto wait = backoff.next();
    Warn(greeted ? "lost the command connection" : "cannot reach the relay", " (", ec.message(),
         "); reconnecting in ", wait.count(), " ms");
    asio::steady_timer t(ex, wait);
    co_await t.async_wait(nothrow);
  }
}

}  // namespace peer
