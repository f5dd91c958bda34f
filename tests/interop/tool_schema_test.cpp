// The argument and result checker: its type-driven subset, the "$..." paths of its failures, the
// nesting limit, and the order in which it reports payload and schema faults.

#include "services/interop/tool_schema.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace quor::testing {
namespace {

using runtime::interop::validate_tool_input;

// An empty code means the payload must be accepted and its parsed JSON returned.
struct SchemaCase {
  std::string payload;
  std::string schema;
  // Empty: accepted.
  std::string code;
  // The whole message, or (when it ends in "...") its beginning.
  std::string message;
};

// `levels` nested "properties" below a root object schema.
std::string nested_schema(int levels) {
  // Each level wraps the previous schema: nested_schema(1) gives
  // {"type":"object","properties":{"a":{"type":"object"}}}.
  std::string schema = R"({"type":"object"})";
  for (int i = 0; i < levels; ++i) {
    schema = R"({"type":"object","properties":{"a":)" + schema + "}}";
  }
  return schema;
}

// These are the codes for a payload that misses its schema, an unusable schema and a payload that
// is not JSON.
constexpr const char* kFailed = "QUOR_SCHEMA_VALIDATION_FAILED";
constexpr const char* kSpec = "QUOR_SCHEMA_INVALID_SPEC";
constexpr const char* kJson = "QUOR_SCHEMA_INVALID_JSON";

TEST(ToolSchema, CasesOfTheSubset) {
  const std::string object_ab = R"({"type":"object","required":["a","b"]})";
  // The expected report names $.b rather than the earlier-written $.c, so extra keys are not
  // reported in input order.
  const std::string only_a =
      R"({"type":"object","properties":{"a":{}},"additionalProperties":false})";
  const std::string retries =
      R"({"type":"object","properties":{"config":{"type":"object","properties":{"retries":{"type":"integer"}}}}})";
  // Two limits show up in these cases. 32 levels of nesting pass and 33 fail. Integers must be
  // written without a fraction or exponent, so "3.0" and "1e2" are refused as integers, while
  // "1e2" passes as a number. Non-string entries in "required" are skipped.
  const SchemaCase cases[] = {
      // The payload must be JSON whatever the schema, and is read before the schema.
      {"", "", kJson, "mcp arguments is not valid json: ..."},
      {"", "not json", kJson, "mcp arguments is not valid json: ..."},
      {"{} x", "", kJson, "mcp arguments is not valid json: ..."},
      {" [1] ", "", "", ""},
      {"5", "{}", "", ""},
      {"5", R"({"type":"object"})", kFailed,
       "mcp arguments does not match schema: $ expected object"},
      {"3", R"({"type":"integer"})", "", ""},
      {"-7", R"({"type":"integer"})", "", ""},
      {"3.5", R"({"type":"integer"})", kFailed,
       "mcp arguments does not match schema: $ expected integer"},
      {"3.0", R"({"type":"integer"})", kFailed,
       "mcp arguments does not match schema: $ expected integer"},
      {"1e2", R"({"type":"integer"})", kFailed,
       "mcp arguments does not match schema: $ expected integer"},
      {"1e2", R"({"type":"number"})", "", ""},
      {"null", R"({"type":"boolean"})", kFailed,
       "mcp arguments does not match schema: $ expected boolean"},
      {"1", R"({"type":"null"})", kFailed, "mcp arguments does not match schema: $ expected null"},
      {"1", R"({"type":"string"})", kFailed,
       "mcp arguments does not match schema: $ expected string"},
      {"{}", R"({"type":"array"})", kFailed,
       "mcp arguments does not match schema: $ expected array"},
      // Unknown type names, type lists and non-object schemas check nothing.
      {"1", R"({"type":"Object"})", "", ""},
      {"1", R"({"type":["object"]})", "", ""},
      {"1", "false", "", ""},
      {"1", "[]", "", ""},
      {"1", R"("x")", "", ""},
      // Ignored keywords.
      {R"("abc")", R"({"type":"string","maxLength":1,"enum":["x"],"pattern":"^z"})", "", ""},
      {R"({"b":1})", object_ab, kFailed, "mcp arguments does not match schema: $.a is required"},
      {R"({"b":1})", R"({"type":"object","required":[7,"b"]})", "", ""},
      {R"({"a":1,"c":1,"b":1})", only_a, kFailed,
       "mcp arguments does not match schema: $.b is not allowed"},
      {R"({"z":1})", R"({"type":"object","additionalProperties":false})", kFailed,
       "mcp arguments does not match schema: $.z is not allowed"},
      {R"({"z":1})", R"({"type":"object","additionalProperties":{"type":"string"}})", "", ""},
      {R"({"config":{"retries":"x"}})", retries, kFailed,
       "mcp arguments does not match schema: $.config.retries expected integer"},
      {R"([1,2,"x"])", R"({"type":"array","items":{"type":"integer"}})", kFailed,
       "mcp arguments does not match schema: $[2] expected integer"},
      // Tuple-form items check nothing.
      {R"([1,"x"])", R"({"type":"array","items":[{"type":"string"}]})", "", ""},
      // The schema must be JSON; white space alone is not an empty schema.
      {"{}", " ", kSpec, "invalid json schema for mcp arguments: ..."},
      {"{}", "{", kSpec, "invalid json schema for mcp arguments: ..."},
      {"{}", nested_schema(32), "", ""},
      {"{}", nested_schema(33), kSpec,
       "invalid json schema for mcp arguments: $.properties.a.properties.a..."},
      {"{}", R"({"allOf":[{"not":{"items":[{"$defs":{"x":{}}}]}}]})", "", ""},
  };
  for (const SchemaCase& c : cases) {
    // The schema is cut to 120 characters so the deep nested cases stay readable in the trace.
    SCOPED_TRACE("payload " + c.payload + " schema " + c.schema.substr(0, 120));
    // The third argument is the label that starts each message.
    const auto result = validate_tool_input(c.payload, c.schema, "mcp arguments");
    if (c.code.empty()) {
      EXPECT_TRUE(std::holds_alternative<nlohmann::json>(result))
          << std::get<v1::Error>(result).message();
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<v1::Error>(result));
    const v1::Error& error = std::get<v1::Error>(result);
    EXPECT_EQ(error.code(), c.code);
    // Every failure must be non-retryable and carry no context.
    EXPECT_FALSE(error.retryable());
    EXPECT_TRUE(error.context().empty());
    // A trailing "..." asks only for a prefix, because the parser's own text follows it.
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(error.message().starts_with(c.message.substr(0, c.message.size() - 3)))
          << error.message();
    } else {
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

TEST(ToolSchema, TheDepthLimitNamesTheDeepestPath) {
  // A depth of 33 is one past the limit of 32. The message spells out every level's
  // ".properties.a" up to the deepest one.
  const auto result = validate_tool_input("{}", nested_schema(33), "a2a result");
  ASSERT_TRUE(std::holds_alternative<v1::Error>(result));
  std::string path = "$";
  for (int i = 0; i < 33; ++i) path += ".properties.a";
  EXPECT_EQ(std::get<v1::Error>(result).message(), "invalid json schema for a2a result: " + path +
                                                       " exceeds maximum schema nesting depth 32");
}

// On success the parsed payload is returned, so callers need not parse it again.
TEST(ToolSchema, TheParsedPayloadComesBack) {
  const auto result = validate_tool_input(R"({"a":[1,2]})", R"({"type":"object"})", "x");
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(result));
  EXPECT_EQ(std::get<nlohmann::json>(result)["a"][1], 2);
}

}  // namespace
}  // namespace quor::testing
