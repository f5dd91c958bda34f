#pragma once
// What the federation end-to-end tests share: a member runtime's settings for a given hub, the
// hub's node listing as a client sees it, and polling until a condition holds.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "quor/v1/federation.grpc.pb.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"

namespace quor::testing {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return done();
}

// A member of `tenant` that joins the hub at `hub_endpoint` and retries within a second or two.
inline RuntimeOptions member_options(const std::string& hub_endpoint, const std::string& tenant,
                                     const std::string& label, const std::string& token) {
  RuntimeOptions options;
  options.env = {{"QUOR_HUB", hub_endpoint},
                 {"QUOR_HUB_JOIN_TOKEN", token},
                 {"QUOR_FEDERATION_TENANT", tenant},
                 {"QUOR_FEDERATION_LABEL", label},
                 {"QUOR_FEDERATION_RECONNECT_INITIAL_BACKOFF_MS", "1000"},
                 {"QUOR_FEDERATION_RECONNECT_MAX_BACKOFF_MS", "2000"}};
  return options;
}

inline v1::ListFederatedNodesResponse federated_nodes(const std::shared_ptr<grpc::Channel>& hub,
                                                      const std::string& tenant,
                                                      const std::string& ability_filter = "") {
  v1::ListFederatedNodesRequest r;
  *r.mutable_envelope() = envelope(tenant);
  r.set_ability_filter(ability_filter);
  v1::ListFederatedNodesResponse reply;
  EXPECT_TRUE(v1::Federation::NewStub(hub)->ListFederatedNodes(context().get(), r, &reply).ok());
  return reply;
}

// The label of the member the hub lists `node_id` for; empty when it lists no such node.
inline std::string owner_label(const std::shared_ptr<grpc::Channel>& hub, const std::string& tenant,
                               const std::string& node_id) {
  const v1::ListFederatedNodesResponse listed = federated_nodes(hub, tenant);
  for (const auto& entry : listed.nodes()) {
    if (entry.node().node_id() == node_id) return entry.owner_runtime_label();
  }
  return "";
}

}  // namespace quor::testing
