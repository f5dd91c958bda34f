/*
 * Checks that wire_check and decode_checked refuse malformed protobuf bytes for the WireTest
 * message with an exact description and field path, and accept well-formed bytes. Small builders
 * assemble the inputs: varint encodes an integer, delimited prefixes content with a key and its
 * length, and nested_inner and nested_groups stack messages or groups to probe a nesting budget of
 * 100 levels. Refused rows go through both functions, which must agree. Accepted rows are decoded
 * and compared with a text-format message, and decode_status_message is checked for how it prints
 * a path, innermost field first.
 */
#include "wire/wire_check.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor/v1/invoke.pb.h"
#include "support/hex.h"
#include "testing/wire_test.pb.h"

namespace {

using quor::testing::Inner;
using quor::testing::unhex;
using quor::testing::WireTest;
using quor::wire::decode_checked;
using quor::wire::DecodeError;
using quor::wire::wire_check;
using Path = std::vector<std::pair<std::string, std::string>>;

// Emits seven bits per byte, lowest first, with the high bit set on every byte but the last.
// Traced for 300: the low seven bits 0x2C become 0xAC, then 300 >> 7 = 2 becomes the final 0x02. A
// value of 0 gives a single zero byte.
std::string varint(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

// The key comes from hex as written, then the varint length of content, then content itself. For
// example, delimited("52", "ab") gives the byte 0x52, the length byte 0x02, then "ab".
std::string delimited(std::string_view key, const std::string& content) {
  return unhex(key) + varint(content.size()) + content;
}

// WireTest.inner holding `levels` Inner messages nested through Inner.child, the innermost
// holding `innermost`.
std::string nested_inner(int levels, const std::string& innermost) {
  std::string content = innermost;
  // The loop wraps levels - 1 times with the child key, and the final wrap adds the inner key, so
  // levels counts every Inner including the one holding innermost. With levels of 1 or less the
  // loop is skipped, leaving a single inner wrapper.
  for (int level = levels; level > 1; --level) content = delimited("1a", content);
  return delimited("52", content);
}

// `levels` unknown groups (field 21) nested inside one another around `innermost`.
std::string nested_groups(int levels, const std::string& innermost) {
  std::string out;
  // Every opening tag written here gets a closing tag after innermost, so the groups are balanced
  // and the innermost one holds innermost.
  for (int i = 0; i < levels; ++i) out += unhex("ab 01");
  out += innermost;
  for (int i = 0; i < levels; ++i) out += unhex("ac 01");
  return out;
}

// Paths run innermost first, so the count copies of message.field come before tail. For example,
// repeated_pair(2, "Inner", "child", {{"WireTest", "inner"}}) gives Inner.child, Inner.child,
// WireTest.inner.
Path repeated_pair(int count, const char* message, const char* field, Path tail) {
  Path path(count, {message, field});
  path.insert(path.end(), tail.begin(), tail.end());
  return path;
}

void expect_refused(const google::protobuf::Descriptor& type, const std::string& bytes,
                    const std::string& description, const Path& path) {
  const auto error = wire_check(type, bytes);
  // On an accepted input this assertion ends only this helper, not the calling test, and the row's
  // trace still names it.
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->description, description);
  EXPECT_EQ(error->path, path);
}

// One refused input: the name feeds SCOPED_TRACE, and description and path must match the error
// exactly.
struct FailureCase {
  const char* name;
  std::string bytes;
  const char* description;
  Path path;
};

TEST(WireCheck, RefusesMalformedBytesWithTheRulesDescriptionAndPath) {
  const Path top_i32{{"WireTest", "i32"}};
  const Path inner{{"WireTest", "inner"}};
  // Rows are grouped by the rule they break. An empty path means the failure lies outside any
  // declared field, as with bad keys, stray end-group tags and unknown fields.
  const std::vector<FailureCase> cases = {
      // Keys, in the order of their tests.
      {"key cut off", unhex("80"), "invalid varint", {}},
      {"key above 32 bits", unhex("80 80 80 80 10"), "invalid key value: 4294967296", {}},
      {"key test before wire type test",
       unhex("ff ff ff ff 1f"),
       "invalid key value: 8589934591",
       {}},
      {"wire type 6", unhex("0e"), "invalid wire type value: 6", {}},
      {"wire type 7", unhex("0f"), "invalid wire type value: 7", {}},
      {"wire type test before tag test", unhex("07"), "invalid wire type value: 7", {}},
      {"tag 0", unhex("00"), "invalid tag value: 0", {}},
      {"tag 0 after a valid field", unhex("08 01 02 00"), "invalid tag value: 0", {}},
      // Varints.
      {"value cut off", unhex("08 80"), "invalid varint", top_i32},
      {"11-byte varint", unhex("08 ff ff ff ff ff ff ff ff ff ff 01"), "invalid varint", top_i32},
      {"tenth byte above 1", unhex("08 ff ff ff ff ff ff ff ff ff 02"), "invalid varint", top_i32},
      // Wire type against each kind.
      {"int32 as LengthDelimited", unhex("0a 00"),
       "invalid wire type: LengthDelimited (expected Varint)", top_i32},
      {"uint64 as ThirtyTwoBit",
       unhex("25 00 00 00 00"),
       "invalid wire type: ThirtyTwoBit (expected Varint)",
       {{"WireTest", "u64"}}},
      {"bool as SixtyFourBit",
       unhex("29 00 00 00 00 00 00 00 00"),
       "invalid wire type: SixtyFourBit (expected Varint)",
       {{"WireTest", "flag"}}},
      {"enum as LengthDelimited",
       unhex("3a 00"),
       "invalid wire type: LengthDelimited (expected Varint)",
       {{"WireTest", "colour"}}},
      {"double as Varint",
       unhex("30 01"),
       "invalid wire type: Varint (expected SixtyFourBit)",
       {{"WireTest", "ratio"}}},
      {"string as Varint",
       unhex("40 01"),
       "invalid wire type: Varint (expected LengthDelimited)",
       {{"WireTest", "text"}}},
      {"bytes as ThirtyTwoBit",
       unhex("4d 00 00 00 00"),
       "invalid wire type: ThirtyTwoBit (expected LengthDelimited)",
       {{"WireTest", "blob"}}},
      {"message as StartGroup", unhex("53"),
       "invalid wire type: StartGroup (expected LengthDelimited)", inner},
      {"message as EndGroup", unhex("54"), "invalid wire type: EndGroup (expected LengthDelimited)",
       inner},
      {"repeated int32 as SixtyFourBit",
       unhex("59 00 00 00 00 00 00 00 00"),
       "invalid wire type: SixtyFourBit (expected Varint)",
       {{"WireTest", "numbers"}}},
      {"repeated double as Varint",
       unhex("a0 01 01"),
       "invalid wire type: Varint (expected SixtyFourBit)",
       {{"WireTest", "weights"}}},
      {"repeated message as Varint",
       unhex("68 01"),
       "invalid wire type: Varint (expected LengthDelimited)",
       {{"WireTest", "items"}}},
      {"repeated string as Varint",
       unhex("98 01 01"),
       "invalid wire type: Varint (expected LengthDelimited)",
       {{"WireTest", "labels"}}},
      {"map as Varint",
       unhex("70 01"),
       "invalid wire type: Varint (expected LengthDelimited)",
       {{"WireTest", "attributes"}}},
      {"map key as Varint",
       unhex("72 02 08 01"),
       "invalid wire type: Varint (expected LengthDelimited)",
       {{"WireTest", "attributes"}}},
      {"oneof scalar member",
       unhex("80 01 01"),
       "invalid wire type: Varint (expected LengthDelimited)",
       {{"WireTest", "choice"}}},
      {"oneof message member's field",
       unhex("7a 02 08 01"),
       "invalid wire type: Varint (expected LengthDelimited)",
       {{"Inner", "label"}, {"WireTest", "choice"}}},
      {"field named type",
       unhex("90 01 01"),
       "invalid wire type: Varint (expected LengthDelimited)",
       {{"WireTest", "r#type"}}},
      {"two-level path through a two-byte key",
       unhex("a2 06 02 10 01"),
       "invalid wire type: Varint (expected SixtyFourBit)",
       {{"Leaf", "weight"}, {"WireTest", "leaf"}}},
      // Lengths and fixed-width values past the end of the input.
      {"string longer than the input",
       unhex("42 05 61"),
       "buffer underflow",
       {{"WireTest", "text"}}},
      {"double cut off", unhex("31 00 00 00"), "buffer underflow", {{"WireTest", "ratio"}}},
      {"message longer than the input", unhex("52 05 08"), "buffer underflow", inner},
      {"packed run longer than the input",
       unhex("5a 05 01"),
       "buffer underflow",
       {{"WireTest", "numbers"}}},
      {"unknown LengthDelimited cut off", unhex("c2 01 03 00"), "buffer underflow", {}},
      {"unknown ThirtyTwoBit cut off", unhex("e5 01 00 00"), "buffer underflow", {}},
      {"unknown SixtyFourBit cut off", unhex("b9 01 00"), "buffer underflow", {}},
      // UTF-8.
      {"string not UTF-8",
       unhex("42 01 ff"),
       "invalid string value: data is not UTF-8 encoded",
       {{"WireTest", "text"}}},
      {"surrogate",
       unhex("42 03 ed a0 80"),
       "invalid string value: data is not UTF-8 encoded",
       {{"WireTest", "text"}}},
      {"overlong form",
       unhex("42 02 c0 80"),
       "invalid string value: data is not UTF-8 encoded",
       {{"WireTest", "text"}}},
      {"above U+10FFFF",
       unhex("42 04 f4 90 80 80"),
       "invalid string value: data is not UTF-8 encoded",
       {{"WireTest", "text"}}},
      {"sequence cut off",
       unhex("42 02 e2 82"),
       "invalid string value: data is not UTF-8 encoded",
       {{"WireTest", "text"}}},
      {"repeated string",
       unhex("9a 01 01 ff"),
       "invalid string value: data is not UTF-8 encoded",
       {{"WireTest", "labels"}}},
      {"oneof string member",
       unhex("82 01 01 ff"),
       "invalid string value: data is not UTF-8 encoded",
       {{"WireTest", "choice"}}},
      {"nested string",
       unhex("52 03 0a 01 ff"),
       "invalid string value: data is not UTF-8 encoded",
       {{"Inner", "label"}, {"WireTest", "inner"}}},
      {"map key",
       unhex("72 05 0a 01 ff 12 00"),
       "invalid string value: data is not UTF-8 encoded",
       {{"WireTest", "attributes"}}},
      {"map value",
       unhex("72 05 0a 00 12 01 ff"),
       "invalid string value: data is not UTF-8 encoded",
       {{"WireTest", "attributes"}}},
      {"map of a nested message",
       unhex("52 05 2a 03 12 01 ff"),
       "invalid string value: data is not UTF-8 encoded",
       {{"Inner", "tags"}, {"WireTest", "inner"}}},
      // Nested content is read against the whole remaining input.
      {"field runs past its message", unhex("52 02 0a 02 61 62"), "delimited length exceeded",
       inner},
      {"field runs past the input",
       unhex("52 02 0a 05 61 62"),
       "buffer underflow",
       {{"Inner", "label"}, {"WireTest", "inner"}}},
      {"bytes past the message's end are read as the field's",
       unhex("52 02 0a 02 61 ff"),
       "invalid string value: data is not UTF-8 encoded",
       {{"Inner", "label"}, {"WireTest", "inner"}}},
      {"unknown field runs past its message", unhex("52 01 b0 01 01"), "delimited length exceeded",
       inner},
      {"map entry runs past its length",
       unhex("72 02 0a 02 61 62"),
       "delimited length exceeded",
       {{"WireTest", "attributes"}}},
      {"packed varint runs past its run",
       unhex("5a 01 80 01"),
       "delimited length exceeded",
       {{"WireTest", "numbers"}}},
      {"packed varint runs past the input",
       unhex("5a 02 01 80"),
       "invalid varint",
       {{"WireTest", "numbers"}}},
      {"packed double runs past its run",
       unhex("a2 01 04 00 00 00 00 00 00 00 00"),
       "delimited length exceeded",
       {{"WireTest", "weights"}}},
      {"packed double runs past the input",
       unhex("a2 01 04 00 00 00 00"),
       "buffer underflow",
       {{"WireTest", "weights"}}},
      // Groups.
      {"end group without a start", unhex("ac 01"), "unexpected end group tag", {}},
      {"end group of another field", unhex("ab 01 b4 01"), "unexpected end group tag", {}},
      {"group never closed", unhex("ab 01 b0 01 01"), "invalid varint", {}},
      {"end group inside a nested message", unhex("52 02 ac 01"), "unexpected end group tag",
       inner},
      {"malformed field inside a group", unhex("ab 01 b1 01 00"), "buffer underflow", {}},
  };
  // Each row is checked twice, once with wire_check alone and once with decode_checked into a
  // fresh WireTest. Both must fail with the same description and path, so the two entry points
  // report failures identically.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(*WireTest::descriptor(), c.bytes, c.description, c.path);
    WireTest out;
    DecodeError error;
    EXPECT_FALSE(decode_checked(c.bytes, out, &error));
    EXPECT_EQ(error.description, c.description);
    EXPECT_EQ(error.path, c.path);
  }
}

