// Operations of the loaded library against a stub server that answers with crafted replies:
// the views' edge values, the checks on missing views, reply errors and the event collector.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "loaded_bridge.h"
#include "recording_stub.h"
#include "wire_writer.h"

namespace quor::bridge::testing {
namespace {

using nlohmann::json;

// What the stub answers on one method: reply bodies in order, then a status.
struct Script {
  std::vector<std::string> bodies;
  // The status is sent with Finish after the last body.
  grpc::Status status = grpc::Status::OK;
  bool hold = false;  // answers nothing until the client gives up
};

class ScriptedReply final : public grpc::ServerGenericBidiReactor {
 public:
  // The reactor starts its one read at construction; OnReadDone runs whether or not a message
  // arrived, and its flag is ignored.
  explicit ScriptedReply(Script script) : script_(std::move(script)) { StartRead(&request_); }
  void OnReadDone(bool) override {
    // A held call writes nothing after the read and waits for the client to cancel.
    if (!script_.hold) write_next();
  }
  void OnCancel() override {
    // Only a held call finishes on cancel; any other call ends through write_next or a failed
    // write.
    if (script_.hold) Finish(grpc::Status::CANCELLED);
  }
  void OnWriteDone(bool ok) override {
    // A failed write means the client is gone, so the call ends instead of writing the rest.
    if (!ok) return Finish(grpc::Status::CANCELLED);
    write_next();
  }
  // Each reactor owns itself; gRPC calls OnDone after Finish, so the delete is the last use of
  // this.
  void OnDone() override { delete this; }

 private:
  void write_next() {
    // Once every body is written the call finishes with the scripted status; an empty bodies list
    // finishes right after the read, with no message sent.
    if (next_ == script_.bodies.size()) return Finish(script_.status);
    grpc::Slice slice(script_.bodies[next_++]);
    // reply_ is a member because the buffer must stay alive until OnWriteDone reports the write
    // finished.
    reply_ = grpc::ByteBuffer(&slice, 1);
    StartWrite(&reply_);
  }
  Script script_;
  std::size_t next_ = 0;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
};

class StubService final : public grpc::CallbackGenericService {
 public:
  // Keyed by the full method path; operator[] on a method with no script inserts an empty Script,
  // so that method answers no message and status OK.
  std::map<std::string, Script> scripts;
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    // The Script is copied into the reactor, so changing scripts later affects only calls made
    // after the change.
    return new ScriptedReply(scripts[ctx->method()]);
  }
};

class CraftedReplies : public ::testing::Test {
 protected:
  // Each test gets a new stub server and session, so scripts from one test never reach another.
  void SetUp() override {
    ASSERT_TRUE(bridge_.loaded());
    int port = 0;
    server_ = quor::testing::start_stub_server(service_, port);
    ASSERT_NE(server_, nullptr);
    session_ = bridge_.open("http://127.0.0.1:" + std::to_string(port));
  }
  void TearDown() override {
    bridge_.close(session_);
    server_->Shutdown();
  }

  void script(const std::string& method, Script script) {
    // Only Voice methods go through this helper; tests for other services write service_.scripts
    // directly.
    service_.scripts["/quor.v1.Voice/" + method] = std::move(script);
  }
  json call(const char* name, const json& request) { return bridge_.call(name, session_, request); }

