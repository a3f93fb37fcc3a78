// Sessions and pipes on real sockets, driven by a raw-frame peer so that the
// frames themselves can be checked: one frame per relayed message, control
// frames answered locally, closes and failures.

#include "server/registry.hpp"
#include "tests/integration/relay_fixture.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace relaytest;

TEST_F(Relay, EveryMessageArrivesAsOneFrameOfTheSameTypeAndBytes) {
  auto p = pipe();
  Bytes invalidUtf8{0xff, 0xfe, 'a', 0xc0};
  Bytes big(1 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  struct Case {
    const char* name;
    std::uint8_t opcode;
    Bytes payload;
  } cases[] = {
      {"text", op::text, testsupport::toBytes("hello")},
      {"empty text", op::text, {}},
      {"empty binary", op::binary, {}},
      {"invalid UTF-8 text", op::text, invalidUtf8},
      {"125 bytes", op::binary, Bytes(125, 1)},
      {"126 bytes", op::binary, Bytes(126, 2)},
      {"65536 bytes", op::binary, Bytes(65536, 3)},
      {"one mebibyte", op::binary, big},
  };
  for (auto& [from, to] : {std::pair{p.c.get(), p.a.get()}, std::pair{p.a.get(), p.c.get()}}) {
    for (const auto& c : cases) {
      ASSERT_FALSE(from->sendFrame(c.opcode, c.payload)) << c.name;
      auto f = to->readFrame();
      ASSERT_TRUE(f) << c.name << ": " << f.error().message();
      EXPECT_TRUE(f->fin) << c.name;
      EXPECT_FALSE(f->masked) << c.name;
      EXPECT_EQ(f->opcode, c.opcode) << c.name;
      EXPECT_EQ(f->payload, c.payload) << c.name;
    }
  }
}

// Sizes around every threshold of the relay: runs of frames rewritten
// together, frames that fill its read buffer, frames longer than its read
// buffer passed on in pieces. Frames go out in bursts, so one read of the
// server's brings many of them at once.
TEST_F(Relay, MixedSizesArriveWholeInOrderOneFrameEach) {
  auto p = pipe();
  const std::size_t sizes[] = {0, 1, 64, 125, 126, 1000, 4096, 4097, 5000, 65535, 65536, 262144, 300000, 3 << 20};
  std::mt19937 rng(11);
  struct Msg {
    std::uint8_t opcode;
    Bytes payload;
  };
  std::vector<Msg> messages;
  for (int i = 0; i < 400; ++i) {
    // Mostly small ones, as real traffic is.
    std::size_t n = sizes[rng() % 4 == 0 ? rng() % std::size(sizes) : rng() % 6];
    Bytes b(n);
    for (std::size_t j = 0; j < n; ++j) b[j] = static_cast<std::uint8_t>(i * 13 + j * 31 + (j >> 9));
    messages.push_back({i % 3 == 0 ? op::text : op::binary, std::move(b)});
  }
  for (auto& [from, to] : {std::pair{p.c.get(), p.a.get()}, std::pair{p.a.get(), p.c.get()}}) {
    boost::system::error_code sent;
    std::thread sender([&, from = from] {
      Bytes burst;
      for (std::size_t i = 0; i < messages.size() && !sent; ++i) {
        auto f = testsupport::encodeFrame(messages[i].opcode, messages[i].payload);
        burst.insert(burst.end(), f.begin(), f.end());
        if (burst.size() > 200000 || i % 25 == 24 || i + 1 == messages.size()) {
          sent = from->sendRaw(burst);
          burst.clear();
        }
      }
    });
    for (std::size_t i = 0; i < messages.size(); ++i) {
      auto f = to->readFrame();
      ASSERT_TRUE(f) << i << ": " << f.error().message();
      ASSERT_TRUE(f->fin) << i;
      ASSERT_FALSE(f->masked) << i;
      ASSERT_EQ(f->opcode, messages[i].opcode) << i;
      ASSERT_EQ(f->payload.size(), messages[i].payload.size()) << i;
      ASSERT_TRUE(f->payload == messages[i].payload) << i;
    }
    sender.join();
    EXPECT_FALSE(sent);
  }
}

// One batch of frames as a client may send it: every length form (also a
// longer form than needed), payload lengths on both sides of each word size,
// a mask of its own per frame, pings and a pong among the data frames. Cut
// at every byte, the part before the cut goes out behind a marker frame and
// the rest only once the marker came through, so the server reads the two
// parts apart: a frame cut anywhere, header or payload, must arrive whole.
TEST_F(Relay, ABatchCutAtEveryByteArrivesWhole) {
  auto p = pipe();
  std::mt19937 rng(7);
  using Form = testsupport::FrameOptions::LengthForm;
  struct Piece {
    std::uint8_t opcode;
    std::size_t size;
    Form form;
  } pieces[] = {
      {op::binary, 0, Form::shortest},   {op::text, 1, Form::shortest},    {op::binary, 3, Form::bits16},
      {op::ping, 3, Form::shortest},     {op::binary, 7, Form::shortest},  {op::text, 8, Form::shortest},
      {op::binary, 9, Form::bits64},     {op::binary, 15, Form::shortest}, {op::pong, 0, Form::shortest},
      {op::binary, 16, Form::shortest},  {op::text, 17, Form::shortest},   {op::binary, 64, Form::shortest},
      {op::binary, 125, Form::shortest}, {op::ping, 0, Form::shortest},    {op::binary, 126, Form::shortest},
      {op::text, 131, Form::shortest},
  };
  Bytes batch;
  std::vector<std::pair<std::uint8_t, Bytes>> data;  // the data frames, as they must arrive
  std::size_t pings = 0;
  for (const auto& piece : pieces) {
    Bytes payload(piece.size);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    testsupport::FrameOptions o;
    for (auto& m : o.mask) m = static_cast<std::uint8_t>(rng());
    o.form = piece.form;
    const Bytes f = testsupport::encodeFrame(piece.opcode, payload, o);
    batch.insert(batch.end(), f.begin(), f.end());
    if (piece.opcode == op::ping) ++pings;
    if (piece.opcode == op::text || piece.opcode == op::binary) data.emplace_back(piece.opcode, std::move(payload));
  }
  const Bytes marker = testsupport::encodeFrame(op::binary, testsupport::toBytes("cut"));
  for (std::size_t cut = 0; cut <= batch.size(); ++cut) {
    Bytes first = marker;
    first.insert(first.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(cut));
    ASSERT_FALSE(p.c->sendRaw(first)) << cut;
    auto m = p.a->readFrame();
    ASSERT_TRUE(m) << cut << ": " << m.error().message();
    ASSERT_EQ(m->text(), "cut") << cut;
    ASSERT_FALSE(p.c->sendRaw(std::span(batch).subspan(cut))) << cut;
    for (std::size_t i = 0; i < data.size(); ++i) {
      auto f = p.a->readFrame();
      ASSERT_TRUE(f) << cut << "/" << i << ": " << f.error().message();
      ASSERT_TRUE(f->fin && !f->masked) << cut << "/" << i;
      ASSERT_EQ(f->opcode, data[i].first) << cut << "/" << i;
      ASSERT_EQ(f->payload, data[i].second) << cut << "/" << i;
    }
    for (std::size_t i = 0; i < pings; ++i) {
      auto pong = p.c->readFrame();
      ASSERT_TRUE(pong) << cut << "/" << i;
      ASSERT_EQ(pong->opcode, op::pong) << cut << "/" << i;
    }
  }
}

TEST_F(Relay, FragmentsAreJoinedIntoOneFrame) {
  auto p = pipe();
  for (int parts : {3, 1000}) {
    std::string whole;
    for (int i = 0; i < parts; ++i) {
      std::string piece = "part" + std::to_string(i) + ";";
      whole += piece;
      testsupport::FrameOptions o;
      o.fin = i == parts - 1;
      p.c->sendFrame(i == 0 ? op::text : op::continuation, piece, o);
      if (i == 1) p.c->sendFrame(op::ping, "in between");  // control frames may interleave
    }
    auto pong = p.c->readFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, op::pong);
    EXPECT_EQ(pong->text(), "in between");
    auto f = p.a->readFrame();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->fin);
    EXPECT_EQ(f->opcode, op::text);
    EXPECT_EQ(f->text(), whole);
  }
}

