// Users and their rules: patterns, the "users" object and its refusals, salt
// files, and who a token says it is.

#include "server/access.hpp"
#include "server/config.hpp"
#include "tests/support/runner.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

namespace {

using server::Glob;

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

util::AuthEntity token(const std::string& user, const std::string& salt) {
  util::AuthEntity a;
  a.Username = user;
  a.Time = now();
  a.Authtoken = util::GenAuthToken(a, salt);
  return a;
}

TEST(Glob, MatchesTheWholeTextWithStarAndQuestionMark) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"printer-3", "printer-3", true},
      {"printer-3", "printer-30", false},
      {"printer-3", "printer-", false},
      {"printer-*", "printer-", true},
      {"printer-*", "printer-3", true},
      {"printer-*", "xprinter-3", false},
      {"*", "", true},
      {"*", "anything", true},
      {"?", "", false},
      {"?", "a", true},
      {"?", "ab", false},
      {"dev-?", "dev-7", true},
      {"dev-?", "dev-77", false},
      {"*-db", "eu-db", true},
      {"*-db", "eu-db2", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYcZ", false},
      {"*a*", "bab", true},
      {"**", "x", true},
      {"a?c*", "abcdef", true},
      {"a?c*", "ac", false},
      {"*.*", "a.b", true},
      {"*.*", "ab", false},
      {"dev-*-?", "dev-eu-1", true},
      {"dev-*-?", "dev-eu-12", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Glob(c.pattern).matches(c.text), c.matches) << c.pattern << " on " << c.text;
  }
}

TEST(Users, DecodesTheUsersObject) {
  auto c = server::DecodeConfig(R"({"users":{
      "alice":{"salt":"a-salt","names":["printer-*"],"reach":["@printer-*","user:alice"]},
      "ops":{"SALTFILE":"/etc/ferry/ops.salt","reach":["*"]},
      "device":{"saltFile":"dev.salt","names":["dev-*"],"reach":[],"other":1}}})");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(c->Users);
  const auto& u = *c->Users;
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u.at("alice").Salt, "a-salt");
  EXPECT_EQ(u.at("alice").Names, std::vector<std::string>{"printer-*"});
  EXPECT_EQ(u.at("alice").Reach, (std::vector<std::string>{"@printer-*", "user:alice"}));
  EXPECT_EQ(u.at("ops").SaltFile, "/etc/ferry/ops.salt");
  EXPECT_TRUE(u.at("ops").Names.empty());
  EXPECT_TRUE(u.at("device").Reach.empty());

  // A file of today: no users, nothing else changes.
  auto today = server::DecodeConfig(R"({"salt":"s"})");
  ASSERT_TRUE(today);
  EXPECT_FALSE(today->Users);
  EXPECT_EQ(today->UsersFile, "");
  EXPECT_EQ(today->SaltFile, "");
}

