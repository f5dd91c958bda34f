// InvokeServerStream in-process with real children: the statuses of its admission stages in
// their order, the items of a stream, the execution's own refusal, the circuit breaker asked
// once, and payloads sealed item by item.

#include "services/invocation/server_stream_invoke.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "invocation/invocation_paths_fixture.h"
#include "runtime/security/payload_crypto.h"
#include "services/admission/rate_limiter.h"
#include "services/identity/identity_state.h"
#include "services/identity/session_keys.h"
#include "support/envelopes.h"
#include "support/watches.h"

namespace quor::testing {
namespace {

using Item = v1::InvokeServerStreamResponse;
using runtime::invocation::handle_invoke_server_stream;

// Runs the handler with a fresh OperationContext, writing each streamed item into the sink and
// returning the final status.
asio::awaitable<runtime::Status> open_stream(const runtime::RuntimeContext& ctx,
                                             v1::InvokeServerStreamRequest request,
                                             CollectingSink<Item>& sink) {
  runtime::OperationContext call;
  co_return co_await handle_invoke_server_stream(ctx, std::move(request), call, sink);
}

// Builds a stream request for tenant acme under the given principal, with request req-1 and
// function run. Using distinct principals keeps each caller in its own rate window.
v1::InvokeServerStreamRequest stream_request(const std::string& ability,
                                             const std::string& principal = "p") {
  v1::InvokeServerStreamRequest r;
  *r.mutable_envelope() = envelope("acme", principal);
  r.mutable_envelope()->set_request_id("req-1");
  r.mutable_target()->set_ability_name(ability);
  r.set_function_name("run");
  return r;
}

// Adds helpers over InvocationPathTest that drive the stream coroutine with run() and collect what
// it writes.
class ServerStreamTest : public InvocationPathTest {
 protected:
  explicit ServerStreamTest(runtime::RuntimeConfig config = {})
      : InvocationPathTest(std::move(config)) {}

  runtime::Status stream(v1::InvokeServerStreamRequest request, CollectingSink<Item>& sink) {
    return run(open_stream(ctx(), std::move(request), sink));
  }

  // Expects the whole stream to succeed and returns every item written, the terminal one included.
  std::vector<Item> items_of(v1::InvokeServerStreamRequest request) {
    CollectingSink<Item> sink;
    const runtime::Status status = stream(std::move(request), sink);
    EXPECT_TRUE(status.ok()) << status.message;
    return sink.items;
  }
};

// Allows one call per rate window, so a single earlier check uses up that caller's window.
class StreamRefusalTest : public ServerStreamTest {
 protected:
  static runtime::RuntimeConfig config() {
    runtime::RuntimeConfig c;
    c.rate_limit_per_window = 1;
    return c;
  }
  StreamRefusalTest() : ServerStreamTest(config()) {}
};

TEST_F(StreamRefusalTest, EachStageRefusesWithItsStatusInOrder) {
  // n1 offers three abilities: cam can run, guarded is denied by policy and tripped has an open
  // circuit. guarded's circuit is also opened, so the policy refusal shows that policy is checked
  // before the circuit.
  put_healthy_node("n1", {"cam", "guarded", "tripped"});
  bind_command(st(), "cam", "cat");
  deny("invoke_stream", "n1", "guarded");
  open_circuit("n1", "guarded");
  open_circuit("n1", "tripped");
  // Spends principal spent's only allowed call, so any later request under that principal is rate
  // limited.
  auto spent = envelope("acme", "spent");
  runtime::admission::rate_limit_check(ctx(), &spent);

  auto with = [](v1::InvokeServerStreamRequest r, auto change) {
    change(r);
    return r;
  };
  // Each request would also fail a later stage: the earlier stage answers.
  auto encrypted = [](v1::InvokeServerStreamRequest& r) {
    r.mutable_envelope()->clear_request_id();
    r.mutable_content_envelope()->set_encryption(1);
    r.mutable_content_envelope()->set_key_id("k");
  };
  struct Case {
    std::string name;
    v1::InvokeServerStreamRequest request;
    runtime::StatusCode code;
    std::string message;
  };
  // The cases run in stage order: metadata, tenant, target, rate limit, placement, policy,
  // circuit, decryption. ghost has no node, so the first four cases would also fail placement, and
  // the target case uses principal spent, so it would also fail the rate limit.
  const std::vector<Case> cases = {
      {"signed envelope",
       with(stream_request("ghost"),
            [](auto& r) {
              // There is no envelope, but a tolvane resource key is present, so the tolvane
              // metadata check answers before the missing tenant is noticed.
              r.clear_envelope();
              (*r.mutable_metadata())["tolvane.resource_uri"] = "quor://x";
            }),
       runtime::StatusCode::INVALID_ARGUMENT,
       "missing tolvane.subject_id in invoke metadata (QUOR_TOLVANE_METADATA_INVALID)"},
      {"tenant", with(stream_request("ghost"), [](auto& r) { r.clear_envelope(); }),
       runtime::StatusCode::UNAUTHENTICATED, "tenant_id is required in envelope"},
      {"target",
       with(stream_request("ghost", "spent"),
            [](auto& r) { r.mutable_target()->mutable_mcp_tool()->set_tool_name("missing"); }),
       runtime::StatusCode::INVALID_ARGUMENT, "MCP tool not found: missing"},
      {"rate limit", stream_request("ghost", "spent"), runtime::StatusCode::RESOURCE_EXHAUSTED,
       "rate limited"},
      {"placement", stream_request("ghost", "a"), runtime::StatusCode::RESOURCE_EXHAUSTED,
       "no node for server stream"},
      {"policy", with(stream_request("guarded", "b"), encrypted),
       runtime::StatusCode::PERMISSION_DENIED, "policy denied"},
      {"circuit", with(stream_request("tripped", "c"), encrypted), runtime::StatusCode::UNAVAILABLE,
       "circuit open"},
      {"decryption", with(stream_request("cam", "d"), encrypted),
       runtime::StatusCode::INVALID_ARGUMENT,
       "request_id is required in envelope for encrypted request"},
  };
  // A refusal is a non-OK status with nothing written to the sink.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectingSink<Item> sink;
    const runtime::Status status = stream(c.request, sink);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.message);
    EXPECT_TRUE(sink.items.empty());
  }
  // The breaker admitted the call that decryption refused, and hears of its failure.
  EXPECT_EQ(circuit("n1", "cam").failure_count(), 1u);
}

