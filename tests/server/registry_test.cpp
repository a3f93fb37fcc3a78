// The registry on its own: how an attach comes out, step by step, with
// sessions and connections that have no socket.

#include "server/access.hpp"
#include "server/metrics.hpp"
#include "server/pipe.hpp"
#include "server/registry.hpp"
#include "websocket/connection.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using server::Registry;
using server::Role;
using Outcome = Registry::Attach::Outcome;

// A registry with a client, its target agent, an agent that is neither end,
// and the pipe from the client to the target.
class RegistryAttach : public ::testing::Test {
 protected:
  boost::asio::io_context ioc;
  Registry registry;
  std::shared_ptr<server::Session> client = session("cccccccccccccccc");
  std::shared_ptr<server::Session> target = session("tttttttttttttttt");
  std::shared_ptr<server::Session> stranger = session("ssssssssssssssss");
  std::string pipeId = "pppppppppppppppp";

  void SetUp() override {
    registry.registerSession(Role::client, client);
    registry.registerSession(Role::agent, target);
    registry.registerSession(Role::agent, stranger);
    auto opened = registry.openPipe(client->Id, target->Id, false, pipeId);
    ASSERT_EQ(opened.target, target);
    ASSERT_TRUE(opened.pipe);
  }

  // A session that has no connection (its sends go nowhere).
  static std::shared_ptr<server::Session> session(const std::string& id) {
    return std::make_shared<server::Session>(id, [](std::string) {});
  }
  std::shared_ptr<websocket::Connection> connection() {
    return std::make_shared<websocket::Connection>(websocket::Stream(boost::asio::ip::tcp::socket(ioc)));
  }
};

TEST_F(RegistryAttach, Outcomes) {
  struct Step {
    const char* pipe;     // nullptr: the fixture's pipe
    const char* session;  // "client", "target", "stranger" or an unknown id
  };
  struct Case {
    const char* what;
    std::vector<Step> before;  // attaches made first
    Step step;
    Outcome outcome;
    bool replaced;                                // an earlier connection of the same end comes back
    bool srcAttached, dstAttached, relayStarted;  // the pipe afterwards
  } cases[] = {
      {"unknown session", {}, {nullptr, "nobodynobodynobo"}, Outcome::noSession, false, false, false, false},
      {"unknown pipe", {}, {"nopipenopipenopi", "client"}, Outcome::notFound, false, false, false, false},
      {"neither end", {}, {nullptr, "stranger"}, Outcome::notEndpoint, false, false, false, false},
      {"target first", {}, {nullptr, "target"}, Outcome::waiting, false, false, true, false},
      {"client first", {}, {nullptr, "client"}, Outcome::waiting, false, true, false, false},
      {"same end again", {{nullptr, "target"}}, {nullptr, "target"}, Outcome::waiting, true, false, true, false},
      {"client completes", {{nullptr, "target"}}, {nullptr, "client"}, Outcome::complete, false, true, true, true},
      {"target completes", {{nullptr, "client"}}, {nullptr, "target"}, Outcome::complete, false, true, true, true},
      {"replaced, then completed",
       {{nullptr, "client"}, {nullptr, "client"}},
       {nullptr, "target"},
       Outcome::complete,
       false,
       true,
       true,
       true},
      {"late attach",
       {{nullptr, "target"}, {nullptr, "client"}},
       {nullptr, "client"},
       Outcome::notEndpoint,
       false,
       true,
       true,
       true},
      {"neither end, one waiting",
       {{nullptr, "target"}},
       {nullptr, "stranger"},
       Outcome::notEndpoint,
       false,
       false,
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();  // a fresh pipe under the same id for each case
    auto idOf = [&](const char* who) -> std::string {
      std::string w = who;
      if (w == "client") return client->Id;
      if (w == "target") return target->Id;
      if (w == "stranger") return stranger->Id;
      return w;
    };
    std::shared_ptr<websocket::Connection> waitingConn;
    std::shared_ptr<websocket::Connection> lastOfEnd;
    std::string stepSession = idOf(c.step.session);
    for (const auto& b : c.before) {
      auto conn = connection();
      auto a = registry.attach(b.pipe ? b.pipe : pipeId, idOf(b.session), conn);
      ASSERT_TRUE(a.outcome == Outcome::waiting || a.outcome == Outcome::complete);
      if (a.outcome == Outcome::waiting) waitingConn = conn;
      if (idOf(b.session) == stepSession) lastOfEnd = conn;
    }
    const auto locksBefore = registry.lockAcquisitions();
    auto conn = connection();
    auto a = registry.attach(c.step.pipe ? c.step.pipe : pipeId, stepSession, conn);
    EXPECT_EQ(registry.lockAcquisitions() - locksBefore, 1u);  // one step under the lock
    EXPECT_EQ(a.outcome, c.outcome);
    EXPECT_EQ(a.session != nullptr, c.outcome != Outcome::noSession);
    if (a.session) {
      EXPECT_EQ(a.session->Id, stepSession);
    }
    EXPECT_EQ(a.pipe != nullptr, c.outcome != Outcome::noSession && c.outcome != Outcome::notFound);
    EXPECT_EQ(a.replaced != nullptr, c.replaced);
    if (c.replaced) {
      EXPECT_EQ(a.replaced, lastOfEnd);
    }
    if (c.outcome == Outcome::complete) {
      // The other end's watch starts the relay; the client is told.
      EXPECT_EQ(a.waiting, waitingConn);
      EXPECT_EQ(a.pipe->startsRelay.load(), waitingConn.get());
      EXPECT_EQ(a.client, client);
    } else {
      EXPECT_FALSE(a.waiting);
      EXPECT_FALSE(a.client);
    }
    auto state = registry.pipeState(pipeId);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->srcAttached, c.srcAttached);
    EXPECT_EQ(state->dstAttached, c.dstAttached);
    EXPECT_EQ(state->relayStarted, c.relayStarted);
  }
}

