// Start-up, configuration, TLS modes and shutdown of the real quor_runtime binary.

#include <arpa/inet.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>

#include "runtime/wal.h"
#include "support/e2e_harness.h"
#include "support/tls_files.h"

namespace quor::testing {
namespace {

namespace fs = std::filesystem;

// Plain substring test used by every assertion on the runtime's output; an empty needle always
// counts as found, since find returns 0 for it.
bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Calls `path` with an empty message through a generic stub and returns the status.
grpc::Status empty_call_status(const std::shared_ptr<grpc::Channel>& channel,
                               const std::string& path) {
  // A generic stub can call any method path without generated code, so a path that no service on
  // the runtime routes can still be sent.
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  // One empty slice makes a request body of zero bytes; the runtime answers before decoding
  // anything, so the message type does not matter.
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1);
  grpc::ByteBuffer reply;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;
  // UnaryCall returns at once and runs the callback on a gRPC thread when the call ends, so the
  // status is handed back under `mu` and the `done` flag.
  stub.UnaryCall(&ctx, path, grpc::StubOptions(), &request, &reply, [&](grpc::Status s) {
    std::lock_guard lock(mu);
    status = std::move(s);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  // The predicate covers a callback that finishes before this wait starts. The 5 s deadline set
  // above ends the call on an unresponsive server, so the callback runs and this wait returns.
  cv.wait(lock, [&] { return done; });
  return status;
}

// One start-up that must fail: `name` becomes the test's suffix through the name generator below,
// and `stderr_text` only has to appear somewhere in the runtime's stderr.
struct FailureCase {
  const char* name;
  std::map<std::string, std::optional<std::string>> env;
  int exit_status;
  const char* stderr_text;
};

class StartupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartupFailure, EndsWithTheExpectedStatusAndText) {
  const auto& c = GetParam();
  RuntimeOptions options;
  options.env = c.env;
  auto p = RuntimeProcess::start(options);
  // The runtime must exit on its own here; an empty optional means it was still running when the
  // wait gave up.
  const auto status = p->wait_exit();
  ASSERT_TRUE(status.has_value()) << "runtime did not exit";
  EXPECT_EQ(*status, c.exit_status) << p->stderr_text();
  EXPECT_TRUE(contains(p->stderr_text(), c.stderr_text)) << p->stderr_text();
}

// Exit status 1 comes with an `Error:` report, 101 with an invalid-configuration message.
// `bind_checked_before_configuration` sets both a bad address and an out-of-range capacity and
// expects the address error, so the address is checked first. A retention of 10 ms shows as 1000
// in the message, so it is raised to 1000 before the check, which still fails against the 60000 ms
// sweep interval.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailure,
    ::testing::Values(
        FailureCase{"enforced_without_tls",
                    {{"QUOR_ENFORCE_MTLS", std::nullopt}},
                    1,
                    "Error: mTLS required: configure QUOR_TLS_CERT_PATH + QUOR_TLS_KEY_PATH + "
                    "QUOR_TLS_CLIENT_CA_PATH or set QUOR_ENFORCE_MTLS=false for development"},
        FailureCase{"unknown_switch_word_keeps_enforcement",
                    {{"QUOR_ENFORCE_MTLS", "disabled"}},
                    1,
                    "Error: mTLS required: configure"},
        FailureCase{"only_key_path",
                    {{"QUOR_TLS_KEY_PATH", "/nonexistent/key.pem"}},
                    1,
                    "Error: QUOR_TLS_CERT_PATH and QUOR_TLS_KEY_PATH must both be set"},
        FailureCase{"unreadable_cert",
                    {{"QUOR_TLS_KEY_PATH", "/nonexistent/key.pem"},
                     {"QUOR_TLS_CERT_PATH", "/nonexistent/cert.pem"}},
                    1,
                    "Error: failed to read cert pem at /nonexistent/cert.pem\n\nCaused by:\n    "
                    "No such file or directory"},
        FailureCase{"bind_with_leading_space",
                    {{"QUOR_BIND", " 127.0.0.1:1"}},
                    1,
                    "Error: invalid socket address syntax"},
        FailureCase{"bind_checked_before_configuration",
                    {{"QUOR_BIND", "localhost:1"}, {"QUOR_AUDIT_CAPACITY", "2000000"}},
                    1,
                    "Error: invalid socket address syntax"},
        FailureCase{"invalid_configuration",
                    {{"QUOR_AUDIT_CAPACITY", "2000000"}},
                    101,
                    "invalid configuration: \"audit_capacity (2000000) must be in 1..=1000000\""},
        FailureCase{"mission_retention_below_sweep",
                    {{"QUOR_MISSION_RETENTION_MS", "10"}},
                    101,
                    "invalid configuration: \"mission_sweep_interval_ms (60000) must be <= "
                    "mission_retention_ms (1000)\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Startup, NoEnvironmentStartsTasksThenStopsOnMutualTls) {
  RuntimeOptions options;
  options.development_defaults = false;
  const fs::path tmp = make_temp_dir("quor-e2e-noenv");
  options.env["TMPDIR"] = tmp.string();  // keeps the default folders out of the shared /tmp
  auto p = RuntimeProcess::start(options);
  ASSERT_EQ(p->wait_exit(), 1);
  EXPECT_TRUE(contains(p->stdout_text(), "starting quor runtime on "));
  EXPECT_TRUE(contains(p->stdout_text(), "0.0.0.0:50051"));
  EXPECT_TRUE(contains(p->stderr_text(), "Error: mTLS required: configure"));
  // The default audit folder is private to this user.
  const auto wal = tmp / "tolvane-quor" / "wal" / "audit";
  EXPECT_TRUE(fs::is_directory(wal));
  // Masking with perms::all keeps only the permission bits, so the folder must be exactly owner
  // read, write and execute (0700), with nothing for group or others.
  EXPECT_EQ(fs::status(wal).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::remove_all(tmp);
}

// Bad values warn and start-up goes on: a capacity of 0 is clamped to 1, and "-1" for the invoke
// limit is ignored. "  FALSE " with spaces and capitals is still read as false, since the runtime
// serves without TLS.
TEST(Startup, WarningsAreWrittenAndStartUpGoesOn) {
  RuntimeOptions options;
  options.env["QUOR_AUDIT_CAPACITY"] = "0";
  options.env["QUOR_MAX_CONCURRENT_INVOKES"] = "-1";
  options.env["QUOR_ENFORCE_MTLS"] = "  FALSE ";
  auto p = RuntimeProcess::start(options);
  ASSERT_TRUE(p->wait_serving()) << p->stderr_text();
  const auto err = p->stderr_text();
  EXPECT_TRUE(contains(err, "[quor] WARNING: QUOR_AUDIT_CAPACITY=0 clamped to 1\n"));
  EXPECT_TRUE(contains(err,
                       "[quor] WARNING: QUOR_MAX_CONCURRENT_INVOKES=\"-1\" is not a valid "
                       "usize, ignoring\n"));
  EXPECT_FALSE(contains(p->stdout_text(), "transport tls enabled"));
  EXPECT_EQ(p->stop(SIGINT), 0);
}

// A path that no service handles gets UNIMPLEMENTED rather than a dropped connection. On SIGINT
// each background sweeper must report its own shutdown, so a sweeper that ignores the signal fails
// one named line.
TEST(Startup, UnroutedCallsAreUnimplementedAndCtrlCShutsDownCleanly) {
  auto p = RuntimeProcess::start();
  ASSERT_TRUE(p->wait_serving()) << p->stderr_text();
  EXPECT_EQ(empty_call_status(p->channel(), "/quor.v1.Nothing/Here").error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(p->stop(SIGINT), 0);
  const auto out = p->stdout_text();
  for (const char* line :
       {"shutting down background tasks", "heartbeat sweeper: shutdown requested",
        "invocation sweeper: shutdown requested", "mission sweeper: shutdown requested",
        "voice transport sweeper: shutdown requested", "federation sweeper: shutdown requested",
        "stream sweeper: shutdown requested"}) {
    EXPECT_TRUE(contains(out, line)) << line << "\n" << out;
  }
  // Console notices carry the info label's colour escape.
  EXPECT_TRUE(contains(p->stdout_raw(), "\x1b[38;2;44;200;167m[info]\x1b[0m "));
}

// NO_COLOR: the same notices, with no escape anywhere, on both streams.
TEST(Startup, NoColorWritesPlainNotices) {
  RuntimeOptions options;
  options.env["NO_COLOR"] = "1";
  auto p = RuntimeProcess::start(options);
  ASSERT_TRUE(p->wait_serving()) << p->stderr_text();
  // A second runtime on the same port fails to bind and writes an error notice.
  RuntimeOptions clash;
  clash.env["NO_COLOR"] = "1";
  // The first runtime still holds this address, so the second fails to bind and exits 1 with an
  // error notice.
  clash.env["QUOR_BIND"] = p->address();
  auto second = RuntimeProcess::start(clash);
  EXPECT_EQ(second->wait_exit(), 1);
  EXPECT_EQ(p->stop(SIGINT), 0);
  const std::string out = p->stdout_raw();
  EXPECT_TRUE(contains(out, "[info] starting quor runtime on " + p->address() + "\n")) << out;
  EXPECT_TRUE(contains(out, "[info] shutting down background tasks\n")) << out;
  EXPECT_FALSE(contains(out, "\x1b")) << out;
  const std::string err = second->stderr_raw();
  EXPECT_TRUE(contains(err, "[error #E0001] server exited with error: ")) << err;
  EXPECT_FALSE(contains(err, "\x1b")) << err;
}

TEST(Startup, SigtermShutsDownLikeCtrlC) {
  auto p = RuntimeProcess::start();
  ASSERT_TRUE(p->wait_serving()) << p->stderr_text();
  EXPECT_EQ(p->stop(SIGTERM), 0);
  EXPECT_TRUE(contains(p->stdout_text(), "shutting down background tasks"));
}

TEST(Startup, BusyPortIsAStartUpError) {
  // The address stays zero apart from its family and host, so bind picks a free loopback port;
  // getsockname then reads back which port was chosen.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // A listening socket holds the port; it is closed only after the runtime has exited, so the port
  // stays busy for the whole start-up.
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  RuntimeOptions options;
  // ntohs turns the port from network byte order into the number written in QUOR_BIND.
  options.env["QUOR_BIND"] = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto p = RuntimeProcess::start(options);
  EXPECT_EQ(p->wait_exit(), 1);
  ::close(fd);
  const auto err = p->stderr_text();
  EXPECT_TRUE(contains(err, "[error #E0001]")) << err;
  EXPECT_TRUE(contains(err, "Error: failed to bind 127.0.0.1:")) << err;
  EXPECT_TRUE(contains(err, "Address already in use")) << err;
}

TEST(Startup, AuditLogIsReplayedAndLockedAgainstASecondRuntime) {
  const fs::path state = make_temp_dir("quor-e2e-replay");
  fs::create_directories(state / "wal");
  {
    // Three `node.registered` entries with sequences 1 to 3, written in the runtime's own line
    // format, so the first runtime must report replaying exactly 3.
    std::ofstream out(state / "wal" / "audit-2026-01-01.jsonl");
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
      runtime::AuditEntry e;
      e.action = "node.registered";
      e.timestamp_unix_ms = 1767225600000;
      out << runtime::format_wal_line(e, seq) << "\n";
    }
  }
  RuntimeOptions options;
  options.state_dir = state;
  auto first = RuntimeProcess::start(options);
  ASSERT_TRUE(first->wait_serving()) << first->stderr_text();
  EXPECT_TRUE(contains(first->stdout_text(), "audit wal: replayed 3 entries from disk"));

  // The same state folder is still held by the first runtime, so the second must refuse it with
  // exit status 1.
  auto second = RuntimeProcess::start(options);
  EXPECT_EQ(second->wait_exit(), 1);
  EXPECT_TRUE(contains(second->stderr_text(), "is in use by another quor runtime"))
      << second->stderr_text();
  EXPECT_EQ(first->stop(SIGINT), 0);
  // Both processes are released before the folder is removed, so nothing still uses it during
  // remove_all.
  first.reset();
  second.reset();
  fs::remove_all(state);
}

TEST(Startup, DisabledAuditLogWritesNothing) {
  RuntimeOptions options;
  // " NO " with spaces and capitals turns the audit log off, so the runtime must not even create
  // its wal folder.
  options.env["QUOR_WAL_ENABLED"] = " NO ";
  auto p = RuntimeProcess::start(options);
  ASSERT_TRUE(p->wait_serving()) << p->stderr_text();
  EXPECT_EQ(p->stop(SIGINT), 0);
  EXPECT_FALSE(fs::exists(p->state_dir() / "wal"));
}

TEST(Startup, MutualTlsAcceptsOnlyClientsWithACertificateFromTheCa) {
  const fs::path certs = make_temp_dir("quor-e2e-tls");
  const auto files = make_tls_files(certs);
  RuntimeOptions options;
  options.env["QUOR_ENFORCE_MTLS"] = std::nullopt;
  options.env["QUOR_TLS_CERT_PATH"] = files.server_cert.string();
  options.env["QUOR_TLS_KEY_PATH"] = files.server_key.string();
  options.env["QUOR_TLS_CLIENT_CA_PATH"] = files.ca_cert.string();
  auto p = RuntimeProcess::start(options);
  // The listening notice is awaited here rather than wait_serving, and the TLS notices are then
  // checked on stdout.
  ASSERT_TRUE(p->wait_listening()) << p->stdout_text() << p->stderr_text();
  EXPECT_TRUE(contains(p->stdout_text(), "mutual tls client certificate verification enabled"));
  EXPECT_TRUE(contains(p->stdout_text(), "transport tls enabled"));

  grpc::SslCredentialsOptions with_cert;
  with_cert.pem_root_certs = read_file(files.ca_cert);
  with_cert.pem_cert_chain = read_file(files.client_cert);
  with_cert.pem_private_key = read_file(files.client_key);
  auto good = grpc::CreateChannel(p->address(), grpc::SslCredentials(with_cert));
  ASSERT_TRUE(good->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10)));
  // UNIMPLEMENTED shows that the TLS handshake passed and the call reached routing.
  EXPECT_EQ(empty_call_status(good, "/quor.v1.Nothing/Here").error_code(),
            grpc::StatusCode::UNIMPLEMENTED);

  grpc::SslCredentialsOptions without_cert;
  without_cert.pem_root_certs = read_file(files.ca_cert);
  auto bad = grpc::CreateChannel(p->address(), grpc::SslCredentials(without_cert));
  // Without a client certificate the handshake is refused, so the call never reaches the server
  // and ends UNAVAILABLE.
  EXPECT_EQ(empty_call_status(bad, "/quor.v1.Nothing/Here").error_code(),
            grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(p->stop(SIGINT), 0);
  fs::remove_all(certs);
}

TEST(Startup, EnforcedMutualTlsNeedsTheClientCa) {
  const fs::path certs = make_temp_dir("quor-e2e-tls");
  const auto files = make_tls_files(certs);
  RuntimeOptions options;
  options.env["QUOR_ENFORCE_MTLS"] = std::nullopt;
  options.env["QUOR_TLS_CERT_PATH"] = files.server_cert.string();
  options.env["QUOR_TLS_KEY_PATH"] = files.server_key.string();
  // An empty CA path counts as not configured: with enforcement on, start-up fails with status 1.
  options.env["QUOR_TLS_CLIENT_CA_PATH"] = "";
  auto p = RuntimeProcess::start(options);
  EXPECT_EQ(p->wait_exit(), 1);
  EXPECT_TRUE(contains(p->stderr_text(),
                       "Error: mTLS required: QUOR_TLS_CLIENT_CA_PATH must be configured"));
  fs::remove_all(certs);
}

TEST(Startup, AKeyThatDoesNotMatchTheCertificateFailsStartUp) {
  const fs::path certs = make_temp_dir("quor-e2e-tls");
  const auto files = make_tls_files(certs);
  RuntimeOptions options;
  options.env["QUOR_TLS_CERT_PATH"] = files.server_cert.string();
  // The client's key paired with the server's certificate: both files can be read, but they do not
  // match, and start-up fails on that.
  options.env["QUOR_TLS_KEY_PATH"] = files.client_key.string();
  auto p = RuntimeProcess::start(options);
  EXPECT_EQ(p->wait_exit(), 1);
  EXPECT_TRUE(contains(p->stderr_text(), "private key does not match certificate"))
      << p->stderr_text();
  fs::remove_all(certs);
}

}  // namespace
}  // namespace quor::testing
