#pragma once
// The error value that ends start-up or serving: a message and its chain of causes, printed by
// the process entry as "Error: <message>" and, when there are causes, "Caused by:".

#include <string>
#include <vector>

namespace quor::runtime {

struct RunError {
  std::string message;
  std::vector<std::string> causes;
};

// "Error: <message>\n" plus, with causes, "\nCaused by:\n    <cause>\n" (numbered "    0: ..."
// when there are several).
std::string format_run_error(const RunError& error);

}  // namespace quor::runtime