TEST(WireCheck, NestingBudgetCountsMessagesAndGroups) {
  const auto& type = *WireTest::descriptor();
  // Both pieces are unknown content placed at the bottom of a nesting stack. They show whether the
  // deepest level still has budget left to read a field.
  const std::string unknown_varint = unhex("30 01");  // Inner has no field 6
  const std::string unknown_group_field = unhex("b0 01 01");

  // 100 levels of messages are read, the 101st is refused, wherever it fails.
  expect_refused(type, nested_inner(101, ""), "recursion limit reached",
                 repeated_pair(100, "Inner", "child", {{"WireTest", "inner"}}));
  // The 100th level's own fields have no budget left: declared ones are read, unknown ones refused.
  expect_refused(type, nested_inner(100, unknown_varint), "recursion limit reached",
                 repeated_pair(99, "Inner", "child", {{"WireTest", "inner"}}));
  // Groups: a field inside the 100th group is refused, and so is a 101st group even when empty.
  expect_refused(type, nested_groups(100, unknown_group_field), "recursion limit reached", {});
  // The groups are unknown fields at the top level, so the refusal carries an empty path, unlike
  // the nested messages above.
  expect_refused(type, nested_groups(101, ""), "recursion limit reached", {});
  // A group inside a nested message starts from that message's budget.
  expect_refused(type, nested_inner(99, nested_groups(1, unknown_varint)),
                 "recursion limit reached",
                 repeated_pair(98, "Inner", "child", {{"WireTest", "inner"}}));

  // Each accepted input sits one step inside a refused case above: 100 messages against 101,
  // declared fields at level 100 against unknown ones, 99 groups with a field against 100, 100
  // empty groups against 101, and a group at level 99 against level 100. A null error pointer must
  // also be allowed.
  for (const std::string& accepted :
       {nested_inner(100, ""), nested_inner(100, unhex("10 07 0a 01 61")),
        nested_groups(99, unknown_group_field), nested_groups(100, ""),
        nested_inner(98, nested_groups(1, unknown_varint))}) {
    EXPECT_FALSE(wire_check(type, accepted).has_value());
    WireTest out;
    EXPECT_TRUE(decode_checked(accepted, out, nullptr));
  }
  // Walking 99 child links down from inner reaches the 100th Inner. This shows the deepest
  // declared field is decoded into the message, not only checked.
  WireTest deepest;
  ASSERT_TRUE(decode_checked(nested_inner(100, unhex("10 07")), deepest, nullptr));
  const Inner* level = &deepest.inner();
  for (int i = 1; i < 100; ++i) level = &level->child();
  EXPECT_EQ(level->count(), 7);
}

