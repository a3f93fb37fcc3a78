#include "util/heap_trimmer.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace util {

HeapFigures ReadHeapFigures() {
  HeapFigures f;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    unsigned long size = 0, resident = 0;
    if (std::fscanf(statm, "%lu %lu", &size, &resident) == 2)
      f.residentBytes = static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::fclose(statm);
  }
  struct mallinfo2 info = ::mallinfo2();
  f.inUseBytes = info.uordblks + info.hblkhd;
  return f;
}

void TrimHeap() { ::malloc_trim(0); }

bool HeapTrimmer::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return true;
  stopping_ = false;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;  // no thread to spare: memory is simply not trimmed
  }
  return true;
}

void HeapTrimmer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t HeapTrimmer::trims() const {
  std::lock_guard lock(mutex_);
  return trims_;
}

void HeapTrimmer::run() {
  std::size_t lastInUse = ReadHeapFigures().inUseBytes;
  // Resident memory that is not the heap's (code, stacks, the allocator's
  // own books) and that trimming does not bring down: what remained beyond
  // the heap's use after the last trim.
  std::size_t floor = 0;
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, options_.period, [this] { return stopping_; })) {
    lock.unlock();
    HeapFigures f = ReadHeapFigures();
    // Quiet: the heap's use has not grown by more than the slack since the
    // last look, so a burst is not under way.
    bool quiet = f.inUseBytes <= lastInUse + options_.slackBytes;
    bool excess = f.residentBytes > f.inUseBytes + floor + options_.slackBytes;
    lastInUse = f.inUseBytes;
    bool trimmed = false;
    if (quiet && excess) {
      TrimHeap();
      trimmed = true;
      HeapFigures after = ReadHeapFigures();
      floor = after.residentBytes > after.inUseBytes ? after.residentBytes - after.inUseBytes : 0;
    }
    lock.lock();
    if (trimmed) ++trims_;
  }
}

}  // namespace util
