#pragma once
// The order in which the registry lists its sessions or pipes: each entry
// gets the next number when it is registered, and a listing goes on from the
// number it stopped at. So a page never repeats or skips an entry that
// stayed registered, however many come and go meanwhile, and finding where a
// page starts is a binary search, not a sort.
//
// The entries live in one block, in the order of their numbers; one that
// leaves is marked, and the marked ones are taken out when they are half.
// Thread safety: none; the registry calls it under its lock.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace server {

template <class T>
class ListOrder {
 public:
  // Appends `item`; returns its number (never 0).
  std::uint64_t add(T* item, std::uint8_t tag = 0) {
    entries_.push_back(Entry{++last_, item, tag});
    return last_;
  }

  // Takes out the entry numbered `seq`, if it is still there.
  void remove(std::uint64_t seq) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), seq,
                               [](const Entry& e, std::uint64_t s) { return e.seq < s; });
    if (it == entries_.end() || it->seq != seq || it->item == nullptr) return;
    it->item = nullptr;
    if (++removed_ * 2 > entries_.size() && removed_ >= kCompactFrom) compact();
  }

  // Where a walk stopped: the number of the last entry it looked at (the
  // cursor of the next walk), and whether no entry is left after it.
  struct Stop {
    std::uint64_t last = 0;
    bool end = true;
  };
  // Calls visit(item, tag, seq) for the entries numbered above `after`, in
  // order, until it returns false (that entry counts as looked at) or
  // `budget` entries have been looked at.
  template <class Visit>
  Stop walk(std::uint64_t after, std::size_t budget, Visit&& visit) const {
    Stop stop{after, true};
    auto it = std::upper_bound(entries_.begin(), entries_.end(), after,
                               [](std::uint64_t s, const Entry& e) { return s < e.seq; });
    for (; it != entries_.end() && budget > 0; ++it, --budget) {
      stop.last = it->seq;
      if (it->item != nullptr && !visit(*it->item, it->tag, it->seq)) {
        ++it;
        break;
      }
    }
    stop.end = it == entries_.end();
    return stop;
  }

  std::size_t size() const noexcept { return entries_.size() - removed_; }

 private:
  static constexpr std::size_t kCompactFrom = 64;
  struct Entry {
    std::uint64_t seq;
    T* item;  // none: taken out
    std::uint8_t tag;
  };

  void compact() {
    std::erase_if(entries_, [](const Entry& e) { return e.item == nullptr; });
    removed_ = 0;
    if (entries_.capacity() > 1024 && entries_.capacity() > 4 * entries_.size()) entries_.shrink_to_fit();
  }

  std::vector<Entry> entries_;
  std::size_t removed_ = 0;
  std::uint64_t last_ = 0;
};

}  // namespace server
