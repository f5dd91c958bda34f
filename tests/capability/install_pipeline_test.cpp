// The install pipeline in-process: a package, node and payload put straight into the registries
// with a real tar.gz in the payload store, installed through the InstallCapability handler.

#include "services/capability/install_pipeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "capability/install_fixture.h"
#include "quor/console_logger.h"
#include "services/control_plane/control_plane_state.h"

namespace quor::testing {
namespace {

namespace fs = std::filesystem;
using runtime::CapabilityInstall;

// The time every install and event in these tests is expected to carry, so the fixture state's
// clock must yield exactly this value.
constexpr std::int64_t kPipelineNow = 1'700'000'000'000;

// Copies the node's abilities list through with_entry_read. An unregistered node gives an empty
// list rather than a failure, which the refusal cases rely on.
std::vector<std::string> node_abilities(runtime::RuntimeState& st, const std::string& node_id) {
  std::vector<std::string> out;
  st.control_plane->nodes.with_entry_read(node_id, [&](const runtime::NodeRecord* r) {
    if (r != nullptr) out.assign(r->node.abilities().begin(), r->node.abilities().end());
  });
  return out;
}

using InstallPipelineTest = InstallTest;

TEST_F(InstallPipelineTest, InstallsRegistersAnnouncesAndAudits) {
  // Subscribe before installing, because a receiver only gets events sent after it subscribed and
  // the installed event would otherwise be missed.
  auto rx = cap().events->subscribe();
  const auto reply = install_reply(request());

  ASSERT_FALSE(reply.has_error()) << reply.error().code() << ": " << reply.error().message();
  EXPECT_EQ(reply.header().status(), "completed");
  EXPECT_TRUE(std::regex_match(reply.install_id(), std::regex("install-[0-9a-f]{32}")))
      << reply.install_id();
  EXPECT_EQ(reply.state(), 5);
  EXPECT_EQ(reply.policy_decision_id(), "");
  // The verified proof must equal the published proof in every field. Comparing the serialized
  // bytes catches any field that differs.
  EXPECT_EQ(reply.verified_proof().SerializeAsString(), proof().SerializeAsString());

  // The root is derived from tenant, node and package fingerprint, so every install of this
  // package on this node lands in the same directory.
  const fs::path root = ability_root();
  const auto all = installs();
  ASSERT_EQ(all.size(), 1u);
  const CapabilityInstall& i = all[0];
  EXPECT_EQ(i.install_id, reply.install_id());
  EXPECT_EQ(i.tenant_id, kInstallTenant);
  EXPECT_EQ(i.node_id, kInstallNode);
  EXPECT_EQ(i.package_id, kInstallPackageId);
  EXPECT_EQ(i.package_digest, package_.digest);
  EXPECT_EQ(i.package_fingerprint, package_.proof.package_fingerprint);
  EXPECT_EQ(i.ability_id, "ability-camera");
  EXPECT_EQ(i.ability_name, "camera");
  EXPECT_EQ(i.version, kInstallVersion);
  EXPECT_EQ(i.tags, (std::vector<std::string>{"vision", "beta"}));
  EXPECT_TRUE(i.function_names.empty());
  EXPECT_EQ(i.ability_root, root.string());
  // The archive is unpacked under source. The package root is its one top directory, pkg, from
  // camera_archive.
  EXPECT_EQ(i.ability_source_root, (root / "source").string());
  EXPECT_EQ(i.ability_package_root, (root / "source" / "pkg").string());
  EXPECT_EQ(i.installed_at_unix_ms, kPipelineNow);
  EXPECT_EQ(i.activated_at_unix_ms, 0);
  EXPECT_EQ(i.revision, 1u);
  EXPECT_EQ(i.state, runtime::kInstallInstalled);
  // The index maps (node, ability name) to install ids. Here it holds exactly the one new id.
  EXPECT_EQ(cap().install_index.get({kInstallNode, "camera"}),
            std::vector<std::string>{reply.install_id()});
  EXPECT_EQ(node_abilities(st(), kInstallNode), std::vector<std::string>{"camera"});

  EXPECT_EQ(read_file(root / "source" / "pkg" / "bin" / "run.sh"), "#!/bin/sh\necho ok\n");
  // The install root must have been created for the owner only. Masking with 0777 drops the file
  // type bits before comparing with 0700.
  struct stat mode {};
  ASSERT_EQ(::stat(install_root().c_str(), &mode), 0);
  EXPECT_EQ(mode.st_mode & 0777, 0700u);

  const auto events = drain(rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "installed");
  EXPECT_EQ(events[0].node_id, kInstallNode);
  EXPECT_EQ(events[0].ability_name, "camera");
  EXPECT_EQ(events[0].version, kInstallVersion);
  EXPECT_EQ(events[0].state, 5u);
  EXPECT_EQ(events[0].previous_state, 0u);
  EXPECT_EQ(events[0].install_id, reply.install_id());
  EXPECT_EQ(events[0].timestamp_unix_ms, kPipelineNow);
  EXPECT_EQ(events[0].detail, "capability installed (digest=" + package_.digest +
                                  ", package_fingerprint=" + package_.proof.package_fingerprint +
                                  ", ability_root=" + root.string() + ")");

  const auto audit = st().audit_ring.snapshot();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "ability.installed");
  EXPECT_EQ(audit[0].outcome, "success");
  EXPECT_EQ(audit[0].request_id, reply.header().request_id());
  EXPECT_EQ(audit[0].tenant_id, kInstallTenant);
  EXPECT_EQ(audit[0].node_id, kInstallNode);
  // The audit detail is JSON with its keys in alphabetical order, so the expected text is
  // assembled in that order.
  EXPECT_EQ(audit[0].detail_json, R"({"ability_name":"camera","install_id":")" +
                                      reply.install_id() + R"(","package_digest":")" +
                                      package_.digest + R"(","package_fingerprint":")" +
                                      package_.proof.package_fingerprint +
                                      R"(","package_id":"pkg.camera","version":"1.2.0"})");
}

