#pragma once
// Users and their rules: who a token says it is, which agent names a user
// may claim and which sessions a user may reach.
//
// The rules are one immutable snapshot (AccessRules), made at start from
// conf.json, the users file and the salt files, and made anew on SIGHUP;
// the endpoint swaps the whole snapshot, so a request is judged by one
// snapshot from start to end. Patterns are compiled when the snapshot is
// made, so judging a request allocates nothing.
//
// Thread safety: a snapshot is read-only once made and may be read from any
// thread. ReadSaltFile and LoadAccess read files: call them at start-up or
// from a thread that is not an I/O thread.

#include "util/auth.hpp"
#include "util/error.hpp"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace server {

// A pattern over a whole text: '*' any run of characters (none included),
// '?' one character; everything else stands for itself.
class Glob {
 public:
  explicit Glob(std::string pattern);
  bool matches(std::string_view text) const noexcept;
  const std::string& text() const noexcept { return pattern_; }

 private:
  enum class Kind { exact, any, prefix, general };
  std::string pattern_;
  std::string literal_;  // exact: the whole text; prefix: what comes before the one '*'
  Kind kind_ = Kind::exact;
};

// One user as conf.json or the users file gives it.
struct UserConfig {
  std::string Salt;
  std::string SaltFile;
  std::vector<std::string> Names;  // patterns of the agent names it may claim
  std::vector<std::string> Reach;  // "*", "@PATTERN" or "user:PATTERN"
};
using UsersConfig = std::map<std::string, UserConfig>;

// Decodes the "users" object (conf.json's or the users file's whole text)
// with the system's decoding rules and checks it: user names of 1 to 64 of
// A-Z a-z 0-9 . _ -, exactly one non-empty salt or saltFile each, patterns
// of the right form. null leaves `out` absent. False with the complaint in
// `message`.
bool DecodeUsers(const boost::json::value& v, std::optional<UsersConfig>& out, std::string& message);

// One user's rules, compiled.
struct UserRules {
  struct Reach {
    enum class Kind { any, named, user } kind;
    Glob glob;  // named: the agent name; user: the user name
  };
  std::string name;
  std::vector<std::string> salts;  // the current salt first; the previous one, while rotating, second
  std::vector<Glob> names;
  std::vector<Reach> reach;

  bool mayClaim(std::string_view agentName) const noexcept;
};

struct AccessRules {
  // The operator's key (the top-level salt, or its file's lines); empty:
  // none. A token made with it verifies for any username, with every right.
  std::vector<std::string> operatorSalts;
  // Whether users are configured at all: only then are rules judged and
  // the audit log written.
  bool usersOn = false;
  std::unordered_map<std::string, std::shared_ptr<const UserRules>> users;

  const std::shared_ptr<const UserRules>* user(const std::string& name) const noexcept;
};

// Who a request comes from, as its token showed.
struct Identity {
  std::string username;                    // as the token gives it
  std::shared_ptr<const UserRules> rules;  // none: the operator's key, every right
  std::size_t salt = 0;                    // which of rules->salts the token verified with

  bool isOperator() const noexcept { return !rules; }
  // The user a session or a name belongs to; empty for the operator.
  std::string_view owner() const noexcept { return rules ? std::string_view(rules->name) : std::string_view(); }
  // How the audit log names it: the user's name, or "operator:" and the
  // token's username (escaped).
  std::string logName() const;
};

// Verifies `a` against the rules: with the salts of the user it names
// first, then with the operator's key. None when it verifies for nobody.
std::shared_ptr<const Identity> Authenticate(const AccessRules& rules, const util::AuthEntity& a);
// Whether a token verifies with the operator's key alone (no users).
bool VerifyOperator(const AccessRules& rules, const util::AuthEntity& a);

// Whether `who` still holds under `now`: empty when it does, otherwise why
// not ("user removed", "salt changed"). The operator's key always holds.
std::string_view Revoked(const Identity& who, const AccessRules& now);

// What a salt file holds: its first line is the salt, and a second line, if
// any, the previous salt, accepted too while peers move to the new one. A
// file that others may read, or anyone but its owner may write, is read with
// a warning on standard error. Fails when the file can't be read (code: the
// errno) or its first line is empty (code: typeMismatch()).
util::Result<std::vector<std::string>> ReadSaltFile(const std::string& path);

// The operators' token of the admin listener: the first line of the file
// (a trailing CR is no part of it), with the same warning as a salt file
// when others may read it. Fails when the file can't be read or its first
// line is empty.
util::Result<std::string> ReadTokenFile(const std::string& path);

// The whole snapshot: the top-level salt or saltFile, and the users (inline,
// or from usersFile, relative to the working directory like every salt
// file). Fails with a message ready to print after "read config file
// failed: " (a system code) or "parse config file failed: " (typeMismatch()).
util::Result<std::shared_ptr<const AccessRules>> LoadAccess(const std::string& salt, const std::string& saltFile,
                                                            const std::optional<UsersConfig>& users,
                                                            const std::string& usersFile);

}  // namespace server
