// Users and rules against the server binary: names that belong to users,
// who may reach what, the audit log, the refusal counts, and revocation and
// salt rotation on SIGHUP.

#include "tests/integration/relay_fixture.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using relaytest::json::object;
using testsupport::WsPeer;
namespace op = testsupport::op;

constexpr const char* kOperatorSalt = "operator-salt-0123456789";
constexpr const char* kAliceSalt = "alice-salt-0123456789";
constexpr const char* kBobSalt = "bob-salt-0123456789";
constexpr const char* kOpsSalt = "ops-salt-0123456789";
constexpr const char* kNobodySalt = "nobody-salt-0123456789";
constexpr const char* kDevNew = "device-salt-new-0123456789";
constexpr const char* kDevOld = "device-salt-old-0123456789";

std::string usersJson(bool withAlice) {
  std::string alice = R"("alice": {"salt": ")" + std::string(kAliceSalt) +
                      R"(", "names": ["printer-*"], "reach": ["@printer-*", "user:alice"]},)";
  return std::string("{") + (withAlice ? alice : "") + R"("bob": {"salt": ")" + kBobSalt +
         R"(", "names": ["printer-*"], "reach": ["@db-?", "@printer-*"]},
            "ops": {"salt": ")" +
         kOpsSalt + R"(", "reach": ["*"]},
            "nobody": {"salt": ")" +
         kNobodySalt + R"("},
            "device": {"saltFile": "dev.salt", "names": ["dev-*"], "reach": []}})";
}

