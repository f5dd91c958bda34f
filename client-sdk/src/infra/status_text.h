#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::sdk {

// The text of a gRPC status as the bridge reports it:
// status: <CodeName>, message: "<escaped>", details: [<bytes>], metadata: MetadataMap { headers:
// {...} }
std::string render_status(int code, std::string_view message, std::string_view details,
                          const std::vector<std::pair<std::string, std::string>>& metadata);

std::string status_code_name(int code);

}  // namespace quor::sdk
