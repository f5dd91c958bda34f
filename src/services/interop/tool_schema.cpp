/*
 * Validates JSON payloads against a small subset of JSON Schema. validate_tool_input first parses
 * the payload, then the schema text. It then walks the schema with check_schema_spec only to cap
 * its nesting depth, and only after that validates the value with validate_schema_node. That
 * validator acts on "type", "items", "required", "properties" and "additionalProperties" and
 * ignores every other keyword. Each check returns its first failure as a message whose path is
 * rooted at "$", and schema_failure reduces the result to an optional error.
 */
#include "services/interop/tool_schema.h"

#include <array>
#include <utility>

#include "quor/console_logger.h"
#include "services/common/errors.h"
#include "services/common/json_reader.h"

namespace quor::runtime::interop {

namespace {

using Json = nlohmann::json;

// Target for the debug line logged when an empty schema skips validation.
constexpr std::string_view kSchemaLogTarget = "quor_runtime::interop_native::schema";

// Keywords whose value maps names to subschemas; each subschema is checked one level deeper.
constexpr std::array<std::string_view, 5> kSchemaMaps = {"properties", "patternProperties", "$defs",
                                                         "definitions", "dependentSchemas"};
// Keywords whose value is either a single subschema or an array of them.
constexpr std::array<std::string_view, 7> kSchemaOrArray = {
    "items", "additionalProperties", "contains", "not", "if", "then", "else"};
// Keywords whose value is an array of subschemas.
constexpr std::array<std::string_view, 4> kSchemaArrays = {"allOf", "anyOf", "oneOf",
                                                           "prefixItems"};

// Example: path "$.properties.a" yields "$.properties.a exceeds maximum schema nesting depth "
// followed by kMaxSchemaDepth.
std::string too_deep(const std::string& path) {
  return path + " exceeds maximum schema nesting depth " + std::to_string(kMaxSchemaDepth);
}

// nullptr means the key is absent. A returned pointer refers into object and is valid only as long
// as object is.
const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Each element counts one level below the keyword, so it is checked at depth + 1. Elements that
// are not objects are skipped without error.
std::optional<std::string> check_schema_array(const Json& list, const std::string& path,
                                              int depth) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_object()) continue;
    if (auto failure =
            check_schema_spec(list[i], path + "[" + std::to_string(i) + "]", depth + 1)) {
      return failure;
    }
  }
  return std::nullopt;
}

// An unknown type name sets known to false and counts as a match, so the caller stops checking
// instead of failing. "integer" rejects numbers parsed as floating point, so 1.0 fails where 1
// passes.
bool type_matches(std::string_view type, const Json& value, bool& known) {
  known = true;
  if (type == "null") return value.is_null();
  if (type == "boolean") return value.is_boolean();
  if (type == "number") return value.is_number();
  if (type == "integer") return value.is_number_integer();
  if (type == "string") return value.is_string();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  known = false;
  return true;
}