TEST_F(Relay, PingsAreAnsweredLocallyAndNotRelayed) {
  auto p = pipe();
  for (std::string data : {std::string(), std::string(125, 'p')}) {
    p.a->sendFrame(op::ping, data);
    auto pong = p.a->readFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, op::pong);
    EXPECT_EQ(pong->text(), data);
  }
  p.a->sendFrame(op::binary, "after");
  auto f = p.c->readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, op::binary);  // the pings never reached the other side
  EXPECT_EQ(f->text(), "after");
}

TEST_F(Relay, CloseIsAnsweredThenBothConnectionsEnd) {
  struct Case {
    const char* name;
    Bytes closePayload;
    Bytes expected;
  } cases[] = {
      {"1000", testsupport::closePayload(1000, "bye"), testsupport::closePayload(1000)},
      {"4999", testsupport::closePayload(4999), testsupport::closePayload(4999)},
      {"no code", {}, {}},
  };
  for (const auto& c : cases) {
    auto p = pipe();
    p.c->sendFrame(op::close, c.closePayload);
    auto f = p.c->readFrame();
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->opcode, op::close) << c.name;
    EXPECT_EQ(f->payload, c.expected) << c.name;
    EXPECT_TRUE(p.c->waitClosed()) << c.name;
    // The other side's connection simply ends: no close frame.
    auto other = p.a->readFrame();
    EXPECT_FALSE(other) << c.name << ": got opcode " << (other ? int(other->opcode) : -1);
    // The command connections stay open and receive nothing.
    p.client.peer->sendFrame(op::ping, "alive");
    auto pong = p.client.peer->readFrame();
    ASSERT_TRUE(pong) << c.name;
    EXPECT_EQ(pong->opcode, op::pong) << c.name;
  }
}

