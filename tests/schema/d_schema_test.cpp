// Shape of the Stream, PayloadTransfer and Voice schemas as the generated descriptors see them.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quor/v1/stream.pb.h"
#include "quor/v1/transfer.pb.h"
#include "quor/v1/voice.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::ServiceDescriptor;

// The four call shapes a method can take. The service test turns each one into the descriptor's
// two streaming flags, and bidi sets both of them.
enum class Shape { unary, server_stream, client_stream, bidi };

// One expected method: its name, its request and reply message names without the quor.v1 package,
// and its call shape. The header, error and envelope rules further down decide each case from the
// shape and, once, from the reply name.
struct MethodCase {
  const char* name;
  const char* request;
  const char* reply;
  Shape shape;
};

// One expected service, named without the package. It records the proto file path the service must
// be declared in and its methods in declaration order. The test compares methods by index, so
// reordering a proto's methods fails it.
struct ServiceCase {
  const char* service;
  const char* file;
  std::vector<MethodCase> methods;
};

// Referencing one generated type per file keeps its object in the link, so its
// descriptors are registered in the generated pool.
const DescriptorPool* pool() {
  // The results are thrown away and only the calls matter. find_service and find_message both go
  // through pool(), so every lookup runs after the three files are pulled in.
  quor::v1::StreamFrame::descriptor();
  quor::v1::UploadPayloadRequest::descriptor();
  quor::v1::VoiceCallView::descriptor();
  return DescriptorPool::generated_pool();
}

// Adds the quor.v1 package, so callers pass short names such as "Stream". It returns null when the
// pool has no such service, and each caller stops on that with ASSERT_NE.
const ServiceDescriptor* find_service(const std::string& name) {
  return pool()->FindServiceByName("quor.v1." + name);
}

// Same lookup for messages. Names from the case tables, such as "StreamFrame", become
// "quor.v1.StreamFrame". A missing message comes back as null rather than failing here.
const Descriptor* find_message(const std::string& name) {
  return pool()->FindMessageTypeByName("quor.v1." + name);
}

// Built once, on the first call, as a function-local static and shared by the three service tests.
// Each method list must follow declaration order in its proto file. The shapes given here also
// decide which header, error and envelope checks each message gets.
const std::vector<ServiceCase>& service_cases() {
  static const std::vector<ServiceCase> cases = {
      {"Stream",
       "quor/v1/stream.proto",
       {
           {"OpenStream", "StreamFrame", "StreamFrame", Shape::bidi},
           {"GetStreamStatus", "GetStreamStatusRequest", "GetStreamStatusResponse", Shape::unary},
           {"CancelStream", "CancelStreamRequest", "CancelStreamResponse", Shape::unary},
           {"ListStreams", "ListStreamsRequest", "ListStreamsResponse", Shape::unary},
           {"GrantCredit", "GrantCreditRequest", "GrantCreditResponse", Shape::unary},
           {"WatchStreamEvents", "WatchStreamEventsRequest", "WatchStreamEventsResponse",
            Shape::server_stream},
           {"ResumeStream", "ResumeStreamRequest", "StreamFrame", Shape::server_stream},
       }},
      {"PayloadTransfer",
       "quor/v1/transfer.proto",
       {
           {"UploadPayload", "UploadPayloadRequest", "UploadPayloadResponse", Shape::client_stream},
           {"DownloadPayload", "DownloadPayloadRequest", "DownloadPayloadResponse",
            Shape::server_stream},
           {"GetPayloadMeta", "GetPayloadMetaRequest", "GetPayloadMetaResponse", Shape::unary},
           {"DeletePayload", "DeletePayloadRequest", "DeletePayloadResponse", Shape::unary},
       }},
      {"Voice",
       "quor/v1/voice.proto",
       {
           {"CreateCall", "CreateCallRequest", "CreateCallResponse", Shape::unary},
           {"GetCall", "GetCallRequest", "GetCallResponse", Shape::unary},
           {"ListCalls", "ListCallsRequest", "ListCallsResponse", Shape::unary},
           {"JoinCall", "JoinCallRequest", "JoinCallResponse", Shape::unary},
           {"LeaveCall", "LeaveCallRequest", "LeaveCallResponse", Shape::unary},
           {"UpdateMediaPath", "UpdateMediaPathRequest", "UpdateMediaPathResponse", Shape::unary},
           {"ReportCallMetrics", "ReportCallMetricsRequest", "ReportCallMetricsResponse",
            Shape::unary},
           {"EndCall", "EndCallRequest", "EndCallResponse", Shape::unary},
           {"WatchCallEvents", "WatchCallEventsRequest", "CallEvent", Shape::server_stream},
           {"CreateTransportSession", "CreateTransportSessionRequest",
            "CreateTransportSessionResponse", Shape::unary},
           {"GetTransportSession", "GetTransportSessionRequest", "GetTransportSessionResponse",
            Shape::unary},
           {"SetTransportDescription", "SetTransportDescriptionRequest",
            "SetTransportDescriptionResponse", Shape::unary},
           {"AddTransportCandidate", "AddTransportCandidateRequest",
            "AddTransportCandidateResponse", Shape::unary},
           {"RefreshTransportLease", "RefreshTransportLeaseRequest",
            "RefreshTransportLeaseResponse", Shape::unary},
           {"EndTransportSession", "EndTransportSessionRequest", "EndTransportSessionResponse",
            Shape::unary},
           {"WatchTransportEvents", "WatchTransportEventsRequest", "VoiceTransportEvent",
            Shape::server_stream},
       }},
  };
  return cases;
}

