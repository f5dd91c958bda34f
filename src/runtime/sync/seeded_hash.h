#pragma once
// A keyed hash for the runtime's maps. Keys often come from callers (node ids, nonces, idempotency
// keys); with a fixed hash function such keys can be chosen to land in one bucket and turn every
// lookup into a scan. Each `SeededHash` draws its own random key, so each map hashes differently.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quor::runtime::sync {

// Streaming SipHash-2-4.
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1) noexcept;

  void write(const void* data, std::size_t len) noexcept;
  void write_u64(std::uint64_t value) noexcept;
  std::uint64_t finish() const noexcept;

 private:
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;      // pending bytes, little-endian
  std::size_t tail_len_ = 0;    // 0..7
  std::uint64_t total_len_ = 0;
};

struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;

  // A fresh key from the system's random source.
  static HashKey random();
};

// Feeds one value into a hasher. Texts are length-prefixed so that composite keys such as
// ("ab", "c") and ("a", "bc") differ.
template <typename T>
void hash_append(SipHasher& hasher, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    const std::string_view text(value);
    hasher.write_u64(text.size());
    hasher.write(text.data(), text.size());
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    hasher.write_u64(static_cast<std::uint64_t>(value));
  } else if constexpr (requires { std::tuple_size<T>::value; }) {
    std::apply([&hasher](const auto&... parts) { (hash_append(hasher, parts), ...); }, value);
  } else {
    hasher.write_u64(std::hash<T>{}(value));
  }
}

template <typename K>
class SeededHash {
 public:
  SeededHash() : key_(HashKey::random()) {}
  explicit SeededHash(HashKey key) : key_(key) {}

  std::size_t operator()(const K& key) const noexcept {
    SipHasher hasher(key_.k0, key_.k1);
    hash_append(hasher, key);
    return static_cast<std::size_t>(hasher.finish());
  }

 private:
  HashKey key_;
};

}  // namespace quor::runtime::sync
