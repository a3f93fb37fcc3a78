#include "server/config.hpp"

#include "server/http_server.hpp"
#include "server/tls_context.hpp"
#include "server/trusted_proxies.hpp"
#include "util/json.hpp"
#include "util/log_escape.hpp"
#include "util/path.hpp"
#include "util/read_file.hpp"

#include <boost/json/value.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace server {

namespace {

namespace json = boost::json;

// A decoding failure with the decoder's complaint.
struct DecodeError {
  std::string message;
};

// Every key conf.json knows, written as its place in the file: a nested key
// after its object's key and a dot, "*" for a name the user picks (an
// appender, a category) or an array's element. An object with nothing
// listed below it (an appender's "options") is the user's own and is not
// looked into. Any other key is reported ("config: unknown key lmits
// (ignored)") and ignored. A new setting is one line here, beside its
// decoder.
constexpr std::string_view kKnownKeys[] = {
    "port",
    "host",
    "cert",
    "key",
    "salt",
    "saltFile",
    "users",
    "users.*",
    "users.*.salt",
    "users.*.saltFile",
    "users.*.names",
    "users.*.reach",
    "usersFile",
    "drainSeconds",
    "trustedProxies",
    "proxyProtocol",
    "log",
    "log.backlogMax",
    "log.format",
    "log.color",
    "log.appenders",
    "log.appenders.*",
    "log.appenders.*.type",
    "log.appenders.*.options",
    "log.appenders.*.format",
    "log.appenders.*.color",
    "log.categories",
    "log.categories.*",
    "log.categories.*.level",
    "log.categories.*.appenders",
    "limits",
    "limits.headerTimeoutSeconds",
    "limits.maxHeaderBytes",
    "limits.commandMessageMax",
    "limits.pipeMessageMax",
    "limits.pipeFragmentedMax",
    "limits.sendQueueMessages",
    "limits.sendQueueBytes",
    "limits.sendStallSeconds",
    "limits.endedRetentionSeconds",
    "limits.endedRetentionMax",
    "limits.pipeAttachSeconds",
    "admin",
    "admin.listen",
    "admin.proxyProtocol",
    "admin.tokenFile",
    "cluster",
    "cluster.node",
    "cluster.redis",
    "cluster.redisPasswordFile",
    "cluster.advertise",
    "cluster.redisTimeoutMs",
    "cluster.leaseMs",
    "cluster.leaseRefreshMs",
};

bool sameKey(std::string_view a, std::string_view b) {
  // Keys match as the decoder matches them: exactly or else without regard
  // to letter case; either way, equal when folded.
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The table's spelling of `place`, or empty when it is not a known place.
std::string_view knownPlace(std::string_view place) {
  for (auto k : kKnownKeys) {
    if (sameKey(k, place)) return k;
  }
  return {};
}

bool hasKnownKeysBelow(std::string_view place) {
  for (auto k : kKnownKeys) {
    if (k.size() > place.size() + 1 && k[place.size()] == '.' && sameKey(k.substr(0, place.size()), place)) {
      return true;
    }
  }
  return false;
}

// Walks `v`, which sits at `place` in the table's terms and at `shown` in
// the file's, and adds every key the table does not know to `out`.
void findUnknownKeys(const json::value& v, const std::string& place, const std::string& shown,
                     std::vector<std::string>& out) {
  if (!place.empty() && !hasKnownKeysBelow(place)) return;
  std::string prefix = place.empty() ? std::string() : place + ".";
  if (v.is_object()) {
    for (const auto& m : v.get_object()) {
      std::string key(m.key());
      std::string_view found = knownPlace(prefix + key);
      if (found.empty()) found = knownPlace(prefix + "*");
      std::string at = shown;
      if (!at.empty()) at += '.';
      at += key;
      if (found.empty()) {
        out.push_back(util::escapeForLog(at));
        continue;
      }
      findUnknownKeys(m.value(), std::string(found), at, out);
    }
  } else if (v.is_array()) {
    std::string_view found = knownPlace(prefix + "*");
    if (found.empty()) return;
    std::size_t i = 0;
    for (const auto& e : v.get_array())
      findUnknownKeys(e, std::string(found), shown + "[" + std::to_string(i++) + "]", out);
  }
}

// Returns false in every case, so a decoder can record its complaint and fail in a single return
// statement.
bool mismatch(DecodeError& err, const json::value& v, std::string_view field, std::string_view type) {
  err.message = util::MismatchText(v, field, type);
  return false;
}

// Configuration fields keep their value where the file has null.
bool decodeString(const json::value& v, std::string& out, std::string_view field, DecodeError& err) {
  if (v.is_null()) return true;
  // The util decoders yield a true value on failure, the reverse of the helpers here.
  if (util::DecodeString(v, out)) return mismatch(err, v, field, "string");
  return true;
}

bool decodeStrings(const json::value& v, std::vector<std::string>& out, std::string_view field, DecodeError& err) {
  if (v.is_null()) return true;
  if (!v.is_array()) return mismatch(err, v, field, "array");
  std::vector<std::string> list;
  for (const auto& e : v.get_array()) {
    std::string one;
    if (!e.is_string()) return mismatch(err, e, field, "string");
    if (!decodeString(e, one, field, err)) return false;
    list.push_back(std::move(one));
  }
  out = std::move(list);
  return true;
}

// Decodes into a local first, so a rejected value such as -1 never reaches `out`.
bool decodeCount(const json::value& v, std::int64_t& out, std::string_view field, DecodeError& err) {
  if (v.is_null()) return true;
  std::int64_t n = 0;
  if (util::DecodeInt64(v, n) || n < 0) return mismatch(err, v, field, "non-negative integer");
  out = n;
  return true;
}

// A count of seconds the clock can hold: 0 to 2^31.
bool decodeSeconds(const json::value& v, std::int64_t& out, std::string_view field, DecodeError& err) {
  if (!decodeCount(v, out, field, err)) return false;
  if (out > (std::int64_t{1} << 31)) {
    err.message = "json: value " + std::to_string(out) + " out of range for field " + std::string(field) + " (0 to " +
                  std::to_string(std::int64_t{1} << 31) + ")";
    return false;
  }
  return true;
}

bool decodeBool(const json::value& v, bool& out, std::string_view field, DecodeError& err) {
  if (v.is_null()) return true;
  if (!v.is_bool()) return mismatch(err, v, field, "bool");
  out = v.get_bool();
  return true;
}

// "format" and "color" of the "log" object or of one appender: one of the
// names the logging library knows.
bool decodeStyle(const json::value& v, std::string& out, std::string_view field, DecodeError& err) {
  if (!decodeString(v, out, field, err)) return false;
  const bool known = out.empty() || (field == "format" ? skrivel::ParseLineFormat(out).has_value()
                                                       : skrivel::ParseColourMode(out).has_value());
  if (known) return true;
  err.message = "json: " + std::string(field) + " \"" + util::escapeForLog(out) + "\" is not one of " +
                (field == "format" ? "\"text\", \"json\"" : "\"always\", \"auto\", \"never\"");
  return false;
}

bool decodeAppender(const json::value& v, skrivel::LogAppenderConfig& out, DecodeError& err) {
  if (v.is_null()) return true;
  if (!v.is_object()) return mismatch(err, v, "log.appenders", "object");
  for (const auto& m : v.get_object()) {
    switch (util::MatchField(m.key(), {"type", "options", "format", "color"})) {
      case 2:
        if (!decodeStyle(m.value(), out.Format, "format", err)) return false;
        break;
      case 3:
        if (!decodeStyle(m.value(), out.Color, "color", err)) return false;
        break;
      case 0:
        if (!decodeString(m.value(), out.Type, "type", err)) return false;
        break;
      case 1:
        if (m.value().is_null()) {
          out.Options.reset();
        } else if (!m.value().is_object()) {
          return mismatch(err, m.value(), "options", "object");
        } else {
          std::map<std::string, json::value> options;
          for (const auto& o : m.value().get_object()) options[std::string(o.key())] = o.value();
          out.Options = std::move(options);
        }
        break;
      default: break;
    }
  }
  return true;
}

bool decodeCategory(const json::value& v, skrivel::LogConfig& out, DecodeError& err) {
  if (v.is_null()) return true;
  if (!v.is_object()) return mismatch(err, v, "log.categories", "object");
  for (const auto& m : v.get_object()) {
    switch (util::MatchField(m.key(), {"level", "appenders"})) {
      case 0:
        if (!decodeString(m.value(), out.Level, "level", err)) return false;
        break;
      case 1:
        if (m.value().is_null()) {
          // Null leaves no list at all, which stays distinct from [], an empty list that is
          // present.
          out.Appenders.reset();
        } else if (!m.value().is_array()) {
          return mismatch(err, m.value(), "appenders", "array");
        } else {
          std::vector<std::string> names;
          for (const auto& e : m.value().get_array()) {
            std::string name;
            // A null element passes as an empty name, because decodeString leaves `name` as it was
            // and reports success.
            if (!decodeString(e, name, "appenders", err)) return false;
            names.push_back(std::move(name));
          }
          out.Appenders = std::move(names);
        }
        break;
      default: break;
    }
  }
  return true;
}

bool decodeLog(const json::value& v, std::optional<skrivel::LoggersConfig>& out, DecodeError& err) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_object()) return mismatch(err, v, "log", "object");
  skrivel::LoggersConfig config;
  for (const auto& m : v.get_object()) {
    int field = util::MatchField(m.key(), {"appenders", "categories", "backlogMax", "format", "color"});
    if (field < 0) continue;
    if (field == 3 || field == 4) {
      if (!decodeStyle(m.value(), field == 3 ? config.Format : config.Color, field == 3 ? "format" : "color", err))
        return false;
      continue;
    }
    if (field == 2) {
      std::int64_t backlogMax = static_cast<std::int64_t>(config.BacklogMax);
      if (!decodeCount(m.value(), backlogMax, "backlogMax", err)) return false;
      config.BacklogMax = static_cast<std::uint64_t>(backlogMax);
      continue;
    }
    const json::value& table = m.value();
    if (table.is_null()) {
      if (field == 0)
        config.Appenders.clear();
      else
        config.Categories.clear();
      continue;
    }
    if (!table.is_object()) return mismatch(err, table, field == 0 ? "log.appenders" : "log.categories", "object");
    for (const auto& e : table.get_object()) {
      if (field == 0) {
        skrivel::LogAppenderConfig entry;
        if (!decodeAppender(e.value(), entry, err)) return false;
        config.Appenders[std::string(e.key())] = std::move(entry);
      } else {
        skrivel::LogConfig entry;
        if (!decodeCategory(e.value(), entry, err)) return false;
        config.Categories[std::string(e.key())] = std::move(entry);
      }
    }
  }
  out = std::move(config);
  return true;
}

