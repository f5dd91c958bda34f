#pragma once
// Every tunable of the runtime server, its defaults, loading from the environment with clamps
// and warning lines, and validation of the loaded record. The only reader of the environment
// (besides the console logger's own filter variable).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "state/secret_text.h"

namespace quor::runtime {

// A folder for private state: the variable's value when it is not blank, else the default below
// the temporary directory, which start-up checks more strictly since other users share it.
struct FolderSetting {
  std::filesystem::path path;
  bool is_default = true;

  bool operator==(const FolderSetting&) const = default;
};

// The temporary directory and the private folders. RuntimeState appends its runtime id to the
// payload store and install bases.
struct RuntimeFolders {
  std::filesystem::path temp_dir;
  FolderSetting audit_wal_dir;
  FolderSetting payload_store_base;
  FolderSetting ability_install_base;

  bool operator==(const RuntimeFolders&) const = default;
};

// The default folders below `temp_dir`.
RuntimeFolders default_folders(const std::filesystem::path& temp_dir);

// What the hub client of a member runtime takes from the environment.
struct HubSettings {
  std::string hub_endpoint;  // trimmed, never empty
  std::string tenant_id;
  std::string runtime_label;
  std::string join_token;  // trimmed

  bool operator==(const HubSettings&) const = default;
};

// The listener's transport security. Paths are kept as given; empty means unset.
struct TlsSettings {
  std::string cert_path;
  std::string key_path;
  std::string client_ca_path;
  bool enforce_mtls = true;

  bool operator==(const TlsSettings&) const = default;
};

// The most entries (an archive's own top directory not counted) and the most file bytes (by the
// entries' headers) one package archive may hold.
struct ArchiveLimits {
  uint64_t max_entries = 4096;
  uint64_t max_bytes = 536870912;

  bool operator==(const ArchiveLimits&) const = default;
};

// The limits of the built-in session tool and the shell of its exec action.
struct SessionBridgeConfig {
  int64_t idle_timeout_ms = 600000;
  uint64_t max_sessions = 8;
  uint64_t max_read_bytes = 65536;
  uint64_t max_input_bytes = 8192;
  uint64_t read_chunk_bytes = 4096;
  uint64_t max_response_bytes = 1048576;
  int64_t banner_timeout_ms = 800;
  int64_t tombstone_ttl_ms = 60000;
  uint64_t max_tombstones = 128;
  uint64_t entries_max_len = 2048;
  bool exec_enabled = false;
  // "SHELL" as it is set (not trimmed), else "/bin/sh".
  std::string shell = "/bin/sh";

  bool operator==(const SessionBridgeConfig&) const = default;
};

// The camera switches of the photo handler.
struct CameraSettings {
  // "QUOR_USE_REAL_CAMERA" as a flag word; true unless it says otherwise.
  bool use_real_camera = true;
  // "QUOR_CAMERA_CAPTURE_CMD" as set, when it is not blank.
  std::optional<std::string> capture_command;

  bool operator==(const CameraSettings&) const = default;
};

inline constexpr const char* kMaxArchiveEntriesVar = "QUOR_CAPABILITY_MAX_ARCHIVE_ENTRIES";
inline constexpr const char* kMaxArchiveBytesVar = "QUOR_CAPABILITY_MAX_ARCHIVE_BYTES";
inline constexpr uint64_t kMaxArchiveEntriesBound = 200000;
inline constexpr uint64_t kMaxArchiveBytesBound = 8589934592;

inline constexpr const char* kVoiceIceUrlsVar = "QUOR_VOICE_ICE_URLS";
inline constexpr const char* kVoiceRelaySecretPrimaryVar = "QUOR_VOICE_RELAY_SHARED_SECRET_PRIMARY";
inline constexpr const char* kVoiceRelaySecretVar = "QUOR_VOICE_RELAY_SHARED_SECRET";

// The ICE servers a voice transport session is handed when the operator names none.
inline constexpr const char* kDefaultVoiceStunUrl = "stun:relay.quor.internal:3478";
inline constexpr const char* kDefaultVoiceTurnUrl = "turn:relay.quor.internal:3478?transport=udp";

// What voice transport sessions tell their media stacks about relays.
struct VoiceRelaySettings {
  // Never empty: the operator's list, else the two defaults above.
  std::vector<std::string> ice_urls{kDefaultVoiceStunUrl, kDefaultVoiceTurnUrl};
  // Keys the relay credentials; empty when the operator gave none (no credential can be issued).
  SecretText shared_secret;

