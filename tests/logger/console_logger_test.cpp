/*
 * Checks the console logger's coloured output. It covers a per-code-point RGB gradient over
 * message text, theme colours and labels for each level, whole notice lines, the plain theme
 * chosen by NO_COLOR, error tags numbered from a shared counter, and whole lines under concurrent
 * writers. Pure formatting functions are compared against strings built with esc and reset. Tests
 * that touch process-wide state, such as the theme or the error counter, run their body in a child
 * process through EXPECT_EXIT so other tests cannot disturb it. ScopedLogCapture collects emitted
 * lines with their stream, while one test redirects the real stdout to a temporary file instead.
 */
#include "quor/console_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using quor::logger::Color;
using quor::logger::DefaultTheme;
using quor::logger::Level;

// Builds a 24-bit foreground colour escape; for example esc(1, 2, 3) yields ESC[38;2;1;2;3m.
std::string esc(int r, int g, int b) {
  return "\x1b[38;2;" + std::to_string(r) + ";" + std::to_string(g) + ";" + std::to_string(b) + "m";
}
// Ends every non-empty gradient and every level label, returning the terminal to its default
// colours.
const std::string reset = "\x1b[0m";

struct GradientCase {
  std::string text;
  std::string expected;
};

TEST(GradientText, DrawsOneEscapePerCodePoint) {
  const std::vector<GradientCase> cases = {
      {"", ""},
      {"a", esc(65, 184, 131) + "a" + reset},
      {"ab", esc(65, 184, 131) + "a" + esc(53, 73, 94) + "b" + reset},
      {"abc", esc(65, 184, 131) + "a" + esc(59, 128, 112) + "b" + esc(53, 73, 94) + "c" + reset},
      {"\xC3\xA9", esc(65, 184, 131) + "\xC3\xA9" + reset},
      {"\xC3\xA9x", esc(65, 184, 131) + "\xC3\xA9" + esc(53, 73, 94) + "x" + reset},
      {"a \n", esc(65, 184, 131) + "a" + esc(59, 128, 112) + " " + esc(53, 73, 94) + "\n" + reset},
      // A four-byte code point counts once.
      {"\xF0\x9F\x98\x80z", esc(65, 184, 131) + "\xF0\x9F\x98\x80" + esc(53, 73, 94) + "z" + reset},
      // A stray byte becomes U+FFFD in its own colour, so the terminal never sees broken UTF-8.
      {"a\xFF", esc(65, 184, 131) + "a" + esc(53, 73, 94) + "\xEF\xBF\xBD" + reset},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quor::logger::gradient_text(c.text), c.expected) << "text: " << c.text;
  }
}

TEST(GradientText, ComputesInSinglePrecisionWithTruncation) {
  // Five code points: t = 0.25 gives 62, 156.25 -> 156, 121.75 -> 121.
  const std::string out = quor::logger::gradient_text("abcde");
  // Searching for the escape followed by its character checks both the colour and where it is
  // drawn, without pinning the other three points.
  EXPECT_NE(out.find(esc(62, 156, 121) + "b"), std::string::npos) << out;
  EXPECT_NE(out.find(esc(53, 73, 94) + "e"), std::string::npos) << out;
}

