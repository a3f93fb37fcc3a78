/*
 * Reads a file to its end through one descriptor, retrying interrupted reads and closing it on
 * success and failure alike.
 */
#include "util/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace util {

ReadFailure ReadWholeFile(const std::string& path, std::string& out, struct stat* st) {
  if (path.empty()) return {"open", ENOENT};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"open", errno};
  auto fail = [fd](const char* op) {
    // Saved first, since close() may overwrite errno.
    const int e = errno;
    ::close(fd);
    return ReadFailure{op, e};
  };
  if (st != nullptr && ::fstat(fd, st) != 0) return fail("open");
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read");
    if (n == 0) break;
    // Appends: what `out` held stays, and a later failure leaves the bytes read so far.
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

}  // namespace util
