// Stream handles through the loaded bridge against the real runtime: a server stream read item
// by item (with back-pressure on a one-item buffer), the per-reply and read time limits, a
// bidirectional handle fed message by message and closed, and the handle refusals.
#include <string>
#include <thread>
#include <vector>

#include "raw_bridge_fixture.h"

namespace quor::testing {
namespace {

class StreamHandles : public RawBridgeTest {
 protected:
  // Reads one item from a stream handle. The request is passed as raw JSON text, by default an
  // empty object, and the answer text is parsed before it is returned.
  static nlohmann::json next(std::uint64_t handle, const std::string& request = R"({})") {
    return nlohmann::json::parse(call_text("quor_spindrel_stream_next_json", handle, request));
  }
  static nlohmann::json send(std::uint64_t handle, const nlohmann::json& request) {
    return call("quor_spindrel_bidi_stream_send_json", handle, request);
  }
  // Close takes only the handle, so it goes straight to the symbol instead of the
  // session-and-request call path.
  static nlohmann::json close(std::uint64_t handle) {
    return json_of(symbol<HandleFn>("quor_spindrel_stream_close_json")(handle));
  }
  // Every open must report ok and echo the path exactly as it was sent. A missing stream_handle
  // comes back as 0, which the callers' ASSERT_NE checks catch.
  static std::uint64_t open(const char* fn, const nlohmann::json& request) {
    auto answer = session_call(fn, request);
    EXPECT_TRUE(answer["ok"].get<bool>()) << answer;
    EXPECT_EQ(answer["path"], request["path"]);
    return answer.value("stream_handle", std::uint64_t{0});
  }

  // A watch on tenant "quiet", where the tests expect no events, so reads on it either wait or
  // time out.
  static std::string watch_request() {
    return b64(encode("WatchEventsRequest", R"(envelope { tenant_id: "quiet" })"));
  }

