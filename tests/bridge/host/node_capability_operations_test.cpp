// The node and capability exports of the loaded library against the real runtime on loopback.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "loaded_bridge.h"
#include "support/e2e_harness.h"

namespace quor::bridge::testing {
namespace {

using nlohmann::json;

// Suite fixture shared by every test below: one loaded library, one runtime process and one
// session, so nodes, packages and installs made by an earlier test are still present in later
// ones.
class NodeAndCapabilityOperations : public ::testing::Test {
 protected:
  // Built once per suite with raw pointers; an ASSERT failure here leaves later members unset,
  // which is why TearDownTestSuite checks for null and for a zero session before using them.
  static void SetUpTestSuite() {
    bridge_ = new LoadedBridge();
    ASSERT_TRUE(bridge_->loaded());
    // The runtime is released from its owning pointer and deleted by hand in TearDownTestSuite,
    // because a static inline member outlives the suite's set-up and tear-down calls.
    runtime_ = quor::testing::RuntimeProcess::start().release();
    ASSERT_TRUE(runtime_->wait_serving()) << runtime_->stderr_text();
    // LoadedBridge::open answers 0 when the open fails, and that 0 is what TearDownTestSuite tests
    // before closing.
    session_ = bridge_->open("http://" + runtime_->address());
  }
  // The session is closed while runtime and library both still exist; deleting either first would
  // leave the close export without its library or without a server to reach.
  static void TearDownTestSuite() {
    if (bridge_ != nullptr && session_ != 0) bridge_->close(session_);
    delete runtime_;
    delete bridge_;
  }

  // Every export call goes through the one shared session.
  static json call(const char* name, const json& request) {
    return bridge_->call(name, session_, request);
  }