// One accepted input and the message it must decode to, written in protobuf text format.
struct ValidCase {
  const char* name;
  std::string bytes;
  const char* expected;  // text format
};

TEST(WireCheck, AcceptedBytesParseToTheSameValues) {
  const std::string one = unhex("00 00 00 00 00 00 f0 3f");  // 1.0
  const std::string two = unhex("00 00 00 00 00 00 00 40");  // 2.0
  const std::vector<ValidCase> cases = {
      {"empty message", "", ""},
      {"negative int32 as 10 bytes", unhex("08 ff ff ff ff ff ff ff ff ff 01"), "i32: -1"},
      {"uint32 keeps the low 32 bits", unhex("18 ff ff ff ff 1f"), "u32: 4294967295"},
      {"int64 and uint64", unhex("10 ff ff ff ff ff ff ff ff ff 01 20 80 01"), "i64: -1 u64: 128"},
      {"any non-zero bool is true", unhex("28 02"), "flag: true"},
      {"enum value not named", unhex("38 09"), "colour: 9"},
      {"double and bytes", unhex("31") + one + unhex("4a 02 ff 00"),
       "ratio: 1 blob: \"\\377\\000\""},
      {"string seen again replaces", unhex("42 01 61 42 01 62"), "text: \"b\""},
      {"repeated string appends", unhex("9a 01 01 61 9a 01 00"), "labels: [\"a\", \"\"]"},
      {"UTF-8 edges", unhex("42 0b 00 ef bf be f4 8f bf bf ed 9f bf"),
       R"(text: "\000\357\277\276\364\217\277\277\355\237\277")"},
      {"packed and unpacked mixed", unhex("58 01 5a 04 02 03 ff 01 58 04"),
       "numbers: [1, 2, 3, 255, 4]"},
      {"unpacked field sent packed", unhex("62 02 05 06 60 07"), "unpacked: [5, 6, 7]"},
      {"repeated double both ways", unhex("a1 01") + one + unhex("a2 01 08") + two,
       "weights: [1, 2]"},
      {"message seen again merges", unhex("52 03 0a 01 61 52 04 10 07 20 01 52 02 20 02"),
       R"(inner { label: "a" count: 7 codes: [1, 2] })"},
      {"repeated message appends", unhex("6a 02 10 01 6a 00"), "items { count: 1 } items { }"},
      {"map entries", unhex("72 06 0a 01 6b 12 01 31 72 06 0a 01 6b 12 01 32 72 03 0a 01 6d 72 00"),
       R"(attributes { key: "k" value: "2" } attributes { key: "m" value: "" }
          attributes { key: "" value: "" })"},
      {"oneof member replaced by another", unhex("82 01 01 61 88 01 05"), "counted: 5"},
      {"oneof message member merges", unhex("7a 02 10 01 7a 03 0a 01 61"),
       R"(picked { count: 1 label: "a" })"},
      {"field named type", unhex("92 01 01 61"), R"(type: "a")"},
      {"two-byte key", unhex("a2 06 03 0a 01 61"), R"(leaf { text: "a" })"},
      {"unknown fields of every wire type are dropped",
       unhex("b0 01 96 01 08 07 b9 01 00 00 00 00 00 00 00 00 c2 01 02 ff ff "
             "cb 01 d0 01 01 db 01 e5 01 00 00 00 00 dc 01 cc 01 e5 01 01 02 03 04 "
             "52 04 30 05 10 03 72 07 0a 01 6b 12 00 18 01"),
       R"(i32: 7 inner { count: 3 } attributes { key: "k" value: "" })"},
      {"keys and lengths longer than 5 bytes",
       unhex("88 80 80 80 80 00 05 42 81 80 80 80 80 80 00 61 "
             "52 87 80 80 80 80 00 90 80 80 80 80 00 07 "
             "c2 81 80 80 80 80 00 01 ff "
             "cb 01 d0 81 80 80 80 00 01 cc 81 80 80 80 00 5a 82 80 80 80 80 00 01 02"),
       R"(i32: 5 text: "a" inner { count: 7 } numbers: [1, 2])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(wire_check(*WireTest::descriptor(), c.bytes).has_value());
    WireTest expected;
    // Asserting the parse catches a mistyped table row before it can pass as a decoding mismatch.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.expected, &expected));
    WireTest decoded;
    // Most rows set no text, so this leftover value would break the comparison unless
    // decode_checked clears the target first, rather than merging into it.
    decoded.set_text("left over from an earlier use");
    DecodeError error;
    // On an unexpected refusal the description is streamed, so the failing rule shows in the
    // output.
    ASSERT_TRUE(decode_checked(c.bytes, decoded, &error)) << error.description;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(decoded, expected))
        << decoded.DebugString();
    // Unknown fields are gone, also from nested messages and map entries.
    EXPECT_EQ(decoded.ByteSizeLong(), expected.ByteSizeLong());
  }
}