  bool operator==(const VoiceRelaySettings&) const = default;
};

struct RuntimeConfig {
  // Node heartbeats.
  int64_t heartbeat_sweep_interval_ms = 5000;
  int64_t heartbeat_suspect_after_ms = 90000;
  int64_t heartbeat_remove_after_ms = 300000;
  int32_t node_heartbeat_interval_ms = 30000;

  // Missions.
  uint64_t max_mission_steps = 256;
  int64_t mission_retention_ms = 86400000;
  int64_t mission_sweep_interval_ms = 60000;
  int64_t step_retry_base_delay_ms = 1000;
  int64_t step_retry_max_delay_ms = 60000;
  int64_t default_mission_deadline_ms = 0;
  uint64_t max_mission_timeline_entries = 2048;
  uint64_t max_mission_admission_records = 1024;
  uint32_t max_mission_parallel_steps = 64;

  // Streams.
  uint64_t stream_max_replay_window_frames = 512;
  // How long a session whose channel has ended stays resumable before the sweep removes it.
  int64_t stream_retention_ms = 600000;

  // Voice.
  uint64_t voice_call_event_history_limit = 1024;
  uint64_t voice_candidate_limit = 64;
  uint64_t voice_transport_event_history_limit = 1024;
  int64_t voice_lease_default_seconds = 90;
  int64_t voice_lease_max_seconds = 900;
  int64_t voice_relay_credential_ttl_seconds = 900;
  uint32_t max_call_participants = 16;
  // How long an ended call stays readable before the transport sweeper's pass removes it.
  int64_t voice_call_retention_ms = 86400000;
  VoiceRelaySettings voice_relay;

  // Invocations.
  uint64_t max_concurrent_invokes = 1024;
  uint32_t max_fan_out_parallel = 64;
  uint32_t max_batch_parallel = 128;

  // Audit.
  uint64_t audit_capacity = 10000;
  bool wal_enabled = true;
  uint64_t wal_max_files = 7;

  // Identity.
  int64_t token_default_ttl_seconds = 3600;
  int64_t envelope_max_clock_skew_ms = 30000;
  int64_t nonce_replay_window_ms = 300000;
  int64_t nonce_prune_interval_ms = 5000;
  uint64_t nonce_cache_max_entries = 100000;

  // Admission: rate limits, circuit breakers, policies.
  int64_t rate_limit_window_ms = 60000;
  uint32_t rate_limit_per_window = 10000;
  int64_t circuit_failure_window_seconds = 30;
  int64_t circuit_open_seconds = 20;
  uint32_t circuit_failure_threshold = 5;
  uint32_t circuit_half_open_successes = 2;
  int64_t policy_cache_ttl_ms = 500;
  uint64_t policy_cache_capacity = 4096;
  uint64_t policy_latency_sample_size = 2048;

  // Idempotency and invocation retention.
  uint64_t idempotency_index_capacity = 65536;
  int64_t idempotency_window_ms = 86400000;
  int64_t invocation_retention_ms = 86400000;
  int64_t invocation_sweep_interval_ms = 60000;

  // Federation.
  int64_t federation_heartbeat_interval_ms = 15000;
  int64_t federation_member_remove_after_ms = 180000;
  uint64_t federation_max_members = 256;
  int64_t federation_invocation_retention_ms = 300000;
  int64_t federation_heartbeat_rate_window_ms = 60000;
  uint32_t federation_heartbeat_rate_limit = 30;
  std::string federation_join_token;
  int64_t federation_reconnect_initial_backoff_ms = 5000;
  int64_t federation_reconnect_max_backoff_ms = 300000;
  uint64_t federation_hub_connect_timeout_seconds = 10;
  uint64_t federation_hub_request_timeout_seconds = 300;

  // Package archives.
  ArchiveLimits archive_limits;

  // Ability execution: the session tool and the camera.
  SessionBridgeConfig session_bridge;
  CameraSettings camera;