bool decodeLimits(const json::value& v, Limits& out, DecodeError& err) {
  if (v.is_null()) return true;
  if (!v.is_object()) return mismatch(err, v, "limits", "object");
  for (const auto& m : v.get_object()) {
    static constexpr std::string_view names[] = {"headerTimeoutSeconds",  "maxHeaderBytes",    "commandMessageMax",
                                                 "pipeMessageMax",        "sendQueueMessages", "pipeFragmentedMax",
                                                 "sendQueueBytes",        "sendStallSeconds",  "pipeAttachSeconds",
                                                 "endedRetentionSeconds", "endedRetentionMax"};
    std::int64_t* fields[] = {&out.headerTimeoutSeconds,  &out.maxHeaderBytes,    &out.commandMessageMax,
                              &out.pipeMessageMax,        &out.sendQueueMessages, &out.pipeFragmentedMax,
                              &out.sendQueueBytes,        &out.sendStallSeconds,  &out.pipeAttachSeconds,
                              &out.endedRetentionSeconds, &out.endedRetentionMax};
    // The smallest and largest value each limit may take: a header timeout
    // beyond what the clock can count, or a limit of zero where zero means
    // "refuse everything", is a mistake in the file, not a setting. Keeping
    // no ended entry at all (zero) is a setting.
    static constexpr std::int64_t lowest[] = {1, 1024, 0, 0, 1, 0, 1, 1, 1, 0, 0};
    static constexpr std::int64_t highest[] = {std::int64_t{1} << 31,
                                               UINT32_MAX,
                                               INT64_MAX,
                                               INT64_MAX,
                                               1 << 20,
                                               INT64_MAX,
                                               INT64_MAX,
                                               std::int64_t{1} << 31,
                                               std::int64_t{1} << 31,
                                               std::int64_t{1} << 31,
                                               std::int64_t{1} << 32};
    int i = util::MatchField(m.key(), {names[0], names[1], names[2], names[3], names[4], names[5], names[6], names[7],
                                       names[8], names[9], names[10]});
    if (i < 0 || m.value().is_null()) continue;
    if (!decodeCount(m.value(), *fields[i], names[i], err)) return false;
    if (*fields[i] < lowest[i] || *fields[i] > highest[i]) {
      err.message = "json: value " + std::to_string(*fields[i]) + " out of range for field " + std::string(names[i]) +
                    " (" + std::to_string(lowest[i]) + " to " + std::to_string(highest[i]) + ")";
      return false;
    }
  }
  return true;
}

