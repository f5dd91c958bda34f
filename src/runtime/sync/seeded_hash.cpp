/*
 * Implements the streaming SipHash-2-4 hasher and the random key source. write gathers bytes
 * little-endian into tail_ and mixes each full 8-byte word with two rounds; finish works on
 * copies, so more input can follow and the hasher can be finished again.
 */
#include "runtime/sync/seeded_hash.h"

#include <bit>
#include <random>

namespace quor::runtime::sync {
namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2,
                      std::uint64_t& v3) noexcept {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

SipHasher::SipHasher(std::uint64_t k0, std::uint64_t k1) noexcept
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher::write(const void* data, std::size_t len) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(data);
  total_len_ += len;
  for (std::size_t i = 0; i < len; ++i) {
    tail_ |= static_cast<std::uint64_t>(bytes[i]) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      v3_ ^= tail_;
      sip_round(v0_, v1_, v2_, v3_);
      sip_round(v0_, v1_, v2_, v3_);
      v0_ ^= tail_;
      tail_ = 0;
      tail_len_ = 0;
    }
  }
}

void SipHasher::write_u64(std::uint64_t value) noexcept {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  write(bytes, sizeof bytes);
}

std::uint64_t SipHasher::finish() const noexcept {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The last block puts the low byte of the total length in its top byte, above the up to 7
  // leftover bytes; e.g. 11 bytes written leave 3 in tail_ and put 11 in bits 56 to 63.
  const std::uint64_t last = (total_len_ << 56) | tail_;
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

HashKey HashKey::random() {
  std::random_device device;
  auto draw = [&device] {
    // Joins two device() results into one key half, the first in the high 32 bits.
    return (static_cast<std::uint64_t>(device()) << 32) | static_cast<std::uint64_t>(device());
  };
  HashKey key;
  key.k0 = draw();
  key.k1 = draw();
  return key;
}

}  // namespace quor::runtime::sync
