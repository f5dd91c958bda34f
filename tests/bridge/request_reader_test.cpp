/*
 * Checks that parse_record and parse_record_list turn request text into a Record by following a
 * RecordSpec. The text can be a JSON object keyed by field name, or an array holding every field
 * in order. Each failure must give one exact message that ends in a line and column. The cases
 * cover syntax errors, type and range checks for each field kind, duplicate and missing fields,
 * the nesting limit, and unknown keys, whose values are skipped at any depth but must still be
 * well formed. Successful parses are read back through accessors such as text, unsigned_int, has,
 * record and json, and format_floating is checked for the float forms the messages print.
 */
#include "records/request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/json_scanner.h"
#include "records/request_records.h"

namespace quor::bridge::records {
namespace {

// One table row: the spec to parse against, the input text, and the full expected error text
// including its position.
struct FailureCase {
  const RecordSpec* spec;
  std::string text;
  std::string error;
};

// Each request text and the reader's exact message with its position.
std::vector<FailureCase> failure_cases() {
  return {
      {&kStreamOpenRequest, "", "EOF while parsing a value at line 1 column 0"},
      {&kStreamOpenRequest, "  \n ", "EOF while parsing a value at line 2 column 1"},
      {&kStreamOpenRequest, "null",
       "invalid type: null, expected struct StreamOpenRequest at line 1 column 4"},
      {&kSpindrelOpenRequest, "\"x\"",
       "invalid type: string \"x\", expected struct SpindrelOpenRequest at line 1 column 3"},
      {&kSpindrelOpenRequest, "{}", "missing field `endpoint` at line 1 column 2"},
      {&kRawCallRequest, "{}", "missing field `path` at line 1 column 2"},
      {&kRawCallRequest, "{\n  \"request_base64\": \"\"\n}",
       "missing field `path` at line 3 column 1"},
      {&kAbilityInvokeRequest, "{}", "missing field `tenant_id` at line 1 column 2"},
      {&kStreamOpenRequest, R"({"path":"/a","path":"/b"})",
       "duplicate field `path` at line 1 column 19"},
      {&kStreamOpenRequest, R"({"timeout_ms":null,"timeout_ms":5})",
       "duplicate field `timeout_ms` at line 1 column 31"},
      {&kRegisterNodeHelperRequest, R"({"node_id":"a","node_id":{bad)",
       "duplicate field `node_id` at line 1 column 24"},
      {&kStreamOpenRequest, R"({"path":null,"path":"/b"})",
       "invalid type: null, expected a string at line 1 column 12"},
      {&kStreamOpenRequest, R"({"Path":"/a","request_base64":""})",
       "missing field `path` at line 1 column 33"},
      {&kStreamOpenRequest, R"(["/a"])",
       "invalid length 1, expected struct StreamOpenRequest with 6 elements at line 1 column 6"},
      {&kStreamNextRequest, "[]",
       "invalid length 0, expected struct StreamNextRequest with 1 element at line 1 column 2"},
      {&kRegisterNodeHelperRequest, R"(["t","n"])",
       "invalid length 2, expected struct RegisterNodeHelperRequest with 3 elements at line 1 "
       "column 9"},
      {&kStreamNextRequest, "[1,2]", "trailing characters at line 1 column 4"},
      {&kStreamNextRequest, "[1,]", "trailing comma at line 1 column 4"},
      {&kStreamNextRequest, "[1 2]", "trailing characters at line 1 column 4"},
      {&kStreamNextRequest, "{} x", "trailing characters at line 1 column 4"},
      {&kStreamNextRequest, R"({"timeout_ms":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {&kStreamNextRequest, R"({"timeout_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 17"},
      {&kStreamNextRequest, R"({"timeout_ms":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 17"},
      {&kStreamNextRequest, R"({"timeout_ms":1e3})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 17"},
      {&kStreamNextRequest, R"({"timeout_ms":-0})",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 16"},
      {&kStreamNextRequest, R"({"timeout_ms":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 34"},
      {&kStreamNextRequest, R"({"timeout_ms":"5"})",
       "invalid type: string \"5\", expected u64 at line 1 column 17"},
      {&kStreamNextRequest, R"({"timeout_ms":nul})", "expected ident at line 1 column 18"},
      {&kStreamNextRequest, R"({"timeout_ms":nu)", "EOF while parsing a value at line 1 column 16"},
      {&kStreamNextRequest, R"({"timeout_ms":01})", "invalid number at line 1 column 16"},
      {&kStreamNextRequest, R"({"timeout_ms":-})", "invalid number at line 1 column 16"},
      {&kStreamNextRequest, R"({"timeout_ms":1.})", "invalid number at line 1 column 17"},
      {&kStreamNextRequest, R"({"timeout_ms":1)",
       "EOF while parsing an object at line 1 column 15"},
      {&kVoiceMetricsJson, R"({"rtt_ms":1e400})", "number out of range at line 1 column 15"},
      {&kRawCallRequest, R"({"path":"/a","request_base64":"","max_chunks":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 48"},
      {&kVoiceJoinCallHelperRequest, R"({"transport":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 23"},
      {&kPublishCapabilityHelperRequest, R"({"publisher_key_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
      {&kVoiceWatchCallEventsHelperRequest, R"({"timeout_ms":true})",
       "invalid type: boolean `true`, expected i64 at line 1 column 18"},
      {&kUninstallCapabilityHelperRequest, R"({"deactivate_first":"false"})",
       "invalid type: string \"false\", expected a boolean at line 1 column 27"},
      {&kUninstallCapabilityHelperRequest, R"({"force":true,"force":false})",
       "duplicate field `force` at line 1 column 21"},
      {&kRawCallRequest, R"({"path":5})",
       "invalid type: integer `5`, expected a string at line 1 column 9"},
      {&kRawCallRequest, R"({"path":{"a":1}})",
       "invalid type: map, expected a string at line 1 column 8"},
      {&kRawCallRequest, R"({"path":"/a","request_base64":"","metadata":{"k":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 50"},
      {&kListMcpToolsHelperRequest, R"({"tags":"a"})",
       "invalid type: string \"a\", expected a sequence at line 1 column 11"},
      {&kListMcpToolsHelperRequest, R"({"tags":[null]})",
       "invalid type: null, expected a string at line 1 column 13"},
      {&kVoiceReportMetricsHelperRequest, R"({"metrics":{"rtt_ms":"x"}})",
       "invalid type: string \"x\", expected f64 at line 1 column 24"},
      {&kVoiceReportMetricsHelperRequest, R"({"metrics":[1]})",
       "invalid length 1, expected struct VoiceMetricsJson with 5 elements at line 1 column 14"},
      {&kVoiceAddTransportCandidateHelperRequest,
       R"({"tenant_id":"t","call_id":"c","transport_session_id":"s","side":1,"candidate":null})",
       "invalid type: null, expected struct VoiceCandidateJson at line 1 column 83"},
      {&kBidiStreamSendRequest, R"({"chunk_base64":null})",
       "invalid type: null, expected a string at line 1 column 20"},
      {&kStreamNextRequest, R"({"x":[1,}])", "expected value at line 1 column 9"},
      {&kStreamNextRequest, R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {&kStreamNextRequest, R"({"x":1,})", "trailing comma at line 1 column 8"},
      {&kStreamNextRequest, R"({"x":1 "y":2})", "expected `,` or `}` at line 1 column 8"},
      {&kStreamNextRequest, R"({5:1})", "key must be a string at line 1 column 2"},
      {&kStreamNextRequest, "{\"x\":\"a\\qb\"}", "invalid escape at line 1 column 9"},
      {&kStreamNextRequest, "{\"x\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {&kStreamNextRequest, R"({"x":"\ud800x"})",
       "unexpected end of hex escape at line 1 column 13"},
      {&kStreamNextRequest, R"({"x":"\udc00"})",
       "lone leading surrogate in hex escape at line 1 column 12"},
      {&kStreamNextRequest, R"({"x":"\u12)", "EOF while parsing a string at line 1 column 10"},
      {&kStreamNextRequest, R"({"x":"ab)", "EOF while parsing a string at line 1 column 8"},
      {&kStreamNextRequest, R"({"x":[1,2)", "EOF while parsing a list at line 1 column 9"},
      {&kStreamNextRequest, "\f{}", "expected value at line 1 column 1"},
  };
}

// Integer fields are checked by kind. A negative integer is an invalid value for u64 or usize. -0,
// 1.0 and 1e3 are floating point, printed in their shortest form with a trailing .0 when integral,
// so 1e3 reads as 1000.0. An integer past the u64 maximum also becomes floating point, and one
// past the f64 range is "number out of range".
TEST(RequestReader, FailuresCarryExactTextsAndPositions) {
  for (const auto& c : failure_cases()) {
    // The input is streamed with each assertion so that a failing row can be identified.
    auto parsed = parse_record(*c.spec, c.text);
    // ASSERT ends the test at the first row that unexpectedly parses, so error() is never read
    // from a success.
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

// `depth` times `open`, then `inner`, then `depth` times `close`.
std::string nested(int depth, std::string_view open, std::string_view close,
                   std::string_view inner = "") {
  // Builds deep inputs with loops instead of recursion; for example nested(2, "[", "]", "0") gives
  // "[[0]]", and depth 0 gives inner alone.
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  out += inner;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(RequestReader, NestingLimitCountsEveryLevelThatIsKept) {
  // The record, the field's value, then more arrays or objects: 127 open in all parse, the
  // 128th fails where it opens.
  const std::string tool = R"({"tenant_id":"t","tool_name":"n","arguments_json":)";
  // The prefix is 50 characters long. The record itself is level 1 and 126 arrays add to that,
  // making 127 levels, which parse.
  EXPECT_TRUE(parse_record(kCallMcpToolHelperRequest, tool + nested(126, "[", "]") + "}").ok());
  EXPECT_TRUE(
      parse_record(kCallMcpToolHelperRequest, tool + nested(126, R"({"k":)", "}", "0") + "}").ok());
  // Worked columns for the rows below. With 127 arrays, the 128th level's bracket opens at column
  // 50 + 127 = 177. With {"k": at 5 characters per level, the 127th brace opens at 50 + 126*5 + 1
  // = 681. With [{"k":, each 6-character repetition adds two levels, so 63 repetitions reach level
  // 127 and the next bracket opens at 50 + 63*6 + 1 = 429.
  const struct {
    std::string text;
    std::string error;
  } too_deep[] = {
      {tool + nested(127, "[", "]") + "}", "recursion limit exceeded at line 1 column 177"},
      {tool + nested(127, R"({"k":)", "}") + "}", "recursion limit exceeded at line 1 column 681"},
      {tool + nested(200, R"([{"k":)", "}]") + "}",
       "recursion limit exceeded at line 1 column 429"},
  };
  // error() is read without checking ok() because every text here is meant to fail; the output is
  // cut to 80 characters because the texts run to hundreds.
  for (const auto& c : too_deep) {
    EXPECT_EQ(parse_record(kCallMcpToolHelperRequest, c.text).error(), c.error)
        << c.text.substr(0, 80);
  }
  // An array where a number is expected is a type error at its bracket, however deep it goes.
  EXPECT_EQ(parse_record(kStreamNextRequest, nested(200, "[", "]")).error(),
            "invalid type: sequence, expected u64 at line 1 column 1");
}

// Only tenant_id belongs to kListNodesHelperRequest, so "x" is an unknown key. Its value is
// scanned without the 127-level limit, here up to 100000 levels and with keys repeated inside, and
// tenant_id must still come through intact.
TEST(RequestReader, UnknownKeysHoldValuesOfAnyDepth) {
  // The prefix is 22 characters long, which fixes the columns in the broken case below.
  const std::string start = R"({"tenant_id":"t1","x":)";
  for (const std::string& value : {nested(127, "[", "]"), nested(200, "[", "]"),
                                   nested(100000, "[", "]"), nested(200, R"({"k":)", "}", "0"),
                                   nested(100000, R"([{"k":[1,"s",null],"k":)", "}]", "0")}) {
    auto parsed = parse_record(kListNodesHelperRequest, start + value + "}");
    ASSERT_TRUE(parsed.ok()) << value.substr(0, 40) << ": " << parsed.error();
    EXPECT_EQ(parsed.value().text("tenant_id"), "t1");
  }
  // Below a nested record too.
  auto codec =
      parse_record(kVoiceCreateCallHelperRequest,
                   R"({"tenant_id":"t","preferred_codec":{"x":)" + nested(300, "[", "]") + "}}");
  // Unknown keys of a nested record are skipped past the limit too. In the broken case, inserting
  // "1," after the 300th bracket puts the 1 at column 323, the comma at 324 and the next bracket
  // at 325, where the trailing comma is reported, as in the "[1,]" table row at column 4.
  EXPECT_TRUE(codec.ok()) << codec.error();
  // Deep but broken is still a syntax error, at its byte.
  EXPECT_EQ(
      parse_record(kListNodesHelperRequest, start + nested(300, "[", "]").insert(300, "1,") + "}")
          .error(),
      "trailing comma at line 1 column 325");
}

// A malformed value reads the same under a key the record does not know as in a field that
// keeps any JSON: the same message at the same column (the two keys are equally long).
TEST(RequestReader, SkippedValuesFailLikeKeptValues) {
  // The prefix {"arguments_json": is 18 characters long, so "[1,]" reports its trailing comma at
  // its closing bracket, column 18 + 4 = 22.
  const struct {
    std::string value;
    std::string error;  // empty: only the two readings are compared
  } cases[] = {
      {"[1,]", "trailing comma at line 1 column 22"},
      {R"({"a":1,})", "trailing comma at line 1 column 26"},
      {"[[1,2,]]", "trailing comma at line 1 column 25"},
      {R"({"a":[{"b":1 ,  }]})", "trailing comma at line 1 column 35"},
      {"[1 2]", ""},
      {"[,1]", ""},
      {"[1,}]", ""},
      {R"({"a":1])", ""},
      {R"({"a" 1})", ""},
      {R"({"a":1 "b":2})", ""},
      {"{5:1}", ""},
      {"{,}", ""},
      {"[", ""},
      {"[1,", ""},
      {"{", ""},
      {R"({"a")", ""},
      {R"({"a":)", ""},
      {R"({"a":1,)", ""},
      {"tru", ""},
      {"nul]", ""},
      {"-", ""},
      {"01", ""},
      {"1.", ""},
      {"1e", ""},
      {"1e400", ""},
      {R"("\q")", ""},
      {R"("\ud800x")", ""},
      {R"("\udc00")", ""},
      {"\"a\x01\"", ""},
      {R"("abc)", ""},
      {"\f1", ""},
  };
  // arguments_json keeps any JSON while arguments_jsox is unknown to the spec, so the two parses
  // run the keeping reader and the skipping reader over identical bytes.
  for (const auto& c : cases) {
    auto kept = parse_record(kCallMcpToolHelperRequest, R"({"arguments_json":)" + c.value + "}");
    auto skipped = parse_record(kCallMcpToolHelperRequest, R"({"arguments_jsox":)" + c.value + "}");
    ASSERT_FALSE(kept.ok()) << c.value;
    ASSERT_FALSE(skipped.ok()) << c.value;
    // The messages are compared in full, so the skip path fails here if it gives a different text
    // or column, even for rows with no expected text.
    EXPECT_EQ(skipped.error(), kept.error()) << c.value;
    if (!c.error.empty()) {
      EXPECT_EQ(kept.error(), c.error) << c.value;
    }
  }
}

TEST(RequestReader, ObjectFormReadsKindsAndSkipsUnknownKeys) {
  auto parsed = parse_record(
      kRawCallRequest,
      R"({"extra":{"a":[1,{"b":null}]},"path":"/q\u00e9\ud83d\ude00","request_base64":"","metadata":{"k":"1","k":"2"},"timeout_ms":18446744073709551615,"max_chunks":null,"extra":1})");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const Record& record = parsed.value();
  EXPECT_EQ(record.text("path"), "/q\u00e9\U0001F600");
  EXPECT_EQ(record.text("request_base64"), "");
  EXPECT_EQ(record.text_map("metadata")->at("k"), "2");
  EXPECT_EQ(record.unsigned_int("timeout_ms"), 18446744073709551615ull);
  EXPECT_FALSE(record.has("max_chunks"));
}

// In array form each position maps to a field in spec order, and null at a position leaves that
// field absent.
TEST(RequestReader, ArrayFormTakesFieldsInOrderWithNullAsAbsent) {
  auto parsed = parse_record(kListMcpToolsHelperRequest, R"(["t",null,null,"n"])");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed.value().text("tenant_id"), "t");
  EXPECT_FALSE(parsed.value().has("name_pattern"));
  EXPECT_EQ(parsed.value().text("node_id"), "n");

  // A spec with one field still takes a one-element array, not a bare number.
  auto next = parse_record(kStreamNextRequest, "[1000]");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value().unsigned_int("timeout_ms"), 1000u);
}

// An absent chunk_base64 reads as empty text while done stays absent. The default does not relax
// the array form, which still needs both elements, so "[]" fails at its closing bracket.
TEST(RequestReader, EmptyTextDefaultAppliesOnlyWhenAbsent) {
  auto send = parse_record(kBidiStreamSendRequest, "{}");
  ASSERT_TRUE(send.ok());
  EXPECT_EQ(send.value().text("chunk_base64"), "");
  EXPECT_FALSE(send.value().has("done"));
  EXPECT_EQ(parse_record(kBidiStreamSendRequest, "[]").error(),
            "invalid length 1, expected struct BidiStreamSendRequest with 2 elements at line 1 "
            "column 2");
}

// input_json keeps its value as JSON. dump prints object keys sorted, so "a" comes before "b"
// although the input gave them in the other order, and each number keeps its integer or floating
// form.
TEST(RequestReader, NestedRecordsAndAnyJsonValues) {
  auto parsed = parse_record(
      kSendA2aTaskHelperRequest,
      R"({"tenant_id":"t","target_agent_id":"a","skill_id":"s","input_json":{"b":[1,-2,1.5],"a":"x"}})");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed.value().json("input_json")->dump(), R"({"a":"x","b":[1,-2,1.5]})");

  // Seven positions fill seven fields, and the nulls leave the last four absent, input_json among
  // them.
  auto absent = parse_record(kSendA2aTaskHelperRequest, R"(["t","a","s",null,null,null,null])");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent.value().has("input_json"));

  // The metrics record is given in array form inside an object-form outer record, so the two forms
  // can mix between levels. Null leaves jitter_ms absent, 12 is read as a double, and 7 is read as
  // unsigned.
  auto metrics = parse_record(kVoiceReportMetricsHelperRequest,
                              R"({"tenant_id":"t","call_id":"c","participant_id":"p",)"
                              R"("metrics":[12,null,0.5,7,-3]})");
  ASSERT_TRUE(metrics.ok()) << metrics.error();
  const Record* nested_metrics = metrics.value().record("metrics");
  ASSERT_NE(nested_metrics, nullptr);
  EXPECT_EQ(nested_metrics->number("rtt_ms"), 12.0);
  EXPECT_FALSE(nested_metrics->has("jitter_ms"));
  EXPECT_EQ(nested_metrics->unsigned_int("concealed_samples"), 7u);
}

// parse_record_list reads a top-level array whose elements can each use either form; the second
// entry follows spec order, so its third element is the path.
TEST(RequestReader, ReadsTheCatalogListForm) {
  auto entries = parse_record_list(
      kProtocolCatalogEntry,
      R"([{"service":"Voice","rpc":"GetCall","path":"/quor.v1.Voice/GetCall","shape":"unary","proto":"voice.proto"},["A","B","/quor.v1.A/B","unary","a.proto"]])");
  ASSERT_TRUE(entries.ok()) << entries.error();
  ASSERT_EQ(entries.value().size(), 2u);
  EXPECT_EQ(entries.value()[1].text("path"), "/quor.v1.A/B");
}

// format_floating gives the shortest text that reads back to the same value. Integral values keep
// ".0", and exponent form appears for 1e100 and 1.5e-7 but not for 0.0001, matching the 1000.0 and
// 1.8446744073709552e19 forms in the failure messages.
TEST(FormatFloating, ShortestRoundTripForms) {
  EXPECT_EQ(format_floating(1.0), "1.0");
  EXPECT_EQ(format_floating(-0.0), "-0.0");
  EXPECT_EQ(format_floating(1e100), "1e100");
  EXPECT_EQ(format_floating(0.0001), "0.0001");
  EXPECT_EQ(format_floating(1.5e-7), "1.5e-7");
  EXPECT_EQ(format_floating(123.25), "123.25");
}

}  // namespace
}  // namespace quor::bridge::records
