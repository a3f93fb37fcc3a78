#include "util/flat_id_table.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

namespace util {

namespace {
// Arrays from this size come straight from the system as untouched zero
// pages, and go back to it when freed: a heap block handed out again would
// be cleared byte by byte.
constexpr std::size_t kMapFrom = std::size_t{1} << 20;
}  // namespace

FlatIdTable::~FlatIdTable() {
  release(old_);
  release(cur_);
}

std::size_t FlatIdTable::home(std::string_view key, std::size_t capacity) noexcept {
  if (capacity == 0) return 0;
  return std::hash<std::string_view>{}(key) & (capacity - 1);
}

bool FlatIdTable::holds(const Slot& s, std::string_view key) noexcept {
  return s.tag == key.size() + 1 && std::memcmp(s.key.data(), key.data(), key.size()) == 0;
}

std::size_t FlatIdTable::probe(const Array& a, std::string_view key) noexcept {
  const std::size_t mask = a.capacity - 1;
  std::size_t i = home(key, a.capacity);
  while (a.slots[i].tag != kFree && !holds(a.slots[i], key)) i = (i + 1) & mask;
  return i;
}

FlatIdTable::Slot* FlatIdTable::inOld(std::string_view key) const noexcept {
  if (old_.slots == nullptr) return nullptr;
  Slot& s = old_.slots[probe(old_, key)];
  return s.tag == kFree ? nullptr : &s;
}

FlatIdTable::Array FlatIdTable::allocate(std::size_t capacity) {
  const std::size_t bytes = capacity * sizeof(Slot);
  void* p = nullptr;
  if (bytes >= kMapFrom) {
    p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
  } else {
    p = std::calloc(capacity, sizeof(Slot));
    if (p == nullptr) throw std::bad_alloc();
  }
  // Slot is trivial: zeroed memory holds free slots.
  return Array{static_cast<Slot*>(p), capacity};
}

void FlatIdTable::releaseBlock(void* block, std::size_t bytes) noexcept {
  if (bytes >= kMapFrom) {
    ::munmap(block, bytes);
  } else {
    std::free(block);  // NOLINT(cppcoreguidelines-no-malloc): it came from calloc
  }
}

void FlatIdTable::release(Array& a, RetiredBlocks* retired) noexcept {
  if (a.slots == nullptr) return;
  if (retired != nullptr) {
    retired->add(a.slots, a.capacity * sizeof(Slot), &releaseBlock);
  } else {
    releaseBlock(a.slots, a.capacity * sizeof(Slot));
  }
  a = Array{};
}

void FlatIdTable::migrate(RetiredBlocks* retired, bool all) {
  std::size_t moved = 0;
  for (std::size_t looked = 0;
       old_.slots != nullptr && next_ < old_.capacity && (all || (moved < kMovesPerChange && looked < kLooksPerChange));
       ++looked, ++next_) {
    Slot& s = old_.slots[next_];
    if (s.tag == kFree || s.tag == kGone) continue;
    const std::string_view k(s.key.data(), s.tag - 1U);
    cur_.slots[probe(cur_, k)] = s;  // not there: a key lives in one array
    s.tag = kGone;
    --oldLive_;
    ++moved;
  }
  if (old_.slots != nullptr && (next_ == old_.capacity || oldLive_ == 0)) release(old_, retired);
}

void FlatIdTable::resize(std::size_t capacity, RetiredBlocks* retired) {
  migrate(retired, true);  // never still migrating (the old array empties long before), but should it be
  old_ = cur_;
  cur_ = Array{};
  try {
    cur_ = allocate(capacity);
  } catch (...) {
    cur_ = old_;
    old_ = Array{};
    throw;
  }
  next_ = 0;
  oldLive_ = size_;
  migrate(retired);
}

bool FlatIdTable::assign(std::string_view key, std::uint32_t value, RetiredBlocks* retired) {
  if (key.size() > kMaxKey) return false;
  if (cur_.capacity == 0) {
    cur_ = allocate(kFirstCapacity);
  } else {
    migrate(retired);
  }
  // More than 7/8 full after this one: twice the slots.
  if ((size_ + 1) * 8 > cur_.capacity * 7) resize(cur_.capacity * 2, retired);
  // Still in the old array: it moves over now, with its new value.
  if (Slot* s = inOld(key)) {
    s->tag = kGone;
    --oldLive_;
    --size_;
    if (oldLive_ == 0) release(old_, retired);
  }
  Slot& s = cur_.slots[probe(cur_, key)];
  if (s.tag == kFree) {
    std::copy_n(key.data(), key.size(), s.key.data());
    s.tag = static_cast<std::uint8_t>(key.size() + 1);
    ++size_;
  }
  s.value = value;
  return true;
}

std::optional<std::uint32_t> FlatIdTable::find(std::string_view key) const noexcept {
  if (size_ == 0 || key.size() > kMaxKey) return std::nullopt;
  if (const Slot& s = cur_.slots[probe(cur_, key)]; s.tag != kFree) return s.value;
  if (const Slot* s = inOld(key)) return s->value;
  return std::nullopt;
}

void FlatIdTable::eraseAt(std::size_t hole) noexcept {
  const std::size_t mask = cur_.capacity - 1;
  // Each entry after the hole, up to the end of the run, moves into it
  // unless its own home lies after the hole (then it would no longer be
  // found from there).
  for (std::size_t j = (hole + 1) & mask; cur_.slots[j].tag != kFree; j = (j + 1) & mask) {
    const std::string_view k(cur_.slots[j].key.data(), cur_.slots[j].tag - 1U);
    const std::size_t h = home(k, cur_.capacity);
    if (((j - h) & mask) >= ((j - hole) & mask)) {
      cur_.slots[hole] = cur_.slots[j];
      hole = j;
    }
  }
  cur_.slots[hole].tag = kFree;
}

bool FlatIdTable::erase(std::string_view key, RetiredBlocks* retired) {
  if (size_ == 0 || key.size() > kMaxKey) return false;
  migrate(retired);
  if (const std::size_t i = probe(cur_, key); cur_.slots[i].tag != kFree) {
    eraseAt(i);
  } else if (Slot* s = inOld(key)) {
    s->tag = kGone;
    if (--oldLive_ == 0) release(old_, retired);
  } else {
    return false;
  }
  --size_;
  // Less than 1/8 full: half the slots (a quarter full then), down to the first size.
  if (cur_.capacity > kFirstCapacity && size_ * 8 < cur_.capacity) resize(cur_.capacity / 2, retired);
  return true;
}

}  // namespace util
