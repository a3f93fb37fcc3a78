#include "server/command_line.hpp"

#include "server/config.hpp"
#include "server/metrics.hpp"
#include "server/server.hpp"
#include "skrivel/logger.hpp"
#include "util/process.hpp"

#include <csignal>
#include <cstdio>
#include <string>

namespace server {

namespace {

constexpr std::string_view kUsage = "usage: ferry-server [--config PATH] [--check | --version | --help]\n";

constexpr std::string_view kHelp =
    "Relays WebSocket peers. Reads conf.json from the working directory and serves\n"
    "until SIGINT or SIGTERM (with \"drainSeconds\", SIGTERM first lets running\n"
    "pipes finish; a second one stops at once); SIGHUP reloads the TLS\n"
    "certificate and key and reopens the log files.\n"
    "\n"
    "  -c, --config PATH  read PATH instead of conf.json; relative paths in it\n"
    "                     are still taken from the working directory\n"
    "  --check            make every check the start makes, open nothing, print\n"
    "                     \"configuration ok\" or the failure; exit 0 or 1\n"
    "  --version          print the version\n"
    "  --help             print this text\n";

void print(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// The same loading and validation as the start (New), without opening
// anything.
int check(const std::string& configFile) {
  auto config = LoadConfig(configFile);
  if (!config) {
    print(stdout, "\n");
    return 1;
  }
  if (!ValidateConfig(*config)) return 1;
  print(stdout, "configuration ok\n");
  return 0;
}

int serve(const std::string& configFile, const LocatorFactory& makeLocator) {
  util::PrepareProcess();
  // A SIGHUP that comes while the server starts (a log rotation, say) must
  // not end it; once serving, the server reloads on it.
  std::signal(SIGHUP, SIG_IGN);
  auto server = New(configFile, makeLocator);
  if (!server) return 1;
  auto ec = server->Start();
  // File appenders write out what is still queued, so no line is lost.
  skrivel::CloseAll();
  return ec ? 1 : 0;
}

}  // namespace

CommandLine ParseCommandLine(std::span<const char* const> args) {
  CommandLine line;
  bool actionGiven = false, configGiven = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--config" || a == "-c" || a.starts_with("--config=")) {
      std::string_view path;
      if (a.starts_with("--config=")) {
        path = a.substr(9);
      } else if (i + 1 < args.size()) {
        path = args[++i];
      }
      if (configGiven || path.empty()) return {CommandLineAction::usage, {}};
      configGiven = true;
      line.configFile = std::string(path);
      continue;
    }
    CommandLineAction action = CommandLineAction::usage;
    if (a == "--check") action = CommandLineAction::check;
    if (a == "--version") action = CommandLineAction::version;
    if (a == "--help" || a == "-h") action = CommandLineAction::help;
    if (action == CommandLineAction::usage || actionGiven) return {CommandLineAction::usage, {}};
    actionGiven = true;
    line.action = action;
  }
  return line;
}

int RunCommandLine(int argc, const char* const* argv, const LocatorFactory& makeLocator) {
  CommandLine line = ParseCommandLine({argv, static_cast<std::size_t>(argc)});
  switch (line.action) {
    case CommandLineAction::serve: return serve(line.configFile, makeLocator);
    case CommandLineAction::check: return check(line.configFile);
    case CommandLineAction::version: print(stdout, "ferry-server " + std::string(Version()) + "\n"); return 0;
    case CommandLineAction::help: print(stdout, std::string(kUsage) + "\n" + std::string(kHelp)); return 0;
    case CommandLineAction::usage: print(stderr, kUsage); return 2;
  }
  return 2;
}

}  // namespace server
