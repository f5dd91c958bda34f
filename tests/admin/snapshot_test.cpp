/*
 * Tests Snapshot, which writes a census of the calling tenant's records as a JSON file under
 * data/snapshots in the working directory. It also tests Recover, which reads such a file back and
 * reports its record count without changing live state. Each test runs in a ScopedWorkingDir, so
 * relative paths land in a throwaway directory. The Recover tests cover id validation, file
 * content and tenant rules, and refusing anything but a regular file. FIFOs are used there and for
 * write_snapshot_file, and answer_or_release keeps a call stuck on one from hanging the test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "admin/admin_fixture.h"
#include "services/admin/admin.h"
#include "services/admin/snapshot_store.h"
#include "services/capability/capability_state.h"
#include "services/control_plane/control_plane_state.h"
#include "services/invocation/invocation_state.h"
#include "services/mission/mission_state.h"

namespace quor::runtime::admin {
namespace {

using quor::testing::read_file;
using quor::testing::run_coro;

// Returns the whole Outcome, because some failures end the call with a status and no reply.
Outcome<v1::SnapshotResponse> snapshot(AdminFixture& f, const std::string& reason,
                                       bool include_wal) {
  auto request = AdminFixture::request_for<v1::SnapshotRequest>("acme");
  request.set_reason(reason);
  request.set_include_wal(include_wal);
  auto call = bearer_call("admin");
  return run_outcome(handle_snapshot(f.ctx, request, call));
}

// The token can be swapped, so the same helper covers scopes other than plain admin as well as an
// unregistered token.
Outcome<v1::RecoverResponse> recover(AdminFixture& f, const std::string& snapshot_id,
                                     bool dry_run = false, const std::string& token = "admin") {
  auto request = AdminFixture::request_for<v1::RecoverRequest>("acme");
  request.set_snapshot_id(snapshot_id);
  request.set_dry_run(dry_run);
  auto call = bearer_call(token);
  return run_outcome(handle_recover(f.ctx, request, call));
}

// Writes a snapshot file by hand, relative to the current directory, so that content Snapshot
// would never produce can be tested.
void write_snapshot(const std::string& id, const std::string& content) {
  std::filesystem::create_directories("data/snapshots");
  std::ofstream("data/snapshots/" + id + ".json", std::ios::binary) << content;
}

TEST(Snapshot, WritesTheTenantsCensusAsCompactSortedJson) {
  ScopedWorkingDir cwd;
  AdminFixture f;
  f.add_token("admin", "acme", {"admin"});
  put_node(f.state(), {.id = "n1", .tenant = "acme", .state = kNodeHealthy});
  put_node(f.state(), {.id = "n2", .tenant = "acme", .state = kNodeDrained});
  put_node(f.state(), {.id = "n3", .tenant = "other", .state = kNodeHealthy});
  // Only the tenant is set on these records. The census counts acme's capability install and
  // mission, and ignores the invocation v1 because it belongs to another tenant.
  CapabilityInstall install;
  install.tenant_id = "acme";
  f.state().capability->installs.insert_or_assign("i1", install);
  InvocationRecord inv;
  inv.tenant_id = "other";
  f.state().invocation->invocations.insert_or_assign("v1", inv);
  Mission mission;
  mission.tenant_id = "acme";
  mission.state = 9;
  f.state().mission->missions.insert_or_assign("m1", mission);

  auto outcome = snapshot(f, "", true);
  ASSERT_TRUE(outcome.has_reply());
  const auto& reply = outcome.reply();
  EXPECT_FALSE(reply.has_error());
  EXPECT_EQ(reply.status(), 3);
  EXPECT_EQ(reply.created_at_unix_ms(), f.clock->now_unix_ms());
  const std::string& id = reply.snapshot_id();
  // The id is "snapshot-" followed by 32 characters; rfind at position 0 checks the prefix.
  ASSERT_EQ(id.size(), std::string("snapshot-").size() + 32);
  EXPECT_EQ(id.rfind("snapshot-", 0), 0u);

  const std::string text = read_file(cwd.path() / "data/snapshots" / (id + ".json"));
  // Keys are written in sorted order with no spaces. nodes is 2 because n3 belongs to another
  // tenant, invocations is 0, and created_at matches the fixture clock, which the reply also
  // reports.
  EXPECT_EQ(text, R"({"capabilities":1,"created_at_unix_ms":1700000000000,"include_wal":true,)"
                  R"("invocations":0,"missions":1,"nodes":2,"reason":"","snapshot_id":")" +
                      id + R"(","tenant_id":"acme"})");
  // size_bytes equals the byte length of the written file.
  EXPECT_EQ(reply.size_bytes(), text.size());
}

TEST(Snapshot, FilesArePrivateToTheRuntimesUser) {
  ScopedWorkingDir cwd;
  AdminFixture f;
  f.add_token("admin", "acme", {"admin"});
  // Under umask 022 a file created with mode 0666 would end up 0644, yet the snapshot must come
  // out readable and writable by its owner only. The old mask is restored before any assertion can
  // return.
  const mode_t previous = ::umask(022);  // the usual mask, which would let 0644 through
  auto outcome = snapshot(f, "", false);
  ::umask(previous);
  ASSERT_TRUE(outcome.has_reply());
  const auto file = cwd.path() / "data/snapshots" / (outcome.reply().snapshot_id() + ".json");
  EXPECT_EQ(std::filesystem::status(file).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(Snapshot, ThenRecoverCountsTheSameRecordsAndChangesNothing) {
  ScopedWorkingDir cwd;
  AdminFixture f;
  f.add_token("admin", "acme", {"admin"});
  for (int i = 0; i < 3; ++i)
    put_node(f.state(), {.id = "n" + std::to_string(i), .tenant = "acme", .state = kNodeHealthy});
  for (int i = 0; i < 5; ++i) {
    InvocationRecord r;
    r.tenant_id = "acme";
    f.state().invocation->invocations.insert_or_assign("v" + std::to_string(i), r);
  }
  // Three nodes and five invocations with no capabilities or missions, so each recover must report
  // 8.
  const std::string id = snapshot(f, "nightly", false).reply().snapshot_id();

  // Recover runs three times, with a dry run in the middle, to show it can be repeated; only the
  // status differs for the dry run.
  for (bool dry_run : {false, true, false}) {
    auto outcome = recover(f, id, dry_run);
    ASSERT_TRUE(outcome.has_reply());
    EXPECT_FALSE(outcome.reply().has_error());
    EXPECT_EQ(outcome.reply().status(), dry_run ? 1 : 3);
    EXPECT_EQ(outcome.reply().record_count(), 8);
  }
  // The live maps still hold exactly the records put in above.
  EXPECT_EQ(f.state().control_plane->nodes.size(), 3u);
  EXPECT_EQ(f.state().invocation->invocations.size(), 5u);
}

TEST(Snapshot, UnwritableDirectoryEndsTheCallWithInternal) {
  ScopedWorkingDir cwd;
  AdminFixture f;
  f.add_token("admin", "acme", {"admin"});
  std::filesystem::create_directories("data");
  // A plain file where the directory should be makes directory creation fail. The call then ends
  // with INTERNAL and no reply, rather than with an error reply.
  std::ofstream("data/snapshots") << "a plain file in the way";
  auto outcome = snapshot(f, "x", false);
  ASSERT_FALSE(outcome.has_reply());
  EXPECT_EQ(outcome.status().code, runtime::StatusCode::INTERNAL);
  EXPECT_EQ(outcome.status().message.rfind("create snapshot dir failed: ", 0), 0u)
      << outcome.status().message;
}

TEST(Recover, SnapshotIdsThatCouldLeaveTheDirectoryAreRefusedBeforeAuthorization) {
  ScopedWorkingDir cwd;
  AdminFixture f;
  for (const std::string& id :
       {std::string(), std::string("a/b"), std::string("..evil"), std::string("a..b"),
        std::string("..\\x"), std::string("a\\b"), std::string("a\0b", 3)}) {
    // The token is not registered, so an INVALID_ARGUMENT outcome shows that the id check comes
    // first. Empty ids, slashes, backslashes, any ".." and an embedded NUL are all refused. The
    // NUL case needs the length-taking constructor, or the string would end at the NUL.
    auto outcome = recover(f, id, false, "not-a-token");
    ASSERT_FALSE(outcome.has_reply()) << id;
    EXPECT_EQ(outcome.status().code, runtime::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(outcome.status().message, "snapshot_id contains invalid characters");
  }
  // A space or a single leading dot is allowed; only ".." is refused.
  EXPECT_TRUE(is_usable_snapshot_id("snap shot.v1"));
  EXPECT_TRUE(is_usable_snapshot_id(".hidden"));
}

TEST(Recover, FileContentsAndTenantRules) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::string token;
    std::string code;  // empty: accepted
    std::string message;
    std::int64_t count;
  };
  // Only integer counts are added: in the second case 2.0, "2" and 1e1 add nothing, so the total
  // is -4. A file whose tenant is not a string, is empty, or is not an object at all counts as
  // legacy and needs the "*" or "platform.admin" scope. "*" still does not cover another named
  // tenant. A byte-order mark or trailing text makes the payload invalid.
  const std::vector<Case> cases = {
      {"own tenant",
       R"({"tenant_id":"acme","nodes":3,"capabilities":2,"invocations":5,"missions":0})", "admin",
       "", "", 10},
      {"negative and odd counts",
       R"({"tenant_id":"acme","nodes":-4,"capabilities":2.0,"invocations":"2","missions":1e1})",
       "admin", "", "", -4},
      {"beyond the signed range",
       R"({"tenant_id":"acme","nodes":9223372036854775808,)"
       R"("missions":9223372036854775807,"capabilities":1})",
       "admin", "", "", INT64_MIN},
      {"other tenant", R"({"tenant_id":"globex","nodes":1})", "admin",
       "QUOR_FORBIDDEN_TENANT_SCOPE", "resource tenant scope mismatch", 0},
      {"other tenant with star", R"({"tenant_id":"globex","nodes":1})", "star",
       "QUOR_FORBIDDEN_TENANT_SCOPE", "resource tenant scope mismatch", 0},
      {"legacy empty object, global admin", "{}", "star", "", "", 0},
      {"legacy empty tenant, global admin", R"({"tenant_id":"","nodes":2})", "global", "", "", 2},
      {"legacy array, global admin", "[1,2]", "star", "", "", 0},
      {"legacy, admin only", R"({"tenant_id":7,"nodes":2})", "admin", "QUOR_FORBIDDEN_TENANT_SCOPE",
       "legacy snapshot without tenant scope requires global admin", 0},
      {"not json", "snapshot", "admin", "QUOR_SNAPSHOT_CORRUPTED", "snapshot payload is invalid",
       0},
      {"trailing text", R"({"tenant_id":"acme"} {})", "admin", "QUOR_SNAPSHOT_CORRUPTED",
       "snapshot payload is invalid", 0},
      {"byte-order mark", "\xEF\xBB\xBF{\"tenant_id\":\"acme\"}", "admin",
       "QUOR_SNAPSHOT_CORRUPTED", "snapshot payload is invalid", 0},
      {"no file", nullptr, "admin", "QUOR_SNAPSHOT_NOT_FOUND", "snapshot not found", 0},
  };
  for (const auto& c : cases) {
    ScopedWorkingDir cwd;
    AdminFixture f;
    f.add_token("admin", "acme", {"admin"});
    // Three tokens for acme that differ only in scope; each case picks one.
    f.add_token("star", "acme", {"*"});
    f.add_token("global", "acme", {"platform.admin"});
    if (c.content != nullptr) write_snapshot("snap-1", c.content);
    auto outcome = recover(f, "snap-1", false, c.token);
    ASSERT_TRUE(outcome.has_reply()) << c.name;
    const auto& reply = outcome.reply();
    // Even a refusal is a completed reply, with status 4 and a zero record count.
    EXPECT_EQ(reply.header().status(), "completed");
    if (c.code.empty()) {
      EXPECT_FALSE(reply.has_error()) << c.name << ": " << reply.error().message();
      EXPECT_EQ(reply.status(), 3) << c.name;
      EXPECT_EQ(reply.record_count(), c.count) << c.name;
    } else {
      EXPECT_EQ(reply.error().code(), c.code) << c.name;
      EXPECT_EQ(reply.error().message(), c.message) << c.name;
      EXPECT_FALSE(reply.error().retryable());
      EXPECT_EQ(reply.status(), 4) << c.name;
      EXPECT_EQ(reply.record_count(), 0) << c.name;
    }
  }
}

// Waits for `answer`; should it hang on the FIFO at `fifo`, opens the other end (O_RDONLY or
// O_WRONLY) so that the stuck open() returns and the test ends with whatever the call then makes
// of the pipe. A released reader must see the end of the pipe at once; a released writer needs
// its reader until it is done.
template <typename T>
T answer_or_release(std::future<T>& answer, const std::filesystem::path& fifo, int other_end) {
  // Stays -1 unless the other end had to be opened.
  int fd = -1;
  // Ten seconds is ample for a call that does not block on the FIFO; only a call that is stuck
  // gets released.
  if (answer.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    // O_NONBLOCK keeps the test's own open from waiting. A write open that finds no reader fails
    // and leaves fd at -1, which the checks below allow for.
    fd = ::open(fifo.c_str(), other_end | O_NONBLOCK);
    if (other_end == O_WRONLY && fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
  // get() waits for the call to finish, however long it takes after the release.
  T result = answer.get();
  if (fd >= 0) ::close(fd);
  return result;
}

TEST(Recover, AnythingButARegularFileIsNotFound) {
  namespace fs = std::filesystem;
  // The same relative path serves every case, each inside its own working directory.
  const fs::path path = "data/snapshots/snap-x.json";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"directory", [&] { fs::create_directories(path); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"link to a snapshot",
       [&] {
         // The link points at a valid acme snapshot, so a not-found answer shows the link itself
         // is refused, whatever it points to.
         write_snapshot("real", R"({"tenant_id":"acme"})");
         fs::create_symlink("real.json", path);
       }},
  };
  for (const auto& c : cases) {
    ScopedWorkingDir cwd;
    AdminFixture f;
    f.add_token("admin", "acme", {"admin"});
    fs::create_directories("data/snapshots");
    c.make();
    // Runs on another thread, so a recover blocked opening the FIFO can be released from here by
    // opening the write end.
    auto answer = std::async(std::launch::async, [&f] { return recover(f, "snap-x"); });
    auto outcome = answer_or_release(answer, path, O_WRONLY);
    ASSERT_TRUE(outcome.has_reply()) << c.name;
    EXPECT_EQ(outcome.reply().error().code(), "QUOR_SNAPSHOT_NOT_FOUND") << c.name;
    EXPECT_EQ(outcome.reply().error().message(), "snapshot not found") << c.name;
    EXPECT_EQ(outcome.reply().status(), 4) << c.name;
  }
}

TEST(SnapshotStore, WritingOverAFifoFailsWithoutWaitingForAReader) {
  ScopedWorkingDir cwd;
  AdminFixture f;
  std::filesystem::create_directories("data/snapshots");
  const auto path = snapshot_path("snap-x");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // write_snapshot_file must fail on the FIFO by itself; opening the read end only stops a blocked
  // write from hanging the test.
  auto answer = std::async(std::launch::async, [&] {
    return quor::testing::run_coro(write_snapshot_file(f.ctx.blocking, path, "{}"));
  });
  const auto written = answer_or_release(answer, path, O_RDONLY);
  // The result is a variant, and holding the FileFailure alternative means the write was refused.
  EXPECT_TRUE(std::holds_alternative<FileFailure>(written));
}

}  // namespace
}  // namespace quor::runtime::admin
