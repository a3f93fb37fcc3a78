#pragma once
// The server's command line, for operators: no arguments serves; --check,
// --version and --help answer and exit; --config PATH (-c PATH) names the
// configuration file for serving and --check; anything else is a usage
// error.

#include "server/locator.hpp"

#include <span>
#include <string>
#include <string_view>

namespace server {

enum class CommandLineAction { serve, check, version, help, usage };

struct CommandLine {
  CommandLineAction action = CommandLineAction::serve;
  std::string configFile;  // empty: conf.json in the working directory
};

CommandLine ParseCommandLine(std::span<const char* const> args);

// Does what the arguments ask and returns the exit status: 0 served and
// stopped in order (or answered), 1 failed, 2 usage error. A server it
// starts is given `makeLocator` (Server's constructor).
int RunCommandLine(int argc, const char* const* argv, const LocatorFactory& makeLocator = {});

}  // namespace server
