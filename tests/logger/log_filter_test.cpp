/*
 * Checks how a QUOR_LOG-style value becomes a per-target level filter. The value is a list of
 * comma-separated directives, each either a bare default level or target=level, and the longest
 * matching target decides. log_filter_from_env_value returns the filter together with a message
 * for each directive it skipped. The filter answers enabled(level, target) and most_verbose(). A
 * null value means the variable is unset and yields the built-in default.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor/console_logger.h"

namespace {

using quor::logger::Level;

struct FilterCase {
  const char* value;  // null: the variable is unset
  Level level;
  std::string target;
  bool enabled;
};

TEST(LogFilter, MatchesTargetsAndLevels) {
  const std::string wal = "quor_runtime::runtime::wal";
  const std::string sweep = "quor_runtime::runtime::sweep";
  // Levels run from trace, the most verbose, to error. success passes wherever info does and is
  // rejected by warn. A target matches a directive only when it equals the directive's target or
  // continues it with "::", so "h2c" escapes the rule that blocks "h2::codec" at info.
  const std::vector<FilterCase> cases = {
      // Default filter: info everywhere, warn for the transport.
      {nullptr, Level::info, wal, true},
      {nullptr, Level::debug, wal, false},
      {nullptr, Level::success, wal, true},
      {nullptr, Level::warn, "grpc", true},
      {nullptr, Level::info, "grpc", false},
      {nullptr, Level::info, "h2::codec", false},
      {nullptr, Level::info, "h2c", true},
      // Not valid UTF-8 counts as unset.
      {"trace\xFF", Level::debug, wal, false},
      {"trace\xFF", Level::info, wal, true},
      // Bare level, any case; "off" silences everything.
      {"debug", Level::debug, wal, true},
      {"debug", Level::trace, wal, false},
      {"DeBuG", Level::debug, "grpc", true},
      {"off", Level::error, wal, false},
      {"warn", Level::success, wal, false},
      // Target directives match the target itself and its "::" children only.
      {"warn,quor_runtime::runtime=debug", Level::debug, sweep, true},
      {"warn,quor_runtime::runtime=debug", Level::debug, "quor_runtime::runtime", true},
      {"warn,quor_runtime::runtime=debug", Level::debug, "quor_runtime::runtimex", false},
      {"warn,quor_runtime::runtime=debug", Level::info, "other", false},
      {"info,quor_runtime=off", Level::error, wal, false},
      // The longest matching target wins, whatever the order.
      {"quor_runtime=error,quor_runtime::runtime::wal=trace", Level::trace, wal + "::x", true},
      {"quor_runtime=error,quor_runtime::runtime::wal=trace", Level::warn, sweep, false},
      {"quor_runtime::runtime::wal=trace,quor_runtime=error", Level::trace, wal, true},
      {"quor_runtime::runtime::wal=trace,quor_runtime=error", Level::warn, sweep, false},
      // Without a bare level, unmatched targets are filtered at error.
      {"quor_runtime=trace", Level::error, "grpc", true},
      {"quor_runtime=trace", Level::warn, "grpc", false},
      {"", Level::error, wal, true},
      {"", Level::warn, wal, false},
      // The last of repeated directives counts.
      {"a=trace,a=error", Level::debug, "a", false},
      {"info,debug", Level::debug, wal, true},
      // Blanks around directives and their parts are ignored.
      {" info , grpc = debug ", Level::debug, "grpc", true},
      // A skipped directive leaves the others in force.
      {"nope,debug", Level::debug, wal, true},
  };
  // Only the filter part of the result is used here; the skipped-directive messages are checked in
  // the next test.
  for (const auto& c : cases) {
    const auto filter = quor::logger::log_filter_from_env_value(c.value).filter;
    EXPECT_EQ(filter.enabled(c.level, c.target), c.enabled)
        << "filter " << (c.value ? c.value : "<unset>") << ", level " << static_cast<int>(c.level)
        << ", target " << c.target;
  }
}

// Empty directives, such as doubled or trailing commas, are dropped without a message. Every other
// bad directive yields one message quoting it, in input order. "a=b=c" is reported for its level,
// not its target.
TEST(LogFilter, ReportsSkippedDirectives) {
  const struct {
    const char* value;
    std::vector<std::string> ignored;
  } cases[] = {
      {nullptr, {}},
      {"info,,grpc=warn,", {}},
      {"verbose", {"ignoring `verbose`: expected a level or target=level"}},
      {"=info", {"ignoring `=info`: empty target"}},
      {"wal=loud", {"ignoring `wal=loud`: invalid level"}},
      {"a=b=c", {"ignoring `a=b=c`: invalid level"}},
      {"wal[span]=info", {"ignoring `wal[span]=info`: invalid target"}},
      {"x, info ,y=",
       {"ignoring `x`: expected a level or target=level", "ignoring `y=`: invalid level"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quor::logger::log_filter_from_env_value(c.value).ignored, c.ignored)
        << (c.value ? c.value : "<unset>");
  }
}

// most_verbose is the most verbose level that the default or any directive allows, a bound that
// holds for every target. It is empty when everything is off, yet a single enabled target such as
// a=debug brings it back.
TEST(LogFilter, MostVerboseLevelBoundsEveryTarget) {
  const struct {
    const char* value;
    std::optional<Level> most;
  } cases[] = {
      {nullptr, Level::info},      {"warn,a=trace", Level::trace}, {"off", std::nullopt},
      {"off,a=off", std::nullopt}, {"off,a=debug", Level::debug},  {"a=warn", Level::warn},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quor::logger::log_filter_from_env_value(c.value).filter.most_verbose(), c.most)
        << (c.value ? c.value : "<unset>");
  }
}

}  // namespace
