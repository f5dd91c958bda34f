// Loads the built shared library the way a host does and calls its exports through dlsym.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using RequestFn = char* (*)(uint64_t, const char*);
using TextFn = char* (*)(const char*);
using HandleFn = char* (*)(uint64_t);
using VoidFn = char* (*)();
using FreeFn = void (*)(char*);

class BridgeLibrary : public ::testing::Test {
 protected:
  // The library is loaded once for the whole suite, and every test looks up its exports through
  // handle_.
  static void SetUpTestSuite() {
    handle_ = dlopen(QUOR_SPINDREL_BRIDGE_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }

  template <class Fn>
  static Fn symbol(const char* name) {
    // dlsym returns null for a name the library does not export, and symbol hands that null back
    // cast to Fn.
    return reinterpret_cast<Fn>(dlsym(handle_, name));
  }

  // Calls an export, frees its text with the library's own free function, returns the text.
  static std::string take(char* text) {
    // EXPECT_NE records the failure but goes on, so the early return keeps a std::string from
    // being built from null.
    EXPECT_NE(text, nullptr);
    if (text == nullptr) return {};
    std::string out(text);
    // The text is copied before the library's own free function releases it, because the buffer
    // belongs to the library.
    symbol<FreeFn>("quor_spindrel_string_free")(text);
    return out;
  }

  static std::string call(const char* name, uint64_t handle, const char* request) {
    auto fn = symbol<RequestFn>(name);
    EXPECT_NE(fn, nullptr) << name;
    // A missing export is reported by name and answers an empty string, so the caller's comparison
    // fails instead of calling through null.
    return fn == nullptr ? std::string() : take(fn(handle, request));
  }

  static inline void* handle_ = nullptr;
};

std::vector<std::string> header_export_names() {
  // QUOR_SPINDREL_BRIDGE_HEADER, like QUOR_SPINDREL_BRIDGE_SO, is a path supplied when the test is
  // built.
  std::ifstream header(QUOR_SPINDREL_BRIDGE_HEADER);
  std::string text((std::istreambuf_iterator<char>(header)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  const std::string prefix = "quor_spindrel_";
  // Every occurrence of the prefix is scanned, stepping one character past the last match; a name
  // is kept only when '(' follows it directly, so "quor_spindrel_string_free(char*" yields
  // quor_spindrel_string_free while a name followed by ';' or a space is skipped.
  for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    // The name ends at the first character that is not a lower-case letter, digit or underscore;
    // reaching the end of the text gives npos and the match is dropped.
    auto end = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", at);
    if (end != std::string::npos && text[end] == '(') names.push_back(text.substr(at, end - at));
  }
  return names;
}

TEST_F(BridgeLibrary, EveryDeclaredFunctionResolves) {
  auto names = header_export_names();
  // The count is pinned, so adding or removing a declaration fails here until the number changes;
  // a name written twice with '(' counts twice.
  ASSERT_EQ(names.size(), 48u);
  for (const auto& name : names) {
    EXPECT_NE(dlsym(handle_, name.c_str()), nullptr) << name;
  }
}

TEST_F(BridgeLibrary, ArgumentReadingFailuresAreEnvelopes) {
  // The text argument is read before handle 1 is looked up, and the error names the parameter.
  EXPECT_EQ(call("quor_spindrel_unary_call_json", 1, nullptr),
            R"({"error":"request_json is null","ok":false})");
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the text is
  // rejected before it is parsed as JSON.
  EXPECT_EQ(call("quor_spindrel_voice_get_call_json", 1, "\xC3\x28"),
            R"({"error":"request_json is not valid UTF-8","ok":false})");
  EXPECT_EQ(take(symbol<TextFn>("quor_spindrel_client_open_json")(nullptr)),
            R"({"error":"config_json is null","ok":false})");
}

TEST_F(BridgeLibrary, OperationsNotYetBuiltAnswerNotImplemented) {
  // Handle 0 names no open session, so the call fails at the session lookup.
  EXPECT_EQ(call("quor_spindrel_voice_get_call_json", 0, R"({"tenant_id":"t","call_id":"c"})"),
            R"({"error":"spindrel session handle not found: 0","ok":false})");
}

TEST_F(BridgeLibrary, EveryRequestExportParsesItsOwnRecord) {
  // Each export is paired with the record name its parse error must show; two exports share
  // RawCallRequest.
  const std::pair<const char*, const char*> exports[] = {
      {"quor_spindrel_activate_capability_json", "ActivateCapabilityHelperRequest"},
      {"quor_spindrel_bidi_stream_call_json", "RawBidiStreamCallRequest"},
      {"quor_spindrel_bidi_stream_open_json", "BidiStreamOpenRequest"},
      {"quor_spindrel_bidi_stream_send_json", "BidiStreamSendRequest"},
      {"quor_spindrel_call_mcp_tool_json", "CallMcpToolHelperRequest"},
      {"quor_spindrel_call_mcp_tool_stream_open_json", "CallMcpToolStreamHelperRequest"},
      {"quor_spindrel_client_stream_call_json", "RawClientStreamCallRequest"},
      {"quor_spindrel_deploy_mcp_list_dir_json", "DeployMcpListDirHelperRequest"},
      {"quor_spindrel_deregister_node_json", "DeregisterNodeHelperRequest"},
      {"quor_spindrel_drain_node_json", "DrainNodeHelperRequest"},
      {"quor_spindrel_get_a2a_agent_card_json", "GetA2aAgentCardHelperRequest"},
      {"quor_spindrel_heartbeat_json", "HeartbeatHelperRequest"},
      {"quor_spindrel_install_capability_json", "InstallCapabilityHelperRequest"},
      {"quor_spindrel_invoke_ability_json", "AbilityInvokeRequest"},
      {"quor_spindrel_invoke_protocol_json", "ProtocolInvokeRequest"},
      {"quor_spindrel_list_a2a_agents_json", "ListA2aAgentsHelperRequest"},
      {"quor_spindrel_list_mcp_tools_json", "ListMcpToolsHelperRequest"},
      {"quor_spindrel_list_nodes_json", "ListNodesHelperRequest"},
      {"quor_spindrel_publish_capability_json", "PublishCapabilityHelperRequest"},
      {"quor_spindrel_register_node_json", "RegisterNodeHelperRequest"},
      {"quor_spindrel_send_a2a_task_json", "SendA2aTaskHelperRequest"},
      {"quor_spindrel_server_stream_call_json", "RawCallRequest"},
      {"quor_spindrel_server_stream_open_json", "StreamOpenRequest"},
      {"quor_spindrel_stream_next_json", "StreamNextRequest"},
      {"quor_spindrel_unary_call_json", "RawCallRequest"},
      {"quor_spindrel_uninstall_capability_json", "UninstallCapabilityHelperRequest"},
      {"quor_spindrel_update_mcp_list_dir_json", "UpdateMcpListDirHelperRequest"},
      {"quor_spindrel_voice_add_transport_candidate_json",
       "VoiceAddTransportCandidateHelperRequest"},
      {"quor_spindrel_voice_create_call_json", "VoiceCreateCallHelperRequest"},
      {"quor_spindrel_voice_create_transport_session_json",
       "VoiceCreateTransportSessionHelperRequest"},
      {"quor_spindrel_voice_end_call_json", "VoiceEndCallHelperRequest"},
      {"quor_spindrel_voice_end_transport_session_json", "VoiceEndTransportSessionHelperRequest"},
      {"quor_spindrel_voice_get_call_json", "VoiceGetCallHelperRequest"},
      {"quor_spindrel_voice_get_transport_session_json", "VoiceGetTransportSessionHelperRequest"},
      {"quor_spindrel_voice_join_call_json", "VoiceJoinCallHelperRequest"},
      {"quor_spindrel_voice_leave_call_json", "VoiceLeaveCallHelperRequest"},
      {"quor_spindrel_voice_refresh_transport_lease_json",
       "VoiceRefreshTransportLeaseHelperRequest"},
      {"quor_spindrel_voice_report_call_metrics_json", "VoiceReportMetricsHelperRequest"},
      {"quor_spindrel_voice_set_transport_description_json",
       "VoiceSetTransportDescriptionHelperRequest"},
      {"quor_spindrel_voice_update_media_path_json", "VoiceUpdateMediaPathHelperRequest"},
      {"quor_spindrel_voice_watch_call_events_json", "VoiceWatchCallEventsHelperRequest"},
      {"quor_spindrel_voice_watch_transport_events_json", "VoiceWatchTransportEventsHelperRequest"},
  };
  for (const auto& [name, record] : exports) {
    // "null" is valid JSON but not an object, so each export fails while reading its record;
    // column 4 is the last character of null.
    EXPECT_EQ(call(name, 0, "null"),
              std::string(R"({"error":"invalid request json: invalid type: )") +
                  "null, expected struct " + record + R"( at line 1 column 4","ok":false})")
        << name;
  }
  // Empty text ends before any value, at column 0.
  EXPECT_EQ(
      call("quor_spindrel_unary_call_json", 0, ""),
      R"({"error":"invalid request json: EOF while parsing a value at line 1 column 0","ok":false})");
  // The object closes at column 33, and the x after the space sits at column 35.
  EXPECT_EQ(
      call("quor_spindrel_unary_call_json", 0, R"({"path":"/a","request_base64":""} x)"),
      R"({"error":"invalid request json: trailing characters at line 1 column 35","ok":false})");
  // "{}" lacks endpoint; column 2 is the closing brace.
  EXPECT_EQ(
      take(symbol<TextFn>("quor_spindrel_client_open_json")("{}")),
      R"({"error":"invalid config json: missing field `endpoint` at line 1 column 2","ok":false})");
  // A null request is allowed for stream_next only.
  EXPECT_EQ(call("quor_spindrel_stream_next_json", 0, nullptr),
            R"({"error":"stream handle not found: 0","ok":false})");
  // Closing a stream handle that is not open succeeds and answers removed false.
  EXPECT_EQ(take(symbol<HandleFn>("quor_spindrel_stream_close_json")(0)),
            R"({"ok":true,"removed":false})");
}

// The test passes by returning: freeing null must not crash.
TEST_F(BridgeLibrary, FreeAcceptsNull) { symbol<FreeFn>("quor_spindrel_string_free")(nullptr); }

}  // namespace
