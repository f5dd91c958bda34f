/*
 * Builds the bridge's fixed self-description: the rpc shapes it supports, how requests and
 * responses are encoded, and the export names of its helpers. Everything is constant except
 * protocol_catalog_count, which reads the catalog and so triggers its one-time parse, throwing if
 * the embedded text is broken. Helper groups that follow the naming pattern are generated by
 * helper_table; the ability and protocol entrypoints are written out in full.
 */
#include "catalog/protocol_catalog.h"
#include "common/result_envelope.h"

namespace quor::bridge::catalog {
namespace {

constexpr std::string_view kExportPrefix = "quor_spindrel_";

// Helper name -> the export that serves it ("quor_spindrel_" + prefix + helper + "_json").
nlohmann::json helper_table(std::initializer_list<std::string_view> helpers,
                            std::string_view export_infix = "") {
  // Starting from an explicit object means an empty helper list yields {} rather than null.
  nlohmann::json table = nlohmann::json::object();
  for (auto helper : helpers) {
    // For example "get_call" with infix "voice_" becomes "quor_spindrel_voice_get_call_json", and
    // "list_nodes" with no infix becomes "quor_spindrel_list_nodes_json".
    table[std::string(helper)] =
        std::string(kExportPrefix) + std::string(export_infix) + std::string(helper) + "_json";
  }
  return table;
}

}  // namespace

nlohmann::json protocol_coverage() {
  nlohmann::json report = nlohmann::json::object();
  report["bridge_mode"] = "spindrel-ffi-raw-grpc";
  // Besides the four catalog shapes this lists two incremental variants, while response_contract
  // below describes only the four catalog shapes.
  report["supported_rpc_shapes"] = {"unary",
                                    "server_stream",
                                    "client_stream",
                                    "bidi_stream",
                                    "incremental_server_stream",
                                    "incremental_bidi_stream"};
  report["path_contract"] = "caller provides canonical gRPC path, e.g. /quor.v1.Invocation/Invoke";
  report["protocol_scope"] = "all Quor gRPC methods and rpc shapes exposed by the runtime endpoint";
  // The first use of the catalog anywhere parses it; later reports reuse the same vector.
  report["protocol_catalog_count"] = load_protocol_catalog().size();
  report["request_contract"] = {{"raw_unary", "base64(protobuf-bytes)"},
                                {"raw_streaming", "list(base64(protobuf-bytes))"},
                                {"metadata", "optional ASCII metadata map"}};
  report["response_contract"] = {{"unary", "base64(protobuf-bytes)"},
                                 {"server_stream", "list(base64(protobuf-bytes))"},
                                 {"client_stream", "base64(protobuf-bytes)"},
                                 {"bidi_stream", "list(base64(protobuf-bytes))"}};
  report["ability_helper"] = {
      {"entrypoint", "quor_spindrel_invoke_ability_json"},
      {"request", {"tenant_id", "resource_uri", "payload_json|payload_base64"}},
      {"response", {"result_json", "result_base64", "state", "selected_node_id"}}};
  // These names do not follow the helper_table pattern, so they are spelled out here.
  report["protocol_helpers"] = {{"protocol_catalog", "quor_spindrel_protocol_catalog_json"},
                                {"invoke_protocol", "quor_spindrel_invoke_protocol_json"}};
  report["streaming_helpers"] = helper_table({"server_stream_open", "stream_next", "stream_close",
                                              "bidi_stream_open", "bidi_stream_send"});
  report["control_helpers"] =
      helper_table({"list_nodes", "register_node", "heartbeat", "drain_node", "deregister_node",
                    "publish_capability", "install_capability", "activate_capability",
                    "list_a2a_agents", "get_a2a_agent_card", "send_a2a_task", "deploy_mcp_list_dir",
                    "list_mcp_tools", "call_mcp_tool", "call_mcp_tool_stream_open",
                    "uninstall_capability", "update_mcp_list_dir"});
  report["voice_helpers"] = helper_table(
      {"create_call", "get_call", "join_call", "leave_call", "update_media_path",
       "report_call_metrics", "end_call", "watch_call_events", "create_transport_session",
       "get_transport_session", "set_transport_description", "add_transport_candidate",
       "refresh_transport_lease", "end_transport_session", "watch_transport_events"},
      "voice_");
  return with_ok_true(std::move(report));
}

}  // namespace quor::bridge::catalog
