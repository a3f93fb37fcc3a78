// Agent names ("/ws/agent?name=...", targets "@name") and requests naming a
// session whose command connection has ended.

#include "server/command.hpp"
#include "server/registry.hpp"
#include "tests/integration/relay_fixture.hpp"

#include <boost/json/serialize.hpp>

#include <thread>

namespace {

using namespace relaytest;

class Names : public Relay {
 protected:
  Session namedAgent(const std::string& name) { return sessionAt("/ws/agent?name=" + name); }

  // Sends a connection request and returns the client's answer.
  json::object request(Session& client, const std::string& target) {
    client.peer->sendFrame(op::text, R"({"type":1,"payload":{"target":")" + target + "\"}}");
    return command(*client.peer);
  }

  // The command connection ends and the server has seen it.
  void end(Session& s) {
    s.peer->sendClose(1000);
    EXPECT_TRUE(s.peer->waitClosed());
    auto registered = server_->registry().findSession(s.id);
    ASSERT_TRUE(registered);
    for (int i = 0; i < 400 && !registered->ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(registered->ended());
  }

  // Nothing waits on `s` before the pong to this ping.
  static void expectNothingWaiting(Session& s) {
    s.peer->sendFrame(op::ping, "quiet?");
    auto f = s.peer->readFrame();
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->opcode, op::pong) << f->text();
  }

  static void expectNotFound(const json::object& reply, const Session& client) {
    EXPECT_EQ(reply.at("type").as_int64(), 4);
    const auto& payload = reply.at("payload").as_object();
    EXPECT_EQ(payload.at("error").as_string(), "target session not found");
    // Quoting the client's own new_session command, as for any unknown target.
    auto quoted = json::parse(payload.at("originalcmd").as_string());
    EXPECT_EQ(quoted, json::parse(R"({"type":0,"payload":{"sessionId":")" + client.id + "\"}}"));
  }

  std::string pipeDst(const json::object& inited) {
    std::string pipeId(inited.at("payload").as_object().at("sessionId").as_string());
    auto state = server_->registry().pipeState(pipeId);
    EXPECT_TRUE(state);
    return state ? std::string(state->Dst.str()) : std::string();
  }
};

TEST_F(Names, TheNewestLiveAgentHoldsTheNameAndAnEndedOneGivesItBack) {
  auto client = session("client");
  auto first = namedAgent("printer-3");

  auto inited = request(client, "@printer-3");
  ASSERT_EQ(inited["type"].as_int64(), 2);
  // Both ends hear of the pipe with the request's own target; its
  // destination is the session that held the name.
  EXPECT_EQ(inited["payload"].as_object()["target"].as_string(), "@printer-3");
  EXPECT_EQ(command(*first.peer), inited);
  EXPECT_EQ(pipeDst(inited), first.id);

  // A reconnecting agent takes the name over at once, while the first
  // connection is still up; the first keeps its id.
  auto second = namedAgent("printer-3");
  inited = request(client, "@printer-3");
  ASSERT_EQ(inited["type"].as_int64(), 2);
  EXPECT_EQ(command(*second.peer), inited);
  EXPECT_EQ(pipeDst(inited), second.id);
  expectNothingWaiting(first);
  inited = request(client, first.id);
  ASSERT_EQ(inited["type"].as_int64(), 2);
  EXPECT_EQ(command(*first.peer), inited);

  // The newest ends: the name goes back to the one still asking; when that
  // ends too, nobody holds it.
  end(second);
  inited = request(client, "@printer-3");
  ASSERT_EQ(inited["type"].as_int64(), 2);
  EXPECT_EQ(pipeDst(inited), first.id);
  EXPECT_EQ(command(*first.peer), inited);
  end(first);
  expectNotFound(request(client, "@printer-3"), client);

  // And it can be taken again.
  auto third = namedAgent("printer-3");
  inited = request(client, "@printer-3");
  ASSERT_EQ(inited["type"].as_int64(), 2);
  EXPECT_EQ(pipeDst(inited), third.id);
}

// A client on another thread that reaches a name the very moment it changes
// hands, made certain: at each claim the hook does what such a client's
// request does, finds the holder by the name and tells it of a pipe. The
// agent hears its id first all the same.
class NameRace : public Names {
 protected:
  NameRace() {
    beforeListen = [](server::Server& s) {
      server::Registry& registry = s.registry();
      registry.afterClaim = [&registry](const std::string& name, const std::shared_ptr<server::Session>&) {
        auto opened = registry.openPipe("RacingClient0000", name, true, server::NewPipeId());
        ASSERT_TRUE(opened.target);
        EXPECT_FALSE(opened.target->TrySend(server::NcmdConnectionInited(opened.pipe->Id.str())));
      };
    };
  }
};

