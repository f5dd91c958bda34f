// Resource URI parsing, tenant resolution and canonical form; the checks run in a fixed order so
// that a URI with several faults always reports the same one.

#include "runtime/security/resource_uri.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "runtime/text.h"

namespace quor::runtime::security {
namespace {

// Every syntax fault uses this one code. Tenant and subject faults have codes of their own.
constexpr std::string_view kInvalid = "QUOR_TOLVANE_RESOURCE_URI_INVALID";
constexpr std::string_view kScheme = "tolvane://";

// Drops every leading slash: "//r/x" gives "r/x", and text made only of slashes gives an empty
// view.
std::string_view strip_leading_slashes(std::string_view text) {
  const std::size_t first = text.find_first_not_of('/');
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

// Splits at every separator, keeping empty pieces ("a/b/" gives three).
std::vector<std::string_view> split_all(std::string_view text, char separator) {
  // Empty text gives one empty piece. The pieces view into `text`'s buffer, which the
  // ability-offset arithmetic below relies on.
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

Checked<VerifiedResource> fail(std::string_view code, std::string_view message) {
  return {{}, refuse(code, message)};
}

}  // namespace

Checked<VerifiedResource> check_resource_uri(std::string_view uri, std::string_view envelope_tenant,
                                             std::string_view subject_id) {
  // A percent sign anywhere in the URI, the query included, is refused before any other check
  // runs.
  if (uri.find('%') != std::string_view::npos) {
    return fail(kInvalid, "percent-encoding is not allowed in tolvane URI");
  }
  if (!uri.starts_with(kScheme)) return fail(kInvalid, "resource_uri must start with tolvane://");
  // The query starts after the first '?'; any later '?' is part of the query text.
  const std::string_view rest = uri.substr(kScheme.size());
  const std::size_t question = rest.find('?');
  const std::string_view path = rest.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);

  if (path.empty()) return fail(kInvalid, "resource_uri cannot be empty");
  if (path.front() != '/') return fail(kInvalid, "resource_uri must use tolvane:///r/... form");
  if (path.size() > 1 && path.starts_with("//")) {
    return fail(kInvalid, "resource_uri must use canonical tolvane:/// prefix");
  }
  const std::string_view rooted = strip_leading_slashes(path);
  const std::size_t slash = rooted.find('/');
  if (slash == std::string_view::npos)
    return fail(kInvalid, "resource_uri path namespace is required");
  const std::string_view name_space = rooted.substr(0, slash);
  // The namespace is matched case-sensitively against "r" and "R" only. The canonical form always
  // writes "r".
  if (name_space != "r" && name_space != "R") {
    return fail(kInvalid, "only /r namespace is supported for tolvane URI verification");
  }
  // Slashes right after the namespace are skipped, so "/r//pub/..." parses like "/r/pub/...".
  // Empty pieces elsewhere still count toward the five.
  const std::vector<std::string_view> segments =
      split_all(strip_leading_slashes(rooted.substr(slash + 1)), '/');
  if (segments.size() < 5) return fail(kInvalid, "r URI path is incomplete");
  // Visibility, type and kind are compared in lower case. The value segment keeps its case in both
  // the subject and the canonical URI.
  const std::string visibility = ascii_lower(segments[0]);
  if (visibility != "pub" && visibility != "org" && visibility != "prv") {
    return fail(kInvalid, "invalid visibility for r tolvane URI");
  }
  const std::string type = ascii_lower(segments[1]);
  const std::string_view value = segments[2];
  if (ascii_lower(segments[3]) != "abilities") {
    return fail(kInvalid, "only /abilities kind is accepted in Tolvane verification");
  }
  // The ability path is everything after the kind, so a version may itself contain "/".
  const std::size_t ability_start = static_cast<std::size_t>(segments[4].data() - rooted.data());
  const std::string_view ability_path = rooted.substr(ability_start);
  // The split is at the first '@': "a/b@1@x" gives the ability "a/b" and the version "1@x".
  const std::size_t at = ability_path.find('@');
  if (at == std::string_view::npos) return fail(kInvalid, "ability path must include @version");
  const std::string_view ability_name = ability_path.substr(0, at);
  const std::string_view version = ability_path.substr(at + 1);
  if (ability_name.empty() || version.empty()) {
    return fail(kInvalid, "ability name and version must be non-empty");
  }

  std::vector<std::pair<std::string_view, std::string_view>> items;
  if (!query.empty()) {
    // Empty items are skipped, so "a=1&&b=2&" gives two items. The split is at the first '=', so a
    // value may contain '='.
    for (std::string_view item : split_all(query, '&')) {
      if (item.empty()) continue;
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) return fail(kInvalid, "query item must use key=value");
      const std::string_view key = item.substr(0, eq);
      const std::string_view item_value = item.substr(eq + 1);
      if (key.empty() || item_value.empty()) {
        return fail(kInvalid, "query key/value must be non-empty");
      }
      // Keys compare case-sensitively, so "A" and "a" are different keys. tenant_id is included in
      // the duplicate check.
      const bool seen = std::any_of(items.begin(), items.end(),
                                    [key](const auto& kv) { return kv.first == key; });
      if (seen) return fail(kInvalid, "duplicate query key is not allowed");
      items.emplace_back(key, item_value);
    }
  }
  const auto tenant_item = std::find_if(items.begin(), items.end(),
                                        [](const auto& kv) { return kv.first == "tenant_id"; });

