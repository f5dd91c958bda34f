// Per-message tables that the wire walker reads instead of querying descriptors on every field.
#pragma once

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quor::wire::detail {

// How a declared field is read; the kind fixes the wire type it accepts.
enum class Kind : std::uint8_t {
  varint,   // integers, bool, enumerations: Varint
  fixed64,  // double, fixed64, sfixed64: SixtyFourBit
  fixed32,  // float, fixed32, sfixed32: ThirtyTwoBit
  string,   // LengthDelimited, UTF-8 checked
  bytes,    // LengthDelimited
  message,  // LengthDelimited nested message
  map,      // LengthDelimited map entry
};

struct MessagePlan;

struct FieldPlan {
  Kind kind = Kind::varint;
  bool repeated = false;                // repeated numbers also accept a packed run
  const MessagePlan* nested = nullptr;  // message type or map entry type
  std::string path_name;                // the field's name in failure paths
};

struct MessagePlan {
  std::string name;        // the message's own name, as failure paths give it
  bool map_entry = false;  // fields of a map entry add no pair to failure paths
  std::vector<FieldPlan> fields;
  std::vector<std::uint32_t> slot_by_number;                 // 1 + index into fields, 0 if none
  std::vector<std::pair<std::uint32_t, std::uint32_t>> far;  // same, for high numbers, sorted

  const FieldPlan* find(std::uint32_t number) const {
    if (number < slot_by_number.size()) {
      const std::uint32_t slot = slot_by_number[number];
      return slot == 0 ? nullptr : &fields[slot - 1];
    }
    return find_far(number);
  }

 private:
  const FieldPlan* find_far(std::uint32_t number) const;
};

// The plan of a message type, built once per type and process (with the plans of every type it
// reaches) and shared by all threads.
const MessagePlan& plan_for(const google::protobuf::Descriptor& descriptor);

}  // namespace quor::wire::detail
