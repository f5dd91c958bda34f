// The Observe and Admin services of the real quor_runtime binary, through typed gRPC calls: an
// audit query that survives a restart replaying the audit log, full queries of a big ring that
// end at their deadline while Health answers, a tenant-scoped event watch,
// snapshot then recover, failover, the service-level views, and admin calls refused without the
// right token.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "quor/v1/admin.grpc.pb.h"
#include "quor/v1/control.grpc.pb.h"
#include "quor/v1/identity.grpc.pb.h"
#include "quor/v1/observe.grpc.pb.h"
#include "runtime/wal.h"
#include "services/admin/admin_state.h"
#include "services/identity/identity_state.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"
#include "support/stream_reader.h"

namespace quor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the runtime in `work_dir` (the snapshots land there), on `state_dir` when given.
std::unique_ptr<RuntimeProcess> start_in(const fs::path& work_dir,
                                         std::optional<fs::path> state_dir = std::nullopt) {
  // The current directory belongs to the whole process, so it is restored right after the start,
  // before waiting; the runtime keeps work_dir, and the snapshot test finds its files under it.
  const fs::path previous = fs::current_path();
  fs::current_path(work_dir);
  RuntimeOptions options;
  options.state_dir = std::move(state_dir);
  auto runtime = RuntimeProcess::start(std::move(options));
  fs::current_path(previous);
  // This is an EXPECT rather than an ASSERT because the function returns a value; callers get the
  // runtime back even when it failed to serve.
  EXPECT_TRUE(runtime->wait_serving()) << runtime->stderr_text();
  return runtime;
}

// Typed stubs over one runtime; `admin_token` is bootstrapped on first use.
class Client {
 public:
  // All four stubs share the one channel, and so the one runtime.
  explicit Client(const std::shared_ptr<grpc::Channel>& channel)
      : observe(v1::Observe::NewStub(channel)),
        admin(v1::Admin::NewStub(channel)),
        control(v1::ControlPlane::NewStub(channel)),
        identity(v1::Identity::NewStub(channel)) {}

  // Registers the node with neither abilities nor functions; only the tenant and the id are set.
  void register_node(const std::string& tenant, const std::string& id) {
    v1::RegisterNodeRequest r;
    *r.mutable_envelope() = envelope(tenant);
    r.set_node_id(id);
    v1::RegisterNodeResponse reply;
    ASSERT_TRUE(control->RegisterNode(context().get(), r, &reply).ok());
    ASSERT_FALSE(reply.has_error()) << reply.error().message();
  }

  // The first token of a fresh runtime: principal "ops" of `tenant` with `scope`.
  std::string bootstrap(const std::string& tenant, const std::string& scope) {
    v1::IssueTokenRequest r;
    *r.mutable_envelope() = envelope(tenant, "ops");
    r.set_principal_id("ops");
    r.add_scopes(scope);
    v1::IssueTokenResponse reply;
    EXPECT_TRUE(identity->IssueToken(context().get(), r, &reply).ok());
    EXPECT_FALSE(reply.has_error()) << reply.error().message();
    return reply.token();
  }

  // Authorised by admin_token, while the envelope still names "ops"; the token is issued to
  // `principal`, which may differ from "ops".
  std::string issue(const std::string& tenant, const std::string& admin_token,
                    const std::string& principal, const std::string& scope) {
    v1::IssueTokenRequest r;
    *r.mutable_envelope() = envelope(tenant, "ops");
    r.set_principal_id(principal);
    r.add_scopes(scope);
    v1::IssueTokenResponse reply;
    EXPECT_TRUE(identity->IssueToken(context(admin_token).get(), r, &reply).ok());
    EXPECT_FALSE(reply.has_error()) << reply.error().message();
    return reply.token();
  }

  // The action string is passed as given, and the default is the empty string.
  v1::QueryAuditLogResponse audit(const std::string& tenant, const std::string& action = "") {
    v1::QueryAuditLogRequest r;
    *r.mutable_envelope() = envelope(tenant);
    r.set_action(action);
    v1::QueryAuditLogResponse reply;
    EXPECT_TRUE(observe->QueryAuditLog(context().get(), r, &reply).ok());
    return reply;
  }

