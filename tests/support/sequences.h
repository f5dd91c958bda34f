#pragma once
// The sequence numbers of streamed or collected items, in order: what most watch tests compare.

#include <cstdint>
#include <vector>

namespace quor::testing {

template <typename Item>
std::vector<std::uint64_t> sequences_of(const std::vector<Item>& items) {
  std::vector<std::uint64_t> out;
  out.reserve(items.size());
  for (const Item& item : items) out.push_back(static_cast<std::uint64_t>(item.sequence()));
  return out;
}

}  // namespace quor::testing
