#pragma once
// The process-wide theme that console notices are rendered with.

#include <memory>

#include "quor/console_logger.h"

namespace quor::logger::detail {

// Replaces the process-wide theme; set-up does so once when "NO_COLOR" asks for plain lines.
void set_theme(std::shared_ptr<const LogTheme> theme);

}  // namespace quor::logger::detail
