/*
 * Relays bytes between clients of a loopback port and a target port, and can freeze the traffic
 * while connections stay open. One background thread owns the socket pairs and does the relaying.
 * Other threads only set a flag and then write to a pipe, which gets the thread out of poll to
 * read the flag.
 */
#include "tests/support/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace testsupport {

namespace {

int connectLoopback(unsigned short port) {
  // Close-on-exec keeps child processes from inheriting the socket and holding the connection open
  // after it is closed here.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes all of `n` bytes (the other side is a test's peer on loopback:
// it reads, or the write fails).
bool writeAll(int fd, const char* p, ssize_t n) {
  while (n > 0) {
    // send may take only part: of 16384 bytes it may accept 10000, and the next round sends 6384.
    // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE.
    ssize_t w = ::send(fd, p, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(unsigned short target) : target_(target) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The port stays 0, so the kernel picks a free one; getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener_, 64);
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Non-blocking, so a full pipe cannot stall wake() and draining ends when the pipe is empty.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
  // The flag is set before the wake, or the thread could drain the byte, see no stop and sleep on.
  // The join precedes the closes because run() uses these descriptors.
  stop_ = true;
  wake();
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TcpProxy::blackhole(bool on) {
  blackholed_ = on;
  wake();
}

void TcpProxy::wake() {
  char c = 1;
  (void)!::write(wake_[1], &c, 1);
}

void TcpProxy::run() {
  std::vector<std::pair<int, int>> pairs;  // (accepted, upstream)
  while (!stop_) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    // Read once per round, so the poll set and the handling below agree even if the flag changes
    // meanwhile.
    bool cut = blackholed_;
    if (!cut) {
      for (auto [a, b] : pairs) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) {
      // Taken even while cut: a connect through a cut network may well
      // complete at the far end's firewall; nothing comes back.
      int a = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // When the target refuses, the client sees its connection accepted and then closed.
      int b = a >= 0 ? connectLoopback(target_) : -1;
      if (b >= 0) {
        pairs.emplace_back(a, b);
      } else if (a >= 0) {
        ::close(a);
      }
    }
    // The pairs are kept unread; their bytes wait in the kernel and flow once the cut is lifted.
    if (cut) continue;
    std::vector<std::pair<int, int>> kept;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      auto [a, b] = pairs[i];
      bool open = true;
      // Pair `i` sits at 2+2i and 3+2i, so pair 1 is at 4 and 5. A pair accepted in this round has
      // no entry yet; the size check skips it and it is kept.
      for (int side = 0; side < 2 && open && 2 + 2 * i + side < fds.size(); ++side) {
        if (!fds[2 + 2 * i + side].revents) continue;
        int from = side == 0 ? a : b, to = side == 0 ? b : a;
        char buf[16384];
        ssize_t n = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
        // An end of stream or error on either side closes both; there is no half-closed state.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || (n > 0 && !writeAll(to, buf, n))) open = false;
      }
      if (open) {
        kept.emplace_back(a, b);
      } else {
        ::close(a);
        ::close(b);
      }
    }
    pairs = std::move(kept);
  }
  for (auto [a, b] : pairs) {
    ::close(a);
    ::close(b);
  }
}

}  // namespace testsupport
