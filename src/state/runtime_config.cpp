/*
 * Builds a RuntimeConfig from an injected environment lookup, starting from the struct's defaults
 * and changing a field only when its variable is set, valid UTF-8 and usable. Numeric tunables go
 * through strict decimal parsers: invalid text is reported on the warnings stream and ignored,
 * while out-of-range values are clamped, with a warning only for the tunables loaded with warn
 * set. Grouped settings (hub, folders, TLS, archive limits, voice relay, session bridge, camera)
 * have their own loaders, most of them silent. validate_config then checks a config's cross-field
 * rules in a fixed order and returns the first broken rule as text, which the two message helpers
 * can wrap.
 */
#include "state/runtime_config.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string_view>

#include "runtime/text.h"

namespace quor::runtime {

namespace {

// Prefix of every warning line this file writes to the stream.
constexpr const char* kWarning = "[quor] WARNING: ";

// The raw value, but only when it is valid UTF-8: a lookup that lets other bytes through must
// not reach the trimming, which assumes well-formed text.
std::optional<std::string> lookup(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// The value in double quotes, with quotes, backslashes and control characters escaped so that
// the warning stays one line and cannot steer the terminal.
std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < value.size();) {
    const std::size_t start = pos;
    // next_code_point advances pos past one whole code point, so the slice start..pos copied below
    // keeps multi-byte characters intact.
    const char32_t c = next_code_point(value, pos);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(value.substr(start, pos - start));
        }
    }
  }
  out += '"';
  return out;
}

void warn_invalid(std::ostream& warnings, const char* name, std::string_view value,
                  const char* type) {
  // Produces a line such as [quor] WARNING: NAME="abc" is not a valid i64, ignoring.
  warnings << kWarning << name << '=' << quoted(value) << " is not a valid " << type
           << ", ignoring\n";
}

// Decimal digits only, at least one; nothing on overflow.
std::optional<uint64_t> parse_digits(std::string_view digits) {
  // Signs and whitespace are not digits and are rejected here, so "+" or "-" alone ends up empty
  // and fails. The check runs before the multiply: 18446744073709551615 is accepted,
  // 18446744073709551616 returns nothing.
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(ch - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// At most one leading sign is taken. The magnitude may reach 2^63 only when negative, so
// -9223372036854775808 parses, 9223372036854775808 does not, and -0 gives 0.
std::optional<int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = parse_digits(text);
  if (!magnitude) return std::nullopt;
  constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative) {
    if (*magnitude > max) return std::nullopt;
    return static_cast<int64_t>(*magnitude);
  }
  if (*magnitude > max + 1) return std::nullopt;
  // Two's-complement negation in unsigned arithmetic also covers the smallest value.
  return static_cast<int64_t>(0 - *magnitude);
}

// Only "+" is stripped; a leading "-" reaches parse_digits as a non-digit and fails, so negative
// counts are invalid rather than clamped.
std::optional<uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits(text);
}

// Example: NAME=500 clamped to 1000.
void warn_clamped(std::ostream& warnings, const char* name, auto read, auto used) {
  warnings << kWarning << name << '=' << read << " clamped to " << used << '\n';
}

// A signed variable with a lower bound (and an optional upper one).
void load_signed(const EnvLookup& env, std::ostream& warnings, const char* name, int64_t& field,
                 int64_t lower, bool warn,
                 int64_t upper = std::numeric_limits<int64_t>::max()) {
  // An unset variable, or one env_i64 could not parse (which it has already warned about), leaves
  // field unchanged.
  const auto read = env_i64(env, name, warnings);
  if (!read) return;
  // The lower bound is checked first, then the upper.
  const int64_t used = *read < lower ? lower : (*read > upper ? upper : *read);
  if (warn && used != *read) warn_clamped(warnings, name, *read, used);
  field = used;
}

void load_count(const EnvLookup& env, std::ostream& warnings, const char* name, uint64_t& field,
                uint64_t lower, bool warn,
                uint64_t upper = std::numeric_limits<uint64_t>::max()) {
  const auto read = env_usize(env, name, warnings);
  if (!read) return;
  const uint64_t used = *read < lower ? lower : (*read > upper ? upper : *read);
  if (warn && used != *read) warn_clamped(warnings, name, *read, used);
  field = used;
}