  LoadedBridge bridge_;
  StubService service_;
  std::unique_ptr<grpc::Server> server_;
  std::uint64_t session_ = 0;
};

const json kCallIds = {{"tenant_id", "acme"}, {"call_id", "c1"}};

TEST_F(CraftedReplies, CallViewWritesEveryKeyWithNullsAndExactIntegers) {
  // GetCallResponse.call: a participant with left_at 0 and a NaN jitter in its metrics.
  WireWriter metrics;
  // Field 1 holds 12.5 and field 2 holds NaN, which JSON cannot express.
  metrics.double_value(1, 12.5).double_value(2, std::nan(""));
  WireWriter participant;
  // Field 10 is written with value 0, which the check below expects to read back as 0 rather than
  // null.
  participant.bytes(1, "p1").message(8, metrics).varint(10, 0);
  WireWriter call_view;
  call_view.bytes(1, "c1")
      .varint(6, (std::uint64_t{1} << 53) + 1)
      .varint(10, static_cast<std::uint64_t>(std::int64_t{-1}))
      .message(11, participant);
  // The call view is field 2 of GetCallResponse, and this body is the only one sent.
  script("GetCall", {{WireWriter().message(2, call_view).str()}});

  json answer = call("quor_spindrel_voice_get_call_json", kCallIds);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // The answer holds only ok and call.
  ASSERT_EQ(answer.size(), 2u);
  const json& view = answer["call"];
  // ended_at_unix_ms, never written, reads null, and metadata with no entries reads as an empty
  // object.
  EXPECT_EQ(view["ended_at_unix_ms"], nullptr);
  EXPECT_EQ(view["participant_limit"], -1);
  EXPECT_EQ(view["created_at_unix_ms"].get<std::int64_t>(), (std::int64_t{1} << 53) + 1);
  EXPECT_EQ(view["metadata"], json::object());
  const json& p = view["participants"][0];
  EXPECT_EQ(p["left_at_unix_ms"], 0);
  EXPECT_EQ(p["codec_profile"], nullptr);
  // Metrics fields that were never written read 0, the NaN jitter becomes null and field 1 comes
  // back as rtt_ms 12.5.
  EXPECT_EQ(p["latest_metrics"], json({{"audio_level_dbov", 0.0},
                                       {"concealed_samples", 0},
                                       {"jitter_ms", nullptr},
                                       {"packet_loss_ratio", 0.0},
                                       {"rtt_ms", 12.5}}));
  // The participant view writes all 11 of its keys, including those left unset.
  EXPECT_EQ(p.size(), 11u);
}

TEST_F(CraftedReplies, AReplyErrorWinsOverTheViewAndAMissingViewIsNamed) {
  WireWriter error;
  error.bytes(1, "QUOR_X").bytes(2, "refused");
  // The reply holds both a call view and an error in field 100; the error decides the answer.
  script("GetCall",
         {{WireWriter().message(2, WireWriter().bytes(1, "c1")).message(100, error).str()}});
  EXPECT_EQ(call("quor_spindrel_voice_get_call_json", kCallIds)["error"],
            "sdk get_voice_call failed: GetCall failed: refused (QUOR_X)");

  // An empty body decodes to a response with no view, and the error names the missing view.
  script("GetCall", {{std::string()}});
  EXPECT_EQ(call("quor_spindrel_voice_get_call_json", kCallIds)["error"],
            "sdk get_voice_call failed: GetCall response missing call view");

  script("GetTransportSession", {{std::string()}});
  EXPECT_EQ(
      call("quor_spindrel_voice_get_transport_session_json",
           {{"tenant_id", "acme"}, {"call_id", "c1"}, {"transport_session_id", "t1"}})["error"],
      "sdk get_voice_transport_session failed: GetTransportSession response missing "
      "transport session view");

  // No body and status UNAVAILABLE: the error text carries the status and its message.
  script("GetCall", {{}, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")});
  EXPECT_EQ(
      call("quor_spindrel_voice_get_call_json", kCallIds)["error"].get<std::string>().rfind(
          "sdk get_voice_call failed: status: Unavailable, message: \"down\", details: []", 0),
      0u);
}

TEST_F(CraftedReplies, MetricsReplyWithoutAdaptationAnswersNull) {
  // The reply holds only field 2, with no adaptation, and the answer gives adaptation null.
  script("ReportCallMetrics", {{WireWriter().message(2, WireWriter().bytes(1, "c1")).str()}});
  json answer = call("quor_spindrel_voice_report_call_metrics_json", {{"tenant_id", "acme"},
                                                                      {"call_id", "c1"},
                                                                      {"participant_id", "p1"},
                                                                      {"metrics", json::object()}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["adaptation"], nullptr);
}

// A CallEvent with its sequence and terminal flag.
std::string event(std::uint64_t sequence, bool terminal = false) {
  WireWriter item;
  // Field 3 carries the sequence, and field 9 is written as 1 only for a terminal event.
  item.varint(3, sequence);
  if (terminal) item.varint(9, 1);
  return item.str();
}

TEST_F(CraftedReplies, TheCollectorStopsForOneReasonOnly) {
  struct Case {
    Script script;
    json request_extra;
    json expected;  // count, last_sequence and the four flags
  };
  // Four endings: events 7, 5, 6 then OK closes the stream and last_sequence is the last event
  // received, 6, not the largest; a terminal second event stops before the third; reaching
  // max_events 3 on a terminal event counts as terminal, not truncated; four events with
  // max_events 2 stop at 2 as truncated.
  const std::vector<Case> cases = {
      {{{event(7), event(5), event(6)}},
       json::object(),
       {{"count", 3},
        {"last_sequence", 6},
        {"reached_terminal", false},
        {"stream_closed", true},
        {"timed_out", false},
        {"truncated", false}}},
      {{{event(1), event(2, true), event(3)}},
       json::object(),
       {{"count", 2},
        {"last_sequence", 2},
        {"reached_terminal", true},
        {"stream_closed", false},
        {"timed_out", false},
        {"truncated", false}}},
      {{{event(1), event(2), event(3, true)}},
       {{"max_events", 3}},
       {{"count", 3},
        {"last_sequence", 3},
        {"reached_terminal", true},
        {"stream_closed", false},
        {"timed_out", false},
        {"truncated", false}}},
      {{{event(1), event(2), event(3), event(4)}},
       {{"max_events", 2}},
       {{"count", 2},
        {"last_sequence", 2},
        {"reached_terminal", false},
        {"stream_closed", false},
        {"timed_out", false},
        {"truncated", true}}},
  };
  for (const auto& c : cases) {
    script("WatchCallEvents", c.script);
    json request = kCallIds;
    // update adds the case's keys to a copy of kCallIds, so max_events is sent only where a case
    // gives it.
    request.update(c.request_extra);
    json answer = call("quor_spindrel_voice_watch_call_events_json", request);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    for (const auto& [key, value] : c.expected.items()) {
      EXPECT_EQ(answer[key], value) << key << " in " << answer.dump();
    }
  }
}

TEST_F(CraftedReplies, AStreamThatFailsAfterOpeningDropsWhatItCollected) {
  // Two events arrive before the ABORTED status, yet the answer is an error alone, with nothing it
  // collected.
  script("WatchCallEvents", {{event(1), event(2)}, grpc::Status(grpc::StatusCode::ABORTED, "lag")});
  std::string error = call("quor_spindrel_voice_watch_call_events_json", kCallIds)["error"];
  EXPECT_EQ(
      error.rfind("voice watch_call_events stream error: status: Aborted, message: \"lag\"", 0), 0u)
      << error;

  // A single zero byte reads as field tag 0, which does not decode, and the failure is reported as
  // status Internal.
  script("WatchCallEvents", {{std::string("\x00", 1)}});
  error = call("quor_spindrel_voice_watch_call_events_json", kCallIds)["error"];
  EXPECT_EQ(error.rfind("voice watch_call_events stream error: status: Internal, message: "
                        "\"failed to decode Protobuf message: invalid tag value: 0\"",
                        0),
            0u)
      << error;
}

// A raw unary call answers the first reply even when the server sends more, names a reply that
// never came, keeps a failure status over a reply sent before it, and gives up at its limit.
TEST_F(CraftedReplies, RawUnaryCallOutcomes) {
  // Every failure text ends with this suffix, since the stub sends no headers.
  const std::string no_headers = R"(, details: [], metadata: MetadataMap { headers: {} })";
  // Five endings: two bodies answer only the first, "ab" in base64 being YWI=; an empty body is a
  // reply of 0 bytes; no body gives "Missing response message."; a body followed by ABORTED
  // answers the status; a held call with timeout_ms 200 ends DeadlineExceeded.
  const struct {
    Script script;
    json extra;
    json expected;
  } cases[] = {
      {{{"ab", "cd"}},
       json::object(),
       {{"ok", true},
        {"path", "/quor.v1.Voice/M"},
        {"response_base64", "YWI="},
        {"response_bytes", 2}}},
      {{{""}},
       json::object(),
       {{"ok", true},
        {"path", "/quor.v1.Voice/M"},
        {"response_base64", ""},
        {"response_bytes", 0}}},
      {{{}},
       json::object(),
       {{"ok", false},
        {"error",
         R"(grpc unary call failed: status: Internal, message: "Missing response message.")" +
             no_headers}}},
      {{{"ab"}, grpc::Status(grpc::StatusCode::ABORTED, "lag")},
       json::object(),
       {{"ok", false},
        {"error", R"(grpc unary call failed: status: Aborted, message: "lag")" + no_headers}}},
      {{{}, grpc::Status::OK, true},
       {{"timeout_ms", 200}},
       {{"ok", false},
        {"error",
         R"(grpc unary call failed: status: DeadlineExceeded, message: "unary call timeout")" +
             no_headers}}},
  };
  for (const auto& c : cases) {
    script("M", c.script);
    json request = {{"path", "/quor.v1.Voice/M"}, {"request_base64", ""}};
    // The case's extra keys are merged into the base request, so timeout_ms is sent only in the
    // held case.
    request.update(c.extra);
    EXPECT_EQ(call("quor_spindrel_unary_call_json", request), c.expected) << c.expected.dump();
  }
}

// Tool stream chunks travel re-encoded (a field the schema does not know is not carried); one
// that does not decode ends the stream with the decoder's text after the chunks before it.
TEST_F(CraftedReplies, AToolStreamCarriesDecodedChunksAndStopsAtOneThatDoesNot) {
  WireWriter chunk;
  // Field 2 holds "t" and field 999 holds 5; the re-encoded chunk keeps only the first, 3 bytes of
  // tag, length and 't'.
  chunk.bytes(2, "t").varint(999, 5);
  // The second body is a single zero byte, which fails to decode and ends the stream after the
  // first chunk.
  service_.scripts["/quor.v1.Interop/CallMCPToolStream"] = {{chunk.str(), std::string("\x00", 1)}};
  json opened = call("quor_spindrel_call_mcp_tool_stream_open_json",
                     {{"tenant_id", "acme"}, {"tool_name", "t"}});
  ASSERT_EQ(opened["ok"], true) << opened;
  const std::uint64_t handle = opened["stream_handle"];
  // "EgF0" is the field tool_name alone.
  EXPECT_EQ(bridge_.call("quor_spindrel_stream_next_json", handle, json::object()),
            json({{"chunk_base64", "EgF0"}, {"chunk_bytes", 3}, {"done", false}, {"ok", true}}));
  std::string error =
      bridge_.call("quor_spindrel_stream_next_json", handle, json::object())["error"];
  EXPECT_EQ(error.rfind("mcp tool 't' stream error: status: Internal, message: "
                        "\"failed to decode Protobuf message: invalid tag value: 0\"",
                        0),
            0u)
      << error;
}

// A host that closes its last session right after a stream ended, again and again: the call's
// hold on the channel is let go before the close returns, never afterwards on one of gRPC's own
// threads (which aborted the host within a few dozen rounds).
TEST(CraftedRounds, ClosingTheLastSessionAfterAStreamEndedNeverAbortsTheHost) {
  // One loaded library serves all 200 rounds, so every round closes the library's only open
  // session.
  LoadedBridge bridge;
  ASSERT_TRUE(bridge.loaded());
  WireWriter chunk;
  chunk.bytes(2, "t");
  const std::string path = "/quor.v1.Interop/CallMCPToolStream";
  // 200 rounds, well beyond the few dozen the test comment gives as enough to abort the host.
  for (int round = 0; round < 200; ++round) {
    StubService service;
    // One chunk and then status OK, so the stream ends right after the chunk.
    service.scripts[path] = {{chunk.str()}};
    int port = 0;
    auto server = quor::testing::start_stub_server(service, port);
    ASSERT_NE(server, nullptr);
    const std::uint64_t session = bridge.open("http://127.0.0.1:" + std::to_string(port));
    json opened = bridge.call("quor_spindrel_server_stream_open_json", session,
                              {{"path", path}, {"request_base64", ""}});
    ASSERT_EQ(opened["ok"], true) << opened;
    const std::uint64_t handle = opened["stream_handle"];
    // The first next yields the chunk and the second reports done, after which the session is
    // closed at once.
    EXPECT_EQ(bridge.call("quor_spindrel_stream_next_json", handle, json::object())["ok"], true);
    EXPECT_EQ(bridge.call("quor_spindrel_stream_next_json", handle, json::object())["done"], true);
    bridge.close(session);
    // The server goes down only after the close, so the close runs while the server is still up.
    server->Shutdown();
  }
}

}  // namespace
}  // namespace quor::bridge::testing
