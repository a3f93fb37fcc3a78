#pragma once
// The pieces of an end-to-end tunnel, each a real process: the relay
// server, python3 services, `ferry agent` and `ferry client`.

#include "tests/peer/process.hpp"
#include "tests/support/runner.hpp"

#include <memory>
#include <string>
#include <vector>

namespace peertest {

inline const std::string testSalt = "peer-test-salt-3f9a1c";

// The relay server in a directory of its own.
class Relay {
 public:
  // With `tls`, the server gets the test certificate and the URL is wss://.
  // `cluster`, when given, is the conf.json "cluster" object of a node, with
  // @PORT@ standing for the relay's own port; `limits`, its "limits" object.
  explicit Relay(bool tls = false, std::string salt = testSalt, std::string cluster = {}, std::string limits = {});
  void start();             // asserts readiness
  void kill();              // SIGKILL, as a crash would
  void signal(int sig);     // e.g. SIGSTOP: a relay that stops answering, connections open
  std::string url() const;  // ws://127.0.0.1:PORT or wss://...
  unsigned short port() const { return port_; }
  std::string log() const;

 private:
  testsupport::TempDir dir_;
  bool tls_;
  unsigned short port_;
  std::unique_ptr<testsupport::ServerProcess> proc_;
};

// A python3 service on 127.0.0.1: "http" serves `arg` (a directory),
// "sink" answers the SHA-256 of all it read once the peer half-closes,
// "source" sends the file `arg` and closes.
class Service {
 public:
  Service(const testsupport::TempDir& dir, const std::string& kind, const std::string& arg);
  unsigned short port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<Child> proc_;
  unsigned short port_ = 0;
};

// `ferry` with arguments, salt in the environment, output in `dir`.
Invocation ferryInvocation(const testsupport::TempDir& dir, const std::string& name, std::vector<std::string> args);

// `ferry agent` forwarding to `forward`; id() is its current session id.
class Agent {
 public:
  Agent(const testsupport::TempDir& dir, const std::string& url, const std::string& forward,
        std::vector<std::string> extra = {});
  std::string id() const;                               // "" until known
  std::string waitId(const std::string& notThis = "");  // a current id other than `notThis`
  Child& proc() { return *proc_; }

 private:
  std::string idFile_;
  std::unique_ptr<Child> proc_;
};

// `ferry client --listen 127.0.0.1:0`; address() is where it listens.
class Client {
 public:
  Client(const testsupport::TempDir& dir, const std::string& url, const std::string& target,
         std::vector<std::string> extra = {});
  std::string address() const { return address_; }
  Child& proc() { return *proc_; }

 private:
  std::unique_ptr<Child> proc_;
  std::string address_;
};

// curl with `args`; returns its exit status.
int curl(const testsupport::TempDir& dir, std::vector<std::string> args);

}  // namespace peertest
