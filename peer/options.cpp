#include "peer/options.hpp"

#include <boost/system/errc.hpp>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>


namespace peer {

namespace {

const char* mainHelp =
    "usage: ferry MODE [options]\n"
    "\n"
    "Reach TCP services through a ferry relay.\n"
    "\n"
    "modes:\n"
    "  agent    publish a local TCP service through the relay\n"
    "  client   reach a published service, on a local port or on stdin/stdout\n"
    "  token    print an Authorization header value for the relay\n"
    "\n"
    "Run 'ferry MODE --help' for the options of a mode.\n"
    "The salt shared with the relay comes from --salt-file PATH or the environment\n"
    "variable FERRY_SALT; it is never taken from the command line.\n";

const char* commonHelp =
    "  --server URL              the relay, ws://HOST:PORT or wss://HOST:PORT\n"
    "  --user NAME               the user name to authenticate as (default: $USER)\n"
    "  --salt-file PATH          read the salt from PATH (default: $FERRY_SALT)\n"
    "  --ca FILE                 trust only the CA certificates in FILE (wss://)\n"
    "  --insecure-skip-verify    do not verify the relay's certificate: for tests only\n"
    "  -v, --verbose             log what happens on stderr\n"
    "  -h, --help                show this help\n";

std::string agentHelp() {
  return std::string(
             "usage: ferry agent --server URL --forward HOST:PORT [--id-file PATH] [options]\n"
             "\n"
             "Waits on the relay for clients and connects each of them to HOST:PORT.\n"
             "Prints its session id (the id clients use as --target) on stdout, and a new\n"
             "one after each reconnection to the relay.\n"
             "\n"
             "options:\n"
             "  --forward HOST:PORT       the service to publish\n"
             "  --id-file PATH            also write the current session id to PATH\n") +
         commonHelp;
}

std::string clientHelp() {
  return std::string(
             "usage: ferry client --server URL --target ID (--listen ADDR:PORT | --stdio) [options]\n"
             "\n"
             "Reaches the service of the agent whose session id is ID, either for every\n"
             "connection accepted on ADDR:PORT (the bound address is printed on stdout)\n"
             "or once over stdin/stdout, e.g. as an ssh ProxyCommand:\n"
             "  ssh -o ProxyCommand='ferry client --server URL --target ID --stdio' host\n"
             "\n"
             "options:\n"
             "  --target ID               the agent's session id\n"
             "  --listen ADDR:PORT        accept local connections here (port 0: any)\n"
             "  --stdio                   one connection over stdin/stdout\n") +
         commonHelp;
}

std::string tokenHelp() {
  return "usage: ferry token [--user NAME] [--salt-file PATH]\n"
         "\n"
         "Prints a value for the relay's Authorization header, valid for five minutes.\n"
         "\n"
         "options:\n"
         "  --user NAME               the user name (default: $USER)\n"
         "  --salt-file PATH          read the salt from PATH (default: $FERRY_SALT)\n"
         "  -h, --help                show this help\n";
}

// Only the line ending goes: a salt may well begin or end with a space.
std::string chompLine(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

bool SplitHostPort(const std::string& text, std::string& host, std::string& port, std::string& why) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    why = "'" + text + "' is not HOST:PORT";
    return false;
  }
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (host.empty() || !digits || std::stoul(port) > 65535) {
    why = "'" + text + "' is not HOST:PORT";
    return false;
  }
  return true;
}

ParseOutcome ParseArgs(const std::vector<std::string>& args, const std::string& defaultUser) {
  ParseOutcome out;
  if (args.empty()) {
    out.Error = "no mode given (agent, client or token); see 'ferry --help'";
    return out;
  }
  const std::string& mode = args[0];
  if (mode == "-h" || mode == "--help" || mode == "help") {
    out.Help = mainHelp;
    return out;
  }
  Options o;
  std::string help;
  if (mode == "agent") {
    o.RunMode = Mode::agent;
    help = agentHelp();
  } else if (mode == "client") {
    o.RunMode = Mode::client;
    help = clientHelp();
  } else if (mode == "token") {
    o.RunMode = Mode::token;
    help = tokenHelp();
  } else {
    out.Error = "unknown mode '" + mode + "' (agent, client or token); see 'ferry --help'";
    return out;
  }
  o.User = defaultUser;

  std::string forward, listen;
  // Options taking a value, by mode; flags are handled below.
  using Setter = std::function<void(const std::string&)>;
  std::map<std::string, Setter> valued = {
      {"--user", [&](const std::string& v) { o.User = v; }},
      {"--salt-file", [&](const std::string& v) { o.SaltFile = v; }},
  };
  if (o.RunMode != Mode::token) {
    valued["--server"] = [&](const std::string& v) { o.Server = v; };
    valued["--ca"] = [&](const std::string& v) { o.Tls.CaFile = v; };
  }
  if (o.RunMode == Mode::agent) {
    valued["--forward"] = [&](const std::string& v) { forward = v; };
    valued["--id-file"] = [&](const std::string& v) { o.IdFile = v; };
  }
  if (o.RunMode == Mode::client) {
    valued["--target"] = [&](const std::string& v) { o.Target = v; };
    valued["--listen"] = [&](const std::string& v) { listen = v; };
  }

  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inlineValue;
    if (arg.rfind("--", 0) == 0) {
      if (auto eq = arg.find('='); eq != std::string::npos) {
        inlineValue = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    if (arg == "-h" || arg == "--help") {
      out.Help = help;
      return out;
    }
    if (arg == "--salt" || arg == "--password" || arg == "--secret") {
      out.Error = "the salt is never taken from the command line (it would show in the process list); "
                  "use --salt-file PATH or FERRY_SALT";
      return out;
    }
    if (arg == "-v" || arg == "--verbose") {
      o.VerboseLog = true;
      continue;
    }
    if (o.RunMode != Mode::token && arg == "--insecure-skip-verify") {
      o.Tls.InsecureSkipVerify = true;
      continue;
    }
    if (o.RunMode == Mode::client && arg == "--stdio") {
      o.Stdio = true;
      continue;
    }
    auto it = valued.find(arg);
    if (it == valued.end()) {
      out.Error = "unknown option '" + arg + "' for 'ferry " + mode + "'; see 'ferry " + mode + " --help'";
      return out;
    }
    std::string value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      out.Error = "option " + arg + " needs a value";
      return out;
    }
    it->second(value);
  }

  if (o.User.empty()) {
    out.Error = "no user name: give --user NAME";
    return out;
  }
  if (o.RunMode != Mode::token && o.Server.empty()) {
    out.Error = "--server URL is required";
    return out;
  }
  std::string why;
  if (o.RunMode == Mode::agent) {
    if (forward.empty()) {
      out.Error = "--forward HOST:PORT is required";
      return out;
    }
    if (!SplitHostPort(forward, o.ForwardHost, o.ForwardPort, why)) {
      out.Error = "--forward: " + why;
      return out;
    }
  }
  if (o.RunMode == Mode::client) {
    if (o.Target.empty()) {
      out.Error = "--target ID is required";
      return out;
    }
    if (o.Stdio == !listen.empty()) {
      out.Error = "give exactly one of --listen ADDR:PORT and --stdio";
      return out;
    }
    if (!listen.empty() && !SplitHostPort(listen, o.ListenHost, o.ListenPort, why)) {
      out.Error = "--listen: " + why;
      return out;
    }
  }
  out.Parsed = std::move(o);
  return out;
}

boost::system::result<std::string> LoadSalt(const Options& o, const char* envSalt, std::string& why) {
  auto invalid = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  if (!o.SaltFile.empty()) {
    std::ifstream in(o.SaltFile, std::ios::binary);
    if (!in) {
      why = "cannot read the salt file " + o.SaltFile;
      return boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
    }
    std::string line;
    std::getline(in, line);
    std::string salt = chompLine(line);
    if (salt.empty()) {
      why = "the salt file " + o.SaltFile + " is empty";
      return invalid;
    }
    return salt;
  }
  if (envSalt && *envSalt) return std::string(envSalt);
  why = "no salt: set FERRY_SALT or give --salt-file PATH";
  return invalid;
}

}  // namespace peer