// A server whose users are in users.json and whose operator's key is in
// op.salt, logging "audit" and "server" to standard output, with an admin
// listener for the counts.
class UserRules : public ::testing::Test {
 protected:
  void SetUp() override {
    adminPort_ = testsupport::freePort();
    dir_ = std::make_unique<testsupport::ServerDir>([this](unsigned short port) {
      return R"({"host":"127.0.0.1","port":")" + std::to_string(port) +
             R"(","saltFile":"op.salt","usersFile":"users.json","admin":{"listen":"127.0.0.1:)" +
             std::to_string(adminPort_) +
             R"("},"log":{"categories":{"server":{"level":"info"},"audit":{"level":"info"}}}})";
    });
    writeSecret("op.salt", std::string(kOperatorSalt) + "\n");
    writeSecret("dev.salt", std::string(kDevNew) + "\n" + kDevOld + "\n");
    dir_->dir.write("users.json", usersJson(true));
    process_ = std::make_unique<testsupport::ServerProcess>(dir_->dir.path());
    ASSERT_TRUE(process_->waitReady(dir_->port)) << process_->err();
  }
  void TearDown() override {
    if (process_) {
      EXPECT_EQ(process_->stop(SIGTERM), 0) << process_->err();
    }
  }

  void writeSecret(const std::string& name, const std::string& content) {
    dir_->dir.write(name, content);
    ::chmod(dir_->dir.file(name).c_str(), 0600);
  }

  // An upgrade as `user` with `salt`, whatever its answer.
  std::pair<std::unique_ptr<WsPeer>, testsupport::HttpReply> upgrade(const std::string& path, const std::string& user,
                                                                     const std::string& salt,
                                                                     testsupport::Headers headers = {}) {
    auto peer = std::make_unique<WsPeer>();
    EXPECT_FALSE(peer->connect("127.0.0.1", dir_->port));
    headers.emplace_back("Authorization", testsupport::authHeader(salt, 0, user));
    auto reply = peer->upgrade(path, headers);
    EXPECT_TRUE(reply) << reply.error().message();
    return {std::move(peer), reply ? *reply : testsupport::HttpReply{}};
  }
  relaytest::Session session(const std::string& path, const std::string& user, const std::string& salt) {
    auto [peer, reply] = upgrade(path, user, salt);
    EXPECT_EQ(reply.status, 101) << path << " as " << user << ": " << reply.head << reply.body;
    relaytest::Session s{std::move(peer), {}};
    if (reply.status != 101) return s;
    auto cmd = relaytest::readCommand(*s.peer);
    s.id = std::string(cmd["payload"].as_object()["sessionId"].as_string());
    return s;
  }
  static object request(relaytest::Session& client, const std::string& target, const std::string& service = "ssh") {
    client.peer->sendFrame(op::text,
                           R"({"type":1,"payload":{"target":")" + target + R"(","service":")" + service + "\"}}");
    return relaytest::readCommand(*client.peer);
  }
  static void expectNotFound(const object& reply, const relaytest::Session& client, const std::string& what) {
    ASSERT_EQ(reply.at("type").as_int64(), 4) << what;
    const auto& payload = reply.at("payload").as_object();
    EXPECT_EQ(payload.at("error").as_string(), "target session not found") << what;
    EXPECT_EQ(relaytest::json::parse(payload.at("originalcmd").as_string()),
              relaytest::json::parse(R"({"type":0,"payload":{"sessionId":")" + client.id + "\"}}"))
        << what;
  }
  // Waits until standard output holds `text`.
  bool logged(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (process_->out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string metrics() { return testsupport::httpRequest(adminPort_, "GET", "/metrics").body; }
  void sighup() { ASSERT_EQ(::kill(process_->pid(), SIGHUP), 0); }

  // Nothing waits on `s` before the pong to this ping: still open.
  static void expectOpen(relaytest::Session& s) {
    ASSERT_FALSE(s.peer->sendFrame(op::ping, "still there?"));
    auto f = s.peer->readFrame();
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->opcode, op::pong);
  }
  static void expectClosedWith(WsPeer& peer, std::uint16_t code, const std::string& reason) {
    auto f = peer.readFrame();
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(f->opcode, op::close);
    EXPECT_EQ(f->closeCode(), code);
    EXPECT_EQ(f->closeReason(), reason);
  }

  // A pipe from `client` to `target`, both ends attached and relaying.
  struct Ends {
    std::unique_ptr<WsPeer> a, c;
  };
  Ends relay(relaytest::Session& client, const std::string& clientUser, const std::string& clientSalt,
             relaytest::Session& agent, const std::string& agentUser, const std::string& agentSalt,
             const std::string& target) {
    auto inited = request(client, target);
    EXPECT_EQ(inited.at("type").as_int64(), 2) << relaytest::json::serialize(inited);
    EXPECT_EQ(relaytest::readCommand(*agent.peer), inited);
    std::string pipeId(inited.at("payload").as_object().at("sessionId").as_string());
    Ends e;
    e.a = upgrade("/ws/pipe/" + pipeId, agentUser, agentSalt, {{"Session", agent.id}}).first;
    e.c = upgrade("/ws/pipe/" + pipeId, clientUser, clientSalt, {{"Session", client.id}}).first;
    EXPECT_EQ(relaytest::readCommand(*client.peer).at("type").as_int64(), 3);
    EXPECT_FALSE(e.c->sendFrame(op::binary, "ping through"));
    auto got = e.a->readFrame();
    EXPECT_TRUE(got && got->text() == "ping through");
    return e;
  }

  unsigned short adminPort_ = 0;
  std::unique_ptr<testsupport::ServerDir> dir_;
  std::unique_ptr<testsupport::ServerProcess> process_;
};

TEST_F(UserRules, WhoYouAreIsTheTokensUserVerifiedWithThatUsersSalt) {
  struct Case {
    const char* user;
    std::string salt;
    int status;
  } cases[] = {
      {"alice", kAliceSalt, 101},
      {"device", kDevNew, 101},
      {"device", kDevOld, 101},
      {"alice", kBobSalt, 401},
      {"mallory", kAliceSalt, 401},
      {"device", kOperatorSalt, 101},
      {"anybody-at-all", kOperatorSalt, 101},
      {"alice", "", 401},
  };
  for (const auto& c : cases) {
    auto [peer, reply] = upgrade("/ws/client", c.user, c.salt);
    EXPECT_EQ(reply.status, c.status) << c.user << " with " << c.salt;
    if (c.status == 401) {
      EXPECT_EQ(reply.body, "");
    }
  }
}

