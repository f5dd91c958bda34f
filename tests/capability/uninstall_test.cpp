// UninstallCapability: the refusals, the removal from the registry and its index, the cleanup
// of the ability root (shared roots kept, unsafe paths never touched) on real folders, the
// node's `abilities`, and the audit entry and event.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "layout_fixture.h"
#include "quor/console_logger.h"
#include "runtime/sync/broadcast.h"
#include "services/capability/capability_state.h"
#include "services/capability/install_transitions.h"
#include "support/envelopes.h"
#include "support/install_records.h"
#include "support/node_records.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"
#include "support/watches.h"

namespace quor::testing {
namespace {

namespace fs = std::filesystem;
using runtime::capability::CapabilityEvent;
using runtime::capability::handle_uninstall_capability;

// Passed to the fixture as its time value in milliseconds; the uninstall event's timestamp must
// equal it.
constexpr std::int64_t kUninstallNow = 1'700'000'000'000;

// The messages of the lifecycle's warnings.
std::vector<std::string> lifecycle_warnings(const quor::logger::ScopedLogCapture& capture) {
  // Keeps only warnings from the capability lifecycle target and cuts everything up to and
  // including the marker, so other log output cannot disturb the comparisons.
  const std::string marker = " WARN quor_runtime::services::capability::rpc_lifecycle: ";
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    const auto at = line.text.find(marker);
    if (at != std::string::npos) out.push_back(line.text.substr(at + marker.size()));
  }
  return out;
}

// Each test starts from fresh state: the install root is a scratch folder, and node n1 of acme
// carries the abilities cam and mic.
class Uninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleanup judges ability roots against this path, so it must be set before any install is
    // added.
    st().ability_install_root = install_root_;
    fs::create_directories(install_root_);
    put_node(st(), {.id = "n1", .tenant = "acme", .abilities = {"cam", "mic"}});
  }

  runtime::RuntimeState& st() { return f_.state(); }

  // An install on n1 of acme whose ability root is `root` (made on disk when `make`).
  void add(const std::string& id, const std::string& ability, std::uint32_t state,
           const fs::path& root, bool make = true) {
    // Every install is on n1 of acme at version 2.0.0; only the id, ability, state and root vary
    // between tests.
    auto record = install_record({.id = id,
                                  .node = "n1",
                                  .tenant = "acme",
                                  .ability = ability,
                                  .version = "2.0.0",
                                  .state = state});
    record.ability_root = root.string();
    put_install(st(), std::move(record));
    // Writing a file under source also creates the root's folders, which gives cleanup something
    // real to delete.
    if (make) write_bytes(root / "source" / "run.sh", "echo hi");
  }

  v1::UninstallCapabilityResponse uninstall(const std::string& id, const std::string& node = "n1",
                                            const std::string& tenant = "acme") {
    v1::UninstallCapabilityRequest request =
        with_envelope(v1::UninstallCapabilityRequest{}, tenant);
    request.set_node_id(node);
    request.set_install_id(id);
    return call_unary(f_.ctx, handle_uninstall_capability, request);
  }

  // Reads the node record back from the control plane, so the test sees exactly what uninstall
  // stored.
  std::vector<std::string> abilities() {
    const auto record = st().control_plane->nodes.get("n1");
    return {record->node.abilities().begin(), record->node.abilities().end()};
  }

  // kUninstallNow given here is the value the uninstall event later reports as its timestamp.
  StateFixture f_{{}, kUninstallNow};
  ScratchDir scratch_{"quor-uninstall"};
  fs::path install_root_ = scratch_.path() / "installs" / "runtime-1";
  // Sits three levels under the install root, beside the sibling seg-fp2 folders used by later
  // tests.
  fs::path root_a_ = install_root_ / "seg-a" / "seg-n1" / "seg-fp1";
};