std::string workingDirectory() {
  std::string buf(4096, '\0');
  // ERANGE means the buffer is too small, so it doubles from 4096 to 8192 and so on; another error
  // gives an empty string, which LoadConfig turns into a failed open.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.c_str());
}

bool isAbs(const std::string& p) { return !p.empty() && p.front() == '/'; }

void printOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void printErr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool decodeAdmin(const json::value& v, std::optional<AdminConfig>& out, DecodeError& err) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_object()) return mismatch(err, v, "admin", "object");
  AdminConfig admin;
  for (const auto& m : v.get_object()) {
    switch (util::MatchField(m.key(), {"listen", "proxyProtocol", "tokenFile"})) {
      case 0:
        if (!decodeString(m.value(), admin.Listen, "admin.listen", err)) return false;
        break;
      case 1:
        if (!decodeBool(m.value(), admin.ProxyProtocol, "admin.proxyProtocol", err)) return false;
        break;
      case 2:
        if (!decodeString(m.value(), admin.TokenFile, "admin.tokenFile", err)) return false;
        break;
      default: break;
    }
  }
  out = std::move(admin);
  return true;
}

}  // namespace

util::Result<ServerConfig> DecodeConfig(std::string_view text, std::vector<std::string>* unknownKeys) {
  auto parsed = util::ParseJson(text);
  if (!parsed) return util::Error{parsed.error(), "json: " + parsed.error().message()};
  ServerConfig config;
  const json::value& root = *parsed;
  if (root.is_null()) return config;
  DecodeError err;
  if (!root.is_object()) {
    mismatch(err, root, "conf", "object");
    return util::Error{util::typeMismatch(), err.message};
  }
  for (const auto& m : root.get_object()) {
    bool ok = true;
    switch (util::MatchField(
        m.key(), {"port", "host", "cert", "key", "salt", "log", "limits", "admin", "cluster", "drainSeconds",
                  "saltFile", "users", "usersFile", "trustedProxies", "proxyProtocol"})) {
      case 0: ok = decodeString(m.value(), config.Port, "port", err); break;
      case 1: ok = decodeString(m.value(), config.Host, "host", err); break;
      case 2: ok = decodeString(m.value(), config.Cert, "cert", err); break;
      case 3: ok = decodeString(m.value(), config.Key, "key", err); break;
      case 4: ok = decodeString(m.value(), config.Salt, "salt", err); break;
      case 5: ok = decodeLog(m.value(), config.Logger, err); break;
      case 6: ok = decodeLimits(m.value(), config.limits, err); break;
      case 7: ok = decodeAdmin(m.value(), config.Admin, err); break;
      case 8: ok = DecodeClusterConfig(m.value(), config.Cluster, err.message); break;
      case 9: ok = decodeSeconds(m.value(), config.DrainSeconds, "drainSeconds", err); break;
      case 10: ok = decodeString(m.value(), config.SaltFile, "saltFile", err); break;
      case 11: ok = DecodeUsers(m.value(), config.Users, err.message); break;
      case 12: ok = decodeString(m.value(), config.UsersFile, "usersFile", err); break;
      case 13: ok = decodeStrings(m.value(), config.TrustedProxies, "trustedProxies", err); break;
      case 14: ok = decodeBool(m.value(), config.ProxyProtocol, "proxyProtocol", err); break;
      default: break;
    }
    if (!ok) return util::Error{util::typeMismatch(), err.message};
  }
  if (!config.Salt.empty() && !config.SaltFile.empty()) {
    return util::Error{util::typeMismatch(), "salt and saltFile are exclusive"};
  }
  if (config.Users && !config.UsersFile.empty()) {
    return util::Error{util::typeMismatch(), "users and usersFile are exclusive"};
  }
  if (unknownKeys) findUnknownKeys(root, "", "", *unknownKeys);
  return config;
}