TEST_F(UserRules, NamesBelongToUsers) {
  struct Case {
    const char* name;
    const char* user;
    std::string salt;
    int status;
    const char* body;
  } cases[] = {
      {"dev-7", "device", kDevNew, 101, ""},
      {"printer-1", "device", kDevNew, 403, "name not allowed"},
      {"dev-8", "alice", kAliceSalt, 403, "name not allowed"},
      {"dev-9", "ops", kOpsSalt, 403, "name not allowed"},  // reaching everything is not naming anything
      {"printer-3", "alice", kAliceSalt, 101, ""},
      {"printer-3", "bob", kBobSalt, 403, "name held by another user"},
      {"dev-7", "anyone", kOperatorSalt, 101, ""},  // the operator's key takes any name
  };
  std::vector<std::unique_ptr<WsPeer>> held;
  for (const auto& c : cases) {
    auto [peer, reply] = upgrade(std::string("/ws/agent?name=") + c.name, c.user, c.salt);
    EXPECT_EQ(reply.status, c.status) << c.name << " by " << c.user;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, c.body) << c.name << " by " << c.user;
    } else if (reply.status == 101) {
      // An agent that has its id holds its name.
      EXPECT_EQ(relaytest::readCommand(*peer).at("type").as_int64(), 0) << c.name << " by " << c.user;
    }
    held.push_back(std::move(peer));
  }
  EXPECT_TRUE(logged("audit : INFO - name dev-7 claimed: device("));
  EXPECT_TRUE(logged("audit : INFO - name printer-1 refused: device from 127.0.0.1:"));
  EXPECT_TRUE(logged(": name not allowed\n"));
  EXPECT_TRUE(logged("audit : INFO - name printer-3 refused: bob from 127.0.0.1:"));
  EXPECT_TRUE(logged(": name held by another user\n"));
  EXPECT_TRUE(logged("audit : INFO - name dev-7 taken over: operator:anyone("));
  EXPECT_NE(metrics().find("ferry_access_denied_total{reason=\"name\"} 4"), std::string::npos) << metrics();

  // A newer agent of the same user takes the name over, as always, and
  // requests go to it; the older one keeps its id.
  auto client = session("/ws/client", "alice", kAliceSalt);
  auto first = session("/ws/agent?name=printer-5", "alice", kAliceSalt);
  auto second = session("/ws/agent?name=printer-5", "alice", kAliceSalt);
  auto inited = request(client, "@printer-5");
  ASSERT_EQ(inited.at("type").as_int64(), 2);
  EXPECT_EQ(relaytest::readCommand(*second.peer), inited);
  expectOpen(first);
  EXPECT_TRUE(logged("audit : INFO - name printer-5 taken over: alice(" + second.id + ") from " + first.id + "\n"));
  // When the newer ends, bob still can't have it: the older of alice holds it.
  second.peer->sendClose(1000);
  EXPECT_TRUE(second.peer->waitClosed());
  auto [bobPeer, bobReply] = upgrade("/ws/agent?name=printer-5", "bob", kBobSalt);
  EXPECT_EQ(bobReply.status, 403);
  // When nobody holds it, it is anyone's that may claim it.
  first.peer->sendClose(1000);
  EXPECT_TRUE(first.peer->waitClosed());
  for (int i = 0; i < 200; ++i) {
    auto [peer, reply] = upgrade("/ws/agent?name=printer-5", "bob", kBobSalt);
    if (reply.status == 101) break;
    std::this_thread::sleep_for(10ms);  // the server has yet to see the close
    ASSERT_LT(i, 199) << "printer-5 never came free";
  }
}

