#pragma once
// The resident size of the bench's own process, for the benches that
// measure the server's parts in-process.

#include <fstream>
#include <string>

namespace bench {

// VmRSS of this process in KiB; 0 when /proc does not say.
inline long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace bench
