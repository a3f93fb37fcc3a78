#include "peer/agent.hpp"

#include "peer/backoff.hpp"
#include "peer/bridge.hpp"
#include "peer/command.hpp"
#include "peer/error.hpp"
#include "peer/log.hpp"
#include "peer/options.hpp"
#include "peer/socks.hpp"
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
#include <map>

namespace peer {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// An operation awaited with this token returns its error code in a tuple instead of throwing, so
// the callers here can branch on it.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// Refusals attach a pipe connection only to say why; past this many at once
// further requests are dropped without a word.
constexpr std::size_t maxRefusing = 16;

// Pipes being served and refusals under way; the io thread only.
struct PipeCount {
  // Raised in startPipe and lowered when servePipe's frame unwinds, so it also covers pipes that
  // are still connecting.
  std::size_t open = 0;
  std::size_t refusing = 0;
  // Includes the requests dropped without a verdict, since startPipe counts before it checks
  // maxRefusing.
  std::size_t refusedSinceTold = 0;
  std::chrono::steady_clock::time_point lastTold{};
};

// Standard output comes first and is flushed, so a program reading it through a pipe gets the id
// at once. Trouble with the file gives a warning and leaves the session running.
void publishId(const std::string& id, const std::string& idFile) {
  std::string line = id + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (idFile.empty()) return;
  // Written beside and renamed, so a reader never sees half an id.
  std::string tmp = idFile + ".tmp";
  {
    // The enclosing block destroys the stream, which flushes and closes it, before the rename;
    // otherwise the final name could point at a file whose text is still buffered.
    std::ofstream out(tmp, std::ios::trunc);
    out << id << "\n";
    if (!out) {
      Warn("cannot write ", tmp);
      return;
    }
  }
  if (std::rename(tmp.c_str(), idFile.c_str()) != 0) Warn("cannot rename ", tmp, " to ", idFile);
}

// One pipe the relay announced, as the agent learnt it.
struct PipeRequest {
  // The session id from the relay's greeting; attach sends it back in the Session header.
  std::string agentId;
  std::string label;  // how the agent is called in messages: its name, or its id
  std::string pipeId;
  // The command's own members: the key "connect" marks a SOCKS pipe, "service" names a published
  // service.
  std::map<std::string, std::string> payload;
};

// An absent key and an empty value give the same result; where the difference matters, servePipe
// asks the payload itself.
std::string member(const PipeRequest& r, const std::string& key) {
  auto it = r.payload.find(key);
  return it == r.payload.end() ? std::string() : it->second;
}

asio::awaitable<boost::system::result<std::unique_ptr<Link>>> attach(const Relay& relay, const PipeRequest& r) {
  Headers headers;
  headers.emplace_back(std::string("Session"), r.agentId);
  co_return co_await Dial(relay, RelayTarget(relay.Url, "pipe", r.pipeId), std::move(headers));
}

// Attaches only to tell the client why there will be no tunnel, then closes.
asio::awaitable<void> refuse(std::shared_ptr<const Relay> relay, PipeRequest r, Verdict v) {
  // Without a link there is no way to pass the reason on, so a failed attach ends the refusal
  // quietly.
  auto link = co_await attach(*relay, r);
  if (!link) co_return;
  std::string text = EncodeVerdict(v);
  // The write's result is not looked at, because closing the link is the next step either way.
  co_await (*link)->write(asio::buffer(text), false);
  co_await (*link)->close();
}

// A refusal beyond the pipe cap, counted while it runs.
asio::awaitable<void> refuseCounted(std::shared_ptr<const Relay> relay, std::shared_ptr<PipeCount> count, PipeRequest r,
                                    Verdict v) {
  // Pairs with the increment in startPipe: the destructor gives the slot back however the
  // coroutine ends, by exception too. The reference stays good because count is a parameter and
  // outlives this local.
  struct Release {
    PipeCount& c;
    ~Release() { --c.refusing; }
  } release{*count};
  co_await refuse(relay, std::move(r), std::move(v));
}

// Outcome of opening the TCP side. An unset ec means connected; otherwise reply is the SOCKS code
// for the client and why the sentence that is logged and, where the client understands verdicts,
// sent.
struct Reached {
  error_code ec;
  std::uint8_t reply = socks::succeeded;
  std::string why;
};

// Whatever is neither a refused connection nor an unreachable network, a timeout included, is
// reported as an unreachable host.
std::uint8_t socksReplyFor(const error_code& ec) {
  if (ec == asio::error::connection_refused) return socks::connectionRefused;
  if (ec == asio::error::network_unreachable) return socks::networkUnreachable;
  return socks::hostUnreachable;
}

asio::awaitable<Reached> connectTo(beast::tcp_stream& out, const tcp::resolver::results_type& endpoints) {
  // The ten seconds cover the whole list of endpoints, not each attempt.
  out.expires_after(std::chrono::seconds(10));
  auto [ec, ep] = co_await out.async_connect(endpoints, nothrow);
  // The deadline is meant for connecting alone, so it is lifted before the stream is used for
  // anything else.
  out.expires_never();
  Reached r;
  r.ec = ec;
  if (ec) r.reply = socksReplyFor(ec);
  // The field why stays empty here; the callers word it, as they know what the client asked for.
  co_return r;
}

// The SOCKS destination, if the rules allow it, connected.
asio::awaitable<Reached> openDestination(const AgentOptions& o, const PipeRequest& req, beast::tcp_stream& out) {
  auto ex = co_await asio::this_coro::executor;
  Reached r;
  std::string dest = member(req, "connect"), host, port, why;
  auto notAllowed = [&]() {
    r.ec = boost::system::errc::make_error_code(boost::system::errc::permission_denied);
    r.reply = socks::notAllowed;
    r.why = o.Allow.empty() ? "agent " + req.label + " allows no SOCKS destinations (start it with --allow rules)"
                            : "agent " + req.label + " does not allow " + Printable(dest) + " (see its --allow rules)";
    return r;
  };
  if (!SplitHostPort(dest, host, port, why)) {
    r.ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    r.reply = socks::generalFailure;
    r.why = "agent " + req.label + ": bad destination " + Printable(dest);
    co_return r;
  }
  auto portNumber = static_cast<std::uint16_t>(std::stoul(port));
  if (o.Allow.empty()) co_return notAllowed();
  error_code aec;
  auto literal = asio::ip::make_address(host, aec);
  bool byName = aec && o.Allow.allowsName(host, portNumber);
  if (!aec && !o.Allow.allowsAddress(literal, portNumber)) co_return notAllowed();
  // A name no rule could allow is refused unresolved, and one that fails to
  // resolve gets the same refusal unless it is as good as allowed: how the
  // agent answers must not tell which names exist on its side.
  if (aec && !byName && !o.Allow.mayAllowResolved(portNumber)) co_return notAllowed();
  tcp::resolver resolver(ex);
  auto [rec, found] = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, nothrow);
  if (rec && aec && !byName && !o.Allow.allowsAnyAddress(portNumber)) co_return notAllowed();
  if (rec) {
    r.ec = rec;
    r.reply = socks::hostUnreachable;
    r.why = "agent " + req.label + " cannot resolve " + Printable(host) + ": " + rec.message();
    co_return r;
  }
  // Only addresses a rule allows are tried: a name rule allows what the
  // name resolves to, address rules the addresses themselves.
  std::vector<tcp::endpoint> allowed;
  for (const auto& e : found) {
    if (byName || o.Allow.allowsAddress(e.endpoint().address(), portNumber)) allowed.push_back(e.endpoint());
  }
  if (allowed.empty()) co_return notAllowed();
  auto results = tcp::resolver::results_type::create(allowed.begin(), allowed.end(), host, port);
  r = co_await connectTo(out, results);
  if (r.ec) r.why = "agent " + req.label + " cannot reach " + Printable(dest) + ": " + r.ec.message();
  co_return r;
}

