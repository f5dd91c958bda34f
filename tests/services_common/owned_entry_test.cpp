/*
 * Checks with_owned_entry and with_owned_entry_read over a ShardedMap of Records. For the caller's
 * tenant, both sort a key into one of three outcomes: the caller's own entry, another tenant's
 * entry, or absent. They call the given function only for the caller's own entry. record_tenant
 * tells the helpers which tenant owns a Record, and fill seeds one entry for each of two tenants.
 * kCases pairs each key with the owner and entry tenant that the result should report.
 */
#include "services/common/owned_entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/sync/sharded_map.h"

namespace quor::runtime {
namespace {

struct Record {
  std::string tenant;
  int level = 0;
};

using Registry = sync::ShardedMap<std::string, Record>;

const std::string& record_tenant(const Record& r) { return r.tenant; }

// One row per lookup: the key, the owner expected for caller "acme", and the tenant the result
// should report (empty for an absent key).
struct Case {
  const char* key;
  Owner owner;
  const char* entry_tenant;
};

// "mine" belongs to acme, "theirs" to globex, "gone" is absent; the caller is acme.
const std::vector<Case> kCases = {
    {"mine", Owner::mine, "acme"},
    {"theirs", Owner::other_tenant, "globex"},
    {"gone", Owner::absent, ""},
};

void fill(Registry& registry) {
  registry.insert_or_assign("mine", Record{"acme", 1});
  registry.insert_or_assign("theirs", Record{"globex", 1});
}

TEST(WithOwnedEntry, ChangesOnlyTheCallersOwnEntry) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    // A fresh registry per case keeps the increment made in one case out of the next.
    Registry registry;
    fill(registry);
    const auto out = with_owned_entry(registry, std::string(c.key), "acme", record_tenant,
                                      [](Record& r) { return ++r.level; });
    EXPECT_EQ(out.owner, c.owner);
    EXPECT_EQ(out.entry_tenant, c.entry_tenant);
    // The mutator raises level from 1, so its returned value 2 appears only for the caller's own
    // entry; every other case yields no value.
    EXPECT_EQ(out.value, c.owner == Owner::mine ? std::optional<int>(2) : std::nullopt);
    // Another tenant's entry is never changed, and looking up an absent key does not create it.
    EXPECT_EQ(registry.get("mine")->level, c.owner == Owner::mine ? 2 : 1);
    EXPECT_EQ(registry.get("theirs")->level, 1);
    EXPECT_FALSE(registry.contains("gone"));
  }
}

TEST(WithOwnedEntryRead, ReadsOnlyTheCallersOwnEntryOrTellsTheOwner) {
  // The read variant leaves entries untouched, so one registry serves all cases.
  Registry registry;
  fill(registry);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    int calls = 0;
    const auto read = with_owned_entry_read(registry, std::string(c.key), "acme", record_tenant,
                                            [&calls](const Record& r) {
                                              ++calls;
                                              return r.level;
                                            });
    EXPECT_EQ(read.owner, c.owner);
    EXPECT_EQ(read.entry_tenant, c.entry_tenant);
    // The reader runs exactly once for the caller's own entry and never for a foreign or absent
    // key.
    EXPECT_EQ(calls, c.owner == Owner::mine ? 1 : 0);

    // Without a reader function the helper still reports the owner and the entry tenant.
    const auto owner_only =
        with_owned_entry_read(registry, std::string(c.key), "acme", record_tenant);
    EXPECT_EQ(owner_only.owner, c.owner);
    EXPECT_EQ(owner_only.entry_tenant, c.entry_tenant);
  }
}

}  // namespace
}  // namespace quor::runtime