// The bytes come from protobuf's own serializer for a message that sets scalars, a nested message
// with a map, packed and unpacked repeated fields, a message map and the field named type.
// decode_checked must accept them and rebuild an equal message.
TEST(WireCheck, ProtobufSerialisationRoundTrips) {
  WireTest message;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"(i32: -5 i64: -6 u32: 7 u64: 8 flag: true ratio: -2.5 colour: COLOUR_RED text: "héllo"
         blob: "\001\002"
         inner { label: "x" child { count: 3 codes: [1, -1] tags { key: "a" value: "b" } } }
         numbers: [1, -2, 300] unpacked: [4, 5] items { count: 1 } items { }
         attributes { key: "k" value: "v" } named: "n" type: "t" labels: "l" weights: [0.5]
         leaf { text: "z" weight: 1 })",
      &message));
  const std::string bytes = message.SerializeAsString();
  WireTest decoded;
  ASSERT_TRUE(decode_checked(bytes, decoded, nullptr));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(decoded, message));
}

TEST(WireCheck, StatusMessageText) {
  // The failing value sits four messages deep in InvokeRequest, and the message lists each level
  // as Message.field, innermost first, after a fixed prefix.
  const auto invoke =
      wire_check(*quor::v1::InvokeRequest::descriptor(), unhex("0a 06 5a 04 1a 02 08 00"));
  ASSERT_TRUE(invoke.has_value());
  EXPECT_EQ(quor::wire::decode_status_message(*invoke),
            "failed to decode Protobuf message: ObjectiveWeights.latency: "
            "TolvaneContext.objectives: Envelope.tolvane: InvokeRequest.envelope: "
            "invalid wire type: Varint (expected SixtyFourBit)");

  const auto get =
      wire_check(*quor::v1::GetInvocationRequest::descriptor(), unhex("0a 03 1a 01 ff"));
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(quor::wire::decode_status_message(*get),
            "failed to decode Protobuf message: Envelope.tenant_id: GetInvocationRequest.envelope: "
            "invalid string value: data is not UTF-8 encoded");

  // A DecodeError built directly with an empty path prints only the prefix and the description,
  // with no path segments.
  EXPECT_EQ(quor::wire::decode_status_message(DecodeError{"invalid varint", {}}),
            "failed to decode Protobuf message: invalid varint");
}

}  // namespace
