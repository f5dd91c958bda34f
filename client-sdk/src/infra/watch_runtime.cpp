/*
 * Creates a one-thread asio io_context for a watch and turns a std::system_error during
 * construction into error text.
 */
#include "infra/watch_runtime.h"

#include <system_error>

namespace quor::sdk {

std::variant<std::unique_ptr<asio::io_context>, std::string> build_watch_runtime() {
  try {
    return std::make_unique<asio::io_context>(1);
  } catch (const std::system_error& error) {
    return std::string("failed to build watch runtime: ") + error.what();
  }
}

}  // namespace quor::sdk