TEST_F(ServerStreamTest, LinesStreamAsRunningItemsThenTheCompletedOne) {
  put_healthy_node("n1", {"cam"});
  // The command prints two lines. Each line becomes its own running item, and the final completed
  // item carries the whole output.
  bind_command(st(), "cam", R"(sh -c 'printf "a\nb\n"')");
  auto request = stream_request("cam");
  (*request.mutable_metadata())["quor.federation.hops"] = "9";
  const std::vector<Item> items = items_of(request);
  ASSERT_EQ(items.size(), 3u);
  const std::vector<std::string> payloads = {"a\n", "b\n", "a\nb\n"};
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    const bool last = i == 2;
    // The sequence counts from 0 across all items, the terminal one included.
    EXPECT_EQ(items[i].sequence(), i);
    EXPECT_EQ(items[i].payload(), payloads[i]);
    // States 4 and 5 go with the header statuses "running" and "completed"; only the last item is
    // terminal.
    EXPECT_EQ(items[i].state(), last ? 5 : 4);
    EXPECT_EQ(items[i].header().status(), last ? "completed" : "running");
    EXPECT_EQ(items[i].terminal(), last);
    EXPECT_EQ(items[i].content_type(), "application/octet-stream");
    EXPECT_FALSE(items[i].has_error());
    EXPECT_EQ(items[i].header().request_id(), "req-1");
    // All items share one trace id, one invocation id and one scheduling reason.
    EXPECT_EQ(items[i].header().trace_id(), items[0].header().trace_id());
    EXPECT_EQ(items[i].invocation_id(), items[0].invocation_id());
    EXPECT_EQ(items[i].selected_node_id(), "n1");
    EXPECT_EQ(items[i].scheduling_reason(), items[0].scheduling_reason());
  }
  EXPECT_EQ(items[0].invocation_id().rfind("inv-", 0), 0u);
  EXPECT_FALSE(items[0].scheduling_reason().empty());
  // A successful stream leaves the breaker's failure count at 0.
  EXPECT_EQ(circuit("n1", "cam").failure_count(), 0u);
}

TEST_F(StreamRefusalTest, ExecutionRefusedByItsOwnLimitIsOneFailedItem) {
  put_healthy_node("n1", {"cam"});
  bind_command(st(), "cam", "cat");
  // The execution counts against the window of calls without an envelope.
  runtime::admission::rate_limit_check(ctx(), nullptr);
  // Admission passes for principal p, but the execution's own check finds the envelope-less window
  // spent. The stream therefore ends as one failed terminal item instead of a refused status.
  const std::vector<Item> items = items_of(stream_request("cam"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].sequence(), 0u);
  EXPECT_EQ(items[0].state(), 6);
  EXPECT_EQ(items[0].header().status(), "failed");
  EXPECT_TRUE(items[0].terminal());
  EXPECT_EQ(items[0].error().code(), "QUOR_RATE_LIMITED");
  // The breaker admitted the call, so it hears of its end.
  EXPECT_EQ(circuit("n1", "cam").failure_count(), 1u);
}