// Stream items carry no header or error, except the download chunks.
bool reply_has_header_and_error(const MethodCase& m) {
  // A unary or client-streaming call returns exactly one reply, and that reply carries both
  // fields. Among server-streamed items only DownloadPayloadResponse does. For example,
  // ResumeStream is server_stream with reply StreamFrame, so it gives false and its reply must
  // lack both. OpenStream is bidi and gives false as well.
  return m.shape == Shape::unary || m.shape == Shape::client_stream ||
         std::string(m.reply) == "DownloadPayloadResponse";
}

// The two stream items carry their envelope inside their opening body.
bool request_has_envelope(const MethodCase& m) {
  // In these tables only OpenStream (bidi) and UploadPayload (client_stream) give false. A
  // server-stream call still sends a single request, so that request must hold the envelope at
  // field 1, as ResumeStreamRequest and DownloadPayloadRequest do.
  return m.shape == Shape::unary || m.shape == Shape::server_stream;
}

// Requires that `field` exists in `message`, has the given number, is a singular message field and
// names quor.v1.<type_name>. A failed ASSERT returns only from this helper, so the calling test
// goes on with its next check.
void expect_message_field(const Descriptor* message, const char* field, int number,
                          const char* type_name) {
  // Labels every failure inside with message.field, because the same helper runs for many
  // different replies and requests.
  SCOPED_TRACE(std::string(message->name()) + "." + field);
  const FieldDescriptor* f = message->FindFieldByName(field);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->number(), number);
  // This is an ASSERT because message_type() only means something for a message field, and the
  // next line calls through it.
  ASSERT_EQ(f->type(), FieldDescriptor::TYPE_MESSAGE);
  EXPECT_EQ(f->message_type()->full_name(), std::string("quor.v1.") + type_name);
  // A repeated field fails here even when its number and element type both match.
  EXPECT_FALSE(f->is_repeated());
}

// For each catalogued service, checks the file it is declared in and its method count. Then,
// method by method, it checks the name, the full request and reply type names, and both streaming
// flags. The count is asserted so that sc.methods[i] never runs past the table.
TEST(DSchemaServices, MethodsFollowTheCatalogInOrder) {
  for (const ServiceCase& sc : service_cases()) {
    SCOPED_TRACE(sc.service);
    const ServiceDescriptor* service = find_service(sc.service);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->file()->name(), sc.file);
    ASSERT_EQ(service->method_count(), static_cast<int>(sc.methods.size()));
    for (int i = 0; i < service->method_count(); ++i) {
      const MethodCase& want = sc.methods[i];
      const auto* got = service->method(i);
      SCOPED_TRACE(want.name);
      EXPECT_EQ(got->name(), want.name);
      EXPECT_EQ(got->input_type()->full_name(), std::string("quor.v1.") + want.request);
      EXPECT_EQ(got->output_type()->full_name(), std::string("quor.v1.") + want.reply);
      // bidi expects both flags, so OpenStream must be client streaming here and server streaming
      // on the next check. server_stream expects only the second flag, and client_stream only this
      // one.
      EXPECT_EQ(got->client_streaming(),
                want.shape == Shape::client_stream || want.shape == Shape::bidi);
      EXPECT_EQ(got->server_streaming(),
                want.shape == Shape::server_stream || want.shape == Shape::bidi);
    }
  }
}