  std::unique_ptr<v1::Observe::Stub> observe;
  std::unique_ptr<v1::Admin::Stub> admin;
  std::unique_ptr<v1::ControlPlane::Stub> control;
  std::unique_ptr<v1::Identity::Stub> identity;
};

class TempDir {
 public:
  // Each instance gets its own directory from make_temp_dir.
  TempDir() : path(make_temp_dir("quor-obs-e2e")) {}
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing inside the destructor.
    fs::remove_all(path, ec);
  }
  fs::path path;
};

TEST(ObserveAdminE2e, AuditQueryAfterARestartThatReplaysTheAuditLog) {
  TempDir work;
  TempDir state;
  std::vector<std::string> before;
  {
    auto runtime = start_in(work.path, state.path);
    Client client(runtime->channel());
    client.register_node("acme", "cam-1");
    client.register_node("acme", "cam-2");
    client.register_node("globex", "cam-9");
    const auto reply = client.audit("acme", "node.registered");
    ASSERT_EQ(reply.entries_size(), 2);
    for (const auto& e : reply.entries()) before.push_back(e.entry_id() + " " + e.node_id());
    // A stop code of 0 is required before the restart, which then rebuilds the audit state only
    // from the state dir's log.
    ASSERT_EQ(runtime->stop(), 0);
  }
  auto runtime = start_in(work.path, state.path);
  Client client(runtime->channel());
  const auto reply = client.audit("acme", "node.registered");
  std::vector<std::string> after;
  for (const auto& e : reply.entries()) after.push_back(e.entry_id() + " " + e.node_id());
  // Ids and node ids match in the same order, so the replay keeps both the entries and their
  // order.
  EXPECT_EQ(after, before);
  EXPECT_EQ(client.audit("globex").entries_size(), 1);
}

// A crash mid-write leaves the newest audit file's last line torn: the next run writes whole
// lines after it, and the run after that replays all of them, without a gap or a sequence
// number written twice.
TEST(ObserveAdminE2e, ATornLastAuditLineKeepsTheNextRunsEntries) {
  TempDir work;
  TempDir state;
  const fs::path wal = state.path / "wal";
  {
    auto runtime = start_in(work.path, state.path);
    Client client(runtime->channel());
    client.register_node("acme", "cam-1");
    client.register_node("acme", "cam-2");
    ASSERT_EQ(runtime->stop(), 0);
  }
  fs::path newest;
  // Among the files starting with "audit-", the one with the greatest path counts as newest.
  for (const auto& file : fs::directory_iterator(wal)) {
    const std::string name = file.path().filename().string();
    if (name.starts_with("audit-") && (newest.empty() || file.path() > newest))
      newest = file.path();
  }
  ASSERT_FALSE(newest.empty());
  // Cutting 10 bytes off the end tears the last line, cam-2's registration, as the expected nodes
  // below show.
  fs::resize_file(newest, fs::file_size(newest) - 10);
  {
    auto runtime = start_in(work.path, state.path);
    Client client(runtime->channel());
    client.register_node("acme", "cam-3");
    client.register_node("acme", "cam-4");
    ASSERT_EQ(runtime->stop(), 0);
  }
  auto runtime = start_in(work.path, state.path);
  Client client(runtime->channel());
  std::vector<std::string> nodes;
  const auto reply = client.audit("acme", "node.registered");
  for (const auto& e : reply.entries()) nodes.push_back(e.node_id());
  // cam-2 is dropped with the torn line, and cam-3 and cam-4, written after it, survive the next
  // replay.
  EXPECT_EQ(nodes, (std::vector<std::string>{"cam-1", "cam-3", "cam-4"}));
  ASSERT_EQ(runtime->stop(), 0);
  const std::string output = runtime->stdout_text() + runtime->stderr_text();
  EXPECT_EQ(output.find("sequence gap"), std::string::npos) << output;

  std::vector<std::uint64_t> seqs;
  for (const auto& line : audit_lines(wal)) seqs.push_back(line.at("seq").get<std::uint64_t>());
  std::sort(seqs.begin(), seqs.end());
  ASSERT_FALSE(seqs.empty());
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    // After sorting, entry i must equal the first number plus i; a repeat or a gap breaks the
    // chain.
    EXPECT_EQ(seqs[i], seqs.front() + i) << "every number once, none missing";
  }
}

