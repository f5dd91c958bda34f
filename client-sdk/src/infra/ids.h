#pragma once

#include <string>
#include <string_view>

namespace quor::sdk {

// A version-4 UUID in lower-case hyphenated form, from the system's random source.
std::string new_uuid_v4();

// "<label>-<uuid>": the request id of one SDK call.
std::string new_request_id(std::string_view label);

}  // namespace quor::sdk
