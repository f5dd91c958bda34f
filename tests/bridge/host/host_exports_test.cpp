// Exports through the loaded library that answer without the runtime's help: the protocol
// catalog and coverage report, and the refusals of ability invocation that come before anything
// is sent.
#include <stdlib.h>

#include <string>

#include "raw_bridge_fixture.h"

namespace quor::testing {
namespace {

// Twenty-six letters, the exact length the signing domain tag check requires, so the cases that
// set it are refused on their request fields rather than on the tag.
constexpr const char* kTag = "abcdefghijklmnopqrstuvwxyz";

// Calls exports that take no arguments and answer with a string allocated by the library, straight
// through dlopen and dlsym with no session, since these answers need no runtime.
class CatalogExports : public ::testing::Test {
 protected:
  // Looks up the named export and the library's release function, calls the export, copies the
  // text into a std::string and then hands the buffer back, so the returned value does not depend
  // on the library's buffer.
  static std::string call(const char* name) {
    void* library = dlopen(QUOR_SPINDREL_BRIDGE_SO, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library, nullptr) << dlerror();
    auto fn = reinterpret_cast<char* (*)()>(dlsym(library, name));
    auto release = reinterpret_cast<void (*)(char*)>(dlsym(library, "quor_spindrel_string_free"));
    char* text = fn();
    // The copy has to be taken before release, because release gives the buffer back to the
    // library.
    std::string copy(text);
    release(text);
    return copy;
  }
};

// Only the two ends of the catalog are pinned: the prefix fixes the count of 138, the key order
// count, ok, rpcs and the first entry; the suffix fixes the last entry and the closing brackets.
// Inside each entry the keys run path, proto, rpc, service, shape, which is byte order.
TEST_F(CatalogExports, CatalogAnswerListsEveryEntryWithKeysInByteOrder) {
  const std::string text = call("quor_spindrel_protocol_catalog_json");
  // rfind with start position 0 can only match at offset 0, so a result of 0 means the text begins
  // with the prefix; on failure the first 300 characters are printed.
  EXPECT_EQ(
      text.rfind(R"({"count":138,"ok":true,"rpcs":[{"path":"/quor.v1.Admin/Failover",)"
                 R"("proto":"admin.proto","rpc":"Failover","service":"Admin","shape":"unary"},)",
                 0),
      0u)
      << text.substr(0, 300);
  // The last last.size() characters are compared, so this also checks that nothing follows the
  // closing ]} of the rpcs array and the outer object.
  const std::string last =
      R"({"path":"/quor.v1.Voice/WatchTransportEvents","proto":"voice.proto",)"
      R"("rpc":"WatchTransportEvents","service":"Voice","shape":"server_stream"}]})";
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

// The whole report is compared as one string, so any added, renamed or reordered key in the
// library's answer fails here; protocol_catalog_count must agree with the 138 in the catalog test.
TEST_F(CatalogExports, CoverageReportIsExact) {
  const std::string control =
      R"({"activate_capability":"quor_spindrel_activate_capability_json",)"
      R"("call_mcp_tool":"quor_spindrel_call_mcp_tool_json",)"
      R"("call_mcp_tool_stream_open":"quor_spindrel_call_mcp_tool_stream_open_json",)"
      R"("deploy_mcp_list_dir":"quor_spindrel_deploy_mcp_list_dir_json",)"
      R"("deregister_node":"quor_spindrel_deregister_node_json",)"
      R"("drain_node":"quor_spindrel_drain_node_json",)"
      R"("get_a2a_agent_card":"quor_spindrel_get_a2a_agent_card_json",)"
      R"("heartbeat":"quor_spindrel_heartbeat_json",)"
      R"("install_capability":"quor_spindrel_install_capability_json",)"
      R"("list_a2a_agents":"quor_spindrel_list_a2a_agents_json",)"
      R"("list_mcp_tools":"quor_spindrel_list_mcp_tools_json",)"
      R"("list_nodes":"quor_spindrel_list_nodes_json",)"
      R"("publish_capability":"quor_spindrel_publish_capability_json",)"
      R"("register_node":"quor_spindrel_register_node_json",)"
      R"("send_a2a_task":"quor_spindrel_send_a2a_task_json",)"
      R"("uninstall_capability":"quor_spindrel_uninstall_capability_json",)"
      R"("update_mcp_list_dir":"quor_spindrel_update_mcp_list_dir_json"})";
  // The voice helpers all follow one pattern, so the object is built in a loop; for example
  // "end_call" becomes "end_call":"quor_spindrel_voice_end_call_json". The list has to stay in
  // byte order because the comparison is textual.
  std::string voice = "{";
  for (const char* helper :
       {"add_transport_candidate", "create_call", "create_transport_session", "end_call",
        "end_transport_session", "get_call", "get_transport_session", "join_call", "leave_call",
        "refresh_transport_lease", "report_call_metrics", "set_transport_description",
        "update_media_path", "watch_call_events", "watch_transport_events"}) {
    // A comma goes before every entry but the first, and the first is recognised by the text still
    // being only the opening brace.
    if (voice.size() > 1) voice += ",";
    voice += std::string("\"") + helper + "\":\"quor_spindrel_voice_" + helper + "_json\"";
  }
  voice += "}";
  // The j delimiter is needed because the JSON contains ))"," after list(base64(protobuf-bytes)),
  // which would end a plain R"( literal early.
  const std::string expected =
      R"j({"ability_helper":{"entrypoint":"quor_spindrel_invoke_ability_json",)j"
      R"j("request":["tenant_id","resource_uri","payload_json|payload_base64"],)j"
      R"j("response":["result_json","result_base64","state","selected_node_id"]},)j"
      R"j("bridge_mode":"spindrel-ffi-raw-grpc","control_helpers":)j" +
      control +
      R"j(,"ok":true,)j"
      R"j("path_contract":"caller provides canonical gRPC path, e.g. /quor.v1.Invocation/Invoke",)j"
      R"j("protocol_catalog_count":138,)j"
      R"j("protocol_helpers":{"invoke_protocol":"quor_spindrel_invoke_protocol_json",)j"
      R"j("protocol_catalog":"quor_spindrel_protocol_catalog_json"},)j"
      R"j("protocol_scope":"all Quor gRPC methods and rpc shapes exposed by the runtime endpoint",)j"
      R"j("request_contract":{"metadata":"optional ASCII metadata map",)j"
      R"j("raw_streaming":"list(base64(protobuf-bytes))","raw_unary":"base64(protobuf-bytes)"},)j"
      R"j("response_contract":{"bidi_stream":"list(base64(protobuf-bytes))",)j"
      R"j("client_stream":"base64(protobuf-bytes)",)j"
      R"j("server_stream":"list(base64(protobuf-bytes))","unary":"base64(protobuf-bytes)"},)j"
      R"j("streaming_helpers":{"bidi_stream_open":"quor_spindrel_bidi_stream_open_json",)j"
      R"j("bidi_stream_send":"quor_spindrel_bidi_stream_send_json",)j"
      R"j("server_stream_open":"quor_spindrel_server_stream_open_json",)j"
      R"j("stream_close":"quor_spindrel_stream_close_json",)j"
      R"j("stream_next":"quor_spindrel_stream_next_json"},)j"
      R"j("supported_rpc_shapes":["unary","server_stream","client_stream","bidi_stream",)j"
      R"j("incremental_server_stream","incremental_bidi_stream"],"voice_helpers":)j" +
      voice + "}";
  EXPECT_EQ(call("quor_spindrel_protocol_coverage_json"), expected);
}

class AbilityInvocation : public RawBridgeTest {};

// Each case is refused inside the library before anything reaches the runtime; the tag is set or
// cleared per case because the library reads it from the process environment.
TEST_F(AbilityInvocation, RefusalsBeforeAnythingIsSent) {
  // The uri carries tenant_id=t1 in its query, which the envelope's tenant_id has to match; the t2
  // case depends on it.
  const std::string uri = "tolvane:///r/org/reg/agent.alice/abilities/echo@1.0?tenant_id=t1";
  const std::string no_tag =
      "signing domain tag is not configured: set QUOR_SPINDREL_SIGNING_DOMAIN_TAG to a text of "
      "exactly 26 characters";
  // In order: a blank tenant_id counts as missing; a one-character base64 payload fails on its
  // length; a null payload_json counts as absent; a leading blank before the scheme is not trimmed
  // from the uri; a tenant other than the uri's t1 is refused; an unset tag and the five-letter
  // "short" give the same not-configured text.
  const struct {
    const char* tag;  // null: unset
    nlohmann::json request;
    std::string error;
  } cases[] = {
      {kTag,
       {{"tenant_id", "  "}, {"resource_uri", uri}, {"payload_base64", "A"}},
       "tenant_id is required"},
      {kTag,
       {{"tenant_id", "t1"}, {"resource_uri", uri}, {"payload_base64", "A"}},
       "invalid payload_base64: Invalid input length: 1"},
      {kTag,
       {{"tenant_id", "t1"}, {"resource_uri", uri}, {"payload_json", nullptr}},
       "payload_json or payload_base64 is required"},
      {kTag,
       {{"tenant_id", "t1"}, {"resource_uri", " " + uri}, {"payload_json", 1}},
       "invalid resource_uri: resource_uri must start with tolvane://"},
      {kTag,
       {{"tenant_id", "t2"}, {"resource_uri", uri}, {"payload_json", 1}},
       "invalid resource_uri: tenant_id mismatch between envelope and resource_uri"},
      {nullptr, {{"tenant_id", "t1"}, {"resource_uri", uri}, {"payload_json", 1}}, no_tag},
      {"short", {{"tenant_id", "t1"}, {"resource_uri", uri}, {"payload_json", 1}}, no_tag},
  };
  for (const auto& c : cases) {
    if (c.tag == nullptr) {
      unsetenv("QUOR_SPINDREL_SIGNING_DOMAIN_TAG");
    } else {
      // The final argument 1 overwrites any tag left by the previous case.
      setenv("QUOR_SPINDREL_SIGNING_DOMAIN_TAG", c.tag, 1);
    }
    // The request is printed on failure, which tells apart cases that expect the same no_tag text.
    EXPECT_EQ(session_call("quor_spindrel_invoke_ability_json", c.request), failure(c.error))
        << c.request;
  }
}

}  // namespace
}  // namespace quor::testing
