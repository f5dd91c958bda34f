/*
 * Tests the runtime configuration loader and validator against an in-memory environment instead of
 * the process one. fake_env turns a map into an EnvLookup, and load runs load_runtime_config
 * against it while capturing the warning stream as text. The show overloads and the FIELD macro
 * render any one config field as a string, so table rows of different field types can share one
 * loop. The tests cover single-variable parsing, per-variable clamping with its exact warnings,
 * silent fallbacks for process settings, archive limits and voice relay, SecretText, and
 * validate_config's ordered rules. Each row runs in isolation under a SCOPED_TRACE that names it.
 */
#include "state/runtime_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quor::runtime {
namespace {

using Env = std::map<std::string, std::string>;

// The lambda owns its own copy of the map, so the returned lookup stays valid after the caller's
// map is gone. A name missing from the map yields nullopt, which the parsers treat as unset. That
// is different from a key that is present with an empty value.
EnvLookup fake_env(Env vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Pairs the loaded config with everything the loader wrote to its warning stream. A test can then
// check both the values and the exact warning text, where an empty string means no warnings were
// written.
struct Loaded {
  RuntimeConfig config;
  std::string warnings;
};

// Each call gets a fresh ostringstream, so warnings from one row never leak into the next.
Loaded load(Env vars) {
  std::ostringstream warnings;
  RuntimeConfig config = load_runtime_config(fake_env(std::move(vars)), warnings);
  return {std::move(config), warnings.str()};
}

// These overloads give each field type a text form that rows compare against. Strings are wrapped
// in single quotes, so empty and padded values stay visible ('' versus ' x '). Durations get an s
// suffix, and bools print as true or false.
std::string show(int64_t v) { return std::to_string(v); }
std::string show(uint64_t v) { return std::to_string(v); }
std::string show(uint32_t v) { return std::to_string(v); }
std::string show(bool v) { return v ? "true" : "false"; }
std::string show(const std::string& v) { return "'" + v + "'"; }
std::string show(std::chrono::seconds v) { return std::to_string(v.count()) + "s"; }
// A path forwards to its string form, so paths print quoted exactly like strings.
std::string show(const std::filesystem::path& v) { return show(v.string()); }
// Appends " default" when is_default is set. This lets a row tell a derived folder from an
// explicitly set one even when the paths match.
std::string show(const FolderSetting& v) {
  return show(v.path.string()) + (v.is_default ? " default" : "");
}
// Prints "no hub" when the optional is empty. Otherwise it prints four quoted fields separated by
// spaces, in the order endpoint, tenant, label, join token; for example 'h' 'default'
// 'quor-runtime' ''.
std::string show(const std::optional<HubSettings>& v) {
  if (!v) return "no hub";
  return show(v->hub_endpoint) + " " + show(v->tenant_id) + " " + show(v->runtime_label) + " " +
         show(v->join_token);
}

// Builds a non-capturing lambda that reads c.name and passes it to show. Rows of any field type
// can then fill the same std::function column. The name may be a member path such as
// folders.temp_dir.
#define FIELD(name) [](const RuntimeConfig& c) { return show(c.name); }

// Expected text of a rejected-value warning. The caller passes shown already quoted, as the loader
// quotes it, and type is the parser's label: i64, usize or bool. For example, invalid("QUOR_X",
// "\"-7\"", "usize") gives: [quor] WARNING: QUOR_X="-7" is not a valid usize, ignoring, followed
// by a newline.
std::string invalid(const std::string& name, const std::string& shown, const char* type) {
  return "[quor] WARNING: " + name + "=" + shown + " is not a valid " + type + ", ignoring\n";
}

// Expected text of a clamp warning. Unlike the invalid warning, neither value is quoted: read is
// the value the variable held and used is the bound the loader applied.
std::string clamped(const std::string& name, const std::string& read, const std::string& used) {
  return "[quor] WARNING: " + name + "=" + read + " clamped to " + used + "\n";
}

// Extra warning expected when invocation retention ends at 1 after clamping and is then raised to
// the default idempotency window. The ordering test shows it comes after every per-variable
// warning.
const std::string kRaisedFromOne =
    "[quor] WARNING: invocation_retention_ms (1) < idempotency_window_ms (86400000), raised to "
    "86400000\n";

// value: nullptr means unset. shown: how the warning quotes the value; nullptr means no warning.
struct ParseCase {
  const char* value;
  // Expected env_i64 result; nullopt means the value is unset, rejected, or outside the signed
  // range.
  std::optional<int64_t> i64;
  // Expected env_usize result, checked against the same raw text; a minus sign always fails here,
  // even on "-0".
  std::optional<uint64_t> usize;
  const char* shown;
};

// Runs each raw text through both numeric parsers under one variable name. The rows cover signs,
// leading zeros, trimming, separators, hex, range edges and escaping. For example, "-0" gives i64
// 0 but is rejected as usize. "9223372036854775808" fits only usize, while "18446744073709551616"
// overflows both parsers.
TEST(EnvNumbers, ParseAndWarn) {
  constexpr auto i64_max = std::numeric_limits<int64_t>::max();
  constexpr auto i64_min = std::numeric_limits<int64_t>::min();
  constexpr auto u64_max = std::numeric_limits<uint64_t>::max();
  // The warning quotes the trimmed text: " 12a " is shown as "12a", and a whitespace-only value is
  // shown as "". Digits padded with non-ASCII whitespace still parse, so trimming goes beyond
  // ASCII spaces.
  const std::vector<ParseCase> cases = {
      {nullptr, std::nullopt, std::nullopt, nullptr},
      {"42", 42, 42u, nullptr},
      {"+500", 500, 500u, nullptr},
      {"007", 7, 7u, nullptr},
      {" \t 12\r\n", 12, 12u, nullptr},
      {"\u00a0\u300012\u2003", 12, 12u, nullptr},
      {"-7", -7, std::nullopt, "\"-7\""},
      {"-0", 0, std::nullopt, "\"-0\""},
      {"-", std::nullopt, std::nullopt, "\"-\""},
      {"+", std::nullopt, std::nullopt, "\"+\""},
      {"", std::nullopt, std::nullopt, "\"\""},
      {"   ", std::nullopt, std::nullopt, "\"\""},
      {" 12a ", std::nullopt, std::nullopt, "\"12a\""},
      {"1 2", std::nullopt, std::nullopt, "\"1 2\""},
      {"1_000", std::nullopt, std::nullopt, "\"1_000\""},
      {"0x10", std::nullopt, std::nullopt, "\"0x10\""},
      {"++1", std::nullopt, std::nullopt, "\"++1\""},
      {"+-1", std::nullopt, std::nullopt, "\"+-1\""},
      {"9223372036854775807", i64_max, 9223372036854775807u, nullptr},
      {"9223372036854775808", std::nullopt, 9223372036854775808u, "\"9223372036854775808\""},
      {"-9223372036854775808", i64_min, std::nullopt, "\"-9223372036854775808\""},
      {"-9223372036854775809", std::nullopt, std::nullopt, "\"-9223372036854775809\""},
      {"18446744073709551615", std::nullopt, u64_max, "\"18446744073709551615\""},
      {"18446744073709551616", std::nullopt, std::nullopt, "\"18446744073709551616\""},
      {"99999999999999999999999", std::nullopt, std::nullopt, "\"99999999999999999999999\""},
      // A warning stays one line whatever the value holds.
      {"1\n2\"\x1b", std::nullopt, std::nullopt, "\"1\\n2\\\"\\u{1b}\""},
      // Bytes that are not UTF-8 count as unset.
      {"\xff" "12", std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE cannot take a null pointer, so an unset row is labelled <unset>.
    SCOPED_TRACE(c.value == nullptr ? "<unset>" : c.value);
    Env vars;
    // Leaving the key out models an unset variable. An empty string is a set value, and it does
    // produce a warning.
    if (c.value != nullptr) vars["QUOR_X"] = c.value;
    // One lookup serves both parsers, each writing to its own stream, so every warning is
    // attributed to the parser that wrote it.
    const EnvLookup env = fake_env(vars);

    std::ostringstream i64_warnings;
    EXPECT_EQ(env_i64(env, "QUOR_X", i64_warnings), c.i64);
    // A row's shown text is shared by both parsers, but each parser should warn only when it
    // rejected the value. So "-7" warns from usize only. A non-UTF-8 row has shown set to nullptr,
    // so both parsers must return nullopt with no warning.
    const bool i64_warns = c.shown != nullptr && !c.i64;
    EXPECT_EQ(i64_warnings.str(), i64_warns ? invalid("QUOR_X", c.shown, "i64") : "");

    std::ostringstream usize_warnings;
    EXPECT_EQ(env_usize(env, "QUOR_X", usize_warnings), c.usize);
    const bool usize_warns = c.shown != nullptr && !c.usize;
    EXPECT_EQ(usize_warnings.str(), usize_warns ? invalid("QUOR_X", c.shown, "usize") : "");
  }
}

// Accepts 1, yes and true, and 0, no and false, in any letter case and with surrounding
// whitespace. "On" is rejected, and its warning quotes it lowercased as "on". The
// QUOR_ENFORCE_MTLS rows further down accept Off without a warning, so that setting does not
// follow this table.
TEST(EnvBool, ParseAndWarn) {
  struct Case {
    const char* value;
    std::optional<bool> expected;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"1", true, nullptr},       {"yes", true, nullptr},      {"TRUE", true, nullptr},
      {"0", false, nullptr},      {" NO ", false, nullptr},    {"False", false, nullptr},
      {"On", std::nullopt, "\"on\""}, {"", std::nullopt, "\"\""}, {"2", std::nullopt, "\"2\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::ostringstream warnings;
    // The lookup holds only the one variable under test.
    EXPECT_EQ(env_bool(fake_env({{"QUOR_WAL_ENABLED", c.value}}), "QUOR_WAL_ENABLED", warnings),
              c.expected);
    EXPECT_EQ(warnings.str(), c.shown ? invalid("QUOR_WAL_ENABLED", c.shown, "bool") : "");
  }
}

// With no variables set, the loaded config equals a default-constructed RuntimeConfig, writes
// nothing, and passes validation. So the struct defaults and the loader's defaults agree, and both
// are valid.
TEST(LoadRuntimeConfig, EmptyEnvironmentGivesValidDefaultsSilently) {
  const auto loaded = load({});
  EXPECT_EQ(loaded.config, RuntimeConfig{});
  EXPECT_EQ(loaded.warnings, "");
  EXPECT_EQ(validate_config(loaded.config), std::nullopt);
}

// field selects which config member to check, expected is that member's show form, and warnings is
// the complete warning output expected, in order.
struct ClampCase {
  Env env;
  std::function<std::string(const RuntimeConfig&)> field;
  std::string expected;
  std::string warnings;
};

// Each row sets one or two variables, then checks one field together with the full warning text.
// Some fields clamp with a warning (heartbeat 999 becomes 1000). Others clamp silently (mission
// retention 10 becomes 1000; step retry base 50 becomes 100). A parse failure keeps the default:
// max_concurrent_invokes "-1" stays 1024 and gives a usize warning.
TEST(LoadRuntimeConfig, EachVariableClampsAndWarnsAsItsRowSays) {
  // Cross-field fixes differ as well. Step retry max 1500 is silently lifted to the base of 2000,
  // while reconnect max 2000 is lifted to the initial backoff of 10000 with a clamp warning.
  // Retention 0 produces two warnings: a clamp to 1, then a raise to 86400000. Circuit threshold
  // 10000000000 is cut to 2147483647, the signed 32-bit maximum. Some accepted values, such as
  // 70000 members, still exceed validate_config's ranges.
  const std::vector<ClampCase> cases = {
      {{{"QUOR_FEDERATION_HEARTBEAT_INTERVAL_MS", "999"}}, FIELD(federation_heartbeat_interval_ms),
       "1000", clamped("QUOR_FEDERATION_HEARTBEAT_INTERVAL_MS", "999", "1000")},
      {{{"QUOR_FEDERATION_HEARTBEAT_INTERVAL_MS", "1000"}},
       FIELD(federation_heartbeat_interval_ms), "1000", ""},
      {{{"QUOR_FEDERATION_MEMBER_REMOVE_AFTER_MS", "-5"}},
       FIELD(federation_member_remove_after_ms), "3000",
       clamped("QUOR_FEDERATION_MEMBER_REMOVE_AFTER_MS", "-5", "3000")},
      {{{"QUOR_FEDERATION_MAX_MEMBERS", "0"}}, FIELD(federation_max_members), "1",
       clamped("QUOR_FEDERATION_MAX_MEMBERS", "0", "1")},
      {{{"QUOR_FEDERATION_MAX_MEMBERS", "70000"}}, FIELD(federation_max_members), "70000", ""},
      {{{"QUOR_MAX_CONCURRENT_INVOKES", "0"}}, FIELD(max_concurrent_invokes), "1",
       clamped("QUOR_MAX_CONCURRENT_INVOKES", "0", "1")},
      {{{"QUOR_MAX_CONCURRENT_INVOKES", "-1"}}, FIELD(max_concurrent_invokes), "1024",
       invalid("QUOR_MAX_CONCURRENT_INVOKES", "\"-1\"", "usize")},
      {{{"QUOR_WAL_ENABLED", " NO "}}, FIELD(wal_enabled), "false", ""},
      {{{"QUOR_WAL_ENABLED", "On"}}, FIELD(wal_enabled), "true",
       invalid("QUOR_WAL_ENABLED", "\"on\"", "bool")},
      {{{"QUOR_AUDIT_CAPACITY", "0"}}, FIELD(audit_capacity), "1",
       clamped("QUOR_AUDIT_CAPACITY", "0", "1")},
      {{{"QUOR_AUDIT_CAPACITY", "2000000"}}, FIELD(audit_capacity), "2000000", ""},
      {{{"QUOR_MAX_MISSION_STEPS", "0"}}, FIELD(max_mission_steps), "1",
       clamped("QUOR_MAX_MISSION_STEPS", "0", "1")},
      {{{"QUOR_MAX_MISSION_STEPS", "5000"}}, FIELD(max_mission_steps), "4096",
       clamped("QUOR_MAX_MISSION_STEPS", "5000", "4096")},
      {{{"QUOR_MAX_MISSION_STEPS", "4096"}}, FIELD(max_mission_steps), "4096", ""},
      {{{"QUOR_MISSION_RETENTION_MS", "10"}}, FIELD(mission_retention_ms), "1000", ""},
      {{{"QUOR_MISSION_SWEEP_INTERVAL_MS", "5"}}, FIELD(mission_sweep_interval_ms), "1000", ""},
      {{{"QUOR_STEP_RETRY_BASE_DELAY_MS", "50"}}, FIELD(step_retry_base_delay_ms), "100", ""},
      {{{"QUOR_STEP_RETRY_MAX_DELAY_MS", "50"}}, FIELD(step_retry_max_delay_ms), "1000", ""},
      {{{"QUOR_STEP_RETRY_BASE_DELAY_MS", "2000"}, {"QUOR_STEP_RETRY_MAX_DELAY_MS", "1500"}},
       FIELD(step_retry_max_delay_ms), "2000", ""},
      {{{"QUOR_DEFAULT_MISSION_DEADLINE_MS", "-5"}}, FIELD(default_mission_deadline_ms), "0", ""},
      {{{"QUOR_DEFAULT_MISSION_DEADLINE_MS", "2500"}}, FIELD(default_mission_deadline_ms),
       "2500", ""},
      {{{"QUOR_MAX_MISSION_TIMELINE_ENTRIES", "1"}}, FIELD(max_mission_timeline_entries), "64",
       ""},
      {{{"QUOR_MAX_MISSION_TIMELINE_ENTRIES", "100000"}}, FIELD(max_mission_timeline_entries),
       "65536", ""},
      {{{"QUOR_MAX_MISSION_ADMISSION_RECORDS", "0"}}, FIELD(max_mission_admission_records),
       "64", ""},
      {{{"QUOR_MAX_MISSION_ADMISSION_RECORDS", "70000"}}, FIELD(max_mission_admission_records),
       "65536", ""},
      {{{"QUOR_STREAM_RETENTION_MS", "999"}}, FIELD(stream_retention_ms), "1000",
       clamped("QUOR_STREAM_RETENTION_MS", "999", "1000")},
      {{{"QUOR_STREAM_RETENTION_MS", "5000"}}, FIELD(stream_retention_ms), "5000", ""},
      {{{"QUOR_CIRCUIT_FAILURE_THRESHOLD", "10000000000"}}, FIELD(circuit_failure_threshold),
       "2147483647", clamped("QUOR_CIRCUIT_FAILURE_THRESHOLD", "10000000000", "2147483647")},
      {{{"QUOR_CIRCUIT_FAILURE_THRESHOLD", "-3"}}, FIELD(circuit_failure_threshold), "1",
       clamped("QUOR_CIRCUIT_FAILURE_THRESHOLD", "-3", "1")},
      {{{"QUOR_CIRCUIT_OPEN_SECONDS", "0"}}, FIELD(circuit_open_seconds), "1",
       clamped("QUOR_CIRCUIT_OPEN_SECONDS", "0", "1")},
      {{{"QUOR_CIRCUIT_OPEN_SECONDS", "90000"}}, FIELD(circuit_open_seconds), "86400",
       clamped("QUOR_CIRCUIT_OPEN_SECONDS", "90000", "86400")},
      {{{"QUOR_CIRCUIT_OPEN_SECONDS", "+500"}}, FIELD(circuit_open_seconds), "500", ""},
      {{{"QUOR_INVOCATION_RETENTION_MS", "0"}}, FIELD(invocation_retention_ms), "86400000",
       clamped("QUOR_INVOCATION_RETENTION_MS", "0", "1") + kRaisedFromOne},
      {{{"QUOR_INVOCATION_RETENTION_MS", "5000"}}, FIELD(invocation_retention_ms), "86400000",
       "[quor] WARNING: invocation_retention_ms (5000) < idempotency_window_ms (86400000), "
       "raised to 86400000\n"},
      {{{"QUOR_INVOCATION_RETENTION_MS", "2592000000"}}, FIELD(invocation_retention_ms),
       "2592000000", ""},
      {{{"QUOR_INVOCATION_SWEEP_INTERVAL_MS", "10"}}, FIELD(invocation_sweep_interval_ms),
       "1000", clamped("QUOR_INVOCATION_SWEEP_INTERVAL_MS", "10", "1000")},
      {{{"QUOR_VOICE_CALL_RETENTION_MS", "999"}}, FIELD(voice_call_retention_ms), "1000",
       clamped("QUOR_VOICE_CALL_RETENTION_MS", "999", "1000")},
      {{{"QUOR_VOICE_CALL_RETENTION_MS", "5000"}}, FIELD(voice_call_retention_ms), "5000", ""},
      {{{"QUOR_FEDERATION_JOIN_TOKEN", " \t\u3000 "}}, FIELD(federation_join_token), "''", ""},
      {{{"QUOR_FEDERATION_JOIN_TOKEN", "  s3cret tok "}}, FIELD(federation_join_token),
       "'s3cret tok'", ""},
      {{{"QUOR_FEDERATION_INVOCATION_RETENTION_MS", "999"}},
       FIELD(federation_invocation_retention_ms), "1000",
       clamped("QUOR_FEDERATION_INVOCATION_RETENTION_MS", "999", "1000")},
      {{{"QUOR_FEDERATION_RECONNECT_INITIAL_BACKOFF_MS", "1"}},
       FIELD(federation_reconnect_initial_backoff_ms), "1000",
       clamped("QUOR_FEDERATION_RECONNECT_INITIAL_BACKOFF_MS", "1", "1000")},
      {{{"QUOR_FEDERATION_RECONNECT_MAX_BACKOFF_MS", "500"}},
       FIELD(federation_reconnect_max_backoff_ms), "5000",
       clamped("QUOR_FEDERATION_RECONNECT_MAX_BACKOFF_MS", "500", "5000")},
      {{{"QUOR_FEDERATION_RECONNECT_INITIAL_BACKOFF_MS", "10000"},
        {"QUOR_FEDERATION_RECONNECT_MAX_BACKOFF_MS", "2000"}},
       FIELD(federation_reconnect_max_backoff_ms), "10000",
       clamped("QUOR_FEDERATION_RECONNECT_MAX_BACKOFF_MS", "2000", "10000")},
  };
  for (const auto& c : cases) {
    // Env is a std::map, so begin() is the alphabetically first variable. In two-variable rows,
    // the trace names whichever key sorts first.
    SCOPED_TRACE(c.env.begin()->first + "=" + c.env.begin()->second);
    const auto loaded = load(c.env);
    EXPECT_EQ(c.field(loaded.config), c.expected);
    EXPECT_EQ(loaded.warnings, c.warnings);
  }
}

// The process settings never warn: a value that does not count keeps the default.
TEST(LoadRuntimeConfig, ProcessSettingsTakeTheirValuesSilently) {
  // capped follows kMaxServerTimeout itself, so the capped rows stay correct if that limit
  // changes. Server timeout parses as an unsigned count with trimming and an optional plus sign.
  // Zero, negative, non-numeric, blank, non-UTF-8 or u64-overflowing text keeps 300s. Values too
  // large for the limit but still within u64 are capped.
  const std::string capped = show(kMaxServerTimeout);
  // Bind address and TLS paths are taken verbatim, including leading spaces and an empty value.
  // Only non-UTF-8 text is discarded: the bind address then keeps its default and a TLS path
  // becomes ''.
  struct Case {
    Env env;
    std::function<std::string(const RuntimeConfig&)> field;
    // TMPDIR, when set and not empty, replaces /tmp as the base of every derived folder, and those
    // folders print with the default marker. An explicit folder variable is kept verbatim with its
    // spaces. A blank or non-UTF-8 folder variable falls back to the derived default.
    std::string expected;
  };
  // There is no hub when QUOR_HUB is blank, whatever token is set. The endpoint is trimmed, but
  // tenant and label are taken verbatim when set, even if empty. The label otherwise comes from
  // HOSTNAME, then COMPUTERNAME when HOSTNAME is not UTF-8, then quor-runtime. A set
  // QUOR_HUB_JOIN_TOKEN wins even when empty; otherwise the federation token is used. Either token
  // is trimmed.
  const std::vector<Case> cases = {
      {{}, FIELD(bind_address), "'0.0.0.0:50051'"},
      {{{"QUOR_BIND", " 127.0.0.1:1"}}, FIELD(bind_address), "' 127.0.0.1:1'"},
      {{{"QUOR_BIND", ""}}, FIELD(bind_address), "''"},
      {{{"QUOR_BIND", "\xff:1"}}, FIELD(bind_address), "'0.0.0.0:50051'"},

      {{}, FIELD(server_timeout), "300s"},
      {{{"QUOR_SERVER_TIMEOUT_SECONDS", "42"}}, FIELD(server_timeout), "42s"},
      {{{"QUOR_SERVER_TIMEOUT_SECONDS", "\u00a0 +42\u3000"}}, FIELD(server_timeout), "42s"},
      {{{"QUOR_SERVER_TIMEOUT_SECONDS", "007"}}, FIELD(server_timeout), "7s"},
      {{{"QUOR_SERVER_TIMEOUT_SECONDS", "0"}}, FIELD(server_timeout), "300s"},
      {{{"QUOR_SERVER_TIMEOUT_SECONDS", "-5"}}, FIELD(server_timeout), "300s"},
      {{{"QUOR_SERVER_TIMEOUT_SECONDS", "ten"}}, FIELD(server_timeout), "300s"},
      {{{"QUOR_SERVER_TIMEOUT_SECONDS", "+"}}, FIELD(server_timeout), "300s"},
      {{{"QUOR_SERVER_TIMEOUT_SECONDS", "  "}}, FIELD(server_timeout), "300s"},
      {{{"QUOR_SERVER_TIMEOUT_SECONDS", "5\xff"}}, FIELD(server_timeout), "300s"},
      {{{"QUOR_SERVER_TIMEOUT_SECONDS", "18446744073709551616"}}, FIELD(server_timeout), "300s"},
      // Longer than the clocks can add: kept at the longest limit.
      {{{"QUOR_SERVER_TIMEOUT_SECONDS", "9999999999"}}, FIELD(server_timeout), capped},
      {{{"QUOR_SERVER_TIMEOUT_SECONDS", "18446744073709551615"}}, FIELD(server_timeout), capped},

      {{}, FIELD(hub), "no hub"},
      {{{"QUOR_HUB", " \t "}, {"QUOR_HUB_JOIN_TOKEN", "t"}}, FIELD(hub), "no hub"},
      {{{"QUOR_HUB", " hub:7000 "}}, FIELD(hub), "'hub:7000' 'default' 'quor-runtime' ''"},
      {{{"QUOR_HUB", "h"},
        {"QUOR_FEDERATION_TENANT", " t1 "},
        {"QUOR_FEDERATION_LABEL", " edge "},
        {"HOSTNAME", "host"}},
       FIELD(hub),
       "'h' ' t1 ' ' edge ' ''"},
      {{{"QUOR_HUB", "h"},
        {"QUOR_FEDERATION_TENANT", ""},
        {"QUOR_FEDERATION_LABEL", ""},
        {"HOSTNAME", "host"}},
       FIELD(hub),
       "'h' '' '' ''"},
      {{{"QUOR_HUB", "h"}, {"HOSTNAME", "host"}, {"COMPUTERNAME", "pc"}},
       FIELD(hub),
       "'h' 'default' 'host' ''"},
      {{{"QUOR_HUB", "h"}, {"HOSTNAME", "\xff"}, {"COMPUTERNAME", "pc"}},
       FIELD(hub),
       "'h' 'default' 'pc' ''"},
      {{{"QUOR_HUB", "h"}, {"QUOR_HUB_JOIN_TOKEN", ""}, {"QUOR_FEDERATION_JOIN_TOKEN", "fed"}},
       FIELD(hub),
       "'h' 'default' 'quor-runtime' ''"},
      {{{"QUOR_HUB", "h"}, {"QUOR_FEDERATION_JOIN_TOKEN", " fed "}},
       FIELD(hub),
       "'h' 'default' 'quor-runtime' 'fed'"},
      {{{"QUOR_HUB", "h"}, {"QUOR_HUB_JOIN_TOKEN", " hub tok "}},
       FIELD(hub),
       "'h' 'default' 'quor-runtime' 'hub tok'"},

      {{}, FIELD(folders.temp_dir), "'/tmp'"},
      {{{"TMPDIR", ""}}, FIELD(folders.audit_wal_dir), "'/tmp/tolvane-quor/wal/audit' default"},
      {{{"TMPDIR", "/t"}}, FIELD(folders.temp_dir), "'/t'"},
      {{{"TMPDIR", "/t"}}, FIELD(folders.audit_wal_dir), "'/t/tolvane-quor/wal/audit' default"},
      {{{"TMPDIR", "/t"}}, FIELD(folders.payload_store_base), "'/t/quor-payloads' default"},
      {{{"TMPDIR", "/t"}},
       FIELD(folders.ability_install_base),
       "'/t/tolvane-quor/ability-installs' default"},
      {{{"QUOR_AUDIT_WAL_DIR", " /w "}}, FIELD(folders.audit_wal_dir), "' /w '"},
      {{{"QUOR_AUDIT_WAL_DIR", " \u3000 "}},
       FIELD(folders.audit_wal_dir),
       "'/tmp/tolvane-quor/wal/audit' default"},
      {{{"QUOR_PAYLOAD_STORE_DIR", " /p "}}, FIELD(folders.payload_store_base), "' /p '"},
      {{{"QUOR_PAYLOAD_STORE_DIR", "   "}},
       FIELD(folders.payload_store_base),
       "'/tmp/quor-payloads' default"},
      {{{"QUOR_ABILITY_INSTALL_ROOT", "/a"}}, FIELD(folders.ability_install_base), "'/a'"},
      {{{"QUOR_ABILITY_INSTALL_ROOT", "\xff"}},
       FIELD(folders.ability_install_base),
       "'/tmp/tolvane-quor/ability-installs' default"},

      {{{"QUOR_TLS_CERT_PATH", " c.pem "}}, FIELD(tls.cert_path), "' c.pem '"},
      {{{"QUOR_TLS_KEY_PATH", "k.pem"}}, FIELD(tls.key_path), "'k.pem'"},
      {{{"QUOR_TLS_CLIENT_CA_PATH", "\xff"}}, FIELD(tls.client_ca_path), "''"},
      {{}, FIELD(tls.enforce_mtls), "true"},
      {{{"QUOR_ENFORCE_MTLS", "  FALSE "}}, FIELD(tls.enforce_mtls), "false"},
      {{{"QUOR_ENFORCE_MTLS", "Off"}}, FIELD(tls.enforce_mtls), "false"},
      {{{"QUOR_ENFORCE_MTLS", "0"}}, FIELD(tls.enforce_mtls), "false"},
      {{{"QUOR_ENFORCE_MTLS", "no"}}, FIELD(tls.enforce_mtls), "false"},
      {{{"QUOR_ENFORCE_MTLS", "disabled"}}, FIELD(tls.enforce_mtls), "true"},
      {{{"QUOR_ENFORCE_MTLS", ""}}, FIELD(tls.enforce_mtls), "true"},
  };
  // Every row must leave the warning stream empty. That includes enforce_mtls values the loader
  // does not recognise: "disabled" and "" keep true. Only false, off, 0 or no, in any case and
  // with whitespace, turn it off.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "<empty>" : c.env.begin()->first + "=" + c.env.begin()->second);
    const auto loaded = load(c.env);
    EXPECT_EQ(c.field(loaded.config), c.expected);
    EXPECT_EQ(loaded.warnings, "");
  }
}

TEST(LoadRuntimeConfig, ArchiveLimitsFallBackToTheirDefaultsSilently) {
  const char* kEntries = "QUOR_CAPABILITY_MAX_ARCHIVE_ENTRIES";
  const char* kBytes = "QUOR_CAPABILITY_MAX_ARCHIVE_BYTES";
  // The order is entries first, then bytes, matching rows such as {12, 10}.
  const ArchiveLimits defaults{4096, 536870912};
  struct Case {
    Env env;
    ArchiveLimits expected;
  };
  // 200000 entries and 8589934592 bytes are accepted, but 300000 and 8589934593 are not. The
  // out-of-range value is dropped whole rather than cut to a bound. Zero, negative, sign-only,
  // exponent, overflowing, empty and non-UTF-8 values likewise leave the default, with no warning.
  const Case cases[] = {
      {{}, defaults},
      {{{kEntries, " 12 "}, {kBytes, "\u3000+10"}}, {12, 10}},
      {{{kEntries, "200000"}, {kBytes, "8589934592"}}, {200000, 8589934592}},
      // No clamping: a value out of bounds is ignored whole.
      {{{kEntries, "300000"}}, defaults},
      {{{kBytes, "8589934593"}}, defaults},
      {{{kEntries, "0"}}, defaults},
      {{{kEntries, "-5"}}, defaults},
      {{{kEntries, "many"}}, defaults},
      {{{kEntries, "+"}}, defaults},
      {{{kEntries, "7\xff"}}, defaults},
      {{{kBytes, "99999999999999999999999"}}, defaults},
      {{{kBytes, "1e6"}}, defaults},
      {{{kBytes, ""}}, defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "<empty>" : c.env.begin()->first + "=" + c.env.begin()->second);
    const auto loaded = load(c.env);
    EXPECT_EQ(loaded.config.archive_limits, c.expected);
    EXPECT_EQ(loaded.warnings, "");
  }
}

// ICE URLs are split on commas, and each item is trimmed, including non-ASCII whitespace. Blank
// items are dropped, while order and duplicates are kept. A list with no non-blank item, or
// non-UTF-8 text, keeps the two defaults. The secret comes from the primary variable when it is
// set and UTF-8, and it is trimmed; otherwise the plain secret variable is used.
TEST(LoadRuntimeConfig, VoiceRelayUrlsAndSecretSilently) {
  const char* kUrls = "QUOR_VOICE_ICE_URLS";
  const char* kPrimary = "QUOR_VOICE_RELAY_SHARED_SECRET_PRIMARY";
  const char* kSecret = "QUOR_VOICE_RELAY_SHARED_SECRET";
  // The defaults are the STUN constant followed by the TURN constant, and a row compares them in
  // that order.
  const std::vector<std::string> defaults = {kDefaultVoiceStunUrl, kDefaultVoiceTurnUrl};
  struct Case {
    Env env;
    std::vector<std::string> urls;
    std::string secret;  // empty: missing
  };
  const Case cases[] = {
      {{}, defaults, ""},
      {{{kUrls, " a , ,b,a\u3000"}}, {"a", "b", "a"}, ""},
      {{{kUrls, " , ,\t"}}, defaults, ""},
      {{{kUrls, "stun:x\xff"}}, defaults, ""},
      {{{kSecret, " s3cret "}}, defaults, "s3cret"},
      {{{kPrimary, "\u3000first "}, {kSecret, "second"}}, defaults, "first"},
      // A blank primary means no secret, whatever the other says.
      {{{kPrimary, "  "}, {kSecret, "second"}}, defaults, ""},
      // A primary that is not UTF-8 counts as unset.
      {{{kPrimary, "bad\xff"}, {kSecret, "second"}}, defaults, "second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "<empty>" : c.env.begin()->first + "=" + c.env.begin()->second);
    const auto loaded = load(c.env);
    EXPECT_EQ(loaded.config.voice_relay.ice_urls, c.urls);
    // reveal returns the plain text, so an empty string stands for a missing secret.
    EXPECT_EQ(loaded.config.voice_relay.shared_secret.reveal(), c.secret);
    EXPECT_EQ(loaded.warnings, "");
  }
}

// Constructing a SecretText from an lvalue string empties the caller's string. Equality compares
// content and is case-sensitive, so two texts differing only in the case of one letter are
// unequal. Moving out of a SecretText leaves the source empty.
TEST(SecretText, ComparesByContentAndLetsGoOfMovedFromText) {
  std::string raw = "s3cret";
  SecretText secret(raw);
  EXPECT_TRUE(raw.empty());
  std::string same_raw = "s3cret";
  std::string other_raw = "s3creT";
  EXPECT_EQ(secret, SecretText(same_raw));
  EXPECT_FALSE(secret == SecretText(other_raw));
  // After the move, the secret's content is reachable only through moved.
  SecretText moved(std::move(secret));
  EXPECT_EQ(moved.reveal(), "s3cret");
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): the wipe is what is tested
}

// Env is a std::map, so it iterates alphabetically whatever order the initializer lists. The
// expected warnings follow neither that order nor the listing. They follow the loader's own
// sequence of lookups, with the retention raise last.
TEST(LoadRuntimeConfig, ReadsVariablesInTableOrderThenRaisesRetention) {
  const Env env = {
      {"QUOR_FEDERATION_RECONNECT_MAX_BACKOFF_MS", "0"},
      {"QUOR_FEDERATION_RECONNECT_INITIAL_BACKOFF_MS", "0"},
      {"QUOR_FEDERATION_INVOCATION_RETENTION_MS", "0"},
      {"QUOR_FEDERATION_JOIN_TOKEN", "tok"},
      {"QUOR_INVOCATION_SWEEP_INTERVAL_MS", "0"},
      {"QUOR_INVOCATION_RETENTION_MS", "0"},
      {"QUOR_CIRCUIT_OPEN_SECONDS", "0"},
      {"QUOR_CIRCUIT_FAILURE_THRESHOLD", "0"},
      {"QUOR_MAX_MISSION_ADMISSION_RECORDS", "x"},
      {"QUOR_MAX_MISSION_TIMELINE_ENTRIES", "0"},
      {"QUOR_DEFAULT_MISSION_DEADLINE_MS", "x"},
      {"QUOR_STEP_RETRY_MAX_DELAY_MS", "0"},
      {"QUOR_STEP_RETRY_BASE_DELAY_MS", "0"},
      {"QUOR_MISSION_SWEEP_INTERVAL_MS", "x"},
      {"QUOR_MISSION_RETENTION_MS", "0"},
      {"QUOR_MAX_MISSION_STEPS", "0"},
      {"QUOR_AUDIT_CAPACITY", "0"},
      {"QUOR_WAL_ENABLED", "On"},
      {"QUOR_MAX_CONCURRENT_INVOKES", "0"},
      {"QUOR_FEDERATION_MAX_MEMBERS", "0"},
      {"QUOR_FEDERATION_MEMBER_REMOVE_AFTER_MS", "0"},
      {"QUOR_FEDERATION_HEARTBEAT_INTERVAL_MS", "0"},
  };
  // One warning per rejected or loudly clamped variable, in lookup order. Silent clamps, such as
  // mission retention, step retry delays and timeline entries, add nothing.
  // MISSION_SWEEP_INTERVAL_MS and DEFAULT_MISSION_DEADLINE_MS "x" warn as i64, while
  // ADMISSION_RECORDS "x" warns as usize, which shows each variable's parser. The join token never
  // warns.
  const std::string expected =
      clamped("QUOR_FEDERATION_HEARTBEAT_INTERVAL_MS", "0", "1000") +
      clamped("QUOR_FEDERATION_MEMBER_REMOVE_AFTER_MS", "0", "3000") +
      clamped("QUOR_FEDERATION_MAX_MEMBERS", "0", "1") +
      clamped("QUOR_MAX_CONCURRENT_INVOKES", "0", "1") +
      invalid("QUOR_WAL_ENABLED", "\"on\"", "bool") + clamped("QUOR_AUDIT_CAPACITY", "0", "1") +
      clamped("QUOR_MAX_MISSION_STEPS", "0", "1") +
      invalid("QUOR_MISSION_SWEEP_INTERVAL_MS", "\"x\"", "i64") +
      invalid("QUOR_DEFAULT_MISSION_DEADLINE_MS", "\"x\"", "i64") +
      invalid("QUOR_MAX_MISSION_ADMISSION_RECORDS", "\"x\"", "usize") +
      clamped("QUOR_CIRCUIT_FAILURE_THRESHOLD", "0", "1") +
      clamped("QUOR_CIRCUIT_OPEN_SECONDS", "0", "1") +
      clamped("QUOR_INVOCATION_RETENTION_MS", "0", "1") +
      clamped("QUOR_INVOCATION_SWEEP_INTERVAL_MS", "0", "1000") +
      clamped("QUOR_FEDERATION_INVOCATION_RETENTION_MS", "0", "1000") +
      clamped("QUOR_FEDERATION_RECONNECT_INITIAL_BACKOFF_MS", "0", "1000") +
      clamped("QUOR_FEDERATION_RECONNECT_MAX_BACKOFF_MS", "0", "1000") + kRaisedFromOne;
  const auto loaded = load(env);
  EXPECT_EQ(loaded.warnings, expected);
  // Base 0 is raised to 100, and max 0 then ends at 100, matching the clamped base. This is the
  // same lift to the base seen in the row where base 2000 raises max 1500 to 2000.
  EXPECT_EQ(loaded.config.step_retry_max_delay_ms, 100);
  EXPECT_EQ(loaded.config.federation_join_token, "tok");
}

// The loader's clamps are looser than validate_config. Audit capacity 2000000 loads silently but
// fails its range. Mission retention 10 is silently raised to 1000, which is below the default
// sweep interval of 60000. Invocation sweep 90000000 loads without a warning but is over the
// validator's upper bound.
TEST(LoadRuntimeConfig, ValuesThatPassTheClampsCanStillFailValidation) {
  struct Case {
    Env env;
    std::string rule;
  };
  const std::vector<Case> cases = {
      {{{"QUOR_AUDIT_CAPACITY", "2000000"}}, "audit_capacity (2000000) must be in 1..=1000000"},
      {{{"QUOR_MISSION_RETENTION_MS", "10"}},
       "mission_sweep_interval_ms (60000) must be <= mission_retention_ms (1000)"},
      {{{"QUOR_INVOCATION_SWEEP_INTERVAL_MS", "90000000"}},
       "invocation_sweep_interval_ms (90000000) must be in 1000..=86400000"},
  };
  for (const auto& c : cases) {
    const auto loaded = load(c.env);
    EXPECT_EQ(loaded.warnings, "");
    // validate_config returns the text of the first broken rule, or nullopt when every rule
    // passes.
    EXPECT_EQ(validate_config(loaded.config), c.rule);
  }
}

// Starts with every rule broken and mends them one at a time: each step must report exactly
// the next rule, so both the texts and their order are checked.
TEST(ValidateConfig, ReportsTheFirstBrokenRuleInOrder) {
  // Starts from defaults, then breaks every rule listed in the steps below.
  RuntimeConfig c;
  // Sweep equal to suspect, and suspect equal to remove, break both strict less-than rules.
  // Mending the sweep alone then exposes the second rule.
  c.heartbeat_sweep_interval_ms = 90000;
  c.heartbeat_suspect_after_ms = 90000;
  c.heartbeat_remove_after_ms = 90000;
  c.max_concurrent_invokes = 0;
  c.audit_capacity = 0;
  c.policy_cache_capacity = 0;
  c.policy_latency_sample_size = 0;
  c.idempotency_index_capacity = 0;
  c.idempotency_window_ms = 0;
  c.circuit_open_seconds = 0;
  // 3000000000 is above the retention upper bound of 2592000000, so this rule stays broken until
  // its own step.
  c.invocation_retention_ms = 3000000000;
  c.invocation_sweep_interval_ms = 0;
  c.wal_max_files = 0;
  c.federation_max_members = 0;
  c.federation_reconnect_initial_backoff_ms = 0;
  c.federation_reconnect_max_backoff_ms = -1;
  c.max_mission_steps = 0;
  // 500 fails the retention floor of 1000 first. Only after retention is mended does the sweep's
  // own floor report 999.
  c.mission_retention_ms = 500;
  c.mission_sweep_interval_ms = 999;
  c.step_retry_base_delay_ms = 0;
  c.step_retry_max_delay_ms = -1;
  c.default_mission_deadline_ms = -1;
  c.max_mission_timeline_entries = 0;
  c.max_mission_admission_records = 0;

  // Each pair holds the rule expected next and the change that mends it. The sweep step sets
  // 86400001 on purpose, so the next step can trip the sweep <= retention rule.
  const std::vector<std::pair<std::string, std::function<void(RuntimeConfig&)>>> steps = {
      {"heartbeat_sweep_interval_ms (90000) must be less than heartbeat_suspect_after_ms (90000)",
       [](RuntimeConfig& c) { c.heartbeat_sweep_interval_ms = 5000; }},
      {"heartbeat_suspect_after_ms (90000) must be less than heartbeat_remove_after_ms (90000)",
       [](RuntimeConfig& c) { c.heartbeat_remove_after_ms = 300000; }},
      {"max_concurrent_invokes (0) must be in 1..=65536",
       [](RuntimeConfig& c) { c.max_concurrent_invokes = 1; }},
      {"audit_capacity (0) must be in 1..=1000000", [](RuntimeConfig& c) { c.audit_capacity = 1; }},
      {"policy_cache_capacity (0) must be in 1..=1000000",
       [](RuntimeConfig& c) { c.policy_cache_capacity = 1; }},
      {"policy_latency_sample_size (0) must be in 1..=65536",
       [](RuntimeConfig& c) { c.policy_latency_sample_size = 1; }},
      {"idempotency_index_capacity (0) must be in 1..=1000000",
       [](RuntimeConfig& c) { c.idempotency_index_capacity = 1; }},
      {"idempotency_window_ms (0) must be in 1..=604800000",
       [](RuntimeConfig& c) { c.idempotency_window_ms = 86400000; }},
      {"circuit_open_seconds (0) must be in 1..=86400",
       [](RuntimeConfig& c) { c.circuit_open_seconds = 20; }},
      {"invocation_retention_ms (3000000000) must be in 86400000..=2592000000",
       [](RuntimeConfig& c) { c.invocation_retention_ms = 86400000; }},
      {"invocation_sweep_interval_ms (0) must be in 1000..=86400000",
       [](RuntimeConfig& c) { c.invocation_sweep_interval_ms = 1000; }},
      {"wal_max_files (0) must be in 1..=365", [](RuntimeConfig& c) { c.wal_max_files = 7; }},
      {"federation_max_members (0) must be in 1..=65536",
       [](RuntimeConfig& c) { c.federation_max_members = 1; }},
      {"federation_reconnect_initial_backoff_ms (0) must be >= 1000",
       [](RuntimeConfig& c) { c.federation_reconnect_initial_backoff_ms = 1000; }},
      {"federation_reconnect_max_backoff_ms (-1) must be >= "
       "federation_reconnect_initial_backoff_ms (1000)",
       [](RuntimeConfig& c) { c.federation_reconnect_max_backoff_ms = 1000; }},
      {"max_mission_steps (0) must be in 1..=4096",
       [](RuntimeConfig& c) { c.max_mission_steps = 4096; }},
      {"mission_retention_ms (500) must be >= 1000",
       [](RuntimeConfig& c) { c.mission_retention_ms = 86400000; }},
      {"mission_sweep_interval_ms (999) must be >= 1000",
       [](RuntimeConfig& c) { c.mission_sweep_interval_ms = 86400001; }},
      {"mission_sweep_interval_ms (86400001) must be <= mission_retention_ms (86400000)",
       [](RuntimeConfig& c) { c.mission_sweep_interval_ms = 86400000; }},
      {"step_retry_base_delay_ms (0) must be >= 100",
       [](RuntimeConfig& c) { c.step_retry_base_delay_ms = 100; }},
      {"step_retry_max_delay_ms (-1) must be >= step_retry_base_delay_ms (100)",
       [](RuntimeConfig& c) { c.step_retry_max_delay_ms = 100; }},
      {"default_mission_deadline_ms (-1) must be >= 0",
       [](RuntimeConfig& c) { c.default_mission_deadline_ms = 0; }},
      {"max_mission_timeline_entries must be > 0",
       [](RuntimeConfig& c) { c.max_mission_timeline_entries = 1; }},
      {"max_mission_admission_records must be > 0",
       [](RuntimeConfig& c) { c.max_mission_admission_records = 1; }},
  };
  // ASSERT stops at the first mismatch, because every later step relies on the mends before it.
  for (const auto& [rule, mend] : steps) {
    ASSERT_EQ(validate_config(c), rule);
    mend(c);
  }
  // Once every mend has run, the config must pass validation completely.
  EXPECT_EQ(validate_config(c), std::nullopt);
}

// Each row starts from defaults and changes one field. Range ends are inclusive, values one past
// either end fail, and rejected values are quoted in full, from i64 min to u64 max.
TEST(ValidateConfig, RangeBoundsAreInclusiveAndNegativeValuesFail) {
  constexpr auto i64_min = std::numeric_limits<int64_t>::min();
  struct Case {
    std::function<void(RuntimeConfig&)> set;
    std::optional<std::string> rule;
  };
  const std::vector<Case> cases = {
      {[](RuntimeConfig& c) { c.max_concurrent_invokes = 65536; }, std::nullopt},
      {[](RuntimeConfig& c) { c.max_concurrent_invokes = 65537; },
       "max_concurrent_invokes (65537) must be in 1..=65536"},
      {[](RuntimeConfig& c) { c.max_concurrent_invokes = std::numeric_limits<uint64_t>::max(); },
       "max_concurrent_invokes (18446744073709551615) must be in 1..=65536"},
      {[](RuntimeConfig& c) {
         // Retention is set to the same bound as the window, so the row checks only that the
         // window's upper end is inclusive.
         c.idempotency_window_ms = 604800000;
         c.invocation_retention_ms = 604800000;
       },
       std::nullopt},
      {[](RuntimeConfig& c) { c.idempotency_window_ms = 604800001; },
       "idempotency_window_ms (604800001) must be in 1..=604800000"},
      {[](RuntimeConfig& c) { c.idempotency_window_ms = -1; },
       "idempotency_window_ms (-1) must be in 1..=604800000"},
      {[i64_min](RuntimeConfig& c) { c.idempotency_window_ms = i64_min; },
       "idempotency_window_ms (-9223372036854775808) must be in 1..=604800000"},
      {[](RuntimeConfig& c) { c.circuit_open_seconds = 86400; }, std::nullopt},
      {[](RuntimeConfig& c) { c.circuit_open_seconds = 86401; },
       "circuit_open_seconds (86401) must be in 1..=86400"},
      {[](RuntimeConfig& c) { c.circuit_open_seconds = -20; },
       "circuit_open_seconds (-20) must be in 1..=86400"},
      {[](RuntimeConfig& c) { c.invocation_retention_ms = 2592000000; }, std::nullopt},
      {[](RuntimeConfig& c) { c.invocation_retention_ms = 86399999; },
       "invocation_retention_ms (86399999) must be in 86400000..=2592000000"},
      {[](RuntimeConfig& c) { c.invocation_sweep_interval_ms = 86400000; }, std::nullopt},
      {[](RuntimeConfig& c) { c.invocation_sweep_interval_ms = 86400001; },
       "invocation_sweep_interval_ms (86400001) must be in 1000..=86400000"},
      {[](RuntimeConfig& c) { c.invocation_sweep_interval_ms = -1000; },
       "invocation_sweep_interval_ms (-1000) must be in 1000..=86400000"},
      {[](RuntimeConfig& c) { c.wal_max_files = 365; }, std::nullopt},
      {[](RuntimeConfig& c) { c.wal_max_files = 366; }, "wal_max_files (366) must be in 1..=365"},
      {[](RuntimeConfig& c) { c.audit_capacity = 1000000; }, std::nullopt},
      {[](RuntimeConfig& c) { c.mission_sweep_interval_ms = c.mission_retention_ms; },
       std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The lambdas cannot be printed, so the trace uses the row index.
    SCOPED_TRACE(i);
    RuntimeConfig c;
    cases[i].set(c);
    EXPECT_EQ(validate_config(c), cases[i].rule);
  }
}

// The two wrappers differ only in their prefix, and each wraps the rule text in double quotes.
TEST(ValidateConfig, FailureMessagesQuoteTheRule) {
  const std::string rule = "audit_capacity (2000000) must be in 1..=1000000";
  EXPECT_EQ(invalid_configuration_message(rule),
            "invalid configuration: \"audit_capacity (2000000) must be in 1..=1000000\"");
  EXPECT_EQ(invalid_runtime_config_message(rule),
            "invalid RuntimeConfig: \"audit_capacity (2000000) must be in 1..=1000000\"");
}

}  // namespace
}  // namespace quor::runtime