std::optional<std::string> validate_object(const Json& value, const Json& schema,
                                           const std::string& path, int depth) {
  // Required names are checked first, in listed order, and the first absent one fails. Entries
  // that are not strings are ignored.
  if (const Json* required = member(schema, "required"); required && required->is_array()) {
    for (const Json& name : *required) {
      if (!name.is_string()) continue;
      const auto& text = name.get_ref<const std::string&>();
      if (!value.contains(text)) return path + "." + text + " is required";
    }
  }
  // A "properties" that is not an object counts as absent. Only members present in the value are
  // validated, so missing optional properties pass.
  const Json* properties = member(schema, "properties");
  if (properties != nullptr && !properties->is_object()) properties = nullptr;
  if (properties != nullptr) {
    for (const auto& [name, field] : value.items()) {
      const Json* property = member(*properties, name);
      if (property == nullptr) continue;
      if (auto failure = validate_schema_node(field, *property, path + "." + name, depth + 1)) {
        return failure;
      }
    }
  }
  // Only a literal false closes the object; a schema-valued additionalProperties is not applied to
  // extra members. With properties absent, any member fails: {"a":1} under
  // {"additionalProperties":false} gives "$.a is not allowed".
  const Json* additional = member(schema, "additionalProperties");
  if (additional != nullptr && additional->is_boolean() && !additional->get<bool>()) {
    for (const auto& [name, field] : value.items()) {
      if (properties == nullptr || !properties->contains(name)) {
        return path + "." + name + " is not allowed";
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Checks nesting depth only, not what the keywords mean. Schemas that are not objects, such as
// true, produce no failure.
std::optional<std::string> check_schema_spec(const Json& schema, const std::string& path,
                                             int depth) {
  if (depth > kMaxSchemaDepth) return too_deep(path);
  if (!schema.is_object()) return std::nullopt;
  for (const std::string_view keyword : kSchemaMaps) {
    const Json* map = member(schema, keyword);
    if (map == nullptr || !map->is_object()) continue;
    const std::string base = path + "." + std::string(keyword) + ".";
    for (const auto& [name, sub] : map->items()) {
      if (auto failure = check_schema_spec(sub, base + name, depth + 1)) return failure;
    }
  }
  for (const std::string_view keyword : kSchemaOrArray) {
    const Json* sub = member(schema, keyword);
    if (sub == nullptr) continue;
    const std::string at = path + "." + std::string(keyword);
    if (sub->is_array()) {
      // An array is passed at the current depth because check_schema_array adds the level for each
      // element.
      if (auto failure = check_schema_array(*sub, at, depth)) return failure;
    } else if (sub->is_object()) {
      if (auto failure = check_schema_spec(*sub, at, depth + 1)) return failure;
    }
  }
  for (const std::string_view keyword : kSchemaArrays) {
    const Json* list = member(schema, keyword);
    if (list == nullptr || !list->is_array()) continue;
    if (auto failure = check_schema_array(*list, path + "." + std::string(keyword), depth)) {
      return failure;
    }
  }
  return std::nullopt;
}

std::optional<std::string> validate_schema_node(const Json& value, const Json& schema,
                                                const std::string& path, int depth) {
  if (depth > kMaxSchemaDepth) return too_deep(path);
  if (!schema.is_object()) return std::nullopt;
  const Json* type = member(schema, "type");
  // A schema without a string "type" imposes nothing, so a type array such as ["string","null"]
  // leaves the value unchecked.
  if (type == nullptr || !type->is_string()) return std::nullopt;
  const auto& name = type->get_ref<const std::string&>();
  bool known = false;
  if (!type_matches(name, value, known)) return path + " expected " + name;
  if (!known) return std::nullopt;
  if (name == "array") {
    // Only an object-valued "items" is applied, and it applies to every element; tuple forms are
    // not checked.
    const Json* items = member(schema, "items");
    if (items == nullptr || !items->is_object()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto failure = validate_schema_node(value[i], *items,
                                              path + "[" + std::to_string(i) + "]", depth + 1)) {
        return failure;
      }
    }
    return std::nullopt;
  }
  if (name == "object") return validate_object(value, schema, path, depth);
  return std::nullopt;
}

std::variant<Json, v1::Error> validate_tool_input(std::string_view payload, std::string_view schema,
                                                  std::string_view label) {
  Json value;
  std::string error;
  // The payload must be valid JSON before the schema is considered, so even an empty schema
  // rejects malformed payloads.
  if (!read_json(payload, value, error)) {
    return error_new("QUOR_SCHEMA_INVALID_JSON",
                     std::string(label) + " is not valid json: " + error, false);
  }
  if (schema.empty()) {
    QUOR_LOG_DEBUG(kSchemaLogTarget, "schema validation skipped: empty schema (permissive mode)");
    return value;
  }
  const std::string spec_prefix = "invalid json schema for " + std::string(label) + ": ";
  Json spec;
  if (!read_json(schema, spec, error)) {
    return error_new("QUOR_SCHEMA_INVALID_SPEC", spec_prefix + error, false);
  }
  // Unparsable and over-deep schemas share QUOR_SCHEMA_INVALID_SPEC. Only a value mismatch gets
  // QUOR_SCHEMA_VALIDATION_FAILED.
  if (auto failure = check_schema_spec(spec, "$", 0)) {
    return error_new("QUOR_SCHEMA_INVALID_SPEC", spec_prefix + *failure, false);
  }
  if (auto failure = validate_schema_node(value, spec, "$", 0)) {
    return error_new("QUOR_SCHEMA_VALIDATION_FAILED",
                     std::string(label) + " does not match schema: " + *failure, false);
  }
  return value;
}

std::optional<v1::Error> schema_failure(std::string_view payload, std::string_view schema,
                                        std::string_view label) {
  // The parsed value is dropped and only the error is kept, so callers get nullopt on success.
  auto checked = validate_tool_input(payload, schema, label);
  if (auto* error = std::get_if<v1::Error>(&checked)) return std::move(*error);
  return std::nullopt;
}

}  // namespace quor::runtime::interop
