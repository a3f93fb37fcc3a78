#include "skrivel/line_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>
#include <utility>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace skrivel {

namespace {

// What an event holds on to while it waits: its values' text and the event
// itself. The values are shared with the caller, so this is an upper bound.
std::uint64_t costOf(const LogEvent& event) {
  std::uint64_t cost = sizeof(LogEvent) + event.Category.size();
  if (event.Data) {
    for (const auto& v : *event.Data) {
      cost += sizeof(Value);
      if (const auto* s = std::get_if<std::string>(&v.v)) cost += s->size();
    }
  }
  if (event.Fields) {
    for (const auto& f : *event.Fields) {
      cost += sizeof(Field) + f.key.size();
      if (const auto* s = std::get_if<std::string>(&f.value.v)) cost += s->size();
    }
  }
  return cost;
}

// What a pipe takes in one piece (PIPE_BUF).
constexpr std::size_t kPipeAtomic = 4096;

std::uint64_t boundOf(std::uint64_t backlogMax) {
  return backlogMax == 0 ? std::numeric_limits<std::uint64_t>::max() : backlogMax;
}

}  // namespace

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Someone made the descriptor non-blocking: wait for room, as a
        // blocking write would.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
        continue;
      }
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct LineWriter::Core {
  explicit Core(std::unique_ptr<LineSink> s, std::uint64_t backlogMax)
      : sink(std::move(s)), bound(boundOf(backlogMax)) {}

  struct Entry {
    LogEvent event;
    std::uint64_t cost;
    LineStyle style;
  };

  const std::unique_ptr<LineSink> sink;  // used by the writer thread only, or where none runs
  std::mutex mu;                         // guards everything below but the atomics
  std::condition_variable wake;          // an event, a reopen, the hold lifted, or closing
  std::condition_variable progress;      // an event written, or the writer finished
  std::deque<Entry> backlog;
  std::uint64_t bytes = 0;  // cost of the backlog, and of the batch being written
  std::uint64_t bound;
  std::uint64_t appended = 0;  // events ever accepted
  std::uint64_t written = 0;   // events ever taken and written (or lost to a failed write)
  int waiters = 0;             // threads waiting on `progress`
  bool writerIdle = false;     // the writer waits on `wake`
  bool closing = false;
  bool finished = false;
  bool reopenWanted = false;
  bool held = false;
  // Atomic, so the writer counts without the lock.
  std::atomic<std::uint64_t> dropped{0};   // events refused since the last notice
  std::atomic<std::uint64_t> bytesOut{0};  // bytes handed to the output, for waiters to see it move

  // Waits under `lock` until `done` holds (true), the deadline passes, or the
  // output has taken nothing for kStallWait while there is work (false): an
  // output that moves, however slowly, gets the whole wait.
  template <class Done>
  bool waitMoving(std::unique_lock<std::mutex>& lock, Deadline deadline, Done done) {
    ++waiters;
    std::uint64_t seen = bytesOut.load(std::memory_order_relaxed) + written;
    auto stallAt = std::chrono::steady_clock::now() + kStallWait;
    bool ok = false;
    while (!(ok = done())) {
      progress.wait_until(lock, std::min(deadline, stallAt));
      const auto now = std::chrono::steady_clock::now();
      if ((ok = done()) || now >= deadline) break;
      const std::uint64_t moved = bytesOut.load(std::memory_order_relaxed) + written;
      if (moved != seen) {
        seen = moved;
        stallAt = now + kStallWait;
      } else if (now >= stallAt) {
        break;
      }
    }
    --waiters;
    return ok;
  }
};

LineWriter::LineWriter(std::unique_ptr<LineSink> sink, std::uint64_t backlogMax)
    : core_(std::make_shared<Core>(std::move(sink), backlogMax)) {}

LineWriter::~LineWriter() { close(std::chrono::steady_clock::now() + kCloseWait); }

void LineWriter::start() {
  std::lock_guard lock(threadMu_);
  if (started_.load(std::memory_order_relaxed) || closed_) return;
  started_.store(true, std::memory_order_release);
  thread_ = std::thread([core = core_] { run(core); });
}

