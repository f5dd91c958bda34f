// The execution settings read from the environment: the session tool's limits with their
// silent defaults and bounds, the exec switch, the shell, and the camera switches.

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>

#include "state/runtime_config.h"

namespace quor::runtime {
namespace {

// Lookups read a fixed map instead of the real environment; a name not in the map reads as unset.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// With nothing set, every limit takes its default, times are stored in milliseconds, and exec is
// off.
TEST(SessionBridgeSettings, DefaultsWithoutVariables) {
  const SessionBridgeConfig c = session_bridge_config_from_env(env_of({}));
  EXPECT_EQ(c.idle_timeout_ms, 600000);
  EXPECT_EQ(c.max_sessions, 8u);
  EXPECT_EQ(c.max_read_bytes, 65536u);
  EXPECT_EQ(c.max_input_bytes, 8192u);
  EXPECT_EQ(c.read_chunk_bytes, 4096u);
  EXPECT_EQ(c.max_response_bytes, 1048576u);
  EXPECT_EQ(c.banner_timeout_ms, 800);
  EXPECT_EQ(c.tombstone_ttl_ms, 60000);
  EXPECT_EQ(c.max_tombstones, 128u);
  EXPECT_EQ(c.entries_max_len, 2048u);
  EXPECT_FALSE(c.exec_enabled);
  EXPECT_EQ(c.shell, "/bin/sh");
}

// Each case sets one variable and checks one field. Values are trimmed and a leading + is
// accepted. Seconds become milliseconds within bounds: " 5 " gives 30000, 4000 s caps at 3600000,
// and the largest int64 saturates rather than overflowing. Unparseable input, a negative count or
// an overflowing count falls back to the default. Other values clamp, so max_sessions 0 gives 1
// and 100 gives 64.
TEST(SessionBridgeSettings, ValuesAreParsedClampedOrIgnored) {
  struct Case {
    std::string name;
    std::string value;
    std::int64_t expected;
    // Each case sets exactly one of the two member pointers; the signed one is checked when it is
    // present.
    std::int64_t SessionBridgeConfig::*signed_field = nullptr;
    std::uint64_t SessionBridgeConfig::*unsigned_field = nullptr;
  };
  using C = SessionBridgeConfig;
  const std::vector<Case> cases = {
      {"TOLVANE_SESSION_BRIDGE_SESSION_IDLE_TIMEOUT_S", " 5 ", 30000, &C::idle_timeout_ms},
      {"TOLVANE_SESSION_BRIDGE_SESSION_IDLE_TIMEOUT_S", "9223372036854775807",
       std::numeric_limits<std::int64_t>::max(), &C::idle_timeout_ms},
      {"TOLVANE_SESSION_BRIDGE_SESSION_IDLE_TIMEOUT_S", "10m", 600000, &C::idle_timeout_ms},
      {"TOLVANE_SESSION_BRIDGE_MAX_READ_BYTES", "+2048", 2048, nullptr, &C::max_read_bytes},
      {"TOLVANE_SESSION_BRIDGE_MAX_READ_BYTES", "5000000", 4194304, nullptr, &C::max_read_bytes},
      {"TOLVANE_SESSION_BRIDGE_MAX_SESSIONS", "-5", 8, nullptr, &C::max_sessions},
      {"TOLVANE_SESSION_BRIDGE_MAX_SESSIONS", "0", 1, nullptr, &C::max_sessions},
      {"TOLVANE_SESSION_BRIDGE_MAX_SESSIONS", "100", 64, nullptr, &C::max_sessions},
      {"TOLVANE_SESSION_BRIDGE_MAX_SESSIONS", "99999999999999999999", 8, nullptr, &C::max_sessions},
      {"TOLVANE_SESSION_BRIDGE_BANNER_TIMEOUT_MS", "-5", 10, &C::banner_timeout_ms},
      {"TOLVANE_SESSION_BRIDGE_CFG.max_input_bytes", "0", 1, nullptr, &C::max_input_bytes},
      {"TOLVANE_SESSION_BRIDGE_CFG.tombstone_ttl_s", "4000", 3600000, &C::tombstone_ttl_ms},
      {"TOLVANE_SESSION_BRIDGE_CFG.max_tombstones", "1", 8, nullptr, &C::max_tombstones},
      {"TOLVANE_SESSION_BRIDGE_ENTRIES_MAX_LEN", "70000", 65536, nullptr, &C::entries_max_len},
      {"TOLVANE_SESSION_BRIDGE_READ_CHUNK_BYTES", "+", 4096, nullptr, &C::read_chunk_bytes},
      {"TOLVANE_SESSION_BRIDGE_MAX_RESPONSE_BYTES", "\xff", 1048576, nullptr,
       &C::max_response_bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    const SessionBridgeConfig config = session_bridge_config_from_env(env_of({{c.name, c.value}}));
    if (c.signed_field != nullptr) {
      EXPECT_EQ(config.*c.signed_field, c.expected);
    } else {
      // The expected value is stored signed and cast, which is exact for every value in the table.
      EXPECT_EQ(config.*c.unsigned_field, static_cast<std::uint64_t>(c.expected));
    }
  }
}

// Exec turns on only for 1 after trimming; true, yes, 01 and an empty value all leave it off.
// SHELL is kept verbatim, leading space included.
TEST(SessionBridgeSettings, ExecIsOnlyEnabledByOne) {
  for (const auto& [value, enabled] : std::map<std::string, bool>{{" 1", true},
                                                                  {"1", true},
                                                                  {"true", false},
                                                                  {"yes", false},
                                                                  {"01", false},
                                                                  {"", false}}) {
    EXPECT_EQ(
        session_bridge_config_from_env(env_of({{"TOLVANE_SESSION_BRIDGE_EXEC_ENABLED", value}}))
            .exec_enabled,
        enabled)
        << value;
  }
  EXPECT_EQ(session_bridge_config_from_env(env_of({{"SHELL", " /bin/bash"}})).shell, " /bin/bash");
}

// The camera flag defaults to on. Only off-words such as OFF, no and 0, trimmed and in any case,
// turn it off; any other word, empty included, keeps it on. env_flag returns its given default for
// an unknown word, here false.
TEST(CameraSettings, FlagWordsAndTheCaptureCommand) {
  EXPECT_TRUE(camera_settings_from_env(env_of({})).use_real_camera);
  for (const auto& [value, expected] : std::map<std::string, bool>{{"OFF", false},
                                                                   {" no ", false},
                                                                   {"0", false},
                                                                   {"On", true},
                                                                   {"maybe", true},
                                                                   {"", true}}) {
    EXPECT_EQ(camera_settings_from_env(env_of({{"QUOR_USE_REAL_CAMERA", value}})).use_real_camera,
              expected)
        << value;
  }
  EXPECT_FALSE(env_flag(env_of({{"X", "maybe"}}), "X", false));
  // A blank capture command counts as unset, while a non-blank one is kept verbatim with its
  // leading space.
  EXPECT_FALSE(
      camera_settings_from_env(env_of({{"QUOR_CAMERA_CAPTURE_CMD", "   "}})).capture_command);
  EXPECT_EQ(camera_settings_from_env(env_of({{"QUOR_CAMERA_CAPTURE_CMD", " cap {output}"}}))
                .capture_command,
            " cap {output}");
}

}  // namespace
}  // namespace quor::runtime