// Whether a signed value lies in lower..=upper, computed as an unsigned distance from the
// lower bound so that values below it wrap around and fail.
bool in_signed_range(int64_t value, int64_t lower, int64_t upper) {
  // Example with lower 1 and upper 86400: -1 becomes 2^64-1, minus 1 is far above 86399 and fails;
  // 86400 gives exactly 86399 and passes.
  return static_cast<uint64_t>(value) - static_cast<uint64_t>(lower) <=
         static_cast<uint64_t>(upper) - static_cast<uint64_t>(lower);
}

// Silent, unlike the tunables: 0, an unparsable value or none keeps the default.
std::chrono::seconds load_server_timeout(const EnvLookup& env, std::chrono::seconds fallback) {
  // Parsed with parse_u64 after trimming, so "+30" counts while "-5" keeps the fallback, and no
  // warning is written.
  const auto raw = lookup(env, "QUOR_SERVER_TIMEOUT_SECONDS");
  const auto seconds = raw ? parse_u64(trim_unicode(*raw)) : std::nullopt;
  if (!seconds || *seconds == 0) return fallback;
  const auto longest = static_cast<uint64_t>(kMaxServerTimeout.count());
  // Capping at kMaxServerTimeout before the signed cast keeps the result within a value the chrono
  // count already held.
  return std::chrono::seconds(static_cast<int64_t>(std::min(*seconds, longest)));
}

// A trimmed decimal with an optional "+", within 1..=bound; nothing otherwise.
std::optional<uint64_t> archive_limit(const EnvLookup& env, const char* name, uint64_t bound) {
  // Nothing is returned for 0, for values above bound and for text that does not parse, so the
  // matching limit keeps its default without any warning.
  const auto raw = lookup(env, name);
  if (!raw) return std::nullopt;
  const auto value = parse_u64(trim_unicode(*raw));
  if (!value || *value == 0 || *value > bound) return std::nullopt;
  return value;
}

// A set variable counts even when empty, except the hub address, which must not be blank.
std::optional<HubSettings> load_hub(const EnvLookup& env) {
  // The hub settings exist only when QUOR_HUB is set and not blank after trimming; the address is
  // stored trimmed.
  auto endpoint = env_trimmed_text(env, "QUOR_HUB");
  if (!endpoint) return std::nullopt;
  HubSettings hub;
  hub.hub_endpoint = std::move(*endpoint);
  hub.tenant_id = lookup(env, "QUOR_FEDERATION_TENANT").value_or("default");
  hub.runtime_label = "quor-runtime";
  // The first of the three variables that is set and valid UTF-8 wins, even when its value is
  // empty.
  for (const char* name : {"QUOR_FEDERATION_LABEL", "HOSTNAME", "COMPUTERNAME"}) {
    if (auto label = lookup(env, name)) {
      hub.runtime_label = std::move(*label);
      break;
    }
  }
  // QUOR_HUB_JOIN_TOKEN comes first; when it is unset or not UTF-8, the federation variable is
  // tried, and with neither the token is empty.
  auto token = lookup(env, "QUOR_HUB_JOIN_TOKEN");
  if (!token) token = lookup(env, "QUOR_FEDERATION_JOIN_TOKEN");
  hub.join_token = std::string(trim_unicode(token.value_or("")));
  return hub;
}

// The variable's value, untrimmed, when it is not blank; else the default.
void load_folder(const EnvLookup& env, const char* name, FolderSetting& folder) {
  auto value = lookup(env, name);
  // A set folder carries false as its second member, where default_folders uses true.
  if (value && !trim_unicode(*value).empty()) folder = {std::move(*value), false};
}

RuntimeFolders load_folders(const EnvLookup& env, RuntimeFolders folders) {
  // TMPDIR is taken untrimmed; only an empty value falls back.
  if (const auto tmp = lookup(env, "TMPDIR"); tmp && !tmp->empty()) {
    // TMPDIR rebuilds every default first, so the three per-folder variables read after it still
    // win over it.
    folders = default_folders(*tmp);
  }
  load_folder(env, "QUOR_AUDIT_WAL_DIR", folders.audit_wal_dir);
  load_folder(env, "QUOR_PAYLOAD_STORE_DIR", folders.payload_store_base);
  load_folder(env, "QUOR_ABILITY_INSTALL_ROOT", folders.ability_install_base);
  return folders;
}