void LineWriter::run(const std::shared_ptr<Core>& core) {
  // Signals go to the threads that handle them, never to one that may sit
  // in a write for as long as its output stalls.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  Core& c = *core;
  std::deque<Core::Entry> batch;
  std::string out;
  std::unique_lock lock(c.mu);
  while (true) {
    c.writerIdle = true;
    c.wake.wait(lock, [&] { return c.reopenWanted || c.closing || (!c.held && !c.backlog.empty()); });
    c.writerIdle = false;
    if (c.reopenWanted) {
      c.reopenWanted = false;
      lock.unlock();
      c.sink->reopen();
      lock.lock();
      continue;
    }
    if (c.backlog.empty()) break;  // closing, and everything is written
    if (c.held) continue;
    // Everything waiting goes in one take; it stays counted in `bytes`
    // until written, so the bound covers it too.
    batch.swap(c.backlog);
    lock.unlock();

    std::uint64_t cost = 0;
    for (auto& entry : batch) {
      std::string line = c.sink->render(entry.event, entry.style);
      cost += entry.cost;
      entry = {};
      // Lines go out together up to what a pipe takes in one piece, so a
      // write still holds whole lines; a longer line goes alone.
      if (!out.empty() && out.size() + line.size() > kPipeAtomic) writeOut(c, out);
      out += line;
      if (out.size() >= kPipeAtomic) writeOut(c, out);
    }
    if (!out.empty()) writeOut(c, out);
    const std::uint64_t taken = batch.size();
    batch.clear();

    lock.lock();
    c.bytes -= cost;
    c.written += taken;
    if (c.waiters > 0) c.progress.notify_all();
  }
  lock.unlock();
  c.sink->finish();
  lock.lock();
  c.finished = true;
  c.progress.notify_all();
}

void LineWriter::writeOut(Core& c, std::string& out) {
  const int fd = c.sink->fd();
  if (fd >= 0) writeAll(fd, out);
  c.bytesOut.fetch_add(out.size(), std::memory_order_relaxed);
  out.clear();
  const std::uint64_t lost = c.dropped.exchange(0, std::memory_order_relaxed);
  if (lost > 0) {
    // The output took lines again: say once how many were lost meanwhile.
    writeAll(2, "skrivel: " + std::to_string(lost) + " log line" + (lost == 1 ? "" : "s") + " to " +
                    c.sink->describe() + " dropped: the backlog was full while the output did not keep up\n");
  }
}

bool LineWriter::append(const LogEvent& event, LineStyle style) {
  if (!started_.load(std::memory_order_acquire)) start();
  Core& c = *core_;
  const std::uint64_t cost = costOf(event);
  bool wake;
  {
    std::lock_guard lock(c.mu);
    if (c.closing) return false;
    // An empty backlog always takes the event: only a backlog drops.
    if (c.bytes > 0 && cost > c.bound - std::min(c.bound, c.bytes)) {
      c.dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    c.backlog.push_back({event, cost, style});
    c.bytes += cost;
    ++c.appended;
    wake = c.writerIdle;
  }
  if (wake) c.wake.notify_one();
  return true;
}

void LineWriter::setBacklogMax(std::uint64_t backlogMax) {
  std::lock_guard lock(core_->mu);
  core_->bound = boundOf(backlogMax);
}

bool LineWriter::flush(Deadline deadline) {
  Core& c = *core_;
  std::unique_lock lock(c.mu);
  const std::uint64_t target = c.appended;
  return c.waitMoving(lock, deadline, [&] { return c.written >= target || c.finished; });
}

void LineWriter::reopen() {
  {
    std::lock_guard lock(core_->mu);
    core_->reopenWanted = true;
  }
  core_->wake.notify_all();
}

void LineWriter::beginClose() {
  bool startedThread;
  {
    std::lock_guard lock(threadMu_);
    closed_ = true;
    startedThread = started_.load(std::memory_order_relaxed);
  }
  Core& c = *core_;
  {
    std::lock_guard lock(c.mu);
    c.closing = true;
    c.held = false;
  }
  c.wake.notify_all();
  if (!startedThread) {
    // No thread ever ran, so nothing is queued: release the output here.
    std::unique_lock lock(c.mu);
    if (!c.finished) {
      c.finished = true;
      lock.unlock();
      c.sink->finish();
    }
  }
}

bool LineWriter::waitClosed(Deadline deadline) {
  Core& c = *core_;
  bool done;
  {
    std::unique_lock lock(c.mu);
    done = c.waitMoving(lock, deadline, [&] { return c.finished; });
  }
  std::lock_guard lock(threadMu_);
  if (thread_.joinable()) {
    if (done)
      thread_.join();
    else
      thread_.detach();  // it holds the core; it ends if the output ever moves again
  }
  return done;
}

void LineWriter::holdForTesting(bool held) {
  {
    std::lock_guard lock(core_->mu);
    core_->held = held;
  }
  core_->wake.notify_all();
}

std::uint64_t LineWriter::droppedForTesting() { return core_->dropped.load(std::memory_order_relaxed); }

}  // namespace skrivel
