#pragma once
// A hash map that never stops to rehash. A std::unordered_map that outgrows
// its buckets moves every entry at once, under whatever lock guards it: at a
// million entries that is hundreds of milliseconds in one insert. This one
// splits its entries by hash over kParts parts, and each part keeps two
// maps: when the current one is full (or has lost three quarters of what it
// was sized for) it becomes the old one, a new one is sized for twice what
// the part holds, and every later insert or erase in that part moves a few
// entries from the old to the new, so that the old is empty long before the
// new is full. The entries are moved as nodes: no entry is copied or
// allocated again, and a key that views its own entry stays valid. What is
// left to do at once is to allocate and clear the new buckets, for a
// kParts-th of the entries, and the parts reach that point at different
// inserts.
//
// Lookups look in both maps of the key's part; iteration visits the parts
// in turn, each's new map, then its old. Any insert or erase may move
// entries between the two, so it invalidates every iterator (as a rehash
// would); references to entries stay valid.
//
// Thread safety: none; the owner guards it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace util {

template <class Key, class Value, class Hash = std::hash<Key>, class Equal = std::equal_to<Key>>
class IncrementalMap {
  using Map = std::unordered_map<Key, Value, Hash, Equal>;

 public:
  using value_type = typename Map::value_type;
  using size_type = std::size_t;

  static constexpr std::size_t kParts = 16;
  // Entries that each insert or erase in a part moves while its old map
  // drains: with more than one, the old is empty before the new one (sized
  // for twice both) fills.
  static constexpr size_type kMovesPerChange = 4;
  // The smallest size a part's map is made for; one made for fewer does not shrink.
  static constexpr size_type kMinCapacity = 16;

 private:
  struct Part {
    Map cur;
    Map old;
    size_type capacity = 0;  // cur holds up to this many without a rehash
  };
  using Parts = std::array<Part, kParts>;

 public:
  template <bool Const>
  class Iter {
    using PartsPtr = std::conditional_t<Const, const Parts*, Parts*>;
    using Inner = std::conditional_t<Const, typename Map::const_iterator, typename Map::iterator>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = typename Map::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    Iter() = default;
    // A const iterator from any.
    template <bool C = Const, class = std::enable_if_t<C>>
    Iter(const Iter<false>& o) : parts_(o.parts_), part_(o.part_), inOld_(o.inOld_), it_(o.it_) {}  // NOLINT

    reference operator*() const { return *it_; }
    pointer operator->() const { return &*it_; }
    Iter& operator++() {
      ++it_;
      settle();
      return *this;
    }
    Iter operator++(int) {
      Iter was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const Iter& a, const Iter& b) {
      return a.part_ == b.part_ && a.inOld_ == b.inOld_ && a.it_ == b.it_;
    }

   private:
    friend class IncrementalMap;
    template <bool>
    friend class Iter;
    Iter(PartsPtr parts, std::size_t part, bool inOld, Inner it) : parts_(parts), part_(part), inOld_(inOld), it_(it) {}
    // From the end of a map on to the next entry, or to the end of the last part's old map.
    void settle() {
      for (;;) {
        auto& p = (*parts_)[part_];
        if (!inOld_) {
          if (it_ != p.cur.end()) return;
          inOld_ = true;
          it_ = p.old.begin();
          continue;
        }
        if (it_ != p.old.end() || part_ + 1 == kParts) return;
        ++part_;
        inOld_ = false;
        it_ = (*parts_)[part_].cur.begin();
      }
    }

    PartsPtr parts_ = nullptr;
    std::size_t part_ = kParts - 1;
    bool inOld_ = true;
    Inner it_{};
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  IncrementalMap() = default;
  IncrementalMap(const IncrementalMap&) = delete;
  IncrementalMap& operator=(const IncrementalMap&) = delete;

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Whether the part of `key` still drains an old map, and what its current
  // map is sized for (for tests).
  template <class K>
  bool draining(const K& key) const noexcept {
    return !parts_[partOf(key)].old.empty();
  }
  template <class K>
  size_type capacity(const K& key) const noexcept {
    return parts_[partOf(key)].capacity;
  }

