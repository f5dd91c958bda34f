#pragma once
// Where finished lines go: standard output or standard error, or a capture sink in tests.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quor/console_logger.h"

namespace quor::logger::detail {

using LineSink = std::function<void(Stream, std::string_view)>;

// Writes `line` and a line end as one unit, so lines of concurrent writers never interleave.
void write_line(Stream stream, std::string line);

// Installs `sink` (null: the real streams) and returns the one it replaces.
std::shared_ptr<const LineSink> exchange_line_sink(std::shared_ptr<const LineSink> sink);

}  // namespace quor::logger::detail