// A session this registry does not hold, found elsewhere and passed in,
// attaches as the end it is; a client that named itself fills the source
// end every time, so its pipe never completes.
TEST_F(RegistryAttach, FoundElsewhereAndSelfTarget) {
  auto remote = session("rrrrrrrrrrrrrrrr");
  registry.registerPipe(std::make_shared<server::Pipe>("qqqqqqqqqqqqqqqq", client->Id, remote->Id));
  auto missed = registry.attach("qqqqqqqqqqqqqqqq", remote->Id, connection());
  EXPECT_EQ(missed.outcome, Outcome::noSession);
  auto a = registry.attach("qqqqqqqqqqqqqqqq", remote->Id, connection(), remote);
  EXPECT_EQ(a.outcome, Outcome::waiting);
  EXPECT_EQ(a.session, remote);
  EXPECT_EQ(registry.attach("qqqqqqqqqqqqqqqq", client->Id, connection()).outcome, Outcome::complete);

  auto self = registry.openPipe(client->Id, client->Id, false, "ffffffffffffffff");
  ASSERT_EQ(self.target, client);
  EXPECT_EQ(registry.attach("ffffffffffffffff", client->Id, connection()).outcome, Outcome::waiting);
  auto again = registry.attach("ffffffffffffffff", client->Id, connection());
  EXPECT_EQ(again.outcome, Outcome::waiting);
  EXPECT_TRUE(again.replaced);
  auto state = registry.pipeState("ffffffffffffffff");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->srcAttached);
  EXPECT_FALSE(state->dstAttached);
}