// Replies selected by reply_has_header_and_error must hold a singular ResponseHeader at 1 and a
// singular Error at 100. All the others must have neither field by name and nothing at number 100,
// so an error field renamed but left at 100 still fails.
TEST(DSchemaServices, RepliesCarryHeaderAndErrorExactlyWhereExpected) {
  for (const ServiceCase& sc : service_cases()) {
    for (const MethodCase& m : sc.methods) {
      const Descriptor* reply = find_message(m.reply);
      // The streamed reply, printed on failure, tells which table entry has no message in the
      // pool.
      ASSERT_NE(reply, nullptr) << m.reply;
      if (reply_has_header_and_error(m)) {
        expect_message_field(reply, "header", 1, "ResponseHeader");
        expect_message_field(reply, "error", 100, "Error");
      } else {
        SCOPED_TRACE(m.reply);
        EXPECT_EQ(reply->FindFieldByName("header"), nullptr);
        EXPECT_EQ(reply->FindFieldByName("error"), nullptr);
        EXPECT_EQ(reply->FindFieldByNumber(100), nullptr);
      }
    }
  }
}

// Requests selected by request_has_envelope must hold a singular Envelope at 1. The streamed
// opening messages must have no field named envelope. StreamFrame is checked as a request only
// through OpenStream, while ResumeStream is checked through ResumeStreamRequest, which does need
// the envelope.
TEST(DSchemaServices, RequestsCarryTheEnvelopeAtFieldOne) {
  for (const ServiceCase& sc : service_cases()) {
    for (const MethodCase& m : sc.methods) {
      const Descriptor* request = find_message(m.request);
      ASSERT_NE(request, nullptr) << m.request;
      if (request_has_envelope(m)) {
        expect_message_field(request, "envelope", 1, "Envelope");
      } else {
        SCOPED_TRACE(m.request);
        EXPECT_EQ(request->FindFieldByName("envelope"), nullptr);
      }
    }
  }
}

// How a field repeats: singular, repeated, map, or optional. A map is also reported as repeated by
// the descriptor. Optional means the field is declared with the proto3 optional keyword.
enum class Label { singular, repeated, map, optional };

// One expected field: message and field names, number, the FieldDescriptor wire type, a label, and
// the element message name for singular or repeated message fields. Map cases leave that name
// empty because their entry is checked by key and value type instead.
struct FieldCase {
  const char* message;
  const char* field;
  int number;
  FieldDescriptor::Type type;
  Label label;
  const char* message_type;  // element type of message fields, else ""
};

