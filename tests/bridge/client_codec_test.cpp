/*
 * Exercises the client SDK's protobuf reply decoder, its request encoder, its RPC table and its
 * gRPC status rendering. Bodies are built by hand from single-byte keys and lengths, so each test
 * controls the exact wire bytes the decoder sees. Decode failures are compared as full error
 * texts, whose field path runs from the innermost field outward.
 */
#include <gtest/gtest.h>

#include <string>

#include "infra/codec.h"
#include "infra/status_text.h"
#include "quor/v1/interop.pb.h"
#include "quor/v1/voice.pb.h"

namespace quor::sdk {
namespace {

// Each value keeps only its low byte when cast, so 0xA2 and 200 become the bytes a wire body would
// carry.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A length-delimited field with a one-byte key and length (numbers below 16, bodies below 128).
std::string field(int number, const std::string& body) {
  // The key is the field number shifted left three bits, with wire type 2; for example, field(1,
  // "A") gives 0x0A 0x01 'A'.
  return bytes({number << 3 | 2, static_cast<int>(body.size())}) + body;
}

// An empty body is a valid message with no fields set, not an error.
TEST(ClientCodec, EmptyBodyIsTheEmptyReply) {
  quor::v1::GetCallResponse reply;
  EXPECT_EQ(decode_reply("", reply), std::nullopt);
  EXPECT_FALSE(reply.has_header());
  EXPECT_FALSE(reply.has_error());
}

TEST(ClientCodec, RepeatedErrorMergesAndUnknownFieldsAreSkipped) {
  // error (field 100, key a2 06) twice: code/message replaced, context entries merged.
  std::string first = field(1, "A") + field(2, "m1") + field(4, field(1, "k") + field(2, "v1"));
  std::string second = field(1, "B") + field(2, "m2") + field(4, field(1, "k") + field(2, "v2")) +
                       field(4, field(1, "j"));
  std::string body = bytes({0xA2, 0x06}) + static_cast<char>(first.size()) + first +
                     bytes({0x90, 0x03, 0x05}) +  // field 50, varint: not in the table
                     bytes({0xA2, 0x06}) + static_cast<char>(second.size()) + second;
  quor::v1::GetCallResponse reply;
  ASSERT_EQ(decode_reply(body, reply), std::nullopt);
  // A repeated message field merges. Later scalars replace earlier ones, and map entries
  // accumulate, with the later value winning for a shared key. An entry without a value reads as
  // empty.
  EXPECT_EQ(reply.error().code(), "B");
  EXPECT_EQ(reply.error().message(), "m2");
  EXPECT_EQ(reply.error().context().at("k"), "v2");
  EXPECT_EQ(reply.error().context().at("j"), "");
}

// The cases are: a varint where header.status expects a length, tag 0, wire type 7, a header
// claiming 5 bytes with 1 present, a varint longer than ten bytes, and invalid UTF-8 in trace_id.
TEST(ClientCodec, DecodeFailuresNameEveryEnclosingField) {
  const struct {
    std::string body;
    std::string text;
  } cases[] = {
      {field(1, bytes({0x18, 0x01})),
       "failed to decode Protobuf message: ResponseHeader.status: GetCallResponse.header: invalid "
       "wire type: Varint (expected LengthDelimited)"},
      {bytes({0x00}), "failed to decode Protobuf message: invalid tag value: 0"},
      {bytes({0x0F}), "failed to decode Protobuf message: invalid wire type value: 7"},
      {bytes({0x0A, 0x05, 0x01}),
       "failed to decode Protobuf message: GetCallResponse.header: buffer underflow"},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "failed to decode Protobuf message: invalid varint"},
      {field(1, field(2, bytes({0xC3, 0x28}))),
       "failed to decode Protobuf message: ResponseHeader.trace_id: GetCallResponse.header: "
       "invalid "
       "string value: data is not UTF-8 encoded"},
  };
  for (const auto& c : cases) {
    quor::v1::GetCallResponse reply;
    EXPECT_EQ(decode_reply(c.body, reply), c.text);
  }
}

TEST(ClientCodec, DescriptionTypeKeepsItsSchemaName) {
  // session (2) > local_description (7) > type (1) sent length-delimited.
  std::string body = field(2, field(7, field(1, "x")));
  quor::v1::GetTransportSessionResponse reply;
  // The path lists the innermost message first, with each one named by its own schema type.
  EXPECT_EQ(decode_reply(body, reply),
            "failed to decode Protobuf message: VoiceSessionDescription.type: "
            "VoiceTransportSessionView.local_description: GetTransportSessionResponse.session: "
            "invalid wire type: LengthDelimited (expected Varint)");
}

// A default request encodes to nothing. A negative int32 is sign-extended to 64 bits, so its
// varint after key 0x20 (field 4, varint) takes ten bytes.
TEST(ClientCodec, EncodesNegativeInt32AsTenBytes) {
  quor::v1::ListA2aAgentsRequest request;
  EXPECT_EQ(encode_request(request), "");
  request.set_limit(-1);
  EXPECT_EQ(encode_request(request),
            bytes({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

// Only typed methods are listed, and an unlisted path gives null. Server-streaming entries record
// the type of each streamed reply.
TEST(ClientCodec, RpcMapNamesTheTypedMethods) {
  EXPECT_EQ(rpc_map().size(), 35u);
  const RpcEntry* watch = find_rpc("/quor.v1.Voice/WatchTransportEvents");
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(watch->shape, CallShape::server_stream);
  EXPECT_EQ(watch->reply->name(), "VoiceTransportEvent");
  EXPECT_EQ(find_rpc("/quor.v1.Voice/ListCalls"), nullptr);
}

// Codes print as their gRPC names and the message is quoted, with quotes and newlines escaped.
// Details print as unsigned decimal bytes, and metadata as a header map.
TEST(StatusText, RendersCodeMessageDetailsAndMetadata) {
  EXPECT_EQ(render_status(4, "unary call timeout", "", {}),
            "status: DeadlineExceeded, message: \"unary call timeout\", details: [], metadata: "
            "MetadataMap { headers: {} }");
  EXPECT_EQ(render_status(13, "a \"b\"\n", bytes({1, 200}), {{"content-type", "application/grpc"}}),
            "status: Internal, message: \"a \\\"b\\\"\\n\", details: [1, 200], metadata: "
            "MetadataMap { headers: {\"content-type\": \"application/grpc\"} }");
  EXPECT_EQ(status_code_name(16), "Unauthenticated");
}

}  // namespace
}  // namespace quor::sdk
