#pragma once
// A table from short ids (up to 16 bytes) to a 32-bit value, kept in one
// flat array of fixed-size slots: open addressing with linear probing, and
// deletion by shifting the entries after a removed one back, so that no
// slot is ever marked deleted. It holds a great many entries that come and
// go in one block of memory, allocated when the first entry comes and
// reallocated only when the table doubles (more than 7/8 full) or halves
// (less than 1/8 full), never per entry: a long-lived set that turns over
// leaves no small blocks scattered among those of short-lived objects.
//
// Thread safety: none; the owner guards it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace util {

class FlatIdTable {
 public:
  static constexpr std::size_t kMaxKey = 16;

  FlatIdTable() = default;
  FlatIdTable(const FlatIdTable&) = delete;
  FlatIdTable& operator=(const FlatIdTable&) = delete;

  // Stores `value` under `key`, replacing the value already there; false
  // when the key is longer than kMaxKey (nothing is stored).
  bool assign(std::string_view key, std::uint32_t value);
  // The value under `key`; none when it has none.
  std::optional<std::uint32_t> find(std::string_view key) const noexcept;
  // Removes `key`; false when it was not there.
  bool erase(std::string_view key);

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }  // slots
  // The slot `key` would be looked for first, for tests that arrange
  // collisions.
  std::size_t homeSlot(std::string_view key) const noexcept { return home(key, capacity_); }

 private:
  struct Slot {
    std::array<char, kMaxKey> key;
    std::uint8_t length;  // kEmpty: the slot is free
    std::uint32_t value;
  };
  static constexpr std::uint8_t kEmpty = 0xff;
  static constexpr std::size_t kFirstCapacity = 16;

  static std::size_t home(std::string_view key, std::size_t capacity) noexcept;
  static bool holds(const Slot& s, std::string_view key) noexcept;
  // The slot holding `key`, or the free slot that ends its run; the table
  // has a free slot.
  std::size_t probe(std::string_view key) const noexcept;
  void rehash(std::size_t capacity);

  std::unique_ptr<Slot[]> slots_;
  std::size_t capacity_ = 0;  // a power of two, or 0 before the first entry
  std::size_t size_ = 0;
};

}  // namespace util