// Every case must match on number, type and label and sit outside any real oneof. The synthetic
// oneof that proto3 gives an optional field does not count, because real_containing_oneof skips
// it. Plain int32 rows such as VoiceSessionDescription.type mean an enum-typed declaration there
// would fail the type check.
TEST(DSchemaFields, TrickyFieldsHaveTheirNumbersTypesAndLabels) {
  using F = FieldDescriptor;
  const std::vector<FieldCase> cases = {
      // Frame kinds stay plain int32 so unknown kinds reach the service.
      {"StreamFrame", "type", 2, F::TYPE_INT32, Label::singular, ""},
      {"StreamFrame", "sequence", 3, F::TYPE_UINT64, Label::singular, ""},
      {"StreamOpenBody", "target", 2, F::TYPE_MESSAGE, Label::singular, "InvocationTarget"},
      {"StreamOpenBody", "metadata", 8, F::TYPE_MESSAGE, Label::map, ""},
      {"StreamOpenBody", "content_envelope", 11, F::TYPE_MESSAGE, Label::singular,
       "ContentEnvelope"},
      {"StreamDataBody", "content_envelope", 3, F::TYPE_MESSAGE, Label::singular,
       "ContentEnvelope"},
      {"StreamCreditBody", "additional_credits", 1, F::TYPE_INT32, Label::singular, ""},
      {"StreamCancelBody", "cleanup_deadline_ms", 2, F::TYPE_INT32, Label::singular, ""},
      {"StreamErrorBody", "context", 5, F::TYPE_MESSAGE, Label::map, ""},
      {"StreamDoneBody", "summary", 1, F::TYPE_MESSAGE, Label::map, ""},
      {"StreamCheckpointBody", "timestamp_unix_ms", 3, F::TYPE_INT64, Label::singular, ""},
      {"StreamStatusView", "available_credits", 5, F::TYPE_INT32, Label::singular, ""},
      {"StreamStatusView", "acked_through_sequence", 12, F::TYPE_UINT64, Label::singular, ""},
      {"StreamStatusView", "replay_buffer_frames", 13, F::TYPE_INT32, Label::singular, ""},
      {"GetStreamStatusResponse", "status", 2, F::TYPE_MESSAGE, Label::singular,
       "StreamStatusView"},
      {"ListStreamsResponse", "streams", 2, F::TYPE_MESSAGE, Label::repeated, "StreamStatusView"},
      {"ListStreamsRequest", "state", 3, F::TYPE_STRING, Label::singular, ""},
      {"CancelStreamResponse", "state", 2, F::TYPE_STRING, Label::singular, ""},
      {"GrantCreditResponse", "available_credits", 2, F::TYPE_INT32, Label::singular, ""},
      {"WatchStreamEventsResponse", "metadata", 6, F::TYPE_MESSAGE, Label::map, ""},
      {"WatchStreamEventsResponse", "timestamp_unix_ms", 10, F::TYPE_INT64, Label::singular, ""},
      {"ResumeStreamRequest", "last_received_sequence", 4, F::TYPE_UINT64, Label::singular, ""},
      {"UploadInitBody", "content", 2, F::TYPE_MESSAGE, Label::singular, "ContentEnvelope"},
      {"UploadInitBody", "labels", 4, F::TYPE_MESSAGE, Label::map, ""},
      {"UploadDataBody", "offset", 2, F::TYPE_INT64, Label::singular, ""},
      {"UploadPayloadResponse", "ref", 2, F::TYPE_MESSAGE, Label::singular, "PayloadRef"},
      {"GetPayloadMetaResponse", "ref", 2, F::TYPE_MESSAGE, Label::singular, "PayloadRef"},
      {"DeletePayloadResponse", "deleted", 2, F::TYPE_BOOL, Label::singular, ""},
      {"DownloadPayloadResponse", "eof", 5, F::TYPE_BOOL, Label::singular, ""},
      {"VoiceCallView", "ended_at_unix_ms", 8, F::TYPE_INT64, Label::optional, ""},
      {"VoiceCallView", "participants", 11, F::TYPE_MESSAGE, Label::repeated, "CallParticipant"},
      {"VoiceCallView", "negotiated_codec", 12, F::TYPE_MESSAGE, Label::singular,
       "VoiceCodecProfile"},
      {"VoiceCallView", "metadata", 13, F::TYPE_MESSAGE, Label::map, ""},
      {"CallParticipant", "left_at_unix_ms", 10, F::TYPE_INT64, Label::optional, ""},
      {"CallParticipant", "latest_metrics", 8, F::TYPE_MESSAGE, Label::singular,
       "VoiceNetworkMetrics"},
      {"VoiceNetworkMetrics", "rtt_ms", 1, F::TYPE_DOUBLE, Label::singular, ""},
      {"VoiceNetworkMetrics", "concealed_samples", 4, F::TYPE_UINT32, Label::singular, ""},
      {"VoiceCodecProfile", "sample_rate_hz", 2, F::TYPE_UINT32, Label::singular, ""},
      {"VoiceSessionDescription", "type", 1, F::TYPE_INT32, Label::singular, ""},
      {"VoiceIceCandidate", "sdp_mline_index", 3, F::TYPE_INT32, Label::singular, ""},
      {"VoiceIceServer", "urls", 1, F::TYPE_STRING, Label::repeated, ""},
      {"VoiceTransportSessionView", "local_candidates", 9, F::TYPE_MESSAGE, Label::repeated,
       "VoiceIceCandidate"},
      {"VoiceTransportSessionView", "remote_candidates", 10, F::TYPE_MESSAGE, Label::repeated,
       "VoiceIceCandidate"},
      {"VoiceTransportSessionView", "ice_servers", 11, F::TYPE_MESSAGE, Label::repeated,
       "VoiceIceServer"},
      {"VoiceTransportSessionView", "metadata", 16, F::TYPE_MESSAGE, Label::map, ""},
      {"AddTransportCandidateRequest", "candidate", 5, F::TYPE_MESSAGE, Label::singular,
       "VoiceIceCandidate"},
      {"ReportCallMetricsRequest", "metrics", 4, F::TYPE_MESSAGE, Label::singular,
       "VoiceNetworkMetrics"},
      {"ReportCallMetricsResponse", "adaptation", 3, F::TYPE_MESSAGE, Label::singular,
       "VoiceAdaptationDecision"},
      {"ListCallsRequest", "state_filter", 2, F::TYPE_INT32, Label::singular, ""},
      {"ListCallsRequest", "page_token", 5, F::TYPE_STRING, Label::singular, ""},
      {"ListCallsResponse", "calls", 2, F::TYPE_MESSAGE, Label::repeated, "VoiceCallView"},
      {"ListCallsResponse", "next_page_token", 3, F::TYPE_STRING, Label::singular, ""},
      {"WatchCallEventsRequest", "from_sequence", 3, F::TYPE_INT64, Label::singular, ""},
      {"CallEvent", "sequence", 3, F::TYPE_UINT64, Label::singular, ""},
      {"CallEvent", "summary", 7, F::TYPE_MESSAGE, Label::map, ""},
      {"CallEvent", "adaptation", 8, F::TYPE_MESSAGE, Label::singular, "VoiceAdaptationDecision"},
      {"VoiceTransportEvent", "summary", 8, F::TYPE_MESSAGE, Label::map, ""},
      {"VoiceTransportEvent", "tenant_id", 11, F::TYPE_STRING, Label::singular, ""},
      {"CreateTransportSessionRequest", "requested_ttl_seconds", 7, F::TYPE_INT64, Label::singular,
       ""},
  };
  // The ASSERTs end the whole test at the first missing message or field, so any later case goes
  // unchecked until that one is found.
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    const Descriptor* message = find_message(c.message);
    ASSERT_NE(message, nullptr);
    const FieldDescriptor* f = message->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), c.number);
    EXPECT_EQ(f->type(), c.type);
    // A map is also repeated, so the next check accepts Label::map as well.
    // StreamOpenBody.metadata, for instance, must report is_map and is_repeated both true.
    EXPECT_EQ(f->is_map(), c.label == Label::map);
    EXPECT_EQ(f->is_repeated(), c.label == Label::repeated || c.label == Label::map);
    // Only Label::optional expects the keyword. VoiceCallView.ended_at_unix_ms and
    // CallParticipant.left_at_unix_ms are the two such cases here. Any other field that has the
    // keyword fails.
    EXPECT_EQ(f->has_optional_keyword(), c.label == Label::optional);
    EXPECT_EQ(f->real_containing_oneof(), nullptr);
    // Every map case in this table is string to string, so the entry message's key and value
    // fields are compared rather than an entry type name.
    if (c.label == Label::map) {
      const Descriptor* entry = f->message_type();
      EXPECT_EQ(entry->map_key()->type(), F::TYPE_STRING);
      EXPECT_EQ(entry->map_value()->type(), F::TYPE_STRING);
    } else if (c.type == F::TYPE_MESSAGE) {
      EXPECT_EQ(f->message_type()->full_name(), std::string("quor.v1.") + c.message_type);
    }
  }
}

