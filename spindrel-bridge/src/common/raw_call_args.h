#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace quor::bridge {

// Call inputs made from a host's texts, each refusal worded for the host.

// "/" is put in front of a path that lacks it; the result must be a valid HTTP path-and-query.
Expected<std::string> normalize_grpc_path(std::string_view path);

// Checks ASCII metadata keys and values and writes them, keys lower-cased, into `out`.
std::optional<std::string> build_request_metadata(const std::map<std::string, std::string>& in,
                                                  std::map<std::string, std::string>& out);

Expected<std::vector<std::string>> decode_request_chunks(const std::vector<std::string>& chunks,
                                                         std::uint64_t max_chunks);

// A blank or absent text gives absent; otherwise the decoded bytes.
Expected<std::optional<std::string>> decode_optional_base64(const std::optional<std::string>& text,
                                                            std::string_view field);

}  // namespace quor::bridge
