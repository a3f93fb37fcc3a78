#include "peer/options.hpp"

#include "peer/allow_list.hpp"
#include "util/agent_name.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/system/errc.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>

namespace peer {

namespace {

const char* mainHelp =
    "usage: ferry MODE [options]\n"
    "\n"
    "Reach TCP services through a ferry relay.\n"
    "\n"
    "modes:\n"
    "  agent    publish local TCP services through the relay\n"
    "  client   reach a published service, on a local port, over SOCKS5 or on stdin/stdout\n"
    "  token    print an Authorization header value for the relay\n"
    "\n"
    "Run 'ferry MODE --help' for the options of a mode.\n"
    "The salt shared with the relay (its own, or the one it keeps for your --user)\n"
    "comes from --salt-file PATH or the environment variable FERRY_SALT; it is never\n"
    "taken from the command line.\n";

const char* commonHelp =
    "  --server URL              the relay, ws://HOST:PORT or wss://HOST:PORT\n"
    "  --user NAME               the user to authenticate as (default: $USER)\n"
    "  --salt-file PATH          read that user's salt from PATH (default: $FERRY_SALT)\n"
    "  --ca FILE                 trust only the CA certificates in FILE (wss://)\n"
    "  --insecure-skip-verify    do not verify the relay's certificate: for tests only\n"
    "  --config FILE             settings from a JSON file: {\"server\": URL, ...}, keys\n"
    "                            named like the long options; the command line wins\n"
    "  --once                    exit when the relay cannot be reached or the command\n"
    "                            connection ends (default: retry for ever, with back-off)\n"
    "  --backoff-max SECONDS     the longest wait between attempts to reach the relay\n"
    "                            (default 30); a relay that refuses the credentials or\n"
    "                            the name is tried again only at this cap\n"
    "  -v, --verbose             log what happens on stderr\n"
    "  -h, --help                show this help\n";

std::string agentHelp() {
  // The explicit std::string is needed for the `+` below: two string literals cannot be added as
  // pointers.
  return std::string(
             "usage: ferry agent --server URL --forward [NAME=]HOST:PORT... [options]\n"
             "\n"
             "Waits on the relay for clients and connects each of them to the service it\n"
             "names. Prints its session id on stdout, and a new one after each\n"
             "reconnection; with --name, clients reach it as --target @NAME whatever its\n"
             "current id.\n"
             "\n"
             "options:\n"
             "  --forward [NAME=]HOST:PORT  a service to publish (repeatable); without NAME\n"
             "                            it is the service \"default\"\n"
             "  --name NAME               hold the name NAME on the relay (1-64 of\n"
             "                            A-Z a-z 0-9 . _ -); the newest agent with a name holds it\n"
             "  --allow HOST:PORTS|CIDR:PORTS\n"
             "                            let SOCKS clients open this destination (repeatable;\n"
             "                            none by default). PORTS: 22, 80-90, 22,443 or *;\n"
             "                            e.g. --allow 10.0.0.0/8:22 --allow example.org:443\n"
             "  --max-pipes N             at most N pipes open at once (default 256); further\n"
             "                            requests are refused\n"
             "  --id-file PATH            also write the current session id to PATH\n") +
         commonHelp;
}

std::string clientHelp() {
  return std::string(
             "usage: ferry client --server URL --target ID|@NAME (--listen ADDR:PORT | --socks ADDR:PORT |\n"
             "                    --stdio) [options]\n"
             "\n"
             "Reaches a service of an agent, either for every connection accepted on\n"
             "ADDR:PORT (the bound address is printed on stdout), for every SOCKS5 CONNECT\n"
             "on ADDR:PORT (to destinations the agent allows), or once over stdin/stdout,\n"
             "e.g. as an ssh ProxyCommand:\n"
             "  ssh -o ProxyCommand='/usr/local/bin/ferry client --server URL --salt-file PATH\n"
             "      --target @NAME --service ssh --stdio' host\n"
             "\n"
             "options:\n"
             "  --target ID|@NAME         the agent's session id, or @ and the name it holds\n"
             "  --service NAME            the agent's service to reach (default: \"default\")\n"
             "  --listen ADDR:PORT        accept local connections here (port 0: any)\n"
             "  --socks ADDR:PORT         accept SOCKS5 clients here (no authentication)\n"
             "  --stdio                   one connection over stdin/stdout\n") +
         commonHelp;
}

std::string tokenHelp() {
  return "usage: ferry token [--user NAME] [--salt-file PATH]\n"
         "\n"
         "Prints a value for the relay's Authorization header, valid for five minutes.\n"
         "\n"
         "options:\n"
         "  --user NAME               the user the token is for (default: $USER)\n"
         "  --salt-file PATH          read that user's salt from PATH (default: $FERRY_SALT)\n"
         "  --config FILE             settings from a JSON file\n"
         "  -h, --help                show this help\n";
}

// Only the line ending goes: a salt may well begin or end with a space.
std::string chompLine(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  // "abc\r\n" gives "abc". A text of line endings alone gives an empty string, which LoadSalt
  // takes as no salt.
  return s;
}

// Service names follow the same rule as agent names, so one check serves both.
bool validServiceName(const std::string& s) { return ValidName(s); }

// Compares whole names, so --salt-file is not caught. readOptions cuts off "=value" before it
// asks, so --salt=x is caught as well as --salt x.
bool isSecretOption(const std::string& arg) { return arg == "--salt" || arg == "--password" || arg == "--secret"; }

}  // namespace

bool ValidName(const std::string& name) { return util::ValidAgentName(name); }

bool SplitHostPort(const std::string& text, std::string& host, std::string& port, std::string& why) {
  // Splits at the last colon, because an IPv6 address has colons of its own: "[::1]:80" gives
  // "[::1]" and "80".
  auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    why = "'" + text + "' is not HOST:PORT";
    return false;
  }
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  // Brackets only delimit an IPv6 address in this notation; the address parser that later gets a
  // listening host wants "::1" without them. "[]" becomes an empty host and fails below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The length limit must hold before std::stoul runs, which would throw on an empty text or a
  // huge number. Port 0 passes, as a listener uses it to ask for any free port. On failure `host`
  // and `port` may already be overwritten.
  bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (host.empty() || !digits || std::stoul(port) > 65535) {
    why = "'" + text + "' is not HOST:PORT";
    return false;
  }
  return true;
}