TEST_F(UserRules, WhoMayReachWhatAndARefusalLooksLikeNothingThere) {
  auto dev = session("/ws/agent?name=dev-7", "device", kDevNew);
  auto printer = session("/ws/agent?name=printer-3", "alice", kAliceSalt);
  auto aliceAgent = session("/ws/agent", "alice", kAliceSalt);  // unnamed
  auto alice = session("/ws/client", "alice", kAliceSalt);
  auto bob = session("/ws/client", "bob", kBobSalt);
  auto ops = session("/ws/client", "ops", kOpsSalt);
  auto nobody = session("/ws/client", "nobody", kNobodySalt);
  auto root = session("/ws/client", "root", kOperatorSalt);
  struct Case {
    relaytest::Session* client;
    std::string target;
    relaytest::Session* reached;  // none: refused
  } cases[] = {
      {&alice, "@printer-3", &printer},      // @printer-*
      {&alice, printer.id, &printer},        // user:alice, by id
      {&alice, aliceAgent.id, &aliceAgent},  // user:alice, unnamed
      {&alice, "@dev-7", nullptr},           // not hers
      {&alice, dev.id, nullptr},             // by id neither
      {&alice, "@nothing-here", nullptr},    // the same answer for what does not exist
      {&bob, "@printer-3", &printer},        // @printer-*
      {&bob, printer.id, &printer},          // a named agent whose name matches, by id
      {&bob, aliceAgent.id, nullptr},        // alice's, unnamed
      {&bob, "@dev-7", nullptr},             // @db-? does not match
      {&ops, "@dev-7", &dev},                // *
      {&ops, dev.id, &dev},                  // *
      {&ops, alice.id, &alice},              // * is anything, clients too
      {&nobody, "@printer-3", nullptr},      // no reach at all
      {&nobody, nobody.id, nullptr},         // not even itself
      {&root, "@dev-7", &dev},               // the operator's key
  };
  for (const auto& c : cases) {
    auto reply = request(*c.client, c.target);
    if (!c.reached) {
      expectNotFound(reply, *c.client, c.target);
      continue;
    }
    ASSERT_EQ(reply.at("type").as_int64(), 2) << c.target;
    if (c.reached != c.client) {
      EXPECT_EQ(relaytest::readCommand(*c.reached->peer), reply) << c.target;
    }
  }
  EXPECT_TRUE(logged("audit : INFO - refused: alice(" + alice.id + ") -> @dev-7\n"));
  EXPECT_TRUE(logged("audit : INFO - refused: bob(" + bob.id + ") -> " + aliceAgent.id + "\n"));
  EXPECT_TRUE(logged("audit : INFO - refused: nobody(" + nobody.id + ") -> @printer-3\n"));
  EXPECT_TRUE(logged(") -> device(" + dev.id + " @dev-7) service=ssh\n"));
  EXPECT_TRUE(logged("audit : INFO - pipe "));
  EXPECT_TRUE(logged(": ops(" + ops.id + ") -> device(" + dev.id + ")"));
  EXPECT_TRUE(logged(": operator:root(" + root.id + ") -> device(" + dev.id + " @dev-7) service=ssh\n"));
  EXPECT_NE(metrics().find("ferry_access_denied_total{reason=\"reach\"} 6"), std::string::npos) << metrics();
}

TEST_F(UserRules, AnAttachInAnotherUsersNameIsAPipeNotFound) {
  auto dev = session("/ws/agent?name=dev-7", "device", kDevNew);
  auto ops = session("/ws/client", "ops", kOpsSalt);
  auto inited = request(ops, "@dev-7");
  ASSERT_EQ(inited.at("type").as_int64(), 2);
  EXPECT_EQ(relaytest::readCommand(*dev.peer), inited);
  std::string pipeId(inited.at("payload").as_object().at("sessionId").as_string());
  // bob knows both ids and tries the client's end in ops' name.
  auto [stolen, reply] = upgrade("/ws/pipe/" + pipeId, "bob", kBobSalt, {{"Session", ops.id}});
  EXPECT_EQ(reply.status, 101);
  EXPECT_TRUE(stolen->waitClosed());
  EXPECT_TRUE(logged("audit : INFO - refused: bob -> pipe " + pipeId + " as " + ops.id + "\n"));
  // ops heard nothing of it, and the pipe is whole for its own ends.
  expectOpen(ops);
  auto a = upgrade("/ws/pipe/" + pipeId, "device", kDevNew, {{"Session", dev.id}}).first;
  auto c = upgrade("/ws/pipe/" + pipeId, "ops", kOpsSalt, {{"Session", ops.id}}).first;
  EXPECT_EQ(relaytest::readCommand(*ops.peer).at("type").as_int64(), 3);
  ASSERT_FALSE(c->sendFrame(op::binary, "through"));
  auto got = a->readFrame();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text(), "through");
}

