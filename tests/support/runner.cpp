/*
 * Gives tests scratch directories, a server child process and blocking loopback clients. A port is
 * picked first, the configuration is written for it, and the child is forked into that directory;
 * readiness is then found by polling over HTTP. The child's life is tracked in status_: -3 means
 * not yet reaped, and another value is the final result that later calls return without touching
 * the pid again. Failures of the HTTP client come back as data, not exceptions, which lets the
 * readiness poll simply try again.
 */
#include "tests/support/runner.hpp"

#include "util/auth.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <random>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef FERRY_SERVER_BIN
// execv does not search PATH, so a relative name is looked up from the child's directory after its
// chdir.
#define FERRY_SERVER_BIN "ferry-server"
#endif

namespace testsupport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/ferry-test-XXXXXX";
  char* p = ::mkdtemp(tmpl);
  if (!p) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Removal needs write and search permission on the directory, which a test may have taken away.
  // The error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  // An existing file is replaced; the stream closes on return, so a process started afterwards
  // reads the whole content.
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that cannot be opened reads as an empty string; cpuSeconds() relies on this.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A port nobody listens on, below the kernel's range for outgoing
// connections (32768 up), so the connections other tests open at the same
// time never take it before the server binds it.
unsigned short freePort() {
  static std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> range(20000, 32767);
  asio::io_context ioc;
  for (;;) {
    const auto port = static_cast<unsigned short>(range(pick));
    // A new acceptor each round, because one whose bind failed is still open and could not be
    // opened again.
    tcp::acceptor a(ioc);
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    if (!ec) a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    // Returning destroys the acceptor and so releases the port for the server to bind.
    if (!ec) return port;
  }
}

ServerProcess::ServerProcess(std::string dir, unsigned long maxFiles, const ChildStdio& stdio,
                             const std::vector<std::string>& args)
    : dir_(std::move(dir)) {
  // The pointers borrow from `args`, which outlives the fork; the child has its own copy of that
  // memory until execv.
  std::vector<char*> argv{const_cast<char*>(FERRY_SERVER_BIN)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (maxFiles > 0) {
      // Soft and hard limit are both set, so an unprivileged child cannot raise it again.
      rlimit rl{maxFiles, maxFiles};
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    // Exit code 127 is what wait() and stop() then report for a child that never became the
    // server.
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    int out = ::open((dir_ + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open((dir_ + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(stdio.out >= 0 ? stdio.out : out, 1);
    ::dup2(err, 2);
    // Closing comes after the dup2 calls, which would otherwise open 1 and 2 again.
    for (int fd : stdio.closed) ::close(fd);
    ::execv(FERRY_SERVER_BIN, argv.data());
    ::_exit(127);
  }
}

ServerProcess::~ServerProcess() {
  // Once reaped, the pid may belong to another process, so only an unreaped child is killed. A
  // failed fork leaves -1, which kill would take as every process.
  if (pid_ > 0 && status_ == -3) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

namespace {
// An exit with code 3 gives 3; a death by SIGKILL gives -1.
int decodeStatus(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }
}  // namespace

bool ServerProcess::waitReady(unsigned short port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    // Looked at before each request, so a child that dies during startup ends the wait early. Its
    // status is kept for a later stop() or wait().
    if (status_ == -3 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = decodeStatus(st);
      return false;
    }
    auto r = httpRequest(port, "GET", "/hello");
    // A refused connection leaves status 0, which counts as not ready yet.
    if (r.status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ServerProcess::stop(int sig) {
  if (status_ != -3) return status_;
  ::kill(pid_, sig);
  // The child gets ten seconds to act on `sig`; after that it is killed and reported as -1.
  int r = wait(std::chrono::seconds(10));
  if (r == -2) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = -1;
  }
  return status_;
}

// A timeout is not stored: -2 leaves status_ at -3, so the caller can wait again or call stop().
int ServerProcess::wait(std::chrono::milliseconds limit) {
  if (status_ != -3) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = decodeStatus(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -2;
}

std::string ServerProcess::out() const { return readFile(dir_ + "/stdout.txt"); }
std::string ServerProcess::err() const { return readFile(dir_ + "/stderr.txt"); }

// `dir` is declared before `port`, and both exist when `conf` runs. As the first base of
// LocalServer this finishes conf.json before the fork, and is destroyed last, after the child is
// gone.
ServerDir::ServerDir(const std::function<std::string(unsigned short port)>& conf) : port(freePort()) {
  dir.write("conf.json", conf(port));
}

HeldConnections::HeldConnections(unsigned short port, int count, const std::string& bytes) {
  for (int i = 0; i < count; ++i) {
    // The io_context is never run: these calls are synchronous and need it only to construct the
    // sockets.
    sockets_.emplace_back(ioc_);
    boost::system::error_code ec;
    sockets_.back().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec && !bytes.empty()) asio::write(sockets_.back(), asio::buffer(bytes), ec);
  }
}

HttpResult httpRequest(unsigned short port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpResult reply;
  try {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // insert adds a field beside an existing one of the same name, where set would replace it.
    for (const auto& [k, v] : headers) req.insert(k, v);
    req.prepare_payload();
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // A HEAD response may announce a Content-Length without sending a body; the parser would wait
    // for those bytes.
    parser.skip(method == "HEAD");
    http::read(s, buf, parser);
    auto& res = parser.get();
    reply.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Of repeated fields the last one wins.
      reply.headers[name] = std::string(f.value());
    }
    reply.body = res.body();
  } catch (const std::exception& e) {
    reply.error = e.what();
  }
  return reply;
}

std::string rawExchange(unsigned short port, const std::string& bytes, std::chrono::milliseconds limit, bool* closed) {
  if (closed) *closed = false;
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  // A write error does not end the exchange: the server may have replied before it closed, and the
  // loop below still collects that.
  asio::write(s, asio::buffer(bytes), ec);
  std::string out;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + limit;
  s.non_blocking(true);
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // End of stream and a reset both count as closed; running into the deadline does not.
    if (ec) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, n);
  }
  return out;
}

int openFds(pid_t pid) {
  std::string dir = pid ? "/proc/" + std::to_string(pid) + "/fd" : "/proc/self/fd";
  int n = 0;
  std::error_code ec;
  // The iterator holds a descriptor itself, which is counted when looking at this process, so
  // compare two counts taken the same way.
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

double cpuSeconds(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The process name in parentheses may contain spaces and parentheses, so fields are counted from
  // the last one.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // The text now starts at field 3; 14 and 15 are user and system time in clock ticks. With 150
  // and 50 ticks at 100 per second the result is 2.0.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string authHeader(const std::string& salt, long long ageSeconds, const std::string& user) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // An age of 60 puts the timestamp a minute in the past, a negative age in the future.
  return util::MakeAuthorization(user, now.count() - ageSeconds, salt);
}

}  // namespace testsupport