namespace {

constexpr unsigned long maxBackoffSeconds = 86400;

// Joins the parts of a message with one allocation.
std::string concat(std::initializer_list<std::string_view> parts) {
  // Sums the lengths first so that reserve() makes room for the whole message before the parts are
  // appended.
  std::size_t size = 0;
  for (auto part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (auto part : parts) text += part;
  return text;
}

// The option texts checked only once every argument is in.
struct RawArgs {
  std::vector<std::string> forwards;
  std::string listen, socks, maxPipes;
  std::optional<std::string> backoffMax;
};

// Sets the mode named by `mode` and its help text; false for no such mode.
bool selectMode(const std::string& mode, Options& o, std::string& help) {
  // The mode has to be set before valuedOptions and takeFlag run, since both decide by it which
  // options exist.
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
    return false;
  }
  return true;
}

// The options of the mode that take a value, each with where it goes.
using Setter = std::function<void(const std::string&)>;
std::map<std::string, Setter> valuedOptions(Options& o, RawArgs& raw) {
  std::map<std::string, Setter> valued = {
      {"--user", [&](const std::string& v) { o.User = v; }},
      {"--salt-file", [&](const std::string& v) { o.SaltFile = v; }},
  };
  if (o.RunMode != Mode::token) {
    valued["--server"] = [&](const std::string& v) { o.Server = v; };
    valued["--ca"] = [&](const std::string& v) { o.Tls.CaFile = v; };
    valued["--backoff-max"] = [&](const std::string& v) { raw.backoffMax = v; };
  }
  if (o.RunMode == Mode::agent) {
    valued["--forward"] = [&](const std::string& v) { raw.forwards.push_back(v); };
    valued["--allow"] = [&](const std::string& v) { o.Allow.push_back(v); };
    valued["--name"] = [&](const std::string& v) { o.Name = v; };
    valued["--id-file"] = [&](const std::string& v) { o.IdFile = v; };
    valued["--max-pipes"] = [&](const std::string& v) { raw.maxPipes = v; };
  }
  if (o.RunMode == Mode::client) {
    valued["--target"] = [&](const std::string& v) { o.Target = v; };
    valued["--service"] = [&](const std::string& v) { o.ServiceName = v; };
    valued["--listen"] = [&](const std::string& v) { raw.listen = v; };
    valued["--socks"] = [&](const std::string& v) { raw.socks = v; };
  }
  return valued;
}

// Sets the flag `arg` names in the mode; false when it names none.
bool takeFlag(const std::string& arg, Options& o) {
  if (arg == "-v" || arg == "--verbose") {
    o.VerboseLog = true;
  } else if (o.RunMode != Mode::token && arg == "--insecure-skip-verify") {
    o.Tls.InsecureSkipVerify = true;
  } else if (o.RunMode != Mode::token && arg == "--once") {
    o.Once = true;
  } else if (o.RunMode == Mode::client && arg == "--stdio") {
    o.Stdio = true;
  } else {
    // Tells readOptions to look the argument up among the options with a value, where a name that
    // is still unknown becomes an error.
    return false;
  }
  return true;
}

enum class OptionKind { flag, valued, unknown };

// What a config file's key names: a flag or an option with a value in some
// mode, or nothing.
OptionKind optionKind(const std::string& key) {
  std::string arg = "--" + key;
  for (Mode mode : {Mode::agent, Mode::client, Mode::token}) {
    Options o;
    o.RunMode = mode;
    RawArgs raw;
    if (valuedOptions(o, raw).count(arg) > 0) return OptionKind::valued;
    if (takeFlag(arg, o)) return OptionKind::flag;
  }
  return OptionKind::unknown;
}

// Reads the options after the mode into `o` and `raw`; false when `out` is
// the outcome already (help was asked for, or an option is wrong).
bool readOptions(const std::vector<std::string>& args, const std::string& help, Options& o, RawArgs& raw,
                 ParseOutcome& out) {
  const std::string& mode = args[0];
  // Built once before the loop; the mode in `o` is already final here.
  const auto valued = valuedOptions(o, raw);
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inlineValue;
    // Only long options can carry their value after "=", and the first "=" is the one that splits:
    // "--forward=web=localhost:80" gives "--forward" and "web=localhost:80".
    if (arg.rfind("--", 0) == 0) {
      if (auto eq = arg.find('='); eq != std::string::npos) {
        inlineValue = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    // Arguments are handled from left to right, so help wins over a mistake that follows it, while
    // a mistake before it is reported instead.
    if (arg == "-h" || arg == "--help") {
      out.Help = help;
      return false;
    }
    // Tested ahead of the lookup, which would call these names merely unknown. The message leaves
    // out the value, so that a salt typed here is not repeated on the terminal.
    if (isSecretOption(arg)) {
      out.Error =
          "the salt is never taken from the command line (it would show in the process list); "
          "use --salt-file PATH or FERRY_SALT";
      return false;
    }
    if (takeFlag(arg, o)) continue;
    auto it = valued.find(arg);
    if (it == valued.end()) {
      out.Error = concat({"unknown option '", arg, "' for 'ferry ", mode, "'; see 'ferry ", mode, " --help'"});
      return false;
    }
    std::string value;
    if (inlineValue) {
      // An inline value may be empty: "--user=" sets an empty name, which ParseArgs then refuses,
      // and does not swallow the next argument.
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      // Moves the index on as well, so that the loop does not read the value as an option of its
      // own.
      value = args[++i];
    } else {
      out.Error = "option " + arg + " needs a value";
      return false;
    }
    it->second(value);
  }
  return true;
}

// Checks the agent's options and fills its services; the error, or empty.
std::string checkAgent(Options& o, const RawArgs& raw) {
  std::string why;
  // Rules alone are enough: such an agent publishes no service and opens destinations for SOCKS
  // clients.
  if (raw.forwards.empty() && o.Allow.empty())
    return "--forward HOST:PORT is required (or --allow rules for SOCKS clients)";
  std::set<std::string> names;
  for (const auto& f : raw.forwards) {
    // The name stays "default" unless the text gives one, so two forwards without a name collide
    // in the duplicate check below.
    Service s{"default", "", ""};
    std::string hostPort = f;
    // A service name never holds ':', an address part always does, so
    // "=" before the first ':' separates a name.
    auto eq = f.find('=');
    if (eq != std::string::npos && eq < f.find(':')) {
      s.Name = f.substr(0, eq);
      hostPort = f.substr(eq + 1);
      if (!validServiceName(s.Name))
        return "--forward: '" + s.Name + "' is not a service name (1-64 of A-Z a-z 0-9 . _ -)";
    }
    if (!SplitHostPort(hostPort, s.Host, s.Port, why)) return "--forward: " + why;
    // insert() reports whether the name was new, so one call both tests and records it.
    if (!names.insert(s.Name).second) return "--forward: the service '" + s.Name + "' is given twice";
    o.Services.push_back(std::move(s));
  }
  for (const auto& rule : o.Allow) {
    // The parsed rule is dropped: this call only finds mistakes early enough to report them with
    // the option's name. The texts stay in o.Allow, and the list the agent uses is built from them
    // later.
    if (!AllowList::ParseRule(rule, why)) return "--allow: " + why;
  }
  // An empty name means that the agent asks for none.
  if (!o.Name.empty() && !ValidName(o.Name))
    return "--name: '" + o.Name + "' is not a name (1-64 of A-Z a-z 0-9 . _ -)";
  if (!raw.maxPipes.empty()) {
    const std::string& maxPipes = raw.maxPipes;
    // At most seven digits keeps std::stoul within range and sets the upper limit of 9999999;
    // zero, also written "000", is refused next. Without the option the default in Options stays.
    bool digits = maxPipes.size() <= 7 && maxPipes.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoul(maxPipes) == 0)
      return "--max-pipes: '" + maxPipes + "' is not a number from 1 to 9999999";
    o.MaxPipes = std::stoul(maxPipes);
  }
  return {};
}

// Checks the client's options and fills its listening address; the error,
// or empty.
std::string checkClient(Options& o, const RawArgs& raw) {
  if (o.Target.empty()) return "--target ID is required";
  // The check covers the part after "@"; a target without "@" is taken as a session id just as it
  // was given.
  if (o.Target[0] == '@' && !ValidName(o.Target.substr(1)))
    return "--target: '" + o.Target.substr(1) + "' is not a name (1-64 of A-Z a-z 0-9 . _ -)";
  if (!o.ServiceName.empty() && !validServiceName(o.ServiceName))
    return "--service: '" + o.ServiceName + "' is not a service name (1-64 of A-Z a-z 0-9 . _ -)";
  // Counts the ways that were asked for, whether in the config file or on the command line. A
  // "listen" in the file together with --socks on the command line makes two and is refused, since
  // neither replaces the other.
  int ways = int(o.Stdio) + int(!raw.listen.empty()) + int(!raw.socks.empty());
  if (ways != 1) return "give exactly one of --listen ADDR:PORT, --socks ADDR:PORT and --stdio";
  std::string listen = raw.listen;
  if (!raw.socks.empty()) {
    // The agent is told either a service or a destination, and in SOCKS mode each connection
    // brings its own destination.
    if (!o.ServiceName.empty()) return "--service has no meaning with --socks: the SOCKS client names the destination";
    o.Socks = true;
    listen = raw.socks;
  }
  std::string why;
  // `listen` is empty here only with --stdio, which needs no address. The flag o.Socks, set above,
  // picks the option that the message names.
  if (!listen.empty() && !SplitHostPort(listen, o.ListenHost, o.ListenPort, why))
    return (o.Socks ? "--socks: " : "--listen: ") + why;
  return {};
}

}  // namespace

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
  if (!selectMode(mode, o, help)) {
    out.Error = "unknown mode '" + mode + "' (agent, client or token); see 'ferry --help'";
    return out;
  }
  o.User = defaultUser;

  RawArgs raw;
  if (!readOptions(args, help, o, raw, out)) return out;
  if (o.User.empty()) {
    out.Error = "no user name: give --user NAME";
    return out;
  }
  if (o.RunMode != Mode::token && o.Server.empty()) {
    out.Error = "--server URL is required";
    return out;
  }
  if (raw.backoffMax) {
    const std::string& cap = *raw.backoffMax;
    bool digits = !cap.empty() && cap.size() <= 5 && cap.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoul(cap) == 0 || std::stoul(cap) > maxBackoffSeconds) {
      out.Error =
          "--backoff-max: '" + cap + "' is not a number of seconds from 1 to " + std::to_string(maxBackoffSeconds);
      return out;
    }
    o.BackoffMax = std::chrono::seconds(std::stoul(cap));
  }
  if (o.RunMode == Mode::agent) out.Error = checkAgent(o, raw);
  if (o.RunMode == Mode::client) out.Error = checkClient(o, raw);
  if (!out.Error.empty()) return out;
  out.Parsed = std::move(o);
  return out;
}

