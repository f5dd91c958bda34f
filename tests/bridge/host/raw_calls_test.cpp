// One-shot raw calls by method path through the loaded bridge against the real runtime: a
// unary call, a client-stream upload, a server-stream download (also truncated), a
// bidirectional stream call, invocation by catalog entry, and the refusals that come before
// any traffic or from the runtime.
#include <string>
#include <vector>

#include "raw_bridge_fixture.h"

namespace quor::testing {
namespace {

// Printable bytes, so that they can be written into a text-format request.
std::string payload(std::size_t n) {
  std::string bytes(n, 'a');
  // (i * 7) % 26 keeps every byte in 'a'..'z', so no quote or backslash ever ends up inside the
  // text-format string. For example, i=4 gives 28 % 26 = 2, which is 'c'.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + i * 7 % 26);
  return bytes;
}

// The frames of one upload of `bytes` for tenant "acme".
std::vector<std::string> upload_frames(const std::string& bytes) {
  // Three frames in order: an init frame giving total_size, a single data frame carrying every
  // byte, and an empty final frame.
  return {SchemaMessages::instance().encode(
              "UploadPayloadRequest", R"(init_body { envelope { tenant_id: "acme" } total_size: )" +
                                          std::to_string(bytes.size()) + " }"),
          SchemaMessages::instance().encode("UploadPayloadRequest",
                                            R"(data_body { data: ")" + bytes + R"(" })"),
          SchemaMessages::instance().encode("UploadPayloadRequest", "final_body {}")};
}

std::string stream_frame(std::uint64_t sequence, const std::string& body) {
  // The frame with sequence 1 gets type 1 and every later frame type 2. The body text is appended
  // after the sequence, separated by a space.
  return SchemaMessages::instance().encode(
      "StreamFrame", R"(session_id: "raw-bidi" type: )" + std::string(sequence == 1 ? "1" : "2") +
                         " sequence: " + std::to_string(sequence) + " " + body);
}

class RawCalls : public RawBridgeTest {
 protected:
  // Uploads through the client-stream call and gives the stored payload's URI.
  static std::string upload(const std::string& bytes) {
    nlohmann::json chunks = nlohmann::json::array();
    // Each encoded frame becomes one base64 string in the request_chunks_base64 array.
    for (const auto& frame : upload_frames(bytes)) chunks.push_back(b64(frame));
    auto answer = session_call(
        "quor_spindrel_client_stream_call_json",
        {{"path", "/quor.v1.PayloadTransfer/UploadPayload"}, {"request_chunks_base64", chunks}});
    EXPECT_TRUE(answer["ok"].get<bool>()) << answer;
    auto reply = decode("UploadPayloadResponse", answer["response_base64"]);
    EXPECT_EQ(field(*reply, "error"), "") << reply->DebugString();
    // Gives "" when the reply has no ref, and ASSERT_FALSE in the download test catches that case.
    return field(*reply, "ref.uri");
  }

