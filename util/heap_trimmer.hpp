#pragma once
// Gives memory that the heap keeps after a burst back to the system. The
// allocator holds on to what was freed (in every thread's arena) for reuse,
// so after a flood of connections the resident size stays at its peak long
// after they are gone. A background thread looks once a period at how much
// resident memory exceeds what the heap has in use; once that excess passes
// a bound while the heap no longer grows (the burst is over), the free
// pages are returned.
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

// The figures now; zeros where the platform gives none.
HeapFigures ReadHeapFigures();

// Returns free heap pages to the system now.
void TrimHeap();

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
