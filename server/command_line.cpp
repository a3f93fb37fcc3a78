#include "server/command_line.hpp"

#include "server/config.hpp"
#include "server/metrics.hpp"
#include "server/server.hpp"
#include "server/tls_context.hpp"
#include "skrivel/logger.hpp"
#include "util/process.hpp"

#include <csignal>
#include <cstdio>
#include <string>

namespace server {

namespace {

constexpr std::string_view kUsage = "usage: ferry-server [--check | --version | --help]\n";

constexpr std::string_view kHelp =
    "Relays WebSocket peers. Reads conf.json from the working directory and serves\n"
    "until SIGINT or SIGTERM; SIGHUP reloads the TLS certificate and key and\n"
    "reopens the log files.\n"
    "\n"
    "  --check    load conf.json as start-up would, open nothing, print\n"
    "             \"configuration ok\" or the failure; exit 0 or 1\n"
    "  --version  print the version\n"
    "  --help     print this text\n";

void print(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

int check() {
  auto config = LoadConfig("");
  if (!config) {
    print(stdout, "\n");
    return 1;
  }
  if (!config->Cert.empty()) {
    if (auto tls = MakeTlsContext(config->Cert, config->Key); !tls) {
      print(stdout, "load certificate failed: " + tls.error().message() + "\n");
      return 1;
    }
  }
  print(stdout, "configuration ok\n");
  return 0;
}

int serve(const LocatorFactory& makeLocator) {
  util::PrepareProcess();
  // A SIGHUP that comes while the server starts (a log rotation, say) must
  // not end it; once serving, the server reloads on it.
  std::signal(SIGHUP, SIG_IGN);
  auto server = New("", makeLocator);
  if (!server) return 1;
  auto ec = server->Start();
  // File appenders write out what is still queued, so no line is lost.
  skrivel::CloseAll();
  return ec ? 1 : 0;
}

}  // namespace

CommandLineAction ParseCommandLine(std::span<const char* const> args) {
  if (args.size() <= 1) return CommandLineAction::serve;
  if (args.size() > 2) return CommandLineAction::usage;
  std::string_view a = args[1];
  if (a == "--check") return CommandLineAction::check;
  if (a == "--version") return CommandLineAction::version;
  if (a == "--help" || a == "-h") return CommandLineAction::help;
  return CommandLineAction::usage;
}

int RunCommandLine(int argc, const char* const* argv, const LocatorFactory& makeLocator) {
  switch (ParseCommandLine({argv, static_cast<std::size_t>(argc)})) {
    case CommandLineAction::serve: return serve(makeLocator);
    case CommandLineAction::check: return check();
    case CommandLineAction::version: print(stdout, "ferry-server " + std::string(Version()) + "\n"); return 0;
    case CommandLineAction::help: print(stdout, std::string(kUsage) + "\n" + std::string(kHelp)); return 0;
    case CommandLineAction::usage: print(stderr, kUsage); return 2;
  }
  return 2;
}

}  // namespace server