namespace {

std::optional<std::string> scalarText(const boost::json::value& x) {
  if (x.is_string()) return std::string(x.get_string());
  if (x.is_int64()) return std::to_string(x.get_int64());
  if (x.is_uint64()) return std::to_string(x.get_uint64());
  return std::nullopt;
}

// Appends the arguments of one setting `key` of the config file `file` to
// `out`; the fault, or empty.
std::string settingArgs(const std::string& file, const std::string& key, const boost::json::value& value,
                        std::vector<std::string>& out) {
  std::string option = "--" + key;
  if (isSecretOption(option)) {
    return concat({"the config file ", file, " holds \"", key,
                   "\": keep the salt in a file of its own and name it as \"salt-file\""});
  }
  if (key == "config" || key == "help") return concat({"the config file ", file, " cannot hold \"", key, "\""});
  std::string wrongType = concat({"the config file ", file, ": \"", key, "\" has a value of the wrong type"});
  // A flag is true or false and nothing else; an option with a value takes
  // no true or false, which would leave it to the next argument. An unknown
  // key goes on as an option, to be named as unknown.
  if (value.is_null()) return {};
  OptionKind kind = optionKind(key);
  if ((kind == OptionKind::flag && !value.is_bool()) || (kind == OptionKind::valued && value.is_bool())) {
    return wrongType;
  }
  if (value.is_bool()) {
    if (value.get_bool()) out.push_back(option);
  } else if (auto s = scalarText(value)) {
    out.push_back(option);
    out.push_back(*s);
  } else if (value.is_array()) {
    for (const auto& item : value.get_array()) {
      auto one = scalarText(item);
      if (!one) return concat({"the config file ", file, ": \"", key, "\" must list strings"});
      out.push_back(option);
      out.push_back(*one);
    }
  } else if (value.is_object() && key == "forward") {
    for (const auto& [name, target] : value.get_object()) {
      if (!target.is_string())
        return "the config file " + file + ": each service under \"forward\" must be \"HOST:PORT\"";
      out.push_back(option);
      out.push_back(std::string(name) + "=" + std::string(target.get_string()));
    }
  } else {
    return wrongType;
  }
  return {};
}

// The settings of one config file as command-line arguments.
boost::system::result<std::vector<std::string>> configArgs(const std::string& file, std::string& why) {
  auto invalid = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    why = "cannot read the config file " + file + ": " + std::strerror(errno);
    return boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
  }
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text.str(), ec);
  if (ec || !v.is_object()) {
    why = "the config file " + file + " is not a JSON object" + (ec ? ": " + ec.message() : std::string());
    return invalid;
  }
  std::vector<std::string> out;
  for (const auto& [key, value] : v.as_object()) {
    why = settingArgs(file, std::string(key), value, out);
    if (!why.empty()) return invalid;
  }
  return out;
}

}  // namespace

