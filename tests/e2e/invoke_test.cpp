// Invoke through the real runtime: placement and its scores, idempotent replay of a real child's
// output, concurrent duplicates, key reuse, the rate limit and the sweep of its ended windows, the
// circuit breaker with its probe,
// the test-failure switch, signed envelopes and encrypted payloads, and a keyed call whose caller
// gave up.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "e2e/invoke_fixture.h"
#include "quor/v1/identity.grpc.pb.h"
#include "runtime/security/encrypted_payload.h"
#include "security/envelope_signer.h"
#include "support/e2e_session_keys.h"

namespace quor::testing {
namespace {

namespace security = runtime::security;
using namespace std::chrono_literals;

// A fresh random value on every run.
constexpr const char* kRandomCommand = "sh -c 'od -An -N8 -tx8 /dev/urandom'";

// node-a reports half its CPU in use and a queue of 50. node-b is the same registration with
// resources cleared, so automatic placement picks node-b with load 1.00.
TEST_F(InvokeE2e, DirectAndAutomaticPlacementExplainTheirChoice) {
  start();
  v1::RegisterNodeRequest busy;
  busy.set_node_id("node-a");
  busy.add_abilities("cam");
  busy.add_functions("run");
  busy.mutable_resources()->set_cpu_usage(0.5);
  busy.mutable_resources()->set_queue_depth(50);
  register_node(busy, "acme");
  v1::RegisterNodeRequest idle = busy;
  idle.set_node_id("node-b");
  idle.clear_resources();
  register_node(idle, "acme");

  const v1::InvokeResponse automatic = invoke(request("acme", "", "cam"));
  ASSERT_FALSE(automatic.has_error()) << automatic.error().message();
  EXPECT_EQ(automatic.state(), 5);
  EXPECT_EQ(automatic.selected_node_id(), "node-b");
  // The expected composite is written as a sum so each term is visible: 0.25 times the 0.4 trust,
  // three factors at 1.0 with weights 0.45, 0.2 and 0.1, plus 0.0075. The total is 0.8575.
  EXPECT_EQ(automatic.scheduling_reason(),
            "load=1.00,trust=0.40,affinity=1.00,latency=1.00,priority=3");
  EXPECT_DOUBLE_EQ(automatic.scheduling_score().composite_score(),
                   0.25 * 0.4 + 0.45 * 1.0 + 0.2 * 1.0 + 0.1 * 1.0 + 0.0075);
  EXPECT_DOUBLE_EQ(automatic.scheduling_score().trust_score(), 0.4);
  EXPECT_EQ(automatic.result_content_type(), "application/json");
  // Nothing was bound to cam here, and the JSON result reports binding none, yet the call still
  // completes with state 5.
  EXPECT_NE(automatic.result().find(R"("binding":"none")"), std::string::npos);
  EXPECT_TRUE(automatic.has_backpressure());
  EXPECT_FALSE(automatic.policy_decision_id().empty());
  EXPECT_EQ(automatic.rate_limit().quota_limit(), 10000);

  // Naming the node skips scoring. The reason records the direct strategy and the envelope's
  // priority 1, and the composite is a flat 1.0 even though node-a is the busy node.
  v1::InvokeRequest direct = request("acme", "node-a", "cam");
  direct.mutable_envelope()->set_priority(1);
  const v1::InvokeResponse routed = invoke(direct);
  EXPECT_EQ(routed.selected_node_id(), "node-a");
  EXPECT_EQ(routed.scheduling_reason(), "strategy=direct,priority=1");
  EXPECT_DOUBLE_EQ(routed.scheduling_score().composite_score(), 1.0);
  EXPECT_DOUBLE_EQ(routed.scheduling_score().latency_score(), 1.0);

  // globex names acme's node-a, which it cannot see. Placement fails with a retryable error and no
  // reason.
  const v1::InvokeResponse other_tenant = invoke(request("globex", "node-a", "cam"));
  EXPECT_EQ(other_tenant.state(), 6);
  EXPECT_EQ(other_tenant.error().code(), "QUOR_NO_NODE_AVAILABLE");
  EXPECT_TRUE(other_tenant.error().retryable());
  EXPECT_EQ(other_tenant.scheduling_reason(), "");

  // With the envelope cleared there is no tenant, so the call is refused with reason
  // missing_tenant.
  v1::InvokeRequest anonymous = request("acme", "node-a", "cam");
  anonymous.clear_envelope();
  const v1::InvokeResponse refused = invoke(anonymous);
  EXPECT_EQ(refused.error().code(), "QUOR_UNAUTHENTICATED");
  EXPECT_EQ(refused.scheduling_reason(), "missing_tenant");
}

// kRandomCommand prints eight random bytes, so two runs are expected to differ. Equal results
// therefore mean a replay, not a second run.
TEST_F(InvokeE2e, AKeyReplaysTheFirstRunAndRefusesADifferentRequest) {
  start();
  register_node("acme", "node-a");
  bind_command("acme", "node-a", "dice", kRandomCommand);

  const v1::InvokeResponse first = invoke(request("acme", "node-a", "dice", "{}", "roll-1"));
  ASSERT_EQ(first.state(), 5) << first.error().message();
  ASSERT_FALSE(first.result().empty());
  // Without a key every call runs the child again.
  EXPECT_NE(invoke(request("acme", "node-a", "dice")).result(), first.result());

  // Same key and arguments under a new request id. The stored output comes back, the reason
  // prefixes the first call's direct routing with idempotent_replay, and the header carries the
  // new request id.
  v1::InvokeRequest again = request("acme", "node-a", "dice", "{}", "roll-1");
  again.mutable_envelope()->set_request_id("req-retry");
  const v1::InvokeResponse replay = invoke(again);
  EXPECT_EQ(replay.state(), 5);
  EXPECT_EQ(replay.result(), first.result());
  EXPECT_EQ(replay.scheduling_reason(), "idempotent_replay:strategy=direct,priority=3");
  EXPECT_EQ(replay.header().request_id(), "req-retry");

  // The same key from another principal is another scope.
  v1::InvokeRequest other = request("acme", "node-a", "dice", "{}", "roll-1");
  other.mutable_envelope()->set_principal_id("bob");
  EXPECT_NE(invoke(other).result(), first.result());

  // Same key with different arguments is refused as not retryable, and the error context carries
  // the fingerprint the key was first stored with.
  const v1::InvokeResponse reused =
      invoke(request("acme", "node-a", "dice", "{\"n\":2}", "roll-1"));
  EXPECT_EQ(reused.state(), 6);
  EXPECT_EQ(reused.error().code(), "QUOR_IDEMPOTENCY_KEY_REUSED_WITH_DIFFERENT_REQUEST");
  EXPECT_FALSE(reused.error().retryable());
  EXPECT_EQ(reused.scheduling_reason(), "idempotency_request_mismatch");
  EXPECT_EQ(reused.error().context().count("expected_fingerprint"), 1u);
}

// The child sleeps 0.3 s before printing, so all ten keyed calls overlap while the first is still
// running.
TEST_F(InvokeE2e, TenConcurrentDuplicatesShareOneRun) {
  start();
  register_node("acme", "node-a");
  bind_command("acme", "node-a", "dice", "sh -c 'sleep 0.3; od -An -N8 -tx8 /dev/urandom'");

  std::vector<v1::InvokeResponse> replies(10);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    callers.emplace_back([&, i] {
      v1::InvokeRequest r = request("acme", "node-a", "dice", "{}", "once");
      r.mutable_envelope()->set_request_id("req-" + std::to_string(i));
      replies[i] = invoke(r);
    });
  }
  for (auto& t : callers) t.join();
  int replayed = 0;
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.state(), 5) << reply.error().code();
    EXPECT_EQ(reply.result(), replies[0].result());
    if (reply.scheduling_reason().starts_with("idempotent_replay:")) ++replayed;
  }
  EXPECT_FALSE(replies[0].result().empty());
  // Exactly one of the ten ran the child. The other nine came back as replays carrying its output,
  // which is why every result equals replies[0].
  EXPECT_EQ(replayed, 9);
}

