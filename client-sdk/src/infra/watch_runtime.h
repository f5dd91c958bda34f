#pragma once

#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <variant>

namespace quor::sdk {

// A single-thread runtime for one voice event watch, driven by the calling thread; or the text
// "failed to build watch runtime: <reason>".
std::variant<std::unique_ptr<asio::io_context>, std::string> build_watch_runtime();

}  // namespace quor::sdk
