// The C interface of the Quor spindrel bridge.
//
// Every function but quor_spindrel_string_free returns a newly allocated, NUL-terminated JSON
// text (never NULL): the operation's object with "ok": true, or {"error": "...", "ok": false}.
// The caller owns that text and must release it exactly once, with quor_spindrel_string_free
// and nothing else. Text arguments are read only during the call. Every function may be called
// from any thread; each call blocks until its operation is done.
#ifndef QUOR_SPINDREL_BRIDGE_H
#define QUOR_SPINDREL_BRIDGE_H

#include <stdint.h>

#if defined(__GNUC__)
// Under GCC and Clang, default visibility keeps these symbols exported even when the library is
// built with hidden visibility; other compilers get an empty macro.
#define QUOR_SPINDREL_EXPORT __attribute__((visibility("default")))
#else
#define QUOR_SPINDREL_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

QUOR_SPINDREL_EXPORT char* quor_spindrel_activate_capability_json(uint64_t session_handle,
                                                                  const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_bidi_stream_call_json(uint64_t session_handle,
                                                               const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_bidi_stream_open_json(uint64_t session_handle,
                                                               const char* request_json);
// Takes a stream handle rather than a session handle, as stream_close and stream_next do.
QUOR_SPINDREL_EXPORT char* quor_spindrel_bidi_stream_send_json(uint64_t stream_handle,
                                                               const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_call_mcp_tool_json(uint64_t session_handle,
                                                            const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_call_mcp_tool_stream_open_json(uint64_t session_handle,
                                                                        const char* request_json);
// Takes only the session handle and no request text.
QUOR_SPINDREL_EXPORT char* quor_spindrel_client_close_json(uint64_t session_handle);
// The only function here that takes a configuration text and no handle.
QUOR_SPINDREL_EXPORT char* quor_spindrel_client_open_json(const char* config_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_client_stream_call_json(uint64_t session_handle,
                                                                 const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_deploy_mcp_list_dir_json(uint64_t session_handle,
                                                                  const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_deregister_node_json(uint64_t session_handle,
                                                              const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_drain_node_json(uint64_t session_handle,
                                                         const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_get_a2a_agent_card_json(uint64_t session_handle,
                                                                 const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_heartbeat_json(uint64_t session_handle,
                                                        const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_install_capability_json(uint64_t session_handle,
                                                                 const char* request_json);
// Signs the request with Ed25519 under the domain tag read from the environment variable
// QUOR_SPINDREL_SIGNING_DOMAIN_TAG (exactly 26 characters); without it the call fails and
// nothing is sent.
QUOR_SPINDREL_EXPORT char* quor_spindrel_invoke_ability_json(uint64_t session_handle,
                                                             const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_invoke_protocol_json(uint64_t session_handle,
                                                              const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_list_a2a_agents_json(uint64_t session_handle,
                                                              const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_list_mcp_tools_json(uint64_t session_handle,
                                                             const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_list_nodes_json(uint64_t session_handle,
                                                         const char* request_json);
// Takes no arguments, as protocol_coverage does, so it needs neither a session nor a request text.
QUOR_SPINDREL_EXPORT char* quor_spindrel_protocol_catalog_json(void);
QUOR_SPINDREL_EXPORT char* quor_spindrel_protocol_coverage_json(void);
QUOR_SPINDREL_EXPORT char* quor_spindrel_publish_capability_json(uint64_t session_handle,
                                                                 const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_register_node_json(uint64_t session_handle,
                                                            const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_send_a2a_task_json(uint64_t session_handle,
                                                            const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_server_stream_call_json(uint64_t session_handle,
                                                                 const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_server_stream_open_json(uint64_t session_handle,
                                                                 const char* request_json);
// Takes only the stream handle and no request text.
QUOR_SPINDREL_EXPORT char* quor_spindrel_stream_close_json(uint64_t stream_handle);
QUOR_SPINDREL_EXPORT char* quor_spindrel_stream_next_json(uint64_t stream_handle,
                                                          const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_unary_call_json(uint64_t session_handle,
                                                         const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_uninstall_capability_json(uint64_t session_handle,
                                                                   const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_update_mcp_list_dir_json(uint64_t session_handle,
                                                                  const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_voice_add_transport_candidate_json(
    uint64_t session_handle, const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_voice_create_call_json(uint64_t session_handle,
                                                                const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_voice_create_transport_session_json(
    uint64_t session_handle, const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_voice_end_call_json(uint64_t session_handle,
                                                             const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_voice_end_transport_session_json(uint64_t session_handle,
                                                                          const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_voice_get_call_json(uint64_t session_handle,
                                                             const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_voice_get_transport_session_json(uint64_t session_handle,
                                                                          const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_voice_join_call_json(uint64_t session_handle,
                                                              const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_voice_leave_call_json(uint64_t session_handle,
                                                               const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_voice_refresh_transport_lease_json(
    uint64_t session_handle, const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_voice_report_call_metrics_json(uint64_t session_handle,
                                                                        const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_voice_set_transport_description_json(
    uint64_t session_handle, const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_voice_update_media_path_json(uint64_t session_handle,
                                                                      const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_voice_watch_call_events_json(uint64_t session_handle,
                                                                      const char* request_json);
QUOR_SPINDREL_EXPORT char* quor_spindrel_voice_watch_transport_events_json(
    uint64_t session_handle, const char* request_json);

// Releases a text returned by this library. NULL does nothing; a text may be released only once.
QUOR_SPINDREL_EXPORT void quor_spindrel_string_free(char* text);

#ifdef __cplusplus
}
#endif

#endif  // QUOR_SPINDREL_BRIDGE_H
