#include "wire/wire_check.h"

#include <climits>

#include "wire/wire_canonical.h"
#include "wire/wire_plan.h"
#include "wire/wire_walk.h"

namespace quor::wire {

std::optional<DecodeError> wire_check(const google::protobuf::Descriptor& descriptor,
                                      std::string_view bytes) {
  return detail::walk(detail::plan_for(descriptor), bytes).error;
}

std::string decode_status_message(const DecodeError& error) {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : error.path) {
    text += message;
    text += '.';
    text += field;
    text += ": ";
  }
  text += error.description;
  return text;
}

bool decode_checked(std::string_view bytes, google::protobuf::Message& out, DecodeError* error) {
  const detail::MessagePlan& plan = detail::plan_for(*out.GetDescriptor());
  detail::WalkResult walked = detail::walk(plan, bytes);
  if (walked.error) {
    if (error != nullptr) *error = std::move(*walked.error);
    return false;
  }
  bool parsed;
  if (walked.overlong_prefix) {
    parsed = out.ParseFromString(detail::canonical_form(plan, bytes));
  } else {
    parsed = bytes.size() <= static_cast<std::size_t>(INT_MAX) &&
             out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  }
  if (!parsed) {
    // Checked bytes always parse (the fuzzer holds us to it); should that ever break, the call
    // still fails as undecodable rather than reaching a handler with a half-read message.
    if (error != nullptr) *error = DecodeError{"message refused by the protobuf parser", {}};
    return false;
  }
  // Unknown fields are dropped; the walk tells whether there are any to drop.
  if (walked.saw_unknown) out.DiscardUnknownFields();
  return true;
}

}  // namespace quor::wire