// An audit log of `count` entries of "acme" stamped kSeededFrom, kSeededFrom + 1, ..., which the
// runtime replays into its ring at start-up: far quicker than making that many audited calls.
constexpr std::int64_t kSeededFrom = 1'700'000'000'000;

// Writes all entries into one file named after the date of kSeededFrom. Entry i has id "audit-i",
// timestamp kSeededFrom + i and sequence number i + 1; i = 0, for example, gives "audit-0",
// timestamp 1'700'000'000'000 and seq 1.
void seed_audit_log(const fs::path& wal_dir, std::size_t count) {
  fs::create_directories(wal_dir);
  // The wal directory is restricted to its owner, with read, write and execute.
  fs::permissions(wal_dir, fs::perms::owner_all);
  std::ofstream out(wal_dir / ("audit-" + runtime::wal_date(kSeededFrom) + ".jsonl"));
  for (std::size_t i = 0; i < count; ++i) {
    runtime::AuditEntry e;
    e.entry_id = "audit-" + std::to_string(i);
    e.request_id = "req-" + std::to_string(i);
    e.tenant_id = "acme";
    e.node_id = "cam-1";
    e.action = "node.heartbeat";
    e.outcome = "success";
    e.detail_json = "{}";
    e.timestamp_unix_ms = kSeededFrom + static_cast<std::int64_t>(i);
    out << runtime::format_wal_line(e, i + 1) << '\n';
  }
}

TEST(ObserveAdminE2e, BigAuditQueriesEndAtTheirDeadlineWhileHealthAnswers) {
  constexpr std::size_t kEntries = 100'000;
  constexpr std::size_t kShortQueries = 4;
  TempDir state;
  seed_audit_log(state.path / "wal", kEntries);
  RuntimeOptions options;
  options.state_dir = state.path;
  // A capacity equal to the entry count lets the ring hold all 100'000 seeded entries, so nothing
  // is dropped.
  options.env["QUOR_AUDIT_CAPACITY"] = std::to_string(kEntries);
  auto runtime = RuntimeProcess::start(std::move(options));
  // The runtime listens once its replay of the log is done: under a sanitizer on a busy host
  // that takes longer than the usual start.
  ASSERT_TRUE(runtime->wait_serving(90s)) << runtime->stderr_text();
  grpc::ChannelArguments args;
  // -1 lifts gRPC's receive size limit, so the whole ring can arrive in one reply.
  args.SetMaxReceiveMessageSize(-1);
  auto channel =
      grpc::CreateCustomChannel(runtime->address(), grpc::InsecureChannelCredentials(), args);
  auto observe = v1::Observe::NewStub(channel);
  v1::QueryAuditLogRequest everything;
  *everything.mutable_envelope() = envelope("acme");

  // Each copy of the whole ring takes far longer than its deadline.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<grpc::StatusCode> ended;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  // Sized before any call starts, so &replies[i] stays valid while the calls run; the contexts are
  // heap-allocated for the same reason.
  std::vector<v1::QueryAuditLogResponse> replies(kShortQueries);
  for (std::size_t i = 0; i < kShortQueries; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    contexts.back()->set_deadline(std::chrono::system_clock::now() + 20ms);
    // Each callback records its status under the mutex and wakes the waiter below. The captured
    // locals must outlive all four callbacks.
    observe->async()->QueryAuditLog(contexts.back().get(), &everything, &replies[i],
                                    [&](grpc::Status status) {
                                      std::lock_guard lock(mu);
                                      ended.push_back(status.error_code());
                                      cv.notify_all();
                                    });
  }
  v1::HealthRequest health_request;
  v1::HealthResponse health;
  // Answered while the four big queries are still in flight.
  EXPECT_TRUE(observe->Health(context().get(), health_request, &health).ok());
  {
    std::unique_lock lock(mu);
    // Waits up to 60 s until all four callbacks have run.
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return ended.size() == kShortQueries; }));
  }
  for (const auto code : ended) EXPECT_EQ(code, grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(observe->Health(context().get(), health_request, &health).ok());

  // With time enough, the whole ring, oldest first, and a limit keeps the oldest.
  v1::QueryAuditLogResponse all;
  grpc::ClientContext patient;
  patient.set_deadline(std::chrono::system_clock::now() + 120s);
  ASSERT_TRUE(observe->QueryAuditLog(&patient, everything, &all).ok());
  ASSERT_EQ(all.entries_size(), static_cast<int>(kEntries));
  for (int i = 0; i < all.entries_size(); ++i) {
    // Replay order is kept: entry i carries kSeededFrom + i and "audit-i", oldest first.
    ASSERT_EQ(all.entries(i).timestamp_unix_ms(), kSeededFrom + i);
    ASSERT_EQ(all.entries(i).entry_id(), "audit-" + std::to_string(i));
  }
  v1::QueryAuditLogRequest three = everything;
  three.set_limit(3);
  v1::QueryAuditLogResponse oldest;
  ASSERT_TRUE(observe->QueryAuditLog(context().get(), three, &oldest).ok());
  ASSERT_EQ(oldest.entries_size(), 3);
  // The limit keeps the oldest three, "audit-0" to "audit-2".
  EXPECT_EQ(oldest.entries(2).entry_id(), "audit-2");
}

