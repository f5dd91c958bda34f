// Console notices: the default theme, the gradient, the process-wide theme and the writers.

#include "quor/console_logger.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <mutex>
#include <shared_mutex>

#include "output.h"
#include "theme.h"
#include "utf8.h"

namespace quor::logger {

namespace {

// One colour per `Level`, indexed by its enumerator value, so the order must follow the enum.
constexpr std::array<Color, 6> level_colors{{
    {128, 128, 128},
    {156, 163, 175},
    {44, 200, 167},
    {88, 214, 142},
    {255, 193, 91},
    {255, 92, 92},
}};

// Labels in the same enum order; `bracketed_label` reads them by index.
constexpr std::array<std::string_view, 6> level_labels{"trace",   "debug", "info",
                                                       "success", "warn",  "error"};

constexpr std::string_view reset = "\x1b[0m";
// The UTF-8 encoding of U+FFFD, written once for each byte that starts no well-formed sequence.
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Hands `take` each code point's bytes in turn; a byte that begins no well-formed sequence is
// handed on as U+FFFD, so that a console never receives a broken sequence.
template <typename Take>
void for_each_code_point(std::string_view text, Take take) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = detail::utf8_sequence_length(text, pos);
    take(length == 0 ? replacement_character : text.substr(pos, length));
    // The position always advances by at least one byte, so a length of 0 consumes a single byte
    // and three bad bytes give three U+FFFD.
    pos += std::max<std::size_t>(length, 1);
  }
}

std::size_t level_index(Level level) { return static_cast<std::size_t>(level); }

void append_number(std::string& out, unsigned value) {
  // Ten characters hold every value passed here: colour components up to 255 and counters up to
  // 4294967295.
  char digits[10];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
  out.append(digits, result.ptr);
}

// A 24-bit foreground escape: {255, 92, 92} gives "\x1b[38;2;255;92;92m".
void append_color_escape(std::string& out, Color color) {
  out += "\x1b[38;2;";
  append_number(out, color.red);
  out += ';';
  append_number(out, color.green);
  out += ';';
  append_number(out, color.blue);
  out += 'm';
}

// Clamped first, then truncated toward zero, in single precision.
std::uint8_t gradient_component(float start, float span, float t) {
  // At t = 0 the result is `start` and at t = 1 it is `start - span`; with the spans used below
  // that end is (53, 73, 94).
  return static_cast<std::uint8_t>(std::clamp(start - span * t, 0.0f, 255.0f));
}

// Formatters read the theme under a shared lock, and `detail::set_theme` swaps it under an
// exclusive one.
struct ThemeHolder {
  std::shared_mutex mutex;
  std::shared_ptr<const LogTheme> theme = std::make_shared<DefaultTheme>();
};

ThemeHolder& theme_holder() {
  static ThemeHolder holder;
  return holder;
}

// Starts at 1 so that the first error tag is "E0001".
std::atomic<std::uint32_t> error_tag_counter{1};

// Gives "[warn]", or "[error #E0001]" when a tag is present.
std::string bracketed_label(Level level, std::string_view tag) {
  std::string label = "[";
  label += level_labels[level_index(level)];
  if (!tag.empty()) {
    label += " #";
    label += tag;
  }
  label += ']';
  return label;
}

}  // namespace

namespace detail {

void set_theme(std::shared_ptr<const LogTheme> theme) {
  ThemeHolder& holder = theme_holder();
  std::unique_lock lock(holder.mutex);
  holder.theme = std::move(theme);
}

}  // namespace detail

Color DefaultTheme::level_color(Level level) const { return level_colors[level_index(level)]; }

std::string DefaultTheme::level_label(Level level, std::string_view tag) const {
  return bracketed_label(level, tag);
}

std::string DefaultTheme::format_log_line(Level level, std::string_view tag,
                                          std::string_view message) const {
  std::string line;
  append_color_escape(line, level_color(level));
  line += level_label(level, tag);
  line += reset;
  line += ' ';
  line += gradient_text(message);
  return line;
}

Color PlainTheme::level_color(Level level) const { return level_colors[level_index(level)]; }

std::string PlainTheme::level_label(Level level, std::string_view tag) const {
  return bracketed_label(level, tag);
}

std::string PlainTheme::format_log_line(Level level, std::string_view tag,
                                        std::string_view message) const {
  std::string line = level_label(level, tag);
  line += ' ';
  line.reserve(line.size() + message.size());
  for_each_code_point(message, [&](std::string_view code_point) { line += code_point; });
  return line;
}

bool no_color_requested(const char* value) { return value != nullptr && *value != '\0'; }

std::string gradient_text(std::string_view text) {
  if (text.empty()) return {};
  std::size_t count = 0;
  // Counts code points the same way `for_each_code_point` walks them, each bad byte as one, so the
  // last colour lands on the last code point.
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    pos += std::max<std::size_t>(detail::utf8_sequence_length(text, pos), 1);
  }
  // The divisor is count - 1, but at least 1, so a single code point divides by 1. Three code
  // points give t = 0, 0.5 and 1, with green 184, 128 and 73.
  const float divisor = static_cast<float>(std::max<std::size_t>(count, 2) - 1);

  std::string out;
  // Leaves room for about 20 bytes of escape per code point; the longest escape,
  // "\x1b[38;2;255;255;255m", has 19.
  out.reserve(text.size() + count * 20 + reset.size());
  std::size_t index = 0;
  for_each_code_point(text, [&](std::string_view code_point) {
    const float t = static_cast<float>(index++) / divisor;
    append_color_escape(out,
                        {gradient_component(65.0f, 12.0f, t), gradient_component(184.0f, 111.0f, t),
                         gradient_component(131.0f, 37.0f, t)});
    out += code_point;
  });
  out += reset;
  return out;
}

std::string format_log_line(Level level, std::string_view tag, std::string_view message) {
  ThemeHolder& holder = theme_holder();
  // The lock keeps the theme alive and unchanged while one line is formatted, even if
  // `init_logger` swaps it at the same time.
  std::shared_lock lock(holder.mutex);
  return holder.theme->format_log_line(level, tag, message);
}

std::string format_error_tag(std::uint32_t counter) {
  std::string digits;
  append_number(digits, counter);
  std::string tag = "E";
  // Pads to four digits: 7 gives "E0007", while 10000 gives "E10000" unpadded.
  if (digits.size() < 4) tag.append(4 - digits.size(), '0');
  tag += digits;
  return tag;
}

void log_info_line(std::string_view message) {
  detail::write_line(Stream::out, format_log_line(Level::info, {}, message));
}

void log_error_line(std::string_view message) {
  // Unsigned arithmetic wraps from 4294967295 to 0, as the tag sequence does.
  const std::uint32_t number = error_tag_counter.fetch_add(1, std::memory_order_relaxed);
  detail::write_line(Stream::err, format_log_line(Level::error, format_error_tag(number), message));
}

}  // namespace quor::logger