asio::awaitable<Reached> openService(const AgentOptions& o, const PipeRequest& req, beast::tcp_stream& out) {
  auto ex = co_await asio::this_coro::executor;
  Reached r;
  std::string name = member(req, "service");
  if (name.empty()) name = "default";
  const Service* s = nullptr;
  std::string offered;
  // The loop does not stop at a match, because offered must list all services for the error text.
  // If two services share a name, the later one is used.
  for (const auto& candidate : o.Services) {
    if (candidate.Name == name) s = &candidate;
    offered += (offered.empty() ? "" : ", ") + candidate.Name;
  }
  if (!s) {
    r.ec = boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
    r.why = "agent " + req.label + " has no service " + Printable(name) +
            (offered.empty() ? " (it offers none)" : " (it offers: " + offered + ")");
    co_return r;
  }
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(s->Host, s->Port, nothrow);
  if (rec) {
    r.ec = rec;
  } else {
    r = co_await connectTo(out, endpoints);
  }
  if (r.ec) {
    r.why = "agent " + req.label + " cannot reach its service " + s->Name + " (" + s->Host + ":" + s->Port +
            "): " + r.ec.message();
  }
  co_return r;
}

asio::awaitable<void> servePipe(std::shared_ptr<const Relay> relay, std::shared_ptr<const AgentOptions> o,
                                std::shared_ptr<PipeCount> count, PipeRequest req) {
  // The TCP side is opened before the relay side is attached, so the outcome is known by the time
  // the client's link exists and a verdict can go ahead of any bridged data.
  auto ex = co_await asio::this_coro::executor;
  // Gives back the slot that startPipe took, on each of the exits below.
  struct Release {
    PipeCount& c;
    ~Release() { --c.open; }
  } release{*count};
  bool socksPipe = req.payload.count("connect") > 0;
  // Only clients that know of verdicts name a service; older ones just see
  // the pipe end, as before.
  bool speaksVerdicts = socksPipe || req.payload.count("service") > 0;
  beast::tcp_stream out(ex);
  Reached reached;
  if (socksPipe) {
    reached = co_await openDestination(*o, req, out);
  } else {
    reached = co_await openService(*o, req, out);
  }
  if (reached.ec && speaksVerdicts) {
    Verdict v;
    v.Error = reached.why;
    v.Reply = reached.reply;
    Warn("pipe ", req.pipeId, ": refused: ", v.Error);
    // This refusal is not counted in refusing: it keeps its place among the open pipes until the
    // verdict is sent.
    co_await refuse(relay, req, v);
    co_return;
  }
  auto link = co_await attach(*relay, req);
  if (!link) {
    Warn("pipe ", req.pipeId, ": cannot attach: ", link.error().message());
    co_return;
  }
  if (reached.ec) {
    // Attaching and closing at once ends the client's side of the pipe
    // now instead of leaving it waiting.
    Warn("pipe ", req.pipeId, ": ", reached.why);
    co_await (*link)->close();
    co_return;
  }
  // A SOCKS client is told of success before the first bridged byte. A client that named a service
  // gets a verdict on failure alone; for it, success is simply the start of the data.
  if (socksPipe) {
    Verdict v;
    v.Ok = true;
    std::string ok = EncodeVerdict(v);
    if (auto ec = co_await (*link)->write(asio::buffer(ok), false)) {
      Warn("pipe ", req.pipeId, ": ", ec.message());
      co_return;
    }
  }
  std::string service = member(req, "service");
  std::string to = socksPipe ? Printable(member(req, "connect"))
                             : "service " + (service.empty() ? std::string("default") : Printable(service));
  Info("pipe ", req.pipeId, ": bridging to ", to);
  // Turns off the gathering of small writes, which would delay interactive traffic.
  out.socket().set_option(tcp::no_delay(true));
  // The socket moves out of the stream here, so out must not be used for I/O afterwards.
  TcpLocal local(out.release_socket());
  BridgeResult r = co_await Bridge(**link, local);
  Info("pipe ", req.pipeId, ": done, ", r.Up, " bytes out, ", r.Down, " bytes in", r.Clean ? "" : " (cut short)");
}