  static inline LoadedBridge* bridge_ = nullptr;
  static inline quor::testing::RuntimeProcess* runtime_ = nullptr;
  static inline std::uint64_t session_ = 0;
};

TEST_F(NodeAndCapabilityOperations, ANodesLifeThroughTheExports) {
  // Tenant and node ids arrive padded and the display name is blank: the answer shows the ids
  // trimmed and the blank display name replaced by the node id.
  json registered =
      call("quor_spindrel_register_node_json",
           {{"tenant_id", " acme "}, {"node_id", " edge-1 "}, {"display_name", "  "}});
  ASSERT_EQ(registered["ok"], true) << registered.dump();
  EXPECT_EQ(registered["node_id"], "edge-1");
  EXPECT_EQ(registered["display_name"], "edge-1");
  // Only the type of the interval is checked, since its value comes from the runtime.
  EXPECT_TRUE(registered["heartbeat_interval_ms"].is_number_integer());

  json beat = call("quor_spindrel_heartbeat_json", {{"tenant_id", "acme"}, {"node_id", "edge-1"}});
  ASSERT_EQ(beat["ok"], true) << beat.dump();
  EXPECT_EQ(beat["node_id"], "edge-1");
  EXPECT_TRUE(beat["directives"].is_array());
  EXPECT_TRUE(beat["open_circuits"].is_array());
  EXPECT_EQ(beat["key_rotation_required"], false);

  json listed = call("quor_spindrel_list_nodes_json", {{"tenant_id", "acme"}});
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  // Exactly one node holds only while this test runs before the later one that registers edge-u
  // under the same tenant, as gtest's default declaration order gives.
  ASSERT_EQ(listed["count"], 1);
  const json& node = listed["nodes"][0];
  EXPECT_EQ(node["node_id"], "edge-1");
  EXPECT_EQ(node["tenant_id"], "acme");
  EXPECT_EQ(node["labels"], json::object());
  // Pins the node object's exact key count, so a key added to or dropped from the listing answer
  // fails here.
  EXPECT_EQ(node.size(), 10u) << node.dump();
  // Listing is scoped by tenant: the same runtime shows no nodes under "other".
  EXPECT_EQ(call("quor_spindrel_list_nodes_json", {{"tenant_id", "other"}})["count"], 0);

  json drained =
      call("quor_spindrel_drain_node_json", {{"tenant_id", "acme"}, {"node_id", "edge-1"}});
  ASSERT_EQ(drained["ok"], true) << drained.dump();
  // No reason was sent, and the answer carries this fixed default text.
  EXPECT_EQ(drained["reason"], "sdk: drain_device");
  EXPECT_EQ(drained["in_flight_count"], 0);

  // The answer is compared whole: three keys, with the padded reason trimmed.
  json gone = call("quor_spindrel_deregister_node_json",
                   {{"tenant_id", "acme"}, {"node_id", "edge-1"}, {"reason", " retired "}});
  EXPECT_EQ(gone, json({{"node_id", "edge-1"}, {"ok", true}, {"reason", "retired"}}));

  // After deregistration the runtime treats the node as unknown, and the bridge wraps the
  // runtime's message and code in its own "sdk heartbeat failed" prefix.
  json unknown =
      call("quor_spindrel_heartbeat_json", {{"tenant_id", "acme"}, {"node_id", "edge-1"}});
  EXPECT_EQ(unknown, json({{"ok", false},
                           {"error",
                            "sdk heartbeat failed: Heartbeat failed: node must register before "
                            "heartbeat (QUOR_NODE_NOT_FOUND)"}}));
}

TEST_F(NodeAndCapabilityOperations, PublishUploadsTheBytesAndAnswersWithTheProof) {
  // "{}" in base64: the bytes are uploaded as JSON and published under their stored digest.
  json published = call("quor_spindrel_publish_capability_json",
                        {{"tenant_id", "acme"},
                         {"package_id", " pkg-a "},
                         {"capability_name", "lister"},
                         {"signature_base64", "c2lnbmF0dXJl"},
                         {"package_bytes_base64", "e30="},
                         {"payload_uri", "ignored://when-bytes-are-given"}});
  // The package id is sent padded and comes back trimmed in package_ref; no version was sent and
  // "1.0.0" is what appears.
  ASSERT_EQ(published["ok"], true) << published.dump();
  const json& proof = published["proof"];
  // Two bytes, the size of the decoded "{}", which shows the bytes were used and the payload_uri
  // beside them was not.
  EXPECT_EQ(proof["payload_size_bytes"], 2);
  EXPECT_EQ(proof["payload_digest"],
            "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  // The signature fingerprint is the tag of the signature's bytes ("signature").
  EXPECT_EQ(proof["signature_fingerprint"],
            "sha256:1a2fc26dc7ea5a2a4748b7cb2b1ef193d96ab2c99f93092f69e63075b28d1278");
  EXPECT_EQ(published["package_ref"]["package_id"], "pkg-a");
  EXPECT_EQ(published["package_ref"]["version"], "1.0.0");

  // The stored payload can be published again by its URI; a wrong size claim is refused.
  json by_uri =
      call("quor_spindrel_publish_capability_json", {{"tenant_id", "acme"},
                                                     {"package_id", "pkg-a"},
                                                     {"capability_name", "lister"},
                                                     {"version", "2.0.0"},
                                                     {"signature_base64", "c2lnbmF0dXJl"},
                                                     {"payload_uri", proof["payload_uri"]},
                                                     {"payload_size_bytes", 3}});
  EXPECT_EQ(
      by_uri,
      json({{"ok", false},
            {"error", "publish_capability payload_size_bytes mismatch: request=3 payload=2"}}));

  // Install compares the package's proof with the host's expectations before installing.
  json mismatch = call("quor_spindrel_install_capability_json", {{"tenant_id", "acme"},
                                                                 {"node_id", "edge-9"},
                                                                 {"package_id", "pkg-a"},
                                                                 {"payload_size_bytes", 5}});
  EXPECT_EQ(mismatch, json({{"ok", false},
                            {"error",
                             "install_capability payload_size_bytes mismatch: request=5 "
                             "package=2"}}));
}

// One byte past a whole upload part: the payload travels as two data parts.
TEST_F(NodeAndCapabilityOperations, APayloadLargerThanOnePartIsStoredWhole) {
  // 262145 bytes of 'q' encoded by hand: 262145 = 3 × 87381 + 2, so the loop runs 87382 groups and
  // writes 349528 characters, the last group holding two bytes and ending in one '='.
  std::string payload(262145, 'q');
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (std::size_t i = 0; i < payload.size(); i += 3) {
    std::uint32_t chunk = static_cast<unsigned char>(payload[i]) << 16;
    if (i + 1 < payload.size()) chunk |= static_cast<unsigned char>(payload[i + 1]) << 8;
    if (i + 2 < payload.size()) chunk |= static_cast<unsigned char>(payload[i + 2]);
    encoded += kAlphabet[chunk >> 18 & 63];
    encoded += kAlphabet[chunk >> 12 & 63];
    // For i = 262143, i + 1 is still inside the payload, so the third character is a real symbol,
    // while i + 2 is past the end and gives '='.
    encoded += i + 1 < payload.size() ? kAlphabet[chunk >> 6 & 63] : '=';
    encoded += i + 2 < payload.size() ? kAlphabet[chunk & 63] : '=';
  }
  json published =
      call("quor_spindrel_publish_capability_json", {{"tenant_id", "acme"},
                                                     {"package_id", "pkg-big"},
                                                     {"capability_name", "big"},
                                                     {"signature_base64", "c2lnbmF0dXJl"},
                                                     {"package_bytes_base64", encoded},
                                                     {"payload_size_bytes", 262145}});
  // The answer is cut to 500 characters in the failure message, since it may echo a very long
  // request.
  ASSERT_EQ(published["ok"], true) << published.dump().substr(0, 500);
  EXPECT_EQ(published["proof"]["payload_size_bytes"], 262145);
}

// No such install exists; each error text shows which runtime call the export made before it
// failed.
TEST_F(NodeAndCapabilityOperations, InstallTransitionsReportTheRuntimesRefusal) {
  json ids = {{"tenant_id", "acme"}, {"node_id", "edge-2"}, {"install_id", " inst-none "}};
  EXPECT_EQ(call("quor_spindrel_activate_capability_json", ids)["error"],
            "sdk activate_capability failed: ActivateCapability failed: install not found "
            "(QUOR_INSTALL_NOT_FOUND)");
  // By default uninstall runs a deactivate first, so the refusal comes from DeactivateCapability.
  EXPECT_EQ(call("quor_spindrel_uninstall_capability_json", ids)["error"],
            "sdk deactivate_capability failed: DeactivateCapability failed: install not found "
            "(QUOR_INSTALL_NOT_FOUND)");
  json without_deactivation = ids;
  // With deactivate_first false the export goes straight to UninstallCapability, whose name now
  // appears in the error.
  without_deactivation["deactivate_first"] = false;
  EXPECT_EQ(call("quor_spindrel_uninstall_capability_json", without_deactivation)["error"],
            "sdk uninstall_capability failed: UninstallCapability failed: install not found "
            "(QUOR_INSTALL_NOT_FOUND)");
}

// The default uninstall deactivates only an activated install, and says whether it did.
TEST_F(NodeAndCapabilityOperations, TheDefaultUninstallDeactivatesOnlyAnActivatedInstall) {
  ASSERT_EQ(call("quor_spindrel_register_node_json",
                 {{"tenant_id", "acme"}, {"node_id", "edge-u"}})["ok"],
            true);
  json published =
      call("quor_spindrel_publish_capability_json", {{"tenant_id", "acme"},
                                                     {"package_id", "pkg-u"},
                                                     {"capability_name", "removable"},
                                                     {"signature_base64", "c2lnbmF0dXJl"},
                                                     {"package_bytes_base64", "e30="}});
  ASSERT_EQ(published["ok"], true) << published.dump();
  // Runs twice, first without and then with activation; each pass installs a fresh copy of the
  // same package, so the passes do not interfere.
  for (const bool activate : {false, true}) {
    json installed = call("quor_spindrel_install_capability_json",
                          {{"tenant_id", "acme"}, {"node_id", "edge-u"}, {"package_id", "pkg-u"}});
    ASSERT_EQ(installed["ok"], true) << installed.dump();
    const json ids = {
        {"tenant_id", "acme"}, {"node_id", "edge-u"}, {"install_id", installed["install_id"]}};
    if (activate) {
      ASSERT_EQ(call("quor_spindrel_activate_capability_json", ids)["ok"], true);
    }
    // deactivated equals activate: a default uninstall of an install that was never activated
    // reports false and still succeeds.
    EXPECT_EQ(call("quor_spindrel_uninstall_capability_json", ids),
              json({{"deactivated", activate},
                    {"force", false},
                    {"install_id", installed["install_id"]},
                    {"node_id", "edge-u"},
                    {"ok", true},
                    {"tenant_id", "acme"}}))
        << "activated: " << activate;
    // Gone: a second uninstall finds nothing to remove.
    EXPECT_EQ(call("quor_spindrel_uninstall_capability_json", ids)["error"],
              "sdk deactivate_capability failed: DeactivateCapability failed: install not found "
              "(QUOR_INSTALL_NOT_FOUND)");
  }
}

// Each request is refused by the bridge's own checks with an exact text; where several fields are
// bad, the text shows which check runs first.
TEST_F(NodeAndCapabilityOperations, RequestChecksComeFirstAndInOrder) {
  struct Case {
    const char* export_name;
    json request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"quor_spindrel_register_node_json",
       {{"tenant_id", " "}, {"node_id", ""}},
       "tenant_id is required"},
      {"quor_spindrel_drain_node_json",
       {{"tenant_id", "acme"}, {"node_id", " "}},
       "node_id is required"},
      {"quor_spindrel_install_capability_json",
       {{"tenant_id", "acme"}, {"node_id", "n"}, {"package_id", "p"}, {"payload_size_bytes", -1}},
       "payload_size_bytes must be >= 0"},
      {"quor_spindrel_uninstall_capability_json",
       {{"tenant_id", "acme"}, {"node_id", "n"}, {"install_id", "\t"}},
       "install_id is required"},
      {"quor_spindrel_publish_capability_json",
       {{"tenant_id", "acme"}, {"package_id", "p"}, {"capability_name", "c"}},
       "signature_base64 is required for publish_capability"},
      {"quor_spindrel_publish_capability_json",
       {{"tenant_id", "acme"},
        {"package_id", "p"},
        {"capability_name", "c"},
        {"signature_base64", "c2ln"},
        {"package_bytes_base64", "  "}},
       "publish_capability requires payload_uri or package_bytes_base64"},
      {"quor_spindrel_publish_capability_json",
       {{"tenant_id", "acme"},
        {"package_id", "p"},
        {"capability_name", "c"},
        {"signature_base64", "c2ln"},
        {"package_bytes_base64", "e30"}},
       "invalid package_bytes_base64: Invalid padding"},
      {"quor_spindrel_publish_capability_json",
       {{"tenant_id", "acme"},
        {"package_id", "p"},
        {"capability_name", "c"},
        {"signature_base64", "__QUOR_EPHEMERAL_DO_NOT_USE_IN_PROD__"},
        {"payload_uri", "x"}},
       "placeholder deploy signature sentinel detected in signature_base64. This is not allowed "
       "in production. Set env var QUOR_ALLOW_PLACEHOLDER_DEPLOY_SIGNATURE=1 to permit "
       "ephemeral signatures in development/demo mode."},
  };
  // The whole answer is compared, so a refusal must carry no keys beyond ok and error.
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.export_name, c.request), json({{"ok", false}, {"error", c.error}}))
        << c.export_name << " " << c.request.dump();
  }
}

}  // namespace
}  // namespace quor::bridge::testing
