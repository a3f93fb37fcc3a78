// ferry: the command-line peer of the relay (agent, client, token).

#include "peer/agent.hpp"
#include "peer/client.hpp"
#include "peer/log.hpp"
#include "peer/options.hpp"
#include "peer/relay.hpp"
#include "util/auth.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

int fail(const std::string& reason, int status = 1) {
  std::string line = "ferry: " + reason + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return status;
}

std::string defaultUser() {
  if (const char* u = std::getenv("USER"); u && *u) return u;
  if (const char* u = std::getenv("LOGNAME"); u && *u) return u;
  return "ferry";
}

void warnIfSaltFileIsOpen(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return;
  if (st.st_mode & (S_IRGRP | S_IROTH)) peer::Warn("the salt file ", path, " is readable by other users");
}

// Fills in the relay to reach from the options; 0, or the exit status after
// saying what is wrong.
int setUpRelay(const peer::Options& o, const std::string& salt, peer::Relay& relay) {
  std::string why;
  auto url = peer::ParseRelayUrl(o.Server, why);
  if (!url) return fail("--server: " + why, 2);
  relay.Url = *url;
  relay.User = o.User;
  relay.Salt = salt;
  if (relay.Url.Tls) {
    auto ctx = peer::MakeTlsContext(o.Tls, why);
    if (!ctx) return fail(why);
    relay.Tls = *ctx;
    relay.VerifyPeer = !o.Tls.InsecureSkipVerify;
    if (o.Tls.InsecureSkipVerify) {
      peer::Warn(
          "--insecure-skip-verify: the relay's certificate is NOT checked; anyone on the path can read "
          "and change the traffic");
    }
  }
  return 0;
}

// Starts the agent or the client the options ask for on `ioc`, `done` called
// when it ends; 0, or the exit status after saying what is wrong.
template <class Done>
int startMode(asio::io_context& ioc, const peer::Options& o, const std::shared_ptr<const peer::Relay>& relay,
              std::string& detail, Done done) {
  peer::ClientOptions co{o.Target, o.ServiceName, o.Socks, o.Once, o.BackoffMax};
  if (o.RunMode == peer::Mode::agent) {
    auto ao = std::make_shared<peer::AgentOptions>();
    ao->Services = o.Services;
    ao->Allow = peer::AllowList(o.Allow);
    ao->Name = o.Name;
    ao->IdFile = o.IdFile;
    ao->MaxPipes = o.MaxPipes;
    ao->Once = o.Once;
    ao->BackoffCap = o.BackoffMax;
    asio::co_spawn(ioc, peer::RunAgent(relay, ao, detail), done);
  } else if (o.Stdio) {
    asio::co_spawn(ioc, peer::RunClientStdio(relay, co, detail), done);
  } else {
    error_code aec;
    auto addr = asio::ip::make_address(o.ListenHost, aec);
    std::string option = o.Socks ? "--socks" : "--listen";
    if (aec) return fail(option + ": '" + o.ListenHost + "' is not an IP address", 2);
    asio::ip::tcp::endpoint listen(addr, static_cast<unsigned short>(std::stoul(o.ListenPort)));
    asio::co_spawn(ioc, peer::RunClientListen(relay, co, listen, detail), done);
  }
  return 0;
}

// Says how a run that ended by itself with `result` failed; the exit status.
int reportEnd(const peer::Options& o, const error_code& result, const std::string& detail) {
  if (!result) return 0;
  std::string what = detail.empty() ? peer::DescribeRelayFailure(result) : detail;
  if (o.RunMode == peer::Mode::agent) what = "agent: " + what;
  // A failure that names an option is about this machine (a busy port),
  // not about the relay.
  if (what.rfind("--", 0) != 0) what += " (relay " + o.Server + ")";
  return fail(what);
}

int run(int argc, char** argv) {
  std::vector<std::string> given(argv + 1, argv + argc);
  std::string why;
  auto args = peer::ExpandConfig(given, why);
  if (!args) return fail(why, 2);
  peer::ParseOutcome parsed = peer::ParseArgs(*args, defaultUser());
  if (!parsed.Help.empty()) {
    std::fwrite(parsed.Help.data(), 1, parsed.Help.size(), stdout);
    return 0;
  }
  if (!parsed.Parsed) return fail(parsed.Error, 2);
  const peer::Options& o = *parsed.Parsed;
  peer::SetVerbose(o.VerboseLog);

  auto salt = peer::LoadSalt(o, std::getenv("FERRY_SALT"), why);
  if (!salt) return fail(why);
  warnIfSaltFileIsOpen(o.SaltFile);

  if (o.RunMode == peer::Mode::token) {
    std::string value = util::MakeAuthorization(o.User, static_cast<std::int64_t>(std::time(nullptr)), *salt);
    std::printf("%s\n", value.c_str());
    return 0;
  }

  auto relay = std::make_shared<peer::Relay>();
  if (int status = setUpRelay(o, *salt, *relay)) return status;

  asio::io_context ioc(1);
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  bool interrupted = false;
  signals.async_wait([&](const error_code& ec, int) {
    if (ec) return;
    interrupted = true;
    ioc.stop();
  });

  error_code result;
  std::string detail;
  bool finished = false;
  auto done = [&](const std::exception_ptr& e, error_code ec) {
    finished = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        detail = x.what();
      }
      result = boost::system::errc::make_error_code(boost::system::errc::io_error);
    } else {
      result = ec;
    }
    ioc.stop();
  };
  if (int status = startMode(ioc, o, relay, detail, done)) return status;
  ioc.run();

  const int status = !interrupted && finished ? reportEnd(o, result, detail) : 0;
  std::fflush(stdout);
  // Standard input may still be blocked in a read on its own thread, which
  // nothing can interrupt: leave without waiting for it.
  if (o.Stdio) ::_exit(status);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    return fail(std::string("internal error: ") + e.what());
  }
}
