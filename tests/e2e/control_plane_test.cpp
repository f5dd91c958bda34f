// The ControlPlane and StateSync services of the real quor_runtime binary, through typed gRPC
// calls: registration and the healthy streak, drain and undrain with their audit entries,
// tenant-scoped membership and state-change watches, and the read-only views.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "quor/v1/control.grpc.pb.h"
#include "quor/v1/state_sync.grpc.pb.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"
#include "support/stream_reader.h"

namespace quor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Test client for ControlPlane. Every helper EXPECTs a successful gRPC status, a non-fatal check,
// and hands back the reply, so domain errors are checked by the caller.
class Nodes {
 public:
  explicit Nodes(const std::shared_ptr<grpc::Channel>& channel)
      : stub_(v1::ControlPlane::NewStub(channel)) {}

  // Each registered node declares the ability "camera", which the later ResolveNode calls match
  // on. The fingerprint is always sent, even when it is empty.
  v1::RegisterNodeResponse register_node(const std::string& tenant, const std::string& id,
                                         const std::string& fingerprint = "") {
    v1::RegisterNodeRequest r;
    *r.mutable_envelope() = envelope(tenant);
    r.set_node_id(id);
    r.set_cert_fingerprint(fingerprint);
    r.add_abilities("camera");
    v1::RegisterNodeResponse reply;
    expect_ok(stub_->RegisterNode(context().get(), r, &reply));
    return reply;
  }

  v1::HeartbeatResponse heartbeat(const std::string& tenant, const std::string& id,
                                  const std::string& fingerprint = "") {
    v1::HeartbeatRequest r;
    *r.mutable_envelope() = envelope(tenant);
    r.set_node_id(id);
    // An empty fingerprint leaves the heartbeat's channel field unset; only a non-empty one is
    // sent to be compared.
    if (!fingerprint.empty()) r.mutable_channel()->set_cert_fingerprint(fingerprint);
    v1::HeartbeatResponse reply;
    expect_ok(stub_->Heartbeat(context().get(), r, &reply));
    return reply;
  }

  // Unlike the capability fixture's helper, `fill` is required and the reply header is not
  // checked. Callers pass an empty lambda when the request needs nothing.
  template <typename Request, typename Reply>
  Reply call(grpc::Status (v1::ControlPlane::Stub::*method)(grpc::ClientContext*, const Request&,
                                                            Reply*),
             const std::string& tenant, std::type_identity_t<std::function<void(Request&)>> fill) {
    Request r;
    *r.mutable_envelope() = envelope(tenant);
    fill(r);
    Reply reply;
    expect_ok(((*stub_).*method)(context().get(), r, &reply));
    return reply;
  }

  // Raw stub access, for calls whose request the helpers cannot build, such as an empty
  // RegisterNodeRequest or a streaming watch.
  v1::ControlPlane::Stub& stub() { return *stub_; }

 private:
  static void expect_ok(const grpc::Status& s) { EXPECT_TRUE(s.ok()) << s.error_message(); }
  std::unique_ptr<v1::ControlPlane::Stub> stub_;
};

using MembershipReader = StreamReader<v1::WatchMembershipResponse>;

std::unique_ptr<MembershipReader> watch_membership(v1::ControlPlane::Stub& stub,
                                                   const std::string& tenant) {
  v1::WatchMembershipRequest r;
  // An empty tenant leaves the envelope unset altogether, which the anonymous watch uses to be
  // refused.
  if (!tenant.empty()) *r.mutable_envelope() = envelope(tenant);
  return std::make_unique<MembershipReader>(
      [&](grpc::ClientContext* ctx) { return stub.WatchMembership(ctx, r); });
}

// A watch subscribes inside the runtime after the call opens; registering probe nodes until the
// watcher sees one proves that everything after it will be seen.
void sync_watch(Nodes& nodes, MembershipReader& reader, const std::string& tenant) {
  // At most 100 probes, each followed by a 100 ms wait, bounds the sync at about ten seconds.
  for (int i = 0; i < 100; ++i) {
    nodes.register_node(tenant, "probe-" + tenant + "-" + std::to_string(i));
    // Any item at all proves the subscription is live. Probe events are later dropped by
    // events_of.
    if (reader.wait_for([](const auto& items) { return !items.empty(); }, 100ms)) return;
  }
  // FAIL returns only from this helper. The caller goes on without a synchronised watch, and the
  // test is already marked failed.
  FAIL() << "the watch never saw a probe";
}

