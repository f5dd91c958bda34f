/*
 * Reads request fields for the operations: required texts that fail with "<key> is required",
 * optional texts trimmed to absent when blank, and enumeration numbers checked against their count
 * of values.
 */
#include "control/operation_frame.h"

#include "common/result_envelope.h"

namespace quor::bridge {

Expected<std::string> required_text(const records::Record& record, std::string_view key) {
  auto trimmed = normalize_optional_text(record.text(key));
  if (!trimmed) return Expected<std::string>::failure(std::string(key) + " is required");
  return std::move(*trimmed);
}

// Stops at the first missing field, so the error names only that one; texts come back in the order
// of keys, which callers index by position.
Expected<std::vector<std::string>> required_texts(const records::Record& record,
                                                  std::initializer_list<std::string_view> keys) {
  std::vector<std::string> texts;
  for (auto key : keys) {
    auto text = required_text(record, key);
    if (!text.ok()) return Expected<std::vector<std::string>>::failure(std::move(text.error()));
    texts.push_back(std::move(text.value()));
  }
  return texts;
}

std::optional<std::string> optional_trimmed(const records::Record& record, std::string_view key) {
  return normalize_optional_text(record.text(key));
}

Expected<std::optional<std::int32_t>> checked_enum(const records::Record& record,
                                                   std::string_view key, std::uint32_t count) {
  using Result = Expected<std::optional<std::int32_t>>;
  auto value = record.signed_int(key);
  // An absent field gives an absent value, not an error; callers then send 0.
  if (!value) return std::optional<std::int32_t>();
  auto number = static_cast<std::int32_t>(*value);
  // Negative numbers become large when taken as unsigned: with count 4, -1 reads as 4294967295 and
  // fails, while 3 passes and is returned.
  if (static_cast<std::uint32_t>(number) >= count) {
    return Result::failure(std::string(key) + " has invalid enum value: " + std::to_string(number));
  }
  return std::optional<std::int32_t>(number);
}

}  // namespace quor::bridge
