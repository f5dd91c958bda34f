// Ability invocation through the loaded library against a stub server at the Invoke path: the
// signed InvokeRequest as it travels, and the answer view made of the crafted InvokeResponse.
#include <dlfcn.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "recording_stub.h"
#include "schema_messages.h"

namespace quor::testing {
namespace {

using TextFn = char* (*)(const char*);
using RequestFn = char* (*)(std::uint64_t, const char*);
using FreeFn = void (*)(char*);

nlohmann::json failure(const std::string& text) { return {{"ok", false}, {"error", text}}; }

class AbilityInvoke : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW resolves every symbol when the library loads, so a missing export fails this
    // assertion rather than the first call; RTLD_LOCAL keeps the library's symbols out of the
    // process-wide namespace.
    library_ = dlopen(QUOR_SPINDREL_BRIDGE_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    int port = 0;
    // start_stub_server fills port with the port it listens on, and the session endpoint below is
    // built from that number.
    server_ = start_stub_server(stub_, port);
    ASSERT_NE(server_, nullptr);
    // The open answer is parsed by take, and its handle becomes the one session every test in this
    // suite invokes through.
    auto opened = take(reinterpret_cast<TextFn>(dlsym(library_, "quor_spindrel_client_open_json"))(
        ("{\"endpoint\":\"http://127.0.0.1:" + std::to_string(port) + "\"}").c_str()));
    session_ = opened["handle"].get<std::uint64_t>();
    // Set with overwrite 1, after the session is open and before either test runs, so every invoke
    // in this suite sees this tag in the environment.
    setenv("QUOR_SPINDREL_SIGNING_DOMAIN_TAG", "abcdefghijklmnopqrstuvwxyz", 1);
  }
  static void TearDownTestSuite() {
    // Guarded because a failed setup assertion leaves server_ null.
    if (server_) server_->Shutdown();
  }

  // The buffer belongs to the library, so it is copied before the library's own free function
  // releases it; parse then throws on text that is not JSON.
  static nlohmann::json take(char* text) {
    std::string copy(text);
    reinterpret_cast<FreeFn>(dlsym(library_, "quor_spindrel_string_free"))(text);
    return nlohmann::json::parse(copy);
  }
  static nlohmann::json invoke(const nlohmann::json& request) {
    auto fn = reinterpret_cast<RequestFn>(dlsym(library_, "quor_spindrel_invoke_ability_json"));
    // The request is serialized with dump() and passed as a C string that lives until the call
    // returns.
    return take(fn(session_, request.dump().c_str()));
  }