TlsSettings load_tls(const EnvLookup& env) {
  TlsSettings tls;
  // An unset or non-UTF-8 path becomes the empty string.
  tls.cert_path = lookup(env, "QUOR_TLS_CERT_PATH").value_or("");
  tls.key_path = lookup(env, "QUOR_TLS_KEY_PATH").value_or("");
  tls.client_ca_path = lookup(env, "QUOR_TLS_CLIENT_CA_PATH").value_or("");
  // Only an explicit "off" word switches enforcement off; anything else keeps it, silently.
  if (const auto value = lookup(env, "QUOR_ENFORCE_MTLS")) {
    const std::string v = ascii_lower(trim_unicode(*value));
    // The test runs on trimmed, ASCII-lowered text: "OFF " switches enforcement off, while
    // "disabled" or an empty value sets it true.
    tls.enforce_mtls = !(v == "0" || v == "no" || v == "off" || v == "false");
  }
  return tls;
}

std::string num(int64_t v) { return std::to_string(v); }
std::string num(uint64_t v) { return std::to_string(v); }

// Example: audit_capacity (0) must be in 1..=1000000.
std::string range_text(const char* field, const std::string& value, const char* range) {
  return std::string(field) + " (" + value + ") must be in " + range;
}

std::string compare_text(const char* field, const std::string& value, const char* relation,
                         const char* other, const std::string& other_value) {
  // Example: heartbeat_sweep_interval_ms (5) must be less than heartbeat_suspect_after_ms (3).
  return std::string(field) + " (" + value + ") must be " + relation + " " + other + " (" +
         other_value + ")";
}

std::string floor_text(const char* field, const std::string& value, const char* floor) {
  return std::string(field) + " (" + value + ") must be >= " + floor;
}

}  // namespace

RuntimeFolders default_folders(const std::filesystem::path& temp_dir) {
  // The first member is temp_dir itself; with /tmp the audit write-ahead log folder is
  // /tmp/tolvane-quor/wal/audit.
  return RuntimeFolders{temp_dir,
                        {temp_dir / "tolvane-quor" / "wal" / "audit", true},
                        {temp_dir / "quor-payloads", true},
                        {temp_dir / "tolvane-quor" / "ability-installs", true}};
}

EnvLookup process_env() {
  // The lambda captures nothing and reads each variable through env_text at the moment it is asked
  // for.
  return [](const char* name) { return env_text(name); };
}

std::optional<int64_t> env_i64(const EnvLookup& env, const char* name, std::ostream& warnings) {
  const auto raw = lookup(env, name);
  if (!raw) return std::nullopt;
  const std::string_view text = trim_unicode(*raw);
  auto value = parse_i64(text);
  // The warning quotes the trimmed text, not the raw value; an unset variable returns nothing
  // without a warning.
  if (!value) warn_invalid(warnings, name, text, "i64");
  return value;
}

std::optional<uint64_t> env_usize(const EnvLookup& env, const char* name,
                                  std::ostream& warnings) {
  const auto raw = lookup(env, name);
  if (!raw) return std::nullopt;
  const std::string_view text = trim_unicode(*raw);
  auto value = parse_u64(text);
  if (!value) warn_invalid(warnings, name, text, "usize");
  return value;
}

// Accepts 1, yes and true or 0, no and false in any ASCII case; on and off are reported as invalid
// here.
std::optional<bool> env_bool(const EnvLookup& env, const char* name, std::ostream& warnings) {
  const auto raw = lookup(env, name);
  if (!raw) return std::nullopt;
  const std::string text = ascii_lower(trim_unicode(*raw));
  if (text == "1" || text == "yes" || text == "true") return true;
  if (text == "0" || text == "no" || text == "false") return false;
  warn_invalid(warnings, name, text, "bool");
  return std::nullopt;
}

