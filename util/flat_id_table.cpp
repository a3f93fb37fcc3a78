#include "util/flat_id_table.hpp"

#include <algorithm>
#include <functional>

namespace util {

std::size_t FlatIdTable::home(std::string_view key, std::size_t capacity) noexcept {
  if (capacity == 0) return 0;
  return std::hash<std::string_view>{}(key) & (capacity - 1);
}

bool FlatIdTable::holds(const Slot& s, std::string_view key) noexcept {
  return s.length == key.size() && std::string_view(s.key.data(), s.length) == key;
}

std::size_t FlatIdTable::probe(std::string_view key) const noexcept {
  const std::size_t mask = capacity_ - 1;
  std::size_t i = home(key, capacity_);
  while (slots_[i].length != kEmpty && !holds(slots_[i], key)) i = (i + 1) & mask;
  return i;
}

bool FlatIdTable::assign(std::string_view key, std::uint32_t value) {
  if (key.size() > kMaxKey) return false;
  // More than 7/8 full after this one: twice the slots first.
  if (capacity_ == 0 || (size_ + 1) * 8 > capacity_ * 7) rehash(capacity_ == 0 ? kFirstCapacity : capacity_ * 2);
  Slot& s = slots_[probe(key)];
  if (s.length == kEmpty) {
    std::copy_n(key.data(), key.size(), s.key.data());
    s.length = static_cast<std::uint8_t>(key.size());
    ++size_;
  }
  s.value = value;
  return true;
}

std::optional<std::uint32_t> FlatIdTable::find(std::string_view key) const noexcept {
  if (size_ == 0 || key.size() > kMaxKey) return std::nullopt;
  const Slot& s = slots_[probe(key)];
  if (s.length == kEmpty) return std::nullopt;
  return s.value;
}

bool FlatIdTable::erase(std::string_view key) {
  if (size_ == 0 || key.size() > kMaxKey) return false;
  const std::size_t mask = capacity_ - 1;
  std::size_t hole = probe(key);
  if (slots_[hole].length == kEmpty) return false;
  // Each entry after the hole, up to the end of the run, moves into it
  // unless its own home lies after the hole (then it would no longer be
  // found from there).
  for (std::size_t j = (hole + 1) & mask; slots_[j].length != kEmpty; j = (j + 1) & mask) {
    const std::string_view k(slots_[j].key.data(), slots_[j].length);
    const std::size_t h = home(k, capacity_);
    if (((j - h) & mask) >= ((j - hole) & mask)) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole].length = kEmpty;
  --size_;
  // Less than 1/8 full: half the slots (a quarter full then), down to the first size.
  if (capacity_ > kFirstCapacity && size_ * 8 < capacity_) rehash(capacity_ / 2);
  return true;
}

void FlatIdTable::rehash(std::size_t capacity) {
  auto old = std::move(slots_);
  const std::size_t oldCapacity = capacity_;
  slots_ = std::make_unique<Slot[]>(capacity);
  capacity_ = capacity;
  for (std::size_t i = 0; i < capacity; ++i) slots_[i].length = kEmpty;
  for (std::size_t i = 0; i < oldCapacity; ++i) {
    if (old[i].length != kEmpty) {
      slots_[probe(std::string_view(old[i].key.data(), old[i].length))] = old[i];
    }
  }
}

}  // namespace util
