#pragma once
// A table from short ids (up to 16 bytes) to a 32-bit value, kept in a flat
// array of fixed-size slots: open addressing with linear probing, and
// deletion by shifting the entries after a removed one back, so that no
// slot of the current array is ever marked deleted. It holds a great many
// entries that come and go in one block of memory (two while it resizes),
// allocated when the first entry comes and replaced only when the table
// doubles (more than 7/8 full) or halves (less than 1/8 full), never per
// entry: a long-lived set that turns over leaves no small blocks scattered
// among those of short-lived objects.
//
// It never stops to rehash. When it resizes, the old array stays beside the
// new one, and every later assign or erase moves a few of its entries over
// (up to kMovesPerChange entries, looking at up to kLooksPerChange slots),
// so that the old array is empty long before the new one must resize in
// turn; lookups look in both. An entry moved out of the old array, or
// erased from it, leaves a mark that keeps the runs after it whole (nothing
// is added to the old array). A new array is allocated zeroed (a free slot
// is all zeroes), a large one as fresh pages from the system, so that it is
// not cleared in one pass either; an old array that has emptied can be
// given back after the owner's lock (RetiredBlocks).
//
// Thread safety: none; the owner guards it.

#include "util/retired_blocks.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace util {

class FlatIdTable {
 public:
  static constexpr std::size_t kMaxKey = 16;
  static constexpr std::size_t kMovesPerChange = 4;
  static constexpr std::size_t kLooksPerChange = 64;

  FlatIdTable() = default;
  FlatIdTable(const FlatIdTable&) = delete;
  FlatIdTable& operator=(const FlatIdTable&) = delete;
  ~FlatIdTable();

  // Stores `value` under `key`, replacing the value already there; false
  // when the key is longer than kMaxKey (nothing is stored). An old array
  // that empties in a change is given back at once, or, with `retired`,
  // when that goes.
  bool assign(std::string_view key, std::uint32_t value, RetiredBlocks* retired = nullptr);
  // The value under `key`; none when it has none.
  std::optional<std::uint32_t> find(std::string_view key) const noexcept;
  // Removes `key`; false when it was not there.
  bool erase(std::string_view key, RetiredBlocks* retired = nullptr);

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cur_.capacity; }  // slots of the current array
  // Whether entries of an old array are still to be moved over (for tests).
  bool migrating() const noexcept { return old_.slots != nullptr; }
  // The slot of the current array `key` would be looked for first, for
  // tests that arrange collisions.
  std::size_t homeSlot(std::string_view key) const noexcept { return home(key, cur_.capacity); }
  // The same in an array of `capacity` slots (a power of two).
  static std::size_t homeSlot(std::string_view key, std::size_t capacity) noexcept { return home(key, capacity); }

 private:
  struct Slot {
    std::array<char, kMaxKey> key;
    std::uint8_t tag;  // kFree, kGone, or the key's length + 1
    std::uint32_t value;
  };
  struct Array {
    Slot* slots = nullptr;
    std::size_t capacity = 0;  // a power of two, or 0 before the first entry
  };
  static constexpr std::uint8_t kFree = 0;
  // Of the old array only: the entry was moved over or erased.
  static constexpr std::uint8_t kGone = 0xff;
  static constexpr std::size_t kFirstCapacity = 16;

  static std::size_t home(std::string_view key, std::size_t capacity) noexcept;
  static bool holds(const Slot& s, std::string_view key) noexcept;
  // The slot of `a` holding `key`, or the free slot that ends its run; the
  // array has a free slot.
  static std::size_t probe(const Array& a, std::string_view key) noexcept;
  // The old array's live slot holding `key`; none when it has none.
  Slot* inOld(std::string_view key) const noexcept;
  static Array allocate(std::size_t capacity);
  static void release(Array& a, RetiredBlocks* retired = nullptr) noexcept;
  static void releaseBlock(void* block, std::size_t bytes) noexcept;
  // Erases from the current array the entry in slot `hole`.
  void eraseAt(std::size_t hole) noexcept;
  // Moves a few entries of the old array over (all of them with `all`).
  void migrate(RetiredBlocks* retired, bool all = false);
  void resize(std::size_t capacity, RetiredBlocks* retired);

  Array cur_;
  Array old_;                // none unless migrating
  std::size_t next_ = 0;     // the old array's next slot to move
  std::size_t oldLive_ = 0;  // entries left in the old array
  std::size_t size_ = 0;     // entries in both
};

}  // namespace util
