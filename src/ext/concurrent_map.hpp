// A hash map and a hash set shared between the editor's thread and the runtime (the
// participants of a workspace, its file tree and buffer map, the client's workspaces).
//
// Any thread may read and write at any time without an outer lock. The entries are spread
// over a few shards, each an Abseil hash container under its own std::shared_mutex, so a
// reader blocks only writers of the same shard, and only for one operation.
//
// Nothing hands out a reference into a shard: every read copies what it returns, so V and
// K must be copyable and cheap to copy (handles, names, small records). Values that leave
// the map (replaced, removed, cleared) are destroyed outside the shard's lock, since a
// handle's destructor may take locks of its own or wake a task.
//
// Each operation is atomic for the key it names. Whole-map views (keys, values, snapshot,
// clear) take the shards one after another: they see every entry that stayed in
// place while they ran, and no torn entry, but no single instant of the whole map.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

namespace velmar {

namespace detail {

inline constexpr std::size_t kConcurrentShards = 8;

// The shard of a hash. The containers inside use the hash's low bits; the shard takes the
// high ones so that one shard's keys still spread over its own table.
inline std::size_t shard_of(std::size_t hash) {
  return (hash >> (sizeof(std::size_t) * 8 - 3)) % kConcurrentShards;
}

template <class Container>
struct alignas(64) Shard {
  mutable std::shared_mutex mu;
  Container items;
};

// The shards and the whole-table views that the map and the set share. `Items` is the
// Abseil container of one shard, keyed by K under Hash.
template <class K, class Items, class Hash>
class Sharded {
 public:
  Sharded() = default;
  Sharded(const Sharded&) = delete;
  Sharded& operator=(const Sharded&) = delete;

  void clear() {
    for (auto& s : shards_) {
      Items gone;
      std::unique_lock lock(s.mu);
      gone.swap(s.items);
      lock.unlock();
    }
  }

 protected:
  ~Sharded() = default;

  Shard<Items>& shard(const K& key) { return shards_[shard_of(Hash{}(key))]; }
  const Shard<Items>& shard(const K& key) const { return shards_[shard_of(Hash{}(key))]; }

  // Runs `read(items)` on each shard in turn, under that shard's read lock.
  template <class Read>
  void read_each(Read read) const {
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mu);
      read(std::as_const(s.items));
    }
  }

 private:
  std::array<Shard<Items>, kConcurrentShards> shards_;
};

}  // namespace detail

template <class K, class V, class Hash = absl::Hash<K>, class Eq = std::equal_to<K>>
class ConcurrentMap : public detail::Sharded<K, absl::flat_hash_map<K, V, Hash, Eq>, Hash> {
 public:
  // Sets `key` to `value`, and returns the value it replaced, if any.
  std::optional<V> insert(K key, V value) {
    auto& s = this->shard(key);
    std::optional<V> old;
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.items.try_emplace(std::move(key), std::move(value));
    if (!inserted) {
      old.emplace(std::move(it->second));
      it->second = std::move(value);
    }
    lock.unlock();
    return old;
  }

  // A copy of the value under `key`.
  std::optional<V> get(const K& key) const {
    const auto& s = this->shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.items.find(key);
    if (it == s.items.end()) return std::nullopt;
    return it->second;
  }

  // Takes `key` out and returns its value, if it was there.
  std::optional<V> remove(const K& key) {
    auto& s = this->shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.items.find(key);
    if (it == s.items.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.items.erase(it);
    return out;
  }

  // Copies of every key, and of every value, in no particular order.
  std::vector<K> keys() const {
    std::vector<K> out;
    this->read_each([&](const auto& items) {
      for (const auto& entry : items) out.push_back(entry.first);
    });
    return out;
  }

  std::vector<V> values() const {
    std::vector<V> out;
    this->read_each([&](const auto& items) {
      for (const auto& entry : items) out.push_back(entry.second);
    });
    return out;
  }
};

template <class K, class Hash = absl::Hash<K>, class Eq = std::equal_to<K>>
class ConcurrentSet : public detail::Sharded<K, absl::flat_hash_set<K, Hash, Eq>, Hash> {
 public:
  // Adds `key`; returns false when it was already there.
  bool insert(K key) {
    auto& s = this->shard(key);
    std::unique_lock lock(s.mu);
    return s.items.insert(std::move(key)).second;
  }

  // Takes `key` out; returns whether it was there.
  bool remove(const K& key) {
    auto& s = this->shard(key);
    std::unique_lock lock(s.mu);
    return s.items.erase(key) != 0;
  }

  // Copies of every key, in no particular order.
  std::vector<K> snapshot() const {
    std::vector<K> out;
    this->read_each([&](const auto& items) { out.insert(out.end(), items.begin(), items.end()); });
    return out;
  }
};

}  // namespace velmar
