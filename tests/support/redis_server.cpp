#include "tests/support/redis_server.hpp"

#include <hiredis/hiredis.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

namespace testsupport {

namespace {

// Nested arrays are flattened into lines by recursion. Text is copied by its length, so zero bytes
// in a reply survive.
std::string render(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_INTEGER: return std::to_string(r->integer);
    case REDIS_REPLY_NIL: return "(nil)";
    case REDIS_REPLY_ARRAY: {
      std::string out;
      for (std::size_t i = 0; i < r->elements; ++i) out += (i ? "\n" : "") + render(r->element[i]);
      return out;
    }
    default: return std::string(r->str, r->len);
  }
}

}  // namespace

RedisServer::RedisServer(std::string password) : password_(std::move(password)), port_(freePort()) {
  // A port that was free a moment ago may be taken before redis-server binds
  // it, by a server of another test running beside this one: the child then
  // exits, and it is started again on another port.
  for (int attempt = 1; !start() && pid_ <= 0 && attempt < 5; ++attempt) port_ = freePort();
}

RedisServer::~RedisServer() { stop(); }

std::string RedisServer::url(int db) const {
  return "redis://" + (password_.empty() ? std::string() : ":" + password_ + "@") +
         "127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(db);
}

bool RedisServer::start() {
  if (pid_ > 0) return true;
  // Everything the child needs is made before the fork: a child of a
  // threaded process must not allocate.
  std::vector<std::string> args{"redis-server", "--port",    std::to_string(port_),  "--bind",      "127.0.0.1",
                                "--save",       "",          "--appendonly",         "no",          "--dir",
                                dir_.path(),    "--logfile", dir_.file("redis.log"), "--daemonize", "no"};
  if (!password_.empty()) args.insert(args.end(), {"--requirepass", password_});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (::chdir(dir_.path().c_str()) != 0) ::_exit(127);
    ::execvp("redis-server", argv.data());
    ::_exit(127);
  }
  // Ready when this child answers: on a port that turned out to be taken,
  // another test's redis-server would answer in its place.
  const std::string self = "process_id:" + std::to_string(pid_) + "\r\n";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (command({"INFO", "server"}).find(self) != std::string::npos) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "redis-server on port %u did not start:\n%s\n", static_cast<unsigned>(port_),
               readFile(dir_.file("redis.log")).c_str());
  return false;
}

void RedisServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Makes a second stop do nothing and lets start fork again.
  pid_ = -1;
}

std::string RedisServer::command(const std::vector<std::string>& args) const {
  timeval tv{1, 0};
  std::unique_ptr<redisContext, void (*)(redisContext*)> c(redisConnectWithTimeout("127.0.0.1", port_, tv), redisFree);
  if (!c || c->err) return "(unreachable)";
  redisSetTimeout(c.get(), tv);
  auto run = [&](const std::vector<std::string>& a) {
    std::vector<const char*> argv;
    std::vector<std::size_t> len;
    for (const auto& s : a) argv.push_back(s.data()), len.push_back(s.size());
    auto* r = static_cast<redisReply*>(redisCommandArgv(c.get(), static_cast<int>(a.size()), argv.data(), len.data()));
    if (!r) return std::string("(unreachable)");
    std::string out = render(r);
    freeReplyObject(r);
    return out;
  };
  if (!password_.empty()) run({"AUTH", password_});
  return run(args);
}

}  // namespace testsupport