TEST(Users, RefusesWhatIsNotAUserOrARule) {
  struct Case {
    const char* conf;
    const char* complaint;
  } cases[] = {
      {R"({"users":[]})", "json: cannot unmarshal array into field users of type object"},
      {R"({"users":{"alice":"salt"}})", "json: cannot unmarshal string into field users.alice of type object"},
      {R"({"users":{"alice":{"salt":1}}})", "json: cannot unmarshal number into field users.alice.salt of type string"},
      {R"({"users":{"alice":{"salt":""}}})", "users.alice: salt is empty"},
      {R"({"users":{"alice":{}}})", "users.alice: salt or saltFile is required"},
      {R"({"users":{"alice":{"salt":null}}})", "users.alice: salt or saltFile is required"},
      {R"({"users":{"alice":{"salt":"s","saltFile":"f"}}})", "users.alice: salt and saltFile are exclusive"},
      {R"({"users":{"alice":{"saltFile":""}}})", "users.alice: saltFile is empty"},
      {R"({"users":{"alice":{"salt":"s","names":"printer-*"}}})",
       "json: cannot unmarshal string into field users.alice.names of type array"},
      {R"({"users":{"alice":{"salt":"s","names":[1]}}})",
       "json: cannot unmarshal number into field users.alice.names of type string"},
      {R"({"users":{"alice":{"salt":"s","names":[""]}}})", "users.alice.names: empty pattern"},
      {R"({"users":{"alice":{"salt":"s","reach":["printer-*"]}}})",
       R"(users.alice.reach: "printer-*" is not *, @PATTERN or user:PATTERN)"},
      {R"({"users":{"alice":{"salt":"s","reach":["@"]}}})",
       R"(users.alice.reach: "@" is not *, @PATTERN or user:PATTERN)"},
      {R"({"users":{"alice":{"salt":"s","reach":["user:"]}}})",
       R"(users.alice.reach: "user:" is not *, @PATTERN or user:PATTERN)"},
      {R"({"users":{"al ice":{"salt":"s"}}})", R"(users: "al ice" is not a user name (1 to 64 of A-Z a-z 0-9 . _ -))"},
      {R"({"users":{"":{"salt":"s"}}})", R"(users: "" is not a user name (1 to 64 of A-Z a-z 0-9 . _ -))"},
      {R"({"users":{"alice":{"salt":"s"}},"usersFile":"users.json"})", "users and usersFile are exclusive"},
      {R"({"usersFile":2})", "json: cannot unmarshal number into field usersFile of type string"},
      {R"({"salt":"s","saltFile":"f"})", "salt and saltFile are exclusive"},
      {R"({"saltFile":true})", "json: cannot unmarshal bool into field saltFile of type string"},
  };
  for (const auto& c : cases) {
    auto decoded = server::DecodeConfig(c.conf);
    ASSERT_FALSE(decoded) << c.conf;
    EXPECT_EQ(decoded.error().message(), c.complaint) << c.conf;
  }
  std::string sixtyFive(65, 'u');
  EXPECT_FALSE(server::DecodeConfig(R"({"users":{")" + sixtyFive + R"(":{"salt":"s"}}})"));
  EXPECT_TRUE(server::DecodeConfig(R"({"users":{")" + sixtyFive.substr(1) + R"(":{"salt":"s"}}})"));
}

TEST(SaltFile, TheFirstLineIsTheSaltAndASecondOneThePrevious) {
  testsupport::TempDir dir;
  struct Case {
    const char* content;
    std::vector<std::string> salts;
  } cases[] = {
      {"new-salt", {"new-salt"}},
      {"new-salt\n", {"new-salt"}},
      {"new-salt\r\n", {"new-salt"}},
      {"new-salt\nold-salt\n", {"new-salt", "old-salt"}},
      {"new-salt\r\nold-salt\r\nthird\n", {"new-salt", "old-salt"}},
      {"new-salt\n\n", {"new-salt"}},
  };
  for (const auto& c : cases) {
    dir.write("salt", c.content);
    ::chmod(dir.file("salt").c_str(), 0600);
    auto salts = server::ReadSaltFile(dir.file("salt"));
    ASSERT_TRUE(salts) << salts.error().message();
    EXPECT_EQ(*salts, c.salts) << c.content;
  }
  for (const char* empty : {"", "\n", "\nold-salt\n", "\r\n"}) {
    dir.write("salt", empty);
    auto salts = server::ReadSaltFile(dir.file("salt"));
    ASSERT_FALSE(salts);
    EXPECT_EQ(salts.error().code, util::typeMismatch());
    EXPECT_EQ(salts.error().message(), "saltFile " + dir.file("salt") + ": the first line is empty");
  }
  auto missing = server::ReadSaltFile(dir.file("nothing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.file("nothing") + ": No such file or directory");
}

TEST(SaltFile, WarnsWhenOthersMayReadOrAnyoneButItsOwnerMayWrite) {
  testsupport::TempDir dir;
  dir.write("salt", "a-long-random-salt\n");
  struct Case {
    mode_t mode;
    bool warns;
  } cases[] = {{0600, false}, {0640, false}, {0400, false}, {0644, true}, {0660, true}, {0602, true}, {0604, true}};
  for (const auto& c : cases) {
    ::chmod(dir.file("salt").c_str(), c.mode);
    testing::internal::CaptureStderr();
    auto salts = server::ReadSaltFile(dir.file("salt"));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(salts);
    EXPECT_EQ(!err.empty(), c.warns) << std::oct << c.mode << ": " << err;
    if (c.warns) {
      EXPECT_EQ(err, "config: " + dir.file("salt") +
                         " may be read by others or written by anyone but its owner; make it 0640 (root:ferry) or "
                         "0600\n");
    }
    // No secret in the warning.
    EXPECT_EQ(err.find("a-long-random-salt"), std::string::npos);
  }
}

class Rules : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("dev.salt", "dev-new\ndev-old\n");
    ::chmod(dir.file("dev.salt").c_str(), 0600);
    dir.write("users.json", R"({"alice":{"salt":"alice-salt","names":["printer-*"],"reach":["@printer-*"]},
                                "device":{"saltFile":")" +
                                dir.file("dev.salt") + R"(","names":["dev-*"]}})");
    auto loaded = server::LoadAccess("operator-salt", "", std::nullopt, dir.file("users.json"));
    ASSERT_TRUE(loaded) << loaded.error().message();
    rules = *loaded;
  }
  testsupport::TempDir dir;
  std::shared_ptr<const server::AccessRules> rules;
};