TEST_F(Relay, ProtocolViolationOnAPipeSends1002AndEndsTheRelay) {
  auto p = pipe();
  testsupport::FrameOptions unmasked;
  unmasked.masked = false;
  p.c->sendFrame(op::text, "no mask", unmasked);
  auto f = p.c->readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, op::close);
  EXPECT_EQ(f->closeCode(), 1002);
  EXPECT_TRUE(p.c->waitClosed());
  EXPECT_TRUE(p.a->waitClosed());
}

TEST_F(Relay, MalformedCommandClosesWithoutACloseFrame) {
  for (std::string bad : {"{not json", "", "[1]", R"({"type":1.5})"}) {
    auto s = session("client");
    s.peer->sendFrame(op::text, bad);
    auto f = s.peer->readFrame();
    EXPECT_FALSE(f) << "'" << bad << "' got opcode " << (f ? int(f->opcode) : -1);
  }
}

TEST_F(Relay, CommandConnectionAnswersCloseAndLaterSendsFail) {
  auto s = session("agent");
  s.peer->sendClose(1000);
  auto f = s.peer->readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->closeCode(), 1000);
  EXPECT_TRUE(s.peer->waitClosed());
  auto registered = server_->registry().findSession(s.id);
  ASSERT_TRUE(registered);  // still registered after its connection ended
  for (int i = 0; i < 200 && !registered->ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(registered->TrySend(server::NcmdSession("x")));
}

TEST_F(Relay, ConcurrentSendsToOneSessionArriveWhole) {
  auto target = session("agent");
  constexpr int kClients = 8, kRequests = 25;
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      auto c = session("client");
      for (int r = 0; r < kRequests; ++r) {
        c.peer->sendFrame(op::text, R"({"type":1,"payload":{"target":")" + target.id + R"(","note":")" +
                                        std::string(100 + i * 50, 'x') + "\"}}");
      }
      for (int r = 0; r < kRequests; ++r) command(*c.peer);
    });
  }
  for (int n = 0; n < kClients * kRequests; ++n) {
    auto cmd = command(*target.peer);
    ASSERT_EQ(cmd["type"].as_int64(), 2) << n;
  }
  for (auto& t : threads) t.join();
}