// Each case makes one change to a freshly published setup. The cases follow the order of the
// handler's checks, so the expected code shows which check fires first.
TEST_F(InstallPipelineTest, RefusalsComeInStepOrderAndChangeNothing) {
  using Request = v1::InstallCapabilityRequest;
  struct Case {
    const char* label;
    std::function<void(Request&)> change;
    std::string code;
    std::string message;
  };
  // A reference: cases that edit pkg and put it again change package_, which request() and proof()
  // read afterwards.
  auto& pkg = package_;
  const Case cases[] = {
      {"no envelope", [](Request& r) { r.clear_envelope(); }, "QUOR_UNAUTHENTICATED",
       "tenant_id is required in envelope"},
      {"no package reference", [](Request& r) { r.clear_package_ref(); }, "QUOR_PACKAGE_NOT_FOUND",
       "package not found"},
      {"unknown version", [](Request& r) { r.mutable_package_ref()->set_version("9.9.9"); },
       "QUOR_PACKAGE_NOT_FOUND", "package not found"},
      {"package of another tenant",
       [&](Request&) {
         // Only the registry entry changes tenant. The request still names acme, so the tenant
         // scope check refuses it.
         pkg.tenant_id = "other";
         put_package(pkg);
       },
       "QUOR_FORBIDDEN_TENANT_SCOPE", "resource tenant scope mismatch"},
      {"reference digest differs",
       [](Request& r) { r.mutable_package_ref()->set_digest("sha256:00"); },
       "QUOR_CAPABILITY_INSTALL_DIGEST_MISMATCH",
       "package_ref.digest does not match published package digest"},
      {"expected proof with a blank field",
       [](Request& r) { r.mutable_expected_proof()->set_signature_fingerprint(" \t"); },
       "QUOR_CAPABILITY_INSTALL_PROOF_INVALID",
       "expected_proof fields payload_uri/payload_digest/signature_fingerprint/"
       "package_fingerprint are required"},
      {"expected proof of another size",
       [](Request& r) {
         auto* p = r.mutable_expected_proof();
         // One byte more than published, with every other field equal, so only the size comparison
         // can differ.
         p->set_payload_size_bytes(p->payload_size_bytes() + 1);
       },
       "QUOR_CAPABILITY_INSTALL_PROOF_MISMATCH",
       "expected_proof does not match published package proof"},
      {"expected proof with padded text",
       [](Request& r) {
         auto* p = r.mutable_expected_proof();
         // A trailing space counts as a mismatch, even though a padded reference digest is
         // accepted in LenientInputsStillInstall. A blank field, by contrast, is reported as
         // invalid rather than mismatched.
         p->set_payload_uri(p->payload_uri() + " ");
       },
       "QUOR_CAPABILITY_INSTALL_PROOF_MISMATCH",
       "expected_proof does not match published package proof"},
      {"unknown node", [](Request& r) { r.set_node_id("node-9"); }, "QUOR_NODE_NOT_FOUND",
       "node not found"},
      {"node of another tenant",
       [&](Request&) { put_node(st(), NodeSpec{.id = kInstallNode, .tenant = "other"}); },
       "QUOR_FORBIDDEN_TENANT_SCOPE", "resource tenant scope mismatch"},
      {"payload record missing",
       [&](Request&) { st().payload_transfer->payloads.erase(kInstallPayloadUri); },
       "QUOR_CAPABILITY_PAYLOAD_NOT_FOUND", "payload referenced by package proof was not found"},
      {"payload of another tenant",
       [&](Request&) {
         // with_entry edits the stored record in place, so the registered record itself now
         // belongs to another tenant.
         st().payload_transfer->payloads.with_entry(
             kInstallPayloadUri, [](auto* record) { record->tenant_id = "other"; });
       },
       "QUOR_FORBIDDEN_TENANT_SCOPE", "resource tenant scope mismatch"},
      {"payload record digest differs",
       [&](Request&) {
         // Only the record's digest changes. The file bytes still match the published digest, so
         // the record comparison is what refuses.
         st().payload_transfer->payloads.with_entry(
             kInstallPayloadUri, [](auto* record) { record->payload_ref.set_digest("sha256:00"); });
       },
       "QUOR_CAPABILITY_PAYLOAD_DIGEST_MISMATCH", "payload digest does not match package proof"},
      {"payload record size differs",
       [&](Request&) {
         st().payload_transfer->payloads.with_entry(
             kInstallPayloadUri, [](auto* record) { record->payload_ref.set_size_bytes(1); });
       },
       "QUOR_CAPABILITY_PAYLOAD_SIZE_MISMATCH", "payload size does not match package proof"},
      {"payload file gone", [&](Request&) { fs::remove(payload_file_); },
       "QUOR_CAPABILITY_PAYLOAD_DIGEST_MISMATCH",
       "payload bytes digest validation failed: open payload " + payload_file_.string() +
           ": No such file or directory"},
      {"payload bytes changed after upload",
       [&](Request&) {
         // Flips the lowest bit of the last byte. The size stays the same and the record is
         // untouched, so only the digest of the bytes read from disk differs.
         std::string bytes = read_file(payload_file_);
         bytes.back() = static_cast<char>(bytes.back() ^ 1);
         write_bytes(payload_file_, bytes);
       },
       "QUOR_CAPABILITY_PAYLOAD_DIGEST_MISMATCH",
       "payload bytes digest does not match package proof"},
      {"signature fingerprint differs",
       [&](Request& r) {
         // The expected proof is rebuilt from the changed package, so request and published proof
         // agree. The refusal then comes from comparing against the descriptor's signature.
         pkg.proof.signature_fingerprint = runtime::capability::sha256_tag("another signature");
         put_package(pkg);
         *r.mutable_expected_proof() = proof();
       },
       "QUOR_CAPABILITY_SIGNATURE_FINGERPRINT_MISMATCH",
       "published signature fingerprint does not match descriptor signature"},
      {"package fingerprint differs",
       [&](Request& r) {
         // The stored fingerprint no longer equals package_fingerprint computed from the package's
         // fields, so recomputing it refuses the package even though the request's proof matches.
         pkg.proof.package_fingerprint = runtime::capability::sha256_tag("another package");
         put_package(pkg);
         *r.mutable_expected_proof() = proof();
       },
       "QUOR_CAPABILITY_PACKAGE_FINGERPRINT_MISMATCH",
       "published package fingerprint does not match canonical fingerprint"},
      {"archive required but the payload is none",
       [&](Request& r) {
         // The value " Yes " is padded and capitalised but still turns the requirement on. publish
         // stores bytes that are not a tar.gz, and request() is rebuilt to carry the new digest.
         publish("plain bytes", {{"quor.package.archive_required", " Yes "}});
         r = request();
       },
       "QUOR_CAPABILITY_PACKAGE_LAYOUT_ERROR",
       "payload is not a valid tar.gz archive required by command template placeholders"},
      {"bootstrap command fails",
       [&](Request& r) {
         // The command writes to stderr and exits with status 3. The expected message carries both
         // the exit status and that stderr text.
         publish(camera_archive(), {{"quor.package.install_bootstrap_command",
                                     "sh -c 'echo \"setup broke\" >&2; exit 3'"}});
         r = request();
       },
       "QUOR_CAPABILITY_PACKAGE_BOOTSTRAP_FAILED",
       "install bootstrap command exited with status ExitStatus(ExitStatus(3)): setup broke"},
  };
  // One receiver serves all cases, and each case drains it expecting nothing, so a stray event
  // from any case would fail there.
  auto rx = cap().events->subscribe();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Publishing again resets the payload file, package, payload record and node that an earlier
    // case may have changed.
    publish(camera_archive());
    Request r = request();
    // The change runs after the request is built, so cases that only alter the registries keep the
    // well-behaved request.
    c.change(r);
    const auto reply = install_reply(r);
    EXPECT_EQ(reply.error().code(), c.code);
    EXPECT_EQ(reply.error().message(), c.message);
    EXPECT_FALSE(reply.error().retryable());
    EXPECT_TRUE(reply.error().context().empty());
    // A refusal still completes the call: the error travels in the reply body and the header
    // status stays completed.
    EXPECT_EQ(reply.header().status(), "completed");
    EXPECT_EQ(reply.install_id(), "");
    EXPECT_EQ(reply.state(), 0);
    EXPECT_FALSE(reply.has_verified_proof());
    // A refused install must leave nothing behind: no install record, event, audit entry or node
    // ability.
    EXPECT_TRUE(installs().empty());
    EXPECT_TRUE(drain(rx).empty());
    EXPECT_TRUE(st().audit_ring.snapshot().empty());
    EXPECT_TRUE(node_abilities(st(), kInstallNode).empty());
  }
}