// A connection request by name goes to the newest live claim; one to a
// name nobody holds, or an id nobody has, registers no pipe.
TEST_F(RegistryAttach, OpenPipeByNameAndById) {
  EXPECT_FALSE(registry.openPipe(client->Id, "printer", true, "n1n1n1n1n1n1n1n1").pipe);
  EXPECT_FALSE(registry.openPipe(client->Id, "nobodynobodynobo", false, "n2n2n2n2n2n2n2n2").pipe);
  registry.claimName("printer", target);
  registry.claimName("printer", stranger);
  auto opened = registry.openPipe(client->Id, "printer", true, "n3n3n3n3n3n3n3n3");
  EXPECT_EQ(opened.target, stranger);
  EXPECT_TRUE(registry.releaseName("printer", stranger.get()));
  EXPECT_FALSE(registry.releaseName("printer", stranger.get()));
  EXPECT_EQ(registry.openPipe(client->Id, "printer", true, "n4n4n4n4n4n4n4n4").target, target);
  EXPECT_FALSE(registry.pipeState("n1n1n1n1n1n1n1n1"));
  EXPECT_FALSE(registry.pipeState("n2n2n2n2n2n2n2n2"));
}

}  // namespace

// With users, a name and a session belong to a user: the claim and the
// attach judge it under the registry's own lock.
class RegistryUsers : public ::testing::Test {
 protected:
  Registry registry;
  boost::asio::io_context ioc;

  static std::shared_ptr<server::Session> session(const std::string& id, const std::string& user) {
    auto s = std::make_shared<server::Session>(id, [](std::string) {});
    auto who = std::make_shared<server::Identity>();
    who->username = user.empty() ? "root" : user;
    if (!user.empty()) {
      auto rules = std::make_shared<server::UserRules>();
      rules->name = user;
      rules->salts = {"s"};
      who->rules = rules;
    }
    s->who = who;
    return s;
  }
};

TEST_F(RegistryUsers, ANameIsItsHoldersUsersAndTheOperatorTakesAny) {
  auto alice1 = session("a111111111111111", "alice");
  auto alice2 = session("a222222222222222", "alice");
  auto bob = session("b111111111111111", "bob");
  auto root = session("r111111111111111", "");
  auto claimed = registry.claimName("printer-3", alice1);
  EXPECT_FALSE(claimed.refused);
  EXPECT_FALSE(claimed.previous);
  claimed = registry.claimName("printer-3", bob);
  EXPECT_TRUE(claimed.refused);
  EXPECT_EQ(registry.nameHolder("printer-3"), alice1->Id);  // nothing changed
  claimed = registry.claimName("printer-3", alice2);
  EXPECT_FALSE(claimed.refused);
  EXPECT_EQ(claimed.previous, alice1);
  claimed = registry.claimName("printer-3", root);
  EXPECT_FALSE(claimed.refused);
  EXPECT_EQ(server::OwnerOf(registry.nameHolderSession("printer-3")), "");
  // Held by the operator's agent: no user takes it over, alice included.
  EXPECT_TRUE(registry.claimName("printer-3", alice1).refused);
  EXPECT_TRUE(registry.releaseName("printer-3", root.get()));
  EXPECT_EQ(server::OwnerOf(registry.nameHolderSession("printer-3")), "alice");
  EXPECT_FALSE(server::OwnerOf(registry.nameHolderSession("nobody-holds-this")));
}

TEST_F(RegistryUsers, AnAttachInAnotherUsersNameIsRefusedAndTouchesNothing) {
  auto client = session("c111111111111111", "alice");
  auto target = session("t111111111111111", "device");
  registry.registerSession(Role::client, client);
  registry.registerSession(Role::agent, target);
  ASSERT_TRUE(registry.openPipe(client->Id, target->Id, false, "pppppppppppppppp").pipe);
  auto conn = [this] {
    return std::make_shared<websocket::Connection>(websocket::Stream(boost::asio::ip::tcp::socket(ioc)));
  };
  auto bob = session("b111111111111111", "bob");
  auto a = registry.attach("pppppppppppppppp", client->Id, conn(), nullptr, bob->who.get());
  EXPECT_EQ(a.outcome, Outcome::refused);
  EXPECT_FALSE(registry.pipeState("pppppppppppppppp")->srcAttached);
  a = registry.attach("pppppppppppppppp", client->Id, conn(), nullptr, client->who.get());
  EXPECT_EQ(a.outcome, Outcome::waiting);
  auto root = session("r111111111111111", "");
  a = registry.attach("pppppppppppppppp", target->Id, conn(), nullptr, root->who.get());
  EXPECT_EQ(a.outcome, Outcome::complete);
}

