/*
 * Builds a federation hub for tests and drives members through it. hub_config puts kJoinToken on
 * the hub, and join_request sends that same token by default, so joins pass unless a test supplies
 * another. join_request and heartbeat wrap each request in an envelope for a tenant and copy a
 * MemberReport's nodes and abilities into it. join and heartbeat then call the federation handlers
 * through call_unary on the StateFixture's context. A heartbeat needs the federation id from an
 * earlier join reply.
 */
#pragma once
// A hub as the federation tests set it up: a state with a join token, and joins and heartbeats
// run in-process.

#include <string>
#include <vector>

#include "federation/federation_records.h"
#include "services/federation/federation.h"
#include "services/federation/federation_state.h"
#include "support/envelopes.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"

namespace quor::testing {

// The hub accepts this token through hub_config, and join_request sends it unless given another.
inline constexpr const char* kJoinToken = "s3cret-join";

inline runtime::RuntimeConfig hub_config() {
  runtime::RuntimeConfig config;
  config.federation_join_token = kJoinToken;
  return config;
}

// What a member claims to host. Both lists default to empty, so a bare join reports nothing.
struct MemberReport {
  std::vector<v1::NodeDescriptor> nodes;
  std::vector<v1::FederatedAbilitySummary> abilities;
};

// The label is derived from the id, so "rt-a" joins as "rt-a-label".
inline v1::JoinFederationRequest join_request(const std::string& runtime_id,
                                              const MemberReport& report = {},
                                              const std::string& tenant = "acme",
                                              const std::string& token = kJoinToken) {
  auto request = with_envelope(v1::JoinFederationRequest(), tenant);
  request.set_runtime_id(runtime_id);
  request.set_runtime_label(runtime_id + "-label");
  request.set_join_token(token);
  for (const auto& n : report.nodes) *request.add_local_nodes() = n;
  for (const auto& a : report.abilities) *request.add_local_abilities() = a;
  return request;
}

// Returns the whole reply, and callers usually keep only its federation_id().
inline v1::JoinFederationResponse join(StateFixture& f, const std::string& runtime_id,
                                       const MemberReport& report = {},
                                       const std::string& tenant = "acme") {
  return call_unary(f.ctx, runtime::federation::handle_join_federation,
                    join_request(runtime_id, report, tenant));
}

// federation_id must come from an earlier join of the same runtime for the heartbeat to match a
// membership.
inline v1::FederationHeartbeatResponse heartbeat(StateFixture& f, const std::string& runtime_id,
                                                 const std::string& federation_id,
                                                 const MemberReport& report = {},
                                                 const std::string& tenant = "acme") {
  auto request = with_envelope(v1::FederationHeartbeatRequest(), tenant);
  request.set_runtime_id(runtime_id);
  request.set_federation_id(federation_id);
  for (const auto& n : report.nodes) *request.add_local_nodes() = n;
  for (const auto& a : report.abilities) *request.add_local_abilities() = a;
  return call_unary(f.ctx, runtime::federation::handle_federation_heartbeat, request);
}

}  // namespace quor::testing