// An absolute path comes back exactly as given, not cleaned. A relative one is joined:
// "/etc/ferry" and "tls/a.pem" give "/etc/ferry/tls/a.pem". An empty path would give the base
// directory itself, so callers test for that first.
std::string Abs(const std::string& basePath, const std::string& path) {
  if (isAbs(path)) return path;
  return util::CleanPath(basePath + "/" + path);
}

boost::system::result<ServerConfig> LoadConfig(const std::string& configFile) {
  std::string path = configFile.empty() ? "conf.json" : configFile;
  std::string wd = workingDirectory();
  if (!isAbs(path)) path = wd.empty() ? std::string() : util::CleanPath(wd + "/" + path);

  std::string text;
  if (auto failure = util::ReadWholeFile(path, text)) {
    printOut("read config file failed: " + std::string(failure.op) + " " + path + ": " + std::strerror(failure.error));
    return boost::system::error_code(failure.error, boost::system::system_category());
  }

  std::vector<std::string> unknownKeys;
  auto decoded = DecodeConfig(text, &unknownKeys);
  if (!decoded) {
    printOut("parse config file failed: " + decoded.error().message());
    return decoded.error().code;
  }
  for (const auto& key : unknownKeys) printErr("config: unknown key " + key + " (ignored)\n");
  boost::system::result<ServerConfig> config = std::move(*decoded);
  // Relative paths in the file name places under the working directory,
  // wherever the file itself is.
  if (!config->Cert.empty() && !config->Key.empty()) {
    config->Cert = Abs(wd, config->Cert);
    config->Key = Abs(wd, config->Key);
  } else {
    // A certificate without its key (or the reverse) is dropped: plain HTTP.
    config->Cert.clear();
    config->Key.clear();
  }
  // The salt files and the users file, relative to the working directory.
  auto access = LoadAccess(config->Salt, config->SaltFile, config->Users, config->UsersFile);
  if (!access) {
    bool parse = access.error().code == util::typeMismatch();
    printOut((parse ? "parse config file failed: " : "read config file failed: ") + access.error().message());
    return access.error().code;
  }
  config->Access = std::move(*access);
  std::string message;
  if (config->Cluster && !LoadClusterPassword(*config->Cluster, wd, message)) {
    printOut("read config file failed: " + message);
    return boost::system::error_code(ENOENT, boost::system::system_category());
  }
  return config;
}

