/*
 * Orders version texts by first parsing each one as a semantic version, after a UTF-8 check and
 * trimming, with one leading 'v' allowed. Parsed versions compare by major, minor and patch, then
 * by pre-release identifiers, then by build identifiers. All-digit identifiers compare by value
 * and sort below alphanumeric ones, which compare bytewise. compare_versions breaks a tie between
 * equal parsed forms with the raw bytes, and it ranks a parsable text above one that does not
 * parse.
 */
#include "services/common/version_order.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/text.h"

namespace quor::runtime {

namespace {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;
  std::vector<std::string_view> build;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::uint64_t> numeric(std::string_view s) {
  // Rejects leading zeros ("01") and any value above 2^64−1; both overflow checks stop the loop as
  // soon as a digit would exceed that range.
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (__builtin_mul_overflow(v, 10u, &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

// An empty identifier, as in "a..b" or a trailing dot, fails identifier_chars. `numeric_rule`
// forbids leading zeros in all-digit identifiers, so the pre-release "01" fails while the build
// "01" is accepted.
std::optional<std::vector<std::string_view>> identifiers(std::string_view s, bool numeric_rule) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id =
        s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (!identifier_chars(id)) return std::nullopt;
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.push_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::optional<Version> parse_semver(std::string_view s) {
  Version v;
  std::string_view core = s;
  std::optional<std::string_view> pre, build;
  // '+' is split off first, so a dash inside build metadata stays there: "1.0.0+b-1" has build
  // "b-1" and no pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
  }
  // Only the first dash of the core ends it: "1.0.0-rc-1" has pre-release "rc-1".
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto n = numeric(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core = i < 2 ? core.substr(dot + 1) : std::string_view{};
  }
  // A present but empty part, as in "1.0.0-", yields one empty identifier and fails the parse.
  if (pre) {
    auto ids = identifiers(*pre, true);
    if (!ids) return std::nullopt;
    v.pre = std::move(*ids);
  }
  if (build) {
    auto ids = identifiers(*build, false);
    if (!ids) return std::nullopt;
    v.build = std::move(*ids);
  }
  return v;
}

std::optional<Version> read_version(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  const std::string_view rest = trim_unicode(text);
  if (rest.empty()) return std::nullopt;
  if (auto v = parse_semver(rest)) return v;
  // The 'v' is stripped only after the plain parse fails, and only once, so "vv1.0.0" does not
  // parse.
  if (rest.front() == 'v') return parse_semver(rest.substr(1));
  return std::nullopt;
}

std::strong_ordering bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);  // char_traits<char> compares as unsigned bytes
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// All-digit identifiers by value, given as digit texts without leading zeros.
std::strong_ordering digits_by_value(std::string_view a, std::string_view b) {
  // Without leading zeros, fewer digits means a smaller value: "9" < "10".
  if (a.size() != b.size()) return a.size() <=> b.size();
  return bytes(a, b);
}

std::string_view strip_zeros(std::string_view s) {
  const auto first = s.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b, bool build) {
  const bool da = all_digits(a), db = all_digits(b);
  if (da && db) {
    if (!build) return digits_by_value(a, b);
    // Build identifiers may carry leading zeros, so they compare by value first. At equal value
    // the one with fewer digits sorts lower: "1" < "01".
    if (auto c = digits_by_value(strip_zeros(a), strip_zeros(b)); c != 0) return c;
    return a.size() <=> b.size();
  }
  // A numeric identifier sorts below an alphanumeric one.
  if (da != db) return da ? std::strong_ordering::less : std::strong_ordering::greater;
  return bytes(a, b);
}

std::strong_ordering compare_lists(const std::vector<std::string_view>& a,
                                   const std::vector<std::string_view>& b, bool build) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a[i], b[i], build); c != 0) return c;
  }
  // With an equal prefix, the longer list sorts higher: "alpha" < "alpha.1".
  return a.size() <=> b.size();
}

std::strong_ordering compare_parsed(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release sorts above its pre-releases; build metadata sorts above none.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_lists(a.pre, b.pre, false); c != 0) return c;
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_lists(a.build, b.build, true);
}

}  // namespace

std::strong_ordering compare_versions(std::string_view left, std::string_view right) {
  const auto l = read_version(left);
  const auto r = read_version(right);
  if (l && r) {
    if (auto c = compare_parsed(*l, *r); c != 0) return c;
    // Equal parsed forms such as "1.0.0" and "v1.0.0" are told apart by their bytes, so only
    // identical texts compare equal.
    return bytes(left, right);
  }
  // Exactly one side parsed here, and that side sorts higher.
  if (l || r) return l ? std::strong_ordering::greater : std::strong_ordering::less;
  return bytes(left, right);
}

}  // namespace quor::runtime