TEST_F(RegistryUsers, RevokingEndsAWaitingPipeAndItTakesNoFurtherAttach) {
  auto client = session("c111111111111111", "alice");
  auto target = session("t111111111111111", "device");
  registry.registerSession(Role::client, client);
  registry.registerSession(Role::agent, target);
  ASSERT_TRUE(registry.openPipe(client->Id, target->Id, false, "pppppppppppppppp").pipe);
  ASSERT_TRUE(registry.openPipe(client->Id, target->Id, false, "qqqqqqqqqqqqqqqq").pipe);
  auto conn = [this] {
    return std::make_shared<websocket::Connection>(websocket::Stream(boost::asio::ip::tcp::socket(ioc)));
  };
  EXPECT_EQ(registry.attach("pppppppppppppppp", client->Id, conn()).outcome, Outcome::waiting);
  EXPECT_EQ(registry.userSessions().size(), 2u);
  auto ended = registry.endPipesOf({target->Id});
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"pppppppppppppppp", "qqqqqqqqqqqqqqqq"}));
  EXPECT_FALSE(registry.pipeState("pppppppppppppppp")->srcAttached);  // taken, and closed on its strand
  EXPECT_EQ(registry.attach("pppppppppppppppp", target->Id, conn()).outcome, Outcome::notEndpoint);
  EXPECT_EQ(registry.attach("qqqqqqqqqqqqqqqq", client->Id, conn()).outcome, Outcome::notEndpoint);
  EXPECT_TRUE(registry.endPipesOf({target->Id}).empty());  // once
  ioc.run();
}
// Ended entries and the gauges.
namespace {


// A registry on a clock the test moves.
struct ClockedRegistry {
  explicit ClockedRegistry(std::size_t max, std::chrono::seconds window = std::chrono::seconds(60)) {
    Registry::Retention r;
    r.window = window;
    r.max = max;
    r.now = [this] { return start + offset; };
    registry.setRetention(std::move(r));
  }
  Registry::Clock::time_point start = Registry::Clock::now();
  Registry::Clock::duration offset{};
  Registry registry;
};

std::shared_ptr<server::Pipe> pipeNamed(int i) {
  std::string id = "pipe" + std::to_string(1000000 + i);  // 11 characters, unique per i
  return std::make_shared<server::Pipe>(id, "src", "dst");
}

TEST(Registry, EndedPipesAreKeptForTheirTimeThenForgotten) {
  ClockedRegistry r(100);
  auto ended = pipeNamed(1);
  r.registry.registerPipe(ended);
  r.registry.release(*ended);
  r.offset = std::chrono::seconds(59);
  r.registry.registerPipe(pipeNamed(2));  // any call that takes the lock forgets what is due
  EXPECT_TRUE(r.registry.pipeState(ended->Id));
  EXPECT_EQ(r.registry.endedKept(), 1u);

  r.offset = std::chrono::seconds(60);
  r.registry.registerPipe(pipeNamed(3));
  EXPECT_FALSE(r.registry.pipeState(ended->Id));
  EXPECT_EQ(r.registry.endedKept(), 0u);
  // Only ended pipes are forgotten: the two others still wait.
  EXPECT_TRUE(r.registry.pipeState(pipeNamed(2)->Id));
  EXPECT_EQ(r.registry.pipeStates().size(), 2u);
  // Nothing holds the forgotten record any more.
  std::weak_ptr<server::Pipe> weak = ended;
  ended.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(Registry, NoMoreEndedPipesThanTheBoundTheOldestGoFirst) {
  ClockedRegistry r(3, std::chrono::hours(1));
  for (int i = 0; i < 10; ++i) {
    auto p = pipeNamed(i);
    r.registry.registerPipe(p);
    r.registry.release(*p);
    r.offset += std::chrono::milliseconds(1);
  }
  EXPECT_EQ(r.registry.endedKept(), 3u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(r.registry.pipeState(pipeNamed(i)->Id).has_value(), i >= 7) << i;

  // Bounded to none: an ended pipe is forgotten as it ends.
  ClockedRegistry none(0);
  auto p = pipeNamed(1);
  none.registry.registerPipe(p);
  none.registry.release(*p);
  EXPECT_FALSE(none.registry.pipeState(p->Id));
}

TEST(Registry, AForgottenPipeIsNotFoundByAnAttach) {
  ClockedRegistry r(100);
  r.registry.registerSession(Role::client, std::make_shared<server::Session>("src", [](std::string) {}));
  auto p = pipeNamed(1);
  r.registry.registerPipe(p);
  r.registry.release(*p);
  // Ended but kept: the late attach of today.
  EXPECT_EQ(r.registry.attach(p->Id, "src", nullptr).outcome, Registry::Attach::Outcome::notEndpoint);
  r.offset = std::chrono::minutes(2);
  EXPECT_EQ(r.registry.attach(p->Id, "src", nullptr).outcome, Registry::Attach::Outcome::notFound);
}

TEST(Registry, APipeLeavesItsGaugeOnceWhicheverWayItEnds) {
  // The levels are the process's; this test looks at what it moves.
  auto waiting = [] { return static_cast<std::int64_t>(server::metrics::levels().pipesWaiting); };
  const std::int64_t before = waiting();
  ClockedRegistry r(100);
  auto released = pipeNamed(1), dropped = pipeNamed(2), twice = pipeNamed(3), abandoned = pipeNamed(4);
  for (const auto& p : {released, dropped, twice, abandoned}) r.registry.registerPipe(p);
  EXPECT_EQ(waiting() - before, 4);
  r.registry.release(*released);
  r.registry.dropPipe(*dropped);
  r.registry.release(*twice);
  r.registry.release(*twice);
  r.registry.dropPipe(*twice);
  EXPECT_TRUE(r.registry.abandon(*abandoned).ended);  // the attach deadline
  EXPECT_FALSE(r.registry.abandon(*abandoned).ended);
  r.registry.release(*abandoned);
  EXPECT_EQ(waiting() - before, 0);
  // Ended ones are kept (a dropped one is not found); then they are forgotten.
  EXPECT_EQ(r.registry.endedKept(), 3u);
  EXPECT_FALSE(r.registry.pipeState(dropped->Id));
  EXPECT_TRUE(r.registry.pipeState(abandoned->Id));
  r.offset = std::chrono::minutes(2);
  r.registry.registerPipe(pipeNamed(5));
  EXPECT_FALSE(r.registry.pipeState(abandoned->Id));

  // The gauges are read without the registry's lock.
  const auto locks = r.registry.lockAcquisitions();
  (void)r.registry.gauges();
  EXPECT_EQ(r.registry.lockAcquisitions(), locks);
}

}  // namespace

// The operator's listing.
namespace {

// Sessions with a connection that was never opened: once started, the read
// fails at once and the session ends, as one whose peer left.
struct Listing {
  boost::asio::io_context ioc;
  Registry registry;
  int made = 0;

  std::shared_ptr<server::Session> join(Role role, const std::string& name = {}) {
    auto conn = std::make_shared<websocket::Connection>(websocket::Stream(boost::asio::ip::tcp::socket(ioc)));
    auto s = server::NewSession(std::move(conn));
    s->name = name;
    s->remoteAddr = "127.0.0.1:" + std::to_string(1024 + made++);
    registry.registerSession(role, s);
    return s;
  }
  void end(const std::shared_ptr<server::Session>& s) {
    s->Start();
    ioc.restart();
    while (!s->ended()) ioc.run_one();
  }
  std::vector<std::string> ids(const Registry::SessionQuery& q) const {
    std::vector<std::string> out;
    for (const auto& s : registry.listSessions(q).sessions) out.push_back(s.id);
    return out;
  }
};

TEST(RegistryListing, FiltersAndPagesInTheOrderSessionsCame) {
  Listing l;
  auto p1 = l.join(Role::agent, "printer-1");
  auto c1 = l.join(Role::client);
  auto p2 = l.join(Role::agent, "printer-2");
  auto sc = l.join(Role::agent, "scanner");
  auto c2 = l.join(Role::client);
  server::Glob printers("printer-*"), any("*");
  struct Case {
    std::optional<Role> role;
    const server::Glob* name;
    std::vector<std::shared_ptr<server::Session>> want;
  };
  const Case cases[] = {
      {std::nullopt, nullptr, {p1, c1, p2, sc, c2}},
      {Role::agent, nullptr, {p1, p2, sc}},
      {Role::client, nullptr, {c1, c2}},
      {std::nullopt, &printers, {p1, p2}},
      {Role::client, &any, {}},
      {Role::agent, &any, {p1, p2, sc}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want;
    for (const auto& s : c.want) want.push_back(s->Id);
    for (std::size_t limit : {1, 2, 3, 100}) {
      std::vector<std::string> got;
      Registry::SessionQuery q{c.role, c.name, 0, limit};
      for (int pages = 0; pages <= 6; ++pages) {
        auto page = l.registry.listSessions(q);
        EXPECT_LE(page.sessions.size(), limit);
        for (const auto& s : page.sessions) got.push_back(s.id);
        if (!page.next) break;
        q.after = *page.next;
      }
      EXPECT_EQ(got, want) << "limit " << limit;
    }
  }
  auto view = l.registry.sessionView(p2->Id);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->role, Role::agent);
  EXPECT_EQ(view->name, "printer-2");
  EXPECT_EQ(view->remote, p2->remoteAddr);
  l.end(p2);
  EXPECT_FALSE(l.registry.sessionView(p2->Id));
  EXPECT_FALSE(l.registry.liveSession(p2->Id));
  EXPECT_EQ(l.ids({Role::agent, nullptr, 0, 100}), (std::vector<std::string>{p1->Id, sc->Id}));
}

// 10,000 sessions come and go while a listing pages through, on another
// thread, between its pages: the 2,000 that stay are listed exactly once
// each (a cursor by position would skip some as those before them leave, or
// as the list is compacted), and nothing is listed twice.
TEST(RegistryListing, PagingUnderChurnListsEveryStayingSessionOnce) {
  Listing l;
  std::vector<std::shared_ptr<server::Session>> stay, go;
  for (int i = 0; i < 10000; ++i) {
    auto s = l.join(i % 2 ? Role::agent : Role::client);
    (i % 5 == 0 ? stay : go).push_back(s);
  }
  std::binary_semaphore turn(0), done(0);
  std::atomic<bool> over{false};
  std::thread churn([&] {
    std::size_t next = 0;
    for (;;) {
      turn.acquire();
      if (over) return;
      // Some of those listed already and some still to come leave; as many
      // new ones come, and half of those leave again.
      for (int k = 0; k < 100 && next < go.size(); ++k) {
        std::size_t at = k % 2 ? next : go.size() - 1 - next / 2;
        if (go[at]) l.end(std::exchange(go[at], nullptr));
        ++next;
        auto fresh = l.join(Role::agent);
        if (k % 2) l.end(fresh);
      }
      done.release();
    }
  });
  std::unordered_map<std::string, int> seen;
  Registry::SessionQuery q{std::nullopt, nullptr, 0, 100};
  int pages = 0;
  for (;;) {
    auto page = l.registry.listSessions(q);
    for (const auto& s : page.sessions) ++seen[s.id];
    ++pages;
    turn.release();
    done.acquire();
    if (!page.next || pages > 1000) break;  // a listing that never ends fails below
    q.after = *page.next;
  }
  over = true;
  turn.release();
  churn.join();
  EXPECT_GT(pages, 50);
  EXPECT_LT(pages, 200);
  for (const auto& s : stay) EXPECT_EQ(seen[s->Id], 1) << s->Id;
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
}

}  // namespace
