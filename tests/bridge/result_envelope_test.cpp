/*
 * Checks the JSON answers handed back across the C boundary. error_response and with_ok_true build
 * an answer, encode_response_c_string serialises it with sorted keys into a heap string the caller
 * must std::free, and run_guarded turns any thrown value into one fixed error answer. Also covers
 * read_c_string_arg, which names the argument when rejecting null or invalid UTF-8;
 * decode_json_payload, which parses only for JSON-like content types; and the optional-text
 * helpers.
 */
#include "common/result_envelope.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/export_guard.h"

namespace quor::bridge {
namespace {

// Copies the encoded text and frees the C buffer, so tests compare plain strings without leaking.
std::string encode(const nlohmann::json& value) {
  char* text = encode_response_c_string(value);
  std::string out(text);
  std::free(text);
  return out;
}

TEST(ResultEnvelope, FailureTextIsEscapedAndListsErrorFirst) {
  EXPECT_EQ(encode(error_response("a\"b\\c\nd\x01/é")),
            "{\"error\":\"a\\\"b\\\\c\\nd\\u0001/é\",\"ok\":false}");
}

// An existing ok key is overwritten with true, and a non-object value is returned unchanged.
TEST(ResultEnvelope, OkTrueReplacesAndSortsKeys) {
  EXPECT_EQ(encode(with_ok_true({{"removed", true}})), R"({"ok":true,"removed":true})");
  EXPECT_EQ(encode(with_ok_true({{"ok", false}, {"b", 1.5}})), R"({"b":1.5,"ok":true})");
  EXPECT_EQ(encode(with_ok_true(nlohmann::json::array({1}))), "[1]");
}

TEST(ResultEnvelope, ReadsCStringArguments) {
  EXPECT_EQ(read_c_string_arg("request_json", "").value(), "");
  EXPECT_EQ(read_c_string_arg("request_json", " {} ").value(), " {} ");
  EXPECT_EQ(read_c_string_arg("config_json", nullptr).error(), "config_json is null");
  EXPECT_EQ(read_c_string_arg("request_json", "\xED\xA0\x80").error(),
            "request_json is not valid UTF-8");
}

// The content type is matched without regard to case, parameters after ';' are ignored, a +json
// suffix counts, and an empty type is treated as JSON. Any other type, malformed text or an empty
// body gives null rather than an error.
TEST(ResultEnvelope, DecodesJsonPayloadsByContentType) {
  const std::string object = R"({"a":1})";
  EXPECT_EQ(decode_json_payload(object, "Application/JSON"), nlohmann::json({{"a", 1}}));
  EXPECT_EQ(decode_json_payload(object, "application/problem+json; charset=utf-8"),
            nlohmann::json({{"a", 1}}));
  EXPECT_EQ(decode_json_payload(object, ""), nlohmann::json({{"a", 1}}));
  EXPECT_TRUE(decode_json_payload(object, "text/plain").is_null());
  EXPECT_TRUE(decode_json_payload("{oops", "application/json").is_null());
  EXPECT_TRUE(decode_json_payload("", "application/json").is_null());
}

// Trimming covers Unicode spaces such as U+3000 and U+00A0, not only ASCII, and all-whitespace
// text becomes nullopt. json_optional_text does not trim.
TEST(ResultEnvelope, NormalizesOptionalTexts) {
  EXPECT_EQ(normalize_optional_text("  x y  "), "x y");
  EXPECT_EQ(normalize_optional_text("\u3000x\u00A0"), "x");
  EXPECT_EQ(normalize_optional_text("\t\n"), std::nullopt);
  EXPECT_EQ(normalize_optional_text(std::nullopt), std::nullopt);
  EXPECT_TRUE(json_optional_text(std::nullopt).is_null());
  EXPECT_EQ(json_optional_text(" a "), " a ");
}

// A std::exception and a thrown int collapse to the same fixed text, so the thrown message never
// reaches the caller.
TEST(ExportGuard, AnyFaultBecomesThePanicAnswer) {
  auto take = [](char* text) {
    std::string out(text);
    std::free(text);
    return out;
  };
  EXPECT_EQ(take(run_guarded([]() -> nlohmann::json { throw std::runtime_error("boom"); })),
            R"({"error":"spindrel bridge panic","ok":false})");
  EXPECT_EQ(take(run_guarded([]() -> nlohmann::json { throw 7; })),
            R"({"error":"spindrel bridge panic","ok":false})");
  EXPECT_EQ(take(run_guarded([] { return with_ok_true(nlohmann::json::object()); })),
            R"({"ok":true})");
}

}  // namespace
}  // namespace quor::bridge
