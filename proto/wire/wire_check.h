// The wire checker: every inbound message is walked against its type's descriptor before
// protobuf parses it, so that malformed bytes are refused with our own failure texts and field
// paths, and only bytes that protobuf reads the same way reach its parser.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::wire {

// Why a message's bytes were refused.
struct DecodeError {
  std::string description;
  // (message name, field name) of every field enclosing the failure, innermost first. A oneof
  // member is named by its oneof; a field named `type` is written "r#type".
  std::vector<std::pair<std::string, std::string>> path;
};

// Walks the bytes of one message of the given type, with the nesting budget of a request (100),
// and returns the first failure, or nothing when the bytes are well formed for the type. Only the
// descriptor drives it; descriptors must live as long as the process (generated ones do).
std::optional<DecodeError> wire_check(const google::protobuf::Descriptor& descriptor,
                                      std::string_view bytes);

// The text of the gRPC status (INTERNAL, code 13) that ends a call whose request failed to decode.
std::string decode_status_message(const DecodeError& error);

// Checks the bytes against out's type, then parses them into out with unknown fields dropped.
// Returns false and fills *error (when not null) if the bytes are refused.
bool decode_checked(std::string_view bytes, google::protobuf::Message& out, DecodeError* error);

}  // namespace quor::wire