  static std::string download_request(const std::string& uri) {
    // Already base64, so it can go straight into a request_base64 field.
    return b64(
        encode("DownloadPayloadRequest", R"(envelope { tenant_id: "acme" } uri: ")" + uri + "\""));
  }
};

TEST_F(RawCalls, UnaryCallByPathAnswersTheReplyBytes) {
  // The path is tried both with and without its leading slash, and the answer echoes each path
  // exactly as it was sent.
  for (const std::string path : {"/quor.v1.Observe/Health", "quor.v1.Observe/Health"}) {
    const std::string text = call_text("quor_spindrel_unary_call_json", session_,
                                       R"({"path":")" + path + R"(","request_base64":""})");
    auto answer = nlohmann::json::parse(text);
    // rfind(..., 0) is a prefix check on the raw text, so this also pins the key order: ok, then
    // path, then response_base64.
    ASSERT_EQ(text.rfind(R"({"ok":true,"path":")" + path + R"(","response_base64":")", 0), 0u)
        << text;
    const std::string reply_bytes = unb64(answer["response_base64"]);
    // response_bytes must equal the length of the decoded reply, not the length of its base64
    // text.
    EXPECT_EQ(answer["response_bytes"].get<std::size_t>(), reply_bytes.size());
    EXPECT_NE(field(*decode("HealthResponse", answer["response_base64"]), "status"), "");
  }
}

TEST_F(RawCalls, RefusalsOfTheUnaryCall) {
  // The runtime's status text ends with this suffix, so the expected errors must include it for
  // the exact match to hold.
  const std::string no_headers = R"(, details: [], metadata: MetadataMap { headers: {} })";
  const struct {
    nlohmann::json request;
    std::string error;
  } cases[] = {
      {{{"path", "/quor.v1.Observe/Health x"}, {"request_base64", ""}},
       "invalid grpc path: invalid uri character"},
      {{{"path", "/quor.v1.Observe/Health"}, {"request_base64", "ab!d"}},
       "invalid request_base64: Invalid symbol 33, offset 2."},
      {{{"path", "/quor.v1.Observe/Health"},
        {"request_base64", ""},
        {"metadata", {{"trace-bin", "a"}}}},
       R"(grpc unary call failed: status: InvalidArgument, message: "binary metadata key 'trace-bin' is not supported yet; use ASCII metadata keys")" +
           no_headers},
      {{{"path", "/quor.v1.Nowhere/Nothing"}, {"request_base64", ""}},
       R"(grpc unary call failed: status: Unimplemented, message: "")" + no_headers},
  };
  for (const auto& c : cases) {
    // failure() has only ok and error, so any extra key in a refusal also fails the comparison.
    EXPECT_EQ(session_call("quor_spindrel_unary_call_json", c.request), failure(c.error))
        << c.request;
  }
  // A failed call leaves the session usable.
  EXPECT_TRUE(session_call("quor_spindrel_unary_call_json",
                           {{"path", "/quor.v1.Observe/Health"}, {"request_base64", ""}})["ok"]
                  .get<bool>());
}

TEST_F(RawCalls, UploadThenDownloadByServerStream) {
  // 150000 bytes arrive as 3 download replies, as the chunk_count check below requires.
  const std::string bytes = payload(150000);
  const std::string uri = upload(bytes);
  ASSERT_FALSE(uri.empty());

  auto answer = session_call("quor_spindrel_server_stream_call_json",
                             {{"path", "/quor.v1.PayloadTransfer/DownloadPayload"},
                              {"request_base64", download_request(uri)}});
  ASSERT_TRUE(answer["ok"].get<bool>()) << answer;
  EXPECT_EQ(answer["chunk_count"], 3);
  EXPECT_EQ(answer["truncated"], false);
  std::string joined;
  for (const auto& chunk : answer["chunks_base64"]) {
    joined += field(*decode("DownloadPayloadResponse", chunk), "data");
  }
  EXPECT_EQ(joined, bytes);

  // One reply beyond the limit stops the call: the kept replies come back, marked truncated.
  for (std::uint64_t max : {2u, 3u}) {
    auto limited = session_call("quor_spindrel_server_stream_call_json",
                                {{"path", "/quor.v1.PayloadTransfer/DownloadPayload"},
                                 {"request_base64", download_request(uri)},
                                 {"max_chunks", max}});
    EXPECT_EQ(limited["chunk_count"], max) << limited;
    EXPECT_EQ(limited["chunks_base64"].size(), max);
    EXPECT_EQ(limited["truncated"], max < 3) << limited;
  }
}

TEST_F(RawCalls, StreamCallRefusalsAndTimeWindows) {
  const std::string watch = encode("WatchEventsRequest", R"(envelope { tenant_id: "quiet" })");
  const std::string no_headers = R"(, details: [], metadata: MetadataMap { headers: {} })";
  // 4097 empty chunks are one more than the default limit of 4096 that the error names.
  std::vector<std::string> too_many(4097, "");
  const struct {
    const char* fn;
    nlohmann::json request;
    std::string error;
  } cases[] = {
      {"quor_spindrel_server_stream_call_json",
       {{"path", "/quor.v1.Observe/WatchEvents"}, {"request_base64", ""}, {"max_chunks", 0}},
       "max_chunks must be > 0"},
      {"quor_spindrel_client_stream_call_json",
       {{"path", "/quor.v1.PayloadTransfer/UploadPayload"},
        {"request_chunks_base64", nlohmann::json::array()},
        {"max_request_chunks", 0}},
       "max_request_chunks must be > 0"},
      {"quor_spindrel_client_stream_call_json",
       {{"path", "/quor.v1.PayloadTransfer/UploadPayload"}, {"request_chunks_base64", too_many}},
       "request chunk count 4097 exceeds max_request_chunks 4096"},
      {"quor_spindrel_bidi_stream_call_json",
       {{"path", "/quor.v1.Stream/OpenStream"},
        {"request_chunks_base64", {"", "a"}},
        {"max_request_chunks", 0},
        {"max_response_chunks", 0}},
       "max_request_chunks must be > 0"},
      {"quor_spindrel_bidi_stream_call_json",
       {{"path", "/quor.v1.Stream/OpenStream"}, {"request_chunks_base64", {"", "a"}}},
       "invalid request_chunks_base64[1]: Invalid input length: 1"},
      // The watch sends its headers at once and then nothing: the receive window runs out.
      {"quor_spindrel_server_stream_call_json",
       {{"path", "/quor.v1.Observe/WatchEvents"},
        {"request_base64", b64(watch)},
        {"timeout_ms", 300}},
       R"(grpc server-stream call failed: status: DeadlineExceeded, message: "server-stream receive timeout")" +
           no_headers},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_call(c.fn, c.request), failure(c.error)) << c.fn << " " << c.request;
  }
}

TEST_F(RawCalls, BidiStreamCallCollectsTheRepliesToItsFixedRequests) {
  // One opening frame followed by data frames with sequences 2 and 3.
  nlohmann::json chunks = {
      b64(stream_frame(1, R"(open_body { envelope { tenant_id: "acme" } initial_credits: 5 )"
                          R"(target { node_id: "node-1" } })"))};
  for (std::uint64_t sequence : {2u, 3u}) {
    chunks.push_back(b64(stream_frame(sequence, R"(data_body { payload: "x" })")));
  }
  auto answer =
      session_call("quor_spindrel_bidi_stream_call_json",
                   {{"path", "/quor.v1.Stream/OpenStream"}, {"request_chunks_base64", chunks}});
  ASSERT_TRUE(answer["ok"].get<bool>()) << answer;
  // Two replies come back for the three frames: one acknowledgement for each data frame.
  ASSERT_EQ(answer["chunk_count"], 2);
  for (std::size_t i = 0; i < 2; ++i) {
    auto reply = decode("StreamFrame", answer["chunks_base64"][i]);
    EXPECT_EQ(field(*reply, "type"), "4");  // ACK
    // The first reply acknowledges through "2" and the second through "3".
    EXPECT_EQ(field(*reply, "ack_body.acked_through_sequence"), std::to_string(i + 2));
  }
  auto limited =
      session_call("quor_spindrel_bidi_stream_call_json", {{"path", "/quor.v1.Stream/OpenStream"},
                                                           {"request_chunks_base64", chunks},
                                                           {"max_response_chunks", 1}});
  EXPECT_EQ(limited["chunk_count"], 1) << limited;
  EXPECT_EQ(limited["truncated"], true);
}

TEST_F(RawCalls, InvokeProtocolFindsTheEntryAndLabelsTheAnswer) {
  // The path is trimmed of its spaces and takes precedence over service and rpc. The Voice/GetCall
  // pair is ignored, and the answer is labelled as Observe/Health.
  const std::string text = call_text("quor_spindrel_invoke_protocol_json", session_,
                                     R"({"path":"  /quor.v1.Observe/Health ","service":"Voice",)"
                                     R"("rpc":"GetCall","request_chunks_base64":["AA=="]})");
  auto answer = nlohmann::json::parse(text);
  ASSERT_TRUE(answer["ok"].get<bool>()) << text;
  // The expected text shows the answer's keys in alphabetical order: ok, path, proto,
  // response_base64, and later rpc, service, shape.
  EXPECT_EQ(text.find(R"({"ok":true,"path":"/quor.v1.Observe/Health","proto":"observe.proto",)"
                      R"("response_base64":)"),
            0u)
      << text;
  EXPECT_NE(text.find(R"(,"rpc":"Health","service":"Observe","shape":"unary"})"), std::string::npos)
      << text;

  nlohmann::json frames = nlohmann::json::array();
  for (const auto& frame : upload_frames(payload(10))) frames.push_back(b64(frame));
  auto by_name =
      session_call("quor_spindrel_invoke_protocol_json", {{"service", "PayloadTransfer"},
                                                          {"rpc", "UploadPayload"},
                                                          {"request_chunks_base64", frames}});
  ASSERT_TRUE(by_name["ok"].get<bool>()) << by_name;
  EXPECT_EQ(by_name["shape"], "client_stream");
  EXPECT_EQ(by_name["path"], "/quor.v1.PayloadTransfer/UploadPayload");
  EXPECT_NE(field(*decode("UploadPayloadResponse", by_name["response_base64"]), "ref.uri"), "");

  const struct {
    nlohmann::json request;
    std::string error;
  } cases[] = {
      {{{"path", "quor.v1.Voice/GetCall"}},
       "protocol path not found in catalog: quor.v1.Voice/GetCall"},
      {{{"rpc", "Failover"}}, "service or path is required"},
      {{{"path", " "}, {"service", "Admin"}}, "rpc or path is required"},
      {{{"service", "admin"}, {"rpc", "Failover"}},
       "protocol rpc not found in catalog: admin.Failover"},
      {{{"service", "Voice"}, {"rpc", "ListCalls"}},
       "protocol rpc not found in catalog: Voice.ListCalls"},
      {{{"service", "Observe"}, {"rpc", "WatchEvents"}, {"max_chunks", 0}},
       "max_chunks must be > 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_call("quor_spindrel_invoke_protocol_json", c.request), failure(c.error))
        << c.request;
  }
  // The unknown handle is refused before the request is looked at, even though service "Nope"
  // would not be found either.
  EXPECT_EQ(call("quor_spindrel_invoke_protocol_json", 987654, {{"service", "Nope"}}),
            failure("spindrel session handle not found: 987654"));
}

}  // namespace
}  // namespace quor::testing
