// The directory-listing tool deployment and update through the loaded library against the real
// runtime: names and command made from the node's slug, the verification call, and the
// clean-up of an earlier install before redeploying.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "raw_bridge_fixture.h"

namespace quor::testing {
namespace {

using nlohmann::json;

constexpr const char* kTenant = "acme";
// Dots and colons are not slug characters: the names carry "edge1x".
constexpr const char* kNode = "edge.1:x";
// Answers one JSON object naming the slug and the path the command was made with.
constexpr const char* kListTemplate =
    R"(/bin/sh -c 'printf "{\"node\":\"%s\",\"path\":\"%s\"}" {node_id} {path}')";

class ListDirDeploy : public RawBridgeTest {
 protected:
  static void SetUpTestSuite() {
    RawBridgeTest::SetUpTestSuite();
    json registered =
        call("quor_spindrel_register_node_json", {{"tenant_id", kTenant}, {"node_id", kNode}});
    ASSERT_EQ(registered["ok"], true) << registered;
  }

  static json call(const char* name, const json& request) { return session_call(name, request); }
};

TEST_F(ListDirDeploy, DeploysVerifiesAndRedeploysTheTool) {
  json deployed =
      call("quor_spindrel_deploy_mcp_list_dir_json", {{"tenant_id", kTenant},
                                                      {"node_id", std::string(" ") + kNode + " "},
                                                      {"signature_base64", "c2lnbmF0dXJl"},
                                                      {"command_template", kListTemplate}});
  ASSERT_EQ(deployed["ok"], true) << deployed;
  EXPECT_EQ(deployed["tool_name"], "list_current_dir_edge1x");
  EXPECT_EQ(deployed["capability_name"], "mcp_list_dir_edge1x");
  EXPECT_TRUE(deployed["package_id"].get<std::string>().starts_with("pkg.mcp.list-dir.edge1x."))
      << deployed;
  EXPECT_EQ(deployed["package_ref"]["package_id"], deployed["package_id"]);
  EXPECT_EQ(deployed["package_ref"]["version"], "1.0.0");
  EXPECT_EQ(deployed["verify_warning"], nullptr);
  EXPECT_EQ(deployed["call"]["result_json"], json({{"node", "edge1x"}, {"path", "/client"}}))
      << deployed;
  EXPECT_EQ(deployed["call"]["selected_node_id"], kNode);

  json tools = call("quor_spindrel_list_mcp_tools_json", {{"tenant_id", kTenant}});
  ASSERT_EQ(tools["count"], 1) << tools;
  EXPECT_EQ(tools["tools"][0]["description"],
            std::string("List directory on client node ") + kNode);

  // The update takes the old install down first; a verification call that fails (output that
  // is no JSON) leaves the deployment standing with a warning.
  json updated = call("quor_spindrel_update_mcp_list_dir_json",
                      {{"tenant_id", kTenant},
                       {"node_id", kNode},
                       {"existing_install_id", deployed["install_id"]},
                       {"signature_base64", "c2lnbmF0dXJl"},
                       {"package_id", "pkg-list-2"},
                       {"target_path", "/data/my files"},
                       {"command_template", "/bin/echo {path}"}});
  ASSERT_EQ(updated["ok"], true) << updated;
  EXPECT_EQ(updated["previous_cleanup"], json({{"deactivated", true},
                                               {"force_uninstall", false},
                                               {"install_id", deployed["install_id"]},
                                               {"uninstalled", true}}));
  const json& redeployed = updated["updated"];
  EXPECT_FALSE(redeployed.contains("ok")) << redeployed;
  EXPECT_EQ(redeployed["package_id"], "pkg-list-2");
  EXPECT_EQ(redeployed["call"], nullptr) << redeployed;
  EXPECT_TRUE(redeployed["verify_warning"].get<std::string>().starts_with("CallMCPTool failed: "))
      << redeployed;
  EXPECT_NE(redeployed["install_id"], deployed["install_id"]);
}

TEST_F(ListDirDeploy, RequestChecksAndTheCleanUpComeFirst) {
  const json base = {{"tenant_id", kTenant}, {"node_id", kNode}};
  struct Case {
    const char* export_name;
    json extra;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"quor_spindrel_deploy_mcp_list_dir_json",
       {{"target_path", "a;b"}},
       "signature_base64 is required for deploy_mcp_list_dir"},
      {"quor_spindrel_deploy_mcp_list_dir_json",
       {{"signature_base64", "c2ln"}, {"target_path", "/tmp/$(id)"}},
       "target_path contains forbidden character '$'"},
      {"quor_spindrel_deploy_mcp_list_dir_json",
       {{"signature_base64", "c2ln"}, {"package_bytes_base64", "e30"}},
       "invalid package_bytes_base64: Invalid padding"},
      // Without a signature the update still cleans up first, and the clean-up's refusal wins.
      {"quor_spindrel_update_mcp_list_dir_json",
       {{"existing_install_id", " inst-none "}},
       "sdk deactivate_capability failed: DeactivateCapability failed: install not found "
       "(QUOR_INSTALL_NOT_FOUND)"},
      {"quor_spindrel_update_mcp_list_dir_json",
       {{"existing_install_id", "inst-none"}, {"deactivate_old", false}, {"uninstall_old", false}},
       "signature_base64 is required for deploy_mcp_list_dir"},
  };
  for (const auto& c : cases) {
    json request = base;
    request.update(c.extra);
    EXPECT_EQ(call(c.export_name, request), failure(c.error)) << c.export_name << " " << request;
  }
}

}  // namespace
}  // namespace quor::testing