// Turns watch events into "event_type node_id" strings and skips every node whose id starts with
// "probe-". The expected lists then name only the nodes the test itself registered.
std::vector<std::string> events_of(const std::vector<v1::WatchMembershipResponse>& items) {
  std::vector<std::string> out;
  for (const auto& e : items) {
    if (e.node_id().rfind("probe-", 0) == 0) continue;
    out.push_back(e.event_type() + " " + e.node_id());
  }
  return out;
}

// Fixture giving each test its own runtime and a Nodes client on its channel.
class ControlPlaneE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = RuntimeProcess::start();
    ASSERT_TRUE(runtime_->wait_serving()) << runtime_->stderr_text();
    nodes_ = std::make_unique<Nodes>(runtime_->channel());
  }
  std::unique_ptr<RuntimeProcess> runtime_;
  std::unique_ptr<Nodes> nodes_;
};

TEST_F(ControlPlaneE2e, RegistrationAndAHealthyStreakOfHeartbeats) {
  auto& n = *nodes_;
  const auto registered = n.register_node("acme", "cam-1", "fp-1");
  EXPECT_FALSE(registered.has_error());
  // The state and trust values the runtime assigns at registration, and the heartbeat interval it
  // tells the node to keep, 30 s.
  EXPECT_EQ(registered.assigned_state(), 2);
  EXPECT_EQ(registered.assigned_trust(), 2);
  EXPECT_EQ(registered.heartbeat_interval_ms(), 30000);
  EXPECT_EQ(registered.header().status(), "completed");

  // The state reported after the first, second and third matching heartbeat. Only the third moves
  // the node on.
  const std::int32_t expected[] = {2, 2, 3};
  for (const std::int32_t state : expected) {
    const auto beat = n.heartbeat("acme", "cam-1", "fp-1");
    EXPECT_FALSE(beat.has_error());
    EXPECT_EQ(beat.current_state(), state);
  }
  // A fingerprint that differs from the registered one changes the state and asks for key
  // rotation. The next matching heartbeat reports 3 again at once, without a new streak of three.
  const auto mismatch = n.heartbeat("acme", "cam-1", "fp-other");
  EXPECT_EQ(mismatch.current_state(), 4);
  EXPECT_TRUE(mismatch.key_rotation_required());
  EXPECT_EQ(n.heartbeat("acme", "cam-1", "fp-1").current_state(), 3);

  const auto trust = n.call(&v1::ControlPlane::Stub::GetNodeTrust, "acme",

                            [](auto& r) { r.set_node_id("cam-1"); });
  EXPECT_EQ(trust.trust_level(), 3);
  EXPECT_EQ(trust.trust_score(), 50u);
  // Five heartbeats were sent, but the streak reads 1: only the matching heartbeat after the
  // mismatch counts.
  EXPECT_EQ(trust.healthy_heartbeat_streak(), 1u);

  const auto unknown = n.heartbeat("acme", "never-registered");
  EXPECT_EQ(unknown.error().code(), "QUOR_NODE_NOT_FOUND");
  // An unknown node gets a not-found error and exactly one directive telling it to register again.
  ASSERT_EQ(unknown.directives_size(), 1);
  EXPECT_EQ(unknown.directives(0).directive_type(), "re_register");

  // A request with no node_id is rejected at the gRPC level with INVALID_ARGUMENT, not in the
  // reply body. That is why the raw stub is used rather than register_node, which always sets an
  // id and expects success.
  v1::RegisterNodeRequest no_id;
  v1::RegisterNodeResponse ignored;
  const auto status = n.stub().RegisterNode(context().get(), no_id, &ignored);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "node_id is required");
}