  iterator begin() { return settled(iterator(&parts_, 0, false, parts_[0].cur.begin())); }
  iterator end() { return iterator(&parts_, kParts - 1, true, parts_[kParts - 1].old.end()); }
  const_iterator begin() const { return settled(const_iterator(&parts_, 0, false, parts_[0].cur.begin())); }
  const_iterator end() const { return const_iterator(&parts_, kParts - 1, true, parts_[kParts - 1].old.end()); }

  template <class K>
  iterator find(const K& key) {
    const std::size_t i = partOf(key);
    auto& p = parts_[i];
    if (auto it = p.cur.find(key); it != p.cur.end()) return iterator(&parts_, i, false, it);
    if (auto it = p.old.find(key); it != p.old.end()) return iterator(&parts_, i, true, it);
    return end();
  }
  template <class K>
  const_iterator find(const K& key) const {
    const std::size_t i = partOf(key);
    const auto& p = parts_[i];
    if (auto it = p.cur.find(key); it != p.cur.end()) return const_iterator(&parts_, i, false, it);
    if (auto it = p.old.find(key); it != p.old.end()) return const_iterator(&parts_, i, true, it);
    return end();
  }
  template <class K>
  bool contains(const K& key) const {
    const auto& p = parts_[partOf(key)];
    return p.cur.contains(key) || p.old.contains(key);
  }

  // Inserts unless the key is there; as std::unordered_map::try_emplace.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const Key& key, Args&&... args) {
    if (auto it = find(key); it != end()) return {it, false};
    const std::size_t i = partOf(key);
    auto& p = parts_[i];
    makeRoom(p);
    auto [it, inserted] = p.cur.try_emplace(key, std::forward<Args>(args)...);
    ++size_;
    return {iterator(&parts_, i, false, it), inserted};
  }
  // The value under `key`, made when there is none.
  Value& operator[](const Key& key) { return try_emplace(key).first->second; }

  // Erases the entry `it` points at.
  void erase(const_iterator it) {
    auto& p = parts_[it.part_];
    if (it.inOld_) {
      p.old.erase(it.it_);
    } else {
      p.cur.erase(it.it_);
    }
    --size_;
    moveSome(p);
    if (p.old.empty() && p.capacity > kMinCapacity && 4 * p.cur.size() < p.capacity) resize(p, 2 * p.cur.size());
  }
  void erase(iterator it) { erase(const_iterator(it)); }
  template <class K>
  size_type erase(const K& key) {
    auto it = find(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }

 private:
  template <class K>
  static std::size_t partOf(const K& key) noexcept {
    // The top bits of a mixed hash: the maps' buckets use the low ones.
    const auto h = static_cast<std::uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(h >> 60) % kParts;
  }
  template <class It>
  static It settled(It it) {
    it.settle();
    return it;
  }

  // Before an insert into the part's current map: moves a few entries over,
  // or, when it is full, starts draining it into a new one.
  void makeRoom(Part& p) {
    if (p.cur.size() < p.capacity) {
      moveSome(p);
      return;
    }
    // Never while an old map drains (it is empty before the new one fills),
    // but should it be: move what is left first.
    while (!p.old.empty()) moveOne(p);
    resize(p, 2 * (p.cur.size() + 1));
  }

  // The part's current map becomes its old one; a new one is sized for `n`.
  static void resize(Part& p, size_type n) {
    p.old.swap(p.cur);
    Map fresh;
    p.capacity = n < kMinCapacity ? kMinCapacity : n;
    fresh.reserve(p.capacity);  // inserting up to this many entries does not rehash
    p.cur.swap(fresh);
    moveSome(p);
  }

  static void moveSome(Part& p) {
    for (size_type i = 0; i < kMovesPerChange && !p.old.empty(); ++i) moveOne(p);
    if (p.old.empty() && p.old.bucket_count() > 1) p.old = Map();  // its buckets go
  }
  static void moveOne(Part& p) { p.cur.insert(p.old.extract(p.old.begin())); }

  Parts parts_;
  size_type size_ = 0;
};

}  // namespace util
