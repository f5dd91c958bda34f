/*
 * Renders a RunError as text: the message line, then a "Caused by:" block, unnumbered for one
 * cause and indexed from 0 for several.
 */
#include "runtime/run_error.h"

namespace quor::runtime {

std::string format_run_error(const RunError& error) {
  std::string out = "Error: " + error.message + "\n";
  if (error.causes.empty()) return out;
  out += "\nCaused by:\n";
  if (error.causes.size() == 1) {
    out += "    " + error.causes.front() + "\n";
    return out;
  }
  for (std::size_t i = 0; i < error.causes.size(); ++i) {
    out += "    " + std::to_string(i) + ": " + error.causes[i] + "\n";
  }
  return out;
}

}  // namespace quor::runtime
