#pragma once
// Test fixtures: temporary directories, the real server binary run as a
// child process, and a small blocking HTTP client.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace testsupport {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string readFile(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short freePort();

// How the child's standard descriptors start out, when not as usual.
struct ChildStdio {
  int out = -1;             // >= 0: this descriptor becomes the child's standard output
  std::vector<int> closed;  // descriptors among 0, 1 and 2 the child starts with closed
};

// The server binary run in `dir` (which holds its conf.json); standard
// output and standard error go to files in that directory unless `stdio`
// says otherwise.
class ServerProcess {
 public:
  // `maxFiles` > 0 lowers the child's RLIMIT_NOFILE to it; `args` are
  // passed to the binary.
  explicit ServerProcess(std::string dir, unsigned long maxFiles = 0, const ChildStdio& stdio = {},
                         const std::vector<std::string>& args = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until "/hello" answers on the port (true) or the process ends (false).
  bool waitReady(unsigned short port, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends `sig` and waits for the exit status (-1 if killed by a signal).
  int stop(int sig);
  // Waits for the process to end by itself; -2 on timeout.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int status_ = -3;
};

// The server binary run in a fresh directory of its own, on a port that was
// free a moment ago, with the conf.json that `conf` makes for that port.
struct ServerDir {
  explicit ServerDir(const std::function<std::string(unsigned short port)>& conf);
  TempDir dir;
  unsigned short port;
};
class LocalServer : public ServerDir, public ServerProcess {
 public:
  explicit LocalServer(const std::function<std::string(unsigned short port)>& conf, unsigned long maxFiles = 0,
                       const ChildStdio& stdio = {})
      : ServerDir(conf), ServerProcess(dir.path(), maxFiles, stdio) {}
  using ServerProcess::waitReady;
  // Waits until "/hello" answers on its port.
  bool waitReady() { return waitReady(port); }
};

// `count` TCP connections to 127.0.0.1:port, each sent `bytes` once, held
// open until release(); a connect that fails is kept as it is.
class HeldConnections {
 public:
  HeldConnections(unsigned short port, int count, const std::string& bytes = {});
  void release() { sockets_.clear(); }

 private:
  boost::asio::io_context ioc_;
  std::vector<boost::asio::ip::tcp::socket> sockets_;
};

struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;  // non-empty when the exchange failed
};

// One request on a new connection to 127.0.0.1:port.
HttpResult httpRequest(unsigned short port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {});

// Raw bytes written to a new connection; everything the server sends back
// until it closes or `limit` passes.
// `closed`, when given, tells whether the server ended the connection.
std::string rawExchange(unsigned short port, const std::string& bytes,
                        std::chrono::milliseconds limit = std::chrono::seconds(3), bool* closed = nullptr);

// Number of open file descriptors of process `pid` (0: this process).
int openFds(pid_t pid = 0);

// User plus system CPU time of process `pid`, in seconds.
double cpuSeconds(pid_t pid);

// A valid "Authorization" header value for `salt`, made now (or `ageSeconds` ago).
std::string authHeader(const std::string& salt, long long ageSeconds = 0, const std::string& user = "tester");

}  // namespace testsupport
