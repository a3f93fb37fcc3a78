#pragma once
// skrivel file appender: plain log lines appended to one file by a dedicated
// writer thread.
//
// Append is thread-safe and waits only while 10 events are queued. The writer
// thread alone formats and writes, one write per line, in queue order. The
// appender is owned by the library's tables and lives until the process ends
// unless Close (or CloseAll) ends it first.

#include "skrivel/logger.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace skrivel {

// A queue of log events with room for a fixed number; put waits while full.
class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity) : capacity_(capacity) {}

  // Appends the event, waiting while the queue is full. False, without
  // waiting any further, once the queue is closed: the event is dropped.
  bool put(LogEvent event);

  // The oldest event, waiting until there is one. After stop() it hands out
  // what is still queued and then nothing.
  std::optional<LogEvent> take();

  // No more events are taken in; blocked and later puts drop their event and
  // the taker ends once the queue is empty. Idempotent.
  void stop();

  // Test hooks: while held, take() waits even though events are queued
  // (stop() releases the hold); the number of puts waiting for room.
  void hold(bool held);
  std::size_t waitingPuts();

 private:
  const std::size_t capacity_;
  std::mutex mu_;  // guards everything below
  std::condition_variable notEmpty_;  // an event arrived, the hold lifted, or stop
  std::condition_variable notFull_;   // an event was taken, or stop
  std::deque<LogEvent> events_;
  bool stopped_ = false;
  bool held_ = false;
  std::size_t waitingPuts_ = 0;
};

class FileAppender : public LoggerAppender {
 public:
  explicit FileAppender(std::string path);
  ~FileAppender() override;  // Close()
  FileAppender(const FileAppender&) = delete;
  FileAppender& operator=(const FileAppender&) = delete;

  // Creates the missing directories (0755), opens the file for appending
  // (0644) and starts the writer thread. A file that cannot be opened gives
  // one warning on standard error; the appender then drops its lines.
  // Called once, before the appender is shared.
  void start();

  // Queues the event; waits only while 10 events are queued. After Close the
  // event is dropped at once.
  void Append(const LogEvent& logEvent) override;

  // Stops taking events, lets the writer write what is queued, joins it and
  // closes the file. Idempotent; thread-safe.
  void Close() override;

  // The configured appender name, or the file path when it has none.
  std::string GetName() override;
  void setName(std::string name) { name_ = std::move(name); }  // start-up only

  // Test hooks on the queue: hold the writer before it takes events; puts
  // waiting for room.
  void holdWriterForTesting(bool held) { lchan.hold(held); }
  std::size_t waitingAppendsForTesting() { return lchan.waitingPuts(); }
  bool hasFileForTesting() const { return file >= 0; }

  static constexpr std::size_t kQueueSize = 10;

  std::string filePath;
  EventQueue lchan{kQueueSize};
  int file = -1;  // opened by start(); owned and closed by the writer thread
  // Stopping lchan is the stop signal: the writer drains the queue and ends.
  void stopChan() { lchan.stop(); }

 private:
  void writerLoop(int fd);

  std::string name_;
  std::once_flag closeOnce_;
  std::thread writer_;
};

// The factory registered as "file": the path is the option "file" when it is
// text, else "default.log"; the appender is started before it is returned.
AppenderPtr makeFileAppender(const LogAppenderConfig& appenderConfig);

// The directory part of a path in cleaned form; "." when there is none.
std::string dirOf(const std::string& path);

}  // namespace skrivel
