#pragma once
// What the Invoke handler hands on once a call is admitted: its cleaned request and the values
// its terminal record starts from. Internal to the Invoke operation.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "quor/v1/invoke.pb.h"
#include "services/common/operation.h"
#include "services/invocation/terminal.h"

namespace quor::runtime {

struct RuntimeContext;

namespace invocation {

struct AdmittedInvoke {
  // With the "quor.federation." metadata removed.
  v1::InvokeRequest request;
  TerminalStart start;
  // 1..5.
  std::int32_t priority = 3;
  // The chosen node belongs to another runtime of the federation.
  bool federated = false;
  std::uint32_t hop_count = 0;
};

// Local execution: an invoke permit, running, decryption, the test-failure switch, the ability,
// encryption of the result, completion.
asio::awaitable<Outcome<v1::InvokeResponse>> run_local_invoke(const RuntimeContext& ctx,
                                                              AdmittedInvoke admitted);

// The hand-off of a call whose node another runtime owns: the hop limit, then the hub.
asio::awaitable<v1::InvokeResponse> run_federated_invoke(const RuntimeContext& ctx,
                                                         AdmittedInvoke admitted);

}  // namespace invocation
}  // namespace quor::runtime
