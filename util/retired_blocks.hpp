#pragma once
// Blocks of memory a structure has let go of while its owner held a lock,
// given back when this goes, after the lock: giving a large block back to
// the system takes time in proportion to the pages it has touched (a few
// milliseconds for tens of megabytes), which no other holder of the lock
// should wait for. Declare it before the lock so that it goes after it.
//
// Thread safety: none; one caller's.

#include <cstddef>
#include <new>
#include <vector>

namespace util {

class RetiredBlocks {
 public:
  using Release = void (*)(void* block, std::size_t bytes) noexcept;

  RetiredBlocks() = default;
  RetiredBlocks(const RetiredBlocks&) = delete;
  RetiredBlocks& operator=(const RetiredBlocks&) = delete;
  ~RetiredBlocks() {
    for (const Block& b : blocks_) b.release(b.block, b.bytes);
  }

  // Keeps `block` to be released with `release` when this goes; released
  // at once should there be no memory to keep it.
  void add(void* block, std::size_t bytes, Release release) noexcept {
    try {
      blocks_.push_back(Block{block, bytes, release});
    } catch (const std::bad_alloc&) {
      release(block, bytes);
    }
  }
  std::size_t size() const noexcept { return blocks_.size(); }

 private:
  struct Block {
    void* block;
    std::size_t bytes;
    Release release;
  };
  std::vector<Block> blocks_;
};

}  // namespace util
