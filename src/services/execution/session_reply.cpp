// The session tool's reply encoding and the cleaning of its display lines.

#include <nlohmann/json.hpp>

#include "runtime/process/child_process.h"
#include "runtime/text.h"
#include "services/execution/session_bridge.h"

namespace quor::runtime::execution {

namespace {

// The ASCII escape byte that starts every sequence strip_escape_sequences removes.
constexpr unsigned char kEscape = 27;
constexpr unsigned char kBell = 7;

// The entries line a reply without one gets.
std::string default_entry(const nlohmann::json& reply, std::uint64_t entries_max_len) {
  // A reply whose "ok" is boolean false yields its "error" string, or the word "error" when that
  // is absent or not a string; a missing or non-boolean "ok" counts as success.
  const auto ok = reply.find("ok");
  if (ok != reply.end() && ok->is_boolean() && !ok->get<bool>()) {
    const auto error = reply.find("error");
    if (error != reply.end() && error->is_string()) {
      return sanitize_entry(error->get_ref<const std::string&>(), entries_max_len);
    }
    return sanitize_entry("error", entries_max_len);
  }
  // On success "stdout" wins over "banner" and empty strings are skipped, so
  // {"stdout":"","banner":"ready"} gives "ready"; with neither, the literal "ok" is used.
  for (const char* key : {"stdout", "banner"}) {
    const auto text = reply.find(key);
    if (text != reply.end() && text->is_string() && !text->get_ref<const std::string&>().empty()) {
      return sanitize_entry(text->get_ref<const std::string&>(), entries_max_len);
    }
  }
  return "ok";
}

// Index just past the first `ESC \` at or after `from`; npos when there is none.
std::size_t after_string_terminator(std::string_view bytes, std::size_t from) {
  for (std::size_t i = from; i + 1 < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) == kEscape && bytes[i + 1] == '\\') return i + 2;
  }
  return std::string_view::npos;
}

// ESC P, X, ^ and _ run to ESC \, ESC [ runs to its first byte in 64..126, ESC ] runs to a bell or
// ESC \, and any other escape takes one more byte; "ESC[31mred" leaves "red".
std::string strip_escape_sequences(std::string_view bytes) {
  std::string kept;
  kept.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) != kEscape) {
      kept.push_back(bytes[i++]);
      continue;
    }
    if (i + 1 >= bytes.size()) break;
    const char introducer = bytes[i + 1];
    const std::size_t body = i + 2;
    std::size_t next = std::string_view::npos;
    if (introducer == 'P' || introducer == 'X' || introducer == '^' || introducer == '_') {
      next = after_string_terminator(bytes, body);
    } else if (introducer == '[') {
      for (std::size_t j = body; j < bytes.size(); ++j) {
        const auto b = static_cast<unsigned char>(bytes[j]);
        if (b >= 64 && b <= 126) {
          next = j + 1;
          break;
        }
      }
    } else if (introducer == ']') {
      for (std::size_t j = body; j < bytes.size(); ++j) {
        if (static_cast<unsigned char>(bytes[j]) == kBell) {
          next = j + 1;
          break;
        }
        if (static_cast<unsigned char>(bytes[j]) == kEscape && j + 1 < bytes.size() &&
            bytes[j + 1] == '\\') {
          next = j + 2;
          break;
        }
      }
    } else {
      next = i + 2;
    }
    // An unterminated sequence, or a lone trailing escape, drops everything from the escape to the
    // end.
    if (next == std::string_view::npos) break;
    i = next;
  }
  return kept;
}

// Compact, with non-ASCII left as UTF-8; the strict handler throws on a string with invalid UTF-8
// instead of replacing it.
std::string serialise(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace

// It has no "entries", so encode_session_reply derives one from the message.
nlohmann::json session_error_reply(std::string_view code, std::string_view message) {
  return {{"code", code}, {"error", message}, {"ok", false}};
}

std::string encode_session_reply(const nlohmann::json& reply, std::uint64_t max_response_bytes,
                                 std::uint64_t entries_max_len) {
  // A non-object becomes {} and then encodes as {"_v":1,"entries":["ok"]}; keys already present,
  // "_v" included, are kept as they are.
  nlohmann::json object = reply.is_object() ? reply : nlohmann::json::object();
  if (!object.contains("_v")) object["_v"] = 1;
  if (!object.contains("entries")) {
    object["entries"] = nlohmann::json::array({default_entry(object, entries_max_len)});
  }
  std::string encoded;
  try {
    // Invalid UTF-8 anywhere in the reply makes the strict dump throw, and the reply becomes a
    // fixed io_error object.
    encoded = serialise(object);
  } catch (const nlohmann::json::exception&) {
    encoded = serialise(session_error_reply("io_error", "failed to encode JSON"));
  }
  // The limit counts serialised bytes; an oversized reply becomes a fixed error with a single
  // entry.
  if (encoded.size() > max_response_bytes) {
    nlohmann::json too_large = session_error_reply("response_too_large", "response too large");
    too_large["entries"] = nlohmann::json::array({"response too large"});
    return serialise(too_large);
  }
  return encoded;
}

std::string sanitize_entry(std::string_view bytes, std::uint64_t limit) {
  // Escapes are stripped while their bytes are intact; UTF-8 repair and trimming then see visible
  // text only.
  const std::string valid = to_valid_utf8(strip_escape_sequences(bytes));
  const std::string_view text = trim_unicode(valid);
  // The limit counts bytes; a longer text is cut by cut_utf8 and gets "..." appended.
  if (text.size() <= limit) return std::string(text);
  return std::string(process::cut_utf8(text, static_cast<std::size_t>(limit))) + "...";
}

}  // namespace quor::runtime::execution
