#pragma once
// A runtime state with a settable clock, frame builders, and a way to run one OpenStream channel
// in-process from a script of client frames: the replies it wrote and the session it left.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quor/v1/stream.pb.h"
#include "runtime/sync/broadcast.h"
#include "services/stream/stream.h"
#include "services/stream/stream_state.h"
#include "support/coro.h"
#include "support/envelopes.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"
#include "support/watches.h"

namespace quor::testing {

using Frame = v1::StreamFrame;
using Kind = v1::StreamFrameKind;

inline Frame frame(Kind kind, std::uint64_t sequence, const std::string& session_id = "s1") {
  Frame f;
  f.set_session_id(session_id);
  f.set_type(kind);
  f.set_sequence(sequence);
  return f;
}

inline Frame open_frame(std::int32_t credits, const std::string& tenant = "acme",
                        std::uint64_t sequence = 1, const std::string& session_id = "s1") {
  Frame f = frame(Kind::OPEN, sequence, session_id);
  v1::StreamOpenBody& body = *f.mutable_open_body();
  *body.mutable_envelope() = envelope(tenant);
  body.set_initial_credits(credits);
  body.mutable_target()->set_node_id("node-1");
  body.set_function_name("ingest");
  body.set_resume_token("token-1");
  return f;
}

inline Frame data_frame(std::uint64_t sequence, std::string payload) {
  Frame f = frame(Kind::DATA, sequence);
  f.mutable_data_body()->set_payload(std::move(payload));
  return f;
}

inline Frame credit_frame(std::uint64_t sequence, std::int32_t credits) {
  Frame f = frame(Kind::CREDIT, sequence);
  f.mutable_credit_body()->set_additional_credits(credits);
  return f;
}

inline Frame checkpoint_frame(std::uint64_t sequence, std::string data, std::int64_t at) {
  Frame f = frame(Kind::CHECKPOINT, sequence);
  f.mutable_checkpoint_body()->set_checkpoint_data(std::move(data));
  f.mutable_checkpoint_body()->set_timestamp_unix_ms(at);
  return f;
}

// Gives the script's frames in order, then the end of the client's side. `before(i)` runs before
// frame i is handed out (and with the script's size before the end): the place to act from
// outside the channel while it is open.
class ScriptSource final : public runtime::RequestSource<Frame> {
 public:
  explicit ScriptSource(std::vector<Frame> frames) : frames_(std::move(frames)) {}
  asio::awaitable<Item> read() override {
    if (before) co_await before(next_);
    if (next_ >= frames_.size()) co_return End{};
    co_return frames_[next_++];
  }
  // How many frames the channel read.
  std::size_t taken() const { return next_; }
  std::function<asio::awaitable<void>(std::size_t)> before;

 private:
  std::vector<Frame> frames_;
  std::size_t next_ = 0;
};

struct StreamFixture : StateFixture {
  explicit StreamFixture(runtime::RuntimeConfig config = {}) : StateFixture(std::move(config)) {}

  runtime::stream::StreamState& streams() { return *state().stream; }

  std::optional<runtime::StreamSession> session(const std::string& id = "s1") {
    return streams().streams.get(id);
  }

  // Runs one channel to its end; its replies.
  std::vector<Frame> run(ScriptSource& source) {
    CollectingSink<Frame> sink;
    auto channel = [&]() -> asio::awaitable<runtime::Status> {
      runtime::OperationContext call;
      co_return co_await runtime::stream::handle_open_stream(ctx, source, call, sink);
    };
    const runtime::Status status = run_coro(channel(), 1);
    EXPECT_TRUE(status.ok()) << status.message;
    return std::move(sink.items);
  }

  std::vector<Frame> run(std::vector<Frame> frames) {
    ScriptSource source(std::move(frames));
    return run(source);
  }

  v1::CancelStreamResponse cancel(const std::string& id, const std::string& reason = "",
                                  const std::string& tenant = "acme") {
    v1::CancelStreamRequest r = with_envelope(v1::CancelStreamRequest{}, tenant);
    r.set_session_id(id);
    r.set_reason(reason);
    return call_unary(ctx, runtime::stream::handle_cancel_stream, std::move(r));
  }

  v1::GrantCreditResponse grant(const std::string& id, std::int32_t credits,
                                const std::string& tenant = "acme") {
    v1::GrantCreditRequest r = with_envelope(v1::GrantCreditRequest{}, tenant);
    r.set_session_id(id);
    r.set_additional_credits(credits);
    return call_unary(ctx, runtime::stream::handle_grant_credit, std::move(r));
  }
};

}  // namespace quor::testing
