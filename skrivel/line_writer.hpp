#pragma once
// skrivel line writer: the backlog of one output and the thread that drains it.
//
// A log call only appends its event to the backlog and returns; the writer
// thread alone renders and writes, one line at a time and in backlog order,
// so a stalled output (a full pipe, a hung disk) holds up that thread and no
// other. The backlog holds at most `backlogMax` bytes of events; past that,
// events are dropped and counted, and once the output takes a line again one
// line on standard error says how many were lost.
//
// Thread safety: every member may be called from any thread. Lifetime: the
// writer thread shares the backlog and the sink with the LineWriter, so a
// writer left stuck in a write at close outlives the object safely.

#include "skrivel/logger.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace skrivel {

// Where a LineWriter writes. Every member but the constructor runs on the
// writer thread only.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // The bytes for one event in the style its appender asked for; empty
  // writes nothing.
  virtual std::string render(const LogEvent& event, const LineStyle& style) = 0;
  // The descriptor to write to now; below 0 the line is lost.
  virtual int fd() = 0;
  // Asked for by LineWriter::reopen: between two lines.
  virtual void reopen() {}
  // The last call: the backlog is written out.
  virtual void finish() {}
  // Names the output in the dropped-lines notice ("standard output").
  virtual std::string describe() = 0;
};

using Deadline = std::chrono::steady_clock::time_point;

class LineWriter {
 public:
  // `backlogMax` bytes; 0 is no bound.
  LineWriter(std::unique_ptr<LineSink> sink, std::uint64_t backlogMax);
  ~LineWriter();  // close() with the usual wait
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Starts the writer thread; append() also starts it on first use.
  // Nothing happens once close() has begun.
  void start();

  // Adds the event to the backlog and returns without waiting. False when
  // the event was dropped: the backlog is full (the event is counted) or
  // the writer is closing (it is not).
  bool append(const LogEvent& event, LineStyle style = {});

  void setBacklogMax(std::uint64_t backlogMax);

  // Waits until every event appended before the call is written (true), or
  // until the deadline passes or the output takes nothing for kStallWait
  // (false).
  bool flush(Deadline deadline);

  // Has the sink reopen its output before the next line; returns at once.
  void reopen();

  // close() in two halves: beginClose takes no more events and lets the
  // writer write out the backlog; waitClosed waits for that until the
  // deadline, or until the output takes nothing for kStallWait. When it
  // gives up on a stalled output, the writer is left to finish on its own
  // if the output ever moves again, and false is returned. Both are
  // idempotent.
  void beginClose();
  bool waitClosed(Deadline deadline);
  bool close(Deadline deadline) {
    beginClose();
    return waitClosed(deadline);
  }

  // How long an orderly stop waits at most for a backlog to reach its
  // output, and how long it waits for an output that takes nothing at all.
  // flush and waitClosed give up after either.
  static constexpr std::chrono::milliseconds kCloseWait{3000};
  static constexpr std::chrono::milliseconds kStallWait{1000};

  // Test hooks: while held, the writer takes no events (beginClose lifts
  // the hold); events dropped and not yet reported.
  void holdForTesting(bool held);
  std::uint64_t droppedForTesting();

 private:
  struct Core;
  static void run(const std::shared_ptr<Core>& core);
  static void writeOut(Core& c, std::string& out);

  std::shared_ptr<Core> core_;
  std::mutex threadMu_;  // guards thread_ and closed_, and every change of started_
  std::thread thread_;
  std::atomic<bool> started_{false};
  bool closed_ = false;
};

// Writes all of s to fd, however many write(2) calls it takes; waits for
// room when the descriptor is non-blocking. Errors end the write silently.
void writeAll(int fd, std::string_view s);

}  // namespace skrivel
