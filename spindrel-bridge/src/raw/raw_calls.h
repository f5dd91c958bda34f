#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.h"

namespace quor::bridge {

struct BridgeSession;

namespace records {
class Record;
}

namespace raw {

// The inputs of the one-shot raw calls; absent fields take the call's defaults.
struct RawCallArgs {
  std::string path;
  std::string request_base64;
  std::optional<std::map<std::string, std::string>> metadata;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> max_chunks;
};

struct RawStreamCallArgs {
  std::string path;
  std::vector<std::string> request_chunks_base64;
  std::optional<std::map<std::string, std::string>> metadata;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> max_request_chunks;
  std::optional<std::uint64_t> max_response_chunks;
};

RawCallArgs raw_call_args(const records::Record& request);
RawStreamCallArgs raw_stream_call_args(const records::Record& request);

// Each makes one gRPC call by method path under the session's gate and answers with the reply
// bytes in base64 (with "ok": true), or gives the failure text.
Expected<nlohmann::json> raw_unary_call(const BridgeSession& session, RawCallArgs args);
Expected<nlohmann::json> raw_client_stream_call(const BridgeSession& session,
                                                RawStreamCallArgs args);
Expected<nlohmann::json> raw_server_stream_call(const BridgeSession& session, RawCallArgs args);
Expected<nlohmann::json> raw_bidi_stream_call(const BridgeSession& session, RawStreamCallArgs args);

}  // namespace raw
}  // namespace quor::bridge