TEST_F(ControlPlaneE2e, DrainAndUndrainAreAudited) {
  auto& n = *nodes_;
  n.register_node("acme", "cam-1");
  // Three heartbeats bring the node to the state the first test reaches after three, so undraining
  // has that state to restore.
  for (int i = 0; i < 3; ++i) n.heartbeat("acme", "cam-1");

  const auto drained = n.call(&v1::ControlPlane::Stub::DrainNode, "acme", [](auto& r) {
    r.set_node_id("cam-1");
    r.set_reason("firmware update");
  });
  EXPECT_FALSE(drained.has_error());
  EXPECT_EQ(drained.current_state(), 6);
  EXPECT_EQ(drained.in_flight_count(), 0);
  // Heartbeats keep a drained node drained; placement no longer picks it.
  EXPECT_EQ(n.heartbeat("acme", "cam-1").current_state(), 6);
  const auto unplaced = n.call(&v1::ControlPlane::Stub::ResolveNode, "acme",

                               [](auto& r) { r.set_ability_name("camera"); });
  // While drained, the only camera node is not picked, and placement reports that no node is
  // available.
  EXPECT_EQ(unplaced.error().code(), "QUOR_NO_NODE_AVAILABLE");

  const auto undrained = n.call(&v1::ControlPlane::Stub::UndrainNode, "acme",

                                [](auto& r) { r.set_node_id("cam-1"); });
  EXPECT_FALSE(undrained.has_error());
  // Undraining restores the state held before the drain, the same 3 the audit detail records as
  // restored_state.
  EXPECT_EQ(undrained.current_state(), 3);
  const auto placed = n.call(&v1::ControlPlane::Stub::ResolveNode, "acme",

                             [](auto& r) { r.set_ability_name("camera"); });
  EXPECT_EQ(placed.node_id(), "cam-1");

  // The WAL path is taken while the runtime is still running; the audit lines are read from it
  // once the process has exited cleanly.
  const auto wal_dir = runtime_->state_dir() / "wal";
  nodes_.reset();  // the open connection would hold the shutdown up
  ASSERT_EQ(runtime_->stop(), 0) << runtime_->stderr_text();
  std::vector<std::string> seen;
  for (const auto& line : audit_lines(wal_dir)) {
    const std::string action = line.value("action", "");
    // Every other audited action, registration among them, is skipped, so only the drain pair is
    // compared.
    if (action != "node.drained" && action != "node.undrained") continue;
    EXPECT_EQ(line.value("node_id", ""), "cam-1");
    EXPECT_EQ(line.value("tenant_id", ""), "acme");
    EXPECT_EQ(line.value("outcome", ""), "success");
    seen.push_back(action + " " + line.value("detail_json", ""));
  }
  // Audit order matters: the drain entry, carrying its reason, comes before the undrain entry,
  // carrying the restored state.
  EXPECT_EQ(seen, (std::vector<std::string>{"node.drained {\"reason\":\"firmware update\"}",
                                            "node.undrained {\"restored_state\":3}"}));
}

TEST_F(ControlPlaneE2e, MembershipWatchersSeeExactlyTheirTenantsEvents) {
  auto& n = *nodes_;
  auto acme = watch_membership(n.stub(), "acme");
  auto globex = watch_membership(n.stub(), "globex");
  // Both watches are proven live before any test node is registered, so none of the events below
  // can fall before a subscription.
  sync_watch(n, *acme, "acme");
  sync_watch(n, *globex, "globex");

  n.register_node("globex", "g-1");
  n.register_node("acme", "a-1");
  // Three heartbeats make a-1 report node.healthy, the second event expected on acme's watch.
  for (int i = 0; i < 3; ++i) n.heartbeat("acme", "a-1");
  n.call(&v1::ControlPlane::Stub::QuarantineNode, "acme", [](auto& r) {
    r.set_node_id("a-1");
    r.set_reason("odd traffic");
  });
  // globex's node is removed before acme's. Each watch is checked only for its own tenant's order,
  // so the two streams never have to interleave.
  n.call(&v1::ControlPlane::Stub::DeregisterNode, "globex", [](auto& r) { r.set_node_id("g-1"); });
  n.call(&v1::ControlPlane::Stub::DeregisterNode, "acme", [](auto& r) {
    r.set_node_id("a-1");
    r.set_reason("retired");
  });

  // Builds a predicate that waits for the removal of the given node. Each watch waits for its own
  // removal before the full lists are compared.
  auto removed = [](const std::string& id) {
    return [id](const std::vector<v1::WatchMembershipResponse>& items) {
      return std::any_of(items.begin(), items.end(), [&](const auto& e) {
        return e.event_type() == "node.removed" && e.node_id() == id;
      });
    };
  };
  // On failure, the test prints the filtered events the acme watch did see.
  ASSERT_TRUE(acme->wait_for(removed("a-1"))) << ::testing::PrintToString(events_of(acme->items()));
  ASSERT_TRUE(globex->wait_for(removed("g-1")));
  EXPECT_EQ(events_of(acme->items()),
            (std::vector<std::string>{"node.joined a-1", "node.healthy a-1", "node.quarantined a-1",
                                      "node.removed a-1"}));
  EXPECT_EQ(events_of(globex->items()),
            (std::vector<std::string>{"node.joined g-1", "node.removed g-1"}));
  // The removal of a-1 is the last item on acme's watch and carries the reason given at
  // deregistration.
  EXPECT_EQ(acme->items().back().reason(), "retired");

  auto anonymous = watch_membership(n.stub(), "");
  const auto status = anonymous->wait_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // An envelope without a tenant ends the stream with UNAUTHENTICATED and this exact message.
  EXPECT_EQ(status->error_message(), "tenant_id is required in envelope");
}