// Starts serving one announced pipe, or refuses it when too many are open.
void startPipe(const asio::any_io_executor& ex, std::shared_ptr<const Relay> relay,
               std::shared_ptr<const AgentOptions> o, std::shared_ptr<PipeCount> count, PipeRequest req) {
  if (count->open < o->MaxPipes) {
    // Counted before the spawn, not inside the coroutine, which may start later: several requests
    // read in a row would otherwise all be measured against the old count.
    ++count->open;
    asio::co_spawn(
        ex,
        [relay = std::move(relay), o = std::move(o), count = std::move(count), req = std::move(req)]() mutable {
          return servePipe(std::move(relay), std::move(o), std::move(count), std::move(req));
        },
        asio::detached);
    return;
  }
  // Told at most once a second, so a flood of requests does not flood the log.
  ++count->refusedSinceTold;
  auto now = std::chrono::steady_clock::now();
  // If the last line is over a second old, the first of 500 quick refusals logs "refused 1" and
  // resets the count. The other 499 wait for the next refusal after that second, which logs 500.
  if (now - count->lastTold >= std::chrono::seconds(1)) {
    Warn("refused ", count->refusedSinceTold, " pipe request(s): ", count->open, " pipes are open (--max-pipes ",
         o->MaxPipes, ")");
    count->refusedSinceTold = 0;
    count->lastTold = now;
  }
  // Refusals have a limit of their own because each one dials the relay. With the default MaxPipes
  // that means up to 256 pipes being served and 16 of these refusals at once.
  if (count->refusing >= maxRefusing) return;
  ++count->refusing;
  Verdict v;
  v.Error = "agent " + req.label + " is serving its maximum of " + std::to_string(o->MaxPipes) + " pipes";
  asio::co_spawn(
      ex,
      [relay = std::move(relay), count = std::move(count), req = std::move(req), v = std::move(v)]() mutable {
        return refuseCounted(std::move(relay), std::move(count), std::move(req), std::move(v));
      },
      asio::detached);
}

