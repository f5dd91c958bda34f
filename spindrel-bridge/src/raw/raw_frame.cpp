/*
 * Supplies the defaults and checks shared by the raw calls. Timeouts and chunk limits get their
 * defaults and validation here. Before anything is sent, prepare_call requires a ready channel and
 * then metadata that converts into headers. channel_ready asks the channel to connect and waits
 * until it is ready, shut down, or past a single 20-second deadline.
 */
#include "raw/raw_frame.h"

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <chrono>

#include "common/raw_call_args.h"

namespace quor::bridge::raw {
namespace {

// How long a call waits for a channel that is reconnecting before it reports it not ready.
constexpr std::chrono::seconds kReadyWait{20};

bool channel_ready(grpc::Channel& channel) {
  // The deadline is fixed once, so repeated state changes cannot stretch the total wait past 20 s.
  const auto give_up = std::chrono::system_clock::now() + kReadyWait;
  auto state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_SHUTDOWN) return false;
    // WaitForStateChange returns false when the deadline passes with the state unchanged, which
    // counts as not ready.
    if (!channel.WaitForStateChange(state, give_up)) return false;
    state = channel.GetState(true);
  }
  return true;
}

}  // namespace

std::uint64_t effective_timeout_ms(const std::optional<std::uint64_t>& timeout_ms) {
  if (!timeout_ms) return kDefaultTimeoutMs;
  // A zero timeout becomes 1 ms and any other value passes through, so 0 gives 1 and 500 gives
  // 500.
  return *timeout_ms == 0 ? 1 : *timeout_ms;
}

Expected<std::uint64_t> chunk_limit(const std::optional<std::uint64_t>& value,
                                    std::string_view field) {
  if (!value) return kDefaultChunkLimit;
  if (*value == 0) return Expected<std::uint64_t>::failure(std::string(field) + " must be > 0");
  return *value;
}

std::optional<CallStatus> prepare_call(grpc::Channel& channel,
                                       const std::map<std::string, std::string>& metadata,
                                       std::map<std::string, std::string>& headers) {
  // Readiness is checked first, so an unready channel reports Unknown even when the metadata would
  // also be refused.
  if (!channel_ready(channel)) {
    return CallStatus{grpc::StatusCode::UNKNOWN, "grpc client not ready: transport error", "", {}};
  }
  if (auto refused = build_request_metadata(metadata, headers)) {
    return CallStatus{grpc::StatusCode::INVALID_ARGUMENT, *refused, "", {}};
  }
  return std::nullopt;
}

}  // namespace quor::bridge::raw
