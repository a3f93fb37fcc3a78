#pragma once
// Child processes for the peer tests: any program with its arguments and
// extra environment, standard streams to files, killed on destruction.

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace peertest {

struct Invocation {
  std::vector<std::string> argv;                         // argv[0] is looked up in PATH when it has no '/'
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) the test's own
  std::vector<std::string> unsetEnv;
  std::string in = "/dev/null";
  std::string out;  // files; empty = /dev/null
  std::string err;
  std::string cwd;
};

class Child {
 public:
  explicit Child(Invocation invocation);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status; -1 when killed by a signal; -2 when still running at `limit`.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool running();
  void signal(int sig);
  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  Invocation invocation_;
  pid_t pid_ = -1;
  int status_ = -3;  // -3: not reaped yet
};

// Polls `ready` every 10 ms until it holds (true) or `limit` passes (false).
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The first line of a file, once it is complete (ends with a line feed).
std::string firstLine(const std::string& path);

// Lowercase hex SHA-256 of a file's bytes.
std::string sha256File(const std::string& path);

// Writes `size` pseudo-random bytes (fixed seed) to `path`.
void writeRandomFile(const std::string& path, std::size_t size, unsigned seed);

}  // namespace peertest
