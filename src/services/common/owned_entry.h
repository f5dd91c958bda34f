#pragma once
// Reading or changing a registry entry that belongs to a tenant. The answer says whether the
// entry is absent, another tenant's or the caller's own, and the caller's `fn` runs only on its
// own entry, under the same shard guard as the tenant check, so that an entry taken over by
// another tenant in between is never touched.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quor::runtime {

enum class Owner { absent, other_tenant, mine };

template <typename R>
struct Owned {
  Owner owner = Owner::absent;
  // The entry's tenant; empty when the entry is absent.
  std::string entry_tenant;
  // A copy of `fn`'s result when the entry is the caller's.
  std::optional<R> value;

  bool absent() const { return owner == Owner::absent; }
  bool other_tenant() const { return owner == Owner::other_tenant; }
  bool mine() const { return owner == Owner::mine; }
};

template <>
struct Owned<void> {
  Owner owner = Owner::absent;
  std::string entry_tenant;

  bool absent() const { return owner == Owner::absent; }
  bool other_tenant() const { return owner == Owner::other_tenant; }
  bool mine() const { return owner == Owner::mine; }
};

namespace owned_detail {

struct Nothing {
  template <typename Entry>
  void operator()(const Entry&) const {}
};

template <typename Entry, typename TenantOf, typename Fn>
auto visit(Entry* entry, std::string_view tenant, TenantOf& tenant_of, Fn& fn) {
  using R = std::remove_cvref_t<std::invoke_result_t<Fn&, Entry&>>;
  Owned<R> out;
  if (entry == nullptr) return out;
  out.entry_tenant = std::string(tenant_of(std::as_const(*entry)));
  if (out.entry_tenant != tenant) {
    out.owner = Owner::other_tenant;
    return out;
  }
  out.owner = Owner::mine;
  if constexpr (std::is_void_v<R>) {
    fn(*entry);
  } else {
    out.value.emplace(fn(*entry));
  }
  return out;
}

}  // namespace owned_detail

// `map` is a sharded map; `tenant_of(const Entry&)` gives an entry's tenant; `fn(Entry&)` runs
// under the entry's write guard when the entry belongs to `tenant`.
template <typename Map, typename Key, typename TenantOf, typename Fn>
auto with_owned_entry(Map& map, const Key& key, std::string_view tenant, TenantOf tenant_of,
                      Fn&& fn) {
  return map.with_entry(
      key, [&](auto* entry) { return owned_detail::visit(entry, tenant, tenant_of, fn); });
}

// The same under the entry's read guard: `fn(const Entry&)`, or no function to learn only who
// owns the entry.
template <typename Map, typename Key, typename TenantOf, typename Fn = owned_detail::Nothing>
auto with_owned_entry_read(const Map& map, const Key& key, std::string_view tenant,
                           TenantOf tenant_of, Fn&& fn = {}) {
  return map.with_entry_read(
      key, [&](const auto* entry) { return owned_detail::visit(entry, tenant, tenant_of, fn); });
}

}  // namespace quor::runtime