  // Uploads the bytes as a three-chunk client stream (init, data, final) and returns the stored
  // reference's uri. The bytes are spliced into a text-format string literal, so they must contain
  // no quote or backslash.
  static std::string stored_payload_uri(const std::string& bytes) {
    auto answer = session_call(
        "quor_spindrel_client_stream_call_json",
        {{"path", "/quor.v1.PayloadTransfer/UploadPayload"},
         {"request_chunks_base64",
          {b64(encode("UploadPayloadRequest", R"(init_body { envelope { tenant_id: "acme" } })")),
           b64(encode("UploadPayloadRequest", R"(data_body { data: ")" + bytes + "\" }")),
           b64(encode("UploadPayloadRequest", "final_body {}"))}}});
    return field(*decode("UploadPayloadResponse", answer["response_base64"]), "ref.uri");
  }
};

TEST_F(StreamHandles, ServerStreamIsReadItemByItemThenEnds) {
  // 200000 bytes of 'q'. The loop below expects them to arrive as exactly four data items,
  // followed by the end of the stream.
  const std::string bytes(200000, 'q');
  const std::string download =
      encode("DownloadPayloadRequest",
             R"(envelope { tenant_id: "acme" } uri: ")" + stored_payload_uri(bytes) + "\"");
  // A one-item buffer: the pump waits for the reader after each reply, and a reader that is
  // slower than the per-reply limit does not make the stream time out.
  const auto handle = open("quor_spindrel_server_stream_open_json",
                           {{"path", "quor.v1.PayloadTransfer/DownloadPayload"},
                            {"request_base64", b64(download)},
                            {"chunk_buffer_size", 0},
                            {"chunk_timeout_ms", 500}});
  ASSERT_NE(handle, 0u);
  std::string joined;
  for (int i = 0; i < 4; ++i) {
    // Each 700 ms pause is longer than the 500 ms per-reply limit. The stream still must not time
    // out, because the time the pump spends waiting on the full buffer does not count against that
    // limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const std::string text = call_text("quor_spindrel_stream_next_json", handle, "{}");
    auto item = nlohmann::json::parse(text);
    // Checks the raw text rather than the parsed object, because it requires chunk_base64 to be
    // the first key of the answer.
    ASSERT_EQ(text.rfind(R"({"chunk_base64":")", 0), 0u) << text;
    EXPECT_EQ(item["done"], false);
    EXPECT_EQ(item["chunk_bytes"], unb64(item["chunk_base64"]).size());
    joined += field(*decode("DownloadPayloadResponse", item["chunk_base64"]), "data");
  }
  EXPECT_EQ(joined, bytes);
  // The end is reported once. After it the handle is gone, so the next read reports that it is not
  // found.
  EXPECT_EQ(next(handle), nlohmann::json({{"ok", true}, {"done", true}}));
  EXPECT_EQ(next(handle), failure("stream handle not found: " + std::to_string(handle)));
}

TEST_F(StreamHandles, WaitsAndLimitsOfAQuietStream) {
  const auto quiet =
      open("quor_spindrel_server_stream_open_json", {{"path", "/quor.v1.Observe/WatchEvents"},
                                                     {"request_base64", watch_request()},
                                                     {"chunk_timeout_ms", 60000}});
  // A timeout_ms of 0 is a bare poll. With nothing ready, it answers timeout as a success and the
  // handle stays open.
  EXPECT_EQ(next(quiet, R"({"timeout_ms":0})"),
            nlohmann::json({{"ok", true}, {"done", false}, {"timeout", true}}));
  // Closing while another thread waits ends that wait with the end of the stream.
  std::thread reader([&] { EXPECT_EQ(next(quiet)["done"], true); });
  // Gives the reader thread time to block in its read before the close.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(close(quiet), nlohmann::json({{"ok", true}, {"removed", true}}));
  reader.join();
  // A second close of the same handle still succeeds, but reports that nothing was removed.
  EXPECT_EQ(close(quiet), nlohmann::json({{"ok", true}, {"removed", false}}));

  const auto timed =
      open("quor_spindrel_server_stream_open_json", {{"path", "/quor.v1.Observe/WatchEvents"},
                                                     {"request_base64", watch_request()},
                                                     {"chunk_timeout_ms", 100}});
  // With no timeout_ms on the read, the 100 ms per-reply limit applies. Hitting it is an error and
  // drops the handle, as the next line shows.
  EXPECT_EQ(next(timed), failure("stream chunk receive timeout"));
  EXPECT_EQ(next(timed), failure("stream handle not found: " + std::to_string(timed)));
}

TEST_F(StreamHandles, BidiHandleIsFedMessageByMessage) {
  const std::string open_frame = encode(
      "StreamFrame",
      R"(session_id: "handle-bidi" type: 1 sequence: 1 open_body { )"
      R"(envelope { tenant_id: "acme" } initial_credits: 10 target { node_id: "node-1" } })");
  const auto handle =
      open("quor_spindrel_bidi_stream_open_json",
           {{"path", "/quor.v1.Stream/OpenStream"}, {"request_base64", b64(open_frame)}});
  ASSERT_NE(handle, 0u);
  // The open frame took one of the 4096 request chunks. Frame 2 leaves 4096 - 2 = 4094 and frame 3
  // leaves 4093, which is where 4096 - sequence comes from.
  for (std::uint64_t sequence : {2u, 3u}) {
    const std::string data =
        encode("StreamFrame", R"(session_id: "handle-bidi" type: 2 sequence: )" +
                                  std::to_string(sequence) + R"( data_body { payload: "abc" })");
    EXPECT_EQ(send(handle, {{"chunk_base64", b64(data)}}),
              nlohmann::json(
                  {{"ok", true}, {"sent", true}, {"remaining_request_chunks", 4096 - sequence}}));
    auto item = next(handle, R"({"timeout_ms":5000})");
    auto reply = decode("StreamFrame", item["chunk_base64"]);
    EXPECT_EQ(field(*reply, "type"), "4") << item;  // ACK
    EXPECT_EQ(field(*reply, "ack_body.acked_through_sequence"), std::to_string(sequence));
  }
  // A bad chunk is refused without ending the stream, so the sends below still find the handle.
  EXPECT_EQ(send(handle, {{"chunk_base64", "!!!!"}}),
            failure("invalid chunk_base64: Invalid symbol 33, offset 0."));
  EXPECT_EQ(send(handle, {{"done", false}}),
            failure("chunk_base64 is required when done is false"));
  // When done is true, the chunk that comes with it is not sent. Only the request side is closed,
  // and this first done reports that it closed it.
  EXPECT_EQ(send(handle, {{"done", true}, {"chunk_base64", "AA=="}}),
            nlohmann::json(
                {{"ok", true}, {"sent", false}, {"done", true}, {"request_stream_closed", true}}));
  // The request side is already closed, so a repeated done reports request_stream_closed false.
  EXPECT_EQ(send(handle, {{"done", true}}),
            nlohmann::json(
                {{"ok", true}, {"sent", false}, {"done", true}, {"request_stream_closed", false}}));
  // Closing the request side drops the sender, so a later data send is refused instead of being
  // queued.
  EXPECT_EQ(send(handle, {{"chunk_base64", "AA=="}}),
            failure("stream handle is not a bidi stream (no sender)"));
  // The request side is closed, so the runtime ends the call and the handle reports the end.
  EXPECT_EQ(next(handle, R"({"timeout_ms":5000})"), nlohmann::json({{"ok", true}, {"done", true}}));
  EXPECT_EQ(send(handle, {{"done", true}}),
            failure("stream handle not found: " + std::to_string(handle)));
}

TEST_F(StreamHandles, SendAfterTheCallEndedReportsTheClosedRequestSide) {
  const std::string open_frame =
      encode("StreamFrame",
             R"(session_id: "ended-bidi" type: 1 sequence: 1 open_body { )"
             R"(envelope { tenant_id: "acme" } initial_credits: 10 target { node_id: "n" } })");
  const auto handle =
      open("quor_spindrel_bidi_stream_open_json",
           {{"path", "/quor.v1.Stream/OpenStream"}, {"request_base64", b64(open_frame)}});
  // A CANCEL frame in band: the runtime answers DONE and ends the call.
  const std::string cancel = encode(
      "StreamFrame", R"(session_id: "ended-bidi" type: 5 sequence: 2 cancel_body { reason: "x" })");
  // The open frame and the cancel frame are two of the 4096 chunks, which leaves 4094.
  EXPECT_EQ(send(handle, {{"chunk_base64", b64(cancel)}}),
            nlohmann::json({{"ok", true}, {"sent", true}, {"remaining_request_chunks", 4094}}));
  auto item = next(handle, R"({"timeout_ms":5000})");
  EXPECT_EQ(field(*decode("StreamFrame", item["chunk_base64"]), "type"), "7") << item;  // DONE
  // Leaves time for the runtime to end the call, so that the request side is closed by the runtime
  // rather than by a done.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string data = encode("StreamFrame", R"(session_id: "ended-bidi" type: 2 sequence: 3)");
  // A send after the runtime ended the call is still ok. It reports the closed request side with
  // no done key, and sends nothing.
  EXPECT_EQ(send(handle, {{"chunk_base64", b64(data)}}),
            nlohmann::json({{"ok", true}, {"sent", false}, {"request_stream_closed", true}}));
  // The handle still reports the end, even though the request side was refused above.
  EXPECT_EQ(next(handle), nlohmann::json({{"ok", true}, {"done", true}}));
}

// An open that waits for the gate behind a running call while its session is closed finds the
// session gone once it passes: it answers that the session is not found and opens nothing.
TEST_F(StreamHandles, AnOpenQueuedBehindACallOfAClosedSessionOpensNothing) {
  const std::string open_frame =
      encode("StreamFrame",
             R"(session_id: "late-bidi" type: 1 sequence: 1 open_body { )"
             R"(envelope { tenant_id: "acme" } initial_credits: 10 target { node_id: "n" } })");
  // Both kinds of open, server stream and bidi, go through the same race.
  const struct {
    const char* fn;
    nlohmann::json request;
  } opens[] = {
      {"quor_spindrel_server_stream_open_json",
       {{"path", "/quor.v1.Observe/WatchEvents"}, {"request_base64", watch_request()}}},
      {"quor_spindrel_bidi_stream_open_json",
       {{"path", "/quor.v1.Stream/OpenStream"}, {"request_base64", b64(open_frame)}}},
  };
  for (const auto& o : opens) {
    // Each round needs a fresh session, because the round closes the one it uses.
    const std::uint64_t session = open_session();
    // Holds the session's gate for a second and a half.
    std::thread holder([&] {
      // The quiet watch sends nothing, so this call lasts until its 1500 ms timeout, and all that
      // time it holds the gate.
      call("quor_spindrel_server_stream_call_json", session,
           {{"path", "/quor.v1.Observe/WatchEvents"},
            {"request_base64", watch_request()},
            {"timeout_ms", 1500}});
    });
    // Lets the holder take the gate before the open is queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    nlohmann::json opened;
    std::thread opener([&] { opened = call(o.fn, session, o.request); });
    // Lets the opener start waiting on the gate before the session is closed beneath it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The close does not wait for the gate: it removes the session while both calls are still in
    // flight.
    EXPECT_EQ(close_handle("quor_spindrel_client_close_json", session),
              nlohmann::json({{"ok", true}, {"removed", true}}));
    opener.join();
    holder.join();
    EXPECT_EQ(opened, failure("spindrel session handle not found: " + std::to_string(session)))
        << o.fn;
    // If a handle was opened anyway, it is closed here so that it does not outlive the test.
    if (opened.contains("stream_handle")) close(opened["stream_handle"]);
  }
}

TEST_F(StreamHandles, RefusedOpensTakeNoHandle) {
  // 4096 extra chunks plus the empty request_base64 make 4097 initial chunks, one more than the
  // limit of 4096.
  std::vector<std::string> many(4096, "");
  // The fixed tail of the gRPC status text when the status carries no details and no headers.
  const std::string no_headers = R"(, details: [], metadata: MetadataMap { headers: {} })";
  const struct {
    const char* fn;
    nlohmann::json request;
    std::string error;
  } cases[] = {
      {"quor_spindrel_bidi_stream_open_json",
       {{"path", "/quor.v1.Stream/OpenStream"},
        {"request_base64", ""},
        {"request_chunks_base64", many}},
       "initial bidi request chunk count 4097 exceeds max_request_chunks 4096"},
      {"quor_spindrel_bidi_stream_open_json",
       {{"path", "/quor.v1.Stream/OpenStream"},
        {"request_base64", ""},
        {"request_chunks_base64", {"", "", "=="}}},
       "invalid request_chunks_base64[2]: Invalid symbol 61, offset 0."},
      {"quor_spindrel_server_stream_open_json",
       {{"path", "/quor.v1.Observe/WatchEvents"}, {"request_base64", "A"}},
       "invalid request_base64: Invalid input length: 1"},
      {"quor_spindrel_server_stream_open_json",
       {{"path", "/quor.v1.Nowhere/Nothing"}, {"request_base64", ""}},
       R"(grpc server-stream open failed: status: Unimplemented, message: "")" + no_headers},
      {"quor_spindrel_bidi_stream_open_json",
       {{"path", "/quor.v1.Stream/OpenStream"}, {"metadata", {{"Bad Key", "v"}}}},
       R"(grpc bidi-stream open failed: status: InvalidArgument, message: "invalid metadata key 'Bad Key': invalid gRPC metadata key name")" +
           no_headers},
  };
  const auto before =
      open("quor_spindrel_server_stream_open_json",
           {{"path", "/quor.v1.Observe/WatchEvents"}, {"request_base64", watch_request()}});
  for (const auto& c : cases) {
    // The request dump is cut to 200 characters, because the 4096-chunk case would flood the
    // failure message.
    EXPECT_EQ(session_call(c.fn, c.request), failure(c.error)) << c.request.dump().substr(0, 200);
  }
  const auto after =
      open("quor_spindrel_server_stream_open_json",
           {{"path", "/quor.v1.Observe/WatchEvents"}, {"request_base64", watch_request()}});
  // The handle after the refusals must be the next number after the one opened before them. This
  // shows that none of the five refused opens used up a handle number.
  EXPECT_EQ(after, before + 1);
  close(before);
  close(after);
}

}  // namespace
}  // namespace quor::testing