// Learns whether a server stream's response headers arrive, through gRPC's callback client.
class HeadersProbe final : public grpc::ClientReadReactor<v1::WatchMembershipResponse> {
 public:
  // Each gRPC callback fulfils its promise once, so the test thread can block on the futures.
  void OnReadInitialMetadataDone(bool ok) override { headers_.set_value(ok); }
  void OnDone(const grpc::Status&) override { done_.set_value(); }

  std::future<bool> headers() { return headers_.get_future(); }
  std::future<void> done() { return done_.get_future(); }

 private:
  std::promise<bool> headers_;
  std::promise<void> done_;
};

// A client that waits for the stream to open before going on must not wait for the first event:
// the headers come while the tenant stays quiet, well before the call's deadline.
TEST_F(ControlPlaneE2e, MembershipWatchOpensOnAQuietTenant) {
  v1::WatchMembershipRequest r;
  *r.mutable_envelope() = envelope("quiet");
  grpc::ClientContext ctx;
  // The deadline bounds the wait below: if no headers come, the stream ends, `ok` is false, and
  // the call cannot hang past five seconds.
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  HeadersProbe probe;
  auto headers = probe.headers();
  auto done = probe.done();
  // Only binds the call to the reactor; nothing is sent until StartCall.
  nodes_->stub().async()->WatchMembership(&ctx, &r, &probe);
  probe.StartCall();
  // Blocks until the initial-metadata callback runs. On the quiet tenant no event ever comes, so
  // true here means the headers came on their own.
  EXPECT_TRUE(headers.get()) << "the stream ended before its headers came";
  // Cancelling then waiting for OnDone keeps `ctx`, `r` and `probe`, all on this stack, alive
  // until gRPC has finished with them.
  ctx.TryCancel();
  done.wait();
}