TEST_F(ServerStreamTest, AHalfOpenBreakerIsAskedOnceAndHearsTheProbe) {
  put_healthy_node("n1", {"cam"});
  bind_command(st(), "cam", R"(sh -c 'printf "ok"')");
  // Open for longer than the open duration: the next check admits a probe.
  put_circuit(st(), "n1", "cam",
              {.last_failure_unix_ms = kExecNow - 21'000,
               .state_changed_at_unix_ms = kExecNow - 21'000,
               .state = 2,
               .failure_count = 5});
  // The probe runs and completes with payload "ok".
  const std::vector<Item> items = items_of(stream_request("cam"));
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back().state(), 5) << items.back().error().message();
  EXPECT_EQ(items.back().payload(), "ok");
  const v1::CircuitBreakerStatus breaker = circuit("n1", "cam");
  // A success count of exactly 1 shows the breaker heard the probe once, and its state moves on
  // from 2.
  EXPECT_EQ(breaker.state(), 3u);
  EXPECT_EQ(breaker.success_count(), 1u);
}

class EncryptedStreamTest : public ServerStreamTest {
 protected:
  // Installs session key sk-1 with 32 bytes of material, valid until one minute past kExecNow.
  void SetUp() override {
    runtime::SessionKey key;
    key.session_key_id = "sk-1";
    key.key_material = std::string(32, 'k');
    key.expires_at_unix_ms = kExecNow + 60'000;
    st().identity->session_keys.insert_or_assign("sk-1", std::move(key));
  }

  // Seals the arguments against the same envelope and content envelope the request carries, so the
  // handler can open them with sk-1.
  v1::InvokeServerStreamRequest sealed_request(const std::string& ability,
                                               const std::string& arguments) {
    auto request = stream_request(ability);
    request.mutable_content_envelope()->set_encryption(1);
    request.mutable_content_envelope()->set_key_id("sk-1");
    auto sealed = runtime::security::encrypt_response_payload(
        keys(), arguments, &request.envelope(), &request.content_envelope(), "text/plain");
    EXPECT_TRUE(sealed.ok());
    request.set_arguments(sealed.value.payload);
    return request;
  }

  // Opens one item's payload with the request's envelopes, so each item must open on its own
  // without the others.
  std::string open(const v1::InvokeServerStreamRequest& request, const Item& item) {
    auto opened = runtime::security::decrypt_request_payload(
        keys(), item.payload(), &request.envelope(), &request.content_envelope());
    EXPECT_TRUE(opened.ok()) << opened.error->message();
    return opened.value;
  }

  // Builds the key lookup over the identity state's session keys through the context.
  runtime::security::SessionKeyLookup keys() {
    return runtime::identity::session_key_lookup(ctx());
  }
};

TEST_F(EncryptedStreamTest, EveryItemIsSealedOnItsOwn) {
  put_healthy_node("n1", {"cam"});
  // The command echoes the decrypted input and then prints a newline and "end". The first two
  // items are its two lines, and the third is the whole output.
  bind_command(st(), "cam", R"(sh -c 'cat; printf "\nend\n"')");
  const auto request = sealed_request("cam", "secret");
  const std::vector<Item> items = items_of(request);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(open(request, items[0]), "secret\n");
  EXPECT_EQ(open(request, items[1]), "end\n");
  EXPECT_EQ(open(request, items[2]), "secret\nend\n");
  for (const Item& item : items) {
    EXPECT_EQ(item.content_type(), runtime::security::kEncryptedContentType);
    // No item carries the plaintext.
    EXPECT_EQ(item.payload().find("secret"), std::string::npos);
  }
}

TEST_F(EncryptedStreamTest, AnItemThatCannotBeSealedEndsTheStream) {
  put_healthy_node("n1", {"cam"});
  bind_command(st(), "cam",
               R"(sh -c 'printf "one\n"; sleep 0.2; printf "two\n"; printf "three\n"')");
  // The arguments are empty, so the command's output is only its three printed lines.
  const auto request = sealed_request("cam", "");
  CollectingSink<Item> sink;
  // The session key expires once the first item is out.
  sink.on_write = [this](const Item&) -> asio::awaitable<void> {
    // Sets the clock 120 s past kExecNow, beyond the key's 60 s lifetime, as soon as the first
    // item is written.
    f_.clock->set(kExecNow + 120'000);
    co_return;
  };
  ASSERT_TRUE(stream(request, sink).ok());
  // Only two items arrive, even though the command prints two more lines. Sealing the second item
  // fails, a failed item that is not terminal is written in its place, and the stream stops with
  // an OK status.
  ASSERT_EQ(sink.items.size(), 2u);
  EXPECT_EQ(sink.items[0].state(), 4);
  const Item& failed = sink.items[1];
  EXPECT_EQ(failed.state(), 6);
  EXPECT_EQ(failed.header().status(), "failed");
  EXPECT_FALSE(failed.terminal());
  EXPECT_TRUE(failed.payload().empty());
  EXPECT_EQ(failed.content_type(), "application/json");
  EXPECT_TRUE(failed.has_error());
}

}  // namespace
}  // namespace quor::testing
