/*
 * Builds the Model Context Protocol tool and Agent2Agent skill descriptors of a capability from
 * string metadata, with a deprecated fallback to defaults derived from the name and tags. The
 * public parse functions choose between the metadata builders and the tag builders by the presence
 * of one key. Each builder then fills its fields from keys with defaults, using the JSON and
 * comma-list readers below. Parse failures in optional fields are logged at debug level and yield
 * empty fields rather than errors. resolve_mcp_category reconciles a tool's free-text category
 * with its numeric kind, using the same label table as mcp_category_from_label.
 */
#include "services/capability/interop_descriptors.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "quor/console_logger.h"
#include "runtime/text.h"
#include "services/common/json_reader.h"

namespace quor::runtime::capability {

namespace {

using Json = nlohmann::json;

// Used for every missing input or output schema: an object schema with no constraints.
constexpr std::string_view kDefaultSchema = R"({"type":"object"})";
constexpr std::size_t kMaxInputExamples = 20;
constexpr std::size_t kMaxListEntries = 128;

// Indexed by kind: position 0 is the empty label of kCategoryNone and position 11 is other, so
// kind n names label n.
constexpr std::array<std::string_view, 12> kCategoryLabels = {
    "",       "session", "filesystem",     "network",   "system",      "ai",
    "sensor", "media",   "remote-control", "discovery", "integration", "other"};

const std::string* find_value(const Metadata& metadata, std::string_view key) {
  const auto it = metadata.find(std::string(key));
  return it == metadata.end() ? nullptr : &it->second;
}

std::string trimmed(std::string_view s) { return std::string(trim_unicode(s)); }

// Each '.' becomes '_': the tool or skill name of a capability exposed by its tags.
std::string underscored(std::string_view name) {
  // Example: fs.read becomes fs_read.
  std::string out(name);
  for (char& c : out) {
    if (c == '.') c = '_';
  }
  return out;
}

bool has_marker_tag(const std::vector<std::string>& tags, std::string_view marker) {
  const std::string prefix = std::string(marker) + ":";
  for (const std::string& tag : tags) {
    // A bare marker, or the marker followed by a colon, counts; mcpx or a2a-tools does not.
    if (tag == marker || tag.starts_with(prefix)) return true;
  }
  return false;
}

// Split at ',', pieces trimmed, empty ones dropped, at most `limit` kept.
std::vector<std::string> comma_list(std::string_view value, std::size_t limit) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Example: the value " a, ,b," yields the pieces a, blank, b and blank, which give [a, b]. The
  // limit counts kept pieces, so blanks do not use it up, and passing npos keeps all of them.
  while (out.size() < limit) {
    const std::size_t comma = value.find(',', start);
    // substr with npos takes the rest of the value after the last comma.
    const std::string_view piece = trim_unicode(
        value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> read_input_examples(const std::string& value) {
  Json doc;
  std::string error;
  bool ok = read_json(value, doc, error);
  if (ok && !doc.is_array()) {
    error = "invalid type: expected a JSON array";
    ok = false;
  }
  // A parse failure and a non-array both give no examples, and are logged at debug level only.
  if (!ok) {
    QUOR_LOG_DEBUG(kMetadataLogTarget, "metadata: failed to parse JSON array",
                   {{"meta_key", "mcp.input_examples"}, {"error", error}});
    return {};
  }
  std::vector<std::string> out;
  // Each element is written back as compact JSON text, so string examples keep their quotes;
  // elements past the twentieth are ignored.
  for (std::size_t i = 0; i < doc.size() && i < kMaxInputExamples; ++i) {
    try {
      out.push_back(doc[i].dump());
    } catch (const Json::exception&) {
      // An element that cannot be written back is left out.
    }
  }
  return out;
}

// A JSON array of strings, each trimmed, blanks dropped; none when the text is anything else.
std::optional<std::vector<std::string>> read_string_array(std::string_view text,
                                                          std::string& error) {
  Json doc;
  if (!read_json(text, doc, error)) return std::nullopt;
  if (!doc.is_array()) {
    error = "invalid type: expected a JSON array of strings";
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const Json& item : doc) {
    if (!item.is_string()) {
      error = "invalid type: expected a string";
      return std::nullopt;
    }
    std::string piece = trimmed(item.get_ref<const std::string&>());
    // Past 128 kept entries the loop still checks types, so a later non-string still rejects the
    // whole array.
    if (!piece.empty() && out.size() < kMaxListEntries) out.push_back(std::move(piece));
  }
  return out;
}

std::vector<std::string> read_prerequisites(const Metadata& metadata, const std::string& value) {
  const std::string_view text = trim_unicode(value);
  // Only text that looks like a JSON array is tried as one; if that fails, the same value is split
  // at commas as raw text, brackets and quotes included.
  if (text.starts_with('[')) {
    std::string error;
    if (auto list = read_string_array(text, error)) return std::move(*list);
    QUOR_LOG_DEBUG(kMetadataLogTarget,
                   "metadata: failed to parse JSON string list, falling back to CSV",
                   {{"meta_key", "mcp.prerequisites"}, {"error", error}});
  }
  return parse_metadata_list(metadata, "mcp.prerequisites");
}

// A JSON object whose values are all strings (a repeated name keeps its last value); empty on
// anything else.
std::map<std::string, std::string> read_context_bindings(const std::string& value) {
  Json doc;
  std::string error;
  if (!read_json(value, doc, error) || !doc.is_object()) return {};
  std::map<std::string, std::string> out;
  for (const auto& [name, item] : doc.items()) {
    // One non-string value discards every binding, not just that one.
    if (!item.is_string()) return {};
    out[name] = item.get<std::string>();
  }
  return out;
}

// The value of `key`, or `fallback` when the key is absent.
std::string value_or(const Metadata& metadata, std::string_view key, std::string_view fallback) {
  const std::string* value = find_value(metadata, key);
  return value != nullptr ? *value : std::string(fallback);
}

v1::McpToolSpec tool_from_metadata(std::string_view name, const Metadata& metadata) {
  v1::McpToolSpec tool;
  tool.set_tool_name(value_or(metadata, "mcp.tool_name", ""));
  // Every key read here falls back to a default when absent; a present but empty value is kept as
  // empty.
  tool.set_description(
      value_or(metadata, "mcp.description", "MCP tool for capability " + std::string(name)));
  tool.set_input_schema(value_or(metadata, "mcp.input_schema", kDefaultSchema));
  tool.set_output_schema(value_or(metadata, "mcp.output_schema", kDefaultSchema));
  tool.set_read_only_hint(metadata_value_lower(metadata, "mcp.read_only_hint"));
  tool.set_destructive_hint(metadata_value_lower(metadata, "mcp.destructive_hint"));
  tool.set_idempotent_hint(metadata_value_lower(metadata, "mcp.idempotent_hint"));
  tool.set_open_world_hint(metadata_value_lower(metadata, "mcp.open_world_hint"));
  tool.set_instructions(value_or(metadata, "mcp.instructions", ""));
  if (const std::string* v = find_value(metadata, "mcp.input_examples")) {
    for (std::string& example : read_input_examples(*v))
      tool.add_input_examples(std::move(example));
  }
  if (const std::string* v = find_value(metadata, "mcp.prerequisites")) {
    for (std::string& p : read_prerequisites(metadata, *v)) tool.add_prerequisites(std::move(p));
  }
  if (const std::string* v = find_value(metadata, "mcp.context_bindings")) {
    for (auto& [k, bound] : read_context_bindings(*v)) {
      (*tool.mutable_context_bindings())[k] = std::move(bound);
    }
  }
  tool.set_category(value_or(metadata, "mcp.category", ""));
  // The kind is derived from the label, so a tool built from metadata never carries a kind its
  // label contradicts; for example, category Network gives kind 3.
  tool.set_category_kind(static_cast<std::int32_t>(mcp_category_from_label(tool.category())));
  return tool;
}

v1::McpToolSpec tool_from_tags(std::string_view name) {
  v1::McpToolSpec tool;
  tool.set_tool_name(underscored(name));
  tool.set_description("Auto-exposed MCP tool for " + std::string(name));
  tool.set_input_schema(std::string(kDefaultSchema));
  tool.set_output_schema(std::string(kDefaultSchema));
  // Unlike the metadata path, the tag path sets idempotent_hint and leaves the category,
  // instructions and other hints empty.
  tool.set_idempotent_hint(true);
  return tool;
}

void copy_tags(const std::vector<std::string>& tags, v1::A2aSkillSpec& skill) {
  for (const std::string& tag : tags) skill.add_tags(tag);
}

v1::A2aSkillSpec skill_from_metadata(std::string_view name, const std::vector<std::string>& tags,
                                     const Metadata& metadata) {
  v1::A2aSkillSpec skill;
  skill.set_skill_id(value_or(metadata, "a2a.skill_id", ""));
  // Defaults to the capability name as given, while the tag path's skill_id swaps dots for
  // underscores.
  skill.set_name(value_or(metadata, "a2a.ability_name", name));
  skill.set_description(
      value_or(metadata, "a2a.skill_description", "A2A skill for capability " + std::string(name)));
  if (const std::string* v = find_value(metadata, "a2a.tags")) {
    // a2a.tags replaces the capability's tags outright and, with npos, keeps any number of them,
    // unlike the 128 cap of parse_metadata_list.
    for (std::string& tag : comma_list(*v, std::string::npos)) skill.add_tags(std::move(tag));
  } else {
    copy_tags(tags, skill);
  }
  skill.set_input_schema(value_or(metadata, "a2a.input_schema", kDefaultSchema));
  skill.set_output_schema(value_or(metadata, "a2a.output_schema", kDefaultSchema));
  for (std::string& example : parse_metadata_list(metadata, "a2a.examples")) {
    skill.add_examples(std::move(example));
  }
  return skill;
}

v1::A2aSkillSpec skill_from_tags(std::string_view name, const std::vector<std::string>& tags) {
  v1::A2aSkillSpec skill;
  skill.set_skill_id(underscored(name));
  skill.set_name(std::string(name));
  skill.set_description("Auto-exposed A2A skill for " + std::string(name));
  copy_tags(tags, skill);
  skill.set_input_schema(std::string(kDefaultSchema));
  skill.set_output_schema(std::string(kDefaultSchema));
  return skill;
}

}  // namespace

std::optional<v1::McpToolSpec> parse_mcp_tool_metadata(std::string_view capability_name,
                                                       const std::vector<std::string>& tags,
                                                       const Metadata& metadata) {
  // Presence alone decides: a mcp.tool_name key with an empty value still takes the metadata path,
  // and the tags are then ignored for the tool.
  if (metadata.contains("mcp.tool_name")) return tool_from_metadata(capability_name, metadata);
  if (!has_marker_tag(tags, "mcp")) return std::nullopt;
  QUOR_LOG_WARN(kMetadataLogTarget,
                "capability " + std::string(capability_name) +
                    " uses deprecated tag-based MCP inference; add metadata key mcp.tool_name");
  return tool_from_tags(capability_name);
}

std::optional<v1::A2aSkillSpec> parse_a2a_skill_metadata(std::string_view capability_name,
                                                         const std::vector<std::string>& tags,
                                                         const Metadata& metadata) {
  // Metadata again wins over the marker tags, but the metadata skill still copies the capability's
  // tags when a2a.tags is absent.
  if (metadata.contains("a2a.skill_id")) {
    return skill_from_metadata(capability_name, tags, metadata);
  }
  if (!has_marker_tag(tags, "a2a")) return std::nullopt;
  QUOR_LOG_WARN(kMetadataLogTarget,
                "capability " + std::string(capability_name) +
                    " uses deprecated tag-based A2A inference; add metadata key a2a.skill_id");
  return skill_from_tags(capability_name, tags);
}

v1::McpToolSpecSummary resolve_mcp_category(const v1::McpToolSpec& spec) {
  v1::McpToolSpecSummary summary;
  summary.set_tool_name(spec.tool_name());
  summary.set_description(spec.description());
  summary.set_input_schema(spec.input_schema());
  summary.set_read_only_hint(spec.read_only_hint());
  summary.set_destructive_hint(spec.destructive_hint());
  summary.set_idempotent_hint(spec.idempotent_hint());
  summary.set_open_world_hint(spec.open_world_hint());

  const std::string label = trimmed(spec.category());
  const auto kind = static_cast<std::uint32_t>(spec.category_kind());
  // With no kind set, the kind is derived from the trimmed label; for example, Network gives
  // category Network with kind 3.
  if (kind == kCategoryNone) {
    summary.set_category(label);
    summary.set_category_kind(static_cast<std::int32_t>(mcp_category_from_label(label)));
    return summary;
  }
  if (!label.empty()) {
    const std::uint32_t own = mcp_category_from_label(label);
    // A label that maps to a different known kind only logs a warning, and labels that map to none
    // or other never conflict. Example: label network with kind 4 logs, and the summary keeps
    // label network with kind 4.
    if (own != kCategoryNone && own != kCategoryOther && own != kind) {
      QUOR_LOG_WARN(kMetadataLogTarget,
                    "metadata: MCP category_kind overrides conflicting category label",
                    {{"category", label}, {"category_kind", std::to_string(kind)}});
    }
    summary.set_category(label);
  } else if (kind < kCategoryLabels.size()) {
    summary.set_category(std::string(kCategoryLabels[kind]));
  }
  summary.set_category_kind(spec.category_kind());
  return summary;
}

std::uint32_t mcp_category_from_label(std::string_view label) {
  const std::string lower = ascii_lower(trim_unicode(label));
  if (lower.empty()) return kCategoryNone;
  // The underscore spelling maps to the same kind as the table's remote-control.
  if (lower == "remote_control") return 8;
  // The loop covers kinds 1 to 10: 0 was handled by the empty check and 11 is the fallback below,
  // so a literal label of other also yields 11.
  for (std::uint32_t kind = 1; kind < kCategoryOther; ++kind) {
    if (lower == kCategoryLabels[kind]) return kind;
  }
  return kCategoryOther;
}

bool metadata_value_lower(const Metadata& metadata, std::string_view key) {
  const std::string* value = find_value(metadata, key);
  if (value == nullptr) return false;
  const std::string flag = ascii_lower(trim_unicode(*value));
  // Example: " TRUE " is true, while "2", "y" and an empty value are false.
  return flag == "1" || flag == "true" || flag == "yes" || flag == "on";
}

std::vector<std::string> parse_metadata_list(const Metadata& metadata, std::string_view key) {
  const std::string* value = find_value(metadata, key);
  if (value == nullptr) return {};
  // A missing key and a value of only commas both give an empty list.
  return comma_list(*value, kMaxListEntries);
}

}  // namespace quor::runtime::capability
