#include "util/heap_trimmer.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace util {

std::size_t ReadResidentBytes() {
  std::size_t bytes = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    unsigned long size = 0, resident = 0;
    if (std::fscanf(statm, "%lu %lu", &size, &resident) == 2)
      bytes = static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::fclose(statm);
  }
  return bytes;
}

HeapFigures ReadHeapFigures() {
  HeapFigures f;
  f.residentBytes = ReadResidentBytes();
  struct mallinfo2 info = ::mallinfo2();
  f.inUseBytes = info.uordblks + info.hblkhd;
  return f;
}

bool TrimSchedule::wantsLook(std::size_t residentBytes) {
  bool growing = looked_ && residentBytes > lastRound_ + slack_;
  lastRound_ = residentBytes;
  if (growing) {
    // A burst under way: nothing can be given back yet; look again as soon
    // as it stops growing.
    interval_ = due_ = 1;
    return false;
  }
  if (!looked_ || residentBytes > lookResident_ + slack_) return true;  // grown since the last look
  return --due_ == 0;
}

bool TrimSchedule::shouldTrim(const HeapFigures& now) {
  // Quiet: the heap's use has not grown by more than the slack since the
  // last look, so a burst is not under way.
  bool quiet = looked_ && now.inUseBytes <= lastInUse_ + slack_;
  bool excess = now.residentBytes > now.inUseBytes + floor_ + slack_;
  looked_ = true;
  lastInUse_ = now.inUseBytes;
  lookResident_ = now.residentBytes;
  // A heap that moves is read again next period; one that stays, ever more
  // seldom.
  interval_ = quiet && !excess ? std::min(interval_ * 2, kLongestInterval) : 1;
  due_ = interval_;
  return quiet && excess;
}

void TrimSchedule::trimmed(const HeapFigures& after) {
  floor_ = after.residentBytes > after.inUseBytes ? after.residentBytes - after.inUseBytes : 0;
  lookResident_ = lastRound_ = after.residentBytes;
  lastInUse_ = after.inUseBytes;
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
  TrimSchedule schedule(options_.slackBytes);
  if (schedule.wantsLook(ReadResidentBytes())) schedule.shouldTrim(ReadHeapFigures());
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, options_.period, [this] { return stopping_; })) {
    lock.unlock();
    bool trimmed = false;
    if (schedule.wantsLook(ReadResidentBytes()) && schedule.shouldTrim(ReadHeapFigures())) {
      TrimHeap();
      trimmed = true;
      schedule.trimmed(ReadHeapFigures());
    }
    lock.lock();
    if (trimmed) ++trims_;
  }
}

}  // namespace util
