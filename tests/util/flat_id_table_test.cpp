// The flat id table against a plain map: entries placed on chosen slots so
// that runs collide, wrap around the end of the array and are shifted back
// when an entry before them goes, the same while the table resizes (both
// ways), and a long random turnover through growth and shrinking.

#include "util/flat_id_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// Keys whose first slot in a table of 16 slots is `home`, distinct per call.
std::string keyWithHome(std::size_t home, int nth) {
  util::FlatIdTable sized;
  sized.assign("x", 0);  // 16 slots, as the tables of the cases below have
  EXPECT_EQ(sized.capacity(), 16u);
  int seen = 0;
  for (int i = 0;; ++i) {
    std::string k = "id" + std::to_string(i);
    if (sized.homeSlot(k) == home && seen++ == nth) return k;
  }
}

// Applies each step to the table and to a map and compares every answer,
// then every key the case named.
struct Step {
  bool erase;
  int key;  // index into the case's keys
};
struct Case {
  const char* name;
  std::vector<std::size_t> homes;  // the first slot of each key
  std::vector<Step> steps;
};

TEST(FlatIdTable, CollidingRunsWrapAndShiftBack) {
  auto ins = [](int k) { return Step{false, k}; };
  auto del = [](int k) { return Step{true, k}; };
  const std::vector<Case> cases = {
      {"one key in, found, out", {5}, {ins(0), del(0), del(0)}},
      {"a run at the last slot wraps to the first", {15, 15, 0}, {ins(0), ins(1), ins(2)}},
      {"erasing the head of a wrapped run shifts both back across the end",
       {15, 15, 0},
       {ins(0), ins(1), ins(2), del(0)}},
      {"erasing the middle of a wrapped run", {15, 15, 0}, {ins(0), ins(1), ins(2), del(1)}},
      {"an entry at its own slot stays when one before it goes", {3, 3, 5}, {ins(0), ins(1), ins(2), del(0)}},
      {"an entry whose slot lies after the hole stays, the next one moves",
       {14, 15, 14},
       {ins(0), ins(1), ins(2), del(0)}},
      {"the same, the hole at the last slot", {14, 15, 14}, {ins(0), ins(1), ins(2), del(1)}},
      {"a long run, erased from its middle and filled again",
       {7, 7, 8, 7, 9, 8},
       {ins(0), ins(1), ins(2), ins(3), ins(4), ins(5), del(2), del(0), ins(2), del(5), ins(0), del(3)}},
      {"assigning again replaces the value only", {4, 4}, {ins(0), ins(1), ins(0), del(1), ins(1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < c.homes.size(); ++i) {
      int nth = 0;
      for (std::size_t j = 0; j < i; ++j) nth += c.homes[j] == c.homes[i];
      keys.push_back(keyWithHome(c.homes[i], nth));
    }
    util::FlatIdTable table;
    table.assign("x", 0);  // the table has its 16 slots from the start
    std::map<std::string, std::uint32_t> model{{"x", 0}};
    std::uint32_t value = 1;
    for (const Step& s : c.steps) {
      const std::string& k = keys[static_cast<std::size_t>(s.key)];
      if (s.erase) {
        EXPECT_EQ(table.erase(k), model.erase(k) == 1) << k;
      } else {
        EXPECT_TRUE(table.assign(k, value));
        model[k] = value++;
      }
      ASSERT_EQ(table.capacity(), 16u);
      EXPECT_EQ(table.size(), model.size());
      for (const std::string& any : keys) {
        auto it = model.find(any);
        EXPECT_EQ(table.find(any), it == model.end() ? std::nullopt : std::optional<std::uint32_t>(it->second)) << any;
      }
      EXPECT_EQ(table.find("x"), std::optional<std::uint32_t>(0));
    }
  }
}

TEST(FlatIdTable, KeysUpToTheirLongest) {
  util::FlatIdTable table;
  EXPECT_FALSE(table.find(""));
  EXPECT_FALSE(table.erase("a"));
  EXPECT_TRUE(table.assign("", 1));
  EXPECT_TRUE(table.assign("0123456789abcdef", 2));
  EXPECT_FALSE(table.assign("0123456789abcdefg", 3));  // one byte too long: not stored
  EXPECT_EQ(table.find(""), std::optional<std::uint32_t>(1));
  EXPECT_EQ(table.find("0123456789abcdef"), std::optional<std::uint32_t>(2));
  EXPECT_FALSE(table.find("0123456789abcdefg"));
  EXPECT_FALSE(table.find("0123456789abcde"));  // a prefix is another key
  EXPECT_EQ(table.size(), 2u);
}

// Keys whose first slot in an array of `capacity` slots is `home`.
std::vector<std::string> keysWithHome(std::size_t capacity, std::size_t home, int count, const std::string& prefix) {
  std::vector<std::string> keys;
  for (int i = 0; static_cast<int>(keys.size()) < count; ++i) {
    std::string k = prefix + std::to_string(i);
    if (util::FlatIdTable::homeSlot(k, capacity) == home) keys.push_back(k);
  }
  return keys;
}

TEST(FlatIdTable, AnswersWhileResizing) {
  // Runs of colliding keys in the array being left (one of them wrapping
  // round its end), then, while its entries are being moved over: a run's
  // head erased from the old array (the rest of the run still found), an
  // entry in the old array assigned (it moves: erasing it then leaves no
  // old copy behind), runs made and cut in the new array; every key
  // compared with a map after each change, until the old array is gone.
  struct Case {
    const char* name;
    bool growing;
    std::size_t from;  // slots of the array being left
  };
  const Case cases[] = {{"growing", true, 128}, {"shrinking", false, 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::FlatIdTable table;
    std::map<std::string, std::uint32_t> model;
    std::vector<std::string> asked;  // every key ever in: each is looked up
    std::uint32_t value = 0;
    auto put = [&](const std::string& k) {
      ASSERT_TRUE(table.assign(k, ++value));
      if (model.insert_or_assign(k, value).second) asked.push_back(k);
    };
    auto drop = [&](const std::string& k) { EXPECT_EQ(table.erase(k), model.erase(k) == 1) << k; };
    auto compare = [&] {
      ASSERT_EQ(table.size(), model.size());
      for (const std::string& k : asked) {
        auto it = model.find(k);
        ASSERT_EQ(table.find(k), it == model.end() ? std::nullopt : std::optional<std::uint32_t>(it->second)) << k;
      }
    };

    const std::vector<std::vector<std::string>> runs = {
        keysWithHome(c.from, c.from - 3, 6, "w"),  // wraps round the end
        keysWithHome(c.from, c.from - 20, 6, "e"),
        keysWithHome(c.from, c.from / 2, 6, "m"),
    };
    for (const auto& run : runs) {
      for (const auto& k : run) put(k);
    }
    // Filled to the size it leaves the array at, the last change resizing it.
    const std::size_t full = c.from * 7 / 8;
    int filler = 0;
    std::vector<std::string> fillers;
    while (model.size() < (c.growing ? full : c.from * 5 / 8)) {
      fillers.push_back("f" + std::to_string(filler++));
      put(fillers.back());
    }
    for (int i = 0; i < 1000 && table.migrating(); ++i) put(fillers[static_cast<std::size_t>(i)]);  // settled first
    ASSERT_EQ(table.capacity(), c.from);
    ASSERT_FALSE(table.migrating());
    if (c.growing) {
      put("trigger");
    } else {
      while (table.capacity() == c.from) drop(fillers[static_cast<std::size_t>(filler-- - 1)]);
    }
    ASSERT_EQ(table.capacity(), c.growing ? 2 * c.from : c.from / 2);
    ASSERT_TRUE(table.migrating());
    compare();

    const auto fresh = keysWithHome(table.capacity(), table.capacity() - 2, 4, "n");
    const std::vector<std::function<void()>> steps = {
        [&] { drop(runs[0][0]); },           // heads of runs in the old array
        [&] { drop(runs[1][0]); }, [&] { put(runs[2][3]); },  // moves over
        [&] { drop(runs[2][3]); },           // and leaves no old copy behind
        [&] { put(fresh[0]); },           // a run in the new array, wrapping
        [&] { put(fresh[1]); },    [&] { put(fresh[2]); },
        [&] { drop(fresh[0]); },  // shifted back
        [&] { put(runs[1][0]); },  // back, in the new array
        [&] { drop(runs[0][4]); }, [&] { EXPECT_FALSE(table.erase("absent")); },
    };
    for (const auto& step : steps) {
      ASSERT_TRUE(table.migrating());
      step();
      compare();
    }
    // On until the old array is gone, growing or shrinking as before; the
    // change that empties it hands it over to be given back later.
    std::size_t changes = 0;
    util::RetiredBlocks retired;
    while (table.migrating()) {
      if (c.growing) {
        const std::string k = "g" + std::to_string(changes);
        ASSERT_TRUE(table.assign(k, ++value, &retired));
        model[k] = value;
        asked.push_back(k);
      } else {
        const std::string& k = fillers[static_cast<std::size_t>(filler-- - 1)];
        EXPECT_EQ(table.erase(k, &retired), model.erase(k) == 1) << k;
      }
      compare();
      ASSERT_LT(++changes, c.from) << "the old array never empties";
    }
    EXPECT_EQ(retired.size(), 1u);
    ASSERT_EQ(table.capacity(), c.growing ? 2 * c.from : c.from / 2);
    for (const auto& run : runs) {
      for (const auto& k : run) drop(k);
    }
    compare();
  }
}

TEST(FlatIdTable, TurnoverThroughGrowthAndShrinking) {
  // Ids of sessions that end and are forgotten, oldest first, as the
  // registry's are, with ids coming back now and then; then all of them go.
  util::FlatIdTable table;
  std::map<std::string, std::uint32_t> model;
  std::mt19937 random(7);
  std::vector<std::string> order;
  std::size_t oldest = 0;
  for (std::uint32_t i = 0; i < 60000; ++i) {
    const std::size_t bound = i < 30000 ? 5000 : 300;  // the bound falls: the table halves
    std::string k = random() % 8 == 0 && !order.empty() ? order[random() % order.size()] : "s" + std::to_string(i);
    EXPECT_TRUE(table.assign(k, i));
    model[k] = i;
    order.push_back(k);
    while (model.size() > bound) {
      const std::string& old = order[oldest++];
      EXPECT_EQ(table.erase(old), model.erase(old) == 1);
    }
    ASSERT_EQ(table.size(), model.size());
    ASSERT_LE(table.size() * 8, table.capacity() * 7);
    if (i % 97 == 0) {
      for (const auto& [key, v] : model) ASSERT_EQ(table.find(key), std::optional<std::uint32_t>(v)) << key;
    }
  }
  EXPECT_LE(table.capacity(), 4096u);  // halved as it emptied, to a quarter full at least
  for (const auto& [key, v] : model) EXPECT_EQ(table.find(key), std::optional<std::uint32_t>(v)) << key;
  for (const auto& [key, v] : model) EXPECT_TRUE(table.erase(key)) << key;
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.capacity(), 16u);
  EXPECT_FALSE(table.find(order.back()));
}

}  // namespace
