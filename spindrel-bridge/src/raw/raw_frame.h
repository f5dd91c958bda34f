#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "raw/raw_call.h"

namespace grpc {
class Channel;
}

namespace quor::bridge::raw {

inline constexpr std::uint64_t kDefaultTimeoutMs = 30000;
inline constexpr std::uint64_t kDefaultChunkLimit = 4096;
inline constexpr const char* kGatePoisoned = "spindrel session gate lock poisoned";

// timeout_ms as the raw calls take it: 30000 when absent, 0 raised to 1.
std::uint64_t effective_timeout_ms(const std::optional<std::uint64_t>& timeout_ms);

// A chunk limit: 4096 when absent; a present 0 fails with "<field> must be > 0".
Expected<std::uint64_t> chunk_limit(const std::optional<std::uint64_t>& value,
                                    std::string_view field);

// The checks every call makes once the gate is held, before anything is sent: the channel
// accepts calls (else Unknown "grpc client not ready: transport error") and the metadata
// converts into request headers (else InvalidArgument with the refusal).
std::optional<CallStatus> prepare_call(grpc::Channel& channel,
                                       const std::map<std::string, std::string>& metadata,
                                       std::map<std::string, std::string>& headers);

}  // namespace quor::bridge::raw
