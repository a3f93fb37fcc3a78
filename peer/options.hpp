#pragma once
// The command line of `ferry` and the settings it leads to. Pure functions
// apart from ExpandConfig and LoadSalt, which read a file or the environment.

#include "peer/agent.hpp"
#include "peer/relay.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace peer {

enum class Mode { agent, client, token };

struct Options {
  Mode RunMode = Mode::agent;
  bool VerboseLog = false;
  bool Once = false;                    // exit when the relay cannot be reached or drops us, instead of retrying
  std::chrono::seconds BackoffMax{30};  // the longest wait between attempts to reach the relay
  std::string Server;
  std::string User;
  std::string SaltFile;
  TlsOptions Tls;
  // agent
  std::vector<Service> Services;
  std::vector<std::string> Allow;  // SOCKS destinations, as --allow rules
  std::string Name;
  std::string IdFile;
  std::size_t MaxPipes = 256;
  // client
  std::string Target;
  std::string ServiceName;  // empty: the agent's "default"
  std::string ListenHost;
  std::string ListenPort;
  bool Socks = false;  // the listener speaks SOCKS5
  bool Stdio = false;
};

struct ParseOutcome {
  std::optional<Options> Parsed;  // set when the program should run
  std::string Help;               // set when help was asked for: print it, exit 0
  std::string Error;              // set on a usage error: one line
};

// `args` without the program name. `defaultUser` is used when --user is absent.
ParseOutcome ParseArgs(const std::vector<std::string>& args, const std::string& defaultUser);

// Replaces "--config FILE" in `args` by the settings of FILE, a JSON object
// whose keys are the long options without their dashes: a string or number
// is the option's value, true a flag, an array or (for "forward") an object
// of NAME: HOST:PORT several values. Options on the command line after it
// win over the file's. Fails with `why` naming the file and the fault.
boost::system::result<std::vector<std::string>> ExpandConfig(const std::vector<std::string>& args, std::string& why);

// "HOST:PORT" or "[V6]:PORT"; false with `why` set when malformed.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port, std::string& why);

// An agent name: 1 to 64 characters of A-Z a-z 0-9 . _ -
bool ValidName(const std::string& name);

// The salt from --salt-file (its first line, without the line ending) or
// else from `envSalt` (FERRY_SALT, its line ending dropped alike). Fails
// with `why` when neither gives one.
boost::system::result<std::string> LoadSalt(const Options& o, const char* envSalt, std::string& why);

}  // namespace peer