// Checks run in the order lookup, node, tenant, state, and each case clears the previous failure.
// For example, the second case has a real id but the wrong node. No refused call touches the
// registry, index, files, abilities, audit or events.
TEST_F(Uninstall, RefusalsComeInOrderAndRemoveNothing) {
  add("i1", "cam", runtime::kInstallActivated, root_a_);
  struct Case {
    std::string install_id, node_id, tenant, code, message;
  };
  const std::vector<Case> cases = {
      {"nope", "n9", "globex", "QUOR_INSTALL_NOT_FOUND", "install not found"},
      {"i1", "n9", "globex", "QUOR_INSTALL_NODE_MISMATCH",
       "install does not belong to requested node"},
      {"i1", "n1", "globex", "QUOR_FORBIDDEN_TENANT_SCOPE", "resource tenant scope mismatch"},
      {"i1", "n1", "acme", "QUOR_CAPABILITY_INVALID_TRANSITION",
       "cannot uninstall an activated capability; deactivate first"},
  };
  // Subscribing before the calls lets take_pending show that no event was published.
  auto receiver = st().capability->events->subscribe();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto reply = uninstall(c.install_id, c.node_id, c.tenant);
    EXPECT_EQ(reply.header().status(), "completed");
    EXPECT_EQ(reply.error().code(), c.code);
    EXPECT_EQ(reply.error().message(), c.message);
    EXPECT_FALSE(reply.error().retryable());
  }
  EXPECT_TRUE(st().capability->installs.contains("i1"));
  EXPECT_TRUE(st().capability->install_index.contains({"n1", "cam"}));
  EXPECT_TRUE(fs::exists(root_a_ / "source" / "run.sh"));
  EXPECT_EQ(abilities(), (std::vector<std::string>{"cam", "mic"}));
  EXPECT_TRUE(st().audit_ring.snapshot().empty());
  EXPECT_TRUE(take_pending<CapabilityEvent>(receiver).empty());

  // Once deactivated it goes.
  ASSERT_TRUE(std::holds_alternative<runtime::capability::TransitionOutcome>(
      runtime::capability::transition_install_state(st(), "i1", "n1", "acme", 7, kUninstallNow)));
  // Once the transition helper has moved i1 out of the activated state, the same request succeeds
  // and deletes its root.
  EXPECT_FALSE(uninstall("i1").has_error());
  EXPECT_FALSE(fs::exists(root_a_));
}

// A revoked install is removed directly. Its event reports revoked as both the current and the
// previous state.
TEST_F(Uninstall, AuditsAndAnnouncesTheRemovedInstall) {
  add("i1", "cam", runtime::kInstallRevoked, root_a_);
  auto receiver = st().capability->events->subscribe();

  const auto reply = uninstall("i1");
  EXPECT_FALSE(reply.has_error());
  EXPECT_EQ(reply.header().status(), "completed");
  EXPECT_FALSE(st().capability->installs.contains("i1"));
  EXPECT_FALSE(st().capability->install_index.contains({"n1", "cam"}));

  const auto audit = st().audit_ring.snapshot();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "ability.uninstalled");
  EXPECT_EQ(audit[0].outcome, "success");
  EXPECT_EQ(audit[0].request_id, reply.header().request_id());
  EXPECT_EQ(audit[0].tenant_id, "acme");
  EXPECT_EQ(audit[0].node_id, "n1");
  // The audit detail names both the ability and the install id, while the event detail below holds
  // only the install id.
  EXPECT_EQ(audit[0].detail_json, R"({"ability":"cam","install_id":"i1"})");

  const auto events = take_pending<CapabilityEvent>(receiver);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "ability.uninstalled");
  EXPECT_EQ(events[0].node_id, "n1");
  EXPECT_EQ(events[0].ability_name, "cam");
  EXPECT_EQ(events[0].version, "2.0.0");
  EXPECT_EQ(events[0].state, runtime::kInstallRevoked);
  EXPECT_EQ(events[0].previous_state, runtime::kInstallRevoked);
  EXPECT_EQ(events[0].detail, R"({"install_id":"i1"})");
  EXPECT_EQ(events[0].install_id, "i1");
  EXPECT_EQ(events[0].timestamp_unix_ms, kUninstallNow);

  // A second uninstall of the same id finds nothing.
  EXPECT_EQ(uninstall("i1").error().code(), "QUOR_INSTALL_NOT_FOUND");
}

