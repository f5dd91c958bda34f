// The directory-listing tool deployment and update through the loaded library against the real
// runtime: names and command made from the node's slug, the verification call, and the
// clean-up of an earlier install before redeploying.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "raw_bridge_fixture.h"

namespace quor::testing {
namespace {

using nlohmann::json;

constexpr const char* kDeployTenant = "acme";
// Dots and colons are not slug characters: the names carry "edge1x".
constexpr const char* kDeployNode = "edge.1:x";
// Answers one JSON object naming the slug and the path the command was made with.
constexpr const char* kListTemplate =
    R"(/bin/sh -c 'printf "{\"node\":\"%s\",\"path\":\"%s\"}" {node_id} {path}')";

class ListDirDeploy : public RawBridgeTest {
 protected:
  static void SetUpTestSuite() {
    RawBridgeTest::SetUpTestSuite();
    json registered = call("quor_spindrel_register_node_json",
                           {{"tenant_id", kDeployTenant}, {"node_id", kDeployNode}});
    ASSERT_EQ(registered["ok"], true) << registered;
  }

  static json call(const char* name, const json& request) { return session_call(name, request); }
};

TEST_F(ListDirDeploy, DeploysVerifiesAndRedeploysTheTool) {
  json deployed = call("quor_spindrel_deploy_mcp_list_dir_json",
                       {{"tenant_id", kDeployTenant},
                        {"node_id", std::string(" ") + kDeployNode + " "},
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
  EXPECT_EQ(deployed["call"]["selected_node_id"], kDeployNode);

  json tools = call("quor_spindrel_list_mcp_tools_json", {{"tenant_id", kDeployTenant}});
  ASSERT_EQ(tools["count"], 1) << tools;
  EXPECT_EQ(tools["tools"][0]["description"],
            std::string("List directory on client node ") + kDeployNode);

  // The update takes the old install down first; a verification call that fails (output that
  // is no JSON) leaves the deployment standing with a warning.
  json updated = call("quor_spindrel_update_mcp_list_dir_json",
                      {{"tenant_id", kDeployTenant},
                       {"node_id", kDeployNode},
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

TEST_F(ListDirDeploy, RequestChecksComeBeforeAnyCall) {
  const json base = {{"tenant_id", kDeployTenant}, {"node_id", kDeployNode}};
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
      // The update checks the deployment before it touches the old install (which the
      // runtime would refuse as unknown here).
      {"quor_spindrel_update_mcp_list_dir_json",
       {{"existing_install_id", " inst-none "}},
       "signature_base64 is required for deploy_mcp_list_dir"},
      // A leading "-" would reach the command as an option; the slug is what the command gets.
      {"quor_spindrel_deploy_mcp_list_dir_json",
       {{"signature_base64", "c2ln"}, {"target_path", " --help"}, {"package_id", "pkg-dash"}},
       "target_path must not start with '-'"},
      {"quor_spindrel_deploy_mcp_list_dir_json",
       {{"signature_base64", "c2ln"}, {"node_id", " -u0"}, {"package_id", "pkg-dash"}},
       "node_id must not start with '-'"},
      {"quor_spindrel_deploy_mcp_list_dir_json",
       {{"signature_base64", "c2ln"}, {"node_id", ".-u0"}, {"package_id", "pkg-dash"}},
       "node_id must not start with '-'"},
      {"quor_spindrel_update_mcp_list_dir_json",
       {{"signature_base64", "c2ln"}, {"target_path", "-rf"}, {"package_id", "pkg-dash"}},
       "target_path must not start with '-'"},
  };
  for (const auto& c : cases) {
    json request = base;
    request.update(c.extra);
    EXPECT_EQ(call(c.export_name, request), failure(c.error)) << c.export_name << " " << request;
  }
  // Nothing of the refused deployments reached the runtime.
  json lookup = call("quor_spindrel_install_capability_json",
                     {{"tenant_id", kDeployTenant}, {"node_id", kDeployNode}, {"package_id", "pkg-dash"}});
  EXPECT_EQ(lookup["ok"], false) << lookup;
  EXPECT_TRUE(lookup["error"].get<std::string>().ends_with("(QUOR_PACKAGE_NOT_FOUND)")) << lookup;
}

// The command's program gets the target path as one argument word, whatever blanks, comment
// signs or placeholder texts it holds.
TEST_F(ListDirDeploy, TheTargetPathIsOneArgumentWord) {
  // Answers the number of its arguments and the first one, tabs shown as "~".
  const std::string words_program =
      R"sh(/bin/sh -c 'printf "{\"argc\":%d,\"arg\":\"%s\"}" $# "$(printf %s "$1" | tr "\t" "~")"' sh )sh";
  struct Case {
    std::string placeholder;  // as the template places it
    std::string path;
    std::string arrives;
  };
  const std::vector<Case> cases = {
      {"{path}", "/data/my dir", "/data/my dir"},
      {"{path}", "/a #x y", "/a #x y"},
      {"{path}", "#lead", "#lead"},
      {"{path}", "/t\tab  two", "/t~ab  two"},
      {"{path}", "/plain/path-1.2", "/plain/path-1.2"},
      // The bridge fills "{path}" once; the runtime fills its own placeholders inside the word.
      {"{path}", "/p/{path} {x}", "/p/{path} {x}"},
      {"{path}", "/n/{node_id} y", std::string("/n/") + kDeployNode + " y"},
      // A template that quotes the placeholder itself gets the path as it is.
      {"\"{path}\"", "/data/my dir", "/data/my dir"},
      {"x'{path}'", "/a #x", "x/a #x"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string name = "words_" + std::to_string(i);
    json deployed = call("quor_spindrel_deploy_mcp_list_dir_json",
                         {{"tenant_id", kDeployTenant},
                          {"node_id", kDeployNode},
                          {"signature_base64", "c2lnbmF0dXJl"},
                          {"package_id", "pkg-" + name},
                          {"capability_name", name},
                          {"tool_name", name},
                          {"target_path", c.path},
                          {"command_template", words_program + c.placeholder}});
    ASSERT_EQ(deployed["ok"], true) << deployed;
    EXPECT_EQ(deployed["call"]["result_json"], json({{"argc", 1}, {"arg", c.arrives}}))
        << c.placeholder << " " << c.path << " " << deployed;
  }
}

// An update whose request cannot deploy fails before the clean-up: the old tool stays callable.
TEST_F(ListDirDeploy, AnUpdateThatCannotDeployKeepsTheOldTool) {
  json deployed = call("quor_spindrel_deploy_mcp_list_dir_json",
                       {{"tenant_id", kDeployTenant},
                        {"node_id", kDeployNode},
                        {"signature_base64", "c2lnbmF0dXJl"},
                        {"package_id", "pkg-kept"},
                        {"capability_name", "kept"},
                        {"tool_name", "kept"},
                        {"command_template", R"(/bin/echo '{"kept":1}')"}});
  ASSERT_EQ(deployed["ok"], true) << deployed;
  ASSERT_EQ(deployed["call"]["result_json"], json({{"kept", 1}})) << deployed;

  struct Case {
    json extra;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"signature_base64", "QR=="}},
       "invalid signature_base64: Invalid last symbol 82, offset 1."},
      {json::object(), "signature_base64 is required for deploy_mcp_list_dir"},
      {{{"signature_base64", "__QUOR_EPHEMERAL_DO_NOT_USE_IN_PROD__"}},
       "placeholder deploy signature sentinel detected in signature_base64. This is not allowed "
       "in production. Set env var QUOR_ALLOW_PLACEHOLDER_DEPLOY_SIGNATURE=1 to permit "
       "ephemeral signatures in development/demo mode."},
      {{{"signature_base64", "c2ln"}, {"target_path", "/a;b"}},
       "target_path contains forbidden character ';'"},
      {{{"signature_base64", "c2ln"}, {"target_path", "--help"}},
       "target_path must not start with '-'"},
      {{{"signature_base64", "c2ln"}, {"package_bytes_base64", "e30"}},
       "invalid package_bytes_base64: Invalid padding"},
  };
  for (const auto& c : cases) {
    json request = {{"tenant_id", kDeployTenant},
                    {"node_id", kDeployNode},
                    {"existing_install_id", deployed["install_id"]},
                    {"tool_name", "kept"}};
    request.update(c.extra);
    EXPECT_EQ(call("quor_spindrel_update_mcp_list_dir_json", request), failure(c.error)) << request;
    json kept = call("quor_spindrel_call_mcp_tool_json",
                     {{"tenant_id", kDeployTenant}, {"tool_name", "kept"}, {"target_node_id", kDeployNode}});
    EXPECT_EQ(kept["result_json"], json({{"kept", 1}})) << request << " " << kept;
  }
}

}  // namespace
}  // namespace quor::testing
