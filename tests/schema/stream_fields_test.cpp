// Fields of the stream, payload transfer and voice messages that are easy to get wrong, and the
// body oneofs that stream frames and uploads are read by.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "quor/v1/stream.pb.h"
#include "schema/schema_checks.h"

namespace quor::testing::schema {
namespace {

// Each entry is a message name, a field name, and the spec expect_fields compares it with: the
// field number, then an optional label ("optional" or "repeated"), then the type, with maps
// written as map<string, string>.
TEST(StreamFields, HaveTheirNumbersTypesAndLabels) {
  expect_fields({
      // Frame kinds stay plain int32 so unknown kinds reach the service.
      {"StreamFrame", "type", "2 int32"},
      {"StreamFrame", "sequence", "3 uint64"},
      {"StreamOpenBody", "target", "2 InvocationTarget"},
      {"StreamOpenBody", "metadata", "8 map<string, string>"},
      {"StreamOpenBody", "content_envelope", "11 ContentEnvelope"},
      {"StreamDataBody", "content_envelope", "3 ContentEnvelope"},
      {"StreamCreditBody", "additional_credits", "1 int32"},
      {"StreamCancelBody", "cleanup_deadline_ms", "2 int32"},
      {"StreamErrorBody", "context", "5 map<string, string>"},
      {"StreamDoneBody", "summary", "1 map<string, string>"},
      {"StreamCheckpointBody", "timestamp_unix_ms", "3 int64"},
      {"StreamStatusView", "available_credits", "5 int32"},
      {"StreamStatusView", "acked_through_sequence", "12 uint64"},
      {"StreamStatusView", "replay_buffer_frames", "13 int32"},
      {"GetStreamStatusResponse", "status", "2 StreamStatusView"},
      {"ListStreamsResponse", "streams", "2 repeated StreamStatusView"},
      {"ListStreamsRequest", "state", "3 string"},
      {"CancelStreamResponse", "state", "2 string"},
      {"GrantCreditResponse", "available_credits", "2 int32"},
      {"WatchStreamEventsResponse", "metadata", "6 map<string, string>"},
      {"WatchStreamEventsResponse", "timestamp_unix_ms", "10 int64"},
      {"ResumeStreamRequest", "last_received_sequence", "4 uint64"},
      {"UploadInitBody", "content", "2 ContentEnvelope"},
      {"UploadInitBody", "labels", "4 map<string, string>"},
      {"UploadDataBody", "offset", "2 int64"},
      {"UploadPayloadResponse", "ref", "2 PayloadRef"},
      {"GetPayloadMetaResponse", "ref", "2 PayloadRef"},
      {"DeletePayloadResponse", "deleted", "2 bool"},
      {"DownloadPayloadResponse", "eof", "5 bool"},
      {"VoiceCallView", "ended_at_unix_ms", "8 optional int64"},
      {"VoiceCallView", "participants", "11 repeated CallParticipant"},
      {"VoiceCallView", "negotiated_codec", "12 VoiceCodecProfile"},
      {"VoiceCallView", "metadata", "13 map<string, string>"},
      {"CallParticipant", "left_at_unix_ms", "10 optional int64"},
      {"CallParticipant", "latest_metrics", "8 VoiceNetworkMetrics"},
      {"VoiceNetworkMetrics", "rtt_ms", "1 double"},
      {"VoiceNetworkMetrics", "concealed_samples", "4 uint32"},
      {"VoiceCodecProfile", "sample_rate_hz", "2 uint32"},
      {"VoiceSessionDescription", "type", "1 int32"},
      {"VoiceIceCandidate", "sdp_mline_index", "3 int32"},
      {"VoiceIceServer", "urls", "1 repeated string"},
      {"VoiceTransportSessionView", "local_candidates", "9 repeated VoiceIceCandidate"},
      {"VoiceTransportSessionView", "remote_candidates", "10 repeated VoiceIceCandidate"},
      {"VoiceTransportSessionView", "ice_servers", "11 repeated VoiceIceServer"},
      {"VoiceTransportSessionView", "metadata", "16 map<string, string>"},
      {"AddTransportCandidateRequest", "candidate", "5 VoiceIceCandidate"},
      {"ReportCallMetricsRequest", "metrics", "4 VoiceNetworkMetrics"},
      {"ReportCallMetricsResponse", "adaptation", "3 VoiceAdaptationDecision"},
      {"ListCallsRequest", "state_filter", "2 int32"},
      {"ListCallsRequest", "page_token", "5 string"},
      {"ListCallsResponse", "calls", "2 repeated VoiceCallView"},
      {"ListCallsResponse", "next_page_token", "3 string"},
      {"WatchCallEventsRequest", "from_sequence", "3 int64"},
      {"CallEvent", "sequence", "3 uint64"},
      {"CallEvent", "summary", "7 map<string, string>"},
      {"CallEvent", "adaptation", "8 VoiceAdaptationDecision"},
      {"VoiceTransportEvent", "summary", "8 map<string, string>"},
      {"VoiceTransportEvent", "tenant_id", "11 string"},
      {"CreateTransportSessionRequest", "requested_ttl_seconds", "7 int64"},
  });
}

// Each oneof is listed with its members as field name and message type pairs, in the order given,
// plus two trailing numbers passed through to expect_oneof.
TEST(StreamFields, BodyOneofsHoldTheirMembersInOrder) {
  expect_oneof({"StreamFrame",
                "body",
                {{"open_body", "StreamOpenBody"},
                 {"data_body", "StreamDataBody"},
                 {"credit_body", "StreamCreditBody"},
                 {"ack_body", "StreamAckBody"},
                 {"cancel_body", "StreamCancelBody"},
                 {"error_body", "StreamErrorBody"},
                 {"done_body", "StreamDoneBody"},
                 {"resume_body", "StreamResumeBody"},
                 {"checkpoint_body", "StreamCheckpointBody"}},
                10,
                12});
  // Uploads are read through their own three-member body oneof, init_body, then data_body, then
  // final_body, separate from the frame body oneof above.
  expect_oneof({"UploadPayloadRequest",
                "body",
                {{"init_body", "UploadInitBody"},
                 {"data_body", "UploadDataBody"},
                 {"final_body", "UploadFinalBody"}},
                1,
                3});
}

// The stream service picks a frame's body by kind: the member's number is the kind plus 9.
TEST(StreamFields, EachFrameKindNamesItsBodyMember) {
  // Both descriptors come from the generated code, so this test checks the compiled schema rather
  // than any hand-written mapping.
  const pb::EnumDescriptor* kinds = quor::v1::StreamFrameKind_descriptor();
  const pb::Descriptor* frame = find_message("StreamFrame");
  ASSERT_NE(frame, nullptr);
  // Number 0 is the enum's default value and has no body member, which is why the loop below
  // starts at kind 1.
  EXPECT_EQ(kinds->value(0)->number(), 0);
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"OPEN", "open_body"}, {"DATA", "data_body"},     {"CREDIT", "credit_body"},
      {"ACK", "ack_body"},   {"CANCEL", "cancel_body"}, {"ERROR", "error_body"},
      {"DONE", "done_body"}, {"RESUME", "resume_body"}, {"CHECKPOINT", "checkpoint_body"},
  };
  // Exactly nine named kinds plus the zero value, so adding a kind without adding a row to the
  // table fails here before the loop runs.
  ASSERT_EQ(kinds->value_count(), static_cast<int>(expected.size()) + 1);
  // Worked case: kind 3 is CREDIT, the table row at index 2, and its body must be field number 3 +
  // 9 = 12, named credit_body.
  for (int kind = 1; kind <= 9; ++kind) {
    // The table has no row for value 0, so kind k reads row k - 1.
    const auto& [constant, member] = expected[static_cast<size_t>(kind - 1)];
    // Failures inside the loop are labelled with the enum constant's name, so a mismatch says
    // which kind broke.
    SCOPED_TRACE(constant);
    // FindValueByNumber gives null for a number with no value, and the ASSERT then ends the test
    // instead of dereferencing it.
    const pb::EnumValueDescriptor* value = kinds->FindValueByNumber(kind);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->name(), constant);
    // The body is looked up by number, not by name, so a member that was renamed and a member that
    // was renumbered are both caught.
    const pb::FieldDescriptor* body = frame->FindFieldByNumber(kind + 9);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->name(), member);
  }
}

}  // namespace
}  // namespace quor::testing::schema