TEST(ObserveAdminE2e, EventWatchSeesOnlyItsTenantsMatchingEvents) {
  TempDir work;
  auto runtime = start_in(work.path);
  Client client(runtime->channel());
  v1::WatchEventsRequest request;
  *request.mutable_envelope() = envelope("acme");
  // Only events of this type, for the envelope's tenant, should reach the watch.
  request.add_event_types("audit.node.registered");
  StreamReader<v1::WatchEventsResponse> reader(
      [&](grpc::ClientContext* c) { return client.observe->WatchEvents(c, request); });
  // The watch subscribes after the call opens; a probe seen proves what follows will be seen.
  bool synced = false;
  // Up to 100 probes, each given 100 ms to show up, until the watch proves it is subscribed.
  for (int i = 0; i < 100 && !synced; ++i) {
    client.register_node("acme", "probe-" + std::to_string(i));
    synced = reader.wait_for([](const auto& items) { return !items.empty(); }, 100ms);
  }
  ASSERT_TRUE(synced) << "the watch never saw a probe";
  // globex's registration comes before cam-1's, so a leak across tenants would show up among the
  // items before cam-1.
  client.register_node("globex", "foreign-1");
  client.register_node("acme", "cam-1");
  ASSERT_TRUE(reader.wait_for(
      [](const auto& items) { return !items.empty() && items.back().node_id() == "cam-1"; }));
  for (const auto& e : reader.items()) {
    EXPECT_EQ(e.tenant_id(), "acme");
    EXPECT_EQ(e.event_type(), "audit.node.registered");
    EXPECT_EQ(e.event_id().rfind("evt-", 0), 0u);
  }

  v1::WatchEventsRequest foreign;
  *foreign.mutable_envelope() = envelope("acme");
  // An acme watch naming globex's node is refused outright: the stream ends with a status and
  // delivers no events.
  foreign.set_node_id("foreign-1");
  StreamReader<v1::WatchEventsResponse> refused(
      [&](grpc::ClientContext* c) { return client.observe->WatchEvents(c, foreign); });
  const auto status = refused.wait_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(status->error_message(), "resource tenant scope mismatch");
}