// A client may send its requests as soon as the upgrade is answered, before
// it has read its new_session (and before the server has set up the
// session's request handler): every one of them is answered.
TEST_F(Relay, RequestsSentBeforeNewSessionAreAnswered) {
  auto target = session("agent");
  constexpr int kRequests = 50;
  auto client = open("/ws/client");
  for (int r = 0; r < kRequests; ++r)
    client->sendFrame(op::text,
                      R"({"type":1,"payload":{"target":")" + target.id + R"(","n":")" + std::to_string(r) + "\"}}");
  EXPECT_EQ(command(*client)["type"].as_int64(), 0);
  for (int r = 0; r < kRequests; ++r) {
    auto inited = command(*client);
    ASSERT_EQ(inited["type"].as_int64(), 2) << r;
    EXPECT_EQ(inited["payload"].as_object()["n"].as_string(), std::to_string(r));
    EXPECT_EQ(command(*target.peer), inited) << r;
  }
}

// What a common decoder accepts: members nested deep (inside one nobody
// reads) and a string cut in the middle of a surrogate pair.
TEST_F(Relay, DeepNestingAndLoneSurrogatesInCommandsAreServed) {
  auto target = session("agent");
  auto client = session("client");
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  client.peer->sendFrame(
      op::text, R"({"type":1,"payload":{"target":")" + target.id + R"(","note":"cut \ud83d"},"ignored":)" + deep + "}");
  auto inited = command(*client.peer);
  ASSERT_EQ(inited["type"].as_int64(), 2);
  EXPECT_EQ(inited["payload"].as_object()["note"].as_string(), "cut \xEF\xBF\xBD");
  EXPECT_EQ(command(*target.peer), inited);
  // Past the bound the message is malformed and ends the session.
  client.peer->sendFrame(op::text, R"({"type":1,"x":)" + std::string(10001, '[') + std::string(10001, ']') + "}");
  EXPECT_TRUE(client.peer->waitClosed());
}

TEST_F(Relay, AttachRulesOfTheRegistry) {
  // A client that names itself gets connect_inited twice; every attach fills
  // the source end, so no relay starts and no connection_ready comes.
  auto self = session("client");
  self.peer->sendFrame(op::text, R"({"type":1,"payload":{"target":")" + self.id + "\"}}");
  auto first = command(*self.peer);
  EXPECT_EQ(first, command(*self.peer));
  std::string pipeId(first["payload"].as_object()["sessionId"].as_string());
  auto one = open("/ws/pipe/" + pipeId, {{"Session", self.id}});
  // The attach follows the handshake's answer: the second connection is
  // opened once the first has taken the source end, so that it replaces it.
  auto attached = [&] {
    auto pipe = server_->registry().pipeState(pipeId);
    return pipe && pipe->srcAttached;
  };
  for (int i = 0; i < 1000 && !attached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(attached());
  auto two = open("/ws/pipe/" + pipeId, {{"Session", self.id}});
  EXPECT_TRUE(one->waitClosed());  // the replaced connection is closed at once
  {
    auto pipe = server_->registry().pipeState(pipeId);
    ASSERT_TRUE(pipe);
    EXPECT_EQ(pipe->Src, pipe->Dst);
    EXPECT_FALSE(pipe->relayStarted);
    EXPECT_TRUE(pipe->srcAttached);
    EXPECT_FALSE(pipe->dstAttached);
  }

  // Any character may stand between "pipe" and the id.
  auto p = pipe();
  (void)p;
  auto agent = session("agent");
  auto client = session("client");
  client.peer->sendFrame(op::text, R"({"type":1,"payload":{"target":")" + agent.id + R"(","sessionId":"mine"}})");
  auto inited = command(*client.peer);
  EXPECT_EQ(inited["payload"].as_object()["sessionId"].as_string(), "mine");  // the request's own key wins
  command(*agent.peer);
  std::string realId;
  for (const auto& pp : server_->registry().pipeStates())
    if (pp.Src == client.id) realId = pp.Id.str();
  ASSERT_EQ(realId.size(), 16u);
  auto ca = open("/ws/pipeX" + realId, {{"Session", client.id}});
  auto aa = open("/ws/pipe/" + realId, {{"Session", agent.id}});
  auto ready = command(*client.peer);
  EXPECT_EQ(ready["payload"].as_object()["sessionId"].as_string(), realId);
  aa->sendFrame(op::text, "through");
  auto f = ca->readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text(), "through");
}

