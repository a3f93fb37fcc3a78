/*
 * Starts real relay, service, agent, client and curl processes for the peer tests and learns from
 * files where each can be reached. A Relay picks its port and writes its configuration when
 * constructed, but its process exists only after start(), so its URL can be handed out earlier.
 * Services, agents and clients launch in their constructors, and a port, id or address counts as
 * known once it shows up in a file. When that never happens, Agent and Client leave an empty
 * string, which the test has to check. Numbered file names keep apart the output of helpers that
 * share one directory.
 */
#include "tests/peer/fixture.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <signal.h>

#ifndef FERRY_PEER_BIN
#define FERRY_PEER_BIN "ferry"
#endif
#ifndef FERRY_PEER_CERT
#define FERRY_PEER_CERT "cert.pem"
#define FERRY_PEER_KEY "key.pem"
#endif

namespace peertest {

namespace {

// The services the tests talk through; small on purpose.
const char* serviceScript = R"PY(
import hashlib, os, socket, sys, threading
kind, arg, portfile = sys.argv[1], sys.argv[2], sys.argv[3]
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(64)
with open(portfile + ".tmp", "w") as f:
    f.write("%d\n" % srv.getsockname()[1])
os.rename(portfile + ".tmp", portfile)

def sink(c):
    h = hashlib.sha256()
    while True:
        b = c.recv(1 << 20)
        if not b:
            break
        h.update(b)
    c.sendall(h.hexdigest().encode())
    c.close()

def source(c):
    with open(arg, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                break
            c.sendall(b)
    c.close()

while True:
    c, _ = srv.accept()
    threading.Thread(target=sink if kind == "sink" else source, args=(c,), daemon=True).start()
)PY";

}  // namespace

Relay::Relay(bool tls, std::string salt, std::string cluster, std::string limits)
    : tls_(tls), port_(testsupport::freePort()) {
  std::string conf = R"({"host":"127.0.0.1","port":")" + std::to_string(port_) + R"(","salt":")" + salt + "\"";
  // Only the first @PORT@ is replaced, and 6 is its length. With port 40001, "localhost:@PORT@"
  // becomes "localhost:40001".
  if (auto at = cluster.find("@PORT@"); at != std::string::npos) cluster.replace(at, 6, std::to_string(port_));
  if (!cluster.empty()) conf += R"(,"cluster":)" + cluster;
  if (!limits.empty()) conf += R"(,"limits":)" + limits;
  if (tls_) conf += std::string(R"(,"cert":")") + FERRY_PEER_CERT + R"(","key":")" + FERRY_PEER_KEY + "\"";
  conf += R"(,"log":{"categories":{"server":{"level":"info"}}}})";
  dir_.write("conf.json", conf);
}

void Relay::start() {
  // A relay started again after kill() uses the same directory and port_, so a URL given out
  // earlier stays valid across the restart.
  proc_ = std::make_unique<testsupport::ServerProcess>(dir_.path());
  if (tls_) {
    // waitReady speaks plain HTTP: ask curl over TLS instead.
    ASSERT_TRUE(eventually([&] {
      Invocation probe;
      probe.argv = {"curl",
                    "-s",
                    "--cacert",
                    FERRY_PEER_CERT,
                    "-o",
                    "/dev/null",
                    "https://127.0.0.1:" + std::to_string(port_) + "/hello"};
      Child c(probe);
      // Without -f curl exits 0 on any HTTP answer, so a completed TLS exchange is enough,
      // whatever status /hello returns.
      return c.wait() == 0;
    })) << proc_->err();
  } else {
    ASSERT_TRUE(proc_->waitReady(port_)) << proc_->err();
  }
}

void Relay::kill() {
  if (proc_) proc_->stop(SIGKILL);
}

void Relay::signal(int sig) {
  if (proc_) ::kill(proc_->pid(), sig);
}

std::string Relay::url() const { return (tls_ ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port_); }

std::string Relay::log() const { return proc_ ? proc_->out() + proc_->err() : std::string(); }

