#pragma once
// skrivel console appender: each line coloured by level on standard output.
//
// Stateless apart from its name. Every console appender hands its events to
// the one console writer, whose thread alone writes standard output: a line
// reaches it whole whatever its length, lines of concurrent callers never
// mix, and a standard output nobody reads holds up that thread only.
// Append is thread-safe and never waits for the output.

#include "skrivel/line_writer.hpp"
#include "skrivel/logger.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace skrivel {

class ConsoleAppender : public LoggerAppender {
 public:
  explicit ConsoleAppender(std::string name = "console", LineStyle style = {})
      : name_(std::move(name)), style_(style) {}

  // Queues the line, by default wrapped in the level's colour (see
  // LineStyle); levels outside 1..5 write nothing. Write errors are ignored.
  void Append(const LogEvent& logEvent) override;
  // Waits (for a bounded time) until the lines queued so far are written.
  // The console stays usable.
  void Close() override;
  std::string GetName() override { return name_; }

  // Set by Configure to the appender's configured name (start-up only).
  void setName(std::string name) { name_ = std::move(name); }

 private:
  std::string name_;
  LineStyle style_;
};

// The shared console appender: exists from the first use on (before main when
// any static initialiser asks) and is never destroyed.
const std::shared_ptr<ConsoleAppender>& consoleAppender();

// The factory registered as "console": a new, separate ConsoleAppender in
// the style of the configuration's "format" and "color".
AppenderPtr makeConsoleAppender(const LogAppenderConfig& appenderConfig);

// The whole line, colour sequences included, as the console writes it.
std::string colouredLine(const LogEvent& logEvent);

// The bytes an output writes for the event in `style`: the JSON line, or
// the text line, coloured when the style says "always", or says nothing
// stronger than `colour` (the output's own habit, or whether it is a
// terminal, for "auto") and `colour` holds.
std::string renderLine(const LogEvent& logEvent, const LineStyle& style, bool colour);

// The writer behind every console appender: its backlog, and the thread
// that writes standard output. Exists from the first use on and is never
// destroyed; at exit, what is queued gets a short while to be written.
LineWriter& consoleWriter();

// Test hook: console lines go to `fd` instead of standard output (1).
// Returns the previous descriptor. Thread-safe.
int setConsoleFdForTesting(int fd);

}  // namespace skrivel
