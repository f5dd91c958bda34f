#pragma once

#include <string>
#include <string_view>

namespace quor::sdk {

// The ASCII letters, digits, "-" and "_" of a text, in order; "node" when none is left.
std::string slug_or_node(std::string_view text);

}  // namespace quor::sdk