std::optional<std::string> env_trimmed_text(const EnvLookup& env, const char* name) {
  const auto raw = lookup(env, name);
  if (!raw) return std::nullopt;
  const std::string_view text = trim_unicode(*raw);
  // A value that is blank after trimming counts as unset.
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

ArchiveLimits archive_limits_from_env(const EnvLookup& env) {
  ArchiveLimits limits;
  // The two limits are read independently, so one can be set while the other keeps its default.
  if (auto v = archive_limit(env, kMaxArchiveEntriesVar, kMaxArchiveEntriesBound)) {
    limits.max_entries = *v;
  }
  if (auto v = archive_limit(env, kMaxArchiveBytesVar, kMaxArchiveBytesBound)) {
    limits.max_bytes = *v;
  }
  return limits;
}

VoiceRelaySettings voice_relay_from_env(const EnvLookup& env) {
  VoiceRelaySettings relay;
  if (const auto urls = lookup(env, kVoiceIceUrlsVar)) {
    std::vector<std::string> pieces;
    // Splits on commas and keeps trimmed, non-empty pieces: " a, ,b," gives a and b. If every
    // piece is blank, ice_urls is left untouched.
    std::string_view rest = *urls;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = trim_unicode(rest.substr(0, comma));
      if (!piece.empty()) pieces.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!pieces.empty()) relay.ice_urls = std::move(pieces);
  }
  // A value that is not UTF-8 counts as unset, so it lets the other variable speak.
  for (const char* name : {kVoiceRelaySecretPrimaryVar, kVoiceRelaySecretVar}) {
    // env is called directly rather than through lookup, so that even a non-UTF-8 value is held
    // here and wiped below.
    std::optional<std::string> raw = env(name);
    if (!raw) continue;
    const bool usable = is_valid_utf8(*raw);
    if (usable) {
      std::string secret(trim_unicode(*raw));
      relay.shared_secret = SecretText(secret);
    }
    wipe_text(*raw);
    // A UTF-8 primary ends the search even when it trims to an empty secret; only an unset or
    // non-UTF-8 primary lets the second variable be read.
    if (usable) break;
  }
  return relay;
}

RuntimeConfig load_runtime_config(const EnvLookup& env, std::ostream& warnings) {
  // Every field starts at its RuntimeConfig default, and an unset or invalid variable keeps that
  // default.
  RuntimeConfig c;
  std::ostream& w = warnings;
  load_signed(env, w, "QUOR_FEDERATION_HEARTBEAT_INTERVAL_MS", c.federation_heartbeat_interval_ms,
              1000, true);
  load_signed(env, w, "QUOR_FEDERATION_MEMBER_REMOVE_AFTER_MS",
              c.federation_member_remove_after_ms, 3000, true);
  load_count(env, w, "QUOR_FEDERATION_MAX_MEMBERS", c.federation_max_members, 1, true);
  load_count(env, w, "QUOR_MAX_CONCURRENT_INVOKES", c.max_concurrent_invokes, 1, true);
  if (const auto wal = env_bool(env, "QUOR_WAL_ENABLED", w)) c.wal_enabled = *wal;
  load_count(env, w, "QUOR_AUDIT_CAPACITY", c.audit_capacity, 1, true);
  load_count(env, w, "QUOR_MAX_MISSION_STEPS", c.max_mission_steps, 1, true, 4096);
  load_signed(env, w, "QUOR_MISSION_RETENTION_MS", c.mission_retention_ms, 1000, false);
  load_signed(env, w, "QUOR_MISSION_SWEEP_INTERVAL_MS", c.mission_sweep_interval_ms, 1000, false);
  load_signed(env, w, "QUOR_STEP_RETRY_BASE_DELAY_MS", c.step_retry_base_delay_ms, 100, false);
  // The lower bound is the base delay just loaded on the line above, so this order matters: with
  // base 500 and max 200, max silently becomes 500.
  load_signed(env, w, "QUOR_STEP_RETRY_MAX_DELAY_MS", c.step_retry_max_delay_ms,
              c.step_retry_base_delay_ms, false);
  load_signed(env, w, "QUOR_DEFAULT_MISSION_DEADLINE_MS", c.default_mission_deadline_ms, 0,
              false);
  load_count(env, w, "QUOR_MAX_MISSION_TIMELINE_ENTRIES", c.max_mission_timeline_entries, 64,
             false, 65536);
  load_count(env, w, "QUOR_MAX_MISSION_ADMISSION_RECORDS", c.max_mission_admission_records, 64,
             false, 65536);
  load_signed(env, w, "QUOR_STREAM_RETENTION_MS", c.stream_retention_ms, 1000, true);
  int64_t threshold = c.circuit_failure_threshold;
  // Loaded through an int64 limited to 1..=INT32_MAX, so the narrowing to uint32 below cannot lose
  // the value.
  load_signed(env, w, "QUOR_CIRCUIT_FAILURE_THRESHOLD", threshold, 1, true,
              std::numeric_limits<int32_t>::max());
  c.circuit_failure_threshold = static_cast<uint32_t>(threshold);
  load_signed(env, w, "QUOR_CIRCUIT_OPEN_SECONDS", c.circuit_open_seconds, 1, true, 86400);
  load_signed(env, w, "QUOR_INVOCATION_RETENTION_MS", c.invocation_retention_ms, 1, true);
  load_signed(env, w, "QUOR_INVOCATION_SWEEP_INTERVAL_MS", c.invocation_sweep_interval_ms, 1000,
              true);
  if (auto token = env_trimmed_text(env, "QUOR_FEDERATION_JOIN_TOKEN")) {
    c.federation_join_token = std::move(*token);
  }
  load_signed(env, w, "QUOR_FEDERATION_INVOCATION_RETENTION_MS",
              c.federation_invocation_retention_ms, 1000, true);
  load_signed(env, w, "QUOR_FEDERATION_RECONNECT_INITIAL_BACKOFF_MS",
              c.federation_reconnect_initial_backoff_ms, 1000, true);
  // As with the retry delays, the initial backoff must be loaded first, because it is the floor
  // here; a lower max is raised to it with a warning.
  load_signed(env, w, "QUOR_FEDERATION_RECONNECT_MAX_BACKOFF_MS",
              c.federation_reconnect_max_backoff_ms, c.federation_reconnect_initial_backoff_ms,
              true);
  load_signed(env, w, "QUOR_VOICE_CALL_RETENTION_MS", c.voice_call_retention_ms, 1000, true);

  // idempotency_window_ms is not read from the environment here, so this compares the loaded
  // retention against its default and lifts it with a warning.
  if (c.invocation_retention_ms < c.idempotency_window_ms) {
    w << kWarning << "invocation_retention_ms (" << c.invocation_retention_ms
      << ") < idempotency_window_ms (" << c.idempotency_window_ms << "), raised to "
      << c.idempotency_window_ms << '\n';
    c.invocation_retention_ms = c.idempotency_window_ms;
  }

  // The bind address is taken untrimmed and even when empty.
  if (auto bind = lookup(env, "QUOR_BIND")) c.bind_address = std::move(*bind);
  c.server_timeout = load_server_timeout(env, c.server_timeout);
  c.hub = load_hub(env);
  c.folders = load_folders(env, std::move(c.folders));
  c.tls = load_tls(env);
  c.archive_limits = archive_limits_from_env(env);
  c.voice_relay = voice_relay_from_env(env);
  c.session_bridge = session_bridge_config_from_env(env);
  c.camera = camera_settings_from_env(env);
  return c;
}

