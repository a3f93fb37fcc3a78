#include "server/access.hpp"

#include "util/agent_name.hpp"
#include "util/json.hpp"
#include "util/log_escape.hpp"
#include "util/read_file.hpp"

#include <boost/json/value.hpp>

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace server {

namespace json = boost::json;

Glob::Glob(std::string pattern) : pattern_(std::move(pattern)) {
  auto wild = pattern_.find_first_of("*?");
  if (wild == std::string::npos) {
    kind_ = Kind::exact;
    literal_ = pattern_;
  } else if (pattern_ == "*") {
    kind_ = Kind::any;
  } else if (wild == pattern_.size() - 1 && pattern_.back() == '*') {
    kind_ = Kind::prefix;
    literal_ = pattern_.substr(0, wild);
  } else {
    kind_ = Kind::general;
  }
}

bool Glob::matches(std::string_view text) const noexcept {
  switch (kind_) {
    case Kind::exact: return text == literal_;
    case Kind::any: return true;
    case Kind::prefix: return text.starts_with(literal_);
    case Kind::general: break;
  }
  // The classic walk: on a mismatch after a '*', that star takes one more
  // character and the walk goes on from there. Linear in practice, at worst
  // pattern length times text length (both short here).
  std::string_view p = pattern_;
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < text.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == text[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

namespace {

bool decodeText(const json::value& v, std::string& out, const std::string& field, std::string& message) {
  if (v.is_null()) return true;
  if (util::DecodeString(v, out)) {
    message = util::MismatchText(v, field, "string");
    return false;
  }
  return true;
}

bool decodePatterns(const json::value& v, std::vector<std::string>& out, const std::string& field,
                    std::string& message) {
  out.clear();
  if (v.is_null()) return true;
  if (!v.is_array()) {
    message = util::MismatchText(v, field, "array");
    return false;
  }
  for (const auto& e : v.get_array()) {
    std::string p;
    if (e.is_null() || util::DecodeString(e, p)) {
      message = util::MismatchText(e, field, "string");
      return false;
    }
    if (p.empty()) {
      message = field + ": empty pattern";
      return false;
    }
    out.push_back(std::move(p));
  }
  return true;
}

// "*", "@PATTERN" or "user:PATTERN", the pattern not empty.
bool validReach(std::string_view r) {
  if (r == "*") return true;
  if (r.size() > 1 && r.front() == util::kNamePrefix) return true;
  return r.size() > 5 && r.starts_with("user:");
}

bool decodeUser(const json::value& v, UserConfig& out, const std::string& where, std::string& message) {
  if (!v.is_object()) {
    message = util::MismatchText(v, where, "object");
    return false;
  }
  bool salt = false, saltFile = false;
  for (const auto& m : v.get_object()) {
    bool ok = true;
    switch (util::MatchField(m.key(), {"salt", "saltFile", "names", "reach"})) {
      case 0:
        ok = decodeText(m.value(), out.Salt, where + ".salt", message);
        salt = !m.value().is_null();
        break;
      case 1:
        ok = decodeText(m.value(), out.SaltFile, where + ".saltFile", message);
        saltFile = !m.value().is_null();
        break;
      case 2: ok = decodePatterns(m.value(), out.Names, where + ".names", message); break;
      case 3: ok = decodePatterns(m.value(), out.Reach, where + ".reach", message); break;
      default: break;
    }
    if (!ok) return false;
  }
  if (salt && saltFile) {
    message = where + ": salt and saltFile are exclusive";
    return false;
  }
  if (!salt && !saltFile) {
    message = where + ": salt or saltFile is required";
    return false;
  }
  if (salt && out.Salt.empty()) {
    message = where + ": salt is empty";
    return false;
  }
  if (saltFile && out.SaltFile.empty()) {
    message = where + ": saltFile is empty";
    return false;
  }
  for (const auto& r : out.Reach) {
    if (!validReach(r)) {
      message = where + ".reach: \"" + util::escapeForLog(r) + "\" is not *, @PATTERN or user:PATTERN";
      return false;
    }
  }
  return true;
}

void printErr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

util::Error systemError(int e, const std::string& text) {
  return util::Error{boost::system::error_code(e, boost::system::system_category()), text};
}

util::Error parseError(const std::string& text) { return util::Error{util::typeMismatch(), text}; }

// The whole of a file that holds a secret, with a warning when others may
// read it or anyone but its owner write it.
util::Result<std::string> readSecretFile(const std::string& path) {
  std::string text;
  struct stat st {};
  if (auto failure = util::ReadWholeFile(path, text, &st))
    return systemError(failure.error, "open " + path + ": " + std::strerror(failure.error));
  if ((st.st_mode & (S_IROTH | S_IWGRP | S_IWOTH)) != 0) {
    printErr("config: " + path +
             " may be read by others or written by anyone but its owner; make it 0640 (root:ferry) or 0600\n");
  }
  return text;
}

util::Result<std::shared_ptr<const UserRules>> compileUser(const std::string& name, const UserConfig& c) {
  auto rules = std::make_shared<UserRules>();
  rules->name = name;
  if (!c.SaltFile.empty()) {
    auto salts = ReadSaltFile(c.SaltFile);
    if (!salts) return salts.error();
    rules->salts = std::move(*salts);
  } else {
    rules->salts.push_back(c.Salt);
  }
  for (const auto& n : c.Names) rules->names.emplace_back(n);
  for (const auto& r : c.Reach) {
    if (r == "*") {
      rules->reach.push_back({UserRules::Reach::Kind::any, Glob("*")});
    } else if (r.front() == util::kNamePrefix) {
      rules->reach.push_back({UserRules::Reach::Kind::named, Glob(r.substr(1))});
    } else {
      rules->reach.push_back({UserRules::Reach::Kind::user, Glob(r.substr(5))});
    }
  }
  return std::shared_ptr<const UserRules>(std::move(rules));
}

}  // namespace

bool DecodeUsers(const json::value& v, std::optional<UsersConfig>& out, std::string& message) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_object()) {
    message = util::MismatchText(v, "users", "object");
    return false;
  }
  UsersConfig users;
  for (const auto& m : v.get_object()) {
    std::string name(m.key());
    if (!util::ValidAgentName(name)) {
      message = "users: \"" + util::escapeForLog(name) + "\" is not a user name (1 to 64 of A-Z a-z 0-9 . _ -)";
      return false;
    }
    UserConfig user;
    if (!decodeUser(m.value(), user, "users." + name, message)) return false;
    users[name] = std::move(user);
  }
  out = std::move(users);
  return true;
}

bool UserRules::mayClaim(std::string_view agentName) const noexcept {
  for (const auto& g : names) {
    if (g.matches(agentName)) return true;
  }
  return false;
}

const std::shared_ptr<const UserRules>* AccessRules::user(const std::string& name) const noexcept {
  auto it = users.find(name);
  return it == users.end() ? nullptr : &it->second;
}

std::string Identity::logName() const {
  if (rules) return rules->name;
  return "operator:" + util::escapeForLog(username);
}

bool VerifyOperator(const AccessRules& rules, const util::AuthEntity& a) {
  for (const auto& s : rules.operatorSalts) {
    if (util::VerifyAuth(a, s)) return true;
  }
  return false;
}

std::shared_ptr<const Identity> Authenticate(const AccessRules& rules, const util::AuthEntity& a) {
  if (const auto* user = rules.user(a.Username)) {
    const auto& salts = (*user)->salts;
    for (std::size_t i = 0; i < salts.size(); ++i) {
      if (util::VerifyAuth(a, salts[i])) {
        auto who = std::make_shared<Identity>();
        who->username = a.Username;
        who->rules = *user;
        who->salt = i;
        return who;
      }
    }
  }
  if (!VerifyOperator(rules, a)) return nullptr;
  auto who = std::make_shared<Identity>();
  who->username = a.Username;
  return who;
}

std::string_view Revoked(const Identity& who, const AccessRules& now) {
  if (!who.rules) return {};
  const auto* user = now.user(who.rules->name);
  if (!user) return "user removed";
  const std::string& used = who.rules->salts[who.salt];
  for (const auto& s : (*user)->salts) {
    if (s == used) return {};
  }
  return "salt changed";
}

util::Result<std::vector<std::string>> ReadSaltFile(const std::string& path) {
  if (path.empty()) return systemError(ENOENT, "saltFile: empty path");
  auto read = readSecretFile(path);
  if (!read) return read.error();
  const std::string& text = *read;
  std::vector<std::string> salts;
  std::size_t at = 0;
  // The first line, then a second one if there is one; a trailing CR (a
  // file written on another system) is no part of a salt.
  while (salts.size() < 2 && at < text.size()) {
    auto nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (salts.empty() || !line.empty()) salts.push_back(std::move(line));
  }
  if (salts.empty() || salts.front().empty()) return parseError("saltFile " + path + ": the first line is empty");
  return salts;
}

util::Result<std::string> ReadTokenFile(const std::string& path) {
  if (path.empty()) return systemError(ENOENT, "admin.tokenFile: empty path");
  auto read = readSecretFile(path);
  if (!read) return read.error();
  std::string& text = *read;
  std::string token = text.substr(0, text.find('\n'));
  if (!token.empty() && token.back() == '\r') token.pop_back();
  OPENSSL_cleanse(text.data(), text.size());
  if (token.empty()) return parseError("admin.tokenFile " + path + ": the first line is empty");
  return token;
}

util::Result<std::shared_ptr<const AccessRules>> LoadAccess(const std::string& salt, const std::string& saltFile,
                                                            const std::optional<UsersConfig>& users,
                                                            const std::string& usersFile) {
  auto rules = std::make_shared<AccessRules>();
  if (!saltFile.empty()) {
    auto salts = ReadSaltFile(saltFile);
    if (!salts) return salts.error();
    rules->operatorSalts = std::move(*salts);
  } else if (!salt.empty()) {
    rules->operatorSalts.push_back(salt);
  }
  std::optional<UsersConfig> fromFile;
  const std::optional<UsersConfig>* config = &users;
  if (!usersFile.empty()) {
    std::string text;
    if (auto failure = util::ReadWholeFile(usersFile, text))
      return systemError(failure.error, "open " + usersFile + ": " + std::strerror(failure.error));
    auto parsed = util::ParseJson(text);
    if (!parsed) return parseError("usersFile " + usersFile + ": json: " + parsed.error().message());
    std::string message;
    if (parsed->is_null()) {
      fromFile.emplace();
    } else if (!DecodeUsers(*parsed, fromFile, message)) {
      return parseError("usersFile " + usersFile + ": " + message);
    }
    config = &fromFile;
  }
  if (*config) {
    rules->usersOn = true;
    for (const auto& [name, user] : **config) {
      auto compiled = compileUser(name, user);
      if (!compiled) return compiled.error();
      rules->users.emplace(name, std::move(*compiled));
    }
  }
  return std::shared_ptr<const AccessRules>(std::move(rules));
}

}  // namespace server
