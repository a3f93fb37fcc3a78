#pragma once
// skrivel file appender: log lines (plain text unless configured otherwise) appended to one file by a dedicated
// writer thread.
//
// Append is thread-safe and never waits for the disk: it adds the event to
// the appender's backlog (bounded in bytes; past the bound lines are dropped
// and counted). The writer thread alone formats and writes, one write per
// line, in backlog order. The appender is owned by the library's tables and
// lives until the process ends unless Close (or CloseAll) ends it first.

#include "skrivel/line_writer.hpp"
#include "skrivel/logger.hpp"

#include <cstdint>
#include <string>

namespace skrivel {

class FileAppender : public LoggerAppender {
 public:
  // `backlogMax` bytes of events may wait for the file; 0 is no bound.
  // Lines are plain text unless `style` asks for JSON or colour.
  explicit FileAppender(std::string path, std::uint64_t backlogMax = kDefaultBacklogMax, LineStyle style = {});
  ~FileAppender() override;  // Close()
  FileAppender(const FileAppender&) = delete;
  FileAppender& operator=(const FileAppender&) = delete;

  // Creates the missing directories (0755), opens the file for appending
  // (0644) and starts the writer thread. A file that cannot be opened gives
  // one warning on standard error; the appender then drops its lines.
  // Called once, before the appender is shared.
  void start();

  // Queues the event and returns at once. After Close the event is dropped.
  void Append(const LogEvent& logEvent) override;

  // Stops taking events, lets the writer write what is queued and closes the
  // file. Waits until `deadline` at most (three seconds without one): a file
  // that takes nothing for a second (a FIFO nobody reads, a hung disk) is
  // left to its writer thread, which finishes if the file ever moves again.
  // Idempotent; thread-safe.
  void Close() override;
  void Close(Deadline deadline) { writer_.close(deadline); }
  LineWriter& writer() { return writer_; }

  // Closes and reopens the file by its path, between two lines, so a file
  // moved away (log rotation) is created anew; no queued line is lost. When
  // the new open fails the old file is kept. Returns at once.
  void Reopen() { writer_.reopen(); }

  // The configured appender name, or the file path when it has none.
  std::string GetName() override;
  void setName(std::string name) { name_ = std::move(name); }  // start-up only

  // Test hooks: hold the writer before it takes events; whether the file is open.
  void holdWriterForTesting(bool held) { writer_.holdForTesting(held); }
  bool hasFileForTesting() const;

  const std::string filePath;

 private:
  class Sink;
  Sink* sink_;  // owned by writer_; its descriptor is the writer thread's
  std::string name_;
  LineWriter writer_;
};

// The factory registered as "file": the path is the option "file" when it is
// text, else "default.log", the style the configuration's "format" and
// "color"; the appender is started before it is returned.
AppenderPtr makeFileAppender(const LogAppenderConfig& appenderConfig);

// The directory part of a path in cleaned form; "." when there is none.
std::string dirOf(const std::string& path);

}  // namespace skrivel