  std::string tenant;
  // A pub URI takes its tenant from the envelope and must not name one. An org or prv URI must
  // name a tenant equal to the envelope's, so an empty envelope tenant counts as a mismatch.
  if (visibility == "pub") {
    if (tenant_item != items.end()) return fail(kInvalid, "pub URI must omit tenant_id query");
    if (envelope_tenant.empty()) {
      return fail("QUOR_TOLVANE_TENANT_REQUIRED",
                  "tenant_id is required in envelope for pub resource invocation");
    }
    tenant = envelope_tenant;
  } else {
    if (tenant_item == items.end()) {
      return fail("QUOR_TOLVANE_TENANT_REQUIRED", "tenant_id is required");
    }
    if (tenant_item->second != envelope_tenant) {
      return fail("QUOR_TOLVANE_TENANT_MISMATCH",
                  "tenant_id mismatch between envelope and resource_uri");
    }
    tenant = tenant_item->second;
  }

  // Example: visibility "PUB", type "Agent" and value "X1" give the subject
  // "tolvane:pub:agent:X1", which must equal subject_id exactly.
  std::string subject = "tolvane:";
  subject.append(visibility).append(":").append(type).append(":").append(value);
  if (subject != subject_id) {
    return fail("QUOR_TOLVANE_SUBJECT_MISMATCH", "subject_id does not match resource URI subject");
  }

  std::vector<std::pair<std::string_view, std::string_view>> others;
  for (const auto& kv : items) {
    if (kv.first != "tenant_id") others.push_back(kv);
  }
  // Byte order of the keys (std::string_view compares as unsigned bytes); keys are unique.
  std::stable_sort(others.begin(), others.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical = "tolvane:///r/";
  canonical.append(visibility).append("/").append(type).append("/").append(value);
  canonical.append("/abilities/").append(ability_name).append("@").append(version);
  // tenant_id, when present, always comes first, followed by the other keys in sorted order.
  char separator = '?';
  if (visibility != "pub") {
    canonical.append("?tenant_id=").append(tenant);
    separator = '&';
  }
  for (const auto& [key, item_value] : others) {
    canonical.push_back(separator);
    canonical.append(key).append("=").append(item_value);
    separator = '&';
  }
  // The tenant is the envelope's for pub and the URI's own, equal to the envelope's, otherwise.
  return {{std::move(canonical), std::string(ability_name), std::move(tenant)}, nullptr};
}

}  // namespace quor::runtime::security
