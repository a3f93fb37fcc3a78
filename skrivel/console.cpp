#include "skrivel/console.hpp"

#include "skrivel/format.hpp"

#include <atomic>
#include <cerrno>

#include <unistd.h>

namespace skrivel {

namespace {

// Standard output unless a test redirects it; constant-initialised, so it is
// valid before any dynamic initialiser runs.
constinit std::atomic<int> consoleFd{1};

std::string_view colourStart(int level) {
  switch (level) {
    case 1: return "\x1b[1;31m";
    case 2: return "\x1b[1;33m";
    case 3: return "\x1b[1;32m";
    case 4: return "\x1b[1;34m";
    case 5: return "\x1b[1;35m";
    default: return {};
  }
}

}  // namespace

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string colouredLine(const LogEvent& logEvent) {
  std::string_view start = colourStart(logEvent.Level);
  if (start.empty()) return {};
  std::string out(start);
  out += format(logEvent);
  out += "\x1b[0m";
  return out;
}

void ConsoleAppender::Append(const LogEvent& logEvent) {
  std::string out = colouredLine(logEvent);
  if (!out.empty()) writeAll(consoleFd.load(std::memory_order_relaxed), out);
}

const std::shared_ptr<ConsoleAppender>& consoleAppender() {
  // Never destroyed: threads may still log while the process exits.
  static const auto* shared = new std::shared_ptr<ConsoleAppender>(std::make_shared<ConsoleAppender>());
  return *shared;
}

AppenderPtr makeConsoleAppender(const LogAppenderConfig&) { return std::make_shared<ConsoleAppender>(); }

int setConsoleFdForTesting(int fd) { return consoleFd.exchange(fd); }

}  // namespace skrivel