namespace {
std::size_t utf8Length(std::string_view s) {
  std::size_t characters = 0;
  for (unsigned char c : s) characters += (c & 0xC0) != 0x80;  // UTF-8 lead bytes
  return characters;
}
}  // namespace

bool CheckSalt(const std::string& salt) {
  if (salt.empty()) {
    printErr("config: salt is empty; set a long random salt in conf.json\n");
    return false;
  }
  if (utf8Length(salt) < 16)
    printErr("config: salt is shorter than 16 characters; set a long random salt in conf.json\n");
  return true;
}

bool CheckSalts(const ServerConfig& config) {
  const auto& access = config.Access;
  if (!access) return CheckSalt(config.Salt);
  // A user's salt is as much a key as the operator's: a short one is
  // warned about the same way (an empty one never loads).
  std::vector<std::string_view> shortOnes;
  for (const auto& [name, user] : access->users) {
    if (utf8Length(user->salts.front()) < 16) shortOnes.push_back(name);
  }
  std::sort(shortOnes.begin(), shortOnes.end());
  for (auto name : shortOnes) {
    printErr("config: the salt of user " + std::string(name) +
             " is shorter than 16 characters; set a long random salt\n");
  }
  if (access->usersOn && access->operatorSalts.empty()) return true;
  return CheckSalt(access->operatorSalts.empty() ? std::string() : access->operatorSalts.front());
}

