#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.h"
#include "common/session_registry.h"
#include "records/record.h"

// What every operation behind an export shares: its result type, the required-text and
// enumeration checks made before anything is sent, and the session gate.
namespace quor::bridge {

// The operation's answer (already carrying "ok": true) or its error text.
using OperationResult = Expected<nlohmann::json>;

inline constexpr const char* kGatePoisoned = "spindrel session gate lock poisoned";

// The field's text trimmed of Unicode white space; "<key> is required" when nothing is left.
Expected<std::string> required_text(const records::Record& record, std::string_view key);

// The trimmed texts of several required fields, checked in the order given.
Expected<std::vector<std::string>> required_texts(const records::Record& record,
                                                  std::initializer_list<std::string_view> keys);

// The failure of a check, handed on as the operation's error.
template <class T>
OperationResult failed(Expected<T>& check) {
  return OperationResult::failure(std::move(check.error()));
}

// The field's text trimmed; blank or absent gives absent.
std::optional<std::string> optional_trimmed(const records::Record& record, std::string_view key);

// A present enumeration number must be below `count` when taken as unsigned 32-bit;
// "<key> has invalid enum value: <n>" otherwise. Absent stays absent.
Expected<std::optional<std::int32_t>> checked_enum(const records::Record& record,
                                                   std::string_view key, std::uint32_t count);

// Runs `body` (giving an OperationResult) while holding the session's gate for its whole run;
// a gate a fault left poisoned refuses at once.
template <class Body>
OperationResult run_gated(const BridgeSession& session, Body&& body) {
  auto gate = session.gate->lock();
  if (!gate) return OperationResult::failure(kGatePoisoned);
  return body();
}

}  // namespace quor::bridge