// One command connection from its greeting to its loss. Sets `greeted`
// once the relay gave a session id.
asio::awaitable<error_code> session(std::shared_ptr<const Relay> relay, std::shared_ptr<const AgentOptions> o,
                                    std::shared_ptr<PipeCount> count, bool& greeted, Declined& declined) {
  auto ex = co_await asio::this_coro::executor;
  QueryParams params;
  if (!o->Name.empty()) params.emplace_back(std::string("name"), o->Name);
  auto dialed = co_await Dial(*relay, RelayTarget(relay->Url, "agent", {}, params), {}, &declined);
  if (!dialed) {
    if (dialed.error() == error::relay_bad_request && !o->Name.empty()) co_return error::name_refused;
    co_return dialed.error();
  }
  auto& link = **dialed;
  auto first = co_await link.readMessage();
  if (!first) co_return first.error();
  auto greeting = DecodeCommand(*first);
  std::string id = greeting ? Member(*greeting, "sessionId") : std::string();
  if (!greeting || greeting->Type != util::NewSession || !ValidId(id)) {
    link.abort();
    co_return error::bad_greeting;
  }
  greeted = true;
  publishId(id, o->IdFile);
  std::string label = o->Name.empty() ? id : o->Name;
  if (o->Name.empty()) {
    Info("agent session ", id, " is waiting for clients");
  } else {
    Info("agent session ", id, " (name ", o->Name, ") is waiting for clients");
  }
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
      // The id goes into a request of ours: only ids of the relay's own
      // alphabet are used, whatever a client put into its request.
      if (!ValidId(pipeId)) {
        Warn("ignoring a pipe request whose pipe id is not an id: \"", Printable(pipeId), "\"");
        continue;
      }
      Info("pipe ", pipeId, ": requested");
      startPipe(ex, relay, o, count, PipeRequest{id, label, pipeId, cmd->Payload});
    } else if (cmd->Type == util::ErrorCmd) {
      Warn("the relay reported: ", Printable(Member(*cmd, "error")));
    }
  }
}

}  // namespace

asio::awaitable<error_code> RunAgent(std::shared_ptr<const Relay> relay, std::shared_ptr<const AgentOptions> o,
                                     std::string& why) {
  auto ex = co_await asio::this_coro::executor;
  Backoff backoff(o->BackoffBase, o->BackoffCap);
  RetryLog retries(Verbose());
  auto count = std::make_shared<PipeCount>();
  error_code refusedBefore;
  for (;;) {
    bool greeted = false;
    Declined declined;
    error_code ec = co_await session(relay, o, count, greeted, declined);
    if (o->Once) {
      if (ec) why = DescribeRelayFailure(ec, *relay, declined, o->Name);
      co_return ec;
    }
    if (!greeted && IsRefusal(ec)) {
      // Refused for who we are or the name: said at the first refusal, then
      // once a minute, and tried again only at the cap.
      auto wait = backoff.atCap();
      bool news = ec != refusedBefore;
      refusedBefore = ec;
      if (retries.failed(std::chrono::steady_clock::now(), news)) {
        Warn(DescribeRelayFailure(ec, *relay, declined, o->Name), "; attempt ", retries.attempts(), ", retrying in ",
             wait.count(), " ms", Verbose() ? "" : " (told once a minute; -v tells every attempt)");
      }
      asio::steady_timer t(ex, wait);
      co_await t.async_wait(nothrow);
      continue;
    }
    refusedBefore = {};
    auto wait = backoff.next();
    if (greeted) {
      // Connected, then lost: always worth a line; the retries that follow
      // are a new run.
      retries.succeeded();
      backoff.reset();
      wait = backoff.next();
      Warn("lost the command connection (", DescribeRelayFailure(ec), "); reconnecting in ", wait.count(), " ms");
    } else if (retries.failed(std::chrono::steady_clock::now())) {
      Warn("cannot reach the relay (", DescribeRelayFailure(ec), "), attempt ", retries.attempts(), "; retrying in ",
           wait.count(), " ms", Verbose() ? "" : " (told once a minute; -v tells every attempt)");
    }
    asio::steady_timer t(ex, wait);
    co_await t.async_wait(nothrow);
  }
}

}  // namespace peer