std::optional<std::string> validate_config(const RuntimeConfig& c) {
  // The three heartbeat times must strictly increase: sweep interval, then suspect-after, then
  // remove-after.
  if (c.heartbeat_sweep_interval_ms >= c.heartbeat_suspect_after_ms) {
    return compare_text("heartbeat_sweep_interval_ms", num(c.heartbeat_sweep_interval_ms),
                        "less than", "heartbeat_suspect_after_ms",
                        num(c.heartbeat_suspect_after_ms));
  }
  if (c.heartbeat_suspect_after_ms >= c.heartbeat_remove_after_ms) {
    return compare_text("heartbeat_suspect_after_ms", num(c.heartbeat_suspect_after_ms),
                        "less than", "heartbeat_remove_after_ms",
                        num(c.heartbeat_remove_after_ms));
  }
  if (c.max_concurrent_invokes < 1 || c.max_concurrent_invokes > 65536) {
    return range_text("max_concurrent_invokes", num(c.max_concurrent_invokes), "1..=65536");
  }
  if (c.audit_capacity < 1 || c.audit_capacity > 1000000) {
    return range_text("audit_capacity", num(c.audit_capacity), "1..=1000000");
  }
  if (c.policy_cache_capacity < 1 || c.policy_cache_capacity > 1000000) {
    return range_text("policy_cache_capacity", num(c.policy_cache_capacity), "1..=1000000");
  }
  if (c.policy_latency_sample_size < 1 || c.policy_latency_sample_size > 65536) {
    return range_text("policy_latency_sample_size", num(c.policy_latency_sample_size),
                      "1..=65536");
  }
  if (c.idempotency_index_capacity < 1 || c.idempotency_index_capacity > 1000000) {
    return range_text("idempotency_index_capacity", num(c.idempotency_index_capacity),
                      "1..=1000000");
  }
  // Signed fields use in_signed_range, so negative values fail the range instead of comparing low.
  if (!in_signed_range(c.idempotency_window_ms, 1, 604800000)) {
    return range_text("idempotency_window_ms", num(c.idempotency_window_ms), "1..=604800000");
  }
  if (!in_signed_range(c.circuit_open_seconds, 1, 86400)) {
    return range_text("circuit_open_seconds", num(c.circuit_open_seconds), "1..=86400");
  }
  // The lower bound of this range is the idempotency window itself, which is why the message is
  // built here rather than through range_text.
  if (c.invocation_retention_ms < c.idempotency_window_ms ||
      c.invocation_retention_ms > 2592000000) {
    return "invocation_retention_ms (" + num(c.invocation_retention_ms) + ") must be in " +
           num(c.idempotency_window_ms) + "..=2592000000";
  }
  if (!in_signed_range(c.invocation_sweep_interval_ms, 1000, 86400000)) {
    return range_text("invocation_sweep_interval_ms", num(c.invocation_sweep_interval_ms),
                      "1000..=86400000");
  }
  if (c.wal_max_files < 1 || c.wal_max_files > 365) {
    return range_text("wal_max_files", num(c.wal_max_files), "1..=365");
  }
  if (c.federation_max_members < 1 || c.federation_max_members > 65536) {
    return range_text("federation_max_members", num(c.federation_max_members), "1..=65536");
  }
  // Checked before the comparison below, so a max backoff measured against an initial backoff
  // under 1000 is never reported first.
  if (c.federation_reconnect_initial_backoff_ms < 1000) {
    return floor_text("federation_reconnect_initial_backoff_ms",
                      num(c.federation_reconnect_initial_backoff_ms), "1000");
  }
  if (c.federation_reconnect_max_backoff_ms < c.federation_reconnect_initial_backoff_ms) {
    return compare_text("federation_reconnect_max_backoff_ms",
                        num(c.federation_reconnect_max_backoff_ms), ">=",
                        "federation_reconnect_initial_backoff_ms",
                        num(c.federation_reconnect_initial_backoff_ms));
  }
  if (c.max_mission_steps < 1 || c.max_mission_steps > 4096) {
    return range_text("max_mission_steps", num(c.max_mission_steps), "1..=4096");
  }
  if (c.mission_retention_ms < 1000) {
    return floor_text("mission_retention_ms", num(c.mission_retention_ms), "1000");
  }
  if (c.mission_sweep_interval_ms < 1000) {
    return floor_text("mission_sweep_interval_ms", num(c.mission_sweep_interval_ms), "1000");
  }
  // The sweep interval may equal the retention but not exceed it.
  if (c.mission_sweep_interval_ms > c.mission_retention_ms) {
    return compare_text("mission_sweep_interval_ms", num(c.mission_sweep_interval_ms), "<=",
                        "mission_retention_ms", num(c.mission_retention_ms));
  }
  if (c.step_retry_base_delay_ms < 100) {
    return floor_text("step_retry_base_delay_ms", num(c.step_retry_base_delay_ms), "100");
  }
  if (c.step_retry_max_delay_ms < c.step_retry_base_delay_ms) {
    return compare_text("step_retry_max_delay_ms", num(c.step_retry_max_delay_ms), ">=",
                        "step_retry_base_delay_ms", num(c.step_retry_base_delay_ms));
  }
  if (c.default_mission_deadline_ms < 0) {
    return floor_text("default_mission_deadline_ms", num(c.default_mission_deadline_ms), "0");
  }
  if (c.max_mission_timeline_entries == 0) return "max_mission_timeline_entries must be > 0";
  if (c.max_mission_admission_records == 0) return "max_mission_admission_records must be > 0";
  // Every rule holds.
  return std::nullopt;
}

std::string invalid_configuration_message(const std::string& rule) {
  // Example: invalid configuration: "audit_capacity (0) must be in 1..=1000000".
  return "invalid configuration: \"" + rule + "\"";
}

std::string invalid_runtime_config_message(const std::string& rule) {
  return "invalid RuntimeConfig: \"" + rule + "\"";
}

}  // namespace quor::runtime