TEST_F(NameRace, TheIdComesBeforeAPipeOfAClientThatReachedTheNameAtOnce) {
  // The first holder, then one that takes the name over.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto agent = open("/ws/agent?name=racer");
    auto first = command(*agent);
    EXPECT_EQ(first["type"].as_int64(), 0) << json::serialize(first);
    auto second = command(*agent);
    EXPECT_EQ(second["type"].as_int64(), 2) << json::serialize(second);
  }
}

TEST_F(Names, ANameThatIsNotANameIsRefusedWith400AndNothingElse) {
  const std::vector<std::string> bad = {
      "",                        // empty
      "printer%203",             // a blank
      "a%2Fb",                   // a slash, encoded
      "%C3%A9t%C3%A9",           // letters outside A-Z
      std::string(65, 'n'),      // too long
      "ok&name=other",           // asked twice
      "bad%0D%0AX-Header:%201",  // CR LF
  };
  for (const auto& name : bad) {
    SCOPED_TRACE(name);
    WsPeer peer;
    ASSERT_FALSE(peer.connect("127.0.0.1", port_));
    auto reply = peer.upgrade("/ws/agent?name=" + name, {{"Authorization", testsupport::authHeader(kSalt)}});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 400) << reply->head;
    EXPECT_EQ(reply->body, "Bad Request\n");
  }
  // Nothing of them is left: no session of any name exists.
  auto client = session("client");
  expectNotFound(request(client, "@ok"), client);

  // The longest name and every allowed character; clients and pipes ignore the parameter.
  auto longest = namedAgent(std::string(64, 'n'));
  auto every = namedAgent("Az09._-");
  EXPECT_EQ(request(client, "@" + std::string(64, 'n'))["type"].as_int64(), 2);
  EXPECT_EQ(request(client, "@Az09._-")["type"].as_int64(), 2);
  auto other = open("/ws/client?name=a%20b");
  EXPECT_EQ(command(*other)["type"].as_int64(), 0);
}

TEST_F(Names, ANameAndAnIdThatLookAlikeStayApart) {
  auto client = session("client");
  auto plain = session("agent");
  auto named = namedAgent(plain.id);  // a name spelled like the other agent's id
  auto inited = request(client, plain.id);
  ASSERT_EQ(inited["type"].as_int64(), 2);
  EXPECT_EQ(pipeDst(inited), plain.id);
  EXPECT_EQ(command(*plain.peer), inited);
  inited = request(client, "@" + plain.id);
  ASSERT_EQ(inited["type"].as_int64(), 2);
  EXPECT_EQ(pipeDst(inited), named.id);
  EXPECT_EQ(command(*named.peer), inited);
  // An id is not a name.
  expectNotFound(request(client, "@" + named.id), client);
  expectNotFound(request(client, "@"), client);
}

// Decided: a request naming a session whose command connection has ended is
// answered like one naming no session, instead of a pipe nobody will attach.
TEST_F(Names, ARequestForAnEndedSessionIsNotFound) {
  auto client = session("client");
  auto liveAgent = session("agent");
  auto endedAgent = session("agent");
  auto endedClient = session("client");
  auto endedNamed = namedAgent("gone");
  end(endedAgent);
  end(endedClient);
  end(endedNamed);

  struct Case {
    std::string target;
    bool found;
  };
  const std::vector<Case> cases = {
      {liveAgent.id, true},   {client.id, true},        // a live agent; the client itself
      {endedAgent.id, false}, {endedClient.id, false},  // ended, though still registered
      {"@gone", false},       {"NoSuchSession000", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("target '" + c.target + "'");
    auto reply = request(client, c.target);
    if (c.found) {
      EXPECT_EQ(reply["type"].as_int64(), 2);
      if (c.target == client.id) command(*client.peer);  // told twice, as one of both ends
    } else {
      expectNotFound(reply, client);
    }
  }
  EXPECT_TRUE(server_->registry().findSession(endedAgent.id));  // ended sessions stay registered
}

TEST_F(Names, AnAttachNamingAnEndedSessionIsHandledAsBefore) {
  auto agent = session("agent");
  auto client = session("client");
  auto inited = request(client, agent.id);
  ASSERT_EQ(inited["type"].as_int64(), 2);
  std::string pipeId(inited["payload"].as_object()["sessionId"].as_string());
  end(agent);
  auto a = open("/ws/pipe/" + pipeId, {{"Session", agent.id}});
  auto c = open("/ws/pipe/" + pipeId, {{"Session", client.id}});
  EXPECT_EQ(command(*client.peer)["type"].as_int64(), 3);
  c->sendFrame(op::binary, "still relayed");
  auto f = a->readFrame();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->text(), "still relayed");
}

}  // namespace