// A label is the level name in brackets; a non-empty error tag is added inside the brackets after
// " #".
TEST(DefaultTheme, ColoursAndLabels) {
  const DefaultTheme theme;
  const struct {
    Level level;
    Color color;
    std::string label;
  } cases[] = {
      {Level::trace, {128, 128, 128}, "[trace]"}, {Level::debug, {156, 163, 175}, "[debug]"},
      {Level::info, {44, 200, 167}, "[info]"},    {Level::success, {88, 214, 142}, "[success]"},
      {Level::warn, {255, 193, 91}, "[warn]"},    {Level::error, {255, 92, 92}, "[error]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(theme.level_color(c.level), c.color) << c.label;
    EXPECT_EQ(theme.level_label(c.level, ""), c.label);
  }
  EXPECT_EQ(theme.level_label(Level::error, "E0001"), "[error #E0001]");
}

// A line is the coloured level label, a reset, one space, then the gradient message. The label
// colour is the default theme's level colour, as the error case shows with (255,92,92).
TEST(FormatLogLine, BuildsWholeLines) {
  EXPECT_EQ(quor::logger::format_log_line(Level::error, "E0001", "x"),
            esc(255, 92, 92) + "[error #E0001]" + reset + " " + esc(65, 184, 131) + "x" + reset);
  EXPECT_EQ(quor::logger::format_log_line(Level::info, "", "ok"),
            esc(44, 200, 167) + "[info]" + reset + " " + esc(65, 184, 131) + "o" + esc(53, 73, 94) +
                "k" + reset);
  // An empty message carries no gradient escapes at all.
  EXPECT_EQ(quor::logger::format_log_line(Level::warn, "", ""),
            esc(255, 193, 91) + "[warn]" + reset + " ");
}

// The plain theme keeps the label and the single space but drops every escape. It still replaces
// invalid UTF-8, and its level_color equals the default theme's, so only the output format
// differs.
TEST(PlainTheme, WritesTheSameLinesWithoutEscapes) {
  const quor::logger::PlainTheme theme;
  EXPECT_EQ(theme.format_log_line(Level::info, "", "starting quor runtime on 127.0.0.1:1"),
            "[info] starting quor runtime on 127.0.0.1:1");
  EXPECT_EQ(theme.format_log_line(Level::error, "E0001", "x"), "[error #E0001] x");
  EXPECT_EQ(theme.format_log_line(Level::warn, "", ""), "[warn] ");
  // Multi-byte characters pass whole; a broken byte never reaches the console.
  EXPECT_EQ(theme.format_log_line(Level::info, "", "caf\xC3\xA9 \xFF!"),
            "[info] caf\xC3\xA9 \xEF\xBF\xBD!");
  EXPECT_EQ(theme.level_color(Level::error), DefaultTheme().level_color(Level::error));
}

// Presence of NO_COLOR with any non-empty value asks for plain output; null, meaning unset, and
// the empty string do not.
TEST(PlainTheme, NoColorCountsWhenSetAndNotEmpty) {
  EXPECT_FALSE(quor::logger::no_color_requested(nullptr));
  EXPECT_FALSE(quor::logger::no_color_requested(""));
  EXPECT_TRUE(quor::logger::no_color_requested("1"));
  EXPECT_TRUE(quor::logger::no_color_requested("0"));  // any value but the empty one
}

TEST(ConsoleLines, SetUpWithNoColorMakesNoticesPlain) {
  // The threadsafe style re-executes the test binary for the child, so the child starts with a
  // logger that was never set up and its first error is tagged E0001. std::_Exit ends the child
  // without running static destructors, so the exit code carries only the result.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process: set-up happens once and changes the process-wide theme.
  EXPECT_EXIT(
      {
        setenv("NO_COLOR", "1", 1);
        quor::logger::init_logger();
        bool ok = true;
        {
          quor::logger::ScopedLogCapture capture;
          quor::logger::log_info_line("up");
          quor::logger::log_error_line("down");
          const auto lines = capture.lines();
          ok = lines.size() == 2 && lines[0].text == "[info] up" &&
               lines[1].text == "[error #E0001] down";
        }
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The counter is printed in decimal after E, zero-padded to four digits; longer numbers, up to the
// 32-bit maximum 4294967295, are kept whole.
TEST(ErrorTag, PadsToAtLeastFourDigits) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "E0000"},    {1, "E0001"},      {42, "E0042"},
      {9999, "E9999"}, {10000, "E10000"}, {4294967295u, "E4294967295"},
  };
  for (const auto& [counter, tag] : cases) EXPECT_EQ(quor::logger::format_error_tag(counter), tag);
}

// Info lines go to stdout and error lines to stderr. In a fresh process the first two errors get
// E0001 and E0002, so the first number handed out is 1, not 0.
TEST(ConsoleLines, InfoGoesToStdoutAndFirstErrorsAreNumberedFromOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, so that the error counter is untouched by other tests.
  EXPECT_EXIT(
      {
        bool ok = true;
        {
          quor::logger::ScopedLogCapture capture;
          quor::logger::log_info_line("up");
          quor::logger::log_error_line("first");
          quor::logger::log_error_line("second");
          const auto lines = capture.lines();
          ok = lines.size() == 3 && lines[0].stream == quor::logger::Stream::out &&
               lines[0].text == quor::logger::format_log_line(Level::info, "", "up") &&
               lines[1].stream == quor::logger::Stream::err &&
               lines[1].text == quor::logger::format_log_line(Level::error, "E0001", "first") &&
               lines[2].text == quor::logger::format_log_line(Level::error, "E0002", "second");
        }
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Runs in this process, where earlier tests may already have advanced the shared error counter, so
// the check does not assume that the numbers start at 1.
TEST(ConsoleLines, ConcurrentErrorNoticesNeverShareATag) {
  quor::logger::ScopedLogCapture capture;
  constexpr int threads = 8;
  constexpr int per_thread = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([] {
      for (int i = 0; i < per_thread; ++i) quor::logger::log_error_line("boom");
    });
  }
  for (auto& w : writers) w.join();

  // A set drops duplicates, so its size reaches 8 × 200 = 1600 only if no two notices received the
  // same number.
  std::set<unsigned long> numbers;
  for (const auto& line : capture.lines()) {
    const auto start = line.text.find("#E");
    ASSERT_NE(start, std::string::npos) << line.text;
    numbers.insert(std::stoul(line.text.substr(start + 2)));
  }
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(threads * per_thread));
  // With 1600 distinct numbers, max - min + 1 == 1600 means they form one gap-free run, such as 5
  // through 1604.
  EXPECT_EQ(*numbers.rbegin() - *numbers.begin() + 1, numbers.size());
}

// Writes through the real stdout (redirected to a file) from many threads; every line must
// come out whole.
TEST(ConsoleLines, ConcurrentWritersDoNotInterleave) {
  // mkstemp replaces the XXXXXX suffix in place, so path then names the created file for reading
  // back and removing.
  char path[] = "/tmp/quor-logger-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // Flushing before dup2 sends output that is already buffered to the real stdout rather than into
  // the file.
  std::fflush(stdout);
  const int saved_stdout = dup(STDOUT_FILENO);
  ASSERT_GE(saved_stdout, 0);
  // From here file descriptor 1 refers to the temporary file, so log_info_line writes there and
  // not to a capture.
  ASSERT_GE(dup2(file, STDOUT_FILENO), 0);

  constexpr int threads = 8;
  constexpr int per_thread = 100;
  std::vector<std::string> messages;
  // Each thread repeats its own 400-character run of one letter, 'a' to 'h'. Any mixing of two
  // writes therefore yields a line that matches no expected line.
  for (int t = 0; t < threads; ++t) messages.emplace_back(400, static_cast<char>('a' + t));
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) quor::logger::log_info_line(messages[t]);
    });
  }
  for (auto& w : writers) w.join();

  // This flush pushes every buffered log byte into the file before descriptor 1 is restored.
  // Without it, the tail of the output could reach the original stdout instead.
  std::fflush(stdout);
  dup2(saved_stdout, STDOUT_FILENO);
  close(saved_stdout);
  close(file);

  std::set<std::string> expected;
  for (const auto& m : messages) expected.insert(quor::logger::format_log_line(Level::info, "", m));
  std::ifstream in(path);
  std::string line;
  int count = 0;
  // getline splits on newlines. A line with another thread's bytes spliced into it, or two lines
  // run together, fails the set lookup, and a lost line lowers the count.
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(expected.count(line)) << "damaged line of " << line.size() << " bytes";
  }
  std::remove(path);
  EXPECT_EQ(count, threads * per_thread);
}

}  // namespace
