// A session's end: its hooks, in order, each once, before it counts as
// ended; one added while they run still runs, one added after runs at once.
// A session with nothing to read waits for its next byte without a read
// loop: woken by a command it handles it and waits again, a ping is answered
// on the way, and however it ends while waiting, it ends once.

#include "server/session.hpp"

#include "tests/support/ws_peer.hpp"
#include "util/command_types.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(SessionEnd, HooksRunInOrderOnceBeforeTheSessionCountsAsEnded) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket peer(ioc);
  peer.connect(acceptor.local_endpoint());
  tcp::socket accepted(asio::make_strand(ioc));
  acceptor.accept(accepted);
  auto session = server::NewSession(std::make_shared<websocket::Connection>(websocket::Stream(std::move(accepted))));

  std::vector<std::string> ran;
  server::Session* s = session.get();
  session->OnEnd([&] { ran.push_back(s->ended() ? "first, ended" : "first"); });
  session->OnEnd([&] {
    ran.push_back("second");
    s->OnEnd([&] { ran.push_back(s->ended() ? "added meanwhile, ended" : "added meanwhile"); });
  });
  session->OnEnd([&] { ran.push_back("third"); });
  session->Start();
  peer.close();  // the read loop ends, and the session with it
  ioc.run();

  EXPECT_TRUE(session->ended());
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third", "added meanwhile"}));
  session->OnEnd([&] { ran.push_back("after"); });  // at once
  EXPECT_EQ(ran.back(), "after");
  EXPECT_EQ(ran.size(), 5u);
}

// A started session on a real socket, its context run on a thread of its
// own, and a raw peer on the other end. Each command it handles is answered
// with a command that carries the request's "n" back.
class IdleSession {
 public:
  IdleSession() {
    tcp::acceptor acceptor(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_FALSE(peer.connect("127.0.0.1", acceptor.local_endpoint().port()));
    tcp::socket accepted(asio::make_strand(ioc_));
    acceptor.accept(accepted);
    // The stall watch, which outlives a write by a round, rests soon.
    server::Session::Options options;
    options.stallTimeout = std::chrono::milliseconds(100);
    session = server::NewSession(std::make_shared<websocket::Connection>(websocket::Stream(std::move(accepted))),
                                 options);
    server::Session* s = session.get();
    session->On("NewConnection", [this, s](const std::optional<server::PayloadMap>& payload) {
      ++handled;
      const std::string n = payload && payload->count("n") != 0 ? payload->at("n") : std::string();
      EXPECT_FALSE(s->TrySend(server::NewCommand(util::NewConnection, server::PayloadMap{{"n", n}})));
    });
    session->OnEnd([this] {
      if (ends.fetch_add(1) == 0) ended.set_value();
    });
    session->Start();
    runner_ = std::thread([this] { ioc_.run(); });
  }
  ~IdleSession() {
    session.reset();
    work_.reset();
    ioc_.stop();
    if (runner_.joinable()) runner_.join();
  }
  IdleSession(const IdleSession&) = delete;
  IdleSession& operator=(const IdleSession&) = delete;

  static std::string command(const std::string& n) {
    return server::EncodeCommand(server::NewCommand(util::NewConnection, server::PayloadMap{{"n", n}}));
  }
  // The answer to the command numbered `n`.
  void expectAnswer(const std::string& n) {
    auto frame = peer.readFrame();
    ASSERT_TRUE(frame) << frame.error().message();
    auto cmd = server::DecodeCommand(frame->text());
    ASSERT_TRUE(cmd) << frame->text();
    ASSERT_TRUE(cmd->Payload);
    EXPECT_EQ(cmd->Payload->at("n"), n);
  }
  // Sends command `n` and reads its answer: the session is then waiting for
  // its next byte.
  void roundTrip(const std::string& n) {
    ASSERT_FALSE(peer.sendFrame(testsupport::op::text, command(n)));
    expectAnswer(n);
  }
  // Waits for the end hook, then for the context to run out of work: what
  // the end does after its hooks is done by then, and nothing of the
  // session waits any more.
  bool waitEnded() {
    if (ended.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    work_.reset();
    runner_.join();
    return true;
  }

  testsupport::WsPeer peer;
  std::shared_ptr<server::Session> session;
  std::atomic<int> handled{0};
  std::atomic<int> ends{0};
  std::promise<void> ended;

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::thread runner_;
};

TEST(SessionIdle, WakesForEachCommandAndAnswersPingsInBetween) {
  IdleSession t;
  t.roundTrip("1");
  ASSERT_FALSE(t.peer.sendFrame(testsupport::op::ping, "still there?"));
  auto pong = t.peer.readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, testsupport::op::pong);
  EXPECT_EQ(pong->text(), "still there?");
  t.roundTrip("2");

  // The byte that wakes it begins the message; the rest comes later.
  const auto frame = testsupport::encodeFrame(testsupport::op::text, IdleSession::command("3"));
  ASSERT_FALSE(t.peer.sendRaw(std::span(frame).first(1)));
  ASSERT_FALSE(t.peer.sendRaw(std::span(frame).subspan(1)));
  t.expectAnswer("3");

  // Two at once, then a ping and a command in one write: each handled in
  // turn.
  auto two = testsupport::encodeFrame(testsupport::op::text, IdleSession::command("4"));
  auto more = testsupport::encodeFrame(testsupport::op::text, IdleSession::command("5"));
  two.insert(two.end(), more.begin(), more.end());
  ASSERT_FALSE(t.peer.sendRaw(two));
  t.expectAnswer("4");
  t.expectAnswer("5");
  auto pingThen = testsupport::encodeFrame(testsupport::op::ping, "");
  more = testsupport::encodeFrame(testsupport::op::text, IdleSession::command("6"));
  pingThen.insert(pingThen.end(), more.begin(), more.end());
  ASSERT_FALSE(t.peer.sendRaw(pingThen));
  pong = t.peer.readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, testsupport::op::pong);
  t.expectAnswer("6");

