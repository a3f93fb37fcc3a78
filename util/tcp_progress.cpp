#include "util/tcp_progress.hpp"

// linux/tcp.h's tcp_info has the acknowledged-byte count that the libc copy
// lacks; the two headers cannot be included together, so it has this file.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace util {

std::optional<std::uint64_t> BytesAcked(int fd) noexcept {
  struct tcp_info info{};
  socklen_t len = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return info.tcpi_bytes_acked;
}

}  // namespace util
