/*
 * Turns the four one-shot raw call shapes into JSON answers. Each public call checks the path,
 * decodes its base64 request or requests, and applies the chunk limits and time limit. It then
 * runs the call through run_gated, which holds the session gate, runs the readiness and metadata
 * checks, and makes the call. Unary calls go straight to run_unary_call; the other three build a
 * CallPlan for run_collecting_call. A success becomes a JSON answer from single_answer or
 * chunks_answer, and a failure becomes prefixed text.
 */
#include "raw/raw_calls.h"

#include <utility>

#include "common/base64.h"
#include "common/raw_call_args.h"
#include "common/result_envelope.h"
#include "common/session_registry.h"
#include "raw/raw_call.h"
#include "raw/raw_frame.h"
#include "raw/unary_call.h"
#include "records/record.h"

namespace quor::bridge::raw {
namespace {

using Answer = Expected<nlohmann::json>;

// The text handed to run_unary_call with its time limit; the other shapes name their timeout texts
// where they build their plans.
const std::string kUnaryTimeoutText = "unary call timeout";

// What the four calls share once their inputs are checked: the gate, readiness, metadata and
// the call itself, which `run(headers)` makes. A failure status comes back as `prefix` + its text.
template <class Run>
Answer run_gated(const BridgeSession& session, const std::map<std::string, std::string>& metadata,
                 std::string_view prefix, Collected& out, Run&& run) {
  // The gate stays held through the readiness wait and the whole call, so a second call on the
  // same session waits here until this one has finished.
  auto gate = session.gate->lock();
  if (!gate) return Answer::failure(kGatePoisoned);
  std::map<std::string, std::string> headers;
  // prepare_call fills `headers` from the metadata; a refusal comes back with the call's prefix,
  // for example "grpc unary call failed: " followed by the status text.
  if (auto refused = prepare_call(*session.channel, metadata, headers)) {
    return Answer::failure(std::string(prefix) + refused->text());
  }
  // The result is stored in `out` before the failure check, so on success the caller reads the
  // replies from `out` rather than from the returned value.
  out = run(std::move(headers));
  if (out.failure) return Answer::failure(std::string(prefix) + out.failure->text());
  // The empty object only marks success; every caller builds its own answer from `out`.
  return nlohmann::json::object();
}

// The same around a call that may carry many messages each way.
Answer run_gated(const BridgeSession& session, CallPlan plan,
                 const std::map<std::string, std::string>& metadata, bool single,
                 std::uint64_t max_replies, std::string_view prefix, Collected& out) {
  // The lambda captures `plan` by reference and moves it into the call, so this overload can run
  // the call only once.
  return run_gated(session, metadata, prefix, out, [&](std::map<std::string, std::string> headers) {
    plan.headers = std::move(headers);
    return run_collecting_call(session.channel, std::move(plan), single, max_replies);
  });
}

// response_bytes is the size of the raw reply, not of its base64 text: a 3-byte reply gives 4
// base64 characters and response_bytes 3.
nlohmann::json single_answer(const std::string& path, const std::string& reply) {
  return with_ok_true({{"path", path},
                       {"response_base64", encode_base64_standard(reply)},
                       {"response_bytes", reply.size()}});
}

// Chunks keep the order in which the replies arrived; chunk_count is the number of replies kept,
// and truncated is true when one more reply arrived beyond the limit.
nlohmann::json chunks_answer(const std::string& path, const Collected& collected) {
  nlohmann::json chunks = nlohmann::json::array();
  for (const auto& reply : collected.replies) chunks.push_back(encode_base64_standard(reply));
  return with_ok_true({{"chunk_count", collected.replies.size()},
                       {"chunks_base64", std::move(chunks)},
                       {"path", path},
                       {"truncated", collected.truncated}});
}

// Only the first window is set and reply_window_text stays empty, so this one limit covers the
// whole call.
CallPlan whole_call_plan(std::string path, std::vector<std::string> requests, std::uint64_t ms,
                         std::string timeout_text) {
  CallPlan plan;
  plan.path = std::move(path);
  plan.requests = std::move(requests);
  plan.first_window = time_limit_from_ms(ms);
  plan.first_window_text = std::move(timeout_text);
  return plan;
}

// The same milliseconds serve as the setup limit and as each reply's limit. With 30000, setup may
// take 30 s and each reply gets a fresh 30 s, so a whole call can run longer than 30 s.
CallPlan windowed_plan(std::string path, std::vector<std::string> requests, std::uint64_t ms,
                       std::string setup_text, std::string receive_text) {
  CallPlan plan = whole_call_plan(std::move(path), std::move(requests), ms, std::move(setup_text));
  // This copies the limit already converted by whole_call_plan rather than converting the
  // milliseconds again.
  plan.reply_window = plan.first_window;
  plan.reply_window_text = std::move(receive_text);
  return plan;
}

}  // namespace

// A missing path or request_base64 becomes an empty string, which normalize_grpc_path and the
// base64 decoder then judge. The optional fields stay absent so that the defaults are applied
// later.
RawCallArgs raw_call_args(const records::Record& request) {
  return RawCallArgs{request.text("path").value_or(""), request.text("request_base64").value_or(""),
                     request.text_map("metadata"), request.unsigned_int("timeout_ms"),
                     request.unsigned_int("max_chunks")};
}

RawStreamCallArgs raw_stream_call_args(const records::Record& request) {
  RawStreamCallArgs args;
  args.path = request.text("path").value_or("");
  args.request_chunks_base64 =
      request.text_list("request_chunks_base64").value_or(std::vector<std::string>{});
  args.metadata = request.text_map("metadata");
  args.timeout_ms = request.unsigned_int("timeout_ms");
  args.max_request_chunks = request.unsigned_int("max_request_chunks");
  // Only records of the bidirectional request kind fill max_response_chunks. For other kinds it
  // stays absent, and chunk_limit would give 4096.
  if (request.spec().name == std::string_view("RawBidiStreamCallRequest")) {
    args.max_response_chunks = request.unsigned_int("max_response_chunks");
  }
  return args;
}

// A unary call uses no CallPlan and no chunk limit; run_unary_call receives the decoded bytes and
// the time limit directly.
Answer raw_unary_call(const BridgeSession& session, RawCallArgs args) {
  auto path = normalize_grpc_path(args.path);
  if (!path.ok()) return Answer::failure(std::move(path.error()));
  auto bytes = decode_base64_standard(args.request_base64);
  if (!bytes.ok()) return Answer::failure("invalid request_base64: " + bytes.error());
  const auto metadata = args.metadata.value_or(std::map<std::string, std::string>{});
  // An absent timeout becomes 30000 ms and a zero timeout becomes 1 ms.
  const TimeLimit limit = time_limit_from_ms(effective_timeout_ms(args.timeout_ms));
  Collected collected;
  auto done = run_gated(session, metadata, "grpc unary call failed: ", collected,
                        [&](const std::map<std::string, std::string>& headers) {
                          return run_unary_call(session.channel, path.value(), headers,
                                                bytes.value(), limit, kUnaryTimeoutText);
                        });
  if (!done.ok()) return done;
  // The answer echoes the path as the caller gave it, not its normalized form.
  return single_answer(args.path, collected.replies.front());
}

Answer raw_client_stream_call(const BridgeSession& session, RawStreamCallArgs args) {
  auto path = normalize_grpc_path(args.path);
  if (!path.ok()) return Answer::failure(std::move(path.error()));
  // The request limit is checked before decoding so that decode_request_chunks can refuse a list
  // longer than the limit; with no limit given, the cap is 4096.
  auto max_requests = chunk_limit(args.max_request_chunks, "max_request_chunks");
  if (!max_requests.ok()) return Answer::failure(std::move(max_requests.error()));
  auto requests = decode_request_chunks(args.request_chunks_base64, max_requests.value());
  if (!requests.ok()) return Answer::failure(std::move(requests.error()));
  const auto metadata = args.metadata.value_or(std::map<std::string, std::string>{});
  auto plan = whole_call_plan(std::move(path.value()), std::move(requests.value()),
                              effective_timeout_ms(args.timeout_ms), "client-stream call timeout");
  Collected collected;
  // With single set to true and a limit of 1, the call keeps its one reply.
  auto done = run_gated(session, std::move(plan), metadata, true, 1,
                        "grpc client-stream call failed: ", collected);
  if (!done.ok()) return done;
  return single_answer(args.path, collected.replies.front());
}

// This shape sends one request and keeps at most max_chunks replies, 4096 when max_chunks is
// absent.
Answer raw_server_stream_call(const BridgeSession& session, RawCallArgs args) {
  auto path = normalize_grpc_path(args.path);
  if (!path.ok()) return Answer::failure(std::move(path.error()));
  auto bytes = decode_base64_standard(args.request_base64);
  if (!bytes.ok()) return Answer::failure("invalid request_base64: " + bytes.error());
  const auto metadata = args.metadata.value_or(std::map<std::string, std::string>{});
  auto max_chunks = chunk_limit(args.max_chunks, "max_chunks");
  if (!max_chunks.ok()) return Answer::failure(std::move(max_chunks.error()));
  auto plan = windowed_plan(std::move(path.value()), {std::move(bytes.value())},
                            effective_timeout_ms(args.timeout_ms), "server-stream setup timeout",
                            "server-stream receive timeout");
  Collected collected;
  // With max_chunks set to 2 and a server that sends three replies, two are kept and the call
  // stops with truncated set to true.
  auto done = run_gated(session, std::move(plan), metadata, false, max_chunks.value(),
                        "grpc server-stream call failed: ", collected);
  if (!done.ok()) return done;
  return chunks_answer(args.path, collected);
}

Answer raw_bidi_stream_call(const BridgeSession& session, RawStreamCallArgs args) {
  auto path = normalize_grpc_path(args.path);
  if (!path.ok()) return Answer::failure(std::move(path.error()));
  auto max_requests = chunk_limit(args.max_request_chunks, "max_request_chunks");
  if (!max_requests.ok()) return Answer::failure(std::move(max_requests.error()));
  // Both limits are checked before anything is decoded, so a zero limit fails even when no chunks
  // are given.
  auto max_responses = chunk_limit(args.max_response_chunks, "max_response_chunks");
  if (!max_responses.ok()) return Answer::failure(std::move(max_responses.error()));
  auto requests = decode_request_chunks(args.request_chunks_base64, max_requests.value());
  if (!requests.ok()) return Answer::failure(std::move(requests.error()));
  const auto metadata = args.metadata.value_or(std::map<std::string, std::string>{});
  auto plan = windowed_plan(std::move(path.value()), std::move(requests.value()),
                            effective_timeout_ms(args.timeout_ms), "bidi-stream setup timeout",
                            "bidi-stream receive timeout");
  Collected collected;
  auto done = run_gated(session, std::move(plan), metadata, false, max_responses.value(),
                        "grpc bidi-stream call failed: ", collected);
  if (!done.ok()) return done;
  return chunks_answer(args.path, collected);
}

}  // namespace quor::bridge::raw
