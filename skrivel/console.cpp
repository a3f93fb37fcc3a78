#include "skrivel/console.hpp"

#include "skrivel/format.hpp"

#include <atomic>
#include <cstdlib>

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

class ConsoleSink : public LineSink {
 public:
  std::string render(const LogEvent& event, const LineStyle& style) override {
    return renderLine(event, style,
                      style.colour == ColourMode::standard || (style.colour == ColourMode::automatic && terminal()));
  }
  int fd() override { return consoleFd.load(std::memory_order_relaxed); }
  std::string describe() override { return "standard output"; }

 private:
  // Whether the console is a terminal, asked again only when a test points
  // it elsewhere.
  bool terminal() {
    const int now = fd();
    if (now != terminalFd_) {
      terminalFd_ = now;
      isTerminal_ = ::isatty(now) == 1;
    }
    return isTerminal_;
  }
  int terminalFd_ = -2;
  bool isTerminal_ = false;
};

// A process that ends without an orderly stop still writes what it logged,
// unless standard output is stalled.
void flushConsoleAtExit() { consoleWriter().flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(500)); }

}  // namespace

std::string renderLine(const LogEvent& logEvent, const LineStyle& style, bool colour) {
  if (style.format == LineFormat::json) return formatJson(logEvent);
  if (style.colour == ColourMode::always) colour = true;
  if (style.colour == ColourMode::never) colour = false;
  return colour ? colouredLine(logEvent) : format(logEvent);
}

std::string colouredLine(const LogEvent& logEvent) {
  std::string_view start = colourStart(logEvent.Level);
  if (start.empty()) return {};
  std::string out(start);
  out += format(logEvent);
  out += "\x1b[0m";
  return out;
}

LineWriter& consoleWriter() {
  // Never destroyed: threads may still log while the process exits.
  static LineWriter* writer = [] {
    auto* w = new LineWriter(std::make_unique<ConsoleSink>(), kDefaultBacklogMax);
    std::atexit(flushConsoleAtExit);
    return w;
  }();
  return *writer;
}

void ConsoleAppender::Append(const LogEvent& logEvent) {
  if (colourStart(logEvent.Level).empty()) return;
  consoleWriter().append(logEvent, style_);
}

void ConsoleAppender::Close() { consoleWriter().flush(std::chrono::steady_clock::now() + LineWriter::kCloseWait); }

const std::shared_ptr<ConsoleAppender>& consoleAppender() {
  // Never destroyed: threads may still log while the process exits.
  static const auto* shared = new std::shared_ptr<ConsoleAppender>(std::make_shared<ConsoleAppender>());
  return *shared;
}

AppenderPtr makeConsoleAppender(const LogAppenderConfig& appenderConfig) {
  return std::make_shared<ConsoleAppender>("console", StyleOf(appenderConfig));
}

int setConsoleFdForTesting(int fd) {
  consoleWriter().flush(std::chrono::steady_clock::now() + LineWriter::kCloseWait);
  return consoleFd.exchange(fd);
}

}  // namespace skrivel