  // The process: listener, call time limit, hub client, folders, transport security.
  std::string bind_address = "0.0.0.0:50051";  // as given: start-up parses it
  std::chrono::seconds server_timeout{300};
  std::optional<HubSettings> hub;  // only when a hub address is set
  RuntimeFolders folders = default_folders("/tmp");
  TlsSettings tls;

  bool operator==(const RuntimeConfig&) const = default;
};

// Reads one environment variable: nothing when it is unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment, read through `env_text`.
EnvLookup process_env();

// A trimmed decimal integer with an optional "+" or "-". An unparsable value writes
// `[quor] WARNING: NAME="value" is not a valid i64, ignoring` to `warnings` and gives nothing.
std::optional<int64_t> env_i64(const EnvLookup& env, const char* name, std::ostream& warnings);

// As `env_i64`, but unsigned: only a leading "+" is accepted; the warning ends
// " is not a valid usize, ignoring".
std::optional<uint64_t> env_usize(const EnvLookup& env, const char* name, std::ostream& warnings);

// A trimmed, lower-cased switch: "1", "yes", "true" or "0", "no", "false". Anything else
// writes ` is not a valid bool, ignoring` with the lower-cased value and gives nothing.
std::optional<bool> env_bool(const EnvLookup& env, const char* name, std::ostream& warnings);

// The trimmed value, or nothing when it is unset or blank.
std::optional<std::string> env_trimmed_text(const EnvLookup& env, const char* name);

// Each archive limit, trimmed, as a decimal number with an optional "+"; unset, not UTF-8,
// unparsable, 0 or above its bound gives the default, without a warning.
ArchiveLimits archive_limits_from_env(const EnvLookup& env);

// The execution settings read silently (an unset, non-UTF-8, malformed or out-of-range value
// gives its default or bound without a warning).
//
// A signed variable: trimmed, decimal with an optional "+" or "-"; unset or malformed gives
// `fallback`; below `min` gives `min`, above `max` (when given) gives `max`.
int64_t session_env_i64(const EnvLookup& env, const char* name, int64_t fallback, int64_t min,
                        std::optional<int64_t> max);

// An unsigned variable: as session_env_i64 without the "-" sign, clamped to min..=max.
uint64_t session_env_usize(const EnvLookup& env, const char* name, uint64_t fallback, uint64_t min,
                           uint64_t max);

// A flag word: trimmed and ASCII-lower-cased, "1", "true", "yes", "on" give true and "0",
// "false", "no", "off" false; unset, non-UTF-8 or any other text gives `fallback`.
bool env_flag(const EnvLookup& env, const char* name, bool fallback);

// "TOLVANE_SESSION_BRIDGE_*" and "SHELL".
SessionBridgeConfig session_bridge_config_from_env(const EnvLookup& env);

// "QUOR_USE_REAL_CAMERA" and "QUOR_CAMERA_CAPTURE_CMD".
CameraSettings camera_settings_from_env(const EnvLookup& env);

// The longest call time limit kept: a longer one is never reached and would overflow the
// clocks' nanosecond arithmetic.
inline constexpr std::chrono::seconds kMaxServerTimeout{100LL * 365 * 24 * 3600};

// The URL list: the pieces of the comma-separated variable, trimmed, blanks dropped, order and
// repeats kept; the defaults when none is left. The secret: the primary variable's value when it
// is set, else the other's, trimmed; a blank one is no secret. Never warns: the secret must not
// reach a warning line, and the values raw from the environment are wiped once read.
VoiceRelaySettings voice_relay_from_env(const EnvLookup& env);

// Defaults, overridden from `env` with their clamps, then `invocation_retention_ms` raised to
// `idempotency_window_ms`; then the process settings, the archive limits, the voice relay and the
// execution settings, which never warn.
// Each warning is one line written to `warnings`. Not validated.
RuntimeConfig load_runtime_config(const EnvLookup& env, std::ostream& warnings);

// The text of the first broken rule, or nothing when the configuration is valid.
std::optional<std::string> validate_config(const RuntimeConfig& config);

// What start-up prints for a broken rule: invalid configuration: "<rule>".
std::string invalid_configuration_message(const std::string& rule);

// What building the shared state reports for a broken rule: invalid RuntimeConfig: "<rule>".
std::string invalid_runtime_config_message(const std::string& rule);

}  // namespace quor::runtime
