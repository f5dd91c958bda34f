#pragma once
// The argument and result checks of tool calls and skill tasks: a payload against the JSON
// Schema text a tool or skill carries. Only a small, type-driven subset takes effect: `type`,
// and under it `items` (arrays), `required`, `properties` and `additionalProperties` (objects);
// every other keyword is accepted and ignored, apart from a limit on how deeply subschemas nest.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quor/v1/common.pb.h"

namespace quor::runtime::interop {

// How deeply subschemas, and the values checked against them, may nest.
inline constexpr int kMaxSchemaDepth = 32;

// The parsed payload, or the error: QUOR_SCHEMA_INVALID_JSON (payload not JSON),
// QUOR_SCHEMA_INVALID_SPEC (schema not JSON or nested too deeply) or
// QUOR_SCHEMA_VALIDATION_FAILED (the first violation, with its "$..." path). `label` starts
// every message. An empty schema accepts any JSON payload.
std::variant<nlohmann::json, v1::Error> validate_tool_input(std::string_view payload,
                                                            std::string_view schema,
                                                            std::string_view label);

// The error of validate_tool_input alone; nothing when the payload passes.
std::optional<v1::Error> schema_failure(std::string_view payload, std::string_view schema,
                                        std::string_view label);

// Nothing when `schema` nests its subschemas no deeper than the limit; else the failure text.
std::optional<std::string> check_schema_spec(const nlohmann::json& schema, const std::string& path,
                                             int depth);

// Nothing when `value` satisfies `schema`; else the failure text of the first violation.
std::optional<std::string> validate_schema_node(const nlohmann::json& value,
                                                const nlohmann::json& schema,
                                                const std::string& path, int depth);

}  // namespace quor::runtime::interop