// Leaves the arguments as they are when no config file is named. It has to run before ParseArgs,
// which does not know --config.
boost::system::result<std::vector<std::string>> ExpandConfig(const std::vector<std::string>& args, std::string& why) {
  auto invalid = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  std::vector<std::string> rest;
  std::optional<std::string> file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::optional<std::string> named;
    if (args[i] == "--config") {
      if (i + 1 >= args.size()) {
        why = "option --config needs a value";
        return invalid;
      }
      // Moves past the file name, which would otherwise land in `rest` and be taken for the mode
      // or an option.
      named = args[++i];
    } else if (args[i].rfind("--config=", 0) == 0) {
      // 9 is the length of "--config=".
      named = args[i].substr(9);
    } else {
      rest.push_back(args[i]);
      continue;
    }
    if (file) {
      why = "--config is given twice";
      return invalid;
    }
    file = named;
  }
  // With nothing besides --config there is no mode to put in front, so the file is not read and
  // ParseArgs reports the missing mode from the empty list.
  if (!file || rest.empty()) return rest;
  auto fromFile = configArgs(*file, why);
  if (!fromFile) return fromFile.error();
  // Mode first, then the file's settings, then the command line, which so wins.
  std::vector<std::string> out{rest[0]};
  // The command line wins because a later value replaces an earlier one. For --forward and
  // --allow, which append, the entries of both sources count.
  out.insert(out.end(), fromFile->begin(), fromFile->end());
  out.insert(out.end(), rest.begin() + 1, rest.end());
  return out;
}

// A salt file that was named decides alone: when it cannot be read or is empty the call fails, and
// the environment is not tried instead.
boost::system::result<std::string> LoadSalt(const Options& o, const char* envSalt, std::string& why) {
  auto invalid = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  if (!o.SaltFile.empty()) {
    std::ifstream in(o.SaltFile, std::ios::binary);
    if (!in) {
      why = "cannot read the salt file " + o.SaltFile + ": " + std::strerror(errno);
      return boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
    }
    std::string line;
    // Only the first line counts. getline drops the "\n", and chompLine then removes the "\r" that
    // a file with CRLF line endings leaves behind.
    std::getline(in, line);
    std::string salt = chompLine(line);
    if (salt.empty()) {
      why = "the salt file " + o.SaltFile + " is empty";
      return invalid;
    }
    return salt;
  }
  // A null pointer means that the variable is not set. One that is empty or holds only line
  // endings ends in the same message below.
  if (envSalt) {
    std::string salt = chompLine(envSalt);
    if (!salt.empty()) return salt;
  }
  why = "no salt: set FERRY_SALT or give --salt-file PATH";
  return invalid;
}

}  // namespace peer
