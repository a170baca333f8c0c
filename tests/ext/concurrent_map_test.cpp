// The concurrent map and set shared between the editor's thread and the runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/types.hpp"
#include "ext/concurrent_map.hpp"

namespace velmar {
namespace {

TEST(ConcurrentMap, OperationsOnOneKey) {
  ConcurrentMap<std::string, int> m;
  EXPECT_EQ(m.insert("a", 1), std::nullopt);
  EXPECT_EQ(m.insert("a", 2), 1) << "assigning returns the value replaced";
  EXPECT_EQ(m.insert("b", 4), std::nullopt);
  EXPECT_EQ(m.get("a"), 2);
  EXPECT_EQ(m.get("z"), std::nullopt);
  EXPECT_EQ(m.keys().size(), 2u);
  EXPECT_EQ(m.remove("a"), 2);
  EXPECT_EQ(m.remove("a"), std::nullopt);
  EXPECT_EQ(m.get("a"), std::nullopt);
  // "b" is still in the map, so clear() has something to remove.
  m.clear();
  EXPECT_TRUE(m.keys().empty());
}

TEST(ConcurrentMap, WholeMapViews) {
  ConcurrentMap<int, std::string> m;
  for (int i = 0; i < 100; ++i) m.insert(i, std::to_string(i));
  // The order of keys() and values() is not relied upon, so both are sorted before they are
  // compared.
  auto keys = m.keys();
  std::sort(keys.begin(), keys.end());
  ASSERT_EQ(keys.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(keys[i], i);
  auto values = m.values();
  std::sort(values.begin(), values.end());
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i) want.push_back(std::to_string(i));
  // Text order is not number order: "10" comes before "2". The expected values need the same sort
  // as the actual ones.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(values, want);
}

TEST(ConcurrentMap, UuidKeysAUserMap) {
  ConcurrentMap<Uuid, User> users;
  Uuid a = Uuid::new_v4();
  Uuid b = Uuid::from_halves(1, 2);
  users.insert(a, User{a, "alice"});
  users.insert(b, User{b, "bob"});
  // A newly built id with equal halves finds the entry, so keys compare by value; (1, 3) below
  // differs in the low half alone and finds nothing.
  EXPECT_EQ(users.get(Uuid::from_halves(1, 2))->name, "bob");
  EXPECT_EQ(users.get(a)->name, "alice");
  EXPECT_EQ(users.get(Uuid::from_halves(1, 3)), std::nullopt);
}

// A value's destructor may touch the map again (a handle whose drop unregisters itself):
// values that leave the map are destroyed after its lock is released, or this deadlocks.
TEST(ConcurrentMap, ValuesLeavingAreDestroyedOutsideTheLock) {
  ConcurrentMap<int, std::shared_ptr<int>> m;
  std::atomic<int> destroyed{0};
  auto touching = [&](int key) {
    // The deleter runs on whichever thread drops the last pointer, in the middle of the map call
    // if the map were to destroy values there.
    return std::shared_ptr<int>(new int(key), [&m, &destroyed](int* p) {
      // Every key shares a shard with some other: look at all of them.
      for (int k = 0; k < 16; ++k) (void)m.get(k);
      ++destroyed;
      delete p;
    });
  };
  for (int k = 0; k < 16; ++k) m.insert(k, touching(k));
  m.insert(0, touching(100));                      // replaced value returned and dropped
  m.remove(2);                                     // removed value returned and dropped
  // Has to empty the map before the test returns: the deleters refer to m and to destroyed, and
  // destroyed goes out of scope before m does.
  m.clear();
  // 16 values from the loop plus the one made with 100: one destroyed by the replacement, one by
  // the removal and the remaining 15 by clear().
  EXPECT_EQ(destroyed.load(), 17);
}

TEST(ConcurrentMap, ReadersAndWritersOnManyThreads) {
  ConcurrentMap<int, std::string> m;
  constexpr int kWriters = 4;
  constexpr int kKeys = 2000;
  std::atomic<bool> torn{false};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kKeys; ++i) {
        // Each writer has a range of its own, writer 1 for example 2000 to 3999, so no two touch
        // the same key and the final size is exact.
        int key = w * kKeys + i;
        m.insert(key, std::to_string(key));
        if (i % 3 == 0) m.remove(key);
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      for (int k : m.keys()) {
        // A key from the snapshot may be removed before the lookup, so finding nothing is fine;
        // only a value that belongs to another key counts as torn.
        if (auto v = m.get(k); v && *v != std::to_string(k)) torn = true;
      }
      // Key 7 belongs to writer 0 and stays once inserted, as 7 % 3 is 1.
      if (auto v = m.get(7); v && *v != "7") torn = true;
    }
  });
  for (auto& t : threads) t.join();
  // Set only once the writers are joined, so the reader keeps looking until their work is over.
  done = true;
  reader.join();
  EXPECT_FALSE(torn.load());
  // Each writer removes i = 0, 3, ..., 1998, which is (2000 + 2) / 3 = 667 keys. It leaves 1333,
  // and the four together 5332.
  EXPECT_EQ(m.keys().size(), static_cast<std::size_t>(kWriters * (kKeys - (kKeys + 2) / 3)));
}

TEST(ConcurrentSet, Operations) {
  ConcurrentSet<std::string> s;
  EXPECT_TRUE(s.insert("a/b.txt"));
  EXPECT_FALSE(s.insert("a/b.txt"));
  EXPECT_TRUE(s.insert("c.txt"));
  EXPECT_TRUE(s.insert("d.txt"));
  // Reads the set afresh at each call and sorts the result, since the snapshot's order is not
  // relied upon.
  auto sorted = [&s] {
    auto keys = s.snapshot();
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  EXPECT_EQ(sorted(), (std::vector<std::string>{"a/b.txt", "c.txt", "d.txt"}));
  EXPECT_TRUE(s.remove("c.txt"));
  EXPECT_FALSE(s.remove("c.txt"));
  EXPECT_EQ(sorted(), (std::vector<std::string>{"a/b.txt", "d.txt"}));
  s.clear();
  EXPECT_TRUE(s.snapshot().empty());
}

}  // namespace
}  // namespace velmar