TEST_F(Rules, ATokenNamesItsUserAndVerifiesWithThatUsersSalts) {
  ASSERT_TRUE(rules->usersOn);
  auto alice = server::Authenticate(*rules, token("alice", "alice-salt"));
  ASSERT_TRUE(alice);
  EXPECT_FALSE(alice->isOperator());
  EXPECT_EQ(alice->owner(), "alice");
  EXPECT_TRUE(alice->rules->mayClaim("printer-3"));
  EXPECT_FALSE(alice->rules->mayClaim("dev-3"));

  // Both lines of a salt file verify.
  auto current = server::Authenticate(*rules, token("device", "dev-new"));
  auto previous = server::Authenticate(*rules, token("device", "dev-old"));
  ASSERT_TRUE(current && previous);
  EXPECT_EQ(current->salt, 0u);
  EXPECT_EQ(previous->salt, 1u);

  // A wrong salt, another user's salt, an unknown user: nobody.
  EXPECT_FALSE(server::Authenticate(*rules, token("alice", "dev-new")));
  EXPECT_FALSE(server::Authenticate(*rules, token("device", "alice-salt")));
  EXPECT_FALSE(server::Authenticate(*rules, token("mallory", "alice-salt")));
  EXPECT_FALSE(server::Authenticate(*rules, token("alice", "")));

  // The operator's key verifies for any username, users' names included,
  // with every right.
  for (const char* user : {"alice", "anyone", ""}) {
    auto op = server::Authenticate(*rules, token(user, "operator-salt"));
    ASSERT_TRUE(op) << user;
    EXPECT_TRUE(op->isOperator());
    EXPECT_EQ(op->owner(), "");
    EXPECT_EQ(op->logName(), std::string("operator:") + user);
  }
}

TEST_F(Rules, ARemovedUserOrARetiredSaltIsRevokedAndTheOperatorKeyNever) {
  auto alice = server::Authenticate(*rules, token("alice", "alice-salt"));
  auto devNew = server::Authenticate(*rules, token("device", "dev-new"));
  auto devOld = server::Authenticate(*rules, token("device", "dev-old"));
  auto op = server::Authenticate(*rules, token("x", "operator-salt"));
  ASSERT_TRUE(alice && devNew && devOld && op);
  EXPECT_EQ(server::Revoked(*alice, *rules), "");

  // The rotation done: the old salt is dropped; alice is removed; the
  // operator's key changed.
  dir.write("dev.salt", "dev-new\n");
  dir.write("users.json", R"({"device":{"saltFile":")" + dir.file("dev.salt") + R"("}})");
  auto next = server::LoadAccess("another-operator-salt", "", std::nullopt, dir.file("users.json"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(server::Revoked(*alice, **next), "user removed");
  EXPECT_EQ(server::Revoked(*devNew, **next), "");
  EXPECT_EQ(server::Revoked(*devOld, **next), "salt changed");
  EXPECT_EQ(server::Revoked(*op, **next), "");
}

TEST_F(Rules, AUsersFileThatDoesNotLoadSaysWhy) {
  dir.write("users.json", R"({"alice":{"salt":""}})");
  auto bad = server::LoadAccess("", "", std::nullopt, dir.file("users.json"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, util::typeMismatch());
  EXPECT_EQ(bad.error().message(), "usersFile " + dir.file("users.json") + ": users.alice: salt is empty");
  dir.write("users.json", R"({"alice":)");
  bad = server::LoadAccess("", "", std::nullopt, dir.file("users.json"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("usersFile " + dir.file("users.json") + ": json: ", 0), 0u);
  bad = server::LoadAccess("", "", std::nullopt, dir.file("none.json"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().code, util::typeMismatch());
  // A user's salt file that can't be read fails the whole load.
  dir.write("users.json", R"({"d":{"saltFile":")" + dir.file("missing.salt") + R"("}})");
  bad = server::LoadAccess("", "", std::nullopt, dir.file("users.json"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "open " + dir.file("missing.salt") + ": No such file or directory");
}

}  // namespace
