#pragma once
// The JSON records that bridge calls carry: an object of text fields (or an array giving them in
// order). Read strictly: a field given twice, a field that is not a string, surplus array
// elements or anything after the document are errors, unknown members are skipped.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quor::runtime::interop {

struct BridgeRecordShape {
  // "BridgeMcpPayload" and so on, as error texts name it.
  std::string_view name;
  // The field names in declaration order.
  std::vector<std::string_view> fields;
};

// The field values in declaration order (missing ones empty), or the reader's description of
// what is wrong.
struct BridgeRecordError {
  std::string description;
};
std::variant<std::vector<std::string>, BridgeRecordError> read_bridge_record(
    std::string_view payload, const BridgeRecordShape& shape);

}  // namespace quor::runtime::interop
