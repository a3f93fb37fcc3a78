#pragma once
// A TCP proxy on a free loopback port in front of another loopback port,
// for tests of a silent partition: blackhole(true) stops forwarding in
// both directions without closing anything (bytes wait in the sockets, as
// packets a cut network drops would be sent again); blackhole(false) heals
// the cut and what waited flows on. A side that closes closes the other.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class TcpProxy {
 public:
  explicit TcpProxy(unsigned short target);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  unsigned short port() const { return port_; }
  void blackhole(bool on);

 private:
  void run();
  void wake();

  unsigned short target_;
  unsigned short port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> blackholed_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testsupport