// A oneof named body. Its members are message fields numbered from first_number upward with no
// gaps, listed in declaration order.
struct OneofCase {
  const char* message;
  std::vector<std::pair<const char*, const char*>> members;  // field name, body type
  int first_number;
  int field_count;  // the whole message, oneof members included
};

// For each case, checks the message's total field count, then each body member's name, its number
// first_number + i and its message type. StreamFrame's 12 fields minus 9 members leave 3 fields
// outside the oneof. UploadPayloadRequest's 3 members at 1 to 3 make up the whole message.
TEST(DSchemaFields, BodyOneofsHoldTheirMembersInOrder) {
  const std::vector<OneofCase> cases = {
      {"StreamFrame",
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
       12},
      {"UploadPayloadRequest",
       {{"init_body", "UploadInitBody"},
        {"data_body", "UploadDataBody"},
        {"final_body", "UploadFinalBody"}},
       1,
       3},
  };
  for (const OneofCase& c : cases) {
    SCOPED_TRACE(c.message);
    const Descriptor* message = find_message(c.message);
    ASSERT_NE(message, nullptr);
    // Counting every field of the message catches a field added or dropped outside the oneof,
    // which the member loop alone would miss.
    EXPECT_EQ(message->field_count(), c.field_count);
    const auto* body = message->FindOneofByName("body");
    ASSERT_NE(body, nullptr);
    ASSERT_EQ(body->field_count(), static_cast<int>(c.members.size()));
    for (int i = 0; i < body->field_count(); ++i) {
      const FieldDescriptor* f = body->field(i);
      SCOPED_TRACE(c.members[i].first);
      EXPECT_EQ(f->name(), c.members[i].first);
      // Numbers must run without gaps. For example, checkpoint_body, the ninth StreamFrame member
      // with i = 8, must be 10 + 8 = 18.
      EXPECT_EQ(f->number(), c.first_number + i);
      ASSERT_EQ(f->type(), FieldDescriptor::TYPE_MESSAGE);
      EXPECT_EQ(f->message_type()->full_name(), std::string("quor.v1.") + c.members[i].second);
    }
  }
}

