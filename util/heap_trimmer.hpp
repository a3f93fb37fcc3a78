#pragma once
// Gives memory that the heap keeps after a burst back to the system. The
// allocator holds on to what was freed (in every thread's arena) for reuse,
// so after a flood of connections the resident size stays at its peak long
// after they are gone. A background thread reads the resident size once a
// period and, now and then, how much the heap has in use; once resident
// memory exceeds that use by a bound while the heap no longer grows (the
// burst is over), the free pages are returned.
//
// Reading the heap's use walks every arena under its lock (20 ms on a heap
// of a few hundred MiB), and a thread that allocates from that arena waits
// meanwhile, so the use is read only when it may have changed: each period
// while resident memory moves, ever more seldom (up to once every 32 periods)
// while it stays.
//
// Thread safety: start and stop from one thread; the trimmer's own thread
// touches nothing else. It never runs on an I/O thread: trimming walks every
// arena and may take milliseconds on a large heap.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace util {

struct HeapFigures {
  std::size_t residentBytes = 0;  // the process's resident set
  std::size_t inUseBytes = 0;     // handed out by the allocator, mapped blocks included
};

// The figures now; zeros where the platform gives none. `ReadResidentBytes`
// is cheap; the heap's use is not (see above).
HeapFigures ReadHeapFigures();
std::size_t ReadResidentBytes();

// Returns free heap pages to the system now.
void TrimHeap();

// When to read the heap's use and when to trim, given the figures of each
// period; the trimmer's thread asks it, tests drive it with made-up figures.
class TrimSchedule {
 public:
  static constexpr unsigned kLongestInterval = 32;  // periods between reads of a heap that stays

  explicit TrimSchedule(std::size_t slackBytes) : slack_(slackBytes) {}

  // Once a period, with the resident size: whether to read the heap's use now.
  bool wantsLook(std::size_t residentBytes);
  // After a look: whether to trim now.
  bool shouldTrim(const HeapFigures& now);
  // After a trim, with the figures it left.
  void trimmed(const HeapFigures& after);

 private:
  std::size_t slack_;
  std::size_t lastRound_ = 0;     // resident size at the previous period
  std::size_t lookResident_ = 0;  // resident size at the last look
  std::size_t lastInUse_ = 0;     // the heap's use at the last look
  bool looked_ = false;
  // Resident memory that is not the heap's (code, stacks, the allocator's
  // own books) and that trimming does not bring down: what remained beyond
  // the heap's use after the last trim.
  std::size_t floor_ = 0;
  unsigned interval_ = 1;  // periods from one look to the next
  unsigned due_ = 1;       // periods until the next look
};

class HeapTrimmer {
 public:
  struct Options {
    std::chrono::milliseconds period{1000};
    std::size_t slackBytes = std::size_t{32} * 1024 * 1024;  // resident memory beyond the heap's use that is left alone
  };

  HeapTrimmer() : HeapTrimmer(Options{}) {}
  explicit HeapTrimmer(Options options) : options_(options) {}
  ~HeapTrimmer() { stop(); }
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  // Starts the background thread; false when no thread could be made.
  bool start();
  void stop();
  std::uint64_t trims() const;  // how often memory was given back

 private:
  void run();

  Options options_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::uint64_t trims_ = 0;
};

}  // namespace util