namespace {

bool refuse(const std::string& what) {
  printErr("config: " + what + "\n");
  return false;
}

// A listener's address as the start would resolve it, nothing bound.
bool checkListenAddress(const std::string& setting, const std::string& address) {
  asio::io_context ioc(1);
  auto resolved = ResolveListenAddress(ioc, address);
  if (resolved) return true;
  return refuse(setting + " \"" + util::escapeForLog(address) + "\": " + resolved.error().message());
}

// A file appender must be able to write its file: the file when it exists,
// else the nearest directory that exists (the appender makes the missing
// ones below it).
bool checkLogFile(const std::string& name, const std::string& file) {
  auto cannot = [&](const std::string& path, const std::string& why) {
    return refuse("log appender " + util::escapeForLog(name) + ": can't write " + util::escapeForLog(file) + ": " +
                  util::escapeForLog(path) + ": " + why);
  };
  std::string path = file;
  int mode = W_OK;
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (mode != W_OK && !S_ISDIR(st.st_mode)) return cannot(path, "not a directory");
      if (::access(path.c_str(), mode) != 0) return cannot(path, std::strerror(errno));
      return true;
    }
    if (errno != ENOENT && errno != ENOTDIR) return cannot(path, std::strerror(errno));
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
      path = ".";
    } else {
      path = slash == 0 ? "/" : path.substr(0, slash);
    }
    mode = W_OK | X_OK;
  }
}

}  // namespace

bool ValidateConfig(const ServerConfig& config) {
  if (!CheckSalts(config)) return false;
  if (!checkListenAddress("listen address", config.Host + ":" + config.Port)) return false;
  if (config.Admin && !checkListenAddress("admin.listen", config.Admin->Listen)) return false;
  auto proxies = ParseTrustedProxies(config.TrustedProxies);
  if (!proxies) return refuse("trustedProxies: " + proxies.error().message());
  if ((config.ProxyProtocol || (config.Admin && config.Admin->ProxyProtocol)) && proxies->empty()) {
    printErr(
        "config: proxyProtocol is set but trustedProxies is empty: every connection must carry the header, "
        "and no address in it is believed\n");
  }
  if (config.Admin && !config.Admin->TokenFile.empty()) {
    if (auto token = ReadTokenFile(config.Admin->TokenFile); !token) return refuse(token.error().message());
  }
  if (!config.Cert.empty()) {
    if (auto tls = MakeTlsContext(config.Cert, config.Key); !tls) {
      return refuse("load certificate failed: " + tls.error().message());
    }
  }
  if (config.Logger) {
    for (const auto& [name, appender] : config.Logger->Appenders) {
      if (appender.Type != "file") continue;
      std::string file = "default.log";  // as the file appender picks it
      if (appender.Options) {
        auto it = appender.Options->find("file");
        if (it != appender.Options->end() && it->second.is_string()) file = std::string(it->second.get_string());
      }
      if (!checkLogFile(name, file)) return false;
    }
  }
  return true;
}

}  // namespace server