  EXPECT_EQ(t.handled.load(), 6);
  EXPECT_EQ(t.ends.load(), 0);
  EXPECT_FALSE(t.session->ended());
  t.peer.close();
  ASSERT_TRUE(t.waitEnded());
  EXPECT_TRUE(t.session->ended());
}

TEST(SessionIdle, EndsOnceHoweverItEndsWhileWaiting) {
  struct Case {
    const char* name;
    std::function<void(IdleSession&)> end;
    std::optional<std::uint16_t> closeCode;  // the close frame the peer then reads, if any
  };
  const std::vector<Case> cases{
      {"the peer hangs up", [](IdleSession& t) { t.peer.close(); }, std::nullopt},
      {"the peer's half-close", [](IdleSession& t) { t.peer.shutdownSend(); }, std::nullopt},
      {"the peer's close frame", [](IdleSession& t) { EXPECT_FALSE(t.peer.sendClose(1000)); }, 1000},
      {"Close", [](IdleSession& t) { t.session->Close(); }, std::nullopt},
      {"Stop", [](IdleSession& t) { t.session->Stop(); }, std::nullopt},
      {"CloseWith, as a revocation does", [](IdleSession& t) { t.session->CloseWith(1008, "access revoked: x"); },
       1008},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdleSession t;
    t.roundTrip("1");
    c.end(t);
    ASSERT_TRUE(t.waitEnded());
    EXPECT_TRUE(t.session->ended());
    EXPECT_EQ(t.ends.load(), 1);
    if (c.closeCode) {
      auto frame = t.peer.readFrame();
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->opcode, testsupport::op::close);
      EXPECT_EQ(frame->closeCode(), c.closeCode);
    }
    // Ended, it sends nothing more.
    EXPECT_TRUE(t.session->TrySend(server::NewCommand(util::NewConnection, server::PayloadMap{})));
  }
}

// The wait holds the session; the context going away while it waits lets
// the session go with it.
TEST(SessionIdle, ReleasedWithTheContextWhileWaiting) {
  std::weak_ptr<server::Session> weak;
  {
    IdleSession t;
    t.roundTrip("1");
    weak = t.session;
  }
  EXPECT_TRUE(weak.expired());  // the context is the fixture's: gone with it
}

}  // namespace