TEST_F(ControlPlaneE2e, QueriesAndStateSyncViews) {
  auto& n = *nodes_;
  n.register_node("acme", "a-1");
  n.register_node("acme", "a-2");
  n.register_node("globex", "g-1");
  n.call(&v1::ControlPlane::Stub::SetNodeTrust, "acme", [](auto& r) {
    r.set_node_id("a-2");
    // Raises a-2's trust to 5, so the trust filters below single it out from a-1 and the probe
    // nodes.
    r.set_new_trust_level(5);
  });

  const auto listed = n.call(&v1::ControlPlane::Stub::ListNodes, "acme",

                             [](auto& r) { r.add_filter_trust(5); });
  ASSERT_EQ(listed.nodes_size(), 1);
  EXPECT_EQ(listed.nodes(0).node_id(), "a-2");
  EXPECT_EQ(listed.nodes(0).state(), 3);

  const auto foreign = n.call(&v1::ControlPlane::Stub::GetNode, "acme",

                              [](auto& r) { r.set_node_id("g-1"); });
  EXPECT_EQ(foreign.error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
  const auto own = n.call(&v1::ControlPlane::Stub::GetNode, "acme",

                          [](auto& r) { r.set_node_id("a-1"); });
  // The agent card URL ends with the node's id.
  EXPECT_EQ(own.node().a2a_card().url(), "https://agents.quor.local/v1/a2a/agents/a-1");

  const auto overview = n.call(&v1::ControlPlane::Stub::GetDeviceOverview, "acme",

                               [](auto& r) { r.set_node_id("a-1"); });
  EXPECT_FALSE(overview.has_error());
  EXPECT_EQ(overview.node().node_id(), "a-1");
  const auto overviews = n.call(&v1::ControlPlane::Stub::ListDeviceOverviews, "acme",

                                [](auto&) {});
  // Two overviews, a-1 and a-2; globex's g-1 is left out.
  EXPECT_EQ(overviews.overviews_size(), 2);

  auto sync = v1::StateSync::NewStub(runtime_->channel());
  v1::WatchStateChangesRequest watch_request;
  *watch_request.mutable_envelope() = envelope("acme");
  watch_request.add_categories("node");
  StreamReader<v1::WatchStateChangesResponse> changes(
      [&](grpc::ClientContext* ctx) { return sync->WatchStateChanges(ctx, watch_request); });
  // Each round registers a globex probe and then an acme probe. Every change the acme-scoped node
  // watch sees must be an acme registration, so a leak of globex changes would fail the loop
  // below.
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    n.register_node("globex", "g-probe-" + std::to_string(i));
    n.register_node("acme", "a-probe-" + std::to_string(i));
    seen = changes.wait_for([](const auto& items) { return !items.empty(); }, 100ms);
  }
  ASSERT_TRUE(seen);
  for (const auto& c : changes.items()) {
    EXPECT_EQ(c.change_type(), "node.registered");
    EXPECT_EQ(c.attributes().at("tenant_id"), "acme");
  }

  v1::GetWorldSnapshotRequest snapshot_request;
  *snapshot_request.mutable_envelope() = envelope("acme");
  v1::GetWorldSnapshotResponse snapshot;
  ASSERT_TRUE(sync->GetWorldSnapshot(context().get(), snapshot_request, &snapshot).ok());
  // At least a-1, a-2 and the acme probe that proved the watch. More rounds may have added more
  // probes, hence GE.
  EXPECT_GE(snapshot.snapshot().health().total_nodes(), 3);
  EXPECT_EQ(snapshot.snapshot().health().healthy_nodes(), 1);
  EXPECT_DOUBLE_EQ(snapshot.snapshot().health().invocation_success_rate(), 1.0);
  for (const auto& node : snapshot.snapshot().nodes()) EXPECT_EQ(node.tenant_id(), "acme");

  v1::GetNodeInventoryRequest inventory_request;
  *inventory_request.mutable_envelope() = envelope("acme");
  // Trust 4 or more keeps only a-2, raised to 5; every other acme node keeps its registration
  // trust.
  inventory_request.set_min_trust_level(4);
  v1::GetNodeInventoryResponse inventory;
  ASSERT_TRUE(sync->GetNodeInventory(context().get(), inventory_request, &inventory).ok());
  ASSERT_EQ(inventory.nodes_size(), 1);
  EXPECT_EQ(inventory.nodes(0).node_id(), "a-2");

  v1::GetCapabilityInventoryRequest capabilities_request;
  *capabilities_request.mutable_envelope() = envelope("acme");
  v1::GetCapabilityInventoryResponse capabilities;
  ASSERT_TRUE(
      sync->GetCapabilityInventory(context().get(), capabilities_request, &capabilities).ok());
  EXPECT_FALSE(capabilities.has_error());
  // This request has no envelope at all. The call succeeds at the gRPC level and the refusal comes
  // back in the reply's error.
  v1::GetExecutionHistoryRequest history_request;
  v1::GetExecutionHistoryResponse history;
  ASSERT_TRUE(sync->GetExecutionHistory(context().get(), history_request, &history).ok());
  EXPECT_EQ(history.error().code(), "QUOR_UNAUTHENTICATED");
}

}  // namespace
}  // namespace quor::testing
