/*
 * Checks one JSON record against a shape by streaming nlohmann::json SAX events into a
 * RecordReader. The reader stores each field's string by field index and stops at the first rule
 * broken. read_bridge_record first bounds the nesting depth, then parses strictly. It turns a
 * false result or a library exception into a BridgeRecordError, using "invalid JSON" when the
 * reader recorded no message. The reader tracks depth, the last key and the array position, so
 * values at depth 1 land in field slots while deeper content only moves the depth counter.
 */
#include "services/interop/bridge_payload.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "services/common/json_reader.h"

namespace quor::runtime::interop {

namespace {

using Json = nlohmann::json;

// Walks the SAX events of one document. Depth 1 is the record itself; anything deeper belongs
// to a member that is skipped.
class RecordReader {
 public:
  // Both vectors have one entry per field, so a field absent from the payload stays an empty
  // string and unseen.
  explicit RecordReader(const BridgeRecordShape& shape)
      : shape_(shape), values_(shape.fields.size()), seen_(shape.fields.size(), false) {}

  bool null() { return scalar("null"); }
  bool boolean(bool) { return scalar("boolean"); }
  bool number_integer(Json::number_integer_t) { return scalar("integer"); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar("integer"); }
  bool number_float(Json::number_float_t, const std::string&) { return scalar("floating point"); }
  bool binary(Json::binary_t&) { return scalar("binary"); }

  bool string(std::string& value) {
    // At depth 0 the whole document is a bare string and is rejected against the struct; at depth
    // 2 or more it sits inside a skipped member and is accepted.
    if (depth_ != 1) return depth_ > 1 || fail_type("string");
    const auto slot = take_slot();
    if (!slot) return false;
    // Slot -1 is an unknown key whose value is dropped.
    if (*slot >= 0) values_[static_cast<std::size_t>(*slot)] = std::move(value);
    return true;
  }

  bool start_object(std::size_t) { return open("map", false); }
  bool start_array(std::size_t) { return open("sequence", true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    if (depth_ != 1) return true;
    // Resetting to -1 makes an unknown key's value skipped; if the shape repeated a name, the loop
    // would keep the last index.
    pending_ = -1;
    for (std::size_t i = 0; i < shape_.fields.size(); ++i) {
      if (shape_.fields[i] == name) pending_ = static_cast<int>(i);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Keeps a message the reader already set rather than overwriting it with the parser's.
    if (error_.empty()) error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }
  std::vector<std::string>& values() { return values_; }

 private:
  std::string expected() const { return "struct " + std::string(shape_.name); }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool fail_type(std::string_view kind) {
    // Depth 0 means the document itself has the wrong kind, so the message names the struct;
    // otherwise a field held a non-string.
    if (depth_ == 0) return fail("invalid type: " + std::string(kind) + ", expected " + expected());
    return fail("invalid type: " + std::string(kind) + ", expected a string");
  }

  // Where the value now starting at depth 1 goes: a field index, -1 for a skipped member, or
  // nothing after an error.
  std::optional<int> take_slot() {
    // In array form, element i fills field i: with two fields, a third element gets index 2 and
    // fails with "invalid length 3, expected struct X with 2 elements".
    if (in_array_) {
      const std::size_t index = array_index_++;
      if (index >= shape_.fields.size()) {
        fail("invalid length " + std::to_string(index + 1) + ", expected " + expected() + " with " +
             std::to_string(shape_.fields.size()) + " elements");
        return std::nullopt;
      }
      return static_cast<int>(index);
    }
    const int slot = pending_;
    if (slot >= 0) {
      // Only known fields are checked, so an unknown key may appear any number of times.
      if (seen_[static_cast<std::size_t>(slot)]) {
        fail("duplicate field `" + std::string(shape_.fields[static_cast<std::size_t>(slot)]) +
             "`");
        return std::nullopt;
      }
      seen_[static_cast<std::size_t>(slot)] = true;
    }
    return slot;
  }

  bool scalar(std::string_view kind) {
    if (depth_ > 1) return true;
    if (depth_ == 0) return fail_type(kind);
    const auto slot = take_slot();
    if (!slot) return false;
    // A skipped member may hold anything; a field must hold a string.
    return *slot < 0 || fail_type(kind);
  }

  // The first container opens the record in object or array form; a container at depth 1 takes a
  // slot and fails if that slot is a field, including every array element, since array elements
  // always map to fields.
  bool open(std::string_view kind, bool array) {
    if (depth_ == 0) {
      in_array_ = array;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      const auto slot = take_slot();
      if (!slot) return false;
      if (*slot >= 0) return fail_type(kind);
    }
    ++depth_;
    return true;
  }

  bool close() {
    // Closing the record brings depth back to 0; the strict parse then rejects anything that
    // follows.
    --depth_;
    return true;
  }

  const BridgeRecordShape& shape_;
  std::vector<std::string> values_;
  std::vector<bool> seen_;
  std::string error_;
  int depth_ = 0;
  int pending_ = -1;
  bool in_array_ = false;
  std::size_t array_index_ = 0;
};

}  // namespace

std::variant<std::vector<std::string>, BridgeRecordError> read_bridge_record(
    std::string_view payload, const BridgeRecordShape& shape) {
  // Depth is checked before the SAX parse, so an over-nested payload is refused without being
  // walked.
  if (!nesting_within(payload, kMaxJsonNesting)) {
    return BridgeRecordError{"recursion limit exceeded"};
  }
  RecordReader reader(shape);
  bool ok = false;
  try {
    // The last argument asks for strict parsing, so trailing content after the document fails.
    ok = Json::sax_parse(payload, &reader, Json::input_format_t::json, true);
  } catch (const Json::exception& e) {
    return BridgeRecordError{e.what()};
  }
  if (!ok) {
    return BridgeRecordError{reader.error().empty() ? "invalid JSON" : reader.error()};
  }
  return std::move(reader.values());
}

}  // namespace quor::runtime::interop
