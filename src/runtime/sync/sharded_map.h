#pragma once
// A concurrent hash map split into shards, each a shared_mutex over an unordered_map. Every
// operation locks exactly one shard, and only for the operation itself: callbacks run under that
// lock, so they must be short, must not co_await or block, and must not touch the same map
// again (that would deadlock on the shard). Whole-map walks lock one shard at a time, so they
// see each shard consistently but not the map as one snapshot. The entry count is kept beside
// the shards, so size() and empty() lock nothing: a hot path may ask them on every call.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/sync/seeded_hash.h"

namespace quor::runtime::sync {

template <typename K, typename V, typename Hash = SeededHash<K>>
class ShardedMap {
 public:
  static constexpr std::size_t kDefaultShards = 64;

  explicit ShardedMap(std::size_t shard_count = kDefaultShards, Hash hash = Hash())
      : hash_(std::move(hash)), shards_(shard_count == 0 ? 1 : shard_count) {
    for (auto& shard : shards_) shard.map = Map(0, hash_);
  }

  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // Inserts or replaces; true when the key was new.
  bool insert_or_assign(K key, V value) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    return counted(shard.map.insert_or_assign(std::move(key), std::move(value)).second);
  }

  // Inserts only when the key is absent; false (and `value` dropped) when it is present.
  bool try_insert(K key, V value) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    return counted(shard.map.try_emplace(std::move(key), std::move(value)).second);
  }

  std::optional<V> get(const K& key) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const K& key) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    return shard.map.contains(key);
  }

  std::optional<V> erase(const K& key) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    std::optional<V> removed(std::move(it->second));
    shard.map.erase(it);
    size_.fetch_sub(1, std::memory_order_release);
    return removed;
  }

  // Removes the entry only while pred(const V&) holds for it; returns the removed value.
  template <typename Pred>
  std::optional<V> erase_if(const K& key, Pred&& pred) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end() || !pred(std::as_const(it->second))) return std::nullopt;
    std::optional<V> removed(std::move(it->second));
    shard.map.erase(it);
    size_.fetch_sub(1, std::memory_order_release);
    return removed;
  }

  // Atomic check-and-update: fn(V*) runs under the shard's write lock, with nullptr when the key
  // is absent. Returns fn's result.
  template <typename Fn>
  decltype(auto) with_entry(const K& key, Fn&& fn) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    return fn(it == shard.map.end() ? static_cast<V*>(nullptr) : &it->second);
  }

  // Reads one entry in place: fn(const V*) under the shard's read lock, nullptr when absent.
  template <typename Fn>
  decltype(auto) with_entry_read(const K& key, Fn&& fn) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    return fn(it == shard.map.end() ? static_cast<const V*>(nullptr) : &it->second);
  }

  // Like with_entry, but inserts make() first when the key is absent; fn gets V&.
  template <typename Make, typename Fn>
  decltype(auto) with_entry_or_insert(const K& key, Make&& make, Fn&& fn) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) {
      it = shard.map.emplace(key, make()).first;
      size_.fetch_add(1, std::memory_order_release);
    }
    return fn(it->second);
  }

  // fn(const K&, const V&) for every entry, one shard read lock at a time.
  template <typename Fn>
  void for_each_read(Fn&& fn) const {
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      for (const auto& [key, value] : shard.map) fn(key, value);
    }
  }

  // True once pred(const K&, const V&) holds for some entry; visits one shard read lock at a
  // time and stops at the first match.
  template <typename Pred>
  bool any_of_read(Pred&& pred) const {
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      for (const auto& [key, value] : shard.map) {
        if (pred(key, value)) return true;
      }
    }
    return false;
  }

  // fn(const K&, V&) for every entry, one shard write lock at a time.
  template <typename Fn>
  void for_each_write(Fn&& fn) {
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      for (auto& [key, value] : shard.map) fn(key, value);
    }
  }

  // Removes every entry for which pred(const K&, const V&) holds, one shard write lock at a
  // time; returns how many were removed.
  template <typename Pred>
  std::size_t remove_where(Pred&& pred) {
    std::size_t removed = 0;
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      const std::size_t gone = std::erase_if(shard.map, [&pred](const auto& entry) {
        return static_cast<bool>(pred(entry.first, std::as_const(entry.second)));
      });
      size_.fetch_sub(gone, std::memory_order_release);
      removed += gone;
    }
    return removed;
  }

  void clear() {
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      size_.fetch_sub(shard.map.size(), std::memory_order_release);
      shard.map.clear();
    }
  }

  // Changed under the shard lock of each insert or removal, so it counts every change that has
  // completed, like a walk would.
  std::size_t size() const { return size_.load(std::memory_order_acquire); }

  bool empty() const { return size() == 0; }

  std::size_t shard_count() const noexcept { return shards_.size(); }

 private:
  using Map = std::unordered_map<K, V, Hash>;

  // Own cache line per shard, so that locking one shard does not slow its neighbours.
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    Map map;
  };

  std::size_t shard_index(const K& key) const {
    // The bucket index inside a shard uses the low bits of the same hash; mixing before picking
    // the shard keeps the two choices independent.
    std::uint64_t h = static_cast<std::uint64_t>(hash_(key));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h % shards_.size());
  }

  Shard& shard_for(const K& key) { return shards_[shard_index(key)]; }
  const Shard& shard_for(const K& key) const { return shards_[shard_index(key)]; }

  bool counted(bool inserted) {
    if (inserted) size_.fetch_add(1, std::memory_order_release);
    return inserted;
  }

  Hash hash_;
  std::vector<Shard> shards_;
  std::atomic<std::size_t> size_{0};
};

}  // namespace quor::runtime::sync