TEST_F(Relay, APipeSetupTakesAtMostThreeRegistryLocks) {
  // From the request to a relay that carries a message each way: the target
  // looked up and the pipe registered in one step, then one attach per end.
  // Whether the end that waited starts the relay is told by the attach that
  // completed the pair, not asked again. A target by name costs no more.
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "@name" : "by id");
    Session agent{open(named ? "/ws/agent?name=counted" : "/ws/agent"), {}};
    agent.id = std::string(command(*agent.peer)["payload"].as_object()["sessionId"].as_string());
    auto client = session("client");
    const auto before = server_->registry().lockAcquisitions();

    const std::string target = named ? std::string("@counted") : agent.id;
    client.peer->sendFrame(op::text, R"({"type":1,"payload":{"target":")" + target + "\"}}");
    auto inited = command(*client.peer);
    ASSERT_EQ(inited["type"].as_int64(), 2);
    EXPECT_EQ(inited, command(*agent.peer));
    std::string pipeId(inited["payload"].as_object()["sessionId"].as_string());
    auto a = open("/ws/pipe/" + pipeId, {{"Session", agent.id}});
    auto c = open("/ws/pipe/" + pipeId, {{"Session", client.id}});
    EXPECT_EQ(command(*client.peer)["type"].as_int64(), 3);
    a->sendFrame(op::text, "to the client");
    auto toClient = c->readFrame();
    ASSERT_TRUE(toClient);
    EXPECT_EQ(toClient->text(), "to the client");
    c->sendFrame(op::text, "to the agent");
    auto toAgent = a->readFrame();
    ASSERT_TRUE(toAgent);
    EXPECT_EQ(toAgent->text(), "to the agent");

    EXPECT_LE(server_->registry().lockAcquisitions() - before, 3u);
  }
}

}  // namespace

namespace {

class TlsRelay : public relaytest::Relay {
 protected:
  TlsRelay() { useTls = true; }
};

TEST_F(TlsRelay, SessionsAndPipesWorkOverTls) {
  auto p = pipe();
  // Up to a frame longer than the relay's buffer, passed on in pieces.
  for (std::size_t n : {0u, 5u, 70000u, 3u << 20}) {
    Bytes payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + (i >> 10));
    boost::system::error_code sent;
    std::thread sender([&] { sent = p.c->sendFrame(op::binary, payload); });
    auto f = p.a->readFrame();
    sender.join();
    ASSERT_FALSE(sent) << n;
    ASSERT_TRUE(f) << n << ": " << f.error().message();
    EXPECT_TRUE(f->payload == payload) << n;
  }
  p.a->sendFrame(op::ping, "tls");
  auto pong = p.a->readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, op::pong);
  p.a->sendClose(1000);
  auto f = p.a->readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->closeCode(), 1000);
  EXPECT_TRUE(p.c->waitClosed());
}

// A program built without a mode for several nodes (this one links the
// server library alone) refuses a configuration that asks for several, and
// opens nothing.
TEST(OneNodeProgram, RefusesAClusterConfiguration) {
  server::ServerConfig config;
  config.Host = "127.0.0.1";
  config.Port = "0";
  config.Salt = relaytest::kSalt;
  config.Cluster = server::ClusterConfig{"a1", "redis://127.0.0.1:1", "", "127.0.0.1:1", {}};
  auto s = std::make_shared<server::Server>(config);
  EXPECT_EQ(s->Listen(1), boost::system::errc::operation_not_supported);
  EXPECT_EQ(s->Port(), 0);
}

}  // namespace
