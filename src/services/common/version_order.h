#pragma once
// A total order on capability version texts: semantic versions by precedence (build metadata
// included), every version above every non-version, and the bytes as the final tie-break, so
// two texts compare equal only when they are identical.

#include <compare>
#include <string_view>

namespace quor::runtime {

std::strong_ordering compare_versions(std::string_view left, std::string_view right);

}  // namespace quor::runtime
