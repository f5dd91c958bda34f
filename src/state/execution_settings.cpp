// The execution settings of RuntimeConfig: the session tool's limits and the camera switches.

#include <limits>
#include <string_view>

#include "runtime/text.h"
#include "state/runtime_config.h"

namespace quor::runtime {

namespace {

constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();

// The trimmed value when the variable is set and valid UTF-8.
std::optional<std::string> trimmed_value(const EnvLookup& env, const char* name) {
  // Unset and non-UTF-8 values both count as absent, so the caller's fallback applies; anything
  // kept is trimmed before parsing.
  const auto raw = env(name);
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  return std::string(trim_unicode(*raw));
}

// Seconds to milliseconds, saturating at the signed 64-bit limits.
int64_t seconds_to_ms(int64_t seconds) {
  int64_t ms = 0;
  // Example: 600 gives 600000; any value above kMaxI64 / 1000 saturates to kMaxI64, and a large
  // negative one to the smallest value, instead of wrapping.
  if (__builtin_mul_overflow(seconds, 1000, &ms)) {
    return seconds < 0 ? std::numeric_limits<int64_t>::min() : kMaxI64;
  }
  return ms;
}

}  // namespace

// Absent or unparsable text takes the fallback, and the fallback is clamped just like a read
// value. max is optional, so with none only the floor applies; nothing is ever warned.
int64_t session_env_i64(const EnvLookup& env, const char* name, int64_t fallback, int64_t min,
                        std::optional<int64_t> max) {
  const auto text = trimmed_value(env, name);
  const auto parsed = text ? parse_signed_decimal(*text) : std::nullopt;
  int64_t value = parsed.value_or(fallback);
  if (value < min) value = min;
  if (max && value > *max) value = *max;
  return value;
}

// Same scheme as session_env_i64 but with both bounds always present: with fallback 8, min 1 and
// max 64, 100 gives 64, 0 gives 1 and "abc" gives 8.
uint64_t session_env_usize(const EnvLookup& env, const char* name, uint64_t fallback, uint64_t min,
                           uint64_t max) {
  const auto text = trimmed_value(env, name);
  const auto parsed = text ? parse_unsigned_decimal(*text) : std::nullopt;
  uint64_t value = parsed.value_or(fallback);
  if (value < min) value = min;
  if (value > max) value = max;
  return value;
}

// Matching runs on trimmed, ASCII-lowered text. Unlike env_bool it also takes on and off, and any
// other word silently keeps the fallback.
bool env_flag(const EnvLookup& env, const char* name, bool fallback) {
  const auto text = trimmed_value(env, name);
  if (!text) return fallback;
  const std::string word = ascii_lower(*text);
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  return fallback;
}

SessionBridgeConfig session_bridge_config_from_env(const EnvLookup& env) {
  SessionBridgeConfig c;
  // The idle timeout has a floor of 30 seconds but no ceiling, which is why the conversion
  // saturates; 10 is raised to 30 and becomes 30000 ms.
  c.idle_timeout_ms = seconds_to_ms(
      session_env_i64(env, "TOLVANE_SESSION_BRIDGE_SESSION_IDLE_TIMEOUT_S", 600, 30, {}));
  c.max_sessions = session_env_usize(env, "TOLVANE_SESSION_BRIDGE_MAX_SESSIONS", 8, 1, 64);
  c.max_read_bytes =
      session_env_usize(env, "TOLVANE_SESSION_BRIDGE_MAX_READ_BYTES", 65536, 1024, 4194304);
  // The names with "CFG." are read exactly as written, dot included.
  c.max_input_bytes =
      session_env_usize(env, "TOLVANE_SESSION_BRIDGE_CFG.max_input_bytes", 8192, 1, 1048576);
  c.read_chunk_bytes =
      session_env_usize(env, "TOLVANE_SESSION_BRIDGE_READ_CHUNK_BYTES", 4096, 256, 65536);
  c.max_response_bytes =
      session_env_usize(env, "TOLVANE_SESSION_BRIDGE_MAX_RESPONSE_BYTES", 1048576, 1024, 8388608);
  c.banner_timeout_ms =
      session_env_i64(env, "TOLVANE_SESSION_BRIDGE_BANNER_TIMEOUT_MS", 800, 10, 10000);
  c.tombstone_ttl_ms = seconds_to_ms(
      session_env_i64(env, "TOLVANE_SESSION_BRIDGE_CFG.tombstone_ttl_s", 60, 5, 3600));
  c.max_tombstones =
      session_env_usize(env, "TOLVANE_SESSION_BRIDGE_CFG.max_tombstones", 128, 8, 4096);
  c.entries_max_len =
      session_env_usize(env, "TOLVANE_SESSION_BRIDGE_ENTRIES_MAX_LEN", 2048, 64, 65536);
  // Only exactly "1" switches exec on.
  c.exec_enabled = trimmed_value(env, "TOLVANE_SESSION_BRIDGE_EXEC_ENABLED") == "1";
  // SHELL is taken untrimmed and only when valid UTF-8; otherwise c.shell keeps its default.
  if (auto shell = env("SHELL"); shell && is_valid_utf8(*shell)) c.shell = std::move(*shell);
  return c;
}

CameraSettings camera_settings_from_env(const EnvLookup& env) {
  CameraSettings c;
  // A word outside the accepted sets, or an unset variable, leaves the real camera on.
  c.use_real_camera = env_flag(env, "QUOR_USE_REAL_CAMERA", true);
  if (auto command = env("QUOR_CAMERA_CAPTURE_CMD");
      command && is_valid_utf8(*command) && !trim_unicode(*command).empty()) {
    c.capture_command = std::move(*command);
  }
  return c;
}

}  // namespace quor::runtime