  // Static inline members are shared by every test in the suite and need no definition outside the
  // class.
  static inline void* library_ = nullptr;
  static inline RecordingStub stub_;
  static inline std::unique_ptr<grpc::Server> server_;
  static inline std::uint64_t session_ = 0;
};

TEST_F(AbilityInvoke, SignedRequestAndAnswerView) {
  auto& schema = SchemaMessages::instance();
  // The crafted reply is written in protobuf text format and encoded through the schema; these
  // field values are what the answer view below must echo.
  stub_.reply =
      schema.encode("InvokeResponse", R"(state: 3 selected_node_id: "node-9" )"
                                      R"(scheduling_reason: "pinned" result: "{\"b\":1}" )"
                                      R"(result_content_type: "application/json" )"
                                      R"(elapsed_ms: 12)");
  // The inputs carry spaces around tenant and node id, an upper-case ORG, query keys out of order
  // and a caller-given tolvane.nonce, so the checks below show each being normalized or dropped.
  auto answer = invoke({{"tenant_id", " t1 "},
                        {"resource_uri",
                         "tolvane:///r/ORG/reg/agent.alice/abilities/echo@1.0?"
                         "z=1&tenant_id=t1"},
                        {"payload_json", {{"text", "hi"}, {"a", 1}}},
                        {"metadata", {{"quor.exec.timeout_ms", "5"}, {"tolvane.nonce", "mine"}}},
                        {"timeout_ms", 1500},
                        {"target_node_id", " node-9 "}});
  // ORG is lowered to org and the query keys are sorted, so tenant_id=t1 comes before z=1.
  const std::string canonical =
      "tolvane:///r/org/reg/agent.alice/abilities/echo@1.0?tenant_id=t1&z=1";
  ASSERT_EQ(answer["ok"], true) << answer;
  const std::string request_id = answer["request_id"];
  EXPECT_EQ(request_id.rfind("spindrel-invoke-uri-", 0), 0u);
  // Exactly 36 characters follow the prefix; the id differs on every call, so it is removed before
  // the whole answer is compared.
  EXPECT_EQ(request_id.size(), std::string("spindrel-invoke-uri-").size() + 36);
  answer.erase("request_id");
  // The result bytes appear three ways: result_base64 is their base64, result_utf8 their text and
  // result_json that text parsed.
  EXPECT_EQ(answer, nlohmann::json({{"canonical_resource_uri", canonical},
                                    {"elapsed_ms", 12},
                                    {"ok", true},
                                    {"result_base64", "eyJiIjoxfQ=="},
                                    {"result_content_type", "application/json"},
                                    {"result_json", {{"b", 1}}},
                                    {"result_utf8", "{\"b\":1}"},
                                    {"scheduling_reason", "pinned"},
                                    {"selected_node_id", "node-9"},
                                    {"state", 3},
                                    {"tenant_id", "t1"}}));

  // The stub records under its mutex, so the lock is held while its method and request are read.
  std::lock_guard lock(stub_.mu);
  EXPECT_EQ(stub_.method, "/quor.v1.Invocation/Invoke");
  auto sent = schema.decode("InvokeRequest", stub_.request);
  EXPECT_EQ(field(*sent, "envelope.request_id"), request_id);
  EXPECT_EQ(field(*sent, "envelope.tenant_id"), "t1");
  EXPECT_EQ(field(*sent, "envelope.principal_id"), "alice");
  EXPECT_EQ(field(*sent, "envelope.priority"), "3");
  EXPECT_EQ(field(*sent, "target.strategy"), "1");
  EXPECT_EQ(field(*sent, "target.node_id"), "node-9");
  EXPECT_EQ(field(*sent, "target.ability_name"), "echo");
  EXPECT_EQ(field(*sent, "target.ability.ability_name"), "echo");
  // The payload object travels as compact JSON text with its keys in sorted order.
  EXPECT_EQ(field(*sent, "arguments"), R"({"a":1,"text":"hi"})");
  EXPECT_EQ(field(*sent, "content_type"), "application/json");
  // timeout_ms 1500 is 1.5 seconds, which is sent rounded up to 2 whole seconds.
  EXPECT_EQ(field(*sent, "timeout_seconds"), "2");
  // DebugString prints the metadata map, so each signing key is checked by finding it in that
  // text.
  const std::string printed = sent->DebugString();
  for (const char* key : {"tolvane.subject_id", "tolvane.resource_uri", "tolvane.envelope_version",
                          "tolvane.issued_at_unix_ms", "tolvane.payload_sha256",
                          "tolvane.signature", "tolvane.public_key", "quor.exec.timeout_ms"}) {
    EXPECT_NE(printed.find(key), std::string::npos) << key << "\n" << printed;
  }
  // The subject id is built from the URI's segments with ORG lowered: tolvane:org:reg:agent.alice.
  EXPECT_NE(printed.find("tolvane:org:reg:agent.alice"), std::string::npos) << printed;
  // The caller's tolvane.nonce value does not travel: the printed request contains no "mine".
  EXPECT_EQ(printed.find("\"mine\""), std::string::npos) << printed;
}

TEST_F(AbilityInvoke, RuntimeErrorAndUndecodableReplies) {
  const nlohmann::json request = {
      {"tenant_id", "t1"},
      {"resource_uri", "tolvane:///r/pub/reg/agent.bot/abilities/echo@1"},
      {"payload_base64", ""},
      {"content_type", ""}};
  stub_.reply = SchemaMessages::instance().encode(
      "InvokeResponse", R"(error { code: "QUOR_POLICY_DENIED" message: "denied" })");
  // An error in the reply becomes a failure envelope with the text "Invoke failed: <message>
  // (<code>)".
  EXPECT_EQ(invoke(request), failure("Invoke failed: denied (QUOR_POLICY_DENIED)"));
  // The byte written as octal 377 is not valid UTF-8, so the text and JSON views are null while
  // result_base64 still carries the byte.
  stub_.reply = SchemaMessages::instance().encode("InvokeResponse", R"(result: "\377")");
  auto answer = invoke(request);
  EXPECT_EQ(answer["result_utf8"], nullptr) << answer;
  EXPECT_EQ(answer["result_json"], nullptr) << answer;
  EXPECT_EQ(answer["result_base64"], "/w==") << answer;
  std::lock_guard lock(stub_.mu);
  auto sent = SchemaMessages::instance().decode("InvokeRequest", stub_.request);
  EXPECT_EQ(field(*sent, "content_type"), "");
  // No target_node_id is given here, and target.strategy is 2 rather than the 1 sent when one was.
  EXPECT_EQ(field(*sent, "target.strategy"), "2");
  // The principal is the name after "agent." in the URI: agent.bot gives bot.
  EXPECT_EQ(field(*sent, "envelope.principal_id"), "bot");
}

}  // namespace
}  // namespace quor::testing
