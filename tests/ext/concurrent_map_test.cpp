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

// Checks the concurrent map and set first from one thread, then with several writers and a reader
// at once. Single-key calls report what they displaced or whether they changed anything, while
// whole-map calls return copies that the tests sort before comparing, because no order is assumed.
// Two further rules are covered: values leaving the map may call back into it from their
// destructors, and a reader must never see a key with another key's value.
TEST(ConcurrentMap, OperationsOnOneKey) {
  ConcurrentMap<std::string, int> m;
  EXPECT_EQ(m.insert("a", 1), std::nullopt);
  EXPECT_EQ(m.insert("a", 2), 1) << "assigning returns the value replaced";
  EXPECT_FALSE(m.try_insert("a", 3)) << "try_insert keeps a present value";
  EXPECT_TRUE(m.try_insert("b", 4));
  EXPECT_EQ(m.get("a"), 2);
  EXPECT_EQ(m.get("z"), std::nullopt);
  EXPECT_TRUE(m.contains("b"));
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.remove("a"), 2);
  EXPECT_EQ(m.remove("a"), std::nullopt);
  EXPECT_FALSE(m.contains("a"));
  m.clear();
  EXPECT_TRUE(m.empty());
}

TEST(ConcurrentMap, WholeMapViewsAndRemoveIf) {
  ConcurrentMap<int, std::string> m;
  for (int i = 0; i < 100; ++i) m.insert(i, std::to_string(i));
  auto entries = m.snapshot();
  std::sort(entries.begin(), entries.end());
  ASSERT_EQ(entries.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(entries[i], (std::pair<int, std::string>(i, std::to_string(i))));
  auto keys = m.keys();
  EXPECT_EQ(keys.size(), 100u);
  EXPECT_EQ(m.values().size(), 100u);

  // Takes out the 50 odd keys from 1 to 99 and hands them back with their values.
  auto removed = m.remove_if([](int k, const std::string&) { return k % 2 == 1; });
  EXPECT_EQ(removed.size(), 50u);
  for (const auto& [k, v] : removed) EXPECT_EQ(v, std::to_string(k)) << "removed entries keep their values";
  // The predicate has the opposite sense to remove_if: entries it accepts stay. Of the remaining
  // even keys, those below 10 survive.
  m.retain([](int k, const std::string&) { return k < 10; });
  auto left = m.keys();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<int>{0, 2, 4, 6, 8}));
}

TEST(ConcurrentMap, UuidKeysAUserMap) {
  ConcurrentMap<Uuid, User> users;
  Uuid a = Uuid::new_v4();
  Uuid b = Uuid::from_halves(1, 2);
  users.insert(a, User{a, "alice"});
  users.insert(b, User{b, "bob"});
  EXPECT_EQ(users.get(Uuid::from_halves(1, 2))->name, "bob");
  EXPECT_EQ(users.get(a)->name, "alice");
  // Differs from bob's key in the low half alone, so both halves must take part in the comparison.
  EXPECT_FALSE(users.contains(Uuid::from_halves(1, 3)));
}

// A value's destructor may touch the map again (a handle whose drop unregisters itself):
// values that leave the map are destroyed after its lock is released, or this deadlocks.
TEST(ConcurrentMap, ValuesLeavingAreDestroyedOutsideTheLock) {
  ConcurrentMap<int, std::shared_ptr<int>> m;
  std::atomic<int> destroyed{0};
  auto touching = [&](int key) {
    return std::shared_ptr<int>(new int(key), [&m, &destroyed](int* p) {
      // Every key shares a shard with some other: look at all of them.
      for (int k = 0; k < 16; ++k) (void)m.contains(k);
      ++destroyed;
      delete p;
    });
  };
  for (int k = 0; k < 16; ++k) m.insert(k, touching(k));
  m.insert(0, touching(100));                      // replaced value returned and dropped
  EXPECT_FALSE(m.try_insert(1, touching(101)));    // refused value
  m.remove(2);                                     // removed value returned and dropped
  m.remove_if([](int k, const auto&) { return k == 3; });
  // The map must be empty before the test returns: the counter is declared after it and so dies
  // first, while the deleters still write to it.
  m.clear();
  // Sixteen original values plus 100 and 101. One goes on replacing key 0, one on the refusal, one
  // each for keys 2 and 3, and clear() drops the 14 left.
  EXPECT_EQ(destroyed.load(), 18);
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
        // Every writer has its own key range, so the final size does not depend on how the threads
        // interleave.
        int key = w * kKeys + i;
        m.insert(key, std::to_string(key));
        if (i % 3 == 0) m.remove(key);
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      for (const auto& [k, v] : m.snapshot()) {
        if (v != std::to_string(k)) torn = true;
      }
      // Key 7 is never removed, as 7 % 3 is 1, so it is either not yet inserted or holds "7".
      if (auto v = m.get(7); v && *v != "7") torn = true;
    }
  });
  for (auto& t : threads) t.join();
  // Set only after the writers are joined, so the reader keeps taking snapshots for as long as
  // they run.
  done = true;
  reader.join();
  EXPECT_FALSE(torn.load());
  // Each writer removes i = 0, 3, ..., 1998, which is (2000 + 2) / 3 = 667 keys, and leaves 1333;
  // four writers leave 5332.
  EXPECT_EQ(m.size(), static_cast<std::size_t>(kWriters * (kKeys - (kKeys + 2) / 3)));
}

TEST(ConcurrentSet, Operations) {
  ConcurrentSet<std::string> s;
  EXPECT_TRUE(s.insert("a/b.txt"));
  EXPECT_FALSE(s.insert("a/b.txt"));
  EXPECT_TRUE(s.insert("c.txt"));
  EXPECT_TRUE(s.insert("d.txt"));
  EXPECT_TRUE(s.contains("c.txt"));
  EXPECT_EQ(s.size(), 3u);
  EXPECT_TRUE(s.remove("c.txt"));
  EXPECT_FALSE(s.remove("c.txt"));
  // For a set the removed keys themselves come back. "c.txt" is already gone, so only "d.txt"
  // stays behind.
  auto removed = s.remove_if([](const std::string& k) { return k.starts_with("a/"); });
  EXPECT_EQ(removed, (std::vector<std::string>{"a/b.txt"}));
  s.insert("e.txt");
  s.retain([](const std::string& k) { return k != "e.txt"; });
  EXPECT_EQ(s.snapshot(), (std::vector<std::string>{"d.txt"}));
  s.clear();
  EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace velmar
