#pragma once
// The Policy service's evaluation methods: Evaluate and Simulate run a real evaluation for the
// caller's tenant (logged and counted like any other), Simulate adding the checks that decided
// it; GetDecision reads a logged decision back.

#include <asio/awaitable.hpp>

#include "quor/v1/policy.pb.h"
#include "services/common/operation.h"
#include "state/runtime_state.h"

namespace quor::runtime::policy {

// The trust level is the caller's claim, not the node's recorded one.
asio::awaitable<Outcome<v1::PolicyEvaluateResponse>> handle_evaluate(
    const RuntimeContext& ctx, v1::PolicyEvaluateRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::PolicySimulateResponse>> handle_simulate(
    const RuntimeContext& ctx, v1::PolicySimulateRequest request, OperationContext& call);

// Only the deciding tenant may read a decision, and only while a named node is still theirs.
asio::awaitable<Outcome<v1::GetDecisionResponse>> handle_get_decision(
    const RuntimeContext& ctx, v1::GetDecisionRequest request, OperationContext& call);

}  // namespace quor::runtime::policy
