#pragma once
// The Model Context Protocol tool and the Agent2Agent skill that a capability exposes, derived
// from its name, tags and metadata when its package is published, and the small metadata
// readers the interop and invocation paths share. Pure functions: nothing is kept between calls.
//
// A tool is exposed when the metadata holds "mcp.tool_name" (every other "mcp." key is then
// read), or, the older way, when a tag is "mcp" or begins "mcp:" (defaults from the name, with a
// warning). A skill likewise with "a2a.skill_id" and the tags "a2a" / "a2a:...".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor/v1/control.pb.h"
#include "quor/v1/interop.pb.h"

namespace quor::runtime::capability {

using Metadata = std::map<std::string, std::string>;

// Where these readers log.
inline constexpr std::string_view kMetadataLogTarget = "quor_runtime::interop_native::metadata";

// Category kinds of a tool; any other non-empty label is kCategoryOther.
inline constexpr std::uint32_t kCategoryNone = 0;
inline constexpr std::uint32_t kCategoryOther = 11;

// The tool the metadata (or, failing that, a tag) describes; none when neither does.
std::optional<v1::McpToolSpec> parse_mcp_tool_metadata(std::string_view capability_name,
                                                       const std::vector<std::string>& tags,
                                                       const Metadata& metadata);

// The skill the metadata (or, failing that, a tag) describes; none when neither does.
std::optional<v1::A2aSkillSpec> parse_a2a_skill_metadata(std::string_view capability_name,
                                                         const std::vector<std::string>& tags,
                                                         const Metadata& metadata);

// The tool's summary, with its category label and kind reconciled (the kind wins a conflict).
v1::McpToolSpecSummary resolve_mcp_category(const v1::McpToolSpec& spec);

// The kind code of a category label: trimmed and ASCII-lower-cased; empty gives 0, an unknown
// label 11.
std::uint32_t mcp_category_from_label(std::string_view label);

// True when `key` is present and its value, trimmed and ASCII-lower-cased, is "1", "true",
// "yes" or "on".
bool metadata_value_lower(const Metadata& metadata, std::string_view key);

// The value of `key` split at commas, pieces trimmed, empty pieces dropped, at most 128 kept.
std::vector<std::string> parse_metadata_list(const Metadata& metadata, std::string_view key);

}  // namespace quor::runtime::capability
