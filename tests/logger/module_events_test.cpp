/*
 * Checks the module event path: one-line timestamped event text, level filtering that happens
 * before the message is built, one-time filter set-up from QUOR_LOG, and ScopedLogCapture
 * installing and restoring a filter. format_event_line is pure and is tested by exact output.
 * emit_event and the QUOR_LOG_* macros consult the process filter and write passing events to
 * stdout, where the capture records them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "quor/console_logger.h"

namespace {

using quor::logger::Level;

TEST(EventLine, Format) {
  // Microseconds since the Unix epoch; the last six digits, 123456, become the fractional seconds.
  const std::int64_t may_first_noon = 1714564800123456;
  const struct {
    std::int64_t micros;
    Level level;
    std::string message;
    std::string expected;
  } cases[] = {
      {may_first_noon, Level::warn, "hello", "2024-05-01T12:00:00.123456Z  WARN t: hello"},
      {may_first_noon, Level::error, "m", "2024-05-01T12:00:00.123456Z ERROR t: m"},
      {may_first_noon, Level::info, "m", "2024-05-01T12:00:00.123456Z  INFO t: m"},
      {may_first_noon, Level::success, "m", "2024-05-01T12:00:00.123456Z  INFO t: m"},
      {may_first_noon, Level::debug, "m", "2024-05-01T12:00:00.123456Z DEBUG t: m"},
      {0, Level::trace, "m", "1970-01-01T00:00:00.000000Z TRACE t: m"},
      {-1, Level::trace, "m", "1969-12-31T23:59:59.999999Z TRACE t: m"},
      // One event stays one line whatever the message holds.
      {0, Level::info, "a\nb\r\x1b[31m\tc",
       "1970-01-01T00:00:00.000000Z  INFO t: a\\nb\\r\\u{1b}[31m\tc"},
  };
  // Level names are right-aligned in five columns, so WARN and INFO carry a leading space, and
  // success prints as INFO. A negative value counts back from the epoch, so -1 lands on the last
  // microsecond of the previous second rather than showing a negative fraction. Newline, carriage
  // return and the escape byte are written as escape text, while the tab is kept as is.
  for (const auto& c : cases) {
    EXPECT_EQ(quor::logger::format_event_line(c.micros, c.level, "t", c.message), c.expected);
  }
  // Fields follow the message as space-separated key=value pairs in the given order, and values
  // get the same escaping as the message.
  EXPECT_EQ(quor::logger::format_event_line(
                0, Level::debug, "quor_runtime::runtime", "dropped",
                {{"event_type", "node.joined"}, {"total_dropped", "101"}, {"reason", "x\ny"}}),
            "1970-01-01T00:00:00.000000Z DEBUG quor_runtime::runtime: dropped "
            "event_type=node.joined total_dropped=101 reason=x\\ny");
}

TEST(ModuleEvents, WritesPassingEventsToStdoutAndSkipsFormattingOfFilteredOnes) {
  quor::logger::ScopedLogCapture capture("info,quor_runtime::runtime::sweep=debug");
  // Counts how often a message argument is actually evaluated, which shows whether filtered events
  // skip building their text.
  int formatted = 0;
  const auto message = [&](const char* text) {
    ++formatted;
    return std::string(text);
  };
  QUOR_LOG_DEBUG("quor_runtime::runtime::sweep", message("swept"), {{"removed", "2"}});
  QUOR_LOG_DEBUG("quor_runtime::runtime::wal", message("hidden"));
  QUOR_LOG_WARN("quor_runtime::runtime::wal", message("audit wal: slow"));
  // emit_event is filtered the same way; trace is below the debug level set for the sweep target.
  quor::logger::emit_event(Level::trace, "quor_runtime::runtime::sweep", "hidden too");

  EXPECT_EQ(formatted, 2);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
  EXPECT_EQ(lines[0].stream, quor::logger::Stream::out);
  EXPECT_TRUE(std::regex_search(lines[0].text, stamp)) << lines[0].text;
  EXPECT_TRUE(lines[0].text.ends_with("Z DEBUG quor_runtime::runtime::sweep: swept removed=2"))
      << lines[0].text;
  EXPECT_TRUE(lines[1].text.ends_with("Z  WARN quor_runtime::runtime::wal: audit wal: slow"))
      << lines[1].text;
}

// Set-up reads QUOR_LOG only the first time, so the later value "error" is ignored and debug stays
// enabled. The skipped directive "bogus" is reported as exactly one line on stderr, which the
// anchored regex checks.
TEST(ModuleEvents, InitReadsQuorLogOnceAndReportsBadDirectives) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Before set-up there is no filter and events go nowhere.
        const bool dropped_before = !quor::logger::event_enabled(Level::error, "x");
        setenv("QUOR_LOG", "bogus,debug", 1);
        quor::logger::init_logger();
        setenv("QUOR_LOG", "error", 1);
        quor::logger::init_logger();
        const bool first_kept = quor::logger::event_enabled(Level::debug, "x") &&
                                !quor::logger::event_enabled(Level::trace, "x");
        std::_Exit(dropped_before && first_kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^ignoring `bogus`: expected a level or target=level\n$");
}

// Captures nest. Each one restores, when destroyed, the filter that was active when it was made,
// so after the inner trace capture ends the outer warn filter applies again.
TEST(ModuleEvents, CaptureRestoresThePreviousFilter) {
  quor::logger::ScopedLogCapture outer("warn");
  {
    quor::logger::ScopedLogCapture inner("trace");
    EXPECT_TRUE(quor::logger::event_enabled(Level::trace, "x"));
  }
  EXPECT_FALSE(quor::logger::event_enabled(Level::info, "x"));
  EXPECT_TRUE(quor::logger::event_enabled(Level::warn, "x"));
}

}  // namespace
