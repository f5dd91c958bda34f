#include "domain/resource_uri.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace quor::sdk {
namespace {

constexpr std::string_view kScheme = "tolvane://";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Always yields at least one part, and keeps empty parts, so "a&&b" gives "a", "" and "b".
std::vector<std::string> split_all(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string_view strip_leading_slashes(std::string_view text) {
  auto first = text.find_first_not_of('/');
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string join_from(const std::vector<std::string>& parts, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < parts.size(); ++i) {
    if (i > first) out.push_back('/');
    out += parts[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> split_resource_uri_prefix(std::string_view uri, std::string& path,
                                                     std::string& query) {
  if (uri.size() < kScheme.size() || uri.substr(0, kScheme.size()) != kScheme) {
    return "resource_uri must start with tolvane://";
  }
  std::string_view rest = uri.substr(kScheme.size());
  std::string_view raw_path = rest;
  std::string_view raw_query;
  if (auto mark = rest.find('?'); mark != std::string_view::npos) {
    raw_path = rest.substr(0, mark);
    raw_query = rest.substr(mark + 1);
  }
  if (raw_path.empty()) return "resource_uri cannot be empty";
  if (raw_path.front() != '/') return "resource_uri must use tolvane:///r/... form";
  if (raw_path.size() > 1 && raw_path[1] == '/') {
    return "resource_uri must use canonical tolvane:/// prefix";
  }
  std::string_view stripped = strip_leading_slashes(raw_path);
  auto slash = stripped.find('/');
  if (slash == std::string_view::npos) return "resource_uri path namespace is required";
  std::string_view ns = stripped.substr(0, slash);
  if (ns != "r" && ns != "R") return "only /r namespace is supported in tolvane resource_uri";
  path = std::string(stripped.substr(slash + 1));
  query = std::string(raw_query);
  return std::nullopt;
}

std::optional<std::string> parse_resource_uri(std::string_view uri, std::string_view tenant,
                                              std::string& canonical) {
  std::string path;
  std::string query;
  if (auto refused = split_resource_uri_prefix(uri, path, query)) return refused;
  if (path.find('%') != std::string::npos || query.find('%') != std::string::npos) {
    return "percent-encoding is not allowed in tolvane resource URI";
  }
  auto segments = split_all(strip_leading_slashes(path), '/');
  if (segments.size() < 5) return "r URI path is incomplete";
  const std::string visibility = ascii_lower(segments[0]);
  if (visibility != "pub" && visibility != "org" && visibility != "prv") {
    return "invalid visibility for r tolvane URI";
  }
  const std::string type = ascii_lower(segments[1]);
  const std::string& value = segments[2];
  if (ascii_lower(segments[3]) != "abilities") return "only /abilities kind is supported";
  // Segments after "abilities" are joined back with "/", so an ability may contain slashes; the
  // name ends at the first "@".
  const std::string ability = join_from(segments, 4);
  auto at = ability.find('@');
  if (at == std::string::npos) return "ability path must include @version";
  if (at == 0 || at + 1 == ability.size()) return "ability name/version cannot be empty";

  std::vector<std::pair<std::string, std::string>> items;
  if (!query.empty()) {
    for (auto& item : split_all(query, '&')) {
      // Empty items from "&&" or a trailing "&" are skipped rather than refused.
      if (item.empty()) continue;
      auto equals = item.find('=');
      if (equals == std::string::npos) return "query item must use key=value";
      std::string key = item.substr(0, equals);
      std::string item_value = item.substr(equals + 1);
      if (key.empty() || item_value.empty()) return "query key/value must be non-empty";
      // Keys are compared exactly, so "A" and "a" count as different keys.
      for (const auto& [seen, unused] : items) {
        if (seen == key) return "duplicate query key is not allowed: " + key;
      }
      items.emplace_back(std::move(key), std::move(item_value));
    }
  }
  auto tenant_item = std::find_if(items.begin(), items.end(),
                                  [](const auto& item) { return item.first == "tenant_id"; });
  std::string suffix;
  // A pub URI must not carry tenant_id, yet the envelope tenant must still be non-empty; any other
  // visibility must carry a tenant_id equal to the envelope's.
  if (visibility == "pub") {
    if (tenant_item != items.end()) return "pub visibility must not include tenant_id";
    if (tenant.empty()) return "pub visibility requires non-empty envelope tenant_id";
  } else {
    if (tenant_item == items.end()) return "tenant_id query is required";
    if (tenant_item->second != tenant) {
      return "tenant_id mismatch between envelope and resource_uri";
    }
    suffix = "tenant_id=" + tenant_item->second;
    items.erase(tenant_item);
  }
  // Duplicate keys were already refused, so sorting by key alone gives one fixed order. tenant_id
  // stays first because it was put in the suffix before the sort.
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, item_value] : items) {
    if (!suffix.empty()) suffix.push_back('&');
    suffix += key + "=" + item_value;
  }
  canonical = "tolvane:///r/" + visibility + "/" + type + "/" + value + "/abilities/" + ability;
  if (!suffix.empty()) canonical += "?" + suffix;
  return std::nullopt;
}

std::optional<std::string> derive_subject_id(std::string_view uri, std::string_view tenant,
                                             std::string& subject) {
  std::string path;
  std::string query;
  if (auto refused = split_resource_uri_prefix(uri, path, query)) return refused;
  auto segments = split_all(strip_leading_slashes(path), '/');
  if (segments.size() < 3) return "r URI path is incomplete";
  const std::string visibility = ascii_lower(segments[0]);
  if (visibility == "pub" && tenant.empty()) {
    return "pub visibility requires non-empty envelope tenant_id";
  }
  subject = "tolvane:" + visibility + ":" + ascii_lower(segments[1]) + ":" + segments[2];
  return std::nullopt;
}

// Performs the same abilities and "@" checks as parse_resource_uri and returns the text before the
// first "@", so "run@2" gives "run".
std::optional<std::string> derive_capability_name(std::string_view uri, std::string& name) {
  std::string path;
  std::string query;
  if (auto refused = split_resource_uri_prefix(uri, path, query)) return refused;
  auto segments = split_all(strip_leading_slashes(path), '/');
  if (segments.size() < 5 || ascii_lower(segments[3]) != "abilities") {
    return "resource_uri must include /r/<visibility>/<type>/<value>/abilities/<name>@<ver>";
  }
  const std::string ability = join_from(segments, 4);
  auto at = ability.find('@');
  if (at == std::string::npos) return "resource_uri ability must include @version";
  if (at == 0 || at + 1 == ability.size()) {
    return "resource_uri ability name and version must both be non-empty";
  }
  name = ability.substr(0, at);
  return std::nullopt;
}

// "tolvane:org:reg:agent.x1" gives "x1". Any visibility part is accepted, and a bare "agent."
// gives the empty text rather than nullopt.
std::optional<std::string> agent_id_from_subject(std::string_view subject) {
  auto parts = split_all(subject, ':');
  if (parts.size() != 4 || parts[0] != "tolvane" || parts[2] != "reg") return std::nullopt;
  if (parts[3].rfind("agent.", 0) != 0) return std::nullopt;
  return parts[3].substr(6);
}

}  // namespace quor::sdk
