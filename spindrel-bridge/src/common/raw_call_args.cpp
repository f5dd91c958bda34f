/*
 * Turns a host's call inputs into what a gRPC call sends: a request path, lower-cased metadata,
 * decoded request chunks and optional base64 fields. Each function checks its input byte by byte
 * and stops at the first fault with a refusal worded for the host; only build_request_metadata
 * writes into a caller's container as it goes.
 */
#include "common/raw_call_args.h"

#include "common/base64.h"
#include "common/result_envelope.h"

namespace quor::bridge {
namespace {

bool is_path_byte(unsigned char c) {
  return c == 0x21 || (c >= 0x24 && c <= 0x3B) || c == 0x3D || (c >= 0x40 && c <= 0x5F) ||
         (c >= 0x61 && c <= 0x7A) || c == 0x7C || c == 0x7E || c == '"' || c == '{' || c == '}' ||
         c >= 0x80;
}

bool is_query_byte(unsigned char c) {
  return c == 0x21 || (c >= 0x24 && c <= 0x3B) || c == 0x3D || (c >= 0x3F && c <= 0x7E) ||
         c >= 0x80;
}

bool is_token_byte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ends_with_bin(std::string_view key) {
  return key.size() >= 4 && key.substr(key.size() - 4) == "-bin";
}

}  // namespace

// The first '?' switches to the query byte set and is not itself checked; a later '?' is checked
// as a query byte. Everything from the first '#' is cut off before its bytes are checked, so a
// fragment may hold any byte. An empty path is checked as "/".
Expected<std::string> normalize_grpc_path(std::string_view path) {
  // Built by appending: g++ 12 at -O3 misreads `"/" + std::string` as an overlapping copy.
  std::string full;
  if (path.empty() || path.front() != '/') full += '/';
  full += path;
  bool in_query = false;
  for (std::size_t i = 0; i < full.size(); ++i) {
    auto c = static_cast<unsigned char>(full[i]);
    if (c == '#') {
      full.resize(i);  // a fragment is not part of the request target
      break;
    }
    if (!in_query && c == '?') {
      in_query = true;
      continue;
    }
    if (!(in_query ? is_query_byte(c) : is_path_byte(c))) {
      return Expected<std::string>::failure("invalid grpc path: invalid uri character");
    }
  }
  return full;
}

// Returns nothing on success and the refusal text otherwise. Keys are checked in map order and
// written as they pass, so after a refusal `out` keeps the keys before it. Keys differing only in
// case land on one name, and the later in byte order wins: {"X-Id":"1","x-id":"2"} gives x-id =
// "2".
std::optional<std::string> build_request_metadata(const std::map<std::string, std::string>& in,
                                                  std::map<std::string, std::string>& out) {
  for (const auto& [key, value] : in) {
    if (ends_with_bin(key)) {
      return "binary metadata key '" + key + "' is not supported yet; use ASCII metadata keys";
    }
    std::string name;
    bool valid = !key.empty();
    for (unsigned char c : key) {
      if (!is_token_byte(c)) valid = false;
      name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a')
                                          : static_cast<char>(c));
    }
    // The earlier check is case-sensitive; this one catches a key such as "Trace-BIN", which ends
    // in "-bin" only once lowered.
    if (!valid || ends_with_bin(name)) {
      return "invalid metadata key '" + key + "': invalid gRPC metadata key name";
    }
    for (unsigned char c : value) {
      // Control bytes other than tab, and DEL, are refused; bytes from 0x80 up pass.
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        return "invalid metadata value for key '" + key + "': failed to parse metadata value";
      }
    }
    out.insert_or_assign(std::move(name), value);
  }
  return std::nullopt;
}

Expected<std::vector<std::string>> decode_request_chunks(const std::vector<std::string>& chunks,
                                                         std::uint64_t max_chunks) {
  using Result = Expected<std::vector<std::string>>;
  // The count is checked before any decoding, so a max of 0 refuses every non-empty list and
  // accepts an empty one.
  if (chunks.size() > max_chunks) {
    return Result::failure("request chunk count " + std::to_string(chunks.size()) +
                           " exceeds max_request_chunks " + std::to_string(max_chunks));
  }
  std::vector<std::string> out;
  out.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto decoded = decode_base64_standard(chunks[i]);
    if (!decoded.ok()) {
      return Result::failure("invalid request_chunks_base64[" + std::to_string(i) +
                             "]: " + decoded.error());
    }
    out.push_back(std::move(decoded.value()));
  }
  return out;
}

Expected<std::optional<std::string>> decode_optional_base64(const std::optional<std::string>& text,
                                                            std::string_view field) {
  using Result = Expected<std::optional<std::string>>;
  // Whitespace-only text counts as absent rather than as bad base64.
  auto trimmed = normalize_optional_text(text);
  if (!trimmed) return std::optional<std::string>();
  auto decoded = decode_base64_standard(*trimmed);
  if (!decoded.ok()) {
    return Result::failure("invalid " + std::string(field) + ": " + decoded.error());
  }
  return std::optional<std::string>(std::move(decoded.value()));
}

}  // namespace quor::bridge