TEST(ObserveAdminE2e, SnapshotThenRecoverAndFailover) {
  TempDir work;
  auto runtime = start_in(work.path);
  Client client(runtime->channel());
  // The first token is issued without authorisation; every admin call below sends it.
  const std::string token = client.bootstrap("acme", "admin");
  client.register_node("acme", "cam-1");
  client.register_node("acme", "cam-2");
  client.register_node("globex", "cam-9");

  v1::SnapshotRequest snap;
  *snap.mutable_envelope() = envelope("acme", "ops");
  snap.set_reason("before upgrade");
  v1::SnapshotResponse snapshot;
  ASSERT_TRUE(client.admin->Snapshot(context(token).get(), snap, &snapshot).ok());
  ASSERT_FALSE(snapshot.has_error()) << snapshot.error().message();
  // The file lies under work_dir/data/snapshots because the runtime was started with work_dir as
  // its current directory.
  EXPECT_EQ(snapshot.status(), 3);
  const fs::path file = work.path / "data" / "snapshots" / (snapshot.snapshot_id() + ".json");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), snapshot.size_bytes());

  v1::RecoverRequest rec;
  *rec.mutable_envelope() = envelope("acme", "ops");
  rec.set_snapshot_id(snapshot.snapshot_id());
  rec.set_dry_run(true);
  v1::RecoverResponse recovered;
  ASSERT_TRUE(client.admin->Recover(context(token).get(), rec, &recovered).ok());
  EXPECT_FALSE(recovered.has_error()) << recovered.error().message();
  EXPECT_EQ(recovered.status(), 1);
  // The dry run counts 2 records, equal to the number of nodes registered for acme; cam-9 belongs
  // to globex.
  EXPECT_EQ(recovered.record_count(), 2);

  rec.set_snapshot_id("../" + snapshot.snapshot_id());
  // A snapshot id with path characters is refused as a gRPC INVALID_ARGUMENT status, not as an
  // error in the reply body.
  const grpc::Status escaped = client.admin->Recover(context(token).get(), rec, &recovered);
  EXPECT_EQ(escaped.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(escaped.error_message(), "snapshot_id contains invalid characters");

  v1::FailoverRequest fo;
  *fo.mutable_envelope() = envelope("acme", "ops");
  fo.set_target("cam-2");
  fo.set_reason("drill");
  v1::FailoverResponse failover;
  ASSERT_TRUE(client.admin->Failover(context(token).get(), fo, &failover).ok());
  EXPECT_FALSE(failover.has_error()) << failover.error().message();
  EXPECT_EQ(failover.status(), 3);
  EXPECT_EQ(failover.leader_node_id(), "cam-2");
  // The failover writes one audit entry, whose detail holds only the reason.
  const auto audited = client.audit("acme", "admin.failover");
  ASSERT_EQ(audited.entries_size(), 1);
  EXPECT_EQ(audited.entries(0).detail_json(), R"({"reason":"drill"})");
}

// A FIFO in place of a snapshot file is refused at once and leaves no file work behind that
// could hold up the shutdown.
TEST(ObserveAdminE2e, RecoverOfAFifoIsNotFoundAndShutdownStaysPrompt) {
  TempDir work;
  auto runtime = start_in(work.path);
  Client client(runtime->channel());
  const std::string token = client.bootstrap("acme", "admin");
  fs::create_directories(work.path / "data" / "snapshots");
  const fs::path fifo = work.path / "data" / "snapshots" / "pipe.json";
  // mkfifo creates a named pipe, owner read/write, in place of pipe.json, the file the id "pipe"
  // maps to.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  v1::RecoverRequest rec;
  *rec.mutable_envelope() = envelope("acme", "ops");
  rec.set_snapshot_id("pipe");
  v1::RecoverResponse recovered;
  const grpc::Status status = client.admin->Recover(context(token).get(), rec, &recovered);
  // The gRPC call succeeds; the refusal comes back in the reply as QUOR_SNAPSHOT_NOT_FOUND with
  // status 4.
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(recovered.error().code(), "QUOR_SNAPSHOT_NOT_FOUND");
  EXPECT_EQ(recovered.status(), 4);
  // The runtime must still exit with 0 on SIGTERM after the refused recover.
  EXPECT_EQ(runtime->stop(SIGTERM), 0) << runtime->stderr_text();
}