// Two installs share one root. Removing the first keeps the folder; removing the last deletes it
// and leaves the sibling fingerprint folder alone.
TEST_F(Uninstall, SharedAbilityRootGoesWithItsLastInstall) {
  add("i1", "cam", runtime::kInstallInstalled, root_a_);
  add("i2", "cam", runtime::kInstallDeactivated, root_a_);
  const fs::path sibling = install_root_ / "seg-a" / "seg-n1" / "seg-fp2";
  write_bytes(sibling / "keep", "x");

  EXPECT_FALSE(uninstall("i1").has_error());
  EXPECT_TRUE(fs::exists(root_a_ / "source" / "run.sh"));
  EXPECT_FALSE(uninstall("i2").has_error());
  EXPECT_FALSE(fs::exists(root_a_));
  EXPECT_TRUE(fs::exists(sibling / "keep"));
}

// Three roots are refused for cleanup: one outside the install root, one containing .., and the
// install root itself. Each install record is still removed, exactly one lifecycle warning names
// the root, and no file is deleted.
TEST_F(Uninstall, UnsafeRootsAreLeftInPlaceWithAWarning) {
  const fs::path outside = scratch_.path() / "elsewhere";
  // Resolves inside the root, but a ".." is never trusted.
  const fs::path traversal = install_root_ / "seg-a" / ".." / "seg-b";
  const std::vector<fs::path> roots = {outside, traversal, install_root_};
  write_bytes(outside / "data", "precious");
  write_bytes(install_root_ / "seg-b" / "other", "other install");
  int n = 0;
  for (const auto& root : roots) {
    SCOPED_TRACE(root.string());
    const std::string id = "i" + std::to_string(++n);
    // make is false, so the helper writes nothing into these roots.
    add(id, "cam", runtime::kInstallInstalled, root, false);
    quor::logger::ScopedLogCapture capture("warn");
    EXPECT_FALSE(uninstall(id).has_error());
    EXPECT_FALSE(st().capability->installs.contains(id));
    EXPECT_EQ(lifecycle_warnings(capture),
              std::vector<std::string>{"skip unsafe ability cleanup path outside install root: " +
                                       root.string()});
  }
  EXPECT_EQ(read_file(outside / "data"), "precious");
  EXPECT_EQ(read_file(install_root_ / "seg-b" / "other"), "other install");
}

// A root that was never created is removed without error and without a warning.
TEST_F(Uninstall, MissingAbilityRootIsNoProblem) {
  add("i1", "cam", runtime::kInstallInstalled, root_a_, false);
  quor::logger::ScopedLogCapture capture("warn");
  EXPECT_FALSE(uninstall("i1").has_error());
  EXPECT_TRUE(lifecycle_warnings(capture).empty());
}

// cam leaves the node's abilities only when the last cam install on n1 is removed; mic stays
// throughout.
TEST_F(Uninstall, NodeKeepsTheAbilityWhileAnotherInstallOfItRemains) {
  add("i1", "cam", runtime::kInstallDeactivated, root_a_);
  add("i2", "cam", runtime::kInstallInstalled, install_root_ / "seg-a" / "seg-n1" / "seg-fp2");

  EXPECT_FALSE(uninstall("i1").has_error());
  EXPECT_EQ(abilities(), (std::vector<std::string>{"cam", "mic"}));
  EXPECT_FALSE(uninstall("i2").has_error());
  EXPECT_EQ(abilities(), (std::vector<std::string>{"mic"}));
}

}  // namespace
}  // namespace quor::testing