TEST_F(UserRules, SighupRevokesRemovedUsersAndRetiredSaltsAndKeepsTheRest) {
  auto devOld = session("/ws/agent?name=dev-7", "device", kDevOld);
  auto devNew = session("/ws/agent?name=dev-8", "device", kDevNew);
  auto ops = session("/ws/client", "ops", kOpsSalt);
  auto alice = session("/ws/client", "alice", kAliceSalt);
  auto printer = session("/ws/agent?name=printer-3", "alice", kAliceSalt);
  auto root = session("/ws/client", "root", kOperatorSalt);
  auto toOld = relay(ops, "ops", kOpsSalt, devOld, "device", kDevOld, "@dev-7");
  auto toNew = relay(ops, "ops", kOpsSalt, devNew, "device", kDevNew, "@dev-8");
  auto alicePipe = relay(root, "root", kOperatorSalt, printer, "alice", kAliceSalt, "@printer-3");
  // A pipe asked for and not attached yet.
  auto pending = request(ops, "@dev-7");
  ASSERT_EQ(pending.at("type").as_int64(), 2);
  EXPECT_EQ(relaytest::readCommand(*devOld.peer), pending);
  std::string pendingId(pending.at("payload").as_object().at("sessionId").as_string());

  // The device's salt rotated (the previous one dropped), alice removed;
  // the operator's key rotated too, which closes nobody.
  writeSecret("dev.salt", std::string(kDevNew) + "\n");
  writeSecret("op.salt", "operator-salt-rotated-0123456789\n");
  dir_->dir.write("users.json", usersJson(false));
  sighup();
  expectClosedWith(*devOld.peer, 1008, "access revoked: salt changed");
  expectClosedWith(*alice.peer, 1008, "access revoked: user removed");
  expectClosedWith(*printer.peer, 1008, "access revoked: user removed");
  EXPECT_TRUE(toOld.a->waitClosed());
  EXPECT_TRUE(toOld.c->waitClosed());
  EXPECT_TRUE(alicePipe.a->waitClosed());
  EXPECT_TRUE(alicePipe.c->waitClosed());
  // The pipe not attached yet takes no attach any more.
  auto late = upgrade("/ws/pipe/" + pendingId, "ops", kOpsSalt, {{"Session", ops.id}}).first;
  EXPECT_TRUE(late->waitClosed());
  auto refused = relaytest::readCommand(*ops.peer);
  EXPECT_EQ(refused.at("payload").as_object().at("error").as_string(), "not endpoint of current pipe");
  // The rest goes on: the device on its current salt, its pipe, the
  // operator's session made with the key of before.
  expectOpen(devNew);
  expectOpen(ops);
  expectOpen(root);
  ASSERT_FALSE(toNew.c->sendFrame(op::binary, "still relaying"));
  auto got = toNew.a->readFrame();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text(), "still relaying");
  EXPECT_TRUE(logged("audit : INFO - revoked: device(" + devOld.id + "): salt changed\n"));
  EXPECT_TRUE(logged("audit : INFO - revoked: alice(" + alice.id + "): user removed\n"));
  EXPECT_TRUE(logged(" ended: revoked\n"));
  EXPECT_NE(metrics().find("ferry_access_denied_total{reason=\"revoked\"} 3"), std::string::npos) << metrics();

  // New tokens follow the new files.
  EXPECT_EQ(upgrade("/ws/client", "device", kDevOld).second.status, 401);
  EXPECT_EQ(upgrade("/ws/client", "alice", kAliceSalt).second.status, 401);
  EXPECT_EQ(upgrade("/ws/client", "root", kOperatorSalt).second.status, 401);
  EXPECT_EQ(upgrade("/ws/client", "root", "operator-salt-rotated-0123456789").second.status, 101);

  // A users file that does not load keeps the rules of before.
  dir_->dir.write("users.json", R"({"bob": {"salt": ""}})");
  sighup();
  EXPECT_TRUE(
      logged("server : ERROR - reload users failed: usersFile users.json: users.bob: salt is empty; keeping "
             "the previous rules\n"));
  expectOpen(devNew);
  EXPECT_EQ(upgrade("/ws/client", "bob", kBobSalt).second.status, 101);
  EXPECT_EQ(upgrade("/ws/client", "alice", kAliceSalt).second.status, 401);
  // No secret in the log.
  std::string out = process_->out() + process_->err();
  for (const char* secret : {kAliceSalt, kBobSalt, kOpsSalt, kDevNew, kDevOld, kOperatorSalt}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
}