// Installs are never removed between cases, so each case adds one more install of the same package
// to the same node.
TEST_F(InstallPipelineTest, LenientInputsStillInstall) {
  struct Case {
    const char* label;
    std::function<void(v1::InstallCapabilityRequest&)> change;
    std::string warning;  // expected on the install log target; empty for none
  };
  const Case cases[] = {
      {"blank reference digest", [](auto& r) { r.mutable_package_ref()->set_digest("   "); }, ""},
      {"padded reference digest",
       [this](auto& r) { r.mutable_package_ref()->set_digest(" " + package_.digest + "\t"); }, ""},
      {"no expected proof", [](auto& r) { r.clear_expected_proof(); },
       "install_capability called without expected_proof; using published proof for backward "
       "compatibility package_id=pkg.camera version=1.2.0 tenant_id=acme"},
  };
  std::size_t installed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = request();
    c.change(r);
    // A capture per case, so its lines come only from this install. The filter keeps warnings and
    // above from the install target.
    logger::ScopedLogCapture capture("quor_runtime::services::capability::rpc_install=warn");
    const auto reply = install_reply(r);
    EXPECT_FALSE(reply.has_error()) << reply.error().message();
    EXPECT_EQ(reply.verified_proof().SerializeAsString(), proof().SerializeAsString());
    // installed counts the earlier cases too, since each accepted case adds one record.
    EXPECT_EQ(installs().size(), ++installed);
    const auto lines = capture.lines();
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // Searched rather than compared whole, because the line carries text before the level and
      // target.
      EXPECT_NE(
          lines[0].text.find(" WARN quor_runtime::services::capability::rpc_install: " + c.warning),
          std::string::npos)
          << lines[0].text;
    }
  }
  // Every install of the package on the node shares the one laid-out tree.
  for (const auto& i : installs()) EXPECT_EQ(i.ability_root, ability_root().string());
}

