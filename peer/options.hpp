#pragma once
// The command line of `ferry` and the settings it leads to. Pure functions
// apart from LoadSalt, which reads a file or the environment.

#include "peer/relay.hpp"

#include <boost/system/result.hpp>

#include <optional>
#include <string>
#include <vector>

namespace peer {

enum class Mode { agent, client, token };

struct Options {
  Mode RunMode = Mode::agent;
  bool VerboseLog = false;
  std::string Server;
  std::string User;
  std::string SaltFile;
  TlsOptions Tls;
  // agent
  std::string ForwardHost;
  std::string ForwardPort;
  std::string IdFile;
  // client
  std::string Target;
  std::string ListenHost;
  std::string ListenPort;
  bool Stdio = false;
};

struct ParseOutcome {
  std::optional<Options> Parsed;  // set when the program should run
  std::string Help;               // set when help was asked for: print it, exit 0
  std::string Error;              // set on a usage error: one line
};

// `args` without the program name. `defaultUser` is used when --user is absent.
ParseOutcome ParseArgs(const std::vector<std::string>& args, const std::string& defaultUser);

// "HOST:PORT" or "[V6]:PORT"; false with `why` set when malformed.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port, std::string& why);

// The salt from --salt-file (its first line, without the line ending) or
// else from `envSalt` (FERRY_SALT). Fails with `why` when neither gives one.
boost::system::result<std::string> LoadSalt(const Options& o, const char* envSalt, std::string& why);

}  // namespace peer
