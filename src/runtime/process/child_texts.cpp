// The module's plain helpers: the secret variable names, exit texts and UTF-8 cutting.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/process/child_process.h"

namespace quor::runtime::process {

const std::vector<std::string>& secret_variables() {
  static const std::vector<std::string> names = {
      "QUOR_HUB_JOIN_TOKEN",
      "QUOR_FEDERATION_JOIN_TOKEN",
      "QUOR_VOICE_RELAY_SHARED_SECRET_PRIMARY",
      "QUOR_VOICE_RELAY_SHARED_SECRET",
  };
  return names;
}

std::string describe_exit(const ExitStatus& status) {
  std::string inner = status.kind == ExitStatus::Kind::signal
                          ? "signal " + std::to_string(status.value)
                          : std::to_string(status.value);
  return "ExitStatus(ExitStatus(" + inner + "))";
}

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
  const std::size_t limit = std::min(text.size(), max_bytes);
  auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The last sequence starts at most three bytes before the limit. Its length, read from its
  // first byte, says whether it is whole; captured output cut at its cap often ends inside one.
  std::size_t start = limit;
  for (int step = 0; step < 4 && start > 0; ++step) {
    --start;
    if ((byte(start) & 0xC0) != 0x80) {
      const unsigned char lead = byte(start);
      const std::size_t length = lead < 0x80             ? 1
                                 : (lead & 0xE0) == 0xC0 ? 2
                                 : (lead & 0xF0) == 0xE0 ? 3
                                 : (lead & 0xF8) == 0xF0 ? 4
                                                         : 1;
      return text.substr(0, start + length > limit ? start : limit);
    }
  }
  // Not UTF-8 there: cut at the limit as it is.
  return text.substr(0, limit);
}

}  // namespace quor::runtime::process