// camera_archive holds three entries (pkg/, the manifest and run.sh), so a limit of two gives the
// "3 > 2" in the message.
TEST_F(InstallPipelineTest, ArchiveLimitsComeFromTheConfiguration) {
  runtime::RuntimeConfig config = install_config(scratch_.path());
  config.archive_limits.max_entries = 2;
  // use_config replaces the state built in the constructor and publishes again, so the new limits
  // apply to this install.
  use_config(config);
  const auto reply = install_reply(request());
  EXPECT_EQ(reply.error().code(), "QUOR_CAPABILITY_PACKAGE_LAYOUT_ERROR");
  EXPECT_EQ(reply.error().message(), "archive entry count exceeds limit (3 > 2)");
}

TEST_F(InstallPipelineTest, AnInstallRootThatIsASymlinkIsRefused) {
  // The default folders live below the shared temporary directory, where another user could
  // have planted a link.
  runtime::RuntimeConfig config = install_config(scratch_.path());
  // With temp_dir pointed at the scratch folder, the shared-temporary case plays out in a folder
  // the test owns.
  config.folders.temp_dir = scratch_.path();
  config.folders.ability_install_base = {scratch_.path() / "tolvane-quor" / "ability-installs",
                                         true};
  fs::create_directories(scratch_.path() / "elsewhere");
  // tolvane-quor is made a link to elsewhere before the state is built, so creating the install
  // root would go through the link.
  fs::create_directory_symlink(scratch_.path() / "elsewhere", scratch_.path() / "tolvane-quor");
  use_config(config);
  const auto reply = install_reply(request());
  EXPECT_EQ(reply.error().code(), "QUOR_CAPABILITY_PACKAGE_LAYOUT_ERROR");
  EXPECT_EQ(reply.error().message(), "ability install root unusable: refusing " +
                                         (scratch_.path() / "tolvane-quor").string() +
                                         ": it is a symbolic link");
  // Nothing was created through the link: its target directory is still empty.
  EXPECT_TRUE(fs::is_empty(scratch_.path() / "elsewhere"));
}

}  // namespace
}  // namespace quor::testing
