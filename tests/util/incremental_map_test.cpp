// The incremental map against std::unordered_map: the same answers through
// growth and shrinking with old maps still draining, every entry visited
// once by an iteration made mid-drain, and entries that never move in
// memory, so that a key viewing its own entry stays valid.

#include "util/incremental_map.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace {

using Map = util::IncrementalMap<std::string_view, std::unique_ptr<std::string>>;

// Inserts the entry under a view of its own text, as the registry keys its maps.
void insert(Map& m, const std::string& id) {
  auto text = std::make_unique<std::string>(id);
  const std::string_view key(*text);
  ASSERT_TRUE(m.try_emplace(key, std::move(text)).second);
}

TEST(IncrementalMap, AgreesWithAnUnorderedMapThroughGrowthAndShrinking) {
  Map m;
  std::unordered_map<std::string, const std::string*> reference;  // id -> where its entry lives
  std::mt19937 rng(7);
  std::size_t next = 0;
  bool sawDraining = false;
  // Phases: grow to 20,000, shrink to 500 (a part's map is remade smaller),
  // then churn at a steady size; each checked against the reference.
  struct Phase {
    std::size_t target;
    int steps;
  };
  for (const Phase phase : {Phase{20000, 30000}, Phase{500, 30000}, Phase{500, 20000}}) {
    for (int s = 0; s < phase.steps; ++s) {
      const bool grow = reference.size() < phase.target ? rng() % 4 != 0 : rng() % 4 == 0;
      if (grow || reference.empty()) {
        const std::string id = "id-" + std::to_string(next++);
        insert(m, id);
        reference.emplace(id, m.find(std::string_view(id))->second.get());
      } else {
        auto victim = reference.begin();
        std::advance(victim, static_cast<long>(rng() % std::min<std::size_t>(reference.size(), 8)));
        ASSERT_EQ(m.erase(std::string_view(victim->first)), 1U);
        EXPECT_EQ(m.erase(std::string_view(victim->first)), 0U);
        reference.erase(victim);
      }
      if (!reference.empty()) sawDraining |= m.draining(std::string_view(reference.begin()->first));
      ASSERT_EQ(m.size(), reference.size());
    }
    // Every entry is found where it was made, and an iteration visits each
    // exactly once.
    for (const auto& [id, where] : reference) {
      auto it = m.find(std::string_view(id));
      ASSERT_NE(it, m.end()) << id;
      EXPECT_EQ(it->second.get(), where);
      EXPECT_EQ(it->first.data(), where->data());
    }
    std::map<std::string, int> seen;
    for (const auto& [key, value] : std::as_const(m)) ++seen[std::string(key)];
    ASSERT_EQ(seen.size(), reference.size());
    for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
    EXPECT_FALSE(m.contains(std::string_view("never")));
  }
  EXPECT_TRUE(sawDraining);  // the checks ran while old maps still held entries
}

TEST(IncrementalMap, ShrinksAsItEmptiesAndTakesEntriesAgain) {
  Map m;
  for (int i = 0; i < 50000; ++i) insert(m, "k" + std::to_string(i));
  const std::string_view probe = "k1";
  const std::size_t grown = m.capacity(probe);
  for (int i = 0; i < 50000; ++i) ASSERT_EQ(m.erase(std::string_view("k" + std::to_string(i))), 1U);
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.begin(), m.end());
  EXPECT_LT(m.capacity(probe) * 16, grown);
  insert(m, "k1");
  EXPECT_EQ(*m.find(probe)->second, "k1");
  EXPECT_EQ(m.size(), 1U);
  // Erasing through an iterator, and the operator that makes an entry.
  m.erase(m.begin());
  EXPECT_TRUE(m.empty());
  util::IncrementalMap<std::string, int> counts;
  ++counts["a"];
  ++counts["a"];
  EXPECT_EQ(counts.find(std::string("a"))->second, 2);
}

}  // namespace
