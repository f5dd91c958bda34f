#pragma once

#include <optional>
#include <string>
#include <string_view>

// Resource URIs of abilities: tolvane:///r/<visibility>/<type>/<value>/abilities/<name>@<version>
// with optional query items. Each check gives nullopt and fills its result, or the refusal text.
namespace quor::sdk {

// The path after the namespace segment, and the query.
std::optional<std::string> split_resource_uri_prefix(std::string_view uri, std::string& path,
                                                     std::string& query);

// Checks the URI against the envelope tenant and gives its one canonical text.
std::optional<std::string> parse_resource_uri(std::string_view uri, std::string_view tenant,
                                              std::string& canonical);

// "tolvane:<visibility>:<type>:<value>" of a URI that parse_resource_uri accepted.
std::optional<std::string> derive_subject_id(std::string_view uri, std::string_view tenant,
                                             std::string& subject);

std::optional<std::string> derive_capability_name(std::string_view uri, std::string& name);

// The agent id of a subject "tolvane:<any>:reg:agent.<id>"; nullopt for any other subject.
std::optional<std::string> agent_id_from_subject(std::string_view subject);

}  // namespace quor::sdk