TEST(ObserveAdminE2e, ServiceLevelViewsOfATenant) {
  TempDir work;
  auto runtime = start_in(work.path);
  Client client(runtime->channel());
  client.register_node("acme", "cam-1");
  client.register_node("globex", "cam-9");

  v1::GetNetworkHealthRequest nh;
  *nh.mutable_envelope() = envelope("acme");
  v1::GetNetworkHealthResponse health;
  ASSERT_TRUE(client.observe->GetNetworkHealth(context().get(), nh, &health).ok());
  // globex's cam-9 is not counted. acme's single node, registered moments ago, is counted among
  // the probation nodes.
  EXPECT_EQ(health.health().total_nodes(), 1);
  EXPECT_EQ(health.health().probation_nodes(), 1);

  v1::GetSloStatusRequest slo_request;
  *slo_request.mutable_envelope() = envelope("acme");
  v1::GetSloStatusResponse slo;
  ASSERT_TRUE(client.observe->GetSLOStatus(context().get(), slo_request, &slo).ok());
  EXPECT_EQ(slo.objectives_size(), 11);
  EXPECT_TRUE(slo.all_met());

  v1::GetBurnRateRequest burn_request;
  *burn_request.mutable_envelope() = envelope("acme");
  v1::GetBurnRateResponse burn;
  ASSERT_TRUE(client.observe->GetBurnRate(context().get(), burn_request, &burn).ok());
  ASSERT_EQ(burn.burn_rates_size(), 1);
  EXPECT_FALSE(burn.burn_rates(0).alerting());

  v1::GetComponentStatusRequest cs;
  *cs.mutable_envelope() = envelope("acme");
  v1::GetComponentStatusResponse components;
  ASSERT_TRUE(client.admin->GetComponentStatus(context().get(), cs, &components).ok());
  ASSERT_EQ(components.components_size(), 3);
  // The first component reports "1" node, again only acme's.
  EXPECT_EQ(components.components(0).details().at("nodes"), "1");
}

TEST(ObserveAdminE2e, AdminCallsRefusedWithoutTheRightToken) {
  TempDir work;
  auto runtime = start_in(work.path);
  Client client(runtime->channel());
  // Bootstrapped for "ops" with admin scope; `reader` is issued to "viewer" with only the "read"
  // scope.
  const std::string admin = client.bootstrap("acme", "admin");
  const std::string reader = client.issue("acme", admin, "viewer", "read");
  struct Case {
    const char* name;
    std::string token;
    std::string principal;
    std::string message;
  };
  // Covers three refusals: no token, a token without admin scope, and an admin token for "ops"
  // sent with an envelope naming "viewer".
  const std::vector<Case> cases = {
      {"no token", "", "ops", "authorization bearer token is required"},
      {"no admin scope", reader, "viewer", "admin scope is required for admin operation"},
      {"someone else's token", admin, "viewer",
       "bearer token principal does not match envelope principal"},
  };
  for (const auto& c : cases) {
    v1::SnapshotRequest snap;
    *snap.mutable_envelope() = envelope("acme", c.principal);
    v1::SnapshotResponse snapshot;
    // The gRPC status is OK in every case; the refusal is carried in the reply's error and status
    // 4.
    ASSERT_TRUE(client.admin->Snapshot(context(c.token).get(), snap, &snapshot).ok());
    EXPECT_EQ(snapshot.error().message(), c.message) << c.name;
    EXPECT_EQ(snapshot.status(), 4) << c.name;

    v1::ReloadLimitsRequest limits;
    *limits.mutable_envelope() = envelope("acme", c.principal);
    limits.add_limits()->set_value(5);
    v1::ReloadLimitsResponse reloaded;
    ASSERT_TRUE(client.admin->ReloadLimits(context(c.token).get(), limits, &reloaded).ok());
    EXPECT_EQ(reloaded.error().message(), c.message) << c.name;
    EXPECT_EQ(reloaded.accepted(), 0) << c.name;
  }
  // No refused call created the data directory, so no snapshot was written.
  EXPECT_FALSE(fs::exists(work.path / "data"));
}

}  // namespace
}  // namespace quor::testing