// The child sleeps 4 s, but the caller gives up after 1 s.
TEST_F(InvokeE2e, AKeyedCallWhoseCallerGaveUpEndsCancelledAndRepeatsAnswerFromIt) {
  start();
  register_node("acme", "node-a");
  bind_command("acme", "node-a", "nap", "sleep 4");

  v1::InvokeRequest first = request("acme", "node-a", "nap", "{}", "nap-1");
  first.mutable_envelope()->set_request_id("req-nap");
  grpc::ClientContext impatient;
  impatient.set_deadline(std::chrono::system_clock::now() + 1s);
  v1::InvokeResponse unseen;
  ASSERT_EQ(invoke_->Invoke(&impatient, first, &unseen).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);

  // The record ends as soon as the call is given up, long before the child would have.
  v1::GetInvocationRequest get;
  *get.mutable_envelope() = envelope("acme");
  get.set_request_id("req-nap");
  v1::GetInvocationResponse record;
  // Polls at most 40 times 50 ms, about 2 s, so any terminal state seen here comes within about 3
  // s of the call. That is before the 4-second child would have finished. A state of 5 or above
  // ends the loop.
  for (int i = 0; i < 40; ++i) {
    record.Clear();
    ASSERT_TRUE(invoke_->GetInvocation(context().get(), get, &record).ok());
    if (record.state() >= 5) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(record.state(), 8) << record.error().code();
  EXPECT_GT(record.completed_at_unix_ms(), 0);
  EXPECT_EQ(record.error().code(), "QUOR_CANCELLED");
  EXPECT_EQ(record.error().message(), "cancelled by caller");

  // Repeating the key under a new request id returns the stored cancellation instead of running
  // the child again. ReplayResult, given only the key, finds the same record.
  v1::InvokeRequest repeat = request("acme", "node-a", "nap", "{}", "nap-1");
  repeat.mutable_envelope()->set_request_id("req-nap-again");
  const v1::InvokeResponse replay = invoke(repeat);
  EXPECT_EQ(replay.state(), 8);
  EXPECT_EQ(replay.error().code(), "QUOR_CANCELLED");
  EXPECT_TRUE(replay.scheduling_reason().starts_with("idempotent_replay:"))
      << replay.scheduling_reason();

  v1::ReplayResultRequest replay_request;
  *replay_request.mutable_envelope() = envelope("acme");
  replay_request.set_idempotency_key("nap-1");
  v1::ReplayResultResponse replayed;
  ASSERT_TRUE(invoke_->ReplayResult(context().get(), replay_request, &replayed).ok());
  EXPECT_TRUE(replayed.replayed()) << replayed.error().code();
  EXPECT_EQ(replayed.state(), 8);
}

// 8 threads times 1250 calls gives 10000, the quota_limit reported in the placement test, all sent
// with the same envelope. Only calls that got past the limit and reached placement are counted.
// Each thread uses its own stub on the shared channel.
TEST_F(InvokeE2e, TheRateLimitRefusalIsRecordedUnderTheKey) {
  start();
  // Calls for a node nobody registered pass the rate limit and stop at placement, cheaply.
  std::atomic<int> counted{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      auto stub = v1::Invocation::NewStub(runtime_->channel());
      for (int i = 0; i < 1250; ++i) {
        v1::InvokeResponse reply;
        if (stub->Invoke(context().get(), request("acme", "ghost", "cam"), &reply).ok() &&
            reply.error().code() == "QUOR_NO_NODE_AVAILABLE") {
          ++counted;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  // Exactly 10000 counted means none was limited. The quota is now used up, so the next call is
  // the first one refused.
  ASSERT_EQ(counted.load(), 10000);

  const v1::InvokeResponse limited = invoke(request("acme", "ghost", "cam", "{}", "k-rate"));
  EXPECT_EQ(limited.error().code(), "QUOR_RATE_LIMITED");
  EXPECT_EQ(limited.error().message(), "quota exhausted, retry after indicated delay");
  EXPECT_TRUE(limited.error().retryable());
  EXPECT_EQ(limited.scheduling_reason(), "rate_limited");
  EXPECT_EQ(limited.rate_limit().quota_remaining(), 0);
  EXPECT_GE(limited.rate_limit().retry_after_ms(), 1);

  // The repeat with the same key comes back as a replay of the stored refusal, as its reason
  // shows.
  const v1::InvokeResponse replay = invoke(request("acme", "ghost", "cam", "{}", "k-rate"));
  EXPECT_EQ(replay.error().code(), "QUOR_RATE_LIMITED");
  EXPECT_EQ(replay.scheduling_reason(), "idempotent_replay:rate_limited");
}

// Each principal gets its own window: p1, p2 and p3 each see 9999 remaining after one call, so
// three windows exist.
TEST_F(InvokeE2e, RateWindowsWhosePeriodPassedWithoutACallAreDropped) {
  // The window is the default minute; the sweep runs every second.
  start({{"QUOR_INVOCATION_SWEEP_INTERVAL_MS", "1000"},
         {"QUOR_LOG", "info,quor_runtime::runtime::sweep=debug"}});
  std::int64_t first_reset = 0;
  for (const char* principal : {"p1", "p2", "p3"}) {
    v1::InvokeRequest r = request("acme", "ghost", "cam");
    r.mutable_envelope()->set_principal_id(principal);
    const v1::InvokeResponse reply = invoke(r);
    EXPECT_EQ(reply.error().code(), "QUOR_NO_NODE_AVAILABLE");
    EXPECT_EQ(reply.rate_limit().quota_remaining(), 9999);
    if (first_reset == 0) first_reset = reply.rate_limit().reset_at_unix_ms();
  }

  // The 90-second wait covers the minute-long window plus sweep intervals. removed=3 counts the
  // windows of p1, p2 and p3.
  ASSERT_TRUE(runtime_->wait_for_stdout("invocation sweeper: dropped ended rate windows removed=3",
                                        std::chrono::seconds(90)))
      << runtime_->stdout_text();
  v1::InvokeRequest again = request("acme", "ghost", "cam");
  again.mutable_envelope()->set_principal_id("p1");
  // p1's window was dropped, so this call starts a new one. It again shows 9999 remaining, with a
  // reset at least a minute after the first window's reset.
  const v1::InvokeResponse fresh = invoke(again);
  EXPECT_EQ(fresh.rate_limit().quota_remaining(), 9999);
  EXPECT_GE(fresh.rate_limit().reset_at_unix_ms(), first_reset + 60000);
}

// The open period is set to 1 second so the test can wait it out after the five simulated failures
// against node-a.
TEST_F(InvokeE2e, SimulatedFailuresOpenTheCircuitAndAProbeClosesIt) {
  start({{"QUOR_CIRCUIT_OPEN_SECONDS", "1"}});
  register_node("acme", "node-a");
  v1::InvokeRequest failing = request("acme", "node-a", "cam");
  (*failing.mutable_metadata())["quor.simulate_failure"] = " YES ";
  // " YES ", with spaces and capitals, still counts as the failure switch, as " Yes " does in the
  // batch test. Each forced failure is reported as retryable.
  for (int i = 0; i < 5; ++i) {
    const v1::InvokeResponse reply = invoke(failing);
    EXPECT_EQ(reply.state(), 6);
    EXPECT_EQ(reply.error().code(), "QUOR_SIMULATED_FAILURE");
    EXPECT_TRUE(reply.error().retryable());
  }
  // An ordinary call after the failures is refused without running, with reason circuit_open and
  // circuit state 2.
  const v1::InvokeResponse open = invoke(request("acme", "node-a", "cam"));
  EXPECT_EQ(open.error().code(), "QUOR_CIRCUIT_OPEN");
  EXPECT_EQ(open.scheduling_reason(), "circuit_open");
  EXPECT_EQ(open.circuit().state(), 2);
  EXPECT_FALSE(open.policy_decision_id().empty());

  // 1100 ms is just past the 1-second open period, so the next call is let through.
  std::this_thread::sleep_for(1100ms);
  v1::InvokeRequest probe = request("acme", "node-a", "cam");
  (*probe.mutable_metadata())["quor.simulate_failure"] = "false";
  // Each probe sets the switch to false. The circuit state is read only after the third success,
  // where it shows 1.
  EXPECT_EQ(invoke(probe).state(), 5);
  EXPECT_EQ(invoke(probe).state(), 5);
  const v1::InvokeResponse closed = invoke(probe);
  EXPECT_EQ(closed.state(), 5);
  EXPECT_EQ(closed.circuit().state(), 1);
}

// node-1 is registered with the signer's public key, so signatures on calls to node-1 can be
// checked against it.
TEST_F(InvokeE2e, ASignedEnvelopeIsAcceptedAndItsNonceOnlyOnce) {
  start();
  EnvelopeSigner signer;
  v1::RegisterNodeRequest node;
  node.set_node_id("node-1");
  node.set_owner_id("owner1");
  node.set_public_key(signer.key().public_key);
  register_node(node, "t1");

  std::string nonce;
  // The first call signs with an empty nonce. The nonce the signer puts into the metadata is saved
  // back into nonce, so the second call signs with that same nonce under a new request id and
  // time. The signed arguments are the ones sent.
  auto signed_request = [&](const std::string& request_id) {
    SignedRequest s;
    s.request_id = request_id;
    s.nonce = nonce;  // empty: a fresh one
    s.issued_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    v1::InvokeRequest r = request("t1", "node-1", "echo", s.arguments);
    r.set_function_name("echo");  // the function the resource names
    r.mutable_envelope()->set_request_id(request_id);
    for (const auto& [key, value] : signer.sign(s)) (*r.mutable_metadata())[key] = value;
    nonce = r.metadata().at("tolvane.nonce");
    return r;
  };
  const v1::InvokeResponse accepted = invoke(signed_request("req-1"));
  EXPECT_EQ(accepted.state(), 5) << accepted.error().message();

  // The same nonce under another request id.
  const v1::InvokeResponse replayed = invoke(signed_request("req-2"));
  // The reused nonce is rejected, even under a new request id, with reason
  // tolvane_verification_failed.
  EXPECT_EQ(replayed.state(), 6);
  EXPECT_EQ(replayed.error().code(), "QUOR_TOLVANE_NONCE_REPLAY");
  EXPECT_EQ(replayed.scheduling_reason(), "tolvane_verification_failed");
}

// The child is cat, so the plaintext it receives comes straight back as output. A sealed answer
// that opens to the same JSON shows the runtime decrypted the arguments and encrypted the result.
TEST_F(InvokeE2e, EncryptedArgumentsReachTheChildAndItsResultComesBackSealed) {
  start();
  register_node("acme", "node-a");
  bind_command("acme", "node-a", "echo", "cat");

  SessionKey session;
  // The negotiated key id is named both in the payload and in the content envelope.
  ASSERT_NO_FATAL_FAILURE(negotiate_session_key(runtime_->channel(), "acme", &session));
  const std::string& key = session.key;

  const std::string nonce(12, '\x05');
  // The additional data req-enc matches the request id set below and the payload's aad field.
  const auto sealed = security::aead_seal(security::AeadAlgorithm::kAes256Gcm, key, nonce,
                                          R"({"secret":42})", "req-enc");
  std::string ciphertext = sealed.ciphertext;
  security::EncryptedPayload payload;
  payload.algorithm = 1;
  payload.key_id = session.id;
  payload.nonce = nonce;
  payload.ciphertext = ciphertext;
  payload.auth_tag = sealed.tag;
  payload.aad = "req-enc";
  v1::InvokeRequest r =
      request("acme", "node-a", "echo", security::encode_encrypted_payload(payload));
  r.mutable_envelope()->set_request_id("req-enc");
  r.mutable_content_envelope()->set_encryption(1);
  r.mutable_content_envelope()->set_key_id(session.id);

  const v1::InvokeResponse reply = invoke(r);
  ASSERT_EQ(reply.state(), 5) << reply.error().message();
  EXPECT_EQ(reply.result_content_type(), "application/x-quor-encrypted");
  // The result is an encoded encrypted payload. It is decoded, then opened with the session key
  // and its own nonce, tag and additional data.
  const auto answer = security::decode_encrypted_payload(reply.result());
  ASSERT_TRUE(answer);
  const auto opened = security::aead_open(security::AeadAlgorithm::kAes256Gcm, key, answer->nonce(),
                                          answer->ciphertext(), answer->auth_tag(), answer->aad());
  ASSERT_EQ(opened.status, security::AeadStatus::kOk);
  EXPECT_EQ(opened.plaintext, R"({"secret":42})");

  // A tampered payload fails as an admitted call.
  ciphertext[0] = static_cast<char>(ciphertext[0] ^ 1);
  r.set_arguments(security::encode_encrypted_payload(payload));
  const v1::InvokeResponse broken = invoke(r);
  EXPECT_EQ(broken.state(), 6);
  EXPECT_EQ(broken.error().code(), "QUOR_DECRYPTION_ERROR");
}

}  // namespace
}  // namespace quor::testing