// Without users: a salt file of two lines lets peers move to a new salt; a
// reload takes the file's new lines and keeps every session open.
TEST(SaltFileReload, TwoLinesRotateWithoutCuttingAnyoneOffAndSighupRereadsThem) {
  testsupport::ServerDir dir([](unsigned short port) {
    return R"({"host":"127.0.0.1","port":")" + std::to_string(port) +
           R"(","saltFile":"salt","log":{"categories":{"server":{"level":"info"}}}})";
  });
  dir.dir.write("salt", "first-salt-0123456789\n");
  ::chmod(dir.dir.file("salt").c_str(), 0640);
  testsupport::ServerProcess process(dir.dir.path());
  ASSERT_TRUE(process.waitReady(dir.port)) << process.err();
  EXPECT_EQ(process.err(), "");  // 0640: no warning

  auto status = [&](const std::string& salt) {
    return testsupport::httpRequest(dir.port, "GET", "/ws", {{"Authorization", testsupport::authHeader(salt)}}).status;
  };
  EXPECT_EQ(status("first-salt-0123456789"), 301);
  EXPECT_EQ(status("second-salt-0123456789"), 401);
  auto early = relaytest::openSession(dir.port, "/ws/agent", "first-salt-0123456789");

  // Rotation, step one: the new salt first, the old one second.
  dir.dir.write("salt", "second-salt-0123456789\nfirst-salt-0123456789\n");
  ASSERT_EQ(::kill(process.pid(), SIGHUP), 0);
  for (int i = 0; i < 500 && status("second-salt-0123456789") != 301; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status("second-salt-0123456789"), 301);
  EXPECT_EQ(status("first-salt-0123456789"), 301);
  // Step two, once every peer has the new one: the old one goes.
  dir.dir.write("salt", "second-salt-0123456789\n");
  ASSERT_EQ(::kill(process.pid(), SIGHUP), 0);
  for (int i = 0; i < 500 && status("first-salt-0123456789") != 401; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status("first-salt-0123456789"), 401);
  EXPECT_EQ(status("second-salt-0123456789"), 301);
  // The session made with the old salt stays.
  ASSERT_FALSE(early.peer->sendFrame(op::ping, "x"));
  auto f = early.peer->readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, op::pong);
  // A salt file that becomes unreadable keeps the salt of before.
  dir.dir.write("salt", "\n");
  ASSERT_EQ(::kill(process.pid(), SIGHUP), 0);
  for (int i = 0; i < 500 && process.out().find("reload users failed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(process.out().find("server : ERROR - reload users failed: saltFile salt: the first line is empty; "
                               "keeping the previous rules"),
            std::string::npos)
      << process.out();
  EXPECT_EQ(status("second-salt-0123456789"), 301);
  EXPECT_EQ(process.stop(SIGTERM), 0);
}

}  // namespace
