/*
 * Formats time-stamped lines and writes them to standard error, and holds the verbose switch that
 * Info consults before it formats anything.
 */
#include "peer/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <unistd.h>

namespace peer {

namespace {
// Atomic because threads other than the one that sets it may read it.
std::atomic<bool> verbose{false};
}  // namespace

void SetVerbose(bool on) { verbose = on; }
bool Verbose() { return verbose; }

void WriteLogLine(const std::string& level, const std::string& text) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // time_t drops the fraction of the second, so it is taken separately: 1500 ms since the epoch
  // gives 500.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  std::string line = std::string(stamp) + " ferry " + level + ": " + text + "\n";
  // One write(2): lines stay whole even with several threads logging.
  [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

}  // namespace peer
