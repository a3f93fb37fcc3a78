// Measures what ended sessions and ended pipes cost: sessions and pipes stay
// registered for the life of the server, so each must shrink to its record
// once its connections are gone. Prints bytes of RSS per ended entry.
//
//   ended_entries [sessions] [pipes]

#include "bench/resident.hpp"
#include "server/server.hpp"
#include "tests/support/runner.hpp"
#include "tests/support/ws_peer.hpp"

#include <boost/json/parse.hpp>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

long settledRss() {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  malloc_trim(0);
  return bench::ResidentKiB();
}

constexpr const char* kSalt = "ended";

// Takes the next frame off the connection, so successive calls walk through the server's messages
// in order.
std::string idOf(testsupport::WsPeer& p) {
  auto f = p.readFrame();
  if (!f) return {};
  return std::string(boost::json::parse(f->text()).at("payload").at("sessionId").as_string());
}

std::unique_ptr<testsupport::WsPeer> open(unsigned short port, const std::string& path, testsupport::Headers h = {}) {
  auto p = std::make_unique<testsupport::WsPeer>();
  if (p->connect("127.0.0.1", port)) return nullptr;
  h.emplace_back("Authorization", testsupport::authHeader(kSalt));
  auto r = p->upgrade(path, h);
  if (!r || r->status != 101) return nullptr;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = argc > 1 ? std::atoi(argv[1]) : 100000;
  int pipes = argc > 2 ? std::atoi(argv[2]) : 100000;
  server::ServerConfig config;
  config.Host = "127.0.0.1";
  config.Port = "0";
  config.Salt = kSalt;
  auto srv = std::make_shared<server::Server>(config);
  if (srv->Listen(2)) return 1;
  auto port = srv->Port();

  // Warm up allocator pools and the per-thread buffers first.
  for (int i = 0; i < 200; ++i) open(port, "/ws/agent");
  long base = settledRss();
  for (int i = 0; i < sessions; ++i) {
    auto p = open(port, "/ws/agent");
    if (!p || idOf(*p).empty()) return 2;
  }
  long afterAgents = settledRss();
  // Growth is in KiB, hence the 1024: 51200 KiB more over 100000 sessions gives about 524 bytes
  // each.
  double perSession = 1024.0 * static_cast<double>(afterAgents - base) / sessions;
  // A client session also holds its connection-request handler.
  for (int i = 0; i < sessions; ++i) {
    auto p = open(port, "/ws/client");
    if (!p || idOf(*p).empty()) return 2;
  }
  long afterSessions = settledRss();
  double perClient = 1024.0 * static_cast<double>(afterSessions - afterAgents) / sessions;

  for (int i = 0; i < pipes; ++i) {
    auto a = open(port, "/ws/agent");
    auto c = open(port, "/ws/client");
    if (!a || !c) return 3;
    std::string aid = idOf(*a), cid = idOf(*c);
    c->sendFrame(testsupport::op::text, R"({"type":1,"payload":{"target":")" + aid + "\"}}");
    std::string pipeId = idOf(*c);
    idOf(*a);
    auto pa = open(port, "/ws/pipe/" + pipeId, {{"Session", aid}});
    auto pc = open(port, "/ws/pipe/" + pipeId, {{"Session", cid}});
    if (!pa || !pc) return 4;
    idOf(*c);  // connection_ready
    pc->sendClose(1000);
    pc->waitClosed();
  }
  long afterPipes = settledRss();
  // A pass also leaves one ended agent and one ended client session, whose costs come off: 2000
  // bytes per pass less 500 and 600 leaves 900 for the pipe.
  double perPipe = 1024.0 * static_cast<double>(afterPipes - afterSessions) / pipes - perSession - perClient;
  std::printf("ended agent sessions: %d, %.0f bytes each\n", sessions, perSession);
  std::printf("ended client sessions: %d, %.0f bytes each\n", sessions, perClient);
  std::printf("ended pipes: %d, %.0f bytes each (beyond their two ended sessions)\n", pipes, perPipe);
  srv->Stop();
  return 0;
}