Service::Service(const testsupport::TempDir& dir, const std::string& kind, const std::string& arg) {
  static int count = 0;
  std::string tag = kind + std::to_string(++count);
  Invocation s;
  s.out = dir.file(tag + ".out");
  s.err = dir.file(tag + ".err");
  if (kind == "http") {
    // Port 0 lets the system choose a free port, and -u keeps python from buffering the line that
    // names it, which is polled for below.
    s.argv = {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", arg};
    proc_ = std::make_unique<Child>(s);
    std::smatch m;
    std::regex portIs("port ([0-9]+)");
    EXPECT_TRUE(eventually([&] {
      std::string out = testsupport::readFile(s.out);
      if (!std::regex_search(out, m, portIs)) return false;
      // The match holds iterators into `out`, which dies with this call, so the number is taken
      // here and m must not be read afterwards.
      port_ = static_cast<unsigned short>(std::stoi(m[1]));
      return true;
    })) << testsupport::readFile(s.err);
    return;
  }
  dir.write("service.py", serviceScript);
  std::string portFile = dir.file(tag + ".port");
  s.argv = {"python3", dir.file("service.py"), kind, arg, portFile};
  proc_ = std::make_unique<Child>(s);
  EXPECT_TRUE(eventually([&] { return !firstLine(portFile).empty(); })) << testsupport::readFile(s.err);
  // The leading "0" keeps stoi from throwing when the port never came: "" gives 0, while "40123"
  // becomes "040123", still read as decimal 40123.
  port_ = static_cast<unsigned short>(std::stoi("0" + firstLine(portFile)));
}

Invocation ferryInvocation(const testsupport::TempDir& dir, const std::string& name, std::vector<std::string> args) {
  Invocation s;
  s.argv = {FERRY_PEER_BIN};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.env = {{"FERRY_SALT", testSalt}};
  s.out = dir.file(name + ".out");
  s.err = dir.file(name + ".err");
  return s;
}

Agent::Agent(const testsupport::TempDir& dir, const std::string& url, const std::string& forward,
             std::vector<std::string> extra) {
  static int count = 0;
  std::string name = "agent" + std::to_string(++count);
  idFile_ = dir.file(name + ".id");
  std::vector<std::string> args = {"agent", "--server", url, "--forward", forward, "--id-file", idFile_, "-v"};
  args.insert(args.end(), extra.begin(), extra.end());
  proc_ = std::make_unique<Child>(ferryInvocation(dir, name, args));
}

std::string Agent::id() const { return firstLine(idFile_); }

std::string Agent::waitId(const std::string& notThis) {
  std::string id;
  eventually(
      [&] {
        id = this->id();
        return !id.empty() && id != notThis;
      },
      std::chrono::seconds(15));
  // After a timeout the file may still hold the old id. Turning that into "" lets callers test for
  // emptiness alone.
  return id == notThis ? std::string() : id;
}

Client::Client(const testsupport::TempDir& dir, const std::string& url, const std::string& target,
               std::vector<std::string> extra) {
  static int count = 0;
  std::string name = "client" + std::to_string(++count);
  std::vector<std::string> args = {"client", "--server", url, "--target", target, "--listen", "127.0.0.1:0", "-v"};
  args.insert(args.end(), extra.begin(), extra.end());
  Invocation s = ferryInvocation(dir, name, args);
  proc_ = std::make_unique<Child>(s);
  eventually([&] {
    address_ = firstLine(s.out);
    // A client that exits early ends the wait at once, with address_ left empty, instead of using
    // up the whole limit.
    return !address_.empty() || !proc_->running();
  });
}

int curl(const testsupport::TempDir& dir, std::vector<std::string> args) {
  static int count = 0;
  std::string name = "curl" + std::to_string(++count);
  Invocation s;
  s.argv = {"curl", "-sS", "--max-time", "30"};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.err = dir.file(name + ".err");
  Child c(s);
  // The limit lies above curl's own 30 s, so a stalled transfer ends with curl's timeout status
  // rather than with -2 from wait().
  return c.wait(std::chrono::seconds(40));
}

}  // namespace peertest
