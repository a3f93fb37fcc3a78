#pragma once
// A real redis-server for tests: started on a free loopback port in a
// temporary directory with persistence off, stopped (or killed) on request
// and again when the fixture goes. A restart comes back on the same port,
// empty.

#include "tests/support/runner.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

class RedisServer {
 public:
  // `password` non-empty: the server asks for it (requirepass).
  explicit RedisServer(std::string password = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  unsigned short port() const { return port_; }
  std::string url(int db = 0) const;  // redis://127.0.0.1:port/db, with the password when there is one

  bool start();  // true once it answers (it, not another server on the port); false if it exits
  void stop();   // SIGKILL: gone at once, nothing saved
  bool running() const { return pid_ > 0; }

  // One command over a fresh blocking connection; the reply as text
  // (integers in decimal, nil as "(nil)", arrays as lines, errors as
  // "ERR ..."), or "(unreachable)".
  std::string command(const std::vector<std::string>& args) const;

 private:
  TempDir dir_;
  std::string password_;
  unsigned short port_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
