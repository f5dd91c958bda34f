#pragma once
// Runs a unary operation in-process, as the call adapter would, and the call contexts tests hand
// it (a plain call, or one carrying an "authorization" entry).

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "services/common/operation.h"
#include "support/run_outcome.h"

namespace quor::testing {

// A call whose "authorization" entry is `authorization`, exactly as given.
inline runtime::OperationContext call_with_authorization(const std::string& authorization) {
  runtime::OperationContext call;
  call.metadata.emplace("authorization", authorization);
  return call;
}

// A call presenting `token` as a bearer token.
inline runtime::OperationContext bearer_call(const std::string& token) {
  return call_with_authorization("Bearer " + token);
}

// Runs a unary operation to completion: its reply, or the status that ended the call.
template <typename Op, typename Request>
auto call_outcome(const runtime::RuntimeContext& ctx, Op op, Request request,
                  runtime::OperationContext call = {}) {
  auto outcome = run_outcome(op(ctx, std::move(request), call));
  using Reply = std::decay_t<decltype(outcome.reply())>;
  using Result = std::variant<Reply, runtime::Status>;
  return outcome.has_reply() ? Result(std::move(outcome.reply())) : Result(outcome.status());
}

// As call_outcome, but the reply alone; a status fails the test.
template <typename Op, typename Request>
auto call_unary(const runtime::RuntimeContext& ctx, Op op, Request request,
                runtime::OperationContext call = {}) {
  auto outcome = call_outcome(ctx, op, std::move(request), std::move(call));
  using Reply = std::variant_alternative_t<0, decltype(outcome)>;
  if (auto* status = std::get_if<runtime::Status>(&outcome)) {
    ADD_FAILURE() << "call ended with status " << status->message;
    return Reply{};
  }
  return std::move(std::get<Reply>(outcome));
}

}  // namespace quor::testing
