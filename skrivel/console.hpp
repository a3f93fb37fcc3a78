#pragma once
// skrivel console appender: each line coloured by level on standard output.
//
// Stateless apart from its name; Append is thread-safe and hands every line
// to the descriptor in one write(2), so lines of concurrent callers never mix.

#include "skrivel/logger.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace skrivel {

class ConsoleAppender : public LoggerAppender {
 public:
  explicit ConsoleAppender(std::string name = "console") : name_(std::move(name)) {}

  // Writes the line wrapped in the level's colour; levels outside 1..5 write
  // nothing. Write errors are ignored.
  void Append(const LogEvent& logEvent) override;
  void Close() override {}
  std::string GetName() override { return name_; }

  // Set by Configure to the appender's configured name (start-up only).
  void setName(std::string name) { name_ = std::move(name); }

 private:
  std::string name_;
};

// The shared console appender: exists from the first use on (before main when
// any static initialiser asks) and is never destroyed.
const std::shared_ptr<ConsoleAppender>& consoleAppender();

// The factory registered as "console": a new, separate ConsoleAppender; the
// configuration is ignored.
AppenderPtr makeConsoleAppender(const LogAppenderConfig& appenderConfig);

// The whole line, colour sequences included, as the console writes it.
std::string colouredLine(const LogEvent& logEvent);

// Writes all of s to fd with as many write(2) calls as it takes (one unless
// interrupted or cut short); errors are ignored.
void writeAll(int fd, std::string_view s);

// Test hook: console lines go to `fd` instead of standard output (1).
// Returns the previous descriptor. Thread-safe.
int setConsoleFdForTesting(int fd);

}  // namespace skrivel
