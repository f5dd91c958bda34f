#pragma once
// The suite's runtime and session (RawBridgeTest) with capabilities bound to commands and
// activated on a node through the bridge's own exports (publish, install, activate), as a host
// would deploy one.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "raw_bridge_fixture.h"

namespace quor::testing {

class CapabilityBridgeTest : public RawBridgeTest {
 protected:
  static void register_node_through_bridge(const std::string& tenant, const std::string& node_id) {
    nlohmann::json registered = session_call("quor_spindrel_register_node_json",
                                             {{"tenant_id", tenant}, {"node_id", node_id}});
    ASSERT_EQ(registered["ok"], true) << registered;
  }

  // Publishes package "pkg-<capability>" version 1.0.0 running `command` with `metadata` on
  // top, then installs and activates it on `node_id` (registered already).
  static void activate_through_bridge(const std::string& tenant, const std::string& node_id,
                                      const std::string& capability, const std::string& command,
                                      nlohmann::json metadata = nlohmann::json::object()) {
    metadata["quor.exec.command"] = command;
    const std::string package_id = "pkg-" + capability;
    nlohmann::json published =
        session_call("quor_spindrel_publish_capability_json", {{"tenant_id", tenant},
                                                               {"package_id", package_id},
                                                               {"capability_name", capability},
                                                               {"signature_base64", "c2lnbmF0dXJl"},
                                                               {"package_bytes_base64", "e30="},
                                                               {"metadata", metadata}});
    ASSERT_EQ(published["ok"], true) << published;
    nlohmann::json installed =
        session_call("quor_spindrel_install_capability_json",
                     {{"tenant_id", tenant}, {"node_id", node_id}, {"package_id", package_id}});
    ASSERT_EQ(installed["ok"], true) << installed;
    nlohmann::json activated = session_call(
        "quor_spindrel_activate_capability_json",
        {{"tenant_id", tenant}, {"node_id", node_id}, {"install_id", installed["install_id"]}});
    ASSERT_EQ(activated["ok"], true) << activated;
  }
};

}  // namespace quor::testing
