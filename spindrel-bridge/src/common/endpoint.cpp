#include "common/endpoint.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdint>

namespace quor::bridge {
namespace {

constexpr std::string_view kEndpointDefaultPort = "80";
constexpr std::uint32_t kEndpointMaxPort = 65535;

bool endpoint_is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool endpoint_is_digit(char c) { return c >= '0' && c <= '9'; }
bool endpoint_is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool endpoint_is_unreserved(char c) {
  return endpoint_is_alpha(c) || endpoint_is_digit(c) ||
         std::string_view("-._~").find(c) != std::string_view::npos;
}

bool endpoint_is_sub_delim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Every "%" starts a two-digit hex escape; every other byte is unreserved, a sub-delimiter or
// one of `extra`.
bool endpoint_part_valid(std::string_view part, std::string_view extra) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '%') {
      if (i + 2 >= part.size()) return false;
      if (!endpoint_is_hex(part[i + 1]) || !endpoint_is_hex(part[i + 2])) return false;
      i += 2;
      continue;
    }
    if (endpoint_is_unreserved(c) || endpoint_is_sub_delim(c)) continue;
    if (extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool endpoint_scheme_valid(std::string_view scheme) {
  if (scheme.empty() || !endpoint_is_alpha(scheme.front())) return false;
  for (char c : scheme) {
    if (!endpoint_is_alpha(c) && !endpoint_is_digit(c) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// An IPv6 address between brackets, with an optional zone ("%25" and its name).
bool endpoint_ipv6_valid(std::string_view literal) {
  std::string_view address = literal;
  if (auto zone = literal.find('%'); zone != std::string_view::npos) {
    address = literal.substr(0, zone);
    std::string_view name = literal.substr(zone);
    if (name.size() <= 3 || name.substr(0, 3) != "%25") return false;
    if (!endpoint_part_valid(name.substr(3), "")) return false;
  }
  in6_addr parsed{};
  return inet_pton(AF_INET6, std::string(address).c_str(), &parsed) == 1;
}

// Splits "host[:port]" and checks both; the port is given the default when absent or empty.
bool endpoint_split_host_port(std::string_view authority, std::string& host, std::string& port) {
  std::string_view host_part;
  std::string_view rest;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    if (!endpoint_ipv6_valid(authority.substr(1, close - 1))) return false;
    host_part = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
  } else {
    const auto colon = authority.find(':');
    host_part = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (host_part.empty() || !endpoint_part_valid(host_part, "")) return false;
  }
  std::string_view digits = rest.empty() ? rest : rest.substr(1);
  std::uint32_t value = 0;
  for (char c : digits) {
    if (!endpoint_is_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > kEndpointMaxPort) return false;
  }
  host = std::string(host_part);
  port = digits.empty() ? std::string(kEndpointDefaultPort) : std::to_string(value);
  return true;
}

// The channel target that resolves exactly this host and port. A bare "host:port" would let
// the channel read a host such as "unix" or "unix-abstract" as a target scheme of its own and
// reach a local socket; an explicit scheme leaves it no such reading.
std::string endpoint_channel_target(const std::string& host, const std::string& port) {
  if (host.front() == '[') return "ipv6:" + host + ":" + port;
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) return "ipv4:" + host + ":" + port;
  return "dns:///" + host + ":" + port;
}

}  // namespace

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string scheme;
  std::string_view rest = text;
  // A scheme ends at the text's first ":", before any path, query or fragment, and is followed
  // by "//" and the authority. A "://" further on belongs to the path or query, and a ":" not
  // followed by "//" is the host's port separator.
  const auto scheme_end = text.find_first_of(":/?#");
  if (scheme_end != std::string_view::npos && text[scheme_end] == ':' &&
      text.substr(scheme_end + 1, 2) == "//") {
    if (!endpoint_scheme_valid(text.substr(0, scheme_end))) return std::nullopt;
    for (char c : text.substr(0, scheme_end)) {
      scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    rest = text.substr(scheme_end + 3);
  }
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // Path, query and fragment: one "#" at most, no brackets.
  const auto fragment = tail.find('#');
  if (fragment != std::string_view::npos &&
      tail.find('#', fragment + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  if (!endpoint_part_valid(tail, ":@/?#")) return std::nullopt;
  // Without a scheme a text that starts with its path is a reference with nothing to connect to.
  if (scheme.empty() && authority.empty() && !tail.empty() && tail.front() == '/') {
    return Endpoint{};
  }
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (!endpoint_part_valid(authority.substr(0, at), ":")) return std::nullopt;
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return std::nullopt;
  std::string host;
  std::string port;
  if (!endpoint_split_host_port(authority, host, port)) return std::nullopt;
  if (scheme != "http") return Endpoint{};
  return Endpoint{true, endpoint_channel_target(host, port)};
}

}  // namespace quor::bridge