// The stream service picks a frame's body by kind: the member's number is the kind plus 9.
TEST(DSchemaFields, EachFrameKindNamesItsBodyMember) {
  // kinds is the generated StreamFrameKind enum descriptor. It is expected to hold value 0 first,
  // then nine named kinds numbered 1 to 9.
  const auto* kinds = quor::v1::StreamFrameKind_descriptor();
  const Descriptor* frame = find_message("StreamFrame");
  ASSERT_NE(frame, nullptr);
  // The first declared value must be 0, which is also what an unset proto3 enum field reads as.
  EXPECT_EQ(kinds->value(0)->number(), 0);
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"OPEN", "open_body"}, {"DATA", "data_body"},     {"CREDIT", "credit_body"},
      {"ACK", "ack_body"},   {"CANCEL", "cancel_body"}, {"ERROR", "error_body"},
      {"DONE", "done_body"}, {"RESUME", "resume_body"}, {"CHECKPOINT", "checkpoint_body"},
  };
  // One more than the nine pairs leaves room for value 0, so the enum must hold exactly ten
  // values.
  ASSERT_EQ(kinds->value_count(), static_cast<int>(expected.size()) + 1);
  // Worked case: kind 4 must be named ACK, and field 4 + 9 = 13 of StreamFrame must be ack_body.
  // Together with the oneof test this ties each kind to its body member.
  for (int kind = 1; kind <= 9; ++kind) {
    const auto& [constant, member] = expected[kind - 1];
    SCOPED_TRACE(constant);
    const auto* value = kinds->FindValueByNumber(kind);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->name(), constant);
    // FindFieldByNumber searches the whole message. The oneof test is what confirms that numbers
    // 10 to 18 are members of body.
    const FieldDescriptor* body = frame->FindFieldByNumber(kind + 9);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->name(), member);
  }
}

}  // namespace
